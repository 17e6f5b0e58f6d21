import numpy as np
import pandas as pd
import pytest

from service.runtime.indirect_bias.utils import indirect_bias_constants as constants
from service.runtime.utils.general_utils import bins_from_breaks, get_numerical_bins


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


# Values whose squares overflow a double: jenkspy alone reads garbage (or crashes) on them.
HUGE = np.array([1e300, -1e300, 5e299, 2e299, 0.0, 3e299, 1.0, -7e299, 9e299, 4e299, 6e299, 1.5, -2.5])


@pytest.mark.parametrize("shift", [600, 800, 1000])
def test_huge_decimals_give_the_breaks_of_the_scaled_down_values(shift):
    import jenkspy
    small = np.random.default_rng(shift).normal(0, 1, 40)
    expected = bins_from_breaks([np.ldexp(b, shift) for b in jenkspy.jenks_breaks(small, n_classes=10)])
    assert get_numerical_bins(pd.DataFrame({"x": np.ldexp(small, shift)}), "x") == expected


def test_huge_decimals_with_non_finite_values():
    bins = get_numerical_bins(pd.DataFrame({"x": np.append(HUGE, [np.nan, np.inf, -np.inf])}), "x")
    assert bins[0][0] == -1e300 and bins[-1][1] == 1e300 and len(bins) == 10
    assert all(low <= high for low, high in bins)


def test_decimals_too_far_apart_to_scale_raise():
    with pytest.raises(ValueError, match="too wide a range"):
        get_numerical_bins(pd.DataFrame({"x": [1e300, 3e-300, 2.0, 5.0]}), "x")
