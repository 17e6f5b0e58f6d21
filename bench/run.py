"""Runs every benchmark module in bench/ (bench_*.py) and prints one table.

Usage: python bench/run.py [substring ...]  -- only modules whose name holds a substring.
"""
import importlib.util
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
    print_table(rows)


if __name__ == "__main__":
    main(sys.argv[1:])
