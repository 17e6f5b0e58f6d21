"""value_label_counts: the (value code, label class) table and its sums against numpy masks."""
import numpy as np
import pytest


@pytest.mark.parametrize("seed, with_keep", [(0, False), (1, True), (2, True)])
def test_count_value_label_table(zk, seed, with_keep):
    rng = np.random.default_rng(seed)
    n, n_codes, n_labels, n_classes = 4000, [1, 9, 40][seed], 12, 3
    values = rng.integers(-1, n_codes, n).astype(np.int32)
    labels = rng.integers(-1, n_labels, n).astype(np.int32)
    class_of_code = rng.integers(-1, n_classes, n_labels).astype(np.int32)
    keep = rng.random(n) < 0.5 if with_keep else None
    table = zk.count_value_label(values, labels, keep, n_codes, class_of_code, n_classes)
    kept = np.ones(n, bool) if keep is None else keep
    label_class = np.where(labels < 0, -1, class_of_code[np.maximum(labels, 0)])
    column = np.where(label_class < 0, n_classes, label_class)
    expected = np.zeros((n_codes, n_classes + 1), np.int64)
    for c in range(n_codes):
        for k in range(n_classes + 1):
            expected[c, k] = ((values == c) & (column == k) & kept).sum()
    assert table.tolist() == expected.tolist()

    first = rng.integers(-2, n_codes + 2, 30)
    last = first + rng.integers(-1, 5, 30)
    rows, sums = zk.table_sums(table, first, last)
    assert rows.tolist() == expected.sum(axis=1).tolist()
    for r, (f, l) in enumerate(zip(first, last)):
        lo, hi = max(f, 0), min(l, n_codes - 1)
        want = expected[lo:hi + 1].sum(axis=0) if lo <= hi else np.zeros(n_classes + 1, np.int64)
        assert sums[r].tolist() == want.tolist()


def test_count_value_label_refuses_codes_past_their_bounds(zk):
    ok = np.zeros(3, np.int32)
    with pytest.raises(ValueError):
        zk.count_value_label(np.array([0, 5, 0], np.int32), ok, None, 2, np.zeros(1, np.int32), 1)
    with pytest.raises(ValueError):
        zk.count_value_label(ok, np.array([0, 3, 0], np.int32), None, 2, np.zeros(1, np.int32), 1)
    with pytest.raises(ValueError):
        zk.count_value_label(ok, ok, np.ones(2, bool), 2, np.zeros(1, np.int32), 1)


@pytest.mark.parametrize("codes, expected", [([], -1), ([3, -1, 7, 2], 7), ([-1, -5], -1)])
def test_max_code(zk, codes, expected):
    assert zk.max_code(np.array(codes, np.int32)) == expected


def test_count_kept(zk):
    keep = np.random.default_rng(0).random(1001) < 0.3
    assert zk.count_kept(keep) == int(keep.sum())


def test_plain_road_switch_is_read_at_each_call(zk, monkeypatch):
    for value, forced in [("", False), ("0", False), ("1", True), ("yes", True)]:
        monkeypatch.setenv("ZK_PLAIN_ROAD", value)
        assert zk.plain_road_forced() is forced
    monkeypatch.delenv("ZK_PLAIN_ROAD")
    assert zk.plain_road_forced() is False
