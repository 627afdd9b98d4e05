"""The tunnel host (corvane-extension) in a namespace with its TUN, against the daemon's packet
proxy (proxy_node serves ext_ctrl.sock and flow_id.sock the way the daemon does) with an
engine peer in a second namespace: the hand-over, pings through the TUN, the program behind a
connection named in the per-application traffic, a rebuild after the daemon drops the control
connection, the give-up after ten short-lived channels, the start without a daemon, and the
stop record."""

import hashlib
import json
import os
import pathlib
import socket
import stat
import subprocess
import threading
import time

from wgnet import BIN, keypair, wait_until
from test_packet_proxy import ext_double, proxy_node
from test_tunnel_engine import EngineNode, engine_config, peer
from test_daemon import daemons, mesh_pair, sees_online, wait_for  # noqa: F401 (fixture)


class Extension:
    def __init__(self, lab, ns, shared, name="ext", tun="tunx"):
        self.log_path = lab.workdir / f"{name}.log"
        with open(self.log_path, "wb") as log:
            self.proc = lab.popen(ns, [BIN / "corvane-extension", "-tun", tun, "-console-user", "root",
                                       "-shared-dir", shared], stdout=log, stderr=log)

    def log(self):
        return self.log_path.read_text(errors="replace")

    def lines(self, event):
        return [line for line in self.log().splitlines() if f"msg=tunnel_provider.{event}" in line]

    def wait(self, event, timeout=30, count=1):
        assert wait_until(lambda: len(self.lines(event)) >= count, timeout, interval=0.05), self.log()[-3000:]
        return self.lines(event)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(20)


def http_server(ns, port, release):
    """Answers each request once release is set, so the connection stays open until then."""
    s = ns.call(lambda: socket.create_server(("0.0.0.0", port)))

    def serve():
        while True:
            try:
                conn, _ = s.accept()
            except OSError:
                return
            with conn:
                conn.recv(65536)
                release.wait(30)
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
    threading.Thread(target=serve, daemon=True).start()
    return s


def test_handover_ping_app_traffic_and_rebuild(lab):
    a, b = lab.netns("a"), lab.netns("b")
    lab.link(a, "10.99.0.1/24", b, "10.99.0.2/24")
    ka, kb = keypair(), keypair()
    node_b = EngineNode(lab, b, engine_config(kb[0], "100.64.0.2/10", [
        peer("a", ka[1], "100.64.0.1", ["100.64.0.1/32"], "10.99.0.1:51820")]), "engine")
    node_b.wait_event("state connected")
    cfg_a = lab.workdir / "a.json"
    cfg_a.write_text(json.dumps(engine_config(ka[0], "100.64.0.1/10", [
        peer("b", kb[1], "100.64.0.2", ["100.64.0.2/32"], "10.99.0.2:51820")])))
    shared = lab.workdir / "shared"
    node = proxy_node(lab, a, "--config", cfg_a, "--flow-id", shared / "flow_id.sock")

    ext = Extension(lab, a, shared)
    ext.wait("start.completed")
    a.ip("addr", "add", "100.64.0.1/10", "dev", "tunx")
    a.ip("link", "set", "tunx", "up")
    node.wait_event("state connected p2p")
    assert lab.ping(a, "100.64.0.2", timeout=30), node.tail() + ext.log()
    assert ext.lines("outbound_stats.changed")

    # A program's connection into the overlay: its executable is named beside the flow.
    release = threading.Event()
    server = http_server(b, 8080, release)
    curl = lab.popen(a, ["curl", "-s", "--max-time", "30", "http://100.64.0.2:8080/"],
                     stdout=subprocess.PIPE, text=True)

    def curl_row():
        rows = json.loads(node.cmd("apptraffic"))
        return next((r for r in rows if r["app"] == "/usr/bin/curl"), None)
    assert wait_until(curl_row, 15, interval=0.2), node.cmd("apptraffic") + ext.log()[-2000:]
    row = curl_row()
    assert row["addr"] == "100.64.0.2" and row["port"] == 8080 and row["proto"] == 6, row
    assert row["connections"] == 1, row
    release.set()
    assert curl.communicate(timeout=20)[0] == "ok"

    # Another hand-over makes the daemon drop the extension's channel: it builds a new one,
    # which in turn supersedes the intruder, and packets flow again.
    intruder = ext_double(lab, a, node.ctrl)
    intruder.wait_event("handed_over")
    ext.wait("control_channel.stopped")
    assert "action=rebuild" in ext.lines("control_channel.stopped")[0]
    ext.wait("data_channel.restored")
    intruder.wait_event("ctrl_closed")
    log = ext.log()
    assert log.index("control_channel.stopped action=rebuild") < log.index("data_channel.restored")
    assert lab.ping(a, "100.64.0.2", timeout=30), ext.log()

    ext.stop()
    assert ext.proc.returncode == 0, ext.log()
    reason = shared / "tunnel_stop_reason"
    code, at = reason.read_text().split(":")
    assert code == "1" and abs(float(at) - time.time()) < 60, reason.read_text()
    assert stat.S_IMODE(reason.stat().st_mode) == 0o600
    server.close()
    node.stop()
    node.wait_event("stopped ok")
    node_b.stop()


