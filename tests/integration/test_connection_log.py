"""The connection log through corvane-sdwan -connection-log stdout: two user-space daemons in two
namespaces, a web fetch from one to a host behind the other, and the JSON lines each writes on
standard output for the connections its engine saw; an unsupported target ends the start; a
standard output nobody reads holds up neither traffic nor new connections, and what the log
had to drop is reported once the reader is back; a locked subnet with one granted SSH host
lets Debian's ssh through to that host and port only, and the refused attempts are reported."""

import fcntl
import json
import os
import re
import select
import subprocess
import termios
import threading

import pytest

from test_daemon import (DNS_SERVER, SDWAN, Daemon, daemons,  # noqa: F401 - fixtures
                         device_requests, mesh_pair, sees_online, wait_for)
from wgnet import wait_until

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root for network namespaces")

KEYS = ["event_type", "timestamp", "status", "connection", "device", "user", "resource",
        "reported_by"]
CONNECTION_KEYS = ["id", "protocol", "direction", "client_ip", "client_overlay_ip", "client_port",
                   "resource_ip", "resource_port", "domain", "tx_bytes", "rx_bytes", "packets",
                   "started_at", "ended_at", "duration_ms", "path", "relay_region"]
PAIRS = {("established_connection", "NORMAL"), ("closed_connection", "NORMAL"),
         ("failed_connection", "CONNECTION_FAILED"), ("blocked_connection", "BLOCKED")}


def log_lines(d):
    text = d.stdout_path.read_text() if d.stdout_path.exists() else ""
    return [json.loads(l) for l in text.splitlines() if l.strip()]


def test_unsupported_target_exits_2(tmp_path):
    for target in ("STDOUT", "stderr", str(tmp_path / "conn.log")):
        r = subprocess.run([SDWAN, "-tun", "off", "-socket", str(tmp_path / "s" / "d.sock"),
                            "-connection-log", target], capture_output=True, text=True,
                           timeout=30, env={"PATH": os.environ.get("PATH", "")})
        assert r.returncode == 2, r.stderr
        assert "msg=conn_log.config.invalid" in r.stderr, r.stderr
        assert "is not supported, use" in r.stderr, r.stderr


