"""Tests of the in-memory host modules under host/service/core/constraints."""

import collections
import datetime
import json
import math
import warnings
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from reference.distfit_reference import (
    DRAWS,
    candidates_reference,
    fit_candidates_stepwise,
    get_best_distribution_most_likely,
    get_best_distribution_reference,
    get_best_distribution_stepwise,
    lognorm_slope_stepwise,
)
from service.core.constraints import util
from service.core.constraints.column import DataColumn
from service.core.constraints.constants import ColumnType, ConstraintKind, ConstraintName
from service.core.constraints.entity import RallowenSet
from service.core.constraints.families import central_interval
from service.core.constraints.util import (
    check_user_override,
    check_user_overrides,
    fit_candidates,
    frequent_values,
    get_best_distribution,
    is_distribution_outlier,
    remove_outliers,
)


# --- constants ---------------------------------------------------------------

@pytest.mark.parametrize("enum", [ConstraintName, ConstraintKind, ColumnType])
def test_members_round_trip_by_value_and_have_no_whitespace(enum):
    for member in enum:
        assert enum(member.value) is member
        assert member.value and not any(ch.isspace() for ch in member.value)
    with pytest.raises(ValueError):
        enum("no such value")


# --- DataColumn --------------------------------------------------------------

def test_categorical_value_counts_exclude_missing():
    frame = pd.DataFrame({"c": ["a", "b", None, "a", np.nan, "a"]})
    column = DataColumn("c", ColumnType.CATEGORICAL)
    column.compute_stats(frame)
    assert column.dtype is ColumnType.CATEGORICAL and column.skip_learning is False
    assert column.value_counts.to_dict() == {"a": 3, "b": 1}
    assert (column.count, column.missing_count) == (4, 2)
    assert column.percentiles is None


@pytest.mark.parametrize("values", [
    [datetime.datetime(2024, 1, 1), datetime.datetime(2024, 1, 2, 5, 6, 7), None, datetime.datetime(2024, 1, 1)],
    [np.timedelta64(1, "D"), np.timedelta64(2, "h"), np.timedelta64(1, "D"), None],
    [pd.Timestamp("2024-01-01", tz="UTC"), "2024-01-01", pd.Timestamp("2024-01-01", tz="UTC"), 3, None, "a"],
], ids=["datetimes", "timedelta64s", "mixed"])
def test_object_value_counts_keep_the_objects_without_warning(values):
    # pandas 2 infers a datetime index from such objects and warns (errors here) that it will stop.
    frame = pd.DataFrame({"c": pd.Series(values, dtype=object)})
    column = DataColumn("c", ColumnType.CATEGORICAL)
    column.compute_stats(frame)
    present = [v for v in values if v is not None]
    assert column.value_counts.index.dtype == object
    assert column.value_counts.index.name == "c"
    assert column.value_counts.sum() == len(present)
    first = column.value_counts.index[0]
    assert type(first) is type(present[0]) and column.value_counts.iloc[0] == sum(v == first for v in present)


def test_discrete_column_gets_value_counts_and_numeric_stats():
    frame = pd.DataFrame({"d": [1, 2, 2, None, 3]})
    column = DataColumn("d", ColumnType.NUMERIC_DISCRETE)
    column.compute_stats(frame)
    assert column.value_counts.to_dict() == {2.0: 2, 1.0: 1, 3.0: 1}
    assert (column.min, column.max) == (1.0, 3.0)
    assert column.sparse is False


def test_continuous_percentiles_and_sparse_rule():
    frame = pd.DataFrame({"x": [1.0, 2.0, 3.0, 4.0, 5.0, None], "z": [0, 0, 0, 0, 7, 0]})
    x = DataColumn("x", ColumnType.NUMERIC_CONTINUOUS)
    x.compute_stats(frame)
    assert x.percentiles == [2.0, 3.0, 4.0]
    assert x.sparse is False and x.value_counts is None
    z = DataColumn("z", ColumnType.NUMERIC_CONTINUOUS)
    z.compute_stats(frame)
    assert z.sparse is True  # 25th and 75th percentiles both 0


def test_all_missing_continuous_column_is_not_sparse():
    column = DataColumn("x", ColumnType.NUMERIC_CONTINUOUS)
    column.compute_stats(pd.DataFrame({"x": [np.nan, np.nan]}))
    assert column.count == 0 and column.percentiles is None and column.sparse is False


def test_text_column_typed_numeric_raises_type_error():
    column = DataColumn("t", ColumnType.NUMERIC_CONTINUOUS)
    with pytest.raises(TypeError, match="categorical"):
        column.compute_stats(pd.DataFrame({"t": ["a", "b"]}))


def test_column_record_round_trips_through_json_text():
    frame = pd.DataFrame({"d": [1, 1, 5, None]})
    column = DataColumn("d", ColumnType.NUMERIC_DISCRETE)
    column.compute_stats(frame)
    record = json.loads(json.dumps(column.to_json()))
    restored = DataColumn.from_record(record)
    assert restored.dtype is ColumnType.NUMERIC_DISCRETE
    assert restored.value_counts.to_dict() == column.value_counts.to_dict()
    assert restored.percentiles == column.percentiles


