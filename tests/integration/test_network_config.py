"""Networking settings resolved from flags, environment, the network-config file and defaults,
checked against the real binary: daemon mode either gets past the settings (and stops at the
not-yet-available daemon, status 1) or refuses them with "network_config.invalid" and status 2.
The resolved values and their sources come from runtime_probe, which runs the same resolution
and prints it, since the daemon reports sources only through its local API."""

import json
import os
import re
import subprocess

import pytest

PREFIX = "daemon: invalid networking config: "
EVENT = re.compile(r'^time=\S+ level=ERROR msg=network_config\.invalid err=(".*")$')

SETTINGS = ["tun", "http-proxy", "socks5-proxy", "proxy-allow-remote", "proxy-direct"]
ENV = {"tun": "CORVANE_TUN", "http-proxy": "CORVANE_HTTP_PROXY",
       "socks5-proxy": "CORVANE_SOCKS5_PROXY", "proxy-allow-remote": "CORVANE_PROXY_ALLOW_REMOTE",
       "proxy-direct": "CORVANE_PROXY_DIRECT"}
DEFAULTS = {"tun": "on", "http-proxy": "", "socks5-proxy": "", "proxy-allow-remote": "off",
            "proxy-direct": "off"}


def clean_env(extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
    env["CORVANE_STUN_SERVERS"] = ""
    env.update(extra)
    return env


def invalid_event(stderr):
    lines = stderr.splitlines()
    assert lines, "nothing on standard error"
    m = EVENT.match(lines[-1])
    assert m, f"not the invalid-settings event: {lines[-1]!r}"
    return json.loads(m.group(1))


def check(bin_path, tmp_path, flags, env, file_text, want):
    """want: {setting: (value, source)} for the settings that differ from the defaults, plus
    optionally "proxy-auth"; or an error message."""
    path = tmp_path / "network-config.json"
    if file_text is not None:
        path.write_text(file_text)
    args = ["-network-config", str(path), *flags]
    probe = subprocess.run([bin_path("runtime_probe"), "network-config", *args],
                           capture_output=True, text=True, env=clean_env(env), timeout=20)
    if isinstance(want, str):
        # Valid settings start the daemon (test_daemon.py runs it); invalid ones end it here.
        daemon = subprocess.run([bin_path("corvane-sdwan"), "-mode", "daemon", *args],
                                capture_output=True, text=True, env=clean_env(env), timeout=20)
        assert daemon.returncode == 2, daemon.stderr
        assert invalid_event(daemon.stderr) == want
        assert probe.returncode == 2 and invalid_event(probe.stderr) == want
        return
    assert probe.returncode == 0, probe.stderr
    got = json.loads(probe.stdout)
    expected_values = dict(DEFAULTS)
    expected_sources = {k: "default" for k in [*SETTINGS, "proxy-auth"]}
    for name, (value, source) in want.items():
        if name != "proxy-auth":
            expected_values[name] = value
        expected_sources[name] = source
    assert {k: got["config"][k] for k in SETTINGS} == expected_values
    assert got["sources"] == expected_sources
    assert got["config"]["proxy-auth"] == (expected_sources["proxy-auth"] == "env")
    assert got["config"]["userspace"] == (expected_values["tun"] == "off")
    assert got["auth_left_in_env"] is False


ALL_FILE = json.dumps({"tun": "on", "http-proxy": "127.0.0.3:3", "socks5-proxy": "127.0.0.3:33",
                       "proxy-allow-remote": "off", "proxy-direct": "off"})
ALL_ENV = {"CORVANE_TUN": "off", "CORVANE_HTTP_PROXY": "127.0.0.2:2",
           "CORVANE_SOCKS5_PROXY": "127.0.0.2:22", "CORVANE_PROXY_ALLOW_REMOTE": "on",
           "CORVANE_PROXY_DIRECT": "on"}

RESOLUTION = [
    ("nothing set", [], {}, None, {}),
    ("every setting from a flag",
     ["-tun", "OFF", "-http-proxy", "127.0.0.1:1", "-socks5-proxy=[::1]:11",
      "-proxy-allow-remote", " on", "-proxy-direct", "On"], ALL_ENV, ALL_FILE,
     {"tun": ("off", "flag"), "http-proxy": ("127.0.0.1:1", "flag"),
      "socks5-proxy": ("[::1]:11", "flag"), "proxy-allow-remote": ("on", "flag"),
      "proxy-direct": ("on", "flag")}),
    ("every setting from the environment", [], ALL_ENV, ALL_FILE,
     {"tun": ("off", "env"), "http-proxy": ("127.0.0.2:2", "env"),
      "socks5-proxy": ("127.0.0.2:22", "env"), "proxy-allow-remote": ("on", "env"),
      "proxy-direct": ("on", "env")}),
    ("every setting from the file", [], {},
     json.dumps({"tun": "Off ", "http-proxy": "localhost:4", "socks5-proxy": "127.0.0.4:44",
                 "proxy-allow-remote": "ON", "proxy-direct": "on"}),
     {"tun": ("off", "file"), "http-proxy": ("localhost:4", "file"),
      "socks5-proxy": ("127.0.0.4:44", "file"), "proxy-allow-remote": ("on", "file"),
      "proxy-direct": ("on", "file")}),
    ("explicitly empty flags win over environment and file",
     ["-http-proxy=", "-socks5-proxy", ""], ALL_ENV, ALL_FILE,
     {"tun": ("off", "env"), "http-proxy": ("", "flag"), "socks5-proxy": ("", "flag"),
      "proxy-allow-remote": ("on", "env"), "proxy-direct": ("on", "env")}),
    ("empty variables count as unset",
     [], {v: "" for v in ENV.values()}, ALL_FILE,
     {"tun": ("on", "file"), "http-proxy": ("127.0.0.3:3", "file"),
      "socks5-proxy": ("127.0.0.3:33", "file"), "proxy-allow-remote": ("off", "file"),
      "proxy-direct": ("off", "file")}),
    ("one layer each", ["-tun", "off"], {"CORVANE_HTTP_PROXY": "127.0.0.1:8080"},
     json.dumps({"socks5-proxy": "127.0.0.1:1080", "tun": "on"}),
     {"tun": ("off", "flag"), "http-proxy": ("127.0.0.1:8080", "env"),
      "socks5-proxy": ("127.0.0.1:1080", "file")}),
    ("empty, null and missing file members fall to the defaults", [], {},
     '{"tun": "", "http-proxy": null, "Unknown": 5}', {}),
    ("member names in any case, the last one counts", [], {},
     '{"TUN": "on", "Tun": "off"}', {"tun": ("off", "file")}),
    ("credentials from the environment", [], {"CORVANE_PROXY_AUTH": "u:p:w"}, None,
     {"proxy-auth": ("", "env")}),
    ("an open proxy with credentials is accepted",
     ["-socks5-proxy", "0.0.0.0:1080", "-proxy-allow-remote", "on", "-proxy-direct", "on"],
     {"CORVANE_PROXY_AUTH": "u:p"}, None,
     {"socks5-proxy": ("0.0.0.0:1080", "flag"), "proxy-allow-remote": ("on", "flag"),
      "proxy-direct": ("on", "flag"), "proxy-auth": ("", "env")}),
]


@pytest.mark.parametrize("what,flags,env,file_text,want", RESOLUTION, ids=[r[0] for r in RESOLUTION])
def test_resolution(bin_path, tmp_path, what, flags, env, file_text, want):
    check(bin_path, tmp_path, flags, env, file_text, want)


BEYOND = ("listens beyond this host; set proxy-allow-remote=on to accept that "
          "(and CORVANE_PROXY_AUTH if proxy-direct is on)")
INVALID = [
    ("tun", ["-tun", "maybe"], {}, None, PREFIX + 'tun must be on or off, got "maybe"'),
    ("empty tun flag", ["-tun="], {"CORVANE_TUN": "off"}, None,
     PREFIX + 'tun must be on or off, got ""'),
    ("proxy-allow-remote", [], {"CORVANE_PROXY_ALLOW_REMOTE": "yes"}, None,
     PREFIX + 'proxy-allow-remote must be on or off, got "yes"'),
    ("proxy-direct", [], {}, '{"proxy-direct": "1"}',
     PREFIX + 'proxy-direct must be on or off, got "1"'),
    ("no port", ["-http-proxy", "127.0.0.1"], {}, None,
     PREFIX + 'http-proxy: want host:port, got "127.0.0.1"'),
    ("port 0", ["-socks5-proxy", "127.0.0.1:0"], {}, None,
     PREFIX + 'socks5-proxy: bad port in "127.0.0.1:0"'),
    ("host name", [], {"CORVANE_SOCKS5_PROXY": "proxy.lan:1080"}, None,
     PREFIX + 'socks5-proxy: host in "proxy.lan:1080" must be an IP literal'),
    ("beyond this host", ["-http-proxy", "192.168.1.5:8080"], {}, None,
     PREFIX + 'http-proxy "192.168.1.5:8080" ' + BEYOND),
    ("all interfaces", [], {}, '{"socks5-proxy": ":1080"}',
     PREFIX + 'socks5-proxy ":1080" ' + BEYOND),
    ("open proxy",
     ["-socks5-proxy", "0.0.0.0:1080", "-proxy-allow-remote", "on", "-proxy-direct", "on"], {},
     None, PREFIX + "proxy-direct=on with a proxy listening beyond this host makes an open "
     "proxy; set CORVANE_PROXY_AUTH=user:password or CORVANE_PROXY_AUTH_FILE"),
    ("credentials without a password", [], {"CORVANE_PROXY_AUTH": "user:"}, None,
     PREFIX + "CORVANE_PROXY_AUTH must be user:password with no whitespace"),
    ("credentials with white space", [], {"CORVANE_PROXY_AUTH": "us er:pw"}, None,
     PREFIX + "CORVANE_PROXY_AUTH must be user:password with no whitespace"),
    ("file not JSON", [], {}, '{"tun": "on"', "{path}: json: unexpected end of JSON input at offset 12"),
    ("file member not a string", [], {}, '{"http-proxy": 8080}',
     '{path}: field "http-proxy": want string, got number'),
]


@pytest.mark.parametrize("what,flags,env,file_text,want", INVALID, ids=[r[0] for r in INVALID])
def test_invalid_settings_exit_2(bin_path, tmp_path, what, flags, env, file_text, want):
    check(bin_path, tmp_path, flags, env, file_text,
          want.replace("{path}", str(tmp_path / "network-config.json")))


def test_unreadable_file_exits_2(bin_path, tmp_path):
    (tmp_path / "network-config.json").mkdir()
    check(bin_path, tmp_path, [], {}, None,
          f"read {tmp_path / 'network-config.json'}: Is a directory")


def credential_cases(tmp_path):
    d = tmp_path / "creds"
    d.mkdir()
    ok = d / "ok"
    ok.write_text("\n alice:pw \n")
    ok.chmod(0o600)
    shared = d / "shared"
    shared.write_text("alice:pw")
    shared.chmod(0o604)
    group = d / "group"
    group.write_text("alice:pw")
    group.chmod(0o640)
    big = d / "big"
    big.write_bytes(b"a:" + b"b" * 65535)
    big.chmod(0o600)
    empty = d / "empty"
    empty.write_text(" \n")
    empty.chmod(0o600)
    sub = d / "subdir"
    sub.mkdir(mode=0o700)
    pre = PREFIX + "CORVANE_PROXY_AUTH_FILE: "
    return [
        (ok, {}, None),
        (shared, {}, pre + f"{shared} must not be readable by group or others (chmod 600)"),
        (group, {}, pre + f"{group} must not be readable by group or others (chmod 600)"),
        (big, {}, pre + f"{big} is too large"),
        (empty, {}, pre + f"{empty} is empty"),
        (sub, {}, pre + f"{sub} must be a regular file"),
        (d / "missing", {}, pre + f"open {d / 'missing'}: No such file or directory"),
        (ok, {"CORVANE_PROXY_AUTH": "a:b"},
         PREFIX + "set CORVANE_PROXY_AUTH or CORVANE_PROXY_AUTH_FILE, not both"),
    ]


def test_credential_file_checks(bin_path, tmp_path):
    for path, extra, want in credential_cases(tmp_path):
        env = {"CORVANE_PROXY_AUTH_FILE": str(path), **extra}
        check(bin_path, tmp_path, [], env, None, want if want else {"proxy-auth": ("", "env")})


def test_exactly_at_the_size_limit_is_accepted(bin_path, tmp_path):
    f = tmp_path / "limit"
    f.write_bytes(b"a:" + b"b" * 65534)
    f.chmod(0o600)
    check(bin_path, tmp_path, [], {"CORVANE_PROXY_AUTH_FILE": str(f)}, None,
          {"proxy-auth": ("", "env")})


def test_credentials_checked_before_the_file(bin_path, tmp_path):
    # A broken file is not read when the credentials are already refused.
    check(bin_path, tmp_path, [], {"CORVANE_PROXY_AUTH": "nocolon"}, "not json",
          PREFIX + "CORVANE_PROXY_AUTH must be user:password with no whitespace")


def test_connection_log_checked_before_settings(bin_path, tmp_path):
    r = subprocess.run([bin_path("corvane-sdwan"), "-connection-log", "x", "-tun", "bad",
                        "-network-config", str(tmp_path / "none.json")],
                       capture_output=True, text=True, env=clean_env({}), timeout=20)
    assert r.returncode == 2
    assert "msg=conn_log.config.invalid" in r.stderr
    assert "network_config.invalid" not in r.stderr
