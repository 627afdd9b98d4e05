"""Exec and attach through the gateway's Kubernetes proxy (kube_gateway_node) to the Kubernetes
API double: a WebSocket client speaking v5.channel.k8s.io, kubectl over WebSocket and over
SPDY, and the recordings the gateway writes."""

import base64
import json
import os
import pathlib
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "testing" / "kube"))
from test_kube_gateway import HOST, NAME, Setup, wait_for  # noqa: E402
import wsframes  # noqa: E402

UPGRADE_MESSAGE = ("Corvane records kubectl exec and attach sessions, which needs kubectl 1.30 or "
                   "later. Upgrade kubectl and try again.")
TOKEN_PROTOCOL = "base64url.bearer.authorization.k8s.io.bWVtYmVyLXNlY3JldA"


class WS:
    """A WebSocket client of the channel protocols over TLS to the gateway."""

    def __init__(self, gw, path, protocols):
        self.s = gw.tls("http/1.1")
        key = base64.b64encode(os.urandom(16)).decode()
        req = (f"GET {path} HTTP/1.1\r\nHost: {HOST}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
               "Authorization: Bearer member-secret\r\n")
        for p in protocols:
            req += f"Sec-WebSocket-Protocol: {p}\r\n"
        self.s.sendall((req + "\r\n").encode())
        buf = b""
        while b"\r\n\r\n" not in buf:
            got = self.s.recv(65536)
            assert got, "connection closed before the response head"
            buf += got
        head, _, self.buf = buf.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.status = int(lines[0].split()[1])
        self.headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            self.headers[k.strip().lower()] = v.strip()
        if self.status != 101:
            n = int(self.headers.get("content-length", "0"))
            while len(self.buf) < n:
                self.buf += self.s.recv(65536)
            self.body = self.buf[:n]

    def send(self, channel, data):
        self.s.sendall(wsframes.encode(2, bytes([channel]) + data, masked=True))

    def frames(self, until_close=True):
        """Frames up to and including the close frame, or until the connection ends."""
        out = []
        while True:
            frames, self.buf = wsframes.parse(self.buf)
            out += frames
            if until_close and any(op == 8 for _, op, _ in frames):
                return out
            got = self.s.recv(65536)
            if not got:
                return out
            self.buf += got


def casts(d):
    return sorted(p for p in pathlib.Path(d).glob("*.cast"))


def read_cast(p):
    lines = p.read_text().splitlines()
    return json.loads(lines[0]), [json.loads(l) for l in lines[1:]]


def output_of(frames):
    return b"".join(p[1:] for _, op, p in frames if op == 2 and p[:1] == b"\x01")


def status_of(frames):
    st = [p[1:] for _, op, p in frames if op == 2 and p[:1] == b"\x03"]
    return json.loads(st[0]) if st else None


@pytest.fixture
def rec_gw(tmp_path):
    s = Setup(tmp_path, gw_args=["--recording-dir", str(tmp_path / "rec")])
    try:
        yield s
    finally:
        s.close()


@pytest.fixture
def gw_plain(tmp_path):
    s = Setup(tmp_path)
    try:
        yield s
    finally:
        s.close()


EXEC = "/api/v1/namespaces/ns1/pods/web-0/exec"


def test_exec_over_websocket_is_relayed_and_recorded_and_no_token_goes_upstream(rec_gw):
    ws = WS(rec_gw, EXEC + "?command=echo&command=hello&stdout=true&stderr=true",
            ["v5.channel.k8s.io, " + TOKEN_PROTOCOL])
    assert ws.status == 101, ws.headers
    assert ws.headers["sec-websocket-protocol"] == "v5.channel.k8s.io"
    frames = ws.frames()
    assert output_of(frames) == b"hello\n"
    assert status_of(frames) == {"metadata": {}, "status": "Success"}
    assert frames[-1][1] == 8
    # The double saw only the recordable subprotocol and the gateway's own credentials.
    execs = [r for r in rec_gw.seen() if "/exec" in r["target"]]
    assert len(execs) == 1
    assert ["sec-websocket-protocol", "v5.channel.k8s.io"] in execs[0]["headers"]
    assert "bearer.authorization" not in json.dumps(execs[0]) and "member-secret" not in json.dumps(execs[0])
    audit = rec_gw.audit_until(lambda al: any(a.get("subresource") == "exec" for a in al))
    a = [a for a in audit if a.get("subresource") == "exec"][0]
    assert a["outcome"] == "allowed" and a["status"] == 101
    assert a["recording"].endswith(".cast")
    cast = rec_gw.tmp / "rec" / a["recording"]
    header, events = read_cast(cast)
    assert header["title"] == f"alice@{NAME} $ kubectl exec ns1/web-0 -- echo hello"
    assert (header["width"], header["height"]) == (80, 24)
    assert "".join(e[2] for e in events if e[1] == "o") == "hello\r\n"


