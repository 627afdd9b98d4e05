#!/usr/bin/python3
"""A test double of the sign-in service (OAuth 2.0 authorization server) over HTTPS with its own
test CA: the authorize endpoint, the token endpoint (authorization-code and refresh grants,
PKCE S256), the client-auth-status page the app sends the browser to, scripted failures, and a
log of every request it saw.

As a program:

    oauth_server.py --dir /tmp/oauth [--listen 127.0.0.1:0] [--control 127.0.0.1:0] [--name id.test]

It writes a CA and a server certificate into --dir, prints one JSON line

    {"url": "https://127.0.0.1:PORT", "control": "http://127.0.0.1:PORT", "ca": "...",
     "spki": "base64 SHA-256 of the server key (what Chromium's
              --ignore-certificate-errors-spki-list takes)"}

and serves until its standard input ends or it is terminated.

As a module: OAuthServer(dir).start() ... .stop(), with the methods the control API mirrors.

    GET  /oauth/authorize          checks client_id "corvane-desktop", response_type "code", a
                                   loopback redirect_uri (http://127.0.0.1:PORT/callback), a
                                   state, a 43-character S256 code_challenge and the
                                   resource; consents at once: 302 to redirect_uri with the code
                                   and the state (each percent-encoded, RFC 3986), or with the
                                   scripted error. A request it cannot accept gets 400 and a
                                   page naming the fault, and no redirect.
    POST /oauth/token              the form (application/x-www-form-urlencoded, every field
                                   once, UTF-8): grant_type authorization_code with code,
                                   client_id, redirect_uri (as authorized) and code_verifier
                                   (S256 of it = the challenge; a code is good once), or
                                   grant_type refresh_token with refresh_token and client_id.
                                   Answers tokens for the identity the code was issued to, else
                                   400 {"error": "invalid_grant"} (invalid_request,
                                   invalid_client, unsupported_grant_type as they apply).
    GET  /oauth/client-auth-status the page the browser ends on ("error" shown when given)

Control API (plain HTTP on --control, JSON bodies):

    GET  /control/requests   {"requests": [entry, ...]}: method, path, query, headers
                             (lower-case), body, form (the token form, decoded), status, time
    POST /control/reset      forget requests and scripted replies
    POST /control/identity   who the next authorizations sign in: {"sub", "email", "name",
                             "picture", "email_verified"}
    POST /control/code       the text of the next code issued: {"code": "..."} (once)
    POST /control/authorize  how authorizations answer: {"error": "access_denied",
                             "error_description": "..."}; {} for consent again
    POST /control/tokens     {"expires_in": 3600, "omit": ["refresh_token", "id_token"]}
    POST /control/respond    a reply of the token endpoint taken before the built-in one:
                             {"grant_type": "refresh_token" (optional), "status": 400,
                             "body": {...} | "raw": "text", "content_type": "...",
                             "delay": seconds, "count": 1}
"""

import argparse
import base64
import hashlib
import http.server
import json
import os
import secrets
import ssl
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "controlplane"))
from server import make_certs  # noqa: E402

from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import serialization  # noqa: E402

CLIENT_ID = "corvane-desktop"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def jwt(claims):
    """A compact token with no signature the app would check (it reads the claims only)."""
    head = b64url(json.dumps({"alg": "none", "typ": "JWT"}).encode())
    return f"{head}.{b64url(json.dumps(claims).encode())}.c2ln"


def s256(verifier):
    return b64url(hashlib.sha256(verifier.encode()).digest())


def spki_hash(cert_path):
    with open(cert_path, "rb") as f:
        cert = x509.load_pem_x509_certificate(f.read())
    der = cert.public_key().public_bytes(serialization.Encoding.DER,
                                         serialization.PublicFormat.SubjectPublicKeyInfo)
    return base64.b64encode(hashlib.sha256(der).digest()).decode()


def loopback_redirect(uri):
    parts = urllib.parse.urlsplit(uri)
    return (parts.scheme == "http" and parts.hostname == "127.0.0.1" and parts.port is not None
            and parts.path == "/callback" and not parts.query and not parts.fragment)


