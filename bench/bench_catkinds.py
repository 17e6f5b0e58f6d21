"""Categorical-numeric kinds: checks (and range learning) on 1,000,000 rows with 100 categories,
native (rows grouped by category once) against the plain pandas formulation (a mask per category).

Both sides call the same outside helpers once per value, as the kinds must."""
import numpy as np
import pandas as pd
from harness import Case
from reference.catkinds_pandas import columns_of, plain_learn

import service.core.constraints.util as util
from service.core.constraints.wistrel import CategoricalPelquist
from service.core.constraints.yardovan import CategoricalKestovin

N_ROWS = 1_000_000
N_CATS = 100


def frame(rng, n):
    codes = rng.integers(0, N_CATS, n)
    return pd.DataFrame({
        "scoring_id": np.arange(n),
        "c": pd.Series([f"cat{c:03d}" for c in range(N_CATS)], dtype=object).to_numpy()[codes],
        "x": rng.normal(0, 1, n) * (1 + codes % 7) + codes,
    })


def plain_check(constraint, stored, payload, result_df, outliers, code):
    payload = payload.dropna(subset=constraint.columns)
    found = False
    for key, entry in stored.items():
        rows = payload[payload["c"] == key].copy()
        if rows.empty:
            continue
        bad = outliers(rows, entry)
        if bad.empty:
            continue
        result_df.loc[result_df["scoring_id"].isin(bad["scoring_id"]), constraint.id] = 1
        found = True
    return constraint.get_violation_info(code, constraint.columns) if found else {}


def distribution_outliers(rows, distribution):
    flags = rows["x"].apply(lambda v: util.is_distribution_outlier(v, distribution))
    return rows[flags.to_numpy(dtype=bool)] if flags.sum() else rows.iloc[:0]


def range_outliers(rows, ranges):
    for r in ranges:
        inside = ~rows["x"].apply(lambda v: util.is_min_max_outlier(v, col_min=r["min"], col_max=r["max"]))
        rows = rows[~inside.to_numpy(dtype=bool)]
    return rows


def restored(cls, key, stored):
    constraint = cls()
    constraint.from_json({"id": "bench", "kind": "two_column", "columns": ["c", "x"],
                          "content": {"source_column": "c", "target_column": "x", key: stored}})
    assert len(stored) == N_CATS
    return constraint


def same_check(a, b):
    (record_a, result_a), (record_b, result_b) = a, b
    return record_a == record_b and result_a.equals(result_b)


def cases():
    rng = np.random.default_rng(42)
    training = frame(rng, 200_000)
    source, target = columns_of(training)
    payload = frame(rng, N_ROWS)
    payload["x"] *= 1.2
    result = pd.DataFrame({"scoring_id": rng.permutation(N_ROWS)})
    size = f"{N_ROWS:,} rows, {N_CATS} categories"

    # At most 50 categories can pass learning's 2 % threshold, so the checked records are built
    # with the same helpers for every one of the 100 categories and restored.
    groups = {key: rows["x"] for key, rows in training.groupby("c", sort=False)}
    fitted = {k: util.get_best_distribution(util.remove_outliers(v, np.percentile(v, [25, 50, 75])))
              for k, v in groups.items()}
    dist = restored(CategoricalKestovin, "distribution", fitted)
    ranges = restored(CategoricalPelquist, "ranges", {k: util.get_numeric_ranges(data=v) for k, v in groups.items()})

    def run_native(constraint, payload=payload):
        out = result.copy()
        return constraint.check_violations(payload, out), out

    def run_plain(constraint, key, outliers, code, payload=payload):
        out = result.copy()
        return plain_check(constraint, constraint.content[key], payload, out, outliers, code), out

    yield Case("CategoricalKestovin.check_violations", size,
               native=lambda: run_native(dist),
               pandas=lambda: run_plain(dist, "distribution", distribution_outliers, "QVRDD9004E"),
               same=same_check, repeat=2, note="one outlier-test call per row on both sides")
    yield Case("CategoricalPelquist.check_violations", size,
               native=lambda: run_native(ranges),
               pandas=lambda: run_plain(ranges, "ranges", range_outliers, "QVRDD9005E"),
               same=same_check, repeat=2, note="one range-test call per row and range on both sides")

    # The range check again with the source column in other dtypes, the same values.
    for dtype in ("float32", "category", "string"):
        if dtype == "float32":
            column = (payload["c"].str[3:].astype(int) / 4.0).astype("float32")
            stored = {int(k[3:]) / 4.0: v for k, v in ranges.content["ranges"].items()}
        else:
            column, stored = payload["c"].astype(dtype), ranges.content["ranges"]
        typed_payload = payload.assign(c=column)
        typed = restored(CategoricalPelquist, "ranges", stored)
        yield Case("CategoricalPelquist.check_violations", f"{size}, {dtype} source",
                   native=lambda typed=typed, p=typed_payload: run_native(typed, p),
                   pandas=lambda typed=typed, p=typed_payload: run_plain(typed, "ranges", range_outliers, "QVRDD9005E", p),
                   same=same_check, repeat=2, note="as the object-source row above")

    # Learning: 30 frequent categories (2.5 % of the rows each) and 70 rare ones.
    learn_frame = payload.copy()
    codes = np.where(rng.random(N_ROWS) < 0.75, rng.integers(0, 30, N_ROWS), rng.integers(30, N_CATS, N_ROWS))
    learn_frame["c"] = pd.Series([f"cat{c:03d}" for c in range(N_CATS)], dtype=object).to_numpy()[codes]
    big_source, big_target = columns_of(learn_frame)

    def learn_native():
        c = CategoricalPelquist()
        c.learn_constraints(big_source, big_target, learn_frame)
        return c.content["ranges"]

    yield Case("CategoricalPelquist.learn_constraints", size,
               native=learn_native, pandas=lambda: plain_learn(big_source, big_target, learn_frame, lambda v: util.get_numeric_ranges(data=v)),
               same=lambda a, b: list(a.items()) == list(b.items()), repeat=2,
               note="grouping only: the range helper is vectorised")
