"""What every fitted distribution promises, checked over a table of families x sizes x seeds.

Each fit is judged by the check itself (``is_distribution_outlier``) on the values it was learned
from: it marks at most one, or 0.5 %, of all of them, infinite ones included (frequent values
exempt); a side where its support ends on a sample value holds that value; no parameter is -0.0;
a widened fit is the least (a slightly narrower one marks more than the allowance); and where no
candidate can hold (more infinite values than the allowance), nothing is fitted.
"""
import json
import math

import numpy as np
import pytest

from service.core.constraints import families, fitting
from service.core.constraints.util import fit_candidates, frequent_values, get_best_distribution, is_distribution_outlier


def _allowance(values):
    return max(1.0, 0.005 * np.count_nonzero(~np.isnan(values)))


def _marked(values, fitted):
    """How many of ``values`` the check marks under ``fitted`` (each distinct value asked once)."""
    distinct, counts = np.unique(values[~np.isnan(values)], return_counts=True)
    return int(sum(count for value, count in zip(distinct, counts) if is_distribution_outlier(value, fitted)))


def _with(draw, *extra):
    """Draws of ``draw`` with the values ``extra`` (a callable of the size) put in place of the first ones."""
    def drawn(rng, n):
        values = draw(rng, n)
        put = np.asarray(extra[0](n), dtype=float)
        values[:put.size] = put
        return rng.permutation(values)
    return drawn