class OAuthServer:
    def __init__(self, directory, listen=("127.0.0.1", 0), control=("127.0.0.1", 0), names=()):
        os.makedirs(directory, exist_ok=True)
        self.lock = threading.Lock()
        self.log = []
        self.replies = []
        self.codes = {}           # code -> what it was issued for
        self.refresh_tokens = {}  # refresh token -> identity
        self.identity = {"sub": "user-1", "email": "user-1@acme.test", "name": "User One",
                         "email_verified": True}
        self.next_code = None
        self.authorize_error = None
        self.expires_in = 3600
        self.omit = set()
        self.certs = make_certs(directory, names)
        self.spki = spki_hash(self.certs["server.pem"])
        self.api = self._server(listen, ApiHandler, True)
        self.control = self._server(control, ControlHandler, False)

    def _server(self, addr, handler, tls):
        server = http.server.ThreadingHTTPServer(addr, handler)
        server.daemon_threads = True
        server.handle_error = lambda request, client_address: None
        server.oauth = self
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(self.certs["server.pem"], self.certs["server.key"])
            server.socket = ctx.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
        return server

    @property
    def url(self):
        host, port = self.api.server_address[:2]
        return f"https://{host}:{port}"

    @property
    def control_url(self):
        host, port = self.control.server_address[:2]
        return f"http://{host}:{port}"

    @property
    def ca_path(self):
        return self.certs["ca.pem"]

    def start(self):
        for s in (self.api, self.control):
            threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.1},
                             daemon=True).start()
        return self

    def stop(self):
        for s in (self.api, self.control):
            s.shutdown()
            s.server_close()

    # --- scripting ---

    def requests(self, path=None):
        with self.lock:
            return [dict(e) for e in self.log if path is None or e["path"] == path]

    def reset(self):
        with self.lock:
            self.log.clear()
            self.replies.clear()

    def set_identity(self, identity):
        with self.lock:
            self.identity = dict(identity)

    def set_code(self, code):
        with self.lock:
            self.next_code = code

    def set_authorize(self, change):
        with self.lock:
            self.authorize_error = dict(change) if change.get("error") else None

    def set_tokens(self, change):
        with self.lock:
            self.expires_in = int(change.get("expires_in", self.expires_in))
            self.omit = set(change.get("omit", self.omit))

    def respond(self, reply):
        reply = dict(reply)
        reply.setdefault("count", 1)
        with self.lock:
            self.replies.append(reply)

    def take_reply(self, grant):
        with self.lock:
            for reply in self.replies:
                if reply.get("grant_type", grant) == grant:
                    reply["count"] -= 1
                    if reply["count"] <= 0:
                        self.replies.remove(reply)
                    return reply
        return None

    def tokens_for(self, identity, resource):
        """The token endpoint's answer for identity, as a dict."""
        with self.lock:
            expires_in, omit = self.expires_in, set(self.omit)
        now = int(time.time())
        claims = {k: v for k, v in identity.items() if v is not None}
        access = dict(claims, exp=now + expires_in, aud=resource, scope="openid profile email")
        body = {"access_token": jwt(access), "token_type": "Bearer", "expires_in": expires_in,
                "scope": "openid profile email offline_access"}
        if "id_token" not in omit:
            body["id_token"] = jwt(dict(claims, aud=CLIENT_ID, exp=now + expires_in))
        if "refresh_token" not in omit:
            rt = "rt-" + secrets.token_urlsafe(16)
            with self.lock:
                self.refresh_tokens[rt] = (identity, resource)
            body["refresh_token"] = rt
        return body


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):  # quiet: the request log is the record
        pass

    @property
    def oauth(self):
        return self.server.oauth

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def send(self, status, body=b"", content_type="application/json", headers=None):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        if getattr(self, "entry", None) is not None:
            self.entry["status"] = status
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)


class ControlHandler(Handler):
    def do_GET(self):
        if self.path == "/control/requests":
            return self.send(200, {"requests": self.oauth.requests()})
        self.send(404, {"error": "not_found"})

    def do_POST(self):
        body = json.loads(self.read_body() or b"{}")
        o = self.oauth
        actions = {"/control/reset": lambda: o.reset(),
                   "/control/identity": lambda: o.set_identity(body),
                   "/control/code": lambda: o.set_code(body.get("code")),
                   "/control/authorize": lambda: o.set_authorize(body),
                   "/control/tokens": lambda: o.set_tokens(body),
                   "/control/respond": lambda: o.respond(body)}
        if self.path not in actions:
            return self.send(404, {"error": "not_found"})
        actions[self.path]()
        self.send(200, {})


def page(title, text):
    return (f"<!doctype html><html><head><title>{title}</title></head>"
            f"<body><h1>{title}</h1><p id=\"text\">{text}</p></body></html>")


