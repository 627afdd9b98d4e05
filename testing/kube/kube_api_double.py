#!/usr/bin/python3
"""A Kubernetes API server double for the gateway's tests and benchmarks.

HTTPS on the given address with a certificate for kubernetes.default.svc issued by a test
cluster CA (made at start when --ca-dir holds none), HTTP/2 through ALPN (python3-h2) and
HTTP/1.1. It answers:

- discovery: /api, /apis, /api/v1, /version;
- pods: GET .../pods (a PodList, or a Table when asked for one), GET .../pods/NAME;
- watches (?watch=1): a few events, one every --watch-interval seconds, then the end;
- anything with a body: reads it and answers {"received": N};
- .../services/NAME/proxy/unauthorized-json, -text, -big: 401s as a proxied service sends them;
- /echo/...: the request as JSON;
- exec and attach of pods over WebSocket (v5.channel.k8s.io and the other channel
  subprotocols; the first one offered that it knows is selected, or --ws-protocol verbatim):
  the "command" decides what runs: "echo ARGS" writes ARGS and a line feed to channel 1,
  "stderr ARGS" to channel 2, "yes N SIZE" writes N messages of SIZE bytes to channel 1,
  "garbage" writes a message, a frame with a reserved bit set and another message, and
  anything else (and attach) echoes standard input (channel 0) to channel 1 until the client
  closes it (channel 255) or the connection; then a Status on channel 3 and a close frame.
  An exec or attach that is not a WebSocket upgrade (SPDY, or a plain request as the gateway
  sends it) gets the 400 a current API server gives.

Every request needs "Authorization: Bearer <token>" with the token in --token-file (read for
each request); any other gets the API server's own Status 401. Each request is appended to
--log as one JSON line (method, path, headers), before its body is read.
Prints "listening HOST:PORT" once it accepts connections.
"""

import argparse
import base64
import asyncio
import datetime
import ipaddress
import json
import os
import pathlib
import ssl
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wsframes  # noqa: E402

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID, ExtendedKeyUsageOID

try:
    import h2.config
    import h2.connection
    import h2.events
    import h2.settings
    HAVE_H2 = True
except ImportError:  # pragma: no cover - Debian's python3-h2 is in scripts/setup
    HAVE_H2 = False


def make_ca(ca_dir):
    ca_dir.mkdir(parents=True, exist_ok=True)
    key_path, cert_path = ca_dir / "ca.key", ca_dir / "ca.crt"
    if key_path.exists() and cert_path.exists():
        key = serialization.load_pem_private_key(key_path.read_bytes(), None)
        return key, x509.load_pem_x509_certificate(cert_path.read_bytes())
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "test cluster CA")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=5))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                         content_commitment=False, key_encipherment=False,
                                         data_encipherment=False, key_agreement=False,
                                         encipher_only=False, decipher_only=False), critical=True)
            .sign(key, hashes.SHA256()))
    key_path.write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                           serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    os.chmod(key_path, 0o600)
    cert_path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    return key, cert


def make_server_cert(ca_key, ca_cert, out_dir):
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "kube-apiserver")]))
            .issuer_name(ca_cert.subject).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=5))
            .not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName([
                x509.DNSName("kubernetes.default.svc"), x509.DNSName("kubernetes"),
                x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    crt, kp = out_dir / "apiserver.crt", out_dir / "apiserver.key"
    crt.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    kp.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                     serialization.NoEncryption()))
    os.chmod(kp, 0o600)
    return crt, kp


def status(code, reason, message):
    return {"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Failure",
            "message": message, "reason": reason, "code": code}


def pod(name, ns):
    return {"kind": "Pod", "apiVersion": "v1",
            "metadata": {"name": name, "namespace": ns, "uid": "uid-" + name,
                         "resourceVersion": "1", "creationTimestamp": "2024-01-01T00:00:00Z"},
            "spec": {"containers": [{"name": "main", "image": "busybox"}]},
            "status": {"phase": "Running"}}


PODS = ["p1", "p2", "web-0"]


