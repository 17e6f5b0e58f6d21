import copy
import json
import pickle

import numpy as np
import pytest

import zarn_kelpo_utils.drift.batch.constraints.lumbrel as lumbrel_mod
from zarn_kelpo_utils.drift.batch.constraints.lumbrel import Range, merge_ranges


def spans(ranges):
    return [(r.min, r.max, r.count) for r in ranges]


def make(*triples):
    return [Range(bounds=(lo, hi), count=n) for lo, hi, n in triples]


def test_construction_and_record():
    r = Range(bounds=np.array([1.5, 4.0, 99.0]), count=np.int64(3))
    assert list(vars(r)) == ["min", "max", "count"]
    record = r.to_json()
    assert list(record) == ["min", "max", "count"]
    assert record == {"min": 1.5, "max": 4.0, "count": 3}
    # Edges become plain scalars; the count is written exactly as stored.
    assert type(record["min"]) is float and type(record["max"]) is float
    assert type(record["count"]) is np.int64
    assert str(Range([0.0, 5.0], 3)) == repr(Range([0.0, 5.0], 3)) == "{'min': 0.0, 'max': 5.0, 'count': 3}"
    assert json.loads(json.dumps(Range((0, 7), 2).to_json())) == {"min": 0, "max": 7, "count": 2}


@pytest.mark.parametrize("bounds, error", [([1], IndexError), (5, TypeError), (None, TypeError)])
def test_bad_bounds(bounds, error):
    with pytest.raises(error):
        Range(bounds, 1)


