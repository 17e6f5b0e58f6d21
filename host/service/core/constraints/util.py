"""Helpers of the service's in-memory drift constraints (host module).

Outlier removal, distribution fitting and the distribution outlier test (frequent
values, a column's point masses, belong to its distribution), numeric
range clustering and the min/max outlier test, and the reading of the user
override list. The rules that are ours to pick are chosen here and
stated in each function's docstring; the tunable numbers are module constants.

Every value these helpers put into a record is a plain Python scalar, list or
mapping, so records can be written with ``json.dumps`` as they are.
"""

import datetime
import decimal
import math
import re
import sys
from collections.abc import Mapping
from functools import lru_cache

import numpy as np
import pandas as pd
from scipy import optimize, special, stats

from service.core.constraints.constants import ConstraintKind

# --- outlier removal -------------------------------------------------------
#: Tukey fence factor: values farther than this many inter-quartile ranges
#: below the first or above the third quartile are outliers.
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

# --- distribution fitting --------------------------------------------------
#: Candidate scipy.stats distributions, tried in this order (a tie in the
#: selection measure, the Bayesian information criterion, keeps the earlier one).
CANDIDATE_DISTRIBUTIONS = ("norm", "logistic", "laplace", "uniform", "expon", "lognorm")
#: Fewer finite values than this: nothing is fitted.
MIN_VALUES_TO_FIT = 10
#: More finite values than this: a fixed-seed random sample of this size is fitted.
MAX_VALUES_TO_FIT = 10000
SAMPLE_SEED = 0
#: A candidate whose Kolmogorov-Smirnov statistic is above this does not fit.
MAX_KS_STATISTIC = 0.25
#: Newton steps allowed to the logistic fit.
LOGISTIC_MAX_STEPS = 50
#: Log-normal threshold scan: multiples of the value span (powers of 4) ...
LOGNORM_GRID = tuple(4.0**k for k in range(-25, 7))
#: ... over at most this many evenly strided sorted values.
LOGNORM_SCAN_VALUES = 1000
_LOG_2PI = math.log(2.0 * math.pi)
_EPSILON = float(np.finfo(float).eps)

# --- distribution outlier test ---------------------------------------------
#: A value outside the central probability interval [LOWER, UPPER] of the
#: fitted distribution (by its cumulative distribution function) is an outlier.
OUTLIER_LOWER_PROBABILITY = 0.0005
OUTLIER_UPPER_PROBABILITY = 0.9995

# --- numeric ranges --------------------------------------------------------
#: A gap between neighbouring distinct values splits two ranges when it is
#: larger than this share of the whole span ...
RANGE_GAP_SPAN_FRACTION = 0.1
#: ... and larger than this many times the median gap between distinct values.
RANGE_GAP_MEDIAN_FACTOR = 5.0
#: At most this many ranges: only the largest gaps split.
MAX_RANGES = 10


_PLAIN_TYPES = (str, int, float, bool)


def plain_scalar(value):
    """Return ``value`` as Python's own scalar, decided by its type in one step.

    A value of a subclass of str, int or float becomes the built-in value it denotes, through the
    base type's own conversion (``str.__str__``, ``int.__index__``, ``float.__float__``), so that
    none of the subclass's own methods runs. numpy, nullable and Arrow scalars become the Python
    value they denote: a flag a bool, a whole number an int, a floating number of any width (long
    double included) a float, a ``numpy.str_`` a str, numpy's datetime64 and timedelta64 a
    ``Timestamp`` or ``Timedelta`` (kept as they are beyond pandas' range), an Arrow scalar what
    ``as_py()`` gives; pandas' ``NA`` and ``NaT`` and numpy's NaT become None. Any other value is
    returned unchanged.
    """
    if type(value) in _PLAIN_TYPES or value is None:
        return value
    if isinstance(value, str):
        return str.__str__(value)
    if isinstance(value, float):
        return float.__float__(value)
    if isinstance(value, int):  # bool has no subclasses: an exact bool returned above
        return int.__index__(value)
    if isinstance(value, np.generic):
        if isinstance(value, np.bool_):
            return bool(value)
        if isinstance(value, (np.datetime64, np.timedelta64)):
            if np.isnat(value):
                return None
            try:
                return (pd.Timestamp if isinstance(value, np.datetime64) else pd.Timedelta)(value)
            except (OverflowError, ValueError):  # beyond pandas' range
                return value
        if isinstance(value, np.integer):
            return int(value)
        if isinstance(value, np.floating):
            return float(value)
        if isinstance(value, np.str_):
            return str(value)
        return value.item()
    if value is pd.NA or value is pd.NaT:
        return None
    arrow = sys.modules.get("pyarrow")  # Arrow scalars exist only once pyarrow is loaded
    if arrow is not None and isinstance(value, arrow.Scalar):
        return value.as_py()
    return value


