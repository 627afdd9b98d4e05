"""One network namespace with Debian's sshd as the target, the gateway's SSH sessions in
ssh_gateway_node (build/bin) and Debian's ssh as the member, for the gateway's SSH tests and
the ssh-gateway benchmark. Needs root.

    with SshLab(workdir) as lab:
        lab.start_sshd()                        # host certificate from the resource CA
        lab.start_gateway()                     # resource "Prod DB" at 127.0.0.1:22, user alice
        r = lab.ssh("alice", "echo ok")         # through the gateway on port 2222
        lab.events()                            # the session events so far

sshd runs in a mount namespace of its own where /etc/passwd and /etc/shadow also hold the
user alice (uid 0, so that no home folder is needed). Everything started is stopped and the
namespace deleted on close().
"""

import json
import os
import pathlib
import queue
import socket
import struct
import subprocess
import threading
import time

import wgnet

TARGET_PORT = 22
GATEWAY_PORT = 2222
JUMP_PORT = 2223
RESOURCE_NAME = "Prod DB"
SSH = ["ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "IdentityAgent=none",
       "-o", "GlobalKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=yes",
       "-o", "ConnectTimeout=20"]


def keygen(path, kind="ed25519"):
    args = {"ed25519": ["-t", "ed25519"], "ecdsa": ["-t", "ecdsa", "-b", "256"],
            "rsa": ["-t", "rsa", "-b", "2048"]}[kind]
    wgnet.sh("ssh-keygen", "-q", "-N", "", "-C", "", *args, "-f", str(path))
    return path


def vmrss(pid):
    """The resident memory of a process in bytes."""
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    raise AssertionError(f"no VmRSS for {pid}")


def unread_flood(host, port, limit=64 << 20):
    """A raw client that sends its version line, then 16-byte packets of a message type nobody
    implements, and never reads. Returns whether the server closed the connection before
    limit bytes had gone, and how many had."""
    packet = struct.pack(">IB", 12, 7) + b"\x08abc" + bytes(7)
    chunk = packet * 4096
    sent = 0
    with socket.create_connection((host, port), timeout=20) as s:
        s.sendall(b"SSH-2.0-flood\r\n")
        try:
            while sent < limit:
                s.sendall(chunk)
                sent += len(chunk)
        except TimeoutError:  # neither read nor closed
            return False, sent
        except OSError:  # reset or broken pipe: closed by the server
            return True, sent
    return False, sent


