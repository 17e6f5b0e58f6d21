import contextlib
import json

import numpy as np
import pandas as pd
import pytest

import zarn_kelpo_utils.drift.batch.constraints.pelquist as pelquist_mod
from zarn_kelpo_utils.drift.batch.constraints.column import DataColumn
from zarn_kelpo_utils.drift.batch.constraints.lumbrel import Range, merge_ranges
from zarn_kelpo_utils.drift.batch.constraints.pelquist import Pelquist
from zarn_kelpo_utils.drift.batch.constraints.rallowen import Rallowen
from zarn_kelpo_utils.drift.batch.util.constants import ColumnType, ConstraintKind, ConstraintName
from zarn_kelpo_utils.drift.batch.util.constraint_utils import get_limits_with_buffer

from reference.batch_checks_pandas import merge_spans, plain_range_check, rebuilt

RECORD_KEYS = ["name", "id", "kind", "columns", "content"]


def restored(ranges, column="x"):
    p = Pelquist()
    p.from_json({"name": "numeric_range", "id": "c1", "kind": "single_column", "columns": [column],
                 "content": {"ranges": ranges}})
    return p


def marks(p, values, index=None):
    payload = pd.DataFrame({"x": values}, index=index)
    result_df = pd.DataFrame(index=payload.index)
    p.check_violations(payload, result_df)
    return result_df["c1"].tolist()


def keep_all(ranges, **kwargs):
    """A merge that keeps every rebuilt range: many separate ranges reach the native pass."""
    return list(ranges)


def test_construction_and_record():
    p = Pelquist()
    assert isinstance(p, Rallowen) and type(p).__mro__[1] is Rallowen
    assert (p.name, p.kind, p.id, p.columns, p.content, p.constraint_learned) == (
        ConstraintName.PELQUIST, ConstraintKind.SINGLE_COLUMN, None, [], {}, False)
    p = restored({"0": 3, "5": 4})
    record = p.to_json()
    assert list(record) == RECORD_KEYS
    assert record["columns"] is p.columns and record["content"] is p.content
    assert (record["name"], record["kind"], p.constraint_learned) == ("numeric_range", "single_column", True)


@pytest.fixture
def example_column():
    """The bucket edges 0.0, 2.5, 5.0 and 7.5: three buckets."""
    col = DataColumn("x", ColumnType.NUMERIC_CONTINUOUS)
    col.splits = np.array([0.0, 2.5, 5.0, 7.5])
    return col


def test_learning_counts_buckets_and_round_trips(spark, example_column):
    # 3 rows in bucket 0, none in bucket 1, 2 in bucket 2, one row without a bucket index.
    rows = [(0.1, 0.0), (1.0, 0.0), (2.0, 0.0), (5.5, 2.0), (7.0, 2.0), (9.0, None)]
    frame = spark.createDataFrame(rows, "x double, x_buckets double")
    p = Pelquist()
    p.content["kept"] = 1
    p.learn_constraints(example_column, frame)
    assert p.columns == ["x"] and isinstance(p.id, str) and p.constraint_learned is True
    assert p.content == {"kept": 1, "ranges": {0.0: 3, 5.0: 2}}
    assert [type(k) for k in p.content["ranges"]] == [float, float]

    # Written as JSON text and read back, keys are texts; the check reads both forms alike.
    record = json.loads(json.dumps(p.to_json()))
    assert record["content"]["ranges"] == {"0.0": 3, "5.0": 2}
    back = Pelquist()
    back.from_json(record)
    assert back.to_json() == record
    payload = pd.DataFrame({"x": [-0.6, -0.5, 4.0, 10.5, 10.6]})
    for constraint in (p, back):
        result_df = pd.DataFrame(index=payload.index)
        constraint.check_violations(payload, result_df)
        # Ranges 0 to 5 and 5 to 10 join; limits -0.5 and 10.5 are inside.
        assert result_df[constraint.id].tolist() == [True, False, False, False, True]