def pod_list(ns, want_table):
    if want_table:
        return {"kind": "Table", "apiVersion": "meta.k8s.io/v1", "metadata": {"resourceVersion": "1"},
                "columnDefinitions": [
                    {"name": "Name", "type": "string", "format": "name", "description": "", "priority": 0},
                    {"name": "Status", "type": "string", "format": "", "description": "", "priority": 0}],
                "rows": [{"cells": [p, "Running"],
                          "object": {"kind": "PartialObjectMetadata", "apiVersion": "meta.k8s.io/v1",
                                     "metadata": {"name": p, "namespace": ns,
                                                  "creationTimestamp": "2024-01-01T00:00:00Z"}}}
                         for p in PODS]}
    return {"kind": "PodList", "apiVersion": "v1", "metadata": {"resourceVersion": "1"},
            "items": [pod(p, ns) for p in PODS]}


DISCOVERY = {
    "/api": {"kind": "APIVersions", "versions": ["v1"],
             "serverAddressByClientCIDRs": [{"clientCIDR": "0.0.0.0/0", "serverAddress": "127.0.0.1:6443"}]},
    "/apis": {"kind": "APIGroupList", "apiVersion": "v1", "groups": []},
    "/api/v1": {"kind": "APIResourceList", "groupVersion": "v1", "resources": [
        {"name": "pods", "singularName": "pod", "namespaced": True, "kind": "Pod",
         "verbs": ["create", "delete", "get", "list", "patch", "update", "watch"], "shortNames": ["po"]},
        {"name": "pods/exec", "singularName": "", "namespaced": True, "kind": "PodExecOptions",
         "verbs": ["create", "get"]},
        {"name": "namespaces", "singularName": "namespace", "namespaced": False, "kind": "Namespace",
         "verbs": ["get", "list"]},
        {"name": "secrets", "singularName": "secret", "namespaced": True, "kind": "Secret",
         "verbs": ["get", "list"]}]},
    "/version": {"major": "1", "minor": "30", "gitVersion": "v1.30.0-double", "platform": "linux/amd64"},
}


class Api:
    def __init__(self, args):
        self.token_file = pathlib.Path(args.token_file) if args.token_file else None
        self.log = open(args.log, "a", buffering=1) if args.log else None
        self.watch_interval = args.watch_interval
        self.ws_protocol = args.ws_protocol

    def authorized(self, headers):
        if self.token_file is None:
            return True
        try:
            token = self.token_file.read_text().strip()
        except OSError:
            return False
        return headers.get("authorization", "") == "Bearer " + token

    def record(self, method, target, headers):
        if self.log:
            self.log.write(json.dumps({"method": method, "target": target,
                                       "headers": headers}) + "\n")

    async def handle(self, method, target, headers, read_body, send):
        """headers: list of (lower-case name, value). send(status, headers, chunks-iterator)."""
        hdrs = {}
        for k, v in headers:
            hdrs.setdefault(k, v)
        self.record(method, target, [[k, v] for k, v in headers])
        path, _, query = target.partition("?")
        params = dict(p.partition("=")[::2] for p in query.split("&") if p)
        if not self.authorized(hdrs):
            await read_body()
            return await send_json(send, 401, status(401, "Unauthorized", "Unauthorized"))
        if path.startswith("/echo"):
            body = await read_body()
            return await send_json(send, 200, {"method": method, "target": target, "headers": headers,
                                               "body_bytes": len(body)})
        if "/proxy/" in path and "/services/" in path:
            await read_body()
            tail = path.rsplit("/", 1)[-1]
            if tail == "unauthorized-json":
                return await send_json(send, 401, status(401, "Unauthorized", "Unauthorized"),
                                       ctype="application/json; charset=utf-8")
            if tail == "unauthorized-text":
                return await send_bytes(send, 401, b"service says no\n", "text/plain")
            if tail == "unauthorized-big":
                big = json.dumps({"kind": "Other", "pad": "x" * 4960}).encode()
                return await send_bytes(send, 401, big, "application/json")
            return await send_bytes(send, 200, b"proxied " + path.encode() + b"\n", "text/plain")
        if path.endswith("/exec") or path.endswith("/attach"):
            await read_body()
            return await send_json(send, 400, status(400, "BadRequest", "Upgrade request required"))
        if method in ("PUT", "POST", "PATCH"):
            body = await read_body()
            return await send_json(send, 200, {"received": len(body)})
        body = await read_body()
        if path in DISCOVERY and method == "GET":
            return await send_json(send, 200, DISCOVERY[path])
        parts = [p for p in path.split("/") if p]
        if method == "GET" and len(parts) >= 3 and parts[:2] == ["api", "v1"]:
            ns = "default"
            rest = parts[2:]
            if rest[0] == "watch":
                rest = rest[1:]
                params["watch"] = "1"
            if len(rest) >= 2 and rest[0] == "namespaces":
                ns = rest[1]
                rest = rest[2:]
            if rest and rest[0] == "pods":
                if params.get("watch") not in (None, "0", "false"):
                    return await self.watch(send, ns)
                if len(rest) == 1:
                    want_table = "as=Table" in hdrs.get("accept", "")
                    return await send_json(send, 200, pod_list(ns, want_table))
                if len(rest) == 2 and rest[1] in PODS:
                    return await send_json(send, 200, pod(rest[1], ns))
        return await send_json(send, 404, status(404, "NotFound", "the server could not find the requested resource"))

    async def watch(self, send, ns):
        async def events():
            for i, p in enumerate(PODS):
                yield (json.dumps({"type": "ADDED", "object": pod(p, ns)}) + "\n").encode()
                await asyncio.sleep(self.watch_interval)
        await send(200, [("content-type", "application/json")], events())


