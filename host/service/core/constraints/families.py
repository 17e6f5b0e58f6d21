"""The candidate families (host module): their maximum-likelihood fits and the outlier test of a
fitted distribution.

The candidates are scipy.stats' normal, logistic, Laplace, uniform, exponential and log-normal
families, each with free location and scale, fitted by maximum likelihood as scipy's ``fit``
would, but computed here in a few passes over the sorted values:

- closed forms, the numbers scipy's ``fit`` gives: normal (mean, standard deviation with divisor
  n), Laplace (median, mean absolute deviation from it), uniform (smallest value, span),
  exponential (smallest value, mean minus it). The uniform's span is rounded up where needed so
  that loc + scale holds the largest value exactly;
- logistic: Newton's method from the moment estimates;
- log-normal: for a given location the shape and scale have closed forms, so only the threshold
  t = smallest value - loc is searched: the slope of the likelihood in t is bracketed on a grid
  of multiples of the span, over a strided subsample, then Newton's method on it finds the
  interior maximum. With none (the likelihood grows only towards a spike on the smallest value
  or towards the normal limit) the log-normal is no candidate; unlike scipy's ``fit``, the spike
  is never taken.

Each fit comes with its log-likelihood and its Kolmogorov-Smirnov statistic against the values
fitted (the number scipy's ``kstest`` gives), from the distribution function evaluated once on
the sorted values. Parameters are plain floats, -0.0 written 0.0, so that a record does not depend
on which row came first.

The outlier test marks a value outside the central 99.9 % of the fitted distribution, except a
side where the fitted support ends on a value of the sample (both ends of a uniform, the lower
end of an exponential): there the end itself bounds, or every training row holding the end value
would be marked.
"""

import math
from functools import lru_cache

import numpy as np
from scipy import special, stats


#: The candidate families by scipy name, tried in this order (a tie in the rule that picks a fit
#: keeps the earlier one).
CANDIDATE_DISTRIBUTIONS = ("norm", "logistic", "laplace", "uniform", "expon", "lognorm")
_LOG_2PI = math.log(2.0 * math.pi)
_EPSILON = float(np.finfo(float).eps)


@lru_cache(maxsize=16)
def _ranks(size):
    """(i / n for i = 1..n, i / n for i = 0..n-1): the empirical distribution function's steps."""
    above, below = np.arange(1.0, size + 1) / size, np.arange(0.0, size) / size
    above.flags.writeable = below.flags.writeable = False
    return above, below


def _ks_statistic(cdf):
    """Kolmogorov-Smirnov statistic of sorted values from their fitted distribution function."""
    above, below = _ranks(cdf.size)
    return float(max((above - cdf).max(), (cdf - below).max()))


# Each _fit_<family>(data, ordered) takes finite floats, as given and sorted, and returns
# (parameters, log-likelihood, distribution function at the sorted values), or None (no fit).
# Each _<family>_at(ordered, *parameters) returns (log-likelihood, distribution function) of the
# sorted values at the parameters given.

def _norm_at(ordered, loc, scale):
    z = (ordered - loc) / scale
    return -ordered.size * (0.5 * _LOG_2PI + math.log(scale)) - 0.5 * float(z @ z), special.ndtr(z)


def _fit_norm(data, ordered):
    loc = data.mean()
    scale = np.sqrt(((data - loc) ** 2).mean())
    return ((loc, scale), *_norm_at(ordered, loc, scale))


#: Newton steps allowed to the logistic fit.
LOGISTIC_MAX_STEPS = 50


def _logistic_at(ordered, loc, scale):
    """Standardised values, their distribution function and the log-likelihood."""
    c = (ordered - loc) / scale
    size = np.abs(c)
    e = np.exp(-size)
    inverse = 1.0 / (1.0 + e)
    cdf = np.where(c >= 0, inverse, e * inverse)
    log_likelihood = -float(size.sum() + 2.0 * np.log1p(e).sum()) - ordered.size * math.log(scale)
    return c, cdf, log_likelihood


