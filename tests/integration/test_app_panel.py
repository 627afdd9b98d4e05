"""The tray icon and its panel through `corvane --headless --dump-state`, against the real
corvane-sdwan enrolled with the control-plane double in a network namespace: the icon's
tooltip and dot follow the connection; the panel lists three of five online peers, the
account menu's profiles with their enabled rules, and switches accounts through the daemon;
a connection error (the WireGuard port taken) shows the error header without facts; signed
out with saved accounts it offers them. Exit networks from frames that offer two: the menu
lists "Direct" and both, a choice goes to the daemon as PUT /v1/exit-network (and on to the
double), the fact shows the name busy and then what the daemon reports. The avatar shows the
picture a loopback server serves, and the initials for a 404 or a file: address."""

import base64
import datetime
import http.server
import json
import os
import secrets
import shutil
import subprocess
import tempfile
import threading
import time

import pytest

from appdriver import App, Keyring, app_env, jwt
from test_daemon import AUTH_KEY, Daemon, daemons, start_plane_in  # noqa: F401 - fixtures
from test_exit_networks import control_post, device_id, rfc3339
from wgnet import BIN, wait_for, wait_until

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root for network namespaces")


@pytest.fixture
def home():
    # The app finds the daemon's socket under HOME, and a socket path must fit in 108 bytes.
    h = tempfile.mkdtemp(prefix="cvp", dir="/tmp")
    yield h
    shutil.rmtree(h, ignore_errors=True)


def find(node, node_id):
    if node.get("id") == node_id:
        return node
    for child in node.get("children", []):
        found = find(child, node_id)
        if found:
            return found
    return None


def ids(node, prefix):
    out = [node["id"]] if node.get("id", "").startswith(prefix) and node["kind"] == "button" \
        else []
    for child in node.get("children", []):
        out += ids(child, prefix)
    return out


def texts(node):
    out = [node["text"]] if node.get("kind") == "text" else []
    for child in node.get("children", []):
        out += texts(child)
    return out


def items(menu):
    """A menu's items as (id, title, subtitle, checked, enabled); separators as "-"."""
    return [("-" if i.get("separator") else
             (i["id"], i["title"], i.get("subtitle", ""), bool(i.get("checked")),
              i.get("enabled", True)))
            for i in menu["items"]]


class Panel:
    """The app's tray and panel commands."""

    def __init__(self, app):
        self.app = app

    def tray(self):
        return json.loads(self.app.cmd("tray"))

    def open(self):
        if self.app.cmd("panel").startswith("error"):
            assert self.app.cmd("tray activate") == "ok"
        return self.dump()

    def dump(self):
        answer = self.app.cmd("panel")
        assert answer.startswith("{"), answer
        return json.loads(answer)

    def wait(self, pred, what, timeout=60):
        got = wait_until(lambda: pred(d := self.dump()) and d, timeout, interval=0.3)
        assert got, f"timed out waiting for {what}\n{json.dumps(self.dump())[:3000]}"
        return got

    def press(self, item, timeout=60):
        # A refresh of the menu's lists disables its choices for a moment; a press refused
        # for that did nothing and is made again once the item is enabled.
        answer = None

        def pressed():
            nonlocal answer
            answer = self.app.cmd("panel press " + item)
            return answer == "ok" or "disabled" not in answer

        wait_until(pressed, timeout, interval=0.2)
        assert answer == "ok", (item, answer)


def start_app(home, keyring, *args):
    endpoints = os.path.join(home, "endpoints.json")
    with open(endpoints, "w") as f:
        # The console is never the built-in origin: the discard port, where nothing answers.
        json.dump({"controlplane": "http://127.0.0.1:9"}, f)
    env = app_env(keyring, {"HOME": home})
    return App(["--external-daemon", "--extension-control", os.path.join(home, "no-host.sock"),
                "--endpoints", endpoints, *args], env)