async def send_json(send, code, obj, ctype="application/json"):
    return await send_bytes(send, code, json.dumps(obj).encode(), ctype)


async def send_bytes(send, code, body, ctype):
    async def one():
        yield body
    await send(code, [("content-type", ctype), ("content-length", str(len(body)))], one())


# ---- HTTP/1.1 ----

async def serve_h1(api, reader, writer):
    while True:
        try:
            head = await reader.readuntil(b"\r\n\r\n")
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
            return
        lines = head.decode("latin-1").split("\r\n")
        method, target, _ = lines[0].split(" ", 2)
        headers = []
        for line in lines[1:]:
            if line:
                k, _, v = line.partition(":")
                headers.append((k.strip().lower(), v.strip()))
        hd = dict(headers)

        async def read_body():
            if hd.get("transfer-encoding", "").lower() == "chunked":
                out = b""
                while True:
                    size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
                    if size == 0:
                        while (await reader.readuntil(b"\r\n")) != b"\r\n":
                            pass
                        return out
                    out += await reader.readexactly(size)
                    await reader.readexactly(2)
            n = int(hd.get("content-length", "0"))
            return await reader.readexactly(n) if n else b""

        state = {"read": False}

        async def reading():
            state["read"] = True
            return await read_body()

        async def send(code, hdrs, chunks):
            names = {k for k, _ in hdrs}
            chunked = "content-length" not in names
            out = f"HTTP/1.1 {code} X\r\n".encode()
            for k, v in hdrs:
                out += f"{k}: {v}\r\n".encode()
            if chunked:
                out += b"transfer-encoding: chunked\r\n"
            writer.write(out + b"\r\n")
            async for c in chunks:
                writer.write((b"%x\r\n" % len(c) + c + b"\r\n") if chunked else c)
                await writer.drain()
            if chunked:
                writer.write(b"0\r\n\r\n")
            await writer.drain()

        if hd.get("upgrade", "").lower() == "websocket":
            await serve_ws(api, method, target, headers, reader, writer)
            return
        try:
            await api.handle(method, target, headers, reading, send)
        except (asyncio.IncompleteReadError, ConnectionError):
            return
        if not state["read"]:
            await read_body()


# ---- exec and attach over WebSocket ----

