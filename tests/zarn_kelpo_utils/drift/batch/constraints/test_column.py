import json
import logging
import re

import numpy as np
import pandas as pd
import pytest

import zarn_kelpo_utils.drift.batch.constraints.column as column_mod
from zarn_kelpo_utils.drift.batch.constraints.column import DataColumn
from zarn_kelpo_utils.drift.batch.util.constants import ColumnType

CAT, DISC, CONT = ColumnType.CATEGORICAL, ColumnType.NUMERIC_DISCRETE, ColumnType.NUMERIC_CONTINUOUS
LOGGER = "zarn_kelpo_utils.drift.batch.constraints.column"
BASE_KEYS = ["name", "dtype", "count", "approx_count_distinct", "sparse", "skip_learning"]
CONT_KEYS = ["min", "max", "mean", "std", "percentiles", "bin_width", "is_tails_discarded", "tail_thresholds"]
SPARSE_REASON = "Sparse data. 25th and 75th percentiles are same."
TOO_MANY = ("Total bins[{}] are more than the specified limit[{}] even after discarding off tails. "
            "Please consider changing the tail_discard_threshold parameter.")


def summary(**overrides):
    """A column summary as the driver fills it (tail labels of the default share 0.01)."""
    values = {"count": 120.0, "min": 0.0, "max": 10.0, "mean": 5.0, "stddev": 2.0, "25%": 2.0, "50%": 5.0,
              "75%": 8.0, "1%": 0.0, "99%": 10.0, "bins": 4.0, "bin_width": 2.5}
    values.update({k.replace("pct", "%"): v for k, v in overrides.items()})
    return pd.Series(values)


def numeric_column(is_integer, **overrides):
    col = DataColumn("x", CONT)
    col.summary = summary(**overrides)
    col.is_integer = is_integer
    col.approx_count_distinct = np.int64(40)
    return col


def info_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.INFO]


def test_construction():
    col = DataColumn("age", CONT)
    assert list(vars(col)) == ["name", "dtype", "sparse", "skip_learning", "summary", "splits", "is_integer",
                               "count", "approx_count_distinct", "is_tails_discarded", "tail_thresholds",
                               "skip_learning_reason"]
    assert [getattr(col, a) for a in vars(col)] == ["age", CONT, False, False, None, [], False, 0, 0, False,
                                                    None, None]
    assert DataColumn(name="a", dtype="anything").dtype == "anything"
    for name in (None, 3, b"age"):
        with pytest.raises(TypeError, match="name"):
            DataColumn(name, CONT)


TAILS_LIST = [0.0, *range(10, 91, 2), 1000.0]