def enroll(d, url, sub):
    status, body = d.api("POST", "/v1/managed/enroll", {
        "accessToken": jwt(sub=sub, email=f"{sub}@acme.test"), "controlplaneURL": url})
    assert status == 200, body


def test_panel_follows_the_daemon_and_its_accounts(lab, daemons, tmp_path, home):
    a = lab.netns("a")
    cp, url = start_plane_in(lab, a, tmp_path / "cp", "127.0.0.1:0", "--mesh")
    sock = os.path.join(home, ".local", "share", "net.corvane.Corvane", "daemon.sock")
    # Enrolled first with an auth key, then by two members: three profiles, acct-a current.
    d = Daemon(tmp_path / "box-a", "-tun", "off", ns=a, lab=lab, tag="box-a", sock=sock,
               env={"CORVANE_AUTH_KEY": AUTH_KEY, "CORVANE_LOGIN_SERVER": url,
                    "CORVANE_INSECURE_HTTP": "1", "CORVANE_HOSTNAME": "box-a"})
    daemons.append(d)
    d.wait_event("managed.auto_enroll.succeeded")
    enroll(d, url, "acct-b")
    enroll(d, url, "acct-a")
    # Five peers online in the frames: the daemon's two other enrolments and three more.
    for n in range(3):
        key = base64.b64encode(secrets.token_bytes(32)).decode()
        control_post(a, cp.control, "/control/add_device",
                     {"public_key": key, "name": f"peer-{n}"})
    assert d.api("POST", "/v1/up")[0] == 200

    keyring = Keyring(os.path.join(home, "kr"), home=home)
    for sub in ("acct-a", "acct-b"):
        keyring.seed(sub, f"{sub}@acme.test")
    app = start_app(home, keyring)
    panel = Panel(app)
    try:
        s = app.wait(lambda s: s["account"].get("subject") == "acct-a" and
                     s["accountSwitch"] is None and s["connection"]["state"] == "connected" and
                     sum(1 for n in s["deviceNodes"] if not n["isLocalDevice"]) == 5,
                     what="acct-a connected with five peers", timeout=90)
        # The icon: the filled dot and the summary's title.
        wait_for(lambda: panel.tray() == {"visible": True, "connected": True, "tint": "#000000",
                                          "tooltip": "Connected"}, what="the icon connected")

        tree = panel.open()
        assert tree["children"][0]["width"] == 320
        assert len(ids(find(tree, "panel.activeNow"), "panel.device.")) == 3
        assert find(tree, "panel.statusTitle")["text"] == "Connected"
        assert find(tree, "panel.address")["text"] == s["localAddressForDisplay"]
        assert find(tree, "panel.exitNetwork.text")["text"] == "Direct"
        assert "Couldn't" not in " ".join(texts(tree))

        # The account menu, the panel's short form: the auth-key profile cannot be chosen.
        by_account = {p["account"]: p for p in s["profiles"]}
        pa, pb, pk = by_account["acct-a"], by_account["acct-b"], by_account[""]
        menu = items(find(tree, "panel.account"))
        want = {pa["id"]: ("Acme", "acct-a@acme.test", True, True),
                pb["id"]: ("Acme", "acct-b@acme.test", False, True),
                pk["id"]: ("Acme", "Added with an auth key", False, False)}
        assert menu[:3] == [("account.profile." + p["id"], *want[p["id"]][:2], *want[p["id"]][2:])
                            for p in s["profiles"]], menu
        # (no tenant context from the console here: the console is offered)
        assert menu[3:] == [("account.add", "Add Another Account…", "", False, True), "-",
                            ("account.adminConsole", "Admin Console", "", False, True),
                            ("account.signOut", "Sign Out", "", False, True)], menu

        # Another account through the menu: the daemon moves and the app follows it.
        panel.press("account.profile." + pb["id"])
        app.wait(lambda s: s["account"].get("subject") == "acct-b" and s["accountSwitch"] is None
                 and any(p["current"] and p["account"] == "acct-b" for p in s["profiles"]),
                 what="the switch to acct-b")
        panel.wait(lambda t: ("account.profile." + pb["id"], "Acme", "acct-b@acme.test", True,
                              True) in items(find(t, "panel.account")), what="acct-b checked")

        # A device key the engine cannot read (the daemon restarted with it): the connection
        # fails, and the header shows it without facts.
        assert d.terminate() == 0, d.log()
        state = json.loads((d.state_dir / "state.json").read_text())
        state["private_key"] = "not-a-key"
        (d.state_dir / "state.json").write_text(json.dumps(state))
        d = Daemon(tmp_path / "box-a", "-tun", "off", ns=a, lab=lab, tag="box-a2", sock=sock,
                   env={"CORVANE_INSECURE_HTTP": "1", "CORVANE_HOSTNAME": "box-a"})
        daemons.append(d)
        d.wait_serving()
        d.api("POST", "/v1/up")
        s = app.wait(lambda s: s["connection"]["state"] == "error" and s["daemon"] == "running",
                     what="the connection error", timeout=90)
        tree = panel.wait(lambda t: find(t, "panel.statusTitle")["text"] == "Couldn't connect",
                          what="the error header")
        assert find(tree, "panel.statusDetail")["text"] == s["statusSummary"]["detail"]
        assert find(tree, "panel.facts") is None and find(tree, "panel.activeNow") is None
        header = find(tree, "panel.header")["children"][0]
        assert header["padding"] == [12, 16, 16, 16], header
        assert find(tree, "panel.connect") is not None
        wait_for(lambda: panel.tray()["connected"] is False, what="the icon's outlined dot")

        # Signed out with saved accounts: the header's summary row and the choices.
        panel.press("account.signOut")
        s = app.wait(lambda s: s["account"]["state"] == "signedOut" and s["profiles"] and
                     not any(p["current"] for p in s["profiles"]), what="signed out")
        tree = panel.wait(lambda t: find(t, "panel.accountChoices") is not None,
                          what="the account choices")
        assert find(tree, "panel.networkName") is None and find(tree, "panel.facts") is None
        assert find(tree, "panel.statusDetail")["text"] == "Choose an account"
        choices = ids(find(tree, "panel.accountChoices"), "panel.")
        assert {p["id"] for p in s["profiles"]} == {pa["id"], pk["id"]}, s["profiles"]
        assert choices == ["panel.choice." + p["id"] for p in s["profiles"]] + [
            "panel.signInAnother"], choices
        assert find(tree, "panel.choice." + pk["id"])["enabled"] is False
        assert "Added with an auth key" in texts(find(tree, "panel.choice." + pk["id"]))
        # Escape closes it; the tray's click right after does not reopen it.
        assert app.cmd("panel close") == "ok"
        assert app.cmd("panel").startswith("error")
    finally:
        app.close()
        keyring.close()
    assert d.terminate() == 0, d.log()