KNOWN_WS = ["v5.channel.k8s.io", "v4.channel.k8s.io", "channel.k8s.io",
            "v4.base64.channel.k8s.io", "base64.channel.k8s.io"]


async def serve_ws(api, method, target, headers, reader, writer):
    hd = {}
    for k, v in headers:
        hd.setdefault(k, v)
    api.record(method, target, [[k, v] for k, v in headers])
    path, _, query = target.partition("?")
    q = urllib.parse.parse_qs(query)

    def refuse(code, reason, message):
        body = json.dumps(status(code, reason, message)).encode()
        writer.write(f"HTTP/1.1 {code} X\r\ncontent-type: application/json\r\n"
                     f"content-length: {len(body)}\r\n\r\n".encode() + body)

    if not api.authorized(hd):
        refuse(401, "Unauthorized", "Unauthorized")
        return await writer.drain()
    if not (path.endswith("/exec") or path.endswith("/attach")):
        refuse(400, "BadRequest", "not a stream the double serves")
        return await writer.drain()
    offered = [p.strip() for h, v in headers if h == "sec-websocket-protocol" for p in v.split(",")]
    chosen = api.ws_protocol or next((p for p in offered if p in KNOWN_WS), None)
    if chosen is None:
        refuse(400, "BadRequest", "no supported subprotocol")
        return await writer.drain()
    proto = chosen.strip().lower()
    b64 = "base64" in proto
    writer.write(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  f"Sec-WebSocket-Accept: {wsframes.accept_key(hd.get('sec-websocket-key', ''))}\r\n"
                  f"Sec-WebSocket-Protocol: {chosen}\r\n\r\n").encode())

    def message(channel, data):
        if b64:
            return wsframes.encode(1, str(channel).encode() + base64.b64encode(data))
        return wsframes.encode(2, bytes([channel]) + data)

    async def finish(code=0):
        st = {"metadata": {}, "status": "Success"}
        if code:
            st = {"metadata": {}, "status": "Failure", "reason": "NonZeroExitCode",
                  "details": {"causes": [{"reason": "ExitCode", "message": str(code)}]}}
        data = json.dumps(st).encode() if proto.startswith(("v4.", "v5.")) else b""
        writer.write(message(3, data) + wsframes.encode(8, b"\x03\xe8"))
        await writer.drain()

    command = q.get("command", []) if path.endswith("/exec") else []
    if command[:1] in (["echo"], ["stderr"]):
        writer.write(message(1 if command[0] == "echo" else 2, " ".join(command[1:]).encode() + b"\n"))
        return await finish()
    if command[:1] == ["garbage"]:
        writer.write(message(1, b"before\n") + b"\xc2\x03\x01zz" + message(1, b"after\n"))
        return await finish()
    if command[:1] == ["yes"]:
        count, size = int(command[1]), int(command[2])
        for i in range(count):
            writer.write(message(1, (b"%06d" % i + b"y" * size)[:size]))
            await writer.drain()
        return await finish()
    buf = b""
    while True:
        try:
            got = await reader.read(65536)
        except ConnectionError:
            return
        if not got:
            return
        frames, buf = wsframes.parse(buf + got)
        for fin, op, payload in frames:
            if op == 8:
                writer.write(wsframes.encode(8, payload[:2]))
                return await writer.drain()
            if op not in (1, 2) or not payload:
                continue
            if b64:
                channel, data = payload[0] - ord("0"), base64.b64decode(payload[1:])
            else:
                channel, data = payload[0], payload[1:]
            if channel == 0 and data:
                writer.write(message(1, data))
                await writer.drain()
            elif channel == 255:
                return await finish()


# ---- HTTP/2 ----

