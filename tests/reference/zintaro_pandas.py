"""Plain pandas formulation of `Zintaro`'s learning of rare source-target pairs: the nested-dict
grid of expected joint counts for every source x target pair, then the rows grouped by source
value and each group's targets counted.
"""
import numpy as np
import pandas as pd

from service.core.constraints.column import DataColumn
from service.core.constraints.constants import ColumnType

from .catkinds_pandas import pooled_categories


def categorical_columns(df, names=("s", "t")):
    """The learner's categorical column objects of `names`, statistics computed."""
    out = []
    for name in names:
        c = DataColumn(name, ColumnType.CATEGORICAL)
        c.compute_stats(df)
        out.append(c)
    return out


def stored_value(value):
    """A value as a record stores it: numpy scalars as Python scalars, NA and NaT as None."""
    if isinstance(value, np.generic):
        return value.item()
    return None if value is pd.NA or value is pd.NaT else value


def counted(df, column):
    """The column of `df` as the learning counts it (per row its value, and the counts by ascending
    value): where the category rule pools its values, each row's category key (an object array)
    and the categories' row counts; else None (the column as it is) and the column object's value
    counts."""
    pooled = pooled_categories(df[column.name], column.value_counts)
    if pooled is None:
        return None, column.value_counts.sort_index().to_dict()
    keys = np.full(len(df), None, dtype=object)
    for key, mask in pooled.items():
        for row in np.flatnonzero(mask):
            keys[row] = key
    try:
        ordered = sorted(pooled)
    except TypeError as error:  # texts beside numbers
        raise TypeError(f"The values of column {column.name!r} cannot be ordered: {error}") from error
    counts = {key: int(pooled[key].sum()) for key in ordered}
    return keys, counts


def plain_learn(df, cs, ct):
    """The rare combinations of the source column `cs` and target column `ct` of `df`, in
    ascending order of source value."""
    n = len(df)
    src_values, src_counts = counted(df, cs)
    trgt_values, trgt_counts = counted(df, ct)
    src_support = {k: v / n for k, v in src_counts.items()}
    trgt_support = {k: v / n for k, v in trgt_counts.items()}
    lift = {s: {t: ss * ts for t, ts in trgt_support.items()} for s, ss in src_support.items()}
    grid = {s: {t: int((lt * 0.1) * n) for t, lt in row.items()} for s, row in lift.items()}
    upper = int(0.02 * n)
    pairs = df[[cs.name, ct.name]].set_axis(["s", "t"], axis=1)
    for name, keys in (("s", src_values), ("t", trgt_values)):
        if keys is not None:
            pairs[name] = pd.Series(keys, index=pairs.index, dtype=object)
    pairs = pairs[pairs["s"].notna()]
    found = []
    if pd.api.types.is_string_dtype(pairs["s"].dtype):
        # Objects and texts of any text dtype, told apart as Python does (groupby, and `==` on a
        # `string` column, key texts by their C string: "a\0b" as "a").
        sources = pairs["s"].astype(object)
        groups = ((s, pairs[(sources == s).to_numpy(dtype=bool)]) for s in sorted(dict.fromkeys(sources)))
    else:
        # Source values as Python scalars, as the learned record holds them (numpy's tolist()).
        groups = ((s.item() if isinstance(s, np.generic) else s, group) for s, group in pairs.groupby("s", observed=True))
    for s, group in groups:
        actual = group["t"].value_counts().to_dict()
        rare = [t for t, e in grid[s].items() if 2 < e < upper and actual.get(t, 0) < e]
        if rare:
            found.append({"source_value": stored_value(s), "target_values": sorted(map(stored_value, rare))})
    return found


def plain_check(constraint, payload, result_df):
    """`Zintaro.check_violations`: the rows holding a stored rare pair are marked, pair by pair."""
    from .equality import compared, texts_as_objects

    # The base check sets aside the rows missing a value in either column, and checks nothing
    # when none is left.
    payload = payload.dropna(subset=constraint.columns)
    if payload.empty:
        return {}
    found = False
    source, target = (texts_as_objects(payload[name]) for name in (constraint.src_col_name, constraint.trgt_col_name))
    for combination in constraint.rare_combinations or []:
        s = combination.get("source_value")
        for t in combination.get("target_values") or []:
            mask = ((compared(source, s) == s).to_numpy(dtype=bool, na_value=False)
                    & (compared(target, t) == t).to_numpy(dtype=bool, na_value=False))
            ids = payload["scoring_id"][mask]
            if len(ids):
                result_df.loc[result_df["scoring_id"].isin(ids), constraint.id] = 1
                found = True
    return constraint.get_violation_info("QVRDD9001E", constraint.columns) if found else {}