def to_primitive(value):
    """Return ``value`` as a record stores it (its record form): a JSON value.

    The plain scalar (``plain_scalar``) of a text, number, flag or missing value, a float NaN
    included and -0.0 as 0.0 (a record does not show which of two equal zeros came first); the
    float a ``Decimal`` denotes; the ISO 8601 text (``isoformat()``) of a date, datetime or
    ``Timestamp``; the ``str()`` of any other value (a ``Timedelta``, ``Period``, ``Interval``,
    bytes, a tuple, any object).
    """
    if type(value) is float:
        return 0.0 if value == 0.0 else value
    if type(value) in _PLAIN_TYPES or value is None:
        return value
    value = plain_scalar(value)
    if type(value) is float:
        return 0.0 if value == 0.0 else value
    if isinstance(value, (str, int)) or value is None:
        return value
    if isinstance(value, decimal.Decimal):
        return float(value) + 0.0  # -0.0 + 0.0 is 0.0
    if isinstance(value, datetime.date):
        return value.isoformat()
    return str(value)


def key_text(form):
    """Return the text a record form becomes as a key of the record's JSON text.

    As ``json.dumps`` writes a mapping key: a text as it is, flags as "true" / "false",
    numbers in Python's shortest form ("NaN", "Infinity", "-Infinity" for the floats JSON has
    no number for), None as "null".
    """
    if isinstance(form, str):
        return str.__str__(form)
    if form is None:
        return "null"
    if isinstance(form, bool):
        return "true" if form else "false"
    if isinstance(form, float):
        number = float.__float__(form)  # the float itself: a subclass's own == or > is not asked
        if math.isnan(number):
            return "NaN"
        if math.isinf(number):
            return "Infinity" if number > 0 else "-Infinity"
        return float.__repr__(number)
    if isinstance(form, int):
        return int.__repr__(form)
    return str(form)


FLAG_TEXTS = {"true": True, "True": True, "false": False, "False": False}
_JSON_NUMBER = re.compile(r"-?(?:0|[1-9][0-9]*)(?P<fraction>\.[0-9]+)?(?P<exponent>[eE][+-]?[0-9]+)?")


def read_key(key):
    """Return what a stored key text stands for, read by JSON's scalar forms alone.

    The flag texts "true"/"True" and "false"/"False" are bools; a JSON number (and the NaN,
    Infinity and -Infinity that Python's JSON writes) is an int, or a float when it has a
    fraction or an exponent. Any other text, and a key that is no text, gives None: no key is
    parsed as a JSON document.
    """
    if not isinstance(key, str):
        return None
    key = str.__str__(key)  # the text itself: a subclass's own hash, ==, int() or float() is not asked
    if key in FLAG_TEXTS:
        return FLAG_TEXTS[key]
    if key in ("NaN", "Infinity", "-Infinity"):
        return float(key)
    match = _JSON_NUMBER.fullmatch(key)
    if match is None:
        return None
    if match["fraction"] is None and match["exponent"] is None:
        try:
            return int(key)
        except ValueError:  # beyond the digits int() takes
            return None
    return float(key)


def key_alias(text):
    """Return the flag or number whose key text ``text`` is ("true", "3", "2.5"), or None."""
    read = read_key(text)
    # The texts' own comparison: a subclass's == is not asked.
    return read if read is not None and str.__eq__(key_text(read), text) is True else None