@pytest.mark.parametrize("values, stored", [
    (pd.Series(["a", "b\udfff", "a"], dtype=object), ["a", "b\udfff"]),
    (pd.Series([Decimal("1.5"), Decimal("3"), Decimal("1.5")], dtype=object), [1.5, 3.0]),
    (pd.to_datetime(pd.Series(["2024-01-01 00:00", "2024-02-29 12:30", "2024-01-01 00:00"])),
     ["2024-01-01T00:00:00", "2024-02-29T12:30:00"]),
    (pd.Series([datetime.date(2024, 1, 1)] * 2 + [datetime.date(2024, 2, 29)], dtype=object),
     ["2024-01-01", "2024-02-29"]),
    (pd.Series(pd.period_range("2024-01", periods=2, freq="M")).iloc[[0, 0, 1]], ["2024-01", "2024-02"]),
], ids=["lone surrogate", "Decimal", "datetime64", "date", "Period"])
def test_column_record_holds_json_values_and_reads_back_unchanged(values, stored):
    column = DataColumn("c", ColumnType.CATEGORICAL)
    column.compute_stats(pd.DataFrame({"c": values.to_numpy()}, dtype=values.dtype))
    record = column.to_json()
    assert [(type(v), v) for v, _ in record["value_counts"]] == [(type(v), v) for v in stored]
    text = json.dumps(record)
    assert json.dumps(DataColumn.from_record(json.loads(text)).to_json()) == text


# --- RallowenSet -------------------------------------------------------------

class _Stub:
    def __init__(self, cid, learned):
        self.id, self.constraint_learned = cid, learned
        self.kind, self.columns = ConstraintKind.SINGLE_COLUMN, ["a"]

    def to_json(self):
        return {"id": self.id}


def test_set_keeps_columns_in_order_and_only_learned_constraints():
    ctrset = RallowenSet()
    for name in ("b", "a"):
        ctrset.add_cl(DataColumn(name, ColumnType.CATEGORICAL))
    ctrset.add_ctr(_Stub("1", True))
    ctrset.add_ctr(_Stub("2", False))
    assert list(ctrset.columns) == ["b", "a"]
    assert list(ctrset.constraints) == ["1"]
    record = ctrset.to_json()
    assert list(record) == ["id", "version", "columns", "constraints", "user_inputs"]
    assert len(record["id"]) == 36 and record["constraints"] == [{"id": "1"}]
    json.dumps(record)


# --- user overrides ------------------------------------------------------------

SINGLE = ConstraintKind.SINGLE_COLUMN.value
TWO = ConstraintKind.TWO_COLUMN.value


@pytest.mark.parametrize(
    "names, kind, overrides, expected",
    [
        (["a"], SINGLE, None, (True, True)),
        (["a"], SINGLE, [], (True, True)),
        (["a"], SINGLE, [{"constraint_type": SINGLE, "features": ["a"], "learn_range_constraint": False}], (True, False)),
        (["b"], SINGLE, [{"constraint_type": SINGLE, "features": ["a"], "learn_range_constraint": False}], (True, True)),
        (["a"], SINGLE, [{"constraint_type": TWO, "features": ["a"], "learn_range_constraint": False}], (True, True)),
        (["a"], SINGLE, [{"constraint_type": SINGLE, "learn_distribution_constraint": False}], (False, True)),
        (["a", "b"], TWO, [{"constraint_type": TWO, "features": [["b", "a"]], "learn_distribution_constraint": False}], (False, True)),
        (["a", "c"], TWO, [{"constraint_type": TWO, "features": [["b", "a"]], "learn_distribution_constraint": False}], (True, True)),
        (["a", "c"], TWO, [{"constraint_type": TWO, "features": ["c"], "learn_range_constraint": False}], (True, False)),
        (
            ["a"],
            SINGLE,
            [
                {"constraint_type": SINGLE, "features": ["a"], "learn_range_constraint": False, "learn_distribution_constraint": True},
                {"constraint_type": SINGLE, "features": "a", "learn_distribution_constraint": False},
            ],
            (False, False),
        ),
    ],
)
def test_check_user_override(names, kind, overrides, expected):
    assert check_user_override(column_names=names, constraint_kind=kind, user_overrides=overrides) == expected


def test_check_user_override_refuses_bad_entries():
    with pytest.raises(ValueError, match="constraint_type"):
        check_user_override(column_names=["a"], constraint_kind=SINGLE, user_overrides=[{"features": ["a"]}])
    with pytest.raises(TypeError):
        check_user_override(column_names=["a"], constraint_kind=SINGLE, user_overrides=["a"])


@pytest.mark.parametrize("override, error, message", [
    ({"constraint_type": SINGLE, "features": ["a", "b"], "learn_range_constraint": "false"}, TypeError,
     "user override 1: 'learn_range_constraint' must be a flag \\(True or False\\), not 'false'"),
    ({"constraint_type": TWO, "learn_distribution_constraint": None}, TypeError,
     "'learn_distribution_constraint' must be a flag"),
    ({"constraint_type": SINGLE, "features": ["a", "bb"]}, KeyError,
     "user override 1: 'features'\\[1\\] names the column 'bb', which is not a column of training_data"),
    ({"constraint_type": TWO, "features": ["a", ("b", "cc")]}, KeyError, "'features'\\[1\\]\\[1\\] names the column 'cc'"),
    ({"constraint_type": SINGLE, "features": "cc"}, KeyError, "'features' names the column 'cc'"),
])
def test_overrides_that_bar_nothing_they_mean_to_are_refused_by_name(override, error, message):
    # A flag written as a text is true, a misspelt column bars nothing: neither is taken silently.
    overrides = [{"constraint_type": SINGLE, "features": ["a"], "learn_range_constraint": np.bool_(False)}, override]
    with pytest.raises(error, match=message):
        check_user_overrides(user_overrides=overrides, columns=["a", "b", "c"])
    if "learn_range_constraint" in override or "learn_distribution_constraint" in override:
        with pytest.raises(error, match=message):
            check_user_override(column_names=["a"], constraint_kind=override["constraint_type"], user_overrides=overrides)
    check_user_overrides(user_overrides=overrides[:1], columns=["a", "b", "c"])


# --- outliers and distributions ----------------------------------------------------