@pytest.mark.parametrize("is_integer, overrides, limit, splits, bin_width, discarded, lines", [
    pytest.param(True, {"bin_width": 2.5}, 10, [0, 3, 6, 9, 12], 3, False,
                 ["For column x: bins = 4, min = 0.0, max = 10.0"], id="integer"),
    pytest.param(True, {"max": 1000.0, "bins": 200.0, "bin_width": 2.0, "1pct": 10.0, "99pct": 90.0}, 50,
                 TAILS_LIST, 2, True,
                 ["For column x: bins = 200, min = 0.0, max = 1000.0",
                  "Discarding tails for column x since 200 bins > 50 limit",
                  "For column x: bins = 40, min = 10.0, max = 90.0"], id="integer-tails-discarded"),
    pytest.param(True, {"max": 1000.0, "bins": 200.0, "bin_width": 2.0, "1pct": 10.0, "99pct": 90.0}, 40,
                 TAILS_LIST, 2, True, None, id="recomputed-bins-equal-limit"),
    pytest.param(False, {"max": 1.0, "bins": 5.0}, 5, [0.0, 0.25, 0.5, 0.75, 1.0], 0.25, False,
                 ["For column x: bins = 5, min = 0.0, max = 1.0"], id="decimal-bins-equal-limit"),
    pytest.param(False, {"max": 1.0, "bins": 4.2, "25pct": 0.2, "75pct": 0.7}, 9,
                 [0.0, 0.25, 0.5, 0.75, 1.0], 0.25, False, None, id="decimal-bins-ceiled"),
    # Tail edges equal to the overall extremes: nothing is put before or after them.
    pytest.param(False, {"max": 1.0, "bins": 9.0, "bin_width": 0.2, "1pct": 0.0, "99pct": 1.0}, 8,
                 [0.0, 0.25, 0.5, 0.75, 1.0], 0.25, True, None, id="decimal-tails-at-extremes"),
    # The integer edges start below the overall minimum: it is not put before them, so the edges
    # stay strictly increasing.
    pytest.param(True, {"min": 10.2, "max": 95.0, "bins": 100.0, "bin_width": 2.0, "1pct": 10.5, "99pct": 90.0},
                 50, [*range(10, 91, 2), 95.0], 2, True, None, id="integer-min-above-first-edge"),
])
def test_bucket_edges(caplog, is_integer, overrides, limit, splits, bin_width, discarded, lines):
    caplog.set_level(logging.INFO, logger=LOGGER)
    col = numeric_column(is_integer, **overrides)
    assert col.set_numeric_stats(limit, 0.01) is None
    assert type(col.splits) is (list if discarded else np.ndarray)
    assert list(col.splits) == splits
    assert np.all(np.diff(col.splits) > 0)
    assert col.bin_width == bin_width
    assert type(col.bin_width) is (np.int64 if is_integer else np.float64)
    assert col.is_tails_discarded is discarded and col.skip_learning is False and col.sparse is False
    assert col.skip_learning_reason is None
    if lines is not None:
        assert info_lines(caplog) == lines


@pytest.mark.parametrize("overrides, limit, reason, lines", [
    pytest.param({"25pct": 4.0, "75pct": 4.0}, 10, SPARSE_REASON,
                 ["x is sparse. Skipping learning.", SPARSE_REASON], id="sparse"),
    pytest.param({"max": 1000.0, "bins": 200.0, "bin_width": 1.0, "1pct": 10.0, "99pct": 990.0}, 50,
                 TOO_MANY.format(980, 50),
                 ["For column x: bins = 200, min = 0.0, max = 1000.0",
                  "Discarding tails for column x since 200 bins > 50 limit",
                  "For column x: bins = 980, min = 10.0, max = 990.0",
                  TOO_MANY.format(980, 50), "Not able to reduce bins for column x. Skipped learning."],
                 id="too-many-bins"),
])
def test_skipped_by_statistics(caplog, overrides, limit, reason, lines):
    caplog.set_level(logging.INFO, logger=LOGGER)
    col = numeric_column(False, **overrides)
    col.set_numeric_stats(limit, 0.01)
    assert (col.skip_learning, col.skip_learning_reason, col.splits) == (True, reason, [])
    assert col.tail_thresholds == {"1%": col.summary["1%"], "99%": col.summary["99%"]}
    assert (col.count, col.min, col.max) == (120, 0.0, col.summary["max"])
    assert col.percentiles == [col.summary["25%"], 5.0, col.summary["75%"]]
    assert col.is_tails_discarded is False and not hasattr(col, "bin_width")
    assert info_lines(caplog) == lines


@pytest.mark.parametrize("is_integer, overrides", [
    pytest.param(True, {"bin_width": 0.0}, id="integer-zero-width"),
    pytest.param(True, {"bin_width": -1.0}, id="integer-negative-width"),
    pytest.param(False, {"bins": 1.0}, id="decimal-one-bin"),
    pytest.param(False, {"bins": 0.0}, id="decimal-no-bin"),
    pytest.param(False, {"bins": 100.0, "bin_width": 0.0}, id="discard-zero-width"),
    pytest.param(False, {"bins": 100.0, "bin_width": float("nan")}, id="discard-nan-width"),
])
def test_degenerate_summary_skips_column(caplog, is_integer, overrides):
    caplog.set_level(logging.INFO, logger=LOGGER)
    col = numeric_column(is_integer, **overrides)
    col.set_numeric_stats(10, 0.01)
    assert col.skip_learning is True and col.skip_learning_reason.startswith("Degenerate column summary.")
    assert col.splits == [] and not hasattr(col, "bin_width") and col.is_tails_discarded is False
    assert info_lines(caplog)[-1] == "Not able to compute bins for column x. Skipped learning."
    assert list(col.to_json()) == BASE_KEYS + ["skip_learning_reason"]


