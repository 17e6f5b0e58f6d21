"""What checking a payload costs: a learned set of every in-memory kind checked at 1, 100, 10,000
and 100,000 rows, per kind and whole, beside a numpy formulation of the same marks.

The set: 8 text category columns (each odd one mostly follows the one before it) and 12 float
columns of 4,000 training rows: a categorical distribution per category column, a range and a
distribution per float column, a range and a distribution per category x float pair, and the rare
pairs of the category pairs that have some (228 constraints). The payload drifts: unseen
categories, values beyond the ranges, a few missing values.

The floor formulation does per constraint what a competent numpy user writes for the same marks:
the rows with a missing value in the constraint's columns left out, the columns read as arrays,
the marks computed over whole columns (per category through the factorized codes, a fit's
interval asked once per fit), and the result column written once. Both sides write their marks
into one result frame; the frames are compared before any time is reported.
"""
import pathlib
import sys
import warnings

import numpy as np
import pandas as pd

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from harness import Case  # noqa: E402

from service.core.constraints import util  # noqa: E402
from service.core.constraints.learner import RallowenLearner  # noqa: E402

CATEGORIES = [f"c{i}" for i in range(8)]
NUMBERS = [f"x{i}" for i in range(12)]
SIZES = (1, 100, 10_000, 100_000)
TRAINING_ROWS = 4_000


def training_frame(rows=TRAINING_ROWS, seed=3):
    rng = np.random.default_rng(seed)
    data = {}
    for i, name in enumerate(CATEGORIES):
        levels = np.array([f"{name}_{k}" for k in range(3 + i)])
        data[name] = rng.choice(levels, rows)
        if i % 2:  # mostly the level of the column before: its other pairs are rare
            follows = rng.random(rows) < 0.97
            before = pd.Series(data[CATEGORIES[i - 1]]).str.rsplit("_", n=1).str[1].astype(int).to_numpy()
            data[name] = np.where(follows, levels[before % len(levels)], data[name])
    for i, name in enumerate(NUMBERS):
        shift = pd.Series(data[CATEGORIES[i % len(CATEGORIES)]]).str.len().to_numpy() * (i % 3)
        data[name] = (rng.normal(10.0 * i, 1.0 + i % 4, rows) + shift).round(3)
    return pd.DataFrame(data)


def payload_frame(rows, seed=11):
    """Rows like the training rows, with drift: 2 % unseen categories, 3 % values far out, 1 %
    missing values."""
    rng = np.random.default_rng(seed)
    frame = training_frame(rows, seed)
    for name in CATEGORIES:
        unseen = rng.random(rows) < 0.02
        frame.loc[unseen, name] = "never_seen"
    for name in NUMBERS:
        values = frame[name].to_numpy(copy=True)
        far = rng.random(rows) < 0.03
        values[far] += rng.choice([-1.0, 1.0], int(far.sum())) * 50.0
        values[rng.random(rows) < 0.01] = np.nan
        frame[name] = values
    frame.insert(0, "scoring_id", np.arange(rows))
    return frame


def learned_set():
    training = training_frame()
    learner = RallowenLearner(training, list(training.columns), CATEGORIES, progress_bar=False)
    return learner.learn_constraints(enable_two_col_learner=True)


# ---------------------------------------------------------------------------------------------
# The floor: the same marks, per constraint, in numpy

def _write(result, constraint_id, payload_ids, marks):
    if marks.any():
        rows = np.isin(result["scoring_id"].to_numpy(), payload_ids[marks])
        result[constraint_id] = np.where(rows, 1.0, np.nan)


def _present(payload, columns):
    """Positions of the rows with no missing value in the columns, and the columns there."""
    arrays = [payload[c].to_numpy() for c in columns]
    keep = ~np.logical_or.reduce([pd.isna(a) for a in arrays])
    return keep, [a[keep] for a in arrays]


def _outside(values, low, high, frequent):
    outside = (values < low) | (values > high)
    if len(frequent):
        outside &= ~np.isin(values, np.asarray(frequent, dtype=float))
    return outside


def _interval(distribution):
    return util.outlier_interval(distribution)


def floor_numeric_range(c, payload, ids, result):
    keep, (values,) = _present(payload, c.columns)
    values = values.astype(float)
    _write(result, c.id, ids[keep], (values < c.content["min"]) | (values > c.content["max"]))


def floor_categorical_distribution(c, payload, ids, result):
    keep, (values,) = _present(payload, c.columns)
    known = np.asarray(list(c.content["frequency_distribution"]), dtype=object)
    _write(result, c.id, ids[keep], ~np.isin(values, known))


