"""General helpers of the fairness runtime (host module): numeric binning.

``get_numerical_bins(frame, attribute)`` splits a numeric column into natural-breaks bins with
jenkspy. Choices made here:

- Missing and infinite values are left out before the breaks are computed (jenkspy refuses them).
- The number of classes is ``NUMERICAL_BINS_COUNT`` (10), or the number of distinct remaining
  values when that is smaller; a column with one distinct value gives the one bin [v, v], a column
  with no value gives no bin.
- Columns of huge decimals (beyond about 1e134) are scaled down by a power of two before jenkspy,
  whose sums of squares would otherwise overflow, and the breaks are scaled back: the scaling is
  exact, so the breaks are those of the values themselves. A column whose smallest values would
  lose digits in that scaling raises ValueError.
- Bins lose no values: the first bin starts at the first break (the column's smallest value);
  every later bin starts at the break that closes the previous bin plus 1 when the breaks are
  whole numbers, and at that break itself when they are decimals. Each bin is an inclusive
  [low, high] list of plain Python numbers, in ascending order.
"""

import jenkspy
import numpy as np
import pandas as pd

NUMERICAL_BINS_COUNT = 10


def _plain(value):
    return value.item() if isinstance(value, np.generic) else value


def bins_from_breaks(breaks):
    """[[b0, b1], [b1 (+1 for whole numbers), b2], ...] from ascending breaks."""
    bins = []
    for i in range(len(breaks) - 1):
        low = breaks[i]
        if i > 0 and isinstance(low, (int, np.integer)) and not isinstance(low, (bool, np.bool_)):
            low = low + 1
        bins.append([_plain(low), _plain(breaks[i + 1])])
    return bins


# jenkspy sums the squares of the values in doubles; a value's exponent at most this keeps the sums
# of up to 2^32 squares, times the number of classes, finite.
_LARGEST_EXPONENT = 448


def natural_breaks(values, n_classes):
    """jenkspy's breaks of ``values`` (finite numbers), also for decimals too large to square.

    Scaling every value by one power of two scales each of jenkspy's sums, squares and quotients
    exactly, so it picks the same classes and its breaks, which are values of the column, scale
    back exactly."""
    if values.dtype.kind != "f" or len(values) == 0:
        return jenkspy.jenks_breaks(values, n_classes=n_classes)
    shift = int(np.frexp(np.max(np.abs(values.to_numpy())))[1]) - _LARGEST_EXPONENT
    if shift <= 0:
        return jenkspy.jenks_breaks(values, n_classes=n_classes)
    scaled = np.ldexp(values, -shift)
    if not (np.ldexp(scaled, shift) == values).all():
        raise ValueError("The values span too wide a range for natural breaks.")
    return [np.ldexp(b, shift) for b in jenkspy.jenks_breaks(scaled, n_classes=n_classes)]


def get_numerical_bins(frame, attribute):
    """Natural-breaks bins [[low, high], ...] of the numeric column ``attribute`` of ``frame``."""
    column = pd.Series(frame[attribute])
    values = column[np.isfinite(column.astype("float64"))]
    distinct = values.nunique()
    if distinct == 0:
        return []
    if distinct == 1:
        v = _plain(values.iloc[0])
        return [[v, v]]
    breaks = natural_breaks(values, min(NUMERICAL_BINS_COUNT, int(distinct)))
    return bins_from_breaks(breaks)
