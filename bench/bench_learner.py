"""The in-memory learner on a wide frame: column typing against its plain pandas formulation,
and the whole learning, phase by phase (time and peak memory), with the host's distribution
fitting against the generic scipy fitting it replaced (tests/reference/distfit_reference.py)
patched in.

Size: BENCH_LEARNER_ROWS rows (default 1,000,000) x 20 columns: 8 categorical (one of them an
identifier that typing skips), 4 discrete, 8 continuous (normal, logistic, Laplace, uniform,
exponential, log-normal, gamma, normal).

Beside it, the whole learning of 16 category columns of whole numbers held as Python objects (as
a frame built from JSON rows holds them) against the same columns as int64 (BENCH_LEARNER_OBJECT_ROWS
rows, default 50,000): the ratio is the int64 time over the objects' time.

Peak memory of a phase: the kernel's resident high-water mark (VmHWM), reset just before the
phase by writing 5 to /proc/self/clear_refs, less the resident size at that moment (Linux).
"""
import contextlib
import io
import json
import os
import re
import sys
import time

import numpy as np
import pandas as pd

from harness import Case
from learn_columns import make_frame as category_frame
from reference.distfit_reference import get_best_distribution_most_likely, get_best_distribution_reference
from reference.drivers import learner_typing
from reference.learner_pandas import learn_plain, plain_typing

import service.core.constraints.kestovin as kestovin_mod
import service.core.constraints.learner as learner_mod
import service.core.constraints.util as util_mod
import service.core.constraints.yardovan as yardovan_mod
from service.core.constraints.entity import RallowenSet

ROWS = int(os.environ.get("BENCH_LEARNER_ROWS", 1_000_000))
OBJECT_ROWS = int(os.environ.get("BENCH_LEARNER_OBJECT_ROWS", 50_000))
THRESHOLD = 0.8


def make_frame(rows, seed=0):
    rng = np.random.default_rng(seed)
    data = {}
    for i, k in enumerate([2, 3, 4, 5, 6, 8, 10]):
        data[f"cat{i}"] = rng.choice(np.array([f"c{i}_{j}" for j in range(k)], dtype=object), rows)
    data["cat7"] = np.array([f"id{j}" for j in range(rows)], dtype=object)        # skipped by typing
    for i, k in enumerate([2, 4, 6, 10]):
        data[f"disc{i}"] = rng.integers(0, k, rows)
    continuous = [
        lambda: rng.normal(0.0, 1.0, rows),
        lambda: rng.logistic(10.0, 2.0, rows),
        lambda: rng.laplace(20.0, 3.0, rows),
        lambda: rng.uniform(-5.0, 15.0, rows),
        lambda: 1.0 + rng.exponential(4.0, rows),
        lambda: 2.0 + rng.lognormal(0.5, 0.6, rows),
        lambda: rng.gamma(2.0, 3.0, rows),
        lambda: rng.normal(70.0, 8.0, rows),
    ]
    for i, draw in enumerate(continuous):
        data[f"cont{i}"] = draw()
    frame = pd.DataFrame(data)
    categorical = [f"cat{i}" for i in range(8)]
    return frame, list(frame.columns), categorical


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
        with StepPeak() as rss:
            start = time.perf_counter()
            with contextlib.redirect_stdout(io.StringIO()):
                step()
            seconds = time.perf_counter() - start
        out.append((label, seconds, rss.peak))
    return out, ctrset


@contextlib.contextmanager
def fitting(function):
    """Every caller of the host's distribution fitting calls ``function`` instead."""
    modules = (util_mod, kestovin_mod, yardovan_mod)
    saved = [module.get_best_distribution for module in modules]
    for module in modules:
        module.get_best_distribution = function
    try:
        yield
    finally:
        for module, original in zip(modules, saved):
            module.get_best_distribution = original


def chosen_distributions(ctrset):
    """{(constraint columns, category or None): distribution name} of the learned distributions."""
    out = {}
    for constraint in ctrset.constraints.values():
        stored = constraint.content.get("distribution")
        if not stored:
            continue
        columns = tuple(constraint.columns)
        if "name" in stored:
            out[columns, None] = stored["name"]
        else:
            out.update({(columns, category): fit["name"] for category, fit in stored.items()})
    return out


def _group_values(frame, key):
    """The training values of the fit ``key`` (constraint columns, category or None)."""
    columns, category = key
    if category is None:
        return frame[columns[0]]
    source, target = columns
    return frame.loc[frame[source] == category, target]


def same_choices(frame):
    """The check of the two learnings: every fit's choice as the baseline's, or as the rule's from
    the more likely of scipy's and the host's fit of each family (see bench_distfit.py)."""
    def same(native, reference):
        a, b = chosen_distributions(native[1]), chosen_distributions(reference[1])
        keys = a.keys() | b.keys()
        differ = sorted((k, a.get(k), b.get(k)) for k in keys if a.get(k) != b.get(k))
        unexplained = []
        for key, ours, theirs in differ:
            likely = get_best_distribution_most_likely(_group_values(frame, key))
            likely = likely and likely["name"]
            if likely != ours:
                unexplained.append((key, ours, theirs))
                print(f"    differs unexplained: {key}: host {ours}, baseline {theirs}, from the more likely "
                      f"fits {likely}", file=sys.stderr)
        same.last = (len(keys) - len(differ), len(keys), differ, unexplained)
        return bool(keys) and not unexplained
    return same


