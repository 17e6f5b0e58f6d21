import json
import math

import numpy as np
import pandas as pd
import pytest

from zarn_kelpo_utils.drift.batch.constraints.column import DataColumn
from zarn_kelpo_utils.drift.batch.constraints.rallowen import Rallowen
from zarn_kelpo_utils.drift.batch.constraints.ubrenta import Ubrenta
from zarn_kelpo_utils.drift.batch.util.constants import ColumnType, ConstraintKind, ConstraintName

from reference.batch_checks_pandas import plain_category_check

RECORD_KEYS = ["name", "id", "kind", "columns", "content"]


def restored(keys, column="x"):
    u = Ubrenta()
    u.from_json({"name": "categorical_distribution", "id": "c1", "kind": "single_column", "columns": [column],
                 "content": {"frequency_distribution": {k: 1 for k in keys}}})
    return u


def marks(u, values, index=None):
    payload = pd.DataFrame({"x": values}, index=index)
    result_df = pd.DataFrame(index=payload.index)
    u.check_violations(payload, result_df)
    return result_df["c1"].tolist()


def test_construction_and_record():
    u = Ubrenta()
    assert isinstance(u, Rallowen) and type(u).__mro__[1] is Rallowen
    assert (u.name, u.kind, u.id, u.columns, u.content, u.constraint_learned) == (
        ConstraintName.UBRENTA, ConstraintKind.SINGLE_COLUMN, None, [], {}, False)
    u = restored(["a"])
    record = u.to_json()
    assert list(record) == RECORD_KEYS
    assert record["columns"] is u.columns and record["content"] is u.content
    assert (record["name"], record["kind"], u.constraint_learned) == ("categorical_distribution", "single_column", True)


def test_learning_on_spark_and_round_trip(spark):
    frame = spark.createDataFrame([(v,) for v in [2, 1, 2, 3, 2, None, 1]], "x long")
    col = DataColumn("x", ColumnType.NUMERIC_DISCRETE)
    col.compute_stats(frame, 7, 50)
    u = Ubrenta()
    u.content["kept"] = 1
    u.learn_constraints(col, None)
    assert u.columns == ["x"] and isinstance(u.id, str) and u.constraint_learned is True
    assert u.content == {"kept": 1, "frequency_distribution": {1: 2, 2: 3, 3: 1}}
    assert [type(k) for k in u.content["frequency_distribution"]] == [int, int, int]

    record = json.loads(json.dumps(u.to_json()))
    back = Ubrenta()
    back.from_json(record)
    assert back.to_json() == record and list(record["content"]["frequency_distribution"]) == ["1", "2", "3"]
    payload = pd.DataFrame({"x": [1, 3, 4]})
    for constraint in (u, back):
        result_df = pd.DataFrame(index=payload.index)
        constraint.check_violations(payload, result_df)
        assert result_df[constraint.id].tolist() == [False, False, True]


def test_learning_keeps_the_later_count_of_one_key():
    col = DataColumn("x", ColumnType.CATEGORICAL)
    col.value_counts = pd.Series([5, 7], index=pd.Index([3, 3.0], dtype=object))
    u = Ubrenta()
    u.learn_constraints(col, training_data=None)
    assert u.content["frequency_distribution"] == {3: 7}


def test_learning_without_value_counts_fails_after_setting_the_id():
    u = Ubrenta()
    with pytest.raises(AttributeError):
        u.learn_constraints(DataColumn("x", ColumnType.CATEGORICAL), None)
    assert u.columns == ["x"] and u.id is not None and u.constraint_learned is True and u.content == {}


@pytest.mark.parametrize("keys, values, expected", [
    ([], ["a", 1], [True, True]),
    # Whole numbers match the stored number and its text.
    ([3], [3, 4], [False, True]),
    (["3"], [3, 4], [False, True]),
    # A whole-valued decimal also matches the key of its whole number ...
    ([3], [3.0, 3.5, np.nan], [False, True, True]),
    (["3"], [3.0, -0.0, 0.0], [False, True, True]),
    (["0"], [-0.0, 0.0], [False, False]),
    # ... and still its own text.
    (["3.0"], np.array([3.0, 3], dtype=object), [False, True]),
    ([2.5, "1e+16"], [2.5, 1e16, 1.0], [False, False, True]),
    # Exact text: letter case and blanks count.
    (["a"], ["a", "A", " a"], [False, True, True]),
    # A missing value never matches, not even a stored "nan" or "None".
    (["nan", "None"], [np.nan, 1.0], [True, True]),
    (["nan", "None", "a"], [None, "a", np.nan], [True, False, True]),
    # Flags; a record read back from JSON text holds them as "true"/"false", which flags match
    # (a text matches as it is: "True" is no flag's JSON text).
    ([True], [True, False], [False, True]),
    (["true"], [True, False], [False, True]),
    (["false", "true"], [True, False], [False, False]),
    (["true"], [True, "True", "true", 1, None], [False, True, False, True, True]),
    (["true"], pd.array([True, None, False], dtype="boolean"), [False, True, True]),
])
def test_check_marks(keys, values, expected):
    assert marks(restored(keys), values) == expected


