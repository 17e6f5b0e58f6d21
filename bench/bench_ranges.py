"""A column's ranges (the host's `get_numeric_ranges`) beside one `numpy.sort` of the same values.

The ranges cost about one sort whatever the clusters: the table's ratio is the sort's time over
the ranges' time (0.33x or more: within three sorts). Before any time is reported, each result is
checked against the sorted values: the ranges hold all of them, end at the smallest and the
largest, and are as many as the clusters.
"""
import numpy as np
import pandas as pd

from harness import Case

from service.core.constraints.util import get_numeric_ranges

SIZES = (10**5, 10**6)


def _columns(rng, n):
    return {
        "ages 18-30, 60-70": (np.concatenate([rng.integers(18, 31, n // 2),
                                                          rng.integers(60, 71, n - n // 2)]), 2),
        "whole, 5 clusters": (np.concatenate([rng.integers(k * 1000, k * 1000 + 300, n // 5)
                                                               for k in range(5)]), 5),
        "whole, 2 wide clusters": (np.concatenate([rng.integers(0, 10**6, n // 2),
                                                            rng.integers(5 * 10**6, 6 * 10**6, n - n // 2)]), 2),
        "normal, 12 sd apart": (np.concatenate([rng.normal(0, 1, n // 2), rng.normal(12, 1, n - n // 2)]), 2),
        "log-normal": (rng.lognormal(0.0, 2.0, n), 1),
    }


def _agrees(clusters):
    def same(ranges, ordered):
        return (len(ranges) == clusters and sum(r["count"] for r in ranges) == ordered.size
                and ranges[0]["min"] == ordered[0] and ranges[-1]["max"] == ordered[-1])
    return same


def cases():
    rng = np.random.default_rng(0)
    for n in SIZES:
        for label, (values, clusters) in _columns(rng, n).items():
            column = pd.Series(values)
            yield Case("ranges vs one np.sort", f"{label}, 10**{len(str(n)) - 1}",
                       native=lambda column=column: get_numeric_ranges(data=column),
                       pandas=lambda values=values: np.sort(values),
                       same=_agrees(clusters), repeat=5, note="ratio: sort time / ranges time")
