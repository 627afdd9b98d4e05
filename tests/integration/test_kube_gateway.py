"""The gateway's Kubernetes proxy (kube_gateway_node, which feeds accepted connections to the
gateway's Handle) in front of the Kubernetes API double, driven by real clients: kubectl, curl,
nghttp, openssl s_client, and raw HTTP/1.1 and HTTP/2 clients for stalled bodies."""

import json
import os
import pathlib
import socket
import ssl
import subprocess
import sys
import threading
import time

import pytest

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec

SRC = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SRC / "testing"))
from org_ca import make_org_ca  # noqa: E402
from wait import wait_for  # noqa: E402
BIN = pathlib.Path(os.environ.get("CORVANE_BIN", SRC / "build" / "bin"))
DOUBLE = SRC / "testing" / "kube" / "kube_api_double.py"
TOKEN = "sa-token-4f1c"
HOST = "cluster.example"
NAME = "Payments cluster"


class Setup:
    def __init__(self, tmp, body_idle=None, user="alice", gw_args=(), double_args=()):
        self.tmp = tmp
        self.procs = []
        self.org_ca = make_org_ca(tmp)
        self.sa = tmp / "sa"
        self.sa.mkdir()
        (self.sa / "token").write_text(TOKEN + "\n")
        self.log = tmp / "double.log"
        double = subprocess.Popen(["/usr/bin/python3", str(DOUBLE), "--ca-dir", str(tmp / "cluster"),
                                   "--token-file", str(self.sa / "token"), "--log", str(self.log),
                                   *double_args],
                                  stdout=subprocess.PIPE, text=True)
        self.procs.append(double)
        line = double.stdout.readline()
        assert line.startswith("listening "), line
        self.target = line.split()[1]
        (self.sa / "ca.crt").write_bytes((tmp / "cluster" / "ca.crt").read_bytes())
        self.gw_out = tmp / "gateway.out"
        self.gw_err = tmp / "gateway.err"
        args = [str(BIN / "kube_gateway_node"), "--target", self.target, "--source", "100.64.0.7",
                "--ca-cert", str(tmp / "org-ca.crt"), "--ca-key", str(tmp / "org-ca.key"),
                "--sa-dir", str(self.sa), "--user", user, "--group", "dev",
                "--group", "system:masters", "--name", NAME, "--host-name", HOST,
                "--state-dir", str(tmp), "--threads", "2"]
        if body_idle:
            args += ["--body-idle", str(body_idle)]
        args += list(gw_args)
        self.gw = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=open(self.gw_out, "w"),
                                   stderr=open(self.gw_err, "w"), text=True)
        self.procs.append(self.gw)
        first = wait_for(lambda: self.gw_out.read_text().split("\n")[0] if "\n" in self.gw_out.read_text() else None,
                         what="the gateway to listen")
        assert first.startswith("listening "), first
        self.port = int(first.split()[1].rsplit(":", 1)[1])

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                if p is self.gw:
                    p.stdin.close()
                    try:
                        p.wait(timeout=10)
                        continue
                    except subprocess.TimeoutExpired:
                        pass
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()

    def url(self, path):
        return f"https://{HOST}:{self.port}{path}"

    def curl(self, *args):
        return subprocess.run(["curl", "-sS", "--max-time", "30", "--cacert", str(self.tmp / "org-ca.crt"),
                               "--resolve", f"{HOST}:{self.port}:127.0.0.1", "-w", "\n%{http_code}", *args],
                              capture_output=True, text=True, timeout=60)

    def audit(self):
        out = []
        for line in self.gw_out.read_text().splitlines():
            if line.startswith("{"):
                out.append(json.loads(line))
        return out

    def audit_until(self, pred, what="audit lines"):
        """The audit lines once pred holds for them (they are written by a queue of their own)."""
        return wait_for(lambda: (lambda a: a if pred(a) else None)(self.audit()), what=what)

    def seen(self):
        return [json.loads(l) for l in self.log.read_text().splitlines()] if self.log.exists() else []

    def advance(self, secs):
        self.gw.stdin.write(f"advance {secs}\n")
        self.gw.stdin.flush()
        wait_for(lambda: "advanced" in self.gw_out.read_text(), what="the clock to move")

    def tls(self, alpn):
        ctx = ssl.create_default_context(cafile=str(self.tmp / "org-ca.crt"))
        ctx.set_alpn_protocols([alpn])
        s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", self.port), timeout=30),
                            server_hostname=HOST)
        return s


