"""The Resources page through `corvane --headless --dump-state`, against the real corvane-sdwan
(user space) enrolled with the control-plane double, whose frames list resources of each type
across two sites (one of them offline), hidden ones, one the app does not know and a
Kubernetes cluster: the page's favourites, site groups with the "Offline" header, "No site"
and Background with each row's note; a search that ignores case and diacritics; Down and
Return opening a web resource through the desktop's opener (a recording xdg-open); no "Open in
Browser" for an address of another scheme; a favourite set from the context menu that outlives
the app; the kubeconfig sync of a granted cluster written by the real daemon under a temporary
HOME, with the notice bar's texts for a missing folder, a new and an up-to-date context."""

import base64
import json
import os
import pathlib
import secrets
import shutil
import subprocess
import tempfile
import time

import pytest

from appdriver import App, Keyring, app_env, BROWSER_SHIM
from test_app_dashboard import Dashboard, rows, text_of
from test_app_panel import Panel, enroll, find, texts
from test_daemon import Daemon, daemons, start_plane_in  # noqa: F401 - fixtures
from test_exit_networks import control_post
from wgnet import wait_for

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root for network namespaces")

CLUSTER = {"id": "c1a2b3c4d5e6", "name": "Prod EU", "server": "https://10.9.0.1:6443",
           "ca_certificate": "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"}


def resource(rid, name, kind, state="granted", site=None, online=True, access=None, **extra):
    r = {"id": rid, "name": name, "type": kind, "address": f"{rid}.acme.test",
         "site_online": online, "access": {"state": state, **(access or {})}}
    if site is not None:
        r["site"] = site
    r.update(extra)
    return r


def soon(minutes):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + minutes * 60))


CONSOLE_ORIGIN = "http://127.0.0.1:9"

RESOURCES = [
    resource("wiki", "Zürich Wiki", "web_app", site="Zürich",
             browser_url="https://wiki.acme.test/", alias="wiki.corp"),
    resource("grafana", "Grafana", "web_app", site="Zürich",
             browser_url="https://grafana.acme.test/d/1"),
    resource("files", "Files", "web_app", site="Zürich", browser_url="ftp://files.acme.test/"),
    resource("db", "Database", "host", site="Berlin", online=False),
    resource("lab", "Lab net", "network", site="Berlin", online=False),
    resource(CLUSTER["id"], CLUSTER["name"], "kubernetes"),
    resource("ci", "CI", "web_app", state="requestable", browser_url="https://ci.acme.test/",
             access={"request_durations": ["1h", "8h"]}),
    resource("ssh", "Bastion", "ssh", access={"expires_at": soon(10)}),
    resource("backup", "Backup", "host", site="Zürich", hidden=True),
    resource("mystery", "Mystery", "host", state="weird"),
]


@pytest.fixture
def home():
    # Root's kubeconfig is written only where no other user can change the path, so not under
    # /tmp; the daemon's socket path must fit in 108 bytes.
    h = tempfile.mkdtemp(prefix="cvr", dir="/run")
    yield h
    shutil.rmtree(h, ignore_errors=True)


