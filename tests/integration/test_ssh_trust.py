"""SSH known-hosts trust through the local API of a running corvane-sdwan (root) enrolled with
the control-plane double: with autosync on, the network map's host certificate authority lands
in the daemon user's known_hosts as a managed block, Debian's ssh connects with
StrictHostKeyChecking=yes to an sshd (in a namespace) whose host certificate that CA signed,
turning autosync off gives back the user's bytes, and as root a symlinked known_hosts is refused
and nothing is written through it."""

import os
import pathlib
import shutil
import subprocess
import tempfile

import pytest

from sshlab import SSH, SshLab
from test_daemon import AUTH_KEY, SDWAN, Daemon, daemons, plane, wait_for  # noqa: F401

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root and namespaces")

USER = 1001
BEGIN = "# BEGIN Corvane SSH (managed by the Corvane client, do not edit)\n"
END = "# END Corvane SSH\n"
USER_LINES = "# my hosts\ngithub.com ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl\n"


def frame(overlay, authorities):
    return {"version": 1, "self": {"overlay_ipv4": overlay, "ssh_host_authorities": authorities},
            "peers": []}


def root_only_parent():
    """A system folder only root can change: the daemon's home must pass the root-only check
    of its known_hosts path, which neither /tmp nor a checkout below it does."""
    for d in ("/run", "/root", "/var/lib"):
        st = os.stat(d)
        if st.st_uid == 0 and not st.st_mode & 0o022:
            return d
    pytest.skip("no folder only root can change")


@pytest.fixture
def lab():
    root = pathlib.Path(tempfile.mkdtemp(prefix="corvane-ssh-trust-", dir=root_only_parent()))
    root.chmod(0o755)
    yield root
    shutil.rmtree(root, ignore_errors=True)


def ssh_ok(sshlab, known_hosts):
    """Whether ssh (in the target's namespace) logs in with only known_hosts to trust."""
    return subprocess.run(["ip", "netns", "exec", sshlab.ns.name, *SSH, "-o",
                           f"UserKnownHostsFile={known_hosts}", "-i", str(sshlab.dir / "member"),
                           "alice@127.0.0.1", "echo", "trusted"],
                          capture_output=True, text=True, timeout=60)


def test_known_hosts_follow_the_map_and_ssh_trusts_the_ca(daemons, plane, lab):
    d = Daemon(lab / "d", "-tun", "off", sock=str(lab / "s" / "d.sock"), env={
        "CORVANE_AUTH_KEY": AUTH_KEY, "CORVANE_LOGIN_SERVER": plane.url + "/",
        "CORVANE_INSECURE_HTTP": "1", "CORVANE_HOSTNAME": "ssh-box"})
    daemons.append(d)
    d.wait_serving()
    os.chmod(lab / "s", 0o755)
    os.chmod(d.sock, 0o666)
    known = lab / "d" / ".ssh" / "known_hosts"
    assert d.api("GET", "/v1/ssh/known-hosts") == (
        200, {"authorities": [], "autosync": False, "path": str(known)})

    with SshLab(lab / "sshlab") as sshlab:
        sshlab.start_sshd()
        ca = (sshlab.dir / "ca.pub").read_text().strip()
        authorities = [{"public_key": ca, "hosts": ["127.0.0.1", "*.corp", "db.internal"]}]
        wait_for(lambda: any("netmap" in r["path"] for r in plane.requests()), 60, "the map stream")
        dev = next(iter(plane.devices.values()))
        plane.netmap({"actions": [{"frame": frame(dev["overlay_ipv4"], authorities)},
                                  {"hold": True}]})
        plane.drop_streams()
        wait_for(lambda: d.api("GET", "/v1/ssh/known-hosts")[1]["authorities"] == authorities, 60,
                 "the authorities")

        # Autosync off: nothing is written, and ssh does not know the host.
        assert not known.exists()
        assert ssh_ok(sshlab, known).returncode != 0

        # Only a privileged caller turns it on.
        r = subprocess.run(["setpriv", f"--reuid={USER}", f"--regid={USER}", "--clear-groups",
                            "curl", "-s", "--unix-socket", d.sock, "-X", "PUT", "--data-binary",
                            '{"autosync":true}', "-w", "\n%{http_code}", "http://x/v1/config/ssh"],
                           capture_output=True, text=True, timeout=60)
        assert r.stdout.endswith("\n403") and "privileged_peer_required" in r.stdout, r.stdout

        known.parent.mkdir(mode=0o700)
        known.write_text(USER_LINES)
        known.chmod(0o600)
        assert d.api("PUT", "/v1/config/ssh", {"autosync": True}) == (
            200, {"autosync": True, "path": str(known)})
        line = f"@cert-authority 127.0.0.1,db.internal {ca}\n"
        assert known.read_text() == USER_LINES + BEGIN + line + END
        assert known.stat().st_mode & 0o777 == 0o600
        assert (lab / "s" / "ssh-config.json").read_text() == '{"autosync":true}'

        r = ssh_ok(sshlab, known)
        assert r.returncode == 0 and r.stdout.strip() == "trusted", r.stderr

        # Off: the block goes, the user's lines stay byte for byte, and ssh refuses again.
        assert d.api("PUT", "/v1/config/ssh", {"autosync": False}) == (
            200, {"autosync": False, "path": str(known)})
        assert known.read_text() == USER_LINES
        r = ssh_ok(sshlab, known)
        assert r.returncode != 0 and "Host key verification failed" in r.stderr, r.stderr

        # The setting survives a restart; at start the block is removed until the map brings
        # the authorities back.
        assert d.api("PUT", "/v1/config/ssh", {"autosync": True})[0] == 200
        assert BEGIN in known.read_text()
        assert d.terminate() == 0
        d2 = Daemon(lab / "d", "-tun", "off", sock=str(lab / "s" / "d.sock"), tag="d2", env={
            "CORVANE_INSECURE_HTTP": "1"})
        daemons.append(d2)
        d2.wait_serving()
        assert d2.api("GET", "/v1/ssh/known-hosts")[1]["autosync"] is True
        wait_for(lambda: BEGIN not in known.read_text(), 60, "the block removed at start")
        wait_for(lambda: sum("netmap" in r["path"] for r in plane.requests()) >= 2, 60,
                 "the restarted daemon's map stream")
        plane.netmap({"actions": [{"frame": frame(dev["overlay_ipv4"], authorities)},
                                  {"hold": True}]})
        plane.drop_streams()
        wait_for(lambda: BEGIN in known.read_text(), 60, "the block back with the map")
        r = ssh_ok(sshlab, known)
        assert r.returncode == 0, r.stderr

        # As root, a known_hosts that is a symbolic link to another user's file is refused:
        # nothing written through it, the refusal answered and logged.
        victim = lab / "victim"
        victim.write_text("not root's\n")
        os.chown(victim, USER, USER)
        known.unlink()
        known.symlink_to(victim)
        status, reply = d2.api("PUT", "/v1/config/ssh", {"autosync": True})
        assert status == 500 and reply["code"] == "ssh_config_failed", reply
        assert reply["error"] == (f"{known}: it's a symbolic link; Corvane updates root's "
                                  "known_hosts only where only root can change the path")
        plane.drop_streams()
        d2.wait_event("ssh_trust.sync_failed")
        assert "symbolic link" in d2.events("ssh_trust.sync_failed")[-1]
        assert victim.read_text() == "not root's\n"
        assert known.is_symlink()