def test_remove_outliers_sets_nothing_aside():
    values = pd.Series([1.0, 2.0, 3.0, 4.0, 100.0], index=[10, 11, 12, 13, 14])
    assert remove_outliers(values, [2.0, 3.0, 4.0]).equals(values)
    assert remove_outliers([1.0, 100.0], None).tolist() == [1.0, 100.0]


def test_best_distribution_of_normal_sample_is_found_and_json_storable():
    values = pd.Series(np.random.default_rng(7).normal(50.0, 5.0, 2000))
    fitted = get_best_distribution(values)
    assert fitted["name"] == "norm"
    loc, scale = fitted["parameters"]
    assert abs(loc - 50.0) < 0.5 and abs(scale - 5.0) < 0.5
    assert json.loads(json.dumps(fitted)) == fitted
    assert is_distribution_outlier(50.0, fitted) is False
    assert is_distribution_outlier(80.0, fitted) is True
    assert is_distribution_outlier(20.0, fitted) is True


_SIZES = (10, 25, 60, 200, 1000, 10000)


@pytest.fixture(scope="module")
def seeded_fits():
    """[(drawn from, size, values, ours, scipy's generic fitting)] over the seeded samples."""
    out = []
    for seed, (kind, draw) in enumerate(DRAWS.items()):
        rng = np.random.default_rng(40 + seed)
        for n in _SIZES:
            values = draw(rng, n)
            out.append((kind, n, values, get_best_distribution(values), get_best_distribution_reference(values)))
    return out


def test_best_distribution_chooses_as_the_generic_scipy_fitting(seeded_fits):
    # A choice differs only where scipy's fit is short of its maximum (a log-normal on the way to
    # its normal limit, or short of the host's): from the more likely fits the rule chooses as
    # the host.
    for kind, n, values, ours, theirs in seeded_fits:
        mine, before = ours and ours["name"], theirs and theirs["name"]
        if mine != before:
            likely = get_best_distribution_most_likely(values)
            assert (likely and likely["name"]) == mine, (kind, n, mine, before)
    right = [ours["name"] == kind for kind, n, _, ours, _ in seeded_fits if n == 10000 and kind != "gamma"]
    assert all(right)


def test_fitted_candidates_match_scipy(seeded_fits):
    closed_forms = {"norm", "laplace", "uniform", "expon"}
    for kind, n, values, _, _ in seeded_fits:
        ours, theirs = fit_candidates(values), candidates_reference(values)
        assert closed_forms <= ours.keys()
        for name, (parameters, log_likelihood, statistic) in ours.items():
            distribution = getattr(stats, name)
            assert statistic == pytest.approx(stats.kstest(values, distribution.cdf, args=parameters).statistic,
                                              rel=0, abs=1e-12)
            assert log_likelihood == pytest.approx(distribution.logpdf(values, *parameters).sum(), rel=1e-9)
            reference = theirs[name][0]
            if name in closed_forms:
                assert parameters == pytest.approx(reference, rel=1e-9, abs=0), (kind, n, name)
            elif name == "logistic":    # scipy's root finder stops at about 1e-8
                assert parameters == pytest.approx(reference, rel=1e-6), (kind, n, name)
            elif name == "lognorm" and kind in ("expon", "lognorm", "gamma") and n >= 60:
                # scipy's own interior maximum (on small samples it may keep a spike instead)
                assert parameters == pytest.approx(reference, rel=1e-6), (kind, n, name)


_AS_BEFORE = "as the generic scipy fitting"


@pytest.mark.parametrize("values, expected", [
    ([], None),
    ([1.0, 2.0, 3.0], None),                                          # fewer than the minimum
    (list(range(9)), None),
    ([4.0] * 50, None),                                               # constant
    ([np.nan] * 30, None),
    ([np.inf] * 20 + [3.0] * 9, None),                                # finite values too few
    ([1.0] * 20 + [2.0] * 20, _AS_BEFORE),                            # two distinct values
    ([5.0] * 39 + [6.0], _AS_BEFORE),
    (list(range(10)), _AS_BEFORE),
    ([np.nan, np.inf, -np.inf] * 5 + list(np.random.default_rng(1).normal(0.0, 1.0, 30)), _AS_BEFORE),
    ([0.0] * 20 + [5e-324] * 20, _AS_BEFORE),                         # span of one denormal
    ([1.7e308] * 20 + [-1.7e308] * 20, _AS_BEFORE),                   # overflowing moments
    (list(np.random.default_rng(2).normal(0.0, 1.0, 50) * 1e300), _AS_BEFORE),
    # Far from zero the logistic search stops at the rounding of its location, short of its
    # step test, so the logistic that scipy fits is no candidate here; the normal and the
    # log-normal fits of the core mark 2 of the 50 values.
    (list(1e12 + np.random.default_rng(3).normal(0.0, 1.0, 50)), "laplace"),
    ([0.0] * 60 + list(np.random.default_rng(4).exponential(1.0, 40)), _AS_BEFORE),
])
def test_best_distribution_of_degenerate_values(values, expected):
    values = pd.Series(values, dtype=float)
    with warnings.catch_warnings():
        warnings.simplefilter("error")          # nothing leaks from numpy or scipy either
        fitted = get_best_distribution(values)
    if expected == _AS_BEFORE:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            before = get_best_distribution_reference(values)
        expected = before and before["name"]
    assert (fitted and fitted["name"]) == expected
    if fitted:
        assert all(math.isfinite(p) for p in fitted["parameters"]) and fitted["ks_statistic"] <= 0.25


