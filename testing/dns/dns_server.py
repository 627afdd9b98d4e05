#!/usr/bin/python3
"""A DNS server test double: answers A and AAAA queries from records given on the command
line, over UDP and TCP, or stays silent.

    dns_server.py --listen 10.53.0.2:53 --a cp.example.test=10.60.0.1 --aaaa cp.example.test=fd00::1
    dns_server.py --listen 10.53.0.1:53 --silent --log /tmp/silent.log
    dns_server.py --listen 127.0.0.1:5300 --rcode 5                 # REFUSED to everything
    dns_server.py --listen 127.0.0.1:5301 --a x.test=192.0.2.1 --ttl 300 --delay 0.2

Prints one "listening HOST:PORT" line per address once all are bound, then serves until its
standard input ends (so it never outlives the test that started it) or it is terminated. Names
it has no record for get NXDOMAIN; a known name without records of the asked type gets an
empty answer. With --log, every query is appended to the file as "udp|tcp NAME TYPE". --rcode
answers every query with that response code and no records; --ttl sets the records' TTL (60);
--delay holds each UDP answer back for that many seconds (others are served meanwhile);
--udp-limit N answers over UDP with the question alone and TC set where the answer would be
longer than N bytes, as a server does for a client without EDNS.
"""

import argparse
import ipaddress
import os
import select
import socket
import struct
import sys
import time

TYPE_A, TYPE_AAAA = 1, 28
TYPE_NAMES = {TYPE_A: "A", TYPE_AAAA: "AAAA"}


def parse_hostport(text):
    host, _, port = text.rpartition(":")
    if host.startswith("[") and host.endswith("]"):
        return host[1:-1], int(port), socket.AF_INET6
    return host, int(port), socket.AF_INET


def parse_question(msg):
    """(id, flags, name, qtype, end of question) or None for anything that is not a query."""
    if len(msg) < 12:
        return None
    qid, flags, qdcount = struct.unpack("!HHH", msg[:6])
    if flags & 0x8000 or qdcount != 1:
        return None
    labels, i = [], 12
    while True:
        if i >= len(msg):
            return None
        n = msg[i]
        i += 1
        if n == 0:
            break
        if n & 0xC0 or i + n > len(msg):
            return None
        labels.append(msg[i:i + n].decode("ascii", "replace"))
        i += n
    if i + 4 > len(msg):
        return None
    qtype, _qclass = struct.unpack("!HH", msg[i:i + 4])
    return qid, flags, ".".join(labels).lower() + ".", qtype, i + 4


def answer(msg, records, silent, rcode_all=None, ttl=60):
    q = parse_question(msg)
    if q is None or silent:
        return None, q
    qid, flags, name, qtype, end = q
    question = msg[12:end]
    if rcode_all is not None:
        rcode, rrs = rcode_all, []
    elif name not in records:
        rcode, rrs = 3, []
    else:
        rcode, rrs = 0, [ip for t, ip in records[name] if t == qtype]
    body = b""
    for ip in rrs:
        data = ip.packed
        body += struct.pack("!HHHIH", 0xC00C, qtype, 1, ttl, len(data)) + data
    header = struct.pack("!HHHHHH", qid, 0x8180 | (flags & 0x0100) | rcode, 1, len(rrs), 0, 0)
    return header + question + body, q


def log_query(path, proto, q):
    if path and q is not None:
        with open(path, "a") as f:
            f.write(f"{proto} {q[2]} {TYPE_NAMES.get(q[3], q[3])}\n")


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", action="append", required=True)
    ap.add_argument("--a", action="append", default=[], help="NAME=IPv4")
    ap.add_argument("--aaaa", action="append", default=[], help="NAME=IPv6")
    ap.add_argument("--silent", action="store_true")
    ap.add_argument("--log")
    ap.add_argument("--rcode", type=int)
    ap.add_argument("--ttl", type=int, default=60)
    ap.add_argument("--delay", type=float, default=0)
    ap.add_argument("--udp-limit", type=int)
    args = ap.parse_args()

    records = {}
    for qtype, items in ((TYPE_A, args.a), (TYPE_AAAA, args.aaaa)):
        for item in items:
            name, _, ip = item.partition("=")
            name = name.lower().rstrip(".") + "."
            records.setdefault(name, []).append((qtype, ipaddress.ip_address(ip)))

    udp, tcp, bound = [], [], []
    for text in args.listen:
        host, port, family = parse_hostport(text)
        u = socket.socket(family, socket.SOCK_DGRAM)
        u.bind((host, port))
        port = u.getsockname()[1]
        t = socket.socket(family, socket.SOCK_STREAM)
        t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        t.bind((host, port))
        t.listen(16)
        udp.append(u)
        tcp.append(t)
        bound.append(f"[{host}]:{port}" if family == socket.AF_INET6 else f"{host}:{port}")
    for b in bound:
        print(f"listening {b}", flush=True)

    stdin = sys.stdin.fileno()
    pending = []  # (due, socket, reply, peer) of delayed UDP answers
    while True:
        now = time.monotonic()
        for item in [p for p in pending if p[0] <= now]:
            pending.remove(item)
            item[1].sendto(item[2], item[3])
        wait = max(0, min(p[0] for p in pending) - now) if pending else None
        ready, _, _ = select.select(udp + tcp + [stdin], [], [], wait)
        for s in ready:
            if s == stdin:
                if not os.read(stdin, 4096):
                    return
            elif s in udp:
                msg, peer = s.recvfrom(65535)
                reply, q = answer(msg, records, args.silent, args.rcode, args.ttl)
                log_query(args.log, "udp", q)
                if reply and args.udp_limit and len(reply) > args.udp_limit:
                    qdend = q[4]
                    flags = struct.unpack("!H", reply[2:4])[0] | 0x0200
                    reply = (reply[:2] + struct.pack("!HHHHH", flags, 1, 0, 0, 0) +
                             reply[12:qdend])
                if reply and args.delay:
                    pending.append((time.monotonic() + args.delay, s, reply, peer))
                elif reply:
                    s.sendto(reply, peer)
            else:
                conn, _ = s.accept()
                conn.settimeout(2)
                try:
                    head = read_exact(conn, 2)
                    msg = read_exact(conn, struct.unpack("!H", head)[0]) if head else None
                    if msg:
                        reply, q = answer(msg, records, args.silent, args.rcode, args.ttl)
                        log_query(args.log, "tcp", q)
                        if reply:
                            conn.sendall(struct.pack("!H", len(reply)) + reply)
                except OSError:
                    pass
                finally:
                    conn.close()


if __name__ == "__main__":
    main()
