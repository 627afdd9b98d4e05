"""The desktop program `corvane` run as a user runs it: without a display through its headless
mode and on the offscreen Qt platform; and the gallery's pictures (`corvane-gallery`)."""

import json
import os
import pathlib
import signal
import stat
import struct
import subprocess
import threading
import time

import pytest

from appdriver import offline_endpoints


def app_env(tmp_path, **extra):
    """A private home: configuration, data and runtime folders of the test's own."""
    home = tmp_path / "home"
    runtime = tmp_path / "runtime"
    for d in (home, runtime):
        d.mkdir(exist_ok=True)
    runtime.chmod(0o700)
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("CORVANE_", "XDG_", "DBUS_", "QT_"))}
    env.update({
        "CORVANE_STUN_SERVERS": "",
        "HOME": str(home),
        "XDG_CONFIG_HOME": str(home / ".config"),
        "XDG_DATA_HOME": str(home / ".local/share"),
        "XDG_RUNTIME_DIR": str(runtime),
        # No session bus: the appearance falls back to the preferences; no system bus either.
        "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + str(runtime / "no-bus"),
        "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + str(runtime / "no-bus"),
        "QT_QPA_PLATFORM": "offscreen",
    })
    env.update(extra)
    return env


def no_services(env):
    """Arguments that keep a run to itself: no daemon started, the machine's tunnel host never
    asked (this socket is nobody's), the outside services nobody on loopback."""
    return ["--external-daemon", "--extension-control", env["XDG_RUNTIME_DIR"] + "/no-host.sock",
            "--endpoints", offline_endpoints(env["XDG_RUNTIME_DIR"])]


class Headless:
    def __init__(self, bin_path, env):
        self.proc = subprocess.Popen([bin_path("corvane"), "--headless", *no_services(env)],
                                     stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                     text=True, bufsize=1)
        # Read as it comes: a full pipe would stop the program at its next log line.
        self.errors = []
        self.error_reader = threading.Thread(
            target=lambda: self.errors.extend(self.proc.stderr), daemon=True)
        self.error_reader.start()

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline()
        if not answer:
            self.error_reader.join(timeout=10)
        assert answer, "corvane ended: " + "".join(self.errors)
        return answer.rstrip("\n")

    def ok(self, line):
        answer = self.send(line)
        assert answer == "ok", f"{line!r} -> {answer!r}"

    def dump(self):
        return json.loads(self.send("dump"))

    def close(self):
        self.proc.stdin.close()
        status = self.proc.wait(timeout=20)
        self.error_reader.join(timeout=10)
        return status, "".join(self.errors)


def find(node, node_id):
    if node.get("id") == node_id:
        return node
    for child in node.get("children", []):
        found = find(child, node_id)
        if found:
            return found
    return None


def texts(node):
    out = [node["text"]] if node.get("kind") == "text" else []
    for child in node.get("children", []):
        out += texts(child)
    return out


@pytest.fixture
def headless(bin_path, tmp_path):
    app = Headless(bin_path, app_env(tmp_path))
    yield app
    if app.proc.poll() is None:
        app.proc.kill()
        app.proc.wait()


def test_headless_answers_and_refuses_unknown_ids(headless):
    """Signed out the dashboard shows its welcome screen; an id that is not there is refused."""
    tree = headless.dump()
    assert find(tree, "dashboard") is not None
    assert headless.send("press nothing.here").startswith("error ")
    status, _ = headless.close()
    assert status == 0


def settings_switch(app):
    """The settings window (from the menu bar) and its launch-at-login switch."""
    app.ok("press menu.app.settings")
    return find(json.loads(app.send("window SettingsWindow")), "settings.launch_at_login")


def test_launch_at_login_writes_the_autostart_entry(bin_path, tmp_path):
    env = app_env(tmp_path)
    app = Headless(bin_path, env)
    assert settings_switch(app).get("value", False) is False
    app.ok("window SettingsWindow press settings.launch_at_login")
    assert settings_switch(app).get("value") is True
    status, stderr = app.close()
    assert status == 0
    entry = pathlib.Path(env["XDG_CONFIG_HOME"]) / "autostart/net.corvane.Corvane.desktop"
    text = entry.read_text()
    # The program names itself by its resolved path (a build folder may be a symbolic link).
    assert "Exec=" + os.path.realpath(bin_path("corvane")) + " --login-item\n" in text
    prefs = pathlib.Path(env["XDG_CONFIG_HOME"]) / "corvane/preferences.json"
    assert json.loads(prefs.read_text())["launchAtLogin"] is True
    assert stat.S_IMODE(prefs.stat().st_mode) == 0o600
    assert stat.S_IMODE(prefs.parent.stat().st_mode) == 0o700


