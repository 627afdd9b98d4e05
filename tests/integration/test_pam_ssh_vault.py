"""SSH sessions to a resource whose CA key the gateway does not hold: certificates come from
the Vault double (testing/vault) over HTTP on the namespace's loopback, logged in with AppRole."""

import json
import os
import subprocess
import urllib.request

import pytest

import wgnet
from sshlab import SshLab

VAULT = "127.0.0.1:8200"
DOUBLE = wgnet.ROOT / "testing" / "vault" / "vault_double.py"


@pytest.fixture
def lab(no_leaks, _stale_namespaces_removed, tmp_path):
    if not (wgnet.BIN / "ssh_gateway_node").exists():
        pytest.fail(f"{wgnet.BIN / 'ssh_gateway_node'} is not built")
    with SshLab(tmp_path / "lab") as lab:
        (lab.dir / "role-id").write_text("role-id-1\n")
        (lab.dir / "secret-id").write_text("secret-id-1\n")
        os.chmod(lab.dir / "secret-id", 0o600)
        vault = lab.popen([wgnet.PYTHON, str(DOUBLE), "--listen", VAULT, "--ca", str(lab.ca)],
                          stdout=subprocess.PIPE, text=True)
        try:
            assert vault.stdout.readline().startswith("listening"), "the Vault double did not start"
            lab.start_sshd()
            lab.start_gateway(ca_key=False, extra=[
                "--ca-pub", str(lab.ca) + ".pub", "--vault-address", f"http://{VAULT}",
                "--vault-role-id", str(lab.dir / "role-id"),
                "--vault-secret-id", str(lab.dir / "secret-id")])
            yield lab
        finally:
            wgnet.stop(vault)


def vault(lab, method, path, body=None):
    def call():
        req = urllib.request.Request(f"http://{VAULT}{path}", method=method,
                                     data=json.dumps(body).encode() if body is not None else None)
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read())
    return lab.ns.call(call)


def requests(lab, part):
    return [r for r in vault(lab, "GET", "/double/log") if part in r["path"]]


def final_reasons(lab, count):
    assert lab.wait_events(lambda evs: sum(e["ended"] for e in evs) >= count), lab.events()
    return [e["reason"] for e in lab.events() if e["ended"]]


def test_vault_signs_and_a_denial_costs_exactly_one_new_login(lab):
    r = lab.ssh("alice", "echo ok")
    assert r.returncode == 0, r.stderr + lab.log()
    assert r.stdout == "ok\n"
    signs = requests(lab, "/v1/ssh/sign/member")
    assert len(signs) == 1
    body = signs[0]["body"]
    assert body["ttl"] == "300s" and body["cert_type"] == "user"
    assert body["valid_principals"] == "alice"
    assert signs[0]["headers"]["X-Vault-Token"] == "hvs.double1"
    assert len(requests(lab, "/v1/ssh/sign/gateway")) == 1  # the gateway's host certificate
    assert len(requests(lab, "/login")) == 1

    # Vault refuses the token that worked: one new login, the signing is tried once more.
    vault(lab, "POST", "/double/script", {"sign_status": [403]})
    r = lab.ssh("alice", "echo again")
    assert r.returncode == 0, r.stderr + lab.log()
    assert len(requests(lab, "/login")) == 2
    assert len(requests(lab, "/v1/ssh/sign/member")) == 3
    assert final_reasons(lab, 2) == ["", ""]


def test_certificate_valid_too_long_is_refused(lab):
    r = lab.ssh("alice", "echo ok")
    assert r.returncode == 0, r.stderr + lab.log()
    vault(lab, "POST", "/double/script", {"extra_validity": 61})
    r = lab.ssh("alice", "echo ok")
    assert r.returncode == 255
    assert final_reasons(lab, 2) == ["", "ca_signer_unavailable"]
    assert "longer than requested" in lab.log()