def test_tty_stdin_and_resize(rec_gw):
    ws = WS(rec_gw, EXEC + "?command=cat&stdin=true&stdout=true&tty=true", ["v5.channel.k8s.io"])
    assert ws.status == 101
    ws.send(4, b'{"Width":0,"Height":10}')  # ignored
    ws.send(4, b'{"Width":120,"Height":40}')
    ws.send(0, b"typed line\n")
    ws.send(4, b'{"Width":70000,"Height":40}')  # ignored
    ws.send(4, b'{"Width":100,"Height":30}')
    ws.send(0, b"more\n")
    ws.send(255, b"\x00")
    frames = ws.frames()
    assert output_of(frames) == b"typed line\nmore\n"
    audit = rec_gw.audit_until(lambda al: any(a.get("subresource") == "exec" for a in al))
    a = [a for a in audit if a.get("subresource") == "exec"][0]
    header, events = read_cast(rec_gw.tmp / "rec" / a["recording"])
    assert (header["width"], header["height"]) == (120, 40)
    # With a terminal the output is recorded as it came; member input never is.
    assert "".join(e[2] for e in events if e[1] == "o") == "typed line\nmore\n"
    assert [e[2] for e in events if e[1] == "r"] == ["100x30"]


def test_only_a_token_subprotocol_is_refused(rec_gw):
    ws = WS(rec_gw, EXEC + "?command=echo&command=x&stdout=true", [TOKEN_PROTOCOL])
    assert ws.status == 400
    assert json.loads(ws.body)["message"] == UPGRADE_MESSAGE
    assert not [r for r in rec_gw.seen() if "/exec" in r["target"]]
    assert casts(rec_gw.tmp / "rec") == []


def kubectl(gw, *args, env=None):
    return subprocess.run(["kubectl", "--kubeconfig=/dev/null", f"--server=https://127.0.0.1:{gw.port}",
                           f"--tls-server-name={HOST}", f"--certificate-authority={gw.tmp / 'org-ca.crt'}",
                           "--token=bogus", *args], capture_output=True, text=True, timeout=120,
                          env={**os.environ, **(env or {})})


def kubectl_speaks_websocket():
    """kubectl 1.30 and later run exec over WebSocket; Debian 12's 1.20 speaks SPDY only."""
    out = subprocess.run(["kubectl", "version", "--client", "-o", "json"], capture_output=True,
                         text=True, timeout=60)
    try:
        v = json.loads(out.stdout)["clientVersion"]
        return (int(v["major"]), int(v["minor"].rstrip("+"))) >= (1, 30)
    except (ValueError, KeyError):
        return False


def test_kubectl_exec_over_websocket_and_spdy(rec_gw):
    out = kubectl(rec_gw, "exec", "-n", "ns1", "web-0", "--", "echo", "from", "kubectl")
    recorded = 0
    if kubectl_speaks_websocket():
        assert out.returncode == 0, out.stderr
        assert out.stdout == "from kubectl\n"
        recorded = 1
    else:
        assert out.returncode != 0 and UPGRADE_MESSAGE in out.stderr
    # SPDY (what kubectl before 1.30 speaks): the upgrade message, and no recording kept.
    out = kubectl(rec_gw, "exec", "-n", "ns1", "web-0", "--", "echo", "x",
                  env={"KUBECTL_REMOTE_COMMAND_WEBSOCKETS": "false"})
    assert out.returncode != 0
    assert UPGRADE_MESSAGE in out.stderr
    audit = rec_gw.audit_until(lambda al: any(a.get("reason") == "recording_unsupported_protocol" for a in al))
    denied = [a for a in audit if a.get("reason") == "recording_unsupported_protocol"][0]
    assert denied["outcome"] == "denied" and denied["status"] == 400
    assert len(casts(rec_gw.tmp / "rec")) == recorded


