"""Browser sign-in through the program a user runs: `corvane --headless --dump-state` with
headless Chromium as the desktop's browser (the xdg-open shim of testing/browser), the OAuth
double as the sign-in service, the control-plane double, the real corvane-sdwan in user-space
mode and a private gnome-keyring, all inside one network namespace. Sign-in enrols the daemon
as the double's subject and a code full of form characters arrives unchanged; sign-out logs the
daemon out and empties the keyring; the refresh, the enrolment's retries and a blocked device
on virtual time; a second account the daemon refuses, one it takes, and switching between the
two, also when the daemon no longer has the profile."""

import json
import os
import pathlib
import shutil
import sys
import tempfile

import pytest

from appdriver import App, Keyring, ROOT, app_env
from test_daemon import Daemon, daemons, wait_for  # noqa: F401 - fixtures

sys.path.insert(0, str(ROOT / "testing" / "controlplane"))
sys.path.insert(0, str(ROOT / "testing" / "oauth"))
from server import ControlPlane  # noqa: E402
from oauth_server import OAuthServer  # noqa: E402

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root for network namespaces")

REGISTER = "/api/v1/device-agent/register"


class World:
    def __init__(self, lab, daemons, tmp_path, daemon_args=()):
        self.tmp = tmp_path
        self.ns = lab.netns("si")
        # The doubles' sockets are made on a thread inside the namespace, and stay there.
        self.plane = self.ns.call(lambda: ControlPlane(str(tmp_path / "cp"), tls=False).start())
        self.oauth = self.ns.call(lambda: OAuthServer(str(tmp_path / "oauth")).start())
        # Short: the daemon's socket lies below it and must fit a socket address.
        self.root = tempfile.mkdtemp(prefix="cvs", dir="/tmp")
        self.keyring = Keyring(self.root)
        home = pathlib.Path(self.keyring.env["HOME"])
        sock = home / ".local" / "share" / "net.corvane.Corvane" / "daemon.sock"
        self.daemon = Daemon(tmp_path / "d", "-tun", "off", "-log-level", "debug", *daemon_args,
                             env={"CORVANE_INSECURE_HTTP": "1"}, ns=self.ns, lab=lab,
                             sock=str(sock))
        daemons.append(self.daemon)
        self.daemon.wait_serving()
        self.endpoints = tmp_path / "endpoints.json"
        # The update feed, asked at every launch, is nobody on loopback.
        self.endpoints.write_text(json.dumps({"signin": self.oauth.url,
                                              "controlplane": self.plane.url,
                                              "downloads": "http://127.0.0.1:9"}))
        self.browser_log = tmp_path / "browser.log"
        self.app = None

    def start_app(self, *args):
        env = app_env(self.keyring, {"CORVANE_BROWSER_SPKI": self.oauth.spki,
                                     "CORVANE_BROWSER_LOG": str(self.browser_log)})
        self.app = App(["--external-daemon", "--endpoints", str(self.endpoints),
                        "--ca-file", self.oauth.ca_path, *args], env, popen=self.ns.popen)
        self.app.wait(lambda s: s["daemon"] == "running", what="the daemon running")
        return self.app

    def onboarded(self):
        """Onboarding done before the app starts: signed out, the dashboard is the welcome
        screen (and nothing connects by itself)."""
        prefs = pathlib.Path(self.keyring.env["XDG_CONFIG_HOME"]) / "corvane"
        prefs.mkdir(mode=0o700, parents=True, exist_ok=True)
        (prefs / "preferences.json").write_text(
            json.dumps({"onboardingCompleted": True, "autoConnect": False}))

    def sign_in(self, subject, email, command="sign-in"):
        """A browser sign-in as subject; the state that shows it signed in."""
        self.oauth.set_identity({"sub": subject, "email": email, "name": email.split("@")[0],
                                 "picture": f"https://pics.acme.test/{subject}.png"})
        assert self.app.cmd(command) == "ok"
        return self.app.wait(lambda s: s["account"] == {"state": "signedIn", "subject": subject,
                                                        "email": email},
                             what=f"signed in as {subject}", timeout=120)

    def profiles(self):
        status, body = self.daemon.api("GET", "/v1/profiles")
        assert status == 200, body
        return body["profiles"]

    def current_account(self):
        return next((p["account"] for p in self.profiles() if p["current"]), None)

    def requests(self, method, path):
        lines = [l for l in self.daemon.events("daemon.api.request.completed")]
        return [i for i, l in enumerate(lines) if f"method={method} " in l and f"path={path} " in l]

    def close(self):
        try:
            if self.app:
                self.app.close()
        finally:
            self.keyring.close()
            self.plane.stop()
            self.oauth.stop()
            shutil.rmtree(self.root, ignore_errors=True)


