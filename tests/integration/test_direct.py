"""corvane-sdwan's headless modes. Direct mode: the start checks, the advertised routes as the
control-plane double receives them, and two devices in two namespaces (their state made by
registering with the double) on their own TUNs: ping between the overlay addresses, dig
against the DNS server on port 53, a web server on a LAN behind the device that advertises it,
the system resolver pointed at the overlay and put back, an IPv6 LAN reached over the
overlay's IPv6 addresses, and SIGINT leaving nothing of ours behind. Deregister mode against the double: one line per account and the exit status, with
nothing written to the state folder."""

import base64
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import time

import pytest

from wgnet import keypair
from test_daemon import AUTH_KEY, SDWAN, Daemon, daemons, plane, start_plane_in, wait_for  # noqa: F401

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root for network namespaces")

ZONE = "corp.test"
ROUTE_TABLE = "25462"
DNS_SERVER = pathlib.Path(__file__).resolve().parents[2] / "testing" / "dns" / "dns_server.py"


def run_sdwan(*args, env=None, timeout=60):
    e = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
    e["CORVANE_STUN_SERVERS"] = ""
    e.update(env or {})
    return subprocess.run([str(SDWAN), *map(str, args)], capture_output=True, text=True,
                          timeout=timeout, env=e)


def write_state(folder, state):
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True, mode=0o700)
    path = folder / "state.json"
    path.write_text(json.dumps(state))
    path.chmod(0o600)


def snapshot(folder):
    """Every path under folder with its bytes and modification time."""
    out = {}
    for p in sorted(pathlib.Path(folder).rglob("*")):
        out[str(p)] = (p.read_bytes() if p.is_file() else None, p.stat().st_mtime_ns)
    return out


# ---- deregister ----

def test_deregister_prints_one_line_per_account(tmp_path, plane):
    state_dir = tmp_path / "managed"
    for device_id, token in (("dev-cur", "tok-cur"), ("dev-park", "tok-park")):
        plane.add_device({"device_id": device_id, "device_token": token})
    write_state(state_dir, {"controlplane_url": plane.url, "device_id": "dev-cur",
                            "device_token": "tok-cur", "tenant_name": "Acme",
                            "email": "ann@acme.test"})
    write_state(state_dir / "profiles" / "0000000b",
                {"controlplane_url": plane.url, "device_id": "dev-park",
                 "device_token": "tok-park", "tenant_slug": "acme-labs"})
    # A parked account without a device token takes no part.
    write_state(state_dir / "profiles" / "0000000c",
                {"controlplane_url": plane.url, "device_id": "dev-none", "tenant_slug": "other"})
    plane.respond({"method": "DELETE", "path": "/api/v1/device-agent/devices/dev-park",
                   "status": 409, "body": {"code": "device_in_use", "message": "in use",
                                           "blockers": ["gateway", "exit_node"]}})
    before = snapshot(state_dir)
    r = run_sdwan("-mode", "deregister", "-managed-state", state_dir,
                  env={"CORVANE_INSECURE_HTTP": "1"})
    assert r.returncode == 1, r
    assert r.stdout.splitlines() == [
        "corvane: removed this device from Acme (ann@acme.test).",
        "corvane: couldn't remove this device from acme-labs because it's a Gateway and an Exit "
        "Node. In the Admin Console, delete it on the Gateways page with Delete Gateway, remove "
        "its node from the Exit Network, then delete the device under Devices with Delete "
        "Device.",
    ], r.stdout
    deletes = [(q["path"], q["headers"].get("authorization")) for q in plane.requests()
               if q["method"] == "DELETE"]
    assert deletes == [("/api/v1/device-agent/devices/dev-cur", "Bearer tok-cur"),
                       ("/api/v1/device-agent/devices/dev-park", "Bearer tok-park")], deletes
    assert snapshot(state_dir) == before

    # One account: "your network"; a refused token gets the credentials line.
    only = tmp_path / "only"
    write_state(only, {"controlplane_url": plane.url, "device_id": "dev-gone",
                       "device_token": "tok-gone"})
    r = run_sdwan("-mode", "deregister", "-managed-state", only, env={"CORVANE_INSECURE_HTTP": "1"})
    assert r.returncode == 1
    assert r.stdout.startswith("corvane: this device's credentials for your network are no "
                               "longer valid. If it's still in the Admin Console: Delete it "), r


    # The server's own text reaches the terminal without its control characters.
    hostile = tmp_path / "hostile"
    plane.add_device({"device_id": "dev-h", "device_token": "tok-h"})
    write_state(hostile, {"controlplane_url": plane.url, "device_id": "dev-h",
                          "device_token": "tok-h"})
    plane.respond({"method": "DELETE", "path": "/api/v1/device-agent/devices/dev-h",
                   "status": 500, "body": {"code": "internal",
                                           "message": "boom\x1b]0;owned\x07\u202eevil\r\n"}})
    r = run_sdwan("-mode", "deregister", "-managed-state", hostile,
                  env={"CORVANE_INSECURE_HTTP": "1"})
    assert r.returncode == 1
    line = r.stdout
    assert line.startswith("corvane: couldn't remove this device from your network ("), line
    assert line.count("\n") == 1 and not any(c in line for c in "\x1b\x07\u202e\r"), repr(line)

