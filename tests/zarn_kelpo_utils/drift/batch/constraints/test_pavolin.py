import datetime
import json
import logging
import math
import pathlib
import pickle
import random
from decimal import Decimal
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

import zarn_kelpo_utils.drift.batch.constraints.pavolin as pavolin_mod
from zarn_kelpo_utils.drift.batch.constraints.pavolin import Pavolin
from zarn_kelpo_utils.drift.batch.util.constants import ConstraintKind, ConstraintName
from zarn_kelpo_utils.drift.batch.util.constraint_utils import get_primitive_value

from reference import pavolin_pandas as reference

LOGGER = "zarn_kelpo_utils.drift.batch.constraints.pavolin"


def num(name):
    """A numeric column object: the partition pass reads only its name."""
    return SimpleNamespace(name=name)


def learner(columns=("cat", "code", "num", "num_buckets", "t"), bucket_columns=("num_buckets",),
            buckets=None, cat_columns=("cat", "code"), categories=None, num_columns=("num",),
            pairs=(("cat", "t"), ("code", "cat"))):
    return Pavolin(list(columns), list(bucket_columns),
                   buckets if buckets is not None else {"num": [[0, 1], [1, 2], [2, 3], [3, 4]]},
                   list(cat_columns),
                   categories if categories is not None else {"cat": ["a", "b"], "code": [1, 3]},
                   [num(n) for n in num_columns], [list(p) for p in pairs])


def random_rows(n, seed):
    """Rows with nulls (None and NaN), whole numbers and decimals mixed in one column, and a
    whole-number column that holds nulls."""
    rng = random.Random(seed)
    return [(rng.choice(["a", "b", "c", None]),
             rng.choice([1, 2, 3, 3, None]),
             rng.choice([1, 2.5, 3, 3.0, None, 0.5]),
             rng.choice([0.0, 1.0, 2.0, 3, 3.0, None, float("nan")]),
             rng.choice(["x", "y", "z", "w", None]))
            for _ in range(n)]


def ordered(value):
    """Mappings as item lists (key order matters), the inner joint counts as plain mappings
    (the order among equal counts is free)."""
    if isinstance(value, dict):
        if "pelquist" in value:
            return [("pelquist", ordered(json.loads(value["pelquist"])))]
        if "actual_joint_counts" in value:
            value = dict(value, actual_joint_counts=[(k, dict(v)) for k, v in value["actual_joint_counts"].items()])
        return [(k, ordered(v)) for k, v in value.items()]
    if isinstance(value, list):
        return [ordered(v) for v in value]
    return value


# ---------------------------------------------------------------------------------------------
# Construction and pickling

def test_constructor_keeps_the_callers_objects_in_order():
    args = [["a"], ["a_buckets"], {"a": [[0, 1]]}, ["c"], {"c": [1]}, [num("a")], [["c", "a"]]]
    p = Pavolin(*args)
    assert list(vars(p)) == ["columns", "bucket_columns", "buckets", "cat_columns", "categorical_categories",
                             "num_range_columns", "catcat_distribution_columns"]
    assert all(getattr(p, k) is a for k, a in zip(vars(p), args))
    with pytest.raises(TypeError):
        Pavolin(*args[:6])


def test_constructor_docstring_describes_every_argument_as_the_stub_does():
    import ast
    import inspect

    doc = Pavolin.__init__.__doc__
    params = list(inspect.signature(Pavolin).parameters)
    assert len(params) == 7 and all(f"\n{name} : " in doc for name in params), doc
    stub = ast.parse(pathlib.Path(pavolin_mod.__file__).with_name("pavolin.pyi").read_text())
    init = next(n for c in stub.body if isinstance(c, ast.ClassDef) for n in c.body if getattr(n, "name", "") == "__init__")
    assert ast.get_docstring(init) == inspect.cleandoc(doc)


def test_pickled_learner_counts_the_same():
    p = learner()
    rows = random_rows(300, 4)
    q = pickle.loads(pickle.dumps(p))
    assert type(q) is Pavolin and q.buckets == p.buckets
    assert q(iter(rows)) == p(iter(rows))


# ---------------------------------------------------------------------------------------------
# Partition pass: equals the plain pandas formulation

@pytest.mark.parametrize("n_rows,seed", [(1, 0), (57, 1), (10000, 2), (10001, 3)])
def test_partial_records_equal_the_pandas_formulation(n_rows, seed):
    # "t" accepts nothing; "code" has no bucket-index column
    p = learner(cat_columns=("cat", "code", "t"), num_columns=("num", "code"),
                categories={"cat": ["a", "b"], "code": [1, 3], "t": []},
                pairs=(("cat", "t"), ("code", "cat"), ("t", "num")))
    rows = random_rows(n_rows, seed)
    native = p(iter(rows))
    assert ordered(native) == ordered(reference.partition(p, iter(rows)))
    per_chunk = 1 + 2 + 3
    assert len(native) == per_chunk * math.ceil(n_rows / 10000)
    zintaros = [r["zintaro"] for r in native if "zintaro" in r]
    assert [z["row_count"] for z in zintaros] == ([n_rows] * 3 if n_rows <= 10000 else [10000] * 3 + [1] * 3)
    for z in zintaros:
        for inner in z["actual_joint_counts"].values():
            assert list(inner.values()) == sorted(inner.values(), reverse=True)


