"""pyhelp's binder through its test-only module `_zk_binding` (`make kernels` builds it beside the
kernels; ZK_KERNELS_PATH names the folder, as for tests/native)."""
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
def zb():
    try:
        return importlib.import_module("_zk_binding")
    except ImportError as exc:
        pytest.fail(f"test module _zk_binding not found in {_PATH} (run `make kernels`): {exc}", pytrace=False)
