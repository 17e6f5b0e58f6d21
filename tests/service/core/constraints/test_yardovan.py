"""CategoricalKestovin; and what it shares with CategoricalPelquist (learning header, category
selection, key re-typing, grouping and marking), tested here for both kinds."""
import json
import re
from decimal import Decimal
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

import service.core.constraints.util as util
import service.core.constraints.yardovan as yardovan_mod
from service.core.constraints.constants import ConstraintKind, ConstraintName
from service.core.constraints.rallowen import Rallowen
from service.core.constraints.wistrel import CategoricalPelquist
from service.core.constraints.yardovan import CategoricalKestovin

from reference.catkinds_pandas import SKIP, columns_of, plain_learn, retyped, rows_of_key, stored_key_texts
from reference.equality import RaisingEq
from reference.roads import take_road

UTC = pd.Timestamp("2024-01-01 00:00", tz="UTC")
PARIS = UTC.tz_convert("Europe/Paris")


# Stand-in fit for the distribution kind: the observed span, so that the tests read like the
# range kind's and run fast. The real helpers are used in the round trips. A family's last
# parameter is its scale, which the door requires above 0: a unit one here.
def span(lo, hi):
    return {"name": "span", "parameters": [lo, hi, 1.0]}


def span_fit(values):
    return span(float(values.min()), float(values.max())) if len(values) >= 2 else None


def outside_span(value, distribution):
    lo, hi, _ = distribution["parameters"]
    return value < lo or value > hi


@pytest.fixture(autouse=True)
def span_is_a_family(stand_in_family):
    """The host's fitting knows the stand-in family: the door asks it which families it evaluates."""
    stand_in_family("span", 3)


@pytest.fixture(params=["distribution", "ranges"])
def kind(request, monkeypatch):
    if request.param == "distribution":
        monkeypatch.setattr(yardovan_mod, "get_best_distribution", span_fit)
        monkeypatch.setattr(yardovan_mod, "is_distribution_outlier", outside_span)
        return SimpleNamespace(cls=CategoricalKestovin, key="distribution", code="QVRDD9004E",
                               stored=span)
    return SimpleNamespace(cls=CategoricalPelquist, key="ranges", code="QVRDD9005E",
                           stored=lambda lo, hi: [{"min": lo, "max": hi, "count": 1}])


def restore(kind, stored, constraint_id="c1"):
    constraint = kind.cls()
    constraint.from_json({"name": constraint.name.value, "id": constraint_id, "kind": "two_column", "columns": ["c", "x"],
                          "content": {"source_column": "c", "target_column": "x", kind.key: stored}})
    return constraint


def test_construction():
    a, b = CategoricalKestovin(), CategoricalKestovin()
    assert isinstance(a, Rallowen) and a.id != b.id
    assert list(vars(a)) == ["name", "id", "kind", "columns", "content", "constraint_learned",
                             "source_column", "target_column"]
    assert (a.name, a.kind, a.columns, a.content, a.constraint_learned, a.source_column, a.target_column) == (
        ConstraintName.YARDOVAN, ConstraintKind.TWO_COLUMN, [], {}, False, None, None)
    assert a.to_json() == {"name": ConstraintName.YARDOVAN.value, "id": a.id, "kind": "two_column",
                           "columns": [None, None], "content": {}}


SOURCES = {
    "int": [1, 2, 3],
    "float": [0.5, 1.0, 2.25],
    "text": ["red", "green", "blue"],
    "bool": [True, False],
}


@pytest.fixture(scope="module", params=list(SOURCES))
def training(request):
    rng = np.random.default_rng(3)
    cats = SOURCES[request.param]
    n = 240 * len(cats)
    source = pd.Series(np.array(cats, dtype=object)[rng.integers(0, len(cats), n)]).astype(type(cats[0]))
    shift = source.map({c: 10.0 * i for i, c in enumerate(cats)})
    return pd.DataFrame({"c": source, "x": rng.normal(0, 1, n) + shift})


