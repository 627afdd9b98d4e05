"""The daemon's command line, exit statuses, key generation, log lines and process services,
checked by running the real binary."""

import base64
import json
import os
import re
import subprocess
import time

import pytest

USAGE_HEAD = "Usage of "


def run(bin_path, *args, env=None, stdout=subprocess.PIPE):
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
    full_env["CORVANE_STUN_SERVERS"] = ""
    full_env.update(env or {})
    return subprocess.run([bin_path("corvane-sdwan"), *args], stdout=stdout,
                          stderr=subprocess.PIPE, env=full_env, timeout=20, text=True)


def test_version_is_exact(bin_path):
    r = run(bin_path, "-version")
    assert (r.returncode, r.stdout, r.stderr) == (0, "corvane-sdwan 0.3.6\n", "")


@pytest.mark.parametrize("args,status,stderr", [
    # version wins over everything after parsing
    (["-version", "-mode", "bogus", "-log-level", "trace"], 0, ""),
    (["-log-level", "trace"], 2, 'error: invalid -log-level "trace": use debug, info, warn or error\n'),
    # a bad log level is reported before a bad mode
    (["-log-level", "trace", "-mode", "Daemon"], 2,
     'error: invalid -log-level "trace": use debug, info, warn or error\n'),
    (["-mode", "Daemon"], 2, 'error: unknown -mode "Daemon": use daemon, direct, keygen or deregister\n'),
    (["-mode", "keygen", "-log-level", " WARN "], 0, ""),
])
def test_failure_table(bin_path, args, status, stderr):
    r = run(bin_path, *args)
    assert r.returncode == status
    assert r.stderr == stderr


@pytest.mark.parametrize("args,first", [
    (["-nope"], "flag provided but not defined: -nope"),
    (["-mode"], "flag needs an argument: -mode"),
    (["-version=maybe"], 'invalid boolean value "maybe" for -version: parse error'),
    # A word ends the flags; it is an error, never a daemon start with the rest ignored.
    (["foo", "-version"], 'unexpected argument "foo"'),
    (["-mode", "keygen", "positional", "-mode", "Daemon"], 'unexpected argument "positional"'),
    (["-version", "--", "x"], 'unexpected argument "x"'),
])
def test_parse_errors_print_message_and_usage(bin_path, args, first):
    r = run(bin_path, *args)
    assert (r.returncode, r.stdout) == (2, "")
    line, rest = r.stderr.split("\n", 1)
    assert line == first
    assert rest.startswith(USAGE_HEAD)


@pytest.mark.parametrize("flag", ["-h", "-help", "--help"])
def test_help_prints_usage_and_succeeds(bin_path, flag):
    r = run(bin_path, flag)
    assert r.returncode == 0
    assert r.stderr.startswith(USAGE_HEAD)
    assert "run mode: daemon | direct | keygen | deregister" in r.stderr
    assert '(default "daemon")' in r.stderr


def test_usage_shows_environment_defaults(bin_path):
    r = run(bin_path, "-h", env={"CORVANE_METRICS_ADDR": "127.0.0.1:9100"})
    assert '(default "127.0.0.1:9100")' in r.stderr


LINE = re.compile(r'^time=(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) level=(DEBUG|INFO|WARN|ERROR) '
                  r'msg=(\S+)((?: [^ =]+=(?:"(?:[^"\\]|\\.)*"|[^ "]*))*)$')
ATTR = re.compile(r' ([^ =]+)=("(?:[^"\\]|\\.)*"|[^ "]*)')


def parse_lines(stderr):
    events = []
    for line in stderr.splitlines():
        m = LINE.match(line)
        assert m, f"not a log line: {line!r}"
        attrs = {k: (json.loads(v) if v.startswith('"') else v) for k, v in ATTR.findall(m.group(4))}
        events.append((m.group(2), m.group(3), attrs, m.group(1)))
    return events


@pytest.mark.parametrize("mode", ["daemon", "direct"])
def test_connection_log_target_checked(bin_path, mode):
    # A bad networking setting (read after the target) ends daemon mode before it serves.
    ok = run(bin_path, "-mode", mode, "-connection-log", "stdout", "-tun", "bogus")
    assert "conn_log.config.invalid" not in ok.stderr
    assert ok.returncode == (2 if mode == "daemon" else 1), ok.stderr
    r = run(bin_path, "-mode", mode, env={"CORVANE_CONNECTION_LOG": "STDOUT"})
    assert r.returncode == 2
    events = parse_lines(r.stderr)
    assert events[-1][:3] == ("ERROR", "conn_log.config.invalid", {
        "err": 'connection log target "STDOUT" is not supported, use "stdout" or leave it empty'})


