#!/usr/bin/python3
"""A DNS-over-HTTPS test double speaking HTTP/2 only (ALPN "h2", TLS with its own test CA):
POST /dns-query with an application/dns-message body is answered from the records given on the
command line, as testing/dns/dns_server.py answers.

    doh_h2_server.py --dir /tmp/doh [--listen 127.0.0.1:0] [--a name=addr ...] [--delay s]

Writes ca.pem, server.pem and server.key into --dir (certificates as the control-plane double
makes them), prints one JSON line {"url": "https://127.0.0.1:PORT/dns-query", "ca": ...} and
serves until its standard input ends. --log FILE appends one JSON line per request: "peer"
(address:port of the connection), "stream", "method", "path" and "authorization".
--delay holds every answer back that many seconds (other streams are served meanwhile).
"""

import argparse
import ipaddress
import json
import os
import socket
import ssl
import sys
import threading
import time

import h2.config
import h2.connection
import h2.events

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "controlplane"))
from dns_server import answer  # noqa: E402
from server import make_certs  # noqa: E402


def serve_conn(raw, ctx, records, log_path, delay, log_lock):
    try:
        conn = ctx.wrap_socket(raw, server_side=True)
    except (OSError, ssl.SSLError):
        raw.close()
        return
    peer = "%s:%d" % conn.getpeername()[:2]
    h2c = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=False))
    h2c.initiate_connection()
    lock = threading.Lock()
    conn.sendall(h2c.data_to_send())
    bodies, heads = {}, {}

    def respond(stream, query):
        time.sleep(delay)
        reply, _ = answer(query, records, False)
        with lock:
            try:
                if reply is None:
                    h2c.send_headers(stream, [(":status", "400"), ("content-length", "0")],
                                     end_stream=True)
                else:
                    h2c.send_headers(stream, [(":status", "200"),
                                              ("content-type", "application/dns-message"),
                                              ("content-length", str(len(reply)))])
                    h2c.send_data(stream, reply, end_stream=True)
                conn.sendall(h2c.data_to_send())
            except Exception:  # noqa: BLE001 - the client reset the stream or went away
                pass

    try:
        while True:
            data = conn.recv(65536)
            if not data:
                break
            with lock:
                events = h2c.receive_data(data)
                for ev in events:
                    if isinstance(ev, h2.events.RequestReceived):
                        heads[ev.stream_id] = {k.decode() if isinstance(k, bytes) else k:
                                               v.decode() if isinstance(v, bytes) else v
                                               for k, v in ev.headers}
                        bodies[ev.stream_id] = b""
                    elif isinstance(ev, h2.events.DataReceived):
                        bodies[ev.stream_id] = bodies.get(ev.stream_id, b"") + ev.data
                        h2c.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                    elif isinstance(ev, h2.events.StreamEnded):
                        head = heads.pop(ev.stream_id, {})
                        body = bodies.pop(ev.stream_id, b"")
                        if log_path:
                            with log_lock, open(log_path, "a") as f:
                                f.write(json.dumps({
                                    "peer": peer, "stream": ev.stream_id,
                                    "method": head.get(":method"), "path": head.get(":path"),
                                    "authorization": head.get("authorization")}) + "\n")
                        threading.Thread(target=respond, args=(ev.stream_id, body),
                                         daemon=True).start()
                conn.sendall(h2c.data_to_send())
    except (OSError, ssl.SSLError, h2.exceptions.ProtocolError):
        pass
    finally:
        conn.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--dir", required=True)
    ap.add_argument("--listen", default="127.0.0.1:0")
    ap.add_argument("--a", action="append", default=[], help="name=address")
    ap.add_argument("--log")
    ap.add_argument("--delay", type=float, default=0)
    args = ap.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    certs = make_certs(args.dir, [])
    records = {}
    for spec in args.a:
        name, _, addr = spec.partition("=")
        ip = ipaddress.ip_address(addr)
        records.setdefault(name.lower().rstrip(".") + ".", []).append(
            (1 if ip.version == 4 else 28, ip))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(certs["server.pem"], certs["server.key"])
    ctx.set_alpn_protocols(["h2"])
    host, _, port = args.listen.rpartition(":")
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind((host, int(port)))
    lsock.listen(64)
    log_lock = threading.Lock()

    def accept():
        while True:
            try:
                raw, _ = lsock.accept()
            except OSError:
                return
            raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=serve_conn, args=(raw, ctx, records, args.log, args.delay,
                                                      log_lock), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    print(json.dumps({"url": "https://127.0.0.1:%d/dns-query" % lsock.getsockname()[1],
                      "ca": certs["ca.pem"]}), flush=True)
    try:
        while sys.stdin.read(4096):
            pass
    except KeyboardInterrupt:
        pass
    lsock.close()


if __name__ == "__main__":
    main()
