#!/usr/bin/python3
"""A web application that shows what reached it: the upstream of the gateway's web-app tests.

    echo_upstream.py --listen 10.203.0.2:8080 [--tls-cert server.pem --tls-key server.key]
                     [--log requests.jsonl]

Prints "listening HOST:PORT" once it accepts, and serves until its standard input ends or it
is terminated. Every request is answered and logged (one JSON line: method, path, query,
headers as [name, value] pairs in the order received, body as text):

    Upgrade: websocket  101 Switching Protocols, then every byte received is sent back
    /page...         an HTML page listing the request's headers (for browsers)
    /status/N        an empty answer with status N
    /bytes/N         N bytes of "x", written as the gateway takes them
    /chunked         "hello world" in two chunks, the whole answer written at once
    anything else    the JSON log entry itself

Request bodies may come with a length or chunked. A request with Expect: 100-continue is
answered 100 half a second after its head, the entry noting in "early_body" how many bytes of
the body had come before that; to /status/N it is answered N at once instead, and nothing is
read of the body (the entry notes in "late_body" what came within half a second after).
"""

import argparse
import base64
import hashlib
import html
import http.server
import json
import ssl
import sys
import threading
import time
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_chunked(self):
        body = b""
        while True:
            size = int(self.rfile.readline().split(b";")[0], 16)
            if size == 0:
                while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass
                return body
            body += self.rfile.read(size)
            self.rfile.readline()

    def pending_bytes(self, wait):
        """Bytes of the request that have come but are not read yet, after wait seconds."""
        time.sleep(wait)
        self.connection.setblocking(False)
        try:
            return len(self.rfile.peek(1) or b"")
        except (BlockingIOError, ssl.SSLWantReadError):
            return 0
        finally:
            self.connection.setblocking(True)

    def handle_expect_100(self):
        # Half a second is long against a gateway that sends the body with its head.
        self.early_body = self.pending_bytes(0.5)
        if not self.path.startswith("/status/"):
            return super().handle_expect_100()
        self.send_response(int(self.path.split("/")[2]))
        self.send_header("Content-Length", "0")
        self.end_headers()
        self.wfile.flush()
        entry = {"method": self.command, "path": self.path, "early_body": self.early_body,
                 "late_body": self.pending_bytes(0.5), "refused": True}
        with self.server.lock:
            if self.server.log:
                with open(self.server.log, "a") as f:
                    f.write(json.dumps(entry) + "\n")
        self.close_connection = True
        return False

    def handle_one(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = self.read_chunked()
        else:
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
        url = urllib.parse.urlsplit(self.path)
        entry = {"method": self.command, "path": url.path, "query": url.query,
                 "headers": [[k.lower(), v] for k, v in self.headers.items()],
                 "body": body.decode("utf-8", "replace")}
        if hasattr(self, "early_body"):
            entry["early_body"] = self.early_body
        with self.server.lock:
            if self.server.log:
                with open(self.server.log, "a") as f:
                    f.write(json.dumps(entry) + "\n")
        if self.headers.get("Upgrade", "").lower() == "websocket":
            return self.switch()
        if url.path == "/chunked":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                             b"Transfer-Encoding: chunked\r\n\r\n"
                             b"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n")
            return
        if url.path.startswith("/status/"):
            return self.reply(int(url.path.split("/")[2]), b"", "text/plain")
        if url.path.startswith("/bytes/"):
            return self.send_bytes(int(url.path.split("/")[2]))
        if url.path.startswith("/page"):
            rows = "".join(f"<tr><td>{html.escape(k)}</td><td id='h-{html.escape(k)}'>{html.escape(v)}</td></tr>"
                           for k, v in entry["headers"])
            page = ("<!doctype html><html><head><meta charset='utf-8'><title>Echo</title>"
                    "<style>body{font-family:sans-serif} td{border:1px solid #999;padding:2px 6px;"
                    "font-size:11px;word-break:break-all}</style></head><body>"
                    f"<h1>Hello from the app</h1><p id='method'>{html.escape(self.command)}</p>"
                    f"<table>{rows}</table></body></html>")
            return self.reply(200, page.encode(), "text/html; charset=utf-8")
        self.reply(200, json.dumps(entry).encode(), "application/json")

    def switch(self):
        key = self.headers.get("Sec-WebSocket-Key", "")
        accept = base64.b64encode(hashlib.sha1(
            (key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
        self.send_response(101)
        self.send_header("Connection", "Upgrade")
        self.send_header("Upgrade", "websocket")
        self.send_header("Sec-WebSocket-Accept", accept)
        self.end_headers()
        self.wfile.flush()
        while True:
            data = self.rfile.read1(65536)
            if not data:
                break
            self.wfile.write(data)
            self.wfile.flush()
        self.close_connection = True

    def send_bytes(self, n):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(n))
        self.end_headers()
        chunk = b"x" * 65536
        while n > 0:
            self.wfile.write(chunk[:n])
            n -= min(n, len(chunk))

    def reply(self, status, body, ctype):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = handle_one
    do_get = handle_one  # a lower-case method reaches the app unchanged when there are no rules


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", default="127.0.0.1:0")
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    ap.add_argument("--log")
    a = ap.parse_args()
    host, port = a.listen.rsplit(":", 1)
    server = http.server.ThreadingHTTPServer((host, int(port)), Handler)
    server.daemon_threads = True
    server.lock = threading.Lock()
    server.log = a.log
    server.handle_error = lambda request, client_address: None
    if a.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.tls_cert, a.tls_key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()
    h, p = server.server_address[:2]
    print(f"listening {h}:{p}", flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