@pytest.mark.parametrize("pool", [
    [datetime.date(2020, 1, 2), datetime.date(2019, 5, 5), None],
    [Decimal("1.50"), Decimal("1.5"), Decimal("2"), None],
    [10**20, 2**63, -2**63, 3, None],
    [True, 1, 0, False, 2, None],
    [0.0, -0.0, 0, float("nan"), None],
], ids=["dates", "decimals", "beyond-64-bits", "flags-and-whole-numbers", "zeros-and-nan"])
def test_other_value_types_count_as_pandas_counts_them(pool):
    # Spark's date, decimal and long values, and values equal across types
    rng = random.Random(len(pool))
    rows = [(rng.choice(pool), rng.choice([1, 3, None]), rng.choice(pool), rng.choice([0, 1.0, 3, None]),
             rng.choice(pool)) for _ in range(80)]
    p = learner(categories={"cat": pool[:2], "code": [1, 3]}, num_columns=("num", "code"),
                pairs=(("cat", "t"), ("code", "cat"), ("t", "num")))
    assert ordered(p(iter(rows))) == ordered(reference.partition(p, iter(rows)))


# Values a column may hold that are no texts, numbers or flags, and the scalars of numpy, pandas
# and Arrow: the partial records store each as the host's conversion gives it.
RECORD_FORMS = {
    "numpy whole number": np.int64(3),
    "numpy decimal": np.float64(2.5),
    "numpy flag": np.bool_(True),
    "numpy text": np.str_("a"),
    "Decimal": Decimal("1.50"),
    "whole Decimal": Decimal("3"),
    "date": datetime.date(2024, 2, 29),
    "datetime": datetime.datetime(2024, 2, 29, 12, 30, 0, 5),
    "Timestamp with zone": pd.Timestamp("2024-02-29 12:30", tz="UTC"),
    "numpy datetime64 in ns": np.datetime64("2024-02-29T12:30:00.000000001"),
    "numpy datetime64 in days": np.datetime64("2024-02-29"),
    "numpy datetime64 beyond pandas": np.datetime64("300000-01-01"),
    "numpy timedelta64": np.timedelta64(90, "s"),
    "Timedelta": pd.Timedelta("1D 2h"),
    "timedelta": datetime.timedelta(days=1, seconds=5),
    "Period": pd.Period("2024-02", freq="M"),
    "Interval": pd.Interval(0, 1.5),
    "bytes": b"a\x00b",
    "tuple": (1, "a"),
    "complex": 1 + 2j,
    "Arrow whole number": pa.scalar(7),
    "Arrow Decimal": pa.scalar(Decimal("2.25")),
    "Arrow timestamp": pa.scalar(datetime.datetime(2024, 1, 1), pa.timestamp("ns")),
    "Arrow date": pa.scalar(datetime.date(2024, 1, 1)),
}


@pytest.mark.parametrize("value", list(RECORD_FORMS.values()), ids=list(RECORD_FORMS))
def test_partial_records_store_values_as_the_host_conversion_does(value):
    p = learner(columns=["cat", "t"], bucket_columns=[], buckets={}, cat_columns=[], categories={},
                num_columns=[], pairs=[("cat", "t")])
    (record,) = p(iter([(value, value)]))
    stored = get_primitive_value(value)
    assert type(stored) in (str, int, float, bool)
    assert record["zintaro"]["src_unique_counts"] == {stored: 1}
    assert [type(k) for k in record["zintaro"]["src_unique_counts"]] == [type(stored)]
    assert record["zintaro"]["actual_joint_counts"] == {stored: {stored: 1}}


def test_values_of_one_record_form_count_as_one():
    # Two Decimals that differ beyond a float's precision: one key, whose counts add up.
    p = learner(columns=["cat", "t"], bucket_columns=[], buckets={}, cat_columns=[], categories={},
                num_columns=[], pairs=[("cat", "t")])
    tenth, near = Decimal("0.1"), Decimal("0.10000000000000000001")
    (record,) = p(iter([(tenth, 1), (near, 1), (tenth, near)]))
    assert record["zintaro"]["src_unique_counts"] == {0.1: 3}
    assert record["zintaro"]["trgt_unique_counts"] == {0.1: 1, 1: 2}
    assert record["zintaro"]["actual_joint_counts"] == {0.1: {1: 2, 0.1: 1}}


class Loud:
    """An unhashable accepted category that equals nothing and counts its comparisons."""
    compared = 0

    def __eq__(self, other):
        Loud.compared += 1
        return False

    __hash__ = None


@pytest.mark.parametrize("accepted", [
    [["a"], "b", Loud(), "a"],          # unhashable elements before and after the matches
    ("a", "a", 3.0),                    # a tuple, repeats, and a decimal equal to no text
    {"b", None},                        # a set: asked with `in` itself
    [float("nan"), 1.0, "c"],           # NaN equals nothing; 1.0 stays apart from texts
    [None],                             # the null value of a chunk is looked up too
], ids=["unhashable", "tuple", "set", "nan", "none"])
def test_accepted_categories_answer_as_python_in(accepted):
    p = learner(categories={"cat": accepted, "code": [1, 3]}, num_columns=("num", "code"))
    rows = random_rows(300, 7)
    assert ordered(p(iter(rows))) == ordered(reference.partition(p, iter(rows)))


def test_unhashable_accepted_category_is_compared_only_up_to_the_first_match():
    # `"a" in [Loud(), "a", Loud()]` compares the first element only
    Loud.compared = 0
    p = learner(columns=["cat", "num", "num_buckets"], cat_columns=["cat"], pairs=[],
                categories={"cat": [Loud(), "a", Loud()]})
    p([("a", 1, 0.0)] * 3)
    assert Loud.compared == 1


