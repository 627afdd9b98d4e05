"""The DNS server program (dnsd_node) against dig on 127.0.0.1:5353 in a namespace of its
own, with the DNS double of testing/dns as its upstreams."""

import json
import pathlib
import re
import socket
import struct
import subprocess
import time

import pytest

import wgnet

SRC = pathlib.Path(__file__).resolve().parents[2]
DNS_DOUBLE = SRC / "testing" / "dns" / "dns_server.py"

SNAPSHOT = {
    "records": [{"name": "laptop.corp.example", "addr": "100.64.0.7"},
                {"name": "laptop.corp.example", "addr": "fd48:e067:47b4::7"}],
    "localZone": "corp.example",
}


def read_listening(p):
    line = p.stdout.readline()
    assert line.startswith("listening "), line
    return line.split()[1]


def start_double(lab, ns, listen, *args):
    p = lab.popen(ns, ["/usr/bin/python3", DNS_DOUBLE, "--listen", listen, *args],
                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    return read_listening(p)


def start_server(lab, ns, tmp_path, snapshot, listen="127.0.0.1:5353"):
    conf = tmp_path / "snapshot.json"
    conf.write_text(json.dumps(snapshot))
    p = lab.popen(ns, [wgnet.BIN / "dnsd_node", "--listen", listen, "--config", conf, "--threads", "2"],
                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    return read_listening(p)


def dig(ns, *args, server="127.0.0.1"):
    return ns.sh("dig", f"@{server}", "-p", "5353", "+tries=1", "+time=5", *args)


def status(out):
    m = re.search(r"status: (\w+)", out)
    return m.group(1) if m else None


def flags(out):
    m = re.search(r";; flags: ([a-z ]+);", out)
    return m.group(1).split() if m else []


def answers(out):
    section = out.split(";; ANSWER SECTION:\n", 1)
    if len(section) < 2:
        return []
    return [" ".join(line.split()) for line in section[1].split("\n\n")[0].splitlines()]


def query(name, qtype, qid=0x4242, opcode=0, questions=1):
    q = struct.pack("!HHHHHH", qid, (opcode << 11) | 0x0100, questions, 0, 0, 0)
    for _ in range(questions):
        q += b"".join(bytes([len(l)]) + l.encode() for l in name.split(".")) + b"\0"
        q += struct.pack("!HH", qtype, 1)
    return q


def udp_exchange(ns, msg, port=5353):
    def run():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(5)
        s.sendto(msg, ("127.0.0.1", port))
        data = s.recv(65535)
        s.close()
        return data
    return ns.call(run)


@pytest.fixture
def ns(lab):
    return lab.netns("dnsd")


def test_local_answers_and_refusals(lab, ns, tmp_path):
    start_server(lab, ns, tmp_path, SNAPSHOT)
    out = dig(ns, "laptop.corp.example", "A")
    assert status(out) == "NOERROR" and "aa" in flags(out)
    assert answers(out) == ["laptop.corp.example. 600 IN A 100.64.0.7"]
    out = dig(ns, "laptop.corp.example", "AAAA")
    assert answers(out) == ["laptop.corp.example. 600 IN AAAA fd48:e067:47b4::7"]
    out = dig(ns, "-x", "100.64.0.7")
    assert answers(out) == ["7.0.64.100.in-addr.arpa. 600 IN PTR laptop.corp.example."]
    assert status(dig(ns, "nothere.corp.example")) == "NXDOMAIN"
    assert status(dig(ns, "+opcode=1", "laptop.corp.example")) == "NOTIMP"
    assert "Transfer failed" in dig(ns, "axfr", "corp.example")
    reply = udp_exchange(ns, query("corp.example", 252))
    assert reply[3] & 0x0F == 5  # REFUSED
    reply = udp_exchange(ns, query("laptop.corp.example", 1, questions=2))
    assert reply[:2] == b"\x42\x42" and reply[3] & 0x0F == 1  # FORMERR
    assert struct.unpack("!H", reply[4:6])[0] == 1  # the first question echoed


def test_upstream_race_and_cache(lab, ns, tmp_path):
    log = tmp_path / "queries.log"
    refused = start_double(lab, ns, "127.0.0.1:5301", "--rcode", "5")
    good = start_double(lab, ns, "127.0.0.1:5302", "--a", "www.example.com=192.0.2.10",
                        "--ttl", "300", "--delay", "0.3", "--log", str(log))
    start_server(lab, ns, tmp_path, dict(SNAPSHOT, resolvers=[refused, good]))
    # Plain queries (no EDNS) are the cacheable ones.
    out = dig(ns, "+noedns", "www.example.com")
    assert status(out) == "NOERROR", out
    assert answers(out) == ["www.example.com. 300 IN A 192.0.2.10"]
    # The second lookup is a cache hit: the upstream saw one query, and the TTL counts down.
    def ttl():
        out = dig(ns, "+noedns", "www.example.com")
        return int(answers(out)[0].split()[1])
    assert wgnet.wait_until(lambda: ttl() < 300, timeout=10)
    assert log.read_text().splitlines() == ["udp www.example.com. A"]


def test_tcp_framing_and_idle_close(lab, ns, tmp_path):
    start_server(lab, ns, tmp_path, SNAPSHOT)
    out = dig(ns, "+tcp", "laptop.corp.example")
    assert answers(out) == ["laptop.corp.example. 600 IN A 100.64.0.7"]

    def idle():
        s = socket.create_connection(("127.0.0.1", 5353), timeout=30)
        q = query("laptop.corp.example", 1)
        s.sendall(struct.pack("!H", len(q)) + q)
        n = struct.unpack("!H", s.recv(2))[0]
        reply = b""
        while len(reply) < n:
            reply += s.recv(n - len(reply))
        start = time.monotonic()
        rest = s.recv(1)  # the server closes the idle connection
        s.close()
        return reply, rest, time.monotonic() - start
    reply, rest, waited = ns.call(idle)
    assert reply[:2] == b"\x42\x42" and rest == b""
    assert 8 <= waited < 30, waited


def test_large_udp_answer_is_truncated_and_whole_over_tcp(lab, ns, tmp_path):
    addrs = [f"--a=big.example.com=192.0.2.{i}" for i in range(1, 61)]
    up = start_double(lab, ns, "127.0.0.1:5302", *addrs)
    start_server(lab, ns, tmp_path, dict(SNAPSHOT, resolvers=[up]))
    out = dig(ns, "+noedns", "+ignore", "big.example.com")
    assert "tc" in flags(out) and answers(out) == []
    out = dig(ns, "+tcp", "big.example.com")
    assert len(answers(out)) == 60


def test_wildcard_socket_answers_from_the_queried_address(lab, ns, tmp_path):
    start_server(lab, ns, tmp_path, SNAPSHOT, listen="0.0.0.0:5353")
    # dig discards a reply from another address than the one it asked.
    out = dig(ns, "laptop.corp.example", server="127.0.0.2")
    assert answers(out) == ["laptop.corp.example. 600 IN A 100.64.0.7"], out
