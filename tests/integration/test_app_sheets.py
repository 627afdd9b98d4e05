"""The feedback sheet and the connectivity check through `corvane --headless`, against a real
corvane-sdwan (user space, enrolled by the member acct-a) with the control-plane double and
three relay regions, each region's HTTPS probe a double of its own, all in namespace a. The
feedback sheet previews the daemon's diagnostic summary as sorted, indented JSON and sends the
trimmed message with the diagnostics, which reach the control-plane double. The connectivity
check from Settings lists the regions in the daemon's order with the home region marked, and a
region whose double has stopped reads "Unreachable"."""

import json
import os
import re
import subprocess

import pytest

from test_app_dashboard import Dashboard, text_of
from test_app_pages import open_app
from test_app_panel import enroll, find, home  # noqa: F401 - fixtures
from test_daemon import Daemon, daemons, start_plane_in  # noqa: F401 - fixtures
from wgnet import PYTHON, SRC, wait_until

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root for network namespaces")

# (region, probe address, its answer's delay in seconds): fra answers first, so it is home.
REGIONS = [("zrh", "127.0.0.13", 0.15), ("fra", "127.0.0.11", 0), ("ams", "127.0.0.12", 0.3)]


def start_probe(lab, ns, workdir, region, addr):
    """One region's HTTPS probe double; returns (process, its CA file)."""
    proc = lab.popen(ns, [PYTHON, SRC / "testing" / "probe_endpoint.py", "--dir", workdir,
                          "--listen", f"{addr}:443", "--name", f"relay-{region}.test"],
                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    return proc, json.loads(proc.stdout.readline())["ca"]


@pytest.fixture
def relays(lab, daemons, tmp_path, home):
    """The app's daemon, enrolled as acct-a, with three relay regions in its network map."""
    a = lab.netns("a")
    probes, cas = {}, []
    for region, addr, delay in REGIONS:
        probes[region], ca = start_probe(lab, a, tmp_path / f"probe-{region}", region, addr)
        cas.append(open(ca).read())
        probes[region].stdin.write(f"delay 0 {delay}\n")
        probes[region].stdin.flush()
        assert probes[region].stdout.readline().strip() == "ok"
    # One trust file for the three doubles' CAs.
    bundle = tmp_path / "relay-cas.pem"
    bundle.write_text("".join(cas))
    relay_map = {"regions": [
        {"code": region, "nodes": [{"node_id": f"{region}-1", "hostname": f"relay-{region}.test",
                                    "relay_port": 443, "ipv4": addr}]}
        for region, addr, _ in REGIONS]}
    cp, url = start_plane_in(lab, a, tmp_path / "cp", "127.0.0.1:0", "--mesh", "--mesh-extra",
                             json.dumps({"relay_map": relay_map}))
    sock = os.path.join(home, ".local", "share", "net.corvane.Corvane", "daemon.sock")
    d = Daemon(tmp_path / "box-a", "-tun", "off", ns=a, lab=lab, tag="box-a", sock=sock,
               env={"CORVANE_INSECURE_HTTP": "1", "CORVANE_HOSTNAME": "box-a",
                    "CORVANE_STUN_SERVERS": "", "SSL_CERT_FILE": str(bundle)})
    daemons.append(d)
    d.wait_serving()
    enroll(d, url, "acct-a")
    d.ns, d.cp = a, cp
    return d, probes


def plane_requests(d, suffix):
    """The JSON bodies of the requests to the device route ending in suffix, in order."""
    out = subprocess.run(["ip", "netns", "exec", d.ns.name, "curl", "-s", "--max-time", "10",
                          d.cp.control + "/control/requests"],
                         capture_output=True, text=True, timeout=20, check=True).stdout
    return [r.get("json") for r in json.loads(out)["requests"]
            if r["path"].startswith("/api/v1/device-agent/devices/") and
            r["path"].endswith("/" + suffix)]


def test_feedback_with_diagnostics_reaches_the_control_plane(relays, home):
    d, _ = relays
    app, keyring = open_app(home, connected=False)
    dash = Dashboard(app)
    try:
        dash.ok("dashboard open")
        dash.ok("press account.feedback")
        tree = dash.wait(lambda t: find(t, "feedback.send") is not None, what="the sheet")
        assert find(tree, "feedback.send")["enabled"] is False
        assert find(tree, "feedback.includeDiagnostics").get("value") is True
        # Spaces at the ends are dropped from what is sent.
        dash.ok("type feedback.message   The tunnel drops after sleep  ")

        # The preview: the daemon's summary, keys sorted, two spaces a level.
        dash.ok("press feedback.viewDiagnostics")
        tree = dash.wait(lambda t: find(t, "feedback.diagnostics") is not None,
                         what="the diagnostic summary", timeout=60)
        shown = text_of(tree, "feedback.diagnostics")
        summary = json.loads(shown)
        assert shown == json.dumps(summary, sort_keys=True, indent=2, separators=(",", " : "))
        assert set(summary) == set(d.api("GET", "/v1/feedback/diagnostics")[1]), summary
        assert list(summary) == sorted(summary) and len(summary) > 3, summary

        before = len(plane_requests(d, "feedback"))
        dash.ok("press feedback.send")
        dash.wait(lambda t: find(t, "feedback") is None, what="the sheet closed", timeout=90)
        assert dash.state()["sheet"] is False
        sent = plane_requests(d, "feedback")
        assert len(sent) == before + 1, sent
        assert sent[-1]["message"] == "The tunnel drops after sleep", sent[-1]
        assert isinstance(sent[-1].get("diagnostics"), dict) and \
            set(sent[-1]["diagnostics"]) == set(summary), sent[-1]
        assert not app.logged("msg=feedback.send_failed")
    finally:
        app.close()
        keyring.close()


def rows(tree):
    """(region, home marker shown, latency text) of each row of the check, in order."""
    out = []
    i = 0
    while find(tree, f"netcheck.row.{i}") is not None:
        out.append((text_of(tree, f"netcheck.row.{i}.region"),
                    find(tree, f"netcheck.row.{i}.home") is not None,
                    text_of(tree, f"netcheck.row.{i}.latency")))
        i += 1
    return out


def test_connectivity_check_against_three_relay_regions(relays, home):
    d, probes = relays
    app, keyring = open_app(home, connected=False)

    def settings():
        answer = app.cmd("window SettingsWindow")
        assert answer.startswith("{"), answer
        return json.loads(answer)

    def wait_rows(pred, what):
        got = wait_until(lambda: find(t := settings(), "netcheck.results") is not None and
                         pred(rows(t)) and t, 90, interval=0.2)
        assert got, f"timed out waiting for {what}: {json.dumps(find(settings(), 'netcheck'))}"
        return rows(got)

    try:
        assert app.cmd("press menu.app.settings") == "ok"
        assert app.cmd("window SettingsWindow press settings.run_check") == "ok"
        # The daemon's own order (by region code), fra the home region, whole milliseconds.
        order = [r["region"] for r in d.api("GET", "/v1/netcheck")[1]["regions"]]
        assert order == ["ams", "fra", "zrh"], order
        got = wait_rows(lambda r: len(r) == 3 and all(x[2] != "Unreachable" for x in r),
                        "three regions answering")
        assert [r[0] for r in got] == order, got
        assert [r[1] for r in got] == [False, True, False], got
        assert all(re.fullmatch(r"\d+ ms", r[2]) for r in got), got

        # zrh's double stops: its row reads Unreachable on the next check, the others stay.
        probes["zrh"].stdin.close()
        probes["zrh"].wait(timeout=20)
        assert app.cmd("window SettingsWindow press netcheck.again") == "ok"
        got = wait_rows(lambda r: len(r) == 3 and r[2][2] == "Unreachable",
                        "zrh unreachable")
        assert [r[0] for r in got] == order and got[1][1] is True, got
        assert all(re.fullmatch(r"\d+ ms", r[2]) for r in got[:2]), got
        assert not app.logged("msg=connectivity_check.failed")

        assert app.cmd("window SettingsWindow press netcheck.done") == "ok"
        assert find(settings(), "netcheck") is None
    finally:
        app.close()
        keyring.close()
