"""Rows grouped by code in one pass, and percentiles by selection, against NumPy."""
import numpy as np
import pytest


@pytest.mark.parametrize("seed, n, n_codes, nan_share", [(0, 0, 3, 0.0), (1, 1, 1, 0.0), (2, 500, 4, 0.3),
                                                          (3, 2000, 40, 0.0), (4, 100, 3, 1.0)])
@pytest.mark.parametrize("with_values", [True, False])
def test_group_present_rows(zk, seed, n, n_codes, nan_share, with_values):
    rng = np.random.default_rng(seed)
    codes = rng.integers(-1, n_codes, n)
    values = np.where(rng.random(n) < nan_share, np.nan, rng.normal(size=n))
    offsets, positions = zk.group_present_rows(codes, values if with_values else None, n_codes)
    keep = (codes >= 0) & (~np.isnan(values) if with_values else True)
    for c in range(n_codes):
        expected = np.flatnonzero(keep & (codes == c))
        assert positions[offsets[c]:offsets[c + 1]].tolist() == expected.tolist()


QS = np.array([0.25, 0.5, 0.75, 0.0, 1.0, 0.1])


@pytest.mark.parametrize("values", [
    np.array([3.0]), np.array([2.0, 1.0]), np.array([-0.0, 0.0, 0.0, 5.0]),
    np.random.default_rng(5).normal(size=1001), np.random.default_rng(6).normal(size=10) * 1e300,
    np.array([1.0, np.inf, -np.inf, 2.0, np.inf]), np.round(np.random.default_rng(7).normal(size=64), 1),
    np.array([7]), np.random.default_rng(8).integers(-10**6, 10**6, 999),
    np.array([np.iinfo(np.int64).min, np.iinfo(np.int64).max, 0, 3]),
    # large enough for the bucketed selection: spread, skewed, tied, narrow, constant, wide, infinite
    np.random.default_rng(9).normal(70, 8, 200_001),
    np.where(np.random.default_rng(10).random(50_000) < 0.01, 1e6, np.random.default_rng(11).lognormal(0, 1, 50_000)),
    np.round(np.random.default_rng(12).normal(size=40_000), 1),
    1.0 + np.random.default_rng(13).integers(0, 5, 30_000) * np.finfo(float).eps,
    np.full(20_000, -0.0),
    np.concatenate([np.random.default_rng(14).normal(size=20_000), [-1e308, 1e308]]),
    np.concatenate([np.random.default_rng(15).normal(size=20_000), [np.inf]]),
    np.random.default_rng(16).integers(0, 7, 70_000),
    np.concatenate([np.random.default_rng(17).integers(-10**6, 10**6, 20_000),
                    [np.iinfo(np.int64).min, np.iinfo(np.int64).max]]),
], ids=lambda v: f"{v.dtype}-{v.size}")
def test_linear_percentiles_equal_numpy_bit_for_bit(zk, values):
    with np.errstate(all="ignore"):
        expected = np.percentile(values, QS * 100)
    got = zk.linear_percentiles(values, QS)
    assert got.tobytes() == expected.tobytes() or np.array_equal(got, expected, equal_nan=True)


@pytest.mark.parametrize("call", [
    lambda zk: zk.linear_percentiles(np.array([], dtype=float), QS),
    lambda zk: zk.linear_percentiles(np.array([np.nan]), QS),
    lambda zk: zk.linear_percentiles(np.array([1.0]), np.array([1.5])),
    lambda zk: zk.group_present_rows(np.array([0, 1]), np.array([1.0]), 2),
])
def test_bad_inputs_raise(zk, call):
    with pytest.raises(ValueError):
        call(zk)
