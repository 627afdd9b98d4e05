"""Network namespaces, veth links and wg_node processes for the multi-process WireGuard tests
and the tunnel benchmark. Needs root.

Everything is made through a Lab, which undoes it all on close(), also after a failure:

    lab = Lab(workdir)
    a, b = lab.netns("a"), lab.netns("b")
    lab.link(a, "10.99.0.1/24", b, "10.99.0.2/24")
    node = lab.node(a, config(private, listen_port=51820))
    node.cmd("state")                     # -> "up"
    lab.close()                           # stops the processes, deletes the namespaces

Namespace names start with PREFIX, which holds this process's id, so parallel runs do not
collide and check_leaks() can tell ours apart.
"""

import ctypes
import itertools
import json
import os
import pathlib
import queue
import re
import subprocess
import sys
import threading
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "testing"))
from wait import wait_for, wait_until  # noqa: E402,F401  (tests take them from here too)
BIN = pathlib.Path(os.environ.get("CORVANE_BIN", ROOT / "build" / "bin"))
SRC = pathlib.Path(os.environ.get("CORVANE_SRC", ROOT))
PYTHON = "/usr/bin/python3"  # Debian's, with the packages the helpers need

PREFIX = f"cvwg{os.getpid()}-"
_ids = itertools.count()
_started = []  # every process started through start(), to check that none outlives its test
_leaks = []    # what Netns.delete() had to clean up itself
_libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000


def sh(*cmd, check=True, timeout=30, **kw):
    """Runs a command to completion and returns its standard output."""
    r = subprocess.run([str(c) for c in cmd], capture_output=True, text=True, timeout=timeout, **kw)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, cmd))} failed ({r.returncode}): {r.stderr.strip()}")
    return r.stdout


def start(cmd, **kw):
    p = subprocess.Popen([str(c) for c in cmd], **kw)
    _started.append(p)
    return p


def stop(p, timeout=10):
    """SIGTERM, then SIGKILL after `timeout` seconds; reaps the process and closes its pipes."""
    if p.poll() is None:
        p.terminate()
        try:
            p.wait(timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(timeout)
    for f in (p.stdin, p.stdout, p.stderr):
        if f:
            try:
                f.close()
            except OSError:
                pass


def check_leaks():
    """What the finished tests left behind: our namespaces and our processes still alive.
    Whatever is found is cleaned up too, so one leak does not spill into the next test."""
    problems = list(_leaks)
    _leaks.clear()
    for line in sh("ip", "netns", "list").splitlines():
        name = line.split()[0] if line.strip() else ""
        if name.startswith(PREFIX):
            problems.append(f"namespace {name} left behind")
            sh("ip", "netns", "del", name, check=False)
    for p in list(_started):
        if p.poll() is None:
            problems.append(f"process {p.pid} still running: {' '.join(map(str, p.args))}")
            stop(p, timeout=5)
        _started.remove(p)
    return problems


def remove_stale_namespaces():
    """Namespaces of earlier runs whose process died without cleaning up."""
    for line in sh("ip", "netns", "list").splitlines():
        m = re.match(r"cvwg(\d+)-\S*", line)
        if m and not os.path.exists(f"/proc/{m.group(1)}"):
            sh("ip", "netns", "del", m.group(0), check=False)


def keypair():
    """(private, public), 32 raw bytes each."""
    k = X25519PrivateKey.generate()
    priv = k.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                           serialization.NoEncryption())
    pub = k.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return priv, pub


def config(private, listen_port=None, peers=()):
    """A configuration text. Each peer is a dict with "public" (bytes) and optionally
    "preshared_key" (bytes), "endpoint", "allowed_ips" (list), "keepalive" (seconds)."""
    lines = [f"private_key={private.hex()}"]
    if listen_port is not None:
        lines.append(f"listen_port={listen_port}")
    for peer in peers:
        lines.append(f"public_key={peer['public'].hex()}")
        if peer.get("preshared_key"):
            lines.append(f"preshared_key={peer['preshared_key'].hex()}")
        if peer.get("endpoint"):
            lines.append(f"endpoint={peer['endpoint']}")
        if peer.get("keepalive"):
            lines.append(f"persistent_keepalive_interval={peer['keepalive']}")
        lines += [f"allowed_ip={cidr}" for cidr in peer.get("allowed_ips", ())]
    return "\n".join(lines) + "\n"