class H2Conn:
    def __init__(self, api, reader, writer):
        self.api, self.reader, self.writer = api, reader, writer
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False,
                                                                        header_encoding="utf-8"))
        self.bodies = {}
        self.windows = {}
        self.tasks = set()

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.writer.write(data)

    async def run(self):
        self.conn.local_settings = h2.settings.Settings(client=False, initial_values={
            h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: 1000})
        self.conn.initiate_connection()
        self.flush()
        while True:
            data = await self.reader.read(65536)
            if not data:
                break
            try:
                events = self.conn.receive_data(data)
            except Exception:  # a protocol error ends the connection
                break
            for ev in events:
                if isinstance(ev, h2.events.RequestReceived):
                    q = asyncio.Queue()
                    self.bodies[ev.stream_id] = q
                    t = asyncio.ensure_future(self.stream(ev.stream_id, ev.headers, q))
                    self.tasks.add(t)
                    t.add_done_callback(self.tasks.discard)
                    if ev.stream_ended:
                        q.put_nowait(None)
                elif isinstance(ev, h2.events.DataReceived):
                    self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                    if ev.stream_id in self.bodies:
                        self.bodies[ev.stream_id].put_nowait(ev.data)
                elif isinstance(ev, h2.events.StreamEnded):
                    if ev.stream_id in self.bodies:
                        self.bodies[ev.stream_id].put_nowait(None)
                elif isinstance(ev, h2.events.StreamReset):
                    if ev.stream_id in self.bodies:
                        self.bodies[ev.stream_id].put_nowait(None)
                elif isinstance(ev, h2.events.WindowUpdated):
                    for w in list(self.windows.values()):
                        w.set()
            self.flush()
            await self.writer.drain()
        for t in list(self.tasks):
            t.cancel()

    async def stream(self, sid, headers, q):
        hd = dict(headers)
        method, target = hd.get(":method"), hd.get(":path")
        plain = [(k, v) for k, v in headers if not k.startswith(":")]

        async def read_body():
            out = b""
            while True:
                c = await q.get()
                if c is None:
                    return out
                out += c

        async def send(code, hdrs, chunks):
            self.conn.send_headers(sid, [(":status", str(code))] + list(hdrs))
            self.flush()
            async for c in chunks:
                while c:
                    window = min(self.conn.local_flow_control_window(sid), self.conn.max_outbound_frame_size)
                    if window <= 0:
                        ev = asyncio.Event()
                        self.windows[sid] = ev
                        await ev.wait()
                        self.windows.pop(sid, None)
                        continue
                    self.conn.send_data(sid, c[:window])
                    c = c[window:]
                    self.flush()
                await self.writer.drain()
            self.conn.end_stream(sid)
            self.flush()
            await self.writer.drain()

        try:
            await self.api.handle(method, target, plain, read_body, send)
        except Exception:
            try:
                self.conn.reset_stream(sid)
                self.flush()
            except Exception:
                pass
        self.bodies.pop(sid, None)


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", default="127.0.0.1:0")
    ap.add_argument("--ca-dir", required=True, help="cluster CA (made when missing) and server cert")
    ap.add_argument("--token-file")
    ap.add_argument("--log")
    ap.add_argument("--no-h2", action="store_true")
    ap.add_argument("--watch-interval", type=float, default=0.2)
    ap.add_argument("--ws-protocol", help="the WebSocket subprotocol to select, verbatim")
    args = ap.parse_args()
    ca_dir = pathlib.Path(args.ca_dir)
    ca_key, ca_cert = make_ca(ca_dir)
    crt, key = make_server_cert(ca_key, ca_cert, ca_dir)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(crt, key)
    ctx.set_alpn_protocols(["http/1.1"] if args.no_h2 or not HAVE_H2 else ["h2", "http/1.1"])
    api = Api(args)

    async def on_conn(reader, writer):
        sslobj = writer.get_extra_info("ssl_object")
        try:
            if sslobj is not None and sslobj.selected_alpn_protocol() == "h2":
                await H2Conn(api, reader, writer).run()
            else:
                await serve_h1(api, reader, writer)
        except (ConnectionError, asyncio.CancelledError):
            pass
        finally:
            writer.close()

    host, _, port = args.listen.rpartition(":")
    server = await asyncio.start_server(on_conn, host, int(port), ssl=ctx, limit=1 << 20)
    addr = server.sockets[0].getsockname()
    print(f"listening {addr[0]}:{addr[1]}", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