def test_log_lines_field_by_field(bin_path):
    before = time.time()
    r = run(bin_path, "-mode", "direct", "-connection-log", "bad value", env={
        "CORVANE_LABEL_Team": "core",
        "CORVANE_LABEL_Env": " prod ",
        "CORVANE_LABEL_corvane_x": "1",
        "CORVANE_LABEL_9": "x",
    })
    assert r.returncode == 2
    events = parse_lines(r.stderr)
    assert [(lvl, msg, attrs) for lvl, msg, attrs, _ in events] == [
        ("WARN", "managed.labels.rejected", {"name": "CORVANE_LABEL_9", "reason": "invalid_key"}),
        ("WARN", "managed.labels.rejected", {"name": "CORVANE_LABEL_corvane_x", "reason": "reserved_key"}),
        ("INFO", "managed.labels.applied", {"keys": "[env team]"}),
        ("ERROR", "conn_log.config.invalid",
         {"err": 'connection log target "bad value" is not supported, use "stdout" or leave it empty'}),
    ]
    # UTC times with milliseconds, close to now
    for *_, stamp in events:
        t = time.mktime(time.strptime(stamp[:19], "%Y-%m-%dT%H:%M:%S")) - time.timezone
        assert before - 2 <= t <= time.time() + 2
    # the label values never reach the log
    assert "core" not in r.stderr and "prod" not in r.stderr


def test_log_level_threshold(bin_path):
    r = run(bin_path, "-mode", "direct", "-log-level", "error", "-connection-log", "x",
            env={"CORVANE_LABEL_9": "x"})
    assert [e[1] for e in parse_lines(r.stderr)] == ["conn_log.config.invalid"]


def test_keygen_layout_and_fresh_pairs(bin_path, tmp_path):
    outputs = set()
    for _ in range(2):
        r = run(bin_path, "-mode", "keygen")
        assert r.returncode == 0 and r.stderr == ""
        m = re.fullmatch(r'\{\n  "privateKey": "([A-Za-z0-9+/]{43}=)",\n  "publicKey": "([A-Za-z0-9+/]{43}=)"\n\}\n',
                         r.stdout)
        assert m, r.stdout
        priv, pub = m.groups()
        assert priv != pub
        outputs.add(priv)
        # openssl derives the same public key from the printed private key
        der = bytes.fromhex("302e020100300506032b656e04220420") + base64.b64decode(priv)
        key = tmp_path / "x25519.der"
        key.write_bytes(der)
        derived = subprocess.run(["openssl", "pkey", "-inform", "DER", "-in", str(key), "-pubout",
                                  "-outform", "DER"], capture_output=True, check=True).stdout
        assert base64.b64encode(derived[-32:]).decode() == pub
    assert len(outputs) == 2


def test_keygen_write_failure(bin_path):
    with open("/dev/full", "w") as full:
        r = run(bin_path, "-mode", "keygen", stdout=full)
    assert r.returncode == 1
    assert re.fullmatch(r"corvane: couldn't write the key pair \(.+\)\.\n", r.stderr)


# Deregister and kubeconfig-write have their own tests (test_direct.py, test_kubeconfig.py).


def test_take_env_leaves_no_trace(bin_path):
    secret = "ck_live_0123456789abcdef"
    env = {"PATH": os.environ["PATH"], "CORVANE_AUTH_KEY": secret}
    r = subprocess.run([bin_path("runtime_probe"), "take-env", "CORVANE_AUTH_KEY"], env=env,
                       capture_output=True, text=True, timeout=10)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [f"value={secret}", "in_proc=0", "child=unset"]


def test_exit_with_parent(bin_path, tmp_path):
    out = tmp_path / "probe.out"
    log = tmp_path / "probe.log"
    pidfile = tmp_path / "probe.pid"
    # A short-lived parent starts the probe and exits once the probe says it watches its parent.
    subprocess.run(["/bin/sh", "-c",
                    f'"$0" parent-watch >{out} 2>{log} & echo $! > {pidfile}; '
                    f'while ! grep -q watching {out} 2>/dev/null; do sleep 0.05; done',
                    bin_path("runtime_probe")], check=True, timeout=120)
    pid = int(pidfile.read_text())
    gone = False
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            if state in ("Z", "X"):
                gone = True
                break
        except FileNotFoundError:
            gone = True
            break
        time.sleep(0.05)
    if not gone:
        os.kill(pid, 9)
    assert gone, "probe outlived its parent"
    events = parse_lines(log.read_text())
    assert events[0][:3] == ("WARN", "daemon.parent.stopped", {"action": "shutdown"})
