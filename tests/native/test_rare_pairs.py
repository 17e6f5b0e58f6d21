"""find_rare_targets and match_rare_pairs against plain Python loops over the same codes."""
import math

import numpy as np
import pytest


def ref_rare_targets(source_group, target_code, n_groups, stop_group, group_source_pos, source_support,
                     target_unique_pos, target_support, proportion, total_rows, lower, upper):
    learned = min(max(stop_group, 0), n_groups)
    actual = [[0] * len(target_support) for _ in range(learned)]
    for g, code in zip(source_group.tolist(), target_code.tolist()):
        if 0 <= g < learned and 0 <= code < len(target_unique_pos) and target_unique_pos[code] >= 0:
            actual[g][target_unique_pos[code]] += 1
    offsets, targets = [0], []
    for g in range(learned):
        s = float(source_support[group_source_pos[g]])
        for t, ts in enumerate(target_support.tolist()):
            x = ((s * ts) * proportion) * total_rows  # the order of the double operations matters
            e = float(math.trunc(x)) if math.isfinite(x) else x
            if lower < e < upper and actual[g][t] < e:
                targets.append(t)
        offsets.append(len(targets))
    return offsets, targets


def rare_case(seed, *, n_rows=3000, n_groups=30, n_targets=40, ties=False, negative=False, nan=False):
    rng = np.random.default_rng(seed)
    n_uniques = n_targets + 5
    # Codes past the groups or the uniques, and missing codes, are ignored.
    source_group = rng.integers(-2, n_groups + 2, size=n_rows).astype(np.int64)
    target_code = rng.integers(-2, n_uniques + 2, size=n_rows).astype(np.int64)
    source_support = rng.random(n_groups + 3)
    target_support = rng.random(n_targets)
    if ties:
        target_support = np.round(target_support * 4) / 4
    if negative:
        target_support[::3] *= -1
        source_support[::4] *= -1
    if nan:
        target_support[::5] = np.nan
    target_unique_pos = rng.permutation(np.concatenate([np.arange(n_targets), -np.ones(5)])).astype(np.int64)
    group_source_pos = rng.permutation(n_groups + 3)[:n_groups].astype(np.int64)
    return dict(
        source_group=source_group, target_code=target_code, n_groups=n_groups, stop_group=n_groups,
        group_source_pos=group_source_pos, source_support=source_support, target_unique_pos=target_unique_pos,
        target_support=target_support, proportion=0.1, total_rows=float(n_rows), lower=2.0,
        upper=float(math.trunc(0.02 * n_rows)) * 4,
    )


def check(zk, case, monotone):
    offsets, targets = zk.find_rare_targets(**case, monotone=monotone)
    ref_offsets, ref_targets = ref_rare_targets(**case)
    assert offsets.tolist() == ref_offsets
    assert targets.tolist() == ref_targets
    return ref_targets


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("ties", [False, True])
@pytest.mark.parametrize("monotone", [True, False])
def test_find_rare_targets(zk, seed, ties, monotone):
    found = check(zk, rare_case(seed, ties=ties), monotone)
    assert found  # the case does exercise the window


@pytest.mark.parametrize("variant", [dict(negative=True), dict(nan=True), dict(negative=True, nan=True)])
def test_find_rare_targets_without_monotone_supports(zk, variant):
    case = rare_case(7, **variant)
    check(zk, case, monotone=False)
    # The window search would be wrong here: the bindings refuse it.
    with pytest.raises(ValueError):
        zk.find_rare_targets(**case, monotone=True)


@pytest.mark.parametrize("stop_group", [-3, 0, 1, 17, 30, 45])
def test_find_rare_targets_learns_groups_up_to_stop(zk, stop_group):
    case = rare_case(3)
    case["stop_group"] = stop_group
    case["group_source_pos"] = case["group_source_pos"][: max(min(stop_group, case["n_groups"]), 0)]
    check(zk, case, monotone=True)


def test_find_rare_targets_empty(zk):
    e = np.zeros(0, np.int64)
    case = dict(source_group=e, target_code=e, n_groups=0, stop_group=0, group_source_pos=e,
                source_support=np.zeros(0), target_unique_pos=e, target_support=np.zeros(0), proportion=0.1,
                total_rows=0.0, lower=2.0, upper=0.0)
    assert [a.tolist() for a in zk.find_rare_targets(**case, monotone=True)] == [[0], []]


def ref_match(source_code, source_class, target_code, target_class, pairs):
    out = []
    for sc, tc in zip(source_code.tolist(), target_code.tolist()):
        s = source_class[sc] if sc >= 0 else -1
        t = target_class[tc] if tc >= 0 else -1
        out.append(bool(s >= 0 and t >= 0 and (s, t) in pairs))
    return out


@pytest.mark.parametrize("seed,n_rows,n_src,n_trg", [(0, 0, 1, 1), (1, 5000, 20, 30), (2, 20000, 300, 500)])
def test_match_rare_pairs(zk, seed, n_rows, n_src, n_trg):
    rng = np.random.default_rng(seed)
    n_src_uniques, n_trg_uniques = n_src + 4, n_trg + 4
    # Several uniques share a class (equal values), some have none.
    source_class = rng.integers(-1, n_src, size=n_src_uniques).astype(np.int32)
    target_class = rng.integers(-1, n_trg, size=n_trg_uniques).astype(np.int32)
    pairs = {(int(s), int(t)) for s, t in zip(rng.integers(0, n_src, 4 * n_src), rng.integers(0, n_trg, 4 * n_src))}
    offsets = np.zeros(n_src + 1, np.int64)
    targets = []
    for s in range(n_src):
        mine = sorted(t for (p, t) in pairs if p == s)
        targets += mine
        offsets[s + 1] = offsets[s] + len(mine)
    source_code = rng.integers(-1, n_src_uniques, size=n_rows).astype(np.int64)
    target_code = rng.integers(-1, n_trg_uniques, size=n_rows).astype(np.int64)
    mask, marked = zk.match_rare_pairs(source_code, source_class, target_code, target_class, offsets,
                                       np.array(targets, np.int32))
    expected = ref_match(source_code, source_class, target_code, target_class, pairs)
    assert mask.tolist() == expected
    assert marked == sum(expected)
