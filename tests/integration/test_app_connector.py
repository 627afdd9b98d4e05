"""The app connector of corvane-sdwan in user-space mode, without DNS: b's frames name it a
connector for *.app.test with the translation pool 100.96.0.0/24 (routed to b at a). b keeps
its learned routes and translations in domain_routes.json and address_translations.json for
its own device: the translations file is written at once when the pool arrives and the first
network report carries an empty "domain_routes"; after a restart both files load again, the
report carries the route under its virtual address, and a, through its proxy, reaches the real
server at 203.0.113.7 under 100.96.0.1 (b's forwarder mapping it back); files another device
wrote are skipped; logout deletes them."""

import datetime
import json
import os
import stat
import subprocess

import pytest

from test_daemon import (Daemon, daemons, device_requests, mesh_pair, sees_online,  # noqa: F401
                         wait_for)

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
