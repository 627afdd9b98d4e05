"""The gateway's web-application proxy (web_app_gateway_node, which feeds accepted connections
to the gateway's Handle) in front of an echo web app in a namespace of its own, driven by real
clients: curl, openssl s_client and headless Chromium, and HTTP/2 frames made with python3-h2.
The gateway listens on the resource's target address 100.80.0.5:443 in namespace "gw"; members
connect from 100.64.0.7 and 100.64.0.8 there (curl --interface)."""

import base64
import datetime
import json
import os
import pathlib
import subprocess
import sys
import time

import pytest

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

SRC = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SRC / "testing"))
from org_ca import make_org_ca  # noqa: E402
from wait import wait_for  # noqa: E402
BIN = pathlib.Path(os.environ.get("CORVANE_BIN", SRC / "build" / "bin"))
ECHO = SRC / "testing" / "webapp" / "echo_upstream.py"
ECHO_H2 = SRC / "testing" / "webapp" / "echo_h2_upstream.py"
sys.path.insert(0, str(SRC / "testing" / "controlplane"))

TARGET = "100.80.0.5"
ALICE = "100.64.0.7"
BOB = "100.64.0.8"
HOST = "app.corp"
NAME = "Payroll"
ISSUER = "https://id.corvane.test"
UPSTREAM = "10.203.0.2:8080"


def b64url(s):
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))


