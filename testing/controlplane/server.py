#!/usr/bin/python3
"""A test double of the Corvane control plane: HTTPS with its own test CA, the device-agent
REST API with the "data" envelope and error bodies, the network-map stream, and a log of
every request it saw.

As a program:

    server.py --dir /tmp/cp [--listen 127.0.0.1:0] [--control 127.0.0.1:0] [--name cp.test]
              [--script scenario.json] [--plain]

It generates a CA and a server certificate (for localhost, 127.0.0.1, ::1 and every --name)
into --dir (ca.pem, server.pem, server.key), then prints one JSON line

    {"url": "https://127.0.0.1:PORT", "control": "http://127.0.0.1:PORT", "ca": "/tmp/cp/ca.pem"}

and serves until its standard input ends (so it never outlives the test that started it) or
it is terminated. --plain serves the API over plain HTTP instead.

As a module (tests in Python): ControlPlane(dir).start() ... .stop(), with the methods
below, which the control API mirrors.

Control API (plain HTTP on --control, JSON bodies):

    GET  /control/requests             {"requests": [entry, ...]} every request so far:
                                       method, path (decoded), raw_path, query, headers
                                       (lower-case names), body (text), json (parsed or null)
    POST /control/reset                forget requests and queued replies
    POST /control/respond              queue a reply for one route, taken before the built-in
                                       behaviour: {"method": "POST", "path": "/api/...",
                                       "status": 503, "body": {...} | "raw": "text",
                                       "headers": {"Retry-After": "5"}, "count": 1,
                                       "delay": seconds before answering,
                                       "for": seconds: answer this way to every request
                                       for that long from now instead of count times,
                                       "hold": true: wait until /control/release first
                                       (the entry gets "held": true once it waits),
                                       "pass": true: then answer as the built-in behaviour
                                       would at that moment, instead of a status of its own}
                                       Each request's entry gets the "status" it was answered
                                       with and the "time" it came.
    POST /control/release              let every request held so far go on
    POST /control/netmap               queue one network-map connection: {"status": 200,
                                       "headers": {...}, "body": {...}, "actions": [...]}
    POST /control/device               set a device's lifecycle state: {"device_id": "...",
                                       "state": "active" | "blocked" | "owner_disabled" |
                                       "tenant_suspended" | "policy_denied", "reason": "..."}
    POST /control/add_device           create a device without registration: {"device_id",
                                       "device_token"}
    POST /control/drop_streams         end the "hold" of every network-map stream holding now;
                                       each goes on with its next action
    POST /control/mesh                 {"on": true, "wireguard_port": 51820, "routes":
                                       {"<host name>": ["10.200.0.0/24"]}, "dns": {...},
                                       "secure_dns": {...}, "resources": [...], "extra":
                                       {...}, "self": {"<host name>": {...}}, "ipv6":
                                       "fd7a:115c:a1e0::/48"}: mesh mode (below)
    GET  /control/devices              the registered devices
    POST /control/console              the console routes (below): {"principals": {"<sub>":
                                       {"active_tenant_id": ..., "contexts": [...]}} (replaces
                                       them), "outcomes": [{"status": 201, "body": {...} |
                                       "raw": "text", "hold": true}, ...] (queued, one per
                                       access request that passes the checks)}
    POST /control/console_release      answer every access request held so far, and let
                                       queued outcomes that hold pass at once
    POST /control/doh                  the DNS-over-HTTPS endpoint POST /api/v1/dns-query:
                                       {"records": {"name": "addr" | [addrs]}, "ttl": 60,
                                       "down": true (connections end unanswered), "status":
                                       301 (that status, no body), "content_type": "...",
                                       "raw": "hex reply", "delay": seconds, "cert": "expired"
                                       | "valid" (what new TLS handshakes present), "flood":
                                       bytes (a chunked answer whose chunk-size line never
                                       ends: up to that many bytes of it, until the client
                                       closes; the request's entry gets "flood_sent")};
                                       requests are logged with their body in hex and the
                                       client's address:port ("peer")

Network-map actions, in order: {"frame": {...}} one line of JSON; {"line": "text"} raw text
and a newline; {"keepalive": true}; {"blank": true}; {"sleep": seconds};
{"oversized": n} a line of n bytes; {"hold": true} silence until the client goes away;
{"close": true} end the stream cleanly. Without a queued connection the stream sends the
device's default frame and then a keep-alive every 15 s.

Built-in behaviour: register (access token = any non-empty bearer whose JWT claim "sub", if
readable, names the account; a public key already held by another account gives 409
"device_public_key_duplicated"), member profile, heartbeat, token refresh, disconnect,
delete, exit-network selection, exit-node heartbeat, feedback, infra, and the Internet
Security configuration (bearer = the machine key, "mk-test" by default). Device routes need
the device's token (else 401 "device_token_invalid"); a device's lifecycle state turns them
into the refusals the client must recognise.

Mesh mode (--mesh, or POST /control/mesh): without a queued connection, each device's stream
carries a frame built from the devices registered now, as a control plane arranges a mesh:
every other device with a public key is a peer (its key, overlay address as its allowed
/32, host name, and its endpoint: the "udp_endpoint" of its latest network report, else the
address its requests come from with the WireGuard port), and a packet filter that lets every
overlay address reach this device. A device given routes (by the host name it registered
with), or else advertising them in its network reports ("advertised_routes", approved at
once), is their subnet router: the routes join its allowed IPs at the others, its own frame
names them as probe subnets (so it forwards into them) and its filter admits them. With a DNS
section (--mesh-dns or "dns") every frame carries it as given, and so with the further sections
of --mesh-extra (or "extra"), a relay map for one; with "resources" (a list of resource
records) every frame's "self" lists them. Members set for a host name (--mesh-self or "self",
e.g. its connector domains and translation prefix) join the "self" of that device's frames;
those set for "*" join every device's.
A cleared exit-network selection (PUT with an empty id) drops the "selection" of the "exit"
section. With an IPv6 overlay prefix (--mesh-ipv6 or "ipv6") each device also has an overlay
IPv6 address, the prefix's address numbered as its IPv4 one (100.64.0.3: prefix::3): its own
frame's "self" carries it with the prefix length, its peer entries carry it as "overlay_ipv6"
and as an allowed /128, and its filter admits the prefix as a source and the address as a
destination. A new registration or a changed endpoint sends every held mesh stream a new frame.

Console routes (the cloud console API, "data" and {"error": {"code", "message"}} envelopes):
GET /api/v1/iam/principals answers the principal of the bearer token's JWT "sub" (a token
without one, or a subject not among configured principals, gets 401 "unauthorized"); with no
principals configured every subject is a member of tenant-1 (Acme). POST
/api/v1/console/tenants/<tenant id, one encoded segment>/access-requests checks the bearer the
same way, that the tenant is one of the principal's contexts (else 403 "forbidden"), the
"application/json" content type (else 415) and the body: an object of string "resource_id" and
"message" and optional string "duration", nothing else (else 400 "invalid_request"); then it
answers the next queued outcome, or 201 {"data": {"id": "ar-N", "status": "pending",
"auto_approved": false}}. An outcome with "hold" waits until /control/console_release (its
request's log entry gets "held": true once it waits). The log entry of an access request
carries the decoded "tenant".

A --script file holds {"respond": [...], "netmap": [...], "devices": [...], "console": {...}}
with the bodies of the control calls above, applied at start.
"""