def test_set_numeric_stats_on_column_marked_skipped_stops_after_statistics():
    col = numeric_column(True)
    col.skip_learning = 1
    col.set_numeric_stats(10, 0.01)
    assert col.count == 120 and col.tail_thresholds == {"1%": 0.0, "99%": 10.0}
    assert col.splits == [] and col.skip_learning == 1 and col.skip_learning_reason is None


def bucketed():
    col = numeric_column(True)
    col.set_numeric_stats(10, 0.01)
    return col


def tails_discarded():
    col = numeric_column(False, max=1000.0, bins=200.0, bin_width=25.0, **{"1pct": 10.0, "99pct": 990.0})
    col.set_numeric_stats(50, 0.01)
    return col


def sparse():
    col = numeric_column(False, **{"25pct": 4.0, "75pct": 4.0})
    col.set_numeric_stats(10, 0.01)
    return col


def too_many_bins():
    col = numeric_column(False, bins=200.0, bin_width=0.001)
    col.set_numeric_stats(50, 0.01)
    return col


def counted(dtype):
    def make():
        col = DataColumn("c", dtype)
        col.value_counts = pd.Series([2, 3], index=pd.Index(["a", "b"], name="c"), name="frequency")
        col.count, col.approx_count_distinct = np.int64(5), 2
        return col
    return make


def skipped_beforehand():
    col = DataColumn("x", CONT)
    col.skip_learning, col.skip_learning_reason = True, "Too many missing values."
    col.compute_stats(None, 77, 10)
    return col


@pytest.mark.parametrize("make, keys", [
    (bucketed, BASE_KEYS + CONT_KEYS),
    (tails_discarded, BASE_KEYS + CONT_KEYS),
    (sparse, BASE_KEYS + ["skip_learning_reason"]),
    (too_many_bins, BASE_KEYS + ["skip_learning_reason"]),
    (counted(CAT), BASE_KEYS),
    (counted(DISC), BASE_KEYS),
    (skipped_beforehand, BASE_KEYS + ["skip_learning_reason"]),
])
def test_record_layout_and_round_trip(make, keys):
    col = make()
    record = col.to_json()
    assert list(record) == keys
    text = json.dumps(record, allow_nan=False)
    loaded = json.loads(text)
    assert loaded == record
    restored = DataColumn(loaded["name"], ColumnType(loaded["dtype"]))
    restored.from_json(loaded)
    assert restored.dtype is col.dtype
    # everything but the distinct count, which the driver sets and a record does not restore
    assert restored.to_json() == {**record, "approx_count_distinct": 0}
    for attr in ("count", "sparse", "skip_learning", "skip_learning_reason"):
        assert getattr(restored, attr) == getattr(col, attr)
    assert restored.approx_count_distinct == 0 and restored.splits == []
    if col.dtype is CONT:
        assert restored.count_actual is None
    if "bin_width" in record:
        for attr in ("min", "max", "mean", "std", "percentiles", "bin_width", "is_tails_discarded",
                     "tail_thresholds"):
            assert getattr(restored, attr) == getattr(col, attr)


def test_record_values_are_json_ready_scalars():
    record = tails_discarded().to_json()
    assert record["count"] == 120 and type(record["count"]) is int
    assert type(record["approx_count_distinct"]) is int
    assert [type(v) for v in record["percentiles"]] == [float] * 3
    assert record["tail_thresholds"] == {"1%": 10.0, "99%": 990.0}
    assert [type(v) for v in record["tail_thresholds"].values()] == [float, float]
    assert record["is_tails_discarded"] is True and type(record["bin_width"]) is float


def test_continuous_block_needs_the_member_itself():
    col = bucketed()
    col.dtype = type("Like", (), {"value": CONT.value})()
    assert list(col.to_json()) == BASE_KEYS


