"""Packet filter, flow statistics and access recording between two engines in two
namespaces: b admits only TCP 22 from a; connections b opens itself still get their replies;
the harvests show b's blocked flow, the traffic window and a's connection events as its
observer heard them (established, closed at the sweep, failed for the unanswered SYN); a's
locked access target records one attempt per destination and port and raises its challenge
once; a resolved grant on b opens one host for its lifetime and closes after it."""

import json
import subprocess
import time

from test_tunnel_engine import EngineNode, engine_config, peer
from wgnet import keypair, wait_until

A, B = "100.64.0.1", "100.64.0.2"


def nc_ok(ns, addr, port, wait=2):
    """Whether a TCP connection from ns to addr:port completes (nc -z)."""
    r = subprocess.run(["ip", "netns", "exec", ns.name, "nc", "-z", "-w", str(wait), addr, str(port)],
                       capture_output=True, timeout=wait + 10)
    return r.returncode == 0


def write_json(lab, name, value):
    path = lab.workdir / name
    path.write_text(json.dumps(value))
    return path


def harvest(node):
    return json.loads(node.cmd("harvest"))


def test_filter_statistics_and_access(lab):
    a, b = lab.netns("a"), lab.netns("b")
    lab.link(a, "10.99.0.1/24", b, "10.99.0.2/24")
    ka, kb = keypair(), keypair()
    node_a = EngineNode(lab, a, engine_config(ka[0], A + "/10", [
        peer("b", kb[1], B, [B + "/32"], "10.99.0.2:51820")]), "engine", ["--manual-clock"])
    node_b = EngineNode(lab, b, engine_config(kb[0], B + "/10", [
        peer("a", ka[1], A, [A + "/32"], "10.99.0.1:51820")]), "engine", ["--manual-clock"])
    for port in (22, 80, 8080):
        lab.popen(b, ["nc", "-l", "-k", str(port)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    lab.popen(a, ["nc", "-l", "-k", "9000"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    rules = [{"srcIPs": [A], "dstPorts": [
        {"net": B, "ports": "22", "proto": "tcp"},
        {"resourceId": "app", "net": "10.200.0.0/24", "ports": "8080", "proto": "tcp"}]}]
    assert node_b.cmd(f"filter {write_json(lab, 'rules.json', rules)}") == "ok"
    lock = [{"resourceId": "db", "reason": "mfa_required", "prefix": B + "/32", "port": 0}]
    assert node_a.cmd(f"access {write_json(lab, 'targets.json', lock)}") == "ok"
    challenge = [{"resourceId": "db", "resourceName": "DB", "routePrefix": B + "/32", "reason": "mfa_required"}]
    assert node_a.cmd(f"challenges {write_json(lab, 'challenges.json', challenge)}") == "ok"
    node_a.wait_event("state connected")
    node_b.wait_event("state connected")

    # b pings a: b's own echo requests make the replies return traffic.
    assert lab.ping(b, A, timeout=30), "a:\n" + node_a.tail(120) + "\nb:\n" + node_b.tail(120)
    for n in (node_a, node_b):
        harvest(n)  # start the windows and logs from here

    assert nc_ok(a, B, 22), node_b.tail()
    assert nc_ok(a, B, 22)
    assert not nc_ok(a, B, 80), "port 80 must be filtered"
    assert nc_ok(b, A, 9000), "replies to b's own connection must pass its filter"

    hb = harvest(node_b)
    blocked = [x for x in hb["blocked"] if x["dst"] == f"{B}:80"]
    assert len(blocked) == 1, hb["blocked"]
    assert blocked[0]["src"].startswith(A + ":") and blocked[0]["proto"] == 6
    assert blocked[0]["packets"] >= 1 and blocked[0]["peer"] == ka[1].hex()
    assert not [x for x in hb["blocked"] if x["dst"].endswith(":22")], hb["blocked"]
    assert [o for o in hb["observed"] if o["kind"] == "blocked" and o["record"]["dst"] == f"{B}:80"]

    # a's side: two connections to 22 and the SYN to 80 that b never answered.
    ha = harvest(node_a)
    assert ha["window"]["tx"] > 0 and ha["window"]["rx"] > 0, ha["window"]
    assert ha["window"]["sessions"] >= 3, ha["window"]
    established = [o["record"] for o in ha["observed"] if o["kind"] == "established"]
    to22 = [e for e in established if e["remote"] == f"{B}:22"]
    assert len(to22) == 2 and all(e["direction"] == "outbound" for e in to22), established
    assert not [e for e in established if e["remote"] == f"{B}:80"], established

    # One attempt row per (resource, destination, port), each announced once; one challenge.
    rows = {(x["resource"], x["dst"]) for x in ha["attempts"]}
    assert len(rows) == len(ha["attempts"]), ha["attempts"]
    to_ssh = [x for x in ha["attempts"] if x["dst"] == f"{B}:22"]
    assert len(to_ssh) == 1 and to_ssh[0]["packets"] >= 4 and to_ssh[0]["reason"] == "mfa_required", to_ssh
    assert [x for x in ha["attempts"] if x["dst"] == f"{B}:80"]
    # Each row was announced once, when it was made; the node takes its observations after the
    # rows, so a row a late packet made in between is announced now and listed next time.
    announced = [o["record"]["id"] for o in ha["observed"] if o["kind"] == "attempt"]
    assert len(announced) == len(set(announced)), announced
    assert {x["id"] for x in ha["attempts"]} <= set(announced), (announced, ha["attempts"])
    assert [e for e in node_a.events if e.startswith("challenge ")] == ["challenge db mfa_required"]

    # The sweep after every flow went idle: closed events for both connections to 22 (not
    # failed) and a failed one for the SYN to 80.
    assert node_a.cmd("advance 100") == "ok"
    assert node_a.cmd("sweep").startswith("ok ")
    ha = harvest(node_a)
    closed = {e["remote"]: e for e in ha["events"] if e["remote"].endswith((":22", ":80"))}
    events22 = [e for e in ha["events"] if e["remote"] == f"{B}:22"]
    assert len(events22) == 2 and not any(e["failed"] for e in events22), ha["events"]
    assert closed[f"{B}:80"]["failed"] and closed[f"{B}:80"]["direction"] == "outbound", ha["events"]
    assert all(e["ended"] and e["peer"] == kb[1].hex() for e in ha["events"]), ha["events"]
    heard = [o["record"] for o in ha["observed"] if o["kind"] == "closed"]
    assert sorted(e["id"] for e in heard) == sorted(e["id"] for e in ha["events"]), heard

    # A resolved grant opens b to a for the resource's port on one host, for 60 s.
    assert not nc_ok(a, B, 8080)
    assert node_b.cmd(f"grant {A} {B} app") == "ok"
    assert nc_ok(a, B, 8080), node_b.tail()
    assert node_b.cmd("advance 59") == "ok"
    assert nc_ok(a, B, 8080)
    assert node_b.cmd("advance 1") == "ok"
    assert not nc_ok(a, B, 8080), "the grant must close after 60 s"
    assert nc_ok(a, B, 22)

    node_a.stop()
    node_b.stop()
    node_a.wait_event("stopped ok")
    node_b.wait_event("stopped ok")