def test_learning_on_the_driver_road(spark, fill_column_summary):
    """Summary, bucket edges, bucket-index column, learning: no training row is a violation."""
    from pyspark.ml.feature import Bucketizer

    rng = np.random.default_rng(7)
    values = np.round(rng.normal(50, 10, 400), 2).tolist()
    frame = spark.createDataFrame([(v,) for v in values], "x double")
    col = DataColumn("x", ColumnType.NUMERIC_CONTINUOUS)
    fill_column_summary(frame, col)
    col.compute_stats(frame, 400, 100)
    bucketed = Bucketizer(splits=[float(s) for s in col.splits], inputCol="x", outputCol="x_buckets",
                          handleInvalid="keep").transform(frame)
    p = Pelquist()
    p.learn_constraints(col, bucketed)
    assert sum(p.content["ranges"].values()) == 400
    assert list(p.content["ranges"]) == sorted(p.content["ranges"])
    assert marks(restored(p.content["ranges"]), values) == [False] * 400


@pytest.mark.parametrize("rows, error, edges_fail", [
    ([(1.0, 3.0)], IndexError, False),            # index at the number of pairs
    # Every range is built before a lower edge is converted: the bad index fails first.
    ([(1.0, 0.0), (1.0, 3.0)], IndexError, True),
    ([(1.0, 0.0)], "no bucket column", False),
])
def test_learning_failures_keep_content(spark, monkeypatch, example_column, rows, error, edges_fail):
    if edges_fail:
        monkeypatch.setattr(pelquist_mod, "get_primitive_value", lambda value: 1 / 0)
    schema = "x double, x_buckets double" if error is IndexError else "x double, other double"
    frame = spark.createDataFrame(rows, schema)
    p = Pelquist()
    with pytest.raises(Exception) as info:
        p.learn_constraints(example_column, frame)
    if error is IndexError:
        assert info.type is IndexError
    assert p.columns == ["x"] and p.id is not None
    assert p.content == {} and p.constraint_learned is False


def test_learning_without_any_bucket_index_keeps_no_range(spark, example_column):
    frame = spark.createDataFrame([(1.0, None), (2.0, None)], "x double, x_buckets double")
    p = Pelquist()
    p.learn_constraints(example_column, frame)
    assert p.content == {"ranges": {}} and p.constraint_learned is True


@pytest.mark.parametrize("ranges, values, expected", [
    # Whole-number texts: step 5, one range 0 to 15, limits -0.75 and 15.75.
    ({"0": 10, "5": 10, "10": 10}, [-0.75, -0.76, 15.75, 15.76], [False, True, False, True]),
    # Decimal texts: step 2.5, one range 0 to 5, limits -0.25 and 5.25.
    ({"0.0": 10, "2.5": 10}, [-0.25, -0.3, 5.25, 5.3], [False, True, False, True]),
    # Whole and fractional keys mixed, numbers or texts: all read as decimals.
    ({0: 10, "2.5": 10}, [-0.25, 5.25, 5.3], [False, False, True]),
    ({"0": 10, 2.5: 10}, [-0.25, 5.25, 5.3], [False, False, True]),
    # Stored order does not matter: the step comes from the keys in ascending order.
    ({"10": 10, "0": 10, "5": 10}, [-0.75, 15.75, 15.76], [False, False, True]),
    # Far apart keys stay separate ranges; the gap between them is outside.
    ({0: 10, 1: 10, 100: 10}, [0.5, 2.1, 2.2, 50, 99.95, 101.05, 101.1],
     [False, False, True, True, False, False, True]),
    # A range with too small a share of all counts is dropped.
    ({0: 1000, 1: 1000, 100: 5}, [0.5, 100.5], [False, True]),
    # One key k stands for [k, k].
    ({"5": 3}, [5, 5.0, 4.9, 5.1], [False, False, True, True]),
    # No key, or counts that are all 0: no range is kept, every row is outside.
    ({}, [0.0, 1.0], [True, True]),
    ({0: 0, 5: 0}, [0.0, 1.0], [True, True]),
    # A missing value lies in no range.
    ({0: 10, 5: 10}, [1.0, np.nan, None], [False, True, True]),
])
def test_check_marks(ranges, values, expected):
    assert marks(restored(ranges), values) == expected