def dropping_daemon(path, handovers):
    """Takes every hand-over and drops the channel at once."""
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(str(path))
    listener.listen(16)

    def serve():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            with conn:
                _, fds, _, _ = socket.recv_fds(conn, 1, 1)
                for fd in fds:
                    os.close(fd)
                handovers.append(len(fds))
    threading.Thread(target=serve, daemon=True).start()
    return listener


def test_gives_up_after_ten_short_lived_channels(lab):
    a = lab.netns("a")
    shared = lab.workdir / "shared"
    shared.mkdir(mode=0o700)
    handovers = []
    listener = dropping_daemon(shared / "ext_ctrl.sock", handovers)
    ext = Extension(lab, a, shared)
    failed = ext.wait("data_channel.rebuild_failed", timeout=60)
    assert "reason=retries_exhausted consecutive_drops=10 action=tear_down" in failed[0], failed
    ext.proc.wait(20)
    assert ext.proc.returncode == 1
    cancelled = ext.lines("tunnel.cancelled")
    assert 'err="Data plane channel kept dropping right after it was rebuilt"' in cancelled[0], cancelled
    assert len(ext.lines("control_channel.stopped")) == 11
    assert handovers == [1] * 11
    assert (shared / "tunnel_stop_reason").read_text().startswith("2:")
    listener.close()


def test_start_without_daemon_and_a_symlinked_folder(lab):
    a = lab.netns("a")
    real = lab.workdir / "real"
    real.mkdir(mode=0o700)
    shared = lab.workdir / "shared"
    shared.symlink_to(real)
    started = time.monotonic()
    ext = Extension(lab, a, shared)
    failed = ext.wait("start.failed", timeout=40)
    took = time.monotonic() - started
    retrying = ext.lines("control_channel.retrying")
    assert len(retrying) == 1 and "reason=socket_not_ready errno=2" in retrying[0], retrying
    assert 'err="control socket connect failed: errno 2"' in failed[0], failed
    # Ten attempts: the last at about 13.75 s, the next would pass the 15 s budget.
    assert 13 <= took < 30, took
    ext.proc.wait(20)
    assert ext.proc.returncode == 1

    # With a daemon behind the symbolic link the tunnel runs, but its stop record is not
    # written through the link.
    handovers = []
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(str(real / "ext_ctrl.sock"))
    listener.listen(4)
    held = []
    threading.Thread(target=lambda: held.append(listener.accept()), daemon=True).start()
    ext = Extension(lab, a, shared, name="ext2")
    ext.wait("start.completed")
    ext.stop()
    assert ext.proc.returncode == 0, ext.log()
    assert not (real / "tunnel_stop_reason").exists()
    listener.close()