def test_refused_launch_at_login_reverts_once(bin_path, tmp_path):
    env = app_env(tmp_path)
    config = pathlib.Path(env["XDG_CONFIG_HOME"])
    config.mkdir(parents=True)
    # A file where the autostart folder would be: the entry cannot be written (even by root).
    (config / "autostart").write_text("in the way")
    app = Headless(bin_path, env)
    settings_switch(app)
    app.ok("window SettingsWindow press settings.launch_at_login")
    assert settings_switch(app).get("value", False) is False
    status, stderr = app.close()
    assert status == 0
    failures = [l for l in stderr.splitlines() if "msg=launch_at_login.register_failed" in l]
    assert len(failures) == 1, stderr
    assert " enabled=true err=" in failures[0]
    assert json.loads((config / "corvane/preferences.json").read_text())["launchAtLogin"] is False


def test_gallery_draws_every_page_in_every_appearance(bin_path, tmp_path):
    out = tmp_path / "gallery"
    r = subprocess.run([bin_path("corvane-gallery"), str(out)], env=app_env(tmp_path),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    pictures = sorted(p.relative_to(out).as_posix() for p in out.rglob("*.png"))
    assert len(pictures) == 4 * 36 + 2
    for appearance in ("light", "dark", "high-contrast", "high-contrast-dark"):
        for page in ("pill-buttons", "row-fills", "groups", "search-field", "state-views", "mark",
                     "update-badge", "controls", "symbols", "palette", "panel",
                     "panel-signed-out", "dashboard", "dashboard-home", "dashboard-devices",
                     "dashboard-devices-all", "dashboard-ping", "dashboard-ping-timed-out",
                     "dashboard-activity", "dashboard-activity-connections",
                     "dashboard-resources", "dashboard-resources-banner",
                     "dashboard-resources-request", "dashboard-update-required",
                     "dashboard-feedback", "dashboard-signed-out", "dashboard-welcome-chooser",
                     "settings", "settings-full", "settings-connectivity-check",
                     "onboarding-welcome", "onboarding-permissions", "onboarding-preferences",
                     "onboarding-sign-in", "onboarding-sign-in-limit", "onboarding-done"):
            png = out / appearance / (page + ".png")
            assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # The tray icon at its tray size: 36 by 36 pixels (the IHDR chunk's width and height).
    for name in ("icon-connected.png", "icon-disconnected.png"):
        data = (out / name).read_bytes()
        assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR", name
        assert struct.unpack(">II", data[16:24]) == (36, 36), name


def test_the_program_links_no_stand_in_and_leaves_pictures_to_the_gallery(bin_path, tmp_path):
    """The stand-in services (app/fakes) and the kit's sample pages (app/gallery) are for tests
    and corvane-gallery only."""
    symbols = subprocess.run(["nm", "-C", bin_path("corvane")], stdout=subprocess.PIPE,
                             check=True, text=True).stdout
    fakes = sorted({w for l in symbols.splitlines() for w in l.split()
                    if "::Fake" in w or "views::Gallery" in w})
    assert not fakes, fakes[:20]
    r = subprocess.run([bin_path("corvane"), "--gallery", str(tmp_path / "g")],
                       env=app_env(tmp_path), capture_output=True, text=True, timeout=60)
    assert r.returncode == 2 and "unknown argument --gallery" in r.stderr
    assert not (tmp_path / "g").exists()


def test_desktop_window_starts_and_keeps_no_frame_while_onboarding_shows(bin_path, tmp_path):
    """A first run shows onboarding in the dashboard window: the window is shown, and neither
    showing nor hiding it at the end saves its frame (the member's frame is saved once
    onboarding is over: the dashboard's test on a real X server)."""
    env = app_env(tmp_path)
    proc = subprocess.Popen([bin_path("corvane"), *no_services(env)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env, text=True)
    prefs = pathlib.Path(env["XDG_CONFIG_HOME"]) / "corvane/preferences.json"
    seen = []
    try:
        for line in proc.stderr:
            seen.append(line)
            if "msg=app.startup.finished dashboard=true" in line:
                break
        assert any("msg=dashboard.window.changed state=created" in l for l in seen), seen
        assert proc.poll() is None, "".join(seen)
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=20)
    assert proc.returncode == 0, "".join(seen)
    saved = json.loads(prefs.read_text()) if prefs.exists() else {}
    assert "DashboardWindow" not in saved, saved


def test_the_desktop_entry_and_icon_install_with_the_program(bin_path, tmp_path):
    build = pathlib.Path(bin_path("corvane")).parents[1]
    prefix = tmp_path / "prefix"
    r = subprocess.run(["cmake", "--install", str(build), "--prefix", str(prefix)],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    assert (prefix / "bin" / "corvane").exists() and (prefix / "bin" / "corvane-sdwan").exists()
    entry = prefix / "share/applications/net.corvane.Corvane.desktop"
    check = subprocess.run(["desktop-file-validate", str(entry)], capture_output=True, text=True)
    assert check.returncode == 0, check.stdout + check.stderr
    keys = dict(l.split("=", 1) for l in entry.read_text().splitlines() if "=" in l)
    assert keys["Exec"] == "corvane" and keys["Type"] == "Application", keys
    icon = prefix / "share/icons/hicolor/scalable/apps" / (keys["Icon"] + ".svg")
    assert icon.read_text().startswith("<svg"), icon