def add_address(ns, ifname, addr):
    # IPv6 addresses skip duplicate address detection: usable at once, and nobody else is there.
    ns.ip("addr", "add", addr, "dev", ifname, *(["nodad"] if ":" in addr else []))


class Netns:
    def __init__(self, tag=""):
        self.name = f"{PREFIX}{next(_ids)}{tag}"
        sh("ip", "netns", "add", self.name)
        self.ip("link", "set", "lo", "up")

    def ip(self, *args, **kw):
        return sh("ip", "-n", self.name, *args, **kw)

    def sh(self, *cmd, **kw):
        return sh("ip", "netns", "exec", self.name, *cmd, **kw)

    def popen(self, cmd, **kw):
        # setpriv and `ip netns exec` exec the command, so the process id is the program's
        # own; it is killed should we die without stopping it.
        return start(["setpriv", "--pdeathsig", "KILL", "ip", "netns", "exec", self.name, *cmd], **kw)

    def call(self, fn):
        """Runs fn() on a thread that has entered the namespace; sockets it makes stay there."""
        box = {}

        def run():
            try:
                fd = os.open(f"/run/netns/{self.name}", os.O_RDONLY)
                try:
                    if _libc.setns(fd, CLONE_NEWNET) != 0:
                        err = ctypes.get_errno()
                        raise OSError(err, f"setns {self.name}: {os.strerror(err)}")
                finally:
                    os.close(fd)
                box["value"] = fn()
            except BaseException as e:  # handed to the caller
                box["error"] = e

        t = threading.Thread(target=run)
        t.start()
        t.join()
        if "error" in box:
            raise box["error"]
        return box["value"]

    def udp_sockets(self):
        """(address, port, process name, pid) of each UDP socket, from `ss -ulpn`."""
        result = []
        for line in self.sh("ss", "-H", "-u", "-l", "-n", "-p").splitlines():
            fields = line.split()
            if len(fields) < 5:
                continue
            host, port = fields[3].rsplit(":", 1)
            m = re.search(r'\(\("([^"]+)",pid=(\d+)', " ".join(fields[5:]))
            result.append((host, int(port), m.group(1) if m else None, int(m.group(2)) if m else None))
        return result

    def delete(self):
        # Only our own processes can be in here. One on its way out (stopped a moment ago, or
        # writing its sanitizer report) gets a few seconds; one still running then is a leak.
        def pids():
            return sh("ip", "netns", "pids", self.name, check=False).split()
        wait_until(lambda: not pids(), 10, interval=0.05)
        for pid in pids():
            _leaks.append(f"process {pid} still in namespace {self.name}")
            try:
                os.kill(int(pid), 9)
            except (ProcessLookupError, ValueError):
                pass
        sh("ip", "netns", "del", self.name, check=False)


