"""corvane-sdwan in daemon mode, the program a user runs: its socket and folder, the local API,
the ordered shutdown on SIGTERM, a second daemon taking the socket over, the parent watch,
enrolment from the environment against the control-plane double (retries, the key wiped from
the environment, the network brought up and restored at the next start), a busy proxy port,
and in tunnel mode the control plane reached outside the tunnel although a route into the
tunnel covers its address."""

import ctypes
import datetime
import json
import os
import pathlib
import re
import signal
import socket
import stat
import subprocess
import sys
import threading
import time

import pytest

from wgnet import BIN, wait_for, wait_until

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "testing" / "controlplane"))
from server import ControlPlane  # noqa: E402

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root for network namespaces")

CP_SERVER = pathlib.Path(__file__).resolve().parents[2] / "testing" / "controlplane" / "server.py"
DNS_SERVER = pathlib.Path(__file__).resolve().parents[2] / "testing" / "dns" / "dns_server.py"
SDWAN = BIN / "corvane-sdwan"
AUTH_KEY = "ck_test_5e3b0d2a9c41f7e6"


def clean_env(extra=None, home=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
    # Nothing beyond the test's own namespaces: no built-in STUN servers.
    env["CORVANE_STUN_SERVERS"] = ""
    if home is not None:
        env["HOME"] = str(home)
    env.update(extra or {})
    return env


class Daemon:
    """corvane-sdwan with its socket in dir/s; the log on standard error goes to a file."""

    def __init__(self, dir, *flags, env=None, ns=None, lab=None, tag="d", sock=None, binary=None,
                 stdout_path=None, prefix=()):
        self.dir = pathlib.Path(dir)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.sock = sock or str(self.dir / "s" / "d.sock")
        self.state_dir = pathlib.Path(self.sock).parent / "managed"
        self.log_path = self.dir / f"{tag}.log"
        # prefix: a program that runs it, such as setpriv to run it as another user.
        cmd = [*prefix, binary or SDWAN, "-socket", self.sock, "-network-config",
               self.dir / "network-config.json", *flags]
        self.stdout_path = stdout_path
        out = open(stdout_path, "wb") if stdout_path else subprocess.DEVNULL
        with open(self.log_path, "wb") as log:
            kw = dict(stdout=out, stderr=log, env=clean_env(env, home=self.dir))
            if ns is not None:
                self.proc = lab.popen(ns, cmd, **kw)
            else:
                self.proc = subprocess.Popen([str(c) for c in cmd], **kw)
        if stdout_path:
            out.close()
        self.ns = ns

    def log(self):
        return self.log_path.read_text(errors="replace")

    def events(self, event):
        return [l for l in self.log().splitlines() if f" msg={event} " in l + " "]

    def wait_event(self, event, timeout=30, count=1):
        def seen():
            if self.proc.poll() is not None and len(self.events(event)) < count:
                raise AssertionError(f"daemon exited ({self.proc.returncode}):\n{self.log()}")
            return len(self.events(event)) >= count
        got = wait_until(seen, timeout, interval=0.05)
        assert got, f"no {event} (x{count}) within {timeout}s:\n{self.log()}"
        return self.events(event)

    def wait_serving(self):
        self.wait_event("daemon.started")

    def curl(self, method, path, body=None, timeout=30):
        args = ["curl", "-s", "--max-time", str(timeout), "--unix-socket", self.sock, "-X", method,
                "-w", "\n%{http_code}"]
        if body is not None:
            args += ["--data-binary", json.dumps(body)]
        if self.ns is not None:
            args = ["ip", "netns", "exec", self.ns.name] + args
        return subprocess.run(args + [f"http://x{path}"], capture_output=True, text=True,
                              timeout=timeout + 10)

    def api(self, method, path, body=None):
        """(status, decoded JSON body)."""
        r = self.curl(method, path, body)
        text, _, code = r.stdout.rpartition("\n")
        return int(code or 0), (json.loads(text) if text.strip() else None)

    def terminate(self, timeout=30, times=1):
        for _ in range(times):
            self.proc.send_signal(signal.SIGTERM)
        return self.wait_exit(timeout, "SIGTERM")

    def wait_exit(self, timeout, after):
        """The exit status; on no exit within timeout, every thread's stack goes in the
        failure before the process is killed."""
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            stacks = thread_stacks(self.proc.pid)
            self.proc.kill()
            self.proc.wait()
            raise AssertionError(f"no exit within {timeout}s of {after}:\n{self.log()}\n"
                                 f"threads:\n{stacks}")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def thread_stacks(pid):
    """Every thread's backtrace of a running process, from gdb where it is installed."""
    try:
        r = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt"],
                           capture_output=True, text=True, timeout=60)
        return r.stdout[-60000:] + r.stderr[-2000:]
    except (OSError, subprocess.TimeoutExpired) as e:
        return f"(no backtrace: {e})"


@pytest.fixture
def daemons():
    started = []
    yield started
    for d in started:
        d.kill()


