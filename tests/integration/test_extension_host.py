"""corvane-extension driven over its control socket in a namespace, with the daemon's packet
proxy serving ext_ctrl.sock: a start puts the overlay address, MTU, routes, policy rule and
throw routes on the TUN; settings messages get their replies; an exit lease adds and then
drops the default route; a stop leaves nothing of ours behind."""

import json
import os
import pathlib
import signal
import socket
import stat
import subprocess
import threading
import time

from wgnet import BIN, keypair, wait_until
from test_packet_proxy import proxy_node
from test_tunnel_engine import engine_config
from test_extension import Extension, http_server
from test_daemon import daemons, mesh_pair, sees_online, wait_for  # noqa: F401 (fixture)

CTL = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "extension-ctl"
TABLE = "25463"


class ControlledExtension(Extension):
    def __init__(self, lab, ns, shared, control, tun="tunx", name="ext", dns="", user="root",
                 state=None):
        self.log_path = lab.workdir / f"{name}.log"
        self.control = control
        # The saved configurations stay in the test's folder, never the system's.
        self.state = state or lab.workdir / f"state{dns}"
        # No system bus: DNS goes into the test's own resolv.conf, never the host's.
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={lab.workdir}/no-bus")
        with open(self.log_path, "wb") as log:
            self.proc = lab.popen(ns, [BIN / "corvane-extension", "-tun", tun, "-console-user", user,
                                       "-shared-dir", shared, "-control", control,
                                       "-dns-state", lab.workdir / f"dns{dns}" / "state.json",
                                       "-resolv-conf", lab.workdir / f"resolv{dns}.conf",
                                       "-state-dir", self.state],
                                  stdout=log, stderr=log, env=env)
        self.wait("control_socket.listening")

    def ctl(self, *args, stdin=None, uid=None):
        """extension-ctl's output; as another user with uid."""
        prefix = [] if uid is None else ["setpriv", f"--reuid={uid}", f"--regid={uid}",
                                         "--clear-groups"]
        r = subprocess.run([*prefix, "/usr/bin/python3", CTL, "-s", self.control, *args],
                           input=stdin, capture_output=True, text=True, timeout=60)
        return r.stdout.strip()


def settings(**extra):
    return json.dumps({"vpnAddress": "100.64.7.9/10", "routes": ["10.1.0.0/16"], **extra})


