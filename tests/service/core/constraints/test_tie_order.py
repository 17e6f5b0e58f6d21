"""Values of equal count in the order pandas 2's `value_counts` gives them, held alike by the
library's glue (the indirect bias's value shares, pooled per-category keys) and by the host layer
(the column statistics), both through the host's one rule.

One table of columns runs through both (the glue's through the test-only binding module), and on
the pinned stack against pandas 2 itself, so that neither can drift from it.
"""
import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from service.core.constraints.column import DataColumn
from service.core.constraints.constants import ColumnType

# 60 values over 14, most counts shared by several values.
TIED = np.random.default_rng(7).integers(0, 14, 60)
TEXTS = [f"v{v}" for v in TIED]

# How pandas 2 orders equal counts: numpy's quicksort, which is not stable (numpy-backed and masked
# columns), or Arrow's stable sort, which keeps the order of first appearance (Arrow-backed ones).
QUICKSORT, FIRST_APPEARANCE = "quicksort", "first appearance"

COLUMNS = {
    "int64": (lambda: pd.Series(TIED), QUICKSORT),
    "float64 with NaN": (lambda: pd.Series(TIED / 4).where(TIED != 3), QUICKSORT),
    "object texts": (lambda: pd.Series(TEXTS, dtype=object), QUICKSORT),
    # pandas 3's default text dtype (`str`) stands for pandas 2's objects.
    "texts": (lambda: pd.Series(TEXTS), QUICKSORT),
    "str": (lambda: pd.Series(TEXTS, dtype=pd.StringDtype("pyarrow", na_value=np.nan)), QUICKSORT),
    "object numbers": (lambda: pd.Series([int(v) if v % 2 else float(v) + 0.5 for v in TIED], dtype=object),
                       QUICKSORT),
    "category": (lambda: pd.Series(TIED).astype("category"), QUICKSORT),
    "category of Arrow texts": (lambda: pd.Series(pd.Categorical(pd.array(TEXTS, dtype="string[pyarrow]"))),
                                QUICKSORT),
    "Int64": (lambda: pd.Series(TIED, dtype="Int64"), QUICKSORT),
    "Float64": (lambda: pd.Series(TIED / 4, dtype="Float64"), QUICKSORT),
    "string[python]": (lambda: pd.Series(TEXTS, dtype="string[python]"), QUICKSORT),
    "datetime64": (lambda: pd.Series(pd.to_datetime(TIED, unit="D")), QUICKSORT),
    "int64[pyarrow]": (lambda: pd.Series(TIED, dtype="int64[pyarrow]"), FIRST_APPEARANCE),
    "double[pyarrow]": (lambda: pd.Series(TIED / 4, dtype="double[pyarrow]"), FIRST_APPEARANCE),
    "string[pyarrow]": (lambda: pd.Series(TEXTS, dtype="string[pyarrow]"), FIRST_APPEARANCE),
    "large_string[pyarrow]": (lambda: pd.Series(TEXTS, dtype=pd.ArrowDtype(pa.large_string())), FIRST_APPEARANCE),
    "dictionary[pyarrow]": (lambda: pd.Series(TEXTS, dtype=pd.ArrowDtype(pa.dictionary(pa.int32(), pa.string()))),
                            FIRST_APPEARANCE),
}


def pandas2_order(series, ties):
    """The values of `series` as pandas 2's `value_counts()` orders them: the counts in order of
    first appearance (of the categories, for a category column), most frequent first."""
    counts = series.value_counts(sort=False)
    values = counts.to_numpy(dtype=np.int64)
    if ties == FIRST_APPEARANCE:
        order = np.argsort(-values, kind="stable")
    else:  # pandas 2's descending quicksort: the reversed counts sorted ascending, then reversed
        order = (values.size - 1 - np.argsort(values[::-1], kind="quicksort"))[::-1]
    return pairs(counts.iloc[order])


def pairs(counts):
    return [(value, int(count)) for value, count in counts.items()]


def host_order(series):
    column = DataColumn("c", ColumnType.CATEGORICAL)
    column.compute_stats(pd.DataFrame({"c": series}))
    return pairs(column.value_counts)


# The glue's side is reached through the test-only module, which an installed wheel lacks.
IMPLEMENTATIONS = [pytest.param("glue", marks=pytest.mark.kernels), "host"]


@pytest.fixture(params=IMPLEMENTATIONS)
def order_of(request):
    if request.param == "host":
        return host_order
    zb = request.getfixturevalue("zb")
    return lambda series: pairs(zb.value_counts_in_pandas2_order(series))


@pytest.mark.skipif(not pd.__version__.startswith("2."), reason="pandas 2 itself is on the pinned stack")
@pytest.mark.parametrize("column", list(COLUMNS))
def test_the_table_is_pandas2s_own_order(column):
    make, ties = COLUMNS[column]
    series = make()
    assert pandas2_order(series, ties) == pairs(series.value_counts())


@pytest.mark.parametrize("column", list(COLUMNS))
def test_equal_counts_come_in_pandas2s_order(order_of, column):
    make, ties = COLUMNS[column]
    series = make()
    assert order_of(series) == pandas2_order(series, ties)
