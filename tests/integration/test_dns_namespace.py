"""The daemon's resolver and its system-DNS applier in a network and mount namespace of their
own: two DNS server doubles (one silent), an HTTPS server reached by name, and a private
/etc/resolv.conf bind-mounted inside the namespace only. The host's files are never touched."""

import hashlib
import json
import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "testing"))
from wait import wait_for  # noqa: E402

SRC = pathlib.Path(os.environ.get("CORVANE_SRC", pathlib.Path(__file__).resolve().parents[2]))
DNS_DOUBLE = SRC / "testing" / "dns" / "dns_server.py"

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root for namespaces")

SILENT, ANSWERING, WEB = "10.53.0.1", "10.53.0.2", "10.60.0.1"
# Within the bootstrap deadline of 5 s, which the lookups must meet despite the silent server.
LOOKUP_LIMIT_MS = 5000


class Namespace:
    """A network and mount namespace held open by a sleeping process."""

    def __init__(self):
        self.holder = subprocess.Popen(["unshare", "--mount", "--net", "--propagation", "private",
                                        "--", "sleep", "infinity"])
        own = os.readlink("/proc/self/ns/net")
        wait_for(lambda: os.readlink(f"/proc/{self.holder.pid}/ns/net") != own, what="the namespace")
        self.children = []

    def cmd(self, *argv):
        return ["nsenter", "-t", str(self.holder.pid), "-m", "-n", "--", *argv]

    def run(self, *argv, check=True, timeout=30):
        return subprocess.run(self.cmd(*argv), capture_output=True, text=True, check=check,
                              timeout=timeout)

    def popen(self, *argv, **kw):
        p = subprocess.Popen(self.cmd(*argv), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True, **kw)
        self.children.append(p)
        return p

    def close(self):
        for p in self.children:
            if p.poll() is None:
                p.kill()
            p.wait()
        self.holder.kill()
        self.holder.wait()


def sha(path):
    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


@pytest.fixture
def host_resolv_conf():
    before = sha("/etc/resolv.conf")
    yield
    assert sha("/etc/resolv.conf") == before, "the host's resolv.conf changed"


@pytest.fixture
def ns(host_resolv_conf, tmp_path):
    n = Namespace()
    try:
        n.run("ip", "link", "set", "lo", "up")
        for ip in (SILENT, ANSWERING, WEB):
            n.run("ip", "addr", "add", f"{ip}/32", "dev", "lo")
        n.resolv_conf = tmp_path / "resolv.conf"
        n.resolv_conf.write_text(f"# test namespace\nnameserver {SILENT}\nnameserver {ANSWERING}\n")
        n.run("mount", "--bind", str(n.resolv_conf), "/etc/resolv.conf")
        yield n
    finally:
        n.close()


def start_dns(ns, tmp_path, ip, *extra):
    log = tmp_path / f"dns-{ip}.log"
    log.touch()
    p = ns.popen("/usr/bin/python3", str(DNS_DOUBLE), "--listen", f"{ip}:53", "--log", str(log),
                 *extra)
    assert p.stdout.readline().strip() == f"listening {ip}:53"
    return log


def queries(log):
    return [line.split() for line in log.read_text().splitlines()]


def test_lookups_skip_the_silent_server(ns, tmp_path, bin_path):
    silent = start_dns(ns, tmp_path, SILENT, "--silent")
    answering = start_dns(ns, tmp_path, ANSWERING, "--a", "cp.example.test=10.60.0.1",
                          "--aaaa", "cp.example.test=fd00::1", "--a", "relay.example.test=10.60.0.2",
                          "--a", "doh.example.test=10.60.0.3")
    r = ns.run(bin_path("dnsos_probe"), "lookup", "--bootstrap", "https://doh.example.test/dns-query",
               "cp.example.test", "relay.example.test", "cp.example.test")
    lines = [json.loads(line) for line in r.stdout.splitlines()]
    *lookups, snapshot = lines
    assert [(x["host"], x.get("addrs"), x.get("err")) for x in lookups] == [
        ("cp.example.test", ["10.60.0.1", "fd00::1"], None),
        ("relay.example.test", ["10.60.0.2"], None),
        ("cp.example.test", ["10.60.0.1", "fd00::1"], None),
    ]
    assert all(x["ms"] < LOOKUP_LIMIT_MS for x in lookups), lookups
    # The bootstrap lookup (5 s deadline, silent server first) got its answer too.
    assert snapshot == {"resolvers": [SILENT, ANSWERING], "bootstrap": ["10.60.0.3"]}
    # The silent server was asked once per lookup that started with it; once skipped, it stays
    # skipped for the rest of the process's lookups.
    silent_names = {q[1] for q in queries(silent)}
    assert silent_names <= {"cp.example.test.", "doh.example.test."}
    answered = [q for q in queries(answering) if q[0] == "udp"]
    assert ["udp", "relay.example.test.", "A"] in answered
    assert sum(1 for q in answered if q[1] == "cp.example.test.") >= 4  # A and AAAA, twice


