"""Secure DNS in the running daemon (tunnel mode, dig inside its tunnel): the network map's DNS
section gives the overlay names and the published match domains; its secure-DNS section on the
control plane's placeholder host sends every other name to the control plane's DNS-over-HTTPS
endpoint (the double, over TLS with its test CA) with the device token, while a resolver of
another party never gets the token. The health the local API publishes follows what the
endpoint does: protected, plain fallback, unavailable, certificate and HTTP failures."""

import json
import os
import pathlib
import re
import subprocess

import pytest

from localapi import Events
from test_daemon import AUTH_KEY, BIN, CP_SERVER, DNS_SERVER, Daemon, daemons, wait_for  # noqa: F401

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root for network namespaces")

ZONE = "corp.example"
FALLBACK = "10.53.0.2"
PLACEHOLDER = "https://doh.corvane.invalid/dns-query"
# Local aliases a -> b -> c from the network map's extra records.
DNS_SECTION = {"search_domains": [ZONE], "extra_records": [
    {"name": f"a.{ZONE}", "type": "CNAME", "value": f"b.{ZONE}"},
    {"name": f"b.{ZONE}", "type": "CNAME", "value": f"c.{ZONE}"},
    {"name": f"c.{ZONE}", "type": "A", "value": "100.64.0.9"}]}


def dig(ns, *args):
    r = subprocess.run(["ip", "netns", "exec", ns.name, "dig", "+time=4", "+tries=1", *args],
                       capture_output=True, text=True, timeout=30)
    return r.stdout


def answers(out):
    section = out.split(";; ANSWER SECTION:\n", 1)
    if len(section) < 2:
        return []
    rows = []
    for line in section[1].split("\n\n", 1)[0].splitlines():
        name, ttl, _cls, rtype, data = line.split(None, 4)
        rows.append((name, int(ttl), rtype, data))
    return rows


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))


def status(out):
    m = re.search(r"status: ([A-Z]+)", out)
    return m.group(1) if m else None


class ResolvConfLab:
    """Starts programs in a namespace with their own /etc/resolv.conf (`ip netns exec` gives
    every program a private mount namespace, so the bind mount stays there)."""

    def __init__(self, lab, resolv_conf):
        self.lab, self.resolv_conf = lab, resolv_conf

    def popen(self, ns, cmd, **kw):
        wrapped = ["sh", "-c", 'mount --bind "$0" /etc/resolv.conf && exec "$@"',
                   str(self.resolv_conf), *[str(c) for c in cmd]]
        return self.lab.popen(ns, wrapped, **kw)