def test_recording_budget_cuts_the_stream_after_what_was_recorded(tmp_path):
    gw = Setup(tmp_path, gw_args=["--recording-dir", str(tmp_path / "rec"), "--recording-max-bytes", "3000"])
    try:
        ws = WS(gw, EXEC + "?command=yes&command=200&command=100&stdout=true", ["v5.channel.k8s.io"])
        assert ws.status == 101
        frames = ws.frames()
        data = [p for _, op, p in frames if op == 2 and p[:1] == b"\x01"]
        assert 0 < len(data) < 200
        # After the data: the Status on channel 3 and a normal close, nothing else.
        tail = [(op, p) for _, op, p in frames if not (op == 2 and p[:1] == b"\x01")]
        assert len(tail) == 2, tail
        assert tail[0][0] == 2 and tail[0][1][:1] == b"\x03"
        st = json.loads(tail[0][1][1:])
        assert st["code"] == 503 and st["reason"] == "ServiceUnavailable" and st["status"] == "Failure"
        assert st["message"] == f"The session reached its recording limit, so the Corvane Gateway for {NAME} closed this stream."
        assert tail[1] == (8, b"\x03\xe8")
        audit = gw.audit_until(lambda al: any(a.get("subresource") == "exec" for a in al))
        a = [a for a in audit if a.get("subresource") == "exec"][0]
        _, events = read_cast(gw.tmp / "rec" / a["recording"])
        recorded = "".join(e[2] for e in events if e[1] == "o")
        sent = b"".join(p[1:] for p in data).decode()
        # Exactly what the member got, then the recording's own note of the limit.
        assert recorded.startswith(sent)
        assert recorded[len(sent):].strip() == ("[corvane: recording stopped at the session size limit, "
                                                "the gateway closed the channel]")
        assert "recording_stopped" in gw.gw_err.read_text()
    finally:
        gw.close()


@pytest.mark.parametrize("chosen,recorded", [("V5.CHANNEL.K8S.IO ", True), ("v9.unknown.k8s.io", False)])
def test_selected_subprotocol(tmp_path, chosen, recorded):
    gw = Setup(tmp_path, gw_args=["--recording-dir", str(tmp_path / "rec")],
               double_args=["--ws-protocol", chosen])
    try:
        ws = WS(gw, EXEC + "?command=echo&command=hi&stdout=true", ["v5.channel.k8s.io"])
        if recorded:
            assert ws.status == 101
            assert output_of(ws.frames()) == b"hi\n"
            audit = gw.audit_until(lambda al: any(a.get("recording") for a in al))
        else:
            assert ws.status == 400
            assert json.loads(ws.body)["message"] == UPGRADE_MESSAGE
            wait_for(lambda: gw.audit(), what="the audit line")
            assert casts(gw.tmp / "rec") == []
    finally:
        gw.close()


def test_unparsable_server_stream_is_relayed_and_noted(rec_gw):
    ws = WS(rec_gw, EXEC + "?command=garbage&stdout=true", ["v5.channel.k8s.io"])
    assert ws.status == 101
    raw = ws.buf
    while True:
        got = ws.s.recv(65536)
        if not got:
            break
        raw += got
    # Every byte reaches the member, the frame the gateway can't read too.
    assert b"before\n" in raw and b"\xc2\x03\x01zz" in raw and b"after\n" in raw
    audit = rec_gw.audit_until(lambda al: any(a.get("subresource") == "exec" for a in al))
    a = [a for a in audit if a.get("subresource") == "exec"][0]
    _, events = read_cast(rec_gw.tmp / "rec" / a["recording"])
    assert "".join(e[2] for e in events if e[1] == "o") == (
        "before\r\n\r\n[corvane: recording stopped, the gateway couldn't parse the rest of the stream]\r\n")


def test_member_garbage_after_the_upgrade_is_passed_on(rec_gw):
    ws = WS(rec_gw, EXEC + "?command=cat&stdin=true&stdout=true", ["v5.channel.k8s.io"])
    assert ws.status == 101
    ws.send(0, b"first\n")
    # A frame with reserved bits and a huge claimed length: the client tap gives up, the relay
    # goes on, the recording is untouched.
    ws.s.sendall(b"\xf2\xff" + b"\xff" * 8 + os.urandom(64))
    ws.s.close()
    audit = rec_gw.audit_until(lambda al: any(a.get("subresource") == "exec" for a in al))
    a = [a for a in audit if a.get("subresource") == "exec"][0]
    assert a["outcome"] == "allowed"
    header, events = read_cast(rec_gw.tmp / "rec" / a["recording"])
    assert "".join(e[2] for e in events if e[1] == "o") in ("", "first\r\n")


def test_recording_off_relays_exec_unrecorded_and_still_refuses_spdy(gw_plain):
    ws = WS(gw_plain, EXEC + "?command=echo&command=plain&stdout=true", ["v5.channel.k8s.io"])
    assert ws.status == 101
    assert output_of(ws.frames()) == b"plain\n"
    audit = gw_plain.audit_until(lambda al: any(a.get("subresource") == "exec" for a in al))
    a = [a for a in audit if a.get("subresource") == "exec"][0]
    assert a["outcome"] == "allowed" and "recording" not in a
    assert '"recorded":false' in gw_plain.gw_err.read_text().replace(" ", "") or \
        "recorded=false" in gw_plain.gw_err.read_text()
    out = kubectl(gw_plain, "exec", "-n", "ns1", "web-0", "--", "echo", "x",
                  env={"KUBECTL_REMOTE_COMMAND_WEBSOCKETS": "false"})
    assert out.returncode != 0 and UPGRADE_MESSAGE in out.stderr