class SshLab:
    def __init__(self, workdir):
        self.dir = pathlib.Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        os.chmod(self.dir, 0o700)
        self.ns = wgnet.Netns("-ssh")
        self.sshd = None
        self.jump = None
        self.gateway = None
        self._replies = queue.Queue()
        self._events = []
        self._events_lock = threading.Condition()
        self.ca = keygen(self.dir / "ca")
        self.user_key = keygen(self.dir / "member")
        self._passwd()
        self.host_keys = {}
        for kind in ("ed25519", "ecdsa", "rsa"):
            self.new_host_key(kind)
        (self.dir / "known").write_text(
            "@cert-authority * " + (self.dir / "ca.pub").read_text())

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _passwd(self):
        passwd = pathlib.Path("/etc/passwd").read_text()
        shadow = pathlib.Path("/etc/shadow").read_text()
        (self.dir / "passwd").write_text(passwd + "alice:x:0:0:alice:/root:/bin/sh\n")
        (self.dir / "shadow").write_text(shadow + "alice:*:19000:0:99999:7:::\n")
        os.chmod(self.dir / "shadow", 0o600)

    def new_host_key(self, kind, certified=True):
        """A fresh host key of kind, with a host certificate for 127.0.0.1 unless not certified."""
        path = self.dir / f"host_{kind}"
        for p in (path, path.with_name(path.name + ".pub"), path.with_name(path.name + "-cert.pub")):
            if p.exists():
                p.unlink()
        keygen(path, kind)
        if certified:
            wgnet.sh("ssh-keygen", "-q", "-s", str(self.ca), "-I", f"target-{kind}", "-h",
                     "-n", "127.0.0.1", str(path) + ".pub")
        self.host_keys[kind] = (path, certified)

    # ---- sshd ----

    def _sshd_config(self, name, port, extra):
        lines = [f"Port {port}", "ListenAddress 127.0.0.1"]
        for kind, (path, certified) in self.host_keys.items():
            lines.append(f"HostKey {path}")
            if certified:
                lines.append(f"HostCertificate {path}-cert.pub")
        lines += [f"TrustedUserCAKeys {self.ca}.pub",
                  f"AuthorizedKeysFile {self.dir}/authorized_keys",
                  "PasswordAuthentication no", "KbdInteractiveAuthentication no",
                  "PermitRootLogin prohibit-password", "UsePAM no", "StrictModes no",
                  "PidFile none", "LogLevel DEBUG1", "AllowTcpForwarding yes",
                  "X11Forwarding no", "MaxStartups 100:30:200", "MaxSessions 100", *extra]
        (self.dir / "authorized_keys").write_text((self.dir / "member.pub").read_text())
        path = self.dir / f"{name}_config"
        path.write_text("\n".join(lines) + "\n")
        return path

    def _spawn_sshd(self, name, port, extra):
        config = self._sshd_config(name, port, extra)
        log = self.dir / f"{name}.log"
        if log.exists():
            log.unlink()
        os.makedirs("/run/sshd", exist_ok=True)
        script = (f"mount --bind {self.dir}/passwd /etc/passwd && "
                  f"mount --bind {self.dir}/shadow /etc/shadow && "
                  f"exec /usr/sbin/sshd -D -e -f {config} -E {log}")
        p = self.ns.popen(["unshare", "-m", "sh", "-c", script])
        wgnet.wait_until(lambda: log.exists() and "Server listening" in log.read_text(), 20)
        assert log.exists() and "Server listening" in log.read_text(), \
            log.read_text() if log.exists() else "sshd wrote no log"
        return p

    def start_sshd(self, extra=()):
        """The target sshd; extra configuration lines are appended (restarts a running one)."""
        self.stop_sshd()
        self.sshd = self._spawn_sshd("sshd", TARGET_PORT, list(extra))

    def stop_sshd(self):
        if self.sshd:
            wgnet.stop(self.sshd)
            self.sshd = None

    def sshd_log(self):
        p = self.dir / "sshd.log"
        return p.read_text() if p.exists() else ""

    def start_jump(self):
        """A second sshd, the OpenSSH jump host the benchmark compares with."""
        self.jump = self._spawn_sshd("jump", JUMP_PORT, [])

    # ---- the gateway ----

    def start_gateway(self, resources=None, recording="off", max_bytes=None, extra=(),
                      ca_key=True):
        """ca_key False: the gateway does not hold the CA's key (extra says where to sign)."""
        state = self.dir / "state"
        state.mkdir(exist_ok=True)
        self.gateway_log = open(self.dir / "gateway.log", "w")
        budget = ["--recording-max-bytes", str(max_bytes)] if max_bytes else []
        key = ["--ca-key", str(self.ca)] if ca_key else []
        self.gateway = self.ns.popen(
            [str(wgnet.BIN / "ssh_gateway_node"), "--state", str(state), *key,
             "--recording", recording, *budget, *extra],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.gateway_log, text=True,
            bufsize=1)
        threading.Thread(target=self._read_gateway, daemon=True).start()
        self.command("source 100.64.0.7")
        self.set_resources(resources if resources is not None else [self.resource()])
        self.command(f"listen {GATEWAY_PORT} 127.0.0.1:{TARGET_PORT}")

    def resource(self, **kw):
        r = {"id": "res-1", "name": RESOURCE_NAME, "target": f"127.0.0.1:{TARGET_PORT}",
             "users": ["alice"], "allowed": ["100.64.0.7"], "ca": True}
        r.update(kw)
        return r

    def set_resources(self, resources):
        self.command("resources " + json.dumps(resources))

    def _read_gateway(self):
        for line in self.gateway.stdout:
            line = line.rstrip("\n")
            if line.startswith("event "):
                with self._events_lock:
                    self._events.append(json.loads(line[6:]))
                    self._events_lock.notify_all()
            else:
                self._replies.put(line)

    def command(self, line, timeout=20):
        self.gateway.stdin.write(line + "\n")
        self.gateway.stdin.flush()
        reply = self._replies.get(timeout=timeout)
        assert reply.startswith("ok"), f"{line}: {reply}"
        return reply

    def events(self):
        with self._events_lock:
            return list(self._events)

    def wait_events(self, pred, timeout=20):
        end = time.monotonic() + timeout
        with self._events_lock:
            while not pred(self._events):
                left = end - time.monotonic()
                if left <= 0:
                    return False
                self._events_lock.wait(left)
            return True

    def log(self):
        self.gateway_log.flush()
        return (self.dir / "gateway.log").read_text()

    def wait_log(self, text, timeout=20):
        return wgnet.wait_until(lambda: text in self.log(), timeout)

    def recording(self, name):
        """A recording of the gateway: its header and its events ([time, code, data] lists)."""
        text = (self.dir / "state" / "recordings" / name).read_text(encoding="utf-8")
        lines = text.split("\n")  # not splitlines: recorded text may hold U+2028 and the like
        assert lines[-1] == ""
        return json.loads(lines[0]), [json.loads(line) for line in lines[1:-1]]

    def recorded_output(self, name):
        return "".join(e[2] for e in self.recording(name)[1] if e[1] == "o")

    def stop_gateway(self):
        if self.gateway and self.gateway.poll() is None:
            try:
                self.gateway.stdin.write("close\n")
                self.gateway.stdin.flush()
                self.gateway.wait(15)
            except (OSError, subprocess.TimeoutExpired):
                pass
        if self.gateway:
            wgnet.stop(self.gateway)
            self.gateway_log.close()
            self.gateway = None

    # ---- members ----

    def ssh_args(self, user, *options, port=GATEWAY_PORT, known=None):
        return ["ip", "netns", "exec", self.ns.name, *SSH,
                "-o", f"UserKnownHostsFile={known or self.dir / 'known'}",
                "-o", "PubkeyAuthentication=no", *options, "-p", str(port), f"{user}@127.0.0.1"]

    def client_args(self, program, *options, port=GATEWAY_PORT):
        """scp or sftp in the namespace with the options of ssh_args (the port as -P)."""
        return ["ip", "netns", "exec", self.ns.name, program, *SSH[1:],
                "-o", f"UserKnownHostsFile={self.dir / 'known'}",
                "-o", "PubkeyAuthentication=no", "-P", str(port), *options]

    def ssh(self, user, command, *options, timeout=60, input=None, env=None, port=GATEWAY_PORT):
        return subprocess.run([*self.ssh_args(user, *options, port=port), command],
                              capture_output=True, text=True, timeout=timeout, input=input,
                              env=env)

    def popen(self, cmd, **kw):
        return self.ns.popen(cmd, **kw)

    def close(self):
        self.stop_gateway()
        self.stop_sshd()
        if self.jump:
            wgnet.stop(self.jump)
            self.jump = None
        # sshd's per-connection processes end once their connection has; give them that moment
        # (what still runs after it is reported as a leak).
        wgnet.wait_until(lambda: not wgnet.sh("ip", "netns", "pids", self.ns.name,
                                              check=False).split(), 10)
        self.ns.delete()
