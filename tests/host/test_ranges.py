"""Tests of the host's numeric ranges (host/service/core/constraints/ranges.py, reached through util)."""

import contextlib
import io
import json
import math

import numpy as np
import pandas as pd
import pytest

from service.core.constraints.column import DataColumn
from service.core.constraints.constants import ColumnType
from service.core.constraints.util import get_numeric_ranges, is_min_max_outlier


def _compared(value):
    """A value as the checks compare it: a number as the float it rounds to, a whole number beyond
    any float infinite; whole numbers numpy's integers hold stay exact."""
    if isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_)):
        if -(2**63) <= int(value) < 2**64:
            return int(value)
        try:
            return float(value)
        except OverflowError:
            return math.inf if value > 0 else -math.inf
    return float(value)


def assert_ranges_hold(values, ranges, whole):
    """What every list of ranges promises of the values it was learned from."""
    present = [_compared(v) for v in pd.Series(values).dropna().tolist()]
    if any(isinstance(v, float) and v != v for v in present):
        present = [v for v in present if v == v]
    assert ranges and sum(r["count"] for r in ranges) == len(present)
    assert "-0.0" not in json.dumps(ranges)
    for one in ranges:
        assert one["min"] <= one["max"]
        assert {type(one["min"]), type(one["max"])} <= ({int} if whole else {float})
        # Each range ends at values of the sample and holds exactly the values it counts.
        assert one["min"] in present and one["max"] in present
        assert sum(one["min"] <= v <= one["max"] for v in present) == one["count"]
    assert all(a["max"] < b["min"] for a, b in zip(ranges, ranges[1:]))


_RNG = np.random.default_rng(11)
_AGES = np.concatenate([_RNG.integers(18, 31, 100), _RNG.integers(60, 71, 100)])


def _clusters(*parts):
    return np.concatenate(parts)


@pytest.mark.parametrize("values, whole", [
    (_RNG.normal(0.0, 1.0, 50_000), False),
    (_RNG.lognormal(0.0, 2.0, 20_000), False),
    (_clusters(_RNG.normal(0, 1, 3000), _RNG.normal(50, 1, 3000), _RNG.normal(200, 5, 2000)), False),
    (_clusters(*[_RNG.uniform(k * 100, k * 100 + 1, 300) for k in range(14)]), False),
    (_clusters(np.linspace(0.0, 0.45, 2000), np.linspace(0.55, 1.0, 2000)), False),
    (_clusters(_RNG.integers(0, 500, 5000), _RNG.integers(10_000, 10_400, 5000)), True),
    (_clusters(_RNG.integers(2**60, 2**60 + 10**6, 3000), _RNG.integers(2**61, 2**61 + 10**6, 100)), True),
    (_clusters(np.full(5, -(2**63)), _RNG.integers(-(2**63), -(2**63) + 10**6, 100),
               _RNG.integers(2**63 - 10**6, 2**63 - 1, 100, endpoint=True)), True),
    (_clusters(_RNG.integers(0, 100, 100, dtype=np.uint64),
               _RNG.integers(2**64 - 1000, 2**64 - 1, 100, dtype=np.uint64)), True),
    (_clusters(_RNG.normal(0.0, 1.0, 5000), [100.0] * 50), False),
    (np.round(_RNG.normal(0.0, 1.0, 20_000), 2), False),
    (_clusters(_RNG.normal(0.0, 1.0, 5000), [np.inf, -np.inf, np.inf]), False),
    (_clusters(_AGES, [np.inf]), False),
    ((_AGES + _RNG.random(200)).astype(np.float32), False),
    (_RNG.random(5000) * 1e-310, False),                                             # subnormal span
    (_AGES * 5e-324, False),                                                           # subnormal clusters
    (_clusters(_RNG.normal(-1.5e308, 1e305, 100), _RNG.normal(1.5e308, 1e305, 100)), False),
    (_clusters([-0.0] * 30, [0.0] * 30, np.arange(1.0, 31.0) + 100, [-1.0, -2.0]), False),
    (pd.Series(list(_AGES) + [None], dtype="Int64"), True),
    (pd.Series([True, False, None] * 10, dtype="boolean"), True),
    (pd.Series([float(v) if i % 2 else 2**64 + int(v) for i, v in enumerate(_RNG.integers(0, 10**6, 300))],
               dtype=object), False),
    (pd.Series([2**64 + int(v) for v in _AGES] + [10**400, -(10**400), None], dtype=object), False),
    (pd.Series([2**70, 1.5, "3", True, None, "nan"], dtype=object), False),
    ([], None),
    ([7.5], False),
], ids=["normal", "log-normal", "three clusters", "even clusters", "gap at the span share", "whole numbers",
        "beyond float precision", "int64 ends", "uint64 ends", "a side of one value", "many repeats",
        "infinite values", "infinite beside clusters", "float32", "subnormal span", "subnormal clusters",
        "near the float limits", "zeros of both signs", "nullable", "flags", "beyond 2**64 beside floats",
        "beyond any float", "mixed objects", "no value", "one value"])