@pytest.fixture
def gw(tmp_path):
    s = Setup(tmp_path)
    try:
        yield s
    finally:
        s.close()


@pytest.fixture
def gw_idle(tmp_path):
    s = Setup(tmp_path, body_idle=3)
    try:
        yield s
    finally:
        s.close()


def split(res):
    body, _, code = res.stdout.rpartition("\n")
    return int(code), body


def test_kubectl_get_pods_is_impersonated_and_audited(gw):
    out = subprocess.run(["kubectl", "--kubeconfig=/dev/null", f"--server=https://127.0.0.1:{gw.port}",
                          f"--tls-server-name={HOST}", f"--certificate-authority={gw.tmp / 'org-ca.crt'}",
                          "--token=bogus", "get", "pods"], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert "web-0" in out.stdout
    seen = gw.seen()
    assert seen, "the double saw no request"
    for req in seen:
        headers = req["headers"]
        assert ["authorization", "Bearer " + TOKEN] in headers
        assert ["impersonate-user", "alice"] in headers
        assert ["impersonate-group", "dev"] in headers
        assert not any(k == "impersonate-group" and v == "system:masters" for k, v in headers)
        assert ["x-forwarded-for", "100.64.0.7"] in headers
        assert "bogus" not in json.dumps(req)
    audit = gw.audit_until(lambda al: any(a.get("verb") == "list" and a.get("resource") == "pods" for a in al))
    lists = [a for a in audit if a.get("verb") == "list" and a.get("resource") == "pods"]
    a = lists[0]
    assert a["event_type"] == "kubernetes_request"
    assert a["user"] == "alice" and a["groups"] == ["dev"]
    assert a["status"] == 200 and a["outcome"] == "allowed"
    assert a["source"] == "100.64.0.7" and a["resource_name"] == NAME


def test_member_headers_never_reach_the_api_server(gw):
    code, body = split(gw.curl(gw.url("/echo/x"), "-H", "Impersonate-Group: system:masters",
                               "-H", "impersonate-uid: 0", "-H", "X-Remote-User: root",
                               "-H", "Authorization: Bearer member", "-H", "Forwarded: for=1.2.3.4",
                               "-H", "Connection: Content-Length, X-Keep"))
    assert code == 200, body
    headers = json.loads(body)["headers"]
    names = [k for k, _ in headers]
    assert "impersonate-uid" not in names and "x-remote-user" not in names and "forwarded" not in names
    assert ["impersonate-group", "system:masters"] not in headers
    assert ["authorization", "Bearer " + TOKEN] in headers


@pytest.mark.parametrize("proto", ["--http1.1", "--http2"])
def test_refusals_are_status_replies(gw, proto):
    if proto == "--http1.1":
        # HTTP/2 itself refuses a CONNECT that carries a path (a stream error), so the method
        # only reaches the gateway over HTTP/1.1.
        code, body = split(gw.curl(proto, "-X", "CONNECT", gw.url("/api/v1/pods")))
        assert code == 405
        st = json.loads(body)
        assert st["kind"] == "Status" and st["reason"] == "MethodNotAllowed" and st["code"] == 405
    code, body = split(gw.curl(proto, "--path-as-is",
                               gw.url("/api/v1/namespaces/ns1/pods/p1/proxy/../../../secrets")))
    assert code == 400 and json.loads(body)["reason"] == "BadRequest"
    code, body = split(gw.curl(proto, gw.url("/api/v1/nodes/n1/proxy/EXEC/ns1/p1/c1?command=sh")))
    assert code == 403 and "kubectl exec" in json.loads(body)["message"]
    assert not any("secrets" in r["target"] or "EXEC" in r["target"] for r in gw.seen())
    want = 3 if proto == "--http1.1" else 2
    audit = gw.audit_until(lambda al: sum(a.get("outcome") == "denied" for a in al) >= want)
    denied = [a for a in audit if a.get("outcome") == "denied"]
    assert all(a["reason"] == "recording_unsupported_protocol" for a in denied)


def test_api_server_401s(gw):
    code, body = split(gw.curl(gw.url("/api/v1/namespaces/ns1/services/s1/proxy/unauthorized-json")))
    assert code == 503 and "own service account" in json.loads(body)["message"]
    code, body = split(gw.curl(gw.url("/api/v1/namespaces/ns1/services/s1/proxy/unauthorized-text")))
    assert code == 401 and body == "service says no\n"
    code, body = split(gw.curl(gw.url("/api/v1/namespaces/ns1/services/s1/proxy/unauthorized-big")))
    assert code == 401 and len(body) > 4096 and json.loads(body)["kind"] == "Other"


def test_missing_token_gives_503_within_a_minute(gw):
    code, _ = split(gw.curl(gw.url("/api/v1/namespaces/default/pods")))
    assert code == 200
    (gw.sa / "token").unlink()
    gw.advance(61)
    code, body = split(gw.curl(gw.url("/api/v1/namespaces/default/pods")))
    assert code == 503, body
    st = json.loads(body)
    assert st["reason"] == "ServiceUnavailable"
    assert st["message"].startswith("The Corvane Gateway for " + NAME)
    assert "no service account credentials mounted" in gw.gw_err.read_text()
    (gw.sa / "token").write_text(TOKEN)
    gw.advance(61)
    code, _ = split(gw.curl(gw.url("/api/v1/namespaces/default/pods")))
    assert code == 200


def test_serving_certificate_through_s_client(gw):
    out = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{gw.port}", "-servername", HOST,
                          "-showcerts"], input="", capture_output=True, text=True, timeout=30)
    pems = [b for b in out.stdout.split("-----END CERTIFICATE-----") if "-----BEGIN CERTIFICATE-----" in b]
    assert len(pems) == 1, "only the leaf is sent"
    leaf = x509.load_pem_x509_certificate((pems[0][pems[0].index("-----BEGIN"):] +
                                           "-----END CERTIFICATE-----\n").encode())
    assert leaf.issuer == gw.org_ca.subject
    gw.org_ca.public_key().verify(leaf.signature, leaf.tbs_certificate_bytes,
                                  ec.ECDSA(leaf.signature_hash_algorithm))
    assert leaf.subject.get_attributes_for_oid(x509.NameOID.COMMON_NAME)[0].value == NAME
    san = leaf.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    assert san.get_values_for_type(x509.DNSName) == [HOST]
    life = leaf.not_valid_after - leaf.not_valid_before
    assert abs(life.total_seconds() - (24 * 3600 + 60)) <= 2
    ku = leaf.extensions.get_extension_for_class(x509.KeyUsage).value
    assert ku.digital_signature and not ku.key_cert_sign
    eku = leaf.extensions.get_extension_for_class(x509.ExtendedKeyUsage).value
    assert list(eku) == [x509.ExtendedKeyUsageOID.SERVER_AUTH]


