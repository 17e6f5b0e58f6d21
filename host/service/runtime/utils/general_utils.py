"""General helpers of the fairness runtime (host module): numeric binning.

``get_numerical_bins(frame, attribute)`` splits a numeric column into natural-breaks bins with
jenkspy. Choices made here:

- Missing and infinite values are left out before the breaks are computed (jenkspy refuses them).
- The number of classes is ``NUMERICAL_BINS_COUNT`` (10), or the number of distinct remaining
  values when that is smaller; a column with one distinct value gives the one bin [v, v], a column
  with no value gives no bin.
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
    breaks = jenkspy.jenks_breaks(values, n_classes=min(NUMERICAL_BINS_COUNT, int(distinct)))
    return bins_from_breaks(breaks)