_RNG_EDGE = np.random.default_rng(11)
_EDGE_SAMPLES = {
    "two distinct values": np.array([1.0] * 20 + [2.0] * 20),
    "one value apart": np.array([5.0] * 39 + [6.0]),
    "ties": np.round(_RNG_EDGE.normal(0.0, 1.0, 3000), 1),
    "ties in a skewed sample": np.round(1.0 + _RNG_EDGE.lognormal(0.0, 0.8, 2000), 1),
    "spike on the smallest value": np.concatenate([np.zeros(60), _RNG_EDGE.exponential(1.0, 40)]),
    "huge magnitudes": _RNG_EDGE.normal(0.0, 1.0, 500) * 1e300,
    "huge skewed magnitudes": _RNG_EDGE.lognormal(0.0, 0.5, 500) * 1e300,
    "tiny magnitudes": _RNG_EDGE.lognormal(0.0, 0.5, 500) * 1e-300,
    "far from zero": 1e12 + _RNG_EDGE.normal(0.0, 1.0, 200),
    "negative log-normal": -50.0 + _RNG_EDGE.lognormal(0.5, 0.6, 5000),
    "negative log-normal, few values": -3.0 + _RNG_EDGE.lognormal(0.0, 1.0, 30),
    "normal limit of the log-normal": _RNG_EDGE.normal(100.0, 1.0, 10000),
    "log-normal, heavy tail": _RNG_EDGE.lognormal(0.0, 2.0, 10000),
    "span of one denormal": np.array([0.0] * 20 + [5e-324] * 20),
    "overflowing moments": np.array([1.7e308] * 20 + [-1.7e308] * 20),
}


def _lognorm_band(values, threshold):
    """How finely the step-by-step slope places its root in log t: its rounding over its rise."""
    offsets = np.sort(values) - np.min(values)
    with np.errstate(all="ignore"):
        near = [lognorm_slope_stepwise(offsets, threshold * (1.0 + k * 1e-14)) for k in range(-8, 9)]
        rise = abs(lognorm_slope_stepwise(offsets, threshold * math.exp(1e-3))
                   - lognorm_slope_stepwise(offsets, threshold * math.exp(-1e-3))) / 2e-3
    # (subnormal slopes of huge values round more coarsely than their neighbours show)
    return (np.ptp(near) + 1e-14 * np.max(np.abs(near))) / rise if rise > 0 else math.inf


def _fitting_samples(seeded_fits):
    return [(f"{kind} x {n}", values) for kind, n, values, _, _ in seeded_fits] + list(_EDGE_SAMPLES.items())


def test_vectorised_searches_fit_as_the_step_by_step_ones(seeded_fits):
    # The closed forms and the logistic maximum to rounding; the log-normal location to 1e-9 in
    # log t wherever the step-by-step slope placed its root that finely. Near the normal limit
    # its rounding places it no better than a band, where the Brent steps could even stop on a
    # sign change of the rounding alone: there the likelihood is never lower than it was.
    for label, values in _fitting_samples(seeded_fits):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            ours = fit_candidates(values)
        theirs = fit_candidates_stepwise(values)
        assert ours.keys() == theirs.keys(), label
        for name, (parameters, log_likelihood, statistic) in ours.items():
            before, likelihood_before, statistic_before = theirs[name]
            if name in ("norm", "laplace", "uniform", "expon"):
                assert np.array_equal([*parameters, log_likelihood, statistic],
                                      [*before, likelihood_before, statistic_before], equal_nan=True), (label, name)
            elif name == "logistic":
                scale = before[1]
                assert parameters == pytest.approx(before, rel=0, abs=1e-9 * scale), label
                assert log_likelihood == pytest.approx(likelihood_before, rel=1e-12), label
                assert statistic == pytest.approx(statistic_before, rel=0, abs=1e-9), label
            else:
                assert log_likelihood >= likelihood_before - 1e-12 * abs(likelihood_before), label
                low = float(np.min(values))
                threshold, threshold_before = low - parameters[1], low - before[1]
                moved = abs(math.log(threshold / threshold_before))
                if moved > 1e-9:
                    band = _lognorm_band(values, threshold_before)
                    assert (moved <= 50.0 * band
                            or log_likelihood > likelihood_before + 1e-12 * abs(likelihood_before)), (label, moved, band)
                else:
                    assert (parameters[0], parameters[2]) == pytest.approx((before[0], before[2]), rel=1e-9), label
                    assert statistic == pytest.approx(statistic_before, rel=0, abs=1e-9), label


def test_vectorised_searches_choose_as_the_step_by_step_ones(seeded_fits):
    for label, values in _fitting_samples(seeded_fits) + [("constant", np.full(50, 4.0))]:
        ours, theirs = get_best_distribution(values), get_best_distribution_stepwise(values)
        assert (ours and ours["name"]) == (theirs and theirs["name"]), label
        if ours and ours["name"] != "lognorm":
            assert ours["parameters"] == pytest.approx(theirs["parameters"], rel=1e-9, abs=1e-9 * theirs["parameters"][-1]), label


def test_no_distribution_flags_nothing():
    assert is_distribution_outlier(1e9, None) is False


@pytest.mark.parametrize("name, parameters", [
    ("not_a_distribution", [0.0, 1.0]),
    ("invgauss", [1e-310, 40.0, 8.0]),     # scipy's own quantile code throws a C++ exception here
    ("gamma", [2.0, 0.0, 3.0]),
    ("rv_continuous", [0.0, 1.0]),
    ("Norm", [0.0, 1.0]),
    (["norm"], [0.0, 1.0]),
    (3, [0.0, 1.0]),
])
def test_the_outlier_test_evaluates_only_the_families_the_fitting_writes(name, parameters):
    # Wherever a fit's interval is asked, another name gets the error an unknown name gets.
    with pytest.raises(ValueError, match="^Unknown distribution .*: not a family the fitting writes"):
        is_distribution_outlier(1.0, {"name": name, "parameters": parameters})
    if isinstance(name, str):
        with pytest.raises(ValueError, match="^Unknown distribution"):
            central_interval(name, tuple(parameters))


