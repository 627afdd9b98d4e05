"""Relay fallback between two engines whose direct UDP path is blocked: namespaces a and b reach
each other only through r, which forwards between them but drops every UDP datagram (nftables)
and runs the test relay. The engines move each other onto the relay at their first fallback
pass, ping across it over one TLS connection each, lose and regain the relay with its restarts,
and reach it by address when its name does not resolve."""

import json
import os
import subprocess

import pytest

from wgnet import SRC, PYTHON, keypair, stop, wait_until
from test_tunnel_engine import EngineNode, engine_config, peer

RELAY_ADDR = "10.98.1.2"
RELAY = f"{RELAY_ADDR}:443"


class Relay:
    """The test relay in namespace ns, listening on RELAY; stop() and start() again."""

    def __init__(self, lab, ns):
        self.lab, self.ns = lab, ns
        self.dir = lab.workdir / "relay"
        self.dir.mkdir(exist_ok=True)
        self.proc = None
        self.start()

    def start(self):
        self.proc = self.lab.popen(self.ns, [PYTHON, SRC / "testing" / "relay" / "server.py",
                                             "--dir", self.dir, "--listen", RELAY,
                                             "--name", RELAY_ADDR, "--name", "relay.invalid"],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        info = json.loads(self.proc.stdout.readline())
        self.ca = info["ca"]

    def stop(self):
        stop(self.proc)


def tls_connections(ns):
    """Established TCP connections from ns to the relay."""
    out = ns.sh("ss", "-H", "-t", "-n", "state", "established")
    return [line for line in out.splitlines() if line.split()[-1] == RELAY]


def relayed(node):
    answer = node.cmd("relayed")
    return [] if answer == "-" else answer.split()


def wait_log(node, text, timeout):
    found = wait_until(lambda: text in node.log(), timeout, interval=0.2)
    assert found, f"no {text!r} in the engine's log\n{node.tail()}"


@pytest.fixture
def net(lab, monkeypatch):
    a, r, b = lab.netns("a"), lab.netns("r"), lab.netns("b")
    lab.link(a, "10.98.1.1/24", r, RELAY_ADDR + "/24", if_b="veth0")
    lab.link(b, "10.98.2.1/24", r, "10.98.2.2/24", if_b="veth1")
    a.ip("route", "add", "10.98.2.0/24", "via", RELAY_ADDR)
    b.ip("route", "add", "10.98.1.0/24", "via", "10.98.2.2")
    r.sh("sysctl", "-q", "-w", "net.ipv4.ip_forward=1")
    r.sh("nft", "-f", "-", input="table inet lab {\n chain forward {\n"
                                 "  type filter hook forward priority 0;\n  meta l4proto udp drop\n }\n}\n")
    relay = Relay(lab, r)
    # The engines trust the relay's test CA (and nothing else).
    monkeypatch.setenv("SSL_CERT_FILE", relay.ca)

    ka, kb = keypair(), keypair()
    cfg_a = engine_config(ka[0], "100.64.0.1/10",
                          [peer("b", kb[1], "100.64.0.2", ["100.64.0.2/32"], "10.98.2.1:51820")])
    cfg_b = engine_config(kb[0], "100.64.0.2/10",
                          [peer("a", ka[1], "100.64.0.1", ["100.64.0.1/32"], "10.98.1.1:51820")])
    for cfg in (cfg_a, cfg_b):
        cfg["local"]["relayServer"] = RELAY
    # Fallback passes every 3 s instead of every 30 s.
    node_a = EngineNode(lab, a, cfg_a, "engine", extra=["--fallback-interval", "3"])
    node_b = EngineNode(lab, b, cfg_b, "engine", extra=["--fallback-interval", "3"])
    return a, b, r, relay, node_a, node_b, ka, kb


def test_relay_fallback(lab, net):
    a, b, r, relay, node_a, node_b, ka, kb = net
    for node in (node_a, node_b):
        node.wait_event("state connected p2p")
    # UDP between the engines is dropped: no handshake, so the first fallback pass moves each
    # engine's peer onto the relay.
    for node in (node_a, node_b):
        wait_log(node, "msg=tunnel.relay_fallback.applied", 45)
        node.wait_event("state connected relay", timeout=20)
    assert lab.ping(a, "100.64.0.2", timeout=20), node_a.tail()
    assert lab.ping(b, "100.64.0.1", timeout=10), node_b.tail()
    assert relayed(node_a) == [kb[1].hex()]
    # One TLS connection per engine, shared by everything relayed through the relay.
    assert len(tls_connections(a)) == 1, a.sh("ss", "-tn")
    assert len(tls_connections(b)) == 1, b.sh("ss", "-tn")

    # The relay goes away: its connections die and the peers are unbound.
    relay.stop()
    assert wait_until(lambda: relayed(node_a) == [] and relayed(node_b) == [], 15), node_a.tail()
    # It comes back: the next fallback pass binds them again.
    relay.start()
    assert wait_until(lambda: relayed(node_a) and relayed(node_b), 45, interval=0.5), node_a.tail()
    assert lab.ping(a, "100.64.0.2", timeout=20), node_a.tail()

    # b's home relay becomes a node whose name does not resolve: a moves b to it, reaching it
    # by the address the relay map gives.
    relaymap = lab.workdir / "relaymap.json"
    relaymap.write_text(json.dumps({
        "relay_map": {"regions": [{"code": "lab", "nodes": [
            {"node_id": "n1", "hostname": "relay.invalid", "relay_port": 443, "ipv4": RELAY_ADDR}]}]},
        "homes": {kb[1].hex(): {"region": "lab", "node": "n1"}}}))
    assert node_a.cmd(f"relaymap {relaymap}") == "ok"
    wait_log(node_a, "msg=tunnel.relay_fallback.rendezvous.changed", 45)
    wait_log(node_a, "msg=tunnel.relay_dial.address_fallback", 30)
    assert wait_until(lambda: relayed(node_a) == [kb[1].hex()], 30), node_a.tail()
    assert lab.ping(a, "100.64.0.2", timeout=20), node_a.tail()