def _logistic_newton(ordered, loc, scale, max_steps):
    """Newton's method on the logistic log-likelihood from (loc, scale); a step is halved until
    the likelihood does not drop (by more than its rounding). ((loc, scale), log-likelihood,
    distribution function) once a step moves no parameter by more than 1e-10 of the scale (or,
    converging quadratically, the last two steps predict that the next one would not), None
    when ``max_steps`` steps do not get there."""
    n = ordered.size
    c, p, log_likelihood = _logistic_at(ordered, loc, scale)
    previous = None
    for _ in range(max_steps):
        # Sums of the log-density's first (1 - 2p) and second (-2p(1 - p)) derivatives in c,
        # times 1, c and c^2: the gradient and the Hessian in (loc, scale), times the scale.
        spread = p * (1.0 - p)
        spread_c = spread * c
        s1 = n - 2.0 * float(p.sum())
        s1c = float(c.sum()) - 2.0 * float(p @ c)
        h00 = -2.0 * float(spread.sum())
        h01 = s1 - 2.0 * float(spread_c.sum())
        h11 = 2.0 * s1c - 2.0 * float(spread_c @ c) + n
        g0, g1 = -s1, -s1c - n
        determinant = h00 * h11 - h01 * h01
        if h00 < 0 and determinant > 0:
            step = np.array([h01 * g1 - h11 * g0, h01 * g0 - h00 * g1]) * (scale / determinant)
            newton = True
        else:                              # not concave here: a gradient step instead
            step = np.array([g0, g1]) * (scale / n)
            newton = False
        size = max(abs(step[0]), abs(step[1])) / scale
        if size <= 1e-10 or (previous is not None and newton and size**3 <= 1e-12 * previous**2):
            # Converged: the likelihood cannot tell the last step apart from rounding any more.
            loc, scale = loc + step[0], scale + step[1]
            c, p, log_likelihood = _logistic_at(ordered, loc, scale)
            return (loc, scale), log_likelihood, p
        previous = size if newton else None
        for _ in range(60):
            if scale + step[1] > 0:
                new = _logistic_at(ordered, loc + step[0], scale + step[1])
                if new[2] >= log_likelihood - 1e-12 * abs(log_likelihood):  # rounding is no drop
                    break
            step = step / 2.0
            previous = None
        else:
            return None
        loc, scale = loc + step[0], scale + step[1]
        c, p, log_likelihood = new
    return None


#: Log-normal threshold scan: multiples of the value span (powers of 4, about 1e-15 to 4096; past
#: 4096 spans the skewness is below 1e-3, too little to beat the normal by the extra parameter) ...
LOGNORM_GRID = tuple(4.0**k for k in range(-25, 7))
#: ... over at most this many evenly strided sorted values.
LOGNORM_SCAN_VALUES = 1000


@lru_cache(maxsize=16)
def _scan_positions(size):
    """Positions of ``LOGNORM_SCAN_VALUES`` evenly strided values among ``size`` sorted ones."""
    positions = np.unique(np.linspace(0, size - 1, LOGNORM_SCAN_VALUES).round().astype(int))
    positions.flags.writeable = False
    return positions


def _fit_logistic(data, ordered):
    # Newton's method from the moment estimates.
    loc, scale = data.mean(), data.std() * math.sqrt(3.0) / math.pi
    return _logistic_newton(ordered, loc, scale, LOGISTIC_MAX_STEPS)


def _logistic_evaluated(ordered, loc, scale):
    _, cdf, log_likelihood = _logistic_at(ordered, loc, scale)
    return log_likelihood, cdf


def _laplace_at(ordered, loc, scale):
    z = (ordered - loc) / scale
    size = np.abs(z)
    log_likelihood = -ordered.size * math.log(2.0 * scale) - float(size.sum())
    half_tail = 0.5 * np.exp(-size)
    return log_likelihood, np.where(z > 0, 1.0 - half_tail, half_tail)


def _fit_laplace(data, ordered):
    middle = ordered.size // 2           # the median, as np.median gives it, from the sort
    loc = ordered[middle] if ordered.size % 2 else (ordered[middle - 1] + ordered[middle]) / 2.0
    scale = np.sum(np.abs(data - loc)) / data.size
    return ((loc, scale), *_laplace_at(ordered, loc, scale))


def _uniform_at(ordered, loc, scale):
    inside = loc <= ordered[0] and ordered[-1] <= loc + scale
    return (-ordered.size * math.log(scale) if inside else -math.inf), np.clip((ordered - loc) / scale, 0.0, 1.0)


def _fit_uniform(data, ordered):
    loc, high = ordered[0], ordered[-1]
    scale = high - loc
    for _ in range(64):                  # the upper end, loc + scale, holds the largest value
        if not loc + scale < high:
            break
        scale = np.nextafter(scale, np.inf)
    return ((loc, scale), *_uniform_at(ordered, loc, scale))


def _expon_at(ordered, loc, scale):
    z = (ordered - loc) / scale
    log_likelihood = -ordered.size * math.log(scale) - float(z.sum()) if ordered[0] >= loc else -math.inf
    return log_likelihood, -np.expm1(-z)


def _fit_expon(data, ordered):
    loc = ordered[0]
    scale = data.mean() - loc
    return ((loc, scale), *_expon_at(ordered, loc, scale))


