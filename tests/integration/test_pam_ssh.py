"""The gateway's SSH sessions end to end: Debian's ssh as the member, the gateway's sessions in
ssh_gateway_node (which hands every accepted connection to Proxy::Handle with the member's
overlay address as its source), Debian's sshd as the target that trusts the resource's CA."""

import socket
import subprocess
import threading
import time

import pytest

import sshlab
import wgnet
from sshlab import RESOURCE_NAME, SshLab


@pytest.fixture
def lab(no_leaks, _stale_namespaces_removed, tmp_path):
    if not (wgnet.BIN / "ssh_gateway_node").exists():
        pytest.fail(f"{wgnet.BIN / 'ssh_gateway_node'} is not built")
    with SshLab(tmp_path / "lab") as lab:
        yield lab


def outcomes(lab):
    return [(e["outcome"], e["reason"]) for e in lab.events()]


def final_event(lab, timeout=20):
    assert lab.wait_events(lambda evs: any(e["ended"] for e in evs), timeout), lab.events()
    return [e for e in lab.events() if e["ended"]][-1]


def echo_server(lab, port):
    """A TCP echo server on 127.0.0.1:port in the lab's namespace."""
    code = ("import socket, threading\n"
            "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            f"s.bind(('127.0.0.1', {port})); s.listen(64)\n"
            "def serve(c):\n"
            "    while True:\n"
            "        d = c.recv(65536)\n"
            "        if not d: break\n"
            "        c.sendall(d)\n"
            "    c.close()\n"
            "print('ready', flush=True)\n"
            "while True:\n"
            "    c, _ = s.accept(); threading.Thread(target=serve, args=(c,), daemon=True).start()\n")
    p = lab.popen([wgnet.PYTHON, "-c", code], stdout=subprocess.PIPE, text=True)
    assert p.stdout.readline().strip() == "ready"
    return p


def echo_through(lab, port, payload=b"ping through the gateway", timeout=20):
    """Connects to 127.0.0.1:port in the namespace (once it listens) and returns the echo."""
    def attempt():
        end = time.monotonic() + timeout
        while True:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                    s.sendall(payload)
                    got = b""
                    while len(got) < len(payload):
                        d = s.recv(65536)
                        if not d:
                            break
                        got += d
                    return got
            except OSError:
                if time.monotonic() > end:
                    raise
                time.sleep(0.05)
    return lab.ns.call(attempt)


def test_login_runs_the_command_and_reports_the_session(lab):
    lab.start_sshd()
    lab.start_gateway()
    r = lab.ssh("alice", "echo ok")
    assert r.returncode == 0, r.stderr + lab.log()
    assert r.stdout == "ok\n"
    final = final_event(lab)
    assert outcomes(lab) == [("active", ""), ("closed", "")]
    assert final["username"] == "alice" and final["source"] == "100.64.0.7"
    assert final["bytes_out"] == 3
    log = lab.log()
    assert "msg=pam.session.started" in log and "username=alice" in log
    assert "msg=pam.channel.started" in log and "type=session" in log
    assert "msg=pam.session.stopped" in log and "outcome=closed" in log
    # The target saw the gateway's user certificate for this session.
    assert "corvane session=" in lab.sshd_log()


def test_member_that_floods_without_reading_is_cut_off(lab):
    # Small packets each worth an answer, from a member that never reads them: the gateway
    # closes the connection and its memory stays where it was.
    lab.start_gateway()
    before = sshlab.vmrss(lab.gateway.pid)
    closed, sent = lab.ns.call(lambda: sshlab.unread_flood("127.0.0.1", sshlab.GATEWAY_PORT))
    assert closed, f"the gateway took {sent} bytes and goes on"
    grown = sshlab.vmrss(lab.gateway.pid) - before
    assert grown < 8 << 20, f"{grown} bytes more resident after the flood"


