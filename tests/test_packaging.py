"""What is packaged: the declarations in the pyproject files agree with the pins of both tested
stacks (constraints.txt, constraints-current.txt), and every module imports from the build or install under test with its types."""
import ctypes
import importlib
import os
import pathlib
import re
import subprocess
import sys
import tomllib

import pytest
from packaging.specifiers import SpecifierSet

ROOT = pathlib.Path(__file__).resolve().parent.parent


def _name(requirement):
    return re.sub(r"[-_.]+", "-", re.match(r"[A-Za-z0-9._-]+", requirement).group()).lower()


STACKS = ["constraints.txt", "constraints-current.txt"]


def _pins(stack):
    pins = {}
    for line in (ROOT / stack).read_text().splitlines():
        line = line.split("#")[0].strip()
        if line:
            name, version = line.split("==")
            pins[_name(name)] = version
    return pins


def _load(path):
    with open(path, "rb") as f:
        return tomllib.load(f)


@pytest.mark.parametrize("stack", STACKS)
def test_every_declared_requirement_is_pinned(stack):
    lib, host = _load(ROOT / "pyproject.toml"), _load(ROOT / "host" / "pyproject.toml")
    declared = (lib["build-system"]["requires"] + lib["project"]["dependencies"]
                + [r for extra in lib["project"]["optional-dependencies"].values() for r in extra]
                + host["build-system"]["requires"] + host["project"]["dependencies"])
    unpinned = sorted({_name(r) for r in declared} - set(_pins(stack)) - {_name(host["project"]["name"])})
    assert not unpinned, f"declared in pyproject.toml, not pinned in {stack}: {unpinned}"


@pytest.mark.parametrize("stack", STACKS)
def test_pandas_stubs_follow_the_pinned_pandas(stack):
    # The stubs describe one pandas line: a type check against another one reports false errors.
    pins = _pins(stack)
    assert pins["pandas-stubs"].split(".")[:2] == pins["pandas"].split(".")[:2], stack


@pytest.mark.parametrize("stack", STACKS)
def test_isolated_build_uses_the_pinned_build_tools(stack):
    pins = _pins(stack)
    for requirement in _load(ROOT / "pyproject.toml")["build-system"]["requires"]:
        assert requirement == f"{_name(requirement)}=={pins[_name(requirement)]}", requirement


SRC = ROOT / "src"
HOST = ROOT / "host"


def _modules():
    """The import paths of the extension modules, found as CMakeLists.txt finds them: every .cpp
    under src/service and src/zarn_kelpo_utils that is not a part of a module beside it."""
    found = []
    for top in ("service", "zarn_kelpo_utils"):
        for source in (SRC / top).rglob("*.cpp"):
            if source.parent.with_suffix(".cpp").exists():
                continue
            found.append(".".join(source.relative_to(SRC).with_suffix("").parts))
    return sorted(found)


MODULES = _modules()
HOST_MODULES = sorted(".".join(p.relative_to(HOST).with_suffix("").parts) for p in HOST.glob("[sz]*/**/*.py"))


def test_all_modules_are_found():
    assert len(MODULES) == 23, MODULES


@pytest.mark.parametrize("name", MODULES + HOST_MODULES)
def test_module_comes_from_the_tested_place_with_its_types(name):
    """Each module imports from the build or install under test (the installed packages when
    ZK_INSTALLED_SITE names them: never the source tree), and its folder carries py.typed."""
    origin = pathlib.Path(importlib.import_module(name).__file__).resolve()
    installed = os.environ.get("ZK_INSTALLED_SITE")
    if installed:
        assert origin.is_relative_to(pathlib.Path(installed).resolve()), origin
    assert not origin.is_relative_to(SRC), origin
    assert (origin.parent / "py.typed").is_file(), f"no py.typed beside {origin}"
    if name in MODULES:
        assert origin.with_name(name.rpartition(".")[2] + ".pyi").is_file(), f"no stub beside {origin}"


class _DlInfo(ctypes.Structure):
    _fields_ = [("fname", ctypes.c_char_p), ("fbase", ctypes.c_void_p), ("sname", ctypes.c_char_p),
                ("saddr", ctypes.c_void_p)]


def _exported_by(path, symbol):
    """Whether the shared object at `path` exports `symbol` itself: a lookup through its handle
    searches the libraries it depends on too, so the file that holds what it finds is asked."""
    try:
        found = ctypes.cast(getattr(ctypes.CDLL(str(path)), symbol), ctypes.c_void_p)
    except AttributeError:
        return False
    info = _DlInfo()
    assert ctypes.CDLL(None).dladdr(found, ctypes.byref(info))
    return pathlib.Path(os.fsdecode(info.fname)).resolve() == pathlib.Path(path).resolve()


