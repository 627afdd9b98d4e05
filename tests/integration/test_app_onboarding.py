"""The first run through the program a user runs, with everything real: `corvane --headless
--dump-state` as nobody from a fresh home, its own daemon in tunnel mode, corvane-extension as
root, the control-plane and sign-in doubles, and a peer in direct mode.

    c: the app, its daemon, the tunnel host, the doubles   eth0 198.51.100.2
    p: a device in direct mode with a web server           eth0 198.51.100.1

The welcome page's Get Started leads to the permissions, whose Continue stays disabled while
the tunnel host is stopped and comes on once it runs and the configuration is installed; then
the preferences; then the sign-in page, which names this computer by its short host name and
signs in through headless Chromium; the done page shows the tenant, this device's overlay
address and DNS name and the peers online of the real frame; the setup is stored as completed
and the tunnel comes up by itself. Back walks the pages backwards and is absent where it should
be. A network at its device limit turns the sign-in page into "can't join yet" with Open
Corvane, which completes the setup and closes it."""

import json
import os

import pytest

from test_app_dashboard import find, text_of
from test_app_vpn import AS_NOBODY, Rig, connected
from test_daemon import daemons, wait_for  # noqa: F401 - fixture
from test_exit_networks import control_post, who
from test_extension_host import ControlledExtension
from appdriver import App, app_env
from notifyd import UserNotificationServer

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root for network namespaces")

SUBJECT = "acct-vpn"
REGISTER = "/api/v1/device-agent/register"


@pytest.fixture
def rig_factory(lab, daemons, tmp_path):  # noqa: F811 - fixture
    made = []

    def make(**kw):
        made.append(Rig(lab, daemons, tmp_path, **kw))
        return made[-1]
    yield make
    for r in made:
        for close in getattr(r, "closers", []):
            close()
        r.close()


def start_app(rig):
    """The app from the rig's fresh home (no preferences file), named BOX.LOCAL."""
    env = app_env(rig.keyring, {
        "HOME": str(rig.home), "XDG_CONFIG_HOME": str(rig.home / ".config"),
        "XDG_STATE_HOME": str(rig.home / ".state"), "TMPDIR": str(rig.keyring.root / "cache"),
        "CORVANE_BROWSER_SPKI": rig.oauth.spki, "CORVANE_BROWSER_LOG": str(rig.browser_log),
        "CORVANE_TEST_HOSTNAME": "BOX.LOCAL", **rig.env})
    rig.app = App(["--endpoints", str(rig.endpoints), "--ca-file", rig.oauth_ca,
                   "--extension-control", rig.control], env,
                  popen=lambda cmd, **kw: rig.lab.popen(rig.c, [*AS_NOBODY, *cmd], **kw))
    return rig.app.wait(lambda s: s["daemon"] == "running", what="the daemon running",
                        timeout=90)


def dump(app):
    answer = app.cmd("dump")
    assert answer.startswith("{"), answer
    return json.loads(answer)


def press(app, node_id):
    answer = app.cmd("press " + node_id)
    assert answer == "ok", (node_id, answer)


def page(app, raw, what):
    return app.wait(lambda s: s["onboardingPage"] == raw, what=what)


def enabled(tree, node_id):
    node = find(tree, node_id)
    assert node is not None, f"no {node_id}"
    return node.get("enabled", True)


def wait_tree(app, pred, what, timeout=60):
    got = wait_for(lambda: pred(t := dump(app)) and t, timeout=timeout, what=what)
    return got


def stored_prefs(rig):
    return json.loads(rig.prefs_path.read_text()) if rig.prefs_path.exists() else {}


