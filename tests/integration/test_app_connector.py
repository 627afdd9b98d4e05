"""The app connector of corvane-sdwan in user-space mode: b's frames name it a connector for
*.app.test with the translation pool 100.96.0.0/24 (routed to b at a). b keeps its learned
routes and translations in domain_routes.json and address_translations.json for its own device:
the translations file is written at once when the pool arrives and the first network report
carries an empty "domain_routes"; after a restart both files load again, the report carries the
route under its virtual address, and a, through its proxy, reaches the real server at
203.0.113.7 under 100.96.0.1 (b's forwarder mapping it back); files another device wrote are
skipped; logout deletes them. Through b's DNS service, a's query for a connector name gets the
virtual address with a TTL of at most 60 s while b's own queries get the real one, AAAA gets an
empty answer, and a full pool fails the query with one warning. A peer reaches the address a
name under a resource resolved to, and not one resolved for a name under no resource."""

import datetime
import json
import os
import stat
import subprocess

import pytest

from test_daemon import (DNS_SERVER, Daemon, daemons, device_requests, mesh_pair,  # noqa: F401
                         sees_online, start_plane_in, wait_for)
from test_direct import Direct, control_requests, leftovers, register

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root for network namespaces")

CONNECTOR = {"connector_domains": ["*.app.test"],
             "connector_translation_prefix": "100.96.0.0/24"}


def now_text():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def translations(owner):
    return json.dumps({"version": 1, "owner": owner, "pool": "100.96.0.0/24", "retired": "",
                       "next": 1, "mappings": [{"real": "203.0.113.7", "virtual": "100.96.0.1",
                                                "last_used": now_text()}],
                       "released": []}, separators=(",", ":"))


def learned(owner):
    return json.dumps({"version": 2, "owner": owner, "entries": [
        {"domain": "*.app.test", "addr": "203.0.113.7", "last_seen": now_text(),
         "name": "shop.app.test"}]}, separators=(",", ":"))


def domain_route_reports(a, db):
    return [r["domain_routes"] for r in device_requests(a, db, "network") if "domain_routes" in r]


def fetch(ns, url):
    r = subprocess.run(["ip", "netns", "exec", ns.name, "curl", "-s", "--max-time", "5", "-x",
                        "http://127.0.0.1:9999", url], capture_output=True, text=True,
                       timeout=20)
    return r.stdout


def restart(lab, tmp_path, daemons, ns, tag):
    d = Daemon(tmp_path / "box-b", "-tun", "off", ns=ns, lab=lab, tag=tag,
               env={"CORVANE_INSECURE_HTTP": "1"})
    daemons.append(d)
    d.wait_event("managed.orchestration.started")
    return d


