"""The app's display models against the real corvane-sdwan, through `corvane --headless
--dump-state`: the app's daemon (user space, signed in with an access token) and two peers in
network namespaces, enrolled with the control-plane double in mesh mode. The dump lists this
device first and the peers in display order with their link texts; a curl through the app
daemon's proxy to a web server behind one peer becomes a flow that the connection list shows
in the activity groups with its note, detail and byte texts."""

import json
import os
import re
import shutil
import subprocess
import tempfile

import pytest

from appdriver import Keyring
from test_app_daemon_client import jwt
from test_app_state import App
from test_daemon import AUTH_KEY, Daemon, daemons, device_rows, start_plane_in, wait_for  # noqa: F401
from wgnet import wait_until

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root for network namespaces")


def byte_text(n):
    """The app's byte-count rule: decimal units, one decimal unless whole."""
    if n <= 999:
        return f"{n} B"
    value, units = n / 1000.0, ["KB", "MB", "GB", "TB"]
    unit = 0
    while value >= 999.95 and unit < 3:
        value /= 1000.0
        unit += 1
    tenths = int(value * 10 + 0.5) / 10
    return f"{int(tenths)} {units[unit]}" if tenths == int(tenths) else f"{tenths:.1f} {units[unit]}"


def link_text(d):
    """What the link line of an online peer says for its mode and latency."""
    mode, latency = d["connectionMode"], d["latencyMs"]
    ms = None if latency is None else f"{max(1, int(latency + 0.5))} ms"
    if mode in (None, "connecting"):
        return "Connecting"
    if mode == "relay":
        return "Relayed" if ms is None else f"Relayed, {ms}"
    return ms or ""


HOLDING_SERVER = """
import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("10.200.0.1", 8080))
s.listen()
held = []
while True:
    c, _ = s.accept()
    c.recv(65536)
    c.sendall(b"HTTP/1.1 200 OK\\r\\nContent-Length: 100000\\r\\n\\r\\n" + b"x" * 5000)
    held.append(c)
"""


@pytest.fixture
def home():
    # The app finds the daemon's socket under HOME, and a socket path must fit in 108 bytes.
    h = tempfile.mkdtemp(prefix="cvm", dir="/tmp")
    yield h
    shutil.rmtree(h, ignore_errors=True)


