"""The privileged-access gateway inside the running daemon: corvane-sdwan in user-space mode on
the gateway device, a member device in direct mode (its own TUN) in another namespace, both
registered with the control-plane double in mesh mode. The gateway advertises the target's
subnet; the member's Debian ssh reaches the target sshd (in a third namespace, trusting the
resource's CA) through the tunnel and the gateway, which records the session and reports it
to the double. Removing the resource from the next frame ends the live session as revoked."""

import json
import os
import pathlib
import subprocess
import time

import pytest

import sshlab
import wgnet
from test_daemon import DNS_SERVER, SDWAN, Daemon, daemons, wait_for  # noqa: F401
from test_direct import Direct, register, start_plane_in, write_state
from test_web_app_gateway import ECHO, make_org_ca

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root for network namespaces")

TARGET = "10.60.0.2"
WEB = "10.60.0.3"
UPSTREAM = "10.60.0.2:8080"
WEB_HOST = "wiki.corp.test"
KUBE_API = "10.60.0.2:6443"
KUBE_HOST = "cluster.example"
KUBE_DOUBLE = pathlib.Path(__file__).resolve().parents[2] / "testing" / "kube" / "kube_api_double.py"
VAULT_DOUBLE = pathlib.Path(__file__).resolve().parents[2] / "testing" / "vault" / "vault_double.py"
VAULT = "127.0.0.1:8200"
# The gateway is also an app connector; its upstream resolver knows the web app's upstream
# under a connector domain.
RESOLVER = "10.61.0.53"
BACKEND = "backend.app.test"
CONNECTOR = {"connector_domains": ["*.app.test"],
             "connector_translation_prefix": "100.96.0.0/24"}


def fingerprint(pub):
    return wgnet.sh("ssh-keygen", "-lf", str(pub)).split()[1]


def mesh_self(ca_pub, member_overlay, with_resource=True, org_ca=None, kube=False):
    resources = []
    if with_resource:
        resources.append({
            "id": "res-ssh", "name": "Prod DB", "protocol": "ssh", "address": TARGET,
            "port": 22, "host_names": [], "allowed_sources": [member_overlay],
            "ssh": {"usernames": ["alice"], "ca_public_key": ca_pub.read_text().strip(),
                    "ca_fingerprint": fingerprint(ca_pub)}})
    if org_ca:
        resources.append({
            "id": "res-web", "name": "Wiki", "protocol": "web_app", "address": WEB, "port": 443,
            "host_names": [WEB_HOST], "allowed_sources": [member_overlay],
            "web_app": {"upstream": f"http://{UPSTREAM}", "ca_certificate": org_ca.read_text(),
                        "ca_fingerprint": "SHA256:org", "issuer": "https://id.corp.test",
                        "rules": []}})
    if kube:
        resources.append({
            "id": "res-kube", "name": "Payments cluster", "protocol": "kubernetes",
            "address": KUBE_API.split(":")[0], "port": int(KUBE_API.split(":")[1]),
            "host_names": [KUBE_HOST], "allowed_sources": [member_overlay],
            "kubernetes": {"ca_certificate": org_ca.read_text(), "ca_fingerprint": "SHA256:org"}})
    return {"privileged_resources": resources,
            "privileged_identities": [{"source": member_overlay, "user": "alice@corp.test",
                                       "groups": ["ops"], "group_ids": ["g-ops"]}]}


def start_target(lab, g, target):
    """The SSH lab's namespace as a LAN behind g, its sshd also on TARGET with host
    certificates naming that address."""
    lab.link(g, "10.60.0.1/24", target.ns, "10.60.0.2/24", if_a="lan0", if_b="eth0")
    target.ns.ip("route", "add", "default", "via", "10.60.0.1")
    for kind in list(target.host_keys):
        path = target.host_keys[kind][0]
        wgnet.sh("ssh-keygen", "-q", "-s", str(target.ca), "-I", f"target-{kind}", "-h",
                 "-n", f"127.0.0.1,{TARGET}", str(path) + ".pub")
    target.start_sshd(extra=[f"ListenAddress {TARGET}"])