class ApiHandler(Handler):
    def record(self, body=b""):
        raw_path, _, query = self.path.partition("?")
        self.entry = {"method": self.command, "path": raw_path, "raw_query": query,
                      "query": dict(urllib.parse.parse_qsl(query, keep_blank_values=True)),
                      "headers": {k.lower(): v for k, v in self.headers.items()},
                      "body": body.decode("utf-8", "replace"), "form": None, "time": time.time()}
        with self.oauth.lock:
            self.oauth.log.append(self.entry)
        return raw_path

    def do_GET(self):
        path = self.record()
        if path == "/oauth/authorize":
            return self.authorize()
        if path == "/oauth/client-auth-status":
            error = self.entry["query"].get("error")
            if error:
                return self.send(200, page("Sign-in failed", "Sign-in didn't finish: " + error),
                                 "text/html; charset=utf-8")
            return self.send(200, page("Signed in", "You can close this window."),
                             "text/html; charset=utf-8")
        self.send(404, page("Not found", "no such page"), "text/html; charset=utf-8")

    def do_POST(self):
        body = self.read_body()
        path = self.record(body)
        if path == "/oauth/token":
            return self.token(body)
        self.send(404, {"error": "not_found"})

    def authorize(self):
        q = self.entry["query"]
        faults = []
        if q.get("client_id") != CLIENT_ID:
            faults.append("client_id")
        if q.get("response_type") != "code":
            faults.append("response_type")
        if not loopback_redirect(q.get("redirect_uri", "")):
            faults.append("redirect_uri")
        if not q.get("state"):
            faults.append("state")
        if q.get("code_challenge_method") != "S256" or len(q.get("code_challenge", "")) != 43:
            faults.append("code_challenge")
        if not q.get("resource"):
            faults.append("resource")
        if faults:
            return self.send(400, page("Bad request", "Refused: " + ", ".join(faults)),
                             "text/html; charset=utf-8")
        o = self.oauth
        with o.lock:
            error = o.authorize_error
            code = o.next_code if o.next_code is not None else secrets.token_urlsafe(24)
            o.next_code = None
            if not error:
                o.codes[code] = {"redirect_uri": q["redirect_uri"], "challenge": q["code_challenge"],
                                 "identity": dict(o.identity), "resource": q["resource"],
                                 "used": False}
        if error:
            params = {"error": error["error"], "state": q["state"]}
            if error.get("error_description"):
                params["error_description"] = error["error_description"]
        else:
            params = {"code": code, "state": q["state"]}
        location = q["redirect_uri"] + "?" + "&".join(
            f"{k}={urllib.parse.quote(v, safe='')}" for k, v in params.items())
        self.send(302, b"", "text/plain", {"Location": location})

    def token(self, body):
        if self.headers.get("Content-Type", "").split(";")[0].strip() != \
                "application/x-www-form-urlencoded":
            return self.send(400, {"error": "invalid_request",
                                   "error_description": "want a form"})
        try:
            pairs = urllib.parse.parse_qsl(body.decode("ascii"), keep_blank_values=True,
                                           strict_parsing=True, encoding="utf-8",
                                           errors="strict")
        except (UnicodeDecodeError, ValueError):
            return self.send(400, {"error": "invalid_request",
                                   "error_description": "not a form"})
        form = dict(pairs)
        self.entry["form"] = form
        if len(form) != len(pairs):
            return self.send(400, {"error": "invalid_request",
                                   "error_description": "a field given twice"})
        grant = form.get("grant_type", "")
        o = self.oauth
        reply = o.take_reply(grant)
        if reply is not None:
            time.sleep(reply.get("delay", 0))
            raw = reply.get("raw")
            return self.send(reply.get("status", 200),
                             raw if raw is not None else reply.get("body", {}),
                             reply.get("content_type", "text/html" if raw is not None
                                       else "application/json"))
        if form.get("client_id") != CLIENT_ID:
            return self.send(401, {"error": "invalid_client"})
        if grant == "authorization_code":
            with o.lock:
                issued = o.codes.get(form.get("code", ""))
                ok = (issued is not None and not issued["used"]
                      and form.get("redirect_uri") == issued["redirect_uri"]
                      and s256(form.get("code_verifier", "")) == issued["challenge"])
                if issued is not None:
                    issued["used"] = True  # a code is tried once, right or wrong
            if not ok:
                return self.send(400, {"error": "invalid_grant"})
            return self.send(200, o.tokens_for(issued["identity"], issued["resource"]))
        if grant == "refresh_token":
            with o.lock:
                known = o.refresh_tokens.get(form.get("refresh_token", ""))
            if known is None:
                return self.send(400, {"error": "invalid_grant"})
            return self.send(200, o.tokens_for(*known))
        self.send(400, {"error": "unsupported_grant_type"})


def hostport(text):
    host, _, port = text.rpartition(":")
    return host.strip("[]"), int(port)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", required=True)
    parser.add_argument("--listen", default="127.0.0.1:0")
    parser.add_argument("--control", default="127.0.0.1:0")
    parser.add_argument("--name", action="append", default=[])
    args = parser.parse_args()
    server = OAuthServer(args.dir, hostport(args.listen), hostport(args.control), args.name)
    server.start()
    print(json.dumps({"url": server.url, "control": server.control_url, "ca": server.ca_path,
                      "spki": server.spki}), flush=True)
    try:
        while sys.stdin.read(4096):
            pass
    except KeyboardInterrupt:
        pass
    server.stop()


if __name__ == "__main__":
    main()
