"""CategoricalPelquist. What it shares with CategoricalKestovin (learning header, category
selection, key re-typing, grouping, marking, bad input) is tested for both kinds in
test_yardovan.py."""
import json
import re

import numpy as np
import pandas as pd
import pytest

import service.core.constraints.util as util
import service.core.constraints.wistrel as wistrel_mod
from service.core.constraints.constants import ConstraintKind, ConstraintName
from service.core.constraints.wistrel import CategoricalPelquist

from reference.catkinds_pandas import columns_of, plain_check, plain_learn
from reference.equality import RaisingEq
from reference.roads import take_road


def restore(ranges):
    constraint = CategoricalPelquist()
    constraint.from_json({"name": "categorical_numeric_range", "id": "w", "kind": "two_column", "columns": ["c", "x"],
                          "content": {"source_column": "c", "target_column": "x", "ranges": ranges}})
    return constraint


def test_construction():
    a = CategoricalPelquist()
    assert list(vars(a)) == ["name", "id", "kind", "columns", "content", "constraint_learned",
                             "source_column", "target_column"]
    assert (a.name, a.kind, a.content, a.source_column, a.target_column, a.constraint_learned) == (
        ConstraintName.WISTREL, ConstraintKind.TWO_COLUMN, {}, None, None, False)
    assert a.to_json()["columns"] == [None, None]
    with pytest.raises(TypeError):
        a.from_json({"id": "w", "kind": "two_column", "content": {}}, {})


def test_learning_stores_the_helpers_ranges_unchanged(monkeypatch):
    seen = []

    def ranges(*, data):
        seen.append(data.tolist())
        return [{"min": float(data.min()), "max": float(data.max()), "extra": len(seen)}]

    monkeypatch.setattr(wistrel_mod, "get_numeric_ranges", ranges)
    frame = pd.DataFrame({"c": [2, 1, 2, 1, 2, 1, 2], "x": [5.0, 1.0, 6.0, np.nan, 7.0, 2.0, np.nan]},
                         index=[0, 0, 0, 1, 1, 1, 1])
    constraint = CategoricalPelquist()
    constraint.learn_constraints(*columns_of(frame), frame)
    assert seen == [[5.0, 6.0, 7.0], [1.0, 2.0]]
    assert constraint.content["ranges"] == {2: [{"min": 5.0, "max": 7.0, "extra": 1}],
                                            1: [{"min": 1.0, "max": 2.0, "extra": 2}]}
    assert constraint.constraint_learned


@pytest.mark.parametrize("ranges, x, marked", [
    ([], [1.0, 50.0], [True, True]),
    ([{"min": 0, "max": 10}], [10.0, 10.5], [False, True]),
    ([{"min": 0, "max": 10}, {"min": 20, "max": 30}], [5.0, 15.0, 25.0, 31.0], [False, True, False, True]),
    ([{"min": 20, "max": 30}, {"min": 0, "max": 10}], [5.0, 15.0, 25.0, -1.0], [False, True, False, True]),
], ids=["empty-list-marks-whole-category", "bounds-inside", "two-ranges", "two-ranges-reversed"])
def test_row_marked_when_inside_none_of_its_categorys_ranges(ranges, x, marked):
    constraint = restore({"a": ranges, "b": []})
    payload = pd.DataFrame({"scoring_id": range(len(x) + 1), "c": ["a"] * len(x) + ["other"], "x": x + [99.0]})
    result = pd.DataFrame({"scoring_id": range(len(x) + 1)})
    record = constraint.check_violations(payload, result)
    assert bool(record) is any(marked)
    assert (result["w"].notna().tolist() if "w" in result else [False] * (len(x) + 1)) == marked + [False]
    if record:
        assert record["w"]["message"] == \
            "For the c feature the value of the x feature is outside of its typical value ranges."


def test_host_range_test_called_per_remaining_row(monkeypatch):
    calls = []

    def outside(value, *, col_min, col_max):
        calls.append((value, col_min, col_max))
        return not col_min <= value <= col_max

    monkeypatch.setattr(wistrel_mod, "is_min_max_outlier", outside)
    restore({"a": [{"min": 0, "max": 1}, {"min": 5, "max": 6}]}).check_violations(
        pd.DataFrame({"scoring_id": [1, 2], "c": ["a", "a"], "x": [0.5, 5.5]}), pd.DataFrame({"scoring_id": [1]}))
    assert calls == [(0.5, 0, 1), (5.5, 0, 1), (5.5, 5, 6)]


@pytest.mark.parametrize("content, field", [({"source_column": "c", "target_column": "x"}, "['ranges']"),
                                            ({}, "['source_column']")])
def test_record_without_ranges_is_refused_at_the_door(content, field):
    constraint = CategoricalPelquist()
    with pytest.raises(TypeError, match=re.escape(f"categorical_numeric_range record: ['content']{field} is missing")):
        constraint.from_json({"name": "categorical_numeric_range", "id": "w", "kind": "two_column",
                              "columns": ["c", "x"], "content": content})
    assert constraint.content == {} and not constraint.constraint_learned


# --- the same results as the plain pandas formulation (a mask per category) ---------------------