def test_devices_and_activity_of_a_real_mesh(lab, daemons, tmp_path, home):
    a, b, c = lab.netns("a"), lab.netns("b"), lab.netns("c")
    lab.link(a, "10.88.0.1/24", b, "10.88.0.2/24")
    lab.link(a, "10.89.0.1/24", c, "10.89.0.2/24", if_a="veth1")
    # b and c reach each other through a.
    a.sh("sysctl", "-qw", "net.ipv4.ip_forward=1")
    b.ip("route", "add", "10.89.0.0/24", "via", "10.88.0.1")
    c.ip("route", "add", "10.88.0.0/24", "via", "10.89.0.1")
    _, url = start_plane_in(lab, a, tmp_path / "cp", "10.88.0.1:0", "--mesh",
                            "--mesh-route", "node10=10.200.0.0/24", "--keepalive-interval", "5")

    # Two peers whose names order by number, not by text: node9 before node10.
    peers = []
    for ns, name in ((b, "node10"), (c, "node9")):
        d = Daemon(tmp_path / name, "-tun", "off", ns=ns, lab=lab, tag=name, env={
            "CORVANE_AUTH_KEY": AUTH_KEY, "CORVANE_LOGIN_SERVER": url,
            "CORVANE_INSECURE_HTTP": "1", "CORVANE_HOSTNAME": name})
        daemons.append(d)
        d.wait_event("managed.orchestration.started")
        peers.append(d)
    # A web server behind node10, on an address only its subnet route leads to. It sends part
    # of its answer and holds the rest, so the flow stays open and its counts settle.
    b.ip("addr", "add", "10.200.0.1/32", "dev", "lo")
    lab.popen(b, ["/usr/bin/python3", "-c", HOLDING_SERVER], stdout=subprocess.DEVNULL,
              stderr=subprocess.DEVNULL)

    # The app's daemon, signed in as a user, on the socket the app looks for.
    sock = os.path.join(home, ".local", "share", "net.corvane.Corvane", "daemon.sock")
    d = Daemon(tmp_path / "box-a", "-tun", "off", "-http-proxy", "127.0.0.1:9999", ns=a, lab=lab,
               tag="box-a", sock=sock,
               env={"CORVANE_INSECURE_HTTP": "1", "CORVANE_HOSTNAME": "box-a"})
    daemons.append(d)
    d.wait_serving()
    status, body = d.api("POST", "/v1/managed/enroll", {
        "accessToken": jwt(sub="acct-a", email="a@acme.test"), "controlplaneURL": url})
    assert status == 200, body
    assert d.api("POST", "/v1/up")[0] == 200

    # The app restores the daemon's account from the keyring, where a sign-in left its tokens.
    keyring = Keyring(os.path.join(home, "kr"), home=home)
    keyring.seed("acct-a", "a@acme.test")
    app = App(home, keyring=keyring)
    try:
        def listed(s):
            # This device goes by the machine's name (an access token names no host).
            return [(n["name"], n["status"]) for n in s["devices"]][1:] == [
                ("node9", "Online"), ("node10", "Online")] and \
                s["devices"][0]["status"] == "This device"
        assert wait_until(lambda: (s := app.latest()) and listed(s), 90), "\n".join(
            [json.dumps(app.latest() and app.latest()["devices"]), json.dumps(device_rows(d))])
        s = app.latest()
        local, *online = s["devices"]
        assert (local["link"], local["status"], local["canPing"]) == (
            "This computer", "This device", False), local
        for n in online:
            assert n["link"] == link_text(n) and n["canPing"], n
        node10 = next(n for n in s["deviceNodes"] if n["hostname"] == "node10")

        # A request over the overlay through the app daemon's proxy to node10's web server,
        # answered in part and held open; made again should it end before the route is up.
        curls = []

        def curl_held():
            if not curls or curls[-1].poll() is not None:
                curls.append(lab.popen(a, ["curl", "-s", "-o", "/dev/null", "--max-time", "120",
                                           "-x", "http://127.0.0.1:9999",
                                           "http://10.200.0.1:8080/hello.txt"]))
            return any(f["rxBytes"] > 0 for f in flows())

        def flows():
            status, body = d.api("GET", "/v1/connections")
            assert status == 200, body
            rows = body["connections"] if isinstance(body, dict) else body
            return [f for f in rows if f["remoteAddr"] == "10.200.0.1" and f["remotePort"] == 8080]
        assert wait_until(curl_held, 60, interval=0.5), (
            "no answered flow in the daemon's connection list", [c.returncode for c in curls],
            d.api("GET", "/v1/connections"))

        # The app fetches what the Activity page shows, until its row agrees with the daemon's
        # list (the counts settle once the request is over). The flow is in the group of no
        # application ("Other"), on the row of node10 (or of the address, without a peer).
        def row_of(s):
            for g in s["activity"]:
                for r in g["rows"]:
                    if r["address"] == "10.200.0.1":
                        return g, r
            return None, None

        def agrees():
            app.proc.stdin.write("activity\n")
            app.proc.stdin.flush()
            want = flows()
            s = app.wait(lambda s: row_of(s)[1] is not None, what="the flow in the activity")
            group, row = row_of(s)
            rx = sum(f["rxBytes"] for f in want)
            tx = sum(f["txBytes"] for f in want)
            return (row["received"], row["sent"]) == (byte_text(rx), byte_text(tx)) and \
                len(want) == row_count(row) and (group, row, want)
        group, row, want = wait_for(agrees, what="the app's row agreeing with the daemon's list")
        n = len(want)
        assert (group["app"], group["name"]) == ("", "Other"), group
        assert row["note"] == ("" if n == 1 else f"{n} active"), row
        assert row["detail"] == "Outgoing TCP to port 8080" + (f" ({n})" if n > 1 else ""), row
        peer = want[0].get("peer")
        if peer:
            assert row["id"] == "|" + peer["nodeID"] and row["device"] == "node10", row
            assert peer["nodeID"] == node10["nodeID"], (peer, node10)
        else:
            assert row["id"] == "|10.200.0.1" and row["device"] == "10.200.0.1", row
        assert row["received"] != "0 B", row  # the answer came back over the flow
        for curl in curls:
            curl.kill()
            curl.wait()
        assert group["received"] == row["received"] and group["sent"] == row["sent"], group
    finally:
        app.close()
        keyring.close()
    for p in (d, *peers):
        assert p.terminate() == 0, p.log()


def row_count(row):
    note = row["note"]
    return int(note.split()[0]) if note.endswith(" active") else 1