def test_start_message_exit_lease_and_stop(lab):
    a = lab.netns("a")
    ka = keypair()
    cfg = lab.workdir / "a.json"
    cfg.write_text(json.dumps(engine_config(ka[0], "100.64.7.9/10", [])))
    shared = lab.workdir / "shared"
    node = proxy_node(lab, a, "--config", cfg, "--flow-id", shared / "flow_id.sock")
    ext = ControlledExtension(lab, a, shared, str(lab.workdir / "control.sock"))

    (lab.workdir / "settings.json").write_text(settings())
    assert ext.ctl("start", "--settings", str(lab.workdir / "settings.json")) == "ok", ext.log()
    ext.wait("started")
    assert "settings_present=true routes=1 dns=false exit=false" in ext.lines("start_tunnel.started")[0]
    link = a.ip("addr", "show", "dev", "tunx")
    assert "mtu 1420" in link and "inet 100.64.7.9/10" in link, link
    routes = a.ip("-4", "route", "show", "table", TABLE)
    assert "100.64.0.0/10 dev tunx" in routes and "10.1.0.0/16 dev tunx" in routes, routes
    assert f"lookup {TABLE}" in a.ip("-4", "rule", "show")

    # An empty object lacks every required key.
    assert ext.ctl("message", "-", stdin="{}") == "error:bad-settings"
    assert "len=2" in ext.lines("app_message.invalid")[0]

    # A valid push replaces the routes.
    other = json.dumps({"vpnAddress": "100.64.7.9/10", "routes": ["10.2.0.0/16"]})
    assert ext.ctl("message", "-", stdin=other) == "ok", ext.log()
    routes = a.ip("-4", "route", "show", "table", TABLE)
    assert "10.2.0.0/16 dev tunx" in routes and "10.1.0.0/16" not in routes, routes
    applied = ext.lines("network_settings.applied")[0]
    assert "trigger=app_message routes=1 elapsed_ms=" in applied, applied
    assert len(applied.split("elapsed_ms=")[1].split(".")[1].split()[0]) == 1, applied

    # An exit lease a few seconds ahead: default route and bypass as a throw route, both gone
    # when it ends.
    lease = int(time.time()) + 4
    exit_settings = {"networkId": "n", "nodeDeviceId": "d", "leaseExpiresAtUnix": lease,
                     "bypassRoutes": ["192.0.2.0/24"]}
    assert ext.ctl("message", "-", stdin=settings(exit=exit_settings)) == "ok", ext.log()
    routes = a.ip("-4", "route", "show", "table", TABLE)
    assert "default dev tunx" in routes and "throw 192.0.2.0/24" in routes, routes
    ext.wait("exit_lease.expired", timeout=30)
    assert "action=apply_direct" in ext.lines("exit_lease.expired")[0]
    # The line comes before the direct routes are applied: wait for them.
    def table():
        return a.ip("-4", "route", "show", "table", TABLE)
    wait_until(lambda: "default" not in table() and "throw" not in table(), timeout=10)
    routes = table()
    assert "default" not in routes and "throw" not in routes, routes
    assert "10.1.0.0/16 dev tunx" in routes

    assert ext.ctl("stop", "1") == "ok"
    assert (shared / "tunnel_stop_reason").read_text().startswith("1:")
    assert a.ip("-4", "route", "show", "table", TABLE).strip() == ""
    assert f"lookup {TABLE}" not in a.ip("-4", "rule", "show")
    assert "100.64.7.9" not in a.ip("addr", "show")

    # Started again after a stop, then SIGTERM: the same clean end.
    assert ext.ctl("start") == "ok", ext.log()
    assert "settings_present=false" in ext.lines("start_tunnel.started")[1]
    assert "100.64.0.1/10" in a.ip("addr", "show", "dev", "tunx")
    ext.stop()
    assert ext.proc.returncode == 0, ext.log()
    assert a.ip("-4", "route", "show", "table", TABLE).strip() == ""
    assert f"lookup {TABLE}" not in a.ip("-4", "rule", "show")
    node.stop()


def test_resolv_conf_restored_at_stop_and_after_kill(lab):
    a = lab.netns("a")
    ka = keypair()
    cfg = lab.workdir / "a.json"
    cfg.write_text(json.dumps(engine_config(ka[0], "100.64.7.9/10", [])))
    shared = lab.workdir / "shared"
    node = proxy_node(lab, a, "--config", cfg, "--flow-id", shared / "flow_id.sock")
    conf = lab.workdir / "resolv.conf"
    original = b"# local\nnameserver 192.0.2.53\nsearch lan\n\toptions edns0 \n"
    conf.write_bytes(original)
    dns = {"servers": ["100.100.100.100"], "searchDomains": ["corp.example"], "matchDomains": []}
    (lab.workdir / "settings.json").write_text(settings(dns=dns))
    control = str(lab.workdir / "control.sock")

    ext = ControlledExtension(lab, a, shared, control)
    assert ext.ctl("start", "--settings", str(lab.workdir / "settings.json")) == "ok", ext.log()
    assert "nameserver 100.100.100.100" in conf.read_text()
    assert conf.read_text().startswith("# Written by corvane-extension while it runs;")
    # The DNS server's service address is routed into the tunnel, never made local.
    assert "100.100.100.100 dev tunx" in a.ip("-4", "route", "show", "table", TABLE)
    assert "100.100.100.100" not in a.ip("addr", "show", "dev", "tunx")
    assert ext.ctl("stop", "1") == "ok"
    assert conf.read_bytes() == original

    # Killed with our resolv.conf in place: the next run puts the old one back.
    assert ext.ctl("start", "--settings", str(lab.workdir / "settings.json")) == "ok", ext.log()
    assert "nameserver 100.100.100.100" in conf.read_text()
    ext.proc.send_signal(signal.SIGKILL)
    ext.proc.wait(20)
    assert conf.read_bytes() != original
    ext2 = ControlledExtension(lab, a, shared, control, name="ext2")
    assert conf.read_bytes() == original
    ext2.stop()
    node.stop()