class World:
    def __init__(self, lab, daemons, tmp_path, home):
        self.home = home
        self.ns = a = lab.netns("a")
        self.cp, url = start_plane_in(lab, a, tmp_path / "cp", "127.0.0.1:0", "--mesh")
        control_post(a, self.cp.control, "/control/mesh", {
            "on": True, "resources": RESOURCES,
            "self": {"*": {"kubernetes_clusters": [CLUSTER]}}})
        sock = os.path.join(home, ".local", "share", "net.corvane.Corvane", "daemon.sock")
        self.daemon = Daemon(tmp_path / "box-a", "-tun", "off", ns=a, lab=lab, tag="box-a",
                             sock=sock, env={"CORVANE_INSECURE_HTTP": "1",
                                             "CORVANE_HOSTNAME": "box-a"})
        daemons.append(self.daemon)
        self.daemon.wait_serving()
        self.url = url
        enroll(self.daemon, url, "acct-a")
        key = base64.b64encode(secrets.token_bytes(32)).decode()
        control_post(a, self.cp.control, "/control/add_device", {"public_key": key,
                                                                  "name": "peer-1"})
        assert self.daemon.api("POST", "/v1/up")[0] == 200
        self.keyring = Keyring(os.path.join(home, "kr"), home=home)
        self.keyring.seed("acct-a", "acct-a@acme.test")
        prefs = os.path.join(self.keyring.env["XDG_CONFIG_HOME"], "corvane")
        os.makedirs(prefs, mode=0o700, exist_ok=True)
        with open(os.path.join(prefs, "preferences.json"), "w") as f:
            json.dump({"onboardingCompleted": True}, f)
        # The desktop's opener: records what it is handed, one line per call.
        self.bin = pathlib.Path(home) / "bin"
        self.bin.mkdir()
        self.opened = pathlib.Path(home) / "opened"
        opener = self.bin / "xdg-open"
        opener.write_text(f'#!/bin/sh\nprintf "%s\\n" "$#:$1" >> {self.opened}\n')
        opener.chmod(0o755)

    def start_app(self, console=False):
        """The app; with console, in the double's namespace and with its console routes."""
        endpoints = os.path.join(self.home, "endpoints.json")
        with open(endpoints, "w") as f:
            # Without the console the app knows no tenant context, and requests go to the
            # Admin Console (the sign-in origin's page); every origin is on loopback.
            json.dump({"controlplane": self.url if console else "http://127.0.0.1:9",
                       "signin": CONSOLE_ORIGIN}, f)
        env = app_env(self.keyring, {"HOME": self.home})
        env["PATH"] = f"{self.bin}:{BROWSER_SHIM}:/usr/bin:/bin"
        kw = {"popen": self.ns.popen} if console else {}
        app = App(["--external-daemon", "--extension-control",
                   os.path.join(self.home, "no-host.sock"), "--endpoints", endpoints], env, **kw)
        app.wait(lambda s: s["account"].get("subject") == "acct-a" and
                 s["accountSwitch"] is None and s["connection"]["state"] == "connected" and
                 len(s["resources"]) == len(RESOURCES), what="acct-a connected with resources",
                 timeout=90)
        app.wait_logged("msg=app.startup.finished dashboard=true")
        # No tunnel host here: the permissions page of onboarding shows at every launch.
        app.wait(lambda s: s["onboardingPage"] is not None, what="the permissions page")
        # (its Continue stays disabled without the host: the state's own step closes it)
        assert app.cmd("action advanceOnboarding") == "ok"
        app.wait(lambda s: s["onboardingPage"] is None, what="onboarding closed")
        return app

    def opened_lines(self):
        return self.opened.read_text().splitlines() if self.opened.exists() else []


def sections(tree):
    """The page's sections top to bottom: (title, offline header, [(row id, name, status)])."""
    out = []
    lst = find(tree, "resources.list")
    assert lst is not None, "no resource list"

    def walk(node):
        nid = node.get("id", "")
        if nid in ("resources.favorites", "resources.background") or \
                nid.startswith("resources.group.") and nid.count(".") == 2:
            header = find(node, nid + ".header")
            title = [t for t in texts_of(header)][0]
            offline = find(node, nid + ".offline")
            out.append((title, offline["text"] if offline else None,
                        [(r["id"][len("page.row."):-len(".title")], r["text"],
                          status_text(node, r["id"][:-len(".title")])) for r in rows(node)]))
            return
        for child in node.get("children", []):
            walk(child)
    walk(lst)
    return out


def texts_of(node):
    out = [node["text"]] if node.get("kind") == "text" else []
    for child in node.get("children", []):
        out += texts_of(child)
    return out


def status_text(tree, row_id):
    status = find(tree, row_id + ".status")
    return " ".join(texts_of(status)) if status else None


def detail_text(tree, row_id):
    for suffix in (".site", ".address"):
        node = find(tree, row_id + suffix)
        if node:
            return node["text"]
    return None


def menu(tree, row_id):
    return [i.get("title") if not i.get("separator") else "-"
            for i in find(tree, row_id)["contextMenu"]]


