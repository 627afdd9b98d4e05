"""The user-space stack joined to a TUN whose far side is the kernel of a network namespace.

Namespaces: "peer" holds the TUN (the kernel there plays the overlay peer: curl, dig, socket
clients) and "host" runs stack_probe, whose forwarder dials on the host network, where the
test servers listen on 198.18.0.1 and 2001:db8::1. Nothing leaves the two namespaces.
"""

import hashlib
import os
import pathlib
import re
import select
import socket
import subprocess
import sys
import threading
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "testing"))
from wait import wait_until  # noqa: E402

STACK4, STACK6 = "100.64.0.1", "fd48:e067:47b4::1"
PEER4, PEER6 = "100.64.0.2", "fd48:e067:47b4::2"
SERVER4, SERVER6 = "198.18.0.1", "2001:db8::1"
SILENT4 = "198.18.9.9"  # routed in the host namespace, where every packet to it is dropped
BLACKHOLE4 = "198.18.8.1"  # routed into the peer namespace, which drops it without a word

# The local proxies of the probe, in the host namespace.
HTTP_PROXY, SOCKS5_PROXY = "127.0.0.1:18080", "127.0.0.1:11080"

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root for network namespaces")


def probe_binary():
    from conftest import BIN
    p = BIN / "stack_probe"
    if not p.exists():
        pytest.fail(f"{p} is not built")
    return str(p)


def sh(*args, check=True, **kw):
    return subprocess.run(list(args), check=check, capture_output=True, text=True, **kw)


class Namespaces:
    made = 0

    def __init__(self):
        Namespaces.made += 1
        tag = f"{os.getpid() % 100000}{Namespaces.made}"
        self.peer, self.host = f"cvup{tag}", f"cvuh{tag}"
        self.tun = f"cvtun{tag}"[:15]
        self.procs = []
        self.logs = []

    def __enter__(self):
        try:
            self.setup()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def setup(self):
        for ns in (self.peer, self.host):
            sh("ip", "netns", "add", ns)
            sh("ip", "-n", ns, "link", "set", "lo", "up")
        # The host network: the servers' addresses and a silent destination.
        sh("ip", "-n", self.host, "addr", "add", f"{SERVER4}/32", "dev", "lo")
        sh("ip", "-n", self.host, "addr", "add", f"{SERVER6}/128", "dev", "lo")
        sh("ip", "-n", self.host, "route", "add", f"{SILENT4}/32", "dev", "lo")
        for cmd in (["add", "table", "inet", "cv"],
                    ["add", "chain", "inet", "cv", "out", "{ type filter hook output priority 0; }"],
                    ["add", "rule", "inet", "cv", "out", "ip", "daddr", SILENT4, "drop"]):
            sh("ip", "netns", "exec", self.host, "nft", *cmd)
        # A bare veth between the two, the reference of the benchmark.
        sh("ip", "link", "add", "cvv0", "netns", self.peer, "type", "veth", "peer", "name", "cvv1",
           "netns", self.host)
        sh("ip", "-n", self.peer, "addr", "add", "198.19.0.1/24", "dev", "cvv0")
        sh("ip", "-n", self.host, "addr", "add", "198.19.0.2/24", "dev", "cvv1")
        sh("ip", "-n", self.peer, "link", "set", "cvv0", "up")
        sh("ip", "-n", self.host, "link", "set", "cvv1", "up")
        sh("ip", "-n", self.host, "route", "add", f"{BLACKHOLE4}/32", "via", "198.19.0.1")

    def __exit__(self, *exc):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()
        for ns in (self.peer, self.host):
            sh("ip", "netns", "del", ns, check=False)
        for path in self.logs:
            if os.path.exists(path):
                os.unlink(path)

    def spawn(self, ns, *args, **kw):
        p = subprocess.Popen(["ip", "netns", "exec", ns, *args], **kw)
        self.procs.append(p)
        return p

    def run(self, ns, *args, timeout=60, check=False):
        return subprocess.run(["ip", "netns", "exec", ns, *args], capture_output=True, text=True,
                              timeout=timeout, check=check)

    def configure_tun(self):
        # The TUN stands in for the WireGuard device, whose UDP sockets queue up to 7 MiB
        # (about 5,000 packets) ahead of the stack; the TUN's default queue of 500 drops the
        # bursts of a fast sender that the device would take.
        for cmd in (["link", "set", self.tun, "txqueuelen", "5000"],
                    ["addr", "add", f"{PEER4}/32", "dev", self.tun],
                    ["-6", "addr", "add", f"{PEER6}/128", "dev", self.tun, "nodad"],
                    ["link", "set", self.tun, "up"],
                    ["route", "add", "198.18.0.0/15", "dev", self.tun],
                    ["route", "add", "100.64.0.0/10", "dev", self.tun],
                    ["route", "add", "169.254.0.0/16", "dev", self.tun],
                    ["-6", "route", "add", "2001:db8::/32", "dev", self.tun],
                    ["-6", "route", "add", "fd48:e067:47b4::/48", "dev", self.tun]):
            sh("ip", "-n", self.peer, *cmd)


