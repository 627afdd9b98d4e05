"""Accounts through the local API of a running corvane-sdwan against the control-plane double:
the route table's statuses and codes, enrolment with an access token (state and key files,
the registered key, re-enrolment of the same device, one more registration after a key
conflict), two accounts parked and switched, logout of all, the offline report at SIGTERM,
a device blocked at enrolment, and requests with the device's old token refused while it
signs in again."""

import base64
import json
import os
import pathlib
import shutil
import stat
import subprocess
import tempfile
import threading
import time

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import x25519

from test_daemon import Daemon, daemons, plane, wait_for  # noqa: F401 - fixtures

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root for its socket checks")

REGISTER = "/api/v1/device-agent/register"


def b64url(obj):
    return base64.urlsafe_b64encode(json.dumps(obj).encode()).rstrip(b"=").decode()


def jwt(**claims):
    return f"{b64url({'alg': 'none'})}.{b64url(claims)}.c2ln"


def public_of(private_b64):
    key = x25519.X25519PrivateKey.from_private_bytes(base64.b64decode(private_b64))
    raw = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return base64.b64encode(raw).decode()


def registers(plane):
    return [r for r in plane.requests() if r["path"] == REGISTER]


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def check(d, method, path, body, status, code=None, error=None, reason=None):
    got, reply = d.api(method, path, body)
    assert got == status, (method, path, body, got, reply)
    if code is not None:
        assert reply["code"] == code, reply
    if error is not None:
        assert reply["error"] == error, reply
    if reason is not None:
        assert reply.get("reason") == reason, reply
    return reply


@pytest.fixture
def open_dir():
    """A folder every user can pass through, for a socket a non-privileged caller reaches."""
    path = pathlib.Path(tempfile.mkdtemp(prefix="corvane-acct-"))
    path.chmod(0o755)
    yield path
    shutil.rmtree(path, ignore_errors=True)


