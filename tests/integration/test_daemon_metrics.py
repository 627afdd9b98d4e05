"""The daemon's Prometheus endpoint through corvane-sdwan -metrics-addr: the exposition a scraper
reads (checked with Debian's promtool), the methods and paths it answers, an address it refuses,
a connection from an overlay address closed without an answer, and a gateway's figures while it
forwards a peer's traffic."""

import json
import os
import re
import shutil
import subprocess

import pytest

from test_daemon import Daemon, daemons, mesh_pair, sees_online, wait_for  # noqa: F401 - fixtures
from wgnet import BIN, wait_until

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root for network namespaces")

LISTEN = "10.9.0.1"
OVERLAY = "100.64.1.2"


def version():
    out = subprocess.run([BIN / "corvane-sdwan", "-version"], capture_output=True, text=True)
    return out.stdout.split()[-1]


def curl(ns, *args, source=None):
    cmd = ["curl", "-s", "--max-time", "10", "-o", "-", "-D", "/dev/stderr"]
    if source:
        cmd += ["--interface", source]
    return subprocess.run(["ip", "netns", "exec", ns.name, *cmd, *args], capture_output=True,
                          text=True, timeout=30)


def metrics_ns(lab):
    ns = lab.netns("m")
    for addr in (LISTEN, OVERLAY):
        ns.ip("addr", "add", f"{addr}/32", "dev", "lo")
    return ns


def test_metrics_endpoint_serves_the_exposition(lab, daemons, tmp_path):
    ns = metrics_ns(lab)
    d = Daemon(tmp_path, "-tun", "off", "-metrics-addr", f"{LISTEN}:9464", ns=ns, lab=lab)
    daemons.append(d)
    d.wait_serving()
    d.wait_event("metrics.listen.started")
    url = f"http://{LISTEN}:9464/metrics"
    r = curl(ns, url)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(
        "# HELP corvane_build_info Version of the running Corvane daemon.\n"), r.stdout
    assert f'corvane_build_info{{version="{version()}"}} 1\n' in r.stdout
    assert "corvane_connected 0\n" in r.stdout
    assert "text/plain; version=0.0.4; charset=utf-8" in r.stderr
    # No network report yet: no host families; no peers: no peer families.
    assert "corvane_cpu_usage_percent" not in r.stdout and "corvane_peer_" not in r.stdout
    if shutil.which("promtool"):
        check = subprocess.run(["promtool", "check", "metrics"], input=r.stdout,
                               capture_output=True, text=True)
        assert check.returncode == 0, check.stdout + check.stderr

    head = curl(ns, "-I", url)
    assert head.returncode == 0 and head.stderr.startswith("HTTP/1.1 200"), head.stderr
    post = curl(ns, "-X", "POST", url)
    assert " 405 " in post.stderr.splitlines()[0], post.stderr
    assert "\nallow: get, head\n" in post.stderr.lower(), post.stderr
    assert post.stdout.strip() == "method not allowed"
    other = curl(ns, f"http://{LISTEN}:9464/")
    assert " 404 " in other.stderr.splitlines()[0], other.stderr

    # From an overlay address the connection closes before any answer (curl: empty reply or reset).
    guarded = curl(ns, url, source=OVERLAY)
    assert guarded.returncode in (52, 56) and guarded.stdout == "", (guarded.returncode, guarded.stderr)
    # And the endpoint still serves everyone else.
    assert curl(ns, url).returncode == 0
    assert d.terminate() == 0, d.log()


def test_metrics_address_on_every_interface_is_refused(lab, daemons, tmp_path):
    ns = metrics_ns(lab)
    d = Daemon(tmp_path, "-tun", "off", "-metrics-addr", ":9464", ns=ns, lab=lab)
    daemons.append(d)
    d.wait_serving()
    line = d.wait_event("metrics.unavailable")[0]
    assert "listens on every interface" in line, line
    assert "level=ERROR" in line, line
    # The daemon runs on without metrics.
    assert d.api("GET", "/v1/health")[0] == 200
    assert curl(ns, f"http://{LISTEN}:9464/metrics").returncode == 7
    assert d.terminate() == 0, d.log()