def ssh_command(tmp_path, ca_pub):
    known = tmp_path / "known"
    known.write_text("@cert-authority * " + ca_pub.read_text())
    return [*sshlab.SSH, "-o", f"UserKnownHostsFile={known}", "-o", "PubkeyAuthentication=no"]


def sessions_sent(ns, control):
    out = []
    text = ns.sh("curl", "-s", "--max-time", "10", control + "/control/requests")
    for r in json.loads(text)["requests"]:
        if r["path"].endswith("/privileged-sessions"):
            out += (r.get("json") or {}).get("sessions", [])
    return out


def start_resolver(lab, g):
    """The gateway's upstream resolver, in its namespace."""
    g.ip("addr", "add", f"{RESOLVER}/32", "dev", "lo")
    resolver = lab.popen(g, ["/usr/bin/python3", DNS_SERVER, "--listen", f"{RESOLVER}:53",
                             "--ttl", "300", "--a", f"{BACKEND}={TARGET}"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert resolver.stdout.readline().startswith("listening")
    return resolver


def check_translation_closed(m, state_g, log):
    """The member resolves the upstream's name at the gateway and gets a virtual address for
    it. The gateway's filter follows the new translation: the upstream's port stays closed to
    members under that address too, while another port of the same host is reached."""
    gateway = state_g["overlay_ipv4"].split("/")[0]
    answer = m.sh("dig", "+time=3", "+tries=2", "+short", f"@{gateway}", BACKEND, "A",
                  check=False).split()
    assert answer == ["100.96.0.1"], answer + [log()[-3000:]]
    assert wgnet.wait_until(lambda: reachable(m, "100.96.0.1", 9090), 30), log()[-3000:]
    assert wgnet.wait_until(lambda: not reachable(m, "100.96.0.1", 8080), 30)
    assert reachable(m, "100.96.0.1", 9090)


def start_web_and_kube(lab, target, tmp_path):
    """The web app's upstream and the Kubernetes API double beside sshd, and the org CA that
    signs the gateway's serving certificates. Returns (processes, service-account folder)."""
    echo = lab.popen(target.ns, ["/usr/bin/python3", str(ECHO), "--listen", UPSTREAM,
                                 "--log", str(tmp_path / "upstream.jsonl")],
                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert echo.stdout.readline().startswith("listening ")
    make_org_ca(tmp_path)
    # The gateway's service account, seen at the usual path in the daemon's own mount
    # namespace (gateway_wrapper).
    sa = tmp_path / "sa"
    sa.mkdir()
    (sa / "token").write_text("sa-token-4f1c\n")
    kube = lab.popen(target.ns, ["/usr/bin/python3", str(KUBE_DOUBLE), "--listen", KUBE_API,
                                 "--ca-dir", str(tmp_path / "cluster"), "--token-file",
                                 str(sa / "token"), "--log", str(tmp_path / "kube.log")],
                     stdout=subprocess.PIPE, text=True)
    assert kube.stdout.readline().startswith("listening ")
    (sa / "ca.crt").write_bytes((tmp_path / "cluster" / "ca.crt").read_bytes())
    return [echo, kube], sa


def gateway_wrapper(tmp_path, sa, audit):
    """corvane-sdwan in a mount namespace of its own with the service account mounted, its
    standard output (the audit lines) in the file audit."""
    wrapper = tmp_path / "sdwan.sh"
    sa_path = "/run/secrets/kubernetes.io/serviceaccount"
    wrapper.write_text(
        "#!/bin/sh\n"
        f"exec unshare -m sh -c 'mount -t tmpfs tmpfs /run && mkdir -p {sa_path} && "
        f"mount --bind {sa} {sa_path} && exec {SDWAN} \"$@\" > {audit}' sh \"$@\"\n")
    wrapper.chmod(0o755)
    return wrapper


def audit_lines(audit):
    # Whole lines only: the daemon may be writing the last one as we read.
    text = audit.read_text()
    whole = text[:text.rfind("\n") + 1]
    return [json.loads(l) for l in whole.splitlines() if l.startswith("{")]


def check_web_and_kube(m, tmp_path, member, audit, log):
    """From the member: the web app answers through the gateway with an audit line, its
    upstream is not reachable around the gateway; kubectl lists pods impersonated, the
    member's token never reaching the cluster, audited."""
    org_ca = tmp_path / "org-ca.crt"
    last = []

    def fetched():
        r = subprocess.run(["ip", "netns", "exec", m.name, "curl", "-sS", "--max-time", "5",
                            "--cacert", str(org_ca), "--resolve", f"{WEB_HOST}:443:{WEB}",
                            "-w", "\n%{http_code}", f"https://{WEB_HOST}/hello"],
                           capture_output=True, text=True, timeout=20)
        last[:] = [r.stdout, r.stderr]
        return r.stdout.endswith("\n200")
    assert wgnet.wait_until(fetched, 60), "\n".join([*last, log()])
    # The request's audit line may follow its response.
    assert wgnet.wait_until(lambda: any(
        a.get("event_type") == "web_app_request" and a.get("path") == "/hello"
        and a.get("status") == 200 and a.get("source") == member
        for a in audit_lines(audit)), 20), audit_lines(audit)
    direct = subprocess.run(["ip", "netns", "exec", m.name, "curl", "-s", "--max-time", "3",
                             f"http://{UPSTREAM}/"], capture_output=True, timeout=20)
    assert direct.returncode != 0

    r = subprocess.run(["ip", "netns", "exec", m.name, "kubectl", "--kubeconfig=/dev/null",
                        f"--server=https://{KUBE_API}", f"--tls-server-name={KUBE_HOST}",
                        f"--certificate-authority={org_ca}", "--token=bogus", "get", "pods"],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0 and "web-0" in r.stdout, r.stderr + log()[-3000:]
    seen = (tmp_path / "kube.log").read_text()
    assert "bogus" not in seen and "alice@corp.test" in seen
    assert wgnet.wait_until(lambda: any(
        a.get("event_type") == "kubernetes_request" and a.get("verb") == "list"
        and a.get("source") == member for a in audit_lines(audit)), 20)


def test_member_reaches_an_ssh_resource_through_the_gateway_daemon(lab, daemons, tmp_path):
    m, g = lab.netns("m"), lab.netns("g")
    lab.link(m, "10.88.0.1/24", g, "10.88.0.2/24")
    with sshlab.SshLab(tmp_path / "ssh") as target:
        start_target(lab, g, target)
        doubles, sa = start_web_and_kube(lab, target, tmp_path)
        org_ca = tmp_path / "org-ca.crt"

        # A port of the LAN that is no resource's (the listener closes at once).
        other = tcp_listener(lab, target.ns, TARGET, 9090)
        doubles += [other, start_resolver(lab, g)]
        cp, url = start_plane_in(lab, m, tmp_path / "cp", "10.88.0.1:0", "--mesh",
                                 "--keepalive-interval", "5", "--mesh-route",
                                 "box-g=10.60.0.0/24", "--mesh-route", "box-g=100.96.0.0/24",
                                 "--mesh-dns", json.dumps({"resolvers": [RESOLVER]}))
        state_m, state_g = register(m, url, "box-m"), register(g, url, "box-g")
        member = state_m["overlay_ipv4"].split("/")[0]
        ca_pub = pathlib.Path(str(target.ca) + ".pub")
        set_mesh = {"self": {"box-g": {**mesh_self(ca_pub, member, org_ca=org_ca, kube=True),
                                       **CONNECTOR}}}
        m.sh("curl", "-s", "--max-time", "10", "-X", "POST", "--data-binary",
             json.dumps(set_mesh), cp.control + "/control/mesh")

        gw_dir = tmp_path / "g"
        write_state(gw_dir / "s" / "managed", state_g)
        (gw_dir / "s" / "managed" / "desired_up").write_text("")
        # The audit lines go to the daemon's standard output.
        audit = gw_dir / "audit.out"
        wrapper = gateway_wrapper(tmp_path, sa, audit)
        dg = Daemon(gw_dir, "-tun", "off", ns=g, lab=lab, binary=wrapper, env={
            "CORVANE_INSECURE_HTTP": "1", "CORVANE_SSH_CA_KEY_FILE": str(target.ca),
            "CORVANE_X509_CA_KEY_FILE": str(tmp_path / "org-ca.key"),
            "CORVANE_PAM_RECORDING": "Stderr"})
        daemons.append(dg)
        dg.wait_event("engine.desired_up.restored")
        assert dg.events("pam.recording.invalid"), dg.log()
        assert dg.events("pam.ca_key.applied"), dg.log()
        # The member leaves the namespace's resolver file alone.
        dm = Direct(tmp_path / "m", state_m, "-accept-dns=false", ns=m, lab=lab)
        daemons.append(dm)
        dm.wait_event("tunnel.dataplane.started")

        ssh = ssh_command(tmp_path, ca_pub)

        def run_ssh(command, timeout=40):
            return subprocess.run(["ip", "netns", "exec", m.name, *ssh, f"alice@{TARGET}",
                                   command], capture_output=True, text=True, timeout=timeout)

        last = []

        def echoed():
            r = run_ssh("echo through-the-daemon")
            last[:] = [r.stderr]
            return r.stdout == "through-the-daemon\n"
        assert wgnet.wait_until(echoed, 90), "\n".join([*last, dg.log(), dm.log()])

        # The session went through the gateway: its log, a recording, the double's reports.
        wait_for(lambda: dg.events("pam.session.stopped"), what="session stopped")
        recordings = list((gw_dir / "s" / "managed" / "recordings").glob("*.cast"))
        assert recordings, dg.log()
        assert any("through-the-daemon" in p.read_text() for p in recordings)
        wait_for(lambda: any(s.get("outcome") == "closed" for s in sessions_sent(m, cp.control)),
                 timeout=60, what="the closed session reported")

        # Admission: 64 parallel connections from one member are served (each gets the
        # gateway's SSH version line), the 65th is closed at once.
        code = ("import socket, sys\n"
                "held = []\n"
                "for i in range(65):\n"
                f"    s = socket.create_connection(('{TARGET}', 22), timeout=20)\n"
                "    held.append(s)\n"
                "    if i < 64:\n"
                "        assert s.recv(64).startswith(b'SSH-2.0-'), i\n"
                "last = held[-1].recv(64)\n"
                "print('closed' if last == b'' else 'open', flush=True)\n")
        r = subprocess.run(["ip", "netns", "exec", m.name, "/usr/bin/python3", "-c", code],
                           capture_output=True, text=True, timeout=120)
        assert r.stdout == "closed\n", r.stdout + r.stderr + dg.log()[-3000:]

        # The web app and the cluster through the gateway; the signing keys were published.
        check_web_and_kube(m, tmp_path, member, audit, dg.log)
        assert wgnet.wait_until(lambda: [
            r for r in json.loads(m.sh("curl", "-s", cp.control + "/control/requests"))["requests"]
            if r["method"] == "PUT" and r["path"].endswith("/web-app-signing-keys")], 30)
        assert dg.events("pam.web_app.signing_keys.published")

        check_translation_closed(m, state_g, dg.log)

        # Removing the resource from the next frame revokes the live session.
        live = subprocess.Popen(["ip", "netns", "exec", m.name, *ssh, f"alice@{TARGET}",
                                 "echo started; exec cat"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        try:
            assert live.stdout.readline() == "started\n"
            set_mesh = {"self": {"box-g": mesh_self(ca_pub, member, with_resource=False)}}
            m.sh("curl", "-s", "--max-time", "10", "-X", "POST", "--data-binary",
                 json.dumps(set_mesh), cp.control + "/control/mesh")
            live.wait(timeout=60)
        finally:
            if live.poll() is None:
                live.kill()
                live.wait()
        wait_for(lambda: any(s.get("outcome") == "revoked"
                             for s in sessions_sent(m, cp.control)),
                 timeout=60, what="the revoked session reported")

        assert dm.interrupt() == 0, dm.log()
        assert dg.terminate() == 0, dg.log()
        target.stop_sshd()
        for p in doubles:
            wgnet.stop(p)


def reachable(ns, addr, port):
    """Whether a TCP connection from ns to addr:port is accepted."""
    return subprocess.run(["ip", "netns", "exec", ns.name, "nc", "-z", "-w", "3", addr,
                           str(port)], capture_output=True, timeout=20).returncode == 0


def tcp_listener(lab, ns, addr, port):
    code = ("import socket\n"
            "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            f"s.bind(('{addr}', {port})); s.listen(16)\n"
            "print('ready', flush=True)\n"
            "while True:\n"
            "    c, _ = s.accept(); c.close()\n")
    p = lab.popen(ns, ["/usr/bin/python3", "-c", code], stdout=subprocess.PIPE, text=True)
    assert p.stdout.readline().strip() == "ready"
    return p


def banner(ns, port, timeout=5):
    """What the server at TARGET:port sends first ("" when it closes at once or is dropped)."""
    code = ("import socket\n"
            "try:\n"
            f"    s = socket.create_connection(('{TARGET}', {port}), timeout={timeout})\n"
            "    print(s.recv(64)[:8].decode(errors='replace'), end='')\n"
            "except OSError:\n"
            "    print('unreachable', end='')\n")
    return subprocess.run(["ip", "netns", "exec", ns.name, "/usr/bin/python3", "-c", code],
                          capture_output=True, text=True, timeout=30).stdout


def backoffs(d):
    return [l.split("backoff=")[1].split()[0] for l in d.events("pam.proxy.accept.retrying")]


def check_accept_backoff(d, m, renew):
    """With no descriptor left for it, the gateway's accept loop retries a waiting
    connection 5 ms, doubling to 1 s apart; it serves again once descriptors are back, and a
    later failure starts again from 5 ms. Whatever else failed meanwhile (a redirect update
    needs a descriptor too: the target is then dropped) is retried at the next frame, which
    renew brings."""
    pid = str(d.proc.pid)
    limit = subprocess.run(["prlimit", "--pid", pid, "--nofile", "--raw", "--noheadings",
                            "--output", "SOFT,HARD"], capture_output=True, text=True,
                           check=True).stdout.split()

    def restore():
        subprocess.run(["prlimit", "--pid", pid, f"--nofile={limit[0]}:{limit[1]}"], check=True)
        renew()

    def starve():
        """Beyond standard input, output and error no new descriptor can be had; a connection
        completes its handshake in the kernel's backlog, and accepting it fails. A frame that
        comes meanwhile cannot update the redirect and drops the target (the gateway's own
        reports while it starves may change the mesh): a connection it held up never reaches
        the backlog, and the starving starts again once the target is back."""
        for _ in range(5):
            seen = len(backoffs(d))
            subprocess.run(["prlimit", "--pid", pid, f"--nofile=3:{limit[1]}"], check=True)
            if reachable(m, TARGET, 22) and wgnet.wait_until(lambda: len(backoffs(d)) > seen, 10):
                return seen
            restore()
            assert wgnet.wait_until(lambda: banner(m, 22) == "SSH-2.0-", 30), d.log()[-3000:]
        raise AssertionError("no connection reached the starved gateway\n" + d.log()[-6000:])

    steps = ["5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s"]
    try:
        first = starve()
        assert wgnet.wait_until(lambda: len(backoffs(d)) >= first + len(steps), 60), \
            [backoffs(d), d.log()[-6000:]]
    finally:
        restore()
    assert backoffs(d)[first:first + len(steps)] == steps, backoffs(d)
    assert wgnet.wait_until(lambda: banner(m, 22) == "SSH-2.0-", 30), d.log()[-3000:]
    try:
        seen = starve()
    finally:
        restore()
    assert backoffs(d)[seen] == "5ms", backoffs(d)
    assert wgnet.wait_until(lambda: banner(m, 22) == "SSH-2.0-", 30), d.log()[-3000:]


def check_unread_flood(d, m):
    """A member that streams small packets worth an answer and never reads is cut off by the
    gateway, whose memory stays where it was."""
    before = sshlab.vmrss(d.proc.pid)
    closed, sent = m.call(lambda: sshlab.unread_flood(TARGET, 22))
    assert closed, f"the gateway took {sent} bytes and goes on"
    grown = sshlab.vmrss(d.proc.pid) - before
    assert grown < 8 << 20, f"{grown} bytes more resident after the flood"


def vault_log(ns, part):
    text = ns.sh("curl", "-s", "--max-time", "10", f"http://{VAULT}/double/log")
    return [r for r in json.loads(text) if part in r["path"]]


@pytest.mark.parametrize("nft", [True, False], ids=["redirect", "no_nftables"])
def test_direct_mode_gateway(lab, daemons, tmp_path, nft):
    """Direct mode takes the targets over with an nftables redirect into the gateway's
    listener, removed at stop: SSH (certificates from the Vault double), the web app and the
    cluster are served through it. Where the redirect cannot be installed the targets are
    dropped for members (fail closed) while the rest of the routed subnet stays reachable."""
    m, g = lab.netns("m"), lab.netns("g")
    lab.link(m, "10.88.0.1/24", g, "10.88.0.2/24")
    with sshlab.SshLab(tmp_path / "ssh") as target:
        start_target(lab, g, target)
        # A port of the routed subnet that is no resource's (the listener closes at once).
        other = tcp_listener(lab, target.ns, TARGET, 9090)
        doubles, plane_flags = [], []
        if nft:
            # Also an app connector here, as in the daemon's test above.
            doubles.append(start_resolver(lab, g))
            plane_flags = ["--mesh-route", "box-g=10.60.0.0/24", "--mesh-route",
                           "box-g=100.96.0.0/24", "--mesh-dns",
                           json.dumps({"resolvers": [RESOLVER]})]
        cp, url = start_plane_in(lab, m, tmp_path / "cp", "10.88.0.1:0", "--mesh",
                                 "--keepalive-interval", "5", *plane_flags)
        state_m, state_g = register(m, url, "box-m"), register(g, url, "box-g")
        member = state_m["overlay_ipv4"].split("/")[0]
        ca_pub = pathlib.Path(str(target.ca) + ".pub")
        env, binary, audit = {"CORVANE_SSH_CA_KEY_FILE": str(target.ca)}, None, None
        if nft:
            web_and_kube, sa = start_web_and_kube(lab, target, tmp_path)
            doubles += web_and_kube
            # The resource's CA key only in the Vault double on the gateway's loopback.
            vault = lab.popen(g, ["/usr/bin/python3", str(VAULT_DOUBLE), "--listen", VAULT,
                                  "--ca", str(target.ca)], stdout=subprocess.PIPE, text=True)
            doubles.append(vault)
            assert vault.stdout.readline().startswith("listening")
            (tmp_path / "role-id").write_text("role-id-1\n")
            (tmp_path / "secret-id").write_text("secret-id-1\n")
            os.chmod(tmp_path / "secret-id", 0o600)
            env = {"CORVANE_SSH_VAULT_ADDR": f"http://{VAULT}",
                   "CORVANE_SSH_VAULT_USER_ROLE": "member",
                   "CORVANE_SSH_VAULT_HOST_ROLE": "gateway", "CORVANE_SSH_VAULT_AUTH": "approle",
                   "CORVANE_SSH_VAULT_ROLE_ID_FILE": str(tmp_path / "role-id"),
                   "CORVANE_SSH_VAULT_SECRET_ID_FILE": str(tmp_path / "secret-id"),
                   "CORVANE_X509_CA_KEY_FILE": str(tmp_path / "org-ca.key")}
            audit = tmp_path / "g" / "audit.out"
            binary = gateway_wrapper(tmp_path, sa, audit)
            resources = {**mesh_self(ca_pub, member, org_ca=tmp_path / "org-ca.crt", kube=True),
                         **CONNECTOR}
        else:
            env["PATH"] = "/usr/bin:/bin"
            resources = mesh_self(ca_pub, member)
        m.sh("curl", "-s", "--max-time", "10", "-X", "POST", "--data-binary",
             json.dumps({"self": {"box-g": resources}}), cp.control + "/control/mesh")
        # Both leave the namespace's resolver file alone.
        dg = Direct(tmp_path / "g", state_g, "-advertise-routes", "10.60.0.0/24",
                    "-accept-dns=false", ns=g, lab=lab, tag="g", env=env, binary=binary)
        dm = Direct(tmp_path / "m", state_m, "-accept-dns=false", ns=m, lab=lab, tag="m")
        daemons += [dg, dm]
        for d in (dg, dm):
            d.wait_event("tunnel.dataplane.started")
        assert wgnet.wait_until(lambda: banner(m, 9090) == "", 60), dg.log() + dm.log()

        def nc(port):
            return reachable(m, TARGET, port)
        if nft:
            # The Vault check at start: the CA's public key read, one login.
            read = dg.wait_event("pam.vault.ca_public_key.read", timeout=60)[0]
            assert fingerprint(ca_pub) in read, read
            assert vault_log(g, "/login") and not dg.events("pam.vault.login_failed")
            ssh = ssh_command(tmp_path, ca_pub)
            last = []

            def echoed():
                r = subprocess.run(["ip", "netns", "exec", m.name, *ssh, f"alice@{TARGET}",
                                    "echo through-direct-mode"], capture_output=True, text=True,
                                   timeout=40)
                last[:] = [r.stderr]
                return r.stdout == "through-direct-mode\n"
            assert wgnet.wait_until(echoed, 60), "\n".join([*last, dg.log()])
            wait_for(lambda: dg.events("pam.session.stopped"), what="session stopped")
            signed = vault_log(g, "/v1/ssh/sign/member")
            assert signed and signed[0]["body"]["valid_principals"] == "alice", signed
            check_web_and_kube(m, tmp_path, member, audit, dg.log)
            check_unread_flood(dg, m)
            assert "corvane_pam" in g.sh("nft", "list", "tables")
            assert not dg.events("pam.intercept.unavailable")
            check_translation_closed(m, state_g, dg.log)
            check_accept_backoff(dg, m, lambda: m.sh(
                "curl", "-s", "--max-time", "10", "-X", "POST", "--data-binary",
                json.dumps({"self": {"box-g": resources}}), cp.control + "/control/mesh"))
        else:
            assert not nc(22)
            dg.wait_event("pam.intercept.unavailable")
            # A later frame with the same resource does not log it again.
            m.sh("curl", "-s", "--max-time", "10", "-X", "POST", "--data-binary",
                 json.dumps({"self": {"box-g": {**mesh_self(ca_pub, member),
                                                "hostname": "box-g"}}}),
                 cp.control + "/control/mesh")
            assert not nc(22)
            assert len(dg.events("pam.intercept.unavailable")) == 1
        assert nc(9090)
        for d in (dm, dg):
            assert d.interrupt() == 0, d.log()
        assert "corvane_pam" not in g.sh("nft", "list", "tables")
        wgnet.stop(other)
        for p in doubles:
            wgnet.stop(p)
        target.stop_sshd()
