#!/usr/bin/python3
"""A STUN server test double: answers RFC 5389 binding requests with XOR-MAPPED-ADDRESS.

    stun_responder.py --listen 127.0.0.1:0 --listen [::1]:0 [--answer-from 127.0.0.2:0]

Prints one "listening HOST:PORT" line per socket once all are bound, then serves until its
standard input ends (so it never outlives the test that started it) or it is terminated.
Anything that is not a binding request (type 0x0001 with the magic cookie) is ignored.
With --answer-from every answer leaves from a socket of its own bound to that address and
port instead of the one the request came to (as a server behind a load balancer might): a
client that checks where answers come from must drop them. Its address is printed as
"answering HOST:PORT".
"""

import argparse
import select
import socket
import struct
import sys

MAGIC = 0x2112A442
BINDING_REQUEST = 0x0001
BINDING_SUCCESS = 0x0101
XOR_MAPPED_ADDRESS = 0x0020
SOFTWARE = 0x8022


def parse_hostport(text):
    host, _, port = text.rpartition(":")
    if host.startswith("[") and host.endswith("]"):
        return host[1:-1], int(port), socket.AF_INET6
    return host, int(port), socket.AF_INET


def xor_mapped_address(txid, host, port):
    raw = socket.inet_pton(socket.AF_INET6 if ":" in host else socket.AF_INET, host)
    key = struct.pack("!I", MAGIC) + txid
    family = 0x02 if len(raw) == 16 else 0x01
    xaddr = bytes(b ^ key[i] for i, b in enumerate(raw))
    value = struct.pack("!BBH", 0, family, port ^ (MAGIC >> 16)) + xaddr
    return struct.pack("!HH", XOR_MAPPED_ADDRESS, len(value)) + value


def response(request, sender):
    if len(request) < 20:
        return None
    msg_type, _length, cookie = struct.unpack("!HHI", request[:8])
    if msg_type != BINDING_REQUEST or cookie != MAGIC:
        return None
    txid = request[8:20]
    host, port = sender[0], sender[1]
    if host.startswith("::ffff:") and "." in host:
        host = host[len("::ffff:"):]
    software = b"corvane-test"
    attrs = xor_mapped_address(txid, host, port)
    attrs += struct.pack("!HH", SOFTWARE, len(software)) + software + b"\0" * (-len(software) % 4)
    return struct.pack("!HHI", BINDING_SUCCESS, len(attrs), MAGIC) + txid + attrs


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--listen", action="append", required=True, help="HOST:PORT, [V6]:PORT")
    parser.add_argument("--answer-from", help="HOST:PORT to send every answer from")
    args = parser.parse_args()

    answer = None
    if args.answer_from:
        host, port, family = parse_hostport(args.answer_from)
        answer = socket.socket(family, socket.SOCK_DGRAM)
        if family == socket.AF_INET6:
            answer.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        answer.bind((host, port))

    socks = []
    for text in args.listen:
        host, port, family = parse_hostport(text)
        s = socket.socket(family, socket.SOCK_DGRAM)
        if family == socket.AF_INET6:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s.bind((host, port))
        socks.append(s)
    for s in socks:
        host, port = s.getsockname()[:2]
        print(f"listening {'[' + host + ']' if ':' in host else host}:{port}", flush=True)
    if answer is not None:
        host, port = answer.getsockname()[:2]
        print(f"answering {'[' + host + ']' if ':' in host else host}:{port}", flush=True)

    stdin = sys.stdin.fileno()
    while True:
        ready, _, _ = select.select(socks + [stdin], [], [])
        for r in ready:
            if r == stdin:
                if not sys.stdin.buffer.read1(4096):
                    return
                continue
            data, sender = r.recvfrom(65535)
            reply = response(data, sender)
            if reply is not None:
                (answer or r).sendto(reply, sender)


if __name__ == "__main__":
    main()