def test_partition_reads_the_rows_lazily():
    p = learner()
    taken = []

    def rows():
        for i, row in enumerate(random_rows(25000, 5)):
            taken.append(i)
            yield row

    result = p(rows())
    assert len(result) == 3 * 5 and len(taken) == 25000


def test_category_keys_and_integer_flag_come_from_the_values():
    # A whole-number category stays "3" in a chunk that holds a null; decimals stay "3.0".
    p = Pavolin(["c", "n", "n_buckets"], ["n_buckets"], {"n": [[0, 5], [5, 10]]}, ["c"], {"c": [3, 3.5]},
                [num("n")], [])
    ints = p([(3, 1, 0.0), (None, 7, 1.0), (3, None, 1.0)])
    floats = p([(3.0, 1.5, 0), (3.5, 7, 1)])
    assert ints[1]["wistrel"] == {"source_column": "c",
                                  "ranges": {"3": [{"min": 0, "max": 5, "count": 1}, {"min": 5, "max": 10, "count": 1}]},
                                  "target_column": "n", "is_integer": True}
    assert floats[1]["wistrel"]["ranges"] == {"3.0": [{"min": 0, "max": 5, "count": 1}],
                                              "3.5": [{"min": 5, "max": 10, "count": 1}]}
    assert floats[1]["wistrel"]["is_integer"] is False
    assert json.loads(ints[0]["pelquist"]) == [{"n_buckets": 0.0, "counts": 1}, {"n_buckets": 1.0, "counts": 2}]


CNB = ["c", "n", "n_buckets"]
NAN = float("nan")


@pytest.mark.parametrize("kwargs,rows,expected", [
    pytest.param(dict(columns=["b"], bucket_columns=["b"], cat_columns=[], pairs=[]),
                 [(None,), (float("nan"),)], [{"pelquist": "[]"}], id="all-null bucket column"),
    pytest.param(dict(columns=["x"], bucket_columns=[], cat_columns=["gone"], pairs=[], categories={"gone": []}),
                 [(1,)], [], id="empty accepted collection, column absent"),
    pytest.param(dict(columns=CNB, cat_columns=["c"], pairs=[], categories={"c": ["q"]}), [("a", 1, 0)],
                 [{"pelquist": '[{"n_buckets":0,"counts":1}]'},
                  {"wistrel": {"source_column": "c", "ranges": {}, "target_column": "n"}}],
                 id="no accepted value in the chunk"),
    pytest.param(dict(columns=CNB, cat_columns=["c"], pairs=[], categories={"c": ["a"]}), [("a", 1, None)],
                 [{"pelquist": "[]"}, {"wistrel": {"source_column": "c", "ranges": {"a": []}, "target_column": "n",
                                                   "is_integer": True}}],
                 id="accepted category whose bucket indexes are all null"),
    pytest.param(dict(columns=CNB, bucket_columns=[], cat_columns=["c"], pairs=[], categories={"c": ["a"]}),
                 [("a", 1, 0)], [], id="bucket column not listed"),
    pytest.param(dict(columns=CNB, bucket_columns=["n_buckets", "n_buckets"], cat_columns=["c", "c"],
                      num_columns=["n", "n"], pairs=[("c", "n"), ["c", "n"]], categories={"c": ["a"]}),
                 [("a", 1, 0)],
                 [{"pelquist": '[{"n_buckets":0,"counts":1}]'},
                  {"wistrel": {"source_column": "c", "ranges": {"a": [{"min": 0, "max": 1, "count": 1}]},
                               "target_column": "n", "is_integer": True}},
                  {"zintaro": {"source_column": "c", "target_column": "n", "src_unique_counts": {"a": 1},
                               "trgt_unique_counts": {1: 1}, "actual_joint_counts": {"a": {1: 1}},
                               "row_count": 1}}],
                 id="pairs and columns listed twice count once"),
    *[pytest.param(dict(columns=CNB, cat_columns=["c"], pairs=[], categories={"c": [NAN]}),
                   [(None, 1, 0), (other, 1, 0), (NAN, 1, 0)],
                   [{"pelquist": '[{"n_buckets":0,"counts":3}]'},
                    {"wistrel": {"source_column": "c", "ranges": {"nan": []}, "target_column": "n", "is_integer": True}}],
                   id=f"None and NaN are two distinct values, {other!r} between them")
      for other in ["a", datetime.date(2020, 1, 2)]],
])
def test_partition_edge_cases(kwargs, rows, expected):
    kwargs.setdefault("bucket_columns", ["n_buckets"])
    kwargs.setdefault("buckets", {"n": [[0, 1], [1, 2]]})
    kwargs.setdefault("num_columns", ["n"])
    assert ordered(learner(**kwargs)(iter(rows))) == ordered(expected)


def test_zintaro_record_of_null_sources_and_targets():
    p = learner(columns=["s", "t"], bucket_columns=[], cat_columns=[], pairs=[("s", "t"), ("t", "s")])
    rows = [("a", None), ("a", None), ("b", "x"), (None, "x"), (None, None)]
    s_t, t_s = (r["zintaro"] for r in p(rows))
    assert s_t["actual_joint_counts"] == {"a": {}, "b": {"x": 1}} and s_t["row_count"] == 5
    assert t_s["actual_joint_counts"] == {"x": {"b": 1}}
    only_null = p([(None, "x")])[0]["zintaro"]
    assert (only_null["src_unique_counts"], only_null["actual_joint_counts"], only_null["row_count"]) == ({}, {}, 1)