def test_two_tunnel_mode_daemons_with_their_tunnel_hosts(lab, daemons, tmp_path):
    a, b, da, db = mesh_pair(lab, tmp_path, daemons)
    hosts = []
    for ns, d, addr, name in ((a, da, "100.64.0.2/10", "host-a"), (b, db, "100.64.0.3/10", "host-b")):
        d.wait_event("managed.auto_enroll.succeeded")
        shared = pathlib.Path(d.sock).parent
        host = Extension(lab, ns, shared, name=name, tun="tun0")
        host.wait("start.completed")
        ns.ip("addr", "add", addr, "dev", "tun0")
        ns.ip("link", "set", "tun0", "up")
        hosts.append(host)
    assert lab.ping(a, "100.64.0.3", timeout=60), da.log()[-3000:] + hosts[0].log()
    assert lab.ping(b, "100.64.0.2", timeout=20)
    wait_for(lambda: sees_online(da, "box-b") and sees_online(db, "box-a"), timeout=60,
             what="each daemon lists the other online")

    # curl in a opens a connection to b: a's daemon names curl beside it.
    release = threading.Event()
    server = http_server(b, 8080, release)
    curl = lab.popen(a, ["curl", "-s", "--max-time", "30", "http://100.64.0.3:8080/"],
                     stdout=subprocess.PIPE, text=True)

    def curl_row():
        status, body = da.api("GET", "/v1/app-traffic")
        rows = (body or {}).get("appTraffic") or []
        return next((r for r in rows if r["appBundleID"] == "/usr/bin/curl"), None)
    row = wait_for(curl_row, timeout=20, what="curl in /v1/app-traffic")
    assert row["remoteAddr"] == "100.64.0.3" and row["remotePort"] == 8080 and row["proto"] == 6, row
    release.set()
    assert curl.communicate(timeout=20)[0] == "ok"
    server.close()

    for host in hosts:
        host.stop()
        assert host.proc.returncode == 0, host.log()
    for d in (da, db):
        assert d.terminate() == 0, d.log()


def fake_daemon(path, answer):
    """Takes one hand-over, answers with `answer` (None: no answer, as a daemon of bare
    packets) and keeps what arrives on the channel. Returns (listener, record)."""
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(str(path))
    listener.listen(4)
    record = {"datagrams": [], "conns": []}

    def serve():
        conn, _ = listener.accept()
        record["conns"].append(conn)
        data, fds, _, _ = socket.recv_fds(conn, 1, 1)
        record["offered"] = data[0]
        channel = socket.socket(fileno=fds[0])
        record["channel"] = channel
        if answer is not None:
            conn.send(bytes([answer]))
        while True:
            try:
                record["datagrams"].append(channel.recv(70000))
            except OSError:
                return
    threading.Thread(target=serve, daemon=True).start()
    return listener, record


UDP_SEGMENT = 103


def send_segmented(ns, dst, size, count):
    """One UDP send of count datagrams of size bytes, cut by the kernel (UDP_SEGMENT)."""
    def send():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.IPPROTO_UDP, UDP_SEGMENT, size)
        s.sendto(b"x" * (size * count), (dst, 9999))
        s.close()
    ns.call(send)


