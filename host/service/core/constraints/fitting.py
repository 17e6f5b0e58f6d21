"""The rule that picks a fitted distribution for a group of training values (host module).

A fitted distribution's check (``families.is_distribution_outlier``) marks a value outside the
fit's central interval unless the value is one of the record's frequent values. The rule picks a
fit that this check, run on the group's own training values, would trust:

- **The allowance.** A fit holds when the check would mark at most one, or 0.5 %, whichever is
  more, of N, N being all of the group's training values that are not missing: finite and
  infinite, frequent or not. Frequent values are exempt (those outside the fit are recorded,
  and the check exempts exactly them); every other value is counted as the check judges it. An
  infinite value that is not frequent lies outside every fit, so it always counts: a group with
  more of them than the allowance gets no fit. The training values are clean, so a check that
  marked more of them would mark clean rows at that rate.
- **Frequent values.** A value held by at least 1 % of the N values, and at least 5 times, is a
  point mass (the zeros of a spending column, the -inf of the logarithm of a rainfall column's
  dry days): part of the distribution, never marked. A continuous fit would smear itself over
  the gap beside it, so the fit is first sought on the other values (the rest).
- **The sets fitted.** The candidates are fitted to one set of values at a time, and the first
  set with a candidate that holds gives the fit: the core of the rest (its values within Tukey's
  fences, so that a few far values do not spread the fit), the rest, then, when there are
  frequent values, the core of all finite values and all of them (whole-number columns whose
  values are nearly all frequent). Above 10,000 values a fixed-seed sample of the set is
  fitted; the allowance is still judged on every value.
- **The screen.** A candidate whose Kolmogorov-Smirnov statistic against the values it was
  fitted to exceeds 1.63 / sqrt(n), kept between 0.05 and 0.25, is refused. 1.63 / sqrt(n) is
  the test's 1 % level for fully specified parameters; with parameters fitted to the same
  values the statistic runs lower (for the normal family its 1 % point is about 1.03 / sqrt(n)),
  so this is no test at a known level. What it does: a fit of the family the sample was drawn
  from is refused about once in a hundred samples at most (the uniform, whose fitted ends change
  its statistic least) and for the other families almost never; of the other families, below
  about 50 values (where the ceiling holds) only a plainly wrong shape is refused (a uniform or
  an exponential over a bell-shaped sample), at a few hundred values also a symmetric family
  over a clearly skewed sample, and from about 1,000 values on (where the floor holds) every
  family that visibly departs from the sample. It guards against degenerate and misshapen fits
  (a maximum-likelihood spike on a repeated value); the tails, which it cannot see, are judged
  by the allowance.
- **Widening.** When no candidate fitted to a set holds as fitted, each that passed the screen
  keeps its shape and location and has its scale multiplied by the least factor that brings
  its marks within the allowance (every family here is a location-scale one), and is screened
  again. So a fit of the core keeps the core's shape, widened just enough for the column's few
  far values, instead of giving way to a fit of all values whose tail runs far past them. A fit
  that holds as fitted is not widened, nor set beside widened ones.
- **The choice.** Of the candidates that hold, those whose Bayesian information criterion
  k ln(n) - 2 ln(L) is within 10 of the least are ones the data prefer alike (10 is the usual
  mark of strong evidence); of them the one whose central interval is the narrowest is kept (it
  marks most of a column that has moved), equal widths keeping the earlier candidate. The
  penalty keeps the three-parameter log-normal from winning over the normal on normal data.
"""

import math

import numpy as np
import pandas as pd

from service.core.constraints.families import central_interval, fit_candidates, likelihood_and_ks
from service.core.constraints.payload import as_floats


def remove_outliers(values, percentiles):
    """Return the values a distribution is fitted to: all of them, as a pandas series.

    Nothing is set aside: the fit answers for every training value (the allowance counts them
    all), and values beyond quartile fences are no error in a skewed or heavy-tailed column.
    ``percentiles`` (the quartiles the kinds compute) is accepted and not used. A series is
    returned as it is; a list or array becomes a series.
    """
    return values if isinstance(values, pd.Series) else pd.Series(values)