def test_https_client_resolves_through_the_process_resolver(ns, tmp_path, bin_path):
    start_dns(ns, tmp_path, SILENT, "--silent")
    answering = start_dns(ns, tmp_path, ANSWERING, "--a", "cp.example.test=" + WEB)
    key, cert = tmp_path / "key.pem", tmp_path / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                    "/CN=cp.example.test", "-addext", "subjectAltName=DNS:cp.example.test",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    server = tmp_path / "https_server.py"
    server.write_text(
        "import http.server, ssl, sys\n"
        "class H(http.server.BaseHTTPRequestHandler):\n"
        "    def do_GET(self):\n"
        "        body = ('hello from ' + self.headers['Host']).encode()\n"
        "        self.send_response(200)\n"
        "        self.send_header('Content-Length', str(len(body)))\n"
        "        self.end_headers()\n"
        "        self.wfile.write(body)\n"
        "    def log_message(self, *a):\n"
        "        pass\n"
        f"s = http.server.HTTPServer(('{WEB}', 443), H)\n"
        "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
        f"ctx.load_cert_chain('{cert}', '{key}')\n"
        "s.socket = ctx.wrap_socket(s.socket, server_side=True)\n"
        "print('listening', flush=True)\n"
        "s.serve_forever()\n")
    web = ns.popen("/usr/bin/python3", str(server))
    assert web.stdout.readline().strip() == "listening"

    start = time.monotonic()
    r = ns.run(bin_path("dnsos_probe"), "fetch", "--ca", str(cert), "https://cp.example.test/x")
    assert time.monotonic() - start < LOOKUP_LIMIT_MS / 1000 + 5
    assert r.stdout.splitlines() == ["HTTP/1.0 200 OK", "hello from cp.example.test"]
    assert ["udp", "cp.example.test.", "A"] in queries(answering)


def probe_apply(ns, bin_path, state):
    p = ns.popen(bin_path("dnsos_probe"), "apply", "--state", str(state), "corvane0",
                 "corp.example", "lab.example")
    assert p.stdout.readline().strip() == "applied"
    return p


def test_accept_dns_points_at_the_overlay_and_restores_exactly(ns, tmp_path, bin_path):
    original = b"# from DHCP \n;old style comment\nnameserver 10.53.0.2\nsearch home.lan\n\n"
    ns.resolv_conf.write_bytes(original)
    ns.resolv_conf.chmod(0o644)
    state = tmp_path / "state" / "sysdns.json"

    p = probe_apply(ns, bin_path, state)
    inside = ns.run("cat", "/etc/resolv.conf").stdout
    lines = [line for line in inside.splitlines() if not line.startswith("#")]
    assert lines == ["nameserver 100.127.53.53", "search corp.example lab.example"]
    assert (state.stat().st_mode & 0o777) == 0o600
    p.stdin.close()  # an orderly stop
    assert p.stdout.readline().strip() == "reverted"
    assert p.wait(timeout=10) == 0
    assert ns.resolv_conf.read_bytes() == original
    assert (ns.resolv_conf.stat().st_mode & 0o7777) == 0o644
    assert not state.exists()

    # SIGKILL leaves the overlay's DNS in place; the next start puts the original back.
    p = probe_apply(ns, bin_path, state)
    p.send_signal(signal.SIGKILL)
    p.wait(timeout=10)
    assert b"nameserver 100.127.53.53" in ns.resolv_conf.read_bytes()
    assert state.exists()
    r = ns.run(bin_path("dnsos_probe"), "recover", "--state", str(state), "corvane0")
    assert r.stdout.strip() == "recovered"
    assert ns.resolv_conf.read_bytes() == original
    assert not state.exists()

    # A restart that applies again also starts from the original, and ends with it.
    p = probe_apply(ns, bin_path, state)
    p.send_signal(signal.SIGKILL)
    p.wait(timeout=10)
    p = probe_apply(ns, bin_path, state)
    p.send_signal(signal.SIGTERM)
    assert p.stdout.readline().strip() == "reverted"
    assert p.wait(timeout=10) == 0
    assert ns.resolv_conf.read_bytes() == original


def test_no_component_uses_the_c_library_resolver():
    """Every host-name lookup must go through dnsos: nothing else may call the C library's
    resolver, directly or through Asio's resolver."""
    banned = ("getaddrinfo", "gethostbyname", "res_query", "res_search", "res_nquery",
              "ip::tcp::resolver", "ip::udp::resolver", "basic_resolver")
    offenders = []
    for root in (SRC / "src", SRC / "cmd"):
        for f in root.rglob("*"):
            if f.suffix not in (".cpp", ".h") or "dnsos" in f.parts:
                continue
            text = f.read_text(errors="replace")
            offenders += [f"{f.relative_to(SRC)}: {b}" for b in banned if b in text]
    assert offenders == []
