"""The rule that picks a fit (host module).
"""

import math

import numpy as np
import pandas as pd
from scipy import stats

from service.core.constraints.families import (_central_interval, _ks_statistic, fit_candidates)
from service.core.constraints.payload import _finite_floats


# --- distribution fitting: the core --------------------------------------
#: Tukey fence factor: the core that candidates are fitted to first is the values within this
#: many inter-quartile ranges below the first or above the third quartile.
IQR_FENCE_FACTOR = 1.5

# --- frequent values (point masses) ----------------------------------------
#: A value that at least this share of the values hold is frequent: part of the
#: distribution, never an outlier. A frequent value that the fitted distribution
#: does not cover would be marked in every clean row that holds it, so the share
#: bounds the false marks that one value below it can still cause: 1 % of the
#: rows, ten times the 0.1 % that the central interval of the outlier test
#: leaves outside on a column that follows its fit. A normal column rounded to a
#: step h has its most common value at a share of about 0.4 h / sigma, so only
#: columns rounded coarser than a fortieth of their spread (whole-number counts,
#: ages in years) have frequent values, and there exact exemption is right.
FREQUENT_VALUE_SHARE = 0.01
#: ... and at least this many of them: in a small sample a few repeats are no
#: point mass (5 values are a 1 % share of 500).
FREQUENT_VALUE_MIN_COUNT = 5


#: Fewer finite values than this: nothing is fitted.
MIN_VALUES_TO_FIT = 10
#: More finite values than this: a fixed-seed random sample of this size is fitted.
MAX_VALUES_TO_FIT = 10000
SAMPLE_SEED = 0
#: The goodness-of-fit screen: a candidate whose Kolmogorov-Smirnov statistic against the values
#: it was fitted to is above KS_CRITICAL_FACTOR / sqrt(n) (the test's 1 % critical value at n
#: values) and above KS_FLOOR, or above KS_CEILING, does not fit. The floor: on thousands of real
#: values every family fails the strict test, while a fit that strays by at most this much from
#: the empirical distribution function still places its tails, which the allowance below judges.
#: The ceiling: below about 40 values the test passes nearly anything (a spike on one value
#: included), and a fit that strays by more than 25 points is no fit at any size.
KS_CRITICAL_FACTOR = 1.63
KS_FLOOR = 0.05
KS_CEILING = 0.25
#: A fit holds when it marks at most this share of its group's values that are not frequent,
#: or one value, whichever is more (its training values are clean: a check that marked them
#: would mark clean rows at that rate).
FIT_ALLOWANCE_SHARE = 0.005
FIT_ALLOWANCE_MIN = 1
#: Candidates whose Bayesian information criterion is within this of the least are told apart by
#: the width of their central interval, not by the criterion: a difference of 10 is the usual mark
#: of strong evidence; below it the data do not prefer one fit, and the narrower one marks more of
#: a column that has moved.
BIC_MARGIN = 10.0


def remove_outliers(values, percentiles):
    """Return the values a distribution is fitted to: all of them, as a pandas series.

    A fitted distribution answers for every training value of its column or category: the
    allowance of ``get_best_distribution`` (at most one, or 0.5 %, of them marked) counts them
    all, so none may be set aside before it sees them. Values beyond quartile fences are no
    error in a skewed or heavy-tailed column (a twentieth of an exponential's values lie beyond
    Tukey's fences), and a fit that never saw them marks them, clean as they are; a gross
    error, for its part, is either within the allowance or no candidate holds.

    ``percentiles`` (the quartiles the kinds compute) is accepted and not used. The series keeps
    the input's index labels; a list or array becomes a series.
    """
    return values if isinstance(values, pd.Series) else pd.Series(values)


def frequent_values(values):
    """The distinct finite values (ascending floats) that are frequent among ``values``.

    A value is frequent when it occurs at least ``FREQUENT_VALUE_SHARE`` x n times
    (n: the number of finite values) and at least ``FREQUENT_VALUE_MIN_COUNT`` times.
    """
    data = _finite_floats(values)
    needed = max(FREQUENT_VALUE_SHARE * data.size, FREQUENT_VALUE_MIN_COUNT)
    if data.size < needed:
        return data[:0]
    distinct, counts = np.unique(data, return_counts=True)
    return distinct[counts >= needed] + 0.0  # -0.0 as 0.0, whichever of the two zeros came first


