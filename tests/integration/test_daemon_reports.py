"""What corvane-sdwan tells the control plane about itself, seen at the control-plane double:
network reports with the public endpoint found through STUN behind a real NAT router, the NAT
type, relay latency probes against HTTPS probe listeners, the symmetric-NAT port rule and the
report that a network change brings; traffic reports spooled while the control plane answers
503 and delivered together once it answers again; heartbeats and the device-token refresh.

The daemons run with CORVANE_TEST_INTERVALS, which shortens the loops' intervals (heartbeat,
network-report tick, traffic window) so that nothing waits on the minutes of the real ones.

    client c: 10.0.1.2/24  --  10.0.1.1/24  router r  198.51.100.1/24 (+ .3)  --  s: 198.51.100.10, .11, .12

s runs the control-plane double, two STUN responders and the probe listeners of two relay
regions."""

import datetime
import json
import os
import re
import subprocess
import time

import pytest

from test_daemon import AUTH_KEY, Daemon, start_plane_in, wait_for
from test_nat_discovery import STUN_A, STUN_B, Responder, set_nat
from wgnet import PYTHON, SRC

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root for network namespaces")

RELAY_MAP = {"regions": [
    {"code": "fra", "nodes": [{"node_id": "fra-1", "hostname": "relay-fra.test",
                               "relay_port": 443, "ipv4": "198.51.100.11"}]},
    {"code": "ams", "nodes": [{"node_id": "ams-1", "hostname": "relay-ams.test",
                               "relay_port": 443, "ipv4": "198.51.100.12"}]},
]}


@pytest.fixture
def daemons():
    started = []
    yield started
    for d in started:
        d.kill()


class Plane:
    """The control-plane double as a program in ns, and its request log."""

    def __init__(self, lab, ns, workdir, listen, *flags):
        self.ns = ns
        self.proc, self.url = start_plane_in(lab, ns, workdir, listen, *flags)

    def _curl(self, *args):
        out = subprocess.run(["ip", "netns", "exec", self.ns.name, "curl", "-s", "--max-time", "10",
                              *args], capture_output=True, text=True, timeout=20, check=True)
        return out.stdout

    def respond(self, reply):
        self._curl("-X", "POST", "--data-binary", json.dumps(reply),
                   self.proc.control + "/control/respond")

    def device_requests(self, d, suffix):
        """Every request of d to its device route ending in suffix, in order."""
        path = f"/api/v1/device-agent/devices/{device_id(d)}/{suffix}"
        entries = json.loads(self._curl(self.proc.control + "/control/requests"))["requests"]
        return [r for r in entries if r["path"] == path]


def device_id(d):
    return json.loads((d.state_dir / "state.json").read_text())["device_id"]


def enrolled_daemon(lab, ns, workdir, plane, env=None):
    full = {"CORVANE_AUTH_KEY": AUTH_KEY, "CORVANE_LOGIN_SERVER": plane.url,
            "CORVANE_INSECURE_HTTP": "1"}
    full.update(env or {})
    d = Daemon(workdir, "-tun", "off", "-log-level", "debug", env=full, ns=ns, lab=lab)
    d.wait_event("managed.auto_enroll.succeeded")
    wait_for(lambda: d.api("GET", "/v1/state")[1]["connection"]["status"] == "connected",
             what="the data plane up after enrolment")
    return d


def seconds_of(text):
    """Whole seconds since the epoch of an RFC 3339 UTC time ("...Z"), the fraction dropped."""
    whole = re.sub(r"\.\d+", "", text).replace("Z", "+00:00")
    return int(datetime.datetime.fromisoformat(whole).timestamp())


@pytest.fixture
def net(lab):
    c, r, s = lab.netns("c"), lab.netns("r"), lab.netns("s")
    lab.link(c, "10.0.1.2/24", r, "10.0.1.1/24", if_a="veth0", if_b="inside")
    lab.link(r, "198.51.100.1/24", s, "198.51.100.10/24", if_a="outside", if_b="veth0")
    r.ip("addr", "add", "198.51.100.3/24", "dev", "outside")
    for extra in ("198.51.100.11/24", "198.51.100.12/24"):
        s.ip("addr", "add", extra, "dev", "veth0")
    c.ip("route", "add", "default", "via", "10.0.1.1")
    s.ip("route", "add", "10.0.1.0/24", "via", "198.51.100.1")
    r.sh("sysctl", "-qw", "net.ipv4.ip_forward=1")
    Responder(lab, s, [STUN_A, STUN_B])
    n = type("Net", (), {})()
    n.c, n.r, n.s = c, r, s
    return n