@pytest.mark.parametrize("values, expected", [
    (pd.array([3, None, 4], dtype="Int64"), [False, True, True]),
    (pd.array([3.0, None, 4.5], dtype="Float64"), [False, True, True]),
    (np.array([3, 4], dtype=np.int8), [False, True]),
    (np.array([3, 4], dtype=np.uint64), [False, True]),
    (np.array([3.0, 0.1], dtype=np.float32), [False, False]),
    (pd.Categorical(["3", "b"]), [False, True]),
    (pd.Categorical([3.0, 4.0, None]), [False, True, True]),
])
def test_check_other_dtypes(values, expected):
    assert marks(restored([3, "0.1"]), values) == expected


def test_check_matches_rows_by_label():
    payload = pd.DataFrame({"x": ["b", "a"]}, index=[7, 3])
    result_df = pd.DataFrame({"other": [0, 0, 0]}, index=[3, 5, 7])
    restored(["a"]).check_violations(payload, result_df)
    assert result_df["c1"].tolist() == [False, True, True]


@pytest.mark.parametrize("content, payload, exc", [
    ({}, {"x": ["a"]}, KeyError),
    ({"frequency_distribution": ["a"]}, {"x": ["a"]}, AttributeError),
    ({"frequency_distribution": {"a": 1}}, {"y": ["a"]}, KeyError),
])
def test_check_failures_leave_result_untouched(content, payload, exc):
    u = restored([])
    u.content = content
    result_df = pd.DataFrame({"c1": [False]})
    with pytest.raises(exc):
        u._check_violations(pd.DataFrame(payload), result_df)
    assert result_df["c1"].tolist() == [False]


TEXT_KEYS = ["3", "03", "+3", "-0.0", "0", "2.5", "1e+16", "inf", "nan", "x", "100000000000000000000",
             "9223372036854775807", "-9223372036854775808", "9223372036854775808"]


def random_case(rng, dtype, aligned):
    n = 500
    keys = rng.integers(-50, 50, 30).tolist() + rng.choice(TEXT_KEYS, 6).tolist()
    keys += [float(k) for k in rng.integers(-50, 50, 5)] + (rng.integers(-200, 200, 5) / 4).tolist()
    if dtype == "int64":
        values = rng.integers(-60, 60, n).astype(np.int64)
        values[:3] = [2**63 - 1, -(2**63), 3]
    elif dtype in ("float64", "float32"):
        values = np.where(rng.random(n) < 0.5, rng.integers(-60, 60, n), rng.integers(-240, 240, n) / 4)
        values[:8] = [np.nan, -0.0, 0.0, np.inf, 1e16, 1e20, 2.5, -np.inf]
        values = values.astype(dtype)
    else:  # object: texts, whole numbers, decimals, flags and missing values
        pool = [*TEXT_KEYS, 3, 3.0, -0.0, np.float32(4.0), None, np.nan, True, "a"]
        values = np.array([pool[i] for i in rng.integers(0, len(pool), n)] + [int(v) for v in range(-5, 5)],
                          dtype=object)[:n]
    index = rng.permutation(n) if rng.random() < 0.5 else np.arange(n)
    payload = pd.DataFrame({"x": values}, index=index)
    result_index = payload.index if aligned else np.arange(n + 10)[::-1]
    result_df = pd.DataFrame({"c1": False}, index=result_index)
    return keys, payload, result_df


@pytest.mark.parametrize("dtype", ["int64", "float64", "float32", "object"])
@pytest.mark.parametrize("aligned", [True, False])
@pytest.mark.parametrize("seed", range(4))
def test_check_equals_plain_pandas(seed, dtype, aligned):
    rng = np.random.default_rng([seed, len(dtype), aligned])
    keys, payload, result_df = random_case(rng, dtype, aligned)
    expected = result_df.copy()
    plain_category_check(keys, "x", "c1", payload, expected)
    restored(keys)._check_violations(payload, result_df)
    pd.testing.assert_series_equal(result_df["c1"], expected["c1"])