def get_best_distribution(values):
    """Fit the candidate distributions and return the best one, or None.

    The candidates are the scipy.stats distributions ``CANDIDATE_DISTRIBUTIONS``
    (normal, logistic, Laplace, uniform, exponential, log-normal), each fitted
    by maximum likelihood with free location and scale, as scipy's ``fit``
    would, computed here:

    - closed forms, the same numbers scipy's ``fit`` gives: normal (mean,
      standard deviation with divisor n), Laplace (median, mean absolute
      deviation from it), uniform (smallest value, span), exponential (smallest
      value, mean minus it);
    - logistic: Newton's method from the moment estimates (mean, standard
      deviation times sqrt(3)/pi), steps halved until the likelihood does not
      drop, until a step moves no parameter by more than 1e-10 of the scale
      (or the last two steps, converging quadratically, predict that the next
      one would not); not a candidate after ``LOGISTIC_MAX_STEPS`` steps;
    - log-normal (shape, location, scale): for a given location the shape and
      scale have closed forms (scipy's), so only the threshold t = smallest
      value - loc is searched. The slope of the likelihood in t is computed at
      t = span x ``LOGNORM_GRID`` (powers of 4, from about 1e-15 to 4096 times
      the span of the values) over ``LOGNORM_SCAN_VALUES`` evenly strided
      sorted values (all of them when fewer; a cap that keeps the scan cheap
      on large samples). The first rise of the likelihood after its first drop
      brackets its interior maximum (the slope is checked at the bracket's ends
      on all the values), which Newton's method on the slope and its
      derivative in log t then finds, bisecting where a step leaves the
      bracket: first loosely on the scanned values, then on all of them, to
      1e-13 in log t, or to the slope's rounding where the likelihood is that
      flat in t (near the normal limit, t far above the span, t is not
      determined more finely than that). With no interior maximum in that
      range, the log-normal is not a candidate: its likelihood then grows only
      towards a spike on the smallest value (degenerate) or towards the normal
      limit. (Past 4096 spans its skewness is below 1e-3, too little for its
      likelihood to beat the normal's by the extra parameter's BIC penalty on
      at most ``MAX_VALUES_TO_FIT`` values.) Unlike scipy's ``fit``, the spike
      is never taken: scipy keeps it when its likelihood beats the interior
      maximum and the smallest value is positive, and the KS screen below
      rejects it in most such cases.

    The Kolmogorov-Smirnov statistic is computed from the sorted values and the
    fitted distribution function evaluated once on them: the largest distance
    between the empirical and the fitted distribution function, from above or
    below (the number scipy's ``kstest`` gives as its statistic).

    One rule picks the fit. The candidates are fitted to one set of values at a
    time, in this order, and the first set with a candidate that holds gives
    the fit:

    1. the core: the values within Tukey's fences (``IQR_FENCE_FACTOR``, 1.5
       inter-quartile ranges beyond the quartiles; all values when the
       quartiles are equal), so that a few far values do not widen the fit;
    2. all values (when the core is not all of them): a skewed or heavy-tailed
       column, whose own tail no fit of the core holds, even widened (below);

    and, when the values hold frequent ones (``frequent_values``; e.g. a quarter
    of a spending column exactly 0: point masses that no continuous candidate
    follows, that smear a fit over the gap and hide the rest's drift), these
    two sets are first taken of the other values (the rest), then of all
    values (whole-number columns whose values are nearly all frequent).

    A candidate holds when

    - its parameters and likelihood are finite and its scale positive;
    - it passes the goodness-of-fit screen at the sample's size: its
      Kolmogorov-Smirnov statistic against the values it was fitted to is at
      most ``KS_CRITICAL_FACTOR`` / sqrt(n) (the 1 % critical value of the test
      at those n values) or at most ``KS_FLOOR`` (0.05), whichever is larger,
      and never above ``KS_CEILING`` (0.25) (a fixed cut passes, at a few
      hundred values, fits that the test rejects; the strict test, at thousands
      of real values, rejects every family; below about 40 values it passes
      nearly anything);
    - it is self-consistent: the check would mark at most ``FIT_ALLOWANCE_MIN``
      (one), or ``FIT_ALLOWANCE_SHARE`` (0.5 %) of the N values given, whichever
      is more, of the values given: all N of them, whichever set was fitted,
      frequent values (which the check exempts) aside. The check marks values
      outside the central interval of ``is_distribution_outlier``.

    When no candidate fitted to a set holds as fitted, each that passed the
    screen is widened before the next set is tried: its shape and location are
    kept and its scale is multiplied by the least factor above 1 that brings its
    marks within the allowance (solved from the values: every family here is a
    location-scale one). The widened fits are then judged as the candidates
    were, the screen included: a widened fit's Kolmogorov-Smirnov statistic is
    taken with its widened parameters against the values fitted, so a fit is
    widened only as far as it still follows them; its statistic and its
    criterion below are those of the widened parameters on those values. So a
    fit of the core keeps the core's tight shape, widened just enough for the
    few far values of the column, instead of giving way to a fit of all values
    whose tail runs far past the largest. (A fit that holds as fitted is not
    widened, nor set beside widened ones: on the core, whose tails the fences
    cut, a widened light-tailed fit would beat by its likelihood the family the
    whole sample follows.)

    Among the candidates that hold, the ones whose Bayesian information
    criterion, k ln(n) - 2 ln(L) (k parameters, n values fitted, L their
    likelihood), is within ``BIC_MARGIN`` (10) of the smallest are those the
    data prefer alike, and the best of them is the one whose central interval
    is the narrowest (it marks most of a column that has moved); equal widths
    keep the earlier candidate. All of them were fitted to the same values, the
    likelihood measures the fit, and the penalty keeps the three-parameter
    log-normal from winning over the normal one on normal data by over-fitting.
    (A maximum-likelihood fit can degenerate, e.g. a Laplace spike on a value
    repeated in half the rows, with a huge likelihood and a poor fit: the screen
    comes first.)

    Returns None when fewer than ``MIN_VALUES_TO_FIT`` finite values are given
    (missing and infinite values are set aside first), when all values are
    equal, or when no candidate holds on any set. Above ``MAX_VALUES_TO_FIT``
    values, a random sample of that size (fixed seed, so the result is
    repeatable) of the set is fitted; the allowance is still judged on every
    value. The frequent values that lie outside the kept fit's central interval
    are recorded, so the check exempts exactly them.

    The result is JSON-storable:
    ``{"name": scipy name, "parameters": [shape..., loc, scale],
    "ks_statistic": float, "bic": float, "count": number of values fitted}``,
    with ``"frequent_values": [float, ...]`` (ascending, not empty) after them
    when frequent values lie outside the fit's central interval.
    """
    return _best_distribution(values, fit_candidates)


