"""Desktop notices through the program a user runs: `corvane --headless --dump-state` signing in
through the browser double against the control-plane double and the real corvane-sdwan (as in
test_app_signin), with python3-dbusmock's notification-daemon template as the desktop's
notification server on the test's session bus. A device an admin blocked gives one notice
"Corvane sign-in failed"; the next one of that kind replaces it (the server's id comes back as
replaces_id); a click on it opens the dashboard on its page; while the dashboard is the active
window no notice reaches the server; once the server has left the bus, Settings shows that
notices are off and holds the switches."""

import json
import os

import pytest

from notifyd import NotificationServer
from test_app import find
from test_app_signin import REGISTER, World  # noqa: F401
from test_daemon import daemons  # noqa: F401 - fixture
from wgnet import wait_for

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root for network namespaces")

FAILED = "Corvane sign-in failed"
BLOCKED = "An admin blocked this device"


@pytest.fixture
def world(lab, daemons, tmp_path):  # noqa: F811
    w = World(lab, daemons, tmp_path)
    w.servers = []

    def serve(methods=None):
        server = NotificationServer(w.keyring.env["DBUS_SESSION_BUS_ADDRESS"], methods)
        w.servers.append(server)
        return server
    w.serve = serve
    try:
        yield w
    finally:
        try:
            w.close()
        finally:
            for server in w.servers:
                server.close()


def failure_notices(server):
    return [n for n in server.notices() if n["summary"] == FAILED]


def blocked_sign_in(world, subject):
    """A sign-in as subject that the control plane refuses: an admin blocked the device."""
    world.plane.respond({"method": "POST", "path": REGISTER, "status": 403,
                         "body": {"code": "device_blocked", "message": "blocked by administrator"}})
    world.oauth.set_identity({"sub": subject, "email": f"{subject}@acme.test"})
    mark = world.app.mark()
    assert world.app.cmd("sign-in") == "ok"
    # Cleared when the sign-in starts (any state line since the command), set again by the
    # refusal.
    world.app.wait(lambda s: any(t["authFailure"] is None for t in world.app.since(mark)),
                   what="the sign-in under way", timeout=120)
    world.app.wait(lambda s: s["authFailure"] == "deviceBlocked" and
                   s["account"] == {"state": "signedOut"} and
                   any(t["authFailure"] is None for t in world.app.since(mark)),
                   what="the blocked device", timeout=120)


def dashboard(app):
    return json.loads(app.cmd("dashboard"))


