"""corvane-extension's control service on its own: a stop answered at once while a start waits
for the daemon, requests from root, the console user and anyone else, the console user's
saved configurations (kept by root, checked before they are kept), the app-traffic kind
running the flow reporter, and the on-demand engine starting a saved configuration when the
host starts, again after a stop, and with a back-off after failed starts."""

import json
import os
import pathlib
import queue
import shutil
import socket
import stat
import subprocess
import tempfile
import threading
import time

import pytest

from wgnet import keypair, wait_until
from test_packet_proxy import proxy_node
from test_tunnel_engine import EngineNode, engine_config, peer
from test_extension_host import ControlledExtension, TABLE

NOBODY = 65534
OTHER = 1001


@pytest.fixture
def open_dir():
    """A folder everyone may enter (a test's own folder is root's alone)."""
    d = pathlib.Path(tempfile.mkdtemp(prefix="cvx", dir="/tmp"))
    d.chmod(0o755)
    yield d
    shutil.rmtree(d, ignore_errors=True)


def request(path, data, timeout=30):
    """The control socket's reply to one request."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(str(path))
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
    return reply.decode()


def status(ext):
    reply = request(ext.control, b"status")
    assert reply.startswith("ok\n"), reply
    return json.loads(reply[3:])


def configuration(**extra):
    c = {"kind": "packet-tunnel", "localizedDescription": "Corvane", "enabled": True,
         "protocol": {"providerBundleIdentifier": "net.corvane.Corvane.extension",
                      "serverAddress": "Corvane"},
         "onDemandEnabled": False}
    c.update(extra)
    return json.dumps(c)


def test_a_stop_ends_a_start_that_waits_for_the_daemon(lab, open_dir):
    a = lab.netns("a")
    shared = lab.workdir / "shared"
    shared.mkdir(mode=0o700)
    ext = ControlledExtension(lab, a, shared, str(open_dir / "control.sock"))
    replies = []
    start = threading.Thread(target=lambda: replies.append(
        request(ext.control, b"start\n" + json.dumps({"options": {"vpnAddress": "100.64.3.3/10"}}).encode())))
    start.start()
    # The start waits between connect attempts to the daemon's socket, which is not there.
    ext.wait("control_channel.retrying")
    assert status(ext)["packet-tunnel"] == 2  # connecting
    took = time.monotonic()
    assert request(ext.control, b"stop 1") == "ok"
    took = time.monotonic() - took
    start.join(20)
    assert took < 1.0, took
    assert replies == ["error:control socket connect failed: errno 2"], replies
    assert status(ext) == {"packet-tunnel": 1, "app-traffic": 1}
    # Nothing of the start is left, and the next start waits again as before.
    assert "tunx" not in a.ip("link", "show")
    assert (shared / "tunnel_stop_reason").read_text().startswith("1:")
    assert len(ext.lines("control_channel.retrying")) == 1
    ext.stop()
    assert ext.proc.returncode == 0, ext.log()


def test_requests_from_users_and_the_configurations_they_save(lab, open_dir):
    a = lab.netns("a")
    shared = open_dir / "shared"
    shared.mkdir(mode=0o700)
    os.chown(shared, NOBODY, NOBODY)
    control = open_dir / "run" / "control.sock"
    state = lab.workdir / "state"
    ext = ControlledExtension(lab, a, shared, str(control), user="nobody", state=state)
    assert stat.S_IMODE(control.parent.stat().st_mode) == 0o755
    assert stat.S_IMODE(control.stat().st_mode) == 0o666

    # The console user and root are answered; anyone else is refused, whatever they ask.
    assert ext.ctl("status", uid=NOBODY) == ext.ctl("status")
    for args in (("status",), ("list",), ("stop",), ("save", "-")):
        assert ext.ctl(*args, uid=OTHER, stdin=configuration()) == "error:permission denied", args
    assert ext.lines("control_socket.refused")

    saved = json.loads(ext.ctl("save", "-", stdin=configuration(), uid=NOBODY))
    ident = saved["identifier"]
    assert len(ident) == 32 and saved["localizedDescription"] == "Corvane", saved
    listed = json.loads(ext.ctl("list"))["configurations"]
    assert [c["identifier"] for c in listed] == [ident]
    assert json.loads(ext.ctl("show", ident, uid=NOBODY)) == saved

    # What the host would act on is checked before it is kept.
    bad = {
        "unknown field": configuration(owner=0),
        "settings that do not decode": configuration(protocol={
            "providerBundleIdentifier": "net.corvane.Corvane.extension", "serverAddress": "Corvane",
            "providerConfiguration": {"tunnelSettings": "{}"}}),
        "an address without a prefix": configuration(protocol={
            "providerBundleIdentifier": "x", "serverAddress": "Corvane",
            "providerConfiguration": {"vpnAddress": "100.64.1.1"}}),
        "someone else's identifier": configuration(identifier="0" * 32),
    }
    replies = {name: ext.ctl("save", "-", stdin=text, uid=NOBODY) for name, text in bad.items()}
    assert replies == {"unknown field": "error:bad-request",
                       "settings that do not decode": "error:bad-settings",
                       "an address without a prefix": "error:bad-settings",
                       "someone else's identifier": "error:not-found"}, replies
    assert len(json.loads(ext.ctl("list"))["configurations"]) == 1

    # Kept by root, for the console user's uid alone.
    store = state / "configurations" / f"{NOBODY}.json"
    st = store.stat()
    assert (st.st_uid, stat.S_IMODE(st.st_mode)) == (0, 0o600)
    assert stat.S_IMODE(store.parent.stat().st_mode) == 0o700
    assert json.loads(store.read_text())["configurations"] == [saved]

    assert ext.ctl("remove", ident, uid=NOBODY) == "ok"
    assert ext.ctl("show", ident) == "error:not-found"
    assert json.loads(ext.ctl("list"))["configurations"] == []

    # A store that does not parse is put aside; the user starts again with none.
    ext.stop()
    store.write_text('{"configurations": [')
    ext = ControlledExtension(lab, a, shared, str(control), user="nobody", state=state, name="ext2")
    assert json.loads(ext.ctl("list"))["configurations"] == []
    unreadable = ext.lines("configurations.unreadable")
    assert len(unreadable) == 1 and "moved_to=" in unreadable[0], unreadable
    aside = [p for p in store.parent.iterdir() if p.name.startswith(f"{NOBODY}.json.unreadable-")]
    assert [p.read_text() for p in aside] == ['{"configurations": [']
    ext.stop()


def test_the_app_traffic_kind_runs_the_flow_reporter(lab):
    a, b = lab.netns("a"), lab.netns("b")
    lab.link(a, "10.99.0.1/24", b, "10.99.0.2/24")
    ka, kb = keypair(), keypair()
    node_b = EngineNode(lab, b, engine_config(kb[0], "100.64.0.2/10", [
        peer("a", ka[1], "100.64.0.1", ["100.64.0.1/32"], "10.99.0.1:51820")]), "engine")
    node_b.wait_event("state connected")
    cfg_a = lab.workdir / "a.json"
    cfg_a.write_text(json.dumps(engine_config(ka[0], "100.64.0.1/10", [
        peer("b", kb[1], "100.64.0.2", ["100.64.0.2/32"], "10.99.0.2:51820")])))
    shared = lab.workdir / "shared"
    node = proxy_node(lab, a, "--config", cfg_a, "--flow-id", shared / "flow_id.sock")
    ext = ControlledExtension(lab, a, shared, str(lab.workdir / "control.sock"))
    assert ext.ctl("start", "--vpn-address", "100.64.0.1/10") == "ok", ext.log()
    node.wait_event("state connected p2p")
    # Every request is held until released: the daemon lists a program beside the connections
    # it holds open.
    accepted = queue.Queue()
    release = threading.Event()

    def serve(listener):
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=answer, args=(conn,), daemon=True).start()

    def answer(conn):
        with conn:
            conn.recv(65536)
            accepted.put(1)
            release.wait(30)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
    # The daemon names a program by the destination it reported: two of them keep two
    # connections apart.
    listeners = [b.call(lambda p=p: socket.create_server(("0.0.0.0", p))) for p in (8080, 8081)]
    for listener in listeners:
        threading.Thread(target=serve, args=(listener,), daemon=True).start()

    def open_request(port):
        p = lab.popen(a, ["curl", "-s", "--max-time", "30", f"http://100.64.0.2:{port}/"],
                      stdout=subprocess.PIPE, text=True)
        accepted.get(timeout=20)
        return p

    def finish(*requests):
        release.set()
        for p in requests:
            assert p.communicate(timeout=30)[0] == "ok"
        release.clear()

    def curl_ports():
        rows = json.loads(node.cmd("apptraffic"))
        return sorted(r["port"] for r in rows if r["app"] == "/usr/bin/curl")

    def only_the_second_is_reported(first):
        """first opened while the reporter was off: of first and a second one opened with it
        on, the daemon hears of the second alone (reports go in order on one connection)."""
        assert ext.ctl("start", "--kind", "app-traffic") == "ok"
        second = open_request(8081)
        assert wait_until(lambda: curl_ports(), 15), node.cmd("apptraffic")
        assert curl_ports() == [8081], node.cmd("apptraffic")
        finish(first, second)

    # Not started: its SYN passed the tunnel with nobody to tell.
    only_the_second_is_reported(open_request(8080))
    assert ext.ctl("start", "--kind", "app-traffic") == "error:already started"
    assert json.loads(ext.ctl("status"))["app-traffic"] == 3
    # Stopped: the same again.
    assert ext.ctl("stop", "--kind", "app-traffic") == "ok"
    assert "msg=flow_identity.source.stopped" in ext.log()
    assert json.loads(ext.ctl("status")) == {"packet-tunnel": 3, "app-traffic": 1}
    assert wait_until(lambda: not curl_ports(), 15), node.cmd("apptraffic")
    only_the_second_is_reported(open_request(8080))
    for listener in listeners:
        listener.close()
    # The packet tunnel ran on undisturbed.
    assert lab.ping(a, "100.64.0.2", timeout=20)
    ext.stop()
    assert ext.proc.returncode == 0, ext.log()
    node.stop()


def test_on_demand_starts_the_saved_configuration(lab):
    a = lab.netns("a")
    ka = keypair()
    cfg = lab.workdir / "a.json"
    cfg.write_text(json.dumps(engine_config(ka[0], "100.64.9.2/10", [])))
    shared = lab.workdir / "shared"
    node = proxy_node(lab, a, "--config", cfg, "--flow-id", shared / "flow_id.sock")
    control = str(lab.workdir / "control.sock")
    ext = ControlledExtension(lab, a, shared, control)
    settings = json.dumps({"vpnAddress": "100.64.9.2/10", "routes": ["10.9.0.0/16"]})
    on_demand = configuration(protocol={
        "providerBundleIdentifier": "net.corvane.Corvane.extension", "serverAddress": "Corvane",
        "providerConfiguration": {"vpnAddress": "100.64.9.2/10", "tunnelSettings": settings}},
        onDemandEnabled=True, onDemandRules=[{"action": "connect"}])
    saved = json.loads(ext.ctl("save", "-", stdin=on_demand))
    # Saving it is enough: after the settle delay the host starts it, from the saved settings.
    ext.wait("on_demand.started", timeout=20)
    assert "settings_present=true routes=1" in ext.lines("start_tunnel.started")[0]
    assert "10.9.0.0/16 dev tunx" in a.ip("-4", "route", "show", "table", TABLE)

    # At the host's start it comes up with nobody asking.
    ext.stop()
    ext = ControlledExtension(lab, a, shared, control, name="ext2")
    ext.wait("on_demand.started", timeout=20)
    assert "inet 100.64.9.2/10" in a.ip("-4", "addr", "show", "dev", "tunx")
    assert json.loads(ext.ctl("status"))["packet-tunnel"] == 3

    # A stop while on-demand is on: down, then up again after the settle delay.
    assert ext.ctl("stop", "1") == "ok"
    ext.wait("on_demand.started", count=2, timeout=20)
    # With on-demand off a stop keeps it down.
    off = dict(json.loads(on_demand), identifier=saved["identifier"], onDemandEnabled=False)
    assert json.loads(ext.ctl("save", "-", stdin=json.dumps(off)))["onDemandEnabled"] is False
    assert ext.ctl("stop", "1") == "ok"
    assert json.loads(ext.ctl("status"))["packet-tunnel"] == 1
    node.stop()

    # Failed starts are tried again later and later: a daemon socket of another user refuses
    # each one at once.
    ctrl = shared / "ext_ctrl.sock"
    ctrl.unlink(missing_ok=True)
    bound = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    bound.bind(str(ctrl))
    impostor = subprocess.Popen(
        ["/usr/bin/python3", "-c", "import socket,sys; s=socket.socket(fileno=int(sys.argv[1]));"
         " s.listen(16); print('ready', flush=True); sys.stdin.read()", str(bound.fileno())],
        pass_fds=[bound.fileno()], user=NOBODY, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
        text=True)
    assert impostor.stdout.readline().strip() == "ready"
    bound.close()
    on = dict(off, onDemandEnabled=True)
    ext.ctl("save", "-", stdin=json.dumps(on))
    failed = ext.wait("on_demand.start_failed", count=3, timeout=40)
    assert [l.split("next_attempt_in=")[1].split()[0] for l in failed[:3]] == ["4s", "8s", "16s"], failed
    impostor.stdin.close()
    impostor.wait(10)
    ext.stop()
    assert ext.proc.returncode == 0, ext.log()