def event_index(lines, event):
    for i, l in enumerate(lines):
        if f" msg={event} " in l + " " or l.endswith(f" msg={event}"):
            return i
    return -1


COMPLETED = re.compile(r"msg=daemon\.shutdown\.completed total=(\S+) disconnect=(\S+) "
                       r"engine=(\S+) sysdns=(\S+)$")


def test_serves_the_socket_and_shuts_down_in_order(daemons, tmp_path):
    d = Daemon(tmp_path, "-tun", "off")
    daemons.append(d)
    d.wait_serving()
    # No account and no key: the daemon waits for an enrolment through the API.
    assert "reason=no_managed_state" in d.events("managed.enroll.deferred")[0]
    assert "reason=no_auth_key" in d.events("managed.auto_enroll.skipped")[0]
    assert d.api("GET", "/v1/health") == (200, {"status": "ok"})
    status, state = d.api("GET", "/v1/state")
    assert status == 200 and state["daemon"] == "running", state
    folder = pathlib.Path(d.sock).parent
    assert stat.S_IMODE(folder.stat().st_mode) == 0o700
    assert stat.S_ISSOCK(os.stat(d.sock).st_mode)
    assert stat.S_IMODE(os.stat(d.sock).st_mode) == 0o600
    assert stat.S_ISSOCK((folder / "flow_id.sock").stat().st_mode)
    # A user-space daemon runs its own engine: no tunnel host can hand it a second one.
    assert not (folder / "ext_ctrl.sock").exists()
    assert "reason=userspace" in d.events("tunnel.packet_proxy.skipped")[0]
    # An event stream open at shutdown ends with it.
    events = subprocess.Popen(["curl", "-sN", "--max-time", "60", "--unix-socket", d.sock,
                               "http://x/v1/events"], stdout=subprocess.PIPE, text=True)
    try:
        first = events.stdout.readline()
        assert first, "the event stream sent nothing"
        assert d.terminate() == 0, d.log()
        assert events.wait(timeout=20) == 0
    finally:
        if events.poll() is None:
            events.kill()
        events.wait()
    lines = d.log().splitlines()
    started, completed = event_index(lines, "daemon.shutdown.started"), event_index(
        lines, "daemon.shutdown.completed")
    assert 0 <= started < completed, d.log()
    m = COMPLETED.search(lines[completed])
    assert m, lines[completed]
    for value in m.groups():
        assert re.fullmatch(r"(\d+(\.\d+)?(ms|s)|0s|\d+m\d+(\.\d+)?s)", value), value
    # The socket file stays for the next start to replace.
    assert stat.S_ISSOCK(os.stat(d.sock).st_mode)


def test_second_daemon_takes_the_socket_over(daemons, tmp_path):
    first = Daemon(tmp_path / "a", "-tun", "off", sock=str(tmp_path / "s" / "d.sock"))
    daemons.append(first)
    first.wait_serving()
    second = Daemon(tmp_path / "b", "-tun", "off", sock=first.sock)
    daemons.append(second)
    second.wait_serving()
    assert second.api("GET", "/v1/health")[0] == 200
    # The socket at the path is the second daemon's: once it is gone nobody answers there,
    # although the first keeps running.
    # A second signal during shutdown does not cut it short.
    assert second.terminate(times=2) == 0, second.log()
    assert second.events("daemon.shutdown.completed"), second.log()
    assert first.proc.poll() is None
    r = first.curl("GET", "/v1/health", timeout=5)
    assert r.returncode != 0 and not r.stdout.startswith("{"), r.stdout
    assert first.terminate() == 0, first.log()


PR_SET_CHILD_SUBREAPER = 36


def test_exit_with_parent(tmp_path):
    log = tmp_path / "d.log"
    pidfile = tmp_path / "d.pid"
    libc = ctypes.CDLL(None, use_errno=True)
    # The orphaned daemon is handed to this process, which can then read its exit status.
    assert libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
    pid = None
    try:
        subprocess.run(["/bin/sh", "-c",
                        f'"$0" -socket {tmp_path}/s/d.sock -network-config {tmp_path}/nc.json '
                        f'-tun off -exit-with-parent 2>{log} & echo $! > {pidfile}; sleep 2',
                        str(SDWAN)], check=True, timeout=20, env=clean_env(home=tmp_path))
        shell_gone = time.monotonic()
        pid = int(pidfile.read_text())
        deadline = time.monotonic() + 20
        status = None
        while time.monotonic() < deadline:
            done, st = os.waitpid(pid, os.WNOHANG)
            if done:
                status = st
                break
            time.sleep(0.05)
        assert status is not None, f"daemon outlived its parent:\n{log.read_text()}"
        took = time.monotonic() - shell_gone
        assert os.waitstatus_to_exitcode(status) == 0, log.read_text()
        assert took < 10, took
        text = log.read_text()
        assert re.search(r"level=WARN msg=daemon\.parent\.stopped action=shutdown$", text, re.M), text
        assert "msg=daemon.shutdown.completed" in text, text
    finally:
        libc.prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)
        if pid is not None:
            try:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass


