"""The dashboard's pages through `corvane --headless`, against real corvane-sdwan daemons: the
app's own (user space, enrolled by a member) in namespace a with the control-plane double in
mesh mode, and two peers in namespaces b and c joined to a by veths. Devices lists this
computer first, then the peers online and offline as the double reports them, searches by
address, copies from the context menu and pings a peer through the daemon: real round trips,
or every probe lost once the peer's namespace drops the tunnel's packets. Home ranks the peer
a download streams from first in "Active now". Activity, with the app's daemon in tunnel mode
and the app in its namespace, names the curl that opened a flow by its executable."""

import json
import os
import re
import shutil
import subprocess

import pytest

from appdriver import App, Keyring, app_env
from test_app_dashboard import Dashboard, text_of
from test_app_panel import enroll, find, home, start_app  # noqa: F401 - fixtures
from wgnet import wait_until
from test_daemon import AUTH_KEY, Daemon, daemons, start_plane_in  # noqa: F401 - fixtures

PROXY = "127.0.0.1:9999"  # the app's daemon's HTTP proxy, in its namespace

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root for network namespaces")


def row_titles(node):
    """The names of the page's rows, in order."""
    out = []
    if re.fullmatch(r"page\.row\.[^.]+\.title", node.get("id", "")):
        out.append(node["text"])
    for child in node.get("children", []):
        out += row_titles(child)
    return out


def row_of(tree, hostname):
    """The row node showing hostname."""
    def walk(node):
        for child in node.get("children", []):
            if re.fullmatch(r"page\.row\.[^.]+", child.get("id", "")) and \
                    hostname in row_titles(child):
                return child
            found = walk(child)
            if found:
                return found
        return None
    return walk(tree)


def count(tree, section):
    node = find(tree, f"devices.{section}.count")
    return node and node["text"]


def section_titles(tree, section):
    node = find(tree, f"devices.{section}")
    return row_titles(node) if node else []