@pytest.mark.parametrize("cls", [CategoricalKestovin, CategoricalPelquist])
def test_record_through_json_checks_the_same(training, cls):
    constraint = cls()
    constraint.learn_constraints(*columns_of(training), training)
    assert constraint.constraint_learned
    record = constraint.to_json()
    back = cls()
    back.from_json(json.loads(json.dumps(record)))
    assert (back.id, back.source_column, back.target_column, back.columns) == (constraint.id, "c", "x", ["c", "x"])
    centres = training.groupby("c")["x"].median()
    cats = centres.index.repeat(3)
    payload = pd.DataFrame({"scoring_id": range(len(cats)), "c": cats,
                            "x": centres.to_numpy().repeat(3) + np.tile([0.0, 1e6, -1e6], len(centres))})
    first = pd.DataFrame({"scoring_id": range(len(cats))})
    second = first.copy()
    expected = constraint.check_violations(payload, first)
    assert back.check_violations(payload, second) == expected
    pd.testing.assert_frame_equal(first, second)
    assert first[constraint.id].notna().tolist() == [False, True, True] * len(centres)
    code = "QVRDD9004E" if cls is CategoricalKestovin else "QVRDD9005E"
    assert expected[constraint.id]["code"] == code


def test_learned_content_layout(kind):
    frame = pd.DataFrame({"c": ["a", "b", "a", "b", "b", "z"], "x": [1.0, 5.0, 3.0, 6.0, np.nan, 9.0]})
    constraint = kind.cls()
    constraint.learn_constraints(source_column=columns_of(frame)[0], target_column=columns_of(frame)[1],
                                 training_data=frame)
    assert constraint.columns == ["c", "x"] and constraint.constraint_learned
    assert list(constraint.content) == ["source_column", "target_column", kind.key]
    stored = constraint.content[kind.key]
    # value_counts order; "z" has one value: no span fit, but a range
    assert list(stored) == ["b", "a"] + (["z"] if kind.key == "ranges" else [])
    if kind.key == "distribution":
        assert stored == {"b": span(5.0, 6.0), "a": span(1.0, 3.0)}
    else:
        assert [r["min"] for r in stored["b"]] == [5.0] and [r["max"] for r in stored["a"]] == [3.0]
    record = constraint.to_json()
    assert record["content"] is constraint.content and record["columns"] == ["c", "x"]


@pytest.mark.parametrize("n_rows, counted, selected", [
    (100, {"a": 2, "b": 1}, ["a"]),
    (1000, {"a": 20, "b": 19}, ["a"]),
    (50, {"a": 1}, ["a"]),
    (0, {}, []),
], ids=["100-rows", "1000-rows", "50-rows", "empty"])
def test_category_threshold_two_percent_of_all_rows(kind, n_rows, counted, selected):
    # The rest of the rows are missing in the source: they count towards the threshold only.
    cats = [c for c, k in counted.items() for _ in range(k)]
    source = cats + [None] * (n_rows - len(cats))
    frame = pd.DataFrame({"c": pd.Series(source, dtype=object), "x": np.arange(n_rows, dtype=float)})
    constraint = kind.cls()
    constraint.learn_constraints(*columns_of(frame), frame)
    got = [c for c in constraint.content[kind.key]]
    # a category with one value gets no span fit; the range kind keeps it
    expect = [c for c in selected if kind.key == "ranges" or counted[c] >= 2]
    assert got == expect and constraint.constraint_learned is bool(expect)


def test_categories_without_target_values_get_no_entry(kind):
    frame = pd.DataFrame({"c": ["a", "a", "b", "b"], "x": [np.nan, np.nan, 1.0, np.nan]})
    s, t = columns_of(frame)
    constraint = kind.cls()
    s.value_counts = pd.Series([2, 2, 5], index=pd.Index(["a", np.nan, "q"], dtype=object))
    constraint.learn_constraints(s, t, frame)
    assert constraint.content[kind.key] == {} and constraint.constraint_learned is False


class HashRaises(str):
    """A text whose own hash and == fail."""

    def __hash__(self):
        raise ZeroDivisionError("hash")

    def __eq__(self, other):
        raise ZeroDivisionError("eq")

    __ne__ = __eq__


class WholeHashRaises(int):
    def __hash__(self):
        raise ZeroDivisionError("hash")


