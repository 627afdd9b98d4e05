"""The console through the program a user runs: `corvane --headless --dump-state` signed in
through the browser (headless Chromium and the OAuth double), the real corvane-sdwan with the
resources of the control-plane double's frames, and the double's console routes. Each kind of
access-request reply as the sheet will show it, the tenant id as one encoded path segment, a
reply held back past an account switch, a favourite that outlives the app, and the sign-in a
resource asks for with the MFA value in the authorize address."""

import json
import os
import pathlib
import subprocess
import time

import pytest

from test_app_panel import Panel
from test_app_signin import World
from test_daemon import daemons, wait_for  # noqa: F401 - fixtures
from wgnet import wait_until

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root for network namespaces")

GENERIC = "Couldn't send the request. Try again."
PROXY = 18631
PEER_KEY = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="


def resource(rid, name, state, **access):
    return {"id": rid, "name": name, "type": "web_app", "address": f"{rid}.acme.test",
            "browser_url": f"https://{rid}.acme.test/", "site_online": True,
            "access": {"state": state, **access}}


RESOURCES = [
    resource("wiki", "Wiki", "requestable", request_durations=["1h", "8h"]),
    resource("db", "Database", "requestable"),
    resource("ci", "CI", "requestable"),
    resource("vault", "Vault", "locked", reason="mfa_required"),
]


def principal(tenant, name="Acme", kind="tenant-member"):
    return {"active_tenant_id": tenant, "contexts": [
        {"tenant_id": tenant, "tenant_slug": "acme", "tenant_name": name, "workspace_kind": kind}]}


def browser_gone(world):
    """No headless browser of a sign-in is left in the world's namespace."""
    pids = subprocess.run(["ip", "netns", "pids", world.ns.name], capture_output=True,
                          text=True).stdout.split()
    for pid in pids:
        try:
            cmd = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes()
        except OSError:
            continue
        if b"chromium" in cmd or b"xdg-open" in cmd:
            return False
    return True


def closed(world):
    # A browser the app started for the last sign-in may still be ending.
    wait_until(lambda: browser_gone(world), 60)
    world.close()


@pytest.fixture
def world(lab, daemons, tmp_path):
    w = World(lab, daemons, tmp_path)
    try:
        w.plane.set_mesh({"on": True, "resources": RESOURCES, "self": {"*": {"mfa_enrolled": False}}})
        yield w
    finally:
        closed(w)


def access_requests(plane):
    return [r for r in plane.requests() if r["path"].endswith("/access-requests")]


def signed_in_with_resources(world, subject, email, command="sign-in", count=len(RESOURCES)):
    world.sign_in(subject, email, command)
    return world.app.wait(lambda s: s["account"].get("subject") == subject and
                          len(s["resources"]) == count and s["accountSwitch"] is None,
                          what=f"{subject}'s resources")