def test_route_table_of_an_unenrolled_daemon(daemons, tmp_path, open_dir):
    d = Daemon(tmp_path, "-tun", "off", sock=str(open_dir / "s" / "d.sock"))
    daemons.append(d)
    d.wait_serving()
    tok = jwt(sub="a")
    enroll = "/v1/managed/enroll"
    table = [
        ("POST", enroll, {"accessToken": tok, "authKey": "k", "controlplaneURL": "http://x"}, 400,
         "invalid_request", "accessToken and authKey are mutually exclusive"),
        ("POST", enroll, {"authKey": "k"}, 400, "invalid_request",
         "exactly one of accessToken or authKey is required, and controlplaneURL is required"),
        ("POST", enroll, {"authKey": "k", "controlplaneURL": "http://127.0.0.1:9"}, 400,
         "insecure_controlplane", None),
        ("POST", enroll, {"authKey": "k", "controlplaneURL": "https://cp.test/?a=b"}, 400,
         "invalid_request", None),
        ("POST", enroll, {"authKey": "k", "controlplaneURL": "https://127.0.0.1:9"}, 500, "",
         None),
        ("POST", enroll, "not json", 400, "invalid_request", "invalid request body"),
        ("POST", "/v1/feedback", {"message": " \n "}, 400, "invalid_feedback",
         "the feedback message is empty"),
        ("POST", "/v1/feedback", {"message": "x" * 4001}, 400, "invalid_feedback",
         "the feedback message is 4001 characters; the limit is 4000"),
        ("POST", "/v1/feedback", {"message": "\u00e9" * 4000}, 409, "not_managed",
         "this device is not signed in"),
        ("POST", "/v1/ping", {"nodeId": "ab", "count": 25}, 503, "engine_not_running", None),
        ("POST", "/v1/ping", {"count": 2}, 400, "invalid_request", None),
        ("PUT", "/v1/exit-network", {"network_id": ""}, 501, "exit_network_userspace",
         "daemon: exit networks are not available in userspace networking mode (--tun off)"),
        ("POST", "/v1/profiles/switch", {"id": "ABCDEF12"}, 404, "profile_not_found", None),
        ("POST", "/v1/profiles/switch", {"id": "abcdef123"}, 404, "profile_not_found", None),
        ("POST", "/v1/profiles/switch", {}, 400, "invalid_request", None),
        ("GET", "/v1/update", None, 501, "not_configured",
         "self-update is not available on this platform"),
        ("POST", "/v1/update", None, 501, "not_configured", None),
    ]
    for method, path, body, status, code, error in table:
        if body == "not json":
            r = subprocess.run(["curl", "-s", "--unix-socket", d.sock, "-X", method,
                                "--data-binary", "{", "-w", "\n%{http_code}", f"http://x{path}"],
                               capture_output=True, text=True, timeout=30)
            text, _, got = r.stdout.rpartition("\n")
            assert int(got) == status and json.loads(text)["code"] == code, r.stdout
            continue
        check(d, method, path, body, status, code, error)
    for method, path, body in [("POST", "/v1/managed/logout", None),
                               ("POST", "/v1/managed/logout", {"all": True}),
                               ("POST", "/v1/network-changed", None)]:
        assert d.api(method, path, body) == (200, {"ok": True})
    assert d.api("GET", "/v1/profiles") == (200, {"profiles": []})
    assert d.api("GET", "/v1/netcheck") == (200, {"regions": []})
    assert d.api("GET", "/v1/exit-networks")[1] == {
        "available": [], "requested_network_id": "", "status": "direct"}
    diag = d.api("GET", "/v1/feedback/diagnostics")[1]
    assert set(diag) == {"connection_status", "controlplane_status", "daemon_version",
                         "needs_reauth", "os_arch"}, diag
    state = d.api("GET", "/v1/state")[1]
    assert len(state) == 14 and state["mode"] == "unenrolled", state

    # A caller that is not privileged: the socket opened to it for this check only.
    os.chmod(pathlib.Path(d.sock).parent, 0o755)
    os.chmod(d.sock, 0o666)
    def as_nobody(method, path):
        r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "curl",
                            "-s", "--unix-socket", d.sock, "-X", method, "-w", "\n%{http_code}",
                            f"http://x{path}"], capture_output=True, text=True, timeout=30)
        text, _, got = r.stdout.rpartition("\n")
        return int(got), json.loads(text)
    for method, path in [("GET", "/v1/connections"), ("POST", "/v1/update"),
                         ("POST", "/v1/managed/logout"), ("GET", "/v1/app-traffic")]:
        got, reply = as_nobody(method, path)
        assert (got, reply["code"]) == (403, "privileged_peer_required"), (path, reply)
    assert d.api("GET", "/v1/connections") == (200, {"connections": []})
    assert d.terminate() == 0, d.log()


def insecure_daemon(tmp_path, daemons, name="d"):
    d = Daemon(tmp_path / name, "-tun", "off", env={"CORVANE_INSECURE_HTTP": "1"})
    daemons.append(d)
    d.wait_serving()
    return d


