"""The app's state against the real corvane-sdwan (user-space mode, enrolled with the
control-plane double), through `corvane --headless --dump-state`, which follows the daemon on
its default socket and prints the state whenever it changes: the daemon's connection, devices
and resources; a stopped daemon shown unreachable only after its grace period; a device
blocked at the double shown blocked with its text."""

import json
import os
import shutil
import subprocess
import threading
import tempfile

import pytest

from appdriver import Keyring
from test_app_daemon_client import jwt
from test_daemon import Daemon, daemons, plane, wait_for  # noqa: F401 - fixtures
from wgnet import BIN

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="the daemon's socket checks need root")

APP = BIN / "corvane"


class App:
    """corvane --headless --dump-state; every state line kept with its monotonic time."""

    def __init__(self, home, *args, keyring=None):
        if "--endpoints" not in args:
            # The console is asked once signed in, and the update feed at every launch: never
            # the built-in origins, only loopback (the discard port, where nothing answers,
            # unless a test names a double).
            endpoints = os.path.join(home, "endpoints.json")
            with open(endpoints, "w") as f:
                json.dump({"controlplane": "http://127.0.0.1:9",
                           "downloads": "http://127.0.0.1:9"}, f)
            args = ("--endpoints", endpoints, *args)
        env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
        env["CORVANE_STUN_SERVERS"] = ""
        if keyring is not None:
            # The signed-in account's tokens are restored from there.
            env.update(keyring.env)
        env["HOME"] = str(home)
        # A runtime folder of its own (where one app per user holds its lock), and no system
        # bus: nothing of the machine's is watched.
        runtime = os.path.join(home, "run")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        env["XDG_RUNTIME_DIR"] = runtime
        env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + os.path.join(home, "no-bus")
        # The test starts and stops the daemon itself; no tunnel host of the machine's is asked
        # anything (this socket is nobody's).
        self.proc = subprocess.Popen([str(APP), "--headless", "--dump-state", "--external-daemon",
                                      "--extension-control", os.path.join(home, "no-host.sock"),
                                      *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, bufsize=1, env=env)
        self.lock = threading.Lock()
        self.states = []
        self.errors = []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_errors, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith('{"t":'):
                out = json.loads(line)
                with self.lock:
                    self.states.append((out["t"], out["state"]))

    def _read_errors(self):
        for line in self.proc.stderr:
            with self.lock:
                self.errors.append(line)

    def latest(self):
        with self.lock:
            return self.states[-1][1] if self.states else None

    def since(self, mark):
        with self.lock:
            return list(self.states[mark:])

    def mark(self):
        with self.lock:
            return len(self.states)

    def wait(self, pred, what, timeout=30):
        return wait_for(lambda: (s := self.latest()) is not None and pred(s) and s,
                        timeout=timeout, what=what)

    def ask(self, *lines):
        """Writes the lines and then "state"; the state line that answers it."""
        mark = self.mark()
        self.proc.stdin.write("".join(line + "\n" for line in (*lines, "state")))
        self.proc.stdin.flush()
        wait_for(lambda: self.mark() > mark, timeout=10, what="the answer to " + repr(lines))
        with self.lock:
            return self.states[-1]

    def close(self):
        self.proc.stdin.close()
        try:
            status = self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("corvane did not end with its input")
        assert status == 0, "".join(self.errors)


RESOURCE = {"id": "res-1", "name": "wiki", "type": "host", "address": "10.20.0.5",
            "site_online": True, "access": {"state": "granted"}}


def test_state_follows_the_daemon(daemons, tmp_path, plane):
    plane.set_mesh({"on": True, "resources": [RESOURCE]})
    # The default socket path lies under HOME; a socket path must fit in 108 bytes.
    home = tempfile.mkdtemp(prefix="cvh", dir="/tmp")
    try:
        run(daemons, tmp_path, plane, home)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def run(daemons, tmp_path, plane, home):
    sock = os.path.join(home, ".local", "share", "net.corvane.Corvane", "daemon.sock")


    def start_daemon(tag):
        d = Daemon(tmp_path, "-tun", "off", env={"CORVANE_INSECURE_HTTP": "1"}, tag=tag,
                   sock=str(sock))
        daemons.append(d)
        d.wait_serving()
        return d

    d = start_daemon("d")
    status, body = d.api("POST", "/v1/managed/enroll", {
        "accessToken": jwt(sub="acct-a", email="a@acme.test"), "controlplaneURL": plane.url})
    assert status == 200, body
    with plane.lock:
        peer = plane._new_device("peer-1", public_key="AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=")
        peer["registration"] = {"name": "peer-box"}
        plane._mesh_bump()

    # The app restores the daemon's account from the keyring, where a sign-in left its tokens.
    keyring = Keyring(os.path.join(home, "kr"), home=home)
    keyring.seed("acct-a", "a@acme.test")
    endpoints = os.path.join(home, "console.json")
    with open(endpoints, "w") as f:
        json.dump({"controlplane": plane.url, "downloads": "http://127.0.0.1:9"}, f)
    app = App(home, "--endpoints", endpoints, keyring=keyring)
    try:
        # The daemon's account, connection, devices (this device and the peer) and resources.
        # (once the app's change to the daemon's account is over)
        s = app.wait(lambda s: s["devicesLoaded"] and s["resources"] and
                     s["accountSwitch"] is None and
                     any(n["hostname"] == "peer-box" for n in s["deviceNodes"]),
                     what="the daemon's devices in the app's state")
        assert s["daemon"] == "running" and s["daemonReachableForDisplay"] is True, s
        assert s["account"] == {"state": "signedIn", "subject": "acct-a",
                                "email": "a@acme.test"}, s
        assert [(p["account"], p["current"]) for p in s["profiles"]] == [("acct-a", True)], s
        assert s["connection"] == {"state": "idle"}, s
        assert s["resources"] == [{"id": "res-1", "name": "wiki", "address": "10.20.0.5"}], s
        # The resource as the Resources page lists it: no site, reachable, nothing to do.
        assert s["resourceSections"] == {
            "favorites": [], "background": [], "offlineSites": [],
            "groups": [{"site": None, "online": True, "items": [{
                "id": "res-1", "name": "wiki", "note": None, "urgent": False,
                "indicator": "ready", "dimmed": False, "action": None}]}]}, s
        assert s["resourcesLoaded"] and s["resourcesEndpointAvailable"] is True, s
        # The console's view of the member, asked with the restored account's token.
        s = app.wait(lambda s: s["accountContext"], what="the tenant context")
        assert s["accountContext"]["tenantName"] == "Acme" and not s["showsAdminConsole"], s
        assert s["terminalState"] is None, s
        assert (s["statusTitle"], s["statusSubtitle"]) == ("Not connected", "Turn on to connect")
        local = [n for n in s["deviceNodes"] if n["isLocalDevice"]]
        assert local and s["localAddressForDisplay"] == local[0]["ipAddress"], s
        assert s["localAddressForDisplay"].startswith("100.64."), s

        # The daemon goes away without a word (killed): the title says so at once, the daemon
        # is shown unreachable only after the 3 s grace.
        mark = app.mark()
        d.proc.kill()
        d.proc.wait()
        app.wait(lambda s: s["daemonReachableForDisplay"] is False, what="the daemon unreachable")
        seen = app.since(mark)
        dropped = next(t for t, s in seen if s["daemon"] == "unreachable")
        hidden = next(t for t, s in seen if s["daemonReachableForDisplay"] is False)
        # (printed a moment after the drop itself, so a little under 3 s may show)
        assert hidden - dropped >= 2.5, (dropped, hidden)
        during = [s for t, s in seen if t < hidden and s["daemon"] == "unreachable"]
        assert during and all(s["terminalState"] is None for s in during), during
        assert during[-1]["statusTitle"] == "Service unavailable", during[-1]
        s = app.latest()
        assert s["terminalState"]["state"] == "serviceUnavailable", s

        # Back again, then the device is blocked at the control plane.
        d2 = start_daemon("d2")
        app.wait(lambda s: s["daemon"] == "running" and s["daemonReachableForDisplay"],
                 what="the daemon back", timeout=45)
        with plane.lock:
            device_id = next(k for k, v in plane.devices.items() if v.get("account") == "acct-a")
        plane.set_device({"device_id": device_id, "state": "blocked"})
        plane.drop_streams()
        s = app.wait(lambda s: s["terminalState"] and s["terminalState"]["state"] == "blocked",
                     what="the blocked state", timeout=60)
        assert s["daemonBlocked"] is True and s["authFailure"] == "deviceBlocked", s
        assert s["terminalState"]["title"] == "An admin blocked this device", s
        assert s["terminalState"]["detail"] == \
            "This computer can't join your network until an admin unblocks it.", s
        assert s["statusTitle"] == "An admin blocked this device", s
        assert s["statusSummary"] == {"title": "Blocked", "detail": "An admin blocked this device",
                                      "action": None}, s
        assert s["deviceNodes"] == [] and s["account"]["state"] == "signedOut", s

        # A daemon that stops in order says "stopping" first: shown unreachable at once.
        mark = app.mark()
        assert d2.terminate() == 0, d2.log()
        app.wait(lambda s: s["daemonReachableForDisplay"] is False, what="the daemon stopping")
        first = next(s for t, s in app.since(mark) if not s["daemonReachableForDisplay"])
        assert first["daemon"] == "stopping", first
        # The block recorded at sign-out still outranks the daemon's state in the title.
        assert first["statusTitle"] == "An admin blocked this device", first
    finally:
        app.close()
        keyring.close()


def test_virtual_clock_holds_the_grace_period(daemons, tmp_path, plane):
    """With --virtual-clock time moves only on "advance": a daemon that went away is shown
    unreachable exactly 3 s of that time later, and the dump's t reads the same clock."""
    home = tempfile.mkdtemp(prefix="cvh", dir="/tmp")
    try:
        sock = os.path.join(home, ".local", "share", "net.corvane.Corvane", "daemon.sock")
        d = Daemon(tmp_path, "-tun", "off", env={"CORVANE_INSECURE_HTTP": "1"}, sock=str(sock))
        daemons.append(d)
        d.wait_serving()
        app = App(home, "--virtual-clock")
        try:
            app.wait(lambda s: s["daemon"] == "running", what="the daemon running")
            d.proc.kill()
            d.proc.wait()
            app.wait(lambda s: s["daemon"] == "unreachable", what="the daemon gone")
            t0, s = app.ask()
            assert s["daemonReachableForDisplay"] is True, s
            t1, s = app.ask("advance 2999ms")
            assert t1 - t0 == pytest.approx(2.999) and s["daemonReachableForDisplay"] is True, s
            t2, s = app.ask("advance 1ms")
            assert s["daemonReachableForDisplay"] is False, s
            assert t2 - t0 == pytest.approx(3.0), (t0, t2)
        finally:
            app.close()
    finally:
        shutil.rmtree(home, ignore_errors=True)


def test_endpoints_file_is_checked(tmp_path):
    """--endpoints takes origins only; a file that names anything else stops the program
    before it starts, saying which address was wrong."""
    good = tmp_path / "good.json"
    good.write_text(json.dumps({"signin": "http://127.0.0.1:8080",
                                "controlplane": "http://127.0.0.1:8081/",
                                "downloads": "http://127.0.0.1:9"}))
    bad = tmp_path / "bad.json"
    bad.write_text(json.dumps({"controlplane": "http://127.0.0.1:8081/api"}))
    env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
    env["HOME"] = str(tmp_path)
    env["XDG_RUNTIME_DIR"] = str(tmp_path)
    env["DBUS_SYSTEM_BUS_ADDRESS"] = f"unix:path={tmp_path}/no-bus"

    def run_app(*args):
        return subprocess.run([str(APP), "--headless", "--external-daemon", "--extension-control",
                               str(tmp_path / "no-host.sock"), *args], input="quit\n",
                              capture_output=True, text=True, env=env, timeout=20)

    out = run_app("--endpoints", str(good))
    assert out.returncode == 0, out.stderr
    out = run_app("--endpoints", str(bad))
    assert out.returncode == 2 and "endpoints: controlplane" in out.stderr, out
    out = run_app("--endpoints", str(tmp_path / "missing.json"))
    assert out.returncode == 2 and "missing.json" in out.stderr, out
