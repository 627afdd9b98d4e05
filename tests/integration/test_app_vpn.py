"""The app's VPN service through the program a user runs: `corvane --headless --dump-state` as
an unprivileged user (nobody), signed in through the browser (headless Chromium, the OAuth
double) with its tokens in that user's private gnome-keyring, with the daemon it starts itself
(tunnel mode, as that user) and corvane-extension as root with that user as its console user.

    c: the app, its daemon, the tunnel host, the doubles   eth0 198.51.100.2
    p: a device in direct mode with a web server           eth0 198.51.100.1

Signed in, the app brings the tunnel up by itself and curl reaches the peer over the overlay;
a run that ended without quitting is followed by one that takes the running tunnel over (same
interface); switched off, it stays off, and with "autoConnect" false it stays down. Quitting
(SIGTERM) takes the tunnel down, ends the daemon the app started and exits 0 within seconds. Signed out, an unenrolled daemon with DNS
settings (its machine key) gets the DNS-only tunnel, which the sign-in replaces by the full
one."""

import base64
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

from appdriver import App, Keyring, ROOT, app_env
from test_daemon import CP_SERVER, daemons, wait_for  # noqa: F401 - fixtures
from test_direct import Direct, register
from wgnet import keypair
from test_exit_networks import WEB_SERVER, who
from test_extension_host import CTL, TABLE, ControlledExtension

sys.path.insert(0, str(ROOT / "testing" / "oauth"))
from oauth_server import OAuthServer  # noqa: E402

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root for network namespaces")

NOBODY = 65534
AS_NOBODY = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
MACHINE_KEY = "mk-app-vpn-5b1e"


def owned(path, mode):
    os.chown(path, NOBODY, NOBODY)
    os.chmod(path, mode)


