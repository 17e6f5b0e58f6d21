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

# --- distribution fitting --------------------------------------------------
#: Candidate scipy.stats distributions, tried in this order (a tie in the
#: selection measure, the Bayesian information criterion, keeps the earlier one).
CANDIDATE_DISTRIBUTIONS = ("norm", "logistic", "laplace", "uniform", "expon", "lognorm")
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
#: A gap between neighbouring distinct values splits two ranges only when it is larger than this
#: share of the whole span ...
RANGE_GAP_SPAN_FRACTION = 0.1
#: ... and is one that a smooth distribution of that many values would rarely leave: it is
#: measured against the spacing of the RANGE_GAP_NEIGHBOURS distinct values on each side of it
#: (the wider of the two sides), and splits when a gap that large beside such spacings would
#: turn up with at most this chance among all of the sample's gaps.
RANGE_GAP_NEIGHBOURS = 5
RANGE_GAP_SIGNIFICANCE = 0.01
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
    if type(value) not in _PLAIN_TYPES and value is not None:
        value = plain_scalar(value)
        if isinstance(value, decimal.Decimal):
            value = float(value)
    if type(value) is float:
        return value + 0.0  # -0.0 + 0.0 is 0.0
    if isinstance(value, (str, int)) or value is None:
        return value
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


def count_order(counts):
    """Positions of ``counts`` (listed in order of first appearance), most frequent first.

    Equal counts keep the order that pandas 2's ``value_counts`` gives them: its descending
    quicksort over the counts (the reversed counts sorted ascending, then reversed), which is not
    stable. pandas 3 sorts stably, so taking ``value_counts(sort=False)`` and this order gives one
    record on both stacks, equal to the one stored records learned on pandas 2 hold. numpy picks
    its quicksort by the processor's vector units, as it did for pandas 2.
    """
    counts = np.asarray(counts, dtype=np.int64)
    last = counts.size - 1
    return (last - np.argsort(counts[::-1], kind="quicksort"))[::-1]


def as_numbers(series):
    """Return a pandas series of numbers for ``series``: flags become 0/1, texts are parsed.

    Values that are not numbers raise pandas' ``ValueError``/``TypeError``.
    """
    if not pd.api.types.is_numeric_dtype(series.dtype):
        series = pd.to_numeric(series)
    if pd.api.types.is_bool_dtype(series.dtype):
        series = series.astype(int)
    return series


#: What ``pandas.api.types.infer_dtype`` answers for object values among which a text may be.
_MAY_HOLD_TEXTS = frozenset({"string", "mixed", "mixed-integer"})


def payload_numbers(series, constraint):
    """Return the payload column ``series`` as ``constraint``'s check reads numbers from it.

    A column sent as texts (a client that writes "40.5" for 40.5) reads as the numbers its
    texts denote, by Python's own number syntax: a whole number as an int (exact at any size),
    any other as a float ("1e3", " -2.5 ", "inf"). Values that are no texts are kept as they are,
    and a numeric or flag column is returned unchanged. A text that is no number raises
    ``ValueError`` naming the constraint and the column.
    """
    if pd.api.types.is_numeric_dtype(series.dtype):
        return series
    # An object column of no texts (numbers, Decimals, missing values) is told in one pass.
    if series.dtype == object and pd.api.types.infer_dtype(series, skipna=True) not in _MAY_HOLD_TEXTS:
        return series
    values = series.tolist()
    read = None
    for position, value in enumerate(values):
        if isinstance(value, str):
            if read is None:
                read = list(values)
            read[position] = _number_of_text(str.__str__(value), series.name, constraint)
    if read is None:
        return series
    return pd.Series(read, index=series.index, name=series.name, dtype=object)


def _number_of_text(text, column, constraint):
    # The text itself (str.__str__ above): a subclass's own int() or float() is not asked.
    try:
        return int(text)
    except ValueError:
        pass
    try:
        return float(text)
    except ValueError:
        kind = getattr(constraint.name, "value", constraint.name)
        raise ValueError(f"{kind} constraint {constraint.id!r}: the payload column {column!r} holds the text "
                         f"{text!r}, which is no number.") from None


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


#: Families whose fitted support ends at a value of the sample they were fitted to (the uniform
#: at its smallest and largest, the exponential at its smallest): (lower end, upper end).
_SAMPLE_ENDS = {"uniform": (True, True), "expon": (True, False)}


