"""The connection log through corvane-sdwan -connection-log stdout: two user-space daemons in two
namespaces, a web fetch from one to a host behind the other, and the JSON lines each writes on
standard output for the connections its engine saw; an unsupported target ends the start."""

import json
import os
import subprocess

import pytest

from test_daemon import (DNS_SERVER, SDWAN, Daemon, daemons,  # noqa: F401 - fixtures
                         device_requests, mesh_pair, sees_online, wait_for)

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root for network namespaces")

KEYS = ["event_type", "timestamp", "status", "connection", "device", "user", "resource",
        "reported_by"]
CONNECTION_KEYS = ["id", "protocol", "direction", "client_ip", "client_overlay_ip", "client_port",
                   "resource_ip", "resource_port", "domain", "tx_bytes", "rx_bytes", "packets",
                   "started_at", "ended_at", "duration_ms", "path", "relay_region"]
PAIRS = {("established_connection", "NORMAL"), ("closed_connection", "NORMAL"),
         ("failed_connection", "CONNECTION_FAILED"), ("blocked_connection", "BLOCKED")}


def log_lines(d):
    text = d.stdout_path.read_text() if d.stdout_path.exists() else ""
    return [json.loads(l) for l in text.splitlines() if l.strip()]


def test_unsupported_target_exits_2(tmp_path):
    for target in ("STDOUT", "stderr", str(tmp_path / "conn.log")):
        r = subprocess.run([SDWAN, "-tun", "off", "-socket", str(tmp_path / "s" / "d.sock"),
                            "-connection-log", target], capture_output=True, text=True,
                           timeout=30, env={"PATH": os.environ.get("PATH", "")})
        assert r.returncode == 2, r.stderr
        assert "msg=conn_log.config.invalid" in r.stderr, r.stderr
        assert "is not supported, use" in r.stderr, r.stderr