def test_ranges_hold_every_value_as_the_checks_compare_it(values, whole):
    ranges = get_numeric_ranges(data=values)
    if whole is None:
        assert ranges == []
    else:
        assert_ranges_hold(values, ranges, whole)


@pytest.mark.parametrize("values", [
    pd.Series([b"1", b"2", b"30"] * 4, dtype=object),
    pd.Series([1.0, bytearray(b"2"), 30.0] * 4, dtype=object),
    pd.Series([1 + 0j, 2 + 0j, 30 + 0j] * 4),
    pd.Series([1.0, 2 + 0j, 30] * 4, dtype=object),
    [1.0, np.complex64(2), 3.0],
], ids=["bytes", "a bytearray beside floats", "complex", "a complex number beside numbers", "a numpy complex"])
def test_ranges_refuse_what_the_checks_refuse(values):
    # The checks refuse bytes and complex numbers in a payload: learning reads no range of them.
    with pytest.raises(ValueError, match="holds (the bytes|a value of type complex|complex numbers)"):
        get_numeric_ranges(data=values)


def test_ranges_of_numbers_beyond_any_float_are_infinite_and_hold_them():
    values = pd.Series([2**64 + 5, 10**400, -(10**400), 3], dtype=object)
    assert [(r["min"], r["max"]) for r in get_numeric_ranges(data=values)] == [(-math.inf, math.inf)]


# --- which gaps split -------------------------------------------------------

_GAPS = np.random.default_rng(12)


@pytest.mark.parametrize("values, bounds", [
    # Two clusters with a plain empty stretch between them.
    (np.concatenate([np.linspace(1.0, 4.0, 30), np.linspace(100.0, 103.0, 20)]), [(1.0, 4.0), (100.0, 103.0)]),
    ([1, 2, 3, 4, 5, 6, 50, 51, 52, 53, 54, 55], [(1, 6), (50, 55)]),
    # Too few values on a side to be a cluster: a tail.
    ([1, 2, 3, 3, 4, 100, 101, 103], [(1, 103)]),
    (np.append(np.linspace(0.0, 1.0, 100), [5.0] * 20), [(0.0, 5.0)]),
    (np.append(np.linspace(0.0, 1.0, 100), [5.0, 5.1, 5.2]), [(0.0, 5.2)]),
    # Spacings that a smooth distribution of that many values leaves as a matter of course.
    (np.sort(_GAPS.lognormal(0.0, 1.0, 12)), "one"),
    (_GAPS.lognormal(0.0, 1.5, 60), "one"),
    (_GAPS.exponential(1.0, 200), "one"),
    (_GAPS.normal(0.0, 1.0, 30), "one"),
    # A lattice of whole numbers: every neighbour one step apart, however many rows each holds.
    (np.repeat(np.arange(0, 8), 500), "one"),
], ids=["clusters", "whole-number clusters", "small sample", "a repeated far value", "three far values",
        "12 log-normal values", "60 skewed values", "200 exponential values", "30 normal values", "a lattice"])
