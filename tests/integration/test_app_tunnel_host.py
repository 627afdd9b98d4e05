"""The app's tunnel services against the real tunnel host: corvane-extension as root in a
namespace, with the console user named (nobody), and `corvane --headless --dump-state` run as
that user. The app installs its one packet-tunnel configuration with the host (also when
ensures come together), follows the host's activation, reopens onboarding at the permissions
page when the configuration is removed from outside, and a configuration it saved with
on-demand on comes up again when the host restarts, with the user's daemon running and no
app."""

import json
import os
import pathlib
import shutil
import subprocess
import tempfile
import threading

import pytest

from appdriver import offline_endpoints
from test_daemon import AUTH_KEY, SDWAN, clean_env, start_plane_in, wait_for
from test_extension_host import CTL, ControlledExtension
from wgnet import BIN

APP = BIN / "corvane"
NOBODY = 65534
OTHER = 1001
AS_NOBODY = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]


@pytest.fixture
def user(tmp_path):
    """nobody's home and a folder for the control socket that nobody may enter."""
    top = pathlib.Path(tempfile.mkdtemp(prefix="cva", dir="/tmp"))
    top.chmod(0o755)
    home = top / "home"
    shared = home / ".local" / "share" / "net.corvane.Corvane"
    shared.mkdir(parents=True)
    (home / ".config" / "corvane").mkdir(parents=True)
    for d in (home, home / ".local", home / ".local" / "share", shared, home / ".config",
              home / ".config" / "corvane"):
        os.chown(d, NOBODY, NOBODY)
        d.chmod(0o700)
    yield type("User", (), {"top": top, "home": home, "shared": shared,
                            "control": str(top / "run" / "control.sock")})
    shutil.rmtree(top, ignore_errors=True)


def host(lab, ns, user, name="ext"):
    return ControlledExtension(lab, ns, user.shared, user.control, user="nobody",
                               state=lab.workdir / "state", name=name)


