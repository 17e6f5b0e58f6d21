"""The partition pass of the batch learner `Pavolin`, written as plain pandas.

One chunk frame per 10000 rows and one vectorised groupby per column or column pair: the
formulation that the native pass must equal (tests) and beat (benchmarks). With `object_frame` true the chunk
frame keeps the values as Spark delivers them (a whole number stays a whole number in a chunk
that holds a null), and the integer flag comes from those values; with it false, pandas infers
each column's type per chunk.
"""
import more_itertools
import pandas as pd

from zarn_kelpo_utils.drift.batch.constraints.lumbrel import Range


def _unique(items):
    out = []
    for item in items:
        if item not in out:
            out.append(item)
    return out


def partition(p, data, object_frame=True):
    result = []
    for chunk in more_itertools.ichunked(data, 10000):
        df = pd.DataFrame(list(chunk), columns=p.columns, dtype=object if object_frame else None)
        for b in _unique(p.bucket_columns):
            table = df.groupby(b).size().reset_index(name="counts")
            result.append({"pelquist": table.to_json(orient="records")})

        seen = []
        for c in p.cat_columns:
            accepted = p.categorical_categories[c]
            if len(accepted) == 0:
                continue
            values = df[c].unique()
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
                        for (cv, bi), count in df.groupby([c, b]).size().items():
                            bi = int(bi)
                            if bi not in edges:  # a record's edges depend on its bucket alone
                                edges[bi] = Range(bounds=p.buckets[n.name][bi], count=0).to_json()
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
            groups = df[df[s].notna()].groupby(s)[t]
            joint = {value: {} for value in groups.groups}
            for (sv, tv), count in groups.value_counts().items():
                joint[sv][tv] = count
            result.append({"zintaro": {
                "source_column": s,
                "target_column": t,
                "src_unique_counts": df[s].value_counts().sort_index().to_dict(),
                "trgt_unique_counts": df[t].value_counts().sort_index().to_dict(),
                "actual_joint_counts": joint,
                "row_count": len(df),
            }})
    return result
