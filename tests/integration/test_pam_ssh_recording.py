"""What the gateway records of SSH sessions, end to end: Debian's ssh, scp and sftp as the
member, ssh_gateway_node recording to files, Debian's sshd as the target. Checks the
recordings, the file-transfer notes and the programs the gateway refuses to run."""

import os
import re
import subprocess

import pytest

import sshlab
import wgnet
from sshlab import RESOURCE_NAME, SshLab


@pytest.fixture
def lab(no_leaks, _stale_namespaces_removed, tmp_path):
    if not (wgnet.BIN / "ssh_gateway_node").exists():
        pytest.fail(f"{wgnet.BIN / 'ssh_gateway_node'} is not built")
    with SshLab(tmp_path / "lab") as lab:
        lab.start_sshd(["Subsystem sftp /usr/lib/openssh/sftp-server"])
        yield lab


def final_event(lab, count=1, timeout=20):
    assert lab.wait_events(lambda evs: sum(e["ended"] for e in evs) >= count, timeout), lab.events()
    return [e for e in lab.events() if e["ended"]][-1]


def recordings(lab):
    return sorted(p.name for p in (lab.dir / "state" / "recordings").glob("*.cast"))


def assert_asciicast_v2(header, events):
    assert header["version"] == 2
    assert isinstance(header["width"], int) and isinstance(header["height"], int)
    assert isinstance(header["timestamp"], int)
    last = 0.0
    for e in events:
        assert len(e) == 3 and isinstance(e[0], float) and e[1] in ("o", "r")
        assert isinstance(e[2], str) and e[0] >= last
        last = e[0]


def test_command_output_and_exit_status_are_recorded_but_not_the_input(lab):
    lab.start_gateway(recording="file")
    command = "cat >/dev/null; echo hi; exit 3"
    r = lab.ssh("alice", command, input="secret-input\n")
    assert r.returncode == 3, r.stderr + lab.log()
    assert r.stdout == "hi\n"
    name = final_event(lab)["recording"]
    header, events = lab.recording(name)
    assert_asciicast_v2(header, events)
    assert (header["width"], header["height"]) == (80, 24)
    assert header["title"] == f"alice@{RESOURCE_NAME} $ {command}"
    assert "env" not in header
    # No PTY: the recording turns the line feed into CR LF; what the member typed is not in it.
    assert lab.recorded_output(name) == "hi\r\n"
    assert "secret-input" not in (lab.dir / "state" / "recordings" / name).read_text()
    assert f"command_bytes={len(command)}" in lab.log()


def test_interactive_session_with_a_pty_is_an_asciicast(lab):
    lab.start_gateway(recording="file")
    env = dict(os.environ, TERM="xterm")
    r = lab.ssh("alice", "", "-tt", input="echo marker-$((6*7))\nexit 5\n", env=env)
    assert r.returncode == 5, r.stderr + lab.log()
    name = final_event(lab)["recording"]
    header, events = lab.recording(name)
    assert_asciicast_v2(header, events)
    assert header["env"] == {"TERM": "xterm"}
    assert header["title"] == f"alice@{RESOURCE_NAME}"
    assert "marker-42" in lab.recorded_output(name)