def test_segmentation_packets_cross_whole_only_to_a_daemon_that_takes_them(lab):
    a = lab.netns("a")
    for answer, name in ((None, "silent"), (0x0F, "taking")):
        shared = lab.workdir / name
        shared.mkdir(mode=0o700)
        listener, record = fake_daemon(shared / "ext_ctrl.sock", answer)
        ext = Extension(lab, a, shared, name=name)
        ext.wait("start.completed")
        # The hand-over offers the virtio-net format with what the TUN grants.
        assert record["offered"] & 0x01, record
        if answer is not None:
            ext.wait("data_channel.format")
        a.ip("addr", "add", "100.64.0.1/10", "dev", "tunx")
        a.ip("link", "set", "tunx", "up")
        send_segmented(a, "100.64.0.2", 1200, 10)
        # UDP datagrams of 1200 bytes: 1228-byte IP packets.
        wait_until(lambda: sum(len(d) for d in record["datagrams"] if len(d) > 1000) >= 12000, 10)
        big = [d for d in record["datagrams"] if len(d) > 1000]
        if answer is None:
            # Bare packets only, as the kernel cut them: an IPv4 header first.
            assert len(big) == 10 and all(d[0] == 0x45 and len(d) == 1228 for d in big), \
                [(len(d), d[:2]) for d in big]
        else:
            # One datagram: the virtio-net header (UDP segmentation, 1200-byte segments) and
            # the whole packet behind it.
            assert len(big) == 1, [len(d) for d in big]
            d = big[0]
            assert d[1] == 5 and int.from_bytes(d[4:6], "little") == 1200, d[:10]
            assert d[10] == 0x45 and len(d) == 10 + 28 + 12000, (len(d), d[10])
        ext.stop()
        assert ext.proc.returncode == 0, ext.log()
        listener.close()


def test_bulk_transfers_both_ways_arrive_intact_through_the_channel(lab):
    a, b = lab.netns("a"), lab.netns("b")
    lab.link(a, "10.99.0.1/24", b, "10.99.0.2/24")
    ka, kb = keypair(), keypair()
    node_b = EngineNode(lab, b, engine_config(kb[0], "100.64.0.2/10", [
        peer("a", ka[1], "100.64.0.1", ["100.64.0.1/32"], "10.99.0.1:51820")]), "engine")
    node_b.wait_event("state connected")
    cfg_a = lab.workdir / "a.json"
    cfg_a.write_text(json.dumps(engine_config(ka[0], "100.64.0.1/10", [
        peer("b", kb[1], "100.64.0.2", ["100.64.0.2/32"], "10.99.0.2:51820")])))
    shared = lab.workdir / "shared"
    node = proxy_node(lab, a, "--config", cfg_a)
    ext = Extension(lab, a, shared)
    ext.wait("start.completed")
    assert "taken=31" in ext.wait("data_channel.format")[0], ext.log()
    # Twice the TUN's default queue: the one reader's pauses do not drop a flood's packets.
    assert "qlen 1000" in a.ip("link", "show", "tunx"), a.ip("link", "show", "tunx")
    a.ip("addr", "add", "100.64.0.1/10", "dev", "tunx")
    a.ip("link", "set", "tunx", "up")
    node.wait_event("state connected p2p")
    assert lab.ping(a, "100.64.0.2", timeout=30), node.tail() + ext.log()

    size = 48 << 20
    data = os.urandom(1 << 20) * 48
    want = hashlib.sha256(data).hexdigest()
    server = b.call(lambda: socket.create_server(("0.0.0.0", 8099)))
    got = {}

    def serve():
        # Takes one upload (answered with its digest), then sends the same bytes back.
        conn, _ = server.accept()
        with conn:
            h, left = hashlib.sha256(), size
            while left:
                chunk = conn.recv(min(left, 1 << 20))
                if not chunk:
                    break
                h.update(chunk)
                left -= len(chunk)
            got["upload"] = h.hexdigest()
            conn.sendall(data)
    t = threading.Thread(target=serve, daemon=True)
    t.start()
    c = a.call(lambda: socket.create_connection(("100.64.0.2", 8099), timeout=30))
    with c:
        c.sendall(data)
        h, left = hashlib.sha256(), size
        while left:
            chunk = c.recv(min(left, 1 << 20))
            assert chunk, f"download ended {left} bytes short"
            h.update(chunk)
            left -= len(chunk)
    t.join(30)
    assert got.get("upload") == want
    assert h.hexdigest() == want
    server.close()
    ext.stop()
    node.stop()
    node_b.stop()
