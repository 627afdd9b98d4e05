#!/usr/bin/python3
"""A test relay server: TLS with its own test CA, the HTTP upgrade to corvane-relay/1, the
client's proof of key possession, and forwarding of datagram frames between connected keys.

    server.py --dir /tmp/relay [--listen 127.0.0.1:0] [--control 127.0.0.1:0] [--name relay.test]
              [--ticket T] [--ping SECONDS] [--no-challenge] [--script NAME[=VALUE]]...

It writes (or reuses, so that a restarted relay keeps its certificate) a CA and a server
certificate for localhost, 127.0.0.1, ::1 and every --name into --dir, then prints one JSON
line

    {"addr": "127.0.0.1:PORT", "control": "127.0.0.1:PORT", "ca": "/tmp/relay/ca.pem"}

and serves until its standard input ends or it is terminated. A test stops the relay by
terminating it and restarts it by starting it again with --listen on the same address.

Protocol: frames of a type byte, a 4-byte big-endian length and the payload. After the upgrade
the client sends ClientAuth (its public key, then the ticket); unless --no-challenge the relay
answers with AuthChallenge (32-byte nonce, then the relay's X25519 public key) and expects
AuthProof = HMAC-SHA256(X25519(relay, client), LABEL | nonce | client key | relay key |
SHA-256(ticket)). A wrong proof, or a ticket other than --ticket when one is given, is refused
with a non-empty AuthResult. Send frames go to the newest connection of the destination key as
Recv frames carrying the sender's key; a destination that is not connected, or whose outgoing
buffer is full, loses the datagram.

--script makes the handshake misbehave for client tests: status=TEXT (the status line sent),
challenge_len=N, reject=REASON, pong_in_auth, header_total=N (pad the answer's header block to
N bytes), second_challenge, oversized (after accepting, declare a 65536-byte frame),
ping_payload (after accepting, send a Ping with a payload).

Control (plain HTTP on --control): GET /clients gives {"clients": {hex key: connections},
"accepted": n, "refused": n, "forwarded": n, "dropped": n, "pongs": n}.
"""

import argparse
import asyncio
import datetime
import hashlib
import hmac
import http.server
import ipaddress
import json
import os
import secrets
import ssl
import struct
import sys
import threading

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID



def make_certs(directory, names):
    """Writes ca.pem, server.pem and server.key into directory and returns their paths: a test
    CA and a server certificate for localhost, 127.0.0.1, ::1 and every name (names that are
    IP addresses become address subject names: relays are often reached by address)."""
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Corvane test relay CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(days=1))
          .not_valid_after(now + datetime.timedelta(days=30))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False),
                         critical=True)
          .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()),
                         critical=False)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    alt = [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
           x509.IPAddress(ipaddress.ip_address("::1"))]
    for n in names:
        try:
            alt.append(x509.IPAddress(ipaddress.ip_address(n)))
        except ValueError:
            alt.append(x509.DNSName(n))
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "relay.test")]))
            .issuer_name(ca_name).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.SubjectAlternativeName(alt), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))
    paths = {n: os.path.join(directory, n) for n in ("ca.pem", "server.pem", "server.key")}
    with open(paths["ca.pem"], "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    with open(paths["server.pem"], "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(paths["server.key"], "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return paths


PROTOCOL = "corvane-relay/1"
LABEL = b"corvane-relay-proof/1"
assert len(LABEL) == 21

CLIENT_AUTH, AUTH_RESULT, SEND, RECV, PING, PONG, AUTH_CHALLENGE, AUTH_PROOF = range(1, 9)
MAX_PAYLOAD = 65535
OUT_BUFFER_LIMIT = 4 << 20


def frame(kind, payload=b""):
    return struct.pack(">BI", kind, len(payload)) + payload


def proof(shared, ticket, nonce, client_pub, relay_pub):
    msg = LABEL + nonce + client_pub + relay_pub + hashlib.sha256(ticket).digest()
    return hmac.new(shared, msg, hashlib.sha256).digest()


class Relay:
    def __init__(self, args):
        self.args = args
        self.script = {}
        for s in args.script:
            k, _, v = s.partition("=")
            self.script[k] = v
        self.key = X25519PrivateKey.generate()
        self.pub = self.key.public_key().public_bytes(serialization.Encoding.Raw,
                                                      serialization.PublicFormat.Raw)
        self.clients = {}  # key -> list of writers, newest last
        self.stats = {"accepted": 0, "refused": 0, "forwarded": 0, "dropped": 0, "pongs": 0}
        self.lock = threading.Lock()

    def snapshot(self):
        with self.lock:
            out = {k.hex(): len(v) for k, v in self.clients.items() if v}
            return dict(self.stats, clients=out)

    async def read_frame(self, reader):
        head = await reader.readexactly(5)
        kind, n = struct.unpack(">BI", head)
        if n > MAX_PAYLOAD:
            raise ValueError("frame too long")
        return kind, await reader.readexactly(n)

    async def handshake(self, reader, writer):
        head = await reader.readuntil(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, sep, value = line.partition(":")
            if sep:
                headers[name.strip().lower()] = value.strip()
        if headers.get("upgrade") != PROTOCOL:
            writer.write(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
            return None
        status = self.script.get("status", "HTTP/1.1 101 Switching Protocols")
        answer = (status + "\r\nUpgrade: " + PROTOCOL + "\r\nConnection: Upgrade\r\n").encode()
        if "header_total" in self.script:
            want = int(self.script["header_total"]) - len(answer) - 2
            while want > 0:
                pad = min(want, 1000)
                line = ("X-Pad: " + "p" * max(pad - 9, 0) + "\r\n").encode()
                answer += line
                want -= len(line)
        answer += b"\r\n"
        writer.write(answer)
        kind, payload = await self.read_frame(reader)
        if kind != CLIENT_AUTH or len(payload) < 32:
            return None
        client_pub, ticket = payload[:32], payload[32:]
        if "pong_in_auth" in self.script:
            writer.write(frame(PONG))
            return None
        if "reject" in self.script:
            writer.write(frame(AUTH_RESULT, self.script["reject"].encode()))
            return None
        if self.args.ticket is not None and ticket != self.args.ticket.encode():
            # Counted before the answer goes out: a client that has it may ask for the count.
            self.count("refused")
            writer.write(frame(AUTH_RESULT, b"ticket not accepted"))
            return None
        if not self.args.no_challenge:
            nonce = secrets.token_bytes(32)
            challenge = nonce + self.pub
            if "challenge_len" in self.script:
                challenge = (challenge * 2)[: int(self.script["challenge_len"])]
            writer.write(frame(AUTH_CHALLENGE, challenge))
            kind, got = await self.read_frame(reader)
            if kind != AUTH_PROOF:
                self.count("refused")
                return None
            try:
                shared = self.key.exchange(X25519PublicKey.from_public_bytes(client_pub))
            except ValueError:
                shared = b""
            if not shared or not hmac.compare_digest(got, proof(shared, ticket, nonce, client_pub,
                                                                self.pub)):
                self.count("refused")
                writer.write(frame(AUTH_RESULT, b"proof of key possession failed"))
                return None
            if "second_challenge" in self.script:
                writer.write(frame(AUTH_CHALLENGE, nonce + self.pub))
                return None
        self.count("accepted")
        writer.write(frame(AUTH_RESULT))
        return client_pub

    def count(self, what, n=1):
        with self.lock:
            self.stats[what] += n

    async def serve(self, reader, writer):
        key = None
        pinger = None
        try:
            key = await asyncio.wait_for(self.handshake(reader, writer), 10)
            if key is None:
                await writer.drain()
                return
            with self.lock:
                self.clients.setdefault(key, []).append(writer)
            if "oversized" in self.script:
                writer.write(struct.pack(">BI", RECV, MAX_PAYLOAD + 1))
            if "ping_payload" in self.script:
                writer.write(frame(PING, b"ping payload"))
            if self.args.ping > 0:
                pinger = asyncio.ensure_future(self.pings(writer))
            # Whole reads, every complete frame in them handled at once, and one write per
            # destination per read: a Python relay is slow enough without a call per frame.
            buf = b""
            while True:
                chunk = await reader.read(1 << 18)
                if not chunk:
                    break
                buf = buf + chunk if buf else chunk
                out_frames = {}
                pos, dropped, pongs = 0, 0, 0
                while len(buf) - pos >= 5:
                    kind, n = struct.unpack_from(">BI", buf, pos)
                    if n > MAX_PAYLOAD:
                        raise ValueError("frame too long")
                    if len(buf) - pos - 5 < n:
                        break
                    payload = buf[pos + 5:pos + 5 + n]
                    pos += 5 + n
                    if kind == PONG:
                        pongs += 1
                        continue
                    if kind != SEND or n < 32:
                        continue
                    out_frames.setdefault(payload[:32], []).append(payload[32:])
                buf = buf[pos:]
                for dst, datagrams in out_frames.items():
                    with self.lock:
                        conns = self.clients.get(dst)
                        out = conns[-1] if conns else None
                    if out is None or out.transport.get_write_buffer_size() > OUT_BUFFER_LIMIT:
                        dropped += len(datagrams)
                        continue
                    # Counted before they go out, as the handshake results are.
                    self.count("forwarded", len(datagrams))
                    out.write(b"".join(frame(RECV, key + d) for d in datagrams))
                with self.lock:
                    self.stats["dropped"] += dropped
                    self.stats["pongs"] += pongs
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, asyncio.TimeoutError,
                ConnectionError, ssl.SSLError, ValueError, OSError):
            pass
        finally:
            if pinger:
                pinger.cancel()
            if key is not None:
                with self.lock:
                    conns = self.clients.get(key, [])
                    if writer in conns:
                        conns.remove(writer)
            writer.close()

    async def pings(self, writer):
        while True:
            await asyncio.sleep(self.args.ping)
            writer.write(frame(PING))


class ControlHandler(http.server.BaseHTTPRequestHandler):
    relay = None

    def do_GET(self):  # noqa: N802 - the base class's name
        body = json.dumps(self.relay.snapshot()).encode()
        self.send_response(200 if self.path == "/clients" else 404)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def split(addr):
    host, _, port = addr.rpartition(":")
    return host.strip("[]"), int(port)


async def main_async(args):
    certs = {n: os.path.join(args.dir, n) for n in ("ca.pem", "server.pem", "server.key")}
    if not all(os.path.exists(p) for p in certs.values()):
        certs = make_certs(args.dir, args.name)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(certs["server.pem"], certs["server.key"])
    relay = Relay(args)
    host, port = split(args.listen)
    server = await asyncio.start_server(relay.serve, host, port, ssl=ctx, reuse_address=True,
                                        limit=1 << 17)
    sock = server.sockets[0].getsockname()
    ControlHandler.relay = relay
    chost, cport = split(args.control)
    control = http.server.ThreadingHTTPServer((chost, cport), ControlHandler)
    threading.Thread(target=control.serve_forever, daemon=True).start()
    print(json.dumps({"addr": f"{sock[0]}:{sock[1]}",
                      "control": f"{chost}:{control.server_address[1]}",
                      "ca": certs["ca.pem"]}), flush=True)
    loop = asyncio.get_running_loop()
    stdin_closed = loop.create_future()

    def watch_stdin():
        try:
            while sys.stdin.buffer.read(1):
                pass
        finally:
            loop.call_soon_threadsafe(lambda: stdin_closed.done() or stdin_closed.set_result(None))

    if not args.detach:
        threading.Thread(target=watch_stdin, daemon=True).start()
    async with server:
        await stdin_closed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", required=True)
    parser.add_argument("--listen", default="127.0.0.1:0")
    parser.add_argument("--control", default="127.0.0.1:0")
    parser.add_argument("--name", action="append", default=[])
    parser.add_argument("--ticket")
    parser.add_argument("--ping", type=float, default=0)
    parser.add_argument("--no-challenge", action="store_true")
    parser.add_argument("--script", action="append", default=[])
    parser.add_argument("--detach", action="store_true",
                        help="ignore standard input; serve until terminated")
    args = parser.parse_args()
    try:
        asyncio.run(main_async(args))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