@pytest.mark.parametrize("values, key, marked", [
    (pd.Series([3, 2, 3], dtype="int64"), "3", [0, 2]),
    (pd.Series([3, 2, 3], dtype="int64"), 3.0, [0, 2]),
    (pd.Series([3, 2, 3], dtype="int64"), "3.0", [0, 2]),
    (pd.Series([3, 2, 3], dtype="int64"), 2.5, []),
    (pd.Series([3, 2, 3], dtype="int64"), "2.5", []),
    (pd.Series([3, 2, 3], dtype="Int64"), "3", [0, 2]),
    (pd.Series([3, 2, 3], dtype="uint8"), "-3", []),
    (pd.Series([2.5, 2.0, 3.0]), "2.5", [0]),
    (pd.Series([2.5, 2.0, 3.0]), 2, [1]),
    # A text key of an object or category column also matches the values that equal, as Python
    # compares them, the flag or number whose JSON text it is.
    (pd.Series(["3", "x", 3], dtype=object), "3", [0, 2]),
    (pd.Series(["3", "x", 3], dtype=object), 3, [0, 2]),  # 3 and "3" are one category
    (pd.Series([1, True, 1.0, "1", np.int64(1)], dtype=object), "1", [0, 1, 2, 3, 4]),
    (pd.Series([1, True, 1.0, "true", np.True_, "True"], dtype=object), "true", [0, 1, 2, 3, 4]),
    (pd.Series([1, True, 1.0, np.float32(1)], dtype=object), "1.0", [0, 1, 2, 3]),
    (pd.Series([np.False_, 2**64, "x"], dtype=object), str(2**64), [1]),
    (pd.Series([True, None, False], dtype=object), "false", [2]),
    # -0.0 and 0.0 are one value: each text stands for both.
    (pd.Series([0.0, -0.0, 0, "0.0"], dtype=object), "0.0", [0, 1, 2, 3]),
    (pd.Series([0.0, -0.0, 0, "0.0"], dtype=object), "-0.0", [0, 1, 2]),
    # A record writes -0.0 as 0.0: the key 0.0 of a category that pooled the text "-0.0" matches it.
    (pd.Series(["-0.0", -0.0, "0.0", "a"], dtype=object), 0.0, [0, 1, 2]),
    (pd.Series(["-0.0", -0.0, "0.0", "a"], dtype=object), "0.0", [0, 1, 2]),
    (pd.Series(["-0.0", -0.0, "0.0", "a"], dtype="category"), 0.0, [0, 1, 2]),
    # A text column is matched as the object column of its texts (pandas 3 holds as `str` what
    # pandas 2 holds as objects): a number key matches its key text and the texts that learning
    # pools into its category, as it does read back.
    (pd.Series(["3", "x", "3.0"], dtype="string"), 3, [0, 2]),
    (pd.Series(["3", "x", "3.0"], dtype="string[pyarrow]"), 3, [0, 2]),
    (pd.Series(["3", "x", "3.0", "true"], dtype=object), "3", [0, 2]),
    (pd.Series([1, "1", "1.0", "true", "True", "1e0"], dtype=object), 1, [0, 1, 2, 3]),
    (pd.Series(["-0.0", "0.0", "a"], dtype="string"), 0.0, [0, 1]),
    # A whole number that no float holds matches no float value, and no whole number it is not.
    (pd.Series([1.0, 2.0]), 10**400, []),
    (pd.Series([1.0, 2.0], dtype="Float64"), str(10**400), []),
    (pd.Series([1.0, 2.0], dtype="double[pyarrow]"), 10**400, []),
    (pd.Series([1, 2]), 10**400, []),
    (pd.Series([1, 10**400], dtype=object), 10**400, [1]),
    (pd.Series([" 3", 3], dtype=object), " 3", [0]),
    (pd.Series([2.5, 3, 2.5], dtype="category"), "2.5", [0, 2]),
    (pd.Series([True, False], dtype="category"), "true", [0]),
    (pd.Series([1, 2], dtype="category"), "1", [0]),
    (pd.Series(["1", "01"], dtype="string"), "1", [0]),
    (pd.Series([True, False, True]), "true", [0, 2]),
    (pd.Series([True, False, True]), "True", [0, 2]),
    (pd.Series([True, False, True]), "false", [1]),
    (pd.Series([True, False, True]), False, [1]),
    (pd.Series([True, False, True]), "yes", []),
    (pd.Series([1, True, 1.0, "1"], dtype=object), 1, [0, 1, 2, 3]),
    (pd.Series([0.1, 0.2, 0.1], dtype="float32"), "0.1", [0, 2]),
    (pd.Series([0.1, 0.2], dtype="Float32"), 0.1, [0]),
    (pd.Series(pd.to_datetime(["2020-01-02", "2020-01-01"])), "2020-01-01", [1]),
    # Each row by its own value's record form, in any order: equal values of two record forms (one
    # instant in two time zones, a Decimal beside the whole number) are matched apart, and a value
    # whose own == raises is matched by its text.
    (pd.Series([UTC, PARIS], dtype=object), PARIS.isoformat(), [1]),
    (pd.Series([PARIS, UTC], dtype=object), PARIS.isoformat(), [0]),
    (pd.Series([Decimal(2**53 + 1), 2**53 + 1], dtype=object), 2**53 + 1, [1]),
    (pd.Series([2**53 + 1, Decimal(2**53 + 1)], dtype=object), 2**53 + 1, [0]),
    (pd.Series([RaisingEq(), "a", RaisingEq()], dtype=object), "RaisingEq()", [0, 2]),
    # A subclass value by the built-in value it denotes: its own hash and == are never asked.
    (pd.Series([HashRaises("a"), 1], dtype=object), "a", [0]),
    (pd.Series([HashRaises("a"), "b"], dtype=object), "a", [0]),
    (pd.Series([HashRaises("1"), 1, "a"], dtype=object), "1", [0, 1]),
    (pd.Series([WholeHashRaises(1), "a"], dtype=object), "1", [0]),
    (pd.Series([np.timedelta64(1, "D"), np.timedelta64(2, "h")], dtype=object), "1 days 00:00:00", [0]),
    (pd.Series([np.longdouble(1.5), "a"], dtype=object), "1.5", [0]),
    (pd.Series(["[" * 100_000, "a"], dtype=object), "[" * 100_000, [0]),
], ids=lambda v: repr(v)[:40] if isinstance(v, (str, float, int)) else None)
@pytest.mark.parametrize("road", ["", "1"], ids=["native", "plain"])
def test_stored_keys_retyped_to_the_payload_column(kind, monkeypatch, road, values, key, marked):
    take_road(monkeypatch, road)
    constraint = restore(kind, {key: kind.stored(1000, 1000)})
    payload = pd.DataFrame({"scoring_id": range(len(values)), "c": values, "x": 0.0})
    result = pd.DataFrame({"scoring_id": range(len(values))})
    record = constraint.check_violations(payload, result)
    assert bool(record) is bool(marked)
    got = result["c1"].notna() if "c1" in result else pd.Series(False, index=result.index)
    assert got[got].index.tolist() == marked


