"""The daemon's user-space side behind its local API: netrt_daemon runs the network runtime,
the engine host and the API's adapters on a Unix socket in a network namespace of its own.

Changes of the networking settings through PUT /v1/config/networking move the real proxy
listeners (seen with ss, used with curl) and rewrite the network-config file; POST /v1/up and
/v1/down drive the engine host, first with a scripted engine on a clock the test moves, then
with the real engine on the user-space stack and a WireGuard peer (engine_node on a TUN, the
kernel's TCP/IP behind it) in a second namespace."""

import base64
import json
import os
import pathlib
import re
import socket
import stat
import subprocess
import threading
import time

import pytest

from test_tunnel_engine import EngineNode, engine_config, peer
from wgnet import BIN, keypair, wait_for, wait_until

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root for network namespaces")


class Daemon:
    """netrt_daemon in a namespace; the API through curl on its socket, commands on stdin."""

    def __init__(self, lab, ns, *flags, network_config=None, tag="d"):
        self.ns = ns
        self.dir = lab.workdir / f"daemon-{tag}"
        self.dir.mkdir()
        self.sock = str(self.dir / "sock" / "daemon.sock")
        self.state_dir = self.dir / "state" / "managed"
        self.config_path = self.dir / "etc" / "network-config.json"
        if network_config is not None:
            self.config_path.parent.mkdir()
            self.config_path.write_text(network_config)
        self.log_path = self.dir / "daemon.log"
        with open(self.log_path, "wb") as log:
            self.proc = lab.popen(ns, [BIN / "netrt_daemon", "-socket", self.sock, "-state-dir",
                                       self.state_dir, "-network-config", self.config_path,
                                       *flags],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log,
                                  text=True, bufsize=1)
        line = self.proc.stdout.readline()
        assert line.strip() == "ready", f"netrt_daemon did not start: {line!r}\n{self.log()}"

    def cmd(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        reply = self.proc.stdout.readline()
        assert reply.startswith("ok"), f"{line!r}: {reply!r}\n{self.log()}"
        return reply[2:].strip()

    def api(self, method, path, body=None):
        """(status, decoded JSON body)."""
        args = ["curl", "-s", "--max-time", "30", "--unix-socket", self.sock, "-X", method,
                "-w", "\n%{http_code}"]
        if body is not None:
            args += ["--data-binary", json.dumps(body)]
        r = subprocess.run(args + [f"http://x{path}"], capture_output=True, text=True, timeout=40)
        text, _, code = r.stdout.rpartition("\n")
        return int(code), json.loads(text)

    def log(self):
        return self.log_path.read_text(errors="replace")

    def log_lines(self, event):
        return [l for l in self.log().splitlines() if f"msg={event} " in l + " "]

    def marker(self):
        return self.state_dir / "desired_up"

    def quit(self):
        self.proc.stdin.write("quit\n")
        self.proc.stdin.flush()
        assert self.proc.wait(timeout=30) == 0, self.log()


def listening(ns, port):
    """Whether something listens on TCP port in ns (ss -ltn)."""
    out = ns.sh("ss", "-H", "-ltn")
    return any(re.search(rf":{port}$", line.split()[3]) for line in out.splitlines() if line.split())


def http_server(lab, ns, bind, port, directory):
    proc = lab.popen(ns, ["/usr/bin/python3", "-m", "http.server", "--bind", bind, str(port),
                          "--directory", str(directory)],
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(lambda: listening(ns, port), what=f"http.server on {bind}:{port}")
    return proc


def curl(ns, *args, timeout=60):
    return subprocess.run(["ip", "netns", "exec", ns.name, "curl", "-s", "--max-time", "30",
                           *args], capture_output=True, timeout=timeout)


def test_put_moves_the_http_proxy_and_writes_the_file(lab, tmp_path):
    ns = lab.netns("cfg")
    site = tmp_path / "site"
    site.mkdir()
    (site / "hello.txt").write_text("hello through the proxy\n")
    http_server(lab, ns, "127.0.0.1", 8000, site)
    # Everything from the file; proxy-direct lets the proxy reach the local server.
    d = Daemon(lab, ns, network_config='{"tun": "off", "http-proxy": "127.0.0.1:18080", '
                                       '"proxy-direct": "on"}')
    assert listening(ns, 18080) and not listening(ns, 18081)
    status, got = d.api("GET", "/v1/config/networking")
    assert status == 200
    assert got["http_proxy"] == {"value": "127.0.0.1:18080", "source": "file"}
    assert got["active"] == "userspace" and "notes" not in got

    status, got = d.api("PUT", "/v1/config/networking", {"http_proxy": "127.0.0.1:18081"})
    assert status == 200, got
    assert got["http_proxy"] == {"value": "127.0.0.1:18081", "source": "file"}
    assert got["file"] == str(d.config_path) and "notes" not in got
    assert listening(ns, 18081) and not listening(ns, 18080)
    r = curl(ns, "-x", "http://127.0.0.1:18081", "http://127.0.0.1:8000/hello.txt")
    assert r.returncode == 0 and r.stdout == b"hello through the proxy\n", r
    written = ('{\n  "http-proxy": "127.0.0.1:18081",\n  "tun": "off",\n'
               '  "proxy-direct": "on"\n}\n')
    assert d.config_path.read_bytes() == written.encode()

    # A busy port: 500, the file as it was, the old listener still serving.
    def hold():
        s = socket.socket()
        s.bind(("127.0.0.1", 18082))
        s.listen()
        return s
    busy = ns.call(hold)
    try:
        status, got = d.api("PUT", "/v1/config/networking", {"http_proxy": "127.0.0.1:18082"})
        assert status == 500, got
        assert got["code"] == "networking_config_failed"
        assert got["error"].startswith("http proxy: listen tcp 127.0.0.1:18082: "), got
        assert d.config_path.read_bytes() == written.encode()
        r = curl(ns, "-x", "http://127.0.0.1:18081", "http://127.0.0.1:8000/hello.txt")
        assert r.returncode == 0 and r.stdout == b"hello through the proxy\n", r
        assert d.api("GET", "/v1/config/networking")[1]["http_proxy"]["value"] == "127.0.0.1:18081"
    finally:
        busy.close()

    # Invalid settings are the caller's fault.
    status, got = d.api("PUT", "/v1/config/networking", {"proxy_direct": "sometimes"})
    assert (status, got["code"]) == (400, "invalid_networking_config"), got
    assert d.config_path.read_bytes() == written.encode()
    d.quit()


def test_a_flag_overrides_the_file_and_nothing_moves(lab):
    ns = lab.netns("flag")
    d = Daemon(lab, ns, "-tun", "off", "-http-proxy", "127.0.0.1:18080")
    status, got = d.api("PUT", "/v1/config/networking", {"http_proxy": "127.0.0.1:18081"})
    assert status == 200, got
    assert got["http_proxy"] == {"value": "127.0.0.1:18080", "source": "flag"}
    assert got["notes"] == ["tun is set by the daemon's flag and overrides the file",
                            "http-proxy is set by the daemon's flag and overrides the file"]
    assert listening(ns, 18080) and not listening(ns, 18081)
    assert json.loads(d.config_path.read_text()) == {"http-proxy": "127.0.0.1:18081"}
    d.quit()


def test_tun_off_on_a_tun_daemon_waits_for_a_restart(lab):
    ns = lab.netns("tun")
    d = Daemon(lab, ns)
    status, got = d.api("PUT", "/v1/config/networking", {"tun": "off"})
    assert status == 200, got
    assert got["tun"] == {"value": "off", "source": "file"}
    assert got["active"] == "tun"
    assert got["notes"] == ["tun=off takes effect after the daemon restarts"]
    # No engine host in tunnel mode.
    for path in ("/v1/up", "/v1/down"):
        status, got = d.api("POST", path)
        assert (status, got["code"], got["error"]) == (501, "not_configured",
                                                       "engine host not configured")
    d.quit()


def test_engine_host_with_a_scripted_engine(lab):
    ns = lab.netns("fake")
    d = Daemon(lab, ns, "-tun", "off", "-engine", "fake", "-manual-clock")
    status, got = d.api("POST", "/v1/up")
    assert (status, got["code"]) == (409, "not_managed"), got
    assert not d.marker().exists()

    cfg = d.dir / "engine.json"
    cfg.write_text(json.dumps({"local": {"privateKey": "", "vpnAddress": "100.64.0.1/10"},
                               "peers": []}))
    d.cmd(f"config {cfg}")
    d.cmd("fake run")
    assert d.api("POST", "/v1/up") == (200, {"ok": True})
    st = os.stat(d.marker())
    assert stat.S_IMODE(st.st_mode) == 0o600 and st.st_size == 0
    assert stat.S_IMODE(os.stat(d.state_dir).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(d.state_dir.parent).st_mode) == 0o700
    assert d.api("GET", "/v1/state")[1]["connection"]["status"] == "connecting"
    assert d.api("POST", "/v1/down") == (200, {"ok": True})
    assert not d.marker().exists()

    # A failing engine: 2 s, then 4 s, then 8 s on the test's clock.
    d.cmd("fake fail handshake did not complete")
    assert d.api("POST", "/v1/up") == (200, {"ok": True})
    for i, (wait, text) in enumerate(((2000, "2s"), (4000, "4s"), (8000, "8s"))):
        lines = wait_for(lambda: len(d.log_lines("engine.run_failed")) == i + 1 and
                         d.log_lines("engine.run_failed"), what=f"failure {i + 1}")
        assert f"retry_in={text}" in lines[-1] and "action=retry" in lines[-1], lines[-1]
        wait_for(lambda: int(d.cmd("armed")) > 0, what="the retry wait")
        d.cmd(f"advance {wait}")
    wait_for(lambda: len(d.log_lines("engine.run_failed")) == 4, what="the fourth failure")
    assert "retry_in=16s" in d.log_lines("engine.run_failed")[-1]
    assert d.api("POST", "/v1/down") == (200, {"ok": True})
    assert d.cmd("fake runs") == "5"  # one run, then four failing ones

    # An engine that hangs: Down returns once 5 s have passed on the clock.
    d.cmd("fake hang")
    assert d.api("POST", "/v1/up") == (200, {"ok": True})
    wait_for(lambda: d.cmd("fake runs") == "6", what="the hung run")
    down = {}
    t = threading.Thread(target=lambda: down.setdefault("reply", d.api("POST", "/v1/down")))
    t.start()
    wait_for(lambda: int(d.cmd("armed")) > 0, what="the stop wait")
    d.cmd("advance 5000")
    t.join(30)
    assert down["reply"] == (200, {"ok": True})
    expired = d.log_lines("engine.stop_wait.expired")
    assert len(expired) == 1 and "wait=5s" in expired[0] and "action=return_early" in expired[0]

    # The hung run is superseded: once it fails at last, it neither rebuilds nor reports.
    d.cmd("fake run")
    assert d.api("POST", "/v1/up") == (200, {"ok": True})
    wait_for(lambda: d.cmd("fake runs") == "7", what="the new run")
    d.cmd("release")
    time.sleep(0.3)
    assert d.cmd("fake runs") == "7"
    assert len(d.log_lines("engine.run_failed")) == 4
    assert d.api("GET", "/v1/state")[1]["connection"]["status"] == "connecting"
    # Stop keeps the marker; the daemon's quit stops the run the same way.
    d.cmd("stop")
    assert d.marker().exists()
    d.quit()


def report_identity(path, identity):
    """One flow identity on flow_id.sock, as the tunnel host reports it."""
    s = socket.socket(socket.AF_UNIX)
    s.connect(str(path))
    s.sendall((json.dumps(identity) + "\n").encode())
    return s


def socks5_connect(ns, host, port):
    """The reply code of a SOCKS5 CONNECT to host:port through 127.0.0.1:11080 in ns."""
    def ask():
        s = socket.create_connection(("127.0.0.1", 11080), timeout=20)
        try:
            s.sendall(b"\x05\x01\x00")
            assert s.recv(2) == b"\x05\x00"
            name = host.encode()
            s.sendall(b"\x05\x01\x00\x03" + bytes([len(name)]) + name + port.to_bytes(2, "big"))
            return s.recv(4)[1]
        finally:
            s.close()
    return ns.call(ask)


def ns_socks5_open(ns, host, port):
    """A connection through the SOCKS5 proxy in ns with a request that never ends."""
    def connect():
        s = socket.create_connection(("127.0.0.1", 11080), timeout=20)
        s.sendall(b"\x05\x01\x00")
        assert s.recv(2) == b"\x05\x00"
        name = host.encode()
        s.sendall(b"\x05\x01\x00\x03" + bytes([len(name)]) + name + port.to_bytes(2, "big"))
        reply = s.recv(10)
        assert reply[:2] == b"\x05\x00", reply
        s.sendall(b"GET /blob HTTP/1.1\r\n")
        return s
    return ns.call(connect)


def test_real_engine_through_both_proxies(lab, tmp_path):
    d_ns, p_ns = lab.netns("ud"), lab.netns("up")
    lab.link(d_ns, "10.99.0.1/24", p_ns, "10.99.0.2/24")
    kd, kp = keypair(), keypair()

    # The peer: an engine on a TUN of its own, the kernel of its namespace behind it.
    node = EngineNode(lab, p_ns, engine_config(kp[0], "100.64.0.2/10", [
        peer("laptop", kd[1], "100.64.0.1", ["100.64.0.1/32"], "10.99.0.1:51820")]), "peer")
    node.wait_event("state connected")
    site = tmp_path / "site"
    site.mkdir()
    blob = os.urandom(16 << 20)
    (site / "blob").write_bytes(blob)
    http_server(lab, p_ns, "100.64.0.2", 8080, site)

    flow_sock = tmp_path / "flow_id.sock"
    d = Daemon(lab, d_ns, "-host", "server.corp.test=100.64.0.2", "-flow-id", str(flow_sock),
               network_config='{"tun": "off", "http-proxy": "127.0.0.1:18080", '
                              '"socks5-proxy": "127.0.0.1:11080"}')
    cfg = d.dir / "engine.json"
    cfg.write_text(json.dumps(engine_config(kd[0], "100.64.0.1/10", [
        peer("server", kp[1], "100.64.0.2", ["100.64.0.2/32"], "10.99.0.2:51820")])))
    cfg.chmod(0o600)
    d.cmd(f"config {cfg}")

    # Before the engine runs, nothing of the overlay is reachable.
    assert socks5_connect(d_ns, "server.corp.test", 8080) == 2
    assert d.api("POST", "/v1/up") == (200, {"ok": True})
    wait_for(lambda: d.api("GET", "/v1/state")[1]["connection"]["status"] == "connected",
             what="connected")

    url = "http://server.corp.test:8080/blob"
    r = curl(d_ns, "-x", "http://127.0.0.1:18080", url)
    assert r.returncode == 0 and r.stdout == blob, (r.returncode, r.stderr, d.log()[-2000:])
    r = curl(d_ns, "--socks5-hostname", "127.0.0.1:11080", url)
    assert r.returncode == 0 and r.stdout == blob, (r.returncode, r.stderr)

    # A paced download keeps traffic flowing while the device rows show its rates, and a
    # request that never ends keeps a connection open while the API lists it.
    slow = subprocess.Popen(["ip", "netns", "exec", d_ns.name, "curl", "-s", "--limit-rate",
                             "2M", "-o", "/dev/null", "-x", "http://127.0.0.1:18080", url])
    held = ns_socks5_open(d_ns, "server.corp.test", 8080)
    ident = report_identity(flow_sock, {"proto": 6, "remoteAddr": "100.64.0.2",
                                        "remotePort": 8080, "remoteHost": "server.corp.test",
                                        "appBundleID": "/usr/bin/curl"})
    try:
        seen = {}

        def rows():
            seen["devices"] = d.api("GET", "/v1/devices")[1]
            return [r for r in seen["devices"]["devices"] if not r["isLocalDevice"] and
                    r["isOnline"] and r["rxRate"] > 0 and r["txRate"] > 0]
        online = wait_until(rows, 20, interval=0.05)
        assert online, f"the peer is not online with rates: {seen}"
        assert online[0]["hostname"] == "server" and online[0]["ipAddress"] == "100.64.0.2"
        assert online[0]["rxBytes"] > 0 and online[0]["connectionMode"]
        assert online[0]["nodeID"] == kp[1].hex()

        def live():
            seen["connections"] = d.api("GET", "/v1/connections")[1]
            return [c for c in seen["connections"]["connections"] if
                    c["remoteAddr"] == "100.64.0.2" and c["remotePort"] == 8080 and
                    c["proto"] == "tcp"]
        # Either may be listed first; the download is the one with bytes both ways.
        conns = wait_until(lambda: [c for c in live() if c["txBytes"] > 0 and c["rxBytes"] > 0],
                           20, interval=0.05)
        assert conns, f"no live connection with traffic both ways: {seen}"
        for c in live():
            assert c["localAddr"] == "100.64.0.1" and c["direction"] == "outbound", c
            assert c["peer"] == {"nodeID": kp[1].hex(), "hostname": "server"}, c

        def traffic():
            seen["appTraffic"] = d.api("GET", "/v1/app-traffic")[1]
            return [a for a in seen["appTraffic"]["appTraffic"] if a["remotePort"] == 8080]
        apps = wait_until(traffic, 20, interval=0.05)
        assert apps, f"no application traffic: {seen}"
        assert apps[0]["appBundleID"] == "/usr/bin/curl"
        assert apps[0]["remoteHost"] == "server.corp.test"
        assert apps[0]["remoteAddr"] == "100.64.0.2" and apps[0]["proto"] == 6
        assert apps[0]["connections"] >= 1 and apps[0]["txBytes"] > 0
    finally:
        ident.close()
        held.close()
        slow.kill()
        slow.wait()

    assert d.api("POST", "/v1/down") == (200, {"ok": True})
    assert d.api("GET", "/v1/connections")[1] == {"connections": []}
    assert d.api("GET", "/v1/app-traffic")[1] == {"appTraffic": []}
    r = curl(d_ns, "-x", "http://127.0.0.1:18080", "-w", "%{http_code}", url)
    assert r.stdout.decode().endswith("403"), r
    assert (b"upstream request failed: destination is outside the Corvane network and "
            b"proxy-direct is off") in r.stdout
    assert socks5_connect(d_ns, "server.corp.test", 8080) == 2
    d.quit()
