"""Software updates through the program a user runs: `corvane --headless --dump-state` on virtual
time checks the update-feed double (HTTPS with its test CA, on port 443 of a namespace of its
own), downloads the package with progress into the private folder in the app's runtime folder,
checks it with the real dpkg-deb and gpgv against a test keyring made for the test, and hands
it to the desktop's opener (a recording xdg-open). A package whose digest differs, one signed by
another key of the keyring, and a signature tool that is not there each end in a refused
download that leaves nothing behind; a download folder that is not the app's own is never used;
a minimum version above this build's shows the update-required state."""

import json
import os
import pathlib
import re
import shutil
import stat
import sys

import pytest

from appdriver import App, ROOT

sys.path.insert(0, str(ROOT / "testing" / "update_feed"))
from feed_server import FeedServer  # noqa: E402
from signing import SigningKeys, build_deb  # noqa: E402

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root for network namespaces")

VERSION = "99.0.0"
PACKAGE_PATH = f"/corvane/packages/Corvane-{VERSION}.deb"


class World:
    def __init__(self, lab, tmp_path):
        self.tmp = tmp_path
        self.ns = lab.netns("upd")
        # Port 443: download addresses that name a port are refused.
        self.feed = self.ns.call(lambda: FeedServer(str(tmp_path / "feed"),
                                                    listen=("127.0.0.1", 443)).start())
        self.keys = SigningKeys(tmp_path / "gpg")
        self.maker = self.keys.generate("Corvane Test Signing")
        self.other = self.keys.generate("Someone Else")
        # Both keys are in the keyring; only the maker's is the expected signer.
        self.keyring = self.keys.export_keyring(tmp_path / "update-keyring.gpg",
                                                [self.maker, self.other])
        self.deb = build_deb(tmp_path / "pkg", "corvane", VERSION, pad_bytes=400_000)
        self.home = tmp_path / "home"
        self.run_dir = tmp_path / "run"
        for d in (self.home, self.run_dir, tmp_path / "bin"):
            d.mkdir(parents=True, exist_ok=True)
        self.run_dir.chmod(0o700)
        # The desktop's opener: records what it is handed, one line per call.
        self.opened = tmp_path / "opened"
        opener = tmp_path / "bin" / "xdg-open"
        opener.write_text(f'#!/bin/sh\nprintf "%s\\n" "$#:$1" >> {self.opened}\n')
        opener.chmod(0o755)
        self.app = None

    def publish(self, signer=None, digest_of=None, minimum=None, url=None):
        """The package signed by signer (the maker by default) and a manifest for it whose
        digest is that of digest_of (the package by default)."""
        sig = self.keys.sign(self.deb, signer or self.maker)
        self.feed.publish(PACKAGE_PATH, self.deb)
        self.feed.publish(PACKAGE_PATH + ".sig", sig)
        import hashlib
        data = (digest_of if digest_of is not None else self.deb.read_bytes())
        manifest = {"version": VERSION, "downloadURL": url or f"https://127.0.0.1{PACKAGE_PATH}",
                    "sha256": hashlib.sha256(data).hexdigest(), "releaseNotes": "ignored"}
        if minimum:
            manifest["minimumVersion"] = minimum
        self.feed.set_manifest(manifest)

    def start_app(self, launch_sees_feed=False, **settings):
        """The app started against the feed. The launch checks once at once: unless
        launch_sees_feed, that check finds nothing (404) and is forgotten, so that the test
        starts from an app that has checked and found nothing."""
        endpoints = {"downloads": self.feed.url, "update_download_domain": "127.0.0.1",
                     "update_keyring": str(self.keyring),
                     "update_signer_fingerprint": self.maker}
        endpoints.update(settings)
        path = self.tmp / "endpoints.json"
        path.write_text(json.dumps(endpoints))
        env = {k: v for k, v in os.environ.items() if not k.startswith(("CORVANE_", "XDG_", "DBUS_"))}
        env.update({"HOME": str(self.home), "XDG_RUNTIME_DIR": str(self.run_dir),
                    "XDG_CACHE_HOME": str(self.tmp / "cache"),
                    "XDG_CONFIG_HOME": str(self.tmp / "config"),
                    "XDG_STATE_HOME": str(self.tmp / "state"),
                    "PATH": f"{self.tmp / 'bin'}:{env.get('PATH', '/usr/bin:/bin')}",
                    "CORVANE_DEBUG": "1", "CORVANE_STUN_SERVERS": ""})
        if not launch_sees_feed:
            self.feed.respond({"path": "/corvane/latest/linux.json", "status": 404,
                               "body": "not yet"})
        self.app = App(["--virtual-clock", "--external-daemon", "--endpoints", str(path),
                        "--ca-file", self.feed.ca_path,
                        "--extension-control", str(self.tmp / "no-host.sock")],
                       env, popen=self.ns.popen)
        self.app.wait(lambda s: s["update"]["check"]["state"] not in ("idle", "checking"),
                      what="the launch's check")
        if not launch_sees_feed:
            self.feed.reset()
        return self.app

    def check(self, expect):
        """The update button with nothing offered: a manual check, shown for at least 1 s."""
        app = self.app
        assert app.cmd("update-action") == "ok"
        app.wait(lambda s: s["update"]["check"]["state"] == "checking", what="checking")
        assert app.cmd("advance 1s") == "ok"
        return app.wait(lambda s: s["update"]["check"]["state"] == expect, what=expect)

    def folder(self):
        return self.run_dir / "corvane-update"

    def opened_lines(self):
        return self.opened.read_text().splitlines() if self.opened.exists() else []

    def close(self):
        try:
            if self.app:
                self.app.close()
        finally:
            self.keys.close()
            self.feed.stop()


