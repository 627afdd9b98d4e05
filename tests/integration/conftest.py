import os
import pathlib

import pytest

# No program a test starts knows a STUN server outside the test: an empty list means none
# (tests that want STUN name their own responders). Helpers that give a program a clean
# environment keep this one.
os.environ["CORVANE_STUN_SERVERS"] = ""

BIN = pathlib.Path(os.environ.get("CORVANE_BIN", pathlib.Path(__file__).resolve().parents[2] / "build" / "bin"))


@pytest.fixture
def bin_path():
    def path(name):
        p = BIN / name
        if not p.exists():
            pytest.fail(f"{p} is not built")
        return str(p)
    return path


@pytest.fixture(scope="session")
def _stale_namespaces_removed():
    import wgnet
    wgnet.remove_stale_namespaces()


@pytest.fixture
def no_leaks():
    """After the test (and every fixture it used) is done: none of our namespaces is left and
    none of the processes started through wgnet is alive."""
    import wgnet
    yield
    problems = wgnet.check_leaks()
    assert not problems, "left behind:\n" + "\n".join(problems)


@pytest.fixture
def lab(no_leaks, _stale_namespaces_removed, tmp_path):
    """Namespaces, links and processes for one test, all removed when it ends."""
    import wgnet
    if os.geteuid() != 0:
        pytest.fail("network namespaces need root")
    if not (wgnet.BIN / "wg_node").exists():
        pytest.fail(f"{wgnet.BIN / 'wg_node'} is not built")
    lab = wgnet.Lab(tmp_path)
    try:
        yield lab
    finally:
        lab.close()
