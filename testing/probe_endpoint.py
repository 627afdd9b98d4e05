#!/usr/bin/python3
"""A test double of the relay nodes' HTTPS latency probe: GET /generate_204 answered with
204 after a settable delay, on one or more listeners, with its own test CA.

    probe_endpoint.py --dir /tmp/probe --listen 127.0.0.1:0 --listen 127.0.0.2:0 [--name relay.test]

It writes a CA and a server certificate (for localhost, 127.0.0.1, ::1 and every --name)
into --dir, then prints one JSON line

    {"listening": ["127.0.0.1:PORT", "127.0.0.2:PORT"], "ca": "/tmp/probe/ca.pem"}

and serves until its standard input ends (so it never outlives the test that started it).
Commands on standard input, one per line, each answered by "ok" (or "error ..."):

    delay I SECONDS     listener I (from 0, in --listen order) waits that long before answering
    status I CODE       listener I answers with CODE instead of 204 (a 3xx comes with a Location)
    count I             prints the number of probes listener I has answered

Any other path is answered with 404.
"""

import argparse
import http.server
import json
import os
import ssl
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "controlplane"))
from server import make_certs  # noqa: E402 - the control-plane double's certificate maker


class Listener:
    def __init__(self, addr, certs):
        self.delay = 0.0
        self.status = 204
        self.count = 0
        self.lock = threading.Lock()
        listener = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, fmt, *args):
                pass

            def do_GET(self):
                if self.path != "/generate_204":
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                with listener.lock:
                    delay, status = listener.delay, listener.status
                    listener.count += 1
                time.sleep(delay)
                self.send_response(status)
                if 300 <= status < 400:
                    self.send_header("Location", "/generate_204")
                self.send_header("Content-Length", "0")
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True

        host, _, port = addr.rpartition(":")
        host = host.strip("[]")
        server_class = http.server.ThreadingHTTPServer
        if ":" in host:
            server_class = type("V6Server", (http.server.ThreadingHTTPServer,), {"address_family": 10})
        self.server = server_class((host, int(port)), Handler)
        self.server.daemon_threads = True
        self.server.handle_error = lambda request, client_address: None
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(certs["server.pem"], certs["server.key"])
        # The handshake runs on the handler's thread, so a slow client holds up nobody else.
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True,
                                             do_handshake_on_connect=False)
        threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.1},
                         daemon=True).start()

    @property
    def address(self):
        host, port = self.server.server_address[:2]
        return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", required=True)
    parser.add_argument("--listen", action="append", required=True, help="HOST:PORT, [V6]:PORT")
    parser.add_argument("--name", action="append", default=[], help="another certificate name")
    args = parser.parse_args()

    os.makedirs(args.dir, exist_ok=True)
    certs = make_certs(args.dir, args.name)
    listeners = [Listener(a, certs) for a in args.listen]
    print(json.dumps({"listening": [l.address for l in listeners], "ca": certs["ca.pem"]}), flush=True)

    for line in sys.stdin:
        words = line.split()
        try:
            if len(words) == 3 and words[0] in ("delay", "status"):
                l = listeners[int(words[1])]
                with l.lock:
                    if words[0] == "delay":
                        l.delay = float(words[2])
                    else:
                        l.status = int(words[2])
                print("ok", flush=True)
            elif len(words) == 2 and words[0] == "count":
                l = listeners[int(words[1])]
                with l.lock:
                    print(l.count, flush=True)
            else:
                print("error unknown command", flush=True)
        except (ValueError, IndexError) as e:
            print(f"error {e}", flush=True)
    for l in listeners:
        l.server.shutdown()


if __name__ == "__main__":
    main()
