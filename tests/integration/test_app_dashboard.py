"""The dashboard window through `corvane --headless --dump-state`, against the real
corvane-sdwan (user space) enrolled with the control-plane double in a network namespace:
signed in and connected, the sidebar shows the status, the three facts and the pages; the
address is copied; the pages switch from the sidebar and by navigation requests (only those
the app's own state sends, with a tab named exactly), sharing one search text that a tab
change empties and that hiding the window keeps; names from the network stay plain text; the
account menu is the full one and opens the feedback sheet and the settings; the switch
records the disconnect at once; the daemon gone, the sidebar locks and the page area shows the
terminal state. On a real X server the desktop run maps the window, with the sidebar once
onboarding's page is continued."""

import base64
import json
import os
import pathlib
import re
import secrets
import subprocess

import pytest

from appdriver import Keyring
from test_app_panel import enroll, find, home, ids, items, start_app, texts  # noqa: F401
from test_daemon import Daemon, daemons, start_plane_in  # noqa: F401 - fixtures
from test_exit_networks import control_post
from wgnet import wait_until

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root for network namespaces")

MARKUP_NAME = "<b>x</b>"


class Dashboard:
    def __init__(self, app):
        self.app = app

    def state(self):
        answer = self.app.cmd("dashboard")
        assert answer.startswith("{"), answer
        return json.loads(answer)

    def dump(self):
        answer = self.app.cmd("dump")
        assert answer.startswith("{"), answer
        return json.loads(answer)

    def ok(self, line):
        answer = self.app.cmd(line)
        assert answer == "ok", (line, answer)

    def wait(self, pred, what, timeout=60):
        got = wait_until(lambda: pred(t := self.dump()) and t, timeout, interval=0.2)
        assert got, f"timed out waiting for {what}\n{json.dumps(self.dump())[:3000]}"
        return got


def text_of(tree, node_id):
    node = find(tree, node_id)
    assert node is not None, f"no {node_id}"
    return node["text"]


def page_rows(tree):
    return [n["text"] for n in rows(tree)]


def rows(node):
    out = [node] if node.get("id", "").startswith("page.row.") and \
        node.get("id", "").endswith(".title") else []
    for child in node.get("children", []):
        out += rows(child)
    return out


def find_item(app):
    """Whether the menu bar's Find is enabled."""
    for top in json.loads(app.cmd("menubar")):
        for item in top.get("submenu", []):
            if item.get("id") == "menu.edit.find":
                return item.get("enabled", True)
    raise AssertionError("no Find in the menu bar")


