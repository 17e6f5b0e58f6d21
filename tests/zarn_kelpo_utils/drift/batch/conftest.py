"""Fixtures shared by the batch drift tests."""
import pandas as pd
import pytest

from zarn_kelpo_utils.drift.batch.util.constraint_utils import get_tail_thresholds


def _fill_column_summary(spark_df, column, tail_discard_threshold=0.01):
    """Fill ``column.summary`` and ``column.approx_count_distinct`` as a training driver does.

    One Spark aggregation gives the count, extremes, mean, standard deviation, the quartiles and
    the two tail percentiles under the labels of ``get_tail_thresholds``; "bin_width" and "bins"
    follow the Freedman-Diaconis rule (2 * IQR / n^(1/3), and the span divided by that width).
    Returns the summary, a float pandas Series.
    """
    from pyspark.sql import functions as F

    lower, upper = get_tail_thresholds(tail_discard_threshold)
    share = float(tail_discard_threshold)
    c = F.col(column.name)
    row = spark_df.agg(
        F.count(c), F.min(c), F.max(c), F.mean(c), F.stddev(c),
        F.percentile_approx(c, [0.25, 0.5, 0.75, share, 1.0 - share]),
        F.approx_count_distinct(c),
    ).first()
    count, minimum, maximum, mean, std, quantiles, distinct = row
    q25, q50, q75, low, high = quantiles or [None] * 5
    values = {"count": count, "min": minimum, "max": maximum, "mean": mean, "stddev": std,
              "25%": q25, "50%": q50, "75%": q75, lower: low, upper: high}
    iqr = (q75 - q25) if count else 0
    width = 2.0 * iqr / count ** (1.0 / 3.0) if iqr else 0.0
    values["bin_width"] = width
    values["bins"] = (maximum - minimum) / width if width else 0.0
    summary = pd.Series({k: (float("nan") if v is None else float(v)) for k, v in values.items()})
    column.summary = summary
    column.approx_count_distinct = int(distinct)
    return summary


@pytest.fixture
def fill_column_summary():
    """The driver's summary step: ``fill_column_summary(spark_df, column, tail_discard_threshold=0.01)``."""
    return _fill_column_summary
