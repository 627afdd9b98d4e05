"""The tray icon of the desktop program on a real X server: Xvfb, a private session bus made by
dbus-run-session with the StatusNotifierWatcher double on it (as a desktop's tray would run)
and the desktop portal's settings double, the real corvane-sdwan and `corvane` with the Qt
renderer. The application's item registers with the watcher once the start-up task is done;
its ToolTip follows the connection summary's title as the daemon connects and its picture the
desktop's colour scheme; calling the item's Activate opens the panel, a popup 320 pixels wide
(xwininfo), which Escape closes; the dashboard's closing leaves the application running with
its icon; the panel's rows open the dashboard and the settings and quit. CORVANE_PICTURES=DIR
keeps the panel's pictures there."""

import ctypes
import json
import os
import pathlib
import re
import select
import shutil
import struct
import subprocess
import tempfile
import time
import zlib

import pytest

from appdriver import BUS_CONFIG, Keyring, jwt, offline_endpoints
from test_daemon import ControlPlane, Daemon, daemons  # noqa: F401 - fixtures
from wgnet import BIN, wait_for, wait_until

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="the daemon's socket checks need root")

ROOT = pathlib.Path(__file__).resolve().parents[2]
WATCHER = ROOT / "testing" / "statusnotifier" / "watcher.py"
PORTAL = ROOT / "testing" / "portal" / "settings.py"
ITEM = "org.kde.StatusNotifierItem"
# The panel's rows and the padding under its footer, in pixels.
ROW = 28
FOOTER_PADDING = 6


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


class XImage(ctypes.Structure):
    # The leading fields of Xlib's XImage.
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
                ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class Xvfb:
    def __init__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0",
                                      "1280x800x24", "-nolisten", "tcp"], pass_fds=[w],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            self.display = ":" + f.readline().strip()

    def _open(self):
        x11 = ctypes.CDLL("libX11.so.6")
        xtst = ctypes.CDLL("libXtst.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XGetImage.restype = ctypes.POINTER(XImage)
        x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                  ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                           ctypes.c_ulong]
        xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                              ctypes.c_int, ctypes.c_ulong]
        xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                              ctypes.c_ulong]
        d = x11.XOpenDisplay(self.display.encode())
        assert d, "no display " + self.display
        return x11, xtst, d

    def key(self, keysym, *modifiers):
        """A key press and release through XTest, to whichever window has the keyboard, with
        the modifiers' keys held."""
        x11, xtst, d = self._open()
        codes = [x11.XKeysymToKeycode(d, k) for k in (*modifiers, keysym)]
        for code in codes:
            xtst.XTestFakeKeyEvent(d, code, 1, 0)
        for code in reversed(codes):
            xtst.XTestFakeKeyEvent(d, code, 0, 0)
        x11.XFlush(d)
        x11.XCloseDisplay(d)

    def move(self, x, y):
        """The pointer to the screen's point."""
        x11, xtst, d = self._open()
        xtst.XTestFakeMotionEvent(d, -1, x, y, 0)
        x11.XFlush(d)
        x11.XCloseDisplay(d)

    def click(self):
        """A primary click where the pointer is."""
        x11, xtst, d = self._open()
        xtst.XTestFakeButtonEvent(d, 1, 1, 0)
        xtst.XTestFakeButtonEvent(d, 1, 0, 0)
        x11.XFlush(d)
        x11.XCloseDisplay(d)

    def pixel(self, x, y):
        """The screen's colour at the point, as (red, green, blue)."""
        x11, _, d = self._open()
        image = x11.XGetImage(d, x11.XDefaultRootWindow(d), x, y, 1, 1, 0xffffffff, 2)
        assert image, "no image"
        blue, green, red = ctypes.string_at(image.contents.data, 3)
        x11.XCloseDisplay(d)
        return red, green, blue

    def picture(self, window, path):
        """The window's pixels on screen as a PNG file."""
        x, y = int(window["Absolute upper-left X"]), int(window["Absolute upper-left Y"])
        w, h = int(window["Width"]), int(window["Height"])
        x11, _, d = self._open()
        image = x11.XGetImage(d, x11.XDefaultRootWindow(d), x, y, w, h, 0xffffffff, 2)  # ZPixmap
        assert image, "no image"
        img = image.contents
        assert img.bits_per_pixel == 32, img.bits_per_pixel
        data = ctypes.string_at(img.data, img.bytes_per_line * h)
        x11.XCloseDisplay(d)
        rows = b"".join(b"\0" + bytes(v for px in range(w) for v in
                                      data[r * img.bytes_per_line + px * 4:][:3][::-1])
                        for r in range(h))

        def chunk(kind, body):
            return (struct.pack(">I", len(body)) + kind + body +
                    struct.pack(">I", zlib.crc32(kind + body)))

        pathlib.Path(path).write_bytes(
            b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))

    def window(self, name):
        """xwininfo's fields of the named top-level window, the mapped one where several have
        the name (Qt's group leader shares the application's); None when there is none."""
        tree = subprocess.run(["xwininfo", "-display", self.display, "-root", "-children"],
                              capture_output=True, text=True, timeout=10).stdout
        found = None
        for wid in re.findall(r"^\s+(0x[0-9a-f]+) " + re.escape(json.dumps(name)) + ":", tree,
                              re.M):
            r = subprocess.run(["xwininfo", "-display", self.display, "-id", wid],
                               capture_output=True, text=True, timeout=10)
            if r.returncode != 0:
                continue
            info = dict(m.groups() for m in
                        re.finditer(r"^\s+([A-Za-z -]+):\s+(.*)$", r.stdout, re.M))
            if found is None or info.get("Map State") == "IsViewable":
                found = info
        return found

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

    def next_event(self, timeout=60):
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        assert ready, "no word from the watcher"
        return json.loads(self.proc.stdout.readline())

    def close(self):
        # The watcher's end ends dbus-run-session and its bus.
        os.killpg(self.proc.pid, 15)
        self.proc.wait(10)
        self.proc.stdout.close()


