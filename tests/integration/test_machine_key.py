"""The machine-key poller in the running daemon (tunnel mode, system DNS accepted, nobody
signed in): a 0600 machinekey.conf naming the control-plane double (over TLS with its test CA)
makes the daemon fetch GET /api/v1/internet-security/config with the key as bearer credential;
the DNS server takes the reply's secure-DNS settings (the local API's secure-DNS health leaves
"disabled"); a file opened up to 0644 withdraws the override at the next poll, a restored file
brings it back, and a rejected key (401) withdraws it again. The key never reaches the log."""

import json
import os
import subprocess

import pytest

from test_daemon import CP_SERVER, Daemon, daemons, wait_for  # noqa: F401
from test_secure_dns import ResolvConfLab

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root for network namespaces")

KEY = "mk-integration-7f3a9c"
CONFIG_PATH = "/api/v1/internet-security/config"


def test_machine_key_drives_secure_dns(lab, daemons, tmp_path):
    ns = lab.netns("m")
    resolv_conf = tmp_path / "resolv.conf"
    resolv_conf.write_text("nameserver 10.53.0.2\n")
    cp = lab.popen(ns, ["/usr/bin/python3", CP_SERVER, "--dir", tmp_path / "cp", "--listen",
                        "127.0.0.1:0", "--control", "127.0.0.1:0", "--machine-key", KEY],
                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    info = json.loads(cp.stdout.readline())
    network = info["url"].removeprefix("https://").rstrip("/")

    def ctl(path, body=None, method="POST"):
        args = ["ip", "netns", "exec", ns.name, "curl", "-s", "-X", method]
        if body is not None:
            args += ["--data-binary", json.dumps(body)]
        r = subprocess.run(args + [info["control"] + path], capture_output=True, text=True,
                           timeout=15)
        assert r.returncode == 0, r.stderr
        return r.stdout

    def fetches():
        reqs = json.loads(ctl("/control/requests", method="GET"))["requests"]
        return [q for q in reqs if q["path"] == CONFIG_PATH]

    def reply(refresh, status=200):
        # Every fetch for the next 10 minutes is answered this way.
        ctl("/control/reset")
        body = {"data": {"version": 3, "secure_dns": {
            "resolver_url": "https://doh.corvane.invalid/dns-query", "fallback": "strict"},
            "refresh_after_seconds": refresh}} if status == 200 else {
            "error": {"code": "machine_key_invalid", "message": "machine key invalid"}}
        ctl("/control/respond", {"method": "GET", "path": CONFIG_PATH, "status": status,
                                 "body": body, "for": 600})

    key_file = tmp_path / "machinekey.conf"
    key_file.write_text(json.dumps({"version": 1, "network": network, "machine_key": KEY}))
    key_file.chmod(0o600)
    reply(10)  # clamped to 30 s
    d = Daemon(tmp_path / "box", ns=ns, lab=ResolvConfLab(lab, resolv_conf), env={
        "CORVANE_MACHINE_KEY_FILE": f"  {key_file}\n", "SSL_CERT_FILE": info["ca"],
        # Polls at most a second apart, so the test follows them without waiting minutes.
        "CORVANE_TEST_INTERVALS": "machine_key=1"})
    daemons.append(d)
    d.wait_serving()

    def health():
        return d.api("GET", "/v1/state")[1]["secureDNSHealth"]["state"]

    # The first poll runs at start: the key as bearer, no device token (nobody signed in).
    wait_for(lambda: fetches(), 30, "the first fetch")
    first = fetches()[0]
    assert first["method"] == "GET"
    assert first["headers"]["authorization"] == f"Bearer {KEY}"
    assert "x-corvane-device-token" not in first["headers"]
    wait_for(lambda: health() == "checking", 30, "the override in the DNS server")

    # Opened up to 0644: refused at the next poll, override gone.
    key_file.chmod(0o644)
    wait_for(lambda: health() == "disabled", 30, "the override withdrawn")
    seen = len(fetches())

    # Owner-only again: back at the next poll.
    key_file.chmod(0o600)
    wait_for(lambda: health() == "checking", 30, "the override back")
    assert len(fetches()) > seen

    # The control plane rejects the key: withdrawn.
    reply(10, status=401)
    wait_for(lambda: health() == "disabled", 30, "the override withdrawn after a 401")

    assert KEY not in d.log()
