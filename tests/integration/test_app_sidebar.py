"""The dashboard's sidebar through the program a user runs, with everything real: `corvane
--headless --dump-state` as nobody, signed in through the browser, its own daemon in tunnel mode,
corvane-extension as root, and two peers in direct mode in namespaces of their own.

    c: the app, its daemon, the tunnel host, the doubles   eth0 198.51.100.2  eth1 198.51.101.2
    p: a peer with a web server                            eth0 198.51.100.1
    q: another peer with a web server                      eth0 198.51.101.1

While it connects the sidebar reaches for the member's network by name; connected, it counts
the peers it reaches directly. Its switch turns the tunnel off and on again through the tunnel
host, saying why it is disabled meanwhile. Find focuses the search field of the page on screen.
The account row shows the member's initials and e-mail; a device blocked at the control plane
leaves the sidebar for the blocked explanation, and a sign-in once it is unblocked brings the
pages back; Sign Out in the account row's menu signs out through the daemon. With the update
feed requiring a newer version the sidebar locks and the page's button starts the download."""

import json
import os

import pytest

from test_app_dashboard import Dashboard, find, text_of
from test_app_panel import texts
from test_app_vpn import connected, rig_factory  # noqa: F401 - fixture
from test_daemon import daemons, wait_for  # noqa: F401 - fixture
from test_direct import Direct, register
from test_exit_networks import WEB_SERVER, control_post, who

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root for network namespaces")

EMAIL = "ada@acme.test"


def start_second_peer(rig):
    """q in direct mode behind its own link, with a web server on port 8080."""
    q = rig.lab.netns("q")
    rig.lab.link(rig.c, "198.51.101.2/24", q, "198.51.101.1/24", if_a="eth1", if_b="eth0")
    q.ip("route", "add", "198.51.100.0/24", "via", "198.51.101.2")
    state = register(q, rig.cp_url, "peer-q")
    d = Direct(rig.tmp / "q", state, "-accept-dns=false", ns=q, lab=rig.lab, env=rig.env,
               tag="peer-q")
    rig.daemons.append(d)
    d.wait_event("tunnel.dataplane.started")
    rig.lab.popen(q, ["/usr/bin/python3", "-c", WEB_SERVER, "8080"])
    return state["overlay_ipv4"].split("/")[0]


def sign_in(rig):
    rig.oauth.set_identity({"sub": "acct-ada", "email": EMAIL, "name": "Ada Lovelace"})
    assert rig.app.cmd("sign-in") == "ok"
    return rig.app.wait(lambda s: s["account"]["state"] == "signedIn", what="signed in",
                        timeout=120)


def plane_devices(rig):
    out = rig.c.sh("curl", "-s", "--max-time", "10", rig.cp_control + "/control/devices")
    return json.loads(out)["devices"]


def test_the_sidebar_with_the_tunnel_host_and_two_peers(rig_factory):
    rig = rig_factory(peer=True)
    peers = [rig.start_peer(), start_second_peer(rig)]
    rig.prefs()
    rig.start_app()
    app = rig.app
    dash = Dashboard(app)
    mark = app.mark()
    sign_in(rig)
    s = app.wait(lambda s: connected(s) and s["localAddressForDisplay"], what="connected",
                 timeout=120)
    me = s["localAddressForDisplay"]
    # On the way the status read "Reaching <network>", the line the sidebar shows, with the
    # tenant's name from the console.
    reaching = [x["statusSummary"] for x in app.since(mark) if x["connection"]["state"] ==
                "connecting"]
    assert {"title": "Connecting\u2026", "detail": "Reaching Acme", "action": None} in \
        reaching, reaching

    assert dash.state()["layout"] == "sidebar"
    assert app.cmd("dashboard open") == "ok"
    # Traffic to both peers over the overlay; the sidebar then counts them as reached directly.
    for peer in peers:
        wait_for(lambda: who(rig.c, peer) == me, timeout=60, what=f"curl to {peer}")
    tree = dash.wait(lambda t: text_of(t, "sidebar.statusDetail") == "2 direct",
                     what="two peers reached directly")
    assert text_of(tree, "sidebar.statusTitle") == "Connected"
    assert text_of(tree, "sidebar.address") == me

    # The account row: the initials of the member's name, and the e-mail.
    row = find(tree, "sidebar.account")
    assert "AL" in texts(row), row
    assert text_of(tree, "sidebar.accountEmail") == EMAIL

    # Find focuses the search field of the page on screen.
    dash.ok("press sidebar.nav.devices")
    assert "focused" not in find(dash.dump(), "page.search")
    dash.ok("press menu.edit.find")
    assert find(dash.dump(), "page.search")["focused"] is True

    # The switch off: the host stops the tunnel; on again: disabled while it connects, with
    # the reason as its tooltip, then up again through the host.
    dash.ok("press sidebar.connect")
    app.wait(lambda s: s["connection"]["state"] == "disconnected", what="disconnected",
             timeout=60)
    wait_for(lambda: rig.host_status() == 1, timeout=30, what="the host's tunnel down")
    mark = app.mark()
    dash.ok("press sidebar.connect")
    app.wait(connected, what="connected again", timeout=120)
    during = [x for x in app.since(mark) if x["connection"]["state"] == "connecting"]
    assert during and all(x["connectionToggleDisabledReason"] == "Already connecting\u2026"
                          for x in during), during
    wait_for(lambda: rig.host_status() == 3, timeout=30, what="the host's tunnel up")
    wait_for(lambda: who(rig.c, peers[0]) == me, timeout=60, what="the overlay again")
    connect = find(dash.dump(), "sidebar.connect")
    assert connect["value"] is True and connect.get("enabled", True) is True, connect

    # Blocked at the control plane: the member is signed out, and the window shows the
    # blocked explanation instead of the sidebar.
    (device,) = [d for d in plane_devices(rig) if d.get("account") == "acct-ada"]
    control_post(rig.c, rig.cp_control, "/control/device",
                 {"device_id": device["device_id"], "state": "blocked"})
    control_post(rig.c, rig.cp_control, "/control/drop_streams", {})
    s = app.wait(lambda s: s["terminalState"] and s["terminalState"]["state"] == "blocked",
                 what="blocked", timeout=90)
    tree = dash.wait(lambda t: find(t, "sidebar") is None, what="the sidebar gone")
    assert dash.state()["layout"] == "welcome"
    assert text_of(tree, "welcome.title") == s["terminalState"]["title"] == \
        "An admin blocked this device"
    # Unblocked, a sign-in brings the sidebar and its pages back.
    control_post(rig.c, rig.cp_control, "/control/device",
                 {"device_id": device["device_id"], "state": "active"})
    sign_in(rig)
    tree = dash.wait(lambda t: find(t, "sidebar.nav") is not None, what="the pages back",
                     timeout=90)
    assert app.latest()["terminalState"] is None
    assert dash.state()["layout"] == "sidebar"

    # Sign Out in the account row's menu: signed out through the daemon.
    dash.ok("press account.signOut")
    app.wait(lambda s: s["account"]["state"] == "signedOut", what="signed out", timeout=60)
    wait_for(lambda: not [p for p in app.latest()["profiles"] if p["current"]], timeout=60,
             what="no current profile at the daemon")
    assert dash.state()["layout"] == "welcome"