def test_the_resources_page(lab, daemons, tmp_path, home):
    world = World(lab, daemons, tmp_path, home)
    app = world.start_app()
    dash = Dashboard(app)
    try:
        dash.ok("dashboard open resources")
        tree = dash.wait(lambda t: find(t, "resources.list") is not None, what="the list")
        assert find(tree, "page.resources") is not None
        # Grafana becomes a favourite through its context menu.
        assert "Add to Favorites" in menu(tree, "page.row.grafana")
        dash.ok("press page.row.grafana.favorite")
        tree = dash.wait(lambda t: sections(t)[0][0] == "Favorites", what="the favourite")
        got = sections(tree)
        # (the expiry text follows the clock)
        assert got[3][2][0][2].startswith("Ends in "), got
        got[3][2][0] = got[3][2][0][:2] + ("Ends in",)
        assert got == [
            ("Favorites", None, [("grafana", "Grafana", "")]),
            ("Berlin", "Offline", [("db", "Database", ""), ("lab", "Lab net", "")]),
            ("Zürich", None, [("files", "Files", ""), ("wiki", "Zürich Wiki", "")]),
            ("No site", None, [("ssh", "Bastion", "Ends in"), ("ci", "CI", "Request access"),
                               (CLUSTER["id"], "Prod EU", "")]),
            ("Background", None, [("backup", "Backup", "")]),
        ], got
        # The favourite shows its site, the others their DNS name or address.
        assert detail_text(tree, "page.row.grafana") == "Zürich"
        assert detail_text(tree, "page.row.wiki") == "wiki.corp"
        assert detail_text(tree, "page.row.db") == "db.acme.test"
        assert find(tree, "page.row.mystery") is None
        assert text_of(tree, "resources.footer") == (
            "Only resources shared with you appear here. Share more in the Admin Console.")
        s = app.latest()
        assert s["favoriteResourceIDs"] == ["grafana"]

        # Down selects the first row (the favourite); Return opens it in the browser.
        dash.ok("key Down")
        tree = dash.dump()
        assert find(tree, "page.row.grafana")["selected"] is True
        assert texts_of(find(tree, "page.row.grafana.open")) == ["Open in Browser"]
        dash.ok("key Return")
        wait_for(lambda: world.opened_lines(), what="the opener's record")
        assert world.opened_lines() == ["1:https://grafana.acme.test/d/1"]
        # Down again: the offline site's first row, which offers nothing to open.
        dash.ok("key Down")
        tree = dash.dump()
        assert find(tree, "page.row.db")["selected"] is True
        assert find(tree, "page.row.db.open") is None
        # An ftp address is never opened: no "Open in Browser", in the row or its menu.
        assert menu(tree, "page.row.files") == [
            "Copy Address", "-", "Add to Favorites", "-", "Open Admin Console"]
        assert "Open in Browser" in menu(tree, "page.row.wiki")
        assert menu(tree, "page.row.wiki")[:2] == ["Copy Address", "Copy DNS Name"]
        assert menu(tree, "page.row.ci")[-3:] == ["Request Access", "-", "Open Admin Console"]
        # With no tenant context requests go to the Admin Console, in the browser.
        dash.ok("press page.row.ci.primary")
        wait_for(lambda: len(world.opened_lines()) == 2, what="the console opened")
        assert world.opened_lines()[1] == f"1:{CONSOLE_ORIGIN}/signin"
        assert "Sync Kubernetes Configuration" in menu(tree, "page.row." + CLUSTER["id"])
        assert "Sync Kubernetes Configuration" not in menu(tree, "page.row.wiki")

        # Copy Address from the menu: the clipboard, and "Copied" in place of the address.
        dash.ok("press page.row.db.copyAddress")
        assert app.cmd("clipboard") == '"db.acme.test"'
        assert detail_text(dash.dump(), "page.row.db") == "Copied"

        # The search ignores case and diacritics.
        dash.ok("type page.search zurich")
        tree = dash.wait(lambda t: find(t, "resources.list") is not None and
                         [n for _, _, rs in sections(t) for n in rs] and
                         all(len(rs) for _, _, rs in sections(t)), what="the search")
        names = [r[1] for _, _, rs in sections(tree) for r in rs]
        assert "Zürich Wiki" in names and "Database" not in names, names
        dash.ok("key Escape")
        dash.ok("type page.search nothing-like-this")
        tree = dash.wait(lambda t: find(t, "resources.empty") is not None, what="no match")
        assert "No resources match \u201cnothing-like-this\u201d" in texts_of(tree)
        dash.ok("press resources.empty.action")
        tree = dash.wait(lambda t: find(t, "resources.list") is not None, what="search cleared")

        # Kubeconfig sync: first with no ~/.kube, then written, then up to date.
        kube = pathlib.Path(home) / ".kube"
        row = "page.row." + CLUSTER["id"]
        dash.ok(f"press {row}.syncKubeconfig")
        tree = dash.wait(lambda t: find(t, "resources.notice") is not None, what="a notice")
        assert text_of(tree, "resources.notice.message") == (
            "~/.kube doesn't exist yet. Run kubectl once or create the folder, then try again.")
        kube.mkdir(mode=0o700)
        dash.ok(f"press {row}.syncKubeconfig")
        tree = dash.wait(lambda t: text_of(t, "resources.notice.message").startswith("Added"),
                         what="the context added")
        assert text_of(tree, "resources.notice.message") == (
            "Added context \u201cprod-eu\u201d to ~/.kube/config. Switch to it with kubectl "
            "config use-context prod-eu.")
        config = (kube / "config").read_text()
        assert "name: prod-eu" in config and "https://10.9.0.1:6443" in config, config
        dash.ok(f"press {row}.syncKubeconfig")
        tree = dash.wait(lambda t: "up-to-date" in text_of(t, "resources.notice.message"),
                         what="up to date")
        assert text_of(tree, "resources.notice.message") == (
            "~/.kube/config already has an up-to-date context \u201cprod-eu\u201d.")
        dash.ok("press resources.notice.dismiss")
        dash.wait(lambda t: find(t, "resources.notice") is None, what="the notice dismissed")
        app.close()

        # Started again: the favourite is still there.
        app = world.start_app()
        dash = Dashboard(app)
        dash.ok("dashboard open resources")
        tree = dash.wait(lambda t: find(t, "resources.list") is not None, what="the list again")
        assert sections(tree)[0] == ("Favorites", None, [("grafana", "Grafana", "")])
        # Home lists it among the favourites.
        dash.ok("dashboard navigate home")
        home = dash.wait(lambda t: find(t, "favorite.grafana") is not None,
                         what="the favourite on Home")
        assert "Grafana" in texts(find(home, "favorite.grafana"))
        dash.ok("dashboard navigate resources")
        tree = dash.wait(lambda t: find(t, "resources.list") is not None, what="the list back")
        # The access ending within 15 minutes: the sidebar counts it, the panel lists it.
        assert text_of(tree, "sidebar.resourcesAttention") == "1"
        panel = Panel(app)
        tray = panel.open()
        ending = find(tray, "panel.attention.expiring.ssh")
        assert ending is not None, tray
        got = texts(ending)
        assert got[0] == "Bastion" and got[1].startswith("Access ends in ") and \
            got[2] == "Details", got
        # The favourite in the panel: a click opens it in the browser; its menu removes it,
        # and the panel then counts the resources.
        assert texts(find(tray, "panel.favorite.grafana")) == ["Grafana"]
        before = len(world.opened_lines())
        panel.press("panel.favorite.grafana")
        wait_for(lambda: len(world.opened_lines()) == before + 1, what="the favourite opened")
        assert world.opened_lines()[-1] == "1:https://grafana.acme.test/d/1"
        panel.open()
        panel.press("panel.favorite.grafana.remove")
        tray = panel.wait(lambda t: find(t, "panel.resources") is not None, what="no favourite")
        assert texts(find(tray, "panel.resources")) == ["Resources", str(len(RESOURCES))]
    finally:
        app.close()
        world.keyring.close()