class Rig:
    def __init__(self, lab, daemons, tmp_path, peer=False, tls=False, mesh_routes=()):
        self.lab, self.daemons, self.tmp = lab, daemons, tmp_path
        self.c = lab.netns("c")
        self.p = None
        listen = "127.0.0.1:0"
        if peer:
            self.p = lab.netns("p")
            lab.link(self.c, "198.51.100.2/24", self.p, "198.51.100.1/24", if_a="eth0",
                     if_b="eth0")
            listen = "198.51.100.2:0"
        # Short, and open to the user: the daemon's socket lies below it.
        self.top = pathlib.Path(tempfile.mkdtemp(prefix="cvn", dir="/tmp"))
        self.top.chmod(0o755)
        self.home = self.top / "home"
        self.shared = self.home / ".local" / "share" / "net.corvane.Corvane"
        self.shared.mkdir(parents=True)
        config = self.home / ".config" / "corvane"
        config.mkdir(parents=True)
        for d in (self.home, self.home / ".local", self.home / ".local" / "share", self.shared,
                  self.home / ".config", config):
            owned(d, 0o700)
        self.prefs_path = config / "preferences.json"

        flags = ["--mesh", "--machine-key", MACHINE_KEY] + ([] if tls else ["--plain"])
        for r in mesh_routes:
            flags += ["--mesh-route", r]
        self.cp = lab.popen(self.c, ["/usr/bin/python3", CP_SERVER, "--dir", tmp_path / "cp",
                                     "--listen", listen, "--control", "127.0.0.1:0", *flags],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        info = json.loads(self.cp.stdout.readline())
        self.cp_url, self.cp_control = info["url"], info["control"]
        self.env = {"CORVANE_TEST_INTERVALS": "heartbeat=1,report=2,traffic=2"}
        if tls:
            self.env["SSL_CERT_FILE"] = self.readable(info["ca"], "cp-ca.pem")
        else:
            self.env["CORVANE_INSECURE_HTTP"] = "1"
        # The sign-in service, in the namespace where the app and its browser run.
        self.oauth = self.c.call(lambda: OAuthServer(str(tmp_path / "oauth")).start())
        self.oauth_ca = self.readable(self.oauth.ca_path, "oauth-ca.pem")
        self.endpoints = self.top / "endpoints.json"
        self.endpoints.write_text(json.dumps({"signin": self.oauth.url,
                                              "controlplane": self.cp_url}))
        self.endpoints.chmod(0o644)
        self.browser_log = self.top / "browser.log"
        self.browser_log.touch()
        owned(self.browser_log, 0o600)
        self.keyring = Keyring(self.top / "kr", home=self.home, uid=NOBODY)

        (lab.workdir / "resolv.conf").write_text("nameserver 10.53.0.2\n")
        self.control = str(self.top / "run" / "control.sock")
        self.host = ControlledExtension(lab, self.c, self.shared, self.control, tun="tun0",
                                        user="nobody", state=lab.workdir / "host-state")
        self.app = None

    def readable(self, path, name):
        out = self.top / name
        shutil.copy(path, out)
        out.chmod(0o644)
        return str(out)

    def prefs(self, **values):
        self.prefs_path.write_text(json.dumps({"onboardingCompleted": True, **values}))
        owned(self.prefs_path, 0o600)

    def start_app(self):
        env = app_env(self.keyring, {
            "HOME": str(self.home), "XDG_CONFIG_HOME": str(self.home / ".config"),
            "XDG_STATE_HOME": str(self.home / ".state"), "TMPDIR": str(self.keyring.root / "cache"),
            "CORVANE_BROWSER_SPKI": self.oauth.spki, "CORVANE_BROWSER_LOG": str(self.browser_log),
            **self.env})
        self.keep_app_log()
        self.app = App(["--endpoints", str(self.endpoints), "--ca-file", self.oauth_ca,
                        "--extension-control", self.control], env,
                       popen=lambda cmd, **kw: self.lab.popen(self.c, [*AS_NOBODY, *cmd], **kw))
        return self.app.wait(lambda s: s["daemon"] == "running" and
                             s["systemExtension"]["state"] == "active" and
                             s["vpnProfile"]["state"] == "installed",
                             what="the daemon running, the extension active, the profile installed",
                             timeout=90)

    def keep_app_log(self):
        """The last run's log beside the test's other logs."""
        if self.app:
            self.runs = getattr(self, "runs", 0) + 1
            with self.app.lock:
                (self.tmp / f"app-{self.runs}.log").write_text("\n".join(self.app.errors) + "\n")

    def sign_in(self, subject="acct-vpn", email="vpn@acme.test"):
        self.oauth.set_identity({"sub": subject, "email": email, "name": "vpn"})
        assert self.app.cmd("sign-in") == "ok"
        return self.app.wait(lambda s: s["account"]["state"] == "signedIn",
                             what="signed in", timeout=120)

    def start_peer(self):
        """p in direct mode (first registered: 100.64.0.2) with a web server on port 8080."""
        state = register(self.p, self.cp_url, "peer")
        d = Direct(self.tmp / "p", state, "-accept-dns=false", ns=self.p, lab=self.lab,
                   env=self.env, tag="peer")
        self.daemons.append(d)
        d.wait_event("tunnel.dataplane.started")
        self.lab.popen(self.p, ["/usr/bin/python3", "-c", WEB_SERVER, "8080"])
        return state["overlay_ipv4"].split("/")[0]

    def configuration(self):
        (c,) = [c for c in json.loads(self.host.ctl("list"))["configurations"]
                if c["kind"] == "packet-tunnel"]
        return c

    def host_status(self):
        return json.loads(self.host.ctl("status"))["packet-tunnel"]

    def ifindex(self):
        return self.c.ip("-o", "link", "show", "tun0").split(":")[0]

    def close(self):
        try:
            if self.app and self.app.proc.poll() is None:
                self.app.close()
        finally:
            self.keep_app_log()
            self.host.stop()
            self.keyring.close()
            self.oauth.stop()
            self.cp.stdin.close()
            shutil.rmtree(self.top, ignore_errors=True)


@pytest.fixture
def rig_factory(lab, daemons, tmp_path):
    made = []

    def make(**kw):
        made.append(Rig(lab, daemons, tmp_path, **kw))
        return made[-1]
    yield make
    for r in made:
        r.close()


def register_device(rig, name):
    """A device of the network at the double (it never runs); its overlay address."""
    body = {"name": name, "labels": {}, "public_key": base64.b64encode(keypair()[1]).decode()}
    out = rig.c.sh("curl", "-s", "--max-time", "10", "--cacert", rig.env["SSL_CERT_FILE"], "-X",
                   "POST", "-H", "Authorization: Bearer ck_direct_test", "-H",
                   "Content-Type: application/json", "--data-binary", json.dumps(body),
                   rig.cp_url + "/api/v1/device-agent/register")
    return json.loads(out)["data"]["overlay_ipv4"].split("/")[0]


def routes(rig):
    return [l.split()[0] for l in rig.c.ip("-4", "route", "show", "table", TABLE).splitlines()]


def daemon_state(rig):
    out = rig.c.sh("curl", "-s", "--max-time", "10", "--unix-socket", rig.shared / "daemon.sock",
                   "http://x/v1/state")
    return json.loads(out)


def connected(s):
    return s["connection"]["state"] == "connected"


def test_signed_in_app_connects_by_itself_and_takes_the_tunnel_over_after_a_restart(rig_factory):
    rig = rig_factory(peer=True)
    peer = rig.start_peer()
    rig.prefs()  # no "autoConnect": on
    rig.start_app()
    app = rig.app
    rig.sign_in()
    app.wait_logged("msg=auto_connect.started", timeout=90)
    s = app.wait(lambda s: connected(s) and s["localAddressForDisplay"], what="connected",
                 timeout=120)
    me = s["localAddressForDisplay"]
    assert me and me != peer, s
    # Over the overlay: the peer's web server sees this device's overlay address.
    wait_for(lambda: who(rig.c, peer) == me, timeout=60,
             what=f"curl to {peer} over the overlay\n{app.tail()}")
    c = rig.configuration()
    pc = c["protocol"]["providerConfiguration"]
    assert pc["tunnelPurpose"] == "full" and pc["vpnAddress"].startswith(me + "/"), c
    assert json.loads(pc["tunnelSettings"])["vpnAddress"] == pc["vpnAddress"], c
    assert c["onDemandEnabled"] and c["onDemandRules"] == [{"action": "connect"}], c
    started = rig.host.lines("start_tunnel.started")
    assert len(started) == 1 and "settings_present=true" in started[0], started
    index = rig.ifindex()
    # The run ends without quitting (a crash, a kill): quitting would take the tunnel down.
    # Its daemon follows it (-exit-with-parent).
    child = int(app.logged("msg=daemon_process.started ")[-1].split("pid=")[1].split()[0])
    app.proc.kill()
    app.proc.wait()
    wait_for(lambda: not os.path.exists(f"/proc/{child}") or
             open(f"/proc/{child}/stat").read().split(") ")[1][0] == "Z",
             timeout=30, what="the killed run's daemon ended")

    # A new run of the app takes the tunnel over: no second start, the same interface.
    rig.start_app()
    app = rig.app
    app.wait(lambda s: connected(s) and s["account"]["state"] == "signedIn",
             what="connected after the restart", timeout=120)
    assert rig.ifindex() == index
    assert len(rig.host.lines("start_tunnel.started")) == 1
    wait_for(lambda: who(rig.c, peer) == me, timeout=60, what="the overlay after the restart")

    # Switched off: down, and on-demand off so that the host leaves it down.
    assert app.cmd("disconnect") == "ok"
    app.wait(lambda s: s["connection"]["state"] == "disconnected" and not s["connectionToggleOn"],
             what="disconnected", timeout=60)
    wait_for(lambda: rig.host_status() == 1, timeout=30, what="the host's tunnel down")
    assert rig.host.lines("stop_tunnel.started")
    assert not rig.configuration()["onDemandEnabled"]
    app.close()

    # With "autoConnect" false the next run leaves it down, and says so once at info level.
    rig.prefs(autoConnect=False)
    rig.start_app()
    app = rig.app
    app.wait(lambda s: s["account"]["state"] == "signedIn", what="signed in again", timeout=60)
    reason = "msg=auto_connect.skipped reason=auto_connect_disabled "
    app.wait_logged(reason, timeout=60)
    # Heartbeats ask again; the same reason then goes to the debug level.
    wait_for(lambda: any("level=DEBUG" in l for l in app.logged(reason)), timeout=60,
             what="the repeated rejection")
    assert len([l for l in app.logged(reason) if "level=INFO" in l]) == 1, app.logged(reason)
    assert app.latest()["connection"]["state"] != "connected"
    assert rig.host_status() == 1
    assert len(rig.host.lines("start_tunnel.started")) == 1


def test_the_signed_out_dns_only_tunnel_gives_way_to_the_full_one_at_sign_in(rig_factory):
    # Another device of the network routes a subnet: a route of the full tunnel only.
    rig = rig_factory(tls=True, mesh_routes=["other=10.77.0.0/16"])
    # The machine key gives the daemon DNS settings while nobody is signed in.
    network = rig.cp_url.removeprefix("https://").rstrip("/")
    key = rig.shared / "machinekey.conf"
    key.write_text(json.dumps({"version": 1, "network": network, "machine_key": MACHINE_KEY}))
    owned(key, 0o600)
    rig.prefs()
    s = rig.start_app()
    app = rig.app
    assert s["account"]["state"] == "signedOut", s
    rig.host.wait("start_tunnel.started", timeout=90)
    wait_for(lambda: rig.host_status() == 3, timeout=60, what="the DNS-only tunnel up")
    link = rig.c.ip("-4", "addr", "show", "dev", "tun0")
    assert "inet 100.64.0.1/10" in link, link
    # No overlay routes: only the tunnel address's own network and the DNS server; and the
    # daemon's DNS server is the system's.
    assert routes(rig) == ["100.64.0.0/10", "100.127.53.53"], routes(rig)
    resolv = (rig.lab.workdir / "resolv.conf").read_text()
    assert "nameserver 100.127.53.53" in resolv, resolv
    c = rig.configuration()
    pc = c["protocol"]["providerConfiguration"]
    assert pc["tunnelPurpose"] == "dns-only" and pc["vpnAddress"] == "100.64.0.1/10", c
    assert c["onDemandEnabled"], c
    first = rig.host.lines("start_tunnel.started")
    assert len(first) == 1 and "routes=0 dns=true" in first[0], first

    # Signing in replaces it: a stop, then the full tunnel's start.
    register_device(rig, "other")
    rig.sign_in()
    rig.host.wait("start_tunnel.started", count=2, timeout=120)
    log = rig.host.log()
    assert log.index("msg=tunnel_provider.stop_tunnel.started") > log.index(first[0])
    assert log.index("msg=tunnel_provider.stop_tunnel.started") < log.index(
        rig.host.lines("start_tunnel.started")[1])
    pc = rig.configuration()["protocol"]["providerConfiguration"]
    assert pc["tunnelPurpose"] == "full", pc
    s = app.wait(connected, what="connected", timeout=120)
    record = daemon_state(rig)["networkSettings"]
    assert record["routes"] == ["10.77.0.0/16"], record
    wait_for(lambda: "10.77.0.0/16" in routes(rig), timeout=60, what="the overlay routes")
    link = rig.c.ip("-4", "addr", "show", "dev", "tun0")
    assert f"inet {record['vpnAddress']}" in link and "100.64.0.1/10" not in link, link
    assert s["account"]["state"] == "signedIn", s

    # Stopped from outside the app while on-demand is on: the app takes it as the member's
    # choice, turns on-demand off (so the host leaves it down) and connects no more by itself.
    assert rig.configuration()["onDemandEnabled"]
    assert rig.host.ctl("stop", "1") == "ok"
    app.wait_logged("msg=vpn.on_demand.changed enabled=false reason=user_initiated_stop "
                    "was_enabled=true", timeout=60)
    app.wait_logged("msg=auto_connect.changed enabled_this_session=false reason=user_disconnected")
    app.wait(lambda s: s["connection"]["state"] == "disconnected", what="disconnected", timeout=60)
    wait_for(lambda: not rig.configuration()["onDemandEnabled"], timeout=30,
             what="on-demand off")
    assert rig.host_status() == 1


def test_quitting_takes_the_tunnel_down_and_ends_the_daemon(rig_factory):
    rig = rig_factory()
    rig.prefs()
    rig.start_app()
    app = rig.app
    rig.sign_in()
    app.wait(connected, what="connected", timeout=120)
    wait_for(lambda: rig.host_status() == 3, timeout=60, what="the host's tunnel up")
    assert rig.ifindex()
    # The menu bar: connected, the Connection item reads "Disconnect"; signed in with
    # onboarding done, the pages are there.
    bar = {i["id"]: i for m in json.loads(app.cmd("menubar")) for i in m.get("submenu", [])
           if "id" in i}
    assert bar["menu.connection.toggle"]["title"] == "Disconnect", bar["menu.connection.toggle"]
    assert bar["menu.connection.toggle"].get("enabled", True) is True
    for page in ("home", "resources", "devices", "activity"):
        assert bar[f"menu.window.{page}"].get("enabled", True) is True, page
    child = int(app.logged("msg=daemon_process.started ")[-1].split("pid=")[1].split()[0])
    began = time.monotonic()
    app.proc.send_signal(signal.SIGTERM)
    assert app.proc.wait(timeout=20) == 0, app.tail()
    assert time.monotonic() - began < 10, time.monotonic() - began
    assert app.logged("msg=app.quit.requested source=sigterm")
    assert not app.logged("msg=app.quit.teardown_timed_out"), app.tail()
    # The tunnel is down with its on-demand rule off (the host leaves it down), the TUN gone,
    # and the daemon the app started has ended.
    wait_for(lambda: rig.host_status() == 1, timeout=30, what="the host's tunnel down")
    assert not rig.configuration()["onDemandEnabled"]
    wait_for(lambda: "tun0" not in rig.c.ip("-o", "link", "show"), timeout=30,
             what="the TUN gone")
    wait_for(lambda: not os.path.exists(f"/proc/{child}"), timeout=30, what="the daemon ended")