def test_the_dashboard_follows_the_daemon(lab, daemons, tmp_path, home):
    a = lab.netns("a")
    cp, url = start_plane_in(lab, a, tmp_path / "cp", "127.0.0.1:0", "--mesh")
    sock = os.path.join(home, ".local", "share", "net.corvane.Corvane", "daemon.sock")
    d = Daemon(tmp_path / "box-a", "-tun", "off", ns=a, lab=lab, tag="box-a", sock=sock,
               env={"CORVANE_INSECURE_HTTP": "1", "CORVANE_HOSTNAME": "box-a"})
    daemons.append(d)
    d.wait_serving()
    enroll(d, url, "acct-a")
    # Two peers, one named like markup.
    for name in (MARKUP_NAME, "peer-1"):
        key = base64.b64encode(secrets.token_bytes(32)).decode()
        control_post(a, cp.control, "/control/add_device", {"public_key": key, "name": name})
    assert d.api("POST", "/v1/up")[0] == 200

    keyring = Keyring(os.path.join(home, "kr"), home=home)
    keyring.seed("acct-a", "acct-a@acme.test")
    # Onboarding done: a signed-in member's dashboard is the sidebar layout.
    prefs = os.path.join(keyring.env["XDG_CONFIG_HOME"], "corvane")
    os.makedirs(prefs, mode=0o700, exist_ok=True)
    with open(os.path.join(prefs, "preferences.json"), "w") as f:
        json.dump({"onboardingCompleted": True}, f)
    app = start_app(home, keyring)
    dash = Dashboard(app)
    try:
        s = app.wait(lambda s: s["account"].get("subject") == "acct-a" and
                     s["accountSwitch"] is None and s["connection"]["state"] == "connected" and
                     any(n["hostname"] == MARKUP_NAME for n in s["deviceNodes"]) and
                     s["localAddressForDisplay"], what="acct-a connected with its peers",
                     timeout=90)
        app.wait_logged("msg=app.startup.finished dashboard=true")
        # No tunnel host here: the permissions page of onboarding shows again, and wins over
        # the sidebar while it does.
        s = app.wait(lambda s: s["onboardingPage"] is not None, what="the permissions page")
        assert dash.state()["layout"] == "onboarding"
        tree = dash.dump()
        assert find(tree, "sidebar") is None and find(tree, "dashboard")["fill"] == \
            "windowBackground"
        # (it ignores navigation meanwhile)
        dash.ok("dashboard navigate devices")
        assert dash.state()["selection"] == "home"
        # Its Continue stays disabled without the host: the state's own step closes it.
        assert app.cmd("press onboarding.continue").startswith("error disabled")
        dash.ok("action advanceOnboarding")
        app.wait(lambda s: s["onboardingPage"] is None, what="the permissions page closed")
        # The dashboard on Home, beside the sidebar.
        assert dash.state() == {"layout": "sidebar", "selection": "home", "searchText": "",
                                "searchAvailable": False, "locked": False, "sheet": False,
                                "open": True, "key": True, "activationPolicy": "regular"}
        tree = dash.wait(lambda t: text_of(t, "sidebar.statusTitle") == "Connected",
                         what="the sidebar connected")
        summary = app.latest()["statusSummary"]
        assert text_of(tree, "sidebar.statusDetail") == summary["detail"]
        assert find(tree, "sidebar")["children"][0]["width"] + 1 == 224
        connect = find(tree, "sidebar.connect")
        assert connect["value"] is True and connect.get("enabled", True) is True, connect
        assert connect["tooltip"] == "Disconnect from your network"
        address = s["localAddressForDisplay"]
        assert text_of(tree, "sidebar.address") == address
        assert text_of(tree, "sidebar.exitNetwork.text") == "Direct"
        assert text_of(tree, "sidebar.secureDNS") == app.latest()["secureDNS"]["value"]
        assert "This computer" in texts(find(tree, "sidebar.facts"))
        assert ids(find(tree, "sidebar.nav"), "sidebar.nav.") == [
            "sidebar.nav.home", "sidebar.nav.resources", "sidebar.nav.devices",
            "sidebar.nav.activity"]
        assert find(tree, "sidebar.nav.home")["selected"] is True
        assert text_of(tree, "sidebar.accountEmail") == "acct-a@acme.test"
        assert find(tree, "page.home") is not None and find(tree, "page.search") is None

        # Click to copy: the address on the clipboard, "Copied" in its place for a while.
        dash.ok("press sidebar.copyAddress")
        assert app.cmd("clipboard") == json.dumps(address)
        assert text_of(dash.dump(), "sidebar.address") == "Copied"
        dash.wait(lambda t: text_of(t, "sidebar.address") == address, what="the address back")

        # Home has no search field: no Find in the menu bar.
        assert find_item(app) is False
        # The sidebar's Devices row: the page with its search field; a name from the network is
        # a name, and the search finds it.
        dash.ok("press sidebar.nav.devices")
        assert find_item(app) is True
        assert dash.state()["selection"] == "devices" and dash.state()["searchAvailable"]
        tree = dash.dump()
        assert find(tree, "sidebar.nav.devices")["selected"] is True
        assert MARKUP_NAME in page_rows(tree) and "peer-1" in page_rows(tree)
        for ch in "<b":
            dash.ok("type page.search " + ch)
        tree = dash.dump()
        assert find(tree, "page.search")["text"] == "<b" and find(tree, "page.search")["focused"]
        assert page_rows(tree) == [MARKUP_NAME]
        assert dash.state()["searchText"] == "<b"
        # The same row again keeps the search; hiding and showing the window keeps it too.
        dash.ok("press sidebar.nav.devices")
        assert dash.state()["searchText"] == "<b"
        dash.ok("dashboard close")
        assert dash.state()["open"] is False
        app.wait_logged("msg=dashboard.window.changed state=hidden")
        dash.ok("dashboard open")
        assert (dash.state()["selection"], dash.state()["searchText"]) == ("devices", "<b")
        # Escape empties the field, then gives up its focus.
        dash.ok("key Escape")
        assert find(dash.dump(), "page.search")["text"] == ""
        dash.ok("key Escape")
        assert "focused" not in find(dash.dump(), "page.search")
        dash.ok("type page.search peer")
        # Another row empties it.
        dash.ok("press sidebar.nav.activity")
        assert (dash.state()["selection"], dash.state()["searchText"]) == ("activity", "")

        # Navigation requests: with a search text, the page and its field; a tab that is not
        # named exactly, or a request the state did not send, changes nothing.
        dash.ok("dashboard navigate devices peer")
        assert (dash.state()["selection"], dash.state()["searchText"]) == ("devices", "peer")
        assert page_rows(dash.dump()) == ["peer-1"]
        dash.ok("dashboard navigate devices box")
        assert dash.state()["searchText"] == "box"
        for ignored in ("dashboard navigate Home", "dashboard navigate  home",
                        "dashboard navigate 2", "dashboard navigate-unaddressed home"):
            dash.ok(ignored)
            assert (dash.state()["selection"], dash.state()["searchText"]) == ("devices", "box"), \
                ignored
        dash.ok("dashboard navigate activity")
        assert (dash.state()["selection"], dash.state()["searchText"]) == ("activity", "")
        # The panel's Resources row and the menu bar's page commands open it on their page.
        dash.ok("dashboard close")
        if app.cmd("panel").startswith("error"):
            dash.ok("tray activate")
        dash.ok("panel press panel.resources")
        assert (dash.state()["open"], dash.state()["selection"]) == (True, "resources")
        dash.ok("press menu.window.devices")
        assert dash.state()["selection"] == "devices"
        dash.ok("press menu.window.resources")
        assert dash.state()["selection"] == "resources"

        # The account menu, its full form, and what it opens.
        tree = dash.dump()
        menu = [i if i == "-" else i[0] for i in items(find(tree, "sidebar.account"))]
        for item in ("account.add", "account.settings", "account.download", "account.help",
                     "account.feedback", "account.signOut"):
            assert item in menu, (item, menu)
        assert find(tree, "sidebar.account")["a11yLabel"] == "acct-a, account menu"
        dash.ok("press account.feedback")
        assert dash.state()["sheet"] is True
        assert find(dash.dump(), "feedback") is not None
        dash.ok("press feedback.cancel")
        assert dash.state()["sheet"] is False
        dash.ok("press account.settings")
        assert app.cmd("windows") == '["DashboardWindow","SettingsWindow"]'
        # The exit-network menu lists Direct.
        assert ("exit.direct" in [i[0] for i in items(find(tree, "sidebar.exitNetwork"))
                                  if i != "-"])

        # The switch off: off at once (the intent), and disabled until the connection reports
        # the disconnect (here no tunnel host carries it out: the daemon's engine stays up).
        dash.ok("press sidebar.connect")
        connect = find(dash.dump(), "sidebar.connect")
        assert connect.get("value", False) is False and connect["enabled"] is False, connect
        assert connect["tooltip"] == "Disconnecting\u2026"

        # The daemon gone: after its grace the service is unavailable; the sidebar locks (no
        # facts, no pages, the switch dimmed) and the terminal state fills the page area.
        d.proc.kill()
        d.proc.wait()
        s = app.wait(lambda s: s["terminalState"] and
                     s["terminalState"]["state"] == "serviceUnavailable",
                     what="the service unavailable", timeout=60)
        tree = dash.wait(lambda t: find(t, "terminal") is not None, what="the terminal page")
        assert find(tree, "sidebar.facts") is None and find(tree, "sidebar.nav") is None
        assert find(tree, "page.resources") is None
        assert text_of(tree, "terminal.title") == s["terminalState"]["title"]
        assert text_of(tree, "terminal.detail") == s["terminalState"]["detail"]
        assert find(tree, "terminal.update") is None
        connect = find(tree, "sidebar.connect")
        assert connect.get("value", False) is False and connect["opacity"] == 0.35, connect
        assert text_of(tree, "sidebar.accountEmail") == "acct-a@acme.test"
        described = dash.state()
        assert described["locked"] is True and described["searchAvailable"] is False
        # The selected page is kept for when the lock ends.
        assert described["selection"] == "resources"
    finally:
        app.close()
        keyring.close()