def test_deregister_without_an_account(tmp_path, plane):
    empty = tmp_path / "empty"
    empty.mkdir()
    r = run_sdwan("-mode", "deregister", "-managed-state", empty)
    assert (r.returncode, r.stdout) == (
        0, "corvane: this machine isn't signed in to a network, so there's no device to "
           "remove.\n"), r
    assert list(empty.iterdir()) == []
    # An unreadable state is a failure, and not "isn't signed in".
    broken = tmp_path / "broken"
    broken.mkdir()
    (broken / "state.json").write_text("{not json")
    r = run_sdwan("-mode", "deregister", "-managed-state", broken)
    assert r.returncode == 1
    assert r.stdout.startswith("corvane: couldn't read this device's state ("), r.stdout
    assert "isn't signed in" not in r.stdout
    assert plane.requests() == []


# ---- direct mode: start checks ----

def test_direct_mode_start_checks(tmp_path):
    r = run_sdwan("-mode", "direct")
    assert r.returncode == 1
    assert re.search(r"level=ERROR msg=direct\.config\.invalid reason=managed_state_required "
                     r"flag=-managed-state", r.stderr), r.stderr

    state_dir = tmp_path / "managed"
    state_dir.mkdir()
    r = run_sdwan("-mode", "direct", "-managed-state", state_dir)
    assert r.returncode == 1
    assert "msg=managed.state.invalid reason=missing_or_incomplete" in r.stderr, r.stderr

    # A device token is not needed to start; an http control plane needs the insecure switch.
    write_state(state_dir, {"controlplane_url": "http://cp.example:8080", "device_id": "dev-1",
                            "private_key": base64.b64encode(keypair()[0]).decode()})
    r = run_sdwan("-mode", "direct", "-managed-state", state_dir)
    assert r.returncode == 1
    assert "msg=managed.state.invalid reason=controlplane_url_invalid" in r.stderr, r.stderr

    r = run_sdwan("-mode", "direct", "-managed-state", state_dir, "-advertise-routes",
                  "10.1.0.0/16, 10.0.0.0 ", env={"CORVANE_INSECURE_HTTP": "1"})
    assert r.returncode == 1
    assert "msg=direct.started device_id=dev-1" in r.stderr
    assert re.search(r"level=ERROR msg=direct\.advertise_routes\.invalid entry=10\.0\.0\.0 err=",
                     r.stderr), r.stderr


# ---- direct mode: devices in namespaces ----