class App:
    """corvane --headless --dump-state as nobody; every state line kept."""

    def __init__(self, user, *args):
        env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
        env.update(HOME=str(user.home), XDG_CONFIG_HOME=str(user.home / ".config"),
                   XDG_STATE_HOME=str(user.home / ".state"), CORVANE_STUN_SERVERS="",
                   DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={user.home}/no-bus")
        # The one-app-per-user lock goes to the shared folder in the home.
        env.pop("XDG_RUNTIME_DIR", None)
        self.proc = subprocess.Popen(
            [*AS_NOBODY, str(APP), "--headless", "--dump-state", "--external-daemon",
             "--extension-control", user.control, "--endpoints", offline_endpoints(user.top),
             *args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            bufsize=1, env=env)
        self.lock = threading.Lock()
        self.states, self.replies, self.errors = [], [], []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_errors, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                if line.startswith('{"t":'):
                    self.states.append(json.loads(line)["state"])
                else:
                    self.replies.append(line.strip())

    def _read_errors(self):
        for line in self.proc.stderr:
            with self.lock:
                self.errors.append(line)

    def latest(self):
        with self.lock:
            return self.states[-1] if self.states else None

    def wait(self, pred, what, timeout=30):
        return wait_for(lambda: (s := self.latest()) is not None and pred(s) and s,
                        timeout=timeout, what=what + "\n" + "".join(self.errors[-20:]))

    def mark(self):
        with self.lock:
            return len(self.states)

    def wait_since(self, mark, pred, what, timeout=30):
        """Waits for a state printed after mark that pred accepts, however briefly it held."""
        def seen():
            with self.lock:
                return any(pred(s) for s in self.states[mark:])
        def seen_states():
            with self.lock:
                return "".join(json.dumps({"onboardingPage": s["onboardingPage"],
                                           "systemExtension": extension(s),
                                           "vpnProfile": profile(s)}) + "\n"
                               for s in self.states[mark:][-20:])
        try:
            return wait_for(seen, timeout=timeout, what=what)
        except AssertionError as e:
            raise AssertionError(f"{e}\nstates since the mark:\n{seen_states()}"
                                 + "".join(self.errors[-20:])) from None

    def send(self, *lines, replies=None):
        """Writes the lines at once; waits for that many answers (or replies) and returns them."""
        with self.lock:
            mark = len(self.replies)
        self.proc.stdin.write("".join(line + "\n" for line in lines))
        self.proc.stdin.flush()
        want = len(lines) if replies is None else replies
        wait_for(lambda: len(self.replies) >= mark + want, timeout=30,
                 what="answers to " + repr(lines))
        with self.lock:
            return self.replies[mark:mark + want]

    def log(self):
        with self.lock:
            return "".join(self.errors)

    def close(self):
        self.proc.stdin.close()
        try:
            assert self.proc.wait(timeout=20) == 0, self.log()
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("corvane did not end with its input")


def extension(s):
    return s["systemExtension"]["state"]


def profile(s):
    return s["vpnProfile"]["state"]


def listed(ext):
    return json.loads(ext.ctl("list"))["configurations"]


def test_the_app_installs_one_configuration_and_follows_the_host(lab, user):
    a = lab.netns("a")
    ext = host(lab, a, user)
    app = App(user)
    try:
        # Two more ensures come with the launch's own: one configuration between them.
        assert app.send("vpn-profile ensure", "vpn-profile ensure") == ["ok", "ok"]
        app.wait(lambda s: extension(s) == "active" and profile(s) == "installed",
                 "the extension active and the profile installed")
        configs = listed(ext)
        assert len(configs) == 1, configs
        c = configs[0]
        assert (c["kind"], c["enabled"], c["localizedDescription"]) == ("packet-tunnel", True, "Corvane"), c
        assert c["protocol"] == {"providerBundleIdentifier": "net.corvane.Corvane.extension",
                                 "serverAddress": "Corvane"}, c
        assert ext.lines("configurations.saved")
        # Another user is refused, whatever they send.
        r = subprocess.run(["setpriv", f"--reuid={OTHER}", f"--regid={OTHER}", "--clear-groups",
                            "/usr/bin/python3", CTL, "-s", user.control, "save", "-"],
                           input=json.dumps({"kind": "packet-tunnel"}), capture_output=True,
                           text=True, timeout=30)
        assert r.stdout.strip() == "error:permission denied", r
        assert len(listed(ext)) == 1

        # Activation follows the host: stopped, the service waits for approval; back, active.
        ext.stop()
        app.wait(lambda s: extension(s) == "needsApproval", "needsApproval once the host stopped")
        ext = host(lab, a, user, name="ext2")
        app.wait(lambda s: extension(s) == "active", "active again with the host back")
        assert len(listed(ext)) == 1
    finally:
        app.close()

    # The program where the host should be is missing: activation fails, with the sentence
    # for a program that is not where it belongs.
    app = App(user, "--extension-binary", "/nonexistent/corvane-extension")
    try:
        s = app.wait(lambda s: extension(s) == "failed", "activation failed")
        assert s["systemExtension"]["message"] == \
            "Reinstall Corvane from its package, then open it again.", s
        assert "msg=system_extension.activate_failed" in app.log()
    finally:
        app.close()
    ext.stop()


def test_removing_the_configuration_reopens_onboarding(lab, user):
    a = lab.netns("a")
    prefs = user.home / ".config" / "corvane" / "preferences.json"
    prefs.write_text(json.dumps({"onboardingCompleted": True}))
    os.chown(prefs, NOBODY, NOBODY)
    ext = host(lab, a, user)
    app = App(user)
    try:
        app.wait(lambda s: profile(s) == "installed" and s["onboardingPage"] is None and
                 s["onboardingCompleted"], "installed, onboarding closed")
        (c,) = listed(ext)
        mark = app.mark()
        assert ext.ctl("remove", c["identifier"]) == "ok"
        # The host's change event: the profile is found missing, and the permissions page
        # opens for a member who had finished onboarding. An extension probe that lands after
        # that re-reports the extension active, which may ask for the profile again at once,
        # inside the same turn of the loop: the state printed may already say "installing".
        app.wait_since(mark, lambda s: s["onboardingPage"] == 2, "the permissions page")
        # Installing it again and continuing closes the window.
        assert app.send("action installVPNProfile") == ["ok"]
        app.wait(lambda s: profile(s) == "installed", "installed again")
        assert len(listed(ext)) == 1
        assert app.send("action advanceOnboarding") == ["ok"]
        app.wait(lambda s: s["onboardingPage"] is None, "onboarding closed")
    finally:
        app.close()
    ext.stop()


def test_a_configuration_saved_with_on_demand_comes_up_when_the_host_restarts(lab, user, tmp_path):
    a = lab.netns("a")
    plane, url = start_plane_in(lab, a, tmp_path / "cp", "127.0.0.1:0")
    sock = user.shared / "daemon.sock"
    daemon_log = tmp_path / "daemon.log"
    # The user's own daemon, tunnel mode, on the socket the app and the host find.
    with open(daemon_log, "wb") as log:
        daemon = lab.popen(a, [*AS_NOBODY, SDWAN, "-socket", sock, "-network-config",
                      user.home / "network-config.json"],
                  stdout=subprocess.DEVNULL, stderr=log, env=clean_env({
                      "CORVANE_AUTH_KEY": AUTH_KEY, "CORVANE_LOGIN_SERVER": url,
                      "CORVANE_INSECURE_HTTP": "1", "CORVANE_HOSTNAME": "user-box"},
                      home=user.home))

    def daemon_state():
        r = subprocess.run(["ip", "netns", "exec", a.name, "curl", "-s", "--max-time", "5",
                            "--unix-socket", str(sock), "http://x/v1/state"],
                           capture_output=True, text=True, timeout=20)
        return json.loads(r.stdout) if r.stdout.startswith("{") else None

    settings = wait_for(lambda: (s := daemon_state()) and s.get("networkSettings") and
                        s["networkSettings"].get("vpnAddress") and s["networkSettings"],
                        timeout=60, what="the enrolled daemon's tunnel settings\n" + daemon_log.read_text())
    record = user.top / "settings.json"
    record.write_text(json.dumps(settings))
    record.chmod(0o644)

    ext = host(lab, a, user)
    app = App(user)
    try:
        # Settled first: once the daemon runs, the app knows nobody is signed in, and its login
        # gate turns on-demand off (a write after ours would undo it).
        # The gates start before the daemon client does, so once it runs none is left to
        # start; their disconnects may still be on their way.
        app.wait(lambda s: profile(s) == "installed" and s["daemon"] == "running" and
                 s["vpnGatesInFlight"] == 0,
                 "the profile installed, the daemon running and the signed-out gate done")
        # What a connect saves: address, settings and on-demand on.
        assert app.send(f"vpn-profile on-demand {settings['vpnAddress']} {record}") == ["ok"]
    finally:
        # Gone without quitting (a quit would switch on-demand off): the configuration is the
        # host's alone from here.
        app.proc.kill()
        app.proc.wait()
    (c,) = listed(ext)
    if not c["onDemandEnabled"]:
        print("app:\n" + app.log() + "\nhost:\n" + ext.log())
    assert c["onDemandEnabled"] and c["onDemandRules"] == [{"action": "connect"}], c
    assert c["protocol"]["providerConfiguration"]["vpnAddress"] == settings["vpnAddress"], c
    ext.wait("on_demand.started", timeout=30)

    def engine(event, count):
        # The daemon's engine on the channel (its stop may wait on the control plane a while).
        wait_for(lambda: daemon_log.read_text().count(f"msg=tunnel.packet_proxy.engine.{event}") >= count,
                 timeout=60, what=f"the daemon's engine {event} x{count} (daemon: {daemon.poll()})\n" +
                 daemon_log.read_text()[-3000:] + ext.log()[-3000:])

    engine("started", 1)
    # No app now: the host restarts and brings the tunnel up by itself, from what was saved.
    ext.stop()
    assert "tunx" not in a.ip("link", "show")
    engine("stopped", 1)
    ext = host(lab, a, user, name="ext2")
    ext.wait("on_demand.started", timeout=30)
    started = ext.lines("start_tunnel.started")
    assert started and "settings_present=true" in started[0], started
    assert f"inet {settings['vpnAddress']}" in a.ip("-4", "addr", "show", "dev", "tunx")
    # The daemon took the new channel.
    engine("started", 2)
    ext.stop()
    assert ext.proc.returncode == 0, ext.log()
    plane.stdin.close()