@pytest.fixture
def world(lab, tmp_path):
    w = World(lab, tmp_path)
    try:
        yield w
    finally:
        w.close()


def test_a_signed_package_is_downloaded_verified_and_handed_over_once(world):
    world.publish()
    app = world.start_app()
    s = world.check("available")
    assert s["update"]["check"]["version"] == VERSION
    assert s["update"]["row"]["title"] == f"Corvane {VERSION} is available"
    assert s["update"]["row"]["buttonTitle"] == "Update"
    assert s["update"]["lastChecked"] is not None

    mark = app.mark()
    assert app.cmd("update-action") == "ok"
    s = app.wait(lambda s: s["update"]["download"]["state"] == "readyToInstall",
                 what="ready to install")
    stored = world.folder() / f"Corvane-{VERSION}.deb"
    assert s["update"]["download"]["statusText"] == "Ready to install"
    assert s["update"]["download"]["file"] == str(stored)
    assert s["update"]["row"]["buttonTitle"] == "Install"
    # The states on the way: downloading with the bytes as they came, then verifying.
    seen = app.since(mark)
    downloading = [x["update"]["download"] for x in seen
                   if x["update"]["download"]["state"] == "downloading"]
    size = world.deb.stat().st_size
    assert downloading[0]["received"] == 0
    counts = [d["received"] for d in downloading]
    assert counts == sorted(counts) and counts[-1] == size, counts
    assert any(0 < c < size for c in counts), counts
    assert all(d["total"] in (0, size) for d in downloading)
    assert any(x["update"]["download"]["state"] == "verifying" for x in seen)
    # In the private folder, with its signature.
    assert stat.S_IMODE(world.folder().stat().st_mode) == 0o700
    assert stat.S_IMODE(stored.stat().st_mode) == 0o600
    assert stored.read_bytes() == world.deb.read_bytes()
    assert (world.folder() / f"Corvane-{VERSION}.deb.sig").exists()
    assert [r["path"] for r in world.feed.requests()] == [
        "/corvane/latest/linux.json", PACKAGE_PATH, PACKAGE_PATH + ".sig"]
    assert world.opened_lines() == []

    assert app.cmd("update-action") == "ok"  # Install
    app.wait(lambda s: world.opened_lines(), what="the hand-over")  # noqa: ARG005
    app.close()
    assert world.opened_lines() == [f"1:{stored}"]
    assert stored.exists()  # the installer still reads it
    assert not app.logged("update.package.dropped")


