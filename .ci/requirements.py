"""Print what `make` installs before building, one requirement a line, read from the pyproject files.

That is: the build requirements of the library and of the host layer (the builds run without
isolation, in the project environment), the host layer's dependencies, the library's own
dependencies less the host layer (built from ./host, not fetched), and the library's extras named
on the command line. Versions come from constraints.txt at install time.

Usage: python .ci/requirements.py [extra ...]
"""
import pathlib
import re
import sys
import tomllib

ROOT = pathlib.Path(__file__).resolve().parent.parent


def _load(path):
    with open(path, "rb") as f:
        return tomllib.load(f)


def _name(requirement):
    return re.sub(r"[-_.]+", "-", re.match(r"[A-Za-z0-9._-]+", requirement).group()).lower()


def main(extras):
    lib = _load(ROOT / "pyproject.toml")
    host = _load(ROOT / "host" / "pyproject.toml")
    host_name = _name(host["project"]["name"])
    wanted = lib["build-system"]["requires"] + host["build-system"]["requires"] + host["project"]["dependencies"]
    wanted += [r for r in lib["project"]["dependencies"] if _name(r) != host_name]
    optional = lib["project"].get("optional-dependencies", {})
    for extra in extras:
        if extra not in optional:
            sys.exit(f"no extra {extra!r} in pyproject.toml (there are: {', '.join(optional)})")
        wanted += optional[extra]
    print("\n".join(dict.fromkeys(wanted)))


if __name__ == "__main__":
    main(sys.argv[1:])
