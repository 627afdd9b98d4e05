"""Network-map frames applied to a real engine: managed_node (the orchestrator, the state store
and the local API) in namespace a against the control-plane double, whose frame names a
WireGuard peer (wg_node) in namespace b and an offline laptop. The engine starts after the
frame, so everything it gets comes through the "connected" replay; ping across the overlay
works while the frame's packet filter admits it, and stops with a frame that has none."""

import base64
import json
import os
import pathlib
import secrets
import subprocess
import sys
import time

import pytest

SRC = pathlib.Path(os.environ.get("CORVANE_SRC", pathlib.Path(__file__).resolve().parents[2]))
sys.path.insert(0, str(SRC / "testing" / "controlplane"))
sys.path.insert(0, str(SRC / "tests" / "integration"))
import server  # noqa: E402  the double
import wgnet  # noqa: E402
from localapi import Events, unix_get  # noqa: E402

PEER_IP = "100.64.0.20"


def b64(raw):
    return base64.b64encode(raw).decode()


class ManagedNode:
    def __init__(self, lab, ns, root, plane):
        self.sock = str(root / "sock" / "daemon.sock")
        self.stderr_path = root / "node.stderr"
        exe = wgnet.BIN / "managed_node"
        if not exe.exists():
            pytest.fail(f"{exe} is not built")
        self.proc = lab.popen(ns, [str(exe), "-socket", self.sock, "-state", str(root / "managed"),
                                   "-ca", plane.ca_path, "-log-level", "debug"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=open(self.stderr_path, "w"), text=True, bufsize=1)
        line = self.proc.stdout.readline()
        assert line.strip() == "ready", f"node did not start: {line!r} {self.log()}"

    def cmd(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        reply = self.proc.stdout.readline()
        assert reply.startswith("ok"), f"{line!r}: {reply!r} {self.log()}"

    def log(self):
        return self.stderr_path.read_text()

    def connected(self):
        return unix_get(self.sock, "/v1/state")["connection"]["status"] == "connected"

    def lines(self, event):
        return [l for l in self.log().splitlines() if f" msg={event} " in l + " "]

    def quit(self):
        self.proc.stdin.write("quit\n")
        self.proc.stdin.flush()
        self.proc.wait(timeout=30)
        assert self.proc.returncode == 0, f"node exited {self.proc.returncode}: {self.log()}"


@pytest.fixture
def lab(tmp_path):
    if os.geteuid() != 0:
        pytest.fail("network namespaces need root")
    wgnet.remove_stale_namespaces()
    lab = wgnet.Lab(tmp_path)
    try:
        yield lab
    finally:
        lab.close()
        problems = wgnet.check_leaks()
        assert not problems, "left behind:\n" + "\n".join(problems)


def pings(ns, addr):
    """One ping with a short wait; True when it was answered."""
    r = subprocess.run(["ip", "netns", "exec", ns.name, "ping", "-c", "1", "-W", "1", addr],
                       capture_output=True, text=True)
    return r.returncode == 0


def test_a_frame_reaches_an_engine_started_later_and_its_filter_governs_the_overlay(lab, tmp_path):
    a, b = lab.netns("a"), lab.netns("b")
    lab.link(a, "10.99.0.1/24", b, "10.99.0.2/24")
    plane = a.call(lambda: server.ControlPlane(str(tmp_path / "cp"), keepalive_interval=0).start())
    events = None
    node = None
    try:
        me = wgnet.keypair()
        peer = wgnet.keypair()
        dev = plane.add_device({"device_id": "dev-1", "device_token": "tok-1"})
        overlay = dev["overlay_ipv4"]
        state_dir = tmp_path / "managed"
        state_dir.mkdir(mode=0o700)
        (state_dir / "state.json").write_text(json.dumps({
            "controlplane_url": plane.url, "device_id": "dev-1", "device_token": "tok-1",
            "token_expires_at": "2030-01-01T00:00:00Z", "overlay_ipv4": overlay,
            "private_key": b64(me[0]), "account": "member-1"}))

        # The WireGuard peer in b knows us by key and address.
        wg = lab.node(b, wgnet.config(peer[0], 51820, [{
            "public": me[1], "endpoint": "10.99.0.1:51820", "allowed_ips": ["100.64.0.0/10"]}]))
        wgnet.add_address(b, wg.tun, PEER_IP + "/10")
        b.ip("link", "set", wg.tun, "up")

        laptop_key = b64(secrets.token_bytes(32))
        base_frame = {
            "version": 1,
            "self": {"overlay_ipv4": overlay, "hostname": "me",
                     "resources": [{"id": "res-1", "name": "db", "type": "host",
                                    "address": "10.50.0.1", "routing_mode": "tunnel",
                                    "access": {"state": "granted"}}]},
            "peers": [
                {"device_id": "dev-2", "public_key": b64(peer[1]), "overlay_ipv4": PEER_IP,
                 "endpoint": "10.99.0.2:51820", "hostname": "wg-peer",
                 "allowed_ips": [PEER_IP + "/32", "10.50.0.0/24"]},
                {"device_id": "dev-3", "public_key": laptop_key, "overlay_ipv4": "100.64.0.30",
                 "presence": "offline", "hostname": "laptop",
                 "last_seen_at": "2026-12-01T10:00:00Z"},
            ],
        }
        def with_filter(src):
            f = json.loads(json.dumps(base_frame))
            f["self"]["packet_filter"] = [{"src_ips": [src],
                                           "dst_ports": [{"net": overlay + "/32", "ports": "*"}]}]
            return f
        plane.netmap({"actions": [{"frame": with_filter("100.64.0.99/32")}, {"hold": True},
                                  {"frame": with_filter("100.64.0.0/10")}, {"hold": True},
                                  {"frame": base_frame}, {"hold": True}]})

        node = ManagedNode(lab, a, tmp_path, plane)
        events = Events(node.sock)
        # No engine yet: the frame is published, and the device list comes from it.
        settings = wgnet.wait_until(
            lambda: unix_get(node.sock, "/v1/state")["networkSettings"]["routes"] or None, 20)
        assert settings == ["10.50.0.0/24"]
        ns_state = unix_get(node.sock, "/v1/state")["networkSettings"]
        assert ns_state["dns"] is None and "detailBypassRoutes" not in ns_state, ns_state
        assert ns_state["vpnAddress"] == overlay + "/10"
        devices = wgnet.wait_until(
            lambda: [d for d in unix_get(node.sock, "/v1/devices")["devices"]
                     if d["hostname"] == "laptop"], 20)
        assert devices and devices[0]["isOnline"] is False and devices[0]["ipAddress"] == "100.64.0.30"
        assert devices[0]["lastSeen"], devices

        # The engine starts after the frame: peers, filter and the rest come with "connected".
        # Our own ping gets its replies (return traffic); the peer's is refused by the filter.
        node.cmd("engine-up")
        assert wgnet.wait_until(lambda: pings(a, PEER_IP), 30), node.log()[-3000:]
        assert not pings(b, overlay)

        # The next frame admits the peer.
        plane.drop_streams()
        assert wgnet.wait_until(lambda: pings(b, overlay), 30), node.log()[-3000:]

        # The third frame has no packet filter: nothing is admitted any more.
        plane.drop_streams()
        wgnet.wait_until(lambda: node.lines("managed.packet_filter.missing"), 20)
        missing = node.lines("managed.packet_filter.missing")[0]
        assert "action=deny_all reason=frame_without_packet_filter" in missing, missing
        assert not pings(b, overlay)
        assert not pings(b, overlay)

        # The events stream on their own connection: wait for them rather than read them once.
        wanted = {"network_settings_changed", "resources_changed", "devices_changed"}
        assert wgnet.wait_until(lambda: wanted <= {n for n, _ in list(events.events)}, 20), \
            {n for n, _ in list(events.events)}
        sent = events.named("network_settings_changed")[0]
        assert sent["routes"] == ["10.50.0.0/24"] and sent["dns"] is None, sent
        assert events.named("resources_changed")[0]["resources"][0]["id"] == "res-1"
        online = wgnet.wait_until(
            lambda: [d for d in unix_get(node.sock, "/v1/devices")["devices"]
                     if d["hostname"] == "wg-peer" and d["isOnline"]], 20)
        assert online, unix_get(node.sock, "/v1/devices")
        node.cmd("engine-down")
        node.quit()
    finally:
        if events:
            events.close()
        plane.stop()


def test_peers_behind_the_same_nat_connect_through_their_private_addresses(lab, tmp_path):
    # a and b share a LAN behind router r, which masquerades towards the public side s.
    a, b, r, s = lab.netns("a"), lab.netns("b"), lab.netns("r"), lab.netns("s")
    r.ip("link", "add", "lan", "type", "bridge")
    r.ip("addr", "add", "192.168.77.1/24", "dev", "lan")
    r.ip("link", "set", "lan", "up")
    for ns, port, addr in ((a, "pa", "192.168.77.2/24"), (b, "pb", "192.168.77.3/24")):
        ns.ip("link", "add", "veth0", "type", "veth", "peer", "name", port, "netns", r.name)
        wgnet.add_address(ns, "veth0", addr)
        ns.ip("link", "set", "veth0", "up")
        ns.ip("route", "add", "default", "via", "192.168.77.1")
        r.ip("link", "set", port, "master", "lan")
        r.ip("link", "set", port, "up")
    lab.link(r, "203.0.113.1/24", s, "203.0.113.10/24", if_a="outside", if_b="veth0")
    r.sh("sysctl", "-qw", "net.ipv4.ip_forward=1")
    r.sh("nft", "-f", "-", input="""
table ip corvane_test {
  chain post {
    type nat hook postrouting priority srcnat;
    oifname "outside" masquerade
  }
}
""")

    plane = a.call(lambda: server.ControlPlane(str(tmp_path / "cp"), keepalive_interval=0).start())
    try:
        me, peer = wgnet.keypair(), wgnet.keypair()
        dev = plane.add_device({"device_id": "dev-1", "device_token": "tok-1"})
        overlay = dev["overlay_ipv4"]
        state_dir = tmp_path / "managed"
        state_dir.mkdir(mode=0o700)
        (state_dir / "state.json").write_text(json.dumps({
            "controlplane_url": plane.url, "device_id": "dev-1", "device_token": "tok-1",
            "token_expires_at": "2030-01-01T00:00:00Z", "overlay_ipv4": overlay,
            "private_key": b64(me[0]), "account": "member-1"}))
        # b never dials: only the endpoint we choose for it can make the tunnel.
        wg = lab.node(b, wgnet.config(peer[0], 51820, [{
            "public": me[1], "allowed_ips": ["100.64.0.0/10"]}]))
        wgnet.add_address(b, wg.tun, PEER_IP + "/10")
        b.ip("link", "set", wg.tun, "up")
        frame = {
            "version": 1,
            "self": {"overlay_ipv4": overlay, "packet_filter": [
                {"src_ips": ["100.64.0.0/10"], "dst_ports": [{"net": overlay + "/32", "ports": "*"}]}]},
            "peers": [{"device_id": "dev-2", "public_key": b64(peer[1]), "overlay_ipv4": PEER_IP,
                       # The address the control plane saw: the router's, which does not
                       # hairpin.
                       "endpoint": "203.0.113.1:40000", "private_ipv4": "192.168.77.3",
                       "wireguard_port": 51820, "allowed_ips": [PEER_IP + "/32"]}],
        }
        plane.netmap({"actions": [{"frame": frame}, {"hold": True}]})
        node = ManagedNode(lab, a, tmp_path, plane)
        wgnet.wait_until(lambda: unix_get(node.sock, "/v1/state")["networkSettings"]["vpnAddress"], 20)
        wgnet.wait_until(lambda: node.lines("managed.orchestration.started"), 20)
        node.cmd("engine-up")
        assert wgnet.wait_until(lambda: node.connected(), 20), node.log()[-3000:]
        # Our public address unknown: the peer's public endpoint is all there is, and it leads
        # nowhere.
        assert not pings(a, PEER_IP)
        assert not pings(a, PEER_IP)
        # We learn that we are behind the same public address: its LAN address is dialled.
        node.cmd("self-public 203.0.113.1")
        assert wgnet.wait_until(lambda: pings(a, PEER_IP), 30), node.log()[-3000:]
        node.cmd("engine-down")
        node.quit()
    finally:
        plane.stop()
