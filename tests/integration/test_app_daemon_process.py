"""The app keeps the real corvane-sdwan running: `corvane --headless --dump-state` with no daemon
starts it as its child on the app's socket and follows it; a killed child is started again and
reaped; a child that fails at start is restarted 1 s, then 2 s of the app's virtual time later;
the child's output lands in corvane-sdwan.log and in the app's log at the daemon's levels; a
socket path too long for a socket address is refused without touching anything; and
`open-log-folder` writes Corvane.log and hands the folder to the desktop's opener."""

import json
import os
import pathlib
import shutil
import socket
import stat
import subprocess
import tempfile
import threading

import pytest

from appdriver import offline_endpoints
from wgnet import BIN, wait_for

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="the daemon's socket checks need root")

APP = BIN / "corvane"
SOCKET_REL = ".local/share/net.corvane.Corvane/daemon.sock"


class App:
    """corvane --headless --dump-state in a home of its own; state lines and standard error
    kept as they come."""

    def __init__(self, home, extra_env=None, args=()):
        self.home = pathlib.Path(home)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("CORVANE_", "XDG_", "DBUS_"))}
        # An xdg-open of the test's own records what the app hands to the desktop.
        self.bin = self.home / "fake-bin"
        self.bin.mkdir(exist_ok=True)
        self.opened = self.home / "opened"
        opener = self.bin / "xdg-open"
        opener.write_text(f'#!/bin/sh\nprintf "%s\\n" "$#:$1" >> {self.opened}\n')
        opener.chmod(0o755)
        env.update({"HOME": str(self.home), "PATH": f"{self.bin}:{env.get('PATH', '/usr/bin:/bin')}",
                    "CORVANE_DEBUG": "1",
                    # No system bus: nothing of the machine's is watched.
                    "DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={self.home}/no-bus",
                    # The daemon child inherits this: no STUN servers beyond the machine.
                    "CORVANE_STUN_SERVERS": ""})
        env.update(extra_env or {})
        # No tunnel host of the machine's is asked anything: this socket is nobody's.
        self.proc = subprocess.Popen([str(APP), "--headless", "--dump-state",
                                      "--extension-control", str(self.home / "no-host.sock"),
                                      "--endpoints", offline_endpoints(self.home),
                                      *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, bufsize=1, env=env,
                                     errors="replace", cwd=self.home)
        self.lock = threading.Lock()
        self.states = []
        self.answers = []
        self.errors = []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_errors, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                if line.startswith('{"t":'):
                    self.states.append(json.loads(line)["state"])
                else:
                    self.answers.append(line.rstrip("\n"))

    def _read_errors(self):
        for line in self.proc.stderr:
            with self.lock:
                self.errors.append(line.rstrip("\n"))

    def latest(self):
        with self.lock:
            return self.states[-1] if self.states else None

    def log(self, needle=""):
        with self.lock:
            return [l for l in self.errors if needle in l]

    def wait_log(self, needle, what=None, count=1, timeout=30):
        return wait_for(lambda: len(self.log(needle)) >= count and self.log(needle),
                        timeout=timeout, what=what or needle)

    def wait_state(self, pred, what, timeout=30):
        return wait_for(lambda: (s := self.latest()) is not None and pred(s) and s,
                        timeout=timeout, what=what)

    def command(self, line, timeout=30):
        with self.lock:
            mark = len(self.answers)
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        wait_for(lambda: len(self.answers) > mark, timeout=timeout, what=f"answer to {line}")
        with self.lock:
            return self.answers[mark]

    def children(self):
        path = f"/proc/{self.proc.pid}/task/{self.proc.pid}/children"
        with open(path) as f:
            return [int(p) for p in f.read().split()]

    def close(self):
        self.proc.stdin.close()
        try:
            status = self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("corvane did not end with its input")
        assert status == 0, "\n".join(self.errors)


def started_pids(app):
    return [int(l.split("pid=")[1].split()[0]) for l in app.log("msg=daemon_process.started ")]


def gone(pid):
    """No such process, and no zombie left of it."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[1].split()[0] == "X"
    except FileNotFoundError:
        return True


def environ(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        return sorted(f.read().split(b"\0")[:-1])


def cmdline(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return [a.decode() for a in f.read().split(b"\0")[:-1]]


@pytest.fixture
def home():
    # A socket path must fit in 108 bytes: a short home.
    path = tempfile.mkdtemp(prefix="cvh", dir="/tmp")
    yield pathlib.Path(path)
    shutil.rmtree(path, ignore_errors=True)


def test_app_launches_supervises_and_logs_the_daemon(home):
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen()
    # The child inherits the app's environment: a proxy port that is taken gives a warning
    # among its start-up lines.
    app = App(home, {"CORVANE_HTTP_PROXY": f"127.0.0.1:{busy.getsockname()[1]}"})
    pids = []
    try:
        app.wait_state(lambda s: s["daemon"] == "running", what="the app's child answering")
        pids = started_pids(app)
        assert len(pids) == 1, app.log()
        first = pids[0]
        assert app.children() == [first]
        assert cmdline(first) == [str((BIN / "corvane-sdwan").resolve()), "-socket", str(home / SOCKET_REL),
                                  "-exit-with-parent"]
        # The app's own environment and working folder, nothing added or removed.
        assert environ(first) == environ(app.proc.pid)
        assert os.readlink(f"/proc/{first}/cwd") == str(home)

        # Its lines in the daemon log, private; its warning at error level in the app's log.
        logs = home / ".local/state/corvane/logs"
        daemon_log = logs / "corvane-sdwan.log"
        wait_for(lambda: daemon_log.exists() and "msg=daemon.started" in daemon_log.read_text(),
                 what="daemon.started in corvane-sdwan.log")
        assert stat.S_IMODE(daemon_log.stat().st_mode) == 0o600
        assert stat.S_IMODE(logs.stat().st_mode) == 0o700
        warn = app.wait_log("msg=proxy.listen_failed", what="the daemon's warning")[0]
        assert " level=ERROR category=Daemon msg=daemon.output line=" in warn, warn
        assert "level=WARN" in warn, warn
        assert app.log("category=Daemon msg=daemon.output line=\"time=")[0].startswith("time=")

        # Killed: reaped, started again, and the event stream back on the new child.
        mark = len(app.states)
        os.kill(first, 9)
        app.wait_log("msg=daemon_process.stopped reason=unexpected_exit exit_status=9 "
                     "action=restart")
        app.wait_log("msg=daemon_process.started ", count=2, what="a second child")
        pids = started_pids(app)
        assert pids[1] != first
        wait_for(lambda: gone(first), what="the killed child reaped")
        wait_for(lambda: any(s["daemon"] != "running" for s in app.states[mark:]) and
                 app.latest()["daemon"] == "running", timeout=45, what="the stream on the new child")
        assert app.children() == [pids[1]]
        assert app.log("daemon_process.launch.retrying delay_s=1.000000")

        # The log folder: a fresh export of the app's own lines, then the folder to the opener.
        assert app.command("open-log-folder") == "ok"
        export = logs / "Corvane.log"
        text = export.read_text()
        assert stat.S_IMODE(export.stat().st_mode) == 0o600
        assert "[DaemonProcess] error daemon_process.stopped reason=unexpected_exit" in text, text
        assert "[Daemon]" not in text, text
        # The opener runs on its own: its record appears once it has.
        wait_for(lambda: app.opened.exists() and app.opened.read_text().endswith("\n"),
                 what="the opener's record")
        assert app.opened.read_text() == f"1:{logs}\n"
    finally:
        app.close()
        busy.close()
    # Its child ends with it.
    for pid in pids:
        wait_for(lambda: gone(pid), what=f"child {pid} ended")


def test_a_socket_path_too_long_is_refused_untouched(home):
    # <home>/<padding>/.local/share/net.corvane.Corvane/daemon.sock is 120 bytes.
    pad = 120 - len(str(home)) - 2 - len(SOCKET_REL)
    deep = home / ("h" * pad)
    sock = deep / SOCKET_REL
    assert len(str(sock)) == 120
    sock.parent.mkdir(parents=True)
    sock.write_text("placed by the test")
    app = App(deep)
    try:
        line = app.wait_log("msg=daemon_process.launch.skipped reason=socket_path_too_long")[0]
        assert " level=ERROR " in line, line
        app.wait_state(lambda s: s["daemonReachableForDisplay"] is False,
                       what="the daemon shown unreachable")
        assert app.children() == []
        assert not app.log("daemon_process.started")
        assert sock.read_text() == "placed by the test"
    finally:
        app.close()


def test_a_child_that_fails_at_start_is_restarted_with_its_error_logged(home):
    # The daemon refuses its settings at start: an error line, exit status 2, again and again.
    # On the app's virtual clock each restart waits for "advance": 1 s, then 2 s.
    app = App(home, {"CORVANE_TUN": "sideways"}, ["--virtual-clock"])
    try:
        line = app.wait_log("msg=network_config.invalid")[0]
        assert " level=ERROR category=Daemon msg=daemon.output " in line, line
        app.wait_log("msg=daemon_process.stopped reason=unexpected_exit exit_status=2 "
                     "action=restart")
        app.wait_log("daemon_process.launch.retrying delay_s=1.000000")
        assert app.command("advance 999ms") == "ok"
        assert len(started_pids(app)) == 1, app.log()
        assert app.command("advance 1ms") == "ok"
        app.wait_log("msg=daemon_process.started ", count=2, what="the restart after 1 s")
        app.wait_log("daemon_process.launch.retrying delay_s=2.000000")
        assert app.command("advance 1999ms") == "ok"
        assert len(started_pids(app)) == 2, app.log()
        assert app.command("advance 1ms") == "ok"
        app.wait_log("msg=daemon_process.started ", count=3, what="the restart after 2 s more")
        app.wait_log("daemon_process.launch.retrying delay_s=4.000000")
        assert len(app.log("msg=network_config.invalid")) == 3
    finally:
        app.close()