def floor_numeric_distribution(c, payload, ids, result):
    keep, (values,) = _present(payload, c.columns)
    distribution = c.content["distribution"]
    low, high = _interval(distribution)
    marks = _outside(values.astype(float), low, high, distribution.get("frequent_values", ()))
    _write(result, c.id, ids[keep], marks)


def _per_category(c, payload, stored):
    """The factorized source codes of the present rows, the targets, and the stored keys' codes."""
    keep, (source, target) = _present(payload, [c.source_column, c.target_column])
    codes, uniques = pd.factorize(source)
    position = {value: code for code, value in enumerate(uniques)}
    return keep, codes, target.astype(float), [(position[k], v) for k, v in stored.items() if k in position]


def floor_category_ranges(c, payload, ids, result):
    keep, codes, values, keyed = _per_category(c, payload, c.content["ranges"])
    # Per code, its ranges as columns of a padded table (an empty range where a code has fewer).
    width = max((len(ranges) for _, ranges in keyed), default=0)
    lows = np.full((len(codes) and codes.max() + 2, max(width, 1)), np.inf)
    highs = np.full_like(lows, -np.inf)
    checked = np.zeros(len(lows), bool)
    for code, ranges in keyed:
        checked[code] = True
        for j, r in enumerate(ranges):
            lows[code, j], highs[code, j] = r["min"], r["max"]
    inside = ((values[:, None] >= lows[codes]) & (values[:, None] <= highs[codes])).any(axis=1)
    _write(result, c.id, ids[keep], checked[codes] & ~inside)


def floor_category_distributions(c, payload, ids, result):
    keep, codes, values, keyed = _per_category(c, payload, c.content["distribution"])
    size = len(codes) and codes.max() + 2
    lows, highs = np.full(size, -np.inf), np.full(size, np.inf)  # a category not stored: nothing marked
    for code, distribution in keyed:
        lows[code], highs[code] = _interval(distribution)
    marks = (values < lows[codes]) | (values > highs[codes])
    for code, distribution in keyed:
        frequent = distribution.get("frequent_values", ())
        if len(frequent):
            marks &= ~((codes == code) & np.isin(values, np.asarray(frequent, dtype=float)))
    _write(result, c.id, ids[keep], marks)


def floor_rare_pairs(c, payload, ids, result):
    keep, (source, target) = _present(payload, c.columns)
    pairs = pd.MultiIndex.from_tuples([(r["source_value"], t) for r in c.rare_combinations or ()
                                       for t in r["target_values"]])
    marks = pd.MultiIndex.from_arrays([source, target]).isin(pairs) if len(pairs) else np.zeros(len(source), bool)
    _write(result, c.id, ids[keep], np.asarray(marks))


FLOOR = {
    "numeric_range": floor_numeric_range,
    "categorical_distribution": floor_categorical_distribution,
    "numeric_distribution": floor_numeric_distribution,
    "categorical_numeric_range": floor_category_ranges,
    "categorical_numeric_distribution": floor_category_distributions,
    "categorical_categorical_distribution": floor_rare_pairs,
}


def floor_check(constraints, payload):
    ids = payload["scoring_id"].to_numpy()
    result = pd.DataFrame({"scoring_id": payload["scoring_id"]})
    for c in constraints:
        FLOOR[c.name.value](c, payload, ids, result)
    return result


def library_check(constraints, payload):
    result = pd.DataFrame({"scoring_id": payload["scoring_id"]})
    for c in constraints:
        c.check_violations(payload, result)
    return result


def same_marks(a, b):
    a = a.reindex(columns=sorted(a.columns, key=str))
    b = b.reindex(columns=sorted(b.columns, key=str))
    return list(a.columns) == list(b.columns) and a.equals(b)


def cases():
    warnings.simplefilter("ignore", pd.errors.PerformanceWarning)
    constraints = list(learned_set().constraints.values())
    by_kind = {}
    for c in constraints:
        by_kind.setdefault(c.name.value, []).append(c)
    for rows in SIZES:
        payload = payload_frame(rows)
        repeat = 3 if rows >= 10_000 else 5
        yield Case(f"check: whole set ({len(constraints)} constraints)", f"{rows:,} rows",
                   lambda p=payload: library_check(constraints, p), lambda p=payload: floor_check(constraints, p),
                   same=same_marks, repeat=repeat, note="pandas s = numpy floor")
        for kind, members in by_kind.items():
            yield Case(f"check: {kind} ({len(members)})", f"{rows:,} rows",
                       lambda p=payload, m=members: library_check(m, p), lambda p=payload, m=members: floor_check(m, p),
                       same=same_marks, repeat=repeat)