def test_exit_networks_through_the_panel(lab, daemons, tmp_path, home):
    a, b = lab.netns("a"), lab.netns("b")
    lab.link(a, "10.88.0.1/24", b, "10.88.0.2/24")
    cp, url = start_plane_in(lab, a, tmp_path / "cp", "10.88.0.1:0", "--mesh",
                             "--keepalive-interval", "5")
    # The exit node, enrolled with an auth key in user space.
    db = Daemon(tmp_path / "box-b", "-tun", "off", ns=b, lab=lab, tag="box-b", env={
        "CORVANE_AUTH_KEY": AUTH_KEY, "CORVANE_LOGIN_SERVER": url, "CORVANE_INSECURE_HTTP": "1",
        "CORVANE_HOSTNAME": "box-b"})
    daemons.append(db)
    db.wait_event("managed.auto_enroll.succeeded")
    # The app's daemon in tunnel mode (exit networks need one), a member's device; the tunnel
    # host's stand-in owns its TUN.
    sock = os.path.join(home, ".local", "share", "net.corvane.Corvane", "daemon.sock")
    da = Daemon(tmp_path / "box-a", ns=a, lab=lab, tag="box-a", sock=sock,
                env={"CORVANE_INSECURE_HTTP": "1", "CORVANE_HOSTNAME": "box-a"})
    daemons.append(da)
    da.wait_serving()
    enroll(da, url, "acct-a")
    a.ip("tuntap", "add", "dev", "tun0", "mode", "tun")
    a.ip("addr", "add", "100.64.0.3/10", "dev", "tun0")
    a.ip("link", "set", "tun0", "up")
    lab.popen(a, [BIN / "ext_double", "--ctrl", os.path.join(os.path.dirname(sock), "ext_ctrl.sock"),
                  "--tun", "tun0"], stdout=subprocess.DEVNULL)
    wait_for(lambda: da.api("GET", "/v1/state")[1]["connection"]["status"] == "connected",
             timeout=60, what="box-a's data plane up")
    node = device_id(db)
    networks = [{"id": "net-1", "name": "Office exit"}, {"id": "net-2", "name": "Lab exit"}]

    def offer(requested, selection=None):
        exit = {"available": networks, "requested_network_id": requested}
        if selection:
            exit["selection"] = selection
        control_post(a, cp.control, "/control/mesh",
                     {"routes": {"box-b": ["0.0.0.0/0"]}, "extra": {"exit": exit}})

    offer("")
    keyring = Keyring(os.path.join(home, "kr"), home=home)
    keyring.seed("acct-a", "acct-a@acme.test")
    app = start_app(home, keyring)
    panel = Panel(app)
    try:
        app.wait(lambda s: s["account"].get("subject") == "acct-a" and s["accountSwitch"] is None,
                 what="acct-a")
        panel.open()
        # (and no refresh under way, which disables the choices while it runs)
        tree = panel.wait(lambda t: len(find(t, "panel.exitNetwork")["items"]) == 3 and
                          all(i[4] for i in items(find(t, "panel.exitNetwork"))),
                          what="both exit networks in the menu")
        assert items(find(tree, "panel.exitNetwork")) == [
            ("exit.direct", "Direct", "Internet traffic leaves from this computer", True, True),
            ("exit.network.net-1", "Office exit", "", False, True),
            ("exit.network.net-2", "Lab exit", "", False, True)]
        assert find(tree, "panel.exitNetwork.text")["text"] == "Direct"

        mark = app.mark()
        panel.press("exit.network.net-1")
        # The daemon passes the choice on to the control plane.
        wait_for(lambda: [r["json"]["network_id"] for r in all_requests(a, cp.control)
                          if r["path"].endswith("/exit-network-selection")] == ["net-1"],
                 what="the selection at the control plane")
        # While it runs, the fact names the choice as busy.
        app.wait(lambda s: s["exitNetworks"]["switchingID"] is None, what="the switch over")
        busy = [s["exitNetworks"]["fact"] for s in app.since(mark)]
        assert {"text": "Office exit", "attention": False, "busy": True} in busy, busy

        # The control plane grants it: the daemon reports it active and the fact says so.
        lease = int(time.time()) + 3600
        offer("net-1", {"network_id": "net-1", "node_device_id": node,
                        "lease_expires_at": rfc3339(lease)})
        s = app.wait(lambda s: s["exitNetworks"]["status"] == "active" and
                     not s["exitNetworks"]["applyPending"], what="the exit active")
        assert s["exitNetworks"]["fact"] == {"text": "Office exit", "attention": False,
                                             "busy": False}, s["exitNetworks"]
        assert s["exitNetworks"]["nodeName"] == "box-b", s["exitNetworks"]
        tree = panel.wait(lambda t: find(t, "panel.exitNetwork.text")["text"] == "Office exit",
                          what="the fact in the panel")
        net1 = items(find(tree, "panel.exitNetwork"))[1]
        assert net1[0] == "exit.network.net-1" and net1[3] is True, net1
        assert net1[2] in ("via box-b, lease renews in 59m", "via box-b, lease renews in 1h"), net1
    finally:
        app.close()
        keyring.close()
    for d in (da, db):
        assert d.terminate() == 0, d.log()