@pytest.mark.parametrize("call", [
    lambda: Range((0, 1)),
    lambda: Range((0, 1), 1, 2),
    lambda: Range(bound=(0, 1), count=1),
    lambda: Range((0, 1), 1).has(),
    lambda: merge_ranges(),
])
def test_argument_errors(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("lo, hi, value, threshold, expected", [
    (5, 9, 4, 1, True),
    (5, 9, 3.9, 1, False),
    (5, 9, 10, 1, True),
    (5, 9, 10.5, 1, False),
    (5, 9, 7, 0, True),
    (5, 9, 9, 0, True),
])
def test_has(lo, hi, value, threshold, expected):
    assert Range((lo, hi), 1).has(value, threshold) is expected


def test_has_skips_upper_side_when_lower_fails():
    # An upper edge that cannot take the threshold is never reached when the lower test fails.
    r = Range((5, "not a number"), 1)
    assert r.has(0) is False
    with pytest.raises(TypeError):
        r.has(6)


@pytest.mark.parametrize("a, b, threshold, expected", [
    ((0, 10), (11, 20), 1, True),
    ((0, 10), (11, 20), 0.5, False),
    ((11, 20), (0, 10), 1, True),
    ((12, 20), (0, 10), 1, False),
    ((0, 10), (3, 4), 0, True),
])
def test_is_close_to(a, b, threshold, expected):
    assert Range(a, 1).is_close_to(Range(b, 1), threshold) is expected
    assert Range(a, 1).is_close_to(another_range=Range(b, 1), threshold=threshold) is expected


def test_merge_widens_in_place_and_keeps_own_equal_edges():
    a, b = Range((1, 5.0), 2), Range((1.0, 5), 3)
    assert a.merge(b) is a
    assert spans([a]) == [(1, 5.0, 5)] and type(a.min) is int and type(a.max) is float
    assert spans([b]) == [(1.0, 5, 3)]
    assert spans([Range((3, 4), 1).merge(Range((0, 9), 1))]) == [(0, 9, 2)]


def test_merge_failure_keeps_earlier_updates():
    class NoCount:
        min, max = -1, 100
    r = Range((0, 10), 1)
    with pytest.raises(AttributeError):
        r.merge(NoCount())
    assert spans([r]) == [(-1, 100, 1)]


@pytest.mark.parametrize("given, kwargs, expected", [
    # gap equal to the threshold (0.1 * 20 = 2.0) joins
    ([(0, 10, 1), (12, 20, 2)], {}, [(0, 20, 3)]),
    ([(0, 10, 1), (13, 20, 2)], {}, [(0, 10, 1), (13, 20, 2)]),
    # threshold 1.3 keeps the gap of 2 apart; rounded up to 2 for whole numbers it joins
    ([(0, 7, 1), (9, 13, 2)], {}, [(0, 7, 1), (9, 13, 2)]),
    ([(0, 7, 1), (9, 13, 2)], {"is_integer": True}, [(0, 13, 3)]),
    # a range inside an earlier one is absorbed, whatever the given order
    ([(10, 20, 4), (0, 100, 6)], {}, [(0, 100, 10)]),
    # all at one point: threshold 0, still joined
    ([(5, 5, 1), (5, 5, 2)], {}, [(5, 5, 3)]),
    # custom buffer
    ([(0, 10, 1), (12, 20, 2)], {"buffer": 0.05}, [(0, 10, 1), (12, 20, 2)]),
    # discard: the bar is 0.5 % of all counts, a range holding exactly that share is dropped
    ([(0, 1, 995), (50, 60, 5)], {"discard": True}, [(0, 1, 995)]),
    ([(0, 1, 1000), (50, 60, 6)], {"discard": True}, [(0, 1, 1000), (50, 60, 6)]),
    ([(0, 1, 0), (50, 60, 0)], {"discard": True}, []),
    ([(0, 1, 7)], {"discard": 1}, [(0, 1, 7)]),
    ([(0, 1, 0)], {"discard": "yes"}, []),
    # numpy edges
    ([(np.float64(0.5), np.float64(2.0), 1), (np.float64(2.1), np.float64(3.0), 1)], {}, [(0.5, 3.0, 2)]),
])
def test_merge_ranges(given, kwargs, expected):
    ranges = make(*given)
    before = spans(ranges)
    result = merge_ranges(ranges, **kwargs)
    assert spans(result) == expected
    assert spans(ranges) == before  # the given ranges and their order are unchanged
    assert all(type(r) is Range for r in result)
    assert not any(r is g for r in result for g in ranges)


def test_merge_ranges_positional_arguments():
    assert spans(merge_ranges(make((0, 7, 1), (9, 13, 2)), 0.1, False, True)) == [(0, 13, 3)]


@pytest.mark.parametrize("discard", [False, True])
def test_empty_list_is_returned_itself(discard):
    empty = []
    assert merge_ranges(empty, discard=discard) is empty
    # the flags are not even looked at
    assert merge_ranges(empty, discard=np.array([1, 2])) is empty


def test_ties_keep_given_order():
    first, second = Range((3, 4), 1), Range((3, 9), 2)
    first.tag = "first"
    (merged,) = merge_ranges([Range((5, 6), 4), first, second])
    assert merged.tag == "first" and spans([merged]) == [(3, 9, 7)]
    (only,) = merge_ranges([second, first])
    assert not hasattr(only, "tag") and spans([only]) == [(3, 9, 3)]


@pytest.mark.parametrize("ranges, error", [
    (5, TypeError),
    ([{"min": 0, "max": 1, "count": 1}], AttributeError),
    ([Range((0, "a"), 1)], TypeError),
    ([Range((0, float("inf")), 1)], OverflowError),
    ([Range((0, float("nan")), 1)], ValueError),
])
def test_merge_ranges_errors(ranges, error):
    kwargs = {"is_integer": True} if isinstance(ranges, list) and isinstance(ranges[0], Range) else {}
    with pytest.raises(error):
        merge_ranges(ranges, **kwargs)


def test_copy_and_pickle():
    r = Range((0, 3), 2)
    r2 = pickle.loads(pickle.dumps(r))
    assert type(r2) is Range and spans([r2]) == [(0, 3, 2)]
    assert spans([copy.deepcopy(r)]) == [(0, 3, 2)]


def test_subclass_and_late_bound_names(monkeypatch):
    class Tagged(Range):
        def merge(self, another_range):
            self.merged = True
            return super().merge(another_range)

    (r,) = merge_ranges([Tagged((0, 1), 1), Tagged((1, 2), 1)])
    assert r.merged and type(r) is Tagged
    monkeypatch.setattr(lumbrel_mod, "get_primitive_value", lambda v: ("p", v))
    monkeypatch.setattr(lumbrel_mod, "deepcopy", lambda v: Range((v.min, v.max), v.count * 10))
    assert Range((1, 2), 3).to_json() == {"min": ("p", 1), "max": ("p", 2), "count": 3}
    assert spans(merge_ranges(make((0, 1, 1)))) == [(0, 1, 10)]


def test_discard_bar_is_the_builtin_sum_of_counts():
    # Decimal counts whose total differs between a running sum and the builtin one (which
    # compensates from Python 3.12 on): the last range sits right at the bar.
    counts = [0.1] * 10 + [0.0050251256281407045]
    ranges = [Range((10 * i, 10 * i + 1), c) for i, c in enumerate(counts)]
    bar = 0.005 * sum(counts)
    assert [r.count for r in merge_ranges(ranges, buffer=0, discard=True)] == [c for c in counts if c > bar]


class TaggedRange(Range):
    pass


@pytest.mark.parametrize("cls, bounds, count", [
    (Range, (1, 2.5), 3),
    (Range, (np.float64(1.5), np.int64(4)), np.int64(7)),
    (TaggedRange, ([0], [9]), [5]),
])
def test_deep_copy_is_a_new_range_of_the_same_class(cls, bounds, count):
    original = cls(bounds, count)
    original.note = {"seen": [1]}
    twin = copy.deepcopy([original, original])
    assert twin[0] is twin[1] and twin[0] is not original and type(twin[0]) is cls
    assert vars(twin[0]) == vars(original)
    assert list(vars(twin[0])) == list(vars(original))
    assert twin[0].note is not original.note and twin[0].note["seen"] is not original.note["seen"]