def constraint_record(constraint):
    """The constraint record of a kind: name, id, kind, columns and content, in this order."""
    return {
        "name": constraint.name.value,
        "id": constraint.id,
        "kind": constraint.kind.value,
        "columns": constraint.columns,
        "content": constraint.content,
    }


def as_numbers(series):
    """Return a pandas series of numbers for ``series``: flags become 0/1, texts are parsed.

    Values that are not numbers raise pandas' ``ValueError``/``TypeError``.
    """
    if not pd.api.types.is_numeric_dtype(series.dtype):
        series = pd.to_numeric(series)
    if pd.api.types.is_bool_dtype(series.dtype):
        series = series.astype(int)
    return series


def _as_floats(values):
    if isinstance(values, pd.Series):
        values = as_numbers(values).to_numpy(dtype=float, na_value=np.nan)
    return np.asarray(values, dtype=float).ravel()


def _finite_floats(values):
    array = _as_floats(values)
    return array[np.isfinite(array)]


# ---------------------------------------------------------------------------
# User overrides
# ---------------------------------------------------------------------------

def _features_match(features, column_names, kind):
    if features is None:
        return True
    if isinstance(features, str):
        features = [features]
    if kind is ConstraintKind.SINGLE_COLUMN:
        return column_names[0] in features
    pair = set(column_names)
    for feature in features:
        if isinstance(feature, str):
            if feature in pair:
                return True
        elif isinstance(feature, (list, tuple)) and len(feature) == 2:
            if set(feature) == pair and len(column_names) == 2:
                return True
    return False


def check_user_override(*, column_names, constraint_kind, user_overrides):
    """Tell whether the distribution and the range constraint of some columns may be learned.

    Returns ``(learn_distribution_constraint, learn_range_constraint)``, two flags.

    Format of ``user_overrides`` (chosen here): ``None`` or a list of mappings

        {"constraint_type": "single_column" | "two_column",   # a ConstraintKind value
         "features": [...],                                    # optional, see below
         "learn_distribution_constraint": bool,                # optional
         "learn_range_constraint": bool}                       # optional

    An override applies to ``column_names`` when its "constraint_type" equals
    ``constraint_kind`` (a ``ConstraintKind`` value or member) and its
    "features" match:

    - "features" missing or None: every column (pair) of that kind matches;
      a single text counts as a one-element list;
    - single-column kind: the column's name is an element of "features";
    - two-column kind: an element is either a column name, which matches every
      pair holding that column, or a two-element list of names, which matches
      that pair in either order.

    Names are compared exactly. Each flag starts true; every applicable override
    that holds the flag's key with a false value turns it false (overrides are
    combined with AND, so an override can only bar learning). With no override
    applying (``None`` or an empty list included) the result is ``(True, True)``.

    A "constraint_type" that is no ``ConstraintKind`` value raises ``ValueError``;
    an override that is no mapping, or a ``user_overrides`` that is neither None
    nor a list, raises ``TypeError``.
    """
    kind = constraint_kind if isinstance(constraint_kind, ConstraintKind) else ConstraintKind(constraint_kind)
    if user_overrides is None:
        return True, True
    if not isinstance(user_overrides, list):
        raise TypeError(f"user_overrides must be a list or None, not {type(user_overrides).__name__}")
    names = list(column_names)
    learn_distribution = True
    learn_range = True
    for position, override in enumerate(user_overrides):
        if not isinstance(override, Mapping):
            raise TypeError(f"user override {position} must be a mapping, not {type(override).__name__}")
        try:
            override_kind = ConstraintKind(override.get("constraint_type"))
        except ValueError:
            allowed = [member.value for member in ConstraintKind]
            raise ValueError(
                f"user override {position}: 'constraint_type' must be one of {allowed}, "
                f"not {override.get('constraint_type')!r}"
            ) from None
        if override_kind is not kind or not _features_match(override.get("features"), names, kind):
            continue
        if "learn_distribution_constraint" in override and not override["learn_distribution_constraint"]:
            learn_distribution = False
        if "learn_range_constraint" in override and not override["learn_range_constraint"]:
            learn_range = False
    return learn_distribution, learn_range