def test_a_list_is_read_as_a_series_of_the_same_values():
    # A whole number beyond any float is infinite, in a list as in a series.
    values = [10**400, *np.random.default_rng(0).normal(40.0, 8.0, 200), *[-(10**400)] * 5]
    as_series = pd.Series(values, dtype=object)
    assert get_best_distribution(values) == get_best_distribution(as_series) is not None
    assert frequent_values(values).tolist() == frequent_values(as_series).tolist() == [-math.inf]


# --- frequent values (point masses) -------------------------------------------

_SPREAD = list(np.random.default_rng(5).normal(50.0, 5.0, 240).round(2))


@pytest.mark.parametrize("values, frequent", [
    ([0.0] * 5 + list(range(1, 96)), [0.0]),                          # 5 %, 5 times
    ([0.0] * 4 + list(range(1, 97)), []),                             # too few times
    ([0.0] * 9 + list(range(1, 992)), []),                            # under 1 %
    ([0.0] * 10 + list(range(1, 991)), [0.0]),
    ([-0.0] * 3 + [0.0] * 3 + list(range(1, 95)), [0.0]),             # one value
    ([0.0] * 3 + [-0.0] * 3 + list(range(1, 95)), [0.0]),             # written 0.0, whichever comes first
    ([np.nan] * 900 + [np.inf] * 9 + [2.0] * 5 + [7.0] * 5 + list(range(10, 20)), [2.0, 7.0, np.inf]),  # infinite too
    ([-np.inf] * 4 + list(range(10, 96)), []),
])
def test_frequent_values_by_share_and_count(values, frequent):
    assert repr(frequent_values(pd.Series(values)).tolist()) == repr(frequent)  # repr: the sign of a zero


def test_the_rest_is_fitted_within_its_own_fences_and_far_values_are_marked():
    # Two thirds zeros: the column's quartiles (0, 0, ~47) would take 90 and -40 into the fit.
    values = pd.Series([0.0] * 500 + _SPREAD + [90.0, -40.0])
    fitted = get_best_distribution(remove_outliers(values, np.percentile(values, [25, 50, 75])))
    assert fitted["name"] == "norm" and fitted["count"] == len(_SPREAD) - 1      # the rest's core
    assert [is_distribution_outlier(v, fitted) for v in (0.0, 50.0, 90.0, -40.0)] == [False, False, True, True]


_NORMAL = np.random.default_rng(7).normal(0.0, 1.0, 300)


@pytest.mark.parametrize("values, fitted_count, marked", [
    (np.append(_NORMAL, 1e6), 297, [1e6]),           # one far value: the allowance; the core fitted
    (np.append(_NORMAL, [1e6] * 3), None, []),       # three: no fit of the core holds, none of all passes
    (np.append(_NORMAL, [1e6] * 10), 297, []),       # ten: a frequent value, exempt
    (np.random.default_rng(6).integers(1, 6, 500), None, []),   # five whole numbers: no family passes
], ids=["one far value", "three far values", "a frequent far value", "five whole numbers"])
def test_a_fit_holds_within_its_allowance_or_nothing_is_fitted(values, fitted_count, marked):
    fitted = get_best_distribution(values)
    assert (fitted and fitted["count"]) == fitted_count
    flags = [is_distribution_outlier(v, fitted) for v in values]
    assert [v for v, flag in zip(values, flags) if flag and v == 1e6] == marked
    assert sum(flags) <= max(1, 0.005 * values.size)


def _zero_inflated(rng):
    # 60 % zeros, the rest 0.5 + an exponential to two decimals: 0.5 is held by a few rows.
    values = np.round(0.5 + rng.exponential(1.0, 3000), 2)
    return np.where(rng.random(3000) < 0.6, 0.0, values)


def _zeros_and_grid(zeros, step, n):
    def draw(rng):
        rest = np.ceil(np.random.default_rng(0).exponential(1.5, n - int(zeros * n)) / step) * step
        return np.concatenate([np.zeros(int(zeros * n)), rest])
    return draw


# Samples whose fits used to mark values they were learned from: the value a uniform's or an
# exponential's support ends on, held by several rows, and the smallest value of a rest beside
# a point mass.
_OWN_VALUES = {
    "zero-inflated, rest 0.5 + exponential": _zero_inflated,
    "1 + exponential, two decimals": lambda rng: np.round(1.0 + rng.exponential(3.0, 3000), 2),
    "whole numbers 1..300, flat": lambda rng: rng.integers(1, 301, 3000).astype(float),
    "zeros 70 %, grid 1/23": _zeros_and_grid(0.7, 1 / 23, 2000),
    "zeros 60 %, grid 0.1": _zeros_and_grid(0.6, 0.1, 3000),
    "zeros 80 %, grid 0.05": _zeros_and_grid(0.8, 0.05, 10000),
}


@pytest.mark.parametrize("label", list(_OWN_VALUES))
def test_a_fit_leaves_its_own_end_values_unmarked(label):
    values = _OWN_VALUES[label](np.random.default_rng(3))
    fitted = get_best_distribution(remove_outliers(pd.Series(values), np.percentile(values, [25, 50, 75])))
    distinct, counts = np.unique(values, return_counts=True)
    marked = counts[[is_distribution_outlier(v, fitted) for v in distinct]].sum()
    assert marked <= max(1, 0.005 * values.size), fitted
    assert not is_distribution_outlier(distinct[distinct != 0.0][0], fitted)