def test_sign_in_failure_notices_their_replacement_and_click(world):
    server = world.serve()
    app = world.start_app()
    # Onboarding is not done: the dashboard opened at launch, and is the active window. Closed,
    # so that notices are shown.
    assert app.cmd("dashboard close") == "ok"
    assert not dashboard(app)["key"]

    blocked_sign_in(world, "acct-bo")
    wait_for(lambda: failure_notices(server), what="the sign-in failure notice", timeout=60)
    app.wait_logged("msg=notification.sent id=corvane.login.failure")
    first = failure_notices(server)
    assert len(first) == 1, first
    notice = first[0]
    assert notice["body"] == BLOCKED, notice
    assert notice["app_name"] == "Corvane" and notice["app_icon"] == "net.corvane.Corvane"
    assert notice["replaces_id"] == 0
    assert notice["actions"][0] == "default", notice
    first_id = server_ids(server)[0]

    # The same failure again, after the sign-in cleared it: the notice replaces the first.
    blocked_sign_in(world, "acct-cy")
    wait_for(lambda: len(failure_notices(server)) == 2, what="the second failure notice",
             timeout=60)
    second = failure_notices(server)[1]
    assert second["replaces_id"] == first_id, second
    assert second["body"] == BLOCKED

    # A click from anyone but the server, or on an id this app never sent, does nothing.
    import dbus
    impostor = dbus.bus.BusConnection(world.keyring.env["DBUS_SESSION_BUS_ADDRESS"])
    signal = dbus.lowlevel.SignalMessage("/org/freedesktop/Notifications",
                                         "org.freedesktop.Notifications", "ActionInvoked")
    signal.append(dbus.UInt32(first_id), "default", signature="us")
    impostor.send_message(signal)
    impostor.flush()
    app.wait_logged("msg=notification.click.ignored reason=sender")
    impostor.close()
    server.click(first_id + 100)
    app.wait_logged(f"msg=notification.click.ignored reason=id server_id={first_id + 100}")
    assert not dashboard(app)["open"]
    # The user clicks the notice: the dashboard opens in front on Home (the failure's page).
    server.click(first_id)
    wait_for(lambda: dashboard(app)["open"], what="the dashboard opened by the click")
    d = dashboard(app)
    assert d["key"] and d["selection"] == "home", d

    # With the dashboard the active window, the next failure reaches no server.
    sent = len(app.logged("msg=notification.sent id=corvane.login.failure"))
    blocked_sign_in(world, "acct-di")
    app.wait_logged("msg=notification.sent id=corvane.login.failure", count=sent + 1)
    assert len(failure_notices(server)) == 2, server.notices()

    # The server leaves the bus: the settings page shows notices off, its switches held.
    server.close()
    wait_for(lambda: not server_owned(world), what="the server gone from the bus")
    assert app.cmd("press menu.app.settings") == "ok"
    wait_for(lambda: find(settings(app), "settings.notifications.denied"),
             what="the notifications-off row")
    tree = settings(app)
    assert find(tree, "settings.notifications.denied")["text"] == (
        "Notifications are off in the desktop's settings")
    for switch in ("settings.notify.connection", "settings.notify.devices",
                   "settings.notify.resource_auth", "settings.notify.access"):
        assert find(tree, switch) is not None, switch
        assert app.cmd(f"window SettingsWindow press {switch}") == f"error disabled: {switch}"
    # Nothing else gave way with the server.
    assert app.latest()["authFailure"] == "deviceBlocked"
    # A server is back; the app becomes active again with its dashboard: the settings page,
    # not shown again, reads the permission anew and lets its switches go.
    world.serve()
    wait_for(lambda: server_owned(world), what="a server on the bus again")
    assert app.cmd("dashboard open") == "ok"
    wait_for(lambda: not find(settings(app), "settings.notifications.denied"),
             what="the notifications-off row gone")
    assert app.cmd("window SettingsWindow press settings.notify.devices") == "ok"


def server_ids(server):
    """The ids the template gave the failure notices: each Notify with replaces_id 0 took the
    next one, starting at 1."""
    ids, next_id = [], 1
    for n in server.notices():
        nid = n["replaces_id"]
        if not nid:
            nid, next_id = next_id, next_id + 1
        if n["summary"] == FAILED:
            ids.append(nid)
    return ids


def settings(app):
    return json.loads(app.cmd("window SettingsWindow"))


def server_owned(world):
    import dbus
    bus = dbus.bus.BusConnection(world.keyring.env["DBUS_SESSION_BUS_ADDRESS"])
    try:
        return bus.name_has_owner("org.freedesktop.Notifications")
    finally:
        bus.close()


def test_a_server_answering_in_other_shapes(world):
    """A server whose every answer has the wrong type: no notice counts as delivered, none is
    replaced by its bogus id, and Settings counts notices as off; nothing gives way."""
    server = world.serve([("GetServerInformation", "", "i", "ret = 7"),
                          ("Notify", "susssasa{sv}i", "s", "ret = 'seven'"),
                          ("CloseNotification", "u", "", "")])
    app = world.start_app()
    assert app.cmd("dashboard close") == "ok"
    blocked_sign_in(world, "acct-bo")
    app.wait_logged("msg=notification.refused id=corvane.login.failure")
    app.wait_logged("msg=notification.sent id=corvane.login.failure")
    blocked_sign_in(world, "acct-cy")
    app.wait_logged("msg=notification.sent id=corvane.login.failure", count=2)
    notices = [args for args in server.calls("Notify") if args[3] == FAILED]
    assert [n[1] for n in notices] == [0, 0], notices
    assert app.cmd("press menu.app.settings") == "ok"
    wait_for(lambda: find(settings(app), "settings.notifications.denied"),
             what="the notifications-off row")
    assert app.latest()["authFailure"] == "deviceBlocked"