class Probe:
    """stack_probe in the host namespace with its TUN in the peer namespace."""

    def __init__(self, nets, binary, *flags):
        self.nets = nets
        self.err_path = f"/tmp/stack_probe_{os.getpid()}_{len(nets.procs)}.log"
        self.err = open(self.err_path, "w+")
        nets.logs.append(self.err_path)
        self.proc = nets.spawn(nets.host, binary, "run", "--tun-netns", nets.peer, "--tun",
                               nets.tun, "--addr", STACK4, "--addr", STACK6, *flags,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err,
                               text=True, bufsize=1)
        assert self.readline(10) == "ready"
        nets.configure_tun()

    def readline(self, timeout):
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        assert ready, "stack_probe did not answer"
        return self.proc.stdout.readline().strip()

    def cmd(self, line, timeout=30):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.readline(timeout)

    def log(self):
        self.err.flush()
        with open(self.err_path) as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        self.err.close()


@pytest.fixture(scope="module")
def env(tmp_path_factory):
    www = tmp_path_factory.mktemp("www")
    (www / "hello.txt").write_text("hello through the stack\n")
    with Namespaces() as nets:
        nets.spawn(nets.host, "/usr/bin/python3", "-m", "http.server", "--bind", SERVER4, "8080",
                   "--directory", str(www), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        nets.spawn(nets.host, "/usr/bin/python3", "-m", "http.server", "--bind", SERVER6, "8080",
                   "--directory", str(www), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        probe = Probe(nets, probe_binary(), "--forward", "--dns", "--udp-idle", "2s",
                      "--dial-timeout", "5s", "--http-proxy", HTTP_PROXY, "--socks5-proxy",
                      SOCKS5_PROXY)
        for url in (f"http://{SERVER4}:8080/hello.txt", f"http://[{SERVER6}]:8080/hello.txt"):
            assert wait_until(lambda: nets.run(nets.peer, "curl", "-s", "-m", "2", url).returncode == 0)
        yield nets, probe
        probe.stop()


PY_UDP_ECHO = """
import socket, sys
fam = socket.AF_INET6 if ':' in sys.argv[1] else socket.AF_INET
s = socket.socket(fam, socket.SOCK_DGRAM)
s.bind((sys.argv[1], int(sys.argv[2])))
while True:
    data, src = s.recvfrom(65535)
    s.sendto(data, src)
"""


def test_curl_reaches_a_real_server_through_the_forwarder(env):
    nets, _ = env
    for url in (f"http://{SERVER4}:8080/hello.txt", f"http://[{SERVER6}]:8080/hello.txt"):
        r = nets.run(nets.peer, "curl", "-sS", "-m", "10", url)
        assert r.returncode == 0, r.stderr
        assert r.stdout == "hello through the stack\n"


def test_curl_through_either_proxy_reaches_a_server_behind_the_tun(env, tmp_path):
    nets, _ = env
    (tmp_path / "overlay.txt").write_text("served by the overlay peer\n")
    for bind in (PEER4, PEER6):
        nets.spawn(nets.peer, "/usr/bin/python3", "-m", "http.server", "--bind", bind, "8081",
                   "--directory", str(tmp_path), stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    assert wait_until(lambda: nets.run(nets.peer, "curl", "-s", "-m", "2",
                                     f"http://{PEER4}:8081/overlay.txt").returncode == 0)
    assert wait_until(lambda: nets.run(nets.peer, "curl", "-s", "-m", "2",
                                     f"http://[{PEER6}]:8081/overlay.txt").returncode == 0)
    for how in (["-x", f"http://{HTTP_PROXY}"], ["-p", "-x", f"http://{HTTP_PROXY}"],
                ["--socks5-hostname", SOCKS5_PROXY]):
        for url in (f"http://{PEER4}:8081/overlay.txt", f"http://[{PEER6}]:8081/overlay.txt"):
            r = nets.run(nets.host, "curl", "-sS", "--noproxy", "", "-m", "10", *how, url)
            assert r.returncode == 0, (how, url, r.stderr)
            assert r.stdout == "served by the overlay peer\n", (how, url)
    # Without proxy-direct the host network's server is out of reach.
    r = nets.run(nets.host, "curl", "-sS", "--noproxy", "", "-m", "10", "-x",
                 f"http://{HTTP_PROXY}", "-w", "%{http_code}", f"http://{SERVER4}:8080/hello.txt")
    assert r.stdout == ("upstream request failed: destination is outside the Corvane network "
                        "and proxy-direct is off\n403")
    r = nets.run(nets.host, "curl", "-sS", "--noproxy", "", "-m", "10", "--socks5-hostname",
                 SOCKS5_PROXY, f"http://{SERVER4}:8080/hello.txt")
    assert r.returncode == 97 and r.stderr.rstrip().endswith("(2)"), r.stderr  # reply code 2


def curl_connect(nets, target, timeout=30):
    """curl's exit status, its error text and the seconds it took to be answered."""
    start = time.monotonic()
    r = nets.run(nets.peer, "curl", "-sS", "--connect-timeout", str(timeout), f"http://{target}/",
                 timeout=timeout + 10)
    return r.returncode, r.stderr, time.monotonic() - start


def test_refusing_destination_gets_a_reset_at_once(env):
    nets, _ = env
    code, err, took = curl_connect(nets, f"{SERVER4}:1")
    assert code == 7, err  # 7: refused (a time-out would be 28)
    assert took < 3


@pytest.mark.parametrize("target", [
    "169.254.1.1:80",              # link-local
    "100.64.0.9:80",               # the IPv4 overlay range
    "[fd48:e067:47b4::9]:80",      # the IPv6 overlay range
    f"{STACK4}:4444",              # the stack's own address, no listener
    f"[{STACK6}]:4444",
])
def test_refused_targets_get_a_reset(env, target):
    nets, _ = env
    code, err, took = curl_connect(nets, target)
    assert code == 7, err  # 7: refused (a time-out would be 28)
    assert took < 3


def test_silent_destination_gets_a_reset_after_the_dial_timeout(env):
    nets, probe = env
    # The probe dials for 5 s in place of 15 s.
    code, err, took = curl_connect(nets, f"{SILENT4}:80", timeout=40)
    assert code == 7, err  # 7: refused (a time-out would be 28)
    assert 4.5 <= took <= 30, took
    assert re.search(r"msg=userspace\.forwarder\.dial_failed proto=tcp dst=198\.18\.9\.9:80 err=",
                     probe.log())


def test_udp_flows_relay_and_end_when_idle(env):
    nets, probe = env
    nets.spawn(nets.host, "/usr/bin/python3", "-c", PY_UDP_ECHO, SERVER4, "7007")
    client = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
for i in range(5):
    s.sendto(b"ping%d" % i, (sys.argv[1], 7007))
    assert s.recvfrom(100)[0] == b"ping%d" % i
print("ok")
"""
    assert wait_until(lambda: nets.run(nets.peer, "/usr/bin/python3", "-c", client, SERVER4).stdout == "ok\n")
    assert int(probe.cmd("flows").split()[1]) >= 1
    # The probe runs with a 2 s idle time-out in place of 60 s.
    assert wait_until(lambda: probe.cmd("flows") == "flows 0", timeout=10)


def test_the_1025th_udp_flow_is_dropped():
    # A probe of its own, whose flows outlive the sending of all 1025.
    with Namespaces() as nets:
        probe = Probe(nets, probe_binary(), "--forward", "--udp-idle", "60s")
        # 1024 flows, each sent to again until the probe holds them all (a slow build can
        # lose some to the TUN's queue), then the 1025th.
        sender = """
import socket, sys, time
socks = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(1024)]
def send_all():
    for i, s in enumerate(socks):
        s.sendto(b"x", (sys.argv[1], 20000 + i))
        time.sleep(0.002)  # paced: a burst would overflow the TUN's queue
    print("sent", flush=True)
send_all()
for line in sys.stdin:
    if line.strip() == "again":
        send_all()
        continue
    last = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    last.sendto(b"x", (sys.argv[1], 20000 + 1024))
    print("sent", flush=True)
    break
"""
        p = nets.spawn(nets.peer, "/usr/bin/python3", "-c", sender, BLACKHOLE4,
                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        for attempt in range(5):
            assert p.stdout.readline() == "sent\n"
            if wait_until(lambda: probe.cmd("flows") == "flows 1024", timeout=10):
                break
            p.stdin.write("again\n")
            p.stdin.flush()
        else:
            raise AssertionError(probe.cmd("flows"))
        p.stdin.write("last\n")
        p.stdin.flush()
        assert p.stdout.readline() == "sent\n"
        assert wait_until(lambda: "reason=flow_limit" in probe.log()), probe.cmd("flows")
        lines = [l for l in probe.log().splitlines() if "userspace.forwarder.dropped" in l]
        assert len(lines) == 1, lines
        assert "level=DEBUG" in lines[0] and "proto=udp" in lines[0]
        assert f"dst={BLACKHOLE4}:21024" in lines[0]
        assert probe.cmd("flows") == "flows 1024"
        probe.stop()


def test_dns_over_udp_and_tcp(env):
    nets, _ = env
    for server in (STACK4, STACK6):
        for transport in ("+notcp", "+tcp"):
            r = nets.run(nets.peer, "dig", f"@{server}", transport, "+short", "+time=3", "+tries=1",
                         "example.test")
            assert r.stdout.strip() == "192.0.2.53", (server, transport, r.stdout, r.stderr)
    # Two queries on one TCP connection get two answers.
    r = nets.run(nets.peer, "dig", f"@{STACK4}", "+tcp", "+keepopen", "+time=3", "+tries=1",
                 "one.test", "two.test")
    assert r.stdout.count("192.0.2.53") == 2, r.stdout


def test_the_65th_simultaneous_dns_tcp_connection_is_closed(env):
    nets, _ = env
    script = """
import socket, struct, sys
q = bytes.fromhex("1234010000010000000000000474657374000001 0001".replace(" ", ""))
def ask(s):
    s.sendall(struct.pack("!H", len(q)) + q)
    n = struct.unpack("!H", s.recv(2, socket.MSG_WAITALL))[0]
    return s.recv(n, socket.MSG_WAITALL)
held = []
for i in range(64):
    s = socket.create_connection((sys.argv[1], 53), timeout=5)
    ask(s)
    held.append(s)
extra = socket.create_connection((sys.argv[1], 53), timeout=5)
print("closed" if extra.recv(10) == b"" else "open")
"""
    r = nets.run(nets.peer, "/usr/bin/python3", "-c", script, STACK4)
    assert r.stdout.strip() == "closed", r.stderr


def test_forwarding_off_refuses_everything(env):
    nets, probe = env
    assert probe.cmd("forwarding off") == "ok"
    try:
        code, err, took = curl_connect(nets, f"{SERVER4}:8080")
        assert code == 7, err  # 7: refused (a time-out would be 28)
        assert took < 3
        script = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1)
s.sendto(b"x", (sys.argv[1], 7007))
try:
    s.recvfrom(10)
    print("answered")
except socket.timeout:
    print("dropped")
"""
        r = nets.run(nets.peer, "/usr/bin/python3", "-c", script, SERVER4)
        assert r.stdout.strip() == "dropped"
    finally:
        assert probe.cmd("forwarding on") == "ok"


PY_TCP_ECHO = """
import socket, sys, threading
fam = socket.AF_INET6 if ':' in sys.argv[1] else socket.AF_INET
l = socket.socket(fam, socket.SOCK_STREAM)
l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind((sys.argv[1], int(sys.argv[2])))
l.listen()
print("ready", flush=True)
def serve(c):
    data = b""
    while True:
        b = c.recv(65536)
        if not b:
            break
        data += b
    c.sendall(b"echo:" + data)
    c.close()
while True:
    c, _ = l.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
"""


def test_stack_dials_out_and_pings(env):
    nets, probe = env
    for addr in (PEER4, PEER6):
        srv = nets.spawn(nets.peer, "/usr/bin/python3", "-c", PY_TCP_ECHO, addr, "7100",
                         stdout=subprocess.PIPE, text=True)
        assert srv.stdout.readline().strip() == "ready"
        assert probe.cmd(f"dial tcp {addr} 7100 hello") == "dial ok echo:hello"
        srv.kill()
    r = probe.cmd(f"ping {PEER4}")
    assert r.startswith("ping ok "), r
    assert 0 < int(r.split()[2]) < 2_000_000_000


# Each end sends or receives argv[3] bytes and prints the byte count and its SHA-256.
LOSSY_SERVER = """
import hashlib, socket, sys
size, chunk = int(sys.argv[3]), 1 << 20
l = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
l.bind((sys.argv[1], 9000))
l.listen()
print("ready", flush=True)
c, _ = l.accept()
h, n = hashlib.sha256(), 0
if sys.argv[2] == "recv":
    while True:
        b = c.recv(chunk)
        if not b:
            break
        h.update(b)
        n += len(b)
else:
    block = hashlib.sha256(b"seed").digest() * (chunk // 32)
    while n < size:
        b = block[:min(chunk, size - n)]
        c.sendall(b)
        h.update(b)
        n += len(b)
    c.shutdown(socket.SHUT_WR)
    c.recv(1)
print(n, h.hexdigest(), flush=True)
"""
LOSSY_CLIENT = """
import hashlib, socket, sys
size, chunk = int(sys.argv[3]), 1 << 20
h, n = hashlib.sha256(), 0
s = socket.create_connection((sys.argv[1], 9000), timeout=60)
if sys.argv[2] == "send":
    block = hashlib.sha256(b"seed").digest() * (chunk // 32)
    while n < size:
        b = block[:min(chunk, size - n)]
        s.sendall(b)
        h.update(b)
        n += len(b)
    s.shutdown(socket.SHUT_WR)
    s.recv(1)
else:
    while True:
        b = s.recv(chunk)
        if not b:
            break
        h.update(b)
        n += len(b)
print(n, h.hexdigest(), flush=True)
"""


def lossy_transfer(upload, size, line=("--delay", "20ms", "--loss", "0.01")):
    """By default 1% loss and 20 ms of delay each way between the TUN and the stack. Upload:
    the peer sends, the stack receives out of order; download: the stack sends and
    retransmits."""
    with Namespaces() as nets:
        probe = Probe(nets, probe_binary(), "--forward", *line)
        server = nets.spawn(nets.host, "/usr/bin/python3", "-c", LOSSY_SERVER, SERVER4,
                            "recv" if upload else "send", str(size), stdout=subprocess.PIPE,
                            text=True)
        assert server.stdout.readline().strip() == "ready"
        start = time.monotonic()
        client = nets.run(nets.peer, "/usr/bin/python3", "-c", LOSSY_CLIENT, SERVER4,
                          "send" if upload else "recv", str(size), timeout=600)
        assert client.returncode == 0, client.stderr
        got = server.stdout.readline().strip()
        assert got == client.stdout.strip()
        assert got.split()[0] == str(size)
        print(f"{size} bytes in {time.monotonic() - start:.1f} s")
        sent = probe.cmd("tcpsent").split()
        assert sent[0] == "tcpsent"
        probe.stop()
        new, resent, dropped, timeouts = (int(v) for v in sent[1:])
        print(f"stack sent {new} bytes, {resent} again; the line dropped {dropped}; "
              f"{timeouts} retransmission timeouts")
        return new, resent, dropped, timeouts


def test_100mb_through_a_lossy_slow_path():
    lossy_transfer(True, 100 * 1000 * 1000)


def test_stack_sends_through_a_lossy_slow_path():
    new, resent, dropped, timeouts = lossy_transfer(False, 4 * 1000 * 1000)
    assert new >= 4 * 1000 * 1000
    # Recovery resends the holes, not the windows behind them.
    assert resent <= 2 * dropped + 64 * 1024
    # Losses are repaired by the ACKs (fast recovery through every hole of a window), not by
    # the retransmission timer: with recovery that ends on the first partial ACK and counts
    # no duplicate whose window moved, about every second lost segment ended in a timeout.
    lost_segments = dropped // 1380
    assert timeouts * 4 <= max(lost_segments, 8), (timeouts, lost_segments)


def test_forwarded_short_reply_and_close_before_the_handshake_ends():
    # The host answers and closes while the peer's last handshake segment is still on its
    # way (5 ms): the reply and the end of the stream must still reach the peer.
    new, _, _, _ = lossy_transfer(False, 1000, ("--delay", "5ms"))
    assert new == 1000


@pytest.mark.parametrize("size", [
    # Two segments: the second brings one duplicate acknowledgement, never the three fast
    # retransmit waits for, and nothing new is left to send (early retransmit).
    2000,
    # The first window of three: its two survivors bring two duplicates, and the segments
    # they let go beyond the window bring the third (limited transmit).
    200 * 1000,
])
def test_stack_repairs_a_lost_first_segment_without_its_timer(size):
    new, resent, dropped, timeouts = lossy_transfer(
        False, size, ("--delay", "5ms", "--drop-data", "1"))
    assert new >= size
    assert dropped == 1380
    assert (resent, timeouts) == (dropped, 0)