def test_token_enrolment_profiles_logout_and_shutdown(daemons, tmp_path, plane):
    d = insecure_daemon(tmp_path, daemons)
    url = plane.url
    tok_a = jwt(sub="acct-a", tid="tenant-1", amr=["pwd", "mfa"], email="a@acme.test")
    tok_b = jwt(sub="acct-b", amr=["pwd"], email="b@acme.test")

    # Refusals of the control plane, each mapped to its reply.
    refusals = [
        (409, {"code": "quota_exceeded", "message": "no seats left", "reason": "seat_limit"},
         409, "quota_exceeded", "seat_limit"),
        (403, {"code": "sign_in_policy_denied", "message": "x", "reason": "mfa_required"},
         403, "sign_in_policy_denied", "mfa_required"),
        (401, {"code": "unauthorized", "message": "bad token"}, 401, "unauthorized", None),
        (403, {"code": "tenant_suspended", "message": "x"}, 403, "tenant_suspended", None),
    ]
    for status, body, want, code, reason in refusals:
        plane.respond({"method": "POST", "path": REGISTER, "status": status, "body": body})
        reply = check(d, "POST", "/v1/managed/enroll", {"accessToken": tok_a,
                      "controlplaneURL": url}, want, code, reason=reason)
        assert tok_a not in json.dumps(reply)
    assert d.api("GET", "/v1/state")[1]["mode"] == "unenrolled"
    plane.reset()

    # Sign in to A.
    assert d.api("POST", "/v1/managed/enroll", {"accessToken": tok_a, "controlplaneURL": url,
                                                "hostname": "Box One"}) == (
        200, {"message": "enrolled", "ok": True})
    state_path, keys_path = d.state_dir / "state.json", d.state_dir / "device_key.json"
    assert mode(d.state_dir) == 0o700
    assert mode(state_path) == 0o600 and mode(keys_path) == 0o600
    state_a = json.loads(state_path.read_text())
    keys = json.loads(keys_path.read_text())["keys"]
    assert keys == {"acct-a": state_a["private_key"]}, keys
    reg = registers(plane)
    assert len(reg) == 1 and reg[0]["json"]["name"] == "box-one", reg
    assert reg[0]["json"]["public_key"] == public_of(state_a["private_key"])
    assert state_a["account"] == "acct-a" and state_a["email"] == "a@acme.test", state_a
    st = d.api("GET", "/v1/state")[1]
    assert st["mode"] == "managed" and st["deviceID"] == state_a["device_id"], st
    for secret in (tok_a, state_a["private_key"], state_a["device_token"]):
        assert secret not in d.log()

    # Signing in to A again keeps the device, in place.
    assert d.api("POST", "/v1/managed/enroll", {"accessToken": tok_a, "controlplaneURL": url})[0] == 200
    applied = d.wait_event("managed.enroll.applied")
    assert "reason=same_device" in applied[-1] and state_a["device_id"] in applied[-1], applied
    again = json.loads(state_path.read_text())
    assert again["device_id"] == state_a["device_id"] and again["private_key"] == state_a["private_key"]

    # Feedback from the signed-in device.
    got, receipt = d.api("POST", "/v1/feedback", {"message": "  works well  ",
                                                  "include_diagnostics": True})
    assert got == 201 and receipt["id"].startswith("fb-") and receipt["created_at"], receipt
    sent = [r for r in plane.requests() if r["path"].endswith("/feedback")][-1]["json"]
    assert sent["message"] == "works well", sent
    plane.respond({"method": "POST", "path": f"/api/v1/device-agent/devices/{again['device_id']}/feedback",
                   "status": 500, "body": {"code": "boom", "message": "x"}})
    check(d, "POST", "/v1/feedback", {"message": "hi"}, 502, "feedback_send_failed",
          "couldn't send the feedback to Corvane; try again later")
    plane.respond({"method": "POST", "path": f"/api/v1/device-agent/devices/{again['device_id']}/feedback",
                   "status": 409, "body": {"code": "duplicate_feedback"}})
    check(d, "POST", "/v1/feedback", {"message": "hi"}, 409, "duplicate_feedback",
          "Corvane didn't accept the feedback (duplicate_feedback)")

    # Another control plane while A is active.
    check(d, "POST", "/v1/managed/enroll", {"accessToken": tok_a,
          "controlplaneURL": url + "/other"}, 409, "controlplane_mismatch")

    # The remembered key now belongs to someone else: exactly one more registration, new key.
    plane.reset()
    plane.respond({"method": "POST", "path": REGISTER, "status": 409,
                   "body": {"code": "device_public_key_duplicated", "message": "taken"}})
    assert d.api("POST", "/v1/managed/enroll", {"accessToken": tok_a, "controlplaneURL": url})[0] == 200
    reg = registers(plane)
    assert len(reg) == 2, reg
    assert reg[0]["json"]["public_key"] == public_of(state_a["private_key"])
    assert reg[1]["json"]["public_key"] != reg[0]["json"]["public_key"]
    state_a = json.loads(state_path.read_text())
    assert reg[1]["json"]["public_key"] == public_of(state_a["private_key"])
    assert json.loads(keys_path.read_text())["keys"]["acct-a"] == state_a["private_key"]
    id_a = d.api("GET", "/v1/state")[1]["deviceID"]
    # The network up: each change of account below stops it and brings it up again.
    assert d.api("POST", "/v1/up") == (200, {"ok": True})

    def connected_as(device_id):
        st = d.api("GET", "/v1/state")[1]
        return st["deviceID"] == device_id and st["connection"]["status"] == "connected"
    wait_for(lambda: connected_as(id_a), what="A connected")

    # Sign in to B: A is parked under its profile id.
    assert d.api("POST", "/v1/managed/enroll", {"accessToken": tok_b, "controlplaneURL": url})[0] == 200
    parked = list((d.state_dir / "profiles").iterdir())
    assert len(parked) == 1 and len(parked[0].name) == 8, parked
    assert mode(parked[0]) == 0o700 and mode(parked[0] / "state.json") == 0o600
    assert json.loads((parked[0] / "state.json").read_text())["device_id"] == id_a
    profiles = d.api("GET", "/v1/profiles")[1]["profiles"]
    assert [(p["account"], p["current"]) for p in profiles] == [("acct-a", False), ("acct-b", True)]
    wait_for(lambda: connected_as(json.loads(state_path.read_text())["device_id"]),
             what="B connected")
    assert profiles[0]["id"] == parked[0].name and profiles[0]["deviceId"] == id_a

    # Back to A, with its device id.
    assert d.api("POST", "/v1/profiles/switch", {"id": parked[0].name}) == (200, {"ok": True})
    st = d.api("GET", "/v1/state")[1]
    assert st["deviceID"] == id_a and st["mode"] == "managed", st
    assert json.loads(state_path.read_text())["account"] == "acct-a"
    assert d.wait_event("managed.profile.changed")
    wait_for(lambda: connected_as(id_a), what="A connected again")
    profiles = d.api("GET", "/v1/profiles")[1]["profiles"]
    assert [(p["account"], p["current"]) for p in profiles] == [("acct-a", True), ("acct-b", False)]

    # Logout of all: no account left, and the control plane told.
    plane.reset()
    assert d.api("POST", "/v1/managed/logout", {"all": True}) == (200, {"ok": True})
    assert not state_path.exists() and not (d.state_dir / "profiles").exists()
    assert d.api("GET", "/v1/profiles")[1] == {"profiles": []}
    assert d.api("GET", "/v1/state")[1]["mode"] == "unenrolled"
    assert [r for r in plane.requests() if r["path"] == f"/api/v1/device-agent/devices/{id_a}/disconnect"]

    # Signed in again: SIGTERM reports the device offline, within 3 s.
    assert d.api("POST", "/v1/managed/enroll", {"accessToken": tok_b, "controlplaneURL": url})[0] == 200
    id_b = d.api("GET", "/v1/state")[1]["deviceID"]
    plane.reset()
    sent_at = time.time()
    assert d.terminate() == 0, d.log()
    disconnects = [r for r in plane.requests()
                   if r["path"] == f"/api/v1/device-agent/devices/{id_b}/disconnect"]
    assert len(disconnects) == 1, plane.requests()
    assert disconnects[0]["time"] - sent_at < 3
    assert (d.state_dir / "state.json").exists()