@pytest.mark.parametrize("name", MODULES)
def test_module_exports_its_init_and_not_the_assertion_handler(name):
    # Each module carries its own handler of the standard library's checks, hidden: exported, it
    # would answer for every library loaded after the module.
    path = importlib.import_module(name).__file__
    assert _exported_by(path, f"PyInit_{name.rpartition('.')[2]}")
    assert not _exported_by(path, "_ZSt21__glibcxx_assert_failPKciS0_S0_")


def _installed_site():
    site = os.environ.get("ZK_INSTALLED_SITE")
    return pathlib.Path(site).resolve() if site else None


def test_library_requires_the_host_layer_it_was_built_with():
    """The library's requirement on zarn-host names the exact version built beside it: a bare name
    would let pip take any distribution of that name from an index. When the wheels are installed,
    their metadata says so too."""
    lib, host = _load(ROOT / "pyproject.toml"), _load(ROOT / "host" / "pyproject.toml")
    host_name = _name(host["project"]["name"])
    pins = [r for r in lib["project"]["dependencies"] if _name(r) == host_name]
    assert lib["project"]["version"] == host["project"]["version"]
    assert pins == [f"{host['project']['name']}=={host['project']['version']}"]
    if _installed_site():
        from importlib import metadata

        assert metadata.version("zarn-drift") == metadata.version("zarn-host") == host["project"]["version"]
        required = [r.replace(" ", "") for r in metadata.requires("zarn-drift") if _name(r) == host_name]
        assert required == [f"zarn-host=={host['project']['version']}"], metadata.requires("zarn-drift")


def _shared_typed_folders():
    """Package folders that hold modules of both distributions, as dotted names."""
    lib = {p.parent.relative_to(SRC) for p in SRC.rglob("py.typed")}
    host = {p.parent.relative_to(HOST) for p in HOST.glob("[sz]*/**/py.typed")}
    return sorted(".".join(folder.parts) for folder in lib & host)


def test_each_typing_marker_has_one_owner():
    """A py.typed that both wheels shipped would be removed with either of them, taking typing from
    the other: in a shared folder the library's wheel ships it and the host wheel leaves it out."""
    shared = _shared_typed_folders()
    assert shared, "no folder holds modules of both distributions"
    excluded = _load(HOST / "pyproject.toml")["tool"]["setuptools"].get("exclude-package-data", {})
    assert sorted(p for p, files in excluded.items() if "py.typed" in files) == shared
    site = _installed_site()
    if site:
        from importlib import metadata

        def shipped(dist):
            return {str(f) for f in metadata.files(dist) if ".dist-info" not in str(f)}

        lib, host = shipped("zarn-drift"), shipped("zarn-host")
        assert not lib & host, sorted(lib & host)
        for package in shared:
            marker = pathlib.Path(*package.split(".")) / "py.typed"
            assert str(marker) in lib and (site / marker).is_file(), marker


# (version, free-threaded): what a fake interpreter tells CMake about itself.
PYTHONS = [("3.10", False), ("3.11", False), ("3.12", False), ("3.13", False), ("3.13", True), ("3.14", False)]


@pytest.mark.parametrize("version, free_threaded", PYTHONS)
def test_build_and_install_accept_the_same_pythons(tmp_path, version, free_threaded):
    """CMake refuses, when it configures, any interpreter that requires-python refuses, and a
    free-threaded one, with one line that names the supported versions; it lets the others pass
    on to its other checks."""
    pytest.importorskip("cmake")
    accepted = SpecifierSet(_load(ROOT / "pyproject.toml")["project"]["requires-python"]).contains(f"{version}.0")
    fake = tmp_path / "python"
    fake.write_text(f"#!/bin/sh\necho '{version} {int(free_threaded)}'\n")
    fake.chmod(0o755)
    run = subprocess.run([sys.executable, "-m", "cmake", "-S", str(ROOT), "-B", str(tmp_path / "build"),
                          f"-DPython_EXECUTABLE={fake}"], capture_output=True, text=True)
    assert run.returncode != 0  # a fake interpreter never configures
    refusal = f"zarn-drift builds for CPython 3.11, 3.12 and 3.13 (not free-threaded); {fake} is Python {version}"
    if free_threaded:
        refusal += ", free-threaded"
    refused = any(line.strip() == refusal for line in run.stderr.splitlines())
    assert refused == (free_threaded or not accepted), run.stderr