def test_revocation_ends_a_running_stream(rec_gw):
    ws = WS(rec_gw, EXEC + "?command=cat&stdin=true&stdout=true", ["v5.channel.k8s.io"])
    assert ws.status == 101
    ws.send(0, b"alive\n")
    while b"alive" not in ws.buf:
        got = ws.s.recv(65536)
        assert got, "the stream ended before the echo"
        ws.buf += got
    rec_gw.gw.stdin.write("groups other\n")
    rec_gw.gw.stdin.flush()
    ws.frames(until_close=False)  # returns once the gateway closed the connection
    audit = rec_gw.audit_until(lambda al: any(a.get("subresource") == "exec" for a in al))
    a = [a for a in audit if a.get("subresource") == "exec"][0]
    _, events = read_cast(rec_gw.tmp / "rec" / a["recording"])
    assert "".join(e[2] for e in events if e[1] == "o") == "alive\r\n"


def test_other_upgrades_go_unrecorded_without_the_token_and_refusals_pass_through(rec_gw):
    ws = WS(rec_gw, "/api/v1/namespaces/ns1/pods/web-0/portforward?ports=80",
            ["portforward.k8s.io, " + TOKEN_PROTOCOL])
    # The double serves no port-forward: its own refusal reaches the member.
    assert ws.status == 400
    assert json.loads(ws.body)["message"] == "not a stream the double serves"
    seen = [r for r in rec_gw.seen() if "/portforward" in r["target"]]
    assert len(seen) == 1
    assert ["sec-websocket-protocol", "portforward.k8s.io"] in seen[0]["headers"]
    assert "bearer.authorization" not in json.dumps(seen[0])
    audit = rec_gw.audit_until(lambda al: any(a.get("subresource") == "portforward" for a in al))
    a = [a for a in audit if a.get("subresource") == "portforward"][0]
    assert a["outcome"] == "allowed" and a["status"] == 400 and "recording" not in a
    assert casts(rec_gw.tmp / "rec") == []


def test_base64_channel_protocol_is_decoded_for_the_recording(rec_gw):
    ws = WS(rec_gw, EXEC + "?command=stderr&command=oops&stderr=true", ["v4.base64.channel.k8s.io"])
    assert ws.status == 101
    assert ws.headers["sec-websocket-protocol"] == "v4.base64.channel.k8s.io"
    frames = ws.frames()
    assert (True, 1, b"2" + base64.b64encode(b"oops\n")) in frames
    audit = rec_gw.audit_until(lambda al: any(a.get("recording") for a in al))
    a = [a for a in audit if a.get("recording")][0]
    _, events = read_cast(rec_gw.tmp / "rec" / a["recording"])
    assert "".join(e[2] for e in events if e[1] == "o") == "oops\r\n"


def test_attach_is_recorded_with_its_title(rec_gw):
    ws = WS(rec_gw, "/api/v1/namespaces/ns1/pods/web-0/attach?command=ignored&stdin=true&stdout=true",
            ["v5.channel.k8s.io"])
    assert ws.status == 101
    ws.send(0, b"to the pod\n")
    ws.send(255, b"\x00")
    assert output_of(ws.frames()) == b"to the pod\n"
    audit = rec_gw.audit_until(lambda al: any(a.get("subresource") == "attach" for a in al))
    a = [a for a in audit if a.get("subresource") == "attach"][0]
    header, events = read_cast(rec_gw.tmp / "rec" / a["recording"])
    # Command values belong to exec only.
    assert header["title"] == f"alice@{NAME} $ kubectl attach ns1/web-0"
    assert "".join(e[2] for e in events if e[1] == "o") == "to the pod\r\n"


def test_unreachable_api_server_fails_the_stream_and_leaves_no_recording(rec_gw):
    double = rec_gw.procs[0]
    double.terminate()
    double.wait(timeout=10)
    ws = WS(rec_gw, EXEC + "?command=echo&command=x&stdout=true", ["v5.channel.k8s.io"])
    assert ws.status == 502
    assert json.loads(ws.body)["message"] == f"The Corvane Gateway for {NAME} can't reach the Kubernetes API server."
    audit = rec_gw.audit_until(lambda al: any(a.get("subresource") == "exec" for a in al))
    a = [a for a in audit if a.get("subresource") == "exec"][0]
    assert a["outcome"] == "failed" and a["reason"] == "target_unreachable" and "recording" not in a
    # The recording made for the stream went when the stream never relayed.
    assert casts(rec_gw.tmp / "rec") == []
