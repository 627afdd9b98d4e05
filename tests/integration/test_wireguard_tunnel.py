"""WireGuard tunnels between namespaces: two wg_node devices joined by a veth, the messages
on the wire, an independent initiator (testing/wg_initiator.py) against one device, replays,
and an initiation flood answered with cookie replies."""

import json
import os
import queue
import socket
import struct
import subprocess
import sys
import threading
import time
import types

import pytest

from wgnet import PYTHON, SRC, config, keypair

sys.path.insert(0, str(SRC / "testing"))
import wg_initiator as wgi  # noqa: E402

PORT = 51820
MTU = 1420


def peer_entry(get_text):
    """The fields of a one-peer device's configuration, from the "get" command's answer."""
    return dict(line.split("=", 1) for line in get_text.split(";") if "=" in line)


def test_ping_and_iperf_through_the_tunnel(lab):
    a, b, node_a, node_b = lab.wg_pair()
    assert lab.ping(a, "10.100.0.2", timeout=30), node_a.tail()

    lab.iperf_server(b, "10.100.0.2")
    tcp = lab.iperf(a, "10.100.0.2", seconds=3)
    assert tcp["end"]["sum_received"]["bytes"] > 0
    udp = lab.iperf(a, "10.100.0.2", "-u", "-b", "100M", seconds=3)
    assert udp["end"]["sum"]["packets"] > udp["end"]["sum"]["lost_packets"]

    for node, other in ((node_a, node_b), (node_b, node_a)):
        peer = peer_entry(node.cmd("get"))
        assert peer["public_key"] == other.keys[1].hex()
        assert int(peer["last_handshake_time_sec"]) > 0
        assert int(peer["rx_bytes"]) > 0 and int(peer["tx_bytes"]) > 0


@pytest.mark.parametrize("underlay", ["v4", "v6"])
def test_ping_both_ways_and_both_families(lab, underlay):
    a, b, node_a, node_b = lab.wg_pair(underlay=underlay)
    for ns, addr, node in ((a, "10.100.0.2", node_a), (b, "10.100.0.1", node_b),
                           (a, "fd00:100::2", node_a), (b, "fd00:100::1", node_b)):
        assert lab.ping(ns, addr, timeout=30), f"{ns.name} -> {addr}\n{node.tail()}"
    want = {"v4": "10.99.0.1:51820", "v6": "[fd00:99::1]:51820"}[underlay]
    assert peer_entry(node_b.cmd("get"))["endpoint"] == want


class Capture:
    """UDP payloads seen on one interface (both directions), from a raw packet socket."""

    def __init__(self, ns, ifname):
        def open_socket():
            s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))  # ETH_P_ALL
            s.bind((ifname, 0x0003))
            s.settimeout(0.2)
            return s
        self.sock = ns.call(open_socket)
        self.payloads = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                frame = self.sock.recv(65535)
            except socket.timeout:
                continue
            if len(frame) < 14 + 20 + 8 or frame[12:14] != b"\x08\x00":
                continue
            ip = frame[14:]
            if ip[9] != 17:
                continue
            ihl = (ip[0] & 15) * 4
            sport, dport, length = struct.unpack_from("!HHH", ip, ihl)
            if PORT in (sport, dport):
                self.payloads.append(bytes(ip[ihl + 8:ihl + length]))

    def stop(self):
        self._stop.set()
        self._thread.join()
        self.sock.close()
        return self.payloads