class Node:
    """One wg_node process: a WireGuard device on TUN `tun` in namespace `ns`."""

    def __init__(self, ns, conf_text, workdir, tun="wg0", batch=None, cpus=None):
        self.ns, self.tun = ns, tun
        base = pathlib.Path(workdir) / f"{ns.name}-{tun}"
        self.conf_path = base.with_suffix(".conf")
        self.log_path = base.with_suffix(".log")
        self.conf_path.write_text(conf_text)
        self.conf_path.chmod(0o600)
        args = [BIN / "wg_node", tun, self.conf_path] + ([batch] if batch is not None else [])
        if cpus is not None:  # a processor list as taskset takes it, e.g. "0-3"
            args = ["taskset", "-c", cpus] + args
        # The log goes to a file: a flood makes many lines, and a pipe nobody drains would
        # stall the device.
        with open(self.log_path, "wb") as log:
            self.proc = ns.popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log,
                                 text=True, bufsize=1)
        self._out = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.port = None

    def _read(self):
        try:
            for line in self.proc.stdout:
                self._out.put(line.rstrip("\n"))
        except (OSError, ValueError):  # closed by stop() before the end was read
            pass
        self._out.put(None)

    def _line(self, timeout):
        try:
            line = self._out.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError(f"wg_node in {self.ns.name}: no answer in {timeout}s\n{self.tail()}")
        if line is None:
            self._out.put(None)
            raise EOFError(f"wg_node in {self.ns.name} exited ({self.proc.poll()})\n{self.tail()}")
        return line

    def wait_ready(self, timeout=20):
        line = self._line(timeout)
        m = re.fullmatch(r"ready (\d+)", line)
        if not m:
            raise RuntimeError(f"wg_node said {line!r}\n{self.tail()}")
        self.port = int(m.group(1))
        return self.port

    def cmd(self, line, timeout=20):
        """Sends one command and returns its one-line answer."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self._line(timeout)

    def log(self):
        return self.log_path.read_text(errors="replace")

    def details(self):
        """The detail texts of the device's log lines, in order."""
        return [json.loads(m) for m in re.findall(r' detail=("(?:[^"\\]|\\.)*")', self.log())]

    def tail(self, n=30):
        """Whether the node still runs, and the end of its log: for failure messages."""
        rc = self.proc.poll()
        state = "running" if rc is None else f"exited with {rc}"
        try:
            lines = self.log().splitlines()[-n:]
        except OSError:
            lines = []
        return "\n".join([f"wg_node in {self.ns.name} ({state}):"] + lines)

    def wait_detail(self, text, timeout=20, count=1):
        """Waits until `text` is a device log detail at least `count` times."""
        ok = wait_until(lambda: self.details().count(text) >= count, timeout, interval=0.1)
        assert ok, f"no {text!r} (x{count}) in the log of wg_node in {self.ns.name}:\n{self.tail()}"

    def wait_detail_containing(self, text, timeout=20):
        ok = wait_until(lambda: any(text in d for d in self.details()), timeout, interval=0.1)
        assert ok, f"no detail with {text!r} in the log of wg_node in {self.ns.name}:\n{self.tail()}"

    def wait_exit(self, timeout=20):
        return self.proc.wait(timeout)

    def stop(self):
        stop(self.proc)


