#!/usr/bin/python3
"""The echo web app of echo_upstream.py speaking HTTP/2 only (TLS, ALPN "h2"): the upstream of
the gateway's web-app tests where the gateway's transport talks HTTP/2 to the app.

    echo_h2_upstream.py --listen 10.203.0.2:8445 --tls-cert server.pem --tls-key server.key
                        [--log requests.jsonl]

Prints "listening HOST:PORT" once it accepts, and serves until its standard input ends. Every
request is answered with its JSON log entry (method, path, query, headers as [name, value]
pairs, "body_length": the bytes of its body; small enough for one frame) and logged as one
line. A request with expect: 100-continue is answered
100 half a second after its head, the entry noting in "early_body" how many bytes of the body
had come before that; to /status/N it is answered N at once instead (the entry, logged half a
second later, notes in "late_body" what came meanwhile and has "refused": true).
"""

import argparse
import json
import socket
import ssl
import sys
import threading
import time
import urllib.parse

import h2.config
import h2.connection
import h2.events
import h2.exceptions

WAIT = 0.5


class Conn:
    def __init__(self, sock, log_path, log_lock):
        self.sock = sock
        self.log_path = log_path
        self.log_lock = log_lock
        self.h2 = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
        self.streams = {}  # id -> {"headers", "body", "expect", "refused", ...}
        self.timers = []   # (due, function)

    def log(self, entry):
        if not self.log_path:
            return
        with self.log_lock:
            with open(self.log_path, "a") as f:
                f.write(json.dumps(entry) + "\n")

    def entry(self, st):
        url = urllib.parse.urlsplit(st["path"])
        e = {"method": st["method"], "path": url.path, "query": url.query,
             "headers": [[k, v] for k, v in st["headers"] if not k.startswith(":")],
             "body_length": len(st["body"])}
        if "early_body" in st:
            e["early_body"] = st["early_body"]
        return e

    def after(self, delay, fn):
        self.timers.append((time.monotonic() + delay, fn))

    def answer(self, sid, status, body=b""):
        self.h2.send_headers(sid, [(":status", str(status)), ("content-length", str(len(body))),
                                   ("content-type", "application/json")],
                             end_stream=not body)
        if body:
            self.h2.send_data(sid, body, end_stream=True)

    def on_request(self, ev):
        headers = [(k.decode() if isinstance(k, bytes) else k, v.decode() if isinstance(v, bytes) else v)
                   for k, v in ev.headers]
        pseudo = dict(h for h in headers if h[0].startswith(":"))
        st = {"method": pseudo.get(":method", ""), "path": pseudo.get(":path", "/"),
              "headers": headers, "body": b"", "refused": False}
        self.streams[ev.stream_id] = st
        if dict(headers).get("expect", "").lower() == "100-continue":
            self.after(WAIT, lambda: self.interim(ev.stream_id))

    def interim(self, sid):
        st = self.streams.get(sid)
        if st is None:
            return
        st["early_body"] = len(st["body"])
        if not st["path"].startswith("/status/"):
            self.h2.send_headers(sid, [(":status", "100")])
            return
        st["refused"] = True
        self.answer(sid, int(st["path"].split("/")[2]))
        seen = len(st["body"])

        def note():
            self.log({"method": st["method"], "path": st["path"], "early_body": st["early_body"],
                      "late_body": len(st["body"]) - seen, "refused": True})
        self.after(WAIT, note)

    def on_end(self, sid):
        st = self.streams.get(sid)
        if st is None or st["refused"]:
            return
        e = self.entry(st)
        self.log(e)
        self.answer(sid, 200, json.dumps(e).encode())

    def serve(self):
        self.h2.initiate_connection()
        self.sock.sendall(self.h2.data_to_send())
        while True:
            now = time.monotonic()
            due = [t for t in self.timers if t[0] <= now]
            self.timers = [t for t in self.timers if t[0] > now]
            for _, fn in due:
                fn()
            out = self.h2.data_to_send()
            if out:
                self.sock.sendall(out)
            wait = min((t[0] for t in self.timers), default=now + 1) - time.monotonic()
            self.sock.settimeout(max(wait, 0.01))
            try:
                data = self.sock.recv(65536)
            except (socket.timeout, ssl.SSLWantReadError):
                continue
            if not data:
                return
            for ev in self.h2.receive_data(data):
                if isinstance(ev, h2.events.RequestReceived):
                    self.on_request(ev)
                elif isinstance(ev, h2.events.DataReceived):
                    st = self.streams.get(ev.stream_id)
                    if st is not None:
                        st["body"] += ev.data
                    self.h2.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                elif isinstance(ev, h2.events.StreamEnded):
                    self.on_end(ev.stream_id)
                elif isinstance(ev, h2.events.ConnectionTerminated):
                    return


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", default="127.0.0.1:0")
    ap.add_argument("--tls-cert", required=True)
    ap.add_argument("--tls-key", required=True)
    ap.add_argument("--log")
    a = ap.parse_args()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.tls_cert, a.tls_key)
    ctx.set_alpn_protocols(["h2"])
    host, port = a.listen.rsplit(":", 1)
    lsock = socket.create_server((host, int(port)))
    log_lock = threading.Lock()

    def serve(raw):
        try:
            with ctx.wrap_socket(raw, server_side=True) as s:
                Conn(s, a.log, log_lock).serve()
        except (OSError, ssl.SSLError, h2.exceptions.ProtocolError):
            pass

    def accept():
        while True:
            raw, _ = lsock.accept()
            threading.Thread(target=serve, args=(raw,), daemon=True).start()
    threading.Thread(target=accept, daemon=True).start()
    h, p = lsock.getsockname()[:2]
    print(f"listening {h}:{p}", flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
