"""How much training data a constraint set needs: the share of clean scoring rows (drawn from the
training distribution itself) that the learned set marks, by training size.

The rows are those of the README's example (two categorical columns with a rare pair, a discrete
count, two continuous numbers, the price banded by plan). For each training size and seed, a set
is learned from that many rows and checks CHECK_ROWS fresh rows of the same distribution: every
mark is a false one. Printed per size: the share of rows marked by any constraint (mean over the
seeds, and the lowest and the highest seed), then the share each kind marks (mean).
Not a native-vs-pandas case, so not part of bench/run.py.

Usage: python bench/false_marks.py [size ...]   (default 200 500 1000 2000 5000)
  FALSE_MARKS_SEEDS (default 10) seeds per size, FALSE_MARKS_CHECK_ROWS (default 10000) rows checked.
"""
import os
import sys
import time

import numpy as np
import pandas as pd

from service.core.constraints.learner import RallowenLearner

SIZES = [200, 500, 1000, 2000, 5000]
SEEDS = int(os.environ.get("FALSE_MARKS_SEEDS", 10))
CHECK_ROWS = int(os.environ.get("FALSE_MARKS_CHECK_ROWS", 10000))
CATEGORICAL = ["region", "plan"]


def draw(rows, seed):
    """Rows of the README example's distribution."""
    rng = np.random.default_rng(seed)
    region = rng.choice(["north", "south", "east", "west"], rows)
    plan = rng.choice(["basic", "pro"], rows, p=[0.6, 0.4])
    plan[(region == "north") & (rng.random(rows) < 0.97)] = "basic"
    return pd.DataFrame({
        "region": region,
        "plan": plan,
        "items": rng.integers(1, 6, rows),
        "age": rng.normal(40, 8, rows).round(1),
        "price": np.where(plan == "basic", rng.uniform(10, 20, rows), rng.uniform(40, 60, rows)).round(2),
    })


def marked_shares(training, scoring):
    """Share of the scoring rows marked by any constraint, and by each kind."""
    learner = RallowenLearner(training, list(training.columns), CATEGORICAL, progress_bar=False)
    constraint_set = learner.learn_constraints(enable_two_col_learner=True)
    payload = scoring.assign(scoring_id=[f"s{i}" for i in range(len(scoring))])
    ids = pd.DataFrame({"scoring_id": payload["scoring_id"]})
    by_kind = {}
    for constraint in constraint_set.constraints.values():
        # A result frame of its own per constraint: its marks are collected, not added column by
        # column to one wide frame.
        result = ids.copy()
        constraint.check_violations(payload, result)
        if constraint.id in result:
            kind = constraint.name.value
            by_kind[kind] = by_kind.get(kind, False) | (result[constraint.id] == 1).to_numpy()
    none = np.zeros(len(scoring), dtype=bool)
    marked = np.logical_or.reduce([none, *by_kind.values()])
    return marked.mean(), {kind: m.mean() for kind, m in by_kind.items()}


def main(argv):
    sizes = [int(a) for a in argv] or SIZES
    print(f"Clean rows marked, by training size ({SEEDS} seeds, {CHECK_ROWS:,} rows checked per seed)")
    rows = []
    kinds = set()
    for size in sizes:
        started = time.perf_counter()
        shares, per_kind = [], []
        for seed in range(SEEDS):
            share, kind_shares = marked_shares(draw(size, seed), draw(CHECK_ROWS, 1000 + seed))
            shares.append(share)
            per_kind.append(kind_shares)
            kinds |= set(kind_shares)
        rows.append((size, shares, per_kind))
        print(f"  done: {size} rows in {time.perf_counter() - started:.1f} s", file=sys.stderr, flush=True)
    kinds = sorted(kinds)
    print("\n| training rows | clean rows marked | lowest to highest | " + " | ".join(f"`{k}`" for k in kinds) + " |")
    print("|---:|---:|---:|" + "---:|" * len(kinds))
    for size, shares, per_kind in rows:
        by_kind = [np.mean([k.get(kind, 0.0) for k in per_kind]) for kind in kinds]
        print(f"| {size:,} | {np.mean(shares):.1%} | {min(shares):.1%} to {max(shares):.1%} | "
              + " | ".join(f"{s:.1%}" for s in by_kind) + " |")


if __name__ == "__main__":
    main(sys.argv[1:])