@pytest.mark.parametrize("column, target", [("worst concavity", 1), ("mean concavity", 1), ("mean concavity", 0)])
def test_a_fit_its_goodness_of_fit_test_rejects_is_not_chosen(column, target):
    # A breast-cancer category: a uniform fit, whose KS statistic is three times the others',
    # was chosen by its likelihood and marked clean rows beyond its ends.
    frame = pytest.importorskip("sklearn.datasets").load_breast_cancer(as_frame=True).frame
    values = frame.sample(frac=0.5, random_state=0).query("target == @target")[column]
    fitted = get_best_distribution(remove_outliers(values, np.percentile(values, [25, 50, 75])))
    assert fitted["ks_statistic"] <= 1.63 / math.sqrt(fitted["count"])
    assert sum(is_distribution_outlier(v, fitted) for v in values) <= max(1, 0.005 * values.size)


@pytest.mark.parametrize("record, inside, outside", [
    ({"name": "uniform", "parameters": [1.0, 4.0]}, [1.0, 5.0], [0.999, 5.001]),
    ({"name": "expon", "parameters": [2.0, 1.0]}, [2.0, 9.0], [1.999, 9.7]),
    ({"name": "norm", "parameters": [0.0, 1.0]}, [-3.29, 3.29], [-3.3, 3.3]),
])
def test_a_side_where_the_support_ends_on_a_sample_value_runs_to_that_end(record, inside, outside):
    assert [is_distribution_outlier(v, record) for v in inside + outside] == [False] * len(inside) + [True] * len(outside)


def test_of_fits_the_data_prefer_alike_the_narrower_is_chosen():
    # 200 log-normal values of small shape: the log-normal fits them better, by less than the
    # criterion's margin; the normal, whose interval is the narrower, is chosen.
    values = np.random.default_rng(0).lognormal(0.0, 0.35, 200)
    q1, q3 = np.percentile(values, [25, 75])
    values = values[(values >= q1 - 1.5 * (q3 - q1)) & (values <= q3 + 1.5 * (q3 - q1))]   # no far values
    fitted = get_best_distribution(values)
    assert fitted["name"] == "norm" and fitted["count"] == values.size
    fits = fit_candidates(values)
    assert fits["lognorm"][1] > fits["norm"][1]
    normal, lognormal = ({"name": name, "parameters": list(fits[name][0])} for name in ("norm", "lognorm"))
    wider = [v for v in np.linspace(0.0, 4.0, 4001) if is_distribution_outlier(v, normal) and not is_distribution_outlier(v, lognormal)]
    assert wider


def test_frequent_values_outside_the_fit_are_recorded_and_exempt_exactly():
    fitted = get_best_distribution(pd.Series([0.0] * 60 + _SPREAD))
    assert fitted["name"] == "norm" and fitted["parameters"][0] == pytest.approx(50.0, abs=1.0)
    assert fitted["frequent_values"] == [0.0] and json.loads(json.dumps(fitted)) == fitted
    flags = {value: is_distribution_outlier(value, fitted) for value in (0.0, 0, -0.0, 50.0, 1e-9, -1.0, 30.0, 1e9)}
    assert flags == {0.0: False, 0: False, -0.0: False, 50.0: False, 1e-9: True, -1.0: True, 30.0: True, 1e9: True}
    written_before = {key: fitted[key] for key in ("name", "parameters", "ks_statistic", "bic", "count")}
    assert is_distribution_outlier(0.0, written_before) is True


def test_whole_number_column_of_frequent_values_is_fitted_as_a_whole():
    values = pd.Series(np.random.default_rng(6).integers(1, 6, 60))
    fitted = get_best_distribution(remove_outliers(values, np.percentile(values, [25, 50, 75])))
    assert fitted["count"] == 60                                            # fitted as a whole
    assert set(fitted.get("frequent_values", [])) <= {1.0, 2.0, 3.0, 4.0, 5.0}
    assert [is_distribution_outlier(v, fitted) for v in (1, 2, 3, 4, 5, -50, 100)] == [False] * 5 + [True] * 2


def _with_masses(masses, loc=50.0, scale=5.0):
    """Draws of a normal column of which the given shares are the given values."""
    def draw(rng, n):
        values = rng.normal(loc, scale, n).round(2)
        pick, edge = rng.random(n), 0.0
        for value, share in masses:
            values[(pick >= edge) & (pick < edge + share)] = value
            edge += share
        return values
    return draw


_DISTRIBUTION_KINDS = ("numeric_distribution", "categorical_numeric_distribution")


def _distribution_marks(constraint_set, payload):
    """{kind: scoring rows marked} of the set's distribution constraints."""
    payload = payload.assign(scoring_id=range(len(payload)))
    marks = {}
    for constraint in constraint_set.constraints.values():
        if constraint.name.value in _DISTRIBUTION_KINDS:
            result = pd.DataFrame({"scoring_id": payload["scoring_id"]})
            constraint.check_violations(payload, result)
            marked = result[constraint.id].notna() if constraint.id in result else pd.Series(False, index=result.index)
            marks[constraint.name.value] = marked.to_numpy()
    return marks


