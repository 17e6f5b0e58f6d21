"""match_keys_i64 and match_bits_f64 against np.isin."""
import numpy as np
import pytest

INT64 = np.iinfo(np.int64)


@pytest.mark.parametrize("n_keys", [0, 1, 7, 300, 20000])
@pytest.mark.parametrize("seed", [0, 1])
def test_match_keys_i64(zk, n_keys, seed):
    rng = np.random.default_rng(seed)
    keys = np.concatenate([rng.integers(INT64.min, INT64.max, size=n_keys, dtype=np.int64),
                           np.array([0, -1, INT64.min, INT64.max], dtype=np.int64)[: n_keys]])
    keys = np.concatenate([keys, keys[: n_keys // 3]])  # duplicates
    probes = np.concatenate([keys, keys + 1, rng.integers(-50, 50, size=5000), [0, -1, INT64.min, INT64.max]])
    values = rng.permutation(probes.astype(np.int64))
    assert zk.match_keys_i64(values, keys).tolist() == np.isin(values, keys).tolist()


def bits(x):
    return np.asarray(x, dtype=np.float64).view(np.uint64)


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_match_bits_f64(zk, seed):
    rng = np.random.default_rng(seed)
    specials = np.array([0.0, -0.0, np.inf, -np.inf, np.nan, -np.nan, 5e-324, 1.0, np.nextafter(1.0, 2.0)])
    key_values = np.concatenate([rng.normal(size=2000), specials[rng.random(len(specials)) < 0.5]])
    key_bits = bits(key_values)
    values = rng.permutation(np.concatenate([key_values, np.nextafter(key_values, np.inf), specials,
                                             rng.normal(size=3000)]))
    # The bit pattern decides: 0.0 does not match -0.0, and a NaN never matches, even its own bits.
    expected = np.isin(bits(values), key_bits) & ~np.isnan(values)
    assert zk.match_bits_f64(values, key_bits).tolist() == expected.tolist()


def test_match_bits_f64_empty(zk):
    assert zk.match_bits_f64(np.zeros(0), np.zeros(0, np.uint64)).tolist() == []
    assert zk.match_bits_f64(np.array([0.0, np.nan]), np.zeros(0, np.uint64)).tolist() == [False, False]
    assert zk.double_bits(-0.0) == 1 << 63