def _lognorm_slope(offsets, threshold):
    """Derivative in the location of the profile log-likelihood, at threshold(s) min - loc."""
    y = offsets + threshold
    logs = np.log(y)
    centred = logs - logs.mean(axis=-1, keepdims=True)
    variance = (centred * centred).mean(axis=-1)
    inverse = 1.0 / y
    return inverse.sum(axis=-1) + (centred * inverse).sum(axis=-1) / variance


def _lognorm_slope_newton(offsets, u):
    """At threshold exp(u): the slope of ``_lognorm_slope``, its derivative in u, and the size of
    the slope's rounding (no root can be placed more finely than that)."""
    t = math.exp(u)
    y = offsets + t
    logs = np.log(y)
    centred = logs - logs.mean()
    shift = float(centred.mean())      # the centring's own rounding, common to every value
    inverse = 1.0 / y
    s1 = float(inverse.sum())
    cw = float(centred @ inverse) - shift * s1
    variance = float(centred @ centred) / y.size - shift * shift
    ww = float(inverse @ inverse)
    cww = float((centred * inverse) @ inverse) - shift * ww
    # d/dt: the inverses fall by their squares, the centred logs move by inverse - mean inverse.
    d_cw = ww - s1 * s1 / y.size - cww
    d_variance = 2.0 * cw / y.size
    d_slope = -ww + (d_cw * variance - cw * d_variance) / (variance * variance)
    # Each log is rounded to its magnitude's last bit, and near the normal limit (t far above
    # the span) the centred logs are tiny and the two halves of the slope cancel; what is
    # common to all values went with the shift, the rest meets the spread of the inverses.
    n = y.size
    magnitude = max(abs(float(logs[0])), abs(float(logs[-1])))
    spread = math.sqrt(n) * (float(inverse[0]) - float(inverse[-1]))
    rounding = 16.0 * _EPSILON * (s1 * (1.0 + magnitude / math.sqrt(variance * n)) + magnitude * spread / variance)
    return s1 + cw / variance, d_slope * t, rounding


def _newton_in_bracket(function, lower, upper, start, tolerance, max_steps=100):
    """A root of ``function`` in [lower, upper], where it rises through 0. ``function`` gives
    its value, derivative and rounding at a point. Newton's method, bisecting where a step leaves
    the shrinking bracket; stops once the value is within its rounding, or once the step (or
    the error that the last two steps predict, converging quadratically) or the bracket is
    within ``tolerance``: the last point then."""
    u, previous = start, None
    for _ in range(max_steps):
        value, derivative, rounding = function(u)
        if abs(value) <= rounding:
            return u
        if value < 0:
            lower = u
        else:
            upper = u
        new = u - value / derivative if derivative > 0 else math.nan
        if not lower < new < upper:
            new, previous = 0.5 * (lower + upper), None
            if upper - lower <= 2.0 * tolerance:
                return new
        step = abs(new - u)
        if step <= tolerance or (previous is not None and step**3 <= tolerance * previous**2):
            return new
        u, previous = new, step
    return u


def _lognorm_at(ordered, loc):
    logs = np.log(ordered - loc)
    scale = np.exp(logs.mean())
    centred = logs - np.log(scale)
    shape = np.sqrt((centred * centred).mean())
    log_likelihood = -0.5 * ordered.size * (1.0 + _LOG_2PI) - ordered.size * math.log(shape) - float(logs.sum())
    return (shape, loc, scale), log_likelihood