class Web:
    def __init__(self, lab, tmp):
        self.lab = lab
        self.tmp = tmp
        self.gw = lab.netns("gw")
        self.app = lab.netns("app")
        lab.link(self.gw, "10.203.0.1/24", self.app, "10.203.0.2/24")
        for addr in (TARGET, ALICE, BOB):
            self.gw.ip("addr", "add", addr + "/32", "dev", "lo")
        make_org_ca(tmp)
        self.ca = tmp / "org-ca.crt"
        self.seen_log = tmp / "upstream.jsonl"
        self.echo = lab.popen(self.app, ["/usr/bin/python3", str(ECHO), "--listen", UPSTREAM,
                                         "--log", str(self.seen_log)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.echo.stdout.readline()
        assert line.startswith("listening "), line
        self.node = None

    def echo_tls(self, port, cert, key):
        """Another echo app on port, serving TLS with cert and key."""
        p = self.lab.popen(self.app, ["/usr/bin/python3", str(ECHO), "--listen", f"10.203.0.2:{port}",
                                      "--log", str(self.seen_log), "--tls-cert", str(cert),
                                      "--tls-key", str(key)],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert p.stdout.readline().startswith("listening ")

    def start(self, rules=(), idle=None, cp=None, extra=(), upstream=f"http://{UPSTREAM}", env=None):
        self.out = self.tmp / "gateway.out"
        self.err = self.tmp / "gateway.err"
        args = [str(BIN / "web_app_gateway_node"), "--listen", f"{TARGET}:443",
                "--upstream", upstream, "--ca-cert", str(self.ca),
                "--ca-key", str(self.tmp / "org-ca.key"), "--host-name", HOST, "--name", NAME,
                "--issuer", ISSUER, "--member", f"{ALICE} alice@corp.test group=dev group=a,b id=g1",
                "--member", f"{BOB} bob@corp.test", "--source", ALICE,
                "--state-dir", str(self.tmp / "state"), "--threads", "2", *extra]
        for r in rules:
            args += ["--rule", r]
        if idle:
            args += ["--idle", str(idle)]
        if cp:
            args += ["--cp-url", cp.url, "--cp-ca", cp.ca_path, "--device-id", "dev-gw",
                     "--device-token", "tok-gw"]
        self.node = self.lab.popen(self.gw, args, stdin=subprocess.PIPE, env=env,
                                   stdout=open(self.out, "w"), stderr=open(self.err, "w"), text=True)
        wait_for(lambda: self.out.exists() and "listening" in self.out.read_text(), what="the gateway to listen")

    def command(self, line, reply):
        self.node.stdin.write(line + "\n")
        self.node.stdin.flush()
        wait_for(lambda: reply in self.out.read_text(), what=f"{reply!r} from the gateway")

    def stop(self):
        """Ends the gateway by closing its input: it closes the proxy and flushes its queues."""
        self.node.stdin.close()
        assert self.node.wait(timeout=20) == 0, self.err.read_text()[-2000:]

    def curl(self, path, *args, source=ALICE):
        res = self.gw.sh("curl", "-sS", "--max-time", "20", "--cacert", str(self.ca),
                         "--interface", source, "--resolve", f"{HOST}:443:{TARGET}",
                         "-w", "\n%{http_code}", *args, f"https://{HOST}{path}", check=False, timeout=60)
        body, _, code = res.rpartition("\n")
        return int(code or 0), body

    def seen(self):
        if not self.seen_log.exists():
            return []
        return [json.loads(l) for l in self.seen_log.read_text().splitlines()]

    def tls(self, alpn):
        """A TLS connection to the gateway from ALICE, offering alpn; only inside self.gw.call."""
        import socket
        import ssl
        ctx = ssl.create_default_context(cafile=str(self.ca))
        ctx.set_alpn_protocols([alpn])
        raw = socket.create_connection((TARGET, 443), timeout=30, source_address=(ALICE, 0))
        return ctx.wrap_socket(raw, server_hostname=HOST)

    def raw_h1(self, request):
        """Sends request in one piece over HTTP/1.1; the reply up to the end of the connection
        or of a body of the length it declares."""
        def talk():
            s = self.tls("http/1.1")
            s.sendall(request)
            data = b""
            while True:
                head, sep, body = data.partition(b"\r\n\r\n")
                if sep:
                    length = [l.split(b":", 1)[1] for l in head.split(b"\r\n")
                              if l.lower().startswith(b"content-length:")]
                    if length and len(body) >= int(length[0]):
                        break
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            s.close()
            return data.decode("utf-8", "replace")
        return self.gw.call(talk)

    def h2(self, streams):
        """Opens an HTTP/2 connection and sends streams, a list of (headers, reset) pairs, in
        one piece: a stream with reset set is reset right after its headers. Then a GET of
        /after; returns the status of every stream answered."""
        import h2.config
        import h2.connection
        import h2.events

        def talk():
            s = self.tls("h2")
            conn = h2.connection.H2Connection(h2.config.H2Configuration(
                client_side=True, validate_outbound_headers=False, normalize_outbound_headers=False))
            conn.initiate_connection()
            sid = 1
            for headers, reset in streams:
                conn.send_headers(sid, headers, end_stream=True)
                if reset:
                    conn.reset_stream(sid)
                sid += 2
            last = sid
            conn.send_headers(last, [(":method", "GET"), (":scheme", "https"), (":authority", HOST),
                                     (":path", "/after")], end_stream=True)
            s.sendall(conn.data_to_send())
            statuses = {}
            done = False
            while not done:
                data = s.recv(65536)
                if not data:
                    break
                for ev in conn.receive_data(data):
                    if isinstance(ev, h2.events.ResponseReceived):
                        statuses[ev.stream_id] = dict(ev.headers)[b":status"].decode()
                    if isinstance(ev, h2.events.StreamEnded) and ev.stream_id == last:
                        done = True
                s.sendall(conn.data_to_send())
            s.close()
            return statuses
        return self.gw.call(talk)

    def audit(self):
        return [json.loads(l) for l in self.out.read_text().splitlines() if l.startswith("{")]

    def audit_until(self, pred, what):
        return wait_for(lambda: (lambda a: a if pred(a) else None)(self.audit()), what=what)

    def jwks(self):
        code, body = self.curl("/.corvane/jwks.json")
        assert code == 200, body
        return json.loads(body)


@pytest.fixture
def web(lab, tmp_path):
    w = Web(lab, tmp_path)
    yield w
    if w.node and w.node.poll() is None:
        w.stop()


def header(entry, name):
    return [v for k, v in entry["headers"] if k == name]


def verify_token(token, jwks):
    head, claims, sig = token.split(".")
    h = json.loads(b64url(head))
    assert h == {"alg": "EdDSA", "kid": h["kid"], "typ": "JWT"}
    assert list(h) == ["alg", "kid", "typ"]
    key = next(k for k in jwks["keys"] if k["kid"] == h["kid"])
    assert key["kty"] == "OKP" and key["crv"] == "Ed25519" and key["alg"] == "EdDSA"
    Ed25519PublicKey.from_public_bytes(b64url(key["x"])).verify(b64url(sig), f"{head}.{claims}".encode())
    return json.loads(b64url(claims))


def test_identity_reaches_the_app_signed_and_forgeries_do_not(web):
    web.start(rules=["deny paths=/secret", "allow"])
    code, body = web.curl("/x?y=1", "-H", "X-Corvane-User: evil", "-H", "X_Corvane_Groups: root",
                          "-H", "X-Forwarded-For: 6.6.6.6", "-H", "Forwarded: for=6.6.6.6",
                          "-H", "X-Real-Ip: 6.6.6.6")
    assert code == 200, body
    seen = web.seen()[-1]
    assert seen["path"] == "/x" and seen["query"] == "y=1"
    assert header(seen, "x-corvane-user") == ["alice@corp.test"]
    assert header(seen, "x-corvane-email") == ["alice@corp.test"]
    assert header(seen, "x-corvane-groups") == ["dev"]  # "a,b" can't be told apart in a list
    assert header(seen, "x-forwarded-for") == [ALICE]
    assert header(seen, "x-forwarded-proto") == ["https"]
    assert header(seen, "x-forwarded-host") == [HOST]
    assert header(seen, "host") == [HOST]
    names = [k for k, _ in seen["headers"]]
    assert "forwarded" not in names and "x-real-ip" not in names and "x_corvane_groups" not in names
    assert "evil" not in json.dumps(seen) and "6.6.6.6" not in json.dumps(seen)

    claims = verify_token(header(seen, "x-corvane-jwt")[0], web.jwks())
    assert list(claims) == ["iss", "sub", "aud", "iat", "nbf", "exp", "jti", "email", "groups"]
    assert claims["iss"] == ISSUER and claims["aud"] == HOST and claims["sub"] == "alice@corp.test"
    assert claims["groups"] == ["dev", "a,b"]
    assert claims["exp"] - claims["iat"] == 300 and claims["iat"] - claims["nbf"] == 60
    assert abs(claims["iat"] - time.time()) < 60

    # A deny rule: the refusal page, and nothing reaches the app.
    count = len(web.seen())
    code, body = web.curl("/secret/plans")
    assert code == 403
    assert "The access rules for Payroll don&#39;t allow this request." in body
    assert body.startswith("<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>403 Forbidden</title>")
    # Another port in the host value: 421, also for the key set.
    code, body = web.curl("/x", "-H", f"Host: {HOST}:8443")
    assert code == 421 and "This connection is for Payroll." in body
    assert "<title>421 Misdirected Request</title>" in body
    code, _ = web.curl("/.corvane/jwks.json", "-H", f"Host: {HOST}:8443")
    assert code == 421
    assert len(web.seen()) == count

    audit = web.audit_until(lambda a: len([x for x in a if x["event_type"] == "web_app_request"]) >= 4,
                            "four audit lines")
    first = audit[0]
    assert first["event_type"] == "web_app_request"
    assert first["user"] == "alice@corp.test" and first["groups"] == ["dev", "a,b"]
    assert first["method"] == "GET" and first["host"] == HOST and first["path"] == "/x"
    assert first["has_query"] is True and first["status"] == 200 and first["outcome"] == "allowed"
    assert first["rule"] == 2 and first["resource_name"] == NAME and first["source"] == ALICE
    denied = [a for a in audit if a["path"] == "/secret/plans"][0]
    assert (denied["status"], denied["outcome"], denied["reason"], denied["rule"]) == \
        (403, "denied", "rule_denied", 1)
    wrong_port = [a for a in audit if a["host"] == f"{HOST}:8443"]
    # The key set on a host that is not served is an ordinary refused request.
    assert [(a["path"], a["status"], a["reason"]) for a in wrong_port] == \
        [("/x", 421, "unsupported_request"), ("/.corvane/jwks.json", 421, "unsupported_request")]
    # The key set on a served host is neither audited nor counted.
    assert not [a for a in audit if a["path"] == "/.corvane/jwks.json" and a["host"] == HOST]
    # Over HTTP/1.1 the status line carries the reason phrase too.
    reply = web.raw_h1(f"GET /x HTTP/1.1\r\nHost: {HOST}:8443\r\n\r\n".encode())
    assert reply.startswith("HTTP/1.1 421 Misdirected Request\r\n"), reply


def test_access_rules_by_method_group_and_path_form(web):
    web.start(rules=["deny methods=DELETE", "allow groups=g1"])
    code, body = web.curl("/items/1", "-X", "DELETE")
    assert code == 403, body
    code, body = web.curl("/items/1")
    assert code == 200, body
    code, body = web.curl("/items/1", source=BOB)
    assert code == 403 and "don&#39;t allow" in body
    code, body = web.curl("//a", "--path-as-is")
    assert code == 400 and "Corvane can&#39;t check this request against the access rules for Payroll." in body
    code, body = web.curl("/a;x=1/b")
    assert code == 400
    code, body = web.curl("/items", "-H", "X-HTTP-Method-Override: DELETE")
    assert code == 400
    assert [e["method"] for e in web.seen()] == ["GET"]

    audit = web.audit_until(lambda a: len(a) >= 6, "six audit lines")
    got = [(a["method"], a["path"], a["status"], a["outcome"], a.get("reason", ""), a.get("rule", 0),
            a["user"]) for a in audit]
    assert got == [
        ("DELETE", "/items/1", 403, "denied", "rule_denied", 1, "alice@corp.test"),
        ("GET", "/items/1", 200, "allowed", "", 2, "alice@corp.test"),
        ("GET", "/items/1", 403, "denied", "rule_denied", 0, "bob@corp.test"),
        ("GET", "//a", 400, "denied", "unsupported_request", 0, "alice@corp.test"),
        ("GET", "/a;/b", 400, "denied", "unsupported_request", 0, "alice@corp.test"),
        ("GET", "/items", 400, "denied", "unsupported_request", 0, "alice@corp.test"),
    ]


def test_two_requests_make_one_window_reported_active_then_closed(web):
    import server as cpserver
    cp = web.gw.call(lambda: cpserver.ControlPlane(str(web.tmp / "cp")).start())
    try:
        cp.add_device({"device_id": "dev-gw", "device_token": "tok-gw"})
        web.start(idle=2, cp=cp)
        assert web.curl("/one")[0] == 200
        assert web.curl("/two", "-X", "POST", "-d", "x=1")[0] == 200
        path = "/api/v1/device-agent/devices/dev-gw/privileged-sessions"

        def events():
            out = []
            for req in cp.requests():
                if req["path"] == path and req.get("json"):
                    out += req["json"]["sessions"]
            return out

        closed = wait_for(lambda: [e for e in events() if e["outcome"] == "closed"],
                          what="the closed event", timeout=30)
        got = events()
        assert [e["outcome"] for e in got] == ["active", "closed"], got
        assert got[0]["id"] == got[1]["id"]
        assert closed[0]["requests"] == 2 and closed[0]["denied_requests"] == 0
        assert closed[0]["protocol"] == "web_app" and closed[0]["source_addr"] == ALICE
        assert closed[0]["bytes_in"] > 0 and closed[0]["bytes_out"] > 0
        assert "ended_at" in closed[0] and "ended_at" not in got[0]
        # The window's id is the audit records' session id.
        assert {a["session_id"] for a in web.audit()} == {got[0]["id"]}
    finally:
        if web.node:
            web.stop()
        cp.stop()


def test_handshakes_pick_the_app_by_server_name(web):
    web.start()
    def s_client(*args):
        r = web.gw.sh("openssl", "s_client", "-connect", f"{TARGET}:443", "-CAfile", str(web.ca),
                      "-verify_return_error", *args, check=False, timeout=30, input="")
        return r
    def handshake_ok(out):
        return "Server certificate" in out and "Verification: OK" in out and "Cipher is (NONE)" not in out
    # No server name: the target's only web app, with its certificate.
    assert handshake_ok(s_client("-noservername"))
    # A name in upper case with a trailing dot finds the app; an unknown one fails the handshake.
    assert handshake_ok(s_client("-servername", "APP.CORP."))
    assert not handshake_ok(s_client("-servername", "other.corp"))
    err = web.err.read_text()
    assert "msg=pam.web_app.handshake.rejected" in err and "reason=unknown_server_name" in err
    assert "server_name=other.corp" in err


def test_chromium_shows_the_identity_the_app_received(web):
    web.start()
    home = web.tmp / "home"
    nss = home / ".pki" / "nssdb"
    nss.mkdir(parents=True)
    subprocess.run(["certutil", "-d", f"sql:{nss}", "-N", "--empty-password"], check=True)
    subprocess.run(["certutil", "-d", f"sql:{nss}", "-A", "-t", "C,,", "-n", "corvane-test",
                    "-i", str(web.ca)], check=True)
    artifacts = BIN.parent / "test-artifacts"
    artifacts.mkdir(exist_ok=True)
    shot = artifacts / "web_app_gateway_chromium.png"
    if shot.exists():
        shot.unlink()
    base = ["env", f"HOME={home}", "chromium", "--headless", "--no-sandbox", "--disable-gpu",
            "--disable-quic", "--no-first-run", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", f"--host-resolver-rules=MAP {HOST} {TARGET}",
            "--window-size=1000,700"]
    # Headless Chromium on a loaded machine now and then exits without printing the page at all
    # (a page the gateway refused still prints as one): a fresh profile gets another go.
    for attempt in range(3):
        dom = web.gw.sh(*base, f"--user-data-dir={web.tmp / f'chromium-{attempt + 1}'}",
                        "--dump-dom", f"https://{HOST}/page", timeout=120)
        if dom.strip():
            break
    assert "Hello from the app" in dom, dom
    assert "<td id=\"h-x-corvane-user\">alice@corp.test</td>" in dom
    assert "<td id=\"h-x-forwarded-for\">100.64.0.7</td>" in dom
    # Headless Chromium on a loaded machine now and then exits without writing its screenshot
    # (the page itself was shown above); a fresh profile gets another go.
    for attempt in range(3):
        web.gw.sh(*base, f"--user-data-dir={web.tmp / f'chromium-shot-{attempt}'}",
                  f"--screenshot={shot}", f"https://{HOST}/page", timeout=120)
        if shot.exists():
            break
    assert shot.exists() and shot.stat().st_size > 1000
    browser = [e for e in web.seen() if e["path"] == "/page"]
    assert browser and all(header(e, "x-corvane-user") == ["alice@corp.test"] for e in browser)
    assert all(header(e, "x-corvane-jwt") for e in browser)


def make_upstream_certs(d):
    """A CA of the app's own, a certificate for its address and one for a name only."""
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(x509.NameOID.COMMON_NAME, "Upstream CA")])
    now = datetime.datetime.now(datetime.timezone.utc)
    td = datetime.timedelta
    ca = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
          .serial_number(x509.random_serial_number()).not_valid_before(now - td(minutes=5))
          .not_valid_after(now + td(days=1))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .sign(key, hashes.SHA256()))
    (d / "up-ca.pem").write_bytes(ca.public_bytes(serialization.Encoding.PEM))
    import ipaddress
    for label, san in (("ip", x509.IPAddress(ipaddress.ip_address("10.203.0.2"))),
                       ("dns", x509.DNSName("app.internal"))):
        leaf_key = ec.generate_private_key(ec.SECP256R1())
        leaf = (x509.CertificateBuilder()
                .subject_name(x509.Name([x509.NameAttribute(x509.NameOID.COMMON_NAME, label)]))
                .issuer_name(name).public_key(leaf_key.public_key())
                .serial_number(x509.random_serial_number()).not_valid_before(now - td(minutes=5))
                .not_valid_after(now + td(days=1))
                .add_extension(x509.SubjectAlternativeName([san]), critical=False)
                .sign(key, hashes.SHA256()))
        (d / f"up-{label}.pem").write_bytes(leaf.public_bytes(serialization.Encoding.PEM))
        (d / f"up-{label}.key").write_bytes(leaf_key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
            serialization.NoEncryption()))


