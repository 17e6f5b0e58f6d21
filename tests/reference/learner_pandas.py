"""Plain pandas formulation of the whole in-memory learning: column typing, single-column and
two-column constraints, with one boolean mask per category and one groupby per pair, the
host's statistics and helpers as the learner uses them.

The reference that bench_learner.py times the learner against, and that the learner's
equivalence test compares records with (constraint records without their random ids, in the
order the set received them). `column_type` is the typing rule alone, which the typing tests and
benchmarks compare with the learner's typing (`drivers.learner_typing`).
"""
import numpy as np

from service.core.constraints import util
from service.core.constraints.column import DataColumn
from service.core.constraints.constants import ColumnType, ConstraintKind, ConstraintName
from service.core.constraints.pelquist import Pelquist
from service.core.constraints.ubrenta import Ubrenta

from . import zintaro_pandas
from .catkinds_pandas import SKIP, plain_learn


def record(name, kind, columns, content):
    return {"name": name.value, "kind": kind.value, "columns": columns, "content": content}


def column_type(series, categorical, threshold=0.8):
    """(column type, skip learning) of one column: a categorical column is skipped when it holds
    more distinct values than `threshold` of its rows; another is discrete up to 5 x round(log2
    rows) distinct values."""
    num_unique, rows = len(series.unique()), len(series)
    if categorical:
        return ColumnType.CATEGORICAL, threshold * rows < num_unique
    limit = 5 * round(np.log2(rows))
    return (ColumnType.NUMERIC_DISCRETE if num_unique <= limit else ColumnType.NUMERIC_CONTINUOUS), False


def plain_typing(frame, features, categorical, threshold=0.8):
    return {col: column_type(frame[col], col in categorical, threshold) for col in features}


def typed_columns(frame, features, categorical, threshold=0.8):
    columns = {}
    for col in features:
        kind, skip = column_type(frame[col], col in categorical, threshold)
        data_column = DataColumn(col, kind)
        data_column.skip_learning = skip
        data_column.compute_stats(frame)
        columns[col] = data_column
    return columns


def single_column(frame, columns):
    out = []
    for column in columns.values():
        if column.dtype in (ColumnType.CATEGORICAL, ColumnType.NUMERIC_DISCRETE):
            if column.skip_learning:
                continue
            kinds = [Ubrenta()]
        elif column.sparse or column.skip_learning:
            continue
        else:
            values = frame[column.name].dropna()
            if len(values):
                fitted = util.get_best_distribution(util.remove_outliers(values, column.percentiles))
                if fitted is not None:
                    out.append(record(ConstraintName.KESTOVIN, ConstraintKind.SINGLE_COLUMN, [column.name],
                                      {"distribution": fitted}))
            kinds = [Pelquist()]
        for kind in kinds:
            kind.learn_constraints(column, frame)
            if kind.constraint_learned:
                rec = kind.to_json()
                rec.pop("id")
                out.append(rec)
    return out


def distribution_of(values):
    fitted = util.get_best_distribution(util.remove_outliers(values, np.percentile(values, [25, 50, 75])))
    return fitted if fitted else SKIP


def catnum(frame, source, target, name, key, per_category):
    stored = plain_learn(source, target, frame, per_category)
    if not stored:
        return None
    return record(name, ConstraintKind.TWO_COLUMN, [source.name, target.name],
                  {"source_column": source.name, "target_column": target.name, key: stored})


def rare_pairs(frame, source, target):
    rare = zintaro_pandas.plain_learn(frame, source, target)
    if not rare:
        return None
    return record(ConstraintName.ZINTARO, ConstraintKind.TWO_COLUMN, [source.name, target.name],
                  {"source_column": source.name, "target_column": target.name, "rare_combinations": rare})


def two_column(frame, columns, features, categorical):
    sources = [c for c in categorical if not columns[c].skip_learning]
    sources += [c for c in features if columns[c].dtype is ColumnType.NUMERIC_DISCRETE]
    continuous = [c for c in features
                  if columns[c].dtype is ColumnType.NUMERIC_CONTINUOUS and not columns[c].sparse]
    out = []
    for s in sources:
        for t in continuous:
            if s != t:
                out.append(catnum(frame, columns[s], columns[t], ConstraintName.WISTREL, "ranges",
                                  lambda values: util.get_numeric_ranges(data=values)))
    for s in sources:
        for t in continuous:
            out.append(catnum(frame, columns[s], columns[t], ConstraintName.YARDOVAN, "distribution",
                              distribution_of))
    done = []
    for s in sources:
        for t in sources:
            if s != t and (t, s) not in done:
                done.append((s, t))
                out.append(rare_pairs(frame, columns[s], columns[t]))
    return [r for r in out if r is not None]


def learn_plain(frame, features, categorical):
    """The records of every learned constraint, without ids, in the order the set receives them."""
    columns = typed_columns(frame, features, categorical)
    return single_column(frame, columns) + two_column(frame, columns, features, categorical)