@pytest.fixture
def world(lab, daemons, tmp_path):
    w = World(lab, daemons, tmp_path)
    try:
        yield w
    finally:
        w.close()


def token_forms(oauth, grant):
    return [r["form"] for r in oauth.requests("/oauth/token")
            if r["form"] and r["form"].get("grant_type") == grant]


def welcome(app):
    """The dashboard's layout and the welcome screen's buttons: id -> (title, enabled)."""
    from test_app import find, texts
    tree = json.loads(app.cmd("dump"))
    buttons = {}
    for node_id in ("welcome.action", "welcome.cancel", "welcome.update"):
        node = find(tree, node_id)
        if node:
            buttons[node_id] = (" ".join(texts(node)), node.get("enabled", True))
    return json.loads(app.cmd("dashboard"))["layout"], buttons


def test_sign_in_enrols_the_daemon_and_sign_out_logs_it_out(world):
    app = world.start_app()
    s = app.latest()
    assert s["account"] == {"state": "signedOut"} and s["authFailure"] is None, s

    # Cancelled while the code is exchanged: the late answer leaves no trace.
    world.oauth.respond({"grant_type": "authorization_code", "status": 200, "delay": 3,
                         "body": world.oauth.tokens_for({"sub": "acct-late"}, "x")})
    assert app.cmd("sign-in") == "ok"
    wait_for(lambda: world.oauth.requests("/oauth/token"), what="the token request", timeout=120)
    assert app.latest()["account"] == {"state": "signingIn"}
    assert app.cmd("cancel-sign-in") == "ok"
    app.wait(lambda s: s["account"] == {"state": "signedOut"}, what="cancelled")
    wait_for(lambda: world.oauth.requests("/oauth/token")[0].get("status"), what="the late answer")
    s = app.latest()
    assert s["account"] == {"state": "signedOut"} and s["authFailure"] is None, s
    assert world.keyring.accounts() == set()
    app.wait_logged("msg=auth.login.stopped reason=cancelled")
    world.oauth.reset()
    # A code full of what a form must escape reaches the token request unchanged.
    code = "a&b=c+d e/\u00e9\u4e2d?#%20"
    world.oauth.set_code(code)
    s = world.sign_in("acct-alice", "alice@acme.test")
    assert s["authFailure"] is None, s

    authorize = world.oauth.requests("/oauth/authorize")
    assert len(authorize) == 1, authorize
    q = authorize[0]["query"]
    assert list(q) == ["client_id", "redirect_uri", "response_type", "scope", "state",
                       "code_challenge", "code_challenge_method", "resource", "prompt"], q
    assert q["scope"] == "openid profile email offline_access" and q["prompt"] == "login", q
    assert q["resource"] == world.plane.url + "/api/v1", q
    # The browser ended on the completion page.
    wait_for(lambda: "You can close this window." in world.browser_log.read_text(),
             what="the completion page in the browser")
    forms = token_forms(world.oauth, "authorization_code")
    assert len(forms) == 1 and forms[0]["code"] == code, forms
    assert forms[0]["redirect_uri"] == q["redirect_uri"], forms

    # The daemon is enrolled as the double's subject: its device is that account's.
    st = wait_for(lambda: (st := world.daemon.api("GET", "/v1/state")[1])["mode"] == "managed"
                  and st, what="the daemon enrolled")
    with world.plane.lock:
        assert world.plane.devices[st["deviceID"]]["account"] == "acct-alice", st
    wait_for(lambda: world.current_account() == "acct-alice", what="alice current")
    registered = [r for r in world.plane.requests() if r["path"] == REGISTER]
    assert len(registered) == 1, registered
    app.wait_logged("msg=auth.enroll.succeeded")
    # Alice's four items, and nothing of the cancelled attempt.
    assert world.keyring.accounts() == {
        f"acct-alice/{k}" for k in ("access_token", "refresh_token", "id_token", "token_expiry")}
    # No secret of the sign-in reaches the log.
    for line in app.logged(""):
        assert forms[0]["code_verifier"] not in line and "c+d e" not in line, line

    # Sign-out: the daemon logs out, then its signed-out settings are read; the items go.
    before = len(world.daemon.events("daemon.api.request.completed"))
    assert app.cmd("sign-out") == "ok"
    app.wait(lambda s: s["account"] == {"state": "signedOut"}, what="signed out")
    wait_for(lambda: world.requests("POST", "/v1/managed/logout"), what="the daemon's logout")
    logout = world.requests("POST", "/v1/managed/logout")[-1]
    assert logout >= before, logout
    wait_for(lambda: [i for i in world.requests("GET", "/v1/state") if i > logout],
             what="GET /v1/state after the logout")
    wait_for(lambda: not world.keyring.subject_items("acct-alice"), what="the items gone")
    assert world.keyring.accounts() == set()
    assert world.daemon.api("GET", "/v1/state")[1]["mode"] == "unenrolled"
    s = app.latest()
    assert s["deviceNodes"] == [] and s["connection"] == {"state": "idle"}, s