def _status_kib(field):
    with open("/proc/self/status") as status:
        return int(re.search(rf"^{field}:\s+(\d+) kB", status.read(), re.M).group(1))


class StepPeak:
    """The step's own peak resident memory above the level at entry, in bytes (None off Linux)."""

    def __enter__(self):
        try:
            with open("/proc/self/clear_refs", "w") as clear:
                clear.write("5")            # VmHWM := VmRSS
            self.base = _status_kib("VmRSS")
        except OSError:
            self.base = None
        return self

    def __exit__(self, *exc):
        self.peak = None if self.base is None else (_status_kib("VmHWM") - self.base) * 1024
        return False


def print_phases(title, rows, frame_bytes):
    print(f"  {title}:", file=sys.stderr)
    for label, seconds, peak in rows:
        memory = "n/a" if peak is None else f"{peak / 2**20:8.1f} MiB ({peak / frame_bytes:.2f} x frame)"
        print(f"    {label:<28} {seconds:8.2f} s   peak {memory}", file=sys.stderr)
    print(f"    {'whole learning':<28} {sum(r[1] for r in rows):8.2f} s", file=sys.stderr)


def learn_records(frame, features, categorical):
    with contextlib.redirect_stdout(io.StringIO()):
        ctrset = learner_mod.RallowenLearner(frame, features, categorical, False).learn_constraints(True)
    out = []
    for constraint in ctrset.constraints.values():
        record = dict(constraint.to_json())
        record.pop("id")
        out.append(record)
    return out


def same_records(ours, plain):
    normal = lambda records: json.loads(json.dumps(records, default=util_mod.to_primitive))  # noqa: E731
    return normal(ours) == normal(plain)


def object_columns_case(n_columns=16):
    """Category columns as Python objects beside the same columns as int64: the same records."""
    objects, columns = category_frame(n_columns, OBJECT_ROWS, "object")
    numbers, _ = category_frame(n_columns, OBJECT_ROWS, "int64")
    return Case(f"learner: {n_columns} category columns, objects vs int64", f"{OBJECT_ROWS:,} rows x {n_columns} cols",
                native=lambda: learn_records(objects, columns, columns),
                pandas=lambda: learn_records(numbers, columns, columns),
                same=same_records, repeat=3,
                note="whole learning of whole numbers as objects; ratio: int64 time / objects time (>= 0.5 wanted)")


def cases():
    yield object_columns_case()
    frame, features, categorical = make_frame(ROWS)
    yield Case("learner: whole learning vs plain pandas", f"{ROWS:,} rows x {len(features)} cols",
               native=lambda: learn_records(frame, features, categorical),
               pandas=lambda: learn_plain(frame, features, categorical),
               same=same_records, repeat=1, note="same records in the same order; host fitting on both sides")
    size = f"{ROWS:,} rows x {len(features)} cols"
    frame_bytes = int(frame.memory_usage(deep=True).sum())

    runs = {}

    def host():
        runs["host"] = phases(frame, features, categorical)
        return runs["host"]

    def reference():
        with fitting(get_best_distribution_reference):
            runs["reference"] = phases(frame, features, categorical)
        return runs["reference"]

    check = same_choices(frame)
    yield Case("learner: whole learning", size, native=host, pandas=reference,
               same=check, repeat=1,
               note="host fitting vs generic scipy fit + kstest; same choice but where scipy's fit is short")
    agree, total, differ, unexplained = check.last
    print(f"\nlearner phases on {size} (frame {frame_bytes / 2**20:.0f} MiB in memory):", file=sys.stderr)
    print_phases("host distribution fitting", runs["host"][0], frame_bytes)
    print_phases("generic scipy fitting (baseline)", runs["reference"][0], frame_bytes)
    print(f"  constraints learned: {len(runs['host'][1].constraints)}; same distribution chosen in "
          f"{agree}/{total} fits; {len(differ) - len(unexplained)} where scipy's fit is short of its maximum and "
          f"the more likely fits give the host's choice", file=sys.stderr)
    for key, ours, theirs in differ:
        print(f"    differs: {key}: host {ours}, baseline {theirs}", file=sys.stderr)

    yield Case("learner: column typing (distinct counts)", size,
               native=lambda: learner_typing(frame, features, categorical),
               pandas=lambda: plain_typing(frame, features, categorical),
               note="capped native count vs len(Series.unique())")
    numeric = [c for c in features if not c.startswith("cat")]
    yield Case("learner: numeric column typing", size,
               native=lambda: learner_typing(frame, numeric, []),
               pandas=lambda: plain_typing(frame, numeric, []),
               note="discrete limit decided by the first limit+1 distinct values")