def test_a_first_run_from_welcome_to_connected(rig_factory):
    rig = rig_factory(peer=True)
    peer = rig.start_peer()
    # The control plane names the device in a DNS zone, and the console knows the tenant.
    control_post(rig.c, rig.cp_control, "/control/mesh",
                 {"on": True, "dns": {"search_domains": ["acme.test"]}})
    control_post(rig.c, rig.cp_control, "/control/console", {"principals": {SUBJECT: {
        "active_tenant_id": "t-acme", "contexts": [
            {"tenant_id": "t-acme", "tenant_slug": "acme", "tenant_name": "Acme Robotics",
             "workspace_kind": "tenant-member"}]}}})
    # The tunnel host stopped; the desktop shows notices (a server on the session bus).
    rig.host.stop()
    server = UserNotificationServer(rig.keyring.env["DBUS_SESSION_BUS_ADDRESS"], AS_NOBODY)
    rig.closers = [server.close]
    start_app(rig)
    app = rig.app

    # The welcome page: step 1 of 5, no Back.
    s = page(app, 1, "the welcome page")
    assert s["onboardingCompleted"] is False, s
    tree = dump(app)
    assert find(tree, "onboarding")["a11yLabel"] == "Setup, step 1 of 5"
    assert find(tree, "onboarding.back") is None
    press(app, "onboarding.getStarted")
    page(app, 2, "the permissions page")

    # The host stopped: waiting for approval, Continue disabled.
    app.wait(lambda s: s["systemExtension"]["state"] == "needsApproval",
             what="the extension waiting for approval")
    tree = wait_tree(app, lambda t: text_of(t, "onboarding.permission.extension.status") ==
                     "Waiting for approval", what="the extension row waiting")
    assert not enabled(tree, "onboarding.continue")
    assert app.cmd("press onboarding.continue").startswith("error disabled")
    assert app.latest()["onboardingPage"] == 2
    # Back on the permissions page of the first setup leads to welcome.
    press(app, "onboarding.back")
    page(app, 1, "welcome again")
    press(app, "onboarding.getStarted")
    page(app, 2, "the permissions page again")

    # The host running again (what coming back to the app checks): both granted.
    rig.host = ControlledExtension(rig.lab, rig.c, rig.shared, rig.control, tun="tun0",
                                   user="nobody", state=rig.lab.workdir / "host-state")
    assert app.cmd("action revalidatePermissions") == "ok"
    app.wait(lambda s: s["systemExtension"]["state"] == "active" and
             s["vpnProfile"]["state"] == "installed",
             what="the extension active, the configuration installed", timeout=90)
    tree = wait_tree(app, lambda t: enabled(t, "onboarding.continue"), what="Continue enabled")
    assert text_of(tree, "onboarding.permission.extension.status") == "Granted"
    assert text_of(tree, "onboarding.permission.vpn.status") == "Granted"
    press(app, "onboarding.continue")
    page(app, 3, "the preferences page")
    # Back and forward again.
    press(app, "onboarding.back")
    page(app, 2, "permissions from preferences")
    press(app, "onboarding.continue")
    page(app, 3, "the preferences page again")
    press(app, "onboarding.continue")
    page(app, 4, "the sign-in page")
    # The notification switch was on: every category stored on.
    prefs = stored_prefs(rig)
    assert [prefs.get(k) for k in ("notifyConnectionChange", "notifyDeviceOnline",
                                   "notifyResourceAuth", "notifyAccessDecision")] == \
        [True] * 4, prefs

    tree = dump(app)
    assert text_of(tree, "onboarding.title") == "Sign in to your network"
    assert text_of(tree, "onboarding.thisComputer.detail") == "Joins as BOX once you sign in."
    assert text_of(tree, "onboarding.thisComputer.status") == "Not signed in"
    press(app, "onboarding.back")
    page(app, 3, "preferences from sign-in")
    press(app, "onboarding.continue")
    page(app, 4, "the sign-in page again")

    # Sign In through the browser: the page's own button.
    rig.oauth.set_identity({"sub": SUBJECT, "email": "vpn@acme.test", "name": "vpn"})
    press(app, "onboarding.signIn.action")
    s = page(app, 5, "the done page")
    assert s["onboardingCompleted"] is True, s
    assert stored_prefs(rig)["onboardingCompleted"] is True
    # The tunnel comes up by itself; the peer sees this device's overlay address.
    s = app.wait(lambda s: connected(s) and s["localAddressForDisplay"] and
                 any(d["isOnline"] and not d["isLocalDevice"] for d in s["deviceNodes"]),
                 what="connected with the peer online", timeout=120)
    me = s["localAddressForDisplay"]
    wait_for(lambda: who(rig.c, peer) == me, timeout=60, what="the peer over the overlay")
    local = next(d for d in s["deviceNodes"] if d["isLocalDevice"])
    dns = f"{local['hostname']}.acme.test"
    online = sum(1 for d in s["deviceNodes"] if d["isOnline"] and not d["isLocalDevice"])
    tree = wait_tree(app, lambda t: text_of(t, "onboarding.title") == "You're on Acme Robotics"
                     and text_of(t, "onboarding.metric.dns") == dns and
                     text_of(t, "onboarding.status") == "Connected",
                     what="the done page with the tenant, the DNS name and the connection",
                     timeout=60)
    assert text_of(tree, "onboarding.metric.device") == local["ipAddress"] == me
    assert text_of(tree, "onboarding.metric.peers") == str(online) == "1"
    assert find(tree, "onboarding.connectingNote") is None
    assert find(tree, "onboarding.back") is None
    assert find(tree, "onboarding")["a11yLabel"] == "Setup, step 5 of 5"

    # Open Corvane: the dashboard's own content.
    press(app, "onboarding.openCorvane")
    app.wait(lambda s: s["onboardingPage"] is None, what="the setup closed")
    assert json.loads(app.cmd("dashboard"))["layout"] == "sidebar"


