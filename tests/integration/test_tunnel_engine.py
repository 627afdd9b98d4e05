"""The tunnel engine between two namespaces: engine_node runs one engine from its JSON
configuration, on a TUN of its own (a) or on a TUN descriptor it was handed (b). Pings across
the overlay, the routes and the policy rule the engine installs and removes, the in-tunnel DNS
hook, peer reconfiguration under traffic, and the fallback from a taken WireGuard port."""

import base64
import fcntl
import json
import os
import queue
import re
import struct
import subprocess
import threading
import time

import pytest

from wgnet import BIN, keypair, wait_until

TABLE = "25462"
RULE = re.compile(r"not from all fwmark 0x63760000/0xffff0000 lookup " + TABLE)
EVENTS = ("state ", "listen_port ", "devices ", "category ", "stopped ", "challenge ", "endpoint ")


def b64(raw):
    return base64.b64encode(raw).decode()


class EngineNode:
    """One engine_node process in a namespace; its stdout events and command answers."""

    def __init__(self, lab, ns, cfg, tag, extra=(), pass_fds=(), cpus=None):
        self.ns = ns
        path = lab.workdir / f"{ns.name}-{tag}.json"
        path.write_text(json.dumps(cfg))
        path.chmod(0o600)
        self.log_path = lab.workdir / f"{ns.name}-{tag}.log"
        self.events = []
        self._answers = queue.Queue()
        self._lock = threading.Lock()
        with open(self.log_path, "wb") as log:
            # cpus: the processors it may run on, as taskset takes them (benchmarks).
            pin = ["taskset", "-c", cpus] if cpus else []
            self.proc = lab.popen(ns, [*pin, BIN / "engine_node", path, *extra], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=log, text=True, bufsize=1,
                                  pass_fds=pass_fds)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        try:
            for line in self.proc.stdout:
                line = line.rstrip("\n")
                if line.startswith(EVENTS):
                    with self._lock:
                        self.events.append(line)
                else:
                    self._answers.put(line)
        except (OSError, ValueError):
            pass

    def wait_event(self, prefix, timeout=20):
        def find():
            with self._lock:
                return next((e for e in self.events if e.startswith(prefix)), None)
        found = wait_until(find, timeout, interval=0.05)
        assert found, f"no {prefix!r} from engine_node in {self.ns.name}: {self.events}\n{self.tail()}"
        return found

    def cmd(self, line, timeout=20):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        try:
            return self._answers.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError(f"no answer to {line!r}\n{self.tail()}")

    def log(self):
        return self.log_path.read_text(errors="replace")

    def tail(self, n=40):
        return "\n".join(self.log().splitlines()[-n:])

    def stop(self, timeout=20):
        self.proc.terminate()
        self.proc.wait(timeout)


def engine_config(private, vpn, peers, port=51820):
    return {"local": {"privateKey": b64(private), "vpnAddress": vpn, "listenPort": port}, "peers": peers}


def peer(name, public, overlay, allowed, endpoint=""):
    return {"name": name, "publicKey": b64(public), "overlayIPv4": overlay, "allowedIPs": allowed,
            "endpoint": endpoint}


def open_tun(ns, name):
    """A TUN descriptor (IFF_TUN | IFF_NO_PI) whose interface lives in ns."""
    def make():
        fd = os.open("/dev/net/tun", os.O_RDWR)
        fcntl.ioctl(fd, 0x400454CA, struct.pack("16sH", name.encode(), 0x0001 | 0x1000))  # TUNSETIFF
        return fd
    return ns.call(make)


def table(ns, *family):
    return ns.ip(*family, "route", "show", "table", TABLE, check=False)


def dig(ns, *args):
    return ns.sh("dig", "@100.127.53.53", "+time=2", "+tries=2", *args, check=False)


