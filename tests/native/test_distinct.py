"""count_distinct_* against a set of the values, for every dtype width, stride and stop."""
import numpy as np
import pytest


def ref_distinct(arr):
    values = arr.astype(np.float64) if arr.dtype.kind == "f" else arr.view(f"i{arr.itemsize}")
    # Every NaN is one value; -0.0 equals 0.0 in a set already.
    return len({"nan" if v != v else v for v in values.tolist()})


def floats(rng, n, n_distinct, dtype):
    base = rng.normal(size=n_distinct) * 10.0 ** rng.integers(-30, 30, size=n_distinct)
    nans = np.array([0x7FF8000000000000, 0xFFF8000000000000, 0x7FF0000000000001, 0x7FF8DEADBEEF0000],
                    dtype=np.uint64).view(np.float64)
    special = np.concatenate([nans, [0.0, -0.0, np.inf, -np.inf, 5e-324]])
    with np.errstate(invalid="ignore"):  # the signalling NaN stays a NaN in float32
        pool = np.concatenate([base, special]).astype(dtype)
    return pool[rng.integers(0, len(pool), size=n)]


def ints(rng, n, n_distinct, dtype):
    info = np.iinfo(dtype)
    pool = np.concatenate([rng.integers(info.min, info.max, size=n_distinct, dtype=dtype, endpoint=True),
                           np.array([0, info.min, info.max, 1], dtype=dtype)])
    return pool[rng.integers(0, len(pool), size=n)]


COLUMNS = [
    ("f8", floats), ("f4", floats),
    ("i8", ints), ("u8", ints), ("i4", ints), ("u4", ints), ("i2", ints), ("u2", ints), ("i1", ints), ("u1", ints),
]


@pytest.mark.parametrize("dtype,make", COLUMNS, ids=[c[0] for c in COLUMNS])
@pytest.mark.parametrize("n,n_distinct", [(0, 1), (50, 5), (20000, 9000)])
@pytest.mark.parametrize("layout", ["contiguous", "every-third", "reversed", "frame-column"])
def test_count_distinct(zk, dtype, make, n, n_distinct, layout):
    rng = np.random.default_rng(n + n_distinct)
    base = make(rng, 3 * n, n_distinct, np.dtype(dtype))
    column = {
        "contiguous": base[:n],
        "every-third": base[::3],
        "reversed": base[:n][::-1],
        "frame-column": base.reshape(-1, 3)[:, 1] if n else base,
    }[layout]
    distinct = ref_distinct(column)
    # Counting stops at stop_at: below, at and above the true count.
    for stop_at in {0, 1, max(distinct - 1, 0), distinct, distinct + 1, 10**9}:
        assert zk.count_distinct(column, stop_at) == min(distinct, stop_at), stop_at


@pytest.mark.parametrize(
    "column",
    [
        pytest.param(np.array([True, False, True]), id="bool"),
        pytest.param(np.array(["2021-01-01", "NaT", "NaT", "2021-01-02", "2021-01-01"], dtype="M8[ns]"), id="datetime"),
        pytest.param(np.array([1, -1, 1, 0], dtype="m8[s]"), id="timedelta"),
    ],
)
def test_count_distinct_other_integer_kinds(zk, column):
    assert zk.count_distinct(column, 100) == len(set(column.view(f"i{column.itemsize}").tolist()))


@pytest.mark.parametrize(
    "column",
    [np.array(["a"], dtype=object), np.zeros((2, 2)), np.zeros(3, dtype=">f8"), np.zeros(2, dtype="c16")],
    ids=["object", "2-d", "big-endian", "complex"],
)
def test_count_distinct_rejects_other_arrays(zk, column):
    with pytest.raises(ValueError):
        zk.count_distinct(column, 5)
