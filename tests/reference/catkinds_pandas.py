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

from .equality import compared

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
        column = training[source.name]
        values = training[compared(column, category) == category][target.name].dropna()
        if values.empty:
            continue
        result = per_category(values)
        if result is not SKIP:
            stored[record_form(category)] = result  # keyed as the record is
    return stored


FLAG_TEXTS = {"true": True, "True": True, "false": False, "False": False}


def number_text(key):
    """The number a text in number form denotes (int() first, then float()); None for another."""
    for convert in (int, float):
        try:
            return convert(key)
        except ValueError:
            pass
    return None


def whole_key(key):
    """The key as a whole number, SKIP for a numeral that denotes none (2.5, "2.5"); a text that is
    no numeral fails as int() fails on it."""
    if isinstance(key, str):
        if key in FLAG_TEXTS:
            return int(FLAG_TEXTS[key])
        try:
            return int(key)
        except ValueError as not_whole_form:
            error = not_whole_form
        try:
            key = float(key)
        except ValueError:
            raise error from None
    if isinstance(key, (float, np.floating)):
        return int(key) if float(key).is_integer() else SKIP
    return int(key)


def plain_key(key, dtype):
    """The stored key re-typed to a payload column of `dtype`: flag and number texts read as what
    they stand for; SKIP when the key can equal no value of such a column."""
    flag = FLAG_TEXTS.get(key) if isinstance(key, str) else None
    if dtype.kind in "iu":
        return whole_key(key)
    if dtype.kind in "fc":
        return float(flag) if flag is not None else float(key)
    if dtype.kind == "b" and isinstance(key, str):
        if flag is not None:
            return flag
        number = number_text(key)
        if number is not None:
            return number == 1 if number == 1 or number == 0 else SKIP
    return key


def retyped(constraint, key, source):
    """plain_key, a text of no number against a numeric column refused by name."""
    try:
        return plain_key(key, source.dtype)
    except ValueError:
        if not isinstance(key, str):
            raise
        raise ValueError(f"{constraint.name.value} constraint {constraint.id!r}: the stored category {key!r} is "
                         f"no number, but the payload column {source.name!r} holds {source.dtype} values.") from None


def json_alias(key):
    """The flag or number whose JSON text a text key is, or None."""
    if not isinstance(key, str):
        return None
    try:
        alias = json.loads(key)
    except ValueError:
        return None
    return alias if type(alias) in (bool, int, float) and json.dumps(alias) == key else None


def record_form(value):
    """A value as a record stores it (a text, number, flag or None)."""
    return value if type(value) is str else util.to_primitive(value)


def rows_of_key(source, tmp_key):
    """The rows whose value equals the re-typed key. In an object or category column a text,
    number or flag key matches the values whose record form equals it, or equals the flag or
    number whose JSON text the key is, as Python compares them."""
    objects = source.dtype == object or isinstance(source.dtype, pd.CategoricalDtype)
    if objects and type(tmp_key) in (str, bool, int, float):
        wanted = [tmp_key] + ([alias] if (alias := json_alias(tmp_key)) is not None else [])
        # Not Series.map: on pandas 3 it makes texts an Arrow column, which refuses a lone surrogate.
        forms = [record_form(v) for v in source.astype(object)]
        mask = np.array([any(form == w for w in wanted) for form in forms], dtype=bool)
        return mask & source.notna().to_numpy(dtype=bool)
    # Texts compared as Python does (pandas' `string` dtype compares them by their C string),
    # whichever text dtype holds them (`str`, `string`, Arrow strings).
    if pd.api.types.is_string_dtype(source.dtype):
        source = source.astype(object)
    return (compared(source, tmp_key) == tmp_key).to_numpy(dtype=bool, na_value=False)


def plain_check(constraint, payload, result_df):
    """`CategoricalPelquist.check_violations`: rows of each stored category inside none of its
    ranges are marked."""
    payload = payload.dropna(subset=constraint.columns)
    if payload.empty:
        return {}
    found = False
    for key, ranges in constraint.content["ranges"].items():
        tmp_key = retyped(constraint, key, payload["c"])
        if tmp_key is SKIP:
            continue
        rows = payload[rows_of_key(payload["c"], tmp_key)].copy()
        for rng in ranges:
            inside = ~rows["x"].apply(lambda v: util.is_min_max_outlier(v, col_min=rng["min"], col_max=rng["max"]))
            rows = rows[~inside.to_numpy(dtype=bool)]
        if not rows.empty:
            result_df.loc[result_df["scoring_id"].isin(rows["scoring_id"]), constraint.id] = 1
            found = True
    return constraint.get_violation_info("QVRDD9005E", constraint.columns) if found else {}