@pytest.mark.parametrize("dtype", [object, "string"])
@pytest.mark.parametrize("texts, key, marked", [
    (["a", "a\x00b", "a"], "a", [0, 2]),
    (["a\x00b", "a", "a\x00"], "a", [1]),
    (["a", "a\x00b", None], "a\x00b", [1]),
])
def test_text_with_embedded_nul_equals_only_itself(kind, dtype, texts, key, marked):
    constraint = restore(kind, {key: kind.stored(1000, 1000)})
    payload = pd.DataFrame({"scoring_id": range(len(texts)), "c": pd.Series(texts, dtype=dtype), "x": 0.0})
    result = pd.DataFrame({"scoring_id": range(len(texts))})
    constraint.check_violations(payload, result)
    assert result["c1"].notna().tolist() == [i in marked for i in range(len(texts))]


class WrongCodes(pd.Series):
    """A column whose factorize gives a code beyond its uniques (columns of flags and numbers are
    factorized by pandas; object columns are coded by key)."""

    def factorize(self, *args, **kwargs):
        return np.array([0, 7]), pd.Index([True])


@pytest.mark.parametrize("columns, error", [
    # a frame-like payload whose source column is longer than its target column
    ({"c": pd.Series(["b", "a", "a"]), "x": pd.Series([50.0])}, ValueError),
    ({"c": WrongCodes([True, True]), "x": pd.Series([50.0, 50.0])}, RuntimeError),
])
def test_frame_like_payload_that_does_not_add_up_raises(kind, columns, error):
    payload = {"scoring_id": pd.Series([1, 2, 3]), **columns}
    with pytest.raises(error):
        restore(kind, {"a": kind.stored(0, 10)})._check_violations(payload, pd.DataFrame({"scoring_id": [1, 2, 3]}))


