#!/usr/bin/python3
"""A test double of the update feed and download host over HTTPS with its own test CA: channel
manifests, packages and their detached signatures, replies scripted per path (status, body,
delay, count), and a log of every request it saw.

As a program:

    feed_server.py --dir /tmp/feed [--listen 127.0.0.1:0] [--control 127.0.0.1:0] [--name host]

It writes a CA and a server certificate into --dir, prints one JSON line

    {"url": "https://127.0.0.1:PORT", "control": "http://127.0.0.1:PORT", "ca": "..."}

and serves until its standard input ends or it is terminated.

As a module: FeedServer(dir).start() ... .stop(), with the methods the control API mirrors.

    GET /corvane/<channel>/linux.json   the channel's manifest (set_manifest), else 404
    GET <path>                          a published file (publish), else 404

Control API (plain HTTP on --control, JSON bodies):

    GET  /control/requests   {"requests": [{"method", "path", "status", "time"}, ...]}
    POST /control/reset      forget requests and scripted replies
    POST /control/manifest   {"channel": "latest", "manifest": {...}}, or "raw": "text"
    POST /control/publish    {"path": "/packages/Corvane-2.0.deb", "file": "/local/file"}
    POST /control/respond    a reply taken before the published one: {"path": "...",
                             "status": 503, "body": "text", "delay": seconds, "count": 1}
"""

import argparse
import http.server
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "controlplane"))
from server import make_certs  # noqa: E402


class FeedServer:
    def __init__(self, directory, listen=("127.0.0.1", 0), control=("127.0.0.1", 0), names=()):
        os.makedirs(directory, exist_ok=True)
        self.lock = threading.Lock()
        self.log = []
        self.replies = []
        self.files = {}  # path -> bytes
        self.certs = make_certs(directory, names)
        self.api = self._server(listen, FeedHandler, True)
        self.control = self._server(control, ControlHandler, False)

    def _server(self, addr, handler, tls):
        server = http.server.ThreadingHTTPServer(addr, handler)
        server.daemon_threads = True
        server.handle_error = lambda request, client_address: None
        server.feed = self
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(self.certs["server.pem"], self.certs["server.key"])
            server.socket = ctx.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
        return server

    @property
    def url(self):
        host, port = self.api.server_address[:2]
        return f"https://{host}" if port == 443 else f"https://{host}:{port}"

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

    def set_manifest(self, manifest, channel="latest"):
        """manifest: a dict (written as JSON) or the raw text."""
        body = manifest if isinstance(manifest, (str, bytes)) else json.dumps(manifest)
        self.publish_bytes(f"/corvane/{channel}/linux.json",
                           body.encode() if isinstance(body, str) else body)

    def publish(self, path, local_file):
        with open(local_file, "rb") as f:
            self.publish_bytes(path, f.read())

    def publish_bytes(self, path, data):
        with self.lock:
            self.files[path] = bytes(data)

    def respond(self, reply):
        reply = dict(reply)
        reply.setdefault("count", 1)
        with self.lock:
            self.replies.append(reply)

    def take_reply(self, path):
        with self.lock:
            for reply in self.replies:
                if reply["path"] == path:
                    reply["count"] -= 1
                    if reply["count"] <= 0:
                        self.replies.remove(reply)
                    return dict(reply)
        return None

    def file(self, path):
        with self.lock:
            return self.files.get(path)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):  # quiet: the request log is the record
        pass

    @property
    def feed(self):
        return self.server.feed

    def send(self, status, body=b"", content_type="application/octet-stream"):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            content_type = "application/json"
        elif isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)


class FeedHandler(Handler):
    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        entry = {"method": "GET", "path": path, "time": time.time()}
        reply = self.feed.take_reply(path)
        if reply is not None:
            if reply.get("delay"):
                time.sleep(float(reply["delay"]))
            status, body = int(reply.get("status", 200)), reply.get("body", "")
        else:
            body = self.feed.file(path)
            status = 200 if body is not None else 404
            if body is None:
                body = "not found"
        entry["status"] = status
        with self.feed.lock:
            self.feed.log.append(entry)
        ctype = "application/json" if path.endswith(".json") else "application/octet-stream"
        self.send(status, body, ctype)


class ControlHandler(Handler):
    def do_GET(self):
        if self.path == "/control/requests":
            return self.send(200, {"requests": self.feed.requests()})
        self.send(404, {"error": "not_found"})

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        try:
            body = json.loads(self.rfile.read(n) or b"{}")
        except ValueError:
            return self.send(400, {"error": "bad json"})
        f = self.feed
        if self.path == "/control/reset":
            f.reset()
        elif self.path == "/control/manifest":
            f.set_manifest(body.get("raw", body.get("manifest", {})), body.get("channel", "latest"))
        elif self.path == "/control/publish":
            f.publish(body["path"], body["file"])
        elif self.path == "/control/respond":
            f.respond(body)
        else:
            return self.send(404, {"error": "not_found"})
        self.send(200, {})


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
    server = FeedServer(args.dir, hostport(args.listen), hostport(args.control), args.name)
    server.start()
    print(json.dumps({"url": server.url, "control": server.control_url, "ca": server.ca_path}),
          flush=True)
    try:
        while sys.stdin.read(4096):
            pass
    except KeyboardInterrupt:
        pass
    server.stop()


if __name__ == "__main__":
    main()