#: A value held by at least this share of the values that are not missing, and at least this many
#: times, is frequent. The share bounds the clean marks that one value just below it can cause
#: (1 % of the rows); a normal column rounded to a step h has its commonest value at a share of
#: about 0.4 h / sigma, so only columns rounded coarser than a fortieth of their spread (counts,
#: ages in years) have frequent values. The count: in a small sample a few repeats are no mass.
FREQUENT_VALUE_SHARE = 0.01
FREQUENT_VALUE_MIN_COUNT = 5


def frequent_values(values):
    """The distinct frequent values among ``values`` (numbers; missing ones skipped): ascending
    floats, infinite ones included, -0.0 written 0.0; empty when there are none.

    A value is frequent when it occurs at least ``FREQUENT_VALUE_SHARE`` x n times, n being the
    number of values that are not missing, and at least ``FREQUENT_VALUE_MIN_COUNT`` times.
    """
    data = as_floats(values)
    ordered = np.sort(data[~np.isnan(data)])
    starts, counts, frequent = _frequent_runs(ordered)
    return ordered[starts[frequent]] + 0.0  # -0.0 as 0.0, whichever of the two zeros came first


def _frequent_runs(ordered):
    """(first position, length, frequent?) of each run of equal values of the ascending floats
    ``ordered`` (no NaN)."""
    size = ordered.size
    starts = np.flatnonzero(np.concatenate(([True], ordered[1:] != ordered[:-1]))) if size else np.zeros(0, int)
    counts = np.diff(np.append(starts, size))
    return starts, counts, counts >= max(FREQUENT_VALUE_SHARE * size, FREQUENT_VALUE_MIN_COUNT)


#: The allowance: a fit may mark this share of the group's training values, or this many,
#: whichever is more.
FIT_ALLOWANCE_SHARE = 0.005
FIT_ALLOWANCE_MIN = 1
#: Fewer finite values than this: nothing is fitted.
MIN_VALUES_TO_FIT = 10


def get_best_distribution(values):
    """Fit the candidate families to ``values`` and return the fit the rule above picks, or None.

    ``values``: the group's training values (a pandas series, list or array of numbers; missing
    values are skipped, infinite ones judged as the check judges them).

    Returns None when fewer than ``MIN_VALUES_TO_FIT`` of the values are finite, when the finite
    values are all equal, when more infinite values that are not frequent are given than the
    allowance, or when no candidate holds on any set. Otherwise a JSON-storable record:
    ``{"name": scipy name, "parameters": [shape..., loc, scale], "ks_statistic": float,
    "bic": float, "count": number of values fitted}``, followed by ``"frequent_values"``
    (ascending, not empty) when frequent values lie outside the fit's central interval.
    """
    return _best_distribution(values, fit_candidates)


def _best_distribution(values, candidates):
    """``get_best_distribution`` with the candidates fitted by ``candidates(data)`` (finite
    floats to {name: (parameters, log-likelihood, KS statistic)}, as ``fit_candidates``)."""
    numbers = as_floats(values)
    numbers = numbers[~np.isnan(numbers)]
    finite = np.isfinite(numbers)
    data = numbers if finite.all() else numbers[finite]
    if data.size < MIN_VALUES_TO_FIT or data.min() == data.max():
        return None
    # One sort of the values gives the frequent ones and the values the check judges, ascending.
    ordered = np.sort(numbers)
    starts, counts, frequent_run = _frequent_runs(ordered)
    frequent = ordered[starts[frequent_run]] + 0.0
    judged, marked_infinite = ordered, 0
    if frequent.size or not finite.all():
        kept, finite_ordered = np.repeat(~frequent_run, counts), np.isfinite(ordered)
        judged = ordered[kept & finite_ordered]
        marked_infinite = np.count_nonzero(kept & ~finite_ordered)
    # Infinite values that are not frequent lie outside every fit: they use up allowance first.
    allowance = max(FIT_ALLOWANCE_MIN, FIT_ALLOWANCE_SHARE * numbers.size) - marked_infinite
    if allowance < 0:
        return None
    rest = data[~np.isin(data, frequent)] if frequent.size else data
    sets = [(rest, judged)]
    if rest.size < data.size:    # with frequent values: all finite values after the rest
        sets.append((data, ordered[np.isfinite(ordered)] if data.size < ordered.size else ordered))
    best = None
    for fitted in _fitted_sets(sets):
        best = _best_fit(fitted, candidates, judged, allowance)
        if best is not None:
            break
    if best is not None and frequent.size:
        low, high = central_interval(best["name"], tuple(best["parameters"]))
        outside = [float(v) for v in frequent if not low <= v <= high]
        if outside:
            best["frequent_values"] = outside
    return best


