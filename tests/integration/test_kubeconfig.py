"""Kubeconfig sync through the local API of a running corvane-sdwan (root) enrolled with the
control-plane double, whose network map offers Kubernetes clusters: autosync for a local user
(uid 1001) written by the writer process as that user (its start seen with strace), the
user's own content kept byte for byte, kubectl reading the result, pruning when a cluster
leaves the map, a name taken by an unmarked entry skipped, the missing-folder reply, root's
own kubeconfig refused under /tmp, and the writer mode's refusal of a relative path."""

import contextlib
import json
import os
import pathlib
import select
import shutil
import signal
import subprocess
import tempfile

import pytest

from test_daemon import AUTH_KEY, SDWAN, Daemon, daemons, plane, wait_for  # noqa: F401

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root to act for other users")

USER = 1001

USER_FILE = """\
# my own clusters
apiVersion: v1
clusters:
- cluster:
    certificate-authority: /etc/ca.pem # local CA
    server: https://mine.example:6443
  name: mine
contexts:
- context:
    cluster: mine
    namespace: dev
    user: me
  name: mine
- context:
    cluster: mine
    user: me
  name: dev
current-context: mine
kind: Config
preferences: {}
users:
# the real credential
- name: me
  user:
    client-key: /home/me/key.pem
"""

CLUSTERS = [
    {"id": "c1a2b3c4d5e6", "name": "Prod EU", "server": "https://10.9.0.1:6443",
     "ca_certificate": "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"},
    {"id": "f0e1d2c3b4a5", "name": "Staging", "server": "https://[fd00::1]:443",
     "ca_certificate": "PEM"},
    {"id": "dd00", "name": "Dev", "server": "https://dev:443", "ca_certificate": "PEM"},
]


def as_user(d, uid, method, path, body=None):
    """(status, reply) of a request from uid through curl on the daemon's socket."""
    args = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "curl", "-s",
            "--max-time", "60", "--unix-socket", d.sock, "-X", method, "-w", "\n%{http_code}"]
    if body is not None:
        args += ["--data-binary", json.dumps(body)]
    r = subprocess.run(args + [f"http://x{path}"], capture_output=True, text=True, timeout=90)
    text, _, code = r.stdout.rpartition("\n")
    return int(code or 0), (json.loads(text) if text.strip() else None)


def kubectl(config, *args):
    r = subprocess.run(["kubectl", "--kubeconfig", str(config), *args], capture_output=True,
                       text=True, timeout=60, env={"PATH": os.environ["PATH"], "HOME": "/nonexistent"})
    assert r.returncode == 0, r.stderr
    return r.stdout


@contextlib.contextmanager
def traced(pid, out, exe):
    """strace of the daemon and its children for the duration; then checks the writer's
    start: setgroups, setresgid and setresuid to the user, chdir "/", and an execve of the
    daemon's own executable with no environment, in that order in one process."""
    if shutil.which("strace") is None:
        yield
        return
    tracer = subprocess.Popen(["strace", "-f", "-s", "4096", "-o", str(out), "-e",
                               "trace=setgroups,setresgid,setresuid,chdir,execve", "-p", str(pid)],
                              stderr=subprocess.PIPE, text=True)
    # "Process N attached" once every thread is traced.
    ready, _, _ = select.select([tracer.stderr], [], [], 30)
    assert ready and "attached" in tracer.stderr.readline()
    try:
        yield
    finally:
        tracer.send_signal(signal.SIGINT)
        tracer.wait(timeout=30)
    lines = out.read_text().splitlines()
    child = [l for l in lines if "execve(" in l and "kubeconfig-write" in l]
    assert len(child) == 1, lines
    pid_of = child[0].split()[0]
    mine = [" ".join(l.split()[1:]) for l in lines if l.split()[0] == pid_of]
    calls = [l.split("(")[0] for l in mine]
    assert calls[:5] == ["setgroups", "setresgid", "setresuid", "chdir", "execve"], mine
    assert mine[0] == f"setgroups(1, [{USER}]) = 0", mine
    assert f"setresuid({USER}, {USER}, {USER}) = 0" in mine[2], mine
    assert f"setresgid({USER}, {USER}, {USER}) = 0" in mine[1], mine
    assert 'chdir("/") = 0' in mine[3], mine
    assert f'execve("{exe}", ["{exe}", "-mode", "kubeconfig-write"], 0x' in mine[4], mine
    assert "/* 0 vars */) = 0" in mine[4], mine


