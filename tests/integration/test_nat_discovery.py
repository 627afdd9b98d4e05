"""Public endpoint discovery and NAT classification through a real router: a client namespace
behind an nftables router that masquerades (or not) towards a "public" namespace with STUN
responders, a WireGuard peer and a few hosts to probe.

    client c: 10.0.1.2/24  --  10.0.1.1/24  router r  198.51.100.1/24 (+ .3)  --  s: 198.51.100.10, .11, .12

nat_node runs the package's discovery and classification in c; engine_node runs a tunnel
engine in c and one in s; agent_tool probes subnets from c."""

import re
import subprocess
import time

import pytest

from test_tunnel_engine import EngineNode, engine_config, peer
from wgnet import BIN, PYTHON, SRC, keypair, wait_until

STUN_A, STUN_B = "198.51.100.10:3478", "198.51.100.11:3478"
# Responders at the same two addresses that answer from a third one.
ELSEWHERE_A, ELSEWHERE_B = "198.51.100.10:3479", "198.51.100.11:3479"


class Responder:
    def __init__(self, lab, ns, listen, answer_from=None):
        cmd = [PYTHON, SRC / "testing" / "stun_responder.py"]
        for addr in listen:
            cmd += ["--listen", addr]
        if answer_from:
            cmd += ["--answer-from", answer_from]
        self.proc = lab.popen(ns, cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        lines = len(listen) + (1 if answer_from else 0)
        for _ in range(lines):
            line = self.proc.stdout.readline()
            assert line.startswith(("listening ", "answering ")), line


@pytest.fixture
def net(lab):
    c, r, s = lab.netns("c"), lab.netns("r"), lab.netns("s")
    lab.link(c, "10.0.1.2/24", r, "10.0.1.1/24", if_a="veth0", if_b="inside")
    lab.link(r, "198.51.100.1/24", s, "198.51.100.10/24", if_a="outside", if_b="veth0")
    r.ip("addr", "add", "198.51.100.3/24", "dev", "outside")
    for extra in ("198.51.100.11/24", "198.51.100.12/24"):
        s.ip("addr", "add", extra, "dev", "veth0")
    c.ip("route", "add", "default", "via", "10.0.1.1")
    # Without NAT the public side still finds its way back to the client.
    s.ip("route", "add", "10.0.1.0/24", "via", "198.51.100.1")
    r.sh("sysctl", "-qw", "net.ipv4.ip_forward=1")
    Responder(lab, s, [STUN_A, STUN_B])
    Responder(lab, s, [ELSEWHERE_A, ELSEWHERE_B], answer_from="198.51.100.12:3479")
    net = type("Net", (), {})()
    net.c, net.r, net.s = c, r, s
    return net


def set_nat(r, action):
    """The router's source NAT towards the public side: an nftables statement, or None."""
    # One transaction: between a delete and an add, probes would leave without NAT and the
    # watcher would see the client's own address.
    rules = "table ip corvane_test {}\ndelete table ip corvane_test\n"
    if action:
        rules += f"""
table ip corvane_test {{
  chain post {{
    type nat hook postrouting priority srcnat;
    oifname "outside" {action}
  }}
}}
"""
    r.sh("nft", "-f", "-", input=rules)
    # Mappings of earlier flows would outlive the rule.
    r.sh("conntrack", "-F", check=False)


def nat_node(ns, *args, timeout=30):
    return ns.sh(BIN / "nat_node", *args, timeout=timeout).strip()


def test_classification(net):
    set_nat(net.r, "masquerade")
    assert nat_node(net.c, "classify", "0", STUN_A, STUN_B) == "port_restricted_cone"
    m = re.fullmatch(r"mapped 198\.51\.100\.1:(\d+)", nat_node(net.c, "race", "40000", STUN_A, STUN_B))
    assert m and m.group(1) == "40000", m

    # iptables calls it --random-fully.
    set_nat(net.r, "masquerade fully-random")
    assert nat_node(net.c, "classify", "0", STUN_A, STUN_B) == "symmetric"

    set_nat(net.r, None)
    assert nat_node(net.c, "classify", "0", STUN_A, STUN_B) == "open_internet"

    # Answers from an address nobody asked do not count; the router drops them anyway.
    set_nat(net.r, "masquerade")
    start = time.monotonic()
    assert nat_node(net.c, "classify", "0", ELSEWHERE_A, ELSEWHERE_B) == "blocked"
    took = time.monotonic() - start
    assert 1.5 < took < 4.5, took
    # Without NAT the answers do arrive, from the wrong address: still blocked.
    set_nat(net.r, None)
    assert nat_node(net.c, "classify", "0", ELSEWHERE_A, ELSEWHERE_B) == "blocked"


def test_watcher_reports_a_changed_address(lab, net):
    set_nat(net.r, "masquerade")
    log = lab.workdir / "watch.log"
    with open(log, "wb") as err:
        watch = lab.popen(net.c, [BIN / "nat_node", "watch", "300", STUN_A, STUN_B],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err, text=True)
    found = wait_until(lambda: "nat_watcher.endpoint.discovered" in log.read_text(), 15, interval=0.1)
    assert found, log.read_text()
    assert "public_endpoint=198.51.100.1:" in log.read_text()
    # Every probe comes from a fresh port: a new port alone is no change, a new address is.
    set_nat(net.r, "snat to 198.51.100.3")
    line = watch.stdout.readline().strip()
    assert re.fullmatch(r"changed 198\.51\.100\.3:\d+", line), line
    watch.stdin.close()
    watch.wait(15)


def test_engine_learns_its_mapping_over_its_own_socket(lab, net):
    set_nat(net.r, "masquerade")
    ka, kb = keypair(), keypair()
    cfg_a = engine_config(ka[0], "100.64.0.1/10", [
        peer("b", kb[1], "100.64.0.2", ["100.64.0.2/32"], "198.51.100.10:51820")])
    cfg_a["local"]["stunServer"] = STUN_A
    node_a = EngineNode(lab, net.c, cfg_a, "engine", extra=["--endpoint-watch-interval", "2"])
    node_b = EngineNode(lab, net.s, engine_config(kb[0], "100.64.0.2/10", [
        peer("a", ka[1], "100.64.0.1", ["100.64.0.1/32"])]), "engine")
    node_a.wait_event("state connected")
    node_b.wait_event("state connected")
    # Discovered before the WireGuard device took the port.
    assert "tunnel.endpoint.discovered public_endpoint=198.51.100.1:51820" in node_a.log(), node_a.tail()
    assert lab.ping(net.c, "100.64.0.2", timeout=30), node_a.tail()

    pinger = lab.popen(net.c, ["ping", "-n", "-q", "-i", "0.05", "-c", "60", "100.64.0.2"],
                       stdout=subprocess.PIPE, text=True)
    time.sleep(0.5)
    for _ in range(3):
        assert node_a.cmd(f"discover {STUN_A} {STUN_B}") == "mapped 198.51.100.1:51820"
    out, _ = pinger.communicate(timeout=30)
    received = int(re.search(r"(\d+) received", out).group(1))
    assert received >= 57, out

    # The engine's watcher (seeded with the mapping found at start) probes once a minute (here
    # every 2 s) from fresh ports and reports a new public address through the endpoint hook.
    assert not [e for e in node_a.events if e.startswith("endpoint ")], node_a.events
    set_nat(net.r, "snat to 198.51.100.3")
    changed = node_a.wait_event("endpoint ", timeout=30)
    assert re.fullmatch(r"endpoint 198\.51\.100\.3:\d+", changed), changed
    assert "tunnel.endpoint.changed new_endpoint=198.51.100.3:" in node_a.log()
    assert lab.ping(net.c, "100.64.0.2", timeout=20), node_a.tail()

    node_a.stop()
    node_a.wait_event("stopped ok")
    node_b.stop()
    node_b.wait_event("stopped ok")


def test_subnet_probes(lab, net):
    set_nat(net.r, "masquerade")
    # 198.51.100.11 accepts TCP on 80 (and drops ICMP echo, so only the TCP probe can tell);
    # 198.51.100.1 (the router) accepts no TCP but answers ping; 203.0.113.0/24 is nowhere.
    net.s.sh("nft", "-f", "-", input="""
table ip corvane_test {
  chain in {
    type filter hook input priority 0;
    ip daddr 198.51.100.11 icmp type echo-request drop
  }
}
""")
    listener = lab.popen(net.s, [PYTHON, "-c", """
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("198.51.100.11", 80))
s.listen(16)
print("ready", flush=True)
while True:
    conn, _ = s.accept()
    conn.close()
"""], stdout=subprocess.PIPE, text=True)
    assert listener.stdout.readline().strip() == "ready"
    subnets = ["198.51.100.0/24", "198.51.100.11/32", "203.0.113.0/24", "fd00::/64", "bogus"]
    out = net.c.sh(BIN / "agent_tool", "probe-subnets", *subnets, timeout=60)
    got = dict(line.split() for line in out.splitlines())
    assert got == {"198.51.100.0/24": "true", "198.51.100.11/32": "true", "203.0.113.0/24": "false",
                   "fd00::/64": "false", "bogus": "false"}, out