def test_refresh_on_virtual_time(world):
    world.onboarded()
    app = world.start_app("--virtual-clock")
    # No tunnel host here: the permissions page reopens; closed as the dashboard's own exit
    # would.
    assert app.cmd("action dismissOnboarding") == "ok"
    world.oauth.set_tokens({"expires_in": 600})
    world.sign_in("acct-rita", "rita@acme.test")
    app.wait_logged("msg=auth.enroll.succeeded")
    assert token_forms(world.oauth, "refresh_token") == []
    # Nothing until 300 s before the expiry.
    assert app.cmd("advance 299s") == "ok"
    assert app.cmd("advance 900ms") == "ok"
    assert token_forms(world.oauth, "refresh_token") == []
    world.oauth.respond({"grant_type": "refresh_token", "status": 503,
                         "raw": "<html>busy</html>", "count": 2})
    assert app.cmd("advance 100ms") == "ok"
    wait_for(lambda: len(token_forms(world.oauth, "refresh_token")) == 1, what="the refresh")
    form = token_forms(world.oauth, "refresh_token")[0]
    assert form["client_id"] == "corvane-desktop" and form["refresh_token"].startswith("rt-"), form
    app.wait_logged("msg=auth.token_refresh.failed err=\"Token exchange failed: HTTP 503\"")
    # Still valid: signed in (the state line follows the log line), and the next try about
    # 30 s later.
    app.wait(lambda s: s["account"]["state"] == "signedIn", what="signed in after the failure")
    assert app.cmd("advance 29s") == "ok"
    assert len(token_forms(world.oauth, "refresh_token")) == 1
    assert app.cmd("advance 1s") == "ok"
    wait_for(lambda: len(token_forms(world.oauth, "refresh_token")) == 2, what="the retry")
    app.wait_logged("msg=auth.token_refresh.failed", count=2)
    app.wait(lambda s: s["account"]["state"] == "signedIn", what="signed in after the retry")

    # The service no longer knows the grant: expired at once, though the token has 240 s left.
    world.oauth.respond({"grant_type": "refresh_token", "status": 400,
                         "body": {"error": "invalid_grant"}})
    assert app.cmd("advance 30s") == "ok"
    s = app.wait(lambda s: s["account"]["state"] == "tokenExpired", what="the token expired")
    assert s["account"] == {"state": "tokenExpired", "subject": "acct-rita",
                            "email": "rita@acme.test"}, s
    assert s["authFailure"] is None, s
    # The welcome screen offers to sign in again.
    wait_for(lambda: welcome(app) == ("welcome", {"welcome.action": ("Sign In", True)}),
             what="the welcome screen's Sign In")


def test_enrolment_retries_and_a_blocked_device(world):
    world.onboarded()
    app = world.start_app("--virtual-clock")
    # No tunnel host here: the permissions page reopens; closed as the dashboard's own exit
    # would.
    assert app.cmd("action dismissOnboarding") == "ok"
    # Registration fails three times: the daemon answers each enrolment with a server error.
    world.plane.respond({"method": "POST", "path": REGISTER, "status": 500,
                         "body": {"code": "unavailable", "message": "try later"}, "count": 3})
    world.sign_in("acct-ed", "ed@acme.test")

    def registrations():
        return len([r for r in world.plane.requests() if r["path"] == REGISTER])
    for n, wait in ((1, "5s"), (2, "15s")):
        # The app waits for the next try only once the failure has reached it.
        app.wait_logged(f"msg=auth.enroll.retry_scheduled attempt={n} delay_s={wait[:-1]}")
        assert registrations() == n
        assert app.cmd("advance " + wait) == "ok"
        wait_for(lambda: registrations() == n + 1, what=f"retry {n}")
        app.wait_logged(f"msg=auth.enroll.retry_failed attempt={n} ")
    app.wait_logged("msg=auth.enroll.retry_scheduled attempt=3 delay_s=45")
    assert app.cmd("advance 44s") == "ok"
    assert registrations() == 3
    assert app.cmd("advance 1s") == "ok"
    app.wait_logged("msg=auth.enroll.succeeded attempt=3")
    assert world.current_account() == "acct-ed"
    assert app.latest()["account"]["state"] == "signedIn"

    # Signed out, then in as someone whose device an admin blocked.
    assert app.cmd("sign-out") == "ok"
    wait_for(lambda: world.daemon.api("GET", "/v1/state")[1]["mode"] == "unenrolled",
             what="the daemon logged out")
    world.plane.respond({"method": "POST", "path": REGISTER, "status": 403,
                         "body": {"code": "device_blocked", "message": "blocked by administrator"}})
    world.oauth.set_identity({"sub": "acct-bo", "email": "bo@acme.test"})
    assert app.cmd("sign-in") == "ok"
    # The daemon's refusal, or its state showing the block, whichever reaches the app first.
    s = app.wait(lambda s: s["authFailure"] == "deviceBlocked" and
                 s["account"] == {"state": "signedOut"}, what="the blocked device", timeout=120)
    assert s["authFailureMessage"] == "An admin blocked this device", s
    assert s["terminalState"]["state"] == "blocked", s
    wait_for(lambda: not world.keyring.subject_items("acct-bo"), what="bo's items gone")
    wait_for(lambda: world.daemon.api("GET", "/v1/state")[1]["mode"] == "unenrolled",
             what="the daemon logged out")
    # The daemon's block ended with its logout, not with an admin: the failure stays.
    s = app.latest()
    assert s["authFailure"] == "deviceBlocked" and s["terminalState"]["state"] == "blocked", s
    # The welcome screen says so and offers nothing to press.
    assert welcome(app) == ("welcome", {}), welcome(app)
    # No retry after a refusal.
    assert app.cmd("advance 60s") == "ok"
    assert len(app.logged("msg=auth.enroll.retry_failed")) == 2