def test_access_requests_and_their_replies(world):
    app = world.start_app()
    # The console does not know this member: no tenant, so nothing can be sent.
    world.plane.set_console({"principals": {"acct-other": principal("tenant-9")}})
    signed_in_with_resources(world, "acct-alice", "alice@acme.test")
    wait_for(lambda: [r for r in world.plane.requests() if r["path"] == "/api/v1/iam/principals"],
             what="the principals request")
    assert app.latest()["accountContext"] is None
    assert app.cmd("request-access wiki 8h I need the runbooks") == \
        "error Sign in again to send the request."
    assert access_requests(world.plane) == []
    assert app.cmd("request-access nosuch - x") == "error no resource nosuch"
    assert app.cmd("request-access wiki - \t ") == "error the reason is empty"

    # Known now, in a tenant whose id holds a "/": signed in again, the app has its context.
    world.plane.set_console({"principals": {"acct-alice": principal("team/eu", "Acme EU")}})
    assert app.cmd("sign-out") == "ok"
    app.wait(lambda s: s["account"] == {"state": "signedOut"}, what="signed out")
    signed_in_with_resources(world, "acct-alice", "alice@acme.test")
    s = app.wait(lambda s: s["accountContext"], what="the tenant context")
    assert s["accountContext"] == {"tenantId": "team/eu", "tenantName": "Acme EU",
                                   "workspaceKind": "tenant-member", "isAdmin": False}, s
    principals = [r for r in world.plane.requests() if r["path"] == "/api/v1/iam/principals"]
    assert principals[-1]["headers"]["authorization"].startswith("Bearer ey"), principals[-1]
    assert principals[-1]["headers"]["accept"] == "application/json"
    assert "content-type" not in principals[-1]["headers"]

    big = json.dumps({"data": {"status": "approved", "auto_approved": True, "pad": "x" * (1 << 20)}})
    table = [
        # (resource, duration, the console's reply, the answer, the failure's case, pending after)
        ("wiki", "8h", {"status": 201, "body": {"data": {"status": "approved",
                                                         "auto_approved": True}}},
         "ok approved", None, []),
        ("db", "-", {"status": 201, "body": {"data": {"status": "pending",
                                                      "auto_approved": False}}},
         "ok pending", None, ["db"]),
        ("ci", "-", {"status": 200, "body": {"data": {"status": "approved"}}},
         "ok pending", None, ["ci", "db"]),
        ("wiki", "1h", {"status": 409}, "error You already have a pending request for this resource.",
         "http(status: 409)", ["ci", "db"]),
        ("wiki", "1h", {"status": 403, "body": {"error": {
            "code": "plan_feature_locked", "message": "Access requests need the Business plan"}}},
         "error Access requests need the Business plan. Ask an admin about your plan.",
         "rejected(code: plan_feature_locked, message: Access requests need the Business plan)",
         ["ci", "db"]),
        ("wiki", "1h", {"status": 422, "body": {"error": {
            "code": "resource_closed", "message": "Requests for Wiki are closed"}}},
         "error Requests for Wiki are closed",
         "rejected(code: resource_closed, message: Requests for Wiki are closed)", ["ci", "db"]),
        ("wiki", "1h", {"status": 403, "body": {"error": {"code": "denied", "message": ""}}},
         "error " + GENERIC, "http(status: 403)", ["ci", "db"]),
        ("wiki", "1h", {"status": 500, "raw": "<html>oops</html>"}, "error " + GENERIC,
         "http(status: 500)", ["ci", "db"]),
        ("wiki", "1h", {"status": 200, "raw": "not json"}, "error " + GENERIC, "malformedResponse",
         ["ci", "db"]),
        ("wiki", "1h", {"status": 200, "body": {"status": "approved"}}, "error " + GENERIC,
         "malformedResponse", ["ci", "db"]),
        ("wiki", "1h", {"status": 204}, "error " + GENERIC, "malformedResponse", ["ci", "db"]),
        # Refused by the HTTPS client (over 1 MiB): its own error, no console case.
        ("wiki", "1h", {"status": 200, "raw": big}, "error " + GENERIC, None, ["ci", "db"]),
    ]
    reason = "  On call tonight: the runbooks  "
    for rid, duration, reply, answer, failure, pending in table:
        world.plane.set_console({"outcomes": [reply]})
        before = len(access_requests(world.plane))
        assert app.cmd(f"request-access {rid} {duration} {reason}") == answer, (rid, reply)
        sent = access_requests(world.plane)
        assert len(sent) == before + 1, sent
        r = sent[-1]
        # One segment, encoded; the bearer token, the JSON body with the trimmed reason.
        assert r["raw_path"] == "/api/v1/console/tenants/team%2Feu/access-requests", r
        assert r["tenant"] == "team/eu" and r["status"] == reply["status"], r
        assert r["headers"]["authorization"].startswith("Bearer ey"), r["headers"]
        assert r["headers"]["content-type"] == "application/json", r["headers"]
        want = {"resource_id": rid, "message": reason.strip()}
        if duration != "-":
            want["duration"] = duration
        assert r["json"] == want, r
        # The outcome in the state, as the dump shows it on the loop's next turn.
        if answer.startswith("ok "):
            want_last = {"resourceID": rid, "result": answer[3:]}
        else:
            want_last = {"resourceID": rid, "result": "failed", "text": answer[6:],
                         "failure": failure}
        app.wait(lambda s: s["pendingResourceRequests"] == pending and
                 s["lastAccessRequest"] == want_last, what=f"the state after {answer}")
    # The access token never reaches a log line.
    token = access_requests(world.plane)[-1]["headers"]["authorization"][len("Bearer "):]
    assert not app.logged(token)
    # The pending rows say so.
    s = app.latest()
    rows = {r["id"]: r for g in s["resourceSections"]["groups"] for r in g["items"]}
    assert rows["db"]["note"] == "Pending approval" and rows["wiki"]["note"] == "Request access", rows

    # A request with a token the console does not take: it refuses, and the sheet says why.
    world.plane.set_console({"principals": {"acct-bob": principal("team/eu")}})
    assert app.cmd("request-access wiki 1h again") == "error access token required"


