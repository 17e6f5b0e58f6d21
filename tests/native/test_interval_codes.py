"""interval_codes: segment and offset codes against numpy's own comparisons, and the sums of
runs of codes against masks."""
import numpy as np
import pytest

BIG = 2**53


def reference_codes(values, ends):
    """Code 2j + 1 on ends[j], 2j between ends[j-1] and ends[j], -1 for NaN, by numpy compares."""
    values = np.asarray(values)
    below = (values[:, None] >= ends[None, :]).sum(axis=1) if len(ends) else np.zeros(len(values), np.int64)
    on = np.zeros(len(values), bool)
    if len(ends):
        on = (values[:, None] == ends[None, :]).any(axis=1)
    codes = np.where(on, 2 * below - 1, 2 * below)
    if values.dtype.kind == "f":
        codes = np.where(np.isnan(values), -1, codes)
    return codes


@pytest.mark.parametrize("seed", range(4))
def test_segment_codes_f64(zk, seed):
    rng = np.random.default_rng(seed)
    n = [0, 10, 20000, 50000][seed]  # the larger ones take the bucketed road
    ends = np.unique(np.concatenate([rng.normal(0, 5, 12).round(1), [-0.0, np.inf]]))
    values = np.concatenate([rng.normal(0, 5, n).round(1), [np.nan, -0.0, 0.0, -np.inf, np.inf, 1e300]])
    assert zk.segment_codes(values, ends).tolist() == reference_codes(values, ends).tolist()


@pytest.mark.parametrize("ends", [
    np.array([-BIG - 1, -BIG, 0, BIG, BIG + 1], dtype=np.int64),
    np.array([np.iinfo(np.int64).min, -1, np.iinfo(np.int64).max], dtype=np.int64),
    np.zeros(0, dtype=np.int64),
])
def test_segment_codes_i64_whole_ends_compare_as_whole_numbers(zk, ends):
    edge = np.array([np.iinfo(np.int64).min, -BIG - 2, -BIG - 1, -BIG, -1, 0, 1, BIG, BIG + 1, BIG + 2,
                     np.iinfo(np.int64).max], dtype=np.int64)
    assert zk.segment_codes(edge, ends).tolist() == reference_codes(edge, ends).tolist()


def test_segment_codes_i64_double_ends_compare_as_numpy_does(zk):
    # numpy compares an int64 array with decimals through doubles: 2^53 + 1 is 2^53 there.
    values = np.array([BIG - 1, BIG, BIG + 1, BIG + 2, -BIG - 1, 3], dtype=np.int64)
    ends = np.array([-float(BIG), 2.5, float(BIG)])
    assert zk.segment_codes(values, ends).tolist() == reference_codes(values, ends).tolist()


@pytest.mark.parametrize("ends", [np.array([1.0, np.nan]), np.array([2.0, 1.0]), np.array([1.0, 1.0])])
def test_segment_codes_refuses_ends_it_would_trust(zk, ends):
    with pytest.raises(ValueError):
        zk.segment_codes(np.zeros(3), ends)


@pytest.mark.parametrize("values", [
    np.array([5, 7, 6, 5], dtype=np.int64),
    np.array([np.iinfo(np.int64).max - 3, np.iinfo(np.int64).max], dtype=np.int64),
    np.array([np.iinfo(np.int64).min, np.iinfo(np.int64).min + 9], dtype=np.int64),
])
def test_offset_codes_and_min_max_at_the_int64_ends(zk, values):
    lo, hi = zk.min_max(values)
    assert (lo, hi) == (values.min(), values.max())
    assert zk.offset_codes_i64(values, lo).tolist() == [int(v) - int(lo) for v in values]


def test_offset_codes_refuses_values_off_its_range(zk):
    with pytest.raises(ValueError):
        zk.offset_codes_i64(np.array([0, 2**40], dtype=np.int64), 0)
    with pytest.raises(ValueError):
        zk.offset_codes_i64(np.array([-1], dtype=np.int64), 0)


@pytest.mark.parametrize("values, expected", [
    (np.array([np.nan, 2.0, -1.5, np.nan]), (-1.5, 2.0)),
    (np.array([np.nan]), None),
    (np.zeros(0), None),
])
def test_min_max_f64_ignores_nan(zk, values, expected):
    assert zk.min_max(values) == expected


@pytest.mark.parametrize("seed", range(3))
def test_histogram_and_run_sums(zk, seed):
    rng = np.random.default_rng(seed)
    n_codes = [1, 7, 300][seed]
    codes = rng.integers(-2, n_codes, 5000).astype(np.int32)
    keep = rng.random(5000) < 0.6
    hist = zk.histogram_codes(codes, n_codes)
    assert hist.tolist() == [int((codes == c).sum()) for c in range(n_codes)]
    kept = zk.histogram_codes(codes, n_codes, keep)
    assert kept.tolist() == [int(((codes == c) & keep).sum()) for c in range(n_codes)]
    first = rng.integers(-3, n_codes + 3, 40)
    last = first + rng.integers(-2, 6, 40)
    sums = zk.sum_code_ranges(hist, first, last)
    assert sums.tolist() == [int(((codes >= f) & (codes <= l) & (codes >= 0)).sum()) for f, l in zip(first, last)]
