"""The settings window through `corvane --headless`: its sections in order with their texts,
the switches' defaults, and launch at login turned on and off writing and removing the
autostart entry. A notification server is on the session bus: without one the notification
switches would be off limits. Against the real corvane-sdwan (root) enrolled with the
control-plane double: the SSH and Kubernetes switches turn the daemon's sync on and off, which
writes and removes the known-hosts block for the map's SSH authority and the kubeconfig entries
of its cluster."""

import json
import os
import pathlib
import shutil
import tempfile

import pytest

from notifyd import NotificationServer, SessionBus
from test_app import Headless, app_env, find, texts
from test_daemon import AUTH_KEY, Daemon, daemons, plane, wait_for  # noqa: F401 - fixtures
from test_ssh_trust import BEGIN, END, USER_LINES, root_only_parent

SECTIONS = ["settings.general", "settings.notifications", "settings.network", "settings.update",
            "settings.help", "settings.privacy"]


def sections(tree):
    out = []

    def walk(node):
        if node.get("id", "") in SECTIONS + ["settings.ssh", "settings.kube"]:
            out.append(node["id"])
        for child in node.get("children", []):
            walk(child)
    walk(tree)
    return out


@pytest.fixture
def session_bus(tmp_path):
    bus = SessionBus(tmp_path / "bus")
    server = NotificationServer(bus.address)
    yield bus.address
    server.close()
    bus.close()


def test_the_settings_page_and_launch_at_login(bin_path, tmp_path, session_bus):
    env = app_env(tmp_path, DBUS_SESSION_BUS_ADDRESS=session_bus)
    app = Headless(bin_path, env)
    app.ok("press menu.app.settings")
    tree = json.loads(app.send("window SettingsWindow"))
    # No daemon here: no SSH or Kubernetes section, the rest in order.
    assert sections(tree) == SECTIONS
    shown = texts(tree)
    for text in ("Settings", "General", "Launch at login", "Connect after signing in",
                 "Notifications", "Connection changes", "Devices going online or offline",
                 "Resources needing authentication",
                 "Access request decisions and expiring access", "Network", "Connectivity check",
                 "Software Update", "Help & Support", "Privacy",
                 "Resource notifications tell you when something you're opening needs another "
                 "sign-in."):
        assert text in shown, text
    assert find(tree, "settings.general.footer")["text"].startswith(
        "Connect after signing in also lets this computer bring the tunnel up on demand")
    # The switches' defaults, as nothing is stored yet.
    assert [find(tree, i).get("value", False) for i in (
        "settings.auto_connect", "settings.notify.connection", "settings.notify.devices",
        "settings.notify.resource_auth", "settings.notify.access")] == [
        True, True, False, True, True]
    # The version: the build's, on the stable channel (no suffix).
    assert find(tree, "settings.help.version")["text"] != "—"
    assert "(" not in find(tree, "settings.help.version")["text"]

    entry = pathlib.Path(env["XDG_CONFIG_HOME"]) / "autostart/net.corvane.Corvane.desktop"
    assert not entry.exists()
    app.ok("window SettingsWindow press settings.launch_at_login")
    assert entry.exists()
    app.ok("window SettingsWindow press settings.notify.devices")
    app.ok("window SettingsWindow press settings.launch_at_login")
    assert not entry.exists()
    tree = json.loads(app.send("window SettingsWindow"))
    assert find(tree, "settings.launch_at_login").get("value", False) is False
    status, err = app.close()
    assert status == 0, err
    prefs = json.loads((pathlib.Path(env["XDG_CONFIG_HOME"]) / "corvane/preferences.json")
                       .read_text())
    assert prefs["launchAtLogin"] is False and prefs["notifyDeviceOnline"] is True


CA = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl"
# Only plain names, addresses and "[host]:port" are written: "*.corp" alone would leave the
# authority out and nothing to write.
AUTHORITIES = [{"public_key": CA, "hosts": ["*.corp", "db.internal", "[10.9.0.7]:2222"]}]
CLUSTERS = [{"id": "c1a2b3c4d5e6", "name": "Prod EU", "server": "https://10.9.0.1:6443",
             "ca_certificate": "PEM"}]


