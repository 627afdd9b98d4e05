"""The WireGuard device on a real TUN and UDP socket (wg_node), one per network namespace:
its UDP port follows the device state, a taken port keeps it down, link changes of the TUN
reach it, and closing does not wait for the blocked TUN reader."""

import os
import socket
import time

import pytest

import wgnet
from wgnet import config, keypair, wait_until

PORT = 51820


def wg_sockets(ns):
    """(address, port) of the UDP sockets that wg_node owns in the namespace."""
    return sorted((host, port) for host, port, name, _ in ns.udp_sockets() if name == "wg_node")


def both_families(port):
    # "[::]" rather than "*": the IPv6 socket is IPv6-only
    return [("0.0.0.0", port), ("[::]", port)]


def test_port_follows_device_state(lab):
    ns = lab.netns("dev")
    node = lab.node(ns, config(keypair()[0]))  # no listen_port: the kernel picks one
    port = node.port
    assert port > 0
    assert sorted(ns.udp_sockets()) == [(h, p, "wg_node", node.proc.pid) for h, p in both_families(port)]

    assert node.cmd("down") == "ok"
    assert node.cmd("state") == "down"
    assert wg_sockets(ns) == []

    assert node.cmd("up") == "ok"
    assert node.cmd("state") == "up"
    assert wg_sockets(ns) == both_families(port)  # the device keeps its port across down/up
    assert node.cmd("port") == str(port)

    assert node.cmd("close") == "ok"
    assert node.wait_exit(20) == 0
    assert wg_sockets(ns) == []
    # really free: both families can bind it again
    for fam, addr in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")):
        ns.call(lambda: bind_udp(fam, addr, port)).close()


def bind_udp(family, addr, port):
    s = socket.socket(family, socket.SOCK_DGRAM)
    if family == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    s.bind((addr, port))
    return s


def hold(ns, port, families):
    """Sockets in the namespace that take `port` for the given families."""
    addrs = {"v4": (socket.AF_INET, "0.0.0.0"), "v6": (socket.AF_INET6, "::")}
    return [ns.call(lambda: bind_udp(*addrs[f], port)) for f in families]


@pytest.mark.parametrize("held", [("v4", "v6"), ("v4",), ("v6",)])
def test_up_fails_while_the_port_is_taken(lab, held):
    ns = lab.netns("busy")
    node = lab.node(ns, config(keypair()[0], listen_port=PORT))
    assert wg_sockets(ns) == both_families(PORT)
    assert node.cmd("down") == "ok"

    holders = hold(ns, PORT, held)
    try:
        assert node.cmd("up").startswith("error ")
        assert node.cmd("state") == "down"
        node.wait_detail("Interface state was down, requested up, now down")
        assert any(d.startswith("Unable to update bind: ") for d in node.details()), node.tail()
        # a family that did bind is not left open by the failed attempt
        assert wg_sockets(ns) == []
    finally:
        for s in holders:
            s.close()

    # Once the port is free the device comes up again, on one port for both families.
    assert node.cmd("up") == "ok"
    assert node.cmd("state") == "up"
    socks = wg_sockets(ns)
    assert len(socks) == 2 and socks == both_families(socks[0][1])


def test_startup_fails_while_the_port_is_taken(lab):
    ns = lab.netns("busy")
    holders = hold(ns, PORT, ("v4", "v6"))
    try:
        node = lab.node(ns, config(keypair()[0], listen_port=PORT), wait=False)
        assert node.wait_exit(20) == 1
        details = node.details()
        assert "Interface state was down, requested up, now down" in details
        assert any(d.startswith("Unable to update bind: ") for d in details), node.tail()
        assert "msg=wg_node.up_failed" in node.log()
    finally:
        for s in holders:
            s.close()


def test_link_changes_reach_the_device(lab):
    ns = lab.netns("link")
    node = lab.node(ns, config(keypair()[0], listen_port=PORT))

    # The TUN's MTU as set from outside; above the largest packet a message can carry, capped.
    for mtu, detail, seen in [(1280, "MTU updated: 1280", "1280"),
                              (65535, "MTU updated: 65503 (too large, capped at 65503)", "65503"),
                              (1420, "MTU updated: 1420", "1420")]:
        ns.ip("link", "set", "wg0", "mtu", str(mtu))
        node.wait_detail(detail)
        assert node.cmd("mtu") == seen

    # The TUN is created down; up, down and up again are each passed on to the device.
    ns.ip("link", "set", "wg0", "up")
    node.wait_detail("Interface up requested")
    assert node.cmd("state") == "up"
    ns.ip("link", "set", "wg0", "down")
    node.wait_detail("Interface down requested")
    assert wait_until(lambda: node.cmd("state") == "down", timeout=20)
    # The state changes before the sockets close (one per processor and family; each receive
    # thread is joined first).
    assert wait_until(lambda: wg_sockets(ns) == [], timeout=20), wg_sockets(ns)
    ns.ip("link", "set", "wg0", "up")
    node.wait_detail("Interface up requested", count=2)
    assert wait_until(lambda: node.cmd("state") == "up", timeout=20)
    assert wait_until(lambda: wg_sockets(ns) == both_families(PORT), timeout=20), wg_sockets(ns)
    # The device reports the change once it is done, after the state it shows has changed.
    node.wait_detail("Interface state was down, requested up, now up", count=2)

    details = node.details()
    events = [d for d in details if d in ("Interface up requested", "Interface down requested")]
    assert events == ["Interface up requested", "Interface down requested", "Interface up requested"]
    states = [d for d in details if d.startswith("Interface state was ")]
    assert states[-2:] == ["Interface state was up, requested down, now down",
                           "Interface state was down, requested up, now up"]


def test_close_does_not_wait_for_the_blocked_tun_reader(lab):
    ns = lab.netns("close")
    # A configured peer (never reached: nothing is sent to it) so the device has timers too.
    _, peer_pub = keypair()
    node = lab.node(ns, config(keypair()[0], listen_port=PORT, peers=[
        {"public": peer_pub, "endpoint": "127.0.0.1:51821", "allowed_ips": ["10.100.0.2/32"]}]))
    ns.ip("addr", "add", "10.100.0.1/24", "dev", "wg0")
    ns.ip("link", "set", "wg0", "up")
    node.wait_detail("Routine: TUN reader - started")
    time.sleep(0.5)  # nothing to read: the reader sits in its read

    started = time.monotonic()
    assert node.cmd("close", timeout=30) == "ok"
    assert node.wait_exit(30) == 0
    elapsed = time.monotonic() - started
    assert elapsed < 10, f"close took {elapsed:.1f}s"
    details = node.details()
    assert "Routine: TUN reader - stopped" in details
    assert details.index("Device closing") < details.index("Device closed")


def test_leak_check_reports_and_removes_leftovers():
    # The check every test above ends with: a namespace and a process left behind on purpose.
    if os.geteuid() != 0:
        pytest.fail("network namespaces need root")
    ns = wgnet.Netns("leak")
    proc = ns.popen(["sleep", "60"])
    assert wait_until(lambda: str(proc.pid) in wgnet.sh("ip", "netns", "pids", ns.name).split(), timeout=20)
    problems = wgnet.check_leaks()
    assert f"namespace {ns.name} left behind" in problems
    assert any(p.startswith(f"process {proc.pid} still running") for p in problems), problems
    assert proc.poll() is not None
    assert ns.name not in wgnet.sh("ip", "netns", "list")
    assert wgnet.check_leaks() == []
