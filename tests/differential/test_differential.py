"""Every operation with a native path against its plain pandas formulation, over generated
boundary values.

Each case is built from its seed ("operation:number") alone. The native call runs as it is and
again with ZK_PLAIN_ROAD set (the switch that makes the column coding take the plain road), and
the plain formulation of tests/reference/, written apart from the module, runs on the same
inputs. Results must be equal, order and types included (NaN equal to NaN), and errors of the
same type with the same message. Warnings are not compared.

ZK_DIFFERENTIAL_CASES sets the number of cases over all operations (`make differential`), and
ZK_DIFFERENTIAL_LOG names a file to which every differing seed is added; one case again: python tests/differential/test_differential.py morvik_distribution:17
"""
import contextlib
import io
import json
import math
import os
import pathlib
import random
import re
import runpy
import sys
import warnings
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
if "reference" not in sys.modules:  # run as a script: the suite's conftest loads the references
    runpy.run_path(str(pathlib.Path(__file__).resolve().parents[1] / "conftest.py"))

import boundary  # noqa: E402
import service.core.constraints.util as util  # noqa: E402
from reference import catkinds_pandas, drivers, learner_pandas, pavolin_pandas, zintaro_pandas  # noqa: E402
from reference.batch_checks_pandas import plain_category_check, plain_range_check  # noqa: E402
from reference.catkinds_pandas import plain_check as plain_catnum_range_check  # noqa: E402
from reference.runtime_bias_pandas import plain_bin_shares, plain_correlated_distribution  # noqa: E402
from service.core.constraints.wistrel import CategoricalPelquist  # noqa: E402
from service.core.constraints.zintaro import Zintaro  # noqa: E402
from service.runtime.indirect_bias.utils.fenwold import Fenwold  # noqa: E402
from service.runtime.indirect_bias.utils.morvik import Morvik  # noqa: E402
from zarn_kelpo_utils.drift.batch.constraints.pavolin import Pavolin  # noqa: E402
from zarn_kelpo_utils.drift.batch.constraints.pelquist import Pelquist  # noqa: E402
from zarn_kelpo_utils.drift.batch.constraints.ubrenta import Ubrenta  # noqa: E402

CASES = int(os.environ.get("ZK_DIFFERENTIAL_CASES", "360"))
SHOWN = 12


# ---------------------------------------------------------------------------------------------
# Operations: each builds its case from `rng` and returns (inputs, native call, plain call)

def label(rng, kind):
    if kind in boundary.NUMERIC_KINDS and rng.random() < 0.3:
        return [boundary.bound(rng), boundary.bound(rng)]
    return boundary.value(rng, kind)


def morvik_distribution(rng):
    n = rng.randint(0, 12)
    kinds = boundary.KINDS + boundary.WIDE_KINDS + [boundary.ARROW_TEXT]
    attr_kind, label_kind = rng.choice(kinds), rng.choice(kinds)
    df = pd.DataFrame({"g": pd.Series([rng.choice("xxxz") for _ in range(n)], dtype=object),
                       "c": boundary.column(rng, attr_kind, n), "y": boundary.column(rng, label_kind, n)},
                      index=boundary.index(rng, n))
    if rng.random() < 0.25:
        values = rng.choice([None, []])
    else:
        values = [{"feature_value": label(rng, attr_kind)} for _ in range(rng.randint(1, 4))]
    entry = {"feature": "c"} if values is None else {"feature": "c", "values": values}
    cfg = {"parameters": {"features": [{"feature": "g", "correlated_minority": [
        {"feature_value": "x", "correlations": [entry]}]}]}}
    inputs = {"class_label": "y", "favourable_class": [label(rng, label_kind) for _ in range(rng.randint(0, 2))],
              "unfavourable_class": [label(rng, label_kind) for _ in range(rng.randint(0, 2))]}
    return ({"df": df, "fairness_configuration": cfg, "inputs": inputs},
            lambda: Morvik.compute_correlated_attr_distribution(df, cfg, inputs, "g", "x"),
            lambda: plain_correlated_distribution(df, cfg, inputs, "g", "x"))


def fenwold_bins(rng):
    df = boundary.frame(rng, {"c": rng.choice(boundary.NUMERIC_KINDS * 3 + boundary.KINDS)})
    bins = boundary.bins(rng, rng.randint(1, 4))
    return ({"df": df, "bins": bins},
            lambda: Fenwold.get_bins_mapping(df, "c", bins=bins),
            lambda: plain_bin_shares(df, "c", bins))


