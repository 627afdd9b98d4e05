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
            # The first path is no change: the daemon heard nothing of it.
            assert not network_changed_calls(d)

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

            # No default route: no usable path, and nothing told; back: told again.
            told = len(network_changed_calls(d))
            net.c.ip("route", "del", "default")
            app.wait(lambda s: s["isNetworkAvailable"] is False, what="the network gone")
            assert len(network_changed_calls(d)) == told
            net.c.ip("route", "add", "default", "via", "10.0.1.1", "src", "10.0.1.7")
            app.wait(lambda s: s["isNetworkAvailable"] is True, what="the network back")
            wait_for(lambda: len(network_changed_calls(d)) > told,
                     what="the call for the network back")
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