@pytest.fixture
def mesh(lab, daemons, tmp_path, home):
    """The app's daemon box-a (signed in as acct-a) and the peers box-b and box-c."""
    a, b, c = lab.netns("a"), lab.netns("b"), lab.netns("c")
    lab.link(a, "10.88.0.1/24", b, "10.88.0.2/24")
    lab.link(a, "10.89.0.1/24", c, "10.89.0.2/24", if_a="veth1")
    # c reaches the plane, and a's endpoint, over its own link.
    c.ip("route", "add", "10.88.0.0/24", "via", "10.89.0.1")
    # box-c routes 10.201.0.0/24, where a web server listens in its namespace.
    cp, url = start_plane_in(lab, a, tmp_path / "cp", "10.88.0.1:0", "--mesh",
                             "--mesh-route", "box-c=10.201.0.0/24", "--keepalive-interval", "5")
    c.ip("addr", "add", "10.201.0.1/32", "dev", "lo")
    site = tmp_path / "site"
    site.mkdir()
    with open(site / "blob", "wb") as f:
        f.truncate(200 * 1000 * 1000)
    lab.popen(c, ["/usr/bin/python3", "-m", "http.server", "--bind", "10.201.0.1", "8080",
                  "--directory", str(site)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sock = os.path.join(home, ".local", "share", "net.corvane.Corvane", "daemon.sock")
    da = Daemon(tmp_path / "box-a", "-tun", "off", "-http-proxy", PROXY, ns=a, lab=lab,
                tag="box-a", sock=sock,
                env={"CORVANE_INSECURE_HTTP": "1", "CORVANE_HOSTNAME": "box-a"})
    daemons.append(da)
    da.wait_serving()
    enroll(da, url, "acct-a")
    peers = {}
    for ns, name in ((b, "box-b"), (c, "box-c")):
        d = Daemon(tmp_path / name, "-tun", "off", ns=ns, lab=lab, tag=name, env={
            "CORVANE_AUTH_KEY": AUTH_KEY, "CORVANE_LOGIN_SERVER": url,
            "CORVANE_INSECURE_HTTP": "1", "CORVANE_HOSTNAME": name})
        daemons.append(d)
        d.wait_event("managed.auto_enroll.succeeded")
        d.ns = ns
        peers[name] = d
    assert da.api("POST", "/v1/up")[0] == 200
    da.ns = a
    return da, peers


def wait_page(dash, pred, what, timeout=60):
    """The tree once pred holds of it; else fails showing the page's rows and sheet."""
    got = wait_until(lambda: pred(t := dash.dump()) and t, timeout, interval=0.2)
    if not got:
        t = dash.dump()
        page = find(t, "detail")
        raise AssertionError(f"timed out waiting for {what}: rows {row_titles(t)}, online "
                             f"{count(t, 'online')}, offline {count(t, 'offline')}, sheet "
                             f"{json.dumps(find(t, 'ping'))[:1500]}\n"
                             f"{json.dumps(page)[:3000]}\n{dash.app.tail(30)}")
    return got


def open_app(home, ns=None, connected=True):
    """The app signed in as acct-a, past onboarding's permissions page; in namespace ns when
    given."""
    keyring = Keyring(os.path.join(home, "kr"), home=home)
    keyring.seed("acct-a", "acct-a@acme.test")
    prefs = os.path.join(keyring.env["XDG_CONFIG_HOME"], "corvane")
    os.makedirs(prefs, mode=0o700, exist_ok=True)
    with open(os.path.join(prefs, "preferences.json"), "w") as f:
        json.dump({"onboardingCompleted": True}, f)
    if ns is None:
        app = start_app(home, keyring)
    else:
        endpoints = os.path.join(home, "endpoints.json")
        with open(endpoints, "w") as f:
            json.dump({"controlplane": "http://127.0.0.1:9"}, f)
        app = App(["--external-daemon", "--extension-control",
                   os.path.join(home, "no-host.sock"), "--endpoints", endpoints],
                  app_env(keyring, {"HOME": home}),
                  popen=lambda cmd, **kw: subprocess.Popen(
                      ["ip", "netns", "exec", ns.name, *cmd], **kw))
    app.wait(lambda s: s["account"].get("subject") == "acct-a" and s["accountSwitch"] is None
             and (not connected or s["connection"]["state"] == "connected"),
             what="acct-a signed in", timeout=90)
    # No tunnel host here: onboarding's permissions page shows again first.
    app.wait(lambda s: s["onboardingPage"] is not None, what="the permissions page")
    # (its Continue stays disabled without the host: the state's own step closes it)
    answer = app.cmd("action advanceOnboarding")
    assert answer == "ok", answer
    app.wait(lambda s: s["onboardingPage"] is None, what="the permissions page closed")
    return app, keyring


def drop_tunnel_udp(ns):
    """Every UDP datagram into ns dropped, as a firewall would: the tunnel's among them; the
    plane's TCP stays."""
    subprocess.run(["ip", "netns", "exec", ns.name, "nft", "-f", "-"], check=True, text=True,
                   input="table inet corvane_test {\n chain input {\n"
                         "  type filter hook input priority 0; policy accept;\n"
                         "  meta l4proto udp drop\n }\n}\n")


def test_devices_and_the_ping_sheet(mesh, home):
    da, peers = mesh
    app, keyring = open_app(home)
    dash = Dashboard(app)
    try:
        dash.ok("dashboard navigate devices")
        # This computer first (named as the machine is), then both peers online, the live one
        # with its measured latency.
        # (the device list may still be on its way after the sign-in)
        s = app.wait(lambda s: any(n["isLocalDevice"] for n in s["deviceNodes"]),
                     what="this computer in the device list")
        me = next(n for n in s["deviceNodes"] if n["isLocalDevice"])["hostname"]
        tree = wait_page(dash, lambda t: row_titles(t) == [me, "box-b", "box-c"] and
                         count(t, "online") == "2", what="this computer, then box-b and box-c",
                         timeout=90)
        assert section_titles(tree, "local") == [me]
        assert text_of(tree, row_of(tree, me)["id"] + ".link") == "This computer"
        tree = wait_page(dash, lambda t: re.fullmatch(r"\d+ ms", text_of(
            row_of(t, "box-b"), row_of(t, "box-b")["id"] + ".link")),
            what="box-b's latency", timeout=90)

        # box-c stops: the plane hears of it and reports it offline.
        assert peers["box-c"].terminate() == 0, peers["box-c"].log()
        tree = wait_page(dash, lambda t: count(t, "online") == "1" and count(t, "offline") == "1",
                         what="Online 1 and Offline 1", timeout=90)
        assert section_titles(tree, "online") == ["box-b"]
        assert section_titles(tree, "offline") == ["box-c"]
        box_b = next(n for n in app.latest()["deviceNodes"] if n["hostname"] == "box-b")
        row_id = "page.row." + box_b["nodeID"]
        box_c_row = row_of(tree, "box-c")
        # No ping for a device offline; the menu's other items are there.
        assert [i.get("title") for i in box_c_row["contextMenu"]] == \
            ["Copy IP", "Copy Hostname", None, "Show in Activity"]

        # The search by the live peer's overlay address keeps its row alone.
        for ch in box_b["ipAddress"]:
            dash.ok("type page.search " + ch)
        tree = wait_page(dash, lambda t: row_titles(t) == ["box-b"], what="only box-b matches")
        dash.ok(f"press {row_id}.copyIP")
        assert json.loads(app.cmd("clipboard")) == box_b["ipAddress"]
        assert text_of(dash.dump(), row_id + ".address") == "Copied"

        # Ping…: four probes through the daemon, real round trips.
        dash.ok(f"press {row_id}.ping")
        tree = wait_page(dash, lambda t: find(t, "ping.sent") is not None or
                         find(t, "ping.timedOut") is not None, what="the ping's outcome",
                         timeout=60)
        assert text_of(tree, "ping.title") == "Ping box-b"
        # A sheet of the page's: the menus' rules see it (Send Feedback waits).
        assert dash.state()["sheet"] is True
        assert text_of(tree, "ping.address") == box_b["ipAddress"]
        assert text_of(tree, "ping.sent") == "4", json.dumps(find(tree, "ping"))
        received = int(text_of(tree, "ping.received"))
        assert 1 <= received <= 4
        low, mean, high = (float(v) for v in re.fullmatch(
            r"(\d+\.\d) / (\d+\.\d) / (\d+\.\d) ms", text_of(tree, "ping.minAvgMax")).groups())
        assert 0 <= low <= mean <= high < 5000
        assert text_of(tree, "ping.link") in ("Direct", "Relayed", "Connecting")
        dash.ok("press ping.done")
        assert find(dash.dump(), "ping") is None and dash.state()["sheet"] is False

        # box-b's namespace now drops the tunnel's packets, while it stays online at the plane.
        drop_tunnel_udp(peers["box-b"].ns)
        dash.ok(f"press {row_id}.ping")
        tree = dash.dump()
        assert find(tree, "ping.running") is not None
        assert find(tree, "ping.again")["enabled"] is False
        tree = wait_page(dash, lambda t: find(t, "ping.running") is None, what="the second ping",
                         timeout=90)
        assert text_of(tree, "ping.timedOut") == \
            "All probes timed out. The peer isn't reachable right now.", \
            json.dumps(find(tree, "ping"))
        assert find(tree, "ping.sent") is None
        assert "msg=ping.failed" not in app.tail(400)
        assert count(tree, "online") == "1"
        # Escape closes the sheet, as Done does.
        dash.ok("key Escape")
        assert find(dash.dump(), "ping") is None
    finally:
        app.close()
        keyring.close()


def peer_titles(tree):
    """The names of Home's "Active now" rows, in order."""
    node = find(tree, "home.active")
    out = []

    def walk(n):
        if re.fullmatch(r"home\.peer\.[^.]+\.title", n.get("id", "")):
            out.append(n["text"])
        for child in n.get("children", []):
            walk(child)
    if node:
        walk(node)
    return out


def test_home_ranks_the_busy_peer_first(mesh, home):
    da, peers = mesh
    app, keyring = open_app(home)
    dash = Dashboard(app)
    streams = []
    try:
        assert dash.state()["selection"] == "home"
        # Both peers idle: by host name, under a header that leads to every device.
        tree = wait_page(dash, lambda t: peer_titles(t) == ["box-b", "box-c"],
                         what="box-b and box-c active, by name", timeout=90)
        assert find(tree, "home.allDevices") is not None
        # Nothing needs attention here, and there are no favourites yet.
        assert find(tree, "home.attention") is None
        assert find(tree, "home.favorites.note") is None
        # A download from box-c through the tunnel (the app's daemon's proxy), held at a
        # steady pace: box-c becomes the busiest.
        # (started again while the subnet's route is not in place yet: curl then fails at once)

        def streaming():
            if not streams or streams[-1].poll() is not None:
                streams.append(subprocess.Popen(
                    ["ip", "netns", "exec", da.ns.name, "curl", "-sf", "-o", "/dev/null",
                     "--limit-rate", "400k", "-x", "http://" + PROXY,
                     "http://10.201.0.1:8080/blob"]))
            return streams[-1]
        stream = streaming()
        tree = wait_page(dash, lambda t: streaming() and peer_titles(t) == ["box-c", "box-b"],
                         what="box-c first while it streams", timeout=90)
        stream = streaming()
        assert stream.poll() is None, "the stream ended early"
        # Ping… is offered on an active peer's row.
        box_c = next(n for n in app.latest()["deviceNodes"] if n["hostname"] == "box-c")
        row = find(tree, "home.peer." + box_c["nodeID"])
        assert [i["title"] for i in row["contextMenu"]] == ["Ping…"]
        dash.ok("press home.allDevices")
        assert dash.state()["selection"] == "devices"
        assert find(dash.dump(), "page.devices") is not None
    finally:
        for curl in streams:
            if curl.poll() is None:
                curl.kill()
            curl.wait()
        app.close()
        keyring.close()


def activity_groups(tree):
    """By App's cards: {name: (group id, [row titles])}."""
    out = {}

    def walk(n):
        nid = n.get("id", "")
        if re.fullmatch(r"activity\.app\..*\.name", nid):
            out[n["text"]] = nid[:-len(".name")]
        for child in n.get("children", []):
            walk(child)
    walk(tree)
    return out


def labels(node):
    out = [node["a11yLabel"]] if "a11yLabel" in node else []
    for child in node.get("children", []):
        out += labels(child)
    return out


def nodes(node):
    out = [node]
    for child in node.get("children", []):
        out += nodes(child)
    return out


def all_texts(node):
    out = [node["text"]] if node.get("kind") == "text" else []
    for child in node.get("children", []):
        out += all_texts(child)
    return out


def connection_rows(tree):
    """By Connection's rows: [(title, app, note)]."""
    rows = {}

    def walk(n):
        m = re.fullmatch(r"(activity\.conn\..*)\.(title|app|note)", n.get("id", ""))
        if m:
            rows.setdefault(m.group(1), {})[m.group(2)] = n["text"]
        for child in n.get("children", []):
            walk(child)
    walk(tree)
    return [(r.get("title"), r.get("app"), r.get("note")) for r in rows.values()]


def test_activity_names_the_program_that_opened_a_flow(lab, daemons, tmp_path, home):
    """Tunnel mode: the app's daemon on a TUN in namespace a (a stand-in tunnel host hands it
    the packets), and the app in the same namespace, so that its scan of sock_diag and /proc
    finds the curl that opened the flow."""
    from test_app_models import HOLDING_SERVER
    from wgnet import BIN
    a, b = lab.netns("a"), lab.netns("b")
    lab.link(a, "10.88.0.1/24", b, "10.88.0.2/24")
    _, url = start_plane_in(lab, a, tmp_path / "cp", "10.88.0.1:0", "--mesh",
                            "--mesh-route", "box-b=10.200.0.0/24", "--keepalive-interval", "5")
    peer = Daemon(tmp_path / "box-b", "-tun", "off", ns=b, lab=lab, tag="box-b", env={
        "CORVANE_AUTH_KEY": AUTH_KEY, "CORVANE_LOGIN_SERVER": url,
        "CORVANE_INSECURE_HTTP": "1", "CORVANE_HOSTNAME": "box-b"})
    daemons.append(peer)
    peer.wait_event("managed.auto_enroll.succeeded")
    b.ip("addr", "add", "10.200.0.1/32", "dev", "lo")
    lab.popen(b, ["/usr/bin/python3", "-c", HOLDING_SERVER], stdout=subprocess.DEVNULL,
              stderr=subprocess.DEVNULL)

    sock = os.path.join(home, ".local", "share", "net.corvane.Corvane", "daemon.sock")
    da = Daemon(tmp_path / "box-a", ns=a, lab=lab, tag="box-a", sock=sock,
                env={"CORVANE_INSECURE_HTTP": "1", "CORVANE_HOSTNAME": "box-a"})
    daemons.append(da)
    da.wait_serving()
    enroll(da, url, "acct-a")
    # (the tunnel comes up when the tunnel host hands the daemon its packets)
    vpn = wait_until(lambda: (s := da.api("GET", "/v1/state")[1]) and
                     (s.get("networkSettings") or {}).get("vpnAddress"), 60)
    assert vpn, da.log()
    # The stand-in tunnel host: the TUN with the overlay address and the peer's route.
    a.ip("tuntap", "add", "dev", "tun0", "mode", "tun")
    a.ip("addr", "add", vpn, "dev", "tun0")
    a.ip("link", "set", "tun0", "up")
    a.ip("route", "add", "10.200.0.0/24", "dev", "tun0")
    lab.popen(a, [BIN / "ext_double", "--ctrl", os.path.join(os.path.dirname(sock),
                                                             "ext_ctrl.sock"), "--tun", "tun0"],
              stdout=subprocess.DEVNULL)

    app, keyring = open_app(home, ns=a, connected=False)
    dash = Dashboard(app)
    curls = []
    try:
        dash.ok("dashboard navigate activity")
        curl_path = os.path.realpath(shutil.which("curl"))

        # A request to box-b's web server over the tunnel, answered in part and held open;
        # made again should it end before the path is up.
        def named(t):
            if not curls or curls[-1].poll() is not None:
                curls.append(lab.popen(a, ["curl", "-s", "-o", "/dev/null", "--max-time", "120",
                                           "http://10.200.0.1:8080/x"]))
            return activity_groups(t).get("curl")
        tree = wait_page(dash, named, what="a group named curl", timeout=90)
        group = activity_groups(tree)["curl"]
        assert group == "activity.app." + curl_path, group
        tree = wait_page(dash, lambda t: (n := find(t, group + ".group")) and
                         any(x.endswith(" received") and x != "0 B received"
                             for x in labels(n)),
                         what="curl's card with the bytes it received", timeout=60)
        card = find(tree, group + ".group")
        # Its row: the peer the flow goes to, an outgoing TCP flow (no note), its bytes.
        assert all_texts(card)[:3] == ["curl", "1 active", all_texts(card)[2]], all_texts(card)
        row = next(n["id"][:-len(".title")] for n in nodes(card)
                   if n.get("id", "").startswith("activity.row.") and
                   n["id"].endswith(".title"))
        assert find(card, row + ".note")["text"] == ""
        assert find(card, row)["tooltip"] == "Outgoing TCP to port 8080"
        # (named by the peer when the daemon ties the flow to one; a routed address is not)
        device = find(card, row + ".title")["text"]
        assert device in ("box-b", "10.200.0.1"), device
        # By Connection: the same flow, under curl's name.
        dash.ok("press activity.mode.byConnection")
        tree = wait_page(dash, lambda t: (device + ":8080", "curl", "") in connection_rows(t),
                         what="the flow by connection")
    finally:
        for c in curls:
            c.kill()
            c.wait()
        app.close()
        keyring.close()
