"""A proxy whose process may start no thread more keeps serving.

stack_probe's proxy mode runs the HTTP proxy as an unprivileged user in a network namespace of
its own; its thread limit (RLIMIT_NPROC) is then lowered to the threads it has. Tunnels opened
before keep carrying bytes; tunnels asked for after are refused with an answer and a log line
(a dial needs a thread for its duration); and the proxy goes on accepting and answering, for
far more connections than the threads it may have.
"""

import os
import select
import subprocess

import pytest

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root for namespaces and setuid")

UID = 61234  # no account: nothing else on the machine counts against its limit
PROXY, ECHO_PORT = "127.0.0.1:18090", 9200

ECHO = r"""
import selectors, socket, sys
sel = selectors.DefaultSelector()
l = socket.socket()
l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind(("127.0.0.1", int(sys.argv[1])))
l.listen(128)
sel.register(l, selectors.EVENT_READ)
print("ready", flush=True)
while True:
    for key, _ in sel.select():
        s = key.fileobj
        if s is l:
            c, _ = l.accept()
            sel.register(c, selectors.EVENT_READ)
            continue
        data = s.recv(65536)
        if not data:
            sel.unregister(s)
            s.close()
        else:
            s.sendall(data)
"""

# Commands on standard input: "open N" asks for N tunnels one after another and keeps those
# granted ("opened <granted> <refused> <first refusal's status line>"); "check" sends a byte
# through every kept tunnel ("check <echoed> <kept>").
CLIENT = r"""
import socket, sys
proxy_host, proxy_port = sys.argv[1].rsplit(":", 1)
target = sys.argv[2]
kept = []
for line in sys.stdin:
    words = line.split()
    if words[0] == "open":
        granted, refused, first = 0, 0, "-"
        for _ in range(int(words[1])):
            s = socket.create_connection((proxy_host, int(proxy_port)), timeout=20)
            s.sendall(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = s.recv(4096)
                if not chunk:
                    break
                head += chunk
            if head.startswith(b"HTTP/1.1 200"):
                granted += 1
                kept.append(s)
            else:
                refused += 1
                if first == "-":
                    first = head.split(b"\r\n")[0].decode()
                s.close()
        print(f"opened {granted} {refused} {first}", flush=True)
    elif words[0] == "check":
        echoed = 0
        for s in kept:
            try:
                s.sendall(b"x")
                echoed += s.recv(1) == b"x"
            except OSError:
                pass
        print(f"check {echoed} {len(kept)}", flush=True)
"""


def readline(proc, timeout=60):
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    assert ready, "no answer"
    return proc.stdout.readline().strip()


def say(proc, line, timeout=60):
    proc.stdin.write(line + "\n")
    proc.stdin.flush()
    return readline(proc, timeout)


@pytest.fixture
def netns():
    name = f"cvtl{os.getpid() % 100000}"
    subprocess.run(["ip", "netns", "add", name], check=True)
    subprocess.run(["ip", "-n", name, "link", "set", "lo", "up"], check=True)
    procs = []
    yield name, procs
    for p in procs:
        if p.poll() is None:
            p.kill()
        p.wait()
    subprocess.run(["ip", "netns", "del", name], check=False)


def spawn(netns, *args, **kw):
    name, procs = netns
    p = subprocess.Popen(["ip", "netns", "exec", name, *args], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, text=True, bufsize=1, **kw)
    procs.append(p)
    return p


def test_new_tunnels_are_refused_and_old_ones_served_at_the_thread_limit(netns, bin_path, tmp_path):
    echo = spawn(netns, "/usr/bin/python3", "-c", ECHO, str(ECHO_PORT))
    assert readline(echo, 10) == "ready"
    log_path = tmp_path / "probe.log"
    with open(log_path, "w") as log:
        probe = spawn(netns, bin_path("stack_probe"), "proxy", "--http-proxy", PROXY,
                      "--uid", str(UID), stderr=log)
    assert readline(probe, 10) == "ready"
    client = spawn(netns, "/usr/bin/python3", "-c", CLIENT, PROXY, f"127.0.0.1:{ECHO_PORT}")

    assert say(client, "open 20") == "opened 20 0 -"
    limit = int(say(probe, "limit").split()[1])
    assert say(client, "check") == "check 20 20"

    words = say(client, f"open {limit + 20}").split(maxsplit=3)
    assert words[1] == "0", words
    assert words[2] == str(limit + 20), words
    assert words[3].startswith("HTTP/1.1 502"), words
    # Every tunnel opened before still carries bytes both ways; no thread was started.
    assert say(client, "check") == "check 20 20"
    assert int(say(probe, "threads").split()[1]) <= limit
    refusals = [l for l in log_path.read_text().splitlines() if "msg=proxy.dial.refused" in l]
    assert len(refusals) == limit + 20
    assert "Resource temporarily unavailable" in refusals[0]
