"""The kernels of src/native through their test-only bindings (`make kernels`).

`make test` and `make devtest` build the module and name its folder in ZK_KERNELS_PATH; without
that variable the default build folder is tried. A missing module fails these tests: a skip
would hide kernels that were never tested.
"""
import importlib
import os
import pathlib
import sys

import pytest

_DEFAULT = pathlib.Path(__file__).resolve().parents[2] / "build" / "kernels"
_PATH = os.environ.get("ZK_KERNELS_PATH") or str(_DEFAULT)
if _PATH not in sys.path:
    sys.path.insert(0, _PATH)


@pytest.fixture(scope="session")
def zk():
    try:
        return importlib.import_module("_zk_kernels")
    except ImportError as exc:
        pytest.fail(f"kernel test module _zk_kernels not found in {_PATH} (run `make kernels`): {exc}",
                    pytrace=False)