def test_two_daemons_with_controlled_tunnel_hosts(lab, daemons, tmp_path):
    """The tunnel hosts put the overlay addresses, routes and DNS on their TUNs themselves; the
    system's resolver then finds the other device's name through the daemon's DNS server."""
    section = {"search_domains": ["corp.test"]}
    a, b, da, db = mesh_pair(lab, tmp_path, daemons,
                             plane_flags=("--mesh-dns", json.dumps(section)))
    hosts = []
    for ns, d, addr, name in ((a, da, "100.64.0.2/10", "host-a"), (b, db, "100.64.0.3/10", "host-b")):
        d.wait_event("managed.auto_enroll.succeeded")
        shared = pathlib.Path(d.sock).parent
        host = ControlledExtension(lab, ns, shared, str(lab.workdir / f"{name}.sock"), tun="tun0",
                                   name=name, dns=name)
        # The record as the README takes it: the daemon's networkSettings from /v1/state.
        wait_for(lambda: d.api("GET", "/v1/state")[1]["networkSettings"]["dns"] is not None,
                 what="the daemon's record with its DNS")
        record = d.api("GET", "/v1/state")[1]["networkSettings"]
        assert record["vpnAddress"] == addr, record
        assert record["dns"]["servers"] == ["100.127.53.53"], record
        settings_file = lab.workdir / f"{name}-settings.json"
        settings_file.write_text(json.dumps(record))
        assert host.ctl("start", "--settings", str(settings_file)) == "ok", host.log()
        assert "100.64.0.0/10 dev tun0" in ns.ip("-4", "route", "show", "table", TABLE)
        hosts.append(host)
    assert lab.ping(a, "100.64.0.3", timeout=60), da.log()[-3000:] + hosts[0].log()
    assert lab.ping(b, "100.64.0.2", timeout=20)
    wait_for(lambda: sees_online(da, "box-b") and sees_online(db, "box-a"), timeout=60,
             what="each daemon lists the other online")

    release = threading.Event()
    release.set()
    server = http_server(b, 8080, release)
    curl = lab.popen(a, ["curl", "-s", "--max-time", "30", "http://100.64.0.3:8080/"],
                     stdout=subprocess.PIPE, text=True)
    assert curl.communicate(timeout=40)[0] == "ok"
    server.close()

    # glibc's resolver in a, reading the resolv.conf the tunnel host wrote (bound over the
    # system's file in a mount namespace of its own, so the host's file is never touched).
    conf = lab.workdir / "resolvhost-a.conf"
    assert "nameserver 100.127.53.53" in conf.read_text()
    lookup = subprocess.run(
        ["ip", "netns", "exec", a.name, "unshare", "-m", "sh", "-c",
         f"mount --bind {conf} /etc/resolv.conf && getent hosts box-b"],
        capture_output=True, text=True, timeout=30)
    assert lookup.stdout.split()[:2] == ["100.64.0.3", "box-b.corp.test"], lookup

    for host, ns, d in zip(hosts, (a, b), (da, db)):
        assert host.ctl("stop", "1") == "ok"
        assert ns.ip("-4", "route", "show", "table", TABLE).strip() == ""
        host.stop()
        assert host.proc.returncode == 0, host.log()
        # The daemon sees its channel end and stops the engine.
        d.wait_event("tunnel.packet_proxy.engine.stopped")
    for d in (da, db):
        assert d.terminate() == 0, d.log()