def checked_both_ways(constraint, payload, plain_check):
    """The constraint's own check and its plain formulation, each on a fresh result frame."""
    def run(check):
        result_df = pd.DataFrame({"scoring_id": range(len(payload))})
        return check(constraint, payload, result_df), result_df

    return lambda: run(lambda c, p, r: c.check_violations(p, r)), lambda: run(plain_check)


def number_bound(rng):
    """A bound as a record the door takes holds it: a number, not NaN (a bound of no number, or one
    that no value compares with, is refused there)."""
    while isinstance(bound := boundary.bound(rng), str) or bound is None or bound != bound:
        pass
    return bound


def present_value(rng, kind):
    """A category key or rare-pair value as a record the door takes holds it: no missing value
    (rows with one are never checked, so the door refuses it)."""
    while pd.api.types.is_scalar(value := boundary.value(rng, kind)) and pd.isna(value):
        pass
    return value


def range_kind_check(rng):
    kind = rng.choice(boundary.KINDS + boundary.WIDE_KINDS)
    n = rng.randint(0, 12)
    payload = pd.DataFrame({"scoring_id": range(n), "c": boundary.column(rng, kind, n),
                            "x": boundary.column(rng, "float64", n)})
    texts = ["3", "3.0", "2.5", "true", "a", "0.0", "-0.0"]
    keys = [present_value(rng, kind) if rng.random() < 0.7 else rng.choice(texts) for _ in range(rng.randint(1, 3))]
    if rng.random() < 0.05:
        keys.append(boundary.RaisingEq())
    ranges = {}
    for k in keys:
        with contextlib.suppress(TypeError):  # Decimal("3") meeting numpy.int64(3) as keys
            ranges[k] = [dict(zip(("min", "max"), sorted((number_bound(rng), number_bound(rng)))))
                         for _ in range(rng.randint(0, 2))]
    constraint = CategoricalPelquist()
    constraint.from_json({"name": "categorical_numeric_range", "id": "w", "kind": "two_column", "columns": ["c", "x"],
                          "content": {"source_column": "c", "target_column": "x", "ranges": ranges}})

    return ({"payload": payload, "ranges": ranges}, *checked_both_ways(constraint, payload, plain_catnum_range_check))


def catnum_learn(rng):
    n = rng.choice([rng.randint(0, 12), rng.randint(60, 200)])
    codes, _ = boundary.related_codes(rng, n)
    df = pd.DataFrame({"c": boundary.column(rng, rng.choice(boundary.KINDS + boundary.WIDE_KINDS), n, codes),
                       "x": [rng.gauss(10.0 * c, 1.0) for c in codes]})

    def native():
        constraint = CategoricalPelquist()
        constraint.learn_constraints(*catkinds_pandas.columns_of(df), df)
        return {zintaro_pandas.stored_value(k): v for k, v in constraint.content["ranges"].items()}

    def plain():
        ranges = catkinds_pandas.plain_learn(*catkinds_pandas.columns_of(df), df,
                                             lambda v: util.get_numeric_ranges(data=v))
        return {zintaro_pandas.stored_value(k): v for k, v in ranges.items()}

    return {"df": df}, native, plain


def zintaro_check(rng):
    n = rng.randint(0, 12)
    s_kind, t_kind = (rng.choice(boundary.KINDS + boundary.WIDE_KINDS) for _ in range(2))
    s_codes, t_codes = boundary.related_codes(rng, n)
    payload = pd.DataFrame({"scoring_id": range(n), "s": boundary.column(rng, s_kind, n, s_codes),
                            "t": boundary.column(rng, t_kind, n, t_codes)})
    pairs = [{"source_value": present_value(rng, s_kind),
              "target_values": [present_value(rng, t_kind) for _ in range(rng.randint(1, 2))]}
             for _ in range(rng.randint(1, 3))]
    constraint = Zintaro()
    constraint.from_json({"name": "categorical_categorical_distribution", "id": "z", "kind": "two_column",
                          "columns": ["s", "t"],
                          "content": {"source_column": "s", "target_column": "t", "rare_combinations": pairs}})

    return ({"payload": payload, "pairs": pairs}, *checked_both_ways(constraint, payload, zintaro_pandas.plain_check))


def zintaro_learn(rng):
    n = rng.choice([rng.randint(0, 12), rng.randint(150, 400)])
    s_codes, t_codes = boundary.related_codes(rng, n)
    # Mixed Decimals too: both count them by the category rule, whatever the order of the rows.
    kinds = boundary.KINDS + boundary.WIDE_KINDS
    df = pd.DataFrame({"s": boundary.column(rng, rng.choice(kinds), n, s_codes),
                       "t": boundary.column(rng, rng.choice(kinds), n, t_codes)})

    def native():
        z = Zintaro()
        z.learn_constraints(*zintaro_pandas.categorical_columns(df), df)
        return z.rare_combinations

    return ({"df": df}, native, lambda: zintaro_pandas.plain_learn(df, *zintaro_pandas.categorical_columns(df)))