def test_a_required_update_locks_the_sidebar_and_its_button_downloads(rig_factory):
    """With the update feed requiring a newer version, the signed-in dashboard keeps only the
    connection block and the account row, and its page explains; the page's one button starts
    the download."""
    import hashlib
    import shutil
    import sys
    from appdriver import ROOT
    sys.path.insert(0, str(ROOT / "testing" / "update_feed"))
    from feed_server import FeedServer
    from signing import SigningKeys, build_deb

    rig = rig_factory()
    tmp = rig.tmp
    # The feed on port 443 of the app's namespace, its package signed by the maker's key.
    feed = rig.c.call(lambda: FeedServer(str(tmp / "feed"), listen=("127.0.0.1", 443)).start())
    keys = SigningKeys(tmp / "gpg")
    try:
        maker = keys.generate("Corvane Test Signing")
        keyring = keys.export_keyring(tmp / "update-keyring.gpg", [maker])
        deb = build_deb(tmp / "pkg", "corvane", "99.0.0", pad_bytes=200_000)
        path = "/corvane/packages/Corvane-99.0.0.deb"
        feed.publish(path, deb)
        feed.publish(path + ".sig", keys.sign(deb, maker))
        feed.set_manifest({"version": "99.0.0", "downloadURL": "https://127.0.0.1" + path,
                           "sha256": hashlib.sha256(deb.read_bytes()).hexdigest(),
                           "minimumVersion": "98.0"})
        endpoints = json.loads(rig.endpoints.read_text())
        endpoints.update({"downloads": feed.url, "update_download_domain": "127.0.0.1",
                          "update_keyring": rig.readable(keyring, "update-keyring.gpg"),
                          "update_signer_fingerprint": maker})
        rig.endpoints.write_text(json.dumps(endpoints))
        # One file of trusted certificates: the sign-in service's and the feed's.
        bundle = rig.top / "ca-bundle.pem"
        bundle.write_text(open(rig.oauth_ca).read() + open(feed.ca_path).read())
        bundle.chmod(0o644)
        rig.oauth_ca = str(bundle)
        rig.prefs()
        rig.start_app()
        app = rig.app
        dash = Dashboard(app)
        sign_in(rig)
        s = app.wait(lambda s: s["terminalState"] and
                     s["terminalState"]["state"] == "updateRequired", what="update required",
                     timeout=90)
        assert dash.state()["layout"] == "sidebar" and dash.state()["locked"] is True
        tree = dash.wait(lambda t: find(t, "terminal") is not None, what="the terminal page")
        assert find(tree, "sidebar.facts") is None and find(tree, "sidebar.nav") is None
        assert text_of(tree, "terminal.title") == "Update Corvane to connect" == \
            s["terminalState"]["title"]
        assert text_of(tree, "terminal.detail") == s["terminalState"]["detail"]
        assert text_of(tree, "sidebar.accountEmail") == EMAIL
        button = find(tree, "terminal.update")
        assert "Download Update" in json.dumps(button), button
        dash.ok("press terminal.update")
        app.wait(lambda s: s["update"]["download"]["state"] not in ("idle",),
                 what="the download started")
        wait_for(lambda: feed.requests(path), timeout=30, what="the package asked for")
    finally:
        keys.close()
        feed.stop()
        shutil.rmtree(tmp / "pkg", ignore_errors=True)