@pytest.mark.parametrize("values", [
    pd.array([1, None, 20], dtype="Int64"),
    np.array([1, 5, 20], dtype=np.int32),
    np.array([1.0, 5.0, 20.0], dtype=np.float32),
    np.array([1, 5, 20], dtype=np.uint64),
])
def test_check_other_numeric_dtypes(values):
    assert marks(restored({0: 10, 5: 10}), values) == [False, values[1] is pd.NA, True]


def test_check_matches_rows_by_label():
    p = restored({0: 10, 5: 10})
    payload = pd.DataFrame({"x": [20.0, 1.0]}, index=[7, 3])
    result_df = pd.DataFrame({"other": [0, 0, 0]}, index=[3, 5, 7])
    p.check_violations(payload, result_df)
    # Label 5 is not in payload: it ends true.
    assert result_df["c1"].tolist() == [False, True, True]


@pytest.mark.parametrize("content, payload, exc", [
    ({}, {"x": [1.0]}, KeyError),
    ({"ranges": [0, 5]}, {"x": [1.0]}, AttributeError),
    ({"ranges": {"0": 1, "abc": 2}}, {"x": [1.0]}, ValueError),
    ({"ranges": {"0": 1, "5\udc80": 2}}, {"x": [1.0]}, ValueError),  # float()'s error, as for any other text
    ({"ranges": {"0": 1, "5": 2}}, {"y": [1.0]}, KeyError),
    ({"ranges": {"0": 1, "5": 2}}, {"x": ["a"]}, TypeError),
])
def test_check_failures_leave_result_untouched(content, payload, exc):
    p = restored({})
    p.content = content
    payload = pd.DataFrame(payload)
    result_df = pd.DataFrame({"c1": [False]})
    with pytest.raises(exc):
        p._check_violations(payload, result_df)
    assert result_df["c1"].tolist() == [False]


@pytest.mark.parametrize("payload_column", ["x", "y"])
def test_check_without_result_column_fails(payload_column):
    # The result column is read before the payload column.
    with pytest.raises(KeyError) as info:
        restored({0: 1, 5: 1})._check_violations(pd.DataFrame({payload_column: [1.0]}), pd.DataFrame(index=[0]))
    assert info.value.args == ("c1",)


@pytest.mark.parametrize("limits, exc", [
    (lambda lo, hi: (lo, hi, 0), ValueError),
    (lambda lo, hi: (lo,), ValueError),
    (lambda lo, hi: None, TypeError),
])
def test_failing_limits_leave_processed_ranges_marked(monkeypatch, limits, exc):
    # Two kept ranges; the limits of the second one fail.
    calls = []

    def flaky(lo, hi):
        calls.append(lo)
        return get_limits_with_buffer(lo, hi) if len(calls) == 1 else limits(lo, hi)

    monkeypatch.setattr(pelquist_mod, "get_limits_with_buffer", flaky)
    payload = pd.DataFrame({"x": [0.5, 100.5, 50.0]})
    result_df = pd.DataFrame({"c1": [False, False, False]})
    with pytest.raises(exc):
        restored({0: 10, 1: 10, 100: 10})._check_violations(payload, result_df)
    assert result_df["c1"].tolist() == [True, False, False]