def test_connections_through_the_tunnel_are_logged(lab, daemons, tmp_path):
    a, b, da, db = mesh_pair(lab, tmp_path, daemons, "-tun", "off", "-connection-log", "stdout",
                             a_flags=("-http-proxy", "127.0.0.1:9999"), stdout=True)
    b.ip("addr", "add", "10.200.0.1/32", "dev", "lo")
    site = tmp_path / "site"
    site.mkdir()
    (site / "hello.txt").write_text("hello from b\n")
    lab.popen(b, ["/usr/bin/python3", "-m", "http.server", "--bind", "10.200.0.1", "8080",
                  "--directory", str(site)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for d in (da, db):
        d.wait_event("managed.auto_enroll.succeeded")
    wait_for(lambda: sees_online(da, "box-b") and sees_online(db, "box-a"), timeout=60,
             what="each daemon lists the other online")

    def fetched():
        r = subprocess.run(["ip", "netns", "exec", a.name, "curl", "-s", "--max-time", "5", "-x",
                            "http://127.0.0.1:9999", "http://10.200.0.1:8080/hello.txt"],
                           capture_output=True, text=True, timeout=20)
        return r.stdout == "hello from b\n"
    wait_for(fetched, timeout=60, what="curl through a's proxy to b's web server")

    def to_site(d):
        return [l for l in log_lines(d) if l["connection"]["resource_ip"] == "10.200.0.1"
                and l["connection"]["resource_port"] == 8080]
    wait_for(lambda: to_site(da) and to_site(db), timeout=60,
             what="both daemons log the connection to 10.200.0.1:8080")
    for d in (da, db):
        for line in log_lines(d):
            assert list(line) == KEYS, line
            assert list(line["connection"]) == CONNECTION_KEYS, line
            assert (line["event_type"], line["status"]) in PAIRS, line
            assert line["timestamp"].endswith("Z"), line
    out = to_site(da)[0]
    assert out["connection"]["direction"] == "outbound", out
    assert out["connection"]["protocol"] == "tcp", out
    assert out["connection"]["path"] in ("direct", "relay"), out
    assert out["reported_by"]["hostname"] == "box-a", out
    assert out["device"]["hostname"] == "box-a", out
    inbound = to_site(db)[0]
    assert inbound["connection"]["direction"] == "inbound", inbound
    assert inbound["reported_by"]["hostname"] == "box-b", inbound
    assert inbound["device"]["hostname"] == "box-a", inbound
    for d in (da, db):
        assert d.terminate() == 0, d.log()


def test_traffic_reports_carry_connection_rows(lab, daemons, tmp_path):
    """Rows at the control-plane double: a flow to a name resolved through the daemon carries
    the name; NXDOMAIN for a name in a route zone is a DNS_ERROR row; a lookup of a locked name
    is a BLOCKED row."""
    section = {"routes": {"corp.test": ["10.88.0.1"]}}
    locked = {"resources": [{"id": "res-secret", "name": "secret", "type": "dns",
                             "address": "secret.corp.test",
                             "access": {"state": "locked", "reason": "approval_required"}}]}
    a, b, da, db = mesh_pair(lab, tmp_path, daemons, "-tun", "off",
                             a_flags=("-http-proxy", "127.0.0.1:9999"),
                             plane_flags=("--mesh-dns", json.dumps(section),
                                          "--mesh-self", "box-a=" + json.dumps(locked)),
                             env={"CORVANE_TEST_INTERVALS": "traffic=2"})
    up = lab.popen(a, ["/usr/bin/python3", DNS_SERVER, "--listen", "10.88.0.1:53",
                       "--a", "web.corp.test=10.200.0.1", "--a", "secret.corp.test=10.200.0.1"],
                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert up.stdout.readline().startswith("listening"), "dns double did not start"
    b.ip("addr", "add", "10.200.0.1/32", "dev", "lo")
    site = tmp_path / "site"
    site.mkdir()
    (site / "hello.txt").write_text("hello from b\n")
    lab.popen(b, ["/usr/bin/python3", "-m", "http.server", "--bind", "10.200.0.1", "8080",
                  "--directory", str(site)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(lambda: sees_online(da, "box-b"), timeout=60, what="a lists b online")

    def curl(url):
        return subprocess.run(["ip", "netns", "exec", a.name, "curl", "-s", "--max-time", "5",
                               "-x", "http://127.0.0.1:9999", url],
                              capture_output=True, text=True, timeout=20)
    wait_for(lambda: curl("http://web.corp.test:8080/hello.txt").stdout == "hello from b\n",
             timeout=60, what="a fetch of web.corp.test through the tunnel")
    curl("http://nope.corp.test:8080/")
    curl("http://secret.corp.test:8080/")

    def rows():
        return [e for r in device_requests(a, da, "traffic")
                for e in (r.get("connection_events") or [])]
    wait_for(lambda: any(e.get("domain") == "web.corp.test" and
                         e.get("remote_addr") == "10.200.0.1" for e in rows()) and
             any(e.get("status") == "DNS_ERROR" and e.get("domain") == "nope.corp.test"
                 for e in rows()) and
             any(e.get("status") == "BLOCKED" and e.get("domain") == "secret.corp.test"
                 for e in rows()),
             timeout=60, what="rows for web.corp.test, nope.corp.test and secret.corp.test")
    flow = next(e for e in rows() if e.get("domain") == "web.corp.test")
    assert flow["direction"] == "outbound" and flow["protocol"] == "tcp", flow
    err = next(e for e in rows() if e.get("status") == "DNS_ERROR")
    assert err.get("reason_detail") == "NXDOMAIN", err
    blocked = next(e for e in rows() if e.get("status") == "BLOCKED")
    assert (blocked["reason"], blocked["reason_detail"], blocked["resource_id"]) == (
        "policy_denied", "approval_required", "res-secret"), blocked
    assert blocked["protocol"] == "udp" and blocked["remote_addr"] == "10.200.0.1", blocked
    up.stdin.close()
    for d in (da, db):
        assert d.terminate() == 0, d.log()


# Opens connections through the HTTP proxy at sys.argv[1] to sys.argv[2] (host:port), count
# sys.argv[3], from 32 threads; prints how many were answered with 200.
CONNECTS = r"""
import socket, sys, threading
proxy, target, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
host, port = proxy.rsplit(":", 1)
ok = 0
lock = threading.Lock()
todo = iter(range(count))
def work():
    global ok
    for _ in todo:
        try:
            with socket.create_connection((host, int(port)), timeout=20) as s:
                s.sendall(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
                if s.recv(64).startswith(b"HTTP/1.1 200"):
                    with lock:
                        ok += 1
        except OSError:
            pass
threads = [threading.Thread(target=work) for _ in range(32)]
for t in threads: t.start()
for t in threads: t.join()
print(ok)
"""


def pipe_bytes(fd):
    return int.from_bytes(fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"), "little")


def test_stalled_reader_holds_up_neither_traffic_nor_new_connections(lab, daemons, tmp_path):
    """a's standard output is a pipe that nobody reads: the log's writer stalls on it and its
    queue fills, while thousands of new connections and a bulk download go through the tunnel.
    Once the pipe is read again, the writer goes on with whole lines and reports its drops."""
    fifo = tmp_path / "box-a.stdout"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    # A one-page pipe: a few lines fill it.
    fcntl.fcntl(reader, fcntl.F_SETPIPE_SZ, 4096)
    capacity = fcntl.fcntl(reader, fcntl.F_GETPIPE_SZ)
    assert capacity == 4096
    try:
        a, b, da, db = mesh_pair(lab, tmp_path, daemons, "-tun", "off", "-connection-log",
                                 "stdout", a_flags=("-http-proxy", "127.0.0.1:9999"),
                                 stdout=True, env={"CORVANE_TEST_INTERVALS": "conn_log=1"})
        b.ip("addr", "add", "10.200.0.1/32", "dev", "lo")
        site = tmp_path / "site"
        site.mkdir()
        (site / "big.bin").write_bytes(os.urandom(32 << 20))
        lab.popen(b, ["/usr/bin/python3", "-m", "http.server", "--bind", "10.200.0.1", "8080",
                      "--directory", str(site)], stdout=subprocess.DEVNULL,
                  stderr=subprocess.DEVNULL)
        wait_for(lambda: sees_online(da, "box-b"), timeout=60, what="a lists b online")

        def connects(count):
            r = subprocess.run(["ip", "netns", "exec", a.name, "/usr/bin/python3", "-c", CONNECTS,
                                "127.0.0.1:9999", "10.200.0.1:8080", str(count)],
                               capture_output=True, text=True, timeout=300)
            return int(r.stdout.strip() or 0)
        wait_for(lambda: connects(1) == 1, timeout=60, what="a connection through the tunnel")
        # More new flows than the queue holds: the pipe fills, the writer stalls, the queue
        # fills behind it.
        assert connects(6000) == 6000, da.log()
        # The pipe holds a handful of the thousands of lines: the writer is stuck on it.
        wait_for(lambda: pipe_bytes(reader) > 0, timeout=30, what="the log's first lines")

        # Stalled: traffic and new connections go on.
        r = subprocess.run(["ip", "netns", "exec", a.name, "curl", "-s", "--max-time", "120",
                            "-x", "http://127.0.0.1:9999", "-o", "/dev/null", "-w",
                            "%{size_download}", "http://10.200.0.1:8080/big.bin"],
                           capture_output=True, text=True, timeout=180)
        assert r.stdout == str(32 << 20), (r.stdout, r.stderr)
        assert connects(500) == 500, da.log()
        # A writer stuck on its output cannot report yet.
        assert not da.events("conn_log.dropped"), da.log()

        # The reader is back.
        got = bytearray()
        reading = threading.Event()
        closed = threading.Event()

        def drain():
            while not closed.is_set():
                reading.wait()
                if select.select([reader], [], [], 0.05)[0]:
                    chunk = os.read(reader, 65536)
                    if not chunk:
                        closed.set()
                    got.extend(chunk)
        threading.Thread(target=drain, daemon=True).start()
        reading.set()
        dropped = da.wait_event("conn_log.dropped", timeout=60)[0]
        assert "reason=queue_full" in dropped and "interval=1s" in dropped, dropped
        count = int(re.search(r" dropped=(\d+)", dropped).group(1))
        assert count > 0, dropped
        # What the queue held reaches the reader.
        wait_for(lambda: got.count(b"\n") >= 4096, timeout=60,
                 what="the queued lines reaching the reader")

        # The reader stops again and stays away: the daemon still shuts down, giving up on
        # what it could not write (a few hundred lines are many pipes full).
        reading.clear()
        assert connects(300) == 300, da.log()
        assert da.terminate() == 0, da.log()
        assert da.events("daemon.shutdown.completed"), da.log()
        assert db.terminate() == 0, db.log()
        reading.set()
        assert closed.wait(30), "the pipe did not close at the daemon's exit"
        lines = bytes(got).decode().split("\n")
        # Whole lines only, also where the writer gave up.
        assert lines[-1] == "", lines[-1]
        for line in lines[:-1]:
            assert list(json.loads(line)) == KEYS, line
        assert sum(1 for l in lines if '"resource_port":8080' in l) >= 4096, len(lines)
    finally:
        os.close(reader)


def ssh_keygen(path):
    subprocess.run(["ssh-keygen", "-q", "-N", "", "-C", "", "-t", "ed25519", "-f", str(path)],
                   check=True)
    return path


def banner_through(ns, proxy, target, timeout=5):
    """What the SSH server at target says first, reached through the HTTP proxy from ns."""
    probe = (
        "import socket, sys\n"
        "s = socket.create_connection(tuple(sys.argv[1].rsplit(':', 1)), timeout=float(sys.argv[3]))\n"
        "s.sendall(f'CONNECT {sys.argv[2]} HTTP/1.1\\r\\nHost: {sys.argv[2]}\\r\\n\\r\\n'.encode())\n"
        "data = b''\n"
        "try:\n"
        "    while b'SSH-' not in data:\n"
        "        chunk = s.recv(256)\n"
        "        if not chunk: break\n"
        "        data += chunk\n"
        "except OSError:\n"
        "    pass\n"
        "sys.stdout.write(data.decode(errors='replace'))\n")
    r = subprocess.run(["ip", "netns", "exec", ns.name, "/usr/bin/python3", "-c", probe, proxy,
                        target, str(timeout)], capture_output=True, text=True,
                       timeout=timeout + 20)
    return r.stdout


def test_locked_subnet_lets_ssh_through_to_the_granted_host_only(lab, daemons, tmp_path):
    """a's frame locks 10.200.0.0/24 and grants 10.200.0.1:22; b's filter lets peers reach
    only that host and port behind it. Debian's sshd answers on 10.200.0.1:22, 10.200.0.1:2222
    and 10.200.0.2:22: ssh through the tunnel reaches the first only, and the traffic reports
    carry BLOCKED rows for the others (a: the refused attempts with the locked resource; b: the
    flows its filter dropped)."""
    locked = {"resources": [
        {"id": "res-net", "name": "lab net", "type": "cidr", "address": "10.200.0.0/24",
         "access": {"state": "locked", "reason": "approval_required"}},
        {"id": "res-ssh", "name": "bastion", "type": "host", "address": "10.200.0.1:22",
         "access": {"state": "granted"}}]}
    gateway = {"packet_filter": [
        {"src_ips": ["100.64.0.0/10"], "dst_ports": [{"net": "100.64.0.3/32", "ports": "*"}]},
        {"src_ips": ["100.64.0.0/10"], "dst_ports": [
            {"net": "10.200.0.1/32", "ports": "22", "resource_id": "res-ssh"}]}]}
    a, b, da, db = mesh_pair(lab, tmp_path, daemons, "-tun", "off", "-connection-log", "stdout",
                             a_flags=("-http-proxy", "127.0.0.1:9999"), stdout=True,
                             plane_flags=("--mesh-self", "box-a=" + json.dumps(locked),
                                          "--mesh-self", "box-b=" + json.dumps(gateway)),
                             env={"CORVANE_TEST_INTERVALS": "traffic=2"})
    for addr in ("10.200.0.1", "10.200.0.2"):
        b.ip("addr", "add", f"{addr}/32", "dev", "lo")
    keys = tmp_path / "keys"
    keys.mkdir(mode=0o700)
    host_key = ssh_keygen(keys / "host")
    user_key = ssh_keygen(keys / "user")
    (keys / "authorized_keys").write_text((keys / "user.pub").read_text())
    config = keys / "sshd_config"
    config.write_text("\n".join([
        "ListenAddress 10.200.0.1:22", "ListenAddress 10.200.0.1:2222",
        "ListenAddress 10.200.0.2:22", f"HostKey {host_key}",
        f"AuthorizedKeysFile {keys}/authorized_keys", "PasswordAuthentication no",
        "KbdInteractiveAuthentication no", "PermitRootLogin prohibit-password", "UsePAM no",
        "StrictModes no", "PidFile none", "LogLevel VERBOSE"]) + "\n")
    os.makedirs("/run/sshd", exist_ok=True)
    sshd_log = tmp_path / "sshd.log"
    lab.popen(b, ["/usr/sbin/sshd", "-D", "-e", "-f", str(config), "-E", str(sshd_log)])
    wait_for(lambda: sshd_log.exists() and sshd_log.read_text().count("Server listening") >= 3,
             timeout=20, what="sshd listening on its three addresses")
    targets = ("10.200.0.1:22", "10.200.0.1:2222", "10.200.0.2:22")
    # Each of them answers inside b's namespace, where no filter stands in the way.
    for target in targets:
        host, port = target.split(":")
        r = subprocess.run(["ip", "netns", "exec", b.name, "ssh-keyscan", "-T", "5", "-p", port,
                            host], capture_output=True, text=True, timeout=30)
        assert "ssh-ed25519" in r.stdout, (target, r.stderr)
    wait_for(lambda: sees_online(da, "box-b"), timeout=60, what="a lists b online")

    def ssh(target, timeout):
        host, port = target.split(":")
        return subprocess.run(
            ["ip", "netns", "exec", a.name, "timeout", str(timeout), "ssh", "-F", "/dev/null",
             "-i", str(user_key), "-o", "BatchMode=yes", "-o", "IdentityAgent=none",
             "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
             "-o", "ProxyCommand=nc -X connect -x 127.0.0.1:9999 %h %p", "-p", port,
             f"root@{host}", "echo through-the-tunnel"],
            capture_output=True, text=True, timeout=timeout + 10)
    wait_for(lambda: ssh("10.200.0.1:22", 20).stdout == "through-the-tunnel\n", timeout=60,
             what="ssh to the granted host through the tunnel")
    for target in targets[1:]:
        assert "SSH-" not in banner_through(a, "127.0.0.1:9999", target), target
        r = ssh(target, 8)
        assert r.returncode != 0 and "through-the-tunnel" not in r.stdout, (target, r)

    def rows(ns, d):
        return [e for r in device_requests(ns, d, "traffic")
                for e in (r.get("connection_events") or [])]

    def refused(e, target):
        host, port = target.split(":")
        return (e.get("status") == "BLOCKED" and e.get("remote_addr") == host and
                e.get("remote_port") == int(port))

    def dropped(e, target):
        host, port = target.split(":")
        return (e.get("status") == "BLOCKED" and e.get("local_addr") == host and
                e.get("local_port") == int(port))
    wait_for(lambda: all(any(refused(e, t) for e in rows(a, da)) for t in targets[1:]) and
             all(any(dropped(e, t) for e in rows(a, db)) for t in targets[1:]),
             timeout=60, what="BLOCKED rows for 10.200.0.1:2222 and 10.200.0.2:22 from a and b")
    for e in rows(a, da):
        if e.get("status") == "BLOCKED" and e.get("remote_addr", "").startswith("10.200.0."):
            assert (e["reason"], e["reason_detail"], e["resource_id"]) == (
                "policy_denied", "approval_required", "res-net"), e
            assert (e["remote_addr"], e["remote_port"]) != ("10.200.0.1", 22), e
    # The SSH connection's row comes once the flow sweep has ended it.
    wait_for(lambda: any(e.get("remote_addr") == "10.200.0.1" and e.get("remote_port") == 22 and
                         e.get("status") == "NORMAL" for e in rows(a, da)),
             timeout=120, what="a's row for the SSH connection")
    assert not any(dropped(e, "10.200.0.1:22") for e in rows(a, db)), rows(a, db)
    # The connection logs say the same.
    blocked = [l for l in log_lines(db) if l["event_type"] == "blocked_connection"]
    assert {(l["connection"]["resource_ip"], l["connection"]["resource_port"])
            for l in blocked} >= {("10.200.0.1", 2222), ("10.200.0.2", 22)}, blocked
    assert any(l["event_type"] == "established_connection" and
               (l["connection"]["resource_ip"], l["connection"]["resource_port"]) ==
               ("10.200.0.1", 22) for l in log_lines(da)), log_lines(da)
    refused_lines = [l for l in log_lines(da) if l["event_type"] == "blocked_connection"]
    assert all(l["resource"]["id"] == "res-net" for l in refused_lines), refused_lines
    assert {(l["connection"]["resource_ip"], l["connection"]["resource_port"])
            for l in refused_lines} == {("10.200.0.1", 2222), ("10.200.0.2", 22)}, refused_lines
    for d in (da, db):
        assert d.terminate() == 0, d.log()
