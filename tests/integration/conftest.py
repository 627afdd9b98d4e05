import os
import pathlib

import pytest

BIN = pathlib.Path(os.environ.get("CORVANE_BIN", pathlib.Path(__file__).resolve().parents[2] / "build" / "bin"))


@pytest.fixture
def bin_path():
    def path(name):
        p = BIN / name
        if not p.exists():
            pytest.fail(f"{p} is not built")
        return str(p)
    return path