def register(ns, url, name):
    """Registers a new key with the double from inside ns; returns the state.json contents."""
    private, public = keypair()
    body = {"name": name, "labels": {}, "public_key": base64.b64encode(public).decode()}
    out = ns.sh("curl", "-s", "--max-time", "10", "-X", "POST", "-H",
                "Authorization: Bearer " + "ck_direct_test", "-H", "Content-Type: application/json",
                "--data-binary", json.dumps(body), url + "/api/v1/device-agent/register")
    data = json.loads(out)["data"]
    return {"controlplane_url": url, "device_id": data["device_id"],
            "device_token": data["device_token"],
            "token_expires_at": data["device_token_expires_at"],
            "overlay_ipv4": data["overlay_ipv4"],
            "private_key": base64.b64encode(private).decode()}


def control_requests(ns, control, path):
    out = ns.sh("curl", "-s", "--max-time", "10", control + "/control/requests")
    return [r for r in json.loads(out)["requests"] if r["path"] == path]


class Direct(Daemon):
    """corvane-sdwan -mode direct in ns on the state folder dir/managed."""

    def __init__(self, dir, state, *flags, ns, lab, env=None, tag="d", stdout_path=None,
                 binary=None):
        self.state_folder = pathlib.Path(dir) / "managed"
        write_state(self.state_folder, state)
        super().__init__(dir, "-mode", "direct", "-managed-state", self.state_folder, *flags,
                         ns=ns, lab=lab, env={"CORVANE_INSECURE_HTTP": "1", **(env or {})},
                         tag=tag, stdout_path=stdout_path, binary=binary)

    def interrupt(self, timeout=30):
        self.proc.send_signal(signal.SIGINT)
        return self.wait_exit(timeout, "SIGINT")


def test_direct_mode_reports_the_advertised_routes(lab, daemons, tmp_path):
    ns = lab.netns("r")
    cp, url = start_plane_in(lab, ns, tmp_path / "cp", "127.0.0.1:0")
    state = register(ns, url, "router")
    d = Direct(tmp_path / "d", state, "-accept-dns=false",
               "-advertise-routes", " 10.0.0.1/8 , ,10.0.0.0/8,192.168.1.0/24,fd50::/64", ns=ns,
               lab=lab)
    daemons.append(d)
    started = d.wait_event("managed.orchestration.started")[0]
    assert "mode=direct" in started and "vpn=100.64.0.2/10" in started, started
    device_id = json.loads((d.state_folder / "state.json").read_text())["device_id"]
    path = f"/api/v1/device-agent/devices/{device_id}/network"
    reports = wait_for(lambda: control_requests(ns, cp.control, path), timeout=30,
                       what="a network report")
    assert reports[0]["json"]["advertised_routes"] == ["10.0.0.0/8", "192.168.1.0/24",
                                                       "fd50::/64"], reports
    # With the host's memory in use from /proc.
    assert 0 < reports[0]["json"]["ram_percent"] <= 100, reports
    def forwarding():
        return (ns.sh("sysctl", "-n", "net.ipv4.ip_forward").strip(),
                ns.sh("sysctl", "-n", "net.ipv6.conf.all.forwarding").strip())
    # The engine runs on its own TUN and forwards for the routes, IPv6 too for its IPv6 prefix.
    d.wait_event("tunnel.dataplane.started")
    assert "corvane0" in ns.ip("-br", "link")
    assert forwarding() == ("1", "1")
    assert d.interrupt() == 0, d.log()
    assert forwarding() == ("0", "0")
    assert leftovers(ns) == []

    # Killed while forwarding: the host's values wait in the state folder, and the next run,
    # no longer a router, puts them back at its start.
    saved = d.state_folder / "ip_forward.saved"
    saved6 = d.state_folder / "ipv6_forward.saved"
    assert not saved.exists() and not saved6.exists()
    d = Direct(tmp_path / "d", state, "-accept-dns=false", "-advertise-routes",
               "10.0.0.0/8,fd50::/64", ns=ns, lab=lab, tag="d2")
    daemons.append(d)
    d.wait_event("tunnel.dataplane.started")
    assert forwarding() == ("1", "1")
    for f in (saved, saved6):
        assert f.read_text() == "0\n" and f.stat().st_mode & 0o777 == 0o600
    d.kill()
    assert forwarding() == ("1", "1")
    d = Direct(tmp_path / "d", state, "-accept-dns=false", ns=ns, lab=lab, tag="d3")
    daemons.append(d)
    recovered = d.wait_event("tunnel.forwarding.recovered", count=2)
    assert all("value=0" in l for l in recovered), d.log()
    d.wait_event("tunnel.dataplane.started")
    assert forwarding() == ("0", "0")
    assert not saved.exists() and not saved6.exists()
    assert d.interrupt() == 0, d.log()
    assert forwarding() == ("0", "0")

    # A router of IPv4 prefixes only leaves IPv6's switch as it is.
    d = Direct(tmp_path / "d", state, "-accept-dns=false", "-advertise-routes", "10.0.0.0/8",
               ns=ns, lab=lab, tag="d4")
    daemons.append(d)
    d.wait_event("tunnel.dataplane.started")
    assert forwarding() == ("1", "0")
    assert d.interrupt() == 0, d.log()


