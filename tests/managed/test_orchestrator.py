"""Account generations of the managed orchestrator against the control-plane double:
managed_node resumes a prepared state.json, serves the local API on a socket and takes its
clock (probe intervals, the stream's back-off) from "advance" commands on standard input."""

import base64
import json
import os
import pathlib
import re
import secrets
import shutil
import sys
import tempfile
import time
import subprocess

import pytest

SRC = pathlib.Path(os.environ.get("CORVANE_SRC", pathlib.Path(__file__).resolve().parents[2]))
BIN = pathlib.Path(os.environ.get("CORVANE_BIN", SRC / "build" / "bin"))
sys.path.insert(0, str(SRC / "testing" / "controlplane"))
sys.path.insert(0, str(SRC / "tests" / "integration"))
sys.path.insert(0, str(SRC / "testing"))
import server  # noqa: E402  the double
from wait import wait_for  # noqa: E402
from localapi import Events, unix_get  # noqa: E402

DEVICE = "/api/v1/device-agent/devices/dev-1/"


def settle():
    """Time for requests a clock step has released to reach the double."""
    time.sleep(0.3)



def daemon_states(events):
    return [d["state"] for d in events.named("daemon_state")]


class Node:
    """managed_node with its socket and state directory under root."""

    def __init__(self, root, plane):
        self.root = pathlib.Path(root)
        self.sock = str(self.root / "sock" / "daemon.sock")
        self.state_dir = self.root / "managed"
        self.stderr_path = self.root / "node.stderr"
        self.plane = plane
        self.proc = None

    def start(self):
        exe = BIN / "managed_node"
        if not exe.exists():
            pytest.fail(f"{exe} is not built")
        self.proc = subprocess.Popen(
            [str(exe), "-socket", self.sock, "-state", str(self.state_dir), "-ca", self.plane.ca_path,
             "-manual-clock", "-log-level", "debug"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=open(self.stderr_path, "w"),
            text=True, bufsize=1)
        line = self.proc.stdout.readline()
        assert line.strip() == "ready", f"node did not start: {line!r} {self.log()}"

    def cmd(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        reply = self.proc.stdout.readline()
        assert reply.startswith("ok"), f"{line!r}: {reply!r} {self.log()}"
        return reply[2:].strip()

    def advance(self, seconds):
        self.cmd(f"advance {int(seconds * 1000)}")

    def log(self):
        return self.stderr_path.read_text()

    def lines(self, event):
        return [l for l in self.log().splitlines() if f" msg={event} " in l + " "]

    def state(self):
        return unix_get(self.sock, "/v1/state")

    def link(self):
        return self.state()["controlplane"]

    def write_state(self, token, overlay):
        self.state_dir.mkdir(mode=0o700, exist_ok=True)
        state = {"controlplane_url": self.plane.url, "device_id": "dev-1", "device_token": token,
                 "token_expires_at": "2030-01-01T00:00:00Z", "overlay_ipv4": overlay,
                 "private_key": base64.b64encode(secrets.token_bytes(32)).decode(),
                 "account": "member-1"}
        (self.state_dir / "state.json").write_text(json.dumps(state))

    def close(self):
        if self.proc and self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
                self.proc.wait(timeout=30)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
            assert self.proc.returncode == 0, f"node exited {self.proc.returncode}: {self.log()}"


@pytest.fixture
def root():
    d = tempfile.mkdtemp(prefix="corvane-managed-", dir="/tmp")
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def plane(root):
    cp = server.ControlPlane(os.path.join(root, "cp"), keepalive_interval=0).start()
    yield cp
    cp.stop()


@pytest.fixture
def node(root, plane):
    n = Node(root, plane)
    events = []

    def events_of(nd):
        e = Events(nd.sock)
        events.append(e)
        return e

    n.events = events_of
    yield n
    for e in events:
        e.close()
    n.close()


def requests(plane, suffix=None, token=None):
    out = []
    for r in plane.requests():
        if suffix is not None and r["path"] != DEVICE + suffix:
            continue
        if token is not None and r["headers"].get("authorization") != f"Bearer {token}":
            continue
        out.append(r)
    return out


def test_resume_follows_the_stream_and_recovers_from_a_block(plane, node):
    dev = plane.add_device({"device_id": "dev-1", "device_token": "tok-1"})
    node.write_state("tok-1", dev["overlay_ipv4"])
    # The first stream holds until dropped, then ends cleanly.
    plane.netmap({"actions": [{"frame": plane.default_frame(dev)}, {"hold": True}, {"close": True}]})
    node.start()

    started = node.lines("managed.orchestration.started")
    assert len(started) == 1, node.log()
    assert re.search(r"device_id=dev-1 controlplane=\S+ vpn=100\.64\.\d+\.\d+/10", started[0]), started[0]
    events = node.events(node)
    wait_for(lambda: node.link()["status"] == "connected", what="the stream's link up")
    assert len(requests(plane, "netmap")) == 1

    plane.drop_streams()
    link = wait_for(lambda: (lambda l: l if l["status"] == "reconnecting" else None)(node.link()),
                    what="the link down after the double ended the stream")
    assert link["error"] == "netmap: stream closed by server"

    # The next stream is refused: the device is blocked.
    plane.set_device({"device_id": "dev-1", "state": "blocked"})
    node.advance(2)
    wait_for(lambda: "blocked" in daemon_states(events), what="daemon_state blocked")
    assert node.state()["blocked"] is True
    wait_for(lambda: len(requests(plane, "infra")) == 1, what="the first probe at once")
    node.advance(29)
    settle()
    assert len(requests(plane, "infra")) == 1, "probed before 30 s"
    node.advance(1)
    wait_for(lambda: len(requests(plane, "infra")) == 2, what="the probe 30 s later")
    node.advance(30)
    wait_for(lambda: len(requests(plane, "infra")) == 3, what="the probe 60 s later")
    assert len(requests(plane, "netmap")) == 2, "a halted generation keeps no stream"

    plane.set_device({"device_id": "dev-1", "state": "active"})
    node.advance(30)
    wait_for(lambda: node.lines("managed.orchestration.restored"), what="the restored log")
    restored = node.lines("managed.orchestration.restored")
    assert len(restored) == 1 and "trigger=unblocked device_id=dev-1" in restored[0], restored
    wait_for(lambda: node.link()["status"] == "connected", what="a new stream")
    assert len(requests(plane, "netmap")) == 3
    wait_for(lambda: daemon_states(events)[-1:] == ["running"], what="daemon_state running")
    assert node.cmd("generation") == "2"
    probes = len(requests(plane, "infra"))
    node.advance(120)
    settle()
    assert len(requests(plane, "infra")) == probes, "the probe outlived the resume"


def test_an_invalid_token_needs_reauthentication_and_sends_no_probe(plane, node):
    dev = plane.add_device({"device_id": "dev-1", "device_token": "tok-1"})
    node.write_state("tok-stale", dev["overlay_ipv4"])
    node.start()
    events = node.events(node)
    wait_for(lambda: "needs-reauth" in daemon_states(events) or node.state()["daemon"] == "needs-reauth",
             what="needs-reauth")
    assert node.state()["needsReauth"] is True
    stopped = node.lines("managed.orchestration.stopped")
    assert len(stopped) == 1 and "fault=device_token_invalid state=needs-reauth" in stopped[0], stopped
    node.advance(300)
    settle()
    assert requests(plane, "infra") == [] and requests(plane, "heartbeat") == []
    assert len(requests(plane, "netmap")) == 1


def test_a_second_resume_leaves_nothing_of_the_first_generation(plane, node):
    dev = plane.add_device({"device_id": "dev-1", "device_token": "tok-1"})
    node.write_state("tok-1", dev["overlay_ipv4"])
    # Generation 1's stream ends at once and waits to reconnect on the node's clock.
    plane.netmap({"actions": [{"frame": plane.default_frame(dev)}, {"close": True}]})
    node.start()
    wait_for(lambda: node.link()["status"] == "reconnecting", what="generation 1 backing off")
    assert node.cmd("generation") == "1"

    # The same account enrolled again: a new token, and the old one refused from now on.
    dev = plane.add_device({"device_id": "dev-1", "device_token": "tok-2"})
    node.write_state("tok-2", dev["overlay_ipv4"])
    node.cmd("resume")
    second = time.time()
    assert node.cmd("generation") == "2"
    wait_for(lambda: node.link()["status"] == "connected", what="generation 2's stream")

    # Generation 2 holds its stream; generation 3 replaces it.
    dev = plane.add_device({"device_id": "dev-1", "device_token": "tok-3"})
    node.write_state("tok-3", dev["overlay_ipv4"])
    node.cmd("resume")
    third = time.time()
    assert node.cmd("generation") == "3"
    wait_for(lambda: requests(plane, "netmap", token="tok-3"), what="generation 3's stream")
    node.advance(120)
    settle()

    late1 = [r for r in requests(plane, token="tok-1") if r["time"] >= second]
    late2 = [r for r in requests(plane, token="tok-2") if r["time"] >= third]
    assert late1 == [] and late2 == [], (late1, late2)
    assert len(requests(plane, "netmap", token="tok-1")) == 1
    assert len(requests(plane, "netmap", token="tok-2")) == 1
    assert len(requests(plane, "netmap", token="tok-3")) == 1
    started = node.lines("managed.orchestration.started")
    assert len(started) == 3, started
    assert node.state()["daemon"] == "running"
