"""The application's daemon client against the real corvane-sdwan (user-space mode, enrolled
with the control-plane double), through daemon_client_driver: the client library driven from
standard input with a recording app state, since no program uses the client yet. Enrolment,
state, profiles, devices and every other route through the client; the event stream's first
event, the snapshot before it and the ping heartbeat; a settings change from a new network-map
frame dispatched with the refresh that follows it; a restarted daemon found again with one
snapshot whose requests arrive in order; a ping to a peer; signing out."""

import base64
import json
import os
import queue
import re
import subprocess
import threading

import pytest

from test_daemon import Daemon, daemons, plane, wait_for  # noqa: F401 - fixtures
from wgnet import BIN

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="the daemon's socket checks need root")

DRIVER = BIN / "daemon_client_driver"


def b64url(obj):
    return base64.urlsafe_b64encode(json.dumps(obj).encode()).rstrip(b"=").decode()


def jwt(**claims):
    return f"{b64url({'alg': 'none'})}.{b64url(claims)}.c2ln"


class Driver:
    """daemon_client_driver on the daemon's socket; its output lines collected as they come."""

    def __init__(self, sock):
        self.proc = subprocess.Popen([str(DRIVER), "-socket", sock], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     bufsize=1)
        self.lock = threading.Lock()
        self.calls = []
        self.logs = []
        self.replies = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            out = json.loads(line)
            with self.lock:
                if "call" in out:
                    self.calls.append(out["call"])
                elif "log" in out:
                    self.logs.append(out["log"])
            if "reply" in out:
                self.replies.put(out)

    def cmd(self, line, ok=True):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        reply = self.replies.get(timeout=30)
        assert reply["reply"] == line.split()[0], reply
        if ok:
            assert reply["ok"], reply
        return reply

    def seen(self):
        with self.lock:
            return list(self.calls)

    def close(self):
        self.proc.stdin.close()
        try:
            status = self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("the driver did not end with its input")
        assert status == 0, self.proc.stderr.read()


def calls_after(driver, mark, prefix):
    return [c for c in driver.seen()[mark:] if c.startswith(prefix)]


def snapshot_then_event(driver, mark, address):
    """After mark: the snapshot's last step (adopting or syncing the address), then the first
    event, connection_state, applied after it. The snapshot applies a connection itself."""
    got = driver.seen()[mark:]
    ends = [i for i, c in enumerate(got)
            if c.startswith(f"AdoptRunningSessionOrSyncAddress {address} ")]
    return ends and "ApplyConnectionSince -" in got[ends[0]:]


def api_requests(d, since=0):
    """The paths of the daemon's completed local-API requests, in its log's order."""
    lines = d.events("daemon.api.request.completed")[since:]
    return [re.search(r" path=(\S+)", l).group(1) for l in lines]