def pavolin_partition(rng):
    pools = [boundary.MIXED + boundary.TEXT[:5], boundary.WHOLE[:6] + [None, 3.0, True],
             boundary.DECIMAL + [1, 2, None], [0, 1, 2, 3, None, 1.0], boundary.MIXED]
    chosen = [rng.sample(pool, rng.randint(1, 5)) for pool in pools]
    rows = [tuple(rng.choice(c) for c in chosen) for _ in range(rng.randint(0, 40))]
    categories = {"cat": rng.sample(pools[0], rng.randint(0, 3)), "code": rng.sample(pools[1], rng.randint(0, 3))}
    p = Pavolin(["cat", "code", "num", "num_buckets", "t"], ["num_buckets"],
                {"num": [[0, 1], [1, 2], [2, 3], [3, 4]]}, ["cat", "code"], categories,
                [SimpleNamespace(name="num")], [["cat", "t"], ["code", "cat"]])
    return ({"rows": rows, "categories": categories},
            lambda: p(iter(rows)),
            lambda: pavolin_pandas.partition(p, iter(rows)))


def batch_check(kind_class, content, plain_check):
    """A batch check on a range-indexed payload, with a result frame of the same index (the native
    pass) or of the same labels in another order (pandas aligns them)."""
    def build(rng):
        n = rng.randint(0, 12)
        payload = pd.DataFrame({"x": boundary.column(rng, rng.choice(boundary.KINDS), n)})
        keys = [rng.choice(boundary.WHOLE[:8] + boundary.DECIMAL + ["3", "-1", "2.5", "x", "0.1", "nan"])
                for _ in range(rng.randint(0, 4))]
        stored = content(keys)
        constraint = kind_class()
        constraint.from_json({"name": "n", "id": "c1", "kind": "single_column", "columns": ["x"],
                              "content": stored})
        labels = payload.index if rng.random() < 0.5 else payload.index[::-1]

        def run(check):
            result_df = pd.DataFrame({"c1": False}, index=labels)
            check(result_df)
            return result_df["c1"]

        return ({"payload": payload, "content": stored, "labels": list(labels)},
                lambda: run(lambda r: constraint._check_violations(payload, r)),
                lambda: run(lambda r: plain_check(stored, payload, r)))
    return build


def learner_typing(rng):
    df = boundary.frame(rng, {"a": rng.choice(boundary.KINDS)}, rng.randint(0, 40))
    categorical = ["a"] if rng.random() < 0.5 else []
    return ({"df": df, "categorical": categorical},
            lambda: drivers.learner_typing(df, ["a"], categorical),
            lambda: learner_pandas.plain_typing(df, ["a"], categorical))


OPERATIONS = {
    "morvik_distribution": morvik_distribution,
    "fenwold_bins": fenwold_bins,
    "range_kind_check": range_kind_check,
    "catnum_learn": catnum_learn,
    "zintaro_check": zintaro_check,
    "zintaro_learn": zintaro_learn,
    "pavolin_partition": pavolin_partition,
    "pelquist_check": batch_check(
        Pelquist, lambda keys: {"ranges": dict.fromkeys(keys, 1)},
        lambda content, payload, r: plain_range_check(content["ranges"], "x", "c1", payload, r)),
    "ubrenta_check": batch_check(
        Ubrenta, lambda keys: {"frequency_distribution": dict.fromkeys(keys, 1)},
        lambda content, payload, r: plain_category_check(list(content["frequency_distribution"]), "x", "c1", payload, r)),
    "learner_typing": learner_typing,
}


# ---------------------------------------------------------------------------------------------
# Running and comparing

@contextlib.contextmanager
def plain_road():
    before = os.environ.get("ZK_PLAIN_ROAD")
    os.environ["ZK_PLAIN_ROAD"] = "1"
    try:
        yield
    finally:
        if before is None:
            del os.environ["ZK_PLAIN_ROAD"]
        else:
            os.environ["ZK_PLAIN_ROAD"] = before


def outcome(call):
    with warnings.catch_warnings(), contextlib.redirect_stdout(io.StringIO()):
        warnings.simplefilter("ignore")
        try:
            return ("result", call())
        except Exception as e:  # the type and the message are compared
            return ("error", (type(e), str(e)))