def test_busy_proxy_port_ends_user_space_mode_only(daemons, tmp_path):
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen()
    port = busy.getsockname()[1]
    try:
        d = Daemon(tmp_path / "u", "-tun", "off", "-http-proxy", f"127.0.0.1:{port}")
        daemons.append(d)
        assert d.proc.wait(timeout=30) == 1, d.log()
        lines = d.events("proxy.listen_failed")
        assert lines and "level=ERROR" in lines[0] and "action=exit" in lines[0], d.log()
        assert "msg=daemon.started" not in d.log()
        # In tunnel mode the proxies are extras: a warning, and the daemon serves.
        t = Daemon(tmp_path / "t", "-http-proxy", f"127.0.0.1:{port}")
        daemons.append(t)
        t.wait_serving()
        lines = t.events("proxy.listen_failed")
        assert lines and "level=WARN" in lines[0] and "action=continue" in lines[0], t.log()
        assert t.terminate() == 0, t.log()
    finally:
        busy.close()


@pytest.fixture
def plane(tmp_path):
    cp = ControlPlane(str(tmp_path / "cp"), tls=False).start()
    yield cp
    cp.stop()


def environ_of(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        return f.read()


def test_enrolment_retries_and_the_key_leaves_the_environment(daemons, tmp_path, plane):
    plane.respond({"method": "POST", "path": "/api/v1/device-agent/register", "status": 503,
                   "body": {"code": "unavailable", "message": "try later"}, "for": 120})
    d = Daemon(tmp_path, "-tun", "off", env={
        "CORVANE_AUTH_KEY": AUTH_KEY, "CORVANE_LOGIN_SERVER": plane.url + "/",
        "CORVANE_INSECURE_HTTP": "1", "CORVANE_HOSTNAME": "box-1", "CORVANE_LABEL_Team": "core"})
    daemons.append(d)
    started = d.wait_event("managed.auto_enroll.started")
    assert f"controlplane={plane.url}" in started[0], started
    retries = d.wait_event("managed.auto_enroll.retrying", count=3, timeout=60)
    assert [re.search(r"next_retry=(\S+)", l).group(1) for l in retries[:3]] == ["2s", "4s", "8s"]
    assert all("level=WARN" in l for l in retries)
    # Posture is collected at every attempt: each failure (no console user here) is said once.
    posture = [l.split(" ", 1)[1] for l in d.events("posture.probe_failed")]
    assert posture and len(posture) == len(set(posture)), posture
    env = environ_of(d.proc.pid)
    assert b"CORVANE_AUTH_KEY" not in env
    assert AUTH_KEY.encode() not in env
    assert AUTH_KEY not in d.log()
    registers = [r for r in plane.requests() if r["path"] == "/api/v1/device-agent/register"]
    assert len(registers) >= 3
    assert registers[0]["headers"]["authorization"] == f"Bearer {AUTH_KEY}"
    assert registers[0]["json"]["name"] == "box-1"
    assert registers[0]["json"]["labels"] == {"team": "core"}
    assert d.events("managed.labels.applied")
    assert d.terminate() == 0, d.log()
    assert not (d.state_dir / "state.json").exists()


def test_rejected_key_stops_with_a_hint(daemons, tmp_path, plane):
    plane.respond({"method": "POST", "path": "/api/v1/device-agent/register", "status": 401,
                   "body": {"code": "unauthorized", "message": "bad key"}})
    d = Daemon(tmp_path, "-tun", "off", env={
        "CORVANE_AUTH_KEY": AUTH_KEY, "CORVANE_LOGIN_SERVER": plane.url,
        "CORVANE_INSECURE_HTTP": "1"})
    daemons.append(d)
    line = d.wait_event("managed.auto_enroll.rejected")[0]
    assert "level=ERROR" in line and "action=stop" in line
    assert "check CORVANE_AUTH_KEY" in line
    assert not d.events("managed.auto_enroll.retrying")
    assert d.api("GET", "/v1/health")[0] == 200
    assert d.terminate() == 0, d.log()


def start_plane_in(lab, ns, workdir, listen, *flags):
    """The control-plane double as a program in ns; returns (process, its URL)."""
    proc = lab.popen(ns, ["/usr/bin/python3", CP_SERVER, "--dir", workdir, "--plain",
                          "--listen", listen, "--control", "127.0.0.1:0", *flags],
                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    info = json.loads(proc.stdout.readline())
    proc.control = info["control"]
    return proc, info["url"]


def test_daemon_mode_reads_the_state_folder_it_is_given(lab, daemons, tmp_path):
    """-managed-state names the folder of state.json in daemon mode as in the other modes."""
    ns = lab.netns("u")
    folder = tmp_path / "given"
    folder.mkdir(mode=0o700)
    state = folder / "state.json"
    state.write_text(json.dumps({"controlplane_url": "http://127.0.0.1:9", "device_id": "dev-given",
                                 "private_key": "k"}))
    state.chmod(0o600)
    d = Daemon(tmp_path / "d", "-tun", "off", "-managed-state", folder, ns=ns, lab=lab)
    daemons.append(d)
    assert "device_id=dev-given" in d.wait_event("managed.state.restored")[0]
    assert not d.events("managed.enroll.deferred")
    assert d.terminate() == 0, d.log()


def test_enrolled_network_comes_up_and_is_restored_at_the_next_start(lab, daemons, tmp_path):
    ns = lab.netns("u")
    _, url = start_plane_in(lab, ns, tmp_path / "cp", "127.0.0.1:0")
    env = {"CORVANE_AUTH_KEY": AUTH_KEY, "CORVANE_LOGIN_SERVER": url, "CORVANE_INSECURE_HTTP": "1"}
    d = Daemon(tmp_path / "d", "-tun", "off", env=env, ns=ns, lab=lab)
    daemons.append(d)
    d.wait_event("managed.auto_enroll.succeeded")
    state = json.loads((d.state_dir / "state.json").read_text())
    assert state["device_id"] and state["private_key"], state
    assert stat.S_IMODE((d.state_dir / "state.json").stat().st_mode) == 0o600
    # Up after enrolment in user-space mode: the wish to be up is remembered.
    wait_for(lambda: (d.state_dir / "desired_up").exists(), what="desired_up after enrolment")
    assert d.api("POST", "/v1/up")[0] == 200
    wait_for(lambda: d.api("GET", "/v1/state")[1]["connection"]["status"] == "connected",
             what="connected")
    assert "tun_owner=userspace" in d.wait_event("tunnel.dataplane.started")[0]
    assert d.terminate() == 0, d.log()

    # With a stored account a key in the environment is taken out of it and otherwise ignored.
    again = Daemon(tmp_path / "d", "-tun", "off", env=env, ns=ns, lab=lab, tag="d2", sock=d.sock)
    daemons.append(again)
    restored = again.wait_event("engine.desired_up.restored")[0]
    assert "trigger=boot" in restored and f"device_id={state['device_id']}" in restored
    assert again.events("managed.state.restored")
    assert again.events("managed.auto_enroll.started") == []
    assert b"CORVANE_AUTH_KEY" not in environ_of(again.proc.pid)
    assert again.api("POST", "/v1/down")[0] == 200
    assert not (again.state_dir / "desired_up").exists()
    assert again.terminate() == 0, again.log()


MARK = "0x63760000/0xffff0000"
ROUTE_TABLE = "25462"


def test_tunnel_mode_reaches_the_control_plane_outside_the_tunnel(lab, daemons, tmp_path, request):
    a, c = lab.netns("a"), lab.netns("c")
    lab.link(a, "10.77.0.2/24", c, "10.77.0.1/24")
    _, url = start_plane_in(lab, c, tmp_path / "cp", "10.77.0.1:0")
    # The control plane by name, through a's resolver in c: the name lookup must leave outside
    # the tunnel too.
    dns = lab.popen(c, ["/usr/bin/python3", DNS_SERVER, "--listen", "10.77.0.1:53", "--a",
                        "cp.corvane.test=10.77.0.1"], stdin=subprocess.PIPE,
                    stdout=subprocess.PIPE, text=True)
    assert dns.stdout.readline().startswith("listening"), "dns double did not start"
    netns_etc = pathlib.Path("/etc/netns") / a.name
    netns_etc.mkdir(parents=True)
    request.addfinalizer(lambda: subprocess.run(["rm", "-rf", str(netns_etc)]))
    (netns_etc / "resolv.conf").write_text("nameserver 10.77.0.1\n")
    url = url.replace("10.77.0.1", "cp.corvane.test")
    # The tunnel host's stand-in: a TUN whose packets go to the daemon's packet proxy, and the
    # policy routing the tunnel installs, with a route into the tunnel that covers the control
    # plane's address.
    sock = str(tmp_path / "d" / "s" / "d.sock")
    a.ip("tuntap", "add", "dev", "tun0", "mode", "tun")
    a.ip("addr", "add", "100.64.0.2/10", "dev", "tun0")
    a.ip("link", "set", "tun0", "up")
    a.ip("rule", "add", "not", "fwmark", MARK, "lookup", ROUTE_TABLE, "pref", "5262")
    a.ip("route", "add", "10.77.0.1/32", "dev", "tun0", "table", ROUTE_TABLE)
    # Unmarked traffic to the control plane and its name server goes into the tunnel, where
    # nothing answers.
    r = subprocess.run(["ip", "netns", "exec", a.name, "curl", "-s", "--max-time", "3",
                        "--resolve", f"cp.corvane.test:{url.rsplit(':', 1)[1]}:10.77.0.1",
                        url + "/control"], capture_output=True, timeout=20)
    assert r.returncode != 0
    r = subprocess.run(["ip", "netns", "exec", a.name, "dig", "+time=1", "+tries=1",
                        "@10.77.0.1", "cp.corvane.test"], capture_output=True, timeout=20)
    assert b"10.77.0.1" not in r.stdout.split(b"ANSWER SECTION")[-1] or r.returncode != 0

    d = Daemon(tmp_path / "d", env={"CORVANE_AUTH_KEY": AUTH_KEY, "CORVANE_LOGIN_SERVER": url,
                                    "CORVANE_INSECURE_HTTP": "1"}, ns=a, lab=lab, sock=sock)
    daemons.append(d)
    d.wait_event("managed.auto_enroll.succeeded")
    line = d.wait_event("managed.orchestration.started")[0]
    assert "vpn=100.64.0.2" in line, line
    # Tunnel mode brings nothing up after enrolment: the tunnel host hands the channel over.
    assert not (d.state_dir / "desired_up").exists()
    assert d.api("POST", "/v1/up")[0] == 501

    events = subprocess.Popen(["ip", "netns", "exec", a.name, "curl", "-sN", "--max-time", "60",
                               "--unix-socket", sock, "http://x/v1/events"],
                              stdout=subprocess.PIPE, text=True)
    try:
        ext = lab.popen(a, [BIN / "ext_double", "--ctrl", str(pathlib.Path(sock).parent /
                                                             "ext_ctrl.sock"), "--tun", "tun0"],
                        stdout=subprocess.PIPE, text=True)
        seen = []

        def read_events():
            kind = None
            for line in events.stdout:
                seen.append(line)
                if line.startswith("event: "):
                    kind = line[7:].strip()
                elif kind == "connection_state" and '"status":"connected"' in line:
                    seen.append("CONNECTED")
                    return

        reader = threading.Thread(target=read_events, daemon=True)
        reader.start()
        reader.join(30)
        assert "CONNECTED" in seen, "".join(seen) + d.log()
        assert ext.stdout.readline().strip().startswith("tun"), "ext_double did not start"
    finally:
        events.kill()
        events.wait()
    status, state = d.api("GET", "/v1/state")
    assert state["connection"]["status"] == "connected", state
    assert d.terminate() == 0, d.log()


def test_systemd_unit_verifies(tmp_path):
    unit = pathlib.Path(__file__).resolve().parents[2] / "dist" / "corvane-sdwan.service"
    text = unit.read_text()
    assert "-exit-with-parent" not in text.split("ExecStart=", 1)[1].splitlines()[0]
    assert "Restart=on-failure" in text and "RuntimeDirectory=corvane" in text
    # The unit as installed names /usr/local/bin; verify it against the program just built.
    copy = tmp_path / "corvane-sdwan.service"
    copy.write_text(text.replace("/usr/local/bin/corvane-sdwan", str(SDWAN)))
    r = subprocess.run(["systemd-analyze", "verify", str(copy)], capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0 and r.stderr.strip() == "", r.stderr


def unit_command(name):
    """The ExecStart flags of a shipped unit as a dictionary, and the unit's User (root when
    unset)."""
    text = (pathlib.Path(__file__).resolve().parents[2] / "dist" / name).read_text()
    words = text.split("ExecStart=", 1)[1].splitlines()[0].split()[1:]
    assert len(words) % 2 == 0 and all(w.startswith("-") for w in words[::2]), words
    user = re.search(r"^User=(\S+)", text, re.M)
    return dict(zip(words[::2], words[1::2])), user.group(1) if user else "root"


def test_shipped_units_reach_each_other(tmp_path):
    """The tunnel host's unit dials ext_ctrl.sock where the daemon's unit serves it (the folder
    of its socket) and trusts the user that daemon runs as."""
    daemon, daemon_user = unit_command("corvane-sdwan.service")
    host, _ = unit_command("corvane-extension.service")
    assert pathlib.Path(host["-shared-dir"]) == pathlib.Path(daemon["-socket"]).parent
    assert host["-console-user"] == daemon_user
    unit = pathlib.Path(__file__).resolve().parents[2] / "dist" / "corvane-extension.service"
    copy = tmp_path / "corvane-extension.service"
    copy.write_text(unit.read_text().replace("/usr/local/bin/corvane-extension",
                                             str(BIN / "corvane-extension")))
    r = subprocess.run(["systemd-analyze", "verify", str(copy)], capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0 and r.stderr.strip() == "", r.stderr


# Two daemons in two namespaces joined by a veth, enrolled through CORVANE_AUTH_KEY against the
# control-plane double in mesh mode (in a's namespace), which hands each the other as a peer.

def device_rows(d):
    status, body = d.api("GET", "/v1/devices")
    assert status == 200, body
    return body["devices"] if isinstance(body, dict) else body


def sees_online(d, hostname):
    return any(r["hostname"] == hostname and r["isOnline"] and not r["isLocalDevice"]
               for r in device_rows(d))


def mesh_pair(lab, tmp_path, daemons, *flags, a_flags=(), b_flags=(), before_b=None,
              plane_flags=(), stdout=False, env=None):
    a, b = lab.netns("a"), lab.netns("b")
    lab.link(a, "10.88.0.1/24", b, "10.88.0.2/24")
    cp, url = start_plane_in(lab, a, tmp_path / "cp", "10.88.0.1:0", "--mesh",
                             "--mesh-route", "box-b=10.200.0.0/24", "--keepalive-interval", "5",
                             *plane_flags)
    a.cp_control = cp.control
    out = []
    for ns, name, extra in ((a, "box-a", a_flags), (b, "box-b", b_flags)):
        d = Daemon(tmp_path / name, *flags, *extra, ns=ns, lab=lab, env={
            "CORVANE_AUTH_KEY": AUTH_KEY, "CORVANE_LOGIN_SERVER": url,
            "CORVANE_INSECURE_HTTP": "1", "CORVANE_HOSTNAME": name, **(env or {})},
            stdout_path=(tmp_path / f"{name}.stdout") if stdout else None)
        daemons.append(d)
        d.ns_obj = ns
        # One after the other, so that a is 100.64.0.2 and b 100.64.0.3.
        d.wait_event("managed.orchestration.started")
        out.append(d)
    return a, b, out[0], out[1]


def test_two_user_space_daemons_reach_each_other_over_the_tunnel(lab, daemons, tmp_path):
    a, b, da, db = mesh_pair(lab, tmp_path, daemons, "-tun", "off",
                             a_flags=("-http-proxy", "127.0.0.1:9999"))
    # A web server in b's namespace on an address only b's subnet route leads to.
    b.ip("addr", "add", "10.200.0.1/32", "dev", "lo")
    site = tmp_path / "site"
    site.mkdir()
    (site / "hello.txt").write_text("hello from b\n")
    lab.popen(b, ["/usr/bin/python3", "-m", "http.server", "--bind", "10.200.0.1", "8080",
                  "--directory", str(site)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for d in (da, db):
        d.wait_event("managed.auto_enroll.succeeded")
    wait_for(lambda: sees_online(da, "box-b") and sees_online(db, "box-a"), timeout=60,
             what="each daemon lists the other online")
    # a's namespace has no route to 10.200.0.0/24: only the tunnel leads there.
    def fetched():
        r = subprocess.run(["ip", "netns", "exec", a.name, "curl", "-s", "--max-time", "5", "-x",
                            "http://127.0.0.1:9999", "http://10.200.0.1:8080/hello.txt"],
                           capture_output=True, text=True, timeout=20)
        return r.stdout == "hello from b\n"
    wait_for(fetched, timeout=60, what="curl through a's proxy to b's web server")
    # Ping through the tunnel: the count is capped at 10; an unknown key is no peer.
    node_b = next(r["nodeID"] for r in device_rows(da) if r["hostname"] == "box-b")
    got, report = da.api("POST", "/v1/ping", {"nodeId": node_b, "count": 25})
    assert got == 200 and report["sent"] == 10, report
    assert 1 <= len(report["rttsMs"]) <= 10, report
    got, reply = da.api("POST", "/v1/ping", {"nodeId": "00" * 32})
    assert (got, reply["code"]) == (404, "unknown_peer"), reply
    for d in (da, db):
        assert d.api("GET", "/v1/state")[1]["connection"]["status"] == "connected"
        assert d.terminate() == 0, d.log()


def calendar_seconds(text):
    """Seconds since the epoch of an RFC 3339 UTC time ("...Z"), the fraction dropped."""
    return datetime.datetime.fromisoformat(re.sub(r"\.\d+", "", text).replace("Z", "+00:00")).timestamp()


def device_requests(ns, d, suffix):
    """The JSON bodies of d's requests to its device route ending in suffix, in order."""
    device_id = json.loads((d.state_dir / "state.json").read_text())["device_id"]
    out = subprocess.run(["ip", "netns", "exec", ns.name, "curl", "-s", "--max-time", "10",
                          ns.cp_control + "/control/requests"],
                         capture_output=True, text=True, timeout=20, check=True).stdout
    path = f"/api/v1/device-agent/devices/{device_id}/{suffix}"
    return [r["json"] for r in json.loads(out)["requests"] if r["path"] == path]


def test_presence_and_the_traffic_report_at_engine_stop(lab, daemons, tmp_path):
    a, b, da, db = mesh_pair(lab, tmp_path, daemons, "-tun", "off",
                             a_flags=("-http-proxy", "127.0.0.1:9999"))
    b.ip("addr", "add", "10.200.0.1/32", "dev", "lo")
    site = tmp_path / "site"
    site.mkdir()
    (site / "blob").write_bytes(b"x" * 50000)
    lab.popen(b, ["/usr/bin/python3", "-m", "http.server", "--bind", "10.200.0.1", "8080",
                  "--directory", str(site)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(lambda: sees_online(da, "box-b"), timeout=60, what="a lists b online")
    # The data plane coming up sends a heartbeat at once, not only at the first tick.
    wait_for(lambda: device_requests(a, da, "heartbeat"), what="a heartbeat while connected")
    assert device_requests(a, da, "disconnect") == []

    def fetched():
        r = subprocess.run(["ip", "netns", "exec", a.name, "curl", "-s", "--max-time", "5", "-x",
                            "http://127.0.0.1:9999", "http://10.200.0.1:8080/blob"],
                           capture_output=True, timeout=20)
        return len(r.stdout) == 50000
    wait_for(fetched, timeout=60, what="a transfer through the tunnel")

    down_at = time.time()
    assert da.api("POST", "/v1/down")[0] == 200
    # The engine's stop flushes the open window at once rather than at the next boundary.
    wait_for(lambda: any(abs(calendar_seconds(r["window_end"]) - down_at) < 10
                         for r in device_requests(a, da, "traffic")),
             timeout=15, what="the traffic report of the stopped engine")
    reports = device_requests(a, da, "traffic")
    assert all(r["schema_version"] == 4 and re.fullmatch(r"[0-9a-f]{32}", r["report_id"])
               and r["window_start"].endswith("Z") for r in reports), reports
    assert sum(r["rx_bytes"] for r in reports) >= 50000, reports
    assert len({r["report_id"] for r in reports}) == len(reports)
    wait_for(lambda: len(device_requests(a, da, "disconnect")) == 1, what="one offline report")
    heartbeats = len(device_requests(a, da, "heartbeat"))
    assert da.api("GET", "/v1/state")[1]["connection"]["status"] != "connected"
    assert len(device_requests(a, da, "heartbeat")) == heartbeats
    for d in (da, db):
        assert d.terminate() == 0, d.log()


def test_two_tunnel_mode_daemons_ping_each_other(lab, daemons, tmp_path):
    a, b, da, db = mesh_pair(lab, tmp_path, daemons)
    streams = []
    for ns, d, addr in ((a, da, "100.64.0.2/10"), (b, db, "100.64.0.3/10")):
        d.wait_event("managed.auto_enroll.succeeded")
        # The tunnel host's stand-in owns the TUN and hands the daemon the packet channel.
        ns.ip("tuntap", "add", "dev", "tun0", "mode", "tun")
        ns.ip("addr", "add", addr, "dev", "tun0")
        ns.ip("link", "set", "tun0", "up")
        events = subprocess.Popen(["ip", "netns", "exec", ns.name, "curl", "-sN", "--max-time",
                                   "90", "--unix-socket", d.sock, "http://x/v1/events"],
                                  stdout=subprocess.PIPE, text=True)
        streams.append(events)
        lab.popen(ns, [BIN / "ext_double", "--ctrl",
                       str(pathlib.Path(d.sock).parent / "ext_ctrl.sock"), "--tun", "tun0"],
                  stdout=subprocess.DEVNULL)
    try:
        for events in streams:
            kind, connected = None, False
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                line = events.stdout.readline()
                if not line:
                    break
                if line.startswith("event: "):
                    kind = line[7:].strip()
                elif kind == "connection_state" and '"status":"connected"' in line:
                    connected = True
                    break
            assert connected, da.log() + db.log()
    finally:
        for events in streams:
            events.kill()
            events.wait()
    assert lab.ping(a, "100.64.0.3", timeout=60), da.log() + db.log()
    assert lab.ping(b, "100.64.0.2", timeout=20)
    wait_for(lambda: sees_online(da, "box-b") and sees_online(db, "box-a"), timeout=60,
             what="each daemon lists the other online")
    for d in (da, db):
        assert d.terminate() == 0, d.log()


def test_the_tunnel_hosts_return_is_served_and_no_stop_waits_on_a_held_traffic_report(
        lab, daemons, tmp_path):
    """The control plane holds every traffic report: the engine's stop when the tunnel host
    goes away does not wait for its report (the report is sent after it, in the background),
    the host's next hand-over is served, and the daemon's shutdown is not held either."""
    a, b, da, db = mesh_pair(lab, tmp_path, daemons)
    da.wait_event("managed.auto_enroll.succeeded")
    a.ip("tuntap", "add", "dev", "tun0", "mode", "tun")
    a.ip("addr", "add", "100.64.0.2/10", "dev", "tun0")
    a.ip("link", "set", "tun0", "up")
    ctrl = str(pathlib.Path(da.sock).parent / "ext_ctrl.sock")

    def host():
        return lab.popen(a, [BIN / "ext_double", "--ctrl", ctrl, "--tun", "tun0"],
                         stdout=subprocess.DEVNULL)

    def connected():
        return da.api("GET", "/v1/state")[1]["connection"]["status"] == "connected"
    ext = host()
    da.wait_event("tunnel.packet_proxy.engine.started")
    wait_for(connected, timeout=60, what="connected on the first channel")
    device_id = json.loads((da.state_dir / "state.json").read_text())["device_id"]
    subprocess.run(["ip", "netns", "exec", a.name, "curl", "-s", "--max-time", "10", "-X", "POST",
                    "--data-binary", json.dumps({
                        "method": "POST", "hold": True, "for": 300,
                        "path": f"/api/v1/device-agent/devices/{device_id}/traffic"}),
                    a.cp_control + "/control/respond"], check=True, capture_output=True, timeout=20)
    ext.terminate()
    ext.wait(20)
    da.wait_event("managed.traffic_report.failed")
    log = da.log()
    stopped = log.index("msg=tunnel.packet_proxy.engine.stopped")
    assert stopped < log.index("msg=managed.traffic_report.failed phase=flush"), log[-3000:]

    ext = host()
    da.wait_event("tunnel.packet_proxy.engine.started", count=2)
    wait_for(connected, timeout=60, what="connected on the second channel")
    assert not da.events("tunnel.packet_proxy.fd.rejected"), da.log()[-3000:]
    assert da.terminate(timeout=30) == 0, da.log()
    log = da.log()
    shutdown = log[log.index("msg=daemon.shutdown.started"):]
    # The flush of the stop at shutdown was cut short, not left to run out its own time.
    assert not [l for l in shutdown.splitlines() if "phase=flush" in l and "deadline" in l], shutdown
    assert db.terminate() == 0, db.log()


def seconds(text):
    """A duration as the log writes it (1.5s, 250ms, 1m0s, 0s) in seconds."""
    total = 0.0
    for value, unit in re.findall(r"(\d+(?:\.\d+)?)(ms|µs|us|ns|h|m|s)", text):
        total += float(value) * {"h": 3600, "m": 60, "s": 1, "ms": 1e-3, "µs": 1e-6, "us": 1e-6,
                                 "ns": 1e-9}[unit]
    return total


def test_a_hanging_engine_stop_and_api_drain_share_one_bound(lab, daemons, tmp_path):
    """At SIGTERM the engine's stop hangs (the connection log's writer on a standard output
    nobody reads; its last traffic report, sent in the background, waits on a silent control
    plane) and so does the API
    (a request whose body never comes): the daemon still exits within the one 5 s bound after
    the disconnect report, the engine's time counting the connection log's close."""
    import fcntl
    from test_connection_log import CONNECTS
    fifo = tmp_path / "box-a.stdout"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    fcntl.fcntl(reader, fcntl.F_SETPIPE_SZ, 4096)
    try:
        a, b, da, db = mesh_pair(lab, tmp_path, daemons, "-tun", "off", "-connection-log",
                                 "stdout", a_flags=("-http-proxy", "127.0.0.1:9999"),
                                 stdout=True)
        b.ip("addr", "add", "10.200.0.1/32", "dev", "lo")
        lab.popen(b, ["/usr/bin/python3", "-m", "http.server", "--bind", "10.200.0.1", "8080",
                      "--directory", str(tmp_path)], stdout=subprocess.DEVNULL,
                  stderr=subprocess.DEVNULL)
        wait_for(lambda: sees_online(da, "box-b"), timeout=60, what="a lists b online")

        def connects(count):
            r = subprocess.run(["ip", "netns", "exec", a.name, "/usr/bin/python3", "-c", CONNECTS,
                                "127.0.0.1:9999", "10.200.0.1:8080", str(count)],
                               capture_output=True, text=True, timeout=120)
            return int(r.stdout.strip() or 0)
        wait_for(lambda: connects(1) == 1, timeout=60, what="a connection through the tunnel")
        # Far more lines than the one-page pipe holds: the log's writer is stuck on it.
        assert connects(200) == 200, da.log()
        # The engine's last traffic report gets no answer before its own time-out.
        device_id = json.loads((da.state_dir / "state.json").read_text())["device_id"]
        subprocess.run(["ip", "netns", "exec", a.name, "curl", "-s", "--max-time", "10", "-X",
                        "POST", "--data-binary", json.dumps({
                            "method": "POST", "status": 200, "delay": 60, "for": 300,
                            "path": f"/api/v1/device-agent/devices/{device_id}/traffic"}),
                        a.cp_control + "/control/respond"], check=True, capture_output=True,
                       timeout=20)
        # A request to the API whose body never comes.
        held = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        held.connect(da.sock)
        held.sendall(b"PUT /v1/config/networking HTTP/1.1\r\nHost: x\r\n"
                     b"Content-Length: 100\r\n\r\n{")
        try:
            assert da.terminate(timeout=30) == 0, da.log()
        finally:
            held.close()
        line = da.events("daemon.shutdown.completed")[0]
        m = COMPLETED.search(line)
        total, disconnect, engine, _ = (seconds(v) for v in m.groups())
        # The engine's stop took its time (the log's wait; the report, sent in the background,
        # holds it no more) ...
        assert engine >= 1.5, line
        # ... and the API's drain only what was left of the same bound.
        assert total - disconnect < 7.5, line
        assert da.events("daemon.shutdown.failed"), da.log()
        assert db.terminate() == 0, db.log()
    finally:
        os.close(reader)
