"""Numeric ranges (host module): a column's values split into ranges at gaps, and the min/max test.

A range check marks what lies outside every learned range, so a split says that the empty stretch
between two ranges is no place for clean values. A column's values split at a gap only where a
smooth distribution of that many values would rarely leave it empty:

- The gap is wider than ``RANGE_GAP_SPAN_FRACTION`` of the span of the finite values, and at most
  ``MAX_RANGES`` ranges result (the widest gaps split).
- Each side of the gap has a local spacing: the distinct values nearest to the gap that together
  hold k rows, and the stretch from the gap's edge to the next distinct value beyond them, divided
  by those rows. Rows, not distinct values, fill the stretch: whole-number ages that hundreds of
  rows take are dense, however few distinct values they are. A side with fewer rows, or with no
  distinct value beyond them, is a tail, not a cluster: that gap is not tested.
- Of the two sides, the sparser one's spacing s is taken: on the way into a thinning tail, the side
  that reaches into the tail measures the gap by its own wide spacings, so heavy tails do not look
  like gaps beside the denser body.
- The empty part of the gap is its width less the wider of the two spacings at its edges (from
  each edge value to the next distinct value away from the gap). Values rounded to a step h leave
  gaps of whole steps, never less than h; and values that come at a few places only (a handful of
  distinct values, each held by many rows) keep spacings of their own, which a gap must exceed.
- Under a smooth distribution the spacing between neighbouring values is exponential around the
  local mean spacing, of which s is an estimate from k rows (a gamma variable), so the empty part
  exceeds r s with chance (1 + r / k)^-k. The gaps tested are those between distinct values with
  k rows on both sides; with D of them, r = k ((D / alpha)^(1/k) - 1) keeps the chance that any of
  them splits a smooth sample at alpha = ``RANGE_GAP_SIGNIFICANCE`` or below. D counts distinct
  gaps, not rows: repeated values give a smooth sample no more gaps to leave.
- k is ``RANGE_GAP_NEIGHBOURS`` rows; a small sample uses a quarter of its values when that is
  fewer (so that two clusters of 30 values still have their k rows), never fewer than
  ``RANGE_GAP_FEWEST_NEIGHBOURS``; a large one the cube root of its number of values when that is
  more. More rows make s steadier, so r falls towards log(D / alpha) as the sample grows, and
  clusters whose facing edges thin out with more data (normal clusters) keep splitting.

Bounds are the values themselves: whole numbers for a column of whole numbers. An object column
whose whole numbers go beyond numpy's integers is ranged as the floats its values round to (a
whole number beyond any float is infinite), as the checks compare numbers, alike on every pandas
version. Infinite values border no gap tested: they join the lowest or the highest range. The
ranges cost one sort of the values and a few passes over them.
"""

import math

import numpy as np
import pandas as pd

from service.core.constraints.payload import training_numbers
from service.core.constraints.record_forms import to_primitive


#: A gap splits two ranges only when it is wider than this share of the span of the finite values.
RANGE_GAP_SPAN_FRACTION = 0.1
#: The rows a gap's side must hold, over which its local spacing is taken (a small sample: a
#: quarter of its values if fewer; a large one: the cube root of its values if more).
RANGE_GAP_NEIGHBOURS = 20
#: ... and never fewer than this many.
RANGE_GAP_FEWEST_NEIGHBOURS = 5
#: At most this chance that a smooth sample splits at any of its gaps.
RANGE_GAP_SIGNIFICANCE = 0.01
#: At most this many ranges: only the widest gaps split.
MAX_RANGES = 10


def get_numeric_ranges(*, data):
    """Split the values into ranges at gaps; return a list of range records.

    ``data`` is a pandas series or anything ``pandas.Series`` takes, of numbers, flags or texts
    of numbers. Each range is ``{"min": ..., "max": ..., "count": ...}``: its smallest and
    largest value and the number of values (repeats included) inside it, in ascending order.
    Missing values are left out; no value gives an empty list. Bounds are plain Python numbers:
    whole numbers for a column of whole numbers, floats otherwise (0.0, never -0.0). A value that
    is no number raises ``ValueError`` or ``TypeError``.
    """
    values = training_numbers(data if isinstance(data, pd.Series) else pd.Series(data))
    return _sorted_ranges(values) if values.size else []


def _range_records(starts, ends, counts):
    return [{"min": to_primitive(start), "max": to_primitive(end), "count": int(count)}
            for start, end, count in zip(starts, ends, counts)]