def control_post(ns, control, path, body):
    ns.sh("curl", "-s", "--max-time", "10", "-X", "POST", "--data-binary", json.dumps(body),
          control + path)


def test_direct_mode_ends_on_a_terminal_fault_and_on_a_failed_engine(lab, daemons, tmp_path):
    ns = lab.netns("f")
    cp, url = start_plane_in(lab, ns, tmp_path / "cp", "127.0.0.1:0")
    state = register(ns, url, "blocked-box")
    d = Direct(tmp_path / "d", state, "-accept-dns=false", ns=ns, lab=lab)
    daemons.append(d)
    d.wait_event("tunnel.dataplane.started")
    # Blocked by the administrator: the next request (the network map's reconnection) is
    # refused, which ends direct mode in order with status 0.
    control_post(ns, cp.control, "/control/device", {"device_id": state["device_id"],
                                                     "state": "blocked"})
    control_post(ns, cp.control, "/control/drop_streams", {})
    assert d.proc.wait(60) == 0, d.log()
    stopped = d.events("managed.orchestration.stopped")
    assert stopped and "level=WARN" in stopped[0] and "mode=direct action=exit" in stopped[0], d.log()
    assert leftovers(ns) == []

    # No overlay address (a state a control plane never finished): the engine cannot start,
    # which ends direct mode with status 1, its interface and routes removed again.
    control_post(ns, cp.control, "/control/device", {"device_id": state["device_id"],
                                                     "state": "active"})
    state["overlay_ipv4"] = ""
    failed = Direct(tmp_path / "e", state, "-accept-dns=false", ns=ns, lab=lab)
    daemons.append(failed)
    assert failed.proc.wait(60) == 1, failed.log()
    line = failed.events("engine.run_failed")
    assert line and "level=ERROR" in line[0] and "mode=direct" in line[0], failed.log()
    assert leftovers(ns) == []