def random_case(rng, dtype, aligned, merge):
    if merge is not keep_all:
        clusters = rng.integers(1, 8)
        starts = np.sort(rng.choice(1000, clusters, replace=False)) * 20
        keys = [int(s + i * 2) for s in starts for i in range(rng.integers(1, 12))]
    else:  # far apart edges and one close pair: many short, separate ranges
        keys = (rng.choice(5000, rng.integers(16, 80), replace=False) * 4).tolist()
        keys.append(keys[0] + 1)
    counts = rng.integers(0, 60, len(keys)).tolist()
    if rng.random() < 0.5:
        keys = [k / 4 for k in keys]
    if rng.random() < 0.5:
        keys = [str(k) for k in keys]
    rng.shuffle(keys)
    ranges = dict(zip(keys, counts))
    n = 1000
    values = rng.uniform(-100, 21000, n)
    if dtype == "float64":
        # Each limit and its two neighbouring doubles, missing values and infinities.
        edges = np.array([e for r in merge(rebuilt(ranges), discard=True) for e in get_limits_with_buffer(r.min, r.max)])
        edges = np.concatenate([edges, np.nextafter(edges, np.inf), np.nextafter(edges, -np.inf)])
        values[: len(edges)] = edges
        values[len(edges): len(edges) + 5] = np.nan
        values[-2:] = [np.inf, -np.inf]
    series = pd.Series(values) if dtype == "float64" else pd.Series(np.abs(values)).astype(dtype)
    index = rng.permutation(n) if rng.random() < 0.5 else np.arange(n)
    payload = pd.DataFrame({"x": series.to_numpy()}, index=index)
    prior = rng.random(n) < 0.05
    result_index = payload.index if aligned else np.arange(n + 10)[::-1]
    result_df = pd.DataFrame({"c1": np.resize(prior, len(result_index))}, index=result_index)
    return ranges, payload, result_df


# The module's merge against the oracle's own; or both keeping every range.
@pytest.mark.parametrize("merge, plain_merge", [(merge_ranges, merge_spans), (keep_all, keep_all)],
                         ids=["merged", "every-range"])
@pytest.mark.parametrize("dtype", ["float64", "int64", "int32", "uint16"])
@pytest.mark.parametrize("aligned", [True, False])
@pytest.mark.parametrize("seed", range(3))
def test_check_equals_plain_pandas(monkeypatch, seed, dtype, aligned, merge, plain_merge):
    rng = np.random.default_rng([seed, len(dtype), aligned, merge is keep_all])
    monkeypatch.setattr(pelquist_mod, "merge_ranges", merge)
    ranges, payload, result_df = random_case(rng, dtype, aligned, plain_merge)
    expected = result_df.copy()
    plain_range_check(ranges, "x", "c1", payload, expected, plain_merge)
    restored(ranges)._check_violations(payload, result_df)
    pd.testing.assert_series_equal(result_df["c1"], expected["c1"])


def copy_on_write(enabled):
    """pandas' copy-on-write mode for a block: a choice on pandas 2; always on from pandas 3, which
    deprecates the option (the case without it is then gone)."""
    if int(pd.__version__.split(".")[0]) < 3:
        return pd.option_context("mode.copy_on_write", enabled)
    if not enabled:
        pytest.skip("copy-on-write is always on from pandas 3")
    return contextlib.nullcontext()


@pytest.mark.parametrize("enabled", [False, True])
def test_check_writes_the_result_column_in_place_or_replaces_it(enabled):
    ranges = {"0": 10, "10": 10, "20": 10}
    payload = pd.DataFrame({"x": [5.0, 15.0, 500.0, np.nan, -50.0]})
    with copy_on_write(enabled):
        result_df = pd.DataFrame(index=payload.index)
        ct = restored(ranges)
        ct.check_violations(payload, result_df)
        marks = result_df[ct.id].tolist()
    assert marks == [False, False, True, True, True]


@pytest.mark.parametrize("holder", ["shallow copy", "held column", "caller's array"])
def test_check_changes_no_other_holder_of_the_result_column(holder):
    # Without copy-on-write these share the result column's buffer; the check replaces the
    # column of result_df, as the assignment in pandas does, and leaves them as they were.
    payload = pd.DataFrame({"x": [1.0, 50.0, 2.0]})
    if holder == "shallow copy":
        other = pd.DataFrame({"c1": [False] * 3})
        result_df = other.copy(deep=False)
        held = lambda: other["c1"].tolist()
    elif holder == "held column":
        result_df = pd.DataFrame({"c1": [False] * 3})
        column = result_df["c1"]
        held = column.tolist
    else:
        array = np.zeros((3, 1), dtype=bool)
        result_df = pd.DataFrame(array, columns=["c1"], copy=False)
        held = lambda: array[:, 0].tolist()
    restored({0: 10, 5: 10})._check_violations(payload, result_df)
    assert result_df["c1"].tolist() == [False, True, False]
    assert held() == [False] * 3