@pytest.mark.parametrize("values, key", [
    (pd.Series([1, 2]), "blue"),
    (pd.Series([1.5, 2.0]), "blue"),
    # (A missing key is refused at the door: the mutation table of test_wrong_inputs.)
    # A key text is read by JSON's scalar forms alone: none of these is a number.
    (pd.Series([3, 2]), " 3 "),
    (pd.Series([3, 2]), "nan"),
    (pd.Series([1.5, 2.0]), "inf"),
    (pd.Series([1, 2]), "1_0"),
    (pd.Series([1, 2]), "[" * 100_000),
])
def test_key_that_is_no_numeral_for_a_numeric_column(kind, values, key):
    constraint = restore(kind, {key: kind.stored(0, 0)})
    payload = pd.DataFrame({"scoring_id": [1, 2], "c": values, "x": 0.0})
    with pytest.raises((ValueError, TypeError)):
        constraint.check_violations(payload, pd.DataFrame({"scoring_id": [1, 2]}))


def test_marks_of_earlier_categories_stay_when_a_later_key_fails(kind):
    constraint = restore(kind, {1: kind.stored(5, 5), 2: kind.stored(5, 5), 3: kind.stored(0, 9), "bad": kind.stored(0, 1)})
    payload = pd.DataFrame({"scoring_id": [10, 20, 30], "c": [1, 2, 3], "x": [1.0, 1.0, 1.0]})
    result = pd.DataFrame({"scoring_id": [30, 20, 10]})
    with pytest.raises(ValueError):
        constraint.check_violations(payload, result)
    assert result["c1"].fillna(0).tolist() == [0, 1, 1]


def test_only_violating_rows_of_learned_categories_marked(kind):
    constraint = restore(kind, {"a": kind.stored(0, 10), "b": kind.stored(0, 10), "gone": kind.stored(0, 1)})
    payload = pd.DataFrame({"scoring_id": list("pqrstu"), "c": ["a", "a", "b", "new", "b", None],
                            "x": [5.0, 50.0, -1.0, 99.0, np.nan, 99.0]}, index=[7, 7, 7, 8, 8, 8])
    result = pd.DataFrame({"scoring_id": list("qrpqxs"), "other": 0})
    record = constraint.check_violations(payload, result)
    assert record == {"c1": {"name": constraint.name.value, "code": kind.code, "parameters": ["c", "x"],
                             "columns": ["c", "x"], "message": record["c1"]["message"]}}
    assert record["c1"]["parameters"] is constraint.columns
    assert result["c1"].fillna(0).tolist() == [1, 1, 0, 1, 0, 0]
    # no violating scoring_id in result_df: record still returned, nothing written
    empty = pd.DataFrame({"scoring_id": ["zz"]})
    assert constraint.check_violations(payload, empty) == record
    assert empty["c1"].isna().all()


@pytest.mark.parametrize("categories", [["zz", "a"], ["zz", "yy"]])
def test_text_of_no_number_refused_whatever_the_other_rows_hold(kind, categories):
    # The row ("zz", "abc") is refused alike beside a row of the stored category "a" and beside one
    # of no stored category: each row is judged on its own.
    payload = pd.DataFrame({"scoring_id": [0, 1], "c": categories, "x": pd.Series(["abc", 40.0], dtype=object)})
    with pytest.raises(ValueError, match="'abc'"):
        restore(kind, {"a": kind.stored(0, 100)}).check_violations(payload, pd.DataFrame({"scoring_id": [0, 1]}))


def test_target_column_not_read_when_nothing_is_stored(kind):
    payload = pd.DataFrame({"scoring_id": [1], "c": ["b"]})
    assert restore(kind, {})._check_violations(payload, pd.DataFrame()) == {}


def test_unhashable_payload_values_equal_no_category(kind):
    payload = pd.DataFrame({"scoring_id": [1, 2], "c": [["a"], "a"], "x": [50.0, 50.0]})
    result = pd.DataFrame({"scoring_id": [1, 2]})
    assert restore(kind, {"a": kind.stored(0, 10)}).check_violations(payload, result)
    assert result["c1"].notna().tolist() == [False, True]


