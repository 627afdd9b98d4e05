#!/usr/bin/python3
"""A WireGuard initiator written from the published protocol alone, to check the device
against an implementation that shares nothing with it.

Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s with WireGuard's messages:
  1 initiation (148 bytes), 2 response (92), 3 cookie reply (64), 4 transport (16 + AEAD).

As a library:
    ini = Initiator(my_private, responder_public)
    msg = ini.initiation()                  # 148 bytes to send
    session = ini.consume_response(reply)   # 92 bytes received -> transport keys
    sock.sendto(session.seal(ip_packet), endpoint)
    ip_packet = session.open(datagram)

As a program (run it inside the namespace that should send):
    wg_initiator.py ping  --peer-public HEX --endpoint IP:PORT --src IP --dst IP [--private HEX]
    wg_initiator.py flood --peer-public HEX --endpoint IP:PORT [--seconds S] [--max-count N]
Both print one JSON object on standard output when done; flood also prints "loaded" as soon
as the first valid cookie reply arrives (with --stop-on-eof it also stops when its standard
input closes).
"""

import argparse
import hashlib
import hmac
import json
import os
import select
import socket
import struct
import sys
import time

import nacl.bindings
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

CONSTRUCTION = b"Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s"
IDENTIFIER = b"WireGuard v1 zx2c4 Jason@zx2c4.com"
LABEL_MAC1 = b"mac1----"
LABEL_COOKIE = b"cookie--"

TYPE_INITIATION, TYPE_RESPONSE, TYPE_COOKIE_REPLY, TYPE_TRANSPORT = 1, 2, 3, 4
INITIATION_SIZE, RESPONSE_SIZE, COOKIE_REPLY_SIZE = 148, 92, 64
TRANSPORT_HEADER_SIZE, TAG_SIZE = 16, 16
COOKIE_LIFETIME = 120.0
TAI64_EPOCH = 0x400000000000000A  # TAI64 label of 1970-01-01 00:00:00 (with the 10 s offset)


class ProtocolError(Exception):
    pass


def HASH(*parts):
    h = hashlib.blake2s(digest_size=32)
    for p in parts:
        h.update(p)
    return h.digest()


def MAC(key, data):
    return hashlib.blake2s(data, digest_size=16, key=key).digest()


def HMAC(key, data):
    return hmac.new(key, data, hashlib.blake2s).digest()


def KDF(n, key, data):
    t0 = HMAC(key, data)
    out, prev = [], b""
    for i in range(1, n + 1):
        prev = HMAC(t0, prev + bytes([i]))
        out.append(prev)
    return out


def _nonce(counter):
    return b"\0\0\0\0" + struct.pack("<Q", counter)


def AEAD(key, counter, plain, aad):
    return ChaCha20Poly1305(key).encrypt(_nonce(counter), plain, aad)


def AEAD_OPEN(key, counter, sealed, aad):
    return ChaCha20Poly1305(key).decrypt(_nonce(counter), sealed, aad)


def public_bytes(private):
    return private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def DH(private, public):
    return private.exchange(X25519PublicKey.from_public_bytes(public))


def generate_keypair():
    """(private, public) as 32 raw bytes each."""
    k = X25519PrivateKey.generate()
    raw = k.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                          serialization.NoEncryption())
    return raw, public_bytes(k)