def test_address_change_in_the_same_subnet(lab):
    """With promote_secondaries off (a namespace's default), a new address in the old one's
    subnet replaces it: the TUN keeps an address and its routes, and later pushes apply."""
    a = lab.netns("a")
    for scope in ("all", "default"):
        a.sh("sysctl", "-qw", f"net.ipv4.conf.{scope}.promote_secondaries=0")
    ka = keypair()
    cfg = lab.workdir / "a.json"
    cfg.write_text(json.dumps(engine_config(ka[0], "100.64.0.2/10", [])))
    shared = lab.workdir / "shared"
    node = proxy_node(lab, a, "--config", cfg, "--flow-id", shared / "flow_id.sock")
    ext = ControlledExtension(lab, a, shared, str(lab.workdir / "control.sock"))
    assert ext.ctl("start", "--vpn-address", "100.64.1.2/10") == "ok", ext.log()

    for addr, routes, gone in (("100.64.0.2/10", [], "100.64.1.2"),
                               ("100.64.0.2/10", ["10.20.0.0/16"], "100.64.1.2"),
                               ("100.64.1.2/10", ["10.20.0.0/16"], "100.64.0.2")):
        push = json.dumps({"vpnAddress": addr, "routes": routes})
        assert ext.ctl("message", "-", stdin=push) == "ok", ext.log()
        link = a.ip("-4", "addr", "show", "dev", "tunx")
        assert f"inet {addr}" in link and gone not in link, link
        table = a.ip("-4", "route", "show", "table", TABLE)
        src = addr.split("/")[0]
        assert f"100.64.0.0/10 dev tunx proto static scope link src {src}" in table, table
        for r in routes:
            assert f"{r} dev tunx proto static scope link src {src}" in table, table
    assert ext.proc.poll() is None, ext.log()
    ext.stop()
    assert ext.proc.returncode == 0, ext.log()
    node.stop()


def test_failed_start_releases_what_it_took(lab):
    """A start whose daemon end is refused (the socket is not the console user's) leaves no
    interface, rule or route behind, and the next start, with the daemon there, runs."""
    a = lab.netns("a")
    shared = lab.workdir / "shared"
    shared.mkdir(mode=0o700)
    ctrl = shared / "ext_ctrl.sock"
    bound = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    bound.bind(str(ctrl))
    # Another user listens on it: the peer check refuses the connection at once.
    impostor = subprocess.Popen(
        ["/usr/bin/python3", "-c", "import socket,sys; s=socket.socket(fileno=int(sys.argv[1]));"
         " s.listen(4); print('ready', flush=True); sys.stdin.read()", str(bound.fileno())],
        pass_fds=[bound.fileno()], user=65534, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
        text=True)
    assert impostor.stdout.readline().strip() == "ready"
    bound.close()
    ext = ControlledExtension(lab, a, shared, str(lab.workdir / "control.sock"))
    reply = ext.ctl("start", "--vpn-address", "100.64.1.2/10")
    assert reply == "error:Control socket listener is not the console user's daemon", ext.log()
    assert "tunx" not in a.ip("link", "show")
    assert f"lookup {TABLE}" not in a.ip("-4", "rule", "show")
    assert a.ip("-4", "route", "show", "table", TABLE).strip() == ""
    impostor.stdin.close()
    impostor.wait(10)
    ctrl.unlink()

    ka = keypair()
    cfg = lab.workdir / "a.json"
    cfg.write_text(json.dumps(engine_config(ka[0], "100.64.1.2/10", [])))
    node = proxy_node(lab, a, "--config", cfg, "--flow-id", shared / "flow_id.sock")
    assert ext.ctl("start", "--vpn-address", "100.64.1.2/10") == "ok", ext.log()
    assert "inet 100.64.1.2/10" in a.ip("-4", "addr", "show", "dev", "tunx")
    ext.stop()
    assert ext.proc.returncode == 0, ext.log()
    node.stop()


def test_start_refuses_settings_that_do_not_decode(lab):
    """Settings a message would refuse are refused at a start too, and nothing is set up."""
    a = lab.netns("a")
    shared = lab.workdir / "shared"
    # The control socket's folder does not exist yet (as in /run after a boot): it is made.
    control = lab.workdir / "run" / "corvane-extension" / "control.sock"
    ext = ControlledExtension(lab, a, shared, str(control))
    assert stat.S_IMODE(control.parent.stat().st_mode) == 0o755
    bad = lab.workdir / "bad.json"
    bad.write_text(settings(dns={"servers": ["100.127.53.53"], "searchDomains": []}))
    assert ext.ctl("message", str(bad)) == "error:bad-settings"
    assert ext.ctl("start", "--settings", str(bad)) == "error:bad-settings"
    invalid = ext.lines("start_tunnel.invalid")
    assert len(invalid) == 1 and "tunnelSettings from the options do not decode" in invalid[0], invalid
    assert not ext.lines("start_tunnel.started")
    assert "tunx" not in a.ip("link", "show")
    ext.stop()
    assert ext.proc.returncode == 0, ext.log()