def test_no_violation_leaves_result_untouched(kind):
    constraint = restore(kind, {"a": kind.stored(0, 10)})
    payload = pd.DataFrame({"scoring_id": [1, 2], "c": ["a", "b"], "x": [5.0, 500.0]})
    result = pd.DataFrame({"scoring_id": [1, 2]})
    assert constraint.check_violations(payload, result) == {}
    assert list(result) == ["scoring_id"]


def test_restore_takes_only_columns_that_are_its_contents(kind):
    # The check reads the content's names, its messages the record's columns: they must agree.
    record = {"name": kind.cls().name.value, "id": "i", "kind": "two_column", "columns": ["p", "q"],
              "content": {"source_column": "s", "target_column": "t", kind.key: {}}}
    with pytest.raises(ValueError, match=re.escape("['columns'] must be the content's source and target columns "
                                                   "['s', 't'], not ['p', 'q']")):
        kind.cls().from_json(record)
    constraint = kind.cls()
    constraint.from_json({**record, "columns": ("s", "t")})
    assert (constraint.source_column, constraint.target_column) == ("s", "t")
    assert constraint.to_json()["columns"] == ["s", "t"] and constraint.name is kind.cls().name


@pytest.mark.parametrize("call, error", [
    (lambda k: k.cls().from_json({}), TypeError),
    (lambda k: k.cls().from_json({"id": "i", "kind": "two_column"}), TypeError),
    (lambda k: k.cls().from_json({"id": "i", "kind": "two_column", "content": ["a"]}), TypeError),
    (lambda k: k.cls().from_json(None), TypeError),
    (lambda k: restore(k, {"a": k.stored(0, 1)}).check_violations(
        pd.DataFrame({"scoring_id": [1], "c": ["a"]}), pd.DataFrame({"scoring_id": [1]})), KeyError),
    (lambda k: restore(k, {"a": k.stored(0, 1)})._check_violations(
        pd.DataFrame({"scoring_id": [1], "x": [1.0]}), pd.DataFrame({"scoring_id": [1]})), KeyError),
    (lambda k: restore(k, {"a": k.stored(0, 1)})._check_violations(
        pd.DataFrame({"scoring_id": [1], "c": ["a"]}), pd.DataFrame({"scoring_id": [1]})), KeyError),
    (lambda k: restore(k, {"a": k.stored(0, 1)}).check_violations(None, None), TypeError),
    (lambda k: restore(k, None).check_violations(
        pd.DataFrame({"scoring_id": [1], "c": ["a"], "x": [5.0]}), pd.DataFrame({"scoring_id": [1]})), TypeError),
    (lambda k: k.cls().learn_constraints(None, None, None), AttributeError),
    (lambda k: k.cls().learn_constraints(SimpleNamespace(name="c", value_counts=None),
                                         SimpleNamespace(name="x"), pd.DataFrame({"c": [1]})), TypeError),
    (lambda k: k.cls().learn_constraints(SimpleNamespace(name="c", value_counts={1: 1}),
                                         SimpleNamespace(name="x"), pd.DataFrame({"c": [1]})), TypeError),
    (lambda k: k.cls().learn_constraints(*columns_of(pd.DataFrame({"c": ["a"], "x": [1.0]})),
                                         pd.DataFrame({"c": ["a"]})), KeyError),
], ids=["empty-record", "no-content", "content-not-mapping", "record-none", "payload-without-target",
        "payload-without-source", "inner-payload-without-target", "payload-none", "stored-not-mapping",
        "columns-none", "no-value-counts", "value-counts-mapping", "training-without-target"])
def test_bad_input_raises_python_errors(kind, call, error):
    with pytest.raises(error):
        call(kind)


def test_failed_learning_keeps_the_names():
    constraint = CategoricalKestovin()
    frame = pd.DataFrame({"c": ["a"], "x": [1.0]})
    with pytest.raises(KeyError):
        constraint.learn_constraints(*columns_of(frame), pd.DataFrame({"c": ["a"]}))
    assert constraint.content == {"source_column": "c", "target_column": "x"} and constraint.columns == ["c", "x"]


