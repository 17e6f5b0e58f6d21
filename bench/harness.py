"""Side-by-side timing of a native operation and its plain pandas formulation.

Each benchmark module under bench/ defines `cases()`, yielding `Case` objects; `bench/run.py`
runs them all in one process and prints one table: operation, size, native time, pandas time
and their ratio. Both sides run on the same inputs, and their results are compared before any
time is reported, so a fast wrong answer never shows up as a speed-up.
"""
from __future__ import annotations

import gc
import importlib.util
import pathlib
import sys
import time
from dataclasses import dataclass
from typing import Any, Callable


def _load_reference() -> None:
    """The plain formulations live with the tests, which judge the modules by them: the package
    `reference` is loaded from its folder, so that tests/ stays off the module path."""
    if "reference" in sys.modules:
        return
    init = pathlib.Path(__file__).resolve().parent.parent / "tests" / "reference" / "__init__.py"
    found = importlib.util.spec_from_file_location("reference", init)
    sys.modules["reference"] = module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)


_load_reference()


@dataclass
class Case:
    operation: str
    size: str
    native: Callable[[], Any]
    pandas: Callable[[], Any]
    same: Callable[[Any, Any], bool] = lambda a, b: a == b
    repeat: int = 3
    note: str = ""


def best_time(fn: Callable[[], Any], repeat: int, budget: float = 0.5) -> tuple[float, Any]:
    """Best of at least `repeat` runs; fast operations run on until `budget` seconds are spent,
    so a millisecond operation is not judged on three samples of a noisy machine."""
    best, result, spent, runs = float("inf"), None, 0.0, 0
    while runs < repeat or (spent < budget and runs < 200):
        gc.collect()
        start = time.perf_counter()
        result = fn()
        elapsed = time.perf_counter() - start
        best, spent, runs = min(best, elapsed), spent + elapsed, runs + 1
    return best, result


def run_case(case: Case) -> dict:
    t_native, r_native = best_time(case.native, case.repeat)
    t_pandas, r_pandas = best_time(case.pandas, max(1, min(case.repeat, 2)))
    if not case.same(r_native, r_pandas):
        raise AssertionError(f"{case.operation} [{case.size}]: native and pandas results differ")
    return {"operation": case.operation, "size": case.size, "native_s": t_native,
            "pandas_s": t_pandas, "ratio": t_pandas / t_native if t_native else float("inf"),
            "note": case.note}


def print_table(rows: list[dict]) -> None:
    header = f"{'operation':<48} {'size':<28} {'native s':>10} {'pandas s':>10} {'ratio':>8}  note"
    print(header)
    print("-" * len(header))
    for r in rows:
        print(f"{r['operation']:<48} {r['size']:<28} {r['native_s']:>10.4f} {r['pandas_s']:>10.4f} "
              f"{r['ratio']:>7.1f}x  {r['note']}")