def tai64n(now_ns=None):
    now_ns = time.time_ns() if now_ns is None else now_ns
    return struct.pack(">QI", TAI64_EPOCH + now_ns // 1_000_000_000, now_ns % 1_000_000_000)


def mac1_key(receiver_public):
    return HASH(LABEL_MAC1, receiver_public)


def cookie_key(receiver_public):
    return HASH(LABEL_COOKIE, receiver_public)


def decrypt_cookie_reply(msg, receiver_public, mac1):
    """The 16-byte cookie of a cookie reply to a message whose mac1 was `mac1`."""
    if len(msg) != COOKIE_REPLY_SIZE or struct.unpack_from("<I", msg)[0] != TYPE_COOKIE_REPLY:
        raise ProtocolError("not a cookie reply")
    nonce, sealed = msg[8:32], msg[32:64]
    try:
        return nacl.bindings.crypto_aead_xchacha20poly1305_ietf_decrypt(
            sealed, mac1, nonce, cookie_key(receiver_public))
    except Exception as e:  # nacl raises its own CryptoError
        raise ProtocolError(f"cookie reply does not decrypt: {e}") from None


class Session:
    """Transport keys of one completed handshake, seen from the initiator."""

    def __init__(self, local_index, remote_index, send_key, recv_key):
        self.local_index = local_index
        self.remote_index = remote_index
        self.send_key = send_key
        self.recv_key = recv_key
        self.send_counter = 0

    def seal(self, packet, counter=None, mtu=1420):
        """A transport message carrying `packet`, padded to a multiple of 16 (at most the MTU)."""
        if counter is None:
            counter = self.send_counter
            self.send_counter += 1
        padded = min(-(-len(packet) // 16) * 16, max(mtu, len(packet)))
        plain = packet + b"\0" * (padded - len(packet))
        header = struct.pack("<IIQ", TYPE_TRANSPORT, self.remote_index, counter)
        return header + AEAD(self.send_key, counter, plain, b"")

    def open(self, msg):
        """(counter, padded plaintext) of a transport message addressed to this session."""
        if len(msg) < TRANSPORT_HEADER_SIZE + TAG_SIZE:
            raise ProtocolError("short transport message")
        kind, receiver, counter = struct.unpack_from("<IIQ", msg)
        if kind != TYPE_TRANSPORT or receiver != self.local_index:
            raise ProtocolError("not a transport message for this session")
        try:
            return counter, AEAD_OPEN(self.recv_key, counter, msg[16:], b"")
        except Exception:
            raise ProtocolError("transport message does not decrypt") from None


class Initiator:
    def __init__(self, static_private, responder_public, preshared_key=bytes(32)):
        self.static = X25519PrivateKey.from_private_bytes(static_private)
        self.static_public = public_bytes(self.static)
        self.responder_public = responder_public
        self.psk = preshared_key
        self._pending = None  # (sender index, ephemeral private, chaining key, hash)
        self._last_mac1 = None
        self._cookie = None  # (cookie, time received)
        self._last_stamp = 0

    def _timestamp(self):
        # Strictly increasing, even within one clock tick: the responder drops anything else.
        now = max(time.time_ns(), self._last_stamp + 1)
        self._last_stamp = now
        return tai64n(now)

    def initiation(self, sender_index=None):
        sender = int.from_bytes(os.urandom(4), "little") if sender_index is None else sender_index
        C = HASH(CONSTRUCTION)
        H = HASH(C, IDENTIFIER)
        H = HASH(H, self.responder_public)
        eph = X25519PrivateKey.generate()
        eph_pub = public_bytes(eph)
        C = KDF(1, C, eph_pub)[0]
        H = HASH(H, eph_pub)
        C, k = KDF(2, C, DH(eph, self.responder_public))
        enc_static = AEAD(k, 0, self.static_public, H)
        H = HASH(H, enc_static)
        C, k = KDF(2, C, DH(self.static, self.responder_public))
        enc_time = AEAD(k, 0, self._timestamp(), H)
        H = HASH(H, enc_time)
        body = struct.pack("<II", TYPE_INITIATION, sender) + eph_pub + enc_static + enc_time
        msg = self._add_macs(body)
        self._pending = (sender, eph, C, H)
        return msg

    def _add_macs(self, body):
        mac1 = MAC(mac1_key(self.responder_public), body)
        self._last_mac1 = mac1
        cookie = self._cookie
        if cookie and time.monotonic() - cookie[1] < COOKIE_LIFETIME:
            mac2 = MAC(cookie[0], body + mac1)
        else:
            mac2 = bytes(16)
        return body + mac1 + mac2

    def consume_cookie_reply(self, msg):
        """Keeps the cookie of a reply to our last initiation; the next one carries mac2."""
        if self._pending is None or struct.unpack_from("<I", msg, 4)[0] != self._pending[0]:
            raise ProtocolError("cookie reply for another message")
        self._cookie = (decrypt_cookie_reply(msg, self.responder_public, self._last_mac1), time.monotonic())

    def consume_response(self, msg):
        if len(msg) != RESPONSE_SIZE:
            raise ProtocolError(f"response of {len(msg)} bytes")
        kind, sender, receiver = struct.unpack_from("<III", msg)
        if kind != TYPE_RESPONSE or self._pending is None or receiver != self._pending[0]:
            raise ProtocolError("not a response to our initiation")
        if MAC(mac1_key(self.static_public), msg[:60]) != msg[60:76]:
            raise ProtocolError("response with a bad mac1")
        local, eph, C, H = self._pending
        eph_r = msg[12:44]
        C = KDF(1, C, eph_r)[0]
        H = HASH(H, eph_r)
        C = KDF(1, C, DH(eph, eph_r))[0]
        C = KDF(1, C, DH(self.static, eph_r))[0]
        C, tau, k = KDF(3, C, self.psk)
        H = HASH(H, tau)
        try:
            AEAD_OPEN(k, 0, msg[44:60], H)
        except Exception:
            raise ProtocolError("response does not decrypt") from None
        send_key, recv_key = KDF(2, C, b"")
        self._pending = None
        return Session(local, sender, send_key, recv_key)


# IPv4 and ICMP, enough to ping through the tunnel.

def _checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def icmp_echo_request(src, dst, ident, seq, payload=b"corvane-interop"):
    icmp = struct.pack("!BBHHH", 8, 0, 0, ident, seq) + payload
    icmp = icmp[:2] + struct.pack("!H", _checksum(icmp)) + icmp[4:]
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(icmp), ident, 0, 64, 1, 0,
                         socket.inet_aton(src), socket.inet_aton(dst))
    header = header[:10] + struct.pack("!H", _checksum(header)) + header[12:]
    return header + icmp


def parse_icmp(packet):
    """The fields of an IPv4 ICMP echo packet (padding after the IP length is ignored);
    None for anything else or a bad checksum."""
    if len(packet) < 28 or packet[0] >> 4 != 4 or packet[9] != 1:
        return None
    ihl = (packet[0] & 15) * 4
    total = struct.unpack_from("!H", packet, 2)[0]
    if total > len(packet) or _checksum(packet[:ihl]) != 0:
        return None
    icmp = packet[ihl:total]
    if len(icmp) < 8 or _checksum(icmp) != 0:
        return None
    kind, code, _, ident, seq = struct.unpack_from("!BBHHH", icmp)
    return {"type": kind, "code": code, "id": ident, "seq": seq, "payload": icmp[8:],
            "src": socket.inet_ntoa(packet[12:16]), "dst": socket.inet_ntoa(packet[16:20])}


def handshake(sock, initiator, endpoint, timeout=20.0, retry=5.0):
    """Sends initiations (a fresh one every `retry` seconds, as a real peer does) until a
    response arrives; cookie replies are taken in. Returns (session, the last initiation)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        msg = initiator.initiation()
        sock.sendto(msg, endpoint)
        resend = min(deadline, time.monotonic() + retry)
        while time.monotonic() < resend:
            sock.settimeout(max(0.01, resend - time.monotonic()))
            try:
                data, _ = sock.recvfrom(65535)
            except socket.timeout:
                break
            kind = struct.unpack_from("<I", data)[0] if len(data) >= 4 else 0
            try:
                if kind == TYPE_RESPONSE:
                    return initiator.consume_response(data), msg
                if kind == TYPE_COOKIE_REPLY:
                    initiator.consume_cookie_reply(data)
            except ProtocolError:
                pass
    raise TimeoutError("no handshake response")


def receive_echo_replies(sock, session, ident, timeout, stop_after=None):
    """Every ICMP echo reply with id `ident` that arrives within `timeout` seconds (or the
    first `stop_after` of them)."""
    replies = []
    deadline = time.monotonic() + timeout
    while stop_after is None or len(replies) < stop_after:
        left = deadline - time.monotonic()
        if left <= 0:
            return replies
        sock.settimeout(left)
        try:
            data, _ = sock.recvfrom(65535)
        except socket.timeout:
            return replies
        try:
            _, plain = session.open(data)
        except ProtocolError:
            continue
        icmp = parse_icmp(plain)
        if icmp and icmp["type"] == 0 and icmp["id"] == ident:
            replies.append(icmp)
    return replies


def _addr(text):
    host, port = text.rsplit(":", 1)
    return host.strip("[]"), int(port)


def cmd_ping(args):
    private = bytes.fromhex(args.private) if args.private else generate_keypair()[0]
    endpoint = _addr(args.endpoint)
    sock = socket.socket(socket.AF_INET6 if ":" in endpoint[0] else socket.AF_INET, socket.SOCK_DGRAM)
    ini = Initiator(private, bytes.fromhex(args.peer_public))
    session, _ = handshake(sock, ini, endpoint, timeout=args.timeout)
    ident = os.getpid() & 0xFFFF
    sock.sendto(session.seal(icmp_echo_request(args.src, args.dst, ident, 1)), endpoint)
    replies = receive_echo_replies(sock, session, ident, args.timeout, stop_after=1)
    print(json.dumps({"handshake": True, "replies": [{k: v for k, v in r.items() if k != "payload"}
                                                      for r in replies]}))
    return 0 if replies else 1


def cmd_flood(args):
    """Initiations with a valid mac1 and random content, in bursts, to put the responder
    under load; counts the cookie replies that decrypt with the responder's key."""
    responder = bytes.fromhex(args.peer_public)
    endpoint = _addr(args.endpoint)
    sock = socket.socket(socket.AF_INET6 if ":" in endpoint[0] else socket.AF_INET, socket.SOCK_DGRAM)
    try:
        sock.setsockopt(socket.SOL_SOCKET, 33, 8 << 20)  # SO_RCVBUFFORCE, as root
    except OSError:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    sock.setblocking(False)
    key = mac1_key(responder)
    pool, mac1_of = [], {}
    for _ in range(args.pool):
        sender = int.from_bytes(os.urandom(4), "little")
        body = struct.pack("<II", TYPE_INITIATION, sender) + os.urandom(INITIATION_SIZE - 8 - 32)
        mac1 = MAC(key, body)
        pool.append(body + mac1 + bytes(16))
        mac1_of[sender] = mac1
    sent = cookies = bad = 0
    loaded_at = None
    start = time.monotonic()
    deadline = start + args.seconds
    stdin_open = True
    watched = [sys.stdin] if args.stop_on_eof else []

    def drain():
        nonlocal cookies, bad, loaded_at
        while True:
            try:
                data = sock.recv(2048)
            except BlockingIOError:
                return
            kind = struct.unpack_from("<I", data)[0] if len(data) >= 4 else 0
            sender = struct.unpack_from("<I", data, 4)[0] if len(data) >= 8 else None
            try:
                if kind != TYPE_COOKIE_REPLY or sender not in mac1_of:
                    raise ProtocolError("unexpected reply")
                decrypt_cookie_reply(data, responder, mac1_of[sender])
                cookies += 1
                if loaded_at is None:
                    loaded_at = time.monotonic() - start
                    print("loaded", flush=True)
            except ProtocolError:
                bad += 1

    while time.monotonic() < deadline and sent < args.max_count and stdin_open:
        for i in range(min(args.burst, args.max_count - sent)):
            try:
                sock.sendto(pool[i % len(pool)], endpoint)
                sent += 1
            except (BlockingIOError, OSError):
                break  # the send buffer is full: the burst ends here
        drain()
        readable, _, _ = select.select(watched, [], [], args.pause)
        if readable and not sys.stdin.readline():
            stdin_open = False
    time.sleep(0.2)
    drain()
    print(json.dumps({"sent": sent, "cookies": cookies, "bad": bad, "loaded_after": loaded_at,
                      "seconds": round(time.monotonic() - start, 3)}), flush=True)
    return 0


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = p.add_subparsers(dest="cmd", required=True)
    ping = sub.add_parser("ping", help="handshake, then one ICMP echo through the tunnel")
    flood = sub.add_parser("flood", help="initiation flood that should earn cookie replies")
    for s in (ping, flood):
        s.add_argument("--peer-public", required=True, help="responder's public key, hex")
        s.add_argument("--endpoint", required=True, help="responder's ip:port")
    ping.add_argument("--private", help="our private key, hex (default: a fresh one)")
    ping.add_argument("--src", required=True, help="our tunnel address")
    ping.add_argument("--dst", required=True, help="the address to ping through the tunnel")
    ping.add_argument("--timeout", type=float, default=20.0)
    flood.add_argument("--seconds", type=float, default=10.0, help="stop after this long")
    flood.add_argument("--max-count", type=int, default=2_000_000, help="stop after this many")
    flood.add_argument("--burst", type=int, default=4000, help="initiations per burst")
    flood.add_argument("--pause", type=float, default=0.05, help="seconds between bursts")
    flood.add_argument("--stop-on-eof", action="store_true", help="stop when standard input closes")
    flood.add_argument("--pool", type=int, default=4096, help="distinct initiations to cycle through")
    args = p.parse_args(argv)
    return cmd_ping(args) if args.cmd == "ping" else cmd_flood(args)


if __name__ == "__main__":
    sys.exit(main())