def frame(overlay, clusters):
    return {"version": 1, "self": {"overlay_ipv4": overlay, "kubernetes_clusters": clusters},
            "peers": []}


@pytest.fixture
def lab():
    """A folder every user can pass through, with a home for the test user."""
    root = pathlib.Path(tempfile.mkdtemp(prefix="corvane-kube-"))
    root.chmod(0o755)
    home = root / "home"
    (home / ".kube").mkdir(parents=True)
    for p, m in ((home, 0o755), (home / ".kube", 0o700)):
        os.chown(p, USER, USER)
        p.chmod(m)
    yield root
    shutil.rmtree(root, ignore_errors=True)


def reachable_copy(lab):
    """The daemon runs from a copy every user can reach: the writer process starts the
    daemon's own executable as the user, and a build folder may sit below a private one."""
    (lab / "bin").mkdir(mode=0o755)
    exe = lab / "bin" / "corvane-sdwan"
    shutil.copy2(SDWAN, exe)
    exe.chmod(0o755)
    return exe


def test_kubeconfig_sync_for_a_local_user(daemons, plane, lab):
    exe = reachable_copy(lab)
    d = Daemon(lab / "d", "-tun", "off", sock=str(lab / "s" / "d.sock"), binary=exe, env={
        "CORVANE_AUTH_KEY": AUTH_KEY, "CORVANE_LOGIN_SERVER": plane.url + "/",
        "CORVANE_INSECURE_HTTP": "1", "CORVANE_HOSTNAME": "kube-box"})
    daemons.append(d)
    d.wait_serving()
    os.chmod(lab / "s", 0o755)
    os.chmod(d.sock, 0o666)
    assert d.api("GET", "/v1/kube/clusters") == (200, {"clusters": [], "autosync": False})

    # Enrolled and streaming: the next stream carries the clusters, then one cluster less.
    wait_for(lambda: any("netmap" in r["path"] for r in plane.requests()), 60, "the map stream")
    dev = next(iter(plane.devices.values()))
    plane.netmap({"actions": [{"frame": frame(dev["overlay_ipv4"], CLUSTERS)}, {"hold": True},
                              {"frame": frame(dev["overlay_ipv4"], CLUSTERS[1:])},
                              {"hold": True}]})
    plane.drop_streams()
    wait_for(lambda: len(d.api("GET", "/v1/kube/clusters")[1]["clusters"]) == 3, 60, "clusters")
    assert d.api("GET", "/v1/kube/clusters")[1]["clusters"] == CLUSTERS

    config = lab / "home" / ".kube" / "config"
    config.write_text(USER_FILE)
    os.chown(config, USER, USER)
    config.chmod(0o600)

    # Autosync on for the user: written by the writer process as that user.
    got, reply = as_user(d, USER, "PUT", "/v1/config/kube",
                         {"autosync": True, "path": f"{lab}//home/./.kube/config"})
    assert got == 200, reply
    assert reply == {"autosync": True, "path": str(config), "skipped": ["dev"]}
    text = config.read_text()
    st = config.stat()
    assert (st.st_uid, st.st_gid, st.st_mode & 0o777) == (USER, USER, 0o600)
    at = 0
    for line in USER_FILE.splitlines(keepends=True):
        found = text.find(line, at)
        assert found >= 0, f"lost {line!r}:\n{text}"
        at = found + len(line)
    assert "name: prod-eu\n" in text and "name: staging\n" in text
    assert "https://dev:443" not in text
    settings = json.loads((lab / "s" / "kube-config.json").read_text())
    assert settings == {"autosync": True, "uid": USER, "gid": USER, "path": str(config)}

    # kubectl reads it: the new contexts, the user's current context untouched.
    view = kubectl(config, "config", "view", "-o", "json")
    contexts = {c["name"]: c["context"] for c in json.loads(view)["contexts"]}
    assert contexts["prod-eu"]["cluster"] == "prod-eu" and contexts["prod-eu"]["user"] == "prod-eu"
    assert set(kubectl(config, "config", "get-contexts", "-o", "name").split()) == {
        "mine", "dev", "prod-eu", "staging"}
    assert kubectl(config, "config", "current-context").strip() == "mine"
    clusters = {c["name"]: c["cluster"] for c in json.loads(view)["clusters"]}
    assert clusters["staging"]["server"] == "https://[fd00::1]:443"

    # A one-off sync of the same list writes nothing.
    mtime = config.stat().st_mtime_ns
    got, reply = as_user(d, USER, "POST", "/v1/kube/sync", {"path": str(config)})
    assert got == 200 and reply["changed"] is False, reply
    assert reply["synced"] == ["prod-eu", "staging"] and reply["skipped"] == ["dev"]
    assert config.stat().st_mtime_ns == mtime

    # The next frame drops Prod EU: the background pass prunes its three items.
    plane.drop_streams()
    wait_for(lambda: "prod-eu" not in config.read_text(), 60, "the pruning pass")
    assert "name: staging\n" in config.read_text()
    status = d.api("GET", "/v1/kube/clusters")[1]
    assert status["autosync"] is True and status["path"] == str(config), status
    assert status["skipped"] == ["dev"] and "sync_error" not in status, status

    # A new file for the user: created 0600 and owned by the user, by a writer process that
    # drops to the user before it runs, with no environment and "/" as its folder.
    new = lab / "home" / ".kube" / "other"
    with traced(d.proc.pid, lab / "strace.log", str(exe)):
        got, reply = as_user(d, USER, "POST", "/v1/kube/sync",
                             {"path": str(new), "resource_id": "f0e1d2c3b4a5"})
    assert got == 200 and reply == {"path": str(new), "synced": ["staging"], "changed": True}
    st = new.stat()
    assert (st.st_uid, st.st_mode & 0o777) == (USER, 0o600)

    # Another user may neither change the autosync nor have a folder created.
    got, reply = as_user(d, 65534, "PUT", "/v1/config/kube", {"autosync": False})
    assert (got, reply["code"]) == (409, "kube_autosync_other_user"), reply
    got, reply = as_user(d, 65534, "POST", "/v1/kube/sync")
    assert (got, reply["code"]) == (409, "kubeconfig_dir_missing"), reply
    assert reply["error"] == ("/nonexistent/.kube doesn't exist yet; run kubectl once or create "
                              "the folder, then try again")
    assert not pathlib.Path("/nonexistent").exists()
    got, reply = as_user(d, USER, "POST", "/v1/kube/sync", {"resource_id": "nope",
                                                            "path": str(config)})
    assert (got, reply["code"]) == (404, "kube_cluster_not_found"), reply
    got, reply = as_user(d, USER, "PUT", "/v1/config/kube", {"autosync": True, "path": "rel"})
    assert (got, reply["code"]) == (400, "invalid_request"), reply

    # Root's own kubeconfig only where only root can change the path.
    got, reply = d.api("POST", "/v1/kube/sync", {"path": str(lab / "root-config")})
    assert (got, reply["code"]) == (500, "kube_sync_failed"), reply
    assert "/tmp can be changed by another user" in reply["error"], reply

    # Off: every managed entry leaves, and the user's file is what it was.
    got, reply = as_user(d, USER, "PUT", "/v1/config/kube", {"autosync": False})
    assert (got, reply) == (200, {"autosync": False})
    assert config.read_text() == USER_FILE
    assert json.loads((lab / "s" / "kube-config.json").read_text()) == {"autosync": False}
    assert d.events("kubeconfig.autosync.disabled")
    assert d.terminate() == 0


def test_writer_mode_refuses_a_relative_path():
    r = subprocess.run([str(SDWAN), "-mode", "kubeconfig-write"], input='{"path":"config"}',
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 2
    assert r.stdout == ""
    assert r.stderr == 'invalid request: path "config" is not absolute\n'
