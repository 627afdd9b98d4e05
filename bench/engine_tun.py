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


def throughput(build, seconds):
    """(upload, download) in Mbit/s: one TCP stream each way between two engines on TUNs."""
    os.environ["CORVANE_BIN"] = str(pathlib.Path(build) / "bin")
    import wgnet  # noqa: E402 (reads CORVANE_BIN)
    from test_tunnel_engine import EngineNode, engine_config, peer  # noqa: E402

    def tcp(lab, ns, addr, *extra):
        report = lab.iperf(ns, addr, *extra, seconds=seconds)
        return report["end"]["sum_received"]["bits_per_second"] / 1e6

    with tempfile.TemporaryDirectory() as work:
        lab = wgnet.Lab(work)
        try:
            a, b = lab.netns("a"), lab.netns("b")
            lab.link(a, "10.99.0.1/24", b, "10.99.0.2/24")
            ka, kb = wgnet.keypair(), wgnet.keypair()
            node_b = EngineNode(lab, b, engine_config(kb[0], "100.64.0.2/10", [
                peer("a", ka[1], "100.64.0.1", ["100.64.0.1/32"], "10.99.0.1:51820")]), "engine")
            node_b.wait_event("state connected")
            lab.iperf_server(b)
            own = EngineNode(lab, a, engine_config(ka[0], "100.64.0.1/10", [
                peer("b", kb[1], "100.64.0.2", ["100.64.0.2/32"], "10.99.0.2:51820")]), "own")
            own.wait_event("state connected")
            assert lab.ping(a, "100.64.0.2", timeout=30), own.tail()
            return tcp(lab, a, "100.64.0.2"), tcp(lab, a, "100.64.0.2", "-R")
        finally:
            lab.close()


def measure(build, seconds):
    """throughput(), or (None, None) with the reason on stderr: the caller's own figures
    still count when the engine cannot run."""
    try:
        return throughput(build, seconds)
    except Exception as e:
        print(f"engine run failed: {e}", file=sys.stderr)
        return None, None
