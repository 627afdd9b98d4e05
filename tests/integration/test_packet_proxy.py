"""Tunnel mode between two namespaces: in a, proxy_node serves ext_ctrl.sock and flow_id.sock
the way the daemon does, and the extension double owns the TUN and hands over one end of a
datagram socket pair; in b, engine_node runs an engine on a TUN of its own. Pings through the
handed-over channel, device rows with rates and latency (the probes seen on the TUN), pings on
demand, per-application traffic from reported flow identities, a newer hand-over superseding
the running one, the end of the control connection ending the engine, and the hand-overs the
daemon refuses."""

import json
import queue
import re
import socket
import subprocess
import threading

from wgnet import BIN, keypair, wait_until
from test_tunnel_engine import EngineNode, engine_config, peer


class Proc:
    """A process whose stdout lines are events (by prefix) or command answers."""

    def __init__(self, lab, ns, cmd, log_path, events, stdin=False):
        self.events = []
        self.log_path = log_path
        self._prefixes = events
        self._answers = queue.Queue()
        self._lock = threading.Lock()
        with open(log_path, "wb") as log:
            self.proc = lab.popen(ns, cmd, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=log, text=True, bufsize=1)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        try:
            for line in self.proc.stdout:
                line = line.rstrip("\n")
                if line.startswith(self._prefixes):
                    with self._lock:
                        self.events.append(line)
                else:
                    self._answers.put(line)
        except (OSError, ValueError):
            pass

    def find(self, prefix, after=0):
        with self._lock:
            return next((e for e in self.events[after:] if e.startswith(prefix)), None)

    def wait_event(self, prefix, timeout=20, after=0):
        found = wait_until(lambda: self.find(prefix, after), timeout, interval=0.05)
        assert found, f"no {prefix!r}: {self.events[-10:]}\n{self.tail()}"
        return found

    def count(self, prefix):
        with self._lock:
            return sum(1 for e in self.events if e.startswith(prefix))

    def cmd(self, line, timeout=30):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        try:
            return self._answers.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError(f"no answer to {line!r}\n{self.tail()}")

    def log(self):
        return self.log_path.read_text(errors="replace")

    def tail(self, n=40):
        return "\n".join(self.log().splitlines()[-n:])

    def stop(self, timeout=20):
        self.proc.terminate()
        self.proc.wait(timeout)


def proxy_node(lab, ns, *extra, prefix=()):
    ctrl = lab.workdir / "shared" / "ext_ctrl.sock"
    node = Proc(lab, ns, [*prefix, BIN / "proxy_node", "--ctrl", ctrl, *extra], lab.workdir / "proxy_node.log",
                ("state ", "devices ", "stopped "), stdin=True)
    node.ctrl = ctrl
    assert wait_until(lambda: "tunnel.packet_proxy.started" in node.log(), 20, interval=0.05), node.tail()
    return node


_doubles = iter(range(1000))


def ext_double(lab, ns, ctrl, *extra, prefix=()):
    n = next(_doubles)
    return Proc(lab, ns, [*prefix, BIN / "ext_double", "--ctrl", ctrl, *extra],
                lab.workdir / f"ext_double{n}.log", ("tun ", "handed_over", "ctrl_closed", "connect_failed",
                                                     "send_failed"))


def log_lines(node, event):
    return [line for line in node.log().splitlines() if f"msg={event}" in line]


def rows(event):
    """The rows of a "devices <ms> <rows>" event."""
    return json.loads(event.split(" ", 2)[2])


def row_time(event):
    """When a "devices" event's rows came, in seconds of the node's steady clock."""
    return int(event.split(" ", 2)[1]) / 1000


