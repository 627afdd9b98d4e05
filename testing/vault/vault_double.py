#!/usr/bin/python3
"""A Vault server double for the gateway's SSH signer: the SSH secrets engine and three login
methods, over HTTP or (with --tls-dir) HTTPS on a loopback address.

- GET  /v1/<mount>/public_key        the CA's public key (--ca, an OpenSSH private key file)
- POST /v1/<mount>/sign/<role>       signs with ssh-keygen: key id, principals, ttl and
                                     extensions from the body; needs a token it gave out or
                                     --token
- POST /v1/auth/<mount>/login        approle (--role-id/--secret-id) or kubernetes (--jwt and
                                     role); answers a new token with the scripted lease
- POST /double/script                replaces the script (JSON, keys below)
- GET  /double/log                   every /v1 request so far: method, path, X-Vault headers, body

Script keys: "sign_status" and "login_status" (statuses for the next requests, used up in
order; 200 after them), "errors" (Vault's messages in a refusal), "extra_validity" (seconds
added to the lifetime of signed certificates), "lease" (of new tokens, default 3600),
"redirect" (a URL every /v1 request is sent to with 307).
With --tls-dir, a CA and a server certificate for 127.0.0.1 and localhost are made there
(ca.crt is what clients trust). With --exit-with-stdin it ends when its standard input
does. Prints "listening HOST:PORT" once it accepts connections.
"""

import argparse
import datetime
import http.server
import ipaddress
import json
import os
import pathlib
import ssl
import subprocess
import sys
import tempfile
import threading


class State:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.script = {}
        self.log = []
        self.tokens = set([args.token] if args.token else [])
        self.issued = 0


def make_tls(tls_dir):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID
    tls_dir.mkdir(parents=True, exist_ok=True)
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "vault double CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(minutes=5))
          .not_valid_after(now + datetime.timedelta(days=1))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "vault")]))
            .issuer_name(ca_name).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=5))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName(
                [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                critical=False)
            .sign(ca_key, hashes.SHA256()))
    pem = serialization.Encoding.PEM
    (tls_dir / "ca.crt").write_bytes(ca.public_bytes(pem))
    (tls_dir / "server.crt").write_bytes(cert.public_bytes(pem))
    (tls_dir / "server.key").write_bytes(key.private_bytes(
        pem, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))


def sign(args, body, extra):
    with tempfile.TemporaryDirectory() as d:
        pub = pathlib.Path(d) / "key.pub"
        pub.write_text(body["public_key"])
        ttl = int(str(body.get("ttl", "300s")).rstrip("s")) + int(extra)
        cmd = ["ssh-keygen", "-q", "-s", args.ca, "-I", body.get("key_id", ""),
               "-n", body.get("valid_principals", ""), "-V", f"-1m:+{ttl}s",
               "-z", str(int.from_bytes(os.urandom(7), "big"))]
        if body.get("cert_type") == "host":
            cmd.append("-h")
        else:
            cmd += ["-O", "clear"]
            for name, value in sorted(body.get("extensions", {}).items()):
                cmd += ["-O", f"extension:{name}={value}" if value else f"extension:{name}"]
        subprocess.run([*cmd, str(pub)], check=True, capture_output=True)
        return (pathlib.Path(d) / "key-cert.pub").read_text()


def handler(state):
    args = state.args

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def reply(self, status, obj=None, text=None):
            data = (json.dumps(obj) + "\n").encode() if obj is not None else (text or "").encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json" if obj is not None else "text/plain")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def scripted(self, key):
            with state.lock:
                queue = state.script.get(key) or []
                if queue:
                    return queue.pop(0)
            return 200

        def refuse(self, status):
            with state.lock:
                errors = state.script.get("errors", ["permission denied"])
            self.reply(status, {"errors": errors})

        def do_GET(self):
            if self.path == "/double/log":
                with state.lock:
                    return self.reply(200, state.log)
            self.record(None)
            if self.redirected():
                return
            if self.path == f"/v1/{args.mount}/public_key":
                return self.reply(200, text=pathlib.Path(args.ca + ".pub").read_text())
            self.reply(404, {"errors": []})

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(length)
            if self.path == "/double/script":
                with state.lock:
                    state.script = json.loads(raw or b"{}")
                return self.reply(200, {})
            try:
                body = json.loads(raw) if raw else None
            except ValueError:
                body = raw.decode(errors="replace")
            self.record(body)
            if self.redirected():
                return
            if self.path.startswith(f"/v1/{args.mount}/sign/"):
                status = self.scripted("sign_status")
                with state.lock:
                    known = self.headers.get("X-Vault-Token") in state.tokens
                    extra = state.script.get("extra_validity", 0)
                if status != 200:
                    return self.refuse(status)
                if not known:
                    return self.refuse(403)
                return self.reply(200, {"data": {"serial_number": "01",
                                                 "signed_key": sign(args, body, extra)}})
            if self.path.startswith("/v1/auth/") and self.path.endswith("/login"):
                status = self.scripted("login_status")
                if status != 200:
                    return self.refuse(status)
                ok = (body.get("role_id") == args.role_id and body.get("secret_id") == args.secret_id
                      if "role_id" in body else
                      body.get("jwt") == args.jwt and body.get("role") == args.role)
                if not ok:
                    return self.refuse(400)
                with state.lock:
                    state.issued += 1
                    token = f"hvs.double{state.issued}"
                    state.tokens.add(token)
                    lease = state.script.get("lease", 3600)
                return self.reply(200, {"auth": {"client_token": token,
                                                 "lease_duration": lease}})
            self.reply(404, {"errors": []})

        def redirected(self):
            with state.lock:
                target = state.script.get("redirect")
            if not target:
                return False
            self.send_response(307)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return True

        def record(self, body):
            headers = {k: v for k, v in self.headers.items()
                       if k.lower().startswith("x-vault") or k.lower() == "content-type"}
            with state.lock:
                state.log.append({"method": self.command, "path": self.path,
                                  "headers": headers, "body": body})

    return Handler


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", default="127.0.0.1:0")
    ap.add_argument("--ca", required=True, help="SSH CA private key (with .pub beside it)")
    ap.add_argument("--mount", default="ssh")
    ap.add_argument("--role-id", default="role-id-1")
    ap.add_argument("--secret-id", default="secret-id-1")
    ap.add_argument("--jwt", default="jwt-1")
    ap.add_argument("--role", default="gateway")
    ap.add_argument("--token", default="")
    ap.add_argument("--tls-dir")
    ap.add_argument("--exit-with-stdin", action="store_true",
                    help="end when standard input ends (the test that started it is gone)")
    args = ap.parse_args()
    if args.exit_with_stdin:
        threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    host, _, port = args.listen.rpartition(":")
    server = http.server.ThreadingHTTPServer((host, int(port)), handler(State(args)))
    server.daemon_threads = True
    if args.tls_dir:
        tls_dir = pathlib.Path(args.tls_dir)
        make_tls(tls_dir)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(tls_dir / "server.crt", tls_dir / "server.key")
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(f"listening {host}:{server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