def gateway_env(**extra):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    env.update(extra)
    return env


@pytest.mark.parametrize("upstream,env,insecure,want", [
    ("https://10.203.0.2:8443", {"SSL_CERT_FILE": "up-ca.pem"}, False, 200),
    ("https://10.203.0.2:8443", {}, False, 502),           # not signed by a trusted root
    ("https://10.203.0.2:8443", {}, True, 200),            # the resource skips verification
    ("https://10.203.0.2:8444", {"SSL_CERT_FILE": "up-ca.pem"}, False, 502),  # no IP name
])
def test_https_upstreams_are_verified_by_address_against_the_system_roots(web, upstream, env, insecure, want):
    make_upstream_certs(web.tmp)
    web.echo_tls(8443, web.tmp / "up-ip.pem", web.tmp / "up-ip.key")
    web.echo_tls(8444, web.tmp / "up-dns.pem", web.tmp / "up-dns.key")
    env = gateway_env(**{k: str(web.tmp / v) for k, v in env.items()})
    web.start(upstream=upstream, env=env, extra=["--insecure"] if insecure else [])
    code, body = web.curl("/tls")
    assert code == want, body
    a = web.audit_until(lambda al: al, "the audit line")[0]
    if want == 200:
        assert a["outcome"] == "allowed"
        assert header(web.seen()[-1], "x-corvane-user") == ["alice@corp.test"]
    else:
        assert "The Corvane Gateway for Payroll can&#39;t reach the app." in body
        assert (a["status"], a["outcome"], a["reason"]) == (502, "failed", "target_unreachable")
        assert "msg=pam.web_app.request.failed" in web.err.read_text()


