"""Exit networks and the relay check through corvane-sdwan, against the control-plane double.

    a: 10.88.0.1/24 (control-plane double, daemon box-a)  --  b: 10.88.0.2/24 (daemon box-b)

box-a runs in tunnel mode (its network settings are published for the tunnel's owner), box-b
in user-space mode; frames offer box-b as the exit node of one exit network.

Direct mode, three namespaces: a client and an exit node, each with its own way to an
"internet" namespace that holds the control-plane double and a web server at public-looking
addresses; both devices enrolled with the double, on their own TUNs.

    client 198.51.100.2 -- 198.51.100.1 [internet: 203.0.113.5 double, 203.0.113.7 web]
    exit   192.0.2.2    -- 192.0.2.1    [          192.0.2.1 ... forwards between its links]

The same with a user-space client (-tun off) in place of the direct-mode one: its HTTP proxy
carries what the exit takes, and its bypass routes last only while its data plane runs."""

import datetime
import json
import os
import pathlib
import subprocess
import time

import pytest

from test_daemon import AUTH_KEY, Daemon, mesh_pair, sees_online, start_plane_in, wait_for
from test_direct import Direct, leftovers, register
from wgnet import BIN

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root for network namespaces")


@pytest.fixture
def daemons():
    started = []
    yield started
    for d in started:
        d.kill()


def control_requests(ns, control, path):
    out = ns.sh("curl", "-s", "--max-time", "10", control + "/control/requests")
    return [r for r in json.loads(out)["requests"] if r["path"] == path]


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
    wait_for(lambda: not exit_part(), timeout=15, what="the exit removed")
    # The status follows the published settings; on a loaded machine the event can come first.
    wait_for(lambda: da.api("GET", "/v1/exit-networks")[1]["status"] == "unavailable",
             timeout=10, what="the exit network unavailable")
    selections = [r for r in json.loads(subprocess.run(
        ["ip", "netns", "exec", a.name, "curl", "-s", "--max-time", "10",
         a.cp_control + "/control/requests"], capture_output=True, text=True, timeout=20,
        check=True).stdout)["requests"] if r["path"].endswith("/exit-network-selection")]
    assert [r["json"]["network_id"] for r in selections] == ["net-1", ""], selections
    events.proc.kill()
    for d in (da, db):
        assert d.terminate() == 0, d.log()


# Answers GET /who with the caller's address and anything else with 4 MiB.
WEB_SERVER = r"""
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = (self.client_address[0] + "\n").encode() if self.path == "/who" else b"x" * (4 << 20)
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("0.0.0.0", int(sys.argv[1])), H).serve_forever()
"""


def who(ns, addr, proxy=None):
    """The address the web server at addr sees ns's request (through the HTTP proxy when given)
    come from; "" when none answers."""
    via = ["-x", proxy] if proxy else []
    r = subprocess.run(["ip", "netns", "exec", ns.name, "curl", "-s", "--max-time", "3", *via,
                        f"http://{addr}:8080/who"], capture_output=True, text=True, timeout=20)
    return r.stdout.strip()


def exit_table(ns):
    return ns.sh("nft", "list", "tables", check=False)


def route_table(ns):
    return ns.ip("-4", "route", "show", "table", "25462", check=False)