def test_a_network_at_its_device_limit(rig_factory):
    rig = rig_factory()
    start_app(rig)
    app = rig.app
    page(app, 1, "the welcome page")
    press(app, "onboarding.getStarted")
    app.wait(lambda s: s["systemExtension"]["state"] == "active" and
             s["vpnProfile"]["state"] == "installed", what="both permissions", timeout=90)
    wait_tree(app, lambda t: enabled(t, "onboarding.continue"), what="Continue enabled")
    press(app, "onboarding.continue")
    page(app, 3, "the preferences page")
    # Notifications off: nothing asked, every category stored off.
    press(app, "onboarding.notifications")
    press(app, "onboarding.continue")
    page(app, 4, "the sign-in page")
    prefs = stored_prefs(rig)
    assert [prefs.get(k) for k in ("notifyConnectionChange", "notifyDeviceOnline",
                                   "notifyResourceAuth", "notifyAccessDecision")] == \
        [False] * 4, prefs
    # On again, with no notification server on this bus: the desktop refuses, the switch goes
    # off and every category stays off; the page moves on all the same.
    press(app, "onboarding.back")
    page(app, 3, "the preferences page again")
    assert find(dump(app), "onboarding.notifications").get("value") is False
    press(app, "onboarding.notifications")
    press(app, "onboarding.continue")
    page(app, 4, "the sign-in page again")
    prefs = stored_prefs(rig)
    assert [prefs.get(k) for k in ("notifyConnectionChange", "notifyDeviceOnline",
                                   "notifyResourceAuth", "notifyAccessDecision")] == \
        [False] * 4, prefs

    control_post(rig.c, rig.cp_control, "/control/respond", {
        "method": "POST", "path": REGISTER, "status": 409,
        "body": {"code": "quota_exceeded", "message": "Acme is at its device limit."}})
    rig.oauth.set_identity({"sub": SUBJECT, "email": "vpn@acme.test", "name": "vpn"})
    press(app, "onboarding.signIn.action")
    # Signing in: the spinner and Cancel in the action column and in the row.
    tree = wait_tree(app, lambda t: find(t, "onboarding.signIn.cancel") is not None or
                     find(t, "onboarding.openCorvane") is not None, what="signing in")
    s = app.wait(lambda s: s["terminalState"] and
                 s["terminalState"]["state"] == "deviceLimitReached",
                 what="the device limit", timeout=120)
    tree = wait_tree(app, lambda t: find(t, "onboarding.openCorvane") is not None,
                     what="Open Corvane")
    assert text_of(tree, "onboarding.title") == "This computer can't join yet"
    assert text_of(tree, "onboarding.text") == "Acme is at its device limit."
    assert find(tree, "onboarding.note") is not None
    assert find(tree, "onboarding.signIn.action") is None
    press(app, "onboarding.openCorvane")
    s = app.wait(lambda s: s["onboardingPage"] is None, what="the setup closed")
    assert s["onboardingCompleted"] is True
    assert stored_prefs(rig)["onboardingCompleted"] is True
    # The welcome screen says why; nothing to press.
    tree = dump(app)
    assert json.loads(app.cmd("dashboard"))["layout"] == "welcome"
    assert text_of(tree, "welcome.title") == s["terminalState"]["title"]
    for node_id in ("welcome.action", "welcome.cancel", "welcome.update"):
        assert find(tree, node_id) is None, node_id