def test_translations_follow_the_device_and_the_forwarder_maps_them_back(lab, daemons,
                                                                        tmp_path):
    a, b, da, db = mesh_pair(
        lab, tmp_path, daemons, "-tun", "off", a_flags=("-http-proxy", "127.0.0.1:9999"),
        plane_flags=("--mesh-route", "box-b=100.96.0.0/24",
                     "--mesh-self", "box-b=" + json.dumps(CONNECTOR)))
    b.ip("addr", "add", "203.0.113.7/32", "dev", "lo")
    site = tmp_path / "site"
    site.mkdir()
    (site / "hello.txt").write_text("hello from the app\n")
    lab.popen(b, ["/usr/bin/python3", "-m", "http.server", "--bind", "203.0.113.7", "8080",
                  "--directory", str(site)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for d in (da, db):
        d.wait_event("managed.auto_enroll.succeeded")
    device_id = json.loads((db.state_dir / "state.json").read_text())["device_id"]
    snap = db.state_dir / "address_translations.json"

    # The pool's arrival is a translation change: the file is written for this device at once.
    def written():
        return snap.exists() and json.loads(snap.read_text())["pool"] == "100.96.0.0/24"
    wait_for(written, timeout=60, what="address_translations.json with the pool")
    doc = json.loads(snap.read_text())
    assert doc["owner"] == device_id and doc["mappings"] == [], doc
    assert stat.S_IMODE(snap.stat().st_mode) == 0o600
    wait_for(lambda: sees_online(da, "box-b"), timeout=60, what="a lists b online")
    # Nothing learned yet: the first report of the generation says so.
    wait_for(lambda: domain_route_reports(a, db), timeout=60, what="a report with domain routes")
    assert domain_route_reports(a, db)[0] == []
    # No mapping yet: the virtual address leads nowhere.
    assert fetch(a, "http://100.96.0.1:8080/hello.txt") != "hello from the app\n"

    # A restart with the device's own files restores the learned route and its mapping; the
    # network report carries the route under its virtual address.
    assert db.terminate() == 0, db.log()
    snap.write_text(translations(device_id))
    snap.chmod(0o600)
    routes_file = db.state_dir / "domain_routes.json"
    routes_file.write_text(learned(device_id))
    routes_file.chmod(0o600)
    db = restart(lab, tmp_path, daemons, b, "d2")
    restored = db.wait_event("appc.snapshot.restored", count=2)
    assert any("file=address_translations.json entries=1" in l for l in restored), restored
    assert any("file=domain_routes.json entries=1" in l for l in restored), restored
    want = [{"domain": "*.app.test", "prefixes": ["100.96.0.1/32"]}]
    wait_for(lambda: want in domain_route_reports(a, db), timeout=60,
             what=f"a report with {want}: {domain_route_reports(a, db)}")
    wait_for(lambda: sees_online(da, "box-b"), timeout=60, what="a lists b online again")
    wait_for(lambda: fetch(a, "http://100.96.0.1:8080/hello.txt") == "hello from the app\n",
             timeout=60, what="a reaches 203.0.113.7 under 100.96.0.1 through b")

    # Another device's file is skipped and stays until this device saves its own.
    assert db.terminate() == 0, db.log()
    snap.write_text(translations("another-device"))
    routes_file.write_text(learned("another-device"))
    db = restart(lab, tmp_path, daemons, b, "d3")
    lines = db.wait_event("appc.snapshot.skipped", count=2)
    assert all("reason=other_device" in l for l in lines), lines
    assert any("file=address_translations.json" in l for l in lines), lines
    assert any("file=domain_routes.json" in l for l in lines), lines
    wait_for(lambda: json.loads(snap.read_text())["owner"] == device_id, timeout=60,
             what="the file rewritten for this device")
    assert json.loads(snap.read_text())["mappings"] == []

    # Logout deletes the files.
    status, _ = db.api("POST", "/v1/managed/logout", {})
    assert status == 200, db.log()
    assert not snap.exists()
    assert not (db.state_dir / "domain_routes.json").exists()
    assert db.terminate() == 0, db.log()


DNS_QUERY = DNS_SERVER.parent / "dns_query.py"
UPSTREAM = "10.53.0.9"


def peer_query(ns, name, qtype="A", server="100.64.0.3:53"):
    """Asks b's DNS service from a over the tunnel: DNS over TCP through a's HTTP proxy."""
    r = subprocess.run(["ip", "netns", "exec", ns.name, "/usr/bin/python3", DNS_QUERY,
                        "--server", server, "--proxy", "127.0.0.1:9999", name, qtype],
                       capture_output=True, text=True, timeout=30)
    return json.loads(r.stdout) if r.stdout.strip() else {"error": r.stderr}


def connector_pair(lab, daemons, tmp_path, connector, records):
    """a and b as above, b a connector for `connector` whose upstream (the network map's
    resolver, served in b's namespace) knows `records`; b's own proxy (on 9998) may go direct."""
    a, b, da, db = mesh_pair(
        lab, tmp_path, daemons, "-tun", "off", a_flags=("-http-proxy", "127.0.0.1:9999"),
        b_flags=("-http-proxy", "127.0.0.1:9998", "-proxy-direct", "on"),
        plane_flags=("--mesh-route", "box-b=100.96.0.0/24",
                     "--mesh-self", "box-b=" + json.dumps(connector),
                     "--mesh-dns", json.dumps({"resolvers": [UPSTREAM]})))
    b.ip("addr", "add", f"{UPSTREAM}/32", "dev", "lo")
    a_records = [x for n, v in records.items() for x in ("--a", f"{n}={v}")]
    up = lab.popen(b, ["/usr/bin/python3", DNS_SERVER, "--listen", f"{UPSTREAM}:53",
                       "--ttl", "300", *a_records],
                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert up.stdout.readline().startswith("listening"), "dns double did not start"
    for d in (da, db):
        d.wait_event("managed.auto_enroll.succeeded")
    wait_for(lambda: sees_online(da, "box-b"), timeout=60, what="a lists b online")
    return a, b, da, db


def test_peers_get_virtual_addresses_and_this_device_the_real_ones(lab, daemons, tmp_path):
    a, b, da, db = connector_pair(lab, daemons, tmp_path, CONNECTOR,
                                  {"shop.app.test": "203.0.113.7", "www.other.test": "192.0.2.5"})
    b.ip("addr", "add", "203.0.113.7/32", "dev", "lo")
    site = tmp_path / "site"
    site.mkdir()
    (site / "hello.txt").write_text("hello from the app\n")
    lab.popen(b, ["/usr/bin/python3", "-m", "http.server", "--bind", "203.0.113.7", "8080",
                  "--directory", str(site)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    # The peer's answer carries the virtual address, with a TTL of at most 60 s (the upstream
    # gave 300).
    got = wait_for(lambda: (lambda r: r if r.get("answers") else None)(
        peer_query(a, "shop.app.test")), timeout=60, what="a's answer for shop.app.test")
    assert got["rcode"] == 0 and len(got["answers"]) == 1, got
    rtype, ttl, addr = got["answers"][0]
    assert (rtype, addr) == ("A", "100.96.0.1") and 0 < ttl <= 60, got
    # A name outside the connector's domains is passed through as it is.
    got = peer_query(a, "www.other.test")
    assert [g[0::2] for g in got["answers"]] == [["A", "192.0.2.5"]], got
    assert got["answers"][0][1] > 60, got
    # Connector domains never get IPv6 addresses: an empty NOERROR answer.
    got = peer_query(a, "shop.app.test", "AAAA")
    assert got["rcode"] == 0 and got["answers"] == [], got
    # The peer reaches the server under the virtual address.
    wait_for(lambda: fetch(a, "http://100.96.0.1:8080/hello.txt") == "hello from the app\n",
             timeout=60, what="a reaches 203.0.113.7 under 100.96.0.1 through b")
    # This device's own queries (its proxy's resolver) get the real address: b's proxy
    # reaches the server, which listens on 203.0.113.7 only.
    r = subprocess.run(["ip", "netns", "exec", b.name, "curl", "-s", "--max-time", "5", "-x",
                        "http://127.0.0.1:9998", "-w", "\n%{http_code}",
                        "http://shop.app.test:8080/hello.txt"],
                       capture_output=True, text=True, timeout=20)
    assert r.stdout == "hello from the app\n\n200", (r.stdout, r.stderr)
    # The learned route reaches the network report under its virtual address.
    want = [{"domain": "*.app.test", "prefixes": ["100.96.0.1/32"]}]
    wait_for(lambda: want in domain_route_reports(a, db), timeout=60,
             what=f"a report with {want}: {domain_route_reports(a, db)}")


def test_an_exhausted_pool_fails_the_query_and_warns_once(lab, daemons, tmp_path):
    names = {f"n{i}.app.test": f"203.0.113.{10 + i}" for i in range(1, 6)}
    a, b, da, db = connector_pair(lab, daemons, tmp_path,
                                  {"connector_domains": ["*.app.test"],
                                   "connector_translation_prefix": "100.96.0.0/30"}, names)
    wait_for(lambda: peer_query(a, "n1.app.test").get("answers"), timeout=60,
             what="a's first answer")
    got = [peer_query(a, f"n{i}.app.test") for i in (1, 2, 3)]
    assert [g["answers"][0][2] for g in got] == ["100.96.0.1", "100.96.0.2", "100.96.0.3"], got
    # The fourth and fifth names find the pool full: SERVFAIL, and one warning.
    for i in (4, 5):
        got = peer_query(a, f"n{i}.app.test")
        assert got["rcode"] == 2 and got["answers"] == [], got
    assert len(db.events("appc.translation_pool.unavailable")) == 1, db.log()
    # The three mapped names keep their addresses.
    assert peer_query(a, "n2.app.test")["answers"][0][2] == "100.96.0.2"


def test_a_peer_reaches_only_what_it_resolved_under_a_resource(lab, daemons, tmp_path):
    # b's filter lets peers reach b itself; resource r1 (*.app.test) names no address of its
    # own, so its addresses are reached only through grants for what a peer resolved.
    connector = {"connector_domains": ["*.app.test", "*.other.test"],
                 "connector_translation_prefix": "100.96.0.0/24",
                 "resources": [{"id": "r1", "name": "shop", "type": "dns",
                                "address": "*.app.test"}],
                 "packet_filter": [
                     {"src_ips": ["100.64.0.0/10"], "dst_ports": [{"net": "100.64.0.3/32",
                                                                   "ports": "*"}]},
                     {"src_ips": ["100.64.0.0/10"], "dst_ports": [
                         {"net": "192.0.2.254/32", "ports": "8080", "resource_id": "r1"}]}]}
    a, b, da, db = connector_pair(lab, daemons, tmp_path, connector,
                                  {"shop.app.test": "203.0.113.7", "x.other.test": "203.0.113.8"})
    site = tmp_path / "site"
    site.mkdir()
    (site / "hello.txt").write_text("hello from the app\n")
    for addr in ("203.0.113.7", "203.0.113.8"):
        b.ip("addr", "add", f"{addr}/32", "dev", "lo")
        lab.popen(b, ["/usr/bin/python3", "-m", "http.server", "--bind", addr, "8080",
                      "--directory", str(site)], stdout=subprocess.DEVNULL,
                  stderr=subprocess.DEVNULL)

    # A name under no resource: translated, but not reachable.
    got = wait_for(lambda: (lambda r: r if r.get("answers") else None)(
        peer_query(a, "x.other.test")), timeout=60, what="a's answer for x.other.test")
    assert got["answers"][0][2] == "100.96.0.1", got
    assert fetch(a, "http://100.96.0.1:8080/hello.txt") != "hello from the app\n"
    # The resource's name: its answer grants a the resolved address.
    got = peer_query(a, "shop.app.test")
    assert got["answers"][0][2] == "100.96.0.2", got
    wait_for(lambda: fetch(a, "http://100.96.0.2:8080/hello.txt") == "hello from the app\n",
             timeout=30, what="a reaches the address it resolved under r1")
    assert fetch(a, "http://100.96.0.1:8080/hello.txt") != "hello from the app\n"


# ---- direct mode: the connector on its own TUN ----

def dig_answers(ns, server, name):
    """(TTL, address) of each A record dig gets from server for name."""
    out = ns.sh("dig", "+time=3", "+tries=1", "+noall", "+answer", f"@{server}", name, "A",
                check=False)
    return [(int(f[1]), f[4]) for f in (l.split() for l in out.splitlines())
            if len(f) == 5 and f[3] == "A"]


def direct_curl(ns, url):
    r = subprocess.run(["ip", "netns", "exec", ns.name, "curl", "-s", "--max-time", "3", url],
                       capture_output=True, text=True, timeout=20)
    return r.stdout


def translation_table(ns):
    return ns.sh("nft", "list", "table", "ip", "corvane_appc", check=False)


def test_direct_mode_connector_forwards_what_a_peer_resolved(lab, daemons, tmp_path):
    """b runs direct mode on its own TUN as the connector for *.app.test (pool 100.96.0.0/24,
    routed to b at the others); its upstream resolver and the server at 203.0.113.7 live on a
    LAN behind it (l), which has no route back to the overlay. a resolves shop.app.test
    through b, gets 100.96.0.1 and reaches the server under it; c, which never resolved the
    name, is blocked, and b's next traffic report carries the blocked flow under the real
    address, name and resource; the network report carries the route under its virtual
    address and both snapshot files are written for b. Killed and started again, b restores
    both and puts its table back whole (the mapping restored, a stale entry gone), and removes
    it at the end."""
    a, b, c, lan = lab.netns("a"), lab.netns("b"), lab.netns("c"), lab.netns("l")
    lab.link(a, "10.88.0.1/24", b, "10.88.0.2/24")
    lab.link(c, "10.87.0.1/24", b, "10.87.0.2/24", if_b="veth1")
    lab.link(b, "10.50.0.1/24", lan, "10.50.0.2/24", if_a="lan0", if_b="eth0")
    c.ip("route", "add", "default", "via", "10.87.0.2")
    lan.ip("route", "add", "default", "via", "10.50.0.1")
    lan.ip("addr", "add", "203.0.113.7/32", "dev", "lo")
    b.ip("route", "add", "203.0.113.7/32", "via", "10.50.0.2")
    site = tmp_path / "site"
    site.mkdir()
    (site / "hello.txt").write_text("hello from the app\n")
    lab.popen(lan, ["/usr/bin/python3", "-m", "http.server", "--bind", "203.0.113.7", "8080",
                    "--directory", str(site)], stdout=subprocess.DEVNULL,
              stderr=subprocess.DEVNULL)
    up = lab.popen(lan, ["/usr/bin/python3", DNS_SERVER, "--listen", "10.50.0.2:53",
                         "--a", "shop.app.test=203.0.113.7"],
                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert up.stdout.readline().startswith("listening"), "dns double did not start"

    # b's filter lets peers reach b itself; resource r1 (*.app.test) names no address of its
    # own, so its addresses are reached only through grants for what a peer resolved.
    connector = {"connector_domains": ["*.app.test"],
                 "connector_translation_prefix": "100.96.0.0/24",
                 "resources": [{"id": "r1", "name": "shop", "type": "dns",
                                "address": "*.app.test"}],
                 "packet_filter": [
                     {"src_ips": ["100.64.0.0/10"], "dst_ports": [{"net": "100.64.0.3/32",
                                                                   "ports": "*"}]},
                     {"src_ips": ["100.64.0.0/10"], "dst_ports": [
                         {"net": "192.0.2.254/32", "ports": "8080", "resource_id": "r1"}]}]}
    cp, url = start_plane_in(lab, b, tmp_path / "cp", "10.88.0.2:0", "--mesh",
                             "--keepalive-interval", "5",
                             "--mesh-route", "box-b=100.96.0.0/24",
                             "--mesh-self", "box-b=" + json.dumps(connector),
                             "--mesh-dns", json.dumps({"resolvers": ["10.50.0.2"]}))
    # a is 100.64.0.2, b 100.64.0.3 and c 100.64.0.4.
    states = {ns.name: register(ns, url, name) for ns, name in
              ((a, "box-a"), (b, "box-b"), (c, "box-c"))}
    intervals = {"CORVANE_TEST_INTERVALS": "report=1,traffic=2"}

    def start_b(tag):
        d = Direct(tmp_path / "b", states[b.name], "-accept-dns=false", ns=b, lab=lab,
                   env=intervals, tag=tag)
        daemons.append(d)
        d.wait_event("tunnel.dataplane.started")
        return d
    da = Direct(tmp_path / "a", states[a.name], "-accept-dns=false", ns=a, lab=lab)
    dc = Direct(tmp_path / "c", states[c.name], "-accept-dns=false", ns=c, lab=lab)
    daemons += [da, dc]
    db = start_b("b1")
    for d in (da, dc):
        d.wait_event("tunnel.dataplane.started")
    assert lab.ping(a, "100.64.0.3", timeout=60), da.log() + db.log()
    assert lab.ping(c, "100.64.0.3", timeout=30), dc.log() + db.log()

    # a's query through the tunnel gets the virtual address with a TTL of at most 60 s; b's
    # own query gets the real one.
    got = wait_for(lambda: dig_answers(a, "100.64.0.3", "shop.app.test"), timeout=30,
                   what="b's answer to a for shop.app.test")
    assert [addr for _, addr in got] == ["100.96.0.1"] and 0 < got[0][0] <= 60, got
    assert [addr for _, addr in dig_answers(b, "100.127.53.53", "shop.app.test")] == [
        "203.0.113.7"]
    # a's TCP connection reaches the server under the virtual address.
    wait_for(lambda: direct_curl(a, "http://100.96.0.1:8080/hello.txt") ==
             "hello from the app\n", timeout=30,
             what="a reaches 203.0.113.7 under 100.96.0.1 through b")
    assert "100.96.0.1 : 203.0.113.7" in translation_table(b), translation_table(b)

    # c never resolved the name: blocked, and the blocked flow reaches the traffic report
    # under the real address, the learned name and the resource.
    assert direct_curl(c, "http://100.96.0.1:8080/hello.txt") == ""
    path = f"/api/v1/device-agent/devices/{states[b.name]['device_id']}/traffic"

    def blocked_rows():
        return [e for r in control_requests(b, cp.control, path)
                for e in (r["json"].get("connection_events") or [])
                if e.get("status") == "BLOCKED" and e.get("remote_addr") == "100.64.0.4"]
    row = wait_for(blocked_rows, timeout=30, what="c's blocked flow in b's traffic report")[0]
    assert (row["direction"], row["protocol"], row["local_addr"], row["local_port"],
            row.get("domain"), row.get("resource_id")) == (
        "inbound", "tcp", "203.0.113.7", 8080, "shop.app.test", "r1"), row

    # The learned route reaches the network report under its virtual address, and the
    # periodic save (every 60 s) writes both files for this device.
    want = [{"domain": "*.app.test", "prefixes": ["100.96.0.1/32"]}]
    network = f"/api/v1/device-agent/devices/{states[b.name]['device_id']}/network"
    wait_for(lambda: any(r["json"].get("domain_routes") == want
                         for r in control_requests(b, cp.control, network)),
             timeout=30, what=f"a network report of b with {want}")
    files = [db.state_folder / n for n in ("domain_routes.json", "address_translations.json")]
    wait_for(lambda: all(f.exists() and json.loads(f.read_text())["owner"] ==
                         states[b.name]["device_id"] for f in files),
             timeout=90, what="both snapshot files written for b")
    assert [stat.S_IMODE(f.stat().st_mode) for f in files] == [0o600, 0o600]

    # Killed with its table in place, which then gains a stale entry: the next start replaces
    # the table whole, the learned route and mapping restored from their files, and a reaches
    # the server again under the same virtual address once it has resolved the name there.
    db.kill()
    b.sh("nft", "add", "element", "ip", "corvane_appc", "translations",
         "{ 100.96.0.9 : 192.0.2.99 }")
    db = start_b("b2")
    restored = db.events("appc.snapshot.restored")
    assert any("file=address_translations.json entries=1" in l for l in restored), db.log()
    assert any("file=domain_routes.json entries=1" in l for l in restored), db.log()
    table = translation_table(b)
    assert "100.96.0.1 : 203.0.113.7" in table and "100.96.0.9" not in table, table
    got = wait_for(lambda: dig_answers(a, "100.64.0.3", "shop.app.test"), timeout=60,
                   what="b's answer to a after the restart")
    assert [addr for _, addr in got] == ["100.96.0.1"], got
    wait_for(lambda: direct_curl(a, "http://100.96.0.1:8080/hello.txt") ==
             "hello from the app\n", timeout=60, what="a reaches the server after b's restart")

    up.stdin.close()
    for ns, d in ((b, db), (a, da), (c, dc)):
        assert d.interrupt() == 0, d.log()
        assert leftovers(ns) == [], d.log()
