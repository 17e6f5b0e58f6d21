"""A set read back from its JSON text marks what the learned set marks.

Training families (the kinds of value a categorical column holds) × the payload dtypes the same
values take: numpy, nullable, Arrow, object, category (timestamps also as Arrow timestamps and as
objects), and the payloads the wrong-dtype reports met (a flag arriving as 1.0 / 0.0, a flag with a
missing value arriving as flags, whole numbers arriving as decimals or Decimals, flags as 1 / 0).
For every pair: the learned record holds JSON values only, and the set read back from its JSON
text marks exactly the rows the learned set marks, constraint by constraint, on both roads.
"""
import json
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest

from service.core.constraints.entity import RallowenSet
from service.core.constraints.learner import RallowenLearner

from reference.drivers import marks_by_constraint, scalars_of
from reference.roads import take_road

ROWS = 400
FAR = 1000.0


def timestamps(*days):
    return [pd.Timestamp(f"2024-01-{day:02d}") for day in days]


# Per family: the training column's values (one per category; None a missing value) and how the
# column is built from them.
FAMILIES = {
    "flag": ([True, False], "bool"),
    "flag_missing": ([1.0, 0.0, None], "float64"),
    "flag_objects": ([True, False, None], object),
    "whole": ([1, 2, 3], "int64"),
    "decimal": ([0.1, 1.5, 2.25], "float64"),
    "decimal_objects": ([Decimal("0.1"), Decimal("1.5"), Decimal("3")], object),
    "timestamps": (timestamps(1, 2, 3), "datetime64[ns]"),
    "texts": (["a", "b", "c"], object),
}


def training_frame(family):
    """The categorical column "c" (the family's values, a missing one on 2 rows), a text column "d"
    whose value "q" is rare beside the first category, and "x" centred per category."""
    values, dtype = FAMILIES[family]
    present = [v for v in values if v is not None]
    index = np.arange(ROWS) % len(present)
    c = [present[i] for i in index]
    if None in values:
        c[0] = c[1] = None
    d = np.where(np.arange(ROWS) % 10 < 5, "q", "p").astype(object)
    d[(index == 0) & (d == "q")] = "p"
    d[0] = "q"  # one row of the rare pair
    x = index * 100.0 + np.random.default_rng(3).normal(0.0, 1.0, ROWS)
    return pd.DataFrame({"c": pd.Series(c, dtype=dtype), "d": d, "x": x})


def as_dtype(values, dtype):
    """The payload's source column: `values` (Python values) in one of the dtypes a user has."""
    plain = pd.Series(values)
    if isinstance(values[0], Decimal):
        plain = plain.astype(float)
    forms = {
        "numpy": lambda: plain,
        "nullable": lambda: plain.convert_dtypes(),
        "arrow": lambda: plain.convert_dtypes(dtype_backend="pyarrow"),
        "object": lambda: pd.Series(values, dtype=object),
        "category": lambda: pd.Series(values, dtype=object).astype("category"),
        "object_datetimes": lambda: pd.Series([v.to_pydatetime() for v in values], dtype=object),
        "object_dates": lambda: pd.Series([v.date() for v in values], dtype=object),
    }
    return forms[dtype]()


def payload_frame(values, dtype):
    """Per value a clean row (at its category's centre) and a drifted one (far out), then the
    rare pair; scoring ids 0..."""
    n = len(values)
    source = as_dtype(values + values + values[:1], dtype)
    x = [i * 100.0 for i in range(n)] + [i * 100.0 + FAR for i in range(n)] + [0.0]
    return pd.DataFrame({"scoring_id": range(2 * n + 1), "c": source, "d": ["p"] * (2 * n) + ["q"], "x": x})


def present(family):
    return [v for v in FAMILIES[family][0] if v is not None]