def test_upstream_answers_and_failures(web):
    web.start()
    code, _ = web.curl("/status/500")
    assert code == 500
    # Without rules any method and path form goes through unchanged.
    code, body = web.curl("/a;b=1/c", "-X", "get", "--path-as-is")
    assert code == 200, body
    assert (web.seen()[-1]["method"], web.seen()[-1]["path"]) == ("get", "/a;b=1/c")
    # The key set's path with another method is an ordinary request.
    code, _ = web.curl("/.corvane/jwks.json", "-X", "POST", "-d", "x")
    assert code == 200 and web.seen()[-1]["path"] == "/.corvane/jwks.json"
    code, _ = web.curl("/x", "-X", "M" * 40)
    long_host = "h" * 300
    code, _ = web.curl("/x", "-H", f"Host: {long_host}")
    assert code == 421
    audit = web.audit_until(lambda a: len(a) >= 5, "five audit lines")
    assert (audit[0]["status"], audit[0]["outcome"]) == (500, "allowed")
    assert audit[1]["path"] == "/a;/c" and audit[1]["method"] == "get"
    assert audit[3]["method"] == "M" * 32 + "…"
    assert audit[4]["host"] == "h" * 255 + "…"


def test_upstream_asked_to_continue_gets_the_body_only_when_it_says_so(web):
    """A member's Expect: 100-continue reaches the app, and the body waits for its answer: the
    app that says 100 gets it afterwards, the app that answers at once never gets it."""
    web.start()
    body = web.tmp / "form.bin"
    body.write_bytes(b"f" * 200_000)
    # An HTTP/1.1 member (the gateway answers its Expect itself) and an HTTP/2 one.
    for proto in ("--http1.1", "--http2"):
        code, text = web.curl("/continue", proto, "-H", "Expect: 100-continue",
                              "--data-binary", f"@{body}")
        assert code == 200, (proto, text)
        got = json.loads(text)
        assert ["expect", "100-continue"] in got["headers"], got["headers"]
        assert got["early_body"] == 0 and len(got["body"]) == 200_000, (proto, got["early_body"])
    code, _ = web.curl("/status/413", "--http1.1", "-H", "Expect: 100-continue",
                       "--data-binary", f"@{body}")
    assert code == 413, web.err.read_text()[-2000:]
    # The app notes what came after its answer once it has looked.
    refused = wait_for(lambda: [e for e in web.seen() if e.get("refused")], timeout=20,
                       what="the app's note of the refused body")
    assert refused[-1]["early_body"] == 0 and refused[-1]["late_body"] == 0, (
        web.seen(), web.err.read_text()[-3000:])


