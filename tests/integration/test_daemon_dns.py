"""The running daemon's DNS server with dig as the client: a tunnel-mode daemon answers queries
to 100.127.53.53 inside its tunnel, and a user-space daemon answers the queries peers send to
its overlay address, over UDP and TCP. Names of the overlay come from the network map (AA, TTL
600, PTR for overlay addresses); other names go to an upstream resolver (a DNS double) and are
cached; an answer too large for the UDP path comes back truncated (TC) and whole over TCP. The
user-space daemon's proxy resolves overlay names through the same server."""

import json
import os
import pathlib
import re
import subprocess

import pytest

from test_daemon import AUTH_KEY, DNS_SERVER, Daemon, daemons, start_plane_in  # noqa: F401
from test_daemon import BIN, sees_online, wait_for

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root for network namespaces")

ZONE = "corp.test"
BIG = 100  # A records of big.example: about 1.6 kB, more than one tunnel packet holds


def dig(ns, *args):
    r = subprocess.run(["ip", "netns", "exec", ns.name, "dig", "+time=3", "+tries=1", *args],
                       capture_output=True, text=True, timeout=30)
    return r.stdout


def flags(out):
    m = re.search(r";; flags: ([a-z ]*);", out)
    return m.group(1).split() if m else []


def answers(out):
    """(name, ttl, type, data) of the answer section."""
    section = out.split(";; ANSWER SECTION:\n", 1)
    if len(section) < 2:
        return []
    rows = []
    for line in section[1].split("\n\n", 1)[0].splitlines():
        name, ttl, _cls, rtype, data = line.split(None, 4)
        rows.append((name, int(ttl), rtype, data))
    return rows


