"""The in-memory learner on a wide frame: column typing against its plain pandas formulation,
and the time and peak memory of each learning phase.

Size: BENCH_LEARNER_ROWS rows (default 1,000,000) x 20 columns: 8 categorical (one of them an
identifier that typing skips), 4 discrete, 8 continuous.
"""
import contextlib
import io
import os
import sys
import time
import threading

import numpy as np
import pandas as pd

from harness import Case

import service.core.constraints.learner as learner_mod
from service.core.constraints.constants import ColumnType
from service.core.constraints.entity import RallowenSet

ROWS = int(os.environ.get("BENCH_LEARNER_ROWS", 1_000_000))
THRESHOLD = 0.8


def make_frame(rows, seed=0):
    rng = np.random.default_rng(seed)
    data = {}
    for i, k in enumerate([2, 3, 4, 5, 6, 8, 10]):
        data[f"cat{i}"] = rng.choice(np.array([f"c{i}_{j}" for j in range(k)], dtype=object), rows)
    data["cat7"] = np.array([f"id{j}" for j in range(rows)], dtype=object)        # skipped by typing
    for i, k in enumerate([2, 4, 6, 10]):
        data[f"disc{i}"] = rng.integers(0, k, rows)
    for i in range(8):
        data[f"cont{i}"] = rng.normal(10 * i, 1 + i, rows)
    frame = pd.DataFrame(data)
    categorical = [f"cat{i}" for i in range(8)]
    return frame, list(frame.columns), categorical


class TypeOnly(learner_mod.DataColumn):
    """The column without its statistics, so that typing alone is timed."""

    def compute_stats(self, training_data):
        pass


def typing_native(frame, features, categorical):
    original = learner_mod.DataColumn
    learner_mod.DataColumn = TypeOnly
    try:
        ctrset = RallowenSet()
        with contextlib.redirect_stdout(io.StringIO()):
            learner_mod.ColStatsComputer(ctrset, frame, features, categorical, False).compute_stats(THRESHOLD)
    finally:
        learner_mod.DataColumn = original
    return {name: (c.dtype, c.skip_learning) for name, c in ctrset.columns.items()}


def typing_pandas(frame, features, categorical):
    result = {}
    for col in features:
        column = frame[col]
        num_unique, rows = len(column.unique()), len(column)
        if col in categorical:
            result[col] = (ColumnType.CATEGORICAL, THRESHOLD * rows < num_unique)
        else:
            limit = 5 * round(np.log2(rows))
            kind = ColumnType.NUMERIC_DISCRETE if num_unique <= limit else ColumnType.NUMERIC_CONTINUOUS
            result[col] = (kind, False)
    return result


def phases(frame, features, categorical):
    """Runs the learner phase by phase; returns [(phase, seconds, peak bytes above the start)]."""
    ctrset = RallowenSet()
    steps = [
        ("typing + column statistics",
         lambda: learner_mod.ColStatsComputer(ctrset, frame, features, categorical, False).compute_stats(THRESHOLD)),
        ("single-column learning",
         lambda: learner_mod.SingleColCtrLearner(ctrset, frame, features, categorical, False).learn_constraints()),
        ("two-column learning",
         lambda: learner_mod.TwoColCtrLearner(ctrset, frame, features, categorical, False).learn_constraints()),
    ]
    out = []
    for label, step in steps:
        with RssPeak() as rss:
            start = time.perf_counter()
            with contextlib.redirect_stdout(io.StringIO()):
                step()
            seconds = time.perf_counter() - start
        out.append((label, seconds, rss.peak))
    return out, ctrset


def rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class RssPeak:
    """Peak resident memory above the level at entry, sampled every 5 ms by a thread."""

    def __enter__(self):
        self.base = self.top = rss_bytes()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)
        self._thread.start()
        return self

    def _sample(self):
        while not self._stop.wait(0.005):
            self.top = max(self.top, rss_bytes())

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.top = max(self.top, rss_bytes())
        self.peak = self.top - self.base
        return False


def cases():
    frame, features, categorical = make_frame(ROWS)
    size = f"{ROWS:,} rows x {len(features)} cols"
    frame_bytes = int(frame.memory_usage(deep=True).sum())

    rows, ctrset = phases(frame, features, categorical)
    print(f"\nlearner phases on {size} (frame {frame_bytes / 2**20:.0f} MiB in memory):", file=sys.stderr)
    for label, seconds, peak in rows:
        print(f"  {label:<28} {seconds:8.2f} s   peak {peak / 2**20:8.1f} MiB "
              f"({peak / frame_bytes:.2f} x frame)", file=sys.stderr)
    print(f"  constraints learned: {len(ctrset.constraints)}", file=sys.stderr)

    yield Case("learner: column typing (distinct counts)", size,
               native=lambda: typing_native(frame, features, categorical),
               pandas=lambda: typing_pandas(frame, features, categorical),
               note="capped native count vs len(Series.unique())")
    numeric = [c for c in features if not c.startswith("cat")]
    yield Case("learner: numeric column typing", size,
               native=lambda: typing_native(frame, numeric, []),
               pandas=lambda: typing_pandas(frame, numeric, []),
               note="discrete limit decided by the first limit+1 distinct values")
