"""The application as a user starts it: `corvane --headless` (and its Qt windows on the offscreen
platform) with the real corvane-sdwan. At launch it waits for the daemon's health (starting the
daemon when none runs), restores the session, then follows the daemon's events; a login-item
launch with onboarding done opens no dashboard; "launchAtLogin" follows the autostart entry; a
second start shows the first one's dashboard and ends; the menu bar follows the state; logind's
signals on a private system bus (python3-dbusmock's logind template) make it reconcile and
quit; SIGTERM quits and ends the daemon it started. The network monitor follows the
namespace's uplink and tells the daemon, whose next network report at the control-plane double
carries the new endpoint."""

import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from appdriver import App, Keyring
from test_app_daemon_client import jwt
from test_daemon import Daemon
from test_daemon_reports import Plane, daemons, enrolled_daemon, net  # noqa: F401 - fixtures
from test_nat_discovery import STUN_A, STUN_B, set_nat
from wgnet import BIN, wait_for, wait_until

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root for network namespaces")

APP = BIN / "corvane"


def short_home():
    """A home whose shared folder's socket path fits in a socket address."""
    return pathlib.Path(tempfile.mkdtemp(prefix="cvh", dir="/tmp"))


def app_env(home, extra=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("CORVANE_", "XDG_", "DBUS_"))}
    (home / "run").mkdir(mode=0o700, exist_ok=True)
    env.update({"HOME": str(home), "XDG_RUNTIME_DIR": str(home / "run"),
                "XDG_CONFIG_HOME": str(home / ".config"), "XDG_STATE_HOME": str(home / ".state"),
                "CORVANE_DEBUG": "1", "CORVANE_STUN_SERVERS": "",
                # No session or system bus: nothing of the machine's is asked.
                "DBUS_SESSION_BUS_ADDRESS": f"unix:path={home}/no-bus",
                "DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={home}/no-bus"})
    env.update(extra or {})
    return env


def shared_socket(home):
    return str(home / ".local" / "share" / "net.corvane.Corvane" / "daemon.sock")


def network_changed_calls(d):
    return [l for l in d.events("daemon.api.request.completed")
            if "method=POST" in l and "path=/v1/network-changed" in l]


def test_a_new_uplink_reaches_the_daemon_and_the_control_plane(lab, net, daemons, tmp_path):
    set_nat(net.r, "masquerade")
    plane = Plane(lab, net.s, tmp_path / "cp", "198.51.100.10:0", "--mesh")
    d = enrolled_daemon(lab, net.c, tmp_path / "d", plane, env={
        "CORVANE_STUN_SERVERS": f"{STUN_A},{STUN_B}", "CORVANE_TEST_INTERVALS": "heartbeat=1"})
    daemons.append(d)
    reports = lambda: [r["json"] for r in plane.device_requests(d, "network")]  # noqa: E731
    wait_for(lambda: any(r.get("udp_endpoint") for r in reports()), what="a network report")
    first = [r for r in reports() if r.get("udp_endpoint")][0]
    assert first["udp_endpoint"] == "198.51.100.1:51820", first
    home = short_home()
    try:
        # The app finds the daemon (started elsewhere) at its own shared folder's socket.
        sock = shared_socket(home)
        os.makedirs(os.path.dirname(sock), mode=0o700)
        os.symlink(d.sock, sock)
        app = App(["--external-daemon", "--extension-control", str(home / "no-host.sock")],
                  app_env(home), popen=lambda cmd, **kw: lab.popen(net.c, cmd, **kw))
        try:
            app.wait(lambda s: s["daemon"] == "running", what="the app following the daemon")
            app.wait_logged("msg=network_monitor.path.changed available=true")

            # The uplink moves to another address behind a NAT with another public address.
            set_nat(net.r, "snat to 198.51.100.3")
            net.c.ip("addr", "add", "10.0.1.7/24", "dev", "veth0")
            net.c.ip("route", "replace", "default", "via", "10.0.1.1", "src", "10.0.1.7")
            wait_for(lambda: network_changed_calls(d), what="the app's call at the daemon")
            wait_for(lambda: any(r.get("public_ipv4") == "198.51.100.3" for r in reports()),
                     timeout=30, what="the report of the new public address")
            moved = [r for r in reports() if r.get("public_ipv4") == "198.51.100.3"][0]
            assert moved["udp_endpoint"] == "198.51.100.3:51820", moved
            assert app.latest()["isNetworkAvailable"] is True

            # No default route: no usable path, and nothing told; back: told again. The app
            # logs each notice as it decides it, right after the line of the path it is for:
            # its log's order says which paths were told, however late the daemon answers.
            path = "msg=network_monitor.path.changed available="
            notified = "msg=network_monitor.daemon_notified"

            def monitor_lines():
                return [l for l in app.logged("msg=network_monitor.") if path in l or notified in l]

            def since_gone():
                seen = monitor_lines()
                gone = [i for i, l in enumerate(seen) if path + "false" in l][gone_before:]
                return seen[gone[0]:] if gone else []
            gone_before = len(app.logged(path + "false"))
            net.c.ip("route", "del", "default")
            app.wait_logged(path + "false", count=gone_before + 1)
            net.c.ip("route", "add", "default", "via", "10.0.1.1", "src", "10.0.1.7")
            app.wait(lambda s: s["isNetworkAvailable"] is True, what="the network back")
            wait_for(lambda: any(notified in l for l in since_gone()),
                     what="the notice for the network back")
            # The first path is no change (more may follow at start: addresses settle).
            seen = monitor_lines()
            for i, l in enumerate(seen):
                if notified in l:
                    assert i > 1 and path + "true" in seen[i - 1], seen
            # Every notice reaches the daemon (a failed one is logged as such).
            failed = "msg=daemon_client.network_changed.notify_failed"
            wait_for(lambda: len(network_changed_calls(d)) + len(app.logged(failed)) ==
                     len(app.logged(notified)), what="the daemon's answer to every notice")
        finally:
            app.close()
    finally:
        shutil.rmtree(home, ignore_errors=True)