def test_connections_through_the_tunnel_are_logged(lab, daemons, tmp_path):
    a, b, da, db = mesh_pair(lab, tmp_path, daemons, "-tun", "off", "-connection-log", "stdout",
                             a_flags=("-http-proxy", "127.0.0.1:9999"), stdout=True)
    b.ip("addr", "add", "10.200.0.1/32", "dev", "lo")
    site = tmp_path / "site"
    site.mkdir()
    (site / "hello.txt").write_text("hello from b\n")
    lab.popen(b, ["/usr/bin/python3", "-m", "http.server", "--bind", "10.200.0.1", "8080",
                  "--directory", str(site)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for d in (da, db):
        d.wait_event("managed.auto_enroll.succeeded")
    wait_for(lambda: sees_online(da, "box-b") and sees_online(db, "box-a"), timeout=60,
             what="each daemon lists the other online")

    def fetched():
        r = subprocess.run(["ip", "netns", "exec", a.name, "curl", "-s", "--max-time", "5", "-x",
                            "http://127.0.0.1:9999", "http://10.200.0.1:8080/hello.txt"],
                           capture_output=True, text=True, timeout=20)
        return r.stdout == "hello from b\n"
    wait_for(fetched, timeout=60, what="curl through a's proxy to b's web server")

    def to_site(d):
        return [l for l in log_lines(d) if l["connection"]["resource_ip"] == "10.200.0.1"
                and l["connection"]["resource_port"] == 8080]
    wait_for(lambda: to_site(da) and to_site(db), timeout=60,
             what="both daemons log the connection to 10.200.0.1:8080")
    for d in (da, db):
        for line in log_lines(d):
            assert list(line) == KEYS, line
            assert list(line["connection"]) == CONNECTION_KEYS, line
            assert (line["event_type"], line["status"]) in PAIRS, line
            assert line["timestamp"].endswith("Z"), line
    out = to_site(da)[0]
    assert out["connection"]["direction"] == "outbound", out
    assert out["connection"]["protocol"] == "tcp", out
    assert out["connection"]["path"] in ("direct", "relay"), out
    assert out["reported_by"]["hostname"] == "box-a", out
    assert out["device"]["hostname"] == "box-a", out
    inbound = to_site(db)[0]
    assert inbound["connection"]["direction"] == "inbound", inbound
    assert inbound["reported_by"]["hostname"] == "box-b", inbound
    assert inbound["device"]["hostname"] == "box-a", inbound
    for d in (da, db):
        assert d.terminate() == 0, d.log()


def test_traffic_reports_carry_connection_rows(lab, daemons, tmp_path):
    """Rows at the control-plane double: a flow to a name resolved through the daemon carries
    the name; NXDOMAIN for a name in a route zone is a DNS_ERROR row; a lookup of a locked name
    is a BLOCKED row."""
    section = {"routes": {"corp.test": ["10.88.0.1"]}}
    locked = {"resources": [{"id": "res-secret", "name": "secret", "type": "dns",
                             "address": "secret.corp.test",
                             "access": {"state": "locked", "reason": "approval_required"}}]}
    a, b, da, db = mesh_pair(lab, tmp_path, daemons, "-tun", "off",
                             a_flags=("-http-proxy", "127.0.0.1:9999"),
                             plane_flags=("--mesh-dns", json.dumps(section),
                                          "--mesh-self", "box-a=" + json.dumps(locked)),
                             env={"CORVANE_TEST_INTERVALS": "traffic=2"})
    up = lab.popen(a, ["/usr/bin/python3", DNS_SERVER, "--listen", "10.88.0.1:53",
                       "--a", "web.corp.test=10.200.0.1", "--a", "secret.corp.test=10.200.0.1"],
                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert up.stdout.readline().startswith("listening"), "dns double did not start"
    b.ip("addr", "add", "10.200.0.1/32", "dev", "lo")
    site = tmp_path / "site"
    site.mkdir()
    (site / "hello.txt").write_text("hello from b\n")
    lab.popen(b, ["/usr/bin/python3", "-m", "http.server", "--bind", "10.200.0.1", "8080",
                  "--directory", str(site)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(lambda: sees_online(da, "box-b"), timeout=60, what="a lists b online")

    def curl(url):
        return subprocess.run(["ip", "netns", "exec", a.name, "curl", "-s", "--max-time", "5",
                               "-x", "http://127.0.0.1:9999", url],
                              capture_output=True, text=True, timeout=20)
    wait_for(lambda: curl("http://web.corp.test:8080/hello.txt").stdout == "hello from b\n",
             timeout=60, what="a fetch of web.corp.test through the tunnel")
    curl("http://nope.corp.test:8080/")
    curl("http://secret.corp.test:8080/")

    def rows():
        return [e for r in device_requests(a, da, "traffic")
                for e in (r.get("connection_events") or [])]
    wait_for(lambda: any(e.get("domain") == "web.corp.test" and
                         e.get("remote_addr") == "10.200.0.1" for e in rows()) and
             any(e.get("status") == "DNS_ERROR" and e.get("domain") == "nope.corp.test"
                 for e in rows()) and
             any(e.get("status") == "BLOCKED" and e.get("domain") == "secret.corp.test"
                 for e in rows()),
             timeout=60, what="rows for web.corp.test, nope.corp.test and secret.corp.test")
    flow = next(e for e in rows() if e.get("domain") == "web.corp.test")
    assert flow["direction"] == "outbound" and flow["protocol"] == "tcp", flow
    err = next(e for e in rows() if e.get("status") == "DNS_ERROR")
    assert err.get("reason_detail") == "NXDOMAIN", err
    blocked = next(e for e in rows() if e.get("status") == "BLOCKED")
    assert (blocked["reason"], blocked["reason_detail"], blocked["resource_id"]) == (
        "policy_denied", "approval_required", "res-secret"), blocked
    assert blocked["protocol"] == "udp" and blocked["remote_addr"] == "10.200.0.1", blocked
    up.stdin.close()
    for d in (da, db):
        assert d.terminate() == 0, d.log()
