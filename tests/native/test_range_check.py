"""union_intervals and mark_in_intervals_f64/i64 against numpy comparisons, on every path.

The vector path runs only where the processor has 512-bit vectors; the grid and the exact search
run everywhere. Each is forced in turn, so every path meets the same cases on every machine.
"""
import math
import pathlib
import platform

import numpy as np
import pytest

INF = math.inf
INT64 = np.iinfo(np.int64)
PATHS = ["auto", "vector", "grid", "exact"]


@pytest.fixture(params=PATHS)
def path(request, zk):
    if request.param == "vector" and not zk.range_vector_supported():
        pytest.skip("this processor has no 512-bit vector path")
    return request.param


def ref_union(lo, hi):
    kept = sorted((a, b) for a, b in zip(lo.tolist(), hi.tolist()) if a <= b)
    merged = []
    for a, b in kept:
        if merged and a <= merged[-1][1]:
            merged[-1][1] = max(merged[-1][1], b)
        else:
            merged.append([a, b])
    return [tuple(m) for m in merged]


def ref_mark(values, intervals, prior, negate):
    v = values.astype(np.float64)  # as numpy compares an int64 column with a double
    inside = np.zeros(len(v), bool)
    for a, b in intervals:
        inside |= (v >= a) & (v <= b)
    return (prior | inside) ^ negate


def around(x):
    """x and its nearest doubles on both sides."""
    return [np.nextafter(x, -INF), x, np.nextafter(x, INF)]


def random_intervals(rng, k, scale=1000.0):
    lo = rng.uniform(-scale, scale, size=k)
    hi = lo + rng.exponential(scale / max(k, 1), size=k) * rng.integers(0, 2, size=k)  # some points
    return lo, hi


# Interval sets before the union: (lo, hi) lists. k around the vector path's limit of 15 after
# the union, a grid whose cell count is capped, and sets that leave the grid no usable span.
def interval_sets():
    rng = np.random.default_rng(42)
    cases = {
        "none": ([], []),
        "one": ([-1.5], [2.5]),
        "point": ([3.0], [3.0]),
        "touching": ([0.0, 1.0, 2.0], [1.0, 2.0, 3.0]),
        "adjacent-doubles": ([0.0, float(np.nextafter(1.0, 2.0))], [1.0, 2.0]),
        "half-lines": ([-INF, 10.0], [-5.0, INF]),
        "everything": ([-INF], [INF]),
        "huge-span": ([-1e308, 1e308], [-1e307, 1e308]),
        "subnormal-span": ([5e-324, 2e-323], [1e-323, 3e-323]),
        "near-2**53": ([2.0**53, 2.0**53 + 4], [2.0**53 + 2, 2.0**53 + 6]),
        "int64-ends": ([-(2.0**63)], [2.0**63]),
        "with-empty-and-nan": ([5.0, 1.0, np.nan, 0.0], [4.0, 2.0, 3.0, np.nan]),
    }
    for k in (1, 14, 15, 16, 17):
        cases[f"exactly-{k}"] = disjoint(k, rng)
    for k in (40, 2000):
        cases[f"random-{3 * k}"] = random_intervals(rng, 3 * k)  # overlapping: the union joins them
    return cases


def disjoint(k, rng):
    """Exactly k disjoint intervals, ends not whole numbers."""
    cuts = np.sort(rng.choice(np.arange(-10 * k, 10 * k), size=2 * k, replace=False)) + rng.random(2 * k) * 0.5
    return cuts[0::2], cuts[1::2]