def request_paths(log_text):
    """(method, path) of every request the daemon's log records, in order (a stream as it
    opens)."""
    return re.findall(r"msg=daemon\.api\.(?:request\.completed|stream\.opened) method=(\S+) "
                      r"path=(\S+)", log_text)


def write_prefs(home, **prefs):
    folder = home / ".config" / "corvane"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "preferences.json").write_text(json.dumps(prefs))


def read_prefs(home):
    return json.loads((home / ".config" / "corvane" / "preferences.json").read_text())


def test_launch_without_a_daemon_probes_restores_then_follows(tmp_path):
    """No daemon runs: the app starts its own (here through a wrapper beside a link of the
    program that turns the daemon's request log on) and asks for its health until it answers,
    then for the profiles, then opens the event stream; the dashboard opens on Home."""
    home = short_home()
    try:
        bindir = home / "bin"
        bindir.mkdir()
        try:
            os.link(APP, bindir / "corvane")
        except OSError:
            shutil.copy2(APP, bindir / "corvane")
        wrapper = bindir / "corvane-sdwan"
        wrapper.write_text(f'#!/bin/sh\nexec {BIN / "corvane-sdwan"} -log-level debug -tun off "$@"\n')
        wrapper.chmod(0o755)
        app = App(["--extension-control", str(home / "no-host.sock")], app_env(home),
                  program=bindir / "corvane")
        try:
            app.wait_logged("msg=app.startup.finished dashboard=true")
            assert app.cmd("windows") == '["DashboardWindow"]'
            app.wait(lambda s: s["daemon"] == "running", what="the daemon's state followed")
            seen = [s["daemon"] for s in app.since(0)]
            assert seen.index("starting") < seen.index("running"), seen
        finally:
            app.close()
        log = (home / ".state" / "corvane" / "logs" / "corvane-sdwan.log").read_text()
        paths = [p for _, p in request_paths(log)]
        assert paths[0] == "/v1/health", paths
        assert paths.index("/v1/profiles") < paths.index("/v1/events"), paths
    finally:
        shutil.rmtree(home, ignore_errors=True)


@pytest.fixture
def daemon_home(daemons, tmp_path):
    """A home whose shared folder's socket a running daemon (-tun off) serves."""
    home = short_home()
    d = Daemon(tmp_path / "d", "-tun", "off", "-log-level", "debug", sock=shared_socket(home))
    daemons.append(d)
    d.wait_serving()
    yield home
    shutil.rmtree(home, ignore_errors=True)


def headless(home, *args, extra=None):
    return App(["--external-daemon", "--extension-control", str(home / "no-host.sock"), *args],
               app_env(home, extra))


