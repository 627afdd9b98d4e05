"""The tray icon of the desktop program on a real X server: Xvfb, a private session bus made by
dbus-run-session with the StatusNotifierWatcher double on it (as a desktop's tray would run),
the real corvane-sdwan and `corvane` with the Qt renderer. The application's item registers
with the watcher; its ToolTip follows the connection summary's title as the daemon connects;
calling the item's Activate opens the panel, a popup 320 pixels wide (xwininfo); Escape
closes it. (The release build: under the sanitizers Qt's X11 plugin leaks in libdbus.)"""

import ctypes
import json
import os
import pathlib
import re
import shutil
import subprocess
import tempfile

import pytest

from appdriver import Keyring, jwt
from test_daemon import ControlPlane, Daemon, daemons  # noqa: F401 - fixtures
from wgnet import BIN, wait_for, wait_until

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="the daemon's socket checks need root")

ROOT = pathlib.Path(__file__).resolve().parents[2]
WATCHER = ROOT / "testing" / "statusnotifier" / "watcher.py"
# A session bus on which nothing is activatable: only what the test starts is there.
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""
ITEM = "org.kde.StatusNotifierItem"


@pytest.fixture
def home():
    h = tempfile.mkdtemp(prefix="cvt", dir="/tmp")
    yield h
    shutil.rmtree(h, ignore_errors=True)


@pytest.fixture
def plane(tmp_path):
    cp = ControlPlane(str(tmp_path / "cp"), tls=False).start()
    yield cp
    cp.stop()


class Xvfb:
    def __init__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0",
                                      "1280x800x24", "-nolisten", "tcp"], pass_fds=[w],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            self.display = ":" + f.readline().strip()

    def key(self, keysym):
        """A key press and release through XTest, to whichever window has the keyboard."""
        x11 = ctypes.CDLL("libX11.so.6")
        xtst = ctypes.CDLL("libXtst.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                           ctypes.c_ulong]
        d = x11.XOpenDisplay(self.display.encode())
        assert d, "no display " + self.display
        code = x11.XKeysymToKeycode(d, keysym)
        xtst.XTestFakeKeyEvent(d, code, 1, 0)
        xtst.XTestFakeKeyEvent(d, code, 0, 0)
        x11.XFlush(d)
        x11.XCloseDisplay(d)

    def window(self, name):
        """xwininfo's fields of the named window; None when there is none."""
        r = subprocess.run(["xwininfo", "-display", self.display, "-name", name],
                           capture_output=True, text=True, timeout=10)
        if r.returncode != 0:
            return None
        return dict(m.groups() for m in re.finditer(r"^\s+([A-Za-z -]+):\s+(.*)$", r.stdout, re.M))

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


class Watcher:
    """dbus-run-session with the watcher double as its one program: the test's session bus."""

    def __init__(self, root):
        root.mkdir(parents=True, exist_ok=True)
        (root / "bus.conf").write_text(BUS_CONFIG.format(dir=root))
        self.proc = subprocess.Popen(["dbus-run-session", f"--config-file={root / 'bus.conf'}",
                                      "--", "/usr/bin/python3", str(WATCHER)],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                     start_new_session=True)
        ready = json.loads(self.proc.stdout.readline())
        assert ready["ready"], ready
        self.address = ready["address"]

    def next_event(self):
        return json.loads(self.proc.stdout.readline())

    def close(self):
        # The watcher's end ends dbus-run-session and its bus.
        os.killpg(self.proc.pid, 15)
        self.proc.wait(10)
        self.proc.stdout.close()


def test_tray_item_tooltip_and_panel_on_a_real_x_server(daemons, tmp_path, home, plane):
    import dbus  # python3-dbus, Debian's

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
    endpoints = os.path.join(home, "endpoints.json")
    with open(endpoints, "w") as f:
        json.dump({"controlplane": "http://127.0.0.1:9"}, f)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("CORVANE_", "QT_"))}
    env.update(keyring.env)
    env.update({"DISPLAY": x.display, "QT_QPA_PLATFORM": "xcb", "CORVANE_STUN_SERVERS": "",
                "CORVANE_DEBUG": "1"})
    err = open(tmp_path / "app.err", "w")
    app = subprocess.Popen([str(BIN / "corvane"), "--external-daemon", "--extension-control",
                            os.path.join(home, "no-host.sock"), "--endpoints", endpoints],
                           env=env, stdout=subprocess.DEVNULL, stderr=err)
    try:
        # The item registers with the watcher.
        event = watcher.next_event()
        assert "registered" in event, event
        bus = dbus.bus.BusConnection(watcher.address)
        item = bus.get_object(event["registered"], event["path"])
        props = dbus.Interface(item, "org.freedesktop.DBus.Properties")

        def tooltip():
            # (icon name, icon pixmaps, title, text): the summary's title is the title.
            return str(props.Get(ITEM, "ToolTip")[2])

        # Signed in and idle, then connected: the tooltip follows.
        wait_for(lambda: tooltip() == "Not connected", timeout=60,
                 what="the idle summary in the tooltip")
        assert d.api("POST", "/v1/up")[0] == 200
        wait_for(lambda: tooltip() == "Connected", timeout=60,
                 what="the connected summary in the tooltip")

        # Activating the item opens the panel, 320 wide; Escape closes it.
        assert x.window("Corvane panel") is None or \
            x.window("Corvane panel")["Map State"] != "IsViewable"
        dbus.Interface(item, ITEM).Activate(0, 0)
        shown = wait_until(lambda: (w := x.window("Corvane panel")) and
                           w["Map State"] == "IsViewable" and w, 20, interval=0.1)
        assert shown, (tmp_path / "app.err").read_text()[-3000:]
        assert shown["Width"] == "320", shown
        assert 100 < int(shown["Height"]) <= 800 - 12, shown
        x.key(0xff1b)  # Escape
        wait_for(lambda: x.window("Corvane panel")["Map State"] != "IsViewable", timeout=20,
                 what="the panel closed by Escape")
        assert app.poll() is None, (tmp_path / "app.err").read_text()[-3000:]
    finally:
        app.terminate()
        try:
            app.wait(30)
        except subprocess.TimeoutExpired:
            app.kill()
            app.wait()
        err.close()
        keyring.close()
        watcher.close()
        x.close()
    assert d.terminate() == 0, d.log()
