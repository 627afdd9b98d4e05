"""A tunnel-mode daemon keeps its own traffic out of the tunnel that corvane-extension puts on
this computer, run as root (its sockets carry the mark the tunnel's policy rule skips) and run
as a user without privileges (its sockets are bound to the interface of the physical route).

    c: eth0 198.51.100.2 -- 198.51.100.1 toc  [i: 198.18.0.5 control-plane double,
       eth1 198.51.101.2 -- 198.51.101.1 toc2     198.18.0.7 and 203.0.113.7 web server;
    e: eth0 198.18.1.2   -- 198.18.1.1   toe       forwards between its links]

c runs corvane-extension as root and corvane-sdwan in tunnel mode. e is a direct-mode router
of 198.18.0.0/15, a subnet that holds both the double's address and e's own endpoint, and then
the exit node of c. The tunnel host is handed the daemon's record without the throw routes
that would keep those addresses out of the tunnel for every program: only the daemon's own
sockets may stay out."""

import json
import os
import pathlib
import pwd
import shutil
import signal
import tempfile
import time

import pytest

from test_daemon import AUTH_KEY, Daemon, daemons, start_plane_in, wait_for  # noqa: F401
from test_direct import Direct, register
from test_exit_networks import WEB_SERVER, control_post, device_id, rfc3339, who
from test_extension_host import TABLE, ControlledExtension
from wgnet import BIN

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root for network namespaces")

USER = "nobody"  # a user of every system, with no privileges


class TunnelHost(ControlledExtension):
    """corvane-extension with the console user given, on its own control socket."""

    def __init__(self, lab, ns, shared, console_user):
        self.log_path = lab.workdir / "host.log"
        self.control = str(lab.workdir / "host.sock")
        # No system bus: DNS goes into the test's own resolv.conf, never the host's.
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={lab.workdir}/no-bus")
        with open(self.log_path, "wb") as log:
            self.proc = lab.popen(ns, [BIN / "corvane-extension", "-tun", "tun0", "-console-user",
                                       console_user, "-shared-dir", shared, "-control",
                                       self.control, "-dns-state", lab.workdir / "dns.json",
                                       "-resolv-conf", lab.workdir / "resolv.conf"],
                                  stdout=log, stderr=log, env=env)
        self.wait("control_socket.listening")


class Capture:
    """tcpdump on one interface of ns, its lines read once stopped."""

    def __init__(self, lab, ns, ifname, path):
        self.path = path
        self.out = open(path, "w")
        self.err_path = pathlib.Path(str(path) + ".err")
        self.err = open(self.err_path, "w")
        # Immediate mode: a packet is written as it comes, not when the kernel's capture
        # block fills or times out, which the SIGINT of stop() would leave unread.
        self.proc = lab.popen(ns, ["tcpdump", "--immediate-mode", "-i", ifname, "-n", "-l", "-p"],
                              stdout=self.out,
                              stderr=self.err)
        wait_for(lambda: "listening on" in self.err_path.read_text(), timeout=20,
                 what=f"tcpdump on {ifname}")

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(20)
        self.out.close()
        self.err.close()
        return self.path.read_text().splitlines()


def to(lines, addr, port, proto):
    """Lines of packets sent to addr.port over proto ("udp" or "tcp")."""
    mark = "UDP," if proto == "udp" else "Flags ["
    return [l for l in lines if f"> {addr}.{port}:" in l and mark in l]


def record_without_throws(d, want):
    """The daemon's tunnel record once want(record) holds, without the throw routes."""
    seen = {}

    def ready():
        seen["r"] = d.api("GET", "/v1/state")[1]["networkSettings"]
        return want(seen["r"])
    wait_for(ready, timeout=60, what="the daemon's tunnel record")
    record = dict(seen["r"])
    record.pop("detailBypassRoutes", None)
    if record.get("exit"):
        # The exit needs one bypass route to apply; none of them covers the daemon's peers.
        record["exit"] = dict(record["exit"], bypassRoutes=["192.0.2.99/32"])
    return record