# --- the same results as the plain pandas formulation (a mask per category) ---------------------

def plain_check(constraint, stored, payload, result_df, violating_rows):
    payload = payload.dropna(subset=constraint.columns)
    if payload.empty:
        return {}
    src, found = constraint.source_column, False
    own_texts = stored_key_texts(stored)
    for key, entry in stored.items():
        tmp_key = retyped(constraint, key, payload[src])
        if tmp_key is SKIP:
            continue
        rows = payload[rows_of_key(payload[src], tmp_key, own_texts)].copy()
        if rows.empty:
            continue
        bad = violating_rows(rows, entry)
        if bad.empty:
            continue
        result_df.loc[result_df["scoring_id"].isin(bad["scoring_id"]), constraint.id] = 1
        found = True
    return constraint.get_violation_info(constraint.code_for_plain, constraint.columns) if found else {}


def plain_fit(values):
    values = util.remove_outliers(values, np.percentile(values, [25, 50, 75]))
    fitted = yardovan_mod.get_best_distribution(values)
    return fitted if fitted else SKIP


def plain_outliers(rows, distribution):
    flags = rows["x"].apply(lambda v: yardovan_mod.is_distribution_outlier(v, distribution))
    return rows[flags.to_numpy(dtype=bool)] if flags.sum() else rows.iloc[:0]


def random_frame(rng, n, source_kind, null_share=0.05):
    n_cats = int(rng.integers(20, 400))
    weights = 1.0 / np.arange(1, n_cats + 1)
    codes = rng.choice(n_cats, n, p=weights / weights.sum())
    if source_kind == "int":
        source = pd.Series(codes * 7 - 50)
    elif source_kind == "float":
        source = pd.Series(codes / 4.0)
        source[rng.random(n) < null_share] = np.nan
    elif source_kind == "text":
        source = pd.Series([f"k{c}" for c in codes], dtype=object)
        source[rng.random(n) < null_share] = None
    elif source_kind == "bool":
        source = pd.Series(codes % 2 == 0)
    elif source_kind == "float32":
        source = pd.Series(codes / 10.0, dtype="float32")
    elif source_kind in ("category", "string"):
        source = pd.Series([None if c == 3 else f"k{c}" for c in codes], dtype=source_kind)
    else:  # mixed object column
        source = pd.Series([int(c) if c % 3 else f"{c}" for c in codes], dtype=object)
    target = pd.Series(rng.normal(0, 1, n) * (1 + codes % 5) + codes)
    target[rng.random(n) < null_share] = np.nan
    return pd.DataFrame({"c": source, "x": target, "scoring_id": rng.integers(0, n, n)},
                        index=rng.integers(0, n // 4, n))


@pytest.mark.parametrize("source_kind", ["int", "float", "text", "bool", "mixed", "float32", "category", "string"])
@pytest.mark.parametrize("seed", [0, 1])
def test_matches_plain_pandas(monkeypatch, seed, source_kind):
    monkeypatch.setattr(yardovan_mod, "get_best_distribution", span_fit)
    monkeypatch.setattr(yardovan_mod, "is_distribution_outlier", outside_span)
    rng = np.random.default_rng(seed)
    training = random_frame(rng, 3000, source_kind)
    source, target = columns_of(training)
    constraint = CategoricalKestovin()
    constraint.learn_constraints(source, target, training)
    expected = plain_learn(source, target, training, plain_fit)
    assert list(constraint.content["distribution"].items()) == list(expected.items())
    constraint.code_for_plain = "QVRDD9004E"
    payload = random_frame(rng, 3000, source_kind)
    payload["x"] *= 1.3
    for stored_by in ("learned", "json"):
        if stored_by == "json":
            back = CategoricalKestovin()
            back.from_json(json.loads(json.dumps(constraint.to_json())))
            back.code_for_plain = "QVRDD9004E"
            constraint = back
        ours = pd.DataFrame({"scoring_id": rng.permutation(3000)[:2500]})
        theirs = ours.copy()
        record = constraint.check_violations(payload, ours)
        assert record == plain_check(constraint, constraint.content["distribution"], payload, theirs,
                                     plain_outliers)
        assert record
        pd.testing.assert_frame_equal(ours, theirs)