def test_added_accounts_and_switching(world):
    app = world.start_app()
    world.sign_in("acct-alice", "alice@acme.test")
    wait_for(lambda: world.current_account() == "acct-alice", what="alice enrolled")

    # The network is full: bob is refused, alice stays, bob's tokens go.
    world.plane.respond({"method": "POST", "path": REGISTER, "status": 409,
                         "body": {"code": "quota_exceeded",
                                  "message": "That network is at its device limit."}})
    world.oauth.set_identity({"sub": "acct-bob", "email": "bob@acme.test"})
    mark = app.mark()
    assert app.cmd("add-account") == "ok"
    s = app.wait(lambda s: s["authFailure"] == "exchangeFailed", what="the refusal", timeout=120)
    assert s["authFailureMessage"] == \
        "Couldn't add bob@acme.test. That network is at its device limit.", s
    assert s["account"]["subject"] == "acct-alice" and s["account"]["state"] == "signedIn", s
    # The account never changed while the browser worked.
    assert all(x["account"].get("subject") == "acct-alice" for x in app.since(mark)), \
        [x["account"] for x in app.since(mark)]
    app.wait_logged("msg=auth.add_account.failed")
    assert world.keyring.subject_items("acct-bob") == set()
    assert len(world.keyring.subject_items("acct-alice")) == 4
    assert world.current_account() == "acct-alice"

    # Taken the second time: bob becomes the app's and the daemon's account.
    world.sign_in("acct-bob", "bob@acme.test", command="add-account")
    wait_for(lambda: world.current_account() == "acct-bob", what="bob current at the daemon")
    s = app.wait(lambda s: len(s["profiles"]) == 2 and s["authFailure"] is None and
                 s["accountSwitch"] is None, what="both profiles")
    alice = next(p for p in s["profiles"] if p["account"] == "acct-alice")
    bob = next(p for p in s["profiles"] if p["account"] == "acct-bob")
    assert bob["current"] and not alice["current"], s["profiles"]
    app.wait(lambda s: s["devicesLoaded"], what="bob's devices")

    # Back to alice: the daemon switches, the lists empty during the change and load again.
    mark = app.mark()
    assert app.cmd("switch-account " + alice["id"]) == "ok"
    assert world.current_account() == "acct-alice"
    s = app.wait(lambda s: s["account"]["subject"] == "acct-alice" and
                 s["account"]["state"] == "signedIn" and s["devicesLoaded"],
                 what="alice again with her devices")
    during = [x for x in app.since(mark) if x["accountSwitch"]]
    assert during and during[0]["accountSwitch"] == {"target": "acct-alice", "reconnects": False}
    # Emptied as the change begins; the change's own snapshot loads them again.
    assert during[0]["deviceNodes"] == [] and not during[0]["devicesLoaded"], during[0]
    assert s["accountSwitch"] is None, s

    # The daemon loses bob's saved profile meanwhile: the switch fails, nothing else changes.
    shutil.rmtree(world.daemon.state_dir / "profiles" / bob["id"])
    assert app.cmd("switch-account " + bob["id"]) == "ok"
    app.wait_logged("category=Connection msg=app.account.switch_failed err=")
    s = app.wait(lambda s: s["accountSwitch"] is None, what="the change over")
    assert s["authFailure"] is None, s
    assert s["account"]["subject"] == "acct-alice" and s["account"]["state"] == "signedIn", s
    assert world.current_account() == "acct-alice"
    assert app.cmd("switch-account nosuch") == "error no profile nosuch"
