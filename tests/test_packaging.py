"""The declarations in the pyproject files and the pins in constraints.txt agree."""
import pathlib
import re
import tomllib

ROOT = pathlib.Path(__file__).resolve().parent.parent


def _name(requirement):
    return re.sub(r"[-_.]+", "-", re.match(r"[A-Za-z0-9._-]+", requirement).group()).lower()


def _pins():
    pins = {}
    for line in (ROOT / "constraints.txt").read_text().splitlines():
        line = line.split("#")[0].strip()
        if line:
            name, version = line.split("==")
            pins[_name(name)] = version
    return pins


def _load(path):
    with open(path, "rb") as f:
        return tomllib.load(f)


def test_every_declared_requirement_is_pinned():
    lib, host = _load(ROOT / "pyproject.toml"), _load(ROOT / "host" / "pyproject.toml")
    declared = (lib["build-system"]["requires"] + lib["project"]["dependencies"]
                + [r for extra in lib["project"]["optional-dependencies"].values() for r in extra]
                + host["build-system"]["requires"] + host["project"]["dependencies"])
    unpinned = sorted({_name(r) for r in declared} - set(_pins()) - {_name(host["project"]["name"])})
    assert not unpinned, f"declared in pyproject.toml, not pinned in constraints.txt: {unpinned}"


def test_isolated_build_uses_the_pinned_build_tools():
    pins = _pins()
    for requirement in _load(ROOT / "pyproject.toml")["build-system"]["requires"]:
        assert requirement == f"{_name(requirement)}=={pins[_name(requirement)]}", requirement