class Portal:
    """The desktop portal's settings double on the test's session bus."""

    def __init__(self, address, color_scheme):
        self.proc = subprocess.Popen(["/usr/bin/python3", str(PORTAL),
                                      f"--color-scheme={color_scheme}"],
                                     env={**os.environ, "DBUS_SESSION_BUS_ADDRESS": address},
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        assert json.loads(self.proc.stdout.readline())["ready"]

    def color_scheme(self, value):
        self.proc.stdin.write(json.dumps({"namespace": "org.freedesktop.appearance",
                                          "key": "color-scheme", "value": value}) + "\n")
        self.proc.stdin.flush()
        assert "changed" in json.loads(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)
        self.proc.stdout.close()


def icon_colours(props):
    """The distinct opaque colours of the item's largest picture, as 0xRRGGBB."""
    pixmaps = props.Get(ITEM, "IconPixmap")
    assert pixmaps, "no picture"
    w, h, data = max(pixmaps, key=lambda p: int(p[0]))
    raw = bytes(data)
    # ARGB, in network byte order.
    return {int.from_bytes(raw[i + 1:i + 4], "big") for i in range(0, len(raw), 4)
            if raw[i] == 0xff}


def test_tray_item_tooltip_and_panel_on_a_real_x_server(daemons, tmp_path, home, plane):
    import dbus  # python3-dbus, Debian's

    sock = os.path.join(home, ".local", "share", "net.corvane.Corvane", "daemon.sock")
    d = Daemon(tmp_path / "d", "-tun", "off", sock=sock, env={"CORVANE_INSECURE_HTTP": "1"})
    daemons.append(d)
    d.wait_serving()
    status, body = d.api("POST", "/v1/managed/enroll", {
        "accessToken": jwt(sub="acct-a", email="a@acme.test"), "controlplaneURL": plane.url})
    assert status == 200, body

    pictures = pathlib.Path(os.environ.get("CORVANE_PICTURES", tmp_path))
    pictures.mkdir(parents=True, exist_ok=True)
    x = Xvfb()
    watcher = Watcher(tmp_path / "bus")
    portal = Portal(watcher.address, color_scheme=2)  # light
    keyring = Keyring(os.path.join(home, "kr"), home=home, bus_address=watcher.address)
    keyring.seed("acct-a", "a@acme.test")
    endpoints = offline_endpoints(home)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("CORVANE_", "QT_"))}
    env.update(keyring.env)
    env.update({"DISPLAY": x.display, "QT_QPA_PLATFORM": "xcb", "CORVANE_STUN_SERVERS": "",
                "CORVANE_DEBUG": "1"})
    err_path = tmp_path / "app.err"
    err = open(err_path, "w")
    app = subprocess.Popen([str(BIN / "corvane"), "--external-daemon", "--extension-control",
                            os.path.join(home, "no-host.sock"), "--endpoints", endpoints],
                           env=env, stdout=subprocess.DEVNULL, stderr=err)

    def log(text):
        return [line for line in err_path.read_text().splitlines() if text in line]

    def viewable(name):
        w = x.window(name)
        return w if w and w["Map State"] == "IsViewable" else None

    def panel_open():
        # As the application has it: it logs each opening and closing of the panel.
        changes = log("msg=app.panel.changed")
        return bool(changes) and changes[-1].endswith("state=shown")

    def open_panel():
        # An activation right after the panel closed (300 ms on the application's clock) is
        # the tray replaying the closing click, which the application ignores (and logs): then
        # the icon is activated again.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            shown = len(log("state=shown"))
            ignored = len(log("msg=app.panel.activation_ignored"))
            dbus.Interface(item, ITEM).Activate(0, 0)
            wait_for(lambda: len(log("state=shown")) > shown or
                     len(log("msg=app.panel.activation_ignored")) > ignored,
                     timeout=30, what="the panel or an ignored activation")
            if len(log("state=shown")) > shown:
                return
        raise AssertionError("every activation ignored")

    def geometry(w):
        return tuple(int(w[k]) for k in ("Absolute upper-left X", "Absolute upper-left Y",
                                          "Width", "Height"))

    def panel():
        # The open panel's window. Qt closes a popup when the focus leaves the application's
        # windows, and the focus leaving a window just hidden may reach it only after the panel
        # opened (on a loaded machine): a panel that closed that way is opened again.
        for _ in range(20):
            if not panel_open():
                open_panel()
            w = wait_for(lambda: viewable("Corvane panel") or not panel_open(), timeout=30,
                         what="the panel's window")
            if w is not True and panel_open():
                return w
        raise AssertionError("the panel keeps closing")

    def settled_panel(dark):
        # The popup takes its content's height once laid out, and paints after it is mapped:
        # its picture is taken once the bottom of its body shows the appearance's background
        # (a window not painted yet is black).
        def painted():
            w = panel()
            left, top, width, height = geometry(w)
            shade = sum(x.pixel(left + 4, top + height - 3))
            return w if (3 * 20 < shade < 3 * 96 if dark else shade > 3 * 160) else None
        return wait_for(painted, timeout=30, what="the panel painted")

    def press_footer_row(from_bottom):
        # The footer's rows (Open Corvane, Settings…, Quit Corvane) close the panel's bottom,
        # ROW pixels each; from_bottom 0 is Quit. The pointer goes there first, and the click
        # comes once the row shows it is under the pointer (the highlight, which the rows
        # beside it do not have) where the panel still is.
        for _ in range(5):
            shown = panel()
            left, top, width, height = geometry(shown)
            y = top + height - FOOTER_PADDING - ROW * from_bottom - ROW // 2
            other = y + ROW if from_bottom > 0 else y - ROW
            x.move(left + 100, y)
            hovered = wait_until(lambda: x.pixel(left + 10, y) != x.pixel(left + 10, other), 10)
            if hovered and (w := viewable("Corvane panel")) and geometry(w) == geometry(shown):
                x.click()
                return
        x.picture(shown, pictures / "tray-panel-unhovered.png")
        raise AssertionError(f"the footer's row never under the pointer: {x.pixel(left + 10, y)} "
                             f"{x.pixel(left + 10, other)} at {y} in {geometry(shown)}")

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
        # A light desktop: the mark in black.
        wait_for(lambda: icon_colours(props) == {0x000000}, timeout=30,
                 what="the black mark on a light desktop")

        # The launch opened the dashboard; closing it (Ctrl+W, the window's Close) leaves the
        # application running in the tray.
        wait_for(lambda: viewable("Corvane"), timeout=30, what="the dashboard")
        x.key(0x77, 0xffe3)  # Ctrl+W
        wait_for(lambda: not viewable("Corvane"), timeout=30, what="the dashboard hidden")

        # Activating the item opens the panel, 320 wide; Escape closes it.
        assert not viewable("Corvane panel")
        open_panel()
        shown = settled_panel(dark=False)
        assert shown["Width"] == "320", shown
        assert 100 < int(shown["Height"]) <= 800 - 12, shown
        x.picture(shown, pictures / "tray-panel-light.png")
        # All of it fits: no scroll bar at its right edge (the pointer is not over it yet).
        left, top, width, height = geometry(shown)
        middle = top + height - FOOTER_PADDING - ROW - ROW // 2
        assert x.pixel(left + width - 6, middle) == x.pixel(left + 4, middle)
        x.key(0xff1b)  # Escape
        wait_for(lambda: not viewable("Corvane panel"), timeout=30,
                 what="the panel closed by Escape")
        assert not log("msg=app.quit.requested"), log("msg=app.quit")
        assert app.poll() is None, err_path.read_text()[-3000:]

        # The desktop turns dark: the mark turns white, and the panel follows.
        portal.color_scheme(1)
        wait_for(lambda: icon_colours(props) == {0xffffff}, timeout=30,
                 what="the white mark on a dark desktop")
        open_panel()
        x.picture(settled_panel(dark=True), pictures / "tray-panel-dark.png")

        def press_row_until(from_bottom, done):
            # A click the panel did not take (it moved or closed under the pointer on a loaded
            # machine) does nothing: the panel is opened and the row clicked again.
            for _ in range(3):
                if not viewable("Corvane panel"):
                    open_panel()
                press_footer_row(from_bottom)
                if wait_until(done, 20):
                    return

        # Its rows: Open Corvane brings the dashboard back, Settings… the settings window.
        press_row_until(2, lambda: viewable("Corvane"))
        wait_for(lambda: viewable("Corvane"), timeout=30, what="the dashboard opened again")
        wait_for(lambda: not viewable("Corvane panel"), timeout=30, what="the panel closed")
        open_panel()
        press_row_until(1, lambda: viewable("Corvane Settings"))
        wait_for(lambda: viewable("Corvane Settings"), timeout=30, what="the settings window")
        wait_for(lambda: not viewable("Corvane panel"), timeout=30, what="the panel closed")
        # Quit Corvane: the quit of the menu and SIGTERM, and the run ends cleanly.
        press_row_until(0, lambda: log("msg=app.quit.requested source=panel") or
                        app.poll() is not None)
        try:
            code = app.wait(60)
        except subprocess.TimeoutExpired:
            raise AssertionError("no exit after Quit Corvane:\n" +
                                 err_path.read_text()[-3000:]) from None
        assert code == 0, err_path.read_text()[-3000:]
        assert log("msg=app.quit.requested source=panel"), err_path.read_text()[-3000:]
        assert log("msg=app.terminating")
    finally:
        if app.poll() is None:
            app.terminate()
            try:
                app.wait(30)
            except subprocess.TimeoutExpired:
                app.kill()
                app.wait()
        err.close()
        keyring.close()
        portal.close()
        watcher.close()
        x.close()
    assert d.terminate() == 0, d.log()