def test_device_blocked_at_enrolment(daemons, tmp_path, plane):
    d = insecure_daemon(tmp_path, daemons)
    events = subprocess.Popen(["curl", "-sN", "--max-time", "60", "--unix-socket", d.sock,
                               "http://x/v1/events"], stdout=subprocess.PIPE, text=True)
    try:
        # The stream is open once its first event arrives.
        kinds = []
        while not kinds:
            line = events.stdout.readline()
            if line.startswith("event: "):
                kinds.append(line[7:].strip())
        plane.respond({"method": "POST", "path": REGISTER, "status": 403,
                       "body": {"code": "device_blocked", "message": "blocked"}})
        check(d, "POST", "/v1/managed/enroll", {"authKey": "ck_x", "controlplaneURL": plane.url},
              403, "device_blocked", "daemon: device blocked by administrator")
        st = d.api("GET", "/v1/state")[1]
        assert st["daemon"] == "blocked" and st["blocked"] is True, st
        later = []
        while len(later) < 2:
            line = events.stdout.readline()
            assert line, kinds + later
            if line.startswith("event: "):
                later.append(line[7:].strip())
        assert later == ["daemon_state", "connection_state"], later
    finally:
        events.kill()
        events.wait()
    assert "ck_x" not in d.log()
    assert d.terminate() == 0, d.log()