@pytest.mark.parametrize("user", ["user", "root"])
def test_tunnel_mode_daemon_keeps_its_traffic_out_of_the_tunnel(lab, daemons, tmp_path, user):
    c, e, i = lab.netns("c"), lab.netns("e"), lab.netns("i")
    lab.link(c, "198.51.100.2/24", i, "198.51.100.1/24", if_a="eth0", if_b="toc")
    lab.link(c, "198.51.101.2/24", i, "198.51.101.1/24", if_a="eth1", if_b="toc2")
    lab.link(e, "198.18.1.2/24", i, "198.18.1.1/24", if_a="eth0", if_b="toe")
    c.ip("route", "add", "default", "via", "198.51.100.1")
    e.ip("route", "add", "default", "via", "198.18.1.1")
    i.sh("sysctl", "-qw", "net.ipv4.ip_forward=1")
    for addr in ("198.18.0.5/32", "198.18.0.7/32", "203.0.113.7/32"):
        i.ip("addr", "add", addr, "dev", "lo")
    # Answers to the overlay go back through the router.
    i.ip("route", "add", "100.64.0.0/10", "via", "198.18.1.2")
    lab.popen(i, ["/usr/bin/python3", "-c", WEB_SERVER, "8080"])
    cp, url = start_plane_in(lab, i, tmp_path / "cp", "198.18.0.5:0", "--mesh",
                             "--keepalive-interval", "5")
    cp_port = url.rsplit(":", 1)[1]
    env = {"CORVANE_TEST_INTERVALS": "report=1,heartbeat=1"}

    # e is 100.64.0.2 and c 100.64.0.3.
    state_e = register(e, url, "exit")
    de = Direct(tmp_path / "e", state_e, "-accept-dns=false", "-advertise-routes",
                "198.18.0.0/15", ns=e, lab=lab, env=env, tag="e")
    daemons.append(de)
    started = de.wait_event("tunnel.dataplane.started")[0]
    wg_port = started.split("listen_port=")[1].split()[0]

    if user == "user":
        # Outside the test's folder, which only root may enter.
        home = pathlib.Path(tempfile.mkdtemp(prefix="corvane-user-"))
        os.chown(home, pwd.getpwnam(USER).pw_uid, pwd.getpwnam(USER).pw_gid)
        prefix = ("setpriv", f"--reuid={USER}", f"--regid={pwd.getpwnam(USER).pw_gid}",
                  "--clear-groups")
    else:
        home = tmp_path / "c"
        prefix = ()
    try:
        dc = Daemon(home, "-accept-dns=false", ns=c, lab=lab, prefix=prefix, tag="c", env={
            "CORVANE_AUTH_KEY": AUTH_KEY, "CORVANE_LOGIN_SERVER": url,
            "CORVANE_INSECURE_HTTP": "1", "CORVANE_HOSTNAME": "client", **env})
        daemons.append(dc)
        mode = dc.wait_event("sockmark.mode")
        assert len(mode) == 1, mode
        if user == "user":
            assert " mode=bind_interface interface4=eth0 " in mode[0] + " ", mode
        else:
            assert mode[0].endswith(" mode=mark"), mode
        dc.wait_event("managed.auto_enroll.succeeded")
        shared = pathlib.Path(dc.sock).parent
        if user == "user":
            assert shared.stat().st_uid == pwd.getpwnam(USER).pw_uid

        host = TunnelHost(lab, c, shared, USER if user == "user" else "root")
        record = record_without_throws(dc, lambda r: "198.18.0.0/15" in (r.get("routes") or []))
        (lab.workdir / "settings.json").write_text(json.dumps(record))
        assert host.ctl("start", "--settings", str(lab.workdir / "settings.json")) == "ok", \
            host.log()
        routes = c.ip("-4", "route", "show", "table", TABLE)
        assert "198.18.0.0/15 dev tun0" in routes and "throw" not in routes, routes
        # Without the daemon's own care both would now enter the tunnel.
        assert "dev tun0" in c.ip("route", "get", "198.18.0.5")
        assert "dev tun0" in c.ip("route", "get", "198.18.1.2")

        def overlay_works(through):
            assert lab.ping(c, "100.64.0.2", timeout=60), dc.log()[-3000:] + de.log()[-2000:]
            wait_for(lambda: who(c, through[0]) == through[1], timeout=30,
                     what=f"curl to {through[0]} over the overlay")

        def heartbeats():
            out = i.sh("curl", "-s", "--max-time", "10", cp.control + "/control/requests")
            path = f"/api/v1/device-agent/devices/{device_id(dc)}/heartbeat"
            return len([r for r in json.loads(out)["requests"] if r["path"] == path])

        # Phase one: the subnet route covers the double and the peer's endpoint.
        phys, tun = run_phase(lab, c, tmp_path, "subnet",
                              lambda: overlay_works(("198.18.0.7", "100.64.0.3")), heartbeats)
        check_phase(phys, tun, wg_port, cp_port, dc)
        if user == "user":
            socks = c.sh("ss", "-H", "-uanp")
            assert "%eth0:" in socks, socks

        # Phase two: an exit lease sends the default route into the tunnel.
        control_post(i, cp.control, "/control/mesh", {"routes": {"exit": ["0.0.0.0/0"]}, "extra": {
            "exit": {"available": [{"id": "net-1", "name": "Egress"}],
                     "requested_network_id": "net-1", "requested_network_name": "Egress",
                     "selection": {"network_id": "net-1", "node_device_id": state_e["device_id"],
                                   "lease_expires_at": rfc3339(time.time() + 3600)}},
            "exit_node": {"network_id": "net-1", "protected_prefixes": ["10.0.0.0/8"],
                          "client_device_ids": [device_id(dc)]}}})
        record = record_without_throws(dc, lambda r: bool(r.get("exit")))
        assert host.ctl("message", "-", stdin=json.dumps(record)) == "ok", host.log()
        routes = c.ip("-4", "route", "show", "table", TABLE)
        assert "default dev tun0" in routes, routes
        phys, tun = run_phase(lab, c, tmp_path, "exit",
                              lambda: overlay_works(("203.0.113.7", "198.18.1.2")), heartbeats)
        check_phase(phys, tun, wg_port, cp_port, dc)

        # Phase three: the physical default route moves to eth1, and the daemon's traffic with
        # it.
        c.ip("route", "replace", "default", "via", "198.51.101.1", "dev", "eth1")
        if user == "user":
            changed = dc.wait_event("sockmark.interface.changed")[0]
            assert "family=inet from=eth0 to=eth1" in changed, changed
        caps = (Capture(lab, c, "eth0", tmp_path / "eth0-moved.txt"),
                Capture(lab, c, "eth1", tmp_path / "eth1-moved.txt"))
        try:
            wait_for(lambda: lab.ping(c, "100.64.0.2", timeout=5), timeout=60,
                     what="the overlay after the move")
            # A ping that waits for its answer after the move: the WireGuard socket has moved.
            assert lab.ping(c, "100.64.0.2", timeout=20)
        finally:
            old, new = (cap.stop() for cap in caps)
        assert to(new, "198.18.1.2", wg_port, "udp"), "\n".join(
            ["eth1:"] + new[-20:] + ["eth0:"] + old[-20:]) + dc.log()[-4000:]
        if user == "user":
            socks = c.sh("ss", "-H", "-uanp")
            assert "%eth1:" in socks, socks

        assert host.ctl("stop", "1") == "ok"
        host.stop()
        assert dc.terminate() == 0, dc.log()
        assert de.interrupt() == 0, de.log()
    finally:
        if user == "user":
            shutil.rmtree(home, ignore_errors=True)


def run_phase(lab, c, tmp_path, name, traffic, heartbeats):
    """Captures on eth0 and the TUN while traffic() runs and two heartbeats reach the double."""
    caps = (Capture(lab, c, "eth0", tmp_path / f"eth0-{name}.txt"),
            Capture(lab, c, "tun0", tmp_path / f"tun0-{name}.txt"))
    try:
        traffic()
        seen = heartbeats()
        wait_for(lambda: heartbeats() >= seen + 2, timeout=30, what="two more heartbeats")
    finally:
        phys, tun = (cap.stop() for cap in caps)
    return phys, tun


def check_phase(phys, tun, wg_port, cp_port, dc):
    wg_out = to(phys, "198.18.1.2", wg_port, "udp")
    cp_out = to(phys, "198.18.0.5", cp_port, "tcp")
    assert wg_out and cp_out, "\n".join(phys[-30:]) + dc.log()[-2000:]
    leaked = to(tun, "198.18.1.2", wg_port, "udp") + to(tun, "198.18.0.5", cp_port, "tcp")
    assert not leaked, "\n".join(leaked[:10])