class Lab:
    """Namespaces, links and processes of one test (or one benchmark run), undone by close()."""

    def __init__(self, workdir):
        self.workdir = pathlib.Path(workdir)
        self.namespaces = []
        self.procs = []
        self.nodes = []

    def netns(self, tag=""):
        ns = Netns(tag)
        self.namespaces.append(ns)
        return ns

    def link(self, a, addr_a, b, addr_b, if_a="veth0", if_b="veth0"):
        """A veth pair from a to b. It is made inside a with its peer moved straight into b, so
        no name ever shows up in the root namespace (where parallel runs would collide)."""
        a.ip("link", "add", if_a, "type", "veth", "peer", "name", if_b, "netns", b.name)
        for ns, ifname, addr in ((a, if_a, addr_a), (b, if_b, addr_b)):
            add_address(ns, ifname, addr)
            ns.ip("link", "set", ifname, "up")

    def node(self, ns, conf_text, tun="wg0", batch=None, wait=True, cpus=None):
        n = Node(ns, conf_text, self.workdir, tun=tun, batch=batch, cpus=cpus)
        self.procs.append(n.proc)
        self.nodes.append(n)
        if wait:
            n.wait_ready()
        return n

    def popen(self, ns, cmd, **kw):
        p = ns.popen(cmd, **kw)
        self.procs.append(p)
        return p

    def close(self):
        for p in reversed(self.procs):
            stop(p)
        for ns in reversed(self.namespaces):
            ns.delete()
        self.procs.clear()
        self.nodes.clear()
        self.namespaces.clear()

    # Two devices in two namespaces joined by a veth.

    def wg_pair(self, batch=None, port=51820, underlay="v4", cpus=(None, None)):
        """Namespaces a and b joined by a veth (10.99.0.1/24 - 10.99.0.2/24, or fd00:99::1/64 -
        fd00:99::2/64 for underlay="v6"), each with a wg_node peered with the other, whose TUN
        wg0 has 10.100.0.1/24 and fd00:100::1/64 (a), 10.100.0.2/24 and fd00:100::2/64 (b).
        cpus gives each node the processors it may run on (taskset lists; None: all).
        Returns (a, b, node_a, node_b); each node's .keys is its (private, public) pair."""
        a, b = self.netns("a"), self.netns("b")
        under = {"v4": ("10.99.0.{}", "/24", "{}:{}"), "v6": ("fd00:99::{}", "/64", "[{}]:{}")}[underlay]
        self.link(a, under[0].format(1) + under[1], b, under[0].format(2) + under[1])
        ka, kb = keypair(), keypair()
        nodes = []
        for ns, me, other, n, on in ((a, ka, kb, 1, cpus[0]), (b, kb, ka, 2, cpus[1])):
            peer = 3 - n
            conf = config(me[0], port, [{"public": other[1],
                                         "endpoint": under[2].format(under[0].format(peer), port),
                                         "allowed_ips": [f"10.100.0.{peer}/32", f"fd00:100::{peer}/128"]}])
            node = self.node(ns, conf, batch=batch, cpus=on)
            node.keys = me
            nodes.append(node)
        for ns, node, n in ((a, nodes[0], 1), (b, nodes[1], 2)):
            add_address(ns, node.tun, f"10.100.0.{n}/24")
            add_address(ns, node.tun, f"fd00:100::{n}/64")
            ns.ip("link", "set", node.tun, "up")
        return a, b, nodes[0], nodes[1]

    def ping(self, ns, addr, timeout=20, size=None):
        """Pings until one reply comes back or `timeout` passes; True on a reply."""
        extra = ["-s", str(size), "-M", "do"] if size is not None else []
        extra += ["-6"] if ":" in addr else []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            r = subprocess.run(["ip", "netns", "exec", ns.name, "ping", "-n", "-q", "-c", "1", "-W", "1",
                                *extra, addr], capture_output=True, timeout=30)
            if r.returncode == 0:
                return True
        return False

    def iperf_server(self, ns, addr=None, port=5201):
        """An iperf3 server in ns on addr (default: every address) until close()."""
        p = self.popen(ns, ["iperf3", "-s", "-p", str(port)] + (["-B", addr] if addr else []),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        listening = wait_until(lambda: any(
            line.split()[3].endswith(f":{port}") for line in ns.sh("ss", "-H", "-t", "-l", "-n").splitlines()),
            timeout=20, interval=0.1)
        if not listening:
            raise RuntimeError(f"iperf3 server on port {port} did not start")
        return p

    def iperf(self, ns, addr, *extra, seconds=3, port=5201):
        """Runs an iperf3 client and returns its JSON report."""
        out = subprocess.run(["ip", "netns", "exec", ns.name, "iperf3", "-c", addr, "-p", str(port),
                              "-t", str(seconds), "-J", "--connect-timeout", "10000", *extra],
                             capture_output=True, text=True, timeout=seconds + 60)
        report = json.loads(out.stdout) if out.stdout.strip() else {}
        if out.returncode != 0 or "error" in report:
            raise RuntimeError(f"iperf3 {' '.join(extra)} failed: {report.get('error', out.stderr)}\n"
                               + self.describe())
        return report

    def describe(self):
        """Routes and links of every namespace and the state of every node, for failure
        messages."""
        text = []
        for ns in self.namespaces:
            text.append(f"{ns.name}:\n{ns.ip('route', check=False)}{ns.ip('-s', 'link', check=False)}")
        text += [node.tail(10) for node in self.nodes]
        return "\n".join(text)