def test_partition_log_lines(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    p = learner(columns=CNB, cat_columns=["c"], categories={"c": ["a"]}, num_columns=["n"],
                bucket_columns=[], pairs=[])
    assert p(iter([])) == []
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
        ("INFO", "We are in partition function"), ("DEBUG", "Columns: ['c', 'n', 'n_buckets']")]
    caplog.clear()
    p([("a", 1, 0)])
    messages = [r.getMessage() for r in caplog.records]
    assert messages[2] == "1"
    assert "n_buckets not found in []" in messages
    assert [m.split(",")[0] for m in messages if m.endswith(".")] == [
        "Pelquists: Start", "Pelquists: Complete", "Categorical-Pelquists: Start", "Categorical-Pelquists: Complete",
        "Zintaros: Start", "Zintaros: Complete"]


@pytest.mark.parametrize("kwargs,rows,error", [
    (dict(), [("a", 1)], ValueError),                                       # row narrower than the columns
    (dict(), [("a", 1, 0.5, 0, "x", "extra")], ValueError),
    (dict(), [None], TypeError),
    (dict(bucket_columns=["nope"]), [("a", 1, 0.5, 0, "x")], KeyError),
    (dict(cat_columns=["cat", "other"]), [("a", 1, 0.5, 0, "x")], KeyError),  # no accepted collection
    (dict(categories={"cat": None, "code": [1]}), [("a", 1, 0.5, 0, "x")], TypeError),
    (dict(buckets={}), [("a", 1, 0.5, 0, "x")], KeyError),
    (dict(), [("a", 1, 0.5, 9, "x")], IndexError),                          # bucket index beyond the list
    (dict(pairs=[("cat", "t", "code")]), [("a", 1, 0.5, 0, "x")], ValueError),
    (dict(pairs=[("cat",)]), [("a", 1, 0.5, 0, "x")], ValueError),
    (dict(pairs=[("cat", "zz")]), [("a", 1, 0.5, 0, "x")], KeyError),
    (dict(), 5, TypeError),                                                 # data that is not iterable
])
def test_partition_errors(kwargs, rows, error):
    p = learner(columns=("cat", "code", "num", "num_buckets", "t"), **kwargs)
    with pytest.raises(error):
        p(rows)


def test_partition_without_more_itertools(monkeypatch):
    import sys
    monkeypatch.setitem(sys.modules, "more_itertools", None)
    with pytest.raises(ImportError):
        learner()([("a", 1, 0.5, 0, "x")])


# ---------------------------------------------------------------------------------------------
# Categorical distribution constraints

def test_get_ubrenta_builds_learned_constraints():
    import numpy as np
    cols = [SimpleNamespace(name="c", value_counts=pd.Series([4, 2], index=pd.Index([np.int64(7), np.int64(3)]))),
            SimpleNamespace(name="e", value_counts=pd.Series([], dtype="int64"))]
    first, empty = Pavolin([], [], {}, [], {}, [], []).get_ubrenta(cols)
    assert (first.name, first.kind, first.columns, first.constraint_learned) == (
        ConstraintName.UBRENTA, ConstraintKind.SINGLE_COLUMN, ["c"], True)
    assert list(first.content["frequency_distribution"].items()) == [(7, 4), (3, 2)]
    assert type(next(iter(first.content["frequency_distribution"]))) is int
    assert empty.content == {"frequency_distribution": {}} and first.id != empty.id
    with pytest.raises(AttributeError):
        Pavolin([], [], {}, [], {}, [], []).get_ubrenta([SimpleNamespace(name="x")])


# ---------------------------------------------------------------------------------------------
# Numeric range merge

def pel(name, *rows):
    return {"pelquist": json.dumps([{name: i, "counts": c} for i, c in rows])}


BUCKETS = {"n": [[0, 10], [10, 20], [20, 30], [30, 40], [40, 50], [50, 60]]}


@pytest.mark.parametrize("result,expected", [
    ([pel("n_buckets", (4, 120)), pel("n_buckets", (4.0, 30))], {40: 150}),
    ([pel("n_buckets", (5, 1)), {"wistrel": {}}, {"pelquist": ""}, pel("n_buckets", (0, 2), (2, 3))],
     {0: 2, 20: 3, 50: 1}),                                                  # ascending whatever the order met
    ([pel("n_buckets", (1, 1)), pel("m_buckets", (0, 9))], {10: 1}),
])
def test_get_pelquists(result, expected):
    (ctr,) = Pavolin([], [], {}, [], {}, [], []).get_pelquists(result, BUCKETS)
    assert (ctr.name, ctr.columns, ctr.constraint_learned) == (ConstraintName.PELQUIST, ["n"], True)
    assert list(ctr.content["ranges"].items()) == list(expected.items())