@pytest.fixture
def lab():
    # Root's known_hosts and kubeconfig are written only where only root can change the path.
    d = pathlib.Path(tempfile.mkdtemp(prefix="cvs-", dir=root_only_parent()))
    d.chmod(0o755)
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root for the daemon's root-only paths")
def test_ssh_and_kubeconfig_sync_through_the_settings_window(bin_path, daemons, plane, lab):
    home = lab / "h"
    (home / ".kube").mkdir(parents=True, mode=0o700)
    sock = str(home / ".local/share/net.corvane.Corvane/daemon.sock")
    d = Daemon(lab / "d", "-tun", "off", sock=sock, env={
        "CORVANE_AUTH_KEY": AUTH_KEY, "CORVANE_LOGIN_SERVER": plane.url + "/",
        "CORVANE_INSECURE_HTTP": "1", "CORVANE_HOSTNAME": "settings-box"})
    daemons.append(d)
    d.wait_serving()
    known = lab / "d" / ".ssh" / "known_hosts"
    known.parent.mkdir(mode=0o700)
    known.write_text(USER_LINES)
    known.chmod(0o600)
    kubeconfig = home / ".kube" / "config"
    wait_for(lambda: any("netmap" in r["path"] for r in plane.requests()), 60, "the map stream")
    dev = next(iter(plane.devices.values()))
    plane.netmap({"actions": [{"frame": {"version": 1, "peers": [], "self": {
        "overlay_ipv4": dev["overlay_ipv4"], "ssh_host_authorities": AUTHORITIES,
        "kubernetes_clusters": CLUSTERS}}}, {"hold": True}]})
    plane.drop_streams()
    wait_for(lambda: d.api("GET", "/v1/ssh/known-hosts")[1]["authorities"] == AUTHORITIES and
             d.api("GET", "/v1/kube/clusters")[1]["clusters"] == CLUSTERS, 60, "the map")

    (lab / "app").mkdir()
    env = app_env(lab / "app", HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"),
                  XDG_DATA_HOME=str(home / ".local/share"))
    app = Headless(bin_path, env)

    def page():
        return json.loads(app.send("window SettingsWindow"))

    def switch(node_id):
        return find(page(), node_id).get("value", False)

    try:
        app.ok("press menu.app.settings")
        tree = wait_for(lambda: (t := page()) and find(t, "settings.ssh") and
                        find(t, "settings.kube") and t, 60, "the SSH and Kubernetes sections")
        assert sections(tree) == SECTIONS[:1] + ["settings.ssh", "settings.kube"] + SECTIONS[1:]
        assert switch("settings.ssh.autosync") is False
        assert switch("settings.kube.autosync") is False
        assert str(known) in find(tree, "settings.ssh.footer")["text"]
        assert "~/.kube/config" in find(tree, "settings.kube.footer")["text"]

        # SSH on: the daemon writes the block after the user's lines; off: only theirs remain.
        app.ok("window SettingsWindow press settings.ssh.autosync")
        block = BEGIN + f"@cert-authority db.internal,[10.9.0.7]:2222 {CA}\n" + END
        wait_for(lambda: known.read_text() == USER_LINES + block, 60, "the known-hosts block")
        assert d.api("GET", "/v1/ssh/known-hosts")[1]["autosync"] is True
        wait_for(lambda: switch("settings.ssh.autosync") is True, 30, "the SSH switch on")
        app.ok("window SettingsWindow press settings.ssh.autosync")
        wait_for(lambda: known.read_text() == USER_LINES, 60, "the block removed")
        assert d.api("GET", "/v1/ssh/known-hosts")[1]["autosync"] is False
        tree = page()
        assert find(tree, "settings.ssh.autosync").get("value", False) is False
        assert "couldn't" not in find(tree, "settings.ssh.footer")["text"]

        # Kubernetes on: the cluster's context in the app user's kubeconfig; off: gone again.
        app.ok("window SettingsWindow press settings.kube.autosync")
        wait_for(lambda: kubeconfig.exists() and "name: prod-eu\n" in kubeconfig.read_text(), 60,
                 "the kubeconfig entries")
        assert "https://10.9.0.1:6443" in kubeconfig.read_text()
        status = d.api("GET", "/v1/kube/clusters")[1]
        assert status["autosync"] is True and status["path"] == str(kubeconfig), status
        wait_for(lambda: switch("settings.kube.autosync") is True, 30, "the Kubernetes switch on")
        assert "couldn't" not in find(page(), "settings.kube.footer")["text"]
        app.ok("window SettingsWindow press settings.kube.autosync")
        wait_for(lambda: "prod-eu" not in kubeconfig.read_text(), 60, "the entries removed")
        assert d.api("GET", "/v1/kube/clusters")[1]["autosync"] is False
    finally:
        status, errors = app.close()
    assert status == 0, errors
    assert "not_taken" not in errors