@lru_cache(maxsize=512)
def _central_interval(name, parameters):
    """[low, high]: the central interval of a fitted distribution, a side that its support ends on
    a sample value running to that end."""
    distribution = getattr(stats, name, None)
    if not isinstance(distribution, stats.rv_continuous):
        raise ValueError(f"Unknown distribution {name!r}: not a scipy.stats continuous distribution.")
    low = float(distribution.ppf(OUTLIER_LOWER_PROBABILITY, *parameters))
    high = float(distribution.ppf(OUTLIER_UPPER_PROBABILITY, *parameters))
    lower_end, upper_end = _SAMPLE_ENDS.get(name, (False, False))
    if lower_end or upper_end:
        support = distribution.support(*parameters)
        low = float(support[0]) if lower_end else low
        high = float(support[1]) if upper_end else high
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

    A side where the fitted support ends at a value of the sample it was fitted
    to runs to that end instead of the quantile: both ends of a uniform (its
    location and location + scale, the smallest and the largest value fitted)
    and the lower end of an exponential (its location, the smallest value). The
    quantile lies just inside such an end, so every training row holding the
    value at the end would be marked.
    """
    if not distribution:
        return False
    parameters = tuple(float(p) for p in distribution["parameters"])
    low, high = _central_interval(distribution["name"], parameters)
    number = float(value)
    if not (number < low or number > high):
        return False
    return number not in distribution.get("frequent_values", ())


def distribution_parameter_count(name):
    """Return how many parameters a fitted distribution of the family ``name`` holds, or None.

    The families are those ``is_distribution_outlier`` evaluates: the continuous distributions
    of scipy.stats, by their scipy name. A family takes its shape parameters, then location and
    scale (the last, which must be positive). None for a name that is no such family (a name
    that is no text included), so a stored record is judged by what the outlier test can read.
    """
    family = getattr(stats, name, None) if isinstance(name, str) else None
    if not isinstance(family, stats.rv_continuous):
        return None
    return family.numargs + 2


def distribution_takes(name, parameters):
    """Tell whether the family ``name`` (one ``distribution_parameter_count`` knows) evaluates
    ``parameters``: finite floats, as many as it takes, the scale above 0.

    The outlier test's central interval must be one of numbers: shapes outside a family's domain
    (a log-normal's shape at or below 0) give none, and the test would mark nothing.
    """
    low, high = _central_interval(name, tuple(float(p) for p in parameters))
    return not (math.isnan(low) or math.isnan(high))


# ---------------------------------------------------------------------------
# Ranges
# ---------------------------------------------------------------------------

def get_numeric_ranges(*, data):
    """Split the values into ranges at gaps; return a list of range records.

    Each range is ``{"min": ..., "max": ..., "count": ...}`` (the range record
    layout): its smallest and largest value and the number of values (repeats
    included) inside it, in ascending order. Missing values are left out; no
    value gives an empty list.

    Gap rule: sort the distinct values; the gap g between two neighbouring
    distinct values separates two ranges when

    - it is larger than ``RANGE_GAP_SPAN_FRACTION`` (10 %) of the whole span
      (max - min), and
    - a smooth distribution of that many values would rarely leave it: with
      m = ``RANGE_GAP_NEIGHBOURS`` (5), s is the mean spacing of the m + 1
      distinct values that end at the gap on the side where they spread wider
      (so a tail, thinning out, is measured by its own sparse spacings), and g
      is larger than r(n) x s, where n is the number of values, repeats
      included. Under a smooth distribution a spacing is exponential around the
      local mean, of which s is an estimate from m spacings, so a gap exceeds
      r x s with chance (1 + r / m)^-m; r(n) = m ((n / alpha)^(1/m) - 1) makes
      that chance, over the n gaps, at most alpha = ``RANGE_GAP_SIGNIFICANCE``
      (1 %). r grows with n (about 16 at 12 values, 31 at 200, 100 at 100,000).

    A gap with fewer than m + 1 distinct values on a side never splits: a few
    values apart are a tail, not a cluster. When more than ``MAX_RANGES - 1``
    gaps qualify, only the ``MAX_RANGES - 1`` largest split (the earlier gap
    wins a tie). Bounds are plain Python numbers, whole numbers for a
    whole-number column.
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


def _credible_gap_ratio(size):
    """r(n) of the gap rule: a gap splits when larger than this many local mean spacings."""
    m = RANGE_GAP_NEIGHBOURS
    return m * ((size / RANGE_GAP_SIGNIFICANCE) ** (1.0 / m) - 1.0)


def _splits(lower, upper, below, above, size):
    """Positions (ascending) of the gaps that split, of candidate gaps (each larger than the span
    share) from ``lower`` to ``upper``; ``below`` and ``above`` are the distinct values m places
    beyond each end (NaN where a side holds fewer)."""
    lower, upper = np.asarray(lower, dtype=float), np.asarray(upper, dtype=float)
    below, above = np.asarray(below, dtype=float), np.asarray(above, dtype=float)
    spread = np.maximum(lower - below, above - upper) / RANGE_GAP_NEIGHBOURS
    gaps = upper - lower
    credible = np.flatnonzero(gaps > _credible_gap_ratio(size) * spread)    # NaN: never
    gaps = gaps[credible]
    if gaps.size > MAX_RANGES - 1:
        return credible[np.sort(np.argsort(-gaps, kind="stable")[: MAX_RANGES - 1])]
    return credible


def _sorted_ranges(values):
    ordered = np.sort(values)
    first = np.empty(ordered.size, dtype=bool)  # np.unique without sorting a second time
    first[0] = True
    np.not_equal(ordered[1:], ordered[:-1], out=first[1:])
    distinct = ordered[first]
    starts = [distinct[0]]
    ends = []
    m = RANGE_GAP_NEIGHBOURS
    if distinct.size > 2 * m + 1:
        floats = distinct.astype(float)
        span = float(distinct[-1]) - float(distinct[0])
        # Candidates: gaps with m + 1 distinct values on each side.
        positions = np.arange(m, distinct.size - m - 1)
        wide = positions[floats[positions + 1] - floats[positions] > RANGE_GAP_SPAN_FRACTION * span]
        split = wide[_splits(floats[wide], floats[wide + 1], floats[wide - m], floats[wide + 1 + m], ordered.size)]
        for position in split:
            ends.append(distinct[position])
            starts.append(distinct[position + 1])
    ends.append(distinct[-1])
    counts = [np.searchsorted(ordered, end, side="right") - np.searchsorted(ordered, start, side="left")
              for start, end in zip(starts, ends)]
    return _range_records(starts, ends, counts)


# The same ranges without sorting, for many values. A gap wider than the span share covers three
# whole bins of 4 / SPAN_FRACTION equal bins over the span, so the middle one is empty whatever
# the rounding of the bin numbers: each run of empty bins lies inside one gap, whose ends are the
# largest value of the bins below the run and the smallest of the bins above it. The m-th distinct
# value beyond each end is found in the nearest bins on that side.
_DENSE_RANGES_MIN_VALUES = 2000
_DENSE_RANGES_BINS = math.ceil(4 / RANGE_GAP_SPAN_FRACTION)


def _distinct_beyond(values, bins, per_bin, start, step):
    """The (m + 1)-th distinct value counted from the end of bin ``start`` nearest to the gap,
    walking bins by ``step`` (-1: downwards), or NaN when there are not that many."""
    found = np.empty(0, dtype=values.dtype)
    need = RANGE_GAP_NEIGHBOURS + 1
    b = start
    while 0 <= b < _DENSE_RANGES_BINS:
        if per_bin[b]:
            found = np.union1d(found, values[bins == b])
            if found.size >= need:
                return found[-need] if step < 0 else found[need - 1]
        b += step
    return math.nan


def _dense_ranges(values):
    """The ranges of ``_sorted_ranges``, in linear time; None when this way does not apply."""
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
    runs, below, above, lower_ends, upper_ends = [], [], [], [], []
    for first_bin, end_bin in zip(edges[::2], edges[1::2]):
        # Bins 0 and the last hold the smallest and the largest value: a run has both sides.
        lower, upper = bin_max[first_bin - 1], bin_min[end_bin]
        if float(upper) - float(lower) > threshold:
            runs.append(first_bin)
            lower_ends.append(lower)
            upper_ends.append(upper)
            below.append(_distinct_beyond(values, bins, per_bin, first_bin - 1, -1))
            above.append(_distinct_beyond(values, bins, per_bin, end_bin, 1))
    keep = _splits(lower_ends, upper_ends, below, above, values.size) if runs else []
    bounds = [0] + [runs[k] for k in keep] + [_DENSE_RANGES_BINS]
    counts = [per_bin[a:b].sum() for a, b in zip(bounds[:-1], bounds[1:])]
    starts = [low] + [upper_ends[k] for k in keep]
    ends = [lower_ends[k] for k in keep] + [high]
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