def test_busy_metrics_port_is_retried(lab, daemons, tmp_path):
    ns = metrics_ns(lab)
    blocker = lab.popen(ns, ["/usr/bin/python3", "-c",
                             "import socket,time\n"
                             "s=socket.socket(); s.bind(('10.9.0.1', 9464)); s.listen()\n"
                             "print('ready', flush=True); time.sleep(120)"],
                        stdout=subprocess.PIPE, text=True)
    assert blocker.stdout.readline().strip() == "ready"
    d = Daemon(tmp_path, "-tun", "off", "-metrics-addr", f"{LISTEN}:9464", ns=ns, lab=lab)
    daemons.append(d)
    d.wait_serving()
    line = d.wait_event("metrics.listen.retrying")[0]
    assert "level=ERROR" in line and "retry_in=30s" in line, line
    assert not d.events("metrics.unavailable")
    # The retry wait ends with the daemon.
    assert d.terminate() == 0, d.log()


HOSTILE_CLIENT = r"""
import socket, sys
host, port, kind = sys.argv[1], int(sys.argv[2]), sys.argv[3]
s = socket.create_connection((host, port), timeout=10)
if kind == "chunk-line":
    # A chunk-size line that never ends, sent until the server stops taking it.
    s.sendall(b"POST /metrics HTTP/1.1\r\nHost: m\r\nTransfer-Encoding: chunked\r\n\r\n1;x=")
    sent, piece = 0, b"x" * 65536
    try:
        while sent < 256 << 20:
            s.sendall(piece)
            sent += len(piece)
    except OSError:
        pass
    print(sent)
else:
    s.sendall(b"GET /metrics HTTP/1.1\r\nHost: m\r\nContent-Length: 5\r\n\r\nhello")
    print(s.recv(4096).split(b"\r\n")[0].decode())
"""


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))


def test_metrics_endpoint_refuses_bodies_and_outlives_accept_errors(lab, daemons, tmp_path):
    """The endpoint reads heads only: an endless chunk-size line is refused at once with the
    daemon's memory flat, and a body on a scrape gets 400. With no descriptor left, accepting
    fails; that is logged and retried, and /metrics answers again once descriptors are back."""
    ns = metrics_ns(lab)
    d = Daemon(tmp_path, "-tun", "off", "-metrics-addr", f"{LISTEN}:9464", ns=ns, lab=lab)
    daemons.append(d)
    d.wait_serving()
    d.wait_event("metrics.listen.started")
    url = f"http://{LISTEN}:9464/metrics"

    def hostile(kind):
        return ns.sh("/usr/bin/python3", "-c", HOSTILE_CLIENT, LISTEN, "9464", kind).strip()

    before = rss_kib(d.proc.pid)
    sent = int(hostile("chunk-line"))
    # What got out before the refusal is what the sockets between the two hold.
    assert sent < 64 << 20, sent
    assert rss_kib(d.proc.pid) - before < 8 << 10, (before, rss_kib(d.proc.pid))
    assert hostile("get-with-body") == "HTTP/1.1 400 Bad Request"
    assert curl(ns, url).returncode == 0

    pid = str(d.proc.pid)
    limit = subprocess.run(["prlimit", "--pid", pid, "--nofile", "--raw", "--noheadings",
                            "--output", "SOFT,HARD"], capture_output=True, text=True,
                           check=True).stdout.split()


    def accept_errors():
        return [l for l in d.events("http.server.error")
                if "component=daemon.metrics" in l and "Accept error" in l]

    waiting = None
    try:
        subprocess.run(["prlimit", "--pid", pid, f"--nofile=3:{limit[1]}"], check=True)
        # The handshake completes in the kernel's backlog; accepting it fails.
        waiting = lab.popen(ns, ["curl", "-s", "--max-time", "60", "-o", "/dev/null", "-w",
                                 "%{http_code}", url], stdout=subprocess.PIPE, text=True)
        wait_until(lambda: len(accept_errors()) >= 2, 30, interval=0.05)
        assert len(accept_errors()) >= 2, d.log()[-3000:]
    finally:
        subprocess.run(["prlimit", "--pid", pid, f"--nofile={limit[0]}:{limit[1]}"], check=True)
    # The waiting connection is taken once descriptors are back, and so are new ones.
    assert waiting.communicate(timeout=70)[0] == "200", d.log()[-3000:]
    assert curl(ns, url).returncode == 0
    assert d.terminate() == 0, d.log()