def _neighbours(size):
    """k of the gap rule for ``size`` finite values."""
    return max(RANGE_GAP_FEWEST_NEIGHBOURS, min(RANGE_GAP_NEIGHBOURS, size // 4), round(size ** (1.0 / 3.0)))


def _sorted_ranges(values):
    """The ranges of ``values`` (a numpy array of numbers, no NaN, at least one) as range records."""
    ordered = np.sort(values)
    split = _split_rows(ordered)
    lows = [0] + [row + 1 for row in split]
    highs = split + [ordered.size - 1]
    return _range_records(ordered[lows], ordered[highs], np.subtract(highs, lows) + 1)


def _split_rows(ordered):
    """Rows j (ascending) of the sorted values ``ordered`` after which a range ends: the gaps
    between ``ordered[j]`` and ``ordered[j + 1]`` that split."""
    first, last = 0, ordered.size - 1  # the finite values
    if ordered.dtype.kind == "f":
        first, last = int(np.searchsorted(ordered, -np.inf, "right")), int(np.searchsorted(ordered, np.inf)) - 1
    if last - first < 3 or ordered[first] == ordered[last]:
        return []
    # Scaled by a power of two (exact), so that no difference overflows and subnormal ones keep
    # their digits.
    exponent = math.frexp(max(abs(float(ordered[first])), abs(float(ordered[last]))))[1]

    def at(row):
        return math.ldexp(float(ordered[row]), -exponent)

    span = at(last) - at(first)
    # A gap wider than a tenth of the span holds a point of any grid of 20 steps over the span,
    # and so is found by looking that point up (either side: rounding may put it on a value).
    if ordered.dtype.kind in "iu":
        low, whole = int(ordered[first]), int(ordered[last]) - int(ordered[first])
        grid = np.array([low + q * whole // 20 for q in range(1, 20)], dtype=ordered.dtype)
    else:
        share = np.arange(1, 20, dtype=ordered.dtype) / 20
        grid = ordered[first] * (1 - share) + ordered[last] * share  # between the ends: no overflow
    found = np.union1d(np.searchsorted(ordered, grid, "left"), np.searchsorted(ordered, grid, "right"))
    wide = [int(row) - 1 for row in found
            if first < row <= last and (at(row) - at(row - 1)) > RANGE_GAP_SPAN_FRACTION * span]
    if not wide:
        return []
    k = _neighbours(last - first + 1)
    # The gaps tested: k rows on each side, besides the rows of the side's farthest value.
    lowest = int(np.searchsorted(ordered, ordered[first], "right")) + k - 1
    highest = int(np.searchsorted(ordered, ordered[last], "left")) - k - 1
    wide = [row for row in wide if lowest <= row <= highest]
    if not wide:
        return []
    tested = int(np.count_nonzero(ordered[lowest + 1:highest + 2] != ordered[lowest:highest + 1]))
    ratio = k * ((tested / RANGE_GAP_SIGNIFICANCE) ** (1.0 / k) - 1.0)
    credible, widths = [], []
    for row in wide:
        lower, upper = at(row), at(row + 1)
        # Each side: the distinct values nearest to the gap that hold k rows, and the stretch
        # from the gap's edge to the next value beyond them.
        inner = int(np.searchsorted(ordered, ordered[row - k + 1], "left"))
        outer = int(np.searchsorted(ordered, ordered[row + k], "right"))
        spacing = max((lower - at(inner - 1)) / (row + 1 - inner), (at(outer) - upper) / (outer - row - 1))
        step = max(lower - at(int(np.searchsorted(ordered, ordered[row], "left")) - 1),
                   at(int(np.searchsorted(ordered, ordered[row + 1], "right"))) - upper)
        if upper - lower - step > ratio * spacing:
            credible.append(row)
            widths.append(upper - lower)
    if len(credible) > MAX_RANGES - 1:
        widest = np.sort(np.argsort(-np.asarray(widths), kind="stable")[: MAX_RANGES - 1])
        credible = [credible[i] for i in widest]
    return credible


def min_max_bounds(col_min, col_max):
    """Return ``(low, high)``: the bounds that ``is_min_max_outlier`` compares a number with, each as
    it compares it: None as an infinity (open), a whole number as the float it rounds to (beyond
    any float, an infinity of its sign), any other value as it is. A check asks it once per range
    and, where both are floats, compares each number's float with them without a call per row.
    """
    # Asked once per row by a host's own per-row test: floats, the common case, go straight on.
    low = -math.inf if col_min is None else col_min if type(col_min) is float else _as_float(col_min)
    high = math.inf if col_max is None else col_max if type(col_max) is float else _as_float(col_max)
    return low, high


def is_min_max_outlier(value, *, col_min, col_max):
    """Tell whether ``value`` lies outside [``col_min``, ``col_max``] (both ends inside).

    A bound given as None is open on that side. ``value`` may be one number
    (the result is a bool) or a pandas series / numpy array (the result is an
    element-wise boolean series / array, missing values never outliers).
    Numbers are compared as the floats they round to (a whole number beyond any
    float as an infinity of its sign): a range learned from values rounded to
    floats holds those values, whatever type they come in.
    """
    low, high = min_max_bounds(col_min, col_max)
    if not isinstance(value, (pd.Series, np.ndarray)):
        number = value if type(value) is float else _as_float(value)
        return bool(number < low or number > high)
    if value.dtype.kind in "iu":
        if isinstance(value, pd.Series) and not isinstance(value.dtype, np.dtype):
            value = value.astype("Float64")  # nullable and Arrow whole numbers, missing values kept
        else:
            value = value.astype(float)
    outside = (value < low) | (value > high)
    if isinstance(outside, pd.Series) and not isinstance(outside.dtype, np.dtype):
        outside = outside.fillna(False).astype(bool)    # nullable and Arrow flags: a missing value is none
    return outside


def _as_float(number):
    """A whole number as the float it rounds to (beyond any float, an infinity of its sign); any
    other value as it is."""
    if isinstance(number, (bool, np.bool_)) or not isinstance(number, (int, np.integer)):
        return number
    # The whole number itself: a subclass's own conversions are not asked.
    whole = int.__index__(number) if isinstance(number, int) else int(number)
    try:
        return float(whole)
    except OverflowError:
        return math.inf if whole > 0 else -math.inf