#: Tukey's fences: the core is the values within this many inter-quartile ranges below the first
#: or above the third quartile.
IQR_FENCE_FACTOR = 1.5


def _quartiles(ordered):
    """numpy.percentile(ordered, [25, 75]) of finite floats ``ordered`` (ascending, not empty),
    read off the sorted values: numpy's linear interpolation between the two neighbours."""
    size = ordered.size
    out = []
    for share in (0.25, 0.75):
        virtual = (size - 1) * share
        below = min(math.floor(virtual), size - 1)
        low, high = ordered[below], ordered[min(below + 1, size - 1)]
        gamma = virtual - below
        difference = high - low
        out.append(high - difference * (1 - gamma) if gamma >= 0.5 else low + difference * gamma)
    return out


def _core(data, ordered=None):
    """The values of ``data`` (finite floats), in their order, within Tukey's fences, or all of
    them when the quartiles are equal. ``ordered``: the same values ascending, when at hand (their
    quartiles are then read off without a pass)."""
    with np.errstate(over="ignore", invalid="ignore"):    # near the float limit: fences beyond it keep all
        q1, q3 = np.percentile(data, [25, 75]) if ordered is None else _quartiles(ordered)
        iqr = q3 - q1
        if not iqr > 0:
            return data
        return data[(data >= q1 - IQR_FENCE_FACTOR * iqr) & (data <= q3 + IQR_FENCE_FACTOR * iqr)]


def _fitted_sets(sets):
    """The value sets the candidates are fitted to, in turn: of each (values, the same ascending)
    of ``sets`` with enough values, the core and, when it is not all of them, the values."""
    for values, ordered in sets:
        if values.size < MIN_VALUES_TO_FIT:
            continue
        core = _core(values, ordered)
        yield core
        if core.size < values.size:
            yield values


#: The screen: a candidate's KS statistic against the values it was fitted to must be at most
#: KS_CRITICAL_FACTOR / sqrt(n), kept within [KS_FLOOR, KS_CEILING] (what it refuses: above).
KS_CRITICAL_FACTOR = 1.63
KS_FLOOR = 0.05
KS_CEILING = 0.25
#: More values in a set than this: a fixed-seed random sample of this size is fitted.
MAX_VALUES_TO_FIT = 10000
SAMPLE_SEED = 0


def ks_screen(size):
    """The largest Kolmogorov-Smirnov statistic that passes the screen at ``size`` values."""
    return min(max(KS_CRITICAL_FACTOR / math.sqrt(size), KS_FLOOR), KS_CEILING)


def _best_fit(data, candidates, judged, allowance):
    """The record of the best candidate fitted to ``data`` (finite floats) that marks at most
    ``allowance`` of ``judged`` (finite floats, ascending), widened where none holds as fitted;
    None when ``data`` is too small or constant, or no candidate holds."""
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
    if not holding and screened:    # widened fits stand in for none that holds as fitted
        ordered = np.sort(data)
        widened = (_widened(name, parameters, ordered, judged, allowance) for name, parameters, _, _ in screened)
        screened = [(name, *fit) for (name, _, _, _), fit in zip(screened, widened)
                    if fit is not None and fit[2] <= screen]
        holding = _holding(screened, data.size, judged, allowance)
    return min(holding, key=lambda entry: entry[1])[0] if holding else None    # the first of equal widths


#: Fits whose Bayesian information criteria are within this of the least are told apart by the
#: width of their central interval.
BIC_MARGIN = 10.0


def _marks(name, parameters, judged):
    """How many of ``judged`` (floats, ascending) the check marks under the fit (name, parameters)."""
    low, high = central_interval(name, parameters)
    return int(np.searchsorted(judged, low, "left") + judged.size - np.searchsorted(judged, high, "right"))