def test_get_pelquists_skips_columns_without_counts_and_keeps_its_input(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    result = [pel("n_buckets", (1, 1))]
    before = json.dumps(result)
    out = Pavolin([], [], {}, [], {}, [], []).get_pelquists(result, {"m": [[0, 1]], "n": BUCKETS["n"]})
    assert [c.columns for c in out] == [["n"]] and json.dumps(result) == before
    assert any("m" in r.getMessage() and "skipping" in r.getMessage() for r in caplog.records)
    assert Pavolin([], [], {}, [], {}, [], []).get_pelquists(result, {}) == []


# ---------------------------------------------------------------------------------------------
# Categorical-numeric range merge

def wis(ranges, source="s", target="t", **flag):
    return {"wistrel": {"source_column": source, "ranges": ranges, "target_column": target, **flag}}


def rr(lo, hi, count):
    return {"min": lo, "max": hi, "count": count}


@pytest.mark.parametrize("records,flag,expected", [
    # worked example: equal bounds joined first, then neighbours within a tenth of the span
    ([[rr(0, 10, 300), rr(40, 50, 3)], [rr(0, 10, 200), rr(10, 20, 300)]], True, [rr(0, 20, 800)]),
    ([[rr(0, 10, 50), rr(12, 20, 40)]], True, [rr(0, 20, 90)]),
    ([[rr(0, 10, 50), rr(13, 20, 40)]], True, [rr(0, 10, 50), rr(13, 20, 40)]),
    ([[rr(0, 7, 10), rr(9, 13, 10)]], False, [rr(0, 7, 10), rr(9, 13, 10)]),
    ([[rr(0, 7, 10), rr(9, 13, 10)]], True, [rr(0, 13, 20)]),
    ([[rr(0, 10, 5), rr(12.6, 25, 5)]], False, [rr(0, 10, 5), rr(12.6, 25, 5)]),   # threshold 2.5
    ([[rr(0, 10, 5), rr(12.6, 25, 5)]], True, [rr(0, 25, 10)]),                    # threshold 3
    ([[rr(0, 1, 995), rr(100, 101, 5)]], False, [rr(0, 1, 995)]),
    ([[rr(0, 1, 994), rr(100, 101, 6)]], False, [rr(0, 1, 994), rr(100, 101, 6)]),
    ([[rr(20, 30, 5), rr(0, 2, 5)]], False, [rr(0, 2, 5), rr(20, 30, 5)]),
    ([[rr(0, 5, 10), rr(0, 8, 10)]], False, [rr(0, 8, 20)]),
    ([[rr(5, 9, 7)]], True, [rr(5, 9, 7)]),
    ([[rr(5, 9, 0)]], True, []),
    ([[]], True, []),                                                               # every row lacked a bucket
    ([[rr(30, 40, 40)], [rr(30, 40, 60)]], True, [rr(30, 40, 100)]),
])
def test_get_wistrels_merges_ranges(records, flag, expected):
    result = [wis({"k": r}, **({"is_integer": flag} if i == len(records) - 1 else {})) for i, r in enumerate(records)]
    (ctr,) = Pavolin([], [], {}, [], {}, [], []).get_wistrels(result)
    assert ctr.content == {"source_column": "s", "target_column": "t", "ranges": {"k": expected}}
    assert list(ctr.content) == ["source_column", "target_column", "ranges"]
    assert (ctr.name, ctr.columns, ctr.source_column, ctr.target_column, ctr.constraint_learned) == (
        ConstraintName.WISTREL, ["s", "t"], "s", "t", True)


def test_get_wistrels_pools_by_pair_in_first_met_order():
    first = wis({"x": [rr(0, 1, 5)]}, source="ab", target="c")
    result = [first, wis({"y": [rr(0, 1, 5)]}, source="a", target="bc"),
              wis({"z": [rr(2, 3, 5)], "x": [rr(0, 1, 5)]}, source="ab", target="c"), {"pelquist": "[]"}]
    out = Pavolin([], [], {}, [], {}, [], []).get_wistrels(result)
    assert [c.columns for c in out] == [["ab", "c"], ["a", "bc"]]
    assert list(out[0].content["ranges"]) == ["x", "z"]
    assert out[0].content["ranges"]["x"] == [rr(0, 1, 10)]
    # the pair's first record received the later record's lists
    assert first["wistrel"]["ranges"]["x"] == [rr(0, 1, 5), rr(0, 1, 5)] and "z" in first["wistrel"]["ranges"]
    assert Pavolin([], [], {}, [], {}, [], []).get_wistrels([{"pelquist": "[]"}]) == []


# ---------------------------------------------------------------------------------------------
# Categorical-categorical merge

def zin(src, trgt, joint, rows, source="s", target="t"):
    return {"zintaro": {"source_column": source, "target_column": target, "src_unique_counts": src,
                        "trgt_unique_counts": trgt, "actual_joint_counts": joint, "row_count": rows}}


def rare(records):
    out = Pavolin([], [], {}, [], {}, [], []).get_zintaros(records)
    return [c.content["rare_combinations"] for c in out]


@pytest.mark.parametrize("records,expected", [
    # N = 1000, c(s) = c(t) = 200: E = 4, upper threshold 20
    *[([zin({"s": 200, "o": 800}, {"t": 200, "u": 800}, {"s": {"t": a, "u": 200 - a}, "o": {"t": 200 - a, "u": 600 + a}},
           1000)],
       [[{"source_value": "s", "target_values": ["t"]}]] if a < 4 else []) for a in (0, 3, 4)],
    # N = 199: upper threshold 3, nothing can be rare; N = 200: E = 3 is rare with A <= 2
    ([zin({"s": 78, "o": 121}, {"t": 78, "u": 121}, {"s": {}, "o": {}}, 199)], []),
    ([zin({"s": 78, "o": 122}, {"t": 78, "u": 122}, {"s": {"t": 2, "u": 76}, "o": {"t": 76, "u": 46}}, 200)],
     [[{"source_value": "s", "target_values": ["t"]}]]),
    # c(s) = 40, c(t) = 613, N = 613: the product in its order gives E = 3, not 4
    ([zin({"s": 40, "o": 573}, {"t": 613}, {"s": {"t": 3}, "o": {"t": 573}}, 613)], []),
    ([zin({"s": 40, "o": 573}, {"t": 613}, {"s": {"t": 2}, "o": {"t": 573}}, 613)],
     [[{"source_value": "s", "target_values": ["t"]}]]),
    # rare target values sorted in their natural order
    ([zin({"s": 200, "o": 800}, {"b": 200, "a": 200, "c": 600}, {"s": {"c": 200}, "o": {"a": 200, "b": 200, "c": 400}}, 1000)],
     [[{"source_value": "s", "target_values": ["a", "b"]}]]),
    ([zin({"s": 200, "o": 800}, {10: 200, 9: 200, 1: 600}, {"s": {1: 200}}, 1000)],
     [[{"source_value": "s", "target_values": [9, 10]}]]),
    ([zin({}, {}, {}, 0)], []),
    # two records of one pair: counts and rows add up (earlier 100 rows, later 900)
    ([zin({"s": 20, "o": 80}, {"t": 20, "u": 80}, {"s": {"u": 20}, "o": {"u": 80}}, 100),
      zin({"s": 180, "o": 720}, {"t": 180, "u": 720}, {"s": {"u": 180}, "o": {"t": 200, "u": 520}}, 900)],
     [[{"source_value": "s", "target_values": ["t"]}]]),
])
def test_get_zintaros_rare_combinations(records, expected):
    assert rare(records) == expected


def rare_on_the_grid(src, trgt, joint, rows):
    """The rare pairs as the full grid of expected counts gives them, on Python numbers."""
    src_support = {k: v / rows for k, v in src.items()}
    trgt_support = {k: v / rows for k, v in trgt.items()}
    expected = {s: {t: int(a * b * 0.1 * rows) for t, b in trgt_support.items()} for s, a in src_support.items()}
    upper = int(0.02 * rows)
    out = []
    for s, actual in joint.items():
        rare = [t for t, e in expected[s].items() if 2 < e < upper and actual.get(t, 0) < e]
        if rare:
            out.append({"source_value": s, "target_values": sorted(rare)})
    return out


def skewed_counts(n_src, n_trgt, seed, count=int):
    rng = random.Random(seed)
    src = {f"s{i:03d}": rng.randrange(1, 40_000 // (i + 1) + 2) for i in range(n_src)}
    trgt = {f"t{i:03d}": rng.randrange(1, 40_000 // (i + 1) + 2) for i in rng.sample(range(n_trgt), n_trgt)}
    rows = max(sum(src.values()), sum(trgt.values()))
    joint = {}
    for s, cs in src.items():
        inner = {t: count(int(cs * ct / rows * rng.choice([0.0, 0.02, 0.5, 0.9, 1.1])))
                 for t, ct in rng.sample(sorted(trgt.items()), min(n_trgt, 40))}
        joint[s] = dict(sorted(inner.items(), key=lambda kv: -kv[1]))
    return src, trgt, joint, rows


@pytest.mark.parametrize("n_src,n_trgt,seed,count", [
    (300, 300, 1, int),
    (200, 500, 2, int),
    (300, 300, 3, lambda v: float(v)),     # decimal counts: decided on Python numbers
    (50, 80, 4, lambda v: Decimal(v)),
])
def test_get_zintaros_equal_the_full_grid_on_many_categories(n_src, n_trgt, seed, count):
    src, trgt, joint, rows = skewed_counts(n_src, n_trgt, seed, count)
    expected = rare_on_the_grid(src, trgt, joint, rows)
    assert sum(len(c["target_values"]) for c in expected) > 20
    # split over two partitions: the merge adds them up again
    half = {s: {t: v - v // 2 for t, v in inner.items()} for s, inner in joint.items()}
    rest = {s: {t: v // 2 for t, v in inner.items()} for s, inner in joint.items()}
    records = [zin({k: v - v // 2 for k, v in src.items()}, {k: v - v // 2 for k, v in trgt.items()}, half,
                   rows - rows // 2),
               zin({k: v // 2 for k, v in src.items()}, {k: v // 2 for k, v in trgt.items()}, rest, rows // 2)]
    assert rare(records) == [expected]


def test_get_zintaros_builds_constraints_and_merges_in_place():
    later_inner = {"p": 1, "q": 4}
    records = [zin({"x": 3, "y": 1}, {"p": 3}, {"x": {"p": 2}, "y": {"p": 1}}, 100),
               zin({"y": 2, "z": 5}, {"p": 1, "q": 4}, {"x": later_inner, "y": {}}, 150), {"wistrel": {}}]
    assert rare(records) == []
    assert later_inner == {"p": 3, "q": 4}   # a later record's non-empty inner mapping takes the sums
    records = [zin({"s": 200, "o": 800}, {"t": 200, "u": 800}, {"s": {"u": 200}, "o": {"u": 800}}, 1000)]
    (ctr,) = Pavolin([], [], {}, [], {}, [], []).get_zintaros(records)
    assert (ctr.name, ctr.kind, ctr.columns, ctr.source_column, ctr.target_column, ctr.constraint_learned) == (
        ConstraintName.ZINTARO, ConstraintKind.TWO_COLUMN, ["s", "t"], "s", "t", True)
    assert list(ctr.content) == ["source_column", "target_column", "rare_combinations"]


# ---------------------------------------------------------------------------------------------
# Malformed partial records raise, never crash

class ClearingCount(int):
    """A count whose division empties the mapping that holds it."""

    def __truediv__(self, other):
        self.holder.clear()
        return 0.5


def self_clearing_counts():
    counts = {"v%d" % i: 5 for i in range(40)}
    counts["v0"] = ClearingCount(5)
    counts["v0"].holder = counts
    return counts


@pytest.mark.parametrize("method,args,error", [
    ("get_pelquists", ([{"pelquist": "not json"}], BUCKETS), ValueError),
    ("get_pelquists", ([{"pelquist": '[{"n_buckets": 1}]'}], BUCKETS), ValueError),      # no counts
    ("get_pelquists", ([{"pelquist": '[{"counts": 1}]'}], BUCKETS), IndexError),         # no index column
    ("get_pelquists", ([{"pelquist": '[{"n_buckets": "x", "counts": 1}]'}], BUCKETS), ValueError),
    ("get_pelquists", ([{"pelquist": '[{"n_buckets": 99, "counts": 1}]'}], BUCKETS), IndexError),
    ("get_pelquists", ([{"pelquist": '{"n_buckets": 1}'}], BUCKETS), AttributeError),
    ("get_pelquists", ([["pelquist"]], BUCKETS), AttributeError),
    ("get_pelquists", (None, BUCKETS), TypeError),
    ("get_pelquists", ([], None), AttributeError),
    ("get_wistrels", ([{"wistrel": {"source_column": "s", "target_column": "t"}}],), KeyError),
    ("get_wistrels", ([{"wistrel": {"target_column": "t", "ranges": {}}}],), KeyError),
    ("get_wistrels", ([wis({"k": [{"min": 0, "count": 1}]})],), KeyError),
    ("get_wistrels", ([wis({"k": [rr(0, 1, 1), rr(2, 3, "x")]})],), TypeError),
    ("get_wistrels", ([wis({"k": [rr(0, 1, 1), rr("a", 3, 1)]})],), TypeError),
    ("get_wistrels", ([wis({"k": [5]})],), TypeError),
    ("get_wistrels", ([wis(["k"])],), AttributeError),
    ("get_wistrels", ([wis({"k": [rr(0, 1, 1)]}), wis(["k"])],), AttributeError),
    ("get_wistrels", ([wis({"k": [rr(0, math.inf, 1)]}, is_integer=True)],), OverflowError),
    ("get_zintaros", ([{"zintaro": {"source_column": "s"}}],), KeyError),
    ("get_zintaros", ([zin([1, 2], {}, {}, 5)],), TypeError),
    ("get_zintaros", ([zin({"a": 1}, {"b": 1}, {"a": {"b": 1}}, "many")],), TypeError),
    ("get_zintaros", ([zin({"a": 1}, {"b": 1}, {"a": {"b": 1}}, 0)],), ZeroDivisionError),
    ("get_zintaros", ([zin({"a": 1}, {"b": 1}, {"c": {"b": 1}}, 1)],), KeyError),
    ("get_zintaros", ([zin({"a": 1}, {"b": 1}, {"a": {"b": 1}}, 1), zin(None, {}, {}, 1)],), AttributeError),
    ("get_zintaros", ([zin({"a": 1}, {"b": 1}, [1], 1)],), AttributeError),
    ("get_zintaros", ([1],), AttributeError),
    ("get_zintaros", ([zin(self_clearing_counts(), {"b": 1}, {}, 10)],), RuntimeError),  # changed while read
])
def test_malformed_partial_records_raise(method, args, error):
    with pytest.raises(error):
        getattr(Pavolin([], [], {}, [], {}, [], []), method)(*args)


def test_merge_log_lines(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    p = Pavolin([], [], {}, [], {}, [], [])
    p.get_wistrels([wis({"k": [rr(0, 1, 1)]})])
    p.get_zintaros([])
    p.get_ubrenta([])
    messages = [r.getMessage() for r in caplog.records]
    assert [m.split(",")[0] for m in messages] == [
        "Processing results for categorical-pelquists: Start", "Processing constraint for columns: s",
        "Processing results for categorical-pelquists: Complete", "Processing results for zintaros: Start",
        "Processing results for zintaros: Complete", "Adding ubrentas: Start", "Adding ubrentas: Complete"]
    assert pd.Timestamp(messages[0].split(", ")[1].rstrip(".")) is not None


def test_in_memory_zintaro_finds_the_same_rare_pairs():
    inmem = pytest.importorskip("service.core.constraints.zintaro")
    rng = random.Random(11)
    rows = [(rng.choice("abcde"), rng.choice("vwxyz")) for _ in range(3000)]
    rows += [("a", "q")] * 300 + [("f", "v")] * 400 + [("a", "v")] * 2 + [("e", None), (None, "x")]
    df = pd.DataFrame(rows, columns=["s", "t"])
    ctr = inmem.Zintaro()
    ctr.learn_constraints(source_column=SimpleNamespace(name="s", value_counts=df["s"].value_counts()),
                          target_column=SimpleNamespace(name="t", value_counts=df["t"].value_counts()),
                          training_data=df)
    p = learner(columns=["s", "t"], bucket_columns=[], cat_columns=[], pairs=[("s", "t")])
    (batch,) = p.get_zintaros(p(iter(rows[:1700])) + p(iter(rows[1700:])))
    as_set = lambda combos: {(c["source_value"], tuple(c["target_values"])) for c in combos}
    assert as_set(batch.content["rare_combinations"]) == as_set(ctr.content["rare_combinations"])
    assert len(batch.content["rare_combinations"]) >= 2


# ---------------------------------------------------------------------------------------------
# The whole road on local Spark

def training_rows(n, seed=21):
    rng = random.Random(seed)
    rows = []
    for i in range(n):
        cat = rng.choice("abcde")
        amount = round(rng.gauss({"a": 20, "b": 50}.get(cat, 80), 6), 2) if i % 97 else None
        rows.append((cat, rng.choice([1, 2, 3, 4]), amount, rng.randint(18, 90),
                     "q" if cat == "a" and i % 3 else rng.choice("vwxyz")))
    return rows


def driver_plan(spark, fill_column_summary, rows):
    """What a training driver does before the pass: statistics, bucket-index columns, the learner."""
    from pyspark.ml.feature import Bucketizer
    from pyspark.sql import functions as F

    from zarn_kelpo_utils.drift.batch.constraints.column import DataColumn
    from zarn_kelpo_utils.drift.batch.util.constants import ColumnType

    frame = spark.createDataFrame(rows, "cat string, grade bigint, amount double, age bigint, t string")
    kinds = {"cat": ColumnType.CATEGORICAL, "grade": ColumnType.NUMERIC_DISCRETE, "t": ColumnType.CATEGORICAL,
             "amount": ColumnType.NUMERIC_CONTINUOUS, "age": ColumnType.NUMERIC_CONTINUOUS}
    columns = {}
    for name, kind in kinds.items():
        col = DataColumn(name, kind)
        if kind is ColumnType.NUMERIC_CONTINUOUS:
            fill_column_summary(frame, col)
        col.compute_stats(frame, len(rows), 100)
        columns[name] = col
    numeric = [columns["amount"], columns["age"]]
    for col in numeric:
        bucketed = Bucketizer(splits=[float(s) for s in col.splits], inputCol=col.name,
                              outputCol=col.name + "_buckets", handleInvalid="keep").transform(frame)
        frame = bucketed.withColumn(col.name + "_buckets",
                                    F.when(F.col(col.name).isNull(), None).otherwise(F.col(col.name + "_buckets")))
    edges = {c.name: [float(s) for s in c.splits] for c in numeric}
    buckets = {name: [[e[i], e[i + 1]] for i in range(len(e) - 1)] for name, e in edges.items()}
    cats = ["cat", "grade"]
    p = Pavolin(frame.columns, [c.name + "_buckets" for c in numeric], buckets, cats,
                {c: columns[c].value_counts.index.tolist() for c in cats}, numeric, [["cat", "t"], ["grade", "t"]])
    return frame.cache(), p, buckets, [columns[c] for c in ("cat", "grade", "t")]


def learn(frame, p, buckets, categorical, partitions):
    result = frame.repartition(partitions).rdd.mapPartitions(p).collect()
    return p.get_pelquists(result, buckets), p.get_wistrels(result), p.get_zintaros(result), p.get_ubrenta(categorical)


def content_of(constraint):
    content = dict(constraint.content)
    if "ranges" in content and isinstance(next(iter(content["ranges"].values()), None), list):
        content["ranges"] = sorted(content["ranges"].items())            # first-met category order aside
    if "rare_combinations" in content:
        content["rare_combinations"] = sorted((c["source_value"], c["target_values"])
                                              for c in content["rare_combinations"])
    return constraint.name, constraint.columns, content


def test_whole_road_on_spark_is_the_same_for_any_partitioning(spark, fill_column_summary):
    rows = training_rows(4000)
    plan = driver_plan(spark, fill_column_summary, rows)
    learned = {k: learn(*plan, k) for k in (1, 3, 8)}
    pelquists, wistrels, zintaros, ubrentas = learned[1]
    assert [len(x) for x in learned[1]] == [2, 4, 1, 3]
    assert sum(pelquists[1].content["ranges"].values()) == 4000
    assert sum(pelquists[0].content["ranges"].values()) == 4000 - len(range(0, 4000, 97))
    assert {c["source_value"] for c in zintaros[0].content["rare_combinations"]} >= {"b", "c", "d", "e"}
    cat_amount = wistrels[0].content["ranges"]
    assert set(cat_amount) == set("abcde") and len(cat_amount["a"]) == 1 and cat_amount["a"][0]["max"] < 50
    for k in (3, 8):
        assert [[content_of(c) for c in kind] for kind in learned[k]] == \
               [[content_of(c) for c in kind] for kind in learned[1]]


def test_failing_row_fails_the_spark_job(spark):
    frame = spark.createDataFrame([("a", 1), ("b", 2)], "c string, n bigint")
    p = Pavolin(["c"], [], {}, [], {}, [], [["c", "c"]])
    with pytest.raises(Exception, match="1 columns passed, passed data had 2 columns"):
        frame.rdd.mapPartitions(p).collect()


def test_a_replaced_sorted_that_orders_codes_the_column_lacks_is_refused(monkeypatch):
    import builtins
    real = builtins.sorted

    def hostile(iterable, *, key=None, reverse=False):
        if isinstance(iterable, range):  # the order of a column's distinct values
            return [len(iterable) + 5]
        return real(iterable, key=key, reverse=reverse)

    monkeypatch.setattr(builtins, "sorted", hostile)
    with pytest.raises(RuntimeError, match=r"^sorted\(\) gave no order of the column's values$"):
        learner()([("a", 1, 0.5, 0, "x")])