def test_100_concurrent_h2_streams_on_one_connection(gw):
    out = subprocess.run(["nghttp", "-nv", "-m", "100", f"https://127.0.0.1:{gw.port}/api/v1/namespaces/default/pods"],
                         capture_output=True, text=True, timeout=120)
    assert out.stdout.count(":status: 200") == 100, out.stdout[-2000:]
    sessions = {a["session_id"] for a in gw.audit_until(lambda al: len(al) >= 100)}
    assert len(sessions) == 1


def test_curl_http2_in_parallel(gw):
    urls = []
    for i in range(40):
        urls += ["-o", "/dev/null", gw.url(f"/api/v1/namespaces/ns{i}/pods")]
    out = subprocess.run(["curl", "-sS", "--http2", "--parallel", "--parallel-max", "40",
                          "--cacert", str(gw.tmp / "org-ca.crt"), "--resolve", f"{HOST}:{gw.port}:127.0.0.1",
                          "-w", "%{http_code} %{http_version}\n", *urls], capture_output=True, text=True, timeout=120)
    assert out.stdout.split("\n").count("200 2") == 40, out.stdout + out.stderr


def put_h1(gw, pause, trickle):
    s = gw.tls("http/1.1")
    body = b"0123456789"
    s.sendall(b"PUT /api/v1/namespaces/default/pods/p1 HTTP/1.1\r\nHost: " + HOST.encode() +
              b"\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n")
    start = time.time()
    if trickle:
        for b in body:
            s.sendall(bytes([b]))
            time.sleep(pause)
    else:
        s.sendall(body[:4])
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    s.close()
    return data.split(b"\r\n", 1)[0].decode(), time.time() - start