def test_http2_upstream_asked_to_continue_gets_the_body_only_when_it_says_so(web):
    """The same with an app that speaks only HTTP/2: the gateway's transport sends the head
    with expect: 100-continue and holds the body back until the app's 100 or final answer."""
    make_upstream_certs(web.tmp)
    app = web.lab.popen(web.app, ["/usr/bin/python3", str(ECHO_H2), "--listen", "10.203.0.2:8445",
                                  "--log", str(web.seen_log), "--tls-cert",
                                  str(web.tmp / "up-ip.pem"), "--tls-key", str(web.tmp / "up-ip.key")],
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert app.stdout.readline().startswith("listening ")
    web.start(upstream="https://10.203.0.2:8445",
              env=gateway_env(SSL_CERT_FILE=str(web.tmp / "up-ca.pem")))
    body = web.tmp / "form.bin"
    body.write_bytes(b"f" * 200_000)
    for proto in ("--http1.1", "--http2"):
        code, text = web.curl("/continue", proto, "-H", "Expect: 100-continue",
                              "--data-binary", f"@{body}")
        assert code == 200, (proto, text, web.err.read_text()[-2000:])
        got = json.loads(text)
        assert ["expect", "100-continue"] in got["headers"], got["headers"]
        assert got["early_body"] == 0 and got["body_length"] == 200_000, (proto, got)
    # Without Expect the body goes with the head, as before.
    code, text = web.curl("/plain", "--http2", "--data-binary", f"@{body}")
    assert code == 200 and json.loads(text)["body_length"] == 200_000, text
    code, _ = web.curl("/status/413", "--http1.1", "-H", "Expect: 100-continue",
                       "--data-binary", f"@{body}")
    assert code == 413, web.err.read_text()[-2000:]
    refused = wait_for(lambda: [e for e in web.seen() if e.get("refused")], timeout=20,
                       what="the app's note of the refused body")
    assert refused[-1]["early_body"] == 0 and refused[-1]["late_body"] == 0, web.seen()
    # The stream given up is reset: the connection serves the next request.
    code, text = web.curl("/after", "--http2")
    assert code == 200 and json.loads(text)["path"] == "/after", text


def test_refused_upstream_gives_502(web):
    web.start(upstream="http://10.203.0.2:9")
    code, body = web.curl("/x")
    assert code == 502 and "can&#39;t reach the app" in body
    a = web.audit_until(lambda al: al, "the audit line")[0]
    assert (a["status"], a["outcome"], a["reason"]) == (502, "failed", "target_unreachable")


def test_a_stalled_body_gets_408(web):
    web.start(extra=["--body-idle", "1"])
    import socket
    import ssl

    def request():
        ctx = ssl.create_default_context(cafile=str(web.ca))
        ctx.set_alpn_protocols(["http/1.1"])
        raw = socket.create_connection((TARGET, 443), timeout=30, source_address=(ALICE, 0))
        s = ctx.wrap_socket(raw, server_hostname=HOST)
        s.sendall(b"POST /upload HTTP/1.1\r\nHost: app.corp\r\nContent-Length: 10\r\n\r\nabc")
        data = b""
        while b"</html>" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
        return data.decode()
    reply = web.gw.call(request)
    assert reply.startswith("HTTP/1.1 408"), reply
    assert "Corvane stopped waiting for the rest of the request to Payroll." in reply
    a = web.audit_until(lambda al: al, "the audit line")[0]
    assert (a["status"], a["outcome"], a["reason"]) == (408, "failed", "request_body_timeout")


def test_changed_groups_revoke_open_connections(web):
    web.start(rules=["allow groups=g1"])
    import http.client
    import ssl

    def connect():
        ctx = ssl.create_default_context(cafile=str(web.ca))
        c = http.client.HTTPSConnection(HOST, 443, context=ctx, timeout=30, source_address=(ALICE, 0))
        c._create_connection = lambda addr, timeout, source: __import__("socket").create_connection(
            (TARGET, 443), timeout, source)
        c.connect()
        return c
    conn = web.gw.call(connect)
    conn.request("GET", "/first")
    res = conn.getresponse()
    assert res.status == 200
    res.read()
    web.command(f"member {ALICE} alice@corp.test id=g2", "updated")
    wait_for(lambda: "msg=pam.web_app.connection.revoked" in web.err.read_text(), what="the revocation")
    with pytest.raises((ConnectionError, http.client.HTTPException, OSError)):
        conn.request("GET", "/second")
        conn.getresponse().read()
    # A new connection works with the new identity, which the rules now refuse.
    code, _ = web.curl("/third")
    assert code == 403
    assert [e["path"] for e in web.seen()] == ["/first"]


def test_protocol_upgrades_pass_through(web):
    web.start(rules=["allow groups=g1"])
    import socket
    import ssl

    def talk():
        ctx = ssl.create_default_context(cafile=str(web.ca))
        ctx.set_alpn_protocols(["http/1.1"])
        raw = socket.create_connection((TARGET, 443), timeout=30, source_address=(ALICE, 0))
        s = ctx.wrap_socket(raw, server_hostname=HOST)
        s.sendall(b"GET /ws HTTP/1.1\r\nHost: app.corp\r\nConnection: Upgrade\r\n"
                  b"Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                  b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nX-Corvane-User: evil\r\n\r\n")
        head = b""
        while b"\r\n\r\n" not in head:
            head += s.recv(1)
        echoed = []
        for msg in (b"hello", b"through the gateway"):
            s.sendall(msg)
            got = b""
            while len(got) < len(msg):
                got += s.recv(4096)
            echoed.append(got)
        s.close()
        return head.decode(), echoed
    head, echoed = web.gw.call(talk)
    assert head.startswith("HTTP/1.1 101 Switching Protocols\r\n"), head
    assert "sec-websocket-accept: s3pplmbitxaq9kygzzhzrbk+xoo=" in head.lower()
    assert echoed == [b"hello", b"through the gateway"]
    seen = web.seen()[-1]
    assert seen["path"] == "/ws" and header(seen, "upgrade") == ["websocket"]
    assert header(seen, "x-corvane-user") == ["alice@corp.test"] and header(seen, "x-corvane-jwt")
    a = web.audit_until(lambda al: al, "the audit line")[0]
    assert (a["status"], a["outcome"], a["rule"]) == (101, "allowed", 1)


def test_http1_and_http2_members(web):
    web.start()
    for flag, version in (("--http1.1", "1.1"), ("--http2", "2")):
        out = web.gw.sh("curl", "-sS", "--max-time", "20", "--cacert", str(web.ca), "--interface", ALICE,
                        "--resolve", f"{HOST}:443:{TARGET}", flag, "-o", "/dev/null",
                        "-w", "%{http_version} %{http_code}", f"https://{HOST}/v", timeout=60)
        assert out == f"{version} 200"
    code, body = web.curl("/.corvane/jwks.json", "--http2", "-I")
    assert code == 200
    assert "cache-control: max-age=300" in body.lower() and "content-type: application/json" in body.lower()


def test_no_serving_certificate_refuses_handshakes_and_counts_them(web):
    web.start(idle=1, extra=["--no-ca-key"])
    code, _ = web.curl("/x")
    assert code == 0  # no TLS, no HTTP
    code, _ = web.curl("/x", source=BOB)
    err = lambda: web.err.read_text()
    wait_for(lambda: err().count("msg=pam.web_app.handshake.rejected") >= 2, what="two refused handshakes")
    assert "reason=ca_key_unavailable" in err() and "resource_id=web-1" in err()
    ended = wait_for(lambda: [l for l in err().splitlines() if "msg=test.session_event" in l and "outcome=denied" in l],
                     what="the denied events")
    assert any("reason=ca_key_unavailable" in l and "requests=1" in l and "denied_requests=1" in l for l in ended)
    assert not web.audit()


# ---- HTTP/2 members that hold the gateway: raw frames through python3-h2 ----

GOAWAY = 0x7


def h2_member(web, window=None):
    """An HTTP/2 connection from Alice (made in the gateway's namespace) and the client state;
    window: the stream window the member announces (its connection window grows to match)."""
    import socket
    import ssl
    import h2.config
    import h2.connection
    import h2.settings

    def connect():
        ctx = ssl.create_default_context(cafile=str(web.ca))
        ctx.set_alpn_protocols(["h2"])
        raw = socket.create_connection((TARGET, 443), timeout=30, source_address=(ALICE, 0))
        s = ctx.wrap_socket(raw, server_hostname=HOST)
        assert s.selected_alpn_protocol() == "h2"
        return s
    s = web.gw.call(connect)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    if window is not None:
        conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: window})
        if window > 65535:
            conn.increment_flow_control_window(window - 65535)
    return s, conn