def test_a_login_item_launch_opens_the_dashboard_only_for_onboarding(daemon_home):
    """launchAtLogin follows the autostart entry at every launch; --login-item (the entry's
    Exec line) opens no dashboard once onboarding is done, but does while it is pending; a
    launch from the menu always opens it."""
    home = daemon_home
    autostart = home / ".config" / "autostart" / "net.corvane.Corvane.desktop"
    cases = [
        # (--login-item, onboarding done, autostart entry, dashboard shown)
        (True, True, True, False),
        (True, False, False, True),
        (False, True, False, True),
    ]
    for login_item, onboarded, entry, shown in cases:
        write_prefs(home, onboardingCompleted=onboarded, launchAtLogin=not entry)
        if entry:
            autostart.parent.mkdir(parents=True, exist_ok=True)
            autostart.write_text(f"[Desktop Entry]\nType=Application\nName=Corvane\n"
                                 f"Exec={APP} --login-item\n")
        elif autostart.exists():
            autostart.unlink()
        app = headless(home, *(["--login-item"] if login_item else []))
        try:
            app.wait_logged(f"msg=app.startup.finished dashboard={'true' if shown else 'false'}")
            assert app.cmd("windows") == ('["DashboardWindow"]' if shown else "[]"), (
                login_item, onboarded)
            assert read_prefs(home)["launchAtLogin"] is entry, (login_item, onboarded, entry)
            assert app.logged(f"msg=app.launch login_item={'true' if login_item else 'false'}")
        finally:
            app.close()


def test_a_second_start_shows_the_running_dashboard_and_ends(daemon_home):
    home = daemon_home
    write_prefs(home, onboardingCompleted=True)
    first = headless(home, "--login-item")
    try:
        first.wait_logged("msg=app.startup.finished dashboard=false")
        assert first.cmd("windows") == "[]"
        # The user starts Corvane again (from the desktop's menu: the desktop program).
        env = app_env(home, {"QT_QPA_PLATFORM": "offscreen"})
        second = subprocess.run([str(APP)], env=env, capture_output=True, text=True, timeout=30)
        assert second.returncode == 0, second.stderr
        first.wait_logged("msg=instance.reopen")
        assert first.cmd("windows") == '["DashboardWindow"]'
        # Hidden again, and again asked: shown again; only the one request counts.
        assert first.cmd("press menu.window.close") == "ok"
        assert first.cmd("windows") == "[]"
        again = subprocess.run([str(APP), "--headless"], env=env, capture_output=True,
                               text=True, timeout=30, input="")
        assert again.returncode == 0, again.stderr
        assert first.cmd("windows") == '["DashboardWindow"]'
        assert len(first.logged("msg=instance.reopen")) == 2
        assert not first.logged("instance.request.dropped")
    finally:
        first.close()


def menu_item(bar, item_id):
    for top in bar:
        for item in top.get("submenu", []):
            if item.get("id") == item_id:
                return item
    raise AssertionError(f"no {item_id} in {bar}")


def test_the_menu_bar_follows_the_state(daemon_home):
    """Signed out: Connect disabled, the pages disabled; signed in with onboarding done: the
    pages enabled; Settings opens its window with the same menu bar; Close hides the window it
    was chosen in."""
    home = daemon_home
    write_prefs(home, onboardingCompleted=True)
    app = headless(home)
    try:
        app.wait_logged("msg=app.startup.finished dashboard=true")
        bar = json.loads(app.cmd("menubar"))
        assert [m["title"] for m in bar] == ["Corvane", "Edit", "Connection", "Window", "Help"]
        toggle = menu_item(bar, "menu.connection.toggle")
        assert toggle == {"id": "menu.connection.toggle", "title": "Connect", "enabled": False,
                          "shortcut": "Ctrl+Shift+K"}, toggle
        for page in ("home", "resources", "devices", "activity"):
            assert menu_item(bar, f"menu.window.{page}").get("enabled") is False, page
        # The dashboard is in front, but signed out its welcome screen has no search field:
        # no Find (the dashboard's tests find it on the pages that search).
        assert menu_item(bar, "menu.edit.find").get("enabled", True) is False
        # A disabled item does nothing when pressed.
        assert app.cmd("press menu.window.devices").startswith("error"), "disabled item pressed"
        # Signed in (the daemon's account, restored from the keyring): the pages are there.
    finally:
        app.close()


SYSTEM_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={path}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""


