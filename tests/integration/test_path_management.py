"""Path management between two engines: namespaces a and b reach each other through r, which
forwards between them and runs two test relays; a rule in r's nftables forward chain drops UDP
between the engines on demand. Each engine keeps presence on its home relay and moves it when
the home region changes (the old connection closes after its grace period). Under a long ping
the engines lose their direct path, move onto the relay within seconds, and move back to the
direct path once UDP flows again."""

import json
import re
import signal
import subprocess
import time

import pytest

from wgnet import SRC, PYTHON, keypair, stop, wait_until
from test_tunnel_engine import EngineNode, engine_config, peer

RELAY_ADDR = "10.98.1.2"
RELAY = f"{RELAY_ADDR}:443"
RELAY2 = f"{RELAY_ADDR}:444"
PRESENCE_INTERVAL = 2


class Relay:
    """A test relay in namespace ns listening on listen; all share one folder (and CA)."""

    def __init__(self, lab, ns, listen):
        self.dir = lab.workdir / "relay"
        self.dir.mkdir(exist_ok=True)
        self.proc = lab.popen(ns, [PYTHON, SRC / "testing" / "relay" / "server.py",
                                   "--dir", self.dir, "--listen", listen, "--name", RELAY_ADDR],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.ca = json.loads(self.proc.stdout.readline())["ca"]


def tls_connections(ns, endpoint):
    out = ns.sh("ss", "-H", "-t", "-n", "state", "established")
    return [line for line in out.splitlines() if line.split()[-1] == endpoint]


def relayed(node):
    answer = node.cmd("relayed")
    return [] if answer == "-" else answer.split()


def presence(node):
    return node.cmd("presence").split()


def log_count(node, text):
    return node.log().count(text)


def wait_log(node, text, timeout, count=1):
    found = wait_until(lambda: log_count(node, text) >= count, timeout, interval=0.1)
    assert found, f"no {text!r} (x{count}) in the engine's log\n{node.tail()}"


def log_times(node, text):
    """Monotonic-ish times (seconds) of the log lines holding text, from their time= field."""
    out = []
    for line in node.log().splitlines():
        if text in line:
            m = re.search(r"time=\S*T(\d+):(\d+):(\d+(?:\.\d+)?)", line)
            if m:
                out.append(int(m.group(1)) * 3600 + int(m.group(2)) * 60 + float(m.group(3)))
    return out


def state_count(node, text):
    with node._lock:
        return sum(1 for e in node.events if e.startswith(text))


@pytest.fixture
def net(lab, monkeypatch):
    a, r, b = lab.netns("a"), lab.netns("r"), lab.netns("b")
    lab.link(a, "10.98.1.1/24", r, RELAY_ADDR + "/24", if_b="veth0")
    lab.link(b, "10.98.2.1/24", r, "10.98.2.2/24", if_b="veth1")
    a.ip("route", "add", "10.98.2.0/24", "via", RELAY_ADDR)
    b.ip("route", "add", "10.98.1.0/24", "via", "10.98.2.2")
    r.sh("sysctl", "-q", "-w", "net.ipv4.ip_forward=1")
    # The chain stays empty while the direct path works.
    r.sh("nft", "-f", "-", input="table inet lab {\n chain forward {\n"
                                 "  type filter hook forward priority 0;\n }\n}\n")
    relays = [Relay(lab, r, RELAY), Relay(lab, r, RELAY2)]
    monkeypatch.setenv("SSL_CERT_FILE", relays[0].ca)

    ka, kb = keypair(), keypair()
    cfg_a = engine_config(ka[0], "100.64.0.1/10",
                          [peer("b", kb[1], "100.64.0.2", ["100.64.0.2/32"], "10.98.2.1:51820")])
    cfg_b = engine_config(kb[0], "100.64.0.2/10",
                          [peer("a", ka[1], "100.64.0.1", ["100.64.0.1/32"], "10.98.1.1:51820")])
    for cfg in (cfg_a, cfg_b):
        cfg["local"]["relayServer"] = RELAY
    extra = ["--presence-interval", str(PRESENCE_INTERVAL)]
    node_a = EngineNode(lab, a, cfg_a, "engine", extra=extra)
    node_b = EngineNode(lab, b, cfg_b, "engine", extra=extra)
    for node in (node_a, node_b):
        node.wait_event("state connected p2p")
    return a, b, r, node_a, node_b, ka, kb


def block_udp(r):
    r.sh("nft", "add", "rule", "inet", "lab", "forward", "meta", "l4proto", "udp", "drop")


def unblock_udp(r):
    r.sh("nft", "flush", "chain", "inet", "lab", "forward")


def test_home_relay_presence_moves_with_the_home_region(lab, net):
    a, b, r, node_a, node_b, ka, kb = net
    # Without a home region the network map's relay is the home relay.
    for ns, node in ((a, node_a), (b, node_b)):
        assert wait_until(lambda: presence(node) == [RELAY, "-"], 10), node.tail()
        assert len(tls_connections(ns, RELAY)) == 1, ns.sh("ss", "-tn")

    relaymap = lab.workdir / "relaymap.json"
    relaymap.write_text(json.dumps({
        "relay_map": {"regions": [
            {"code": "one", "nodes": [{"node_id": "n1", "hostname": RELAY_ADDR, "relay_port": 443}]},
            {"code": "two", "nodes": [{"node_id": "n2", "hostname": RELAY_ADDR, "relay_port": 444}]}]},
        "homes": {}}))
    assert node_a.cmd(f"relaymap {relaymap}") == "ok"
    assert node_a.cmd("homeregion two") == "ok"
    # Presence moves to the second relay; the first stays open for the grace period.
    assert wait_until(lambda: presence(node_a) == [RELAY2, RELAY], 3 * PRESENCE_INTERVAL + 5), \
        node_a.tail()
    assert len(tls_connections(a, RELAY2)) == 1, a.sh("ss", "-tn")
    time.sleep(2 * PRESENCE_INTERVAL)
    assert presence(node_a) == [RELAY2, RELAY]
    assert len(tls_connections(a, RELAY)) == 1, a.sh("ss", "-tn")
    # Once the grace period has passed, the old connection closes.
    assert node_a.cmd("presence_advance 121") == "ok"
    assert wait_until(lambda: presence(node_a) == [RELAY2, "-"], 3 * PRESENCE_INTERVAL + 5), \
        node_a.tail()
    assert wait_until(lambda: not tls_connections(a, RELAY), 10), a.sh("ss", "-tn")
    assert len(tls_connections(a, RELAY2)) == 1
    # b was not told anything: it stays where it was.
    assert presence(node_b) == [RELAY, "-"]


def lost_runs(ping_output):
    """Runs of consecutive missing sequence numbers in ping's output, as lengths."""
    seqs = sorted({int(m) for m in re.findall(r"icmp_seq=(\d+)", ping_output)})
    runs = []
    for prev, cur in zip(seqs, seqs[1:]):
        if cur - prev > 1:
            runs.append(cur - prev - 1)
    return runs, seqs


def advance_paths(seconds, *nodes):
    """Moves the path clocks of the engines forward: health and migration delays pass at once."""
    for node in nodes:
        assert node.cmd(f"migration_advance {seconds}") == "ok"


def test_direct_path_loss_and_migration_back(lab, net):
    a, b, r, node_a, node_b, ka, kb = net
    assert lab.ping(a, "100.64.0.2", timeout=20), node_a.tail()
    ping = lab.popen(a, ["ping", "-n", "-i", "0.2", "-W", "1", "100.64.0.2"],
                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        # The session has run for a while: a peer whose datagrams start arriving through the
        # relay is moved there only once it has been direct for 30 s (on the path clock).
        for node in (node_a, node_b):
            wait_log(node, "msg=tunnel.direct_health.tracking", 20)
        advance_paths(31, node_a, node_b)
        assert relayed(node_a) == [] and relayed(node_b) == []

        # The direct path fails in the middle of the session: the health check notices
        # within seconds (silence for 2 s, then a probe unanswered for 1.5 s, on a 1 s pass)
        # and both engines move onto the relay.
        block_udp(r)
        blocked_at = time.monotonic()
        wait_log(node_a, "msg=tunnel.direct_health.lost", 30)
        lost_after = time.monotonic() - blocked_at
        assert lost_after < 15, lost_after
        for node in (node_a, node_b):
            wait_log(node, "msg=tunnel.relay_fallback.applied", 30)
        assert relayed(node_a) == [kb[1].hex()]
        assert wait_until(lambda: relayed(node_b) == [ka[1].hex()], 10), node_b.tail()
        moved_after = time.monotonic() - blocked_at
        # One TLS connection each: the presence connection carries the relayed peer too.
        assert len(tls_connections(a, RELAY)) == 1, a.sh("ss", "-tn")

        # While UDP stays blocked, the first attempt to go back (30 s after the binding) fails
        # at the end of its 30 s window, and the next waits out its 30 s back-off.
        marks = [len(node.log()) for node in (node_a, node_b)]
        advance_paths(30, node_a, node_b)
        for node in (node_a, node_b):
            wait_log(node, "msg=tunnel.relay_migration.probe.started", 20)
        # The probe's initiation is retried to the peer's endpoint, the relay, within seconds,
        # and a handshake there completes well inside the window: wait for it before the
        # window passes (one finishing after the attempt would rightly start the next at once).
        for node, mark in zip((node_a, node_b), marks):
            assert wait_until(lambda: any(d in node.log()[mark:] for d in (
                'detail="Received handshake response"', 'detail="Receiving keepalive packet"')),
                20, interval=0.1), node.tail()
        advance_paths(30, node_a, node_b)
        for node in (node_a, node_b):
            wait_log(node, "msg=tunnel.relay_migration.probe.expired", 20)
        assert relayed(node_a) == [kb[1].hex()]
        # 20 s of the back-off pass at once and some 3 s more for real: several passes, none
        # of which may try again yet.
        advance_paths(20, node_a, node_b)
        unblock_udp(r)
        time.sleep(3)
        for node in (node_a, node_b):
            assert log_count(node, "msg=tunnel.relay_migration.probe.started") == 1, node.tail()
        p2p_before = [state_count(n, "state connected p2p") for n in (node_a, node_b)]

        # Once the back-off has passed, the direct path is tried, confirmed and taken.
        advance_paths(10, node_a, node_b)
        for node in (node_a, node_b):
            wait_log(node, "msg=tunnel.relay_migration.applied", 30)
        for node, before in zip((node_a, node_b), p2p_before):
            assert wait_until(lambda: state_count(node, "state connected p2p") > before, 10), \
                node.events
        assert wait_until(lambda: relayed(node_a) == [] and relayed(node_b) == [], 10)
        time.sleep(3)  # echoes on the direct path again
    finally:
        ping.send_signal(signal.SIGINT)
        out, _ = ping.communicate(timeout=10)
    runs, seqs = lost_runs(out)
    print("ping: echoes answered", len(seqs), "lost runs", runs)
    assert len(seqs) > 50, out[-500:]
    # Echoes go missing only while the loss is being noticed and both move onto the relay
    # (some 4 to 5 s, 20 to 25 echoes, more on a loaded machine: as long as that took here, and
    # 2 s for the first echo over the relay) and hardly any when the peers move back, since the
    # direct path is confirmed before the relay is let go.
    assert len(runs) <= 3, runs
    allowed = max(60, int(moved_after / 0.2) + 10)
    assert all(n <= allowed for n in runs), (runs, moved_after)
    assert sum(runs) <= 80, runs


def test_a_lost_path_is_logged_once_while_no_relay_takes_the_peer(lab, net):
    """With the relays unreachable as well, the health pass finds the silent peer lost at every
    pass (every second) and no relay takes it: the loss is logged once, not at every pass."""
    a, b, r, node_a, node_b, ka, kb = net
    assert lab.ping(a, "100.64.0.2", timeout=20), node_a.tail()
    wait_log(node_a, "msg=tunnel.direct_health.tracking", 20)
    advance_paths(31, node_a)
    # The relays refuse every new connection, and the presence connection is cut.
    r.sh("nft", "-f", "-", input="table inet lab_relays {\n chain input {\n"
                                 "  type filter hook input priority 0;\n"
                                 "  tcp dport { 443, 444 } reject with tcp reset\n }\n}\n")
    a.sh("ss", "-K", "dst", RELAY_ADDR)
    ping = lab.popen(a, ["ping", "-n", "-i", "0.2", "100.64.0.2"], stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL)
    try:
        assert wait_until(lambda: not tls_connections(a, RELAY), 20), a.sh("ss", "-tn")
        block_udp(r)
        wait_log(node_a, "msg=tunnel.direct_health.lost", 30)
        # The home relay is dialled again every 2 s: three more refusals span several passes.
        dials = log_count(node_a, "msg=tunnel.home_relay.dial_failed")
        wait_log(node_a, "msg=tunnel.home_relay.dial_failed", 30, count=dials + 3)
        assert log_count(node_a, "msg=tunnel.direct_health.lost") == 1, node_a.tail()
    finally:
        ping.send_signal(signal.SIGINT)
        ping.wait(10)