def test_scp_legacy_protocol_gets_the_transfer_note_both_ways(lab, tmp_path):
    lab.start_gateway(recording="file")
    data = os.urandom(200000)
    (tmp_path / "up.bin").write_bytes(data)
    target = tmp_path / "on-target.bin"
    r = subprocess.run([*lab.client_args("scp", "-O"), str(tmp_path / "up.bin"),
                        f"alice@127.0.0.1:{target}"], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr + lab.log()
    assert target.read_bytes() == data
    up = final_event(lab)["recording"]
    r = subprocess.run([*lab.client_args("scp", "-O"), f"alice@127.0.0.1:{target}",
                        str(tmp_path / "back.bin")], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr + lab.log()
    assert (tmp_path / "back.bin").read_bytes() == data
    down = final_event(lab, 2)["recording"]

    def counts(name):
        out = lab.recorded_output(name)
        m = re.search(r"\[corvane: file transfer ended, (\d+) bytes from the member, (\d+) bytes "
                      r"to the member\]\r\n$", out)
        assert m, out
        return int(m.group(1)), int(m.group(2))

    from_member, to_member = counts(up)
    assert from_member > len(data) and to_member < 100
    from_member, to_member = counts(down)
    assert to_member > len(data) and from_member < 100
    assert lab.recording(up)[0]["title"].startswith(f"alice@{RESOURCE_NAME} $ scp ")


def test_sftp_put_get_and_rm_are_noted(lab, tmp_path):
    lab.start_gateway(recording="file")
    data = os.urandom(150000)
    (tmp_path / "local.bin").write_bytes(data)
    remote = tmp_path / "remote.bin"
    batch = tmp_path / "batch"
    batch.write_text(f"put {tmp_path / 'local.bin'} {remote}\n"
                     f"get {remote} {tmp_path / 'back.bin'}\n"
                     f"rm {remote}\n")
    r = subprocess.run([*lab.client_args("sftp", "-b", str(batch)), "alice@127.0.0.1"],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr + lab.log()
    assert (tmp_path / "back.bin").read_bytes() == data and not remote.exists()
    name = final_event(lab)["recording"]
    header, events = lab.recording(name)
    assert_asciicast_v2(header, events)
    assert header["title"] == f"alice@{RESOURCE_NAME} $ sftp (subsystem)"
    out = lab.recorded_output(name)
    assert f'[sftp] upload "{remote}", {len(data)} bytes\r\n' in out, out
    assert f'[sftp] download "{remote}", {len(data)} bytes\r\n' in out, out
    assert f'[sftp] remove "{remote}"\r\n' in out, out
    # The SFTP packets themselves are not in the recording.
    assert len(out) < 2000


def test_unrecordable_subsystem_is_refused(lab):
    lab.start_gateway(recording="file")
    r = lab.ssh("alice", "foo", "-s")
    assert r.returncode == 1, r.stderr
    assert ('Corvane: the gateway can\'t record the "foo" subsystem, so it doesn\'t run it.'
            in r.stderr), r.stderr
    assert lab.wait_log("msg=pam.channel.refused")
    assert "reason=subsystem_not_recordable" in lab.log()
    final_event(lab)
    assert recordings(lab) == []


def test_member_sending_garbage_as_sftp_is_stopped(lab):
    lab.start_gateway(recording="file")
    r = lab.ssh("alice", "sftp", "-s", input="echo pwned > /tmp/x\n" * 100)
    assert r.returncode == 1, r.stderr
    assert ("Corvane: the gateway couldn't read this SFTP session as SFTP, so it doesn't run it."
            in r.stderr or
            "Corvane: the gateway couldn't read this channel as SFTP, so it closed it." in r.stderr), \
        r.stderr
    assert "pwned" not in lab.sshd_log()
    final_event(lab)


def test_budget_running_out_closes_the_channel_with_the_note(lab):
    lab.start_gateway(recording="file", max_bytes=1 << 20)
    r = lab.ssh("alice", "head -c 2097152 /dev/zero | tr '\\0' a; echo; echo after")
    assert r.returncode == 1, r.stderr + lab.log()
    assert ("Corvane: this SSH connection reached its recording limit, so the gateway closed "
            "this channel. Open a new connection to continue.") in r.stderr
    assert "after" not in r.stdout and len(r.stdout) < (1 << 21)
    name = final_event(lab)["recording"]
    out = lab.recorded_output(name)
    assert out.endswith("[corvane: recording stopped at the session size limit, the gateway "
                        "closed the channel]\r\n")
    assert lab.wait_log("msg=pam.channel.recording_stopped")


def test_recording_off_lets_any_subsystem_through(lab):
    lab.start_gateway(recording="off")
    r = lab.ssh("alice", "foo", "-s")
    # Forwarded: the target itself refuses the unknown subsystem.
    assert "Corvane:" not in r.stderr
    assert r.returncode != 0
    final_event(lab)
    assert not (lab.dir / "state" / "recordings").exists() or recordings(lab) == []