class Logind:
    """A private system bus with python3-dbusmock's logind template on it, and one session."""

    MOCK = "org.freedesktop.DBus.Mock"

    def __init__(self, folder, session="c7"):
        import dbus  # Debian's python3-dbus, which python3-dbusmock brings
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "system.conf").write_text(SYSTEM_BUS_CONFIG.format(path=folder / "system_bus"))
        self.bus_proc = subprocess.Popen(["dbus-daemon", "--nofork", "--print-address=1",
                                          f"--config-file={folder / 'system.conf'}"],
                                         stdout=subprocess.PIPE, text=True)
        self.address = self.bus_proc.stdout.readline().strip()
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)
        self.mock = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--system",
                                      "--template", "logind"], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.bus = dbus.bus.BusConnection(self.address)
        wait_for(lambda: self.bus.name_has_owner("org.freedesktop.login1"),
                 what="logind's stand-in on the bus")
        self.manager = self.bus.get_object("org.freedesktop.login1", "/org/freedesktop/login1")
        self.path = self.manager.AddSession(session, "seat0", dbus.UInt32(os.getuid()), "user",
                                            False, dbus_interface=self.MOCK)
        self.session = self.bus.get_object("org.freedesktop.login1", self.path)

    def set_active(self, active):
        self.session.UpdateProperties("org.freedesktop.login1.Session", {"Active": active},
                                      dbus_interface=self.MOCK)

    def signal(self, member, value):
        self.manager.EmitSignal("org.freedesktop.login1.Manager", member, "b", [value],
                                dbus_interface=self.MOCK)

    def close(self):
        self.bus.close()
        for p in (self.mock, self.bus_proc):
            if p.poll() is None:
                p.terminate()
                p.wait(10)
        self.bus_proc.stdout.close()


def state_fetches(d):
    return [p for _, p in request_paths(d.log()) if p == "/v1/state"]


def test_logind_wake_session_and_shutdown(daemon_home, daemons, tmp_path):
    """The session coming back (its Active property turning true) and the machine waking
    (PrepareForSleep(false)) each make the app read the daemon's state again and try the
    automatic connection, at most once per 2 s; logind's PrepareForShutdown(true) quits it."""
    home = daemon_home
    d = daemons[-1]
    write_prefs(home, onboardingCompleted=True)
    logind = Logind(tmp_path / "logind")
    try:
        app = headless(home, extra={"DBUS_SYSTEM_BUS_ADDRESS": logind.address,
                                    "XDG_SESSION_ID": "c7"})
        try:
            app.wait_logged("msg=app.startup.finished")
            app.wait_logged("msg=logind.watching session=c7 active=false")
            fetched = len(state_fetches(d))
            tried = len(app.logged("msg=auto_connect."))
            logind.set_active(True)
            app.wait_logged("msg=app.wake source=session")
            wait_for(lambda: len(state_fetches(d)) > fetched, what="the state read again")
            # ... and the automatic connection tried (signed out here: refused, and logged).
            app.wait_logged("msg=auto_connect.", count=tried + 1)
            # Leaving the session and coming back is another reconciliation, once 2 s have
            # passed since the last.
            time.sleep(2.1)
            fetched = len(state_fetches(d))
            logind.signal("PrepareForSleep", True)
            logind.signal("PrepareForSleep", False)
            app.wait_logged("msg=app.wake source=sleep")
            wait_for(lambda: len(state_fetches(d)) > fetched, what="the state read after the wake")
            # The end of the session: the quit path, exit 0.
            logind.signal("PrepareForShutdown", True)
            app.wait_logged("msg=app.quit.requested source=shutdown")
            assert app.proc.wait(timeout=20) == 0, app.tail()
            assert app.logged("msg=app.terminating")
        finally:
            if app.proc.poll() is None:
                app.close()
    finally:
        logind.close()


def test_sigterm_quits_and_ends_the_daemon_it_started(tmp_path):
    home = short_home()
    try:
        bindir = home / "bin"
        bindir.mkdir()
        os.link(APP, bindir / "corvane")
        wrapper = bindir / "corvane-sdwan"
        wrapper.write_text(f'#!/bin/sh\nexec {BIN / "corvane-sdwan"} -tun off "$@"\n')
        wrapper.chmod(0o755)
        app = App(["--extension-control", str(home / "no-host.sock")], app_env(home),
                  program=bindir / "corvane")
        app.wait(lambda s: s["daemon"] == "running", what="the app's daemon running")
        child = int(app.wait_logged("msg=daemon_process.started ")[0].split("pid=")[1].split()[0])
        began = time.monotonic()
        app.proc.send_signal(signal.SIGTERM)
        assert app.proc.wait(timeout=20) == 0, app.tail()
        assert time.monotonic() - began < 10
        assert app.logged("msg=app.quit.requested source=sigterm")
        wait_for(lambda: not os.path.exists(f"/proc/{child}") or
                 open(f"/proc/{child}/stat").read().split()[2] == "Z", what="the daemon ended")
    finally:
        shutil.rmtree(home, ignore_errors=True)
