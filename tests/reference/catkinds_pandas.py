"""Plain pandas formulation of the categorical-numeric kinds' learning (one mask per category).

The reference that bench_catkinds.py times the native path against, and that the kinds'
equivalence tests compare with; `plain_check` is the range kind's check (a mask per category).
"""
import json

import numpy as np
import pandas as pd

import service.core.constraints.util as util
from service.core.constraints.column import DataColumn
from service.core.constraints.constants import ColumnType

# What `per_category` returns for a category that stores nothing.
SKIP = object()


def columns_of(frame, source="c", target="x"):
    """The categorical source and continuous target column objects, statistics computed."""
    s = DataColumn(source, ColumnType.CATEGORICAL)
    s.compute_stats(frame)
    t = DataColumn(target, ColumnType.NUMERIC_CONTINUOUS)
    t.compute_stats(frame)
    return s, t


def plain_learn(source, target, training, per_category):
    """For every category holding at least 2 % of the rows, `per_category` of its non-missing
    target values, in value-count order."""
    threshold = len(training) * 0.02
    counts = source.value_counts
    stored = {}
    for category in counts[counts >= threshold].index:
        values = training[training[source.name] == category][target.name].dropna()
        if values.empty:
            continue
        result = per_category(values)
        if result is not SKIP:
            stored[category] = result
    return stored


def whole_key(key):
    """The key as a whole number, None for a numeral that denotes none (2.5, "2.5"); a text that is
    no numeral fails as int() fails on it."""
    if isinstance(key, str):
        try:
            return int(key)
        except ValueError as not_whole_form:
            error = not_whole_form
        try:
            key = float(key)
        except ValueError:
            raise error from None
    if isinstance(key, (float, np.floating)):
        return int(key) if float(key).is_integer() else None
    return int(key)


def plain_key(key, dtype):
    if dtype.kind in "iu":
        return whole_key(key)
    if dtype.kind == "b" and key in ("true", "True", "false", "False"):
        return key in ("true", "True")
    return float(key) if dtype.kind == "f" else key


def json_text(value):
    """The JSON text of a flag, whole number or decimal (numpy's too); None for any other value."""
    if isinstance(value, np.generic):
        value = value.item()
    return json.dumps(value) if isinstance(value, (bool, int, float)) else None


def one_zero(text):
    """-0.0 and 0.0 are one value: their JSON texts are one text."""
    return "0.0" if text == "-0.0" else text


def rows_of_key(source, tmp_key):
    """The rows whose value equals the re-typed key; in an object or category column a text key
    also matches the values whose JSON text it is ("0.0" and "-0.0" both: -0.0 and 0.0 are one
    value)."""
    # Texts compared as Python does (pandas' `string` dtype compares them by their C string),
    # whichever text dtype holds them (`str`, `string`, Arrow strings).
    objects = source.dtype == object or isinstance(source.dtype, pd.CategoricalDtype)
    if pd.api.types.is_string_dtype(source.dtype):
        source = source.astype(object)
    mask = (source == tmp_key).to_numpy(dtype=bool)
    if isinstance(tmp_key, str) and objects:
        texts = source.astype(object).map(json_text).map(one_zero)
        mask = mask | (texts == one_zero(tmp_key)).to_numpy(dtype=bool)
    return mask


def plain_check(constraint, payload, result_df):
    """`CategoricalPelquist.check_violations`: rows of each stored category inside none of its
    ranges are marked."""
    payload = payload.dropna(subset=constraint.columns)
    if payload.empty:
        return {}
    found = False
    for key, ranges in constraint.content["ranges"].items():
        tmp_key = plain_key(key, payload["c"].dtype)
        rows = payload[rows_of_key(payload["c"], tmp_key)].copy()
        for rng in ranges:
            inside = ~rows["x"].apply(lambda v: util.is_min_max_outlier(v, col_min=rng["min"], col_max=rng["max"]))
            rows = rows[~inside.to_numpy(dtype=bool)]
        if not rows.empty:
            result_df.loc[result_df["scoring_id"].isin(rows["scoring_id"]), constraint.id] = 1
            found = True
    return constraint.get_violation_info("QVRDD9005E", constraint.columns) if found else {}