def test_direct_mode_client_reaches_the_internet_through_a_direct_mode_exit_node(
        lab, daemons, tmp_path):
    c, e, i = lab.netns("c"), lab.netns("e"), lab.netns("i")
    lab.link(c, "198.51.100.2/24", i, "198.51.100.1/24", if_a="eth0", if_b="toc")
    lab.link(e, "192.0.2.2/24", i, "192.0.2.1/24", if_a="eth0", if_b="toe")
    c.ip("route", "add", "default", "via", "198.51.100.1")
    e.ip("route", "add", "default", "via", "192.0.2.1")
    i.sh("sysctl", "-qw", "net.ipv4.ip_forward=1")
    for addr in ("203.0.113.5/32", "203.0.113.7/32"):
        i.ip("addr", "add", addr, "dev", "lo")
    lab.popen(i, ["/usr/bin/python3", "-c", WEB_SERVER, "8080"])
    cp, url = start_plane_in(lab, i, tmp_path / "cp", "203.0.113.5:0", "--mesh",
                             "--keepalive-interval", "5")
    # client is 100.64.0.2, exit 100.64.0.3; the exit node routes the default route.
    state_c, state_e = register(c, url, "client"), register(e, url, "exit")
    env = {"CORVANE_TEST_INTERVALS": "report=1,heartbeat=1"}

    def start(ns, state, tag):
        d = Direct(tmp_path / ns.name, state, "-accept-dns=false", ns=ns, lab=lab, env=env,
                   tag=tag)
        daemons.append(d)
        d.wait_event("tunnel.dataplane.started")
        return d

    def offer(exit=True, exit_node=True):
        extra = {}
        if exit:
            extra["exit"] = {
                "available": [{"id": "net-1", "name": "Egress"}],
                "requested_network_id": "net-1", "requested_network_name": "Egress",
                "selection": {"network_id": "net-1", "node_device_id": state_e["device_id"],
                              "lease_expires_at": rfc3339(time.time() + 3600)}}
        if exit_node:
            extra["exit_node"] = {"network_id": "net-1", "protected_prefixes": ["10.0.0.0/8"],
                                  "client_device_ids": [state_c["device_id"]]}
        control_post(i, cp.control, "/control/mesh", {"routes": {"exit": ["0.0.0.0/0"]},
                                                      "extra": extra})

    offer(exit=False, exit_node=False)
    dc, de = start(c, state_c, "c"), start(e, state_e, "e")
    assert lab.ping(c, "100.64.0.3", timeout=60), dc.log() + de.log()
    # Before any selection the web server sees the client's own address.
    assert who(c, "203.0.113.7") == "198.51.100.2"

    offer()
    wait_for(lambda: "corvane_exit" in exit_table(e), timeout=30, what="the exit node's table")
    dc.wait_event("tunnel.exit_route.applied")
    # Through the exit node: the server sees its address. The control plane's host stays on
    # the physical path for every program, not only for the daemon's own marked sockets.
    wait_for(lambda: who(c, "203.0.113.7") == "192.0.2.2", timeout=30,
             what="the web server reached through the exit node")
    assert who(c, "203.0.113.5") == "198.51.100.2"
    table = route_table(c)
    assert "default dev corvane0" in table, table
    for bypass in ("throw 203.0.113.5 ", "throw 192.0.2.2 "):
        assert bypass in table + " ", table
    assert "dev eth0" in c.ip("route", "get", "203.0.113.5")
    assert "dev corvane0" in c.ip("route", "get", "203.0.113.7")

    # The exit node reports what it forwarded.
    path = f"/api/v1/device-agent/devices/{state_e['device_id']}/network"

    # Reports of the download's seconds: a second with only a handshake or a keepalive sends
    # 1 kbit/s at most and receives less than one, which truncates to 0.
    def forwarding_reports():
        return [r["json"] for r in control_requests(i, cp.control, path)
                if r["json"].get("throughput_tx_kbps", 0) > 1000]
    c.sh("curl", "-s", "--max-time", "20", "-o", "/dev/null", "http://203.0.113.7:8080/big")
    reports = wait_for(forwarding_reports, timeout=30, what="a report of the exit's throughput")
    assert all(r.get("throughput_rx_kbps", 0) > 0 for r in reports), reports

    # Both killed: the exit node's table and the client's throw routes stay behind ...
    de.kill()
    dc.kill()
    assert "corvane_exit" in exit_table(e)
    assert "throw 203.0.113.5" in route_table(c), route_table(c)
    # ... and the next start clears them: the exit node, no longer assigned, drops its table at
    # once; the client puts its routes in afresh.
    offer(exit_node=False)
    de = start(e, state_e, "e2")
    assert "corvane_exit" not in exit_table(e), exit_table(e)
    dc = start(c, state_c, "c2")
    dc.wait_event("tunnel.exit_route.applied")
    offer()
    wait_for(lambda: who(c, "203.0.113.7") == "192.0.2.2", timeout=60,
             what="the exit node again after the restarts")

    # Clearing the selection restores the direct path and removes every route of the exit.
    offer(exit=False)
    dc.wait_event("tunnel.exit_route.removed")
    assert who(c, "203.0.113.7") == "198.51.100.2"
    table = route_table(c)
    assert "default" not in table and "throw" not in table, table
    assert dc.events("exit_network.route.cleared")

    # Stopping removes everything, the exit node's table included.
    for ns, d in ((c, dc), (e, de)):
        assert d.interrupt() == 0, d.log()
        assert leftovers(ns) == [], d.log()