def test_overlay_dns_in_tunnel_and_user_space_mode(lab, daemons, tmp_path):
    a, b = lab.netns("a"), lab.netns("b")
    lab.link(a, "10.88.0.1/24", b, "10.88.0.2/24")
    # The upstream resolver both daemons reach outside the tunnel.
    log = tmp_path / "upstream.log"
    up = lab.popen(a, ["/usr/bin/python3", DNS_SERVER, "--listen", "10.88.0.1:53", "--log",
                       str(log), "--a", "up.example=192.0.2.10", "--ttl", "300"] +
                   [x for i in range(BIG) for x in ("--a", f"big.example=192.0.2.{i + 1}")],
                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert up.stdout.readline().startswith("listening"), "dns double did not start"
    section = {"search_domains": [ZONE], "resolvers": ["10.88.0.1"]}
    _, url = start_plane_in(lab, a, tmp_path / "cp", "10.88.0.1:0", "--mesh",
                            "--keepalive-interval", "5", "--mesh-dns", json.dumps(section))
    # a in user-space mode with an HTTP proxy, b in tunnel mode; one after the other, so that a
    # is 100.64.0.2 and b 100.64.0.3.
    started = []
    for ns, name, flags_ in ((a, "box-a", ("-tun", "off", "-http-proxy", "127.0.0.1:9999")),
                             (b, "box-b", ())):
        d = Daemon(tmp_path / name, *flags_, ns=ns, lab=lab, env={
            "CORVANE_AUTH_KEY": AUTH_KEY, "CORVANE_LOGIN_SERVER": url,
            "CORVANE_INSECURE_HTTP": "1", "CORVANE_HOSTNAME": name})
        daemons.append(d)
        d.wait_event("managed.orchestration.started")
        started.append(d)
    da, db = started
    # b's tunnel host stand-in: the TUN with b's overlay address (its /10 covers 100.127.53.53).
    b.ip("tuntap", "add", "dev", "tun0", "mode", "tun")
    b.ip("addr", "add", "100.64.0.3/10", "dev", "tun0")
    b.ip("link", "set", "tun0", "up")
    lab.popen(b, [BIN / "ext_double", "--ctrl", str(pathlib.Path(db.sock).parent / "ext_ctrl.sock"),
                  "--tun", "tun0"], stdout=subprocess.DEVNULL)
    wait_for(lambda: sees_online(da, "box-b") and sees_online(db, "box-a"), timeout=60,
             what="each daemon lists the other online")

    # b's own server inside its tunnel: overlay names from the map, authoritative.
    out = wait_for(lambda: (lambda o: o if answers(o) else None)(
        dig(b, "@100.127.53.53", f"box-a.{ZONE}")), timeout=30, what="an answer in b's tunnel")
    assert "aa" in flags(out), out
    assert answers(out) == [(f"box-a.{ZONE}.", 600, "A", "100.64.0.2")], out
    out = dig(b, "@100.127.53.53", "-x", "100.64.0.2")
    assert answers(out) == [("2.0.64.100.in-addr.arpa.", 600, "PTR", f"box-a.{ZONE}.")], out
    out = dig(b, "@100.127.53.53", f"nobody.{ZONE}")
    assert "status: NXDOMAIN" in out and "aa" in flags(out), out

    # Elsewhere: the upstream answers once, the cache the second time (without EDNS, which
    # the cache leaves out).
    first = dig(b, "@100.127.53.53", "+noedns", "up.example")
    second = dig(b, "@100.127.53.53", "+noedns", "up.example")
    assert [r[3] for r in answers(first)] == ["192.0.2.10"], first
    assert [r[3] for r in answers(second)] == ["192.0.2.10"], second
    assert log.read_text().splitlines().count("udp up.example. A") == 1, log.read_text()

    # Too large for one tunnel packet: TC and the question only.
    out = dig(b, "@100.127.53.53", "+noedns", "+ignore", "big.example")
    assert "tc" in flags(out) and answers(out) == [], out

    # a's server for peers, over the tunnel from b: UDP and TCP on a's overlay address. The
    # first query is the first packet on this path and may be slow on a loaded machine, so it
    # may be asked again; the rest must be answered at once.
    out = wait_for(lambda: (lambda o: o if answers(o) else None)(
        dig(b, "@100.64.0.2", f"box-b.{ZONE}")), timeout=30, what="an answer from a's server")
    assert "aa" in flags(out), out
    assert answers(out) == [(f"box-b.{ZONE}.", 600, "A", "100.64.0.3")], out
    out = dig(b, "@100.64.0.2", "+noedns", "+ignore", "big.example")
    assert "tc" in flags(out) and answers(out) == [], out
    out = dig(b, "@100.64.0.2", "+tcp", "big.example")
    assert sorted(r[3] for r in answers(out)) == sorted(f"192.0.2.{i + 1}" for i in range(BIG)), out

    # a's proxy resolves b's overlay name through a's server.
    site = tmp_path / "site"
    site.mkdir()
    (site / "hello.txt").write_text("hello from b\n")
    lab.popen(b, ["/usr/bin/python3", "-m", "http.server", "--bind", "100.64.0.3", "8080",
                  "--directory", str(site)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def fetched():
        r = subprocess.run(["ip", "netns", "exec", a.name, "curl", "-s", "--max-time", "5", "-x",
                            "http://127.0.0.1:9999", f"http://box-b.{ZONE}:8080/hello.txt"],
                           capture_output=True, text=True, timeout=20)
        return r.stdout == "hello from b\n"
    wait_for(fetched, timeout=30, what="curl through a's proxy to box-b by name")

    for d in (da, db):
        assert d.terminate() == 0, d.log()
        assert d.events("daemon.shutdown.completed")


def test_user_space_daemon_reaches_a_resolver_behind_a_subnet_router(lab, daemons, tmp_path):
    """The map's resolver is on a LAN that only a direct-mode subnet router reaches: the user-space
    daemon's DNS server asks it through the tunnel, for peers querying its overlay address and
    for its own HTTP proxy."""
    from test_direct import Direct, register
    a, b, lan = lab.netns("a"), lab.netns("b"), lab.netns("l")
    lab.link(a, "10.88.0.1/24", b, "10.88.0.2/24")
    lab.link(b, "10.50.0.1/24", lan, "10.50.0.2/24", if_a="lan0", if_b="eth0")
    lan.ip("addr", "add", "10.50.0.53/24", "dev", "eth0")
    lan.ip("route", "add", "default", "via", "10.50.0.1")
    log = tmp_path / "lan-dns.log"
    up = lab.popen(lan, ["/usr/bin/python3", DNS_SERVER, "--listen", "10.50.0.53:53", "--log",
                         str(log), "--udp-limit", "512", "--a", "intranet.lan.test=10.50.0.2",
                         "--a", "wiki.lan.test=10.50.0.3"] +
                   [x for i in range(BIG) for x in ("--a", f"big.lan.test=10.50.1.{i + 1}")],
                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert up.stdout.readline().startswith("listening"), "dns double did not start"
    site = tmp_path / "site"
    site.mkdir()
    (site / "hello.txt").write_text("hello from the lan\n")
    lab.popen(lan, ["/usr/bin/python3", "-m", "http.server", "--bind", "10.50.0.2", "8080",
                    "--directory", str(site)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    section = {"search_domains": [ZONE], "resolvers": ["10.50.0.53"]}
    _, url = start_plane_in(lab, a, tmp_path / "cp", "10.88.0.1:0", "--mesh",
                            "--keepalive-interval", "5", "--mesh-dns", json.dumps(section))
    # The router is 100.64.0.2, the user-space daemon 100.64.0.3.
    router = Direct(tmp_path / "b", register(b, url, "router"), "-accept-dns=false",
                    "-advertise-routes", "10.50.0.0/24", ns=b, lab=lab)
    daemons.append(router)
    router.wait_event("tunnel.dataplane.started")
    d = Daemon(tmp_path / "a", "-tun", "off", "-http-proxy", "127.0.0.1:9999", ns=a, lab=lab, env={
        "CORVANE_AUTH_KEY": AUTH_KEY, "CORVANE_LOGIN_SERVER": url, "CORVANE_INSECURE_HTTP": "1",
        "CORVANE_HOSTNAME": "laptop"})
    daemons.append(d)
    d.wait_event("managed.auto_enroll.succeeded")
    assert d.api("POST", "/v1/up")[0] == 200
    wait_for(lambda: sees_online(d, "router"), timeout=60, what="the router online")

    # A peer asking the daemon's stack: the answer comes from the LAN's resolver.
    out = wait_for(lambda: (lambda o: o if answers(o) else None)(
        dig(b, "@100.64.0.3", "intranet.lan.test")), timeout=30,
        what="an answer from the resolver behind the router")
    assert [r[3] for r in answers(out)] == ["10.50.0.2"] and "status: NOERROR" in out, out
    # An answer too large for UDP: the daemon asks again over TCP, a connection through the
    # tunnel.
    out = dig(b, "@100.64.0.3", "+tcp", "big.lan.test")
    assert sorted(r[3] for r in answers(out)) == sorted(
        f"10.50.1.{i + 1}" for i in range(BIG)), out + d.log()[-3000:]
    assert "tcp big.lan.test. A" in log.read_text().splitlines(), log.read_text()

    # The daemon's own proxy resolves the name the same way and reaches the LAN by it.
    def fetched():
        r = subprocess.run(["ip", "netns", "exec", a.name, "curl", "-s", "--max-time", "5", "-x",
                            "http://127.0.0.1:9999", "http://intranet.lan.test:8080/hello.txt"],
                           capture_output=True, text=True, timeout=20)
        return r.stdout == "hello from the lan\n"
    wait_for(fetched, timeout=30, what="curl through the proxy by the LAN's name")

    assert d.terminate() == 0, d.log()
    assert router.interrupt() == 0, router.log()