def random_frame(rng, n, source_kind):
    n_cats = int(rng.integers(20, 300))
    weights = 1.0 / np.arange(1, n_cats + 1)
    codes = rng.choice(n_cats, n, p=weights / weights.sum())
    source = {"int": pd.Series(codes * 3 - 40),
              "float": pd.Series(np.where(rng.random(n) < 0.05, np.nan, codes / 8.0)),
              "text": pd.Series([None if c == 5 else f"v{c}" for c in codes], dtype=object)}[source_kind]
    # gaps inside a category's values, so that categories learn more than one range
    target = pd.Series(rng.normal(0, 1, n) + np.where(rng.random(n) < 0.3, 40.0, 0.0) + codes)
    target[rng.random(n) < 0.05] = np.nan
    return pd.DataFrame({"c": source, "x": target, "scoring_id": rng.integers(0, n, n)},
                        index=rng.integers(0, n // 4, n))


@pytest.mark.parametrize("source_kind", ["int", "float", "text"])
@pytest.mark.parametrize("seed", [0, 1])
def test_matches_plain_pandas(seed, source_kind):
    rng = np.random.default_rng(seed)
    training = random_frame(rng, 3000, source_kind)
    source, target = columns_of(training)
    learned = CategoricalPelquist()
    learned.learn_constraints(source, target, training)
    assert list(learned.content["ranges"].items()) == list(plain_learn(source, target, training, lambda v: util.get_numeric_ranges(data=v)).items())
    assert any(len(r) > 1 for r in learned.content["ranges"].values())
    payload = random_frame(rng, 3000, source_kind)
    payload["x"] += rng.normal(0, 3, 3000)
    restored = CategoricalPelquist()
    restored.from_json(json.loads(json.dumps(learned.to_json())))
    for constraint in (learned, restored):
        ours = pd.DataFrame({"scoring_id": rng.permutation(3000)[:2500]})
        theirs = ours.copy()
        record = constraint.check_violations(payload, ours)
        assert record and record == plain_check(constraint, payload, theirs)
        pd.testing.assert_frame_equal(ours, theirs)


@pytest.mark.parametrize("plain_road", ["", "1"])
@pytest.mark.parametrize("dtype", [object, "string", "string[python]", pd.StringDtype("python", na_value=np.nan)])
def test_check_tells_texts_with_embedded_nul_apart(monkeypatch, plain_road, dtype):
    """Only the row whose text is the stored key is checked, on the native and on the plain road:
    a `string` column's `==` keys texts by their C string ("a" == "a\\0")."""
    take_road(monkeypatch, plain_road)
    constraint = CategoricalPelquist()
    constraint.from_json({"name": "categorical_numeric_range", "id": "w", "kind": "two_column", "columns": ["c", "x"],
                          "content": {"source_column": "c", "target_column": "x", "ranges": {"a\x00": []}}})
    payload = pd.DataFrame({"scoring_id": [0, 1, 2], "c": pd.Series(["a", "a\x00", "a\x00b"], dtype=dtype),
                            "x": [1.0, 1.0, 1.0]})
    result = pd.DataFrame({"scoring_id": [0, 1, 2]})
    constraint.check_violations(payload, result)
    assert result["w"].notna().tolist() == [False, True, False]


BEYOND_INT64 = 2**64 - 1


@pytest.mark.parametrize("plain_road", ["", "1"], ids=["native", "plain"])
@pytest.mark.parametrize("dtype, values, marked", [
    ("uint64", [7, BEYOND_INT64], [False, True]),
    ("UInt64", [7, BEYOND_INT64], [False, True]),
    ("uint64[pyarrow]", [7, BEYOND_INT64], [False, True]),
    ("int64", [7, 1], [False, False]),
    ("Int64", [7, 1], [False, False]),
    ("int64[pyarrow]", [7, 1], [False, False]),
    ("int8[pyarrow]", [7, 1], [False, False]),
    ("bool", [True, False], [False, False]),
    ("boolean", [True, False], [False, False]),
    ("bool[pyarrow]", [True, False], [False, False]),
])
def test_key_beyond_int64_matches_the_rows_equal_to_it_on_every_dtype(monkeypatch, plain_road, dtype, values, marked):
    """Learned from a uint64 column and read back from JSON text: pandas cannot compare Arrow
    columns and flags with such a number; it matches the values equal to it, and no others."""
    take_road(monkeypatch, plain_road)
    constraint = restore({str(BEYOND_INT64): [{"min": 0.0, "max": 1.0, "count": 2}]})
    payload = pd.DataFrame({"scoring_id": [0, 1], "c": pd.Series(values, dtype=dtype), "x": [5.0, 5.0]})
    result = pd.DataFrame({"scoring_id": [0, 1]})
    constraint.check_violations(payload, result)
    assert ("w" in result and result["w"].notna().tolist()) == (marked if any(marked) else False)


@pytest.mark.parametrize("plain_road", ["", "1"], ids=["native", "plain"])
@pytest.mark.parametrize("dtype, values", [(object, ["n", "s"]), (object, [1, 2.5]), ("bool", [True, False])])
def test_error_of_a_keys_own_eq_reaches_the_caller_on_both_roads(monkeypatch, plain_road, dtype, values):
    take_road(monkeypatch, plain_road)
    constraint = restore({RaisingEq(): [{"min": 0.0, "max": 1.0, "count": 5}]})
    payload = pd.DataFrame({"scoring_id": [0, 1], "c": pd.Series(values, dtype=dtype), "x": [5.0, 5.0]})
    with pytest.raises(ZeroDivisionError, match="eq"):
        constraint.check_violations(payload, pd.DataFrame({"scoring_id": [0, 1]}))
