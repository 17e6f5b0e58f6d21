"""Rows as ids of their distinct 64-bit words, the one-pass check that rows are unchanged, and
ids expanded through a map, against NumPy."""
import numpy as np
import pytest


def first_appearance(words):
    """ids, distinct words and first rows by first appearance, with np.unique."""
    uniq, first, inverse = np.unique(words, return_index=True, return_inverse=True)
    order = np.argsort(first, kind="stable")
    rank = np.empty_like(order)
    rank[order] = np.arange(order.size)
    return rank[inverse.ravel()], uniq[order], first[order]


@pytest.mark.parametrize("words", [
    np.array([], dtype=np.uint64),
    np.array([7], dtype=np.uint64),
    np.array([0, 0, 0, 2**64 - 1, 0], dtype=np.uint64),
    np.random.default_rng(0).integers(0, 5, 1000).astype(np.uint64) * np.uint64(2**61),   # high bits only
    np.random.default_rng(1).integers(0, 3000, 20000).astype(np.uint64) * np.uint64(16),  # pointers: low bits 0
    np.random.default_rng(2).integers(0, 2**63, 500, dtype=np.int64).astype(np.uint64),
    np.repeat(np.arange(40, dtype=np.uint64), 3),                                          # runs
], ids=lambda w: f"n{w.size}")
def test_word_ids_number_distinct_words_by_first_appearance(zk, words):
    ids, distinct, first = zk.word_ids(words, zk.MAX_WORD_IDS)
    e_ids, e_distinct, e_first = first_appearance(words)
    assert ids.tolist() == e_ids.tolist()
    assert distinct.tolist() == e_distinct.tolist() and first.tolist() == e_first.tolist()


@pytest.mark.parametrize("n_distinct, limit, coded", [(10, 10, True), (11, 10, False),
                                                       (70000, 10**6, False), (65536, 65536, True)])
def test_word_ids_refuse_more_distinct_words_than_the_limit(zk, n_distinct, limit, coded):
    words = np.arange(n_distinct, dtype=np.uint64)[::-1].copy()
    out = zk.word_ids(words, limit)
    assert (out is not None) == coded
    if coded:
        assert out[0].tolist() == list(range(n_distinct))


def test_words_unchanged_sees_any_changed_row(zk):
    words = np.random.default_rng(3).integers(0, 6, 5000).astype(np.uint64)
    ids, distinct, _ = zk.word_ids(words, zk.MAX_WORD_IDS)
    assert zk.words_unchanged(words, ids, distinct)
    for row in (0, 2500, 4999):
        changed = words.copy()
        changed[row] ^= np.uint64(1 << 40)
        assert not zk.words_unchanged(changed, ids, distinct)
    assert not zk.words_unchanged(words, ids, distinct[:-1])      # an id outside the words


def test_expand_ids_maps_each_row(zk):
    ids = np.random.default_rng(4).integers(0, 7, 3000).astype(np.uint16)
    table = np.array([3, -1, 0, 9, 2**40, 5, -7], dtype=np.int64)
    assert zk.expand_ids(ids, table).tolist() == table[ids].tolist()
