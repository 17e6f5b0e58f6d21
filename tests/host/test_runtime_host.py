import numpy as np
import pandas as pd
import pytest

from service.runtime.indirect_bias.utils import indirect_bias_constants as constants
from service.runtime.utils.general_utils import get_numerical_bins


def test_thresholds_are_numbers():
    assert 0 < constants.CO_RELATED_ATTR_COEFF_THRESHOLD < constants.CUMULATIVE_CO_RELATION_COEFF_THRESHOLD <= 1
    assert 0 < constants.MODEL_ACCURACY_THRESHOLD <= 1


@pytest.mark.parametrize("values", [
    np.random.default_rng(0).integers(0, 500, 300),
    np.random.default_rng(1).normal(0, 10, 300),
    np.array([1.0, 2.0, np.nan, np.inf, 3.0]),
])
def test_bins_cover_every_finite_value(values):
    df = pd.DataFrame({"x": values})
    bins = get_numerical_bins(df, "x")
    finite = df["x"][np.isfinite(df["x"].astype(float))]
    covered = np.zeros(len(finite), bool)
    for low, high in bins:
        assert type(low) in (int, float) and type(high) in (int, float)
        covered |= ((finite >= low) & (finite <= high)).to_numpy()
    assert covered.all() and len(bins) <= 10


@pytest.mark.parametrize("values, expected", [([], []), ([4, 4, 4], [[4, 4]]), ([np.nan], [])])
def test_degenerate_columns(values, expected):
    assert get_numerical_bins(pd.DataFrame({"x": pd.Series(values, dtype=float if values else "int64")}), "x") == expected
