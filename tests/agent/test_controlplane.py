"""The agent library and the control-plane double, driven as separate processes: the state
file under SIGKILL, a dead proxy, and the double's own wire behaviour."""

import http.client
import json
import os
import random
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time

import pytest

sys.path.insert(0, os.path.join(os.environ.get("CORVANE_SRC", os.path.join(os.path.dirname(__file__), "..", "..")),
                                "testing", "controlplane"))
import server  # noqa: E402  the double


BIN = os.environ.get("CORVANE_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin"))


@pytest.fixture
def bin_path():
    def path(name):
        p = os.path.join(BIN, name)
        if not os.path.exists(p):
            pytest.fail(f"{p} is not built")
        return p
    return path


@pytest.fixture
def plane(tmp_path):
    cp = server.ControlPlane(str(tmp_path / "cp"), names=["cp.corvane.test"], keepalive_interval=0).start()
    yield cp
    cp.stop()


def tls_conn(cp):
    ctx = ssl.create_default_context(cafile=cp.ca_path)
    host, port = cp.api.server_address[:2]
    return http.client.HTTPSConnection(host, port, context=ctx, timeout=10)


def test_state_json_survives_sigkill(bin_path, tmp_path):
    """A writer killed at random moments always leaves a state.json that parses."""
    state_dir = tmp_path / "managed"
    rng = random.Random(9)
    for _ in range(200):
        p = subprocess.Popen([bin_path("agent_tool"), "write-state", str(state_dir)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        assert p.stdout.readline() == b"ready\n"
        time.sleep(rng.uniform(0, 0.01))
        p.send_signal(signal.SIGKILL)
        p.wait(timeout=10)
        with open(state_dir / "state.json") as f:
            state = json.load(f)
        assert state["device_id"] == "dev-1"
        assert state["device_token"].startswith("tok-")
    assert oct(os.stat(state_dir).st_mode & 0o777) == "0o700"
    assert oct(os.stat(state_dir / "state.json").st_mode & 0o777) == "0o600"


def dead_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def test_dead_https_proxy_goes_direct(bin_path, plane):
    plane.add_device({"device_id": "dev-p", "device_token": "tok-p"})
    port = plane.api.server_address[1]
    env = dict(os.environ, HTTPS_PROXY=f"http://127.0.0.1:{dead_port()}")
    env.pop("NO_PROXY", None)
    env.pop("no_proxy", None)
    # A name other than localhost: loopback addresses never use a proxy.
    r = subprocess.run([bin_path("agent_tool"), "infra", f"https://cp.corvane.test:{port}",
                        plane.ca_path, "dev-p", "tok-p", "--resolve", "cp.corvane.test=127.0.0.1",
                        "--count", "3"], capture_output=True, text=True, timeout=30, env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.splitlines() == ["relay.corvane.test:443"] * 3
    warnings = [l for l in r.stderr.splitlines() if "agent.proxy.unreachable" in l]
    assert len(warnings) == 1, r.stderr
    assert "level=WARN" in warnings[0] and "action=direct" in warnings[0]
    assert len([q for q in plane.requests() if q["path"].endswith("/infra")]) == 3


def test_double_rest_envelope_and_errors(plane):
    c = tls_conn(plane)
    key = "A" * 43 + "="
    c.request("POST", "/api/v1/device-agent/register",
              json.dumps({"name": "n", "public_key": key, "labels": {}}),
              {"Authorization": "Bearer access"})
    r = c.getresponse()
    reg = json.loads(r.read())["data"]
    assert r.status == 200 and reg["device_id"] and reg["device_token"]
    c.request("GET", f"/api/v1/device-agent/devices/{reg['device_id']}/infra",
              headers={"Authorization": "Bearer wrong"})
    r = c.getresponse()
    assert r.status == 401 and json.loads(r.read())["code"] == "device_token_invalid"
    plane.set_device({"device_id": reg["device_id"], "state": "policy_denied", "reason": "mfa_required"})
    c.request("POST", f"/api/v1/device-agent/devices/{reg['device_id']}/heartbeat", "{}",
              {"Authorization": "Bearer " + reg["device_token"]})
    r = c.getresponse()
    body = json.loads(r.read())
    assert (r.status, body["code"], body["reason"]) == (403, "sign_in_policy_denied", "mfa_required")
    assert [q["path"] for q in plane.requests()][-1].endswith("/heartbeat")


def test_double_stream_lines(plane):
    plane.add_device({"device_id": "dev-s", "device_token": "tok-s"})
    plane.netmap({"actions": [{"frame": {"version": 4}}, {"keepalive": True}, {"oversized": 100000},
                              {"close": True}]})
    c = tls_conn(plane)
    c.request("GET", "/api/v1/device-agent/devices/dev-s/netmap?version=0&resources=1",
              headers={"Authorization": "Bearer tok-s", "Accept": "application/x-ndjson"})
    r = c.getresponse()
    assert r.status == 200 and r.getheader("Content-Type") == "application/x-ndjson"
    lines = r.read().split(b"\n")
    assert json.loads(lines[0]) == {"version": 4}
    assert json.loads(lines[1]) == {"keepalive": True}
    assert len(lines[2]) == 100000 and lines[3] == b""
    plane.netmap({"status": 503, "headers": {"Retry-After": "5"}})
    c = tls_conn(plane)  # the stream's connection ended with it
    c.request("GET", "/api/v1/device-agent/devices/dev-s/netmap?version=4&resources=1",
              headers={"Authorization": "Bearer tok-s"})
    r = c.getresponse()
    r.read()
    assert (r.status, r.getheader("Retry-After")) == (503, "5")