def transport_size(ip_len, mtu=MTU):
    """A transport message's size for an IP packet of ip_len bytes: header, padding to 16 but
    not beyond the MTU, tag."""
    return 16 + min(-(-ip_len // 16) * 16, mtu) + 16


def test_messages_on_the_wire(lab):
    a, b = lab.netns("a"), lab.netns("b")
    lab.link(a, "10.99.0.1/24", b, "10.99.0.2/24")
    capture = Capture(a, "veth0")
    try:
        ka, kb = keypair(), keypair()
        node_a = lab.node(a, config(ka[0], PORT, [{"public": kb[1], "endpoint": f"10.99.0.2:{PORT}",
                                                   "allowed_ips": ["10.100.0.2/32"]}]))
        node_b = lab.node(b, config(kb[0], PORT, [{"public": ka[1], "allowed_ips": ["10.100.0.1/32"]}]))
        for ns, node, addr in ((a, node_a, "10.100.0.1/24"), (b, node_b, "10.100.0.2/24")):
            ns.ip("addr", "add", addr, "dev", node.tun)
            ns.ip("link", "set", node.tun, "up")
        # ICMP payloads of 0..1390 bytes: IP packets of 28..1418, the last padded only to the MTU
        sizes = [0, 1, 4, 100, 1000, 1390]
        for size in sizes:
            assert lab.ping(a, "10.100.0.2", timeout=30, size=size), node_a.tail()
    finally:
        payloads = capture.stop()

    kinds = [struct.unpack_from("<I", p)[0] for p in payloads]
    assert set(kinds) <= {1, 2, 4}, kinds
    assert kinds[0] == 1 and kinds.index(2) < kinds.index(4), kinds[:10]
    by_kind = {k: sorted({len(p) for p, kind in zip(payloads, kinds) if kind == k}) for k in set(kinds)}
    assert by_kind[1] == [148] and by_kind[2] == [92]
    transport = by_kind[4]
    assert all(n >= 32 and ((n - 32) % 16 == 0 or n == 32 + MTU) for n in transport), transport
    expected = {transport_size(28 + s) for s in sizes}
    assert expected <= set(transport), (sorted(expected), transport)
    assert transport_size(28 + 1390) == 32 + MTU  # the capped case is really among them


@pytest.fixture
def responder(lab, request):
    """One wg_node (TUN 10.100.0.1/24) with the independent initiator's key as its peer
    (allowed 10.100.0.2/32, no endpoint: learnt from the handshake), and a UDP socket in the
    initiator's namespace. With a true parameter both sides also share a preshared key."""
    ini_ns, node_ns = lab.netns("ini"), lab.netns("node")
    lab.link(ini_ns, "10.99.0.1/24", node_ns, "10.99.0.2/24")
    ini_priv, ini_pub = wgi.generate_keypair()
    node_priv, node_pub = keypair()
    psk = os.urandom(32) if getattr(request, "param", False) else None
    node = lab.node(node_ns, config(node_priv, PORT, [
        {"public": ini_pub, "preshared_key": psk, "allowed_ips": ["10.100.0.2/32"]}]))
    node_ns.ip("addr", "add", "10.100.0.1/24", "dev", "wg0")
    node_ns.ip("link", "set", "wg0", "up")
    sock = ini_ns.call(lambda: socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
    sock.bind(("10.99.0.1", 0))
    initiator = wgi.Initiator(ini_priv, node_pub, *([psk] if psk else []))
    try:
        yield types.SimpleNamespace(sock=sock, node=node, ns=node_ns, endpoint=("10.99.0.2", PORT),
                                    initiator=initiator, public=ini_pub)
    finally:
        sock.close()


def echo(session, ident, seq, payload=b"corvane-interop", src="10.100.0.2"):
    return session.seal(wgi.icmp_echo_request(src, "10.100.0.1", ident, seq, payload))


def echo_requests_seen(ns):
    """The namespace kernel's count of ICMP echo requests received."""
    lines = [line.split() for line in ns.sh("cat", "/proc/net/snmp").splitlines() if line.startswith("Icmp:")]
    return int(dict(zip(lines[0], lines[1]))["InEchos"])


@pytest.mark.parametrize("responder", [False, True], ids=["no-psk", "psk"], indirect=True)
def test_independent_initiator_pings_the_device(responder):
    r = responder
    session, initiation = wgi.handshake(r.sock, r.initiator, r.endpoint, timeout=30)
    assert len(initiation) == 148

    payload = bytes(range(200))
    r.sock.sendto(echo(session, 0x4321, 7, payload), r.endpoint)
    replies = wgi.receive_echo_replies(r.sock, session, 0x4321, timeout=20, stop_after=1)
    assert replies, r.node.tail()
    assert replies[0] == {"type": 0, "code": 0, "id": 0x4321, "seq": 7, "payload": payload,
                          "src": "10.100.0.1", "dst": "10.100.0.2"}

    peer = peer_entry(r.node.cmd("get"))
    assert peer["public_key"] == r.public.hex()
    assert peer["endpoint"] == f"10.99.0.1:{r.sock.getsockname()[1]}"
    assert int(peer["last_handshake_time_sec"]) > 0

    # A source address outside the peer's allowed IPs never reaches the kernel.
    before = echo_requests_seen(r.ns)
    assert before >= 1  # the allowed one above was counted
    r.sock.sendto(echo(session, 0x4321, 8, src="10.100.0.3"), r.endpoint)
    r.node.wait_detail_containing("IPv4 packet with disallowed source address")
    assert echo_requests_seen(r.ns) == before


def test_replays_are_dropped(responder):
    r = responder
    session, initiation = wgi.handshake(r.sock, r.initiator, r.endpoint, timeout=30)
    first = echo(session, 0x1111, 1)
    r.sock.sendto(first, r.endpoint)
    assert wgi.receive_echo_replies(r.sock, session, 0x1111, timeout=20, stop_after=1), r.node.tail()

    # The same transport datagram three more times, then two fresh ones out of order (the
    # window takes those): exactly one reply each for 2 and 3, none more for 1.
    n = session.send_counter
    later = session.seal(wgi.icmp_echo_request("10.100.0.2", "10.100.0.1", 0x1111, 3), counter=n + 1)
    earlier = session.seal(wgi.icmp_echo_request("10.100.0.2", "10.100.0.1", 0x1111, 2), counter=n)
    session.send_counter = n + 2
    for msg in (first, first, first, later, earlier):
        r.sock.sendto(msg, r.endpoint)
    replies = wgi.receive_echo_replies(r.sock, session, 0x1111, timeout=20, stop_after=2)
    replies += wgi.receive_echo_replies(r.sock, session, 0x1111, timeout=2)
    assert sorted(x["seq"] for x in replies) == [2, 3], r.node.tail()

    # The initiation again, byte for byte (well after the flood guard's 20 ms): the device
    # sees it and answers nothing.
    r.sock.sendto(initiation, r.endpoint)
    r.node.wait_detail_containing("handshake replay")
    seen = receive_all(r.sock, timeout=3)
    assert [m for m in seen if m[:1] == b"\x02"] == []

    # The session it would have replaced still carries traffic.
    r.sock.sendto(echo(session, 0x1111, 4), r.endpoint)
    replies = wgi.receive_echo_replies(r.sock, session, 0x1111, timeout=20, stop_after=1)
    assert [x["seq"] for x in replies] == [4], r.node.tail()


def test_independent_initiator_renews_the_session(responder):
    """A second handshake while the first session is in use, as an initiator makes when its
    session grows old: the device answers it, moves to the new keys once the initiator uses
    them, and still takes what arrives on the old ones, answering on the new."""
    r = responder
    first, _ = wgi.handshake(r.sock, r.initiator, r.endpoint, timeout=30)
    r.sock.sendto(echo(first, 0x2222, 1), r.endpoint)
    replies = wgi.receive_echo_replies(r.sock, first, 0x2222, timeout=20, stop_after=1)
    assert [x["seq"] for x in replies] == [1], r.node.tail()

    # Initiations less than 20 ms apart count as a flood: resend after a second if unanswered.
    second, _ = wgi.handshake(r.sock, r.initiator, r.endpoint, timeout=30, retry=1.0)
    assert (second.local_index, second.send_key) != (first.local_index, first.send_key)
    details = r.node.details()
    assert sum(d.endswith("Received handshake initiation") for d in details) >= 2, r.node.tail()
    assert sum(d.endswith("Sending handshake response") for d in details) >= 2, r.node.tail()

    def reply_session(seq, via):
        """The session the device answers an echo sent on `via` with."""
        r.sock.sendto(echo(via, 0x2222, seq), r.endpoint)
        deadline = time.monotonic() + 20
        while (left := deadline - time.monotonic()) > 0:
            r.sock.settimeout(left)
            try:
                data = r.sock.recv(65535)
            except socket.timeout:
                break
            for name, session in (("first", first), ("second", second)):
                try:
                    _, plain = session.open(data)
                except wgi.ProtocolError:
                    continue
                icmp = wgi.parse_icmp(plain)
                if icmp and icmp["type"] == 0 and icmp["seq"] == seq:
                    return name
        return None

    # Until the initiator uses the new session the device keeps sending on the old one; the
    # first use confirms it, and from then on the device answers on it, also what still comes
    # on the old session.
    assert reply_session(2, first) == "first", r.node.tail()
    assert reply_session(3, second) == "second", r.node.tail()
    assert reply_session(4, first) == "second", r.node.tail()
    assert reply_session(5, second) == "second", r.node.tail()


def receive_all(sock, timeout):
    out = []
    deadline = time.monotonic() + timeout
    while (left := deadline - time.monotonic()) > 0:
        sock.settimeout(left)
        try:
            out.append(sock.recv(65535))
        except socket.timeout:
            break
    return out


def read_line(stream, timeout):
    """One line from a pipe, or None after `timeout` seconds."""
    q = queue.Queue()
    threading.Thread(target=lambda: q.put(stream.readline()), daemon=True).start()
    try:
        return q.get(timeout=timeout)
    except queue.Empty:
        return None


def test_flood_earns_cookies_and_the_real_peer_gets_through(lab):
    a, b, node_a, node_b = lab.wg_pair()
    c = lab.netns("flood")
    lab.link(c, "10.98.0.1/24", b, "10.98.0.2/24", if_b="veth1")
    flooder = lab.popen(c, [PYTHON, SRC / "testing" / "wg_initiator.py", "flood",
                            "--peer-public", node_b.keys[1].hex(), "--endpoint", f"10.98.0.2:{PORT}",
                            "--seconds", "60", "--stop-on-eof"],
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = read_line(flooder.stdout, timeout=30)
    assert line == "loaded\n", f"no cookie reply to the flood ({line!r})\n{node_b.tail()}"

    # While the flood goes on, node a's first initiation should be answered with a cookie;
    # it retries with mac2 after the rekey timeout (5 s), so allow several rounds.
    reached = lab.ping(a, "10.100.0.2", timeout=40)
    flooder.stdin.close()
    summary = read_line(flooder.stdout, timeout=30)
    assert flooder.wait(30) == 0
    assert reached, node_a.tail()
    stats = json.loads(summary)
    assert stats["cookies"] > 0 and stats["bad"] == 0, stats
    print(f"flood: {stats}; cookie replies taken by node a: "
          f"{sum(d.startswith('Receiving cookie response') for d in node_a.details())}")