def put_h2(gw, pause, trickle):
    import h2.connection
    import h2.config
    import h2.events
    s = gw.tls("h2")
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    conn.send_headers(1, [(":method", "PUT"), (":scheme", "https"), (":authority", HOST),
                          (":path", "/api/v1/namespaces/default/pods/p1"), ("content-length", "10")])
    s.sendall(conn.data_to_send())
    start = time.time()
    body = b"0123456789"
    if trickle:
        for i in range(10):
            conn.send_data(1, body[i:i + 1], end_stream=(i == 9))
            s.sendall(conn.data_to_send())
            time.sleep(pause)
    else:
        conn.send_data(1, body[:4])
        s.sendall(conn.data_to_send())
    status = None
    while status is None:
        data = s.recv(65536)
        if not data:
            break
        for ev in conn.receive_data(data):
            if isinstance(ev, h2.events.ResponseReceived):
                status = dict(ev.headers)[b":status"].decode()
        s.sendall(conn.data_to_send())
    s.close()
    return status, time.time() - start


@pytest.mark.parametrize("put", [put_h1, put_h2])
def test_stalled_body_gets_408_and_a_trickle_completes(gw_idle, put):
    line, took = put(gw_idle, 0, trickle=False)
    assert "408" in line, line
    assert 2.5 <= took < 20, took
    line, took = put(gw_idle, 1.0, trickle=True)
    assert "200" in line, line
    audit = gw_idle.audit_until(lambda al: len(al) >= 2)
    timeouts = [a for a in audit if a.get("reason") == "request_body_timeout"]
    assert len(timeouts) == 1 and timeouts[0]["status"] == 408 and timeouts[0]["outcome"] == "failed"


def test_watch_streams_through(gw):
    code, body = split(gw.curl(gw.url("/api/v1/namespaces/default/pods?watch=1")))
    assert code == 200
    events = [json.loads(l) for l in body.splitlines() if l]
    assert [e["object"]["metadata"]["name"] for e in events] == ["p1", "p2", "web-0"]
    watch = [a for a in gw.audit_until(lambda al: any(a.get("verb") == "watch" for a in al))
             if a.get("verb") == "watch"]
    assert watch and watch[0]["status"] == 200


def h2_get(conn, s, sid, path):
    import h2.events
    conn.send_headers(sid, [(":method", "GET"), (":scheme", "https"), (":authority", HOST),
                            (":path", path)], end_stream=True)
    s.sendall(conn.data_to_send())
    while True:
        data = s.recv(65536)
        if not data:
            return None
        for ev in conn.receive_data(data):
            if isinstance(ev, h2.events.ResponseReceived) and ev.stream_id == sid:
                status = dict(ev.headers)[b":status"].decode()
                s.sendall(conn.data_to_send())
                return status
        s.sendall(conn.data_to_send())


def test_group_change_revokes_an_active_session(gw):
    import h2.config
    import h2.connection
    s = gw.tls("h2")
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    s.sendall(conn.data_to_send())
    assert h2_get(conn, s, 1, "/api/v1/namespaces/default/pods") == "200"
    gw.gw.stdin.write("groups dev ops\n")
    gw.gw.stdin.flush()
    wait_for(lambda: "updated" in gw.gw_out.read_text(), what="the update")
    # The session is shut down: the connection ends.
    s.settimeout(20)
    rest = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            rest += chunk
    except (ConnectionError, ssl.SSLError):
        pass
    wait_for(lambda: "outcome=revoked reason=access_revoked" in gw.gw_err.read_text(), what="the revoked event")
    assert "pam.kubernetes.session.revoked" in gw.gw_err.read_text()
    # A new connection carries the new groups.
    code, body = split(gw.curl(gw.url("/echo/after")))
    assert code == 200 and ["impersonate-group", "ops"] in json.loads(body)["headers"]


def test_system_users_are_not_impersonated(tmp_path):
    s = Setup(tmp_path, user="system:admin")
    try:
        code, body = split(s.curl(s.url("/api/v1/namespaces/default/pods")))
        assert code == 403
        assert json.loads(body)["message"] == ("Corvane can't pass this device's identity to " + NAME +
                                               ". Ask your Corvane admin.")
        assert [a.get("reason") for a in s.audit_until(lambda al: al)] == ["identity_not_allowed"]
        assert not s.seen()
    finally:
        s.close()
