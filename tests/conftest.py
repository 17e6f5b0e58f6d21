"""Fixtures shared by the whole suite: one local SparkSession for every Spark test."""
import importlib
import importlib.util
import os
import pathlib
import sys

import pytest


def _load_reference():
    """The plain formulations the tests judge the modules by, as the package `reference`, loaded
    from its folder: tests/ stays off the module path, where its folders would join the namespace
    packages they test."""
    if "reference" in sys.modules:
        return
    found = importlib.util.spec_from_file_location("reference", pathlib.Path(__file__).resolve().parent / "reference" / "__init__.py")
    sys.modules["reference"] = module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)


_load_reference()


def pytest_collection_modifyitems(items):
    """Every test that reaches the SparkSession, directly or through a fixture, is marked `spark`,
    so `-m "not spark"` runs the rest without Java."""
    for item in items:
        if "spark" in getattr(item, "fixturenames", ()):
            item.add_marker(pytest.mark.spark)


@pytest.fixture(scope="session")
def spark():
    """One local SparkSession (two cores) for the whole run.

    Spark's Python workers must import the same modules as the tests: they run this interpreter
    and see this process's module path.
    """
    os.environ["PYSPARK_PYTHON"] = sys.executable
    os.environ["PYSPARK_DRIVER_PYTHON"] = sys.executable
    os.environ["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    from pyspark.sql import SparkSession

    session = (
        SparkSession.builder.master("local[2]")
        .appName("zarn-drift-tests")
        .config("spark.ui.enabled", "false")
        .config("spark.sql.shuffle.partitions", "4")
        .config("spark.default.parallelism", "4")
        .config("spark.driver.memory", "1g")
        .config("spark.sql.session.timeZone", "UTC")
        .getOrCreate()
    )
    session.sparkContext.setLogLevel("ERROR")
    yield session
    session.stop()


# The test-only modules built by `make kernels` (never installed): `_zk_kernels` binds the kernels
# of src/native, `_zk_binding` exercises pyhelp's binder. `make test` and `make devtest` name their
# folder in ZK_KERNELS_PATH; without it the default build folder is tried. A missing module fails
# the tests that need it: a skip would hide code that was never tested.
_KERNELS_PATH = os.environ.get("ZK_KERNELS_PATH") or str(pathlib.Path(__file__).resolve().parent.parent / "build" / "kernels")


def _test_module(name):
    if _KERNELS_PATH not in sys.path:
        sys.path.insert(0, _KERNELS_PATH)
    try:
        return importlib.import_module(name)
    except ImportError as exc:
        pytest.fail(f"test module {name} not found in {_KERNELS_PATH} (run `make kernels`): {exc}", pytrace=False)


@pytest.fixture(scope="session")
def zk():
    return _test_module("_zk_kernels")


@pytest.fixture(scope="session")
def zb():
    return _test_module("_zk_binding")