def _fit_lognorm(data, ordered):
    # For a given location the shape and scale have closed forms, so only the threshold
    # t = smallest value - loc is searched: bracketed on a grid over a subsample, then refined.
    low = ordered[0]
    offsets = ordered - low
    scan = offsets
    if ordered.size > LOGNORM_SCAN_VALUES:
        scan = offsets[_scan_positions(ordered.size)]
    thresholds = offsets[-1] * np.asarray(LOGNORM_GRID)
    # The slope is in loc: negative where the likelihood grows with t. Near t = 0 it falls (the
    # smallest value's spike), so the maximum is where it stops growing after it first grew.
    slopes = _lognorm_slope(scan[None, :], thresholds[:, None])
    grows = np.flatnonzero(slopes < 0)
    if not grows.size:
        return None
    stops = np.flatnonzero(slopes[grows[0]:] >= 0)
    if not stops.size:
        return None
    top = grows[0] + stops[0]
    # One grid step of slack each way: the subsample's sign change may sit one step off.
    lower, upper = math.log(thresholds[max(top - 2, 0)]), math.log(thresholds[min(top + 1, thresholds.size - 1)])
    ends = np.array([math.exp(lower), math.exp(upper)])
    at_ends = _lognorm_slope(offsets[None, :], ends[:, None])   # both ends in one pass
    if not at_ends[0] < 0 <= at_ends[1]:
        return None
    # Newton's method in u = log t, started where the grid's slopes change sign and, on a large
    # sample, first run (loosely) on the subsample, whose root lies close to the whole one's.
    # It runs on the offsets in units of their span (the root moves by log span): the slope's
    # sums then neither overflow nor sink into subnormal numbers on huge or tiny values.
    u_before, u_after = math.log(thresholds[top - 1]), math.log(thresholds[top])
    start = u_before + (u_after - u_before) * slopes[top - 1] / (slopes[top - 1] - slopes[top])
    if not lower < start < upper:
        start = 0.5 * (u_before + u_after)
    log_span = math.log(offsets[-1])
    lower, upper, start = lower - log_span, upper - log_span, start - log_span
    if scan is not offsets:
        scan_units = scan / offsets[-1]
        rough = _newton_in_bracket(lambda u: _lognorm_slope_newton(scan_units, u), lower, upper, start, 1e-4, 20)
        if lower < rough < upper:
            start = rough
    units = offsets / offsets[-1]
    root = log_span + _newton_in_bracket(lambda u: _lognorm_slope_newton(units, u), lower, upper, start, 1e-13)
    loc = low - math.exp(root)
    (shape, loc, scale), log_likelihood = _lognorm_at(ordered, loc)
    return (shape, loc, scale), log_likelihood, special.ndtr(np.log((ordered - loc) / scale) / shape)


def _lognorm_general_at(ordered, shape, loc, scale):
    if not ordered[0] > loc:
        return -math.inf, special.ndtr(np.log(np.maximum(ordered - loc, 0.0) / scale) / shape)
    logs = np.log(ordered - loc)
    w = (logs - math.log(scale)) / shape
    log_likelihood = -ordered.size * (0.5 * _LOG_2PI + math.log(shape)) - float(logs.sum()) - 0.5 * float(w @ w)
    return log_likelihood, special.ndtr(w)


_FITS = {
    "norm": _fit_norm,
    "logistic": _fit_logistic,
    "laplace": _fit_laplace,
    "uniform": _fit_uniform,
    "expon": _fit_expon,
    "lognorm": _fit_lognorm,
}


_AT = {
    "norm": _norm_at,
    "logistic": _logistic_evaluated,
    "laplace": _laplace_at,
    "uniform": _uniform_at,
    "expon": _expon_at,
    "lognorm": _lognorm_general_at,
}


def likelihood_and_ks(name, parameters, ordered):
    """(log-likelihood, KS statistic) of the candidate fit (name, parameters) on ``ordered``
    (finite floats, ascending)."""
    with np.errstate(all="ignore"):
        log_likelihood, cdf = _AT[name](ordered, *parameters)
    return float(log_likelihood), _ks_statistic(cdf)


def fit_candidates(data):
    """{name: (parameters, log-likelihood, KS statistic)} of every candidate fitted to ``data``
    (finite floats, at least two distinct), in ``CANDIDATE_DISTRIBUTIONS`` order; parameters are
    floats, -0.0 written 0.0. A candidate whose fit fails is left out.
    """
    ordered = np.sort(data)
    out = {}
    with np.errstate(all="ignore"):
        for name in CANDIDATE_DISTRIBUTIONS:
            try:
                fitted = _FITS[name](data, ordered)
            except (ValueError, ArithmeticError, RuntimeError):
                continue
            if fitted is not None:
                parameters, log_likelihood, cdf = fitted
                out[name] = (tuple(float(p) + 0.0 for p in parameters), float(log_likelihood), _ks_statistic(cdf))
    return out


#: The outlier test: a value outside the central probability interval [LOWER, UPPER] of the fitted
#: distribution (its quantiles themselves inside) is an outlier ...
OUTLIER_LOWER_PROBABILITY = 0.0005
OUTLIER_UPPER_PROBABILITY = 0.9995
_CENTRAL = np.array([OUTLIER_LOWER_PROBABILITY, OUTLIER_UPPER_PROBABILITY])
#: ... except a side where the fitted support ends at a value of the sample fitted (the uniform at
#: its smallest and largest, the exponential at its smallest): (lower end, upper end).
_SAMPLE_ENDS = {"uniform": (True, True), "expon": (True, False)}


