"""Plain pandas formulation of the categorical-numeric kinds' learning (one mask per category).

The reference that bench_catkinds.py times the native path against, and that the kinds'
equivalence tests compare with; `plain_check` is the range kind's check (a mask per category).
"""
import math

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


def pooled_categories(column, counted):
    """The categories of an object or category column by the category rule, as {key: row mask}
    in order of first appearance (`counted`: the column's value counts), or None for a column whose categories are its distinct values:
    each row by its value's record form, equal numbers one category, and a text one category with
    the number whose key text it is. The key of a number category is its flag, else its whole
    number, else its decimal; unless texts joined it and none is that key's text: then the number
    of a joined text (its flag, else whole number, else decimal)."""
    objects = column.dtype == object or isinstance(column.dtype, pd.CategoricalDtype)
    missing = lambda v: v is None or (isinstance(v, float) and v != v)  # noqa: E731
    # A category of the dtype that no row holds (count 0) is no category.
    if not objects or all(isinstance(v, str) or missing(v) for v, n in counted.items() if n):
        return None
    forms = [None if missing else record_form(v) for v, missing in zip(column.astype(object), column.isna())]
    numbers, texts = {}, {}  # form -> [key, rows]
    for row, form in enumerate(forms):
        if form is None:
            continue
        group = (texts if isinstance(form, str) else numbers).setdefault(form, [form, []])
        if not isinstance(form, str) and rank(form) < rank(group[0]):
            group[0] = form
        group[1].append(row)
    categories = []  # [key, rows]
    joined = {}  # number form -> the aliases of the texts that joined it
    for text, (key, rows) in texts.items():
        alias = util.key_alias(text)
        if alias is not None and alias in numbers:
            numbers[alias][1].extend(rows)
            joined.setdefault(alias, []).append(alias)
        else:
            categories.append([key, rows])
    # A number whose own key text no joined text writes is keyed by a joined text's number.
    for alias, joiners in joined.items():
        group = numbers[alias]
        if util.key_text(group[0]) not in {util.key_text(j) for j in joiners}:
            group[0] = min(joiners, key=rank)
    categories += list(numbers.values())
    categories.sort(key=lambda category: min(category[1]))
    out = {}
    for key, rows in categories:
        mask = np.zeros(len(column), dtype=bool)
        mask[rows] = True
        out[key] = mask
    return out


def by_value_counts(column, pooled):
    """The keys of `pooled` (pooled_categories) in the order of the column's value counts: most rows
    first, equal counts as pandas 2 orders value counts (`util.count_order` over the counts as the
    column lists them: by first row; a category column's by category, its unused ones as 0)."""
    listed = []  # (place, rows, key or no key)
    if isinstance(column.dtype, pd.CategoricalDtype):
        codes = column.cat.codes.to_numpy()
        listed += [(int(codes[mask].min()), int(mask.sum()), [key]) for key, mask in pooled.items()]
        listed += [(place, 0, []) for place in range(len(column.cat.categories)) if not (codes == place).any()]
    else:
        listed += [(int(np.argmax(mask)), int(mask.sum()), [key]) for key, mask in pooled.items()]
    listed.sort(key=lambda entry: entry[0])
    return [key for position in util.count_order([rows for _, rows, _ in listed]) for key in listed[position][2]]


def rank(form):
    return 0 if isinstance(form, bool) else 1 if isinstance(form, int) else 2


def plain_learn(source, target, training, per_category):
    """For every category holding at least 2 % of the rows, `per_category` of its non-missing
    target values, in value-count order (pooled categories: by_value_counts)."""
    threshold = len(training) * 0.02
    column = training[source.name]
    stored = {}
    pooled = pooled_categories(column, source.value_counts)
    if pooled is not None:
        frequent = [(key, pooled[key]) for key in by_value_counts(column, pooled) if pooled[key].sum() >= threshold]
        for key, mask in frequent:
            values = training[mask][target.name].dropna()
            if not values.empty and (result := per_category(values)) is not SKIP:
                stored[key] = result
        return stored
    counts = source.value_counts
    for category in counts[counts >= threshold].index:
        values = training[compared(column, category) == category][target.name].dropna()
        if values.empty:
            continue
        result = per_category(values)
        if result is not SKIP:
            stored[record_form(category)] = result  # keyed as the record is
    return stored


