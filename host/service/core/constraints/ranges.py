"""Numeric ranges (host module): a column's values split into ranges at gaps, and the min/max test.
"""

import math

import numpy as np
import pandas as pd

from service.core.constraints.payload import as_numbers
from service.core.constraints.record_forms import to_primitive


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
