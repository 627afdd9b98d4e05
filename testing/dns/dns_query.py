#!/usr/bin/python3
"""A one-shot DNS client over TCP, optionally through an HTTP proxy's CONNECT (so a peer in
user-space mode, which has no tunnel interface, can ask another device's DNS service):

    dns_query.py --server 100.64.0.3:53 --proxy 127.0.0.1:9999 shop.app.test A

Prints one JSON line: {"rcode": 0, "aa": true, "answers": [["A", 60, "100.96.0.1"], ...]}
(answer records of type A, AAAA and CNAME; others as their type number). Exits 1 when no
reply came.
"""

import argparse
import ipaddress
import json
import random
import socket
import struct
import sys

TYPES = {"A": 1, "AAAA": 28, "CNAME": 5}
NAMES = {v: k for k, v in TYPES.items()}


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def read_name(msg, off):
    labels, jumped, end = [], False, off
    for _ in range(128):
        n = msg[off]
        if n & 0xC0 == 0xC0:
            if not jumped:
                end = off + 2
            off, jumped = ((n & 0x3F) << 8) | msg[off + 1], True
            continue
        if n == 0:
            return ".".join(labels) + ".", (end if jumped else off + 1)
        labels.append(msg[off + 1:off + 1 + n].decode())
        off += 1 + n
    raise ValueError("name loop")


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("closed")
        data += chunk
    return data


def connect(server, proxy, timeout):
    host, port = server.rsplit(":", 1)
    if not proxy:
        return socket.create_connection((host, int(port)), timeout=timeout)
    phost, pport = proxy.rsplit(":", 1)
    s = socket.create_connection((phost, int(pport)), timeout=timeout)
    s.sendall(f"CONNECT {host}:{port} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        if not chunk:
            raise EOFError("proxy closed")
        head += chunk
    status = head.split(b"\r\n", 1)[0].split()
    if len(status) < 2 or status[1] != b"200":
        raise ConnectionError(f"proxy: {head.splitlines()[0].decode(errors='replace')}")
    return s


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True, help="HOST:PORT")
    ap.add_argument("--proxy", help="HOST:PORT of an HTTP proxy to CONNECT through")
    ap.add_argument("--timeout", type=float, default=5)
    ap.add_argument("name")
    ap.add_argument("type", choices=sorted(TYPES))
    args = ap.parse_args()

    qid = random.randrange(65536)
    query = struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0) + encode_name(args.name) + \
        struct.pack("!HH", TYPES[args.type], 1)
    try:
        with connect(args.server, args.proxy, args.timeout) as s:
            s.sendall(struct.pack("!H", len(query)) + query)
            (n,) = struct.unpack("!H", recv_exact(s, 2))
            msg = recv_exact(s, n)
    except (OSError, EOFError, ConnectionError) as e:
        print(json.dumps({"error": str(e)}))
        return 1
    rid, flags, qd, an, _ns, _ar = struct.unpack("!HHHHHH", msg[:12])
    if rid != qid:
        print(json.dumps({"error": "id mismatch"}))
        return 1
    off = 12
    for _ in range(qd):
        _, off = read_name(msg, off)
        off += 4
    answers = []
    for _ in range(an):
        _, off = read_name(msg, off)
        rtype, _cls, ttl, rdlen = struct.unpack("!HHIH", msg[off:off + 10])
        off += 10
        rdata = msg[off:off + rdlen]
        if rtype == 1:
            data = str(ipaddress.IPv4Address(rdata))
        elif rtype == 28:
            data = str(ipaddress.IPv6Address(rdata))
        elif rtype == 5:
            data, _ = read_name(msg, off)
        else:
            data = rdata.hex()
        answers.append([NAMES.get(rtype, rtype), ttl, data])
        off += rdlen
    print(json.dumps({"rcode": flags & 0xF, "aa": bool(flags & 0x0400), "answers": answers}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