def h2_frame(kind, flags, stream_id, payload):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream_id.to_bytes(4, "big") + payload


def frame_types(data):
    kinds = []
    while len(data) >= 9:
        kinds.append(data[3])
        data = data[9 + int.from_bytes(data[:3], "big"):]
    return kinds


def read_to_end(s):
    """What the gateway sends until it closes the connection; fails when it keeps it open."""
    import ssl
    s.settimeout(20)
    data = b""
    try:
        while chunk := s.recv(65536):
            data += chunk
    except (ConnectionError, ssl.SSLEOFError):
        pass
    except TimeoutError:
        pytest.fail("the gateway kept the connection open")
    return data


def get_many(conn, n, path):
    for _ in range(n):
        conn.send_headers(conn.get_next_available_stream_id(),
                          [(":method", "GET"), (":scheme", "https"), (":authority", HOST), (":path", path)],
                          end_stream=True)


def resets(s, conn, events):
    """Reads what the gateway sent for a moment; returns the stream resets among all events."""
    import h2.events
    s.settimeout(0.2)
    try:
        data = s.recv(65536)
        if data:
            events += conn.receive_data(data)
            s.sendall(conn.data_to_send())
    except TimeoutError:
        pass
    return [e for e in events if isinstance(e, h2.events.StreamReset)]