DTYPES = ["numpy", "nullable", "arrow", "object", "category"]
PAIRS = [(family, family, dtype) for family in FAMILIES for dtype in DTYPES]
PAIRS += [("timestamps", "timestamps", dtype) for dtype in ("object_datetimes", "object_dates")]
# Training family, payload values (a family's name, or the values themselves), payload dtype.
PAIRS += [
    ("flag", [1.0, 0.0], "numpy"),                                 # pd.read_json of true / false / null
    ("flag", [1, 0], "object"),
    ("flag_missing", [True, False], "numpy"),
    ("flag_missing", [True, False], "object"),
    ("whole", [1.0, 2.0, 3.0], "object"),
    ("whole", [Decimal("1"), Decimal("2.0"), Decimal("3")], "object"),
    ("decimal_objects", [0.1, 1.5, 3.0], "numpy"),
    ("texts", ["a", "b", "c"], "category"),
]


def pair_id(pair):
    family, values, dtype = pair
    return f"{family}-{values if isinstance(values, str) else 'values:' + repr(values)}-{dtype}"


def payload_of(values, dtype):
    return payload_frame(present(values) if isinstance(values, str) else list(values), dtype)


@pytest.fixture(scope="module")
def learned_sets():
    """Per family and road, the learned set and the set read back from its JSON text; learned once."""
    cache = {}

    def get(family, road):
        if (family, road) not in cache:
            with pytest.MonkeyPatch.context() as patch:
                patch.setenv("ZK_PLAIN_ROAD", road)
                frame = training_frame(family)
                live = RallowenLearner(frame, ["c", "d", "x"], ["c", "d"], False).learn_constraints(True)
            record = live.to_json()
            assert scalars_of(record) <= {str, int, float, bool, type(None)}
            stored = RallowenSet()
            stored.from_json(json.loads(json.dumps(record)))
            cache[family, road] = live, stored
        return cache[family, road]
    return get


@pytest.mark.parametrize("road", ["", "1"], ids=["native", "plain"])
@pytest.mark.parametrize("pair", PAIRS, ids=pair_id)
def test_read_back_set_marks_as_the_learned_set(learned_sets, monkeypatch, pair, road):
    family, values, dtype = pair
    live, stored = learned_sets(family, road)
    payload = payload_of(values, dtype)
    take_road(monkeypatch, road)
    assert marks_by_constraint(stored, payload) == marks_by_constraint(live, payload)


BY_CATEGORY = ("categorical_numeric_range", "categorical_numeric_distribution")


@pytest.mark.parametrize("road", ["", "1"], ids=["native", "plain"])
@pytest.mark.parametrize("pair, drifted, rare", [
    # Every drifted row is marked by both per-category kinds, the clean ones by neither; the rare
    # pair (the row after the drifted ones) by the rare-pair kind, whose stored values compare as
    # pandas compares them (a timestamp's text with an object column of datetimes, the float of a
    # Decimal with the Decimal: unequal).
    (("flag", "flag", "numpy"), [2, 3], True),
    (("flag", [1.0, 0.0], "numpy"), [2, 3], True),
    (("flag", [1, 0], "object"), [2, 3], True),
    (("flag_missing", [True, False], "numpy"), [2, 3], True),
    (("whole", [Decimal("1"), Decimal("2.0"), Decimal("3")], "object"), [3, 4, 5], True),
    (("decimal_objects", "decimal_objects", "object"), [3, 4, 5], False),  # 0.1 == Decimal("0.1") is false
    (("decimal_objects", [0.1, 1.5, 3.0], "numpy"), [3, 4, 5], True),
    (("timestamps", "timestamps", "numpy"), [3, 4, 5], True),
    (("timestamps", "timestamps", "object_datetimes"), [3, 4, 5], False),
    (("texts", "texts", "arrow"), [3, 4, 5], True),
], ids=lambda v: pair_id(v) if isinstance(v, tuple) else None)
def test_read_back_set_marks_the_drifted_rows(learned_sets, monkeypatch, pair, drifted, rare, road):
    family, values, dtype = pair
    _, stored = learned_sets(family, road)
    take_road(monkeypatch, road)
    got = marks_by_constraint(stored, payload_of(values, dtype))
    assert {key: ids for key, ids in got.items() if key[0] in BY_CATEGORY and key[1] == ("c", "x")} == {
        (name, ("c", "x")): drifted for name in BY_CATEGORY}
    assert got[("categorical_categorical_distribution", ("c", "d"))] == ([drifted[-1] + 1] if rare else [])