def values_for(intervals, rng, n, integer):
    ends = [e for iv in intervals for e in iv]
    finite = [e for e in ends if math.isfinite(e)] or [0.0]
    lo, hi = min(finite), max(finite)
    pad = (hi - lo) / 10 + 1 if math.isfinite(hi - lo) else 1e300
    if integer:
        near = [int(math.floor(e)) + d for e in finite if abs(e) < 2.0**62 for d in (-2, -1, 0, 1, 2)]
        pool = np.array(near + [0, INT64.min, INT64.max, INT64.min + 1, INT64.max - 1,
                                2**53 + 1, 2**53 + 3, -(2**53) - 1], dtype=np.int64)
        lo_i, hi_i = max(lo - pad, -(2.0**62)), min(hi + pad, 2.0**62)
        spread = rng.integers(int(lo_i), int(hi_i) + 1, size=n, dtype=np.int64)
    else:
        near = [x for e in ends for x in around(e)]
        pool = np.array(near + [np.nan, -np.nan, INF, -INF, 0.0, -0.0, 5e-324, 1.7e308, -1.7e308])
        a, b, u = max(lo - pad, -1e308), min(hi + pad, 1e308), rng.random(n)
        spread = a * (1 - u) + b * u  # b - a may overflow
    picks = pool[rng.integers(0, len(pool), size=n // 3)]
    return rng.permutation(np.concatenate([spread[: n - len(picks)], picks]))


@pytest.mark.parametrize("name,ends", interval_sets().items(), ids=list(interval_sets()))
def test_union_intervals(zk, name, ends):
    lo, hi = np.array(ends[0], float), np.array(ends[1], float)
    got_lo, got_hi = zk.union_intervals(lo, hi)
    assert list(zip(got_lo.tolist(), got_hi.tolist())) == ref_union(lo, hi)


@pytest.mark.parametrize("name,ends", interval_sets().items(), ids=list(interval_sets()))
@pytest.mark.parametrize("integer", [False, True], ids=["f64", "i64"])
@pytest.mark.parametrize("n", [0, 13, 4099])  # a partial vector, and partial grid blocks
def test_mark_in_intervals(zk, path, name, ends, integer, n):
    lo, hi = zk.union_intervals(np.array(ends[0], float), np.array(ends[1], float))
    intervals = list(zip(lo.tolist(), hi.tolist()))
    if name.startswith("exactly-"):
        assert len(intervals) == int(name.split("-")[1])
    if path == "vector" and len(intervals) > zk.RANGE_VECTOR_MAX_INTERVALS:
        with pytest.raises(ValueError):
            zk.mark_in_intervals(np.zeros(3), lo, hi, np.zeros(3, bool), path=path)
        return
    rng = np.random.default_rng(n)
    values = values_for(intervals, rng, n, integer)
    prior = rng.random(n) < 0.2
    for negate in (False, True):
        got = zk.mark_in_intervals(values, lo, hi, prior, negate=negate, path=path)
        np.testing.assert_array_equal(got, ref_mark(values, intervals, prior, negate))


@pytest.mark.parametrize("k", [1, 15, 16, 300])
@pytest.mark.parametrize("integer", [False, True], ids=["f64", "i64"])
def test_mark_in_intervals_writes_over_prior(zk, path, k, integer):
    rng = np.random.default_rng(k)
    lo, hi = disjoint(k, rng)
    intervals = list(zip(lo.tolist(), hi.tolist()))
    values = values_for(intervals, rng, 5000, integer)
    prior = rng.random(5000) < 0.3
    if path == "vector" and k > zk.RANGE_VECTOR_MAX_INTERVALS:
        before = prior.copy()
        with pytest.raises(ValueError):
            zk.mark_in_intervals(values, lo, hi, prior, path=path, out=prior)
        np.testing.assert_array_equal(prior, before)  # refused before writing anything
        return
    expected = ref_mark(values, intervals, prior.copy(), True)
    out = zk.mark_in_intervals(values, lo, hi, prior, negate=True, path=path, out=prior)
    assert out is prior
    np.testing.assert_array_equal(prior, expected)


def test_vector_path_matches_cpu(zk):
    cpuinfo = pathlib.Path("/proc/cpuinfo")
    flags = cpuinfo.read_text().split() if cpuinfo.exists() else []
    has = all(f in flags for f in ("avx512f", "avx512bw", "avx512vl", "avx512dq"))
    if flags and platform.machine() == "x86_64":
        assert zk.range_vector_supported() == has


@pytest.mark.parametrize(
    "lo,hi",
    [([1.0, 0.0], [2.0, 0.5]), ([0.0, 1.0], [1.0, 2.0]), ([2.0], [1.0]), ([np.nan], [1.0])],
    ids=["unsorted", "overlapping", "empty", "nan-end"],
)
def test_mark_in_intervals_wants_unioned_intervals(zk, lo, hi):
    with pytest.raises(ValueError):
        zk.mark_in_intervals(np.zeros(2), np.array(lo), np.array(hi), np.zeros(2, bool))


def test_mark_in_intervals_rejects_bad_arguments(zk):
    lo, hi, v, p = np.array([0.0]), np.array([1.0]), np.zeros(4), np.zeros(4, bool)
    for kwargs in (dict(path="fast"), dict(out=np.zeros(3, bool)), dict(out=np.zeros(4, np.uint8))):
        with pytest.raises(ValueError):
            zk.mark_in_intervals(v, lo, hi, p, **kwargs)
    with pytest.raises(ValueError):
        zk.mark_in_intervals(v.astype(np.float32), lo, hi, p)
    with pytest.raises(ValueError):
        zk.mark_in_intervals(v, lo, hi, np.zeros(3, bool))