def _infinite_beyond_allowance(n):
    # One more than the allowance, split between the two infinities so that neither is frequent.
    count = math.floor(max(1.0, 0.005 * n)) + 1
    return [np.inf] * (count - count // 2) + [-np.inf] * (count // 2)


def _log_rain(rng, n):
    # The logarithm of a rainfall column whose dry days (40 %) are 0: a point mass at -inf.
    rain = rng.gamma(2.0, 3.0, n)
    rain[rng.random(n) < 0.4] = 0.0
    with np.errstate(divide="ignore"):
        return np.log(rain)


def _skewed_with_sentinel(rng, n):
    # Log-normal values, one negative sentinel below the log-normal's location and a value a
    # little above the rest: the least widening factor exists (counting the sentinel once).
    n = int(rng.integers(100, 400))
    x = rng.lognormal(0.0, float(rng.uniform(0.3, 0.9)), n)
    sentinel = -float(rng.uniform(0.5, 3))
    return np.concatenate([x, [sentinel], x.max() * float(rng.uniform(1.05, 1.6)) + np.zeros(int(rng.integers(1, 3)))])


def _zero_inflated(rng, n):
    values = np.round(0.5 + rng.exponential(1.0, n), 2)
    return np.where(rng.random(n) < 0.3, 0.0, values)


SIZES = (30, 300, 3000)
#: (family, draw(rng, n), seeds, sizes, what is fitted: "fit" (something), None (nothing) or "any").
FAMILIES = [
    ("normal", lambda rng, n: rng.normal(50.0, 5.0, n), (0, 1, 2), SIZES, "fit"),
    ("logistic", lambda rng, n: rng.logistic(-1.0, 0.5, n), (0, 1, 2), SIZES, "fit"),
    ("Laplace", lambda rng, n: rng.laplace(10.0, 3.0, n), (0, 1, 2), SIZES, "fit"),
    ("uniform", lambda rng, n: rng.uniform(0.1, 0.7, n), (0, 1, 17), SIZES, "fit"),
    ("exponential from 0", lambda rng, n: rng.exponential(1.0, n), (0, 1, 2), SIZES, "fit"),
    ("exponential from 0, zeros of both signs", _with(lambda rng, n: rng.exponential(1.0, n), lambda n: [0.0, -0.0]),
     (0, 1, 2), SIZES, "fit"),
    ("log-normal", lambda rng, n: 0.5 + rng.lognormal(0.3, 0.6, n), (0, 1, 2), SIZES, "fit"),
    ("t, 3 degrees of freedom", lambda rng, n: rng.standard_t(3, n), (0, 1, 4), SIZES, "any"),
    ("Pareto", lambda rng, n: rng.pareto(3.0, n), (0, 1, 2), SIZES, "any"),
    ("gamma", lambda rng, n: rng.gamma(2.0, 3.0, n), (0, 1, 2), SIZES, "any"),
    ("whole numbers", lambda rng, n: np.round(rng.normal(40.0, 8.0, n)), (0, 1, 2), SIZES, "any"),
    ("zero-inflated, two decimals", _zero_inflated, (0, 1, 2), SIZES, "any"),
    ("2 % +inf (frequent)", _with(lambda rng, n: rng.normal(40.0, 8.0, n), lambda n: [np.inf] * (n // 50)),
     (0, 1, 2), SIZES, "any"),
    ("one -inf", _with(lambda rng, n: rng.normal(40.0, 8.0, n), lambda n: [-np.inf]), (0, 1, 2), SIZES, "any"),
    ("infinite values beyond the allowance", _with(lambda rng, n: rng.normal(40.0, 8.0, n), _infinite_beyond_allowance),
     (0, 1, 2), SIZES, None),
    ("log of rainfall, dry days -inf", _log_rain, (0, 1, 2), (300, 3000), "fit"),
    ("log-normal, a sentinel below its location", _skewed_with_sentinel, (70,), (None,), "fit"),   # its own size
    # Whole numbers above a location: the fit marks the lowest and the highest value, and a factor
    # below 1 would let only the highest out; the least factor at or above 1 is about 1.008.
    ("log-normal, whole numbers", lambda rng, n: np.round(13 + rng.lognormal(5.6, 0.8, n)), (357,), (276,), "fit"),
]
_BY_NAME = {family: (draw, seeds, expect) for family, draw, seeds, _, expect in FAMILIES}


def _fitted_sets(values):
    """The value sets the rule fits in turn (plain formulation): the core (within Tukey's fences)
    of the finite values that are not frequent, those values, then the core of all finite values
    and all of them."""
    finite = values[np.isfinite(values)]
    rest = finite[~np.isin(finite, frequent_values(values))]
    out = []
    for part in (rest, finite) if rest.size < finite.size else (rest,):
        if part.size:
            q1, q3 = np.percentile(part, [25, 75])
            iqr = q3 - q1
            out.append(part[(part >= q1 - 1.5 * iqr) & (part <= q3 + 1.5 * iqr)] if iqr > 0 else part)
            out.append(part)
    return out


def _check_fit(values, fitted, expect):
    label = (fitted or {}).get("name")
    if expect is None:
        assert fitted is None
        return
    if expect == "fit":
        assert fitted is not None
    if fitted is None:
        return
    assert json.loads(json.dumps(fitted)) == fitted
    # Every fit marks at most its allowance of all the values it was learned from.
    allowance = _allowance(values)
    assert _marked(values, fitted) <= allowance, label
    # No -0.0 anywhere in the record: it does not depend on which zero came first.
    numbers = [*fitted["parameters"], *fitted.get("frequent_values", ()), fitted["ks_statistic"], fitted["bic"]]
    assert not any(number == 0.0 and math.copysign(1.0, number) < 0 for number in numbers), fitted
    *shape, loc, scale = fitted["parameters"]
    finite = values[np.isfinite(values)]
    fitted_all = fitted["count"] == finite.size
    # A side where the support ends on a sample value holds that value.
    if fitted["name"] in ("uniform", "expon"):
        assert loc in finite and not is_distribution_outlier(loc, fitted)
        if fitted["name"] == "uniform" and fitted_all:
            assert not is_distribution_outlier(finite.max(), fitted)
    # A widened fit (shape and location of a candidate fitted to the values, a larger scale) is
    # the least: the same fit a millionth narrower marks more than the allowance.
    if finite.size <= 10000:
        fitted_set = next(part for part in _fitted_sets(values) if part.size == fitted["count"])
        candidate = fit_candidates(fitted_set)[fitted["name"]][0]
        assert list(candidate[:-1]) == [*shape, loc]
        if scale > candidate[-1] * (1.0 + 1e-9):
            narrower = dict(fitted, parameters=[*shape, loc, scale * (1.0 - 1e-6)])
            assert _marked(values, narrower) > allowance, label
        else:
            assert scale == candidate[-1]


@pytest.mark.parametrize("family, size", [(family, size) for family, _, _, sizes, _ in FAMILIES for size in sizes])
def test_a_fit_keeps_its_promises(family, size):
    draw, seeds, expect = _BY_NAME[family]
    for seed in seeds:
        values = np.asarray(draw(np.random.default_rng(seed), size), dtype=float)
        fitted = get_best_distribution(values)
        _check_fit(values, fitted, expect)
        if fitted is not None and np.any(values == 0.0):
            # The sign of the zeros changes nothing in the record.
            records = {json.dumps(get_best_distribution(np.where(values == 0.0, zero, values))) for zero in (0.0, -0.0)}
            assert records == {json.dumps(fitted)}


@pytest.mark.parametrize("family", ["normal", "t, 3 degrees of freedom", "2 % +inf (frequent)"])
def test_a_sampled_fit_holds_on_every_value(family):
    # Above 10,000 values a sample is fitted; the allowance is still judged on all of them.
    draw = _BY_NAME[family][0]
    values = np.asarray(draw(np.random.default_rng(5), 30000), dtype=float)
    fitted = get_best_distribution(values)
    assert fitted is not None and fitted["count"] == 10000
    _check_fit(values, fitted, "fit")


def test_a_frequent_infinite_value_is_recorded_and_exempt():
    values = np.asarray(_log_rain(np.random.default_rng(0), 400))
    fitted = get_best_distribution(values)
    assert fitted["frequent_values"][0] == -math.inf
    assert not is_distribution_outlier(-math.inf, fitted) and is_distribution_outlier(math.inf, fitted)


@pytest.mark.parametrize("outside_low, outside_high", [(0.99, 1.004), (0.9, 1.3), (0.999, 1.0001)])
def test_a_widened_log_normal_takes_the_least_factor_at_or_above_one_that_holds(outside_low, outside_high):
    # One value below the lower end (which rises with the scale), one above the upper end: a factor
    # below 1 lets the high one in and the low one out; the least factor at or above 1 that holds
    # brings the high one in and keeps the low one out.
    parameters = (0.5, 0.0, 1.0)
    low, high = families.central_interval("lognorm", parameters)
    judged = np.sort(np.concatenate([[low * outside_low], np.linspace(0.8, 1.2, 50), [high * outside_high]]))
    widened = fitting._widened("lognorm", parameters, judged, judged, 1)
    assert widened is not None
    factor = widened[0][-1]
    assert 1.0 <= factor <= outside_high * (1 + 1e-9)
    assert fitting._marks("lognorm", widened[0], judged) <= 1