def sample(text, name):
    m = re.search(rf"^{name} (\S+)$", text, re.M)
    return float(m.group(1)) if m else None


def test_gateway_figures_while_it_forwards(lab, daemons, tmp_path):
    """b serves 10.200.0.0/24 to a (user-space mode: the route makes it a forwarding gateway).
    While a downloads from a host behind b at a capped rate, b's endpoint shows what it sends
    to peers and the round trip of its last heartbeat (which the control plane answers after
    250 ms); a forwards nothing and has the host families but no gateway ones."""
    a, b, da, db = mesh_pair(lab, tmp_path, daemons, "-tun", "off", "-metrics-addr",
                             "127.0.0.1:9464", a_flags=("-http-proxy", "127.0.0.1:9999"),
                             env={"CORVANE_TEST_INTERVALS": "heartbeat=1,report=1"})
    device_b = json.loads((db.state_dir / "state.json").read_text())["device_id"]
    slow = {"method": "POST", "path": f"/api/v1/device-agent/devices/{device_b}/heartbeat",
            "status": 204, "delay": 0.25, "for": 600}
    subprocess.run(["ip", "netns", "exec", a.name, "curl", "-s", "--max-time", "10",
                    "--data-binary", json.dumps(slow), a.cp_control + "/control/respond"],
                   check=True, capture_output=True, timeout=20)
    b.ip("addr", "add", "10.200.0.1/32", "dev", "lo")
    site = tmp_path / "site"
    site.mkdir()
    (site / "big.bin").write_bytes(os.urandom(64 << 20))
    (site / "hello.txt").write_text("hello from b\n")
    lab.popen(b, ["/usr/bin/python3", "-m", "http.server", "--bind", "10.200.0.1", "8080",
                  "--directory", str(site)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(lambda: sees_online(da, "box-b"), timeout=60, what="a lists b online")

    def fetched():
        r = subprocess.run(["ip", "netns", "exec", a.name, "curl", "-s", "--max-time", "5", "-x",
                            "http://127.0.0.1:9999", "http://10.200.0.1:8080/hello.txt"],
                           capture_output=True, text=True, timeout=20)
        return r.stdout == "hello from b\n"
    wait_for(fetched, timeout=60, what="a fetch through b")
    download = lab.popen(a, ["curl", "-s", "--max-time", "120", "--limit-rate", "2M", "-x",
                             "http://127.0.0.1:9999", "-o", "/dev/null",
                             "http://10.200.0.1:8080/big.bin"])
    scraped = {}

    def figures():
        r = curl(b, "http://127.0.0.1:9464/metrics")
        scraped["b"] = r.stdout
        tx = sample(r.stdout, "corvane_gateway_transmit_kbps")
        rtt = sample(r.stdout, "corvane_controlplane_rtt_seconds")
        return tx is not None and tx > 1000 and rtt is not None and rtt >= 0.25
    try:
        assert wait_until(figures, 60, interval=0.2), (
            "b's gateway figures, sending and a slow heartbeat:\n" + scraped.get("b", ""))
    finally:
        download.kill()
        download.wait()
    text = scraped["b"]
    assert sample(text, "corvane_gateway_receive_kbps") is not None, text
    assert sample(text, "corvane_controlplane_rtt_seconds") < 30, text
    assert 'corvane_peer_online{node_id="' in text and 'peer="box-a"} 1' in text, text
    if shutil.which("promtool"):
        check = subprocess.run(["promtool", "check", "metrics"], input=text,
                               capture_output=True, text=True)
        assert check.returncode == 0, check.stdout + check.stderr
    other = curl(a, "http://127.0.0.1:9464/metrics").stdout
    assert sample(other, "corvane_cpu_usage_percent") is not None, other
    assert "corvane_gateway_transmit_kbps" not in other, other
    assert "corvane_controlplane_rtt_seconds" not in other, other
    for d in (da, db):
        assert d.terminate() == 0, d.log()
