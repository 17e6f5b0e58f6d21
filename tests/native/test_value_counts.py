"""factorize_keys, count_codes and count_code_pairs against plain Python references."""
import collections
import struct

import numpy as np
import pytest

INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1


def float_of_bits(bits):
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


def key(v):
    """What decides equality for the batch frame: 2 == 2.0 == True-as-1, NaN is missing."""
    if v is None:
        return None
    if isinstance(v, float):
        if v != v:
            return None
        if v.is_integer() and -(2.0**63) <= v < 2.0**63:
            return ("i", int(v))
        return ("f", v)
    if isinstance(v, (bool, int)):
        return ("i", int(v))
    return ("s", v)


def ref_factorize(values):
    seen, codes, first = {}, [], []
    for r, v in enumerate(values):
        k = key(v)
        if k is None:
            codes.append(-1)
            continue
        if k not in seen:
            seen[k] = len(first)
            first.append(r)
        codes.append(seen[k])
    return codes, first


def mixed_values(rng, n, n_distinct):
    ints = rng.integers(-(n_distinct // 2), n_distinct // 2 + 1, size=n_distinct).tolist()
    pool = (
        ints
        + [float(i) for i in ints[: n_distinct // 4]]  # the same numbers as decimals
        + [i + 0.5 for i in ints[: n_distinct // 4]]
        + [f"s{i}" for i in ints[: n_distinct // 4]]
        + [None, float("nan"), -0.0, 0.0, 0, True, False, 1, float("inf"), -float("inf"),
           INT64_MIN, INT64_MAX, float(2**63), -(2.0**63), "", "a", "a\0", "a\0b", "é", "e\u0301"]
    )
    return [pool[i] for i in rng.integers(0, len(pool), size=n)]


# Whole number X and the decimal with bits X ^ (3 << 56) hash alike in the kernel (the kind is
# mixed into the hash by xor): a full 64-bit collision that only the key comparison tells apart.
COLLIDING = [x for i in range(1, 600) for x in (i, float_of_bits(i ^ (3 << 56)))]


@pytest.mark.parametrize(
    "values",
    [
        pytest.param([], id="empty"),
        pytest.param([None, float("nan")], id="all-missing"),
        pytest.param(mixed_values(np.random.default_rng(1), 200, 20), id="few-distinct"),
        pytest.param(mixed_values(np.random.default_rng(2), 20000, 6000), id="grows-table"),
        pytest.param(list(range(5000)) + list(range(4999, -1, -1)), id="ascending-then-back"),
        pytest.param(COLLIDING + COLLIDING[::-1], id="hash-collisions"),
        pytest.param([f"{i:x}" * (i % 7) for i in range(3000)], id="texts-with-prefixes"),
    ],
)
def test_factorize_keys(zk, values):
    codes, first = zk.factorize_keys(values)
    ref_codes, ref_first = ref_factorize(values)
    assert codes.dtype == np.int32 and codes.tolist() == ref_codes
    assert first.tolist() == ref_first


def test_factorize_keys_rejects_what_it_cannot_key(zk):
    with pytest.raises(ValueError):
        zk.factorize_keys([1, 2**63])
    with pytest.raises(ValueError):
        zk.factorize_keys([1, b"bytes"])


@pytest.mark.parametrize("seed,n,n_codes", [(0, 0, 0), (1, 1000, 1), (2, 5000, 37), (3, 20000, 3000)])
def test_count_codes(zk, seed, n, n_codes):
    rng = np.random.default_rng(seed)
    # Missing codes and codes past n_codes are not counted.
    codes = rng.integers(-3, n_codes + 3, size=n).astype(np.int32)
    expected = [int(np.sum(codes == c)) for c in range(n_codes)]
    assert zk.count_codes(codes, n_codes).tolist() == expected


PAIR_CASES = [
    # (na, nb): the dense table holds up to 2**20 cells, larger pairs go through a hash map.
    (1, 1),
    (50, 40),
    (1024, 1024),
    (1025, 1024),
    (100_000, 3),
    (0, 5),
    (2**31 - 1, 2**31 - 1),
]


@pytest.mark.parametrize("na,nb", PAIR_CASES)
@pytest.mark.parametrize("seed", [0, 1])
def test_count_code_pairs(zk, na, nb, seed):
    rng = np.random.default_rng(seed)
    n = 30000
    # Codes near both ends of the range, missing codes and codes past the count.
    def codes(m):
        hi = min(m, 3000)
        c = np.concatenate([rng.integers(0, max(hi, 1), size=n - 40), np.full(20, -1), np.full(20, m)])
        if m > 3000:
            c[: n // 4] = m - 1 - c[: n // 4]
        return rng.permutation(c).astype(np.int32)

    a, b = codes(na), codes(nb)
    expected = collections.Counter(
        (x, y) for x, y in zip(a.tolist(), b.tolist()) if 0 <= x < na and 0 <= y < nb
    )
    xs, ys, counts = zk.count_code_pairs(a, b, na, nb)
    got = list(zip(xs.tolist(), ys.tolist(), counts.tolist()))
    assert got == sorted((x, y, c) for (x, y), c in expected.items())


def test_count_code_pairs_checks_lengths(zk):
    with pytest.raises(ValueError):
        zk.count_code_pairs(np.zeros(3, np.int32), np.zeros(2, np.int32), 1, 1)
    with pytest.raises(ValueError):
        zk.count_code_pairs(np.zeros(3, np.int64), np.zeros(3, np.int32), 1, 1)