def _best_distribution(values, candidates):
    """``get_best_distribution`` with the candidates fitted by ``candidates(data)``."""
    data = _finite_floats(values)
    if data.size < MIN_VALUES_TO_FIT or data.min() == data.max():
        return None
    allowance = max(FIT_ALLOWANCE_MIN, FIT_ALLOWANCE_SHARE * data.size)
    frequent = frequent_values(data)
    judged = data[~np.isin(data, frequent)] if frequent.size else data
    best = None
    for fitted in _fitted_sets(judged, data if frequent.size else None):
        best = _best_fit(fitted, candidates, judged, allowance)
        if best is not None:
            break
    if best is not None and frequent.size:
        low, high = _central_interval(best["name"], tuple(best["parameters"]))
        outside = [float(v) for v in frequent if not low <= v <= high]
        if outside:
            best["frequent_values"] = outside
    return best


def _core(data):
    """The values inside Tukey's fences (1.5 inter-quartile ranges beyond the quartiles), or all of
    them when the quartiles are equal."""
    q1, q3 = np.percentile(data, [25, 75])
    with np.errstate(over="ignore"):    # quartiles near the float limit: fences beyond it keep all
        iqr = q3 - q1
        if not iqr > 0:
            return data
        return data[(data >= q1 - IQR_FENCE_FACTOR * iqr) & (data <= q3 + IQR_FENCE_FACTOR * iqr)]


def _fitted_sets(rest, everything):
    """The value sets the candidates are fitted to, in turn: the core of the rest, the rest, then
    (with frequent values, ``everything`` not None) the core of all values and all values."""
    for values in (rest, everything):
        if values is None or values.size < MIN_VALUES_TO_FIT:
            continue
        core = _core(values)
        yield core
        if core.size < values.size:
            yield values


def ks_screen(size):
    """The largest Kolmogorov-Smirnov statistic that passes the screen at ``size`` values."""
    return min(max(KS_CRITICAL_FACTOR / math.sqrt(size), KS_FLOOR), KS_CEILING)