def test_wrong_user_sees_the_banner_and_is_denied(lab):
    lab.start_sshd()
    lab.start_gateway()
    r = lab.ssh("bob", "echo ok")
    assert r.returncode == 255
    assert (f'Corvane: "bob" isn\'t an allowed username for {RESOURCE_NAME}. '
            "Allowed usernames: alice.") in r.stderr
    assert "Permission denied ()" in r.stderr
    assert final_event(lab)["reason"] == "username_not_allowed"
    assert outcomes(lab) == [("denied", "username_not_allowed")]
    assert lab.wait_log("msg=pam.session.rejected")


def test_member_outside_the_allowed_list_is_not_authorized(lab):
    lab.start_sshd()
    lab.start_gateway()
    lab.command("source 100.64.0.99")
    r = lab.ssh("alice", "echo ok")
    assert r.returncode == 255
    assert f"Corvane: you don't have access to {RESOURCE_NAME} through Corvane." in r.stderr
    assert final_event(lab)["reason"] == "not_authorized"
    assert outcomes(lab) == [("denied", "not_authorized")]


def test_local_remote_and_stdio_forwarding_pass_through(lab):
    lab.start_sshd()
    lab.start_gateway()
    echo = echo_server(lab, 9000)
    try:
        # -L: a direct-tcpip channel from the member, logged with its destination.
        fwd = lab.popen([*lab.ssh_args("alice", "-N", "-o", "ExitOnForwardFailure=yes",
                                       "-L", "127.0.0.1:9001:127.0.0.1:9000")])
        try:
            assert echo_through(lab, 9001) == b"ping through the gateway"
            assert lab.wait_log("destination=127.0.0.1:9000")
            assert "type=direct-tcpip" in lab.log()
            # A peer at a limit is cut off; the forwarding goes on.
            def raw():
                with socket.create_connection(("127.0.0.1", sshlab.GATEWAY_PORT), timeout=10) as s:
                    s.sendall(b"SSH-2.0-raw\r\n\xff\xff\xff\xff")
                    got = b""
                    while True:
                        d = s.recv(65536)
                        if not d:
                            return got
                        got += d
            assert b"exceeds the limit" in lab.ns.call(raw)
            assert echo_through(lab, 9001, b"still relaying") == b"still relaying"
        finally:
            wgnet.stop(fwd)

        # -R: a tcpip-forward global request to the target, then forwarded-tcpip channels
        # opened by the target towards the member.
        rev = lab.popen([*lab.ssh_args("alice", "-N", "-o", "ExitOnForwardFailure=yes",
                                       "-R", "127.0.0.1:9002:127.0.0.1:9000")])
        try:
            assert echo_through(lab, 9002) == b"ping through the gateway"
            assert lab.wait_log("type=forwarded-tcpip")
        finally:
            wgnet.stop(rev)

        # -W: stdio forwarding.
        r = lab.ssh("alice", "", "-W", "127.0.0.1:9000", input="hello stdio\n")
        assert r.stdout == "hello stdio\n", r.stderr
    finally:
        wgnet.stop(echo)


def test_x11_forwarding_is_refused(lab):
    lab.start_sshd()
    lab.start_gateway()
    env = {"PATH": "/usr/bin:/bin", "DISPLAY": "127.0.0.1:42"}
    r = lab.ssh("alice", "echo ok", "-X", env=env)
    assert "X11 forwarding request failed" in r.stderr, r.stderr
    assert r.stdout == "ok\n"
    # The gateway answered it: the target never saw the request.
    sshd = lab.sshd_log()
    assert "request exec" in sshd and "x11-req" not in sshd


def test_changed_target_host_key_fails_the_login(lab):
    lab.start_sshd()
    lab.start_gateway()
    assert lab.ssh("alice", "true").returncode == 0
    # Reinstalled without a host certificate: a new plain key.
    for kind in ("ed25519", "ecdsa", "rsa"):
        lab.new_host_key(kind, certified=False)
    lab.start_sshd()
    r = lab.ssh("alice", "true")
    assert r.returncode == 255
    assert "didn't present a host certificate" not in r.stderr
    assert lab.wait_events(lambda evs: ("failed", "target_host_key_changed")
                           in [(e["outcome"], e["reason"]) for e in evs])
    assert lab.wait_log("reason=target_host_key_changed")