@pytest.mark.parametrize("dtype, record, expected, absent", [
    (DISC, {"count": 4, "sparse": False, "skip_learning": False},
     {"count": 4, "min": None, "max": None, "percentiles": None, "count_actual": None, "is_tails_discarded": False,
      "tail_thresholds": None, "skip_learning_reason": None}, ["bin_width"]),
    (CAT, {"count": 4, "bin_width": 3}, {"sparse": None, "bin_width": 3}, ["min", "count_actual"]),
    (CONT, {"min": 1, "count_actual": 9, "is_tails_discarded": True, "tail_thresholds": {"1%": 1}},
     {"min": 1, "mean": None, "count_actual": 9, "is_tails_discarded": True, "tail_thresholds": {"1%": 1}}, []),
    (CONT, {}, {"count": None, "skip_learning": None, "min": None}, []),
])
def test_from_json_reads_what_the_record_has(dtype, record, expected, absent):
    col = DataColumn("x", dtype)
    col.from_json(record)
    assert {k: getattr(col, k) for k in expected} == expected
    assert not any(hasattr(col, a) for a in absent)


def test_from_json_keeps_bin_width_when_absent():
    col = bucketed()
    col.from_json({"count": 1})
    assert col.bin_width == 3


@pytest.mark.parametrize("call, error", [
    (lambda c: c.from_json(None), AttributeError),
    (lambda c: c.from_json(["count"]), AttributeError),
    (lambda c: DataColumn("x", None).to_json(), AttributeError),
    (lambda c: c.to_json(), AttributeError),  # continuous, never computed
    (lambda c: c.compute_stats(None, "many", 10), TypeError),
    (lambda c: c.compute_stats(None, 10, None), TypeError),
    (lambda c: c.compute_stats(None, 10, 10, "much"), TypeError),
    (lambda c: c.set_numeric_stats(10), TypeError),
])
def test_bad_calls(call, error):
    with pytest.raises(error):
        call(DataColumn("x", CONT))


class FrameTypes:
    """A frame that has a schema and nothing else: no Spark job can start from it."""
    dtypes = [("age", "double")]


@pytest.mark.parametrize("call, tails", [
    (lambda c: c.compute_stats(FrameTypes(), 10, 10), "1%, 99%"),  # the schema read alone: no Spark job
    (lambda c: c.compute_stats(FrameTypes(), 10, 10, 0.005), "0.5%, 99.5%"),
    (lambda c: c.set_numeric_stats(10, 0.01), "1%, 99%"),
])
def test_continuous_column_without_summary_is_refused_naming_its_labels(call, tails):
    col = DataColumn("age", CONT)
    with pytest.raises(ValueError, match=re.escape(
            f"DataColumn 'age' is continuous, and its `summary` is not set: set it before compute_stats to the "
            f"column's statistics by label (count, min, max, mean, stddev, 25%, 50%, 75%, {tails}, bins, "
            f"bin_width)")):
        call(col)
    assert col.count == 0 and col.splits == []


def test_to_json_with_percentiles_not_iterable():
    col = bucketed()
    col.percentiles = 5
    with pytest.raises(TypeError):
        col.to_json()


@pytest.mark.parametrize("drop, replace, error", [
    ("count", {}, KeyError),
    ("bins", {}, KeyError),
    ("99%", {}, KeyError),
    (None, {"count": "many"}, ValueError),
    (None, {"bins": "many"}, TypeError),
])
def test_bad_summary(drop, replace, error):
    col = numeric_column(True)
    values = col.summary.astype(object)
    if drop:
        values = values.drop(drop)
    for k, v in replace.items():
        values[k] = v
    col.summary = values
    with pytest.raises(error):
        col.set_numeric_stats(10, 0.01)


def test_skipped_beforehand_runs_no_spark_work():
    col = DataColumn("x", CAT)
    col.skip_learning = True
    col.compute_stats(training_data=None, total_rows="77", max_bins_for_range_constraint=3)
    assert col.count == 77 and not hasattr(col, "value_counts") and col.splits == []