def _best_fit(data, candidates, judged, allowance):
    """The best candidate fitted to finite floats ``data`` that marks at most ``allowance`` of the
    values ``judged``, or None (the rule above)."""
    if data.size < MIN_VALUES_TO_FIT or data.min() == data.max():
        return None
    if data.size > MAX_VALUES_TO_FIT:
        data = np.random.default_rng(SAMPLE_SEED).choice(data, MAX_VALUES_TO_FIT, replace=False)
    screen = ks_screen(data.size)
    screened = [(name, tuple(parameters), log_likelihood, statistic)
                for name, (parameters, log_likelihood, statistic) in candidates(data).items()
                if all(math.isfinite(p) for p in parameters) and parameters[-1] > 0
                and math.isfinite(log_likelihood) and statistic <= screen]
    holding = _holding(screened, data.size, judged, allowance)
    if not holding:    # widened fits stand in for none that holds as fitted
        widened = (_widened(name, parameters, data, judged, allowance) for name, parameters, _, _ in screened)
        screened = [(name, *fit) for (name, _, _, _), fit in zip(screened, widened)
                    if fit is not None and fit[2] <= screen]
        holding = _holding(screened, data.size, judged, allowance)
    return min(holding, key=lambda entry: entry[1])[0] if holding else None    # the first of equal widths


def _holding(fits, size, judged, allowance):
    """[(record, width of its central interval)] of the ``fits`` (name, parameters, log-likelihood,
    KS statistic) of ``size`` values that mark at most ``allowance`` of the values ``judged`` and
    whose criterion is within ``BIC_MARGIN`` of the least of those, in the order given."""
    bics = [len(parameters) * math.log(size) - 2.0 * log_likelihood for _, parameters, log_likelihood, _ in fits]
    out, least = [], math.inf
    finite = [position for position, bic in enumerate(bics) if math.isfinite(bic)]
    for position in sorted(finite, key=bics.__getitem__):    # stable: ties keep the order
        name, parameters, _, statistic = fits[position]
        bic = bics[position]
        if bic > least + BIC_MARGIN:
            break
        low, high = _central_interval(name, parameters)
        if np.count_nonzero((judged < low) | (judged > high)) > allowance:
            continue
        least = min(least, bic)
        out.append((position, {"name": name, "parameters": list(parameters), "ks_statistic": statistic, "bic": bic,
                               "count": int(size)}, high - low))
    return [(record, width) for _, record, width in sorted(out, key=lambda entry: entry[0])]


def _widened(name, parameters, data, judged, allowance):
    """The fit with its scale widened by the least factor that leaves at most ``allowance`` of the
    values ``judged`` outside its central interval, shape and location kept: (parameters,
    log-likelihood of ``data``, KS statistic against ``data``), or None when no factor does."""
    *shape, loc, scale = parameters
    # Every family here is a location-scale one: its interval is loc + scale x factor x [a, b].
    a, b = _central_interval(name, (*shape, 0.0, 1.0))
    u = (judged - loc) / scale
    # Each value lies inside for the factors from lo to hi: below loc it needs a < 0 (an end at
    # loc, or a log-normal's a > 0, never covers it); above, factor >= u / b, and with a > 0 the
    # lower end, rising with the factor, passes it at u / a.
    with np.errstate(divide="ignore", invalid="ignore"):
        lo = np.where(u > 0, u / b, np.where(u < 0, u / a if a < 0 else np.inf, 0.0))
        hi = np.where(u > 0, u / a, -np.inf) if a > 0 else np.full(u.shape, np.inf)
    lo, hi = np.sort(lo), np.sort(hi)
    factors = np.unique(lo[(lo > 1.0) & np.isfinite(lo)])
    inside = np.searchsorted(lo, factors, "right") - np.searchsorted(hi, factors, "left")
    enough = np.flatnonzero(judged.size - inside <= allowance)
    if not enough.size:
        return None
    widened = (*shape, loc, scale * float(factors[enough[0]]) * (1.0 + 1e-12))    # rounding: inside
    low, high = _central_interval(name, widened)
    if np.count_nonzero((judged < low) | (judged > high)) > allowance:
        return None
    distribution = getattr(stats, name)
    ordered = np.sort(data)
    with np.errstate(all="ignore"):
        log_likelihood = float(distribution.logpdf(ordered, *widened).sum())
        statistic = _ks_statistic(distribution.cdf(ordered, *widened))
    return widened, log_likelihood, statistic