def test_user_space_client_keeps_bypass_routes_only_while_its_data_plane_runs(
        lab, daemons, tmp_path):
    """A user-space client (-tun off) whose frames send all traffic to a direct-mode exit node
    and name one address among its bypass prefixes: that address stays on the physical path
    through the client's HTTP proxy, and the bypass routes go with the exit and with the data
    plane (engine stop, logout) rather than waiting for the next frame.

        client 198.51.100.2 -- [internet: 203.0.113.5 double, .7 and .8 web] -- 192.0.2.2 exit"""
    c, e, i = lab.netns("c"), lab.netns("e"), lab.netns("i")
    lab.link(c, "198.51.100.2/24", i, "198.51.100.1/24", if_a="eth0", if_b="toc")
    lab.link(e, "192.0.2.2/24", i, "192.0.2.1/24", if_a="eth0", if_b="toe")
    c.ip("route", "add", "default", "via", "198.51.100.1")
    e.ip("route", "add", "default", "via", "192.0.2.1")
    i.sh("sysctl", "-qw", "net.ipv4.ip_forward=1")
    for addr in ("203.0.113.5/32", "203.0.113.7/32", "203.0.113.8/32"):
        i.ip("addr", "add", addr, "dev", "lo")
    lab.popen(i, ["/usr/bin/python3", "-c", WEB_SERVER, "8080"])
    cp, url = start_plane_in(lab, i, tmp_path / "cp", "203.0.113.5:0", "--mesh",
                             "--keepalive-interval", "5")
    env = {"CORVANE_TEST_INTERVALS": "report=1,heartbeat=1"}
    state_e = register(e, url, "exit")
    de = Direct(tmp_path / "e", state_e, "-accept-dns=false", ns=e, lab=lab, env=env, tag="e")
    daemons.append(de)
    de.wait_event("tunnel.dataplane.started")
    proxy = "http://127.0.0.1:9999"
    # proxy-direct: what the tunnel does not capture leaves by the physical network.
    dc = Daemon(tmp_path / "c", "-tun", "off", "-http-proxy", "127.0.0.1:9999", "-proxy-direct",
                "on", ns=c, lab=lab,
                env={"CORVANE_AUTH_KEY": AUTH_KEY, "CORVANE_LOGIN_SERVER": url,
                     "CORVANE_INSECURE_HTTP": "1", "CORVANE_HOSTNAME": "client", **env})
    daemons.append(dc)
    dc.wait_event("tunnel.dataplane.started")
    client = device_id(dc)

    def offer(exit=True):
        extra = {"exit_node": {"network_id": "net-1", "protected_prefixes": ["10.0.0.0/8"],
                               "client_device_ids": [client]}}
        if exit:
            extra["exit"] = {
                "available": [{"id": "net-1", "name": "Egress"}],
                "requested_network_id": "net-1", "requested_network_name": "Egress",
                "selection": {"network_id": "net-1", "node_device_id": state_e["device_id"],
                              "lease_expires_at": rfc3339(time.time() + 3600)}}
        control_post(i, cp.control, "/control/mesh", {
            "routes": {"exit": ["0.0.0.0/0"] if exit else []}, "extra": extra,
            "self": {"client": {"bypass_prefixes": ["203.0.113.8/32"]}}})

    def bypass_changes():
        return [(l.split(" action=")[1].split()[0], l.split(" routes=")[1].split()[0].strip('"'))
                for l in dc.events("bypass_route.changed")]

    def in_use(seen):
        # The routes come right after the peers: waited for first, so that no dial falls
        # between the two.
        wait_for(lambda: len(bypass_changes()) > seen, timeout=60, what="the bypass routes")
        assert bypass_changes()[seen:] == [("reconcile", "203.0.113.8/32")], dc.log()
        # Everything else through the exit node (the server sees its address), the bypass
        # address on the client's own path.
        wait_for(lambda: who(c, "203.0.113.7", proxy) == "192.0.2.2", timeout=60,
                 what="the web server reached through the exit node")
        assert who(c, "203.0.113.8", proxy) == "198.51.100.2"

    def direct():
        # The engine's stop is reported just before its stack leaves the connector.
        wait_for(lambda: who(c, "203.0.113.7", proxy) == "198.51.100.2", timeout=30,
                 what="the web server reached directly")

    offer()
    wait_for(lambda: "corvane_exit" in exit_table(e), timeout=30, what="the exit node's table")
    in_use(0)

    # The exit withdrawn by the control plane: the next frame has no detail routes left.
    offer(exit=False)
    wait_for(lambda: len(bypass_changes()) == 2, timeout=30, what="the bypass routes withdrawn")
    assert bypass_changes()[1] == ("reconcile", ""), dc.log()
    direct()
    offer()
    in_use(2)

    # The engine stopped: its bypass routes go at once, and come back with its next start.
    assert dc.api("POST", "/v1/down")[0] == 200
    wait_for(lambda: len(bypass_changes()) == 4, timeout=30, what="the bypass routes cleared")
    assert bypass_changes()[3] == ("clear", ""), dc.log()
    direct()
    assert dc.api("POST", "/v1/up")[0] == 200
    in_use(4)

    # Logged out: the same.
    assert dc.api("POST", "/v1/managed/logout", {}) == (200, {"ok": True})
    wait_for(lambda: len(bypass_changes()) == 6, timeout=30, what="the bypass routes cleared")
    assert bypass_changes()[5] == ("clear", ""), dc.log()
    direct()
    assert dc.terminate() == 0, dc.log()
    assert de.interrupt() == 0, de.log()
