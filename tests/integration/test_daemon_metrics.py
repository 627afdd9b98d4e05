"""The daemon's Prometheus endpoint through corvane-sdwan -metrics-addr: the exposition a scraper
reads (checked with Debian's promtool), the methods and paths it answers, an address it refuses,
and a connection from an overlay address closed without an answer."""

import os
import shutil
import subprocess

import pytest

from test_daemon import Daemon, daemons, wait_for  # noqa: F401 - fixtures
from wgnet import BIN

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