def test_target_without_a_host_certificate_is_refused_with_a_banner(lab):
    for kind in ("ed25519", "ecdsa", "rsa"):
        lab.new_host_key(kind, certified=False)
    lab.start_sshd()
    lab.start_gateway()
    r = lab.ssh("alice", "true")
    assert r.returncode == 255
    assert (f"Corvane: {RESOURCE_NAME} didn't present a host certificate from its certificate "
            "authority, so the gateway won't connect to it. Ask your Corvane admin.") in r.stderr
    assert final_event(lab)["reason"] == "target_host_certificate_required"
    assert outcomes(lab) == [("failed", "target_host_certificate_required")]


def test_target_that_refuses_the_certificate_fails_the_login(lab):
    # sshd trusts the CA but lets no such user in: the certificate is refused.
    lab.start_sshd(["AllowUsers nobody-here"])
    lab.start_gateway()
    r = lab.ssh("alice", "true")
    assert r.returncode == 255
    assert "Corvane:" not in r.stderr
    assert final_event(lab)["reason"] == "target_auth_failed"
    assert outcomes(lab) == [("failed", "target_auth_failed")]
    assert lab.wait_log("msg=pam.target.login_failed")
    assert "reason=target_auth_failed" in lab.log()


def test_revoking_the_resource_ends_the_session(lab):
    lab.start_sshd()
    lab.start_gateway()
    p = lab.popen([*lab.ssh_args("alice"), "sleep 60"], stdout=subprocess.PIPE,
                  stderr=subprocess.PIPE)
    try:
        assert lab.wait_events(lambda evs: any(e["outcome"] == "active" for e in evs))
        lab.set_resources([])
        p.wait(20)
        assert final_event(lab)["outcome"] == "revoked"
        assert final_event(lab)["reason"] == "access_revoked"
        log = lab.log()
        assert log.index("msg=pam.session.revoked") < log.index("msg=pam.session.stopped")
    finally:
        wgnet.stop(p)


# The interop table through the gateway: the member side with each cipher and key exchange
# OpenSSH offers from our lists (the gateway shows an Ed25519 host certificate), the target side
# with each host-key algorithm and cipher sshd can be limited to.
@pytest.mark.parametrize("cipher", ["chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com"])
@pytest.mark.parametrize("kex", ["curve25519-sha256", "curve25519-sha256@libssh.org"])
def test_member_side_interop(lab, cipher, kex):
    lab.start_sshd()
    lab.start_gateway()
    r = lab.ssh("alice", "echo ok", "-v", "-o", f"Ciphers={cipher}", "-o", f"KexAlgorithms={kex}")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "ok\n"
    assert f"kex: algorithm: {kex}" in r.stderr
    assert f"kex: server->client cipher: {cipher}" in r.stderr
    assert "Server host certificate: ssh-ed25519-cert-v01@openssh.com" in r.stderr


TARGET_TABLE = [(alg, cipher)
                for alg in ["ssh-ed25519-cert-v01@openssh.com",
                            "ecdsa-sha2-nistp256-cert-v01@openssh.com",
                            "rsa-sha2-512-cert-v01@openssh.com",
                            "rsa-sha2-256-cert-v01@openssh.com"]
                for cipher in ["chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com"]]


def test_target_side_interop(lab):
    lab.start_sshd()
    lab.start_gateway()
    for alg, cipher in TARGET_TABLE:
        lab.start_sshd([f"HostKeyAlgorithms {alg}", f"Ciphers {cipher}"])
        r = lab.ssh("alice", "echo ok")
        assert r.returncode == 0, (alg, cipher, r.stderr, lab.log()[-3000:])
        assert r.stdout == "ok\n"
        sshd = lab.sshd_log()
        assert f"kex: host key algorithm: {alg}" in sshd, (alg, sshd)
        assert f"kex: client->server cipher: {cipher}" in sshd, (cipher, sshd)
