"""The local API on its Unix socket, driven by real clients: curl (also as another user
through setpriv, and stopped with SIGSTOP while it follows the event stream) and raw sockets
that misbehave. api_probe serves the API with a state store that its standard input drives."""

import json
import os
import pathlib
import re
import resource
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "testing"))
from wait import wait_for  # noqa: E402

NOBODY = (65534, 65534)


class Probe:
    """api_probe on a socket in a folder of its own; commands answered line by line."""

    def __init__(self, exe, root, *flags):
        self.dir = pathlib.Path(root) / "sock"
        self.sock = str(self.dir / "daemon.sock")
        self.stderr_path = pathlib.Path(root) / "probe.stderr"
        self.proc = subprocess.Popen([exe, "-socket", self.sock, *flags], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=open(self.stderr_path, "w"),
                                     text=True, bufsize=1)
        line = self.proc.stdout.readline()
        assert line.strip() == "ready", f"probe did not start: {line!r} {self.stderr()}"

    def cmd(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        while True:
            reply = self.proc.stdout.readline()
            assert reply, f"probe exited: {self.stderr()}"
            if not reply.startswith("held-call"):
                break
        assert reply.startswith("ok"), f"{line!r}: {reply!r}"
        return reply[2:].strip()

    def stderr(self):
        return self.stderr_path.read_text()

    def rss_kib(self):
        for line in pathlib.Path(f"/proc/{self.proc.pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
        raise AssertionError("no VmRSS")

    def close(self):
        """Stops the probe, which must exit cleanly (a sanitizer's report fails it)."""
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
                self.proc.wait(timeout=30)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        assert self.proc.returncode == 0, f"probe exited {self.proc.returncode}: {self.stderr()}"


@pytest.fixture
def root():
    # Under /tmp rather than pytest's own folder, which only root may enter.
    d = tempfile.mkdtemp(prefix="corvane-api-", dir="/tmp")
    os.chmod(d, 0o755)
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def probe(bin_path, root):
    started = []

    def start(*flags):
        p = Probe(bin_path("api_probe"), root, *flags)
        started.append(p)
        return p

    yield start
    for p in started:
        p.close()


def as_user(uid_gid):
    uid, gid = uid_gid
    return ["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups"]


def curl(sock, path, *args, user=None, stdin=None):
    cmd = ["curl", "-s", "--max-time", "20", "--unix-socket", sock, *args, f"http://x{path}"]
    if user:
        cmd = as_user(user) + cmd
    return subprocess.run(cmd, capture_output=True, timeout=30, input=stdin)


def status_and_body(sock, path, *args, user=None, stdin=None):
    """The status and the body without the newline that ends every reply."""
    r = curl(sock, path, "-w", "%{http_code}", *args, user=user, stdin=stdin)
    out = r.stdout.decode()
    body, code = out[:-3], out[-3:]
    assert body.endswith("\n"), out
    return int(code), body[:-1]


class Stream:
    """curl following GET /v1/events; the events it printed, as (name, data) pairs."""

    def __init__(self, sock):
        self.proc = subprocess.Popen(["curl", "-sN", "--unix-socket", sock, "http://x/v1/events"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.events = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        name = None
        for raw in self.proc.stdout:
            line = raw.decode().rstrip("\n")
            if line.startswith("event: "):
                name = line[7:]
            elif line.startswith("data: "):
                with self.lock:
                    self.events.append((name, line[6:]))

    def snapshot(self):
        with self.lock:
            return list(self.events)

    def wait(self, pred, what, timeout=20):
        return wait_for(lambda: pred(self.snapshot()), timeout, what)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.reader.join(timeout=5)


@pytest.fixture
def streams():
    opened = []

    def open_stream(sock):
        s = Stream(sock)
        opened.append(s)
        return s

    yield open_stream
    for s in opened:
        os.kill(s.proc.pid, signal.SIGCONT) if s.proc.poll() is None else None
        s.close()


def test_health_head_405_and_private_socket(probe, root):
    p = probe()
    r = curl(p.sock, "/v1/health", "-i")
    head, _, body = r.stdout.decode().partition("\r\n\r\n")
    assert head.startswith("HTTP/1.1 200 OK")
    assert "Content-Type: application/json" in head.split("\r\n")
    assert body == '{"status":"ok"}\n'

    r = curl(p.sock, "/v1/health", "-I")
    out = r.stdout.decode()
    assert out.startswith("HTTP/1.1 200 OK") and out.endswith("\r\n\r\n"), out

    r = curl(p.sock, "/v1/health", "-i", "-X", "DELETE")
    head, _, body = r.stdout.decode().partition("\r\n\r\n")
    assert head.startswith("HTTP/1.1 405")
    assert "Allow: GET, HEAD" in head.split("\r\n")
    assert json.loads(body)["ok"] is False

    assert stat.S_IMODE(os.stat(p.sock).st_mode) == 0o600
    assert stat.S_ISSOCK(os.stat(p.sock).st_mode)
    assert stat.S_IMODE(os.stat(p.dir).st_mode) == 0o700

    # As it is, another user cannot even connect.
    r = curl(p.sock, "/v1/health", user=NOBODY)
    assert r.returncode == 7, r


def test_privileged_routes_need_root_or_the_daemons_user(probe):
    p = probe()
    # Opened up by the test, so that another user can reach the socket at all.
    os.chmod(p.dir, 0o755)
    os.chmod(p.sock, 0o666)
    assert status_and_body(p.sock, "/v1/health", user=NOBODY) == (200, '{"status":"ok"}')
    for method, path in [("POST", "/v1/network-changed"), ("POST", "/v1/managed/enroll"),
                         ("GET", "/v1/app-traffic"), ("GET", "/v1/connections")]:
        code, body = status_and_body(p.sock, path, "-X", method, user=NOBODY)
        assert code == 403, (path, body)
        reply = json.loads(body)
        assert reply == {"code": "privileged_peer_required", "ok": False,
                         "error": "this operation requires root (or the user the daemon runs "
                                  "as); re-run with sudo"}
    assert status_and_body(p.sock, "/v1/network-changed", "-X", "POST") == (200, '{"ok":true}')
    # Root passes the privilege check and meets the missing controller.
    code, body = status_and_body(p.sock, "/v1/managed/enroll", "-X", "POST", "-d", "{}")
    assert (code, json.loads(body)["code"]) == (501, "not_configured")


def test_event_stream_with_a_stopped_client(probe, streams):
    p = probe()
    active, stopped = streams(p.sock), streams(p.sock)
    for s in (active, stopped):
        s.wait(lambda ev: ev and ev[0][0] == "connection_state", "the first event")
    wait_for(lambda: p.cmd("subscribers") == "2", what="two subscribers")
    os.kill(stopped.proc.pid, signal.SIGSTOP)

    # Published in batches smaller than a subscriber's queue, each received by the active
    # client before the next, with payloads large enough to fill the stopped one's socket.
    batches, batch = 30, 16
    for b in range(batches):
        p.cmd(f"burst {batch} 8000 {b * batch}")
        last = f"{b * batch + batch - 1}:"
        active.wait(lambda ev: any((json.loads(d)["error"] or "").startswith(last)
                                   for n, d in ev if n == "connection_state"),
                    f"event {last}")
    errors = [json.loads(d)["error"] for n, d in active.snapshot() if n == "connection_state"][1:]
    assert [e.split(":")[0] for e in errors] == [str(i) for i in range(batches * batch)]

    os.kill(stopped.proc.pid, signal.SIGCONT)
    # Its queue is still full at first, so an event may be lost for it until it has caught up:
    # publish until one arrives.
    def caught_up():
        for attempt in range(100):
            p.cmd('connection {"status":"connected","mode":"p2p","since":true,'
                  f'"error_code":"after-{attempt}"}}')
            try:
                stopped.wait(lambda ev: any(json.loads(d)["error_code"] == f"after-{attempt}"
                                            for n, d in ev if n == "connection_state"),
                             "an event after SIGCONT", timeout=1)
                return True
            except AssertionError:
                continue
        return False
    assert caught_up()
    missed = [d for n, d in stopped.snapshot() if n == "connection_state"]
    assert len(missed) < len([1 for n, _ in active.snapshot() if n == "connection_state"]), \
        "the stopped client lost events"
    assert stopped.proc.poll() is None and p.cmd("subscribers") == "2"
    active.wait(lambda ev: json.loads(ev[-1][1]).get("error_code", "").startswith("after-"),
                "the last event")
    connected = json.loads(active.snapshot()[-1][1])
    assert connected["mode"] == "p2p" and connected["since"] and connected["error"] is None
    assert [n for n, _ in active.snapshot()] == ["connection_state"] * len(active.snapshot())


def events_before_marker(p, stream, marker):
    """The events stream received before the marker connection state it publishes."""
    p.cmd(f'connection {{"status":"{marker}"}}')
    ev = stream.wait(lambda ev: any(n == "connection_state" and json.loads(d)["status"] == marker
                                    for n, d in ev) and ev, f"marker {marker}")
    idx = next(i for i, (n, d) in enumerate(ev)
               if n == "connection_state" and json.loads(d)["status"] == marker)
    return ev[:idx]


def test_store_publishes_only_changes(probe, streams):
    p = probe("-manual-clock")
    s = streams(p.sock)
    s.wait(lambda ev: ev, "the first event")
    dev = '{"nodeID":"%s","hostname":"h","ipAddress":"100.64.0.2","isOnline":true,"latencyMs":%s}'
    p.cmd("devices [" + dev % ("aa", "12.4") + "]")
    p.cmd("devices [" + dev % ("aa", "12.4") + "]")
    p.cmd("devices [" + dev % ("aa", "12.45") + "]")
    seen = events_before_marker(p, s, "m1")
    devices = [json.loads(d) for n, d in seen if n == "devices_changed"]
    assert len(devices) == 1, seen
    assert devices[0]["devices"][0]["latencyMs"] == 12.4

    p.cmd("devices [" + dev % ("aa", "12.6") + "]")
    seen = events_before_marker(p, s, "m2")
    assert [n for n, _ in seen].count("devices_changed") == 2

    # "protected" shows only after three reports in a row, each within 30 s of the last.
    for step in ["secure-dns protected", "advance 10000", "secure-dns protected",
                 "advance 10000", "secure-dns protected", "advance 10000",
                 "secure-dns protected"]:
        p.cmd(step)
    seen = events_before_marker(p, s, "m3")
    health = [json.loads(d) for n, d in seen if n == "secure_dns_health"]
    assert [h["state"] for h in health] == ["protected"], seen

    for step in ["secure-dns checking", "secure-dns protected", "advance 10000",
                 "secure-dns protected", "advance 31000", "secure-dns protected"]:
        p.cmd(step)
    seen = events_before_marker(p, s, "m4")
    health = [json.loads(d)["state"] for n, d in seen if n == "secure_dns_health"]
    assert health == ["protected", "checking"], seen

    state = json.loads(curl(p.sock, "/v1/state").stdout)
    assert state["secureDNSHealth"]["state"] == "checking"
    assert state["connection"] == {"status": "m4", "mode": None, "since": None,
                                   "error_code": None, "error": None}


def test_account_transitions_publish_state_then_disconnect(probe, streams):
    p = probe()
    s = streams(p.sock)
    s.wait(lambda ev: ev, "the first event")
    p.cmd("vpn-address 100.64.0.7")
    p.cmd("managed dev-1")
    p.cmd("blocked tenant_suspended")
    seen = events_before_marker(p, s, "m1")
    names = [n for n, _ in seen[1:]]
    assert names == ["daemon_state", "daemon_state", "connection_state"], seen
    blocked = json.loads(seen[2][1])
    assert blocked == {"state": "blocked", "needsReauth": False, "blocked": True,
                       "blockedReason": "tenant_suspended", "vpnAddress": "100.64.0.7",
                       "resourceAuthenticationChallenge": None}
    assert json.loads(seen[3][1])["status"] == "disconnected"
    state = json.loads(curl(p.sock, "/v1/state").stdout)
    assert (state["daemon"], state["mode"], state["deviceID"], state["blocked"]) == \
        ("blocked", "managed", "dev-1", True)


def test_bad_bodies_get_the_routes_error(probe):
    p = probe("-test-routes")
    ok = '{"all":false,"count":3,"network_id":null,"nodeId":"ab"}'
    cases = [
        ('{"nodeId":"ab","count":3}', 200, ok),
        ('{"nodeId":"ab","count":3}{"nodeId":"second"}', 200, ok),
        ('{"nodeId":"ab","count":3}' + " " * 10000, 200, ok),  # ends within the cap
        ('{"nodeId":"ab","count":3', 400, None),                # truncated
        ('{"nodeId":"' + "a" * 5000 + '"}', 400, None),          # past the cap of 4096
        ("\x00\x01garbage", 400, None),
        ("", 400, None),
        ('{"nodeId":["ab"]}', 400, None),
        ('{"nodeId":"ab","count":"3"}', 400, None),
        ('{"nodeId":"ab","count":3.5}', 400, None),
        ('{"nodeId":null,"count":3}', 400, None),               # null counts as missing
        ("null", 400, None),
        ('[{"nodeId":"ab"}]', 400, None),
        ('{"NODEID":"ab","Count":3}', 200, ok),
    ]
    for body, want_code, want_body in cases:
        code, got = status_and_body(p.sock, "/v1/probe/echo", "-H",
                                    "Content-Type: application/json", "--data-binary", "@-",
                                    stdin=body.encode())
        assert code == want_code, (body[:40], got)
        if want_body:
            assert got == want_body
        else:
            assert json.loads(got)["code"] == "invalid_request"
    # Chunked bodies go through the same cap.
    r = subprocess.run(["curl", "-s", "--unix-socket", p.sock, "-H", "Transfer-Encoding: chunked",
                        "--data-binary", "@-", "http://x/v1/probe/echo"],
                       input=b'{"nodeId":"ab","count":3}', capture_output=True, timeout=30)
    assert r.stdout.decode() == ok + "\n"


def test_slow_idle_and_excess_connections(probe):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    # Long enough that accepting the 1,000 idle connections below, on a loaded machine, ends
    # before the first of them reaches it: the count must hold all of them at once.
    p = probe("-header-ms", "4000")

    # A client that sends its header one byte at a time is cut at the header limit while
    # others are served.
    slow = socket.socket(socket.AF_UNIX)
    slow.connect(p.sock)
    began = time.monotonic()
    closed = threading.Event()

    def dribble():
        try:
            for ch in b"GET /v1/health HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 100:
                slow.send(bytes([ch]))
                time.sleep(0.2)
        except OSError:
            closed.set()
    t = threading.Thread(target=dribble)
    t.start()
    assert status_and_body(p.sock, "/v1/health") == (200, '{"status":"ok"}')
    t.join(timeout=30)
    assert closed.is_set(), "the slow client was not cut off"
    assert time.monotonic() - began < 10
    slow.close()

    # 1,000 idle connections: others are still served and memory stays bounded.
    rss_before = p.rss_kib()
    idle = []
    for _ in range(1000):
        c = socket.socket(socket.AF_UNIX)
        c.connect(p.sock)
        idle.append(c)
    wait_for(lambda: int(p.cmd("connections")) >= 1000, what="1000 connections accepted")
    assert status_and_body(p.sock, "/v1/state")[0] == 200
    grown = p.rss_kib() - rss_before
    assert grown < 64 * 1024, f"{grown} KiB for 1000 idle connections"
    # Each is closed at its header limit.
    wait_for(lambda: int(p.cmd("connections")) == 0, what="idle connections closed")
    for c in idle:
        c.settimeout(5)
        assert c.recv(1) == b""
        c.close()


def test_connections_beyond_the_limit_are_refused(probe):
    p = probe("-max-conns", "20")
    held = []
    for _ in range(20):
        c = socket.socket(socket.AF_UNIX)
        c.connect(p.sock)
        held.append(c)
    wait_for(lambda: p.cmd("connections") == "20", what="20 connections")
    extra = socket.socket(socket.AF_UNIX)
    extra.connect(p.sock)
    extra.settimeout(10)
    assert extra.recv(1) == b"", "the connection beyond the limit was closed"
    extra.close()
    assert "msg=daemon.api.conn_refused" in p.stderr()
    held.pop().close()
    wait_for(lambda: status_and_body(p.sock, "/v1/health")[0] == 200, what="served again")
    for c in held:
        c.close()


def test_shutdown_ends_every_stream(probe, streams):
    p = probe()
    a, b = streams(p.sock), streams(p.sock)
    for s in (a, b):
        s.wait(lambda ev: ev, "the first event")
    assert p.cmd("shutdown") == "clean"
    for s in (a, b):
        assert s.proc.wait(timeout=20) == 0, "curl saw the stream end cleanly"
        assert s.snapshot()[0][0] == "connection_state"
    assert p.cmd("subscribers") == "0"