def test_secure_dns_through_the_control_plane_endpoint(lab, daemons, tmp_path):
    ns = lab.netns("s")
    ns.ip("addr", "add", f"{FALLBACK}/32", "dev", "lo")
    fallback_log = tmp_path / "fallback.log"
    fb = lab.popen(ns, ["/usr/bin/python3", DNS_SERVER, "--listen", f"{FALLBACK}:53", "--log",
                        str(fallback_log), "--a", "f1.example.net=198.51.100.7"],
                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert fb.stdout.readline().startswith("listening"), "dns double did not start"
    resolv_conf = tmp_path / "resolv.conf"
    resolv_conf.write_text(f"nameserver {FALLBACK}\n")

    # The control plane over TLS (its own CA), in mesh mode with a DNS section.
    cp = lab.popen(ns, ["/usr/bin/python3", CP_SERVER, "--dir", tmp_path / "cp", "--listen",
                        "127.0.0.1:0", "--control", "127.0.0.1:0", "--mesh", "--keepalive-interval",
                        "5", "--mesh-dns", json.dumps(DNS_SECTION)],
                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    info = json.loads(cp.stdout.readline())
    url, ca = info["url"], info["ca"]

    def ctl(path, body):
        r = subprocess.run(["ip", "netns", "exec", ns.name, "curl", "-s", "-X", "POST",
                            "--data-binary", json.dumps(body), info["control"] + path],
                           capture_output=True, text=True, timeout=15)
        assert r.returncode == 0, r.stderr
        return r.stdout

    def doh_requests():
        r = subprocess.run(["ip", "netns", "exec", ns.name, "curl", "-s",
                            info["control"] + "/control/requests"],
                           capture_output=True, text=True, timeout=15)
        return [q for q in json.loads(r.stdout)["requests"] if q["path"] == "/api/v1/dns-query"]

    names = ["a1", "a2", "a3", "f1", "s1", "s2", "s3"]
    ctl("/control/doh", {"records": {f"{n}.example.net": "192.0.2.77" for n in names}})

    d = Daemon(tmp_path / "laptop", ns=ns, lab=ResolvConfLab(lab, resolv_conf), env={
        "CORVANE_AUTH_KEY": AUTH_KEY, "CORVANE_LOGIN_SERVER": url, "CORVANE_HOSTNAME": "laptop",
        "SSL_CERT_FILE": ca})
    daemons.append(d)
    d.wait_event("managed.orchestration.started")
    ns.ip("tuntap", "add", "dev", "tun0", "mode", "tun")
    ns.ip("addr", "add", "100.64.0.2/10", "dev", "tun0")
    ns.ip("link", "set", "tun0", "up")
    lab.popen(ns, [BIN / "ext_double", "--ctrl", str(pathlib.Path(d.sock).parent / "ext_ctrl.sock"),
                   "--tun", "tun0"], stdout=subprocess.DEVNULL)

    # The overlay's own names through the tunnel.
    out = wait_for(lambda: (lambda o: o if answers(o) else None)(
        dig(ns, "@100.127.53.53", f"laptop.{ZONE}")), timeout=60, what="laptop's own name")
    assert answers(out) == [(f"laptop.{ZONE}.", 600, "A", "100.64.0.2")], out
    out = dig(ns, "@100.127.53.53", "-x", "100.64.0.2")
    assert answers(out) == [("2.0.64.100.in-addr.arpa.", 600, "PTR", f"laptop.{ZONE}.")], out
    settings = d.api("GET", "/v1/state")[1]["networkSettings"]["dns"]
    assert settings["selfName"] == f"laptop.{ZONE}", settings
    assert settings["matchDomains"][0] == ZONE, settings
    assert settings["matchDomains"][-2:] == ["127.100.in-addr.arpa",
                                             "4.b.7.4.7.6.0.e.8.4.d.f.ip6.arpa"], settings
    assert settings["matchDomains"][:4] == [ZONE, f"a.{ZONE}", f"b.{ZONE}", f"c.{ZONE}"], settings
    assert len(settings["matchDomains"]) == 4 + 64 + 1, settings
    # The alias chain: two CNAME records with TTL 60, then c's address.
    out = dig(ns, "@100.127.53.53", f"a.{ZONE}")
    assert answers(out) == [(f"a.{ZONE}.", 60, "CNAME", f"b.{ZONE}."),
                            (f"b.{ZONE}.", 60, "CNAME", f"c.{ZONE}."),
                            (f"c.{ZONE}.", 600, "A", "100.64.0.9")], out

    events = Events(d.sock)

    def health():
        return [e[1]["state"] + "/" + e[1].get("reason", "")
                for e in events.events if e[0] == "secure_dns_health"]

    def frame_with(secure_dns):
        ctl("/control/mesh", {"dns": DNS_SECTION, "secure_dns": secure_dns})

    def ask(name, want_status="NOERROR"):
        return wait_for(lambda: (lambda o: o if status(o) == want_status else None)(
            dig(ns, "@100.127.53.53", "+noedns", name)), timeout=30, what=f"{want_status} {name}")

    # Secure DNS on the placeholder host: the control plane's endpoint with the device token.
    frame_with({"resolver_url": PLACEHOLDER, "fallback": "automatic"})
    wait_for(lambda: "checking/" in health(), what="secure DNS checking")
    # The local API shows "protected" after a short run of answers over DNS over HTTPS.
    for n in ("a1", "a2", "a3"):
        out = ask(f"{n}.example.net")
        assert answers(out) == [(f"{n}.example.net.", 60, "A", "192.0.2.77")], out
    wait_for(lambda: health()[-1:] == ["protected/"], what="secure DNS protected")
    token = json.loads((d.state_dir / "state.json").read_text())["device_token"]
    reqs = doh_requests()
    assert len(reqs) >= 3, reqs
    assert all(r["headers"].get("authorization") == f"Bearer {token}" for r in reqs), reqs
    assert all(r["method"] == "POST" for r in reqs), reqs
    assert not fallback_log.exists() or "example.net" not in fallback_log.read_text()
    # Connections carry several queries: no reconnect per query. (Under load a query can be
    # asked again, or the health check's request overlap one, and take a second connection.)
    assert len({r["peer"] for r in reqs}) < len(reqs), reqs

    # The endpoint stops: with "automatic" this device's queries go to the system's resolver.
    ctl("/control/doh", {"down": True})
    out = ask("f1.example.net")
    assert answers(out) == [("f1.example.net.", 60, "A", "198.51.100.7")], out
    wait_for(lambda: health()[-1:] == ["plaintext_fallback/network_failure"],
             what="plaintext fallback", timeout=30)

    # "strict": SERVFAIL and unavailable.
    frame_with({"resolver_url": PLACEHOLDER, "fallback": "strict"})
    ask("s1.example.net", "SERVFAIL")
    wait_for(lambda: health()[-1:] == ["unavailable/network_failure"], what="unavailable")

    # An answer whose chunk-size line never ends: refused once the line is past its bound, with
    # the daemon's memory flat; the endpoint got out only what the sockets between them hold.
    ctl("/control/doh", {"down": False, "flood": 256 << 20})
    before = rss_kib(d.proc.pid)
    ask("s4.example.net", "SERVFAIL")
    wait_for(lambda: health()[-1:] == ["unavailable/protocol_failure"], what="protocol failure")
    sent = wait_for(lambda: [q["flood_sent"] for q in doh_requests() if "flood_sent" in q],
                    what="the endpoint to see the connection end")
    assert max(sent) < 64 << 20, sent
    assert rss_kib(d.proc.pid) - before < 16 << 10, (before, rss_kib(d.proc.pid))
    ctl("/control/doh", {"flood": 0, "down": True})

    # The endpoint comes back with an expired certificate, then with a redirect. The failed
    # exchanges left no connection open, so each new state meets a new handshake.
    ctl("/control/doh", {"down": False, "cert": "expired"})
    ask("s2.example.net", "SERVFAIL")
    wait_for(lambda: health()[-1:] == ["unavailable/tls_failure"], what="tls failure")
    ctl("/control/doh", {"cert": "valid", "status": 301})
    ask("s3.example.net", "SERVFAIL")
    wait_for(lambda: health()[-1:] == ["unavailable/http_failure"], what="http failure")

    # Another party's resolver (here the same endpoint named by its address) gets no token.
    ctl("/control/doh", {"status": None})
    frame_with({"resolver_url": url + "/api/v1/dns-query?party=other", "fallback": "strict"})

    def asked_other_party():
        dig(ns, "@100.127.53.53", "+noedns", f"third{len(doh_requests())}.example.net")
        return [r for r in doh_requests() if "party=other" in r["raw_path"]]
    third = wait_for(asked_other_party, what="a query to the other party's resolver")
    assert all("authorization" not in r["headers"] for r in third), third

    events.close()
    assert d.terminate() == 0, d.log()