def test_handover_runs_the_engine(lab):
    a, b = lab.netns("a"), lab.netns("b")
    lab.link(a, "10.99.0.1/24", b, "10.99.0.2/24")
    ka, kb = keypair(), keypair()
    node_b = EngineNode(lab, b, engine_config(kb[0], "100.64.0.2/10", [
        peer("a", ka[1], "100.64.0.1", ["100.64.0.1/32"], "10.99.0.1:51820")]), "engine")
    node_b.wait_event("state connected")

    cfg_a = lab.workdir / "a.json"
    cfg_a.write_text(json.dumps(engine_config(ka[0], "100.64.0.1/10", [
        peer("b", kb[1], "100.64.0.2", ["100.64.0.2/32"], "10.99.0.2:51820")])))
    flow_sock = lab.workdir / "shared" / "flow_id.sock"
    node = proxy_node(lab, a, "--config", cfg_a, "--dns-stub", "--flow-id", flow_sock,
                      "--latency-interval", "1")

    ext = ext_double(lab, a, node.ctrl, "--tun", "tunx")
    ext.wait_event("handed_over")
    a.ip("addr", "add", "100.64.0.1/10", "dev", "tunx")
    a.ip("link", "set", "tunx", "up")
    # Latency passes every second (15 s in the daemon): some come after this is listening.
    capture = lab.popen(a, ["tcpdump", "-n", "-l", "-A", "-i", "tunx", "icmp"],
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    node.wait_event("state connected p2p")
    started = log_lines(node, "tunnel.packet_proxy.engine.started")
    assert len(started) == 1 and "mode=wireguard" in started[0], started
    assert node.cmd("engine") == "yes"
    assert lab.ping(a, "100.64.0.2", timeout=30), node.tail()
    assert a.sh("dig", "@100.127.53.53", "+short", "+time=2", "+tries=2", "a.test").strip() == "100.100.100.100"

    # Device rows every second: this device and b, online, with rates; latency after the first
    # probe pass.
    pinger = lab.popen(a, ["ping", "-n", "-q", "-i", "0.2", "100.64.0.2"], stdout=subprocess.DEVNULL)
    hex_b = kb[1].hex()

    def latest_b():
        with node._lock:
            devices = [e for e in node.events if e.startswith("devices ")]
        for event in reversed(devices):
            listed = rows(event)
            if len(listed) == 2:
                return listed
        return None

    def with_latency():
        listed = latest_b()
        return listed if listed and "latency" in listed[1] else None

    listed = wait_until(with_latency, 40, interval=0.2)
    assert listed, node.events[-3:]
    me, row_b = listed
    assert me["local"] and me["online"] and me["ip"] == "100.64.0.1", me
    assert row_b["key"] == hex_b and row_b["name"] == "b" and row_b["online"], row_b
    assert row_b["mode"] == "direct" and row_b["tx"] > 0 and row_b["rx"] > 0, row_b
    assert 0 < row_b["latency"] < 1000, row_b
    assert any(rows(e)[1]["txRate"] > 0 for e in node.events[-5:] if e.startswith("devices ") and len(rows(e)) == 2)
    # One row list a second: more keep coming, and two lists apart are always more than half
    # a second apart (a late list may come just before the next one on time, none comes
    # ahead of its time).
    before = node.count("devices ")
    assert wait_until(lambda: node.count("devices ") >= before + 4, 30, interval=0.1)
    with node._lock:
        times = [row_time(e) for e in node.events if e.startswith("devices ")][before - 1:]
    assert all(later - earlier > 0.5 for earlier, later in zip(times, times[2:])), times
    lab_stop(pinger)

    # ProbePeer: round-trip times of pings on demand.
    probe = node.cmd(f"probe {hex_b} 3")
    assert probe.startswith("ok ") and len(probe.split()) == 4, probe
    assert node.cmd(f"probe {'0' * 64} 1") == "error tunnel: peer not found"

    # The latency probes cross the TUN as 24-byte echoes with the magic.
    lab_stop(capture)
    seen = capture.stdout.read()
    assert "CVRTTv1" in seen, seen[-2000:] + capture.stderr.read()

    # Per-application traffic: a reported identity joined with a live flow.
    server = b.call(lambda: _listener(8080))
    accepted = []
    threading.Thread(target=lambda: accepted.append(server.accept()), daemon=True).start()
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as rep:
        assert wait_until(lambda: flow_sock.exists(), 10, interval=0.05)
        rep.connect(str(flow_sock))
        rep.sendall(b'{"proto":6,"remoteAddr":"100.64.0.2","remotePort":8080,"remoteHost":"b.corp",'
                    b'"appBundleID":"/usr/bin/curl"}\nnot json\n')
        client = a.call(lambda: socket.create_connection(("100.64.0.2", 8080), timeout=10))
        client.sendall(b"x" * 5000)
        assert wait_until(lambda: accepted, 10, interval=0.05)
        conn = accepted[0][0]
        got = 0
        while got < 5000:
            got += len(conn.recv(65536))

        def app_rows():
            listed = json.loads(node.cmd("apptraffic"))
            return listed if listed and listed[0]["tx"] >= 5000 else None
        listed = wait_until(app_rows, 10, interval=0.2)
        assert listed and len(listed) == 1, listed
        assert listed[0] == {**listed[0], "app": "/usr/bin/curl", "addr": "100.64.0.2", "port": 8080,
                             "host": "b.corp", "proto": 6, "connections": 1}, listed
        assert log_lines(node, "tunnel.flow_identity.parse_failed")
        client.close()
        conn.close()
    server.close()

    # A newer hand-over supersedes the running session: its engine stops first.
    states_before = node.count("state ")
    ext2 = ext_double(lab, a, node.ctrl)
    ext2.wait_event("handed_over")
    ext.wait_event("ctrl_closed")
    wait_until(lambda: node.count("state ") >= states_before + 3, 20, interval=0.05)
    with node._lock:
        states = [e for e in node.events if e.startswith("state ")][states_before:]
    assert states[:3] == ["state disconnected -", "state connecting p2p", "state connected p2p"], states
    order = [m.group(1) for m in re.finditer(r"msg=tunnel\.packet_proxy\.engine\.(\w+)", node.log())]
    assert order == ["started", "stopped", "started"], order

    # The extension hangs up: the engine stops and "disconnected" is reported.
    ext2.stop()
    wait_until(lambda: node.count("state ") >= states_before + 4, 20, interval=0.05)
    with node._lock:
        assert [e for e in node.events if e.startswith("state ")][-1] == "state disconnected -"
    # The holder is cleared once the run has unwound, just after the report.
    assert wait_until(lambda: node.cmd("engine") == "no", 10, interval=0.1)
    with node._lock:
        last = node.events[-1]
        assert last.startswith("state disconnected") or (last.startswith("devices ") and rows(last) == []), \
            node.events[-3:]
    node.stop()
    node.wait_event("stopped ok")
    node_b.stop()


def test_refused_and_dns_only_handovers(lab):
    a = lab.netns("a")
    node = proxy_node(lab, a)
    ctrl = node.ctrl
    assert oct(ctrl.stat().st_mode & 0o777) == "0o600"

    # No configuration and no responder: refused, channel closed.
    ext = ext_double(lab, a, ctrl, "--tun", "tun1")
    ext.wait_event("ctrl_closed")
    assert any("reason=no_config" in line for line in log_lines(node, "tunnel.packet_proxy.fd.rejected"))

    # Another user may not hand over (it can reach the socket only with a capability here).
    other = ext_double(lab, a, ctrl, prefix=["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                             "--inh-caps=+dac_override", "--ambient-caps=+dac_override"])
    # Refused on accept, before the descriptor is read: its send may already find the
    # connection closed (EPIPE).
    assert wait_until(lambda: other.find("ctrl_closed") or other.find("send_failed 32"), 20,
                      interval=0.05), other.events
    rejected = log_lines(node, "tunnel.packet_proxy.fd.rejected")
    assert any("reason=peer_not_allowed" in line and "uid=65534" in line for line in rejected), rejected

    # Only a datagram socket is taken.
    assert node.cmd("dns on") == "ok"
    stream = ext_double(lab, a, ctrl, "--stream")
    stream.wait_event("ctrl_closed")
    rejected = log_lines(node, "tunnel.packet_proxy.fd.rejected")
    assert any("reason=not_packet_socket" in line for line in rejected), rejected

    # Only a responder: DNS through the channel is answered, everything else dropped.
    dns = ext_double(lab, a, ctrl, "--tun", "tun2")
    dns.wait_event("handed_over")
    a.ip("addr", "add", "100.64.0.1/10", "dev", "tun2")
    a.ip("link", "set", "tun2", "up")
    assert wait_until(lambda: any("mode=dns_only" in line
                                  for line in log_lines(node, "tunnel.packet_proxy.engine.started")), 10)
    answer = a.sh("dig", "@100.127.53.53", "+short", "+time=2", "+tries=3", "name.test", check=False)
    assert answer.strip() == "100.100.100.100", answer + node.tail()
    assert not lab.ping(a, "100.64.0.2", timeout=3)
    assert node.cmd("engine") == "no"
    assert not [e for e in node.events if e.startswith("state ")], "no state reports without an engine"
    dns.stop()
    node.stop()
    node.wait_event("stopped ok")
    assert ctrl.exists(), "the socket file stays for the next start"


def _listener(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", port))
    s.listen(4)
    return s


def lab_stop(p):
    p.terminate()
    try:
        p.wait(10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait(10)