# ---------------------------------------------------------------------------
# Outliers and distributions
# ---------------------------------------------------------------------------

def remove_outliers(values, percentiles):
    """Return the values that lie inside the Tukey fences of the given quartiles.

    ``percentiles`` is the list of the 25th, 50th and 75th percentiles (as
    ``DataColumn.percentiles`` holds them); its first element is taken as the
    lower quartile Q1 and its last as the upper quartile Q3. The values kept are
    those in [Q1 - 1.5 IQR, Q3 + 1.5 IQR], IQR = Q3 - Q1, both ends included,
    as a pandas series that keeps the input's index labels.

    With no percentiles (None or empty) or an IQR that is not positive (a column
    whose middle half is one value), there is no basis for a fence and the
    values are returned unchanged.

    A frequent value (see ``frequent_values``: at least ``FREQUENT_VALUE_SHARE``
    of the values, e.g. the zeros of a spending column) is part of the
    distribution and kept wherever it lies. The quartiles of a column with
    frequent values describe those values more than the spread of the others
    (a column two thirds 0 has Q1 = median = 0), so the fences of the other
    values are then drawn from their own quartiles (linear interpolation, as
    ``numpy.percentile``) instead of the given ones; when every value is
    frequent, all are kept.
    """
    series = values if isinstance(values, pd.Series) else pd.Series(values)
    if percentiles is None or len(percentiles) == 0:
        return series
    numbers = _as_floats(series)
    frequent = frequent_values(numbers)
    if frequent.size:
        is_frequent = np.isin(numbers, frequent)
        rest = numbers[~is_frequent & ~np.isnan(numbers)]
        if rest.size == 0:
            return series
        percentiles = np.percentile(rest, [25, 75])
    q1 = float(percentiles[0])
    q3 = float(percentiles[-1])
    iqr = q3 - q1
    if not iqr > 0:
        return series
    low = q1 - IQR_FENCE_FACTOR * iqr
    high = q3 + IQR_FENCE_FACTOR * iqr
    keep = (series >= low) & (series <= high)
    return series[keep | is_frequent] if frequent.size else series[keep]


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


def _fit_norm(data, ordered):
    loc = data.mean()
    scale = np.sqrt(((data - loc) ** 2).mean())
    z = (ordered - loc) / scale
    log_likelihood = -data.size * (0.5 * _LOG_2PI + math.log(scale)) - 0.5 * float(z @ z)
    return (loc, scale), log_likelihood, special.ndtr(z)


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


def _fit_laplace(data, ordered):
    middle = ordered.size // 2           # the median, as np.median gives it, from the sort
    loc = ordered[middle] if ordered.size % 2 else (ordered[middle - 1] + ordered[middle]) / 2.0
    scale = np.sum(np.abs(data - loc)) / data.size
    z = (ordered - loc) / scale
    size = np.abs(z)
    log_likelihood = -data.size * math.log(2.0 * scale) - float(size.sum())
    half_tail = 0.5 * np.exp(-size)
    cdf = np.where(z > 0, 1.0 - half_tail, half_tail)
    return (loc, scale), log_likelihood, cdf


def _fit_uniform(data, ordered):
    loc, scale = ordered[0], ordered[-1] - ordered[0]
    cdf = np.clip((ordered - loc) / scale, 0.0, 1.0)
    return (loc, scale), -data.size * math.log(scale), cdf


def _fit_expon(data, ordered):
    loc = ordered[0]
    scale = data.mean() - loc
    z = (ordered - loc) / scale
    return (loc, scale), -data.size * math.log(scale) - float(z.sum()), -np.expm1(-z)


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


_FITS = {
    "norm": _fit_norm,
    "logistic": _fit_logistic,
    "laplace": _fit_laplace,
    "uniform": _fit_uniform,
    "expon": _fit_expon,
    "lognorm": _fit_lognorm,
}


