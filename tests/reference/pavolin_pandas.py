"""The partition pass of the batch learner `Pavolin`, written as plain pandas.

One chunk frame per 10000 rows and one vectorised groupby per column or column pair, over codes
of the values that keep them apart as Python does (`_coded`): the formulation that the native
pass must equal (tests) and beat (benchmarks). With `object_frame` true the chunk
frame keeps the values as Spark delivers them (a whole number stays a whole number in a chunk
that holds a null), and the integer flag comes from those values; with it false, pandas infers
each column's type per chunk.
"""
import more_itertools
import pandas as pd

from zarn_kelpo_utils.drift.batch.util.constraint_utils import get_primitive_value


def _coded(column, ordered=False):
    """The column as codes of its distinct values (-1 for a missing value), and the value that
    each code stands for: the first one met of the values that Python holds equal.

    Grouping by the values themselves merges values Python holds apart: pandas hashes a column
    of texts alone through C strings ("a\\x00" is taken for "a"), and it casts the group keys of
    an object column to one type (2**53 + 1 becomes the float 2**53, 3 becomes 3.0). Value counts
    hash the values as Python objects and keep them as met; the codes are positions in that
    index. With `ordered`, codes follow the values' ascending order."""
    values = column.value_counts(sort=False).index
    if ordered:
        values = values.sort_values()
    return values.get_indexer(column), values


def _unique(items):
    out = []
    for item in items:
        if item not in out:
            out.append(item)
    return out


def _add_count(counts, value, count):
    # The record holds the value's record form; values of one form count as one.
    key = get_primitive_value(value)
    counts[key] = counts.get(key, 0) + count


def _record_counts(items):
    counts = {}
    for value, count in items:
        _add_count(counts, value, count)
    return counts


def partition(p, data, object_frame=True):
    result = []
    for chunk in more_itertools.ichunked(data, 10000):
        df = pd.DataFrame(list(chunk), columns=p.columns, dtype=object if object_frame else None)
        coded = {}

        def codes(name, ordered=False):
            if (name, ordered) not in coded:
                coded[name, ordered] = _coded(df[name], ordered)
            return coded[name, ordered]

        for b in _unique(p.bucket_columns):
            b_codes, b_values = codes(b, ordered=True)
            sizes = pd.Series(b_codes[b_codes >= 0]).value_counts().sort_index()
            table = pd.DataFrame({b: b_values[sizes.index], "counts": sizes.to_numpy()})
            result.append({"pelquist": table.to_json(orient="records")})

        seen = []
        for c in p.cat_columns:
            accepted = p.categorical_categories[c]
            if len(accepted) == 0:
                continue
            values = df[c].drop_duplicates()
            for n in p.num_range_columns:
                if (c, n.name) in seen:
                    continue
                seen.append((c, n.name))
                record = {"source_column": c, "ranges": {}, "target_column": n.name}
                b = "{}_buckets".format(n.name)
                if b not in p.bucket_columns:
                    continue
                by_value = None  # range records per category value, counted once per pair
                for v in values:
                    if v not in accepted:
                        continue
                    if by_value is None:
                        by_value, edges = {}, {}
                        (c_codes, c_values), (b_codes, b_values) = codes(c), codes(b, ordered=True)
                        both = (c_codes >= 0) & (b_codes >= 0)
                        pairs = pd.DataFrame({"c": c_codes[both], "b": b_codes[both]}).groupby(["c", "b"]).size()
                        for (ci, bi), count in pairs.items():
                            cv, bi = c_values[ci], int(b_values[bi])
                            if bi not in edges:  # a record's edges depend on its bucket alone
                                lo, hi = p.buckets[n.name][bi][0], p.buckets[n.name][bi][1]
                                edges[bi] = {"min": get_primitive_value(lo), "max": get_primitive_value(hi)}
                            by_value.setdefault(cv, []).append(dict(edges[bi], count=int(count)))
                        if object_frame:
                            is_integer = pd.api.types.infer_dtype(df[n.name], skipna=True) == "integer"
                        else:
                            is_integer = "int" in str(df[n.name].dtype)
                    record["is_integer"] = is_integer
                    record["ranges"][str(v)] = list(by_value.get(v, []))
                result.append({"wistrel": record})

        for s, t in _unique([tuple(pair) for pair in p.catcat_distribution_columns]):
            # one grouped value_counts for all source values; a value whose targets are all
            # missing keeps its empty mapping
            (s_codes, s_values), (t_codes, t_values) = codes(s, ordered=True), codes(t)
            rows = pd.DataFrame({"s": s_codes, "t": pd.Series(t_codes).where(t_codes >= 0)})[s_codes >= 0]
            groups = rows.groupby("s")["t"]
            joint = {get_primitive_value(s_values[si]): {} for si in groups.groups}
            for (si, ti), count in groups.value_counts().items():
                _add_count(joint[get_primitive_value(s_values[si])], t_values[int(ti)], count)
            result.append({"zintaro": {
                "source_column": s,
                "target_column": t,
                "src_unique_counts": _record_counts(df[s].value_counts().sort_index().items()),
                "trgt_unique_counts": _record_counts(df[t].value_counts().sort_index().items()),
                "actual_joint_counts": joint,
                "row_count": len(df),
            }})
    return result