def window_ids(x, name):
    """The ids of the top-level windows of that name (Qt's group leader shares it)."""
    tree = subprocess.run(["xwininfo", "-display", x.display, "-root", "-children"],
                          capture_output=True, text=True, timeout=10).stdout
    return re.findall(r"^\s+(0x[0-9a-f]+) " + re.escape(json.dumps(name)) + ":", tree, re.M)


def minimum_sizes(x, name):
    """The minimum sizes the named top-level windows give the window manager."""
    out = []
    for wid in window_ids(x, name):
        hints = subprocess.run(["xprop", "-display", x.display, "-id", wid, "WM_NORMAL_HINTS"],
                               capture_output=True, text=True, timeout=10).stdout
        out += re.findall(r"program specified minimum size: (\d+ by \d+)", hints)
    return out


def move_window(x, name, left, top):
    """Moves the named mapped top-level window, as a window manager would."""
    import ctypes
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XMoveWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    d = x11.XOpenDisplay(x.display.encode())
    for wid in window_ids(x, name):
        x11.XMoveWindow(d, int(wid, 16), left, top)
    x11.XFlush(d)
    x11.XCloseDisplay(d)


def test_the_dashboard_window_on_a_real_x_server(lab, daemons, tmp_path, home):
    """The desktop run on Xvfb with the Qt renderer, signed in against the real daemon: the
    launch maps the dashboard window "Corvane" at its size, 810 by 520, first with onboarding's
    permissions page (the tunnel host stopped) and, once the host runs and that is continued,
    with the sidebar."""
    from test_app_tray import Watcher, Xvfb
    from test_daemon import ControlPlane
    from test_extension_host import ControlledExtension
    from appdriver import jwt

    plane = ControlPlane(str(tmp_path / "cp"), tls=False).start()
    sock = os.path.join(home, ".local", "share", "net.corvane.Corvane", "daemon.sock")
    d = Daemon(tmp_path / "d", "-tun", "off", sock=sock, env={"CORVANE_INSECURE_HTTP": "1"})
    daemons.append(d)
    d.wait_serving()
    status, body = d.api("POST", "/v1/managed/enroll", {
        "accessToken": jwt(sub="acct-a", email="a@acme.test"), "controlplaneURL": plane.url})
    assert status == 200, body
    x = Xvfb()
    watcher = Watcher(tmp_path / "bus")
    keyring = Keyring(os.path.join(home, "kr"), home=home, bus_address=watcher.address)
    keyring.seed("acct-a", "a@acme.test")
    prefs = os.path.join(keyring.env["XDG_CONFIG_HOME"], "corvane")
    os.makedirs(prefs, mode=0o700, exist_ok=True)
    with open(os.path.join(prefs, "preferences.json"), "w") as f:
        # (the tunnel stays down: this daemon runs without one)
        json.dump({"onboardingCompleted": True, "autoConnect": False}, f)
    endpoints = os.path.join(home, "endpoints.json")
    with open(endpoints, "w") as f:
        json.dump({"controlplane": "http://127.0.0.1:9", "downloads": "http://127.0.0.1:9"}, f)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("CORVANE_", "QT_"))}
    env.update(keyring.env)
    env.update({"DISPLAY": x.display, "QT_QPA_PLATFORM": "xcb", "CORVANE_STUN_SERVERS": "",
                "CORVANE_DEBUG": "1"})
    err = open(tmp_path / "app.err", "w")
    from wgnet import BIN
    control = os.path.join(home, "run", "control.sock")
    app = subprocess.Popen([str(BIN / "corvane"), "--external-daemon", "--extension-control",
                            control, "--endpoints", endpoints],
                           env=env, stdout=subprocess.DEVNULL, stderr=err)
    host = None
    try:
        shown = wait_until(lambda: (w := x.window("Corvane")) and
                           w["Map State"] == "IsViewable" and w, 60, interval=0.2)
        assert shown, (tmp_path / "app.err").read_text()[-3000:]
        assert (shown["Width"], shown["Height"]) == ("810", "520"), shown
        # The smallest size it may be made, told to the window manager.
        hints = minimum_sizes(x, "Corvane")
        assert "760 by 480" in hints, hints
        left, top = int(shown["Absolute upper-left X"]), int(shown["Absolute upper-left Y"])
        # The tunnel host stopped: onboarding's permissions page first, on the window's
        # background, its Continue (at the left, under the page's text) disabled.
        light = wait_until(lambda: x.pixel(left + 100, top + 400) == (0xEC, 0xEC, 0xEC), 30,
                           interval=0.3)
        assert light, x.pixel(left + 100, top + 400)
        # While onboarding shows the window keeps no frame of its own.
        prefs_file = pathlib.Path(prefs) / "preferences.json"
        assert "DashboardWindow" not in json.loads(prefs_file.read_text())
        x.move(left + 88, top + 321)
        x.click()
        assert x.pixel(left + 100, top + 400) == (0xEC, 0xEC, 0xEC), "Continue is disabled"
        # The host running: a click makes the app active, which looks again; once both
        # permissions are granted Continue closes the page.
        host = ControlledExtension(lab, lab.netns("x"), os.path.join(
            home, ".local", "share", "net.corvane.Corvane"), control)

        def continued():
            x.move(left + 88, top + 321)
            x.click()
            return x.pixel(left + 100, top + 400) == (0x13, 0x11, 0x1A)
        # Signed in: the sidebar's dark column down the window's left edge, in its ink colour.
        ink = wait_until(continued, 60, interval=0.5)
        if not ink:
            x.picture(x.window("Corvane"), tmp_path / "continue.png")
        assert ink, (x.pixel(left + 100, top + 400), host.log()[-2000:],
                     (tmp_path / "app.err").read_text()[-3000:])
        # Onboarding over, a move is saved as the window's frame once the window rests.
        move_window(x, "Corvane", 40, 50)
        frame = wait_until(lambda: json.loads(prefs_file.read_text()).get("DashboardWindow"), 30,
                           interval=0.2)
        assert frame and frame.split()[2:] == ["810", "520"], frame
        left, top = int(frame.split()[0]), int(frame.split()[1])
        assert (left, top) == (40, 50), frame
        # CORVANE_PICTURES=DIR keeps the window's picture there.
        pictures = pathlib.Path(os.environ.get("CORVANE_PICTURES", tmp_path))
        x.picture(x.window("Corvane"), pictures / "dashboard-x11.png")
        assert app.poll() is None, (tmp_path / "app.err").read_text()[-3000:]
        log = (tmp_path / "app.err").read_text()
        assert "msg=dashboard.window.changed state=created" in log, log[-3000:]
    finally:
        app.terminate()
        try:
            app.wait(30)
        except subprocess.TimeoutExpired:
            app.kill()
            app.wait()
        err.close()
        if host:
            host.stop()
        keyring.close()
        watcher.close()
        x.close()
        plane.stop()