def fit_candidates(data):
    """{name: (parameters, log-likelihood, KS statistic)} of every candidate fitted to ``data``.

    ``data``: finite floats, at least two distinct. A candidate whose fit fails is left out.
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
                out[name] = (tuple(float(p) for p in parameters), float(log_likelihood), _ks_statistic(cdf))
    return out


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

    A candidate fits when its parameters and likelihood are finite and its
    Kolmogorov-Smirnov statistic against the values is at most
    ``MAX_KS_STATISTIC`` (0.25: the fitted and the empirical distribution
    functions nowhere differ by more than 25 points). Among the candidates that
    fit, the best is the one with the smallest Bayesian information criterion,
    k ln(n) - 2 ln(L) (k parameters, n values, L the likelihood of the values):
    the likelihood measures the fit, and the penalty keeps the three-parameter
    log-normal from winning over the normal one on normal data by over-fitting.
    (The KS test screens first because a maximum-likelihood fit can degenerate,
    e.g. a Laplace spike on a value repeated in half the rows, with a huge
    likelihood and a poor fit.) Ties keep the earlier candidate.

    Returns None when fewer than ``MIN_VALUES_TO_FIT`` finite values are given
    (missing and infinite values are set aside first), when all values are
    equal, or when no candidate fits. Above ``MAX_VALUES_TO_FIT`` values, a
    random sample of that size (fixed seed, so the result is repeatable) is
    fitted.

    Frequent values (``frequent_values``; e.g. a quarter of a spending column
    exactly 0) are point masses that no continuous candidate follows: fitted
    with the rest, such a mixture fails the KS screen or smears the fit over
    the gap, and the rest's drift goes unseen. So when the values hold frequent
    ones, the candidates are also fitted to the other values alone (the rest),
    and the fit whose KS statistic is smaller is kept (a tie keeps the fit of
    all values). Whole-number columns whose values are all frequent have no
    rest and are fitted as a whole. The frequent values that lie outside the
    kept fit's central interval (see ``is_distribution_outlier``) are recorded,
    so the check exempts exactly them.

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
    best = _best_fit(data, candidates)
    frequent = frequent_values(data)
    if frequent.size == 0:
        return best
    rest = _best_fit(data[~np.isin(data, frequent)], candidates)
    if rest is not None and (best is None or rest["ks_statistic"] < best["ks_statistic"]):
        best = rest
    if best is not None:
        low, high = _central_interval(best["name"], tuple(best["parameters"]))
        outside = [float(v) for v in frequent if not low <= v <= high]
        if outside:
            best["frequent_values"] = outside
    return best


def _best_fit(data, candidates):
    """The best candidate fitted to finite floats ``data``, or None (the selection above)."""
    if data.size < MIN_VALUES_TO_FIT or data.min() == data.max():
        return None
    if data.size > MAX_VALUES_TO_FIT:
        data = np.random.default_rng(SAMPLE_SEED).choice(data, MAX_VALUES_TO_FIT, replace=False)
    best = None
    for name, (parameters, log_likelihood, statistic) in candidates(data).items():
        if not all(math.isfinite(p) for p in parameters) or parameters[-1] <= 0:
            continue
        if not (math.isfinite(log_likelihood) and statistic <= MAX_KS_STATISTIC):
            continue
        bic = len(parameters) * math.log(data.size) - 2.0 * log_likelihood
        if best is None or bic < best["bic"]:
            best = {
                "name": name,
                "parameters": list(parameters),
                "ks_statistic": statistic,
                "bic": bic,
                "count": int(data.size),
            }
    return best


@lru_cache(maxsize=512)
def _central_interval(name, parameters):
    distribution = getattr(stats, name, None)
    if not isinstance(distribution, stats.rv_continuous):
        raise ValueError(f"Unknown distribution {name!r}: not a scipy.stats continuous distribution.")
    low = float(distribution.ppf(OUTLIER_LOWER_PROBABILITY, *parameters))
    high = float(distribution.ppf(OUTLIER_UPPER_PROBABILITY, *parameters))
    return low, high


def is_distribution_outlier(value, distribution):
    """Tell whether ``value`` is an outlier of a fitted distribution.

    ``distribution`` is what ``get_best_distribution`` returned. No distribution
    (None, or an empty mapping) flags nothing: the result is False. Otherwise the
    value is an outlier when it lies outside the central probability interval
    [``OUTLIER_LOWER_PROBABILITY``, ``OUTLIER_UPPER_PROBABILITY``] = [0.0005,
    0.9995] of the distribution, i.e. below its 0.05 % quantile or above its
    99.95 % quantile (the quantiles themselves are inside), and is not equal to
    one of the distribution's "frequent_values" (a list of numbers, when the
    record holds it: values that a notable share of the training values held).
    Only an exact match is exempt, so a whole-number column keeps flagging
    values between and beyond its frequent ones. A NaN value is not an outlier.
    An unknown distribution name raises ``ValueError``.
    """
    if not distribution:
        return False
    parameters = tuple(float(p) for p in distribution["parameters"])
    low, high = _central_interval(distribution["name"], parameters)
    number = float(value)
    if not (number < low or number > high):
        return False
    return number not in distribution.get("frequent_values", ())


# ---------------------------------------------------------------------------
# Ranges
# ---------------------------------------------------------------------------

def get_numeric_ranges(*, data):
    """Split the values into ranges at large gaps; return a list of range records.

    Each range is ``{"min": ..., "max": ..., "count": ...}`` (the range record
    layout): its smallest and largest value and the number of values (repeats
    included) inside it, in ascending order. Missing values are left out; no
    value gives an empty list.

    Gap rule: sort the distinct values; the gap between two neighbouring distinct
    values separates two ranges when it is larger than both
    ``RANGE_GAP_SPAN_FRACTION`` (10 %) of the whole span (max - min) and
    ``RANGE_GAP_MEDIAN_FACTOR`` (5) times the median gap between distinct values.
    When more than ``MAX_RANGES - 1`` gaps qualify, only the ``MAX_RANGES - 1``
    largest split (the earlier gap wins a tie). Bounds are plain Python numbers,
    whole numbers for a whole-number column.
    """
    series = data if isinstance(data, pd.Series) else pd.Series(data)
    series = series.dropna()
    if series.empty:
        return []
    values = as_numbers(series).to_numpy()
    if values.size >= _DENSE_RANGES_MIN_VALUES and values.dtype.kind in "iuf":
        found = _dense_ranges(values)
        if found is not None:
            return found
    return _sorted_ranges(values)


def _range_records(starts, ends, counts):
    return [{"min": to_primitive(start), "max": to_primitive(end), "count": int(count)}
            for start, end, count in zip(starts, ends, counts)]


def _largest_splits(gaps):
    """Positions (ascending) of the gaps that split, given the gaps above the threshold."""
    if gaps.size > MAX_RANGES - 1:
        return np.sort(np.argsort(-gaps, kind="stable")[: MAX_RANGES - 1])
    return np.arange(gaps.size)


def _sorted_ranges(values):
    ordered = np.sort(values)
    first = np.empty(ordered.size, dtype=bool)  # np.unique without sorting a second time
    first[0] = True
    np.not_equal(ordered[1:], ordered[:-1], out=first[1:])
    distinct = ordered[first]
    starts = [distinct[0]]
    ends = []
    if distinct.size > 1:
        gaps = np.diff(distinct.astype(float))
        span = float(distinct[-1]) - float(distinct[0])
        threshold = max(RANGE_GAP_SPAN_FRACTION * span, RANGE_GAP_MEDIAN_FACTOR * float(np.median(gaps)))
        splits = np.nonzero(gaps > threshold)[0]
        splits = splits[_largest_splits(gaps[splits])]
        for position in splits:
            ends.append(distinct[position])
            starts.append(distinct[position + 1])
    ends.append(distinct[-1])
    counts = [np.searchsorted(ordered, end, side="right") - np.searchsorted(ordered, start, side="left")
              for start, end in zip(starts, ends)]
    return _range_records(starts, ends, counts)


# The same ranges without sorting, for many distinct values. With n distinct values, at least
# half of the n - 1 gaps are as large as the median gap and all add up to the span, so
# median <= 2 span / (n - 1): from 2 x MEDIAN_FACTOR / SPAN_FRACTION + 1 distinct values on,
# the threshold is the span share alone. A gap wider than that share covers three whole bins
# of 4 / SPAN_FRACTION equal bins over the span, so the middle one is empty whatever the
# rounding of the bin numbers: each run of empty bins lies inside one gap, whose ends are the
# largest value of the bins below the run and the smallest of the bins above it.
_DENSE_RANGES_MIN_VALUES = 2000
_DENSE_RANGES_SAMPLE = 4 * math.ceil(RANGE_GAP_MEDIAN_FACTOR / RANGE_GAP_SPAN_FRACTION) + 1
_DENSE_RANGES_BINS = math.ceil(4 / RANGE_GAP_SPAN_FRACTION)


def _dense_ranges(values):
    """The ranges of ``_sorted_ranges``, in linear time; None when this way does not apply."""
    sample = values[:: values.size // _DENSE_RANGES_SAMPLE][:_DENSE_RANGES_SAMPLE]
    if np.unique(sample).size <= _DENSE_RANGES_SAMPLE // 2:  # (a twofold margin)
        return None
    low, high = values.min(), values.max()
    span = float(high) - float(low)
    if not math.isfinite(span) or span <= 0:
        return None
    scaled = values.astype(float) - float(low)
    scaled *= _DENSE_RANGES_BINS / span
    bins = scaled.astype(np.intp)
    np.minimum(bins, _DENSE_RANGES_BINS - 1, out=bins)
    per_bin = np.bincount(bins, minlength=_DENSE_RANGES_BINS)
    bin_min = np.full(_DENSE_RANGES_BINS, high)
    bin_max = np.full(_DENSE_RANGES_BINS, low)
    np.minimum.at(bin_min, bins, values)
    np.maximum.at(bin_max, bins, values)
    empty = per_bin == 0
    edges = np.flatnonzero(np.diff(np.concatenate(([0], empty.view(np.int8), [0]))))
    threshold = RANGE_GAP_SPAN_FRACTION * span
    runs, below, above = [], [], []
    for first_bin, end_bin in zip(edges[::2], edges[1::2]):
        # Bins 0 and the last hold the smallest and the largest value: a run has both sides.
        lower, upper = bin_max[first_bin - 1], bin_min[end_bin]
        if float(upper) - float(lower) > threshold:
            runs.append(first_bin)
            below.append(lower)
            above.append(upper)
    keep = _largest_splits(np.array([float(u) - float(b) for b, u in zip(below, above)]))
    bounds = [0] + [runs[k] for k in keep] + [_DENSE_RANGES_BINS]
    counts = [per_bin[a:b].sum() for a, b in zip(bounds[:-1], bounds[1:])]
    starts = [low] + [above[k] for k in keep]
    ends = [below[k] for k in keep] + [high]
    return _range_records(starts, ends, counts)


def is_min_max_outlier(value, *, col_min, col_max):
    """Tell whether ``value`` lies outside [``col_min``, ``col_max``] (both ends inside).

    A bound given as None is open on that side. ``value`` may be one number
    (the result is a bool) or a pandas series / numpy array (the result is an
    element-wise boolean series / array, missing values never outliers).
    """
    low = -math.inf if col_min is None else col_min
    high = math.inf if col_max is None else col_max
    if not isinstance(value, (pd.Series, np.ndarray)):  # the per-row call: nothing more on its way
        return bool(value < low or value > high)
    if isinstance(value, pd.Series) and isinstance(value.dtype, pd.ArrowDtype) and value.dtype.kind in "iuf":
        # Arrow refuses a whole-number bound beyond int64 (OverflowError) where numpy and the
        # nullable dtypes compare it: the same values in pandas' own nullable dtype.
        width = value.dtype.numpy_dtype.itemsize * 8
        value = value.astype({"i": f"Int{width}", "u": f"UInt{width}", "f": "Float64"}[value.dtype.kind])
    return (value < low) | (value > high)