def test_ranges_split_only_at_gaps_the_sample_makes_credible(values, bounds):
    ranges = get_numeric_ranges(data=pd.Series(values))
    if bounds == "one":
        bounds = [(min(values), max(values))]
    assert [(r["min"], r["max"]) for r in ranges] == bounds


# Each family: how a sample of n values is drawn, and a value between its two clusters.
_CLUSTERS = {
    "ages 18-30 and 60-70": (lambda rng, n: np.concatenate([rng.integers(18, 31, n // 2),
                                                            rng.integers(60, 71, n - n // 2)]), 45),
    "normal, 12 sd apart": (lambda rng, n: np.concatenate([rng.normal(0, 1, n // 2),
                                                           rng.normal(12, 1, n - n // 2)]), 6),
}
_SEEDS_BY_SIZE = {60: 30, 200: 30, 1000: 30, 10_000: 5, 100_000: 2}


@pytest.mark.parametrize("size", list(_SEEDS_BY_SIZE))
@pytest.mark.parametrize("family", list(_CLUSTERS))
def test_clusters_split_at_every_size(family, size):
    """More data never splits less: every sample splits, from 60 values to 100,000."""
    draw, between = _CLUSTERS[family]
    for seed in range(_SEEDS_BY_SIZE[size]):
        values = draw(np.random.default_rng([seed, size]), size)
        ranges = get_numeric_ranges(data=values)
        assert len(ranges) == 2 and ranges[0]["max"] < between < ranges[1]["min"], (seed, ranges)


_SMOOTH = {
    "normal": lambda rng, n: rng.normal(0.0, 1.0, n),
    "Cauchy": lambda rng, n: rng.standard_cauchy(n),
    "Pareto": lambda rng, n: rng.pareto(1.0, n) + 1.0,
    "t(3)": lambda rng, n: rng.standard_t(3, n),
    "log-normal": lambda rng, n: rng.lognormal(0.0, 1.5, n),
    "exponential": lambda rng, n: rng.exponential(1.0, n),
    "uniform": lambda rng, n: rng.uniform(0.0, 1.0, n),
    "rounded normal": lambda rng, n: np.round(rng.normal(50.0, 10.0, n)),
    "rounded log-normal": lambda rng, n: np.round(rng.lognormal(3.0, 1.0, n)),
    "counts": lambda rng, n: rng.poisson(3.0, n),
}
_SMOOTH_SEEDS = {12: 200, 30: 200, 60: 200, 200: 200, 1000: 100, 10_000: 20, 100_000: 3}


@pytest.mark.parametrize("family", list(_SMOOTH))
def test_smooth_samples_split_at_most_once_in_a_hundred(family):
    samples = split = 0
    for size, seeds in _SMOOTH_SEEDS.items():
        for seed in range(seeds):
            values = _SMOOTH[family](np.random.default_rng([seed, size, 7]), size)
            split += len(get_numeric_ranges(data=values)) > 1
            samples += 1
    assert split <= 0.01 * samples, f"{split} of {samples} samples split"


# --- values near the float limits, learned whole ---------------------------------

def _learned(frame):
    learner = pytest.importorskip("service.core.constraints.learner")
    with contextlib.redirect_stdout(io.StringIO()):
        return learner.RallowenLearner(frame, list(frame.columns), ["c"], False).learn_constraints(True)


def _range_records(learned):
    for constraint in learned.constraints.values():
        content = constraint.to_json()["content"]
        if constraint.name.value == "numeric_range":
            yield None, [content]
        elif constraint.name.value == "categorical_numeric_range":
            yield from content["ranges"].items()


@pytest.mark.parametrize("road", ["", "1"])
@pytest.mark.parametrize("values", [
    np.random.default_rng(0).random(5000) * 1e-310,
    pd.Series([2**64 + int(v) if i % 2 else float(v)
               for i, v in enumerate(np.random.default_rng(0).integers(0, 10**6, 500))], dtype=object),
    pd.Series([2**64 + int(v) for v in np.random.default_rng(0).integers(0, 10**6, 500)], dtype=object),
], ids=["subnormal span", "beyond 2**64 beside floats", "beyond 2**64"])
def test_values_near_the_float_limits_learn_ranges_that_hold_them(monkeypatch, road, values):
    monkeypatch.setenv("ZK_PLAIN_ROAD", road)
    frame = pd.DataFrame({"c": np.random.default_rng(1).choice(["a", "b"], len(values)), "x": values})
    learned = _learned(frame)
    seen = 0
    for category, ranges in _range_records(learned):
        rows = frame["x"] if category is None else frame["x"][frame["c"] == category]
        assert_ranges_hold(rows, ranges, whole=False)
        seen += 1
    assert seen == 3


@pytest.mark.parametrize("road", ["", "1"])
def test_a_whole_number_beyond_any_float_learns_and_its_rows_check(monkeypatch, road):
    monkeypatch.setenv("ZK_PLAIN_ROAD", road)
    rng = np.random.default_rng(0)
    values = [int(v) for v in rng.integers(0, 100, 500)]
    values[3], values[7] = 10**400, 2**70
    frame = pd.DataFrame({"c": rng.choice(["a", "b"], 500), "x": pd.Series(values, dtype=object)})
    learned = _learned(frame)
    result = pd.DataFrame({"scoring_id": range(500)})
    marked = {}
    for constraint in learned.constraints.values():
        constraint.check_violations(frame.assign(scoring_id=range(500)), result)
        marked[constraint.name.value] = int(result[constraint.id].notna().sum()) if constraint.id in result else 0
    assert marked["numeric_range"] == marked["categorical_numeric_range"] == 0
    assert marked["numeric_distribution"] <= 2 and marked["categorical_numeric_distribution"] <= 2


def test_whole_numbers_beyond_any_float_learn_column_statistics_and_range():
    pytest.importorskip("service.core.constraints.rallowen")
    from service.core.constraints.pelquist import Pelquist

    frame = pd.DataFrame({"x": pd.Series([2**64 + 5, 10**400, -(10**400), 3, None] * 5, dtype=object)})
    column = DataColumn("x", ColumnType.NUMERIC_CONTINUOUS)
    column.compute_stats(frame)
    assert (column.min, column.max, column.count) == (-math.inf, math.inf, 20)
    constraint = Pelquist()
    constraint.learn_constraints(column, frame)
    assert constraint.content == {"min": -math.inf, "max": math.inf, "count": 20}


# --- the min/max test --------------------------------------------------------

def test_min_max_outlier_bounds_are_inside():
    assert is_min_max_outlier(5, col_min=5, col_max=9) is False
    assert is_min_max_outlier(9, col_min=5, col_max=9) is False
    assert is_min_max_outlier(9.01, col_min=5, col_max=9) is True
    assert is_min_max_outlier(-1, col_min=None, col_max=9) is False
    flags = is_min_max_outlier(pd.Series([4, 5, 10]), col_min=5, col_max=9)
    assert flags.tolist() == [True, False, True]


@pytest.mark.parametrize("dtype", ["UInt64", "Int64", "Float64", "uint64[pyarrow]", "int64[pyarrow]",
                                   "double[pyarrow]"])
def test_min_max_outlier_takes_bounds_beyond_int64_on_every_dtype(dtype):
    pytest.importorskip("pyarrow")
    big = 2**63 + 10
    values = pd.Series([5, 2**63 + 20 if dtype.startswith("uint") else 7, None], dtype=dtype)
    outside = is_min_max_outlier(values, col_min=big, col_max=2**64 - 1)
    # A missing value is no outlier: False, never NA.
    assert outside.dtype == bool and outside.tolist() == [True, not dtype.startswith("uint"), False]