def test_a_reply_held_past_an_account_switch(world):
    app = world.start_app()
    world.plane.set_console({"principals": {"acct-alice": principal("tenant-a"),
                                            "acct-bob": principal("tenant-b", "Bobco")}})
    signed_in_with_resources(world, "acct-alice", "alice@acme.test")
    signed_in_with_resources(world, "acct-bob", "bob@acme.test", command="add-account")
    s = app.wait(lambda s: len(s["profiles"]) == 2 and s["accountContext"] and
                 s["accountContext"]["tenantId"] == "tenant-b", what="bob with his tenant")
    alice = next(p for p in s["profiles"] if p["account"] == "acct-alice")
    assert app.cmd("switch-account " + alice["id"]) == "ok"
    s = app.wait(lambda s: s["account"].get("subject") == "acct-alice" and s["resources"] and
                 s["accountContext"] and s["accountContext"]["tenantId"] == "tenant-a",
                 what="alice again with her tenant")
    bob = next(p for p in s["profiles"] if p["account"] == "acct-bob")

    # Alice asks for the wiki; the console holds its answer.
    world.plane.set_console({"outcomes": [
        {"status": 201, "hold": True, "body": {"data": {"status": "pending"}}}]})
    app.proc.stdin.write("request-access wiki 8h for the incident\n")
    app.proc.stdin.flush()
    wait_for(lambda: [r for r in access_requests(world.plane) if r.get("held")],
             what="the request held at the console")
    # Meanwhile the daemon moves to bob (as its command line would), and the app follows.
    assert world.daemon.api("POST", "/v1/profiles/switch", {"id": bob["id"]})[0] == 200
    s = app.wait(lambda s: s["account"].get("subject") == "acct-bob" and s["resources"] and
                 s["accountSwitch"] is None and s["accountContext"] and
                 s["accountContext"]["tenantId"] == "tenant-b", what="bob's account")
    mark = app.mark()
    world.plane.release_console()
    # The sheet hears that the request waits; bob's wiki, the same id, is not pending.
    assert app.answers.get(timeout=60) == "ok pending"
    assert access_requests(world.plane)[-1]["tenant"] == "tenant-a"
    s = app.latest()
    assert s["account"]["subject"] == "acct-bob", s["account"]
    assert s["pendingResourceRequests"] == [] and s["lastAccessRequest"] is None, s
    assert all(x["pendingResourceRequests"] == [] for x in app.since(mark))
    # Bob's own request is his.
    assert app.cmd("request-access wiki 1h mine") == "ok pending"
    assert access_requests(world.plane)[-1]["tenant"] == "tenant-b"
    app.wait(lambda s: s["pendingResourceRequests"] == ["wiki"], what="bob's request pending")


def test_a_favourite_outlives_the_app(world):
    app = world.start_app()
    signed_in_with_resources(world, "acct-alice", "alice@acme.test")
    assert app.cmd("toggle-favorite wiki") == "ok"
    s = app.wait(lambda s: s["favoriteResourceIDs"] == ["wiki"], what="the favourite")
    assert [r["id"] for r in s["resourceSections"]["favorites"]] == ["wiki"], s["resourceSections"]
    prefs_file = pathlib.Path(world.keyring.env["XDG_CONFIG_HOME"]) / "corvane" / "preferences.json"
    prefs = json.loads(prefs_file.read_text())
    assert prefs["favoriteResources"] == {"acct-alice": ["wiki"]}, prefs
    app.close()

    # Started again: the saved session, the same favourite, shown with the resources.
    app = world.start_app()
    s = app.wait(lambda s: s["account"].get("subject") == "acct-alice" and s["resources"],
                 what="alice restored")
    assert s["favoriteResourceIDs"] == ["wiki"], s
    assert [r["id"] for r in s["resourceSections"]["favorites"]] == ["wiki"], s["resourceSections"]
    groups = [r["id"] for g in s["resourceSections"]["groups"] for r in g["items"]]
    assert "wiki" not in groups, groups
    # Removed: gone from the file too.
    assert app.cmd("toggle-favorite wiki") == "ok"
    app.wait(lambda s: s["favoriteResourceIDs"] == [], what="no favourite")
    assert "acct-alice" not in json.loads(prefs_file.read_text()).get("favoriteResources", {})


def dump_of(app):
    answer = app.cmd("dump")
    assert answer.startswith("{"), answer
    return json.loads(answer)


def node(tree, node_id):
    if tree.get("id") == node_id:
        return tree
    for child in tree.get("children", []):
        if (found := node(child, node_id)) is not None:
            return found
    return None


def button_in(tree):
    """The id of the first button in the tree."""
    if tree.get("kind") == "button" and tree.get("id"):
        return tree["id"]
    for child in tree.get("children", []):
        if (found := button_in(child)) is not None:
            return found
    return None


def test_the_mfa_sign_in_of_a_resource(lab, daemons, tmp_path):
    world = World(lab, daemons, tmp_path, daemon_args=("-http-proxy", f"127.0.0.1:{PROXY}"))
    try:
        mfa_sign_in(world)
    finally:
        closed(world)