def control_get(ns, control, path):
    out = subprocess.run(["ip", "netns", "exec", ns.name, "curl", "-s", "--max-time", "10",
                          control + path], check=True, capture_output=True, timeout=20).stdout
    return json.loads(out)


def test_an_access_request_from_the_sheet(lab, daemons, tmp_path, home):
    world = World(lab, daemons, tmp_path, home)
    app = world.start_app(console=True)
    dash = Dashboard(app)
    try:
        # The console knows the member (a member of tenant-1): requests go to the sheet.
        app.wait(lambda s: s["accountContext"] and s["showsAdminConsole"] is False,
                 what="the tenant context")
        dash.ok("dashboard open resources")
        dash.wait(lambda t: find(t, "resources.list") is not None, what="the list")
        assert menu(dash.dump(), "page.row.ci")[-1] == "Request Access"
        dash.ok("press page.row.ci.primary")
        tree = dash.wait(lambda t: find(t, "request") is not None, what="the sheet")
        assert text_of(tree, "request.title") == "Request access to CI"
        assert find(tree, "request.send")["enabled"] is False
        dash.ok("press request.duration.0")
        dash.ok("type request.reason  rebuilding the release ")
        # A refusal stays in the sheet; the reason and duration are kept for the next send.
        control_post(world.ns, world.cp.control, "/control/console", {"outcomes": [
            {"status": 403, "body": {"error": {"code": "plan_feature_locked",
                                               "message": "Access requests need Business"}}},
            {"status": 201, "body": {"data": {"status": "pending", "auto_approved": False}}}]})
        dash.ok("press request.send")
        tree = dash.wait(lambda t: find(t, "request.failure") is not None, what="the failure")
        assert text_of(tree, "request.failure") == \
            "Access requests need Business. Ask an admin about your plan."
        dash.ok("press request.send")
        # Waiting for an admin: the sheet closes and the row is pending.
        tree = dash.wait(lambda t: find(t, "request") is None, what="the sheet closed")
        app.wait(lambda s: s["pendingResourceRequests"] == ["ci"], what="ci pending")
        tree = dash.wait(lambda t: "Pending approval" in (status_text(t, "page.row.ci") or ""),
                         what="the pending row")
        log = control_get(world.ns, world.cp.control, "/control/requests")["requests"]
        sent = [r for r in log if r["path"].endswith("/access-requests")]
        assert [r["json"] for r in sent] == [
            {"resource_id": "ci", "message": "rebuilding the release", "duration": "1h"}] * 2, sent
        assert all(r["headers"]["authorization"].startswith("Bearer ") for r in sent)
    finally:
        app.close()
        world.keyring.close()