def same(a, b):
    """Equal values of the same types, in the same order; NaN equals NaN."""
    if isinstance(a, (pd.DataFrame, pd.Series)) or isinstance(b, (pd.DataFrame, pd.Series)):
        if type(a) is not type(b):
            return False
        try:
            (pd.testing.assert_frame_equal if isinstance(a, pd.DataFrame) else pd.testing.assert_series_equal)(a, b)
            return True
        except AssertionError:
            return False
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return len(a) == len(b) and all(same(ka, kb) and same(a[ka], b[kb]) for ka, kb in zip(a, b))
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, (float, np.floating)) and math.isnan(a):
        return math.isnan(b)
    try:
        return bool(a == b)
    except Exception:
        return a is b


def normal(op, result):
    """Partial records with the pelquist tables read and the order of joint counts left out."""
    if op != "pavolin_partition" or not isinstance(result, list):
        return result
    out = []
    for record in result:
        if "pelquist" in record:
            record = {"pelquist": json.loads(record["pelquist"])}
        elif "zintaro" in record:
            z = record["zintaro"]
            joint = {k: sorted(v.items(), key=repr) for k, v in z["actual_joint_counts"].items()}
            record = {"zintaro": dict(z, actual_joint_counts=joint)}
        out.append(record)
    return out


# Operations that sort the values they meet: of values that have no order, which two a sort
# compares first is the sort algorithm's own, so only the operator of that message is compared.
SORTING = {"pavolin_partition", "zintaro_learn"}
UNORDERED = re.compile(r"('\W+' not supported between instances) of '\w+' and '\w+'")


def error_of(op, error):
    kind, message = error
    if op in SORTING and kind is TypeError:
        message = UNORDERED.sub(r"\1", message)
    return kind, message


def same_outcome(op, a, b):
    if a[0] == "error":
        return b[0] == "error" and error_of(op, a[1]) == error_of(op, b[1])
    return a[0] == b[0] and same(normal(op, a[1]), normal(op, b[1]))


def run_case(seed):
    op = seed.split(":")[0]
    inputs, native, plain = OPERATIONS[op](random.Random(seed))
    got = outcome(native)
    with plain_road():
        switched = outcome(native)
    return inputs, got, switched, outcome(plain)


def differences(op, numbers):
    found = []
    for i in numbers:
        seed = f"{op}:{i}"
        _, got, switched, want = run_case(seed)
        if not same_outcome(op, got, want):
            found.append((seed, "native", got, "plain", want))
        elif not same_outcome(op, got, switched):
            found.append((seed, "native", got, "switched", switched))
    return found


def readable(value):
    """Frames as their columns' values and dtypes, on one line."""
    if isinstance(value, pd.DataFrame):
        return value.to_dict("list"), str(value.dtypes.to_dict())
    if isinstance(value, tuple):
        return tuple(readable(v) for v in value)
    return value


def short(value, width=300):
    text = repr(readable(value))
    return text if len(text) <= width else text[:width] + "..."


@pytest.mark.parametrize("op", list(OPERATIONS))
def test_native_equals_plain_road(op):
    per_op = max(1, CASES // len(OPERATIONS))
    found = differences(op, range(per_op))
    log = os.environ.get("ZK_DIFFERENTIAL_LOG")
    if log:
        with open(log, "a", encoding="utf-8", errors="backslashreplace") as f:
            f.write(f"{op}\t{per_op} cases\t{len(found)} differ\n")
            f.writelines(f"{seed}\t{a} {short(got, 2000)}\t{b} {short(want, 2000)}\n"
                         for seed, a, got, b, want in found)
    if found:
        lines = [f"{len(found)} of {per_op} cases differ; first seeds:"]
        for seed, a, got, b, want in found[:SHOWN]:
            lines.append(f"  {seed}: {a} {short(got)} != {b} {short(want)}")
        pytest.fail("\n".join(lines), pytrace=False)


def test_generator_is_reproducible():
    a, b = (OPERATIONS["morvik_distribution"](random.Random("morvik_distribution:3"))[0] for _ in range(2))
    pd.testing.assert_frame_equal(a["df"], b["df"])
    assert same(a["inputs"], b["inputs"])


if __name__ == "__main__":
    sys.stdout.reconfigure(errors="backslashreplace")
    for seed in sys.argv[1:]:
        inputs, got, switched, want = run_case(seed)
        print(seed)
        for name, v in inputs.items():
            print(f"  {name}:\n{v!r}" if isinstance(v, pd.DataFrame) else f"  {name}: {v!r}")
        print(f"  native:   {got!r}\n  switched: {switched!r}\n  plain:    {want!r}")
