"""Plain pandas formulations of the runtime indirect-bias row loops, the references of the
equivalence tests and benchmarks: the bin shares of the runtime mapping and the value x label
counts of the correlated attribute distribution.

`plain_*` follow the operations step by step with one vectorised mask per bin, value and label.
`grouped_distribution` is what a pandas user would write for plain values: one `groupby` over
(value, label) and one `value_counts`, masks only for bins and label ranges.
"""
import ast

import numpy as np
import pandas as pd

from service.runtime.utils import general_utils

from .equality import compared


def is_numeric(column):
    return column.dtype == np.int64 or column.dtype == np.float64


def is_pandas_text(dtype):
    """pandas' own text dtypes: `str` and `string`, and Arrow texts."""
    return isinstance(dtype, pd.StringDtype) or (isinstance(dtype, pd.ArrowDtype) and dtype.kind == "U")


def plain_bin_shares(frame, attribute, bins):
    """Value entries of `Fenwold.get_bins_mapping(frame, attribute, bins=bins)`."""
    out = []
    rows = len(frame)
    if rows < 4:
        return out
    whole = frame[attribute].dtype == np.int64
    for b in bins:
        count = len(frame.loc[(frame[attribute] >= b[0]) & (frame[attribute] <= b[1])])
        share = round(count / rows, 4)
        if share > 0:
            value = [int(b[0]), int(b[1])] if whole else [round(float(b[0]), 2), round(float(b[1]), 2)]
            out.append({"feature_value": value, "relative_weight": share})
    return out


def _percent(n, total):
    return round(float(n / total), 2) * 100


def _label_rows(rows, label_column, label):
    column = rows[label_column]
    if type(label) is list:
        return rows.loc[(compared(column) >= label[0]) & (compared(column) <= label[1])]
    return rows.loc[compared(column, label) == label]


def plain_attribute_distribution(group_rows, attribute, values, inputs):
    """Distribution entries of one attribute entry, a mask per value and per label."""
    label_column = inputs["class_label"]
    labels = [(l, True) for l in inputs["favourable_class"]] + [(l, False) for l in inputs["unfavourable_class"]]
    out = []
    for value_entry in values:
        value = value_entry.get("feature_value")
        column = group_rows[attribute]
        if is_numeric(column) and type(value) is list:
            rows = group_rows.loc[(column >= value[0]) & (column <= value[1])]
        else:
            rows = group_rows.loc[compared(column, value) == value]
        if len(rows) == 0:
            continue
        percent = _percent(len(rows), len(group_rows))
        for label, favourable in labels:
            n = len(_label_rows(rows, label_column, label))
            if n:
                out.append({"correlated_feature_value": value, "count": n, "label": label,
                            "total_rows_percent": percent, "is_favourable": favourable})
    return out


def grouped_attribute_distribution(group_rows, attribute, values, inputs):
    """The same entries with one groupby over (value, label) for plain values and labels."""
    label_column = inputs["class_label"]
    labels = [(l, True) for l in inputs["favourable_class"]] + [(l, False) for l in inputs["unfavourable_class"]]
    column = group_rows[attribute]
    pairs = group_rows.groupby([attribute, label_column]).size().to_dict()
    sizes = column.value_counts().to_dict()
    total = len(group_rows)
    out = []
    for value_entry in values:
        value = value_entry.get("feature_value")
        if is_numeric(column) and type(value) is list:
            rows = group_rows.loc[(column >= value[0]) & (column <= value[1])]
            n_rows = len(rows)
            counts = [len(_label_rows(rows, label_column, l)) for l, _ in labels] if n_rows else []
        else:
            n_rows = sizes.get(value, 0)
            counts = [pairs.get((value, l), 0) for l, _ in labels]
        if n_rows == 0:
            continue
        percent = _percent(n_rows, total)
        for (label, favourable), n in zip(labels, counts):
            if n:
                out.append({"correlated_feature_value": value, "count": n, "label": label,
                            "total_rows_percent": percent, "is_favourable": favourable})
    return out


def _group_rows(data, attribute, group):
    """The group in the protected column's terms, and its rows."""
    column = data[attribute]
    if column.dtype == "object" or is_pandas_text(column.dtype):
        group = str(group)
    elif column.dtype == "bool":
        group = {"True": True, "False": False}.get(group, group) if isinstance(group, str) else group
    elif type(group) is str:
        group = ast.literal_eval(group)
    if is_numeric(column):
        low, high = group[0], group[1]
        return group, data.loc[(column >= low) & (column <= high)]
    return group, data.loc[compared(column, group) == group]


def _distinct_values(rows, attribute):
    column = rows[attribute]
    if is_numeric(column) and len(rows) > 4:
        values = general_utils.get_numerical_bins(rows, attribute)
    elif is_pandas_text(column.dtype):
        values = column.unique().to_numpy(dtype=object, na_value=None)  # a missing text is None
    else:
        values = column.unique()
    return [{"feature_value": v} for v in values]


def plain_correlated_distribution(data, configuration, inputs, attribute, group, is_majority=False):
    """`Morvik.compute_correlated_attr_distribution`: the group's rows, then per correlated
    attribute of the group's stored entry the entries of `plain_attribute_distribution` (the
    group's distinct values, or natural-breaks bins, when the entry stores none). A group without
    rows, a protected attribute without a stored mapping, or a mapping without the group gives
    an empty result."""
    for key in ("class_label", "favourable_class", "unfavourable_class"):
        inputs[key]
    group, rows = _group_rows(data, attribute, group)
    if len(rows) == 0:
        return {}
    features = configuration["parameters"]["features"]
    entry = next((f for f in features if f["feature"] == attribute), None)
    key = "correlated_majority" if is_majority else "correlated_minority"
    if entry is None or key not in entry:
        return {}
    stored = entry[key] if entry[key] is not None else []
    correlations = next((g.get("correlations") for g in stored if group == g.get("feature_value")), None)
    out = {}
    for correlated in correlations or []:
        name, values = correlated.get("feature"), correlated.get("values")
        if not values:
            values = _distinct_values(rows, name)
        out[name] = plain_attribute_distribution(rows, name, values, inputs)
    return out