def all_requests(ns, control):
    out = ns.sh("curl", "-s", "--max-time", "10", control + "/control/requests")
    return json.loads(out)["requests"]


class Pictures(http.server.ThreadingHTTPServer):
    """A loopback server of one PNG at /me.png; 404 for everything else."""

    def __init__(self, png):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.server.paths.append(self.path)
                if self.path == "/me.png":
                    self.send_response(200)
                    self.send_header("Content-Type", "image/png")
                    self.send_header("Content-Length", str(len(png)))
                    self.end_headers()
                    self.wfile.write(png)
                else:
                    self.send_error(404)

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        self.paths = []
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def url(self, path):
        return f"http://127.0.0.1:{self.server_address[1]}{path}"


def png(width, height):
    import struct
    import zlib

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(
            ">I", zlib.crc32(kind + data) & 0xffffffff)
    raw = b"".join(b"\x00" + b"\x20\x60\xa0" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def test_avatar_picture_or_initials(daemons, tmp_path, home, plane):
    pictures = Pictures(png(32, 32))
    sock = os.path.join(home, ".local", "share", "net.corvane.Corvane", "daemon.sock")
    d = Daemon(tmp_path / "d", "-tun", "off", sock=sock, env={"CORVANE_INSECURE_HTTP": "1"})
    daemons.append(d)
    d.wait_serving()
    enroll(d, plane.url, "acct-p")
    try:
        for picture, shown in ((pictures.url("/me.png"), "image"),
                               (pictures.url("/missing.png"), "AP"),
                               ("file:///etc/hostname", "AP")):
            keyring = Keyring(os.path.join(home, "kr-" + shown + str(len(picture))), home=home)
            expiry = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=1)
            claims = {"sub": "acct-p", "email": "p@acme.test", "name": "Ann Pike",
                      "picture": picture}
            keyring.store("acct-p", "access_token", jwt(**claims))
            keyring.store("acct-p", "refresh_token", "rt")
            keyring.store("acct-p", "id_token", jwt(**claims))
            keyring.store("acct-p", "token_expiry", expiry.strftime("%Y-%m-%dT%H:%M:%SZ"))
            app = start_app(home, keyring)
            panel = Panel(app)
            try:
                app.wait(lambda s: s["account"].get("subject") == "acct-p", what="acct-p")
                panel.open()
                if shown == "image":
                    tree = panel.wait(lambda t: "image" in json.dumps(find(t, "panel.account")),
                                      what="the picture")
                    image = find(tree, "panel.account")["children"][0]["children"][0]
                    assert (image["kind"], image["source"], image["width"], image["height"],
                            image["shape"]) == ("image", picture, 22, 22, "capsule"), image
                else:
                    # Given time to load, it shows the initials still.
                    wait_for(lambda: app.logged("app.avatar.load_failed") or
                             picture.startswith("file:"), what="the failed load")
                    tree = panel.dump()
                    avatar = find(tree, "panel.account")
                    assert "image" not in json.dumps(avatar) and "AP" in texts(avatar), avatar
            finally:
                app.close()
                keyring.close()
        # The file: address was never asked for; each other address once.
        assert sorted(pictures.paths) == ["/me.png", "/missing.png"], pictures.paths
    finally:
        pictures.shutdown()
    assert d.terminate() == 0, d.log()


@pytest.fixture
def plane(tmp_path):
    from test_daemon import ControlPlane
    cp = ControlPlane(str(tmp_path / "cp"), tls=False).start()
    yield cp
    cp.stop()