def test_direct_mode_without_a_first_frame_and_after_a_kill(lab, daemons, tmp_path):
    ns = lab.netns("k")
    cp, url = start_plane_in(lab, ns, tmp_path / "cp", "127.0.0.1:0", "--mesh", "--mesh-dns",
                             json.dumps({"search_domains": [ZONE], "resolvers": []}))
    state = register(ns, url, "late-box")
    register(ns, url, "other-box")  # a peer in every frame, never running
    folder = pathlib.Path("/etc/netns") / ns.name
    try:
        folder.mkdir(parents=True, exist_ok=True)
        resolv = folder / "resolv.conf"
        resolv.write_text("nameserver 192.0.2.53\n")
        # The first frame comes 5 s late: the engine starts after 3 s without peers, which
        # follow the frame.
        control_post(ns, cp.control, "/control/netmap",
                     {"actions": [{"sleep": 5}, {"mesh": True}]})
        d = Direct(tmp_path / "d", state, ns=ns, lab=lab)
        daemons.append(d)
        d.wait_event("managed.peers.applied", timeout=30)
        applied = d.wait_event("managed.peers.applied", timeout=30, count=2)
        lines = d.log().splitlines()
        started = next(i for i, l in enumerate(lines) if "msg=tunnel.dataplane.started" in l)
        first = next(i for i, l in enumerate(lines) if "msg=managed.peers.applied" in l)
        assert started < first and "frame_peers=0" in lines[first], d.log()
        wait_for(lambda: any("frame_peers=1" in l for l in d.events("managed.peers.applied")),
                 timeout=30, what="the late frame's peer")
        wait_for(lambda: "100.127.53.53" in resolv.read_text(), what="resolv.conf pointed at us")
        assert applied

        # Killed with its DNS applied: the next start puts the resolver file back before
        # anything else, here with frames that carry no DNS at all.
        d.kill()
        control_post(ns, cp.control, "/control/mesh", {"on": True, "dns": None})
        again = Direct(tmp_path / "d", state, ns=ns, lab=lab, tag="d2")
        daemons.append(again)
        again.wait_event("tunnel.dataplane.started")
        assert resolv.read_text() == "nameserver 192.0.2.53\n"
        assert not (again.state_folder / "sysdns.json").exists()
        assert again.interrupt() == 0, again.log()
        assert resolv.read_text() == "nameserver 192.0.2.53\n"
        # The killed run's routing rules were taken over and removed by the next one.
        assert leftovers(ns) == [], leftovers(ns)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def leftovers(ns):
    """What of ours is still in ns: the TUN, its addresses, routes in our table, our rules,
    nftables tables."""
    found = []
    if "corvane" in ns.ip("-br", "link"):
        found.append("link: " + ns.ip("-br", "link"))
    if "100.64." in ns.ip("-br", "addr"):
        found.append("addr: " + ns.ip("-br", "addr"))
    for family in ("-4", "-6"):
        routes = ns.ip(family, "route", "show", "table", ROUTE_TABLE, check=False).strip()
        if routes:
            found.append(f"routes {family}: {routes}")
        rules = [l for l in ns.ip(family, "rule").splitlines() if ROUTE_TABLE in l]
        if rules:
            found.append(f"rules {family}: {rules}")
    # The DNS service address, local while direct mode runs.
    local = ns.ip("-4", "route", "show", "table", "local", "100.127.53.53").strip()
    if local:
        found.append("local route: " + local)
    tables = ns.sh("nft", "list", "tables", check=False).strip()
    if tables:
        found.append("nftables: " + tables)
    return found


def test_direct_mode_asks_no_stun_server_it_was_not_given(lab, daemons, tmp_path, request):
    # Every name the device looks up goes to a DNS double that writes it down.
    ns, names_ns = lab.netns("n"), lab.netns("q")
    lab.link(ns, "10.79.0.2/24", names_ns, "10.79.0.1/24")
    asked = tmp_path / "asked.log"
    dns = lab.popen(names_ns, ["/usr/bin/python3", DNS_SERVER, "--listen", "10.79.0.1:53",
                               "--log", asked], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                    text=True)
    assert dns.stdout.readline().startswith("listening"), "dns double did not start"
    folder = pathlib.Path("/etc/netns") / ns.name
    folder.mkdir(parents=True, exist_ok=True)
    request.addfinalizer(lambda: shutil.rmtree(folder, ignore_errors=True))
    (folder / "resolv.conf").write_text("nameserver 10.79.0.1\n")
    _, url = start_plane_in(lab, ns, tmp_path / "cp", "127.0.0.1:0")
    state = register(ns, url, "quiet-box")
    # CORVANE_STUN_SERVERS is empty (Daemon's environment): none beyond the control plane's.
    d = Direct(tmp_path / "d", state, "-accept-dns=false", ns=ns, lab=lab)
    daemons.append(d)
    # The first discovery on its own TUN asks the STUN server the control plane names (which
    # the double does not know) and nothing else.
    d.wait_event("tunnel.stun.discover_failed")
    names = {line.split()[1] for line in asked.read_text().splitlines()} if asked.exists() else set()
    assert "stun.corvane.test." in names, (names, d.log())
    assert all(n.endswith(".test.") for n in names), names
    assert d.interrupt() == 0, d.log()


