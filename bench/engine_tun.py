"""The goal the user-space stack's figures are measured against: the tunnel engine on a kernel
TUN of its own (engine_node in two namespaces joined by a veth, one TCP stream each way with
iperf3), as bench/handover-throughput measures it. Shared by the benchmark scripts beside it,
which run it in the same invocation as their own figures."""

import os
import pathlib
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "integration"))


class Pair:
    """The two engines, up until close(): upload(seconds) and download(seconds) each run one
    TCP stream and give (bits received, seconds), so that a caller can take its own figures and
    the engine's in turn."""

    def __init__(self, build):
        os.environ["CORVANE_BIN"] = str(pathlib.Path(build) / "bin")
        import wgnet  # noqa: E402 (reads CORVANE_BIN)
        from test_tunnel_engine import EngineNode, engine_config, peer  # noqa: E402

        self._work = tempfile.TemporaryDirectory()
        self._lab = lab = wgnet.Lab(self._work.name)
        try:
            self._a, b = lab.netns("a"), lab.netns("b")
            lab.link(self._a, "10.99.0.1/24", b, "10.99.0.2/24")
            ka, kb = wgnet.keypair(), wgnet.keypair()
            node_b = EngineNode(lab, b, engine_config(kb[0], "100.64.0.2/10", [
                peer("a", ka[1], "100.64.0.1", ["100.64.0.1/32"], "10.99.0.1:51820")]), "engine")
            node_b.wait_event("state connected")
            lab.iperf_server(b)
            own = EngineNode(lab, self._a, engine_config(ka[0], "100.64.0.1/10", [
                peer("b", kb[1], "100.64.0.2", ["100.64.0.2/32"], "10.99.0.2:51820")]), "own")
            own.wait_event("state connected")
            assert lab.ping(self._a, "100.64.0.2", timeout=30), own.tail()
        except BaseException:
            self.close()
            raise

    def _tcp(self, seconds, *extra):
        r = self._lab.iperf(self._a, "100.64.0.2", *extra, seconds=seconds)["end"]["sum_received"]
        return r["bytes"] * 8, r["seconds"]

    def upload(self, seconds):
        return self._tcp(seconds)

    def download(self, seconds):
        return self._tcp(seconds, "-R")

    def close(self):
        self._lab.close()
        self._work.cleanup()


def throughput(build, seconds):
    """(upload, download) in Mbit/s: one TCP stream each way between two engines on TUNs."""
    pair = Pair(build)
    try:
        (up, up_s), (down, down_s) = pair.upload(seconds), pair.download(seconds)
        return up / up_s / 1e6, down / down_s / 1e6
    finally:
        pair.close()


def measure(build, seconds):
    """throughput(), or (None, None) with the reason on stderr: the caller's own figures
    still count when the engine cannot run."""
    try:
        return throughput(build, seconds)
    except Exception as e:
        print(f"engine run failed: {e}", file=sys.stderr)
        return None, None