def test_client_follows_an_enrolled_daemon(daemons, tmp_path, plane):
    plane.set_mesh({"on": True})
    d = Daemon(tmp_path, "-tun", "off", "-log-level", "debug",
               env={"CORVANE_INSECURE_HTTP": "1"})
    daemons.append(d)
    d.wait_serving()
    drv = Driver(d.sock)
    try:
        # Enrolment and the plain routes, decoded by the client.
        drv.cmd(f"enroll {jwt(sub='acct-a', email='a@acme.test')} {plane.url}")
        state = wait_for(lambda: (s := drv.cmd("state")["value"])["vpnAddress"] and s,
                         what="an overlay address")
        assert state["mode"] == "managed" and state["daemon"] == "running", state
        assert state["vpnAddress"].startswith("100.64."), state
        profiles = drv.cmd("profiles")["value"]
        assert [(p["account"], p["email"], p["current"]) for p in profiles] == [
            ("acct-a", "a@acme.test", True)], profiles
        assert drv.cmd("exit-networks")["value"]["status"] == "direct"

        # A peer joins the mesh; the device list through the client shows it.
        with plane.lock:
            peer = plane._new_device("peer-1", public_key=base64.b64encode(bytes(range(32))).decode())
            peer["registration"] = {"name": "peer-box"}
            plane._mesh_bump()

        def listed():
            drv.cmd("lists")
            return any(c.startswith("ApplyDeviceNodes") and "peer-box" in c for c in drv.seen())
        wait_for(listed, what="the peer in the device list")
        drv.cmd("connections")
        drv.cmd("traffic")
        assert "ApplyAppTraffic 0" in drv.seen() and "ApplyConnections 0" not in drv.seen()

        # The other routes: decoded records, or the daemon's refusal reaching the caller as a
        # status error with its code.
        assert drv.cmd("netcheck")["value"] == []
        assert drv.cmd("ssh")["value"]["autosync"] is False
        assert drv.cmd("kube")["value"] == {"autosync": False, "path": "", "syncError": ""}
        # A root daemon refuses a known_hosts path others can change (its home is under /tmp).
        for line, status, code in [("ssh-set 1", 500, "ssh_config_failed"),
                                   ("kube-set 1 rel", 400, "invalid_request"),
                                   ("kube-sync r1 rel", 400, "invalid_request"),
                                   ("select-exit -", 501, "exit_network_userspace"),
                                   ("switch nope", 404, "profile_not_found"),
                                   ("ping 00 1", 503, "engine_not_running")]:
            r = drv.cmd(line, ok=False)
            assert (r["ok"], r.get("status"), r.get("code")) == (False, status, code), r
        diag = drv.cmd("diagnostics")["value"].splitlines()
        keys = [line.split('"')[1] for line in diag[1:-1]]
        assert diag[0] == "{" and keys == sorted(keys) and "daemon_version" in keys, diag
        drv.cmd("feedback 1 works well")
        sent = [r["json"] for r in plane.requests() if r["path"].endswith("/feedback")]
        assert sent and sent[-1]["message"] == "works well", sent
        drv.cmd("network-changed")

        # The event stream: reachable, one snapshot, then the first event (connection_state).
        mark = len(drv.seen())
        since = len(d.events("daemon.api.request.completed"))
        drv.cmd("start")
        wait_for(lambda: snapshot_then_event(drv, mark, state["vpnAddress"]),
                 what="the snapshot and the first event")
        got = drv.seen()[mark:]
        assert got[:3] == ["SetDaemon 2", "MarkDaemonReachable", "ApplyProfiles 1"], got
        adopt = "AdoptRunningSessionOrSyncAddress " + state["vpnAddress"] + " "
        snapshot_end = next(i for i, c in enumerate(got) if c.startswith(adopt))
        assert got.index("RefreshExitNetworks") < got.index("ApplyAppTraffic 0") < snapshot_end
        # connection_state is the first event, applied once the snapshot has ended.
        assert got[snapshot_end + 1:snapshot_end + 3] == [
            "ApplyConnectionState 0 ", "ApplyConnectionSince -"], got
        wait_for(lambda: "/v1/app-traffic" in api_requests(d, since), what="snapshot requests")
        reqs = api_requests(d, since)
        assert reqs[:2] == ["/v1/profiles", "/v1/state"], reqs
        assert sorted(reqs[2:4]) == ["/v1/devices", "/v1/resources"], reqs
        assert reqs[4:6] == ["/v1/exit-networks", "/v1/app-traffic"], reqs

        # The heartbeat: a ping (every 15 s) refreshes traffic, devices, exit networks and the
        # connection without any change event.
        mark = len(drv.seen())
        wait_for(lambda: calls_after(drv, mark, "RefreshExitNetworks"), timeout=25,
                 what="the ping's refresh")
        wait_for(lambda: calls_after(drv, mark, "MaybeAutoConnect"), what="the ping's retry")

        # A settings change: a new frame with a DNS section arrives as network_settings_changed;
        # the settings are applied and pushed, then exit networks and the connection refreshed.
        mark = len(drv.seen())
        since = len(d.events("daemon.api.request.completed"))
        plane.set_mesh({"on": True, "dns": {"search_domains": ["corp.test"],
                                            "resolvers": ["10.9.9.9"]}})
        wait_for(lambda: calls_after(drv, mark, "ApplyTunnelSettings dns=100.127.53.53 "
                                                "search=corp.test"),
                 what="the new settings pushed")
        got = drv.seen()[mark:]
        first = got.index("ApplyNetworkSettingsSnapshot dns=100.127.53.53 search=corp.test")
        assert got[first + 1] == "BeginExitNetworkApplication dns=100.127.53.53 search=corp.test"
        wait_for(lambda: "/v1/state" in api_requests(d, since) and
                 calls_after(drv, mark + first, "ApplyConnectionState"),
                 what="the connection refresh after the change")
        assert calls_after(drv, mark + first, "RefreshExitNetworks")

        # The daemon goes away: unreachable with grace; back again, one snapshot in order.
        assert d.terminate() == 0, d.log()
        wait_for(lambda: "MarkDaemonUnreachable 3" in drv.seen(), what="the drop")
        mark = len(drv.seen())
        d2 = Daemon(tmp_path, "-tun", "off", "-log-level", "debug",
                    env={"CORVANE_INSECURE_HTTP": "1"}, tag="d2")
        daemons.append(d2)
        d2.wait_serving()
        wait_for(lambda: snapshot_then_event(drv, mark, state["vpnAddress"]), timeout=45,
                 what="the stream back")
        got = drv.seen()[mark:]
        assert got.count("ApplyProfiles 1") == 1, got
        reached = got.index("MarkDaemonReachable")
        assert got[reached + 1] == "ApplyProfiles 1", got
        wait_for(lambda: "/v1/app-traffic" in api_requests(d2), what="the new snapshot")
        reqs = [p for p in api_requests(d2) if p != "/v1/health"]
        assert reqs[:2] == ["/v1/profiles", "/v1/state"], reqs
        assert sorted(reqs[2:4]) == ["/v1/devices", "/v1/resources"], reqs
        assert reqs[4:6] == ["/v1/exit-networks", "/v1/app-traffic"], reqs
        # With the network up, a ping to the peer (which never answers) is reported.
        assert d2.api("POST", "/v1/up") == (200, {"ok": True})
        node = bytes(range(32)).hex()
        # ("unknown_peer" until the engine has taken the network map.)
        pinged = wait_for(lambda: (r := drv.cmd(f"ping {node} 2", ok=False))["ok"] and r,
                          what="a ping the engine accepts")
        assert pinged["value"] == {"sent": 2, "answered": 0}, pinged

        # Signing out through the client: the daemon's profile list empties on the stream.
        mark = len(drv.seen())
        drv.cmd("logout")
        assert drv.cmd("state")["value"]["mode"] == "unenrolled"
        wait_for(lambda: "ApplyProfiles 0" in drv.seen()[mark:], what="profiles_changed")
        assert not [l for l in drv.logs if "level=ERROR" in l and "sse.stopped" not in l], drv.logs
    finally:
        drv.close()