def test_signing_in_again_outlives_refusals_of_the_replaced_token(daemons, tmp_path, plane):
    """The control plane gives the device a new token at every registration and refuses the old
    one from then on. Requests that carried the old one (a heartbeat while the sign-in is still
    under way, a network-map request answered after the new token came) go again with the new
    token; the device stays signed in."""
    d = Daemon(tmp_path / "d", "-tun", "off", env={"CORVANE_INSECURE_HTTP": "1",
                                                   "CORVANE_TEST_INTERVALS": "heartbeat=1"})
    daemons.append(d)
    d.wait_serving()
    tok = jwt(sub="acct-a", amr=["pwd"])
    sign_in = {"accessToken": tok, "controlplaneURL": plane.url}
    assert d.api("POST", "/v1/managed/enroll", sign_in)[0] == 200
    state_path = d.state_dir / "state.json"
    first = json.loads(state_path.read_text())
    device = f"/api/v1/device-agent/devices/{first['device_id']}"
    profile = "/api/v1/iam/members/me"
    assert d.api("POST", "/v1/up") == (200, {"ok": True})

    def sent(path):
        return [(r["headers"].get("authorization"), r.get("status"), r.get("held"))
                for r in plane.requests() if r["path"] == path]
    wait_for(lambda: ("Bearer " + first["device_token"], 204, None) in sent(device + "/heartbeat"),
             what="a heartbeat")

    # The member profile, asked after the registration, waits at the control plane: the new
    # token is issued, the sign-in still under way, and the next heartbeat is refused.
    plane.respond({"method": "GET", "path": profile, "hold": True, "pass": True})
    answer = {}
    enrol = threading.Thread(target=lambda: answer.update(got=d.api("POST", "/v1/managed/enroll",
                                                                    sign_in)))
    enrol.start()
    try:
        wait_for(lambda: sent(profile)[-1][2], what="the member profile held")
        old = "Bearer " + first["device_token"]
        wait_for(lambda: (old, 401, None) in sent(device + "/heartbeat"),
                 what="a heartbeat refused")
    finally:
        plane.release_held()
        enrol.join(60)
    assert answer["got"][0] == 200, answer
    second = json.loads(state_path.read_text())
    assert second["device_token"] != first["device_token"]
    new = "Bearer " + second["device_token"]
    wait_for(lambda: (new, 204, None) in sent(device + "/heartbeat"), what="a heartbeat, new token")

    # A network-map request held at the control plane while the device signs in again: it meets
    # the newer token there, is refused, and the stream opens again with that token.
    plane.respond({"method": "GET", "path": device + "/netmap", "hold": True, "pass": True})
    before = len(sent(device + "/netmap"))
    plane.drop_streams()
    wait_for(lambda: any(held for _, _, held in sent(device + "/netmap")[before:]),
             what="a network-map request held")
    assert d.api("POST", "/v1/managed/enroll", sign_in)[0] == 200
    third = json.loads(state_path.read_text())
    newest = "Bearer " + third["device_token"]
    assert newest != new
    plane.release_held()
    wait_for(lambda: (new, 401, True) in sent(device + "/netmap") and
             (newest, None, None) in sent(device + "/netmap"), what="the stream again, newest token")

    assert d.wait_event("managed.enroll.applied", count=2)
    assert not d.events("managed.orchestration.stopped"), d.log()
    st = d.api("GET", "/v1/state")[1]
    assert st["mode"] == "managed" and st["daemon"] == "running", st
    assert any("reason=device_token_replaced" in line for line in d.events("agent.request.retrying"))
    assert any("reason=device_token_replaced" in line for line in d.events("netmap.stream.retrying"))
    for secret in (first["device_token"], second["device_token"], third["device_token"], tok):
        assert secret not in d.log()
