"""Exit networks and the relay check through corvane-sdwan, against the control-plane double.

    a: 10.88.0.1/24 (control-plane double, daemon box-a)  --  b: 10.88.0.2/24 (daemon box-b)

box-a runs in tunnel mode (its network settings are published for the tunnel's owner), box-b
in user-space mode; frames offer box-b as the exit node of one exit network."""

import datetime
import json
import os
import pathlib
import subprocess
import time

import pytest

from test_daemon import Daemon, mesh_pair, sees_online, wait_for
from wgnet import BIN

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root for network namespaces")


@pytest.fixture
def daemons():
    started = []
    yield started
    for d in started:
        d.kill()


def control_post(ns, control, path, body):
    subprocess.run(["ip", "netns", "exec", ns.name, "curl", "-s", "--max-time", "10", "-X",
                    "POST", "--data-binary", json.dumps(body), control + path],
                   check=True, capture_output=True, timeout=20)


def device_id(d):
    return json.loads((d.state_dir / "state.json").read_text())["device_id"]


def rfc3339(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime(
        "%Y-%m-%dT%H:%M:%SZ")


class Events:
    """The daemon's event stream, read into a file by curl."""

    def __init__(self, lab, ns, d, path):
        self.path = path
        self.out = open(path, "w")
        self.proc = lab.popen(ns, ["curl", "-sN", "--unix-socket", d.sock, "http://x/v1/events"],
                              stdout=self.out)

    def network_settings(self):
        """The data of the latest network_settings_changed event; None before one."""
        kind, latest = None, None
        for line in self.path.read_text().splitlines():
            if line.startswith("event: "):
                kind = line[7:].strip()
            elif line.startswith("data: ") and kind == "network_settings_changed":
                latest = json.loads(line[6:])
        return latest


def test_exit_network_selection_status_and_settings_in_tunnel_mode(lab, daemons, tmp_path):
    a, b, da, db = mesh_pair(lab, tmp_path, daemons,
                             b_flags=("-tun", "off"))
    for d in (da, db):
        d.wait_event("managed.auto_enroll.succeeded")
    wait_for(lambda: sees_online(da, "box-b"), timeout=60, what="box-a lists box-b online")
    # The tunnel host's stand-in owns the TUN: without a running data plane there is no exit.
    a.ip("tuntap", "add", "dev", "tun0", "mode", "tun")
    a.ip("addr", "add", "100.64.0.2/10", "dev", "tun0")
    a.ip("link", "set", "tun0", "up")
    lab.popen(a, [BIN / "ext_double", "--ctrl", str(pathlib.Path(da.sock).parent / "ext_ctrl.sock"),
                  "--tun", "tun0"], stdout=subprocess.DEVNULL)
    wait_for(lambda: da.api("GET", "/v1/state")[1]["connection"]["status"] == "connected",
             timeout=60, what="box-a's data plane up")
    events = Events(lab, a, da, tmp_path / "events.txt")
    node = device_id(db)

    def offer(lease_at, routes=("0.0.0.0/0",)):
        control_post(a, a.cp_control, "/control/mesh", {
            "routes": {"box-b": list(routes)},
            "extra": {"exit": {
                "available": [{"id": "net-1", "name": "Office exit"}],
                "requested_network_id": "net-1", "requested_network_name": "Office exit",
                "selection": {"network_id": "net-1", "node_device_id": node,
                              "lease_expires_at": rfc3339(lease_at)}}}})

    # User-space mode refuses exit networks.
    status, reply = db.api("PUT", "/v1/exit-network", {"network_id": "net-1"})
    assert (status, reply["code"]) == (501, "exit_network_userspace"), reply
    # Tunnel mode passes the choice on to the control plane.
    assert da.api("PUT", "/v1/exit-network", {"network_id": " net-1 "}) == (204, None)
    assert da.api("GET", "/v1/exit-networks")[1]["status"] == "direct"

    lease = int(time.time()) + 3600
    offer(lease)

    def exit_part():
        s = events.network_settings()
        return s and s.get("exit")

    wait_for(exit_part, timeout=30, what="network settings with an exit")
    ex = exit_part()
    assert (ex["networkId"], ex["nodeDeviceId"], ex["leaseExpiresAtUnix"]) == (
        "net-1", node, lease), ex
    # The control plane and the exit node's own endpoint stay on the physical network.
    assert "10.88.0.1/32" in ex["bypassRoutes"] and "10.88.0.2/32" in ex["bypassRoutes"], ex
    assert ex["bypassRoutes"] == sorted(ex["bypassRoutes"]), ex
    st = da.api("GET", "/v1/exit-networks")[1]
    assert st["status"] == "active", st
    assert st["available"] == [{"id": "net-1", "name": "Office exit"}], st
    assert st["effective"]["node_device_id"] == node and st["effective"]["network_id"] == "net-1"
    assert st["effective"]["node_hostname"] == "box-b", st

    def withdrawn_and_unavailable():
        wait_for(lambda: events.network_settings() and not exit_part(), timeout=30,
                 what="the exit withdrawn")
        st = da.api("GET", "/v1/exit-networks")[1]
        assert st["status"] == "unavailable" and "effective" not in st, st

    def offered_again():
        offer(time.time() + 3600)
        wait_for(exit_part, timeout=30, what="network settings with an exit again")
        assert da.api("GET", "/v1/exit-networks")[1]["status"] == "active"

    # A node without the default route offers no usable exit.
    offer(lease, routes=())
    withdrawn_and_unavailable()
    offered_again()
    # An expired lease: no exit, and the requested network is unavailable.
    offer(time.time() - 5)
    withdrawn_and_unavailable()
    offered_again()
    # Clearing the selection removes the exit at once, without waiting for a frame.
    assert da.api("PUT", "/v1/exit-network", {"network_id": ""}) == (204, None)
    wait_for(lambda: not exit_part(), timeout=5, what="the exit removed")
    assert da.api("GET", "/v1/exit-networks")[1]["status"] == "unavailable"
    selections = [r for r in json.loads(subprocess.run(
        ["ip", "netns", "exec", a.name, "curl", "-s", "--max-time", "10",
         a.cp_control + "/control/requests"], capture_output=True, text=True, timeout=20,
        check=True).stdout)["requests"] if r["path"].endswith("/exit-network-selection")]
    assert [r["json"]["network_id"] for r in selections] == ["net-1", ""], selections
    events.proc.kill()
    for d in (da, db):
        assert d.terminate() == 0, d.log()
