"""Scoring-time checks of the batch numeric range and categorical distribution kinds.

Each side starts from the result column set to false on every row, as the batch base does, and
hands back the marks; the pandas side is the plain formulation of the same check.
"""
import numpy as np
import pandas as pd
from harness import Case
from reference.batch_checks_pandas import plain_category_check, plain_range_check

from zarn_kelpo_utils.drift.batch.constraints.pelquist import Pelquist
from zarn_kelpo_utils.drift.batch.constraints.ubrenta import Ubrenta

ROWS = 1_000_000


def restored(cls, name, content):
    ct = cls()
    ct.from_json({"name": name, "id": "c1", "kind": "single_column", "columns": ["x"], "content": content})
    return ct


def native_side(ct, payload, result_df):
    def run():
        ct.check_violations(payload, result_df)
        return result_df["c1"].to_numpy().copy()
    return run


def plain_side(check, stored, payload, result_df):
    def run():
        result_df["c1"] = False
        check(stored, "x", "c1", payload, result_df)
        return result_df["c1"].to_numpy().copy()
    return run


def same(a, b):
    return a.dtype == b.dtype and np.array_equal(a, b)


def cases():
    rng = np.random.default_rng(0)

    # 100 stored lower edges in 9 groups: the merge keeps 9 ranges far apart.
    keys = [float(g * 1000 + i * 10) for g in range(9) for i in range(11)][:100]
    ranges = {str(k): int(c) for k, c in zip(keys, rng.integers(50, 500, len(keys)))}
    payload = pd.DataFrame({"x": rng.uniform(-500, 9500, ROWS)})
    result_df = pd.DataFrame(index=payload.index)
    pelquist = restored(Pelquist, "numeric_range", {"ranges": ranges})
    yield Case("numeric range check (float64, 100 ranges)", f"{ROWS:,} rows",
               native=native_side(pelquist, payload, result_df),
               pandas=plain_side(plain_range_check, ranges, payload, result_df.copy()), same=same)

    categories = rng.choice(100_000, 1000, replace=False)
    for label, values, keys in [
        ("int64", rng.integers(0, 100_000, ROWS), [int(k) for k in categories]),
        ("float64, whole values and missing", np.where(rng.random(ROWS) < 0.05, np.nan,
                                                      rng.integers(0, 100_000, ROWS).astype(float)),
         [str(k) for k in categories]),
    ]:
        payload = pd.DataFrame({"x": values})
        result_df = pd.DataFrame(index=payload.index)
        ubrenta = restored(Ubrenta, "categorical_distribution", {"frequency_distribution": dict.fromkeys(keys, 1)})
        yield Case(f"categorical check ({label}, 1,000 keys)", f"{ROWS:,} rows",
                   native=native_side(ubrenta, payload, result_df),
                   pandas=plain_side(plain_category_check, keys, payload, result_df.copy()), same=same)