def upstream_conns(web):
    return len(web.gw.sh("ss", "-Htn", "state", "established", "( dport = :8080 )").splitlines())


@pytest.mark.parametrize("limit", ["--header-timeout", "--conn-idle"])
def test_an_unfinished_header_block_ends_the_connection(web, limit):
    """HEADERS without END_HEADERS and then nothing: nothing else can come on the connection, so it
    ends at the head limit; and no request is being served, so at the idle limit as well."""
    import hpack
    web.start(extra=[limit, "1"])
    s, conn = h2_member(web)
    block = hpack.Encoder().encode([(":method", "GET"), (":scheme", "https"), (":authority", HOST),
                                    (":path", "/x")])
    s.sendall(conn.data_to_send() + h2_frame(0x1, 0x0, 1, block))
    assert GOAWAY in frame_types(read_to_end(s))
    s.close()
    assert not web.seen()


@pytest.mark.parametrize("takes", ["socket_unread", "zero_window"])
def test_a_member_that_takes_no_answer_lets_go_of_the_upstreams(web, takes):
    """Answers far over what a stream queues, to a member that takes none of them: one that stops
    reading its socket loses the connection at the stall limit, one that opens no window loses
    the streams. Either way the handlers end and their upstream connections close."""
    import h2.errors
    web.start(extra=["--write-stall", "2"])
    s, conn = h2_member(web, window=0 if takes == "zero_window" else 2**31 - 1)
    get_many(conn, 6, f"/bytes/{64 << 20}")
    s.sendall(conn.data_to_send())
    wait_for(lambda: len(web.seen()) == 6, what="the requests at the app")
    if takes == "zero_window":
        events = []
        got = wait_for(lambda: (lambda r: r if len(r) == 6 else None)(resets(s, conn, events)),
                       what="every stream reset")
        assert {e.error_code for e in got} == {h2.errors.ErrorCodes.CANCEL}
    wait_for(lambda: upstream_conns(web) == 0, what="the upstream connections to close")
    if takes == "socket_unread":
        read_to_end(s)
    s.close()


