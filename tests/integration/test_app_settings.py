"""The settings window through `corvane --headless`: its sections in order with their texts,
the switches' defaults, and launch at login turned on and off writing and removing the
autostart entry. A notification server is on the session bus: without one the notification
switches would be off limits."""

import json
import pathlib

import pytest

from notifyd import NotificationServer, SessionBus
from test_app import Headless, app_env, find, texts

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
    status, _ = app.close()
    assert status == 0
    prefs = json.loads((pathlib.Path(env["XDG_CONFIG_HOME"]) / "corvane/preferences.json")
                       .read_text())
    assert prefs["launchAtLogin"] is False and prefs["notifyDeviceOnline"] is True
