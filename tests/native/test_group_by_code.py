"""group_positions_by_code_int64 against np.flatnonzero per group."""
import numpy as np
import pytest


@pytest.mark.parametrize(
    "seed,n,n_groups",
    [(0, 0, 0), (1, 10, 0), (2, 1, 1), (3, 1000, 7), (4, 50000, 4000), (5, 100, 1000)],
)
def test_group_positions_by_code(zk, seed, n, n_groups):
    rng = np.random.default_rng(seed)
    # Negative codes (any, not only -1) are missing values; some groups stay empty.
    codes = rng.integers(-5, n_groups, size=n, dtype=np.int64, endpoint=False) if n_groups else -np.ones(n, np.int64)
    offsets, positions = zk.group_positions_by_code(codes, n_groups)
    groups = [np.flatnonzero(codes == g) for g in range(n_groups)]
    assert offsets.tolist() == [0] + np.cumsum([len(g) for g in groups], dtype=np.int64).tolist()
    expected = np.concatenate(groups) if groups else np.zeros(0, np.int64)
    assert positions.tolist() == expected.tolist()


@pytest.mark.parametrize("bad", [3, 4, 2**62])
def test_group_positions_by_code_rejects_a_code_past_the_groups(zk, bad):
    codes = np.array([0, 1, 2, -1, 1], dtype=np.int64)
    codes[2] = bad
    with pytest.raises(ValueError):
        zk.group_positions_by_code(codes, 3)