import argparse
import base64
import datetime
import http.server
import ipaddress
import json
import os
import secrets
import socket
import ssl
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "dns"))
from dns_server import answer as dns_answer  # noqa: E402

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

DEVICE_PREFIX = "/api/v1/device-agent/devices/"
DOH_PATH = "/api/v1/dns-query"


def make_certs(directory, names):
    """Writes ca.pem, server.pem, server.key and expired.pem (the same key, a certificate that
    expired yesterday) into directory; returns their paths."""
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Corvane test CA")])
    ca = (
        x509.CertificateBuilder()
        .subject_name(ca_name)
        .issuer_name(ca_name)
        .public_key(ca_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=30))
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .add_extension(
            x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True
        )
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), critical=False)
        .sign(ca_key, hashes.SHA256())
    )
    key = ec.generate_private_key(ec.SECP256R1())
    alt = [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
           x509.IPAddress(ipaddress.ip_address("::1"))]
    alt += [x509.DNSName(n) for n in names]
    cert = (
        x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "controlplane.test")]))
        .issuer_name(ca_name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=30))
        .add_extension(x509.SubjectAlternativeName(alt), critical=False)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False
        )
        .sign(ca_key, hashes.SHA256())
    )
    expired = (
        x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "controlplane.test")]))
        .issuer_name(ca_name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=3))
        .not_valid_after(now - datetime.timedelta(days=1))
        .add_extension(x509.SubjectAlternativeName(alt), critical=False)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .sign(ca_key, hashes.SHA256())
    )
    paths = {n: os.path.join(directory, n)
             for n in ("ca.pem", "server.pem", "server.key", "expired.pem")}
    with open(paths["expired.pem"], "wb") as f:
        f.write(expired.public_bytes(serialization.Encoding.PEM))
    with open(paths["ca.pem"], "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    with open(paths["server.pem"], "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(paths["server.key"], "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return paths


def rfc3339(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def jwt_claims(token):
    try:
        payload = token.split(".")[1]
        payload += "=" * (-len(payload) % 4)
        return json.loads(base64.urlsafe_b64decode(payload))
    except Exception:  # noqa: BLE001 - any unreadable token has no claims
        return {}


class ControlPlane:
    def __init__(self, directory, listen=("127.0.0.1", 0), control=("127.0.0.1", 0), names=(),
                 tls=True, machine_key="mk-test", keepalive_interval=15.0, mesh=False,
                 wireguard_port=51820):
        os.makedirs(directory, exist_ok=True)
        self.dir = directory
        self.tls = tls
        self.machine_key = machine_key
        self.keepalive_interval = keepalive_interval
        self.lock = threading.Lock()
        self.log = []
        self.replies = []      # queued REST replies
        self.streams = []      # queued network-map connections
        self.devices = {}      # id -> device
        self.counter = 0
        self.drops = 0         # grows at every drop_streams
        self.mesh = mesh
        self.wireguard_port = wireguard_port
        self.mesh_version = 0  # grows whenever a mesh frame may have changed
        self.mesh_routes = {}  # host name -> subnet routes it serves
        self.mesh_self = {}  # host name -> members added to its frames' "self"
        self.mesh_dns = None  # the DNS section every mesh frame carries, or none
        self.mesh_secure_dns = None  # likewise the secure-DNS section
        self.mesh_resources = None  # the resources every mesh frame's "self" lists, or none
        self.mesh_extra = {}  # further top-level sections of every mesh frame (relay_map, ...)
        self.mesh_ipv6 = None  # the overlay's IPv6 prefix (ipaddress.IPv6Network), or none
        self.token_lifetime = 30 * 86400  # seconds from registration to the token's expiry
        # The console: principals by subject (none: the default one for everyone), queued
        # access-request outcomes, and whether held ones may go.
        self.console_principals = {}
        self.console_outcomes = []
        self.console_released = 0  # grows at every release
        self.console_requests = 0
        self.console_changed = threading.Condition(self.lock)
        self.released = 0  # grows at every /control/release
        self.release_changed = threading.Condition(self.lock)
        self.mesh_changed = threading.Condition(self.lock)
        # The DNS-over-HTTPS endpoint: records name -> [(type, address)], and how it misbehaves.
        self.doh = {"records": {}, "down": False, "status": None, "content_type": None,
                    "raw": None, "ttl": 60, "delay": 0, "flood": 0}
        self.api_tls = None
        self.stopping = threading.Event()
        self.certs = make_certs(directory, names)
        self.api = self._server(listen, ApiHandler, tls)
        self.control = self._server(control, ControlHandler, False)
        self.threads = []

    def _server(self, addr, handler, tls):
        server = http.server.ThreadingHTTPServer(addr, handler)
        server.daemon_threads = True
        # Clients that hang up or refuse the certificate are part of the tests.
        server.handle_error = lambda request, client_address: None
        server.plane = self
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(self.certs["server.pem"], self.certs["server.key"])
            if handler is ApiHandler:
                self.api_tls = ctx
            # The handshake runs on the handler's thread, not in accept.
            server.socket = ctx.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
        return server

    @property
    def url(self):
        host, port = self.api.server_address[:2]
        return f"{'https' if self.tls else 'http'}://{host}:{port}"

    @property
    def control_url(self):
        host, port = self.control.server_address[:2]
        return f"http://{host}:{port}"

    @property
    def ca_path(self):
        return self.certs["ca.pem"]

    def start(self):
        for s in (self.api, self.control):
            t = threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
            t.start()
            self.threads.append(t)
        return self

    def stop(self):
        self.stopping.set()
        for s in (self.api, self.control):
            s.shutdown()
            s.server_close()

    # --- scripting ---

    def requests(self):
        with self.lock:
            return list(self.log)

    def reset(self):
        with self.lock:
            self.log.clear()
            self.replies.clear()
            self.streams.clear()

    def respond(self, reply):
        reply = dict(reply)
        reply.setdefault("count", 1)
        if "for" in reply:
            reply["until"] = time.monotonic() + float(reply["for"])
        with self.lock:
            self.replies.append(reply)

    def netmap(self, plan):
        with self.lock:
            self.streams.append(dict(plan))

    def set_device(self, change):
        with self.lock:
            dev = self.devices.get(change["device_id"])
            if dev is None:
                raise KeyError(change["device_id"])
            dev["state"] = change.get("state", "active")
            dev["reason"] = change.get("reason", "")

    def drop_streams(self):
        with self.lock:
            self.drops += 1

    def set_mesh(self, change):
        with self.lock:
            self.mesh = bool(change.get("on", True))
            self.wireguard_port = int(change.get("wireguard_port", self.wireguard_port))
            self.mesh_routes = dict(change.get("routes", self.mesh_routes))
            self.mesh_dns = change.get("dns", self.mesh_dns)
            self.mesh_secure_dns = change.get("secure_dns", self.mesh_secure_dns)
            self.mesh_resources = change.get("resources", self.mesh_resources)
            self.mesh_extra = dict(change.get("extra", self.mesh_extra))
            self.mesh_self = dict(change.get("self", self.mesh_self))
            if "ipv6" in change:
                self.mesh_ipv6 = ipaddress.IPv6Network(change["ipv6"]) if change["ipv6"] else None
            self._mesh_bump()

    def _mesh_bump(self):
        # The caller holds the lock.
        self.mesh_version += 1
        self.mesh_changed.notify_all()

    def note_presence(self, dev, presence):
        """A device that said it disconnected is offline in the mesh frames until it
        heartbeats or streams again."""
        with self.lock:
            if dev.get("presence", "online") != presence:
                dev["presence"] = presence
                self._mesh_bump()

    def note_source(self, dev, addr):
        with self.lock:
            if dev.get("source") != addr:
                dev["source"] = addr
                self._mesh_bump()

    def note_network_report(self, dev, report):
        if not isinstance(report, dict):
            return
        with self.lock:
            endpoint = report.get("udp_endpoint") or ""
            if endpoint and dev.get("endpoint") != endpoint:
                dev["endpoint"] = endpoint
                self._mesh_bump()
            routes = report.get("advertised_routes")
            if isinstance(routes, list) and dev.get("advertised_routes", []) != routes:
                dev["advertised_routes"] = routes
                self._mesh_bump()

    def _mesh_endpoint(self, dev):
        if dev.get("endpoint"):
            return dev["endpoint"]
        src = dev.get("source", "")
        if not src:
            return ""
        return (f"[{src}]" if ":" in src else src) + f":{self.wireguard_port}"

    def mesh_frame(self, dev):
        def name_of(d):
            return (d.get("registration") or {}).get("name", d["device_id"])

        def routes_of(d):
            # Routes set for the host name win; else those it advertises, approved at once.
            return self.mesh_routes.get(name_of(d), d.get("advertised_routes", []))

        def overlay6(d):
            # The IPv4 overlay address's last number within the IPv6 prefix.
            if self.mesh_ipv6 is None:
                return None
            return str(self.mesh_ipv6[int(d["overlay_ipv4"].rsplit(".", 1)[1])])

        def own_nets(d):
            v6 = overlay6(d)
            return [d["overlay_ipv4"] + "/32"] + ([v6 + "/128"] if v6 else [])

        with self.lock:
            others = [d for d in self.devices.values() if d is not dev and d["public_key"]]
            peers = []
            for d in others:
                peer = {
                    "device_id": d["device_id"], "public_key": d["public_key"],
                    "overlay_ipv4": d["overlay_ipv4"],
                    "allowed_ips": own_nets(d) + routes_of(d),
                    "endpoint": self._mesh_endpoint(d),
                    "presence": d.get("presence", "online"),
                    "hostname": name_of(d),
                }
                if overlay6(d):
                    peer["overlay_ipv6"] = overlay6(d)
                peers.append(peer)
            routes = routes_of(dev)
            sources = ["100.64.0.0/10"] + ([str(self.mesh_ipv6)] if self.mesh_ipv6 else [])
            own = {"overlay_ipv4": dev["overlay_ipv4"], "hostname": name_of(dev),
                   "packet_filter": [{"src_ips": sources, "dst_ports": [
                       {"net": net, "ports": "*"} for net in own_nets(dev) + routes]}]}
            if overlay6(dev):
                own["overlay_ipv6"] = f"{overlay6(dev)}/{self.mesh_ipv6.prefixlen}"
            if routes:
                own["probe_subnets"] = routes
            if self.mesh_resources is not None:
                own["resources"] = self.mesh_resources
            own.update(self.mesh_self.get("*", {}))
            own.update(self.mesh_self.get(name_of(dev), {}))
            frame = {"version": self.mesh_version, "self": own, "peers": peers}
            if self.mesh_dns is not None:
                frame["dns"] = self.mesh_dns
            if self.mesh_secure_dns is not None:
                frame["secure_dns"] = self.mesh_secure_dns
            frame.update(self.mesh_extra)
            return frame

    def set_console(self, change):
        with self.lock:
            if "principals" in change:
                self.console_principals = dict(change["principals"])
            for outcome in change.get("outcomes", []):
                self.console_outcomes.append(dict(outcome))

    def release_console(self):
        with self.lock:
            self.console_released += 1
            for outcome in self.console_outcomes:
                outcome["hold"] = False
            self.console_changed.notify_all()

    def console_principal(self, bearer):
        """The principal of a bearer token, or None."""
        sub = jwt_claims(bearer).get("sub") if bearer else None
        if not isinstance(sub, str) or not sub:
            return None
        with self.lock:
            if not self.console_principals:
                return {"active_tenant_id": "tenant-1", "contexts": [
                    {"tenant_id": "tenant-1", "tenant_slug": "acme", "tenant_name": "Acme",
                     "workspace_kind": "tenant-member", "plan": "team"}]}
            return self.console_principals.get(sub)

    def take_console_outcome(self):
        with self.lock:
            self.console_requests += 1
            if self.console_outcomes:
                return self.console_outcomes.pop(0), self.console_released
            return {"status": 201, "body": {"data": {
                "id": f"ar-{self.console_requests}", "status": "pending",
                "auto_approved": False}}}, self.console_released

    def wait_console_release(self, seen):
        with self.lock:
            while self.console_released == seen and not self.stopping.is_set():
                self.console_changed.wait(0.1)

    def add_device(self, device):
        """A device of the network; with a public key (and a name) it is every other's peer."""
        with self.lock:
            dev = self._new_device(device.get("device_id"), device.get("device_token"),
                                   device.get("public_key", ""), device.get("account", ""))
            if device.get("name"):
                dev["registration"] = {"name": device["name"]}
            if dev["public_key"]:
                self._mesh_bump()
            return dev

    def _new_device(self, device_id=None, token=None, public_key="", account=""):
        self.counter += 1
        device_id = device_id or f"dev-{self.counter}"
        dev = {
            "device_id": device_id,
            "device_token": token or "dtok-" + secrets.token_hex(12),
            "device_token_expires_at": rfc3339(time.time() + self.token_lifetime),
            # 100.64.0.2, .3, ... and on into 100.64.1.0 past the 254th device.
            "overlay_ipv4": f"100.64.{(self.counter + 1) >> 8}.{(self.counter + 1) & 255}",
            "tenant_id": "tenant-1",
            "tenant_slug": "acme",
            "tenant_name": "Acme",
            "public_key": public_key,
            "account": account,
            "state": "active",
            "reason": "",
        }
        self.devices[device_id] = dev
        return dev

    def release_held(self):
        with self.lock:
            self.released += 1
            self.release_changed.notify_all()

    def wait_release(self, since):
        """Until a release after the one counted in since, or the server's stop."""
        with self.lock:
            while self.released == since and not self.stopping.is_set():
                self.release_changed.wait(0.1)

    def take_reply(self, method, path):
        with self.lock:
            for reply in list(self.replies):
                if "until" in reply and time.monotonic() >= reply["until"]:
                    self.replies.remove(reply)
                    continue
                if reply.get("method", method) == method and reply["path"] == path:
                    if "until" in reply:
                        return reply
                    reply["count"] -= 1
                    if reply["count"] <= 0:
                        self.replies.remove(reply)
                    return reply
        return None

    def set_doh(self, change):
        with self.lock:
            for k in ("down", "status", "content_type", "raw", "ttl", "delay", "flood"):
                if k in change:
                    self.doh[k] = change[k]
            if "records" in change:
                records = {}
                for name, addrs in change["records"].items():
                    key = name.lower().rstrip(".") + "."
                    for a in addrs if isinstance(addrs, list) else [addrs]:
                        ip = ipaddress.ip_address(a)
                        records.setdefault(key, []).append((1 if ip.version == 4 else 28, ip))
                self.doh["records"] = records
        if "cert" in change and self.api_tls is not None:
            # New handshakes present the chosen certificate; open connections keep theirs.
            pem = self.certs["expired.pem" if change["cert"] == "expired" else "server.pem"]
            self.api_tls.load_cert_chain(pem, self.certs["server.key"])

    def take_stream(self):
        with self.lock:
            return self.streams.pop(0) if self.streams else None

    def default_frame(self, dev):
        with self.lock:
            peers = [
                {"device_id": d["device_id"], "public_key": d["public_key"],
                 "overlay_ipv4": d["overlay_ipv4"], "allowed_ips": [d["overlay_ipv4"] + "/32"]}
                for d in self.devices.values() if d is not dev
            ]
        return {"version": 1, "self": {"overlay_ipv4": dev["overlay_ipv4"]}, "peers": peers}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Head and body go out in separate writes; Nagle would hold the body back on a kept-alive
    # connection until the client's delayed acknowledgement.
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):  # quiet: the request log is the record
        pass

    @property
    def plane(self):
        return self.server.plane

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n).decode("utf-8", "replace") if n else ""

    def send_json(self, status, obj=None, headers=None, raw=None):
        body = b""
        if raw is not None:
            body = raw.encode()
        elif obj is not None:
            body = json.dumps(obj).encode()
        if getattr(self, "entry", None) is not None:
            self.entry["status"] = status
        self.send_response(status)
        if body or status not in (204, 304):
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if body:
            self.wfile.write(body)


class ControlHandler(Handler):
    def do_GET(self):
        if self.path == "/control/requests":
            return self.send_json(200, {"requests": self.plane.requests()})
        if self.path == "/control/devices":
            with self.plane.lock:
                return self.send_json(200, {"devices": list(self.plane.devices.values())})
        self.send_json(404, {"code": "not_found"})

    def do_POST(self):
        body = json.loads(self.read_body() or "{}")
        if self.path == "/control/reset":
            self.plane.reset()
        elif self.path == "/control/respond":
            self.plane.respond(body)
        elif self.path == "/control/netmap":
            self.plane.netmap(body)
        elif self.path == "/control/device":
            self.plane.set_device(body)
        elif self.path == "/control/add_device":
            return self.send_json(200, self.plane.add_device(body))
        elif self.path == "/control/drop_streams":
            self.plane.drop_streams()
        elif self.path == "/control/mesh":
            self.plane.set_mesh(body)
        elif self.path == "/control/doh":
            self.plane.set_doh(body)
        elif self.path == "/control/console":
            self.plane.set_console(body)
        elif self.path == "/control/console_release":
            self.plane.release_console()
        elif self.path == "/control/release":
            self.plane.release_held()
        else:
            return self.send_json(404, {"code": "not_found"})
        self.send_json(200, {})


def console_error(code, message):
    return {"error": {"code": code, "message": message}}


CONSOLE_TENANTS = ["", "api", "v1", "console", "tenants"]


def error(code, message, **extra):
    body = {"code": code, "message": message}
    body.update(extra)
    return body


class ApiHandler(Handler):
    def do_GET(self):
        self.handle_api("GET")

    def do_POST(self):
        self.handle_api("POST")

    def do_PUT(self):
        self.handle_api("PUT")

    def do_DELETE(self):
        self.handle_api("DELETE")

    def handle_api(self, method):
        if self.path.partition("?")[0] == DOH_PATH:
            return self.dns_query(method)
        raw_path, _, query = self.path.partition("?")
        segments = raw_path.split("/")
        path = "/".join(urllib.parse.unquote(s) for s in segments)
        body = self.read_body()
        try:
            parsed = json.loads(body) if body else None
        except ValueError:
            parsed = None
        entry = {
            "method": method, "path": path, "raw_path": raw_path,
            "segments": [urllib.parse.unquote(s) for s in segments],
            "query": dict(urllib.parse.parse_qsl(query, keep_blank_values=True)),
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body, "json": parsed, "time": time.time(),
        }
        with self.plane.lock:
            self.plane.log.append(entry)
            # A drop that comes after a test saw this request ends the stream's first hold,
            # even when the stream has not reached it yet.
            self.drops_seen = self.plane.drops
        self.entry = entry

        with self.plane.lock:
            released = self.plane.released
        reply = self.plane.take_reply(method, path)
        if reply is not None:
            if reply.get("hold"):
                with self.plane.lock:
                    entry["held"] = True
                self.plane.wait_release(released)
            time.sleep(reply.get("delay", 0))
            if not reply.get("pass"):
                return self.send_json(reply.get("status", 200), reply.get("body"),
                                      reply.get("headers"), reply.get("raw"))
        bearer = self.headers.get("Authorization", "")
        bearer = bearer[len("Bearer "):] if bearer.startswith("Bearer ") else None
        seg = entry["segments"]

        if method == "POST" and path == "/api/v1/device-agent/register":
            return self.register(bearer, parsed)
        if method == "GET" and path == "/api/v1/iam/members/me":
            if not bearer:
                return self.send_json(401, error("unauthorized", "access token required"))
            claims = jwt_claims(bearer)
            return self.send_json(200, {"data": {
                "tenant_id": "tenant-1", "tenant_slug": "acme", "tenant_name": "Acme",
                "email": claims.get("email", "member@acme.test")}})
        if method == "GET" and path == "/api/v1/iam/principals":
            principal = self.plane.console_principal(bearer)
            if principal is None:
                return self.send_json(401, console_error("unauthorized", "access token required"))
            return self.send_json(200, {"data": principal})
        raw = raw_path.split("/")
        if raw[:5] == CONSOLE_TENANTS and len(raw) == 7 and raw[6] == "access-requests":
            entry["tenant"] = urllib.parse.unquote(raw[5])
            if method != "POST":
                return self.send_json(405, console_error("method_not_allowed", "use POST"))
            return self.access_request(bearer, entry["tenant"], parsed, entry)
        if method == "GET" and path == "/api/v1/internet-security/config":
            if bearer != self.plane.machine_key:
                return self.send_json(401, error("machine_key_invalid", "machine key invalid"))
            return self.send_json(200, {"data": {
                "version": 3,
                "secure_dns": {"resolver_url": "https://doh.corvane.test/dns-query",
                               "fallback": "1.1.1.1"},
                "refresh_after_seconds": 300}})
        # /api/v1/device-agent/devices/<id>[/<suffix...>]
        if len(seg) >= 6 and "/".join(seg[:5]) + "/" == DEVICE_PREFIX:
            return self.device_route(method, seg[5], "/".join(seg[6:]), bearer, parsed, entry)
        self.send_json(404, error("not_found", "no such route"))

    def access_request(self, bearer, tenant, req, entry):
        plane = self.plane
        principal = plane.console_principal(bearer)
        if principal is None:
            return self.send_json(401, console_error("unauthorized", "access token required"))
        if tenant not in [c.get("tenant_id") for c in principal.get("contexts", [])]:
            return self.send_json(403, console_error("forbidden", "not a member of that tenant"))
        if self.headers.get("Content-Type", "").split(";")[0].strip() != "application/json":
            return self.send_json(415, console_error("unsupported_media_type", "want JSON"))
        fields = set(req) if isinstance(req, dict) else set()
        if (not isinstance(req, dict) or not {"resource_id", "message"} <= fields
                or not fields <= {"resource_id", "message", "duration"}
                or not all(isinstance(v, str) for v in req.values())):
            return self.send_json(400, console_error("invalid_request", "malformed access request"))
        outcome, released = plane.take_console_outcome()
        if outcome.get("hold"):
            with plane.lock:
                entry["held"] = True
            plane.wait_console_release(released)
        self.send_json(outcome.get("status", 201), outcome.get("body"), outcome.get("headers"),
                       outcome.get("raw"))

    def dns_query(self, method):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        entry = {"method": method, "path": DOH_PATH, "raw_path": self.path, "query": {},
                 "headers": {k.lower(): v for k, v in self.headers.items()},
                 "body": body.hex(), "json": None, "time": time.time(),
                 "peer": f"{self.client_address[0]}:{self.client_address[1]}"}
        plane = self.plane
        with plane.lock:
            plane.log.append(entry)
            doh = dict(plane.doh)
        time.sleep(doh["delay"])
        if doh["down"]:
            # A stopped endpoint: the connection ends without an answer.
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if doh["status"] is not None and doh["status"] != 200:
            self.send_response(doh["status"])
            self.send_header("Location", "https://elsewhere.test" + DOH_PATH)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if doh["flood"]:
            self.send_response(200)
            self.send_header("Content-Type", "application/dns-message")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.close_connection = True
            sent, piece = 0, b"x" * 65536
            try:
                self.wfile.write(b"1;x=")
                self.wfile.flush()
                while sent < doh["flood"]:
                    self.wfile.write(piece)
                    sent += len(piece)
            except OSError:
                pass
            with plane.lock:
                entry["flood_sent"] = sent
            return
        if doh["raw"] is not None:
            reply = bytes.fromhex(doh["raw"])
        else:
            reply, _ = dns_answer(body, doh["records"], False, ttl=doh["ttl"])
            reply = reply or b""
        self.send_response(200)
        self.send_header("Content-Type", doh["content_type"] or "application/dns-message")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def register(self, bearer, req):
        if not bearer:
            return self.send_json(401, error("unauthorized", "access token required"))
        if not isinstance(req, dict) or not req.get("name") or "labels" not in req:
            return self.send_json(400, error("invalid_request", "malformed registration"))
        try:
            key_ok = len(base64.b64decode(req.get("public_key", ""), validate=True)) == 32
        except ValueError:
            key_ok = False
        if not key_ok:
            return self.send_json(400, error("invalid_public_key", "public key must be 32 bytes"))
        account = jwt_claims(bearer).get("sub", bearer)
        plane = self.plane
        with plane.lock:
            same = [d for d in plane.devices.values() if d["public_key"] == req["public_key"]]
            if same and same[0]["account"] != account:
                return self.send_json(409, error("device_public_key_duplicated",
                                                 "public key belongs to another account"))
            dev = same[0] if same else plane._new_device(public_key=req["public_key"],
                                                         account=account)
            dev["device_token"] = "dtok-" + secrets.token_hex(12)
            dev["device_token_expires_at"] = rfc3339(time.time() + plane.token_lifetime)
            dev["registration"] = req
            dev["source"] = self.client_address[0]
            plane._mesh_bump()
        keys = ("device_id", "device_token", "device_token_expires_at", "overlay_ipv4",
                "tenant_id", "tenant_slug", "tenant_name")
        self.send_json(200, {"data": {k: dev[k] for k in keys}})

    def device_route(self, method, device_id, suffix, bearer, req, entry):
        plane = self.plane
        with plane.lock:
            dev = plane.devices.get(device_id)
        if dev is None or bearer != dev["device_token"]:
            return self.send_json(401, error("device_token_invalid", "device token invalid"))
        state = dev["state"]
        if state == "owner_disabled":
            return self.send_json(401, error("device_owner_disabled", "owner disabled"))
        if state == "blocked":
            return self.send_json(403, error("device_blocked", "blocked by administrator"))
        if state == "tenant_suspended":
            return self.send_json(403, error("tenant_suspended", "tenant suspended"))
        if state == "policy_denied":
            return self.send_json(403, error("sign_in_policy_denied", "policy denied",
                                             reason=dev["reason"], blockers=["posture"]))
        plane.note_source(dev, self.client_address[0])
        route = (method, suffix)
        # Its heartbeats and its map stream say a device is online; its disconnect, offline.
        if route == ("POST", "disconnect"):
            plane.note_presence(dev, "offline")
        elif route in (("POST", "heartbeat"), ("GET", "netmap")):
            plane.note_presence(dev, "online")
        if route == ("POST", "network"):
            plane.note_network_report(dev, req)
        if route == ("GET", "netmap"):
            return self.netmap(dev)
        if route == ("POST", "heartbeat"):
            dev["last_heartbeat"] = req
            return self.send_json(204)
        if route == ("POST", "token/refresh"):
            dev["device_token_expires_at"] = rfc3339(time.time() + 60 * 86400)
            return self.send_json(200, {"data": {
                "device_token_expires_at": dev["device_token_expires_at"]}})
        if route == ("PUT", "exit-network-selection"):
            # A cleared choice releases the lease: later frames carry no selection, and one
            # goes out at once, as the mesh changed, so that a frame already on its way with
            # the old selection cannot leave the exit in place. The request itself stays in
            # the frame until a test changes it, as it was asked for.
            if isinstance(req, dict) and req.get("network_id") == "":
                with plane.lock:
                    exit_part = plane.mesh_extra.get("exit")
                    if isinstance(exit_part, dict) and "selection" in exit_part:
                        # a new dict: frames already built may still be being written
                        plane.mesh_extra["exit"] = {k: v for k, v in exit_part.items()
                                                    if k != "selection"}
                        plane._mesh_bump()
            return self.send_json(204)
        if route in (("POST", "disconnect"),
                     ("POST", "exit-node/heartbeat"), ("POST", "traffic"), ("POST", "network"),
                     ("POST", "privileged-sessions"), ("PUT", "web-app-signing-keys")):
            return self.send_json(204)
        if route == ("DELETE", ""):
            with plane.lock:
                plane.devices.pop(device_id, None)
            return self.send_json(204)
        if route == ("POST", "feedback"):
            with plane.lock:
                plane.counter += 1
                n = plane.counter
            return self.send_json(200, {"data": {"id": f"fb-{n}", "created_at": rfc3339(time.time())}})
        if route == ("GET", "infra"):
            return self.send_json(200, {"data": {"relay_endpoint": "relay.corvane.test:443",
                                                 "stun_endpoint": "stun.corvane.test:3478"}})
        self.send_json(404, error("not_found", "no such device route"))

    # --- network-map stream ---

    def netmap(self, dev):
        plan = self.plane.take_stream()
        if plan is None and self.plane.mesh:
            plan = {"actions": [{"mesh": True}]}
        if plan is None:
            plan = {"actions": [{"frame": self.plane.default_frame(dev)}, {"hold": True}]}
        self.stream_dev = dev
        status = plan.get("status", 200)
        if status != 200:
            return self.send_json(status, plan.get("body"), plan.get("headers"), plan.get("raw"))
        self.send_response(200)
        self.send_header("Content-Type", "application/x-ndjson")
        self.send_header("Transfer-Encoding", "chunked")
        for k, v in plan.get("headers", {}).items():
            self.send_header(k, v)
        self.end_headers()
        try:
            for action in plan.get("actions", []):
                if not self.stream_action(action):
                    break
            else:
                self.close_connection = True
                return
            self.chunk(b"")  # a clean end
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            pass
        self.close_connection = True

    def chunk(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def stream_action(self, action):
        """Performs one action; False ends the stream cleanly."""
        if "frame" in action:
            self.chunk(json.dumps(action["frame"]).encode() + b"\n")
        elif "line" in action:
            self.chunk(action["line"].encode() + b"\n")
        elif action.get("keepalive"):
            self.chunk(b'{"keepalive":true}\n')
        elif action.get("blank"):
            self.chunk(b"\n")
        elif "sleep" in action:
            time.sleep(action["sleep"])
        elif "oversized" in action:
            n = action["oversized"]
            block = b"x" * 65536
            self.wfile.write(b"%x\r\n" % (n + 1))
            while n > 0:
                self.wfile.write(block[:min(n, len(block))])
                n -= min(n, len(block))
            self.wfile.write(b"\n\r\n")
            self.wfile.flush()
        elif action.get("hold"):
            self.hold()
        elif action.get("mesh"):
            self.mesh_stream()
        elif action.get("close"):
            return False
        return True

    def mesh_stream(self):
        """Mesh frames, a new one whenever the mesh changed, until the client goes away, the
        streams are dropped or the server stops."""
        plane = self.plane
        sock = self.connection
        drops = self.take_drops_seen()
        sent = -1
        last = time.time()
        while not plane.stopping.is_set():
            with plane.lock:
                if plane.drops != drops:
                    return
                version = plane.mesh_version
            if version != sent:
                self.chunk(json.dumps(plane.mesh_frame(self.stream_dev)).encode() + b"\n")
                sent = version
                last = time.time()
            elif plane.keepalive_interval and time.time() - last >= plane.keepalive_interval:
                self.chunk(b'{"keepalive":true}\n')
                last = time.time()
            try:
                sock.settimeout(0.1)
                if sock.recv(1) == b"":
                    return
            except (socket.timeout, ssl.SSLWantReadError):
                continue
            except (OSError, ssl.SSLError):
                return
        raise BrokenPipeError

    def take_drops_seen(self):
        """The drop count this stream last answered to (at first, the one when it arrived)."""
        with self.plane.lock:
            seen = getattr(self, "drops_seen", None)
            return self.plane.drops if seen is None else seen

    def hold(self):
        """Silence (or keep-alives) until the client goes away, the streams are dropped or the
        server stops."""
        sock = self.connection
        last = time.time()
        drops = self.take_drops_seen()
        while not self.plane.stopping.is_set():
            with self.plane.lock:
                if self.plane.drops != drops:
                    self.drops_seen = self.plane.drops
                    return
            if self.plane.keepalive_interval and time.time() - last >= self.plane.keepalive_interval:
                self.chunk(b'{"keepalive":true}\n')
                last = time.time()
            try:
                sock.settimeout(0.1)
                if sock.recv(1) == b"":
                    return
            except (socket.timeout, ssl.SSLWantReadError):
                continue
            except (OSError, ssl.SSLError):
                return
        raise BrokenPipeError


def hostport(text):
    host, _, port = text.rpartition(":")
    return host.strip("[]"), int(port)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", required=True, help="where the CA and certificates go")
    parser.add_argument("--listen", default="127.0.0.1:0")
    parser.add_argument("--control", default="127.0.0.1:0")
    parser.add_argument("--name", action="append", default=[], help="extra certificate name")
    parser.add_argument("--script", help="JSON scenario applied at start")
    parser.add_argument("--plain", action="store_true", help="plain HTTP instead of HTTPS")
    parser.add_argument("--machine-key", default="mk-test")
    parser.add_argument("--keepalive-interval", type=float, default=15.0)
    parser.add_argument("--mesh", action="store_true", help="network maps from the registered devices")
    parser.add_argument("--wireguard-port", type=int, default=51820)
    parser.add_argument("--mesh-route", action="append", default=[],
                        help="HOSTNAME=CIDR: that device is a subnet router for CIDR (mesh mode)")
    parser.add_argument("--mesh-dns", help="JSON: the DNS section of every mesh frame")
    parser.add_argument("--mesh-extra", help="JSON object: further sections of every mesh frame")
    parser.add_argument("--mesh-ipv6", help="PREFIX: the overlay's IPv6 prefix (mesh mode)")
    parser.add_argument("--token-lifetime", type=float, default=30 * 86400,
                        help="seconds from a registration to its device token's expiry")
    parser.add_argument("--mesh-self", action="append", default=[],
                        help='HOST=JSON: members added to the "self" of HOST\'s mesh frames')
    args = parser.parse_args()

    plane = ControlPlane(args.dir, hostport(args.listen), hostport(args.control), args.name,
                         tls=not args.plain, machine_key=args.machine_key,
                         keepalive_interval=args.keepalive_interval, mesh=args.mesh,
                         wireguard_port=args.wireguard_port)
    if args.script:
        with open(args.script) as f:
            script = json.load(f)
        for d in script.get("devices", []):
            plane.add_device(d)
        for r in script.get("respond", []):
            plane.respond(r)
        for n in script.get("netmap", []):
            plane.netmap(n)
        plane.set_console(script.get("console", {}))
    routes = {}
    for spec in args.mesh_route:
        host, _, cidr = spec.partition("=")
        routes.setdefault(host, []).append(cidr)
    plane.mesh_routes = routes
    for spec in args.mesh_self:
        host, _, members = spec.partition("=")
        plane.mesh_self.setdefault(host, {}).update(json.loads(members))
    if args.mesh_dns:
        plane.mesh_dns = json.loads(args.mesh_dns)
    if args.mesh_extra:
        plane.mesh_extra = json.loads(args.mesh_extra)
    if args.mesh_ipv6:
        plane.mesh_ipv6 = ipaddress.IPv6Network(args.mesh_ipv6)
    plane.token_lifetime = args.token_lifetime
    plane.start()
    print(json.dumps({"url": plane.url, "control": plane.control_url, "ca": plane.ca_path}),
          flush=True)
    try:
        while sys.stdin.read(4096):
            pass
    except KeyboardInterrupt:
        pass
    plane.stop()


if __name__ == "__main__":
    main()
