"""Plain pandas formulation of the categorical-numeric kinds' learning (one mask per category).

The reference that bench_catkinds.py times the native path against, and that the kinds'
equivalence tests compare with.
"""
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