def test_direct_mode_answers_dns_over_tcp_at_the_service_address(lab, daemons, tmp_path):
    ns = lab.netns("t")
    _, url = start_plane_in(lab, ns, tmp_path / "cp", "127.0.0.1:0", "--mesh", "--mesh-dns",
                            json.dumps({"search_domains": [ZONE], "resolvers": []}))
    state = register(ns, url, "tcp-box")
    register(ns, url, "other-box")  # 100.64.0.3, a peer in every frame
    d = Direct(tmp_path / "d", state, "-accept-dns=false", ns=ns, lab=lab)
    daemons.append(d)
    d.wait_event("tunnel.dataplane.started")

    def dig(transport):
        return ns.sh("dig", "+time=2", "+tries=1", "+short", transport, "@100.127.53.53",
                     f"other-box.{ZONE}", check=False).strip()
    # Over TCP too, where a truncated answer sends a resolver.
    for transport in ("+notcp", "+tcp"):
        wait_for(lambda: dig(transport) == "100.64.0.3", timeout=30,
                 what=f"an answer at the service address over {transport[1:]}")
    assert d.interrupt() == 0, d.log()
    assert leftovers(ns) == [], leftovers(ns)


def test_two_direct_mode_devices_and_a_lan_behind_one(lab, daemons, tmp_path):
    a, b, lan = lab.netns("a"), lab.netns("b"), lab.netns("l")
    lab.link(a, "10.88.0.1/24", b, "10.88.0.2/24")
    lab.link(b, "10.50.0.1/24", lan, "10.50.0.2/24", if_a="lan0", if_b="eth0")
    lan.ip("route", "add", "default", "via", "10.50.0.1")
    site = tmp_path / "site"
    site.mkdir()
    (site / "hello.txt").write_text("hello from the lan\n")
    (site / "big.bin").write_bytes(os.urandom(4 << 20))
    lab.popen(lan, ["/usr/bin/python3", "-m", "http.server", "--bind", "10.50.0.2", "8080",
                    "--directory", str(site)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    dns_section = {"search_domains": [ZONE], "resolvers": []}
    cp, url = start_plane_in(lab, a, tmp_path / "cp", "10.88.0.1:0", "--mesh",
                             "--keepalive-interval", "5", "--mesh-dns", json.dumps(dns_section))
    # a is 100.64.0.2 and b 100.64.0.3.
    state_a, state_b = register(a, url, "box-a"), register(b, url, "box-b")

    # Each device's own resolver file (`ip netns exec` mounts /etc/netns/<name>/resolv.conf).
    resolv = {}
    try:
        for ns in (a, b):
            folder = pathlib.Path("/etc/netns") / ns.name
            folder.mkdir(parents=True, exist_ok=True)
            (folder / "resolv.conf").write_text("nameserver 192.0.2.53\n")
            resolv[ns.name] = folder / "resolv.conf"
        da = Direct(tmp_path / "a", state_a, ns=a, lab=lab)
        db = Direct(tmp_path / "b", state_b, "-advertise-routes", "10.50.0.0/24",
                    "-connection-log", "stdout", ns=b, lab=lab,
                    stdout_path=tmp_path / "b.stdout",
                    env={"CORVANE_TEST_INTERVALS": "report=1,heartbeat=1"})
        daemons += [da, db]
        for d in (da, db):
            d.wait_event("tunnel.dataplane.started")
        assert "corvane0" in a.ip("-br", "link") and "corvane0" in b.ip("-br", "link")

        assert lab.ping(a, "100.64.0.3", timeout=60), da.log() + db.log() + lab.describe()
        assert lab.ping(b, "100.64.0.2", timeout=20)

        def dig(ns, server, name):
            out = ns.sh("dig", "+time=3", "+tries=1", "+short", f"@{server}", name, check=False)
            return out.strip()
        # The other's DNS server across the tunnel, the own one on its overlay address and on
        # the service address.
        wait_for(lambda: dig(a, "100.64.0.3", f"box-a.{ZONE}") == "100.64.0.2", timeout=30,
                 what="b's DNS server answering a")
        assert dig(b, "100.64.0.3", f"box-a.{ZONE}") == "100.64.0.2"
        # a's own listeners start on their own: wait for them as for b's.
        wait_for(lambda: dig(a, "100.64.0.2", f"box-b.{ZONE}") == "100.64.0.3", timeout=30,
                 what="a's DNS server on its overlay address")
        wait_for(lambda: dig(a, "100.127.53.53", f"box-b.{ZONE}") == "100.64.0.3", timeout=30,
                 what="a's DNS server on the service address")
        # Only the overlay's addresses are answered: not the underlay's.
        assert dig(a, "10.88.0.1", f"box-b.{ZONE}") == "" or "timed out" in dig(
            a, "10.88.0.1", f"box-b.{ZONE}")
        # The system resolver points at the overlay while direct mode runs.
        for name, path in resolv.items():
            text = path.read_text()
            assert "nameserver 100.127.53.53" in text and ZONE in text, text

        # b forwards into the LAN it advertises; a reaches the web server through it.
        assert b.sh("sysctl", "-n", "net.ipv4.ip_forward").strip() == "1"
        assert a.sh("sysctl", "-n", "net.ipv4.ip_forward").strip() == "0"

        def fetched():
            r = subprocess.run(["ip", "netns", "exec", a.name, "curl", "-s", "--max-time", "5",
                                "http://10.50.0.2:8080/hello.txt"], capture_output=True, text=True,
                               timeout=20)
            return r.stdout == "hello from the lan\n"
        wait_for(fetched, timeout=60, what="curl from a to the web server on b's LAN")

        # b's connection log has the connection it forwarded, a client of its gateway.
        def logged():
            lines = [json.loads(l) for l in (tmp_path / "b.stdout").read_text().splitlines()]
            return [l for l in lines if l["connection"]["resource_ip"] == "10.50.0.2"]
        line = wait_for(logged, timeout=30, what="b's connection log line")[0]
        assert line["connection"]["direction"] == "inbound", line
        assert line["connection"]["client_overlay_ip"] == "100.64.0.2", line
        assert line["device"]["hostname"] == "box-a", line
        assert line["reported_by"] == {"id": state_b["device_id"], "hostname": "box-b",
                                       "role": "gateway"}, line

        # b's network reports carry what it forwarded: 4 MiB sent to a within a report interval.
        path = f"/api/v1/device-agent/devices/{state_b['device_id']}/network"

        def forwarded_reports():
            return [r["json"] for r in control_requests(a, cp.control, path)
                    if r["json"].get("throughput_tx_kbps", 0) > 0]
        a.sh("curl", "-s", "--max-time", "20", "-o", "/dev/null", "http://10.50.0.2:8080/big.bin")
        reports = wait_for(forwarded_reports, timeout=30, what="a report with b's throughput")
        assert all("throughput_rx_kbps" in r for r in reports), reports
        path_a = f"/api/v1/device-agent/devices/{state_a['device_id']}/network"
        assert all("throughput_tx_kbps" not in r["json"]
                   for r in control_requests(a, cp.control, path_a))

        # b becomes the exit node for a: its own nftables table admits and masquerades a's
        # overlay address and keeps it out of the protected LAN. a is no peer of its own, so
        # the same assignment is invalid there and installs nothing.
        control_post(a, cp.control, "/control/mesh", {"extra": {"exit_node": {
            "network_id": "net-1", "protected_prefixes": ["10.50.0.0/24"],
            "client_device_ids": [state_a["device_id"]]}}})

        def exit_table():
            return b.sh("nft", "list", "table", "ip", "corvane_exit", check=False)
        wait_for(lambda: "masquerade" in exit_table(), timeout=30, what="b's exit-node table")
        assert "100.64.0.2" in exit_table() and "10.50.0.0/24" in exit_table(), exit_table()
        da.wait_event("exit_node.assignment.invalid")
        assert "corvane_exit" not in a.sh("nft", "list", "tables", check=False)
        beat = f"/api/v1/device-agent/devices/{state_b['device_id']}/exit-node/heartbeat"
        # A heartbeat sent before the firewall was in place says not ready; a later one must.
        wait_for(lambda: any(r["json"] == {"ready": True, "active_sessions": 1}
                             for r in control_requests(a, cp.control, beat)), timeout=30,
                 what="b's exit-node heartbeat, ready with one session")

        for ns, d in ((a, da), (b, db)):
            assert d.interrupt() == 0, d.log()
            assert d.events("managed.orchestration.started")
            assert leftovers(ns) == [], d.log()
            assert ns.sh("sysctl", "-n", "net.ipv4.ip_forward").strip() == "0"
        for path in resolv.values():
            assert path.read_text() == "nameserver 192.0.2.53\n"
    finally:
        for path in resolv.values():
            shutil.rmtree(path.parent, ignore_errors=True)



def test_a_router_of_an_ipv6_prefix_forwards_ipv6_to_its_lan(lab, daemons, tmp_path):
    """Over IPv6 end to end: the double gives the devices overlay IPv6 addresses; b, in direct
    mode, advertises an IPv6 LAN only, and a user-space device a reaches a web server on it
    through b (curl through a's HTTP proxy: a's stack sends from its overlay IPv6 address)."""
    a, b, lan = lab.netns("a"), lab.netns("b"), lab.netns("l")
    lab.link(a, "10.88.0.1/24", b, "10.88.0.2/24")
    lab.link(b, "fd50::1/64", lan, "fd50::2/64", if_a="lan0", if_b="eth0")
    lan.ip("-6", "route", "add", "default", "via", "fd50::1")
    site = tmp_path / "site"
    site.mkdir()
    (site / "hello.txt").write_text("hello over ipv6\n")
    lab.popen(lan, ["/usr/bin/python3", "-m", "http.server", "--bind", "fd50::2", "8080",
                    "--directory", str(site)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    cp, url = start_plane_in(lab, a, tmp_path / "cp", "10.88.0.1:0", "--mesh",
                             "--keepalive-interval", "5", "--mesh-ipv6", "fd7a:115c:a1e0::/48")
    # b is 100.64.0.2 and fd7a:115c:a1e0::2, a 100.64.0.3 and fd7a:115c:a1e0::3.
    db = Direct(tmp_path / "b", register(b, url, "box-b"), "-accept-dns=false",
                "-advertise-routes", "fd50::/64", ns=b, lab=lab,
                env={"CORVANE_TEST_INTERVALS": "report=1,heartbeat=1"})
    daemons.append(db)
    db.wait_event("tunnel.dataplane.started")
    assert b.sh("sysctl", "-n", "net.ipv6.conf.all.forwarding").strip() == "1"
    da = Daemon(tmp_path / "a", "-tun", "off", "-http-proxy", "127.0.0.1:9999", ns=a, lab=lab,
                env={"CORVANE_AUTH_KEY": AUTH_KEY, "CORVANE_LOGIN_SERVER": url,
                     "CORVANE_INSECURE_HTTP": "1", "CORVANE_HOSTNAME": "box-a"})
    daemons.append(da)
    da.wait_event("tunnel.dataplane.started")

    def fetched():
        r = subprocess.run(["ip", "netns", "exec", a.name, "curl", "-s", "--max-time", "5", "-x",
                            "http://127.0.0.1:9999", "http://[fd50::2]:8080/hello.txt"],
                           capture_output=True, text=True, timeout=20)
        return r.stdout == "hello over ipv6\n"
    wait_for(fetched, timeout=60, what="curl from a to the web server on b's IPv6 LAN")
    assert da.terminate() == 0, da.log()
    assert db.interrupt() == 0, db.log()
    assert leftovers(b) == [], db.log()
    assert b.sh("sysctl", "-n", "net.ipv6.conf.all.forwarding").strip() == "0"