@pytest.mark.parametrize("draw, shift, learned_kinds", [
    (_with_masses([(0.0, 0.24)], 6.2, 0.6), 6.0, _DISTRIBUTION_KINDS),
    (lambda rng, n: np.maximum(rng.normal(50.0, 5.0, n).round(2), 44.0), 25.0, _DISTRIBUTION_KINDS),
    (_with_masses([(50.0, 0.2)]), 25.0, _DISTRIBUTION_KINDS),
    (lambda rng, n: np.minimum(rng.normal(50.0, 5.0, n).round(2), 56.0), -25.0, _DISTRIBUTION_KINDS),
    (_with_masses([(0.0, 0.15), (100.0, 0.1)]), 25.0, _DISTRIBUTION_KINDS),
    (_with_masses([(0.0, 0.7)], 8.0, 1.0), 20.0, _DISTRIBUTION_KINDS),
    # Three quarters or more on one value: a sparse column, for which no distribution is learned.
    (_with_masses([(10.0, 0.9)], 10.0, 2.0), 25.0, ()),
], ids=["zero", "low end", "middle", "high end", "two", "mostly one value", "nearly all one value"])
def test_point_mass_is_no_outlier_and_a_shift_is_still_marked(monkeypatch, draw, shift, learned_kinds):
    learner = pytest.importorskip("service.core.constraints.learner")
    rng = np.random.default_rng(1)
    train, test = ({"group": rng.integers(0, 2, 600), "x": draw(rng, 600)} for _ in range(2))
    train, test = pd.DataFrame(train), pd.DataFrame(test)
    shifted = test.assign(x=test["x"] + shift)
    seen = []
    for road in ("", "1"):
        monkeypatch.setenv("ZK_PLAIN_ROAD", road)
        learned = learner.RallowenLearner(train, ["group", "x"], ["group"], progress_bar=False).learn_constraints(
            enable_two_col_learner=True)
        read_back = RallowenSet()
        read_back.from_json(json.loads(json.dumps(learned.to_json())))
        for constraint_set in (learned, read_back):
            seen.append([_distribution_marks(constraint_set, payload) for payload in (test, shifted)])
    clean, moved = seen[0]
    assert sorted(clean) == sorted(learned_kinds)
    for kind in learned_kinds:
        assert clean[kind].mean() <= 0.03 and moved[kind].mean() >= 0.5, kind
    for other in seen[1:]:
        assert all(np.array_equal(a[kind], b[kind]) for a, b in zip(seen[0], other) for kind in a) and other[0].keys() == clean.keys()


# --- Ubrenta and Pelquist (need the C++ base type) ------------------------------

@pytest.fixture
def kinds():
    pytest.importorskip("service.core.constraints.rallowen")
    from service.core.constraints.pelquist import Pelquist
    from service.core.constraints.ubrenta import Ubrenta

    return Ubrenta, Pelquist


def _column(frame, name, column_type):
    column = DataColumn(name, column_type)
    column.compute_stats(frame)
    return column


def test_ubrenta_learns_and_flags_unseen_categories(kinds):
    Ubrenta, _ = kinds
    training = pd.DataFrame({"c": ["a", "b", "a", None], "n": [1, 2, 2, None]})
    constraint = Ubrenta()
    assert constraint.name is ConstraintName.UBRENTA and constraint.kind is ConstraintKind.SINGLE_COLUMN
    constraint.learn_constraints(_column(training, "c", ColumnType.CATEGORICAL), training)
    record = constraint.to_json()
    assert list(record) == ["name", "id", "kind", "columns", "content"]
    assert record["content"] == {"frequency_distribution": {"a": 2, "b": 1}}
    assert constraint.constraint_learned is True

    restored = Ubrenta()
    restored.from_json(json.loads(json.dumps(record)))
    payload = pd.DataFrame({"scoring_id": [1, 2, 3, 4], "c": ["a", "z", None, "b"]})
    result = pd.DataFrame({"scoring_id": [1, 2, 3, 4]})
    violation = restored.check_violations(payload, result)
    assert violation[restored.id]["code"] == "QVRDD9006E"
    assert violation[restored.id]["message"] == "The c feature value is unexpected."
    assert result[restored.id].tolist()[1] == 1 and result[restored.id].isna().tolist() == [True, False, True, True]


@pytest.mark.parametrize("values, learned", [
    (["a", "b", "b", "c", "c"], ["a", "b", "c"]),
    (pd.Series([1, "x", "x", 2.5, 2.5], dtype=object), ["1", "x", "2.5"]),   # keyed row by row by the kind
])
def test_a_replaced_order_of_equal_counts_reaches_the_column_statistics_and_the_kind(kinds, monkeypatch, values,
                                                                                    learned):
    # Replaced on util, the order is asked at each use: by the column statistics and the kind alike.
    Ubrenta, _ = kinds
    monkeypatch.setattr(util, "count_order", lambda counts, dtype=None: np.argsort(np.asarray(counts), kind="stable"))
    training = pd.DataFrame({"c": values})
    column = _column(training, "c", ColumnType.CATEGORICAL)
    assert column.value_counts.tolist() == sorted(column.value_counts.tolist())
    constraint = Ubrenta()
    constraint.learn_constraints(column, training)
    assert list(constraint.content["frequency_distribution"]) == learned


@pytest.mark.parametrize("categories, unused", [(["a", "b", "never"], "never"), ([1, "a", "b", 2.5], 2.5)])
def test_ubrenta_learns_no_unused_category_and_marks_it(kinds, categories, unused):
    Ubrenta, _ = kinds
    training = pd.DataFrame({"c": pd.Categorical(["a", "b", "a"], categories=categories)})
    constraint = Ubrenta()
    constraint.learn_constraints(_column(training, "c", ColumnType.CATEGORICAL), training)
    assert constraint.content == {"frequency_distribution": {"a": 2, "b": 1}}
    payload = pd.DataFrame({"scoring_id": [1, 2], "c": pd.Series(["a", unused], dtype=object)})
    result = pd.DataFrame({"scoring_id": [1, 2]})
    assert constraint.check_violations(payload, result)
    assert result[constraint.id].tolist()[1] == 1 and result[constraint.id].isna().tolist() == [True, False]


def test_ubrenta_matches_whole_decimals_with_whole_numbers(kinds):
    Ubrenta, _ = kinds
    training = pd.DataFrame({"n": [1, 2, 2]})
    constraint = Ubrenta()
    constraint.learn_constraints(_column(training, "n", ColumnType.NUMERIC_DISCRETE), training)
    payload = pd.DataFrame({"scoring_id": [1, 2], "n": [2.0, np.nan]})  # int column turned decimal by a null
    result = pd.DataFrame({"scoring_id": [1, 2]})
    assert constraint.check_violations(payload, result) == {}
    assert list(result.columns) == ["scoring_id"]