def mfa_sign_in(world):
    # Traffic to the vault's subnet (behind another device, so the daemon carries it into the
    # overlay) asks for MFA, which this member has not set up.
    with world.plane.lock:
        peer = world.plane._new_device("peer-1", public_key=PEER_KEY)
        peer["registration"] = {"name": "vault-router"}
    # Beside it, access that ends within 15 minutes.
    ending = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 600))
    resources = RESOURCES + [resource("bastion", "Bastion", "granted", expires_at=ending)]
    world.plane.set_mesh({"on": True, "resources": resources,
                          "routes": {"vault-router": ["10.77.0.0/24"]}, "self": {"*": {
                              "mfa_enrolled": False, "resource_authentication_challenges": [
                                  {"resource_id": "vault", "resource_name": "Vault",
                                   "route_prefix": "10.77.0.0/24", "reason": "mfa_required"}]}}})
    app = world.start_app()
    s = signed_in_with_resources(world, "acct-alice", "alice@acme.test", count=len(resources))
    assert s["mfaEnrolled"] is False and s["resourceAuthenticationChallenge"] is None, s
    rows = {r["id"]: r for g in s["resourceSections"]["groups"] for r in g["items"]}
    assert rows["vault"]["note"] == "MFA not set up" and rows["vault"]["action"] == "Set up MFA", rows
    assert app.cmd("reauthenticate wiki") == "error wiki asks for no sign-in"

    assert world.daemon.api("POST", "/v1/up")[0] == 200
    # A request through the daemon's proxy, again while the route may not be in place yet.
    curls = []

    def challenged():
        if not curls or curls[-1].poll() is not None:
            curls.append(world.ns.popen(["curl", "-s", "-o", "/dev/null", "--max-time", "30",
                                         "--proxy", f"http://127.0.0.1:{PROXY}",
                                         "http://10.77.0.5/"]))
        return (s := app.latest()) and s["resourceAuthenticationChallenge"] and s
    try:
        s = wait_for(challenged, timeout=60, interval=0.5, what="the challenge")
    finally:
        for curl in curls:
            curl.kill()
            curl.wait()
    assert s["resourceAuthenticationChallenge"] == {
        "resourceId": "vault", "resourceName": "Vault", "reason": "mfa_required"}, s
    assert s["resourceReauthentication"] == "Set up MFA", s

    # What the dashboard and the panel make of it: two things need attention (the sidebar's
    # count), Home and the panel list both, and the Resources page has the banner.
    assert app.cmd("dashboard open home") == "ok"
    # (first run here: onboarding's pages are gone through first, by the state's own step:
    # with no tunnel host the permissions page's Continue stays disabled)
    for _ in range(6):
        if json.loads(app.cmd("dashboard"))["layout"] != "onboarding":
            break
        assert app.cmd("action advanceOnboarding") == "ok"
    assert json.loads(app.cmd("dashboard"))["layout"] == "sidebar"
    tree = dump_of(app)
    assert node(tree, "sidebar.resourcesAttention")["text"] == "2"
    assert node(tree, "sidebar.resourcesAttention")["color"] == "amber"
    assert node(tree, "attention.challenge") is not None
    assert node(tree, "attention.expiring.bastion") is not None
    panel = Panel(app).open()
    assert node(panel, "panel.attention.challenge") is not None
    assert node(panel, "panel.attention.expiring.bastion") is not None
    assert app.cmd("dashboard open resources") == "ok"
    tree = dump_of(app)
    assert node(tree, "banner.title")["text"] == "\u201cVault\u201d needs re-authentication"
    assert "Set up MFA" in json.dumps(node(tree, "banner"))

    world.oauth.reset()
    mark = app.mark()
    # The banner's own button starts the sign-in.
    assert app.cmd("press " + button_in(node(tree, "banner"))) == "ok"
    # The browser's sign-in asks for MFA and keeps the account.
    wait_for(lambda: world.oauth.requests("/oauth/authorize"), what="the authorize request",
             timeout=120)
    q = world.oauth.requests("/oauth/authorize")[0]["query"]
    assert q["acr_values"] == "urn:corvane:mfa", q
    s = app.wait(lambda s: not s["resourceReauthenticationInFlight"] and
                 s["reauthenticatingResourceID"] is None and
                 [x for x in app.since(mark) if x["reauthenticatingResourceID"] == "vault" and
                  x["resourceReauthenticationInFlight"]],
                 what="the sign-in over", timeout=120)
    assert all(x["account"].get("subject") == "acct-alice" for x in app.since(mark))
    assert s["account"]["state"] == "signedIn", s
    # The sign-in renewed the tokens: the token form came for the same member.
    forms = [r["form"] for r in world.oauth.requests("/oauth/token") if r["form"]]
    assert forms and forms[-1]["grant_type"] == "authorization_code", forms