@pytest.fixture(scope="module")
def frame(spark):
    rows = [("a", 3, "z", None, 1, 0.5), ("b", 1, "y", None, 2, 1.5), (None, 3, "y", None, 4, 2.5),
            ("a", None, "x", None, 4, 3.0), ("c", 1, None, None, 9, 4.0), ("a", 2, "x", None, 5, 9.5)]
    return spark.createDataFrame(rows, "cat string, count int, frequency string, empty string, "
                                       "whole bigint, real double")


@pytest.mark.parametrize("name, dtype, expected", [
    ("cat", CAT, {"a": 3, "b": 1, "c": 1}),
    ("count", DISC, {1: 2, 2: 1, 3: 2}),
    ("frequency", CAT, {"x": 2, "y": 2, "z": 1}),
    ("empty", CAT, {}),
])
def test_value_counts_on_spark(frame, name, dtype, expected):
    col = DataColumn(name, dtype)
    col.compute_stats(frame, 6, 10)
    vc = col.value_counts
    assert vc.to_dict() == expected and list(vc.index) == sorted(expected)
    assert vc.name == "frequency" and vc.index.name == name
    assert col.count == sum(expected.values()) and type(col.count) is int
    assert col.splits == [] and not hasattr(col, "min") and list(col.to_json()) == BASE_KEYS


@pytest.mark.parametrize("name, is_integer", [("whole", True), ("real", False)])
def test_continuous_column_on_spark(frame, fill_column_summary, name, is_integer):
    col = DataColumn(name, CONT)
    fill_column_summary(frame, col)
    col.compute_stats(frame, 6, 10)
    assert col.is_integer is is_integer and col.approx_count_distinct > 0
    assert col.count == 6 and col.min == col.summary["min"] and col.max == col.summary["max"]
    splits = list(col.splits)
    assert splits[0] == col.min and splits[-1] >= col.max and np.all(np.diff(splits) > 0)
    record = json.loads(json.dumps(col.to_json(), allow_nan=False))
    assert list(record) == BASE_KEYS + CONT_KEYS and record["approx_count_distinct"] == col.approx_count_distinct


@pytest.mark.parametrize("spark_type, is_integer", [
    ("int", True), ("bigint", True), ("smallint", True), ("tinyint", True),
    ("double", False), ("float", False), ("decimal(10,2)", False),
])
def test_integer_flag_from_spark_type(spark, spark_type, is_integer):
    df = spark.createDataFrame([], "v " + spark_type)  # only the schema is read: no Spark job
    col = DataColumn("v", CONT)
    col.summary = summary()
    col.compute_stats(df, 0, 10)
    assert col.is_integer is is_integer
    # four bins: whole-number steps of ceil(2.5) from 0 past 10, or four edges from 0 to 10
    assert list(col.splits) == ([0, 3, 6, 9, 12] if is_integer else [0.0, 10 / 3, 20 / 3, 10.0])


def test_missing_column(frame):
    from pyspark.errors import AnalysisException

    with pytest.raises(AnalysisException):
        DataColumn("nope", CAT).compute_stats(frame, 6, 10)
    col = DataColumn("nope", CONT)
    col.summary = summary()
    with pytest.raises(KeyError):
        col.compute_stats(frame, 6, 10)


def test_late_bound_names_and_overrides(spark, monkeypatch):
    calls = []

    class Traced(DataColumn):
        def set_numeric_stats(self, *args):
            calls.append(args)

    df = spark.createDataFrame([], "v double")
    Traced("v", CONT).compute_stats(df, 1, "7", 0.5)
    assert calls == [(7, 0.5)]
    monkeypatch.setattr(column_mod, "get_tail_thresholds", lambda t: ("lo", "hi"))
    monkeypatch.setattr(column_mod, "get_primitive_value", lambda v: "p")
    col = numeric_column(True, lo=0.0, hi=10.0)
    col.set_numeric_stats(10, 0.01)
    record = col.to_json()
    assert col.tail_thresholds == {"lo": 0.0, "hi": 10.0}
    assert record["count"] == "p" and record["tail_thresholds"] == {"lo": "p", "hi": "p"}