def _require_family(name):
    """Refuse (``ValueError``) a name that is no family the fitting writes: other scipy families'
    quantile code can end the process on parameters inside their domain."""
    if not isinstance(name, str) or name not in CANDIDATE_DISTRIBUTIONS:
        raise ValueError(f"Unknown distribution {name!r}: not a family the fitting writes "
                         f"({', '.join(CANDIDATE_DISTRIBUTIONS)}).")


@lru_cache(maxsize=512)
def central_interval(name, parameters):
    """[low, high]: the central interval of the fit (``name``, ``parameters``, a tuple of floats),
    a side that its support ends on a sample value running to that end. A name that is no family
    the fitting writes raises ``ValueError``."""
    _require_family(name)
    distribution = getattr(stats, name)
    # An end beyond any float is the infinity it rounds to, not a warning (the result is cached:
    # a warning would depend on which caller evaluated it first).
    with np.errstate(all="ignore"):
        low, high = (float(end) for end in distribution.ppf(_CENTRAL, *parameters))    # one call: half the cost
        lower_end, upper_end = _SAMPLE_ENDS.get(name, (False, False))
        if lower_end or upper_end:
            support = distribution.support(*parameters)
            low = float(support[0]) if lower_end else low
            high = float(support[1]) if upper_end else high
    return low, high


def outlier_interval(distribution):
    """Return ``(low, high)``: the interval outside which ``is_distribution_outlier`` marks a number
    of the fitted ``distribution`` (its quantiles, or its support's end, themselves inside), or None
    for no distribution (None, or an empty mapping), which marks nothing.

    A check asks it once per fit and compares its numbers to it, each as the float it reads as;
    the record's "frequent_values" are exempt (equal to the number, exact matches only). A name
    that is no known family raises ``ValueError``; parameters that are no numbers raise as
    ``float()`` does.
    """
    if not distribution:
        return None
    _require_family(distribution["name"])    # before the cache, which would hash any name
    parameters = tuple(float(p) for p in distribution["parameters"])
    return central_interval(distribution["name"], parameters)


def is_distribution_outlier(value, distribution):
    """Tell whether the number ``value`` is an outlier of the fitted ``distribution`` (a record of
    ``get_best_distribution``, or one read back): True when it lies outside the fit's central
    interval (from its 0.05 % to its 99.95 % quantile, or to the end of its support where that
    ends on a value of the sample fitted) and equals none of the record's "frequent_values"
    (exact matches only, so a whole-number column keeps marking values between and beyond its
    frequent ones).

    No distribution (None, or an empty mapping) marks nothing; a NaN value is no outlier; an
    infinite one is, unless it is a frequent value. A name that is no family the fitting writes
    (``CANDIDATE_DISTRIBUTIONS``) raises ``ValueError``, as an unknown name does.
    """
    interval = outlier_interval(distribution)
    if interval is None:
        return False
    low, high = interval
    number = float(value)
    if not (number < low or number > high):
        return False
    return number not in distribution.get("frequent_values", ())


def distribution_parameter_count(name):
    """Return how many parameters a fitted distribution of the family ``name`` holds, or None.

    The families are those the fitting writes (``CANDIDATE_DISTRIBUTIONS``), by their scipy name:
    a stored record names no other, and other scipy families' quantile code can end the process
    on parameters inside their domain (the inverse Gaussian's throws a C++ exception at a
    subnormal shape), so a record door must never evaluate them. A family takes its shape
    parameters, then location and scale (the last, which must be positive). None for any other
    name (a name that is no text included).
    """
    if not isinstance(name, str) or name not in CANDIDATE_DISTRIBUTIONS:
        return None
    return getattr(stats, name).numargs + 2


def distribution_takes(name, parameters):
    """Tell whether the family ``name`` evaluates ``parameters``: False for a family that
    ``distribution_parameter_count`` does not know, and for parameters that are not as many
    finite floats as it takes.

    The outlier test's central interval must be one of numbers: shapes outside a family's domain
    (a log-normal's shape at or below 0) give none, and the test would mark nothing. Parameters
    whose interval the evaluation cannot give (it raises) are not taken either. The answer is
    always a flag: nothing raised or warned in the evaluation leaves this function, and it
    evaluates only the candidates, whose quantiles are closed forms (no C++ code that throws).
    """
    count = distribution_parameter_count(name)
    try:
        values = tuple(float(p) for p in parameters)
    except (TypeError, ValueError, OverflowError):
        return False
    if count is None or len(values) != count or not all(math.isfinite(v) for v in values) or not values[-1] > 0:
        return False
    try:
        low, high = central_interval(name, values)
    except (ValueError, ArithmeticError, RuntimeError):
        return False
    return not (math.isnan(low) or math.isnan(high))


# The old name, which scripts outside the library reach.
_central_interval = central_interval
