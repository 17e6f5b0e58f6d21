"""Runs every benchmark module in bench/ (bench_*.py) and prints one table, then the per-call
cost of pyhelp's binder (binding_calls.py, from the test-only module `_zk_binding` in the folder
that ZK_KERNELS_PATH names, as `make bench` sets it).

Usage: python bench/run.py [substring ...]  -- only modules whose name holds a substring.
"""
import importlib.util
import os
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from harness import print_table, run_case  # noqa: E402


def main(argv):
    rows = []
    for path in sorted(pathlib.Path(__file__).parent.glob("bench_*.py")):
        if argv and not any(a in path.stem for a in argv):
            continue
        loader_spec = importlib.util.spec_from_file_location(path.stem, path)
        module = importlib.util.module_from_spec(loader_spec)
        loader_spec.loader.exec_module(module)
        for case in module.cases():
            rows.append(run_case(case))
            print(f"  done: {rows[-1]['operation']} [{rows[-1]['size']}]", file=sys.stderr, flush=True)
    if rows:
        print_table(rows)
    if not argv or any(a in "binding_calls" for a in argv):
        if os.environ.get("ZK_KERNELS_PATH"):
            sys.path.insert(0, os.environ["ZK_KERNELS_PATH"])
        import binding_calls
        print()
        binding_calls.main()


if __name__ == "__main__":
    main(sys.argv[1:])
