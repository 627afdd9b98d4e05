"""What the app's sign-in tests share: a private session bus with gnome-keyring on it (the
app keeps its tokens there and nowhere else), the items it holds, and `corvane --headless
--dump-state` as a process whose state lines, answers and log lines are collected."""

import base64
import datetime
import json
import os
import pathlib
import queue
import subprocess
import threading

from wgnet import BIN, wait_for, wait_until

APP = BIN / "corvane"
SERVICE = "net.corvane.Corvane"
SCHEMA = "net.corvane.Corvane.Token"
ROOT = pathlib.Path(__file__).resolve().parents[2]
BROWSER_SHIM = ROOT / "testing" / "browser"

# A session bus whose socket is a file (an abstract socket would belong to one network
# namespace) and on which nothing is activatable: only what the test starts is there.
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def b64url(obj):
    return base64.urlsafe_b64encode(json.dumps(obj).encode()).rstrip(b"=").decode()


def jwt(**claims):
    return f"{b64url({'alg': 'none'})}.{b64url(claims)}.c2ln"


class Keyring:
    """dbus-daemon and gnome-keyring-daemon (unlocked, secrets only) for one test, in root; run
    as the user uid when given (a session bus answers only its own user), else as the caller."""

    def __init__(self, root, home=None, uid=None):
        self.root = pathlib.Path(root)
        self.prefix = [] if uid is None else ["setpriv", f"--reuid={uid}", f"--regid={uid}",
                                              "--clear-groups"]
        for d in ("home", "run", "data", "config", "cache"):
            (self.root / d).mkdir(parents=True, exist_ok=True)
        (self.root / "run").chmod(0o700)
        if uid is not None:
            for d in (self.root, *(self.root / d for d in ("home", "run", "data", "config", "cache"))):
                os.chown(d, uid, uid)
        (self.root / "bus.conf").write_text(BUS_CONFIG.format(dir=self.root))
        self.env = {"HOME": str(home or self.root / "home"),
                    "XDG_RUNTIME_DIR": str(self.root / "run"),
                    "XDG_DATA_HOME": str(self.root / "data"),
                    "XDG_CONFIG_HOME": str(self.root / "config"),
                    "XDG_CACHE_HOME": str(self.root / "cache")}
        self.bus = subprocess.Popen([*self.prefix, "dbus-daemon", "--nofork", "--print-address=1",
                                     f"--config-file={self.root / 'bus.conf'}"],
                                    stdout=subprocess.PIPE, text=True, env=self._env())
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.stdout.readline().strip()
        self.keyring = subprocess.Popen([*self.prefix, "gnome-keyring-daemon", "--foreground", "--unlock",
                                         "--components=secrets"],
                                        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, env=self._env())
        self.keyring.stdin.write(b"pw")
        self.keyring.stdin.close()
        wait_for(self._owned, what="the keyring on the session bus")

    def _env(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env.update(self.env)
        return env

    def _owned(self):
        out = subprocess.run([*self.prefix, "dbus-send", "--session", "--print-reply",
                              "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"],
                             capture_output=True, text=True, env=self._env())
        return "boolean true" in out.stdout

    def store(self, subject, key, value):
        subprocess.run([*self.prefix, "secret-tool", "store", f"--label={SERVICE} {key}", "service", SERVICE,
                        "account", f"{subject}/{key}", "xdg:schema", SCHEMA],
                       input=value, text=True, check=True, env=self._env())

    def seed(self, subject, email, valid_for=86400):
        """A saved session of subject, as a sign-in leaves it, valid for valid_for seconds."""
        expiry = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=valid_for)
        claims = {"sub": subject, "email": email, "name": email.split("@")[0]}
        self.store(subject, "access_token", jwt(**claims))
        self.store(subject, "refresh_token", "rt-" + subject)
        self.store(subject, "id_token", jwt(**claims))
        self.store(subject, "token_expiry", expiry.strftime("%Y-%m-%dT%H:%M:%SZ"))

    def accounts(self):
        """The account attributes of the application's items, as secret-tool finds them."""
        out = subprocess.run([*self.prefix, "secret-tool", "search", "--all", "service", SERVICE],
                             capture_output=True, text=True, env=self._env())
        prefix = "attribute.account = "
        return {l[len(prefix):] for l in (out.stdout + out.stderr).splitlines()
                if l.startswith(prefix)}

    def subject_items(self, subject):
        return {a for a in self.accounts() if a.startswith(subject + "/")}

    def close(self):
        for p in (self.keyring, self.bus):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.bus.stdout.close()


def offline_endpoints(folder):
    """An --endpoints file that sends what the app asks of outside services at launch (the
    update feed) and when signed in (the console) to loopback's discard port, where nobody
    answers: a test never reaches the built-in origins."""
    path = pathlib.Path(folder) / "offline-endpoints.json"
    path.write_text(json.dumps({"controlplane": "http://127.0.0.1:9",
                                "downloads": "http://127.0.0.1:9"}))
    path.chmod(0o644)
    return str(path)


class App:
    """corvane --headless --dump-state: state lines with their clock, the answers to commands,
    and the log lines of standard error."""

    def __init__(self, args, env, popen=subprocess.Popen, program=APP):
        if "--endpoints" not in args:
            args = ["--endpoints", offline_endpoints(env["HOME"]), *args]
        self.proc = popen([str(program), "--headless", "--dump-state", *args], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1,
                          env=env)
        self.lock = threading.Lock()
        self.states = []
        self.answers = queue.Queue()
        self.errors = []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_errors, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith('{"t":'):
                out = json.loads(line)
                with self.lock:
                    self.states.append((out["t"], out["state"]))
            else:
                self.answers.put(line.rstrip("\n"))

    def _read_errors(self):
        for line in self.proc.stderr:
            with self.lock:
                self.errors.append(line.rstrip("\n"))

    def latest(self):
        with self.lock:
            return self.states[-1][1] if self.states else None

    def mark(self):
        with self.lock:
            return len(self.states)

    def since(self, mark):
        with self.lock:
            return [s for _, s in self.states[mark:]]

    def wait(self, pred, what, timeout=60):
        value = wait_until(lambda: (s := self.latest()) is not None and pred(s) and s, timeout)
        assert value, f"timed out waiting for {what}\nstate: {self.latest()}\n{self.tail()}"
        return value

    def cmd(self, line, timeout=60):
        """Sends one command and returns its answer line."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        try:
            return self.answers.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no answer to {line!r}\n{self.tail()}")

    def logged(self, text):
        with self.lock:
            return [l for l in self.errors if text in l]

    def wait_logged(self, text, timeout=60, count=1):
        ok = wait_until(lambda: len(self.logged(text)) >= count, timeout)
        assert ok, f"timed out waiting for {text!r} in the app's log\n{self.tail()}"
        return self.logged(text)

    def tail(self, n=40):
        with self.lock:
            return "\n".join(self.errors[-n:])

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                status = self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise AssertionError("corvane did not end with its input\n" + self.tail())
            assert status == 0, self.tail()


def app_env(keyring, extra=None):
    """The app's environment: no CORVANE_ settings of the caller's, the keyring's bus and
    folders, the browser shim first on PATH."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
    env["CORVANE_STUN_SERVERS"] = ""
    env["CORVANE_DEBUG"] = "1"
    env.update(keyring.env)
    # No system bus: nothing of the machine's is watched.
    env["DBUS_SYSTEM_BUS_ADDRESS"] = f"unix:path={keyring.root}/no-system-bus"
    env["PATH"] = f"{BROWSER_SHIM}:{env.get('PATH', '/usr/bin:/bin')}"
    env.update(extra or {})
    return env
