"""Learn drift constraints from a training frame, then catch drift in a scoring frame.

A seeded synthetic shop: who buys what, where, how much and at what price. The training frame
has real structure (each product has its own price bands, one region almost never buys one
product); the scoring frame is drawn the same way, then four blocks of rows are given one kind of
drift each. Every constraint checks the scoring frame; the script prints the violation records
with the number of rows each constraint marked, and whether each block was caught by the
constraint kind that covers its drift.

Run: make demo   (or, after `make install`: .venv/bin/python examples/inmemory_drift.py)
"""
import sys
import time
from collections import Counter

import numpy as np
import pandas as pd

from service.core.constraints.constants import ConstraintName
from service.core.constraints.learner import RallowenLearner

TRAINING_ROWS = 100_000
SCORING_ROWS = 5_000
BLOCK = 50          # rows per injected drift

REGIONS = ["north", "south", "east", "west"]
PRODUCTS = ["basic", "plus", "pro", "mini"]
CHANNELS = ["web", "store", "phone"]


def shop_frame(rows, seed):
    rng = np.random.default_rng(seed)
    region = rng.choice(REGIONS, rows, p=[0.3, 0.3, 0.2, 0.2])
    product = rng.choice(PRODUCTS, rows, p=[0.4, 0.3, 0.2, 0.1])
    # The north almost never buys "mini": a rare pair.
    north_mini = (region == "north") & (product == "mini")
    keep = rng.random(rows) < 0.003
    product = np.where(north_mini & ~keep, "basic", product)
    channel = rng.choice(CHANNELS, rows, p=[0.5, 0.3, 0.2])
    items = rng.integers(1, 9, rows)
    # Price bands per product: "basic" sells at two price points, far apart.
    price = np.select(
        [product == "basic", product == "plus", product == "pro"],
        [np.where(rng.random(rows) < 0.5, rng.uniform(10, 20, rows), rng.uniform(40, 50, rows)),
         rng.uniform(60, 90, rows),
         rng.normal(110, 8, rows)],
        rng.uniform(5, 9, rows))
    age = np.clip(rng.normal(40, 10, rows), 18, 90).round(1)
    income = rng.lognormal(10.5, 0.3, rows).round(2)
    return pd.DataFrame({"region": region, "product": product, "channel": channel, "items": items,
                         "price": price.round(2), "age": age, "income": income})


def main():
    training = shop_frame(TRAINING_ROWS, seed=7)
    categorical = ["region", "product", "channel"]
    features = list(training.columns)

    started = time.perf_counter()
    learner = RallowenLearner(training, features, categorical, progress_bar=sys.stdout.isatty())
    ctrset = learner.learn_constraints(enable_two_col_learner=True)
    seconds = time.perf_counter() - started

    print(f"\nLearned from {len(training):,} rows x {len(features)} columns in {seconds:.1f} s")
    print("Columns (type, whether learning skipped them, whether sparse):")
    for name, column in ctrset.columns.items():
        print(f"  column {name:<8} {column.dtype.value:<19} skip={column.skip_learning} sparse={column.sparse}")
    kinds = Counter(c.name.value for c in ctrset.constraints.values())
    print(f"Constraints learned, by kind ({len(ctrset.constraints)} in all):")
    for kind, count in kinds.items():
        print(f"  {count:3d} x {kind}")
    print("What two of them learned:")
    for constraint in ctrset.constraints.values():
        if constraint.name is ConstraintName.ZINTARO:
            combos = constraint.content["rare_combinations"]
            print(f"  rare pairs of {constraint.columns}: {combos}")
        if constraint.name is ConstraintName.WISTREL and constraint.columns == ["product", "price"]:
            bands = {k: [(r["min"], r["max"]) for r in v] for k, v in constraint.content["ranges"].items()}
            print(f"  price bands per product: {bands}")

    # Scoring rows: the same shop, then one kind of drift per block of rows.
    scoring = shop_frame(SCORING_ROWS, seed=11)
    blocks = {
        "price out of its product's bands": np.arange(0, BLOCK),
        "age out of range": np.arange(BLOCK, 2 * BLOCK),
        "rare pair (north, mini)": np.arange(2 * BLOCK, 3 * BLOCK),
        "unseen channel": np.arange(3 * BLOCK, 4 * BLOCK),
    }
    # A "mini" at a "basic" price: inside the price range of the whole frame, outside its product's.
    scoring.loc[blocks["price out of its product's bands"], ["region", "product", "price"]] = ["south", "mini", 45.0]
    scoring.loc[blocks["age out of range"], "age"] = 150.0
    scoring.loc[blocks["rare pair (north, mini)"], ["region", "product"]] = ["north", "mini"]
    scoring.loc[blocks["unseen channel"], "channel"] = "drone"
    scoring.loc[blocks["rare pair (north, mini)"], "price"] = 7.0  # a normal "mini" price
    scoring.insert(0, "scoring_id", [f"s{i}" for i in range(len(scoring))])
    result = pd.DataFrame({"scoring_id": scoring["scoring_id"]})

    print(f"\nChecking {len(scoring):,} scoring rows against {len(ctrset.constraints)} constraints")
    print("Violations (code, constraint kind, rows the constraint marked, message); constraints "
          "that marked no row are not listed:")
    for constraint in ctrset.constraints.values():
        record = constraint.check_violations(scoring, result)
        for info in record.values():
            marked = int((result[constraint.id] == 1).sum())
            print(f"  {info['code']} {info['name']:<36} {marked:5d} rows  {info['message']}")

    marks = result.drop(columns="scoring_id").fillna(0).astype(bool)
    kind_of = {c.id: c.name for c in ctrset.constraints.values()}
    expected = {
        "price out of its product's bands": ConstraintName.WISTREL,
        "age out of range": ConstraintName.PELQUIST,
        "rare pair (north, mini)": ConstraintName.ZINTARO,
        "unseen channel": ConstraintName.UBRENTA,
    }
    print("\nInjected drift, per block of rows:")
    ok = True
    for label, rows in blocks.items():
        block = marks.iloc[rows]
        by_kind = block.any(axis=1)
        covering = [cid for cid in block.columns if kind_of[cid] is expected[label]]
        caught = int(block[covering].any(axis=1).sum())
        ok &= caught == len(block)
        print(f"  {label:<34} {caught}/{len(block)} rows caught by {expected[label].value} "
              f"({int(by_kind.sum())} rows marked by any constraint)")
    untouched = marks.iloc[4 * BLOCK:]
    flagged = int(untouched.any(axis=1).sum())
    print(f"  untouched rows marked by any constraint: {flagged}/{len(untouched)} rows "
          f"({100 * flagged / len(untouched):.2f} %)")
    by_kind = Counter()
    for cid in untouched.columns:
        by_kind[kind_of[cid]] += int(untouched[cid].sum())
    fitted = (ConstraintName.KESTOVIN, ConstraintName.YARDOVAN)
    print(f"  marks on those rows, by constraint kind ({sum(by_kind.values())} marks; "
          "one row can carry marks of several constraints):")
    for kind, count in by_kind.items():
        if count:
            note = " (tails of fitted distributions)" if kind in fitted else ""
            print(f"    {count:4d} marks by {kind.value}{note}")
    if not ok:
        print("Some injected drift was not caught.")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