@pytest.mark.parametrize("case", ["digest", "other_signer", "no_signature_tool"])
def test_a_refused_package_is_dropped_with_its_signature(world, case):
    if case == "digest":
        world.publish(digest_of=b"another package")
        reason = "reason=digest_mismatch stage=verify"
        app = world.start_app()
    elif case == "other_signer":
        world.publish(signer=world.other)
        reason = "reason=signature_check_failed stage=verify"
        app = world.start_app()
    else:
        world.publish()
        reason = "reason=signature_check_failed stage=verify"
        app = world.start_app(gpgv=str(world.tmp / "nowhere" / "gpgv"))
    world.check("available")
    assert app.cmd("update-action") == "ok"
    s = app.wait(lambda s: s["update"]["download"]["state"] == "failed", what="refused")
    assert s["update"]["download"]["failure"] == "verification"
    assert s["update"]["download"]["statusText"] == "Couldn't verify download"
    assert s["update"]["row"]["buttonTitle"] == "Try Again"
    assert list(world.folder().iterdir()) == []
    dropped = app.wait_logged("update.package.dropped")
    assert len(dropped) == 1 and reason in dropped[0] and "level=ERROR" in dropped[0], dropped
    app.close()
    assert world.opened_lines() == []


@pytest.mark.parametrize("case", ["another_owner", "a_link"])
def test_a_download_folder_that_is_not_ours_is_never_used(world, case):
    world.publish()
    folder = world.folder()
    elsewhere = world.tmp / "elsewhere"
    elsewhere.mkdir(mode=0o700)
    if case == "another_owner":
        folder.mkdir(mode=0o700)
        os.chown(folder, 65534, 65534)
    else:
        folder.symlink_to(elsewhere)
    app = world.start_app()
    world.check("available")
    assert app.cmd("update-action") == "ok"
    s = app.wait(lambda s: s["update"]["download"]["state"] == "failed", what="failed")
    assert s["update"]["download"]["failure"] == "download"
    assert s["update"]["row"]["detail"] == "The download was interrupted."
    failed = app.wait_logged("update.download_failed")
    assert len(failed) == 1 and str(folder) in failed[0], failed
    assert list(elsewhere.iterdir()) == []
    assert PACKAGE_PATH not in [r["path"] for r in world.feed.requests()]
    if case == "another_owner":
        assert list(folder.iterdir()) == []
    app.close()
    assert world.opened_lines() == []


def test_a_minimum_above_this_build_requires_the_update(world):
    world.publish(minimum="98.0")
    app = world.start_app(launch_sees_feed=True)
    # The launch's checks: the first at once; asking again starts nothing more.
    assert app.cmd("update-checks") == "ok"
    s = app.wait(lambda s: s["terminalState"] is not None
                 and s["terminalState"]["state"] == "updateRequired", what="update required")
    assert s["update"]["check"] == {"state": "required", "version": VERSION}
    current = s["update"]["currentVersion"]
    # The build's own version, the one the program was configured with.
    assert re.fullmatch(r"\d+\.\d+\.\d+", current), current
    assert s["update"]["requirement"] == {"minimumVersion": "98.0", "currentVersion": current,
                                          "version": VERSION}
    assert s["update"]["row"]["detail"] == f"You have {current}. Required by your network."
    assert s["terminalState"]["title"] == "Update Corvane to connect"
    assert s["terminalState"]["detail"] == (f"Corvane requires version 98.0 or newer. "
                                            f"You're on {current}.")
    assert len(world.feed.requests("/corvane/latest/linux.json")) == 1

    # Six hours later the next check; a manifest that points elsewhere fails it, and the
    # requirement already known stands.
    world.publish(minimum="98.0", url=f"http://127.0.0.1{PACKAGE_PATH}")
    assert app.cmd("advance 6h") == "ok"
    app.wait_logged("update.download_url.rejected")
    assert len(world.feed.requests("/corvane/latest/linux.json")) == 2
    # The line is logged as the manifest is judged, before the check's end reaches the state.
    s = app.wait(lambda s: s["update"]["check"]["state"] != "checking", what="the check's end")
    assert s["terminalState"]["state"] == "updateRequired"
    assert s["update"]["check"]["state"] == "required"
    assert "reason=not_allowed url=http://127.0.0.1" in app.logged("update.download_url.rejected")[0]