def test_only_a_few_handlers_wait_on_a_member_that_takes_nothing(web):
    """With the stall limit far off, 16 handlers wait for a member with no window (holding their
    upstreams); the streams of the others are reset at once."""
    import h2.errors
    web.start()
    s, conn = h2_member(web, window=0)
    get_many(conn, 24, f"/bytes/{64 << 20}")
    s.sendall(conn.data_to_send())
    events = []
    got = wait_for(lambda: (lambda r: r if len(r) >= 8 else None)(resets(s, conn, events)),
                   what="eight streams reset")
    assert len(got) == 8 and {e.error_code for e in got} == {h2.errors.ErrorCodes.ENHANCE_YOUR_CALM}
    wait_for(lambda: upstream_conns(web) == 16, what="16 upstream connections")
    s.close()
    wait_for(lambda: upstream_conns(web) == 0, what="the upstream connections to close")


def test_targets_with_a_fragment_or_raw_bytes_never_reach_the_app(web):
    web.start(rules=["deny paths=/secret", "allow"])
    # The app would drop the fragment and serve /secret.
    for target in (b"/secret#x", b"/secret?a#x", b"/secret|x", b"/a%zz"):
        reply = web.raw_h1(b"GET " + target + b" HTTP/1.1\r\nHost: app.corp\r\n\r\n")
        assert reply.startswith("HTTP/1.1 400 "), (target, reply)
    statuses = web.h2([([(":method", "GET"), (":scheme", "https"), (":authority", HOST),
                         (":path", "/secret#x")], False)])
    assert statuses == {1: "400", 3: "200"}
    assert [e["path"] for e in web.seen()] == ["/after"]
    # Refused before any rule ran: the only request audited is the one that went through.
    audit = web.audit_until(lambda a: a, "the audit line")
    web.stop()
    assert [(a["path"], a["outcome"]) for a in web.audit()] == [("/after", "allowed")], audit


def test_whole_chunked_bodies_pass_both_ways(web):
    web.start()
    reply = web.raw_h1(b"POST /upload HTTP/1.1\r\nHost: app.corp\r\nTransfer-Encoding: chunked\r\n\r\n"
                       b"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n")
    assert reply.startswith("HTTP/1.1 200 "), reply
    assert web.seen()[-1]["path"] == "/upload" and web.seen()[-1]["body"] == "hello world"
    # The app keeps its connection open after a chunked answer written at once.
    code, body = web.curl("/chunked")
    assert (code, body) == (200, "hello world")


def test_heads_with_too_many_fields_or_connection_tokens_get_431(web):
    web.start(rules=["allow"])
    fields = b"".join(b"X-F%d: v\r\n" % i for i in range(2000))
    tokens = b"Connection: " + b", ".join(b"x-f%d" % i for i in range(100)) + b"\r\n"
    for extra in (fields, tokens, fields + tokens):
        reply = web.raw_h1(b"GET /x HTTP/1.1\r\nHost: app.corp\r\n" + extra + b"\r\n")
        assert reply.startswith("HTTP/1.1 431 Request Header Fields Too Large\r\n"), reply
    many = [(":method", "GET"), (":scheme", "https"), (":authority", HOST), (":path", "/x")]
    many += [("x-f%d" % i, "v") for i in range(2000)]
    assert web.h2([(many, False)]) == {1: "431", 3: "200"}
    assert [e["path"] for e in web.seen()] == ["/after"]


def test_streams_reset_before_reaching_the_app_are_audited_as_reset_and_counted(web):
    web.start(rules=["allow"])
    get = [(":method", "GET"), (":scheme", "https"), (":authority", HOST), (":path", "/flood")]
    assert web.h2([(get, True)] * 30) == {61: "200"}
    assert [e["path"] for e in web.seen()] == ["/after"]
    web.stop()
    audit = web.audit()
    # The first ten resets of a connection are audited one by one, the rest summed up.
    assert sorted((a["path"], a["status"], a["outcome"]) for a in audit) == \
        [("/after", 200, "allowed")] + [("/flood", 0, "reset")] * 10
    summary = [l for l in web.err.read_text().splitlines() if "msg=pam.web_app.requests.reset" in l]
    assert len(summary) == 1 and "count=20" in summary[0] and f"source={ALICE}" in summary[0]