def _holding(fits, size, judged, allowance):
    """[(record, width of its central interval)] of the ``fits`` (name, parameters, log-likelihood,
    KS statistic; fitted to ``size`` values) that mark at most ``allowance`` of ``judged`` (floats,
    ascending) and whose criterion is within ``BIC_MARGIN`` of the least of those, in the order
    given."""
    bics = [len(parameters) * math.log(size) - 2.0 * log_likelihood for _, parameters, log_likelihood, _ in fits]
    out, least = [], math.inf
    finite = [position for position, bic in enumerate(bics) if math.isfinite(bic)]
    for position in sorted(finite, key=bics.__getitem__):    # stable: ties keep the order
        name, parameters, _, statistic = fits[position]
        bic = bics[position]
        if bic > least + BIC_MARGIN:
            break
        if _marks(name, parameters, judged) > allowance:
            continue
        least = min(least, bic)
        low, high = central_interval(name, parameters)
        record = {"name": name, "parameters": list(parameters), "ks_statistic": statistic + 0.0, "bic": bic + 0.0,
                  "count": int(size)}
        out.append((position, record, high - low))
    return [(record, width) for _, record, width in sorted(out, key=lambda entry: entry[0])]


def _widened(name, parameters, data, judged, allowance):
    """The fit (name, parameters) with its scale multiplied by the least factor that leaves at most
    ``allowance`` of ``judged`` (finite floats, ascending) outside its central interval, shape and
    location kept (a factor of at least 1; the marks of the result are counted where it is
    judged, by the check's own interval).

    Returns (parameters, log-likelihood of ``data``, KS statistic against ``data``), or None when
    no factor does. ``data``: the finite floats fitted.
    """
    *shape, loc, scale = parameters
    factor = _least_factor(name, shape, loc, scale, judged, math.floor(allowance))
    if factor is None:
        return None
    widened = (*shape, loc, scale * factor * (1.0 + 1e-12))    # rounding: the value at the end inside
    return (widened, *likelihood_and_ks(name, widened, np.sort(data)))


def _least_factor(name, shape, loc, scale, judged, allowed):
    """The least factor f at or above 1 for which at most ``allowed`` (a whole number) of ``judged``
    (floats, ascending) lie outside the central interval of the fit with its scale times f; None
    when no such factor does.

    Every family here is a location-scale one: its interval is loc + scale x f x [a, b], a < b.
    Of the values at u = (x - loc) / scale, j stay above when f >= u[n - 1 - j] / b. Below: with
    a < 0, k stay below when f >= u[k] / a; with a >= 0 the values below loc (at loc too when
    a > 0) are never inside, and with a > 0 the lower end rises with f, so that k stay below only
    while f <= u[c + k] / a (c of them below loc). The least f is then the least over the j of
    the factor that each split of the allowed values between the two sides needs: the
    (n - allowed)-th of the factors at which the values come inside. A split is taken at 1 where
    it needs less; with a > 0 its upper limit may then lie below 1 (the lower end, risen with a
    narrower scale, would let a value out that 1 keeps out), and the next split holds instead.
    """
    n = judged.size
    if allowed >= n:
        return 1.0
    a, b = central_interval(name, (*shape, 0.0, 1.0))
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        if a < 0:
            above = np.arange(allowed + 1)                       # j values stay above, allowed - j below
            top = np.maximum((judged[n - 1 - above] - loc) / scale, 0.0) / b
            bottom = np.minimum((judged[allowed - above] - loc) / scale, 0.0) / a
            least = max(float(np.min(np.maximum(top, bottom))), 1.0)
            return least if math.isfinite(least) else None
        never = int(np.searchsorted(judged, loc, "left" if a == 0 else "right"))
        allowed -= never
        if allowed < 0 or never == n:
            return None
        above = np.arange(min(allowed, n - never - 1), -1, -1)   # most above first: least factor first
        factors = np.maximum((judged[n - 1 - above] - loc) / scale / b, 1.0)
        if a > 0:    # the k = allowed - j lowest values above loc may stay below the rising lower end
            lowest = never + allowed - above
            holds = (lowest >= n) | (factors * a <= (judged[np.minimum(lowest, n - 1)] - loc) / scale)
            factors = factors[holds]
        least = float(factors[0]) if factors.size else math.inf
    return least if math.isfinite(least) else None