def test_two_engines(lab):
    a, b = lab.netns("a"), lab.netns("b")
    lab.link(a, "10.99.0.1/24", b, "10.99.0.2/24")
    ka, kb, kc = keypair(), keypair(), keypair()
    # Somebody else's route for a prefix the engine also wants: it must survive the engine.
    a.ip("route", "add", "blackhole", "10.77.0.0/24", "table", TABLE)

    # b's allowed IPs on a include b's own underlay address: a route that would capture the
    # WireGuard socket's traffic to b, were it not marked.
    b_on_a = peer("b", kb[1], "100.64.0.2",
                  ["100.64.0.2/32", "fd7a:115c:a1e0::2/128", "10.99.0.2/32", "10.77.0.0/24", "0.0.0.0/0", "127.0.0.0/8", "224.0.0.0/4"],
                  "10.99.0.2:51820")
    cfg_a = engine_config(ka[0], "100.64.0.1/10", [b_on_a])
    cfg_a["local"]["vpnAddress6"] = "fd7a:115c:a1e0::1/48"
    node_a = EngineNode(lab, a, cfg_a, "engine", ["--dns-stub"])

    # b runs on a TUN it is handed; the test gives that interface its address and route.
    fd = open_tun(b, "tunb")
    try:
        node_b = EngineNode(lab, b, engine_config(kb[0], "100.64.0.2/10", [
            peer("a", ka[1], "100.64.0.1", ["100.64.0.1/32", "fd7a:115c:a1e0::1/128"], "10.99.0.1:51820")]),
            "engine",
            ["--fd", str(fd)], pass_fds=(fd,))
    finally:
        os.close(fd)
    b.ip("addr", "add", "100.64.0.2/10", "dev", "tunb")
    b.ip("addr", "add", "fd7a:115c:a1e0::2/48", "dev", "tunb", "nodad")
    b.ip("link", "set", "tunb", "up")

    node_a.wait_event("state connected")
    node_b.wait_event("state connected")
    for node in (node_a, node_b):
        states = [e for e in node.events if e.startswith("state ")]
        assert states[:2] == ["state connecting p2p", "state connected p2p"], states
    assert node_a.wait_event("listen_port") == "listen_port 51820"

    assert lab.ping(a, "100.64.0.2", timeout=30), node_a.tail()
    assert lab.ping(b, "100.64.0.1", timeout=10), node_b.tail()
    assert lab.ping(a, "fd7a:115c:a1e0::2", timeout=10), table(a, "-6")
    # Through the tunnel to b's underlay address, while a's WireGuard traffic to that same
    # address still leaves through the veth.
    assert lab.ping(a, "10.99.0.2", timeout=10), table(a)

    routes = table(a)
    for want in ("100.64.0.0/10 dev corvane0", "100.127.53.53 dev corvane0", "10.99.0.2 dev corvane0",
                 "blackhole 10.77.0.0/24"):
        assert want in routes, routes
    assert "default" not in routes and "127.0.0.0" not in routes and "224.0.0.0" not in routes, routes
    assert "fd7a:115c:a1e0::/48 dev corvane0" in table(a, "-6"), table(a, "-6")
    for family in ((), ("-6",)):
        assert RULE.search(a.ip(*family, "rule")), a.ip(*family, "rule")
    rejected = re.findall(r"msg=tunnel.route.rejected peer=b prefix=(\S+)", node_a.log())
    assert {"0.0.0.0/0", "127.0.0.0/8", "224.0.0.0/4"} <= set(rejected), rejected
    assert "tunnel.route.preexisting" in node_a.log()
    assert not RULE.search(b.ip("rule")), "an engine on a given TUN owns no routes"

    # The DNS hook: an answer, and an answer too large for one packet arrives truncated. Both
    # made it through the kernel's IP and UDP checksum checks.
    assert dig(a, "+short", "a.test").strip() == "100.100.100.100"
    big = dig(a, "+ignore", "big.test", "TXT")
    flags = re.search(r"flags: ([a-z ]+);", big)
    assert flags and "tc" in flags.group(1).split(), big
    assert "ANSWER: 0" in big, big

    # A peer comes and goes while traffic runs.
    pinger = lab.popen(a, ["ping", "-n", "-q", "-i", "0.05", "-c", "80", "100.64.0.2"],
                       stdout=subprocess.PIPE, text=True)
    time.sleep(0.5)
    with_c = [b_on_a, peer("c", kc[1], "100.64.0.3", ["100.64.0.3/32", "10.55.0.0/24"], "10.99.0.2:51821")]
    (lab.workdir / "with_c.json").write_text(json.dumps(with_c))
    (lab.workdir / "without_c.json").write_text(json.dumps([b_on_a]))
    assert node_a.cmd(f"reconfigure {lab.workdir / 'with_c.json'}") == "ok"
    assert node_a.cmd("count") == "2"
    assert "10.55.0.0/24 dev corvane0" in table(a)
    time.sleep(1)
    assert node_a.cmd(f"reconfigure {lab.workdir / 'without_c.json'}") == "ok"
    assert node_a.cmd("count") == "1"
    assert "10.55.0.0/24" not in table(a)
    out, _ = pinger.communicate(timeout=30)
    received = int(re.search(r"(\d+) received", out).group(1))
    assert received >= 76, out

    # Stopping takes away everything the engine added, and nothing else.
    node_a.stop()
    node_a.wait_event("stopped ok")
    assert "state disconnected -" in node_a.events
    assert table(a).strip() == "blackhole 10.77.0.0/24"
    assert table(a, "-6").strip() == ""
    assert not RULE.search(a.ip("rule")) and not RULE.search(a.ip("-6", "rule"))
    assert "corvane0" not in a.ip("link")
    node_b.stop()
    node_b.wait_event("stopped ok")


def test_taken_port_falls_back(lab):
    a = lab.netns("a")
    held = a.call(lambda: _bound_udp(51820))
    try:
        ka, kb = keypair(), keypair()
        node = EngineNode(lab, a, engine_config(ka[0], "100.64.0.1/10", [
            peer("b", kb[1], "100.64.0.2", ["100.64.0.2/32"], "127.0.0.1:9")]), "engine")
        node.wait_event("state connected")
        port = int(node.wait_event("listen_port").split()[1])
        assert port not in (0, 51820)
        assert node.cmd("port") == str(port)
        assert "msg=wireguard.listen_port.unavailable port=51820 reason=address_in_use" in node.log()
        assert any(p == port for _, p, _, _ in a.udp_sockets()), a.udp_sockets()
        node.stop()
        node.wait_event("stopped ok")
    finally:
        held.close()


def _bound_udp(port):
    import socket
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", port))
    return s