class _HashRaisesText(str):
    def __hash__(self):
        raise ZeroDivisionError("hash")

    def __eq__(self, other):
        raise ZeroDivisionError("eq")

    __ne__ = __eq__


class _HashRaisesWhole(int):
    def __hash__(self):
        raise ZeroDivisionError("hash")


@pytest.mark.parametrize("value, unseen", [
    (_HashRaisesText("a"), False),
    (_HashRaisesText("1"), False),
    (_HashRaisesText("z"), True),
    (_HashRaisesWhole(1), False),
    (_HashRaisesWhole(7), True),
])
def test_ubrenta_matches_a_subclass_value_by_its_builtin_value(kinds, value, unseen):
    """Its own hash and == are never asked."""
    Ubrenta, _ = kinds
    training = pd.DataFrame({"c": pd.Series(["a", 1, "a", 1], dtype=object)})
    constraint = Ubrenta()
    constraint.learn_constraints(_column(training, "c", ColumnType.CATEGORICAL), training)
    payload = pd.DataFrame({"scoring_id": [1, 2], "c": pd.Series([value, "a"], dtype=object)})
    result = pd.DataFrame({"scoring_id": [1, 2]})
    constraint.check_violations(payload, result)
    assert (constraint.id in result and result[constraint.id].notna().tolist()) == ([True, False] if unseen else False)


def test_ubrenta_on_all_missing_column_stays_unlearned(kinds):
    Ubrenta, _ = kinds
    training = pd.DataFrame({"c": [None, None]})
    constraint = Ubrenta()
    constraint.learn_constraints(_column(training, "c", ColumnType.CATEGORICAL), training)
    assert constraint.columns == ["c"] and constraint.constraint_learned is False and constraint.content == {}


class _Whole(int):
    pass


@pytest.mark.parametrize("values", [
    [1003, 1001, 1003, 1002, 1001, 1003],
    [1, 1.0, True, "1", -0.0, 0.0, False, 2.5, "2.5", "a", 1, "true"],
    [1, _Whole(1), "1", 2, 2.0],
], ids=["one type", "built-in types", "a subclass"])
def test_ubrenta_counts_each_row_by_its_own_key(kinds, values):
    """As keying every row on its own: counted in order of first appearance, then most first."""
    from service.core.constraints.ubrenta import category_key
    from service.core.constraints.util import count_order

    Ubrenta, _ = kinds
    rows = [values[i] for i in np.random.default_rng(2).integers(0, len(values), 300)]
    training = pd.DataFrame({"c": pd.Series(rows, dtype=object)})
    constraint = Ubrenta()
    constraint.learn_constraints(_column(training, "c", ColumnType.CATEGORICAL), training)
    counts = collections.Counter(category_key(value) for value in rows)
    keys = list(counts)
    expected = [(keys[p], counts[keys[p]]) for p in count_order([counts[key] for key in keys])]
    assert list(constraint.content["frequency_distribution"].items()) == expected


def test_pelquist_learns_range_and_flags_values_outside(kinds):
    _, Pelquist = kinds
    training = pd.DataFrame({"x": [1.5, 3.0, None, 9.5]})
    constraint = Pelquist()
    assert constraint.name is ConstraintName.PELQUIST
    constraint.learn_constraints(_column(training, "x", ColumnType.NUMERIC_CONTINUOUS), training)
    assert constraint.to_json()["content"] == {"min": 1.5, "max": 9.5, "count": 3}

    restored = Pelquist()
    restored.from_json(json.loads(json.dumps(constraint.to_json())))
    payload = pd.DataFrame({"scoring_id": [1, 2, 3, 4], "x": [1.5, 10.0, np.nan, 0.0]})
    result = pd.DataFrame({"scoring_id": [1, 1, 2, 3, 4]})
    violation = restored.check_violations(payload, result)[restored.id]
    assert violation["code"] == "QVRDD9003E"
    assert violation["parameters"] == ["x", "1.5 and 9.5"] and violation["columns"] == ["x"]
    assert violation["message"] == "The x feature values are typically between the range of 1.5 and 9.5."
    assert result[restored.id].fillna(0).tolist() == [0, 0, 1, 0, 1]


def test_set_record_with_real_kinds_restores(kinds):
    Ubrenta, Pelquist = kinds
    training = pd.DataFrame({"c": ["a", "b"], "x": [1.0, 2.0]})
    ctrset = RallowenSet()
    for name, column_type, kind in (("c", ColumnType.CATEGORICAL, Ubrenta), ("x", ColumnType.NUMERIC_CONTINUOUS, Pelquist)):
        column = _column(training, name, column_type)
        ctrset.add_cl(column)
        constraint = kind()
        constraint.learn_constraints(column, training)
        ctrset.add_ctr(constraint)
    record = json.loads(json.dumps(ctrset.to_json()))
    restored = RallowenSet()
    restored.from_json(record)
    assert restored.to_json() == record


def test_set_repr_counts_constraints_by_name():
    ctrset = RallowenSet()
    assert repr(ctrset) == f"<RallowenSet id={ctrset.id[:8]}, 0 constraints>"
    for cid, name in enumerate([ConstraintName.UBRENTA, ConstraintName.PELQUIST, ConstraintName.UBRENTA]):
        stub = _Stub(str(cid), True)
        stub.name = name
        ctrset.add_ctr(stub)
    assert repr(ctrset) == (f"<RallowenSet id={ctrset.id[:8]}, 3 constraints: "
                            "categorical_distribution=2, numeric_range=1>")
    ctrset.constraints = {"0": ctrset.constraints["0"]}
    assert repr(ctrset).endswith(", 1 constraint: categorical_distribution=1>")