def test_network_reports_from_behind_a_nat(lab, net, daemons, tmp_path):
    set_nat(net.r, "masquerade")
    # The relays' HTTPS probe listeners; ams answers later, so fra is the home region.
    probes = lab.popen(net.s, [PYTHON, SRC / "testing" / "probe_endpoint.py", "--dir",
                               tmp_path / "probe", "--listen", "198.51.100.11:443", "--listen",
                               "198.51.100.12:443", "--name", "relay-fra.test", "--name",
                               "relay-ams.test"],
                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    ca = json.loads(probes.stdout.readline())["ca"]
    probes.stdin.write("delay 1 0.3\n")
    probes.stdin.flush()
    assert probes.stdout.readline().strip() == "ok"
    plane = Plane(lab, net.s, tmp_path / "cp", "198.51.100.10:0", "--mesh", "--mesh-extra",
                  json.dumps({"relay_map": RELAY_MAP}), "--keepalive-interval", "5")
    d = enrolled_daemon(lab, net.c, tmp_path / "d", plane, env={
        "CORVANE_STUN_SERVERS": f"{STUN_A},{STUN_B}", "SSL_CERT_FILE": ca,
        "CORVANE_TEST_INTERVALS": "heartbeat=1"})
    daemons.append(d)

    def reports():
        return [r["json"] for r in plane.device_requests(d, "network")]

    wait_for(lambda: any(r.get("udp_endpoint") for r in reports()), what="a full network report")
    first = [r for r in reports() if r.get("udp_endpoint")][0]
    # Found through the WireGuard socket: masquerade keeps its port.
    assert first["udp_endpoint"] == "198.51.100.1:51820", first
    assert first["public_ipv4"] == "198.51.100.1"
    assert first["private_ipv4"] == "10.0.1.2"
    assert first["nat_type"] == "port_restricted_cone"
    assert first["udp_available"] is True
    assert first["wireguard_port"] == 51820
    rows = {p["node_id"]: p for p in first["relay_probes"]}
    assert set(rows) == {"fra-1", "ams-1"}, first["relay_probes"]
    assert all(p["ok"] and p["rtt_ms"] >= 1 for p in rows.values()), rows
    assert rows["ams-1"]["rtt_ms"] >= 300 > rows["fra-1"]["rtt_ms"], rows
    assert rows["fra-1"]["region_code"] == "fra"
    assert first["relay_home_region"] == "fra"
    # The host's own load, read from /proc.
    assert 0 <= first["cpu_percent"] <= 100 and 0 < first["ram_percent"] <= 100, first
    assert first["active_tunnels"] == 0

    # A network change with nothing changed: the pass finds the same report and skips it (the
    # relays were probed less than 30 s ago), unless the host's load moved past the step.
    sent, skipped = len(reports()), len(d.events("managed.network_report.skipped"))
    before = reports()[-1]
    assert d.api("POST", "/v1/network-changed") == (200, {"ok": True})
    wait_for(lambda: len(d.events("managed.network_report.skipped")) > skipped
             or len(reports()) > sent, what="the pass after a network change")
    if len(reports()) > sent:
        again = reports()[-1]
        assert again["udp_endpoint"] == first["udp_endpoint"], again
        assert (abs(again["cpu_percent"] - before["cpu_percent"]) >= 10
                or abs(again["ram_percent"] - before["ram_percent"]) >= 10), (before, again)
    else:
        assert "ep=198.51.100.1:51820" in d.events("managed.network_report.skipped")[-1]

    # The client moves to another LAN address behind a NAT that now maps every destination to
    # another port from a new public address (the new source address gives every flow a new
    # mapping): the network change reports it at once, classified again as symmetric, with the
    # listen port rather than the port the STUN server saw.
    set_nat(net.r, "snat to 198.51.100.3 fully-random")
    net.c.ip("addr", "add", "10.0.1.7/24", "dev", "veth0")
    net.c.ip("route", "replace", "default", "via", "10.0.1.1", "src", "10.0.1.7")
    assert d.api("POST", "/v1/network-changed") == (200, {"ok": True})
    wait_for(lambda: any(r.get("public_ipv4") == "198.51.100.3" for r in reports()), timeout=20,
             what="the report of the new public address")
    moved = [r for r in reports() if r.get("public_ipv4") == "198.51.100.3"][0]
    assert moved["nat_type"] == "symmetric", moved
    assert moved["udp_endpoint"] == "198.51.100.3:51820", moved
    assert d.terminate() == 0, d.log()


def test_traffic_spool_heartbeats_and_token_refresh(lab, daemons, tmp_path):
    ns = lab.netns("u")
    # A device token that runs out within a day is refreshed at the first heartbeat tick.
    plane = Plane(lab, ns, tmp_path / "cp", "127.0.0.1:0", "--mesh", "--token-lifetime", "3600")
    d = enrolled_daemon(lab, ns, tmp_path / "d", plane, env={
        "CORVANE_TEST_INTERVALS": "heartbeat=1,traffic=2"})
    daemons.append(d)
    assert d.events("managed.test_intervals.applied")

    wait_for(lambda: len(plane.device_requests(d, "heartbeat")) >= 5, what="five heartbeats")
    refreshes = plane.device_requests(d, "token/refresh")
    assert len(refreshes) == 1, refreshes
    renewed = d.wait_event("managed.device_token.renewed")[0]
    # The double renews for 60 days: no further refresh.
    expires = seconds_of(re.search(r"expires_at=(\S+)", renewed).group(1))
    assert abs(expires - (time.time() + 60 * 86400)) < 600, renewed
    # Heartbeats come one per tick.
    times = [r["time"] for r in plane.device_requests(d, "heartbeat")]
    gaps = [b - a for a, b in zip(times[1:], times[2:])]
    assert all(0.5 < g < 3 for g in gaps), gaps

    # Traffic windows end on 2 s boundaries; while the control plane answers 503 each boundary
    # tries only the oldest report, and once it answers again the spool goes out oldest first.
    wait_for(lambda: plane.device_requests(d, "traffic"), what="a traffic report")
    path = f"/api/v1/device-agent/devices/{device_id(d)}/traffic"
    plane.respond({"method": "POST", "path": path, "status": 503, "for": 7,
                   "body": {"code": "unavailable", "message": "try later"}})
    wait_for(lambda: len([r for r in plane.device_requests(d, "traffic")
                          if r.get("status") == 503]) >= 3, what="three refused deliveries")

    def burst_done():
        entries = plane.device_requests(d, "traffic")
        last_503 = max(i for i, r in enumerate(entries) if r.get("status") == 503)
        after = entries[last_503 + 1:]
        return len(after) >= 4 and after
    after = wait_for(burst_done, timeout=30, what="the spooled reports delivered")
    entries = plane.device_requests(d, "traffic")
    refused = [r for r in entries if r.get("status") == 503]
    assert len({r["json"]["report_id"] for r in refused}) == 1, "only the oldest is tried"
    assert all(b["time"] - a["time"] > 1.5 for a, b in zip(refused, refused[1:])), \
        [r["time"] for r in refused]
    # The first delivery after the refusals is that oldest report; the rest follow in window
    # order, each window starting where the one before ended.
    assert after[0]["json"]["report_id"] == refused[0]["json"]["report_id"]
    assert all(r.get("status") == 204 for r in after), [r.get("status") for r in after]
    windows = [(r["json"]["window_start"], r["json"]["window_end"]) for r in after]
    assert all(a[1] == b[0] for a, b in zip(windows, windows[1:])), windows
    for start, end in windows:
        assert end.endswith("Z") and seconds_of(end) % 2 == 0, end
    ids = [r["json"]["report_id"] for r in entries if r.get("status") == 204]
    assert len(ids) == len(set(ids)), "each report delivered once"
    assert d.terminate() == 0, d.log()


def test_relay_check_has_one_row_per_region_sorted_with_one_home(lab, net, daemons, tmp_path):
    net.s.ip("addr", "add", "198.51.100.13/24", "dev", "veth0")
    probes = lab.popen(net.s, [PYTHON, SRC / "testing" / "probe_endpoint.py", "--dir",
                               tmp_path / "probe", "--listen", "198.51.100.11:443", "--listen",
                               "198.51.100.12:443", "--listen", "198.51.100.13:443",
                               "--name", "relay-fra.test", "--name", "relay-ams.test",
                               "--name", "relay-zrh.test"],
                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    ca = json.loads(probes.stdout.readline())["ca"]
    # ams answers later than fra; zrh fails every probe.
    for command in ("delay 1 0.3", "status 2 500"):
        probes.stdin.write(command + "\n")
        probes.stdin.flush()
        assert probes.stdout.readline().strip() == "ok"
    # Regions listed in descending code order; the rows come back ascending.
    relay_map = {"regions": [
        {"code": "zrh", "nodes": [{"node_id": "zrh-1", "hostname": "relay-zrh.test",
                                   "relay_port": 443, "ipv4": "198.51.100.13"}]},
        {"code": "fra", "nodes": [{"node_id": "fra-1", "hostname": "relay-fra.test",
                                   "relay_port": 443, "ipv4": "198.51.100.11"}]},
        {"code": "ams", "nodes": [{"node_id": "ams-1", "hostname": "relay-ams.test",
                                   "relay_port": 443, "ipv4": "198.51.100.12"}]},
    ]}
    plane = Plane(lab, net.s, tmp_path / "cp", "198.51.100.10:0", "--mesh", "--mesh-extra",
                  json.dumps({"relay_map": relay_map}), "--keepalive-interval", "5")
    d = enrolled_daemon(lab, net.c, tmp_path / "d", plane, env={
        "CORVANE_STUN_SERVERS": f"{STUN_A},{STUN_B}", "SSL_CERT_FILE": ca})
    daemons.append(d)
    status, body = d.api("GET", "/v1/netcheck")
    assert status == 200, body
    rows = body["regions"]
    assert [r["region"] for r in rows] == ["ams", "fra", "zrh"], rows
    assert [r["home"] for r in rows] == [False, True, False], rows
    assert [r["ok"] for r in rows] == [True, True, False], rows
    assert rows[0]["rttMs"] > rows[1]["rttMs"] > 0, rows
    assert d.terminate() == 0, d.log()