def whole_key(key):
    """The key as a whole number, SKIP for a number that denotes none (2.5, "2.5")."""
    if isinstance(key, str):
        key = read_number(key, "a whole number")
    if isinstance(key, (float, np.floating)):
        return int(key) if float(key).is_integer() else SKIP
    return int(key)


def read_number(key, what):
    number = util.read_key(key)
    if number is None:
        raise ValueError(f"could not convert the text {key!r} to {what}")
    return number


def plain_key(key, dtype):
    """The stored key re-typed to a payload column of `dtype`: flag and number texts read as what
    they stand for; SKIP when the key can equal no value of such a column."""
    if dtype.kind in "iu":
        return whole_key(key)
    if dtype.kind in "fc":
        number = read_number(key, "a number") if isinstance(key, str) else key
        try:
            return float(number)
        except OverflowError:  # a whole number that no float holds equals no value of the column
            return SKIP
    if dtype.kind in "mM" and (isinstance(key, (bool, int, float)) or util.read_key(key) is not None):
        return SKIP  # pandas would read the text "3" as 3 ns; the number 3 equals no duration
    if dtype.kind == "b" and isinstance(key, str):
        number = util.read_key(key)
        if isinstance(number, bool):
            return number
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


def record_form(value):
    """A value as a record stores it (a text, number, flag or None)."""
    return value if type(value) is str else util.to_primitive(value)


def pooled_into(form, alias, own_texts):
    """Whether `form` is a text that learning pools into the category of the number `alias` (its
    key alias equals it) and no stored key of its own; a key "-0.0" is a text's, which pools none."""
    if alias is None or (type(alias) is float and alias == 0.0 and math.copysign(1.0, alias) < 0):
        return False
    if type(form) is not str or form in own_texts:
        return False
    stands_for = util.key_alias(form)
    return stands_for is not None and stands_for == alias


def stored_key_texts(keys):
    """The key texts of the stored keys a record can hold."""
    return {util.key_text(k) for k in keys if type(k) in (str, bool, int, float)}


def rows_of_key(source, tmp_key, own_texts=()):
    """The rows whose value equals the re-typed key. In an object, category or text column a text,
    number or flag key matches the values whose record form is its key text, or equals the flag
    or number whose key text that is, as Python compares them, and the texts that learning pools
    into that number's category unless they are stored keys of their own (`own_texts`)."""
    objects = (source.dtype == object or isinstance(source.dtype, pd.CategoricalDtype)
               or pd.api.types.is_string_dtype(source.dtype))
    if objects and type(tmp_key) in (str, bool, int, float):
        text = util.key_text(tmp_key)
        wanted = [text] + ([alias] if (alias := util.key_alias(text)) is not None else [])
        # Not Series.map: on pandas 3 it makes texts an Arrow column, which refuses a lone surrogate.
        forms = [record_form(v) for v in source.astype(object)]
        mask = np.array([any(form == w for w in wanted) or pooled_into(form, alias, own_texts) for form in forms],
                        dtype=bool)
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
    targets = None
    own_texts = stored_key_texts(constraint.content["ranges"])
    for key, ranges in constraint.content["ranges"].items():
        tmp_key = retyped(constraint, key, payload["c"])
        if tmp_key is SKIP:
            continue
        mask = rows_of_key(payload["c"], tmp_key, own_texts)
        rows = payload[mask].copy()
        if rows.empty:
            continue
        if targets is None:  # read once a category has rows, as every kind reads it
            targets = util.payload_numbers(payload["x"], constraint).to_numpy()
        rows["x"] = targets[mask]
        for rng in ranges:
            inside = ~rows["x"].apply(lambda v: util.is_min_max_outlier(v, col_min=rng["min"], col_max=rng["max"]))
            rows = rows[~inside.to_numpy(dtype=bool)]
        if not rows.empty:
            result_df.loc[result_df["scoring_id"].isin(rows["scoring_id"]), constraint.id] = 1
            found = True
    return constraint.get_violation_info("QVRDD9005E", constraint.columns) if found else {}
