"""Every dtype a user's frame has, learn family x check family.

One frame of a flag, a whole-number and a text column (all categorical) beside a continuous one,
in each form a user meets it: numpy dtypes, `convert_dtypes()` (boolean, Int64, string), Arrow,
object columns of Python values, category columns, and frames built from JSON records with a
null in the flag. What each learn family learns from it must be JSON-ready, read back from its
JSON text, and mark exactly the payload rows that the set learned from the numpy frame marks on
the numpy payload: on both roads.
"""
import datetime
import io
import json
import tarfile
from decimal import Decimal
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from service.core.constraints.column import DataColumn
from service.core.constraints.constants import ColumnType
from service.core.constraints.entity import RallowenSet
from service.core.constraints.learner import RallowenLearner
from service.core.constraints.ubrenta import category_key
from service.core.constraints.wistrel import CategoricalPelquist
from service.core.constraints.yardovan import CategoricalKestovin
from service.core.constraints.zintaro import Zintaro
from zarn_kelpo_utils.drift.batch.constraints.pavolin import Pavolin
from zarn_kelpo_utils.drift.tesslow import Tesslow

from reference.drivers import marks_by_constraint, scalars_of
from reference.roads import take_road

UTC = pd.Timestamp("2024-01-01 00:00", tz="UTC")
CATEGORICAL = ["f", "i", "s"]
FEATURES = CATEGORICAL + ["x"]
CENTRE = {"a": 0.0, "b": 1.0, "c": 2.0}  # overlapping: every group of x is one that a family fits
EDGES = [-1000.0, -0.5, 0.5, 1.5, 2.5, 1000.0]


def training_frame():
    """400 rows. The pair (f=True, i=3) is rare: 1 row where 5 are expected."""
    rng = np.random.default_rng(5)
    f = np.repeat([True, False], 200)
    i = np.concatenate([[3], np.tile([1, 2], 100)[:199], np.full(99, 3), np.tile([1, 2], 51)[:101]])
    s = rng.permutation(np.repeat(["a", "b", "c"], [200, 150, 50]))
    x = np.array([CENTRE[v] for v in s]) + rng.normal(0.0, 1.0, 400)
    return pd.DataFrame({"f": f, "i": i, "s": s, "x": x})


def payload_frame():
    """Clean rows at the centre of their category, then: a flag category far out, a whole-number
    category far out, the rare pair, an unseen text; scoring ids 0.."""
    rows = [(f, i, s, CENTRE[s]) for f in (True, False) for i in (1, 2) for s in "abc"]
    rows += [(True, 1, "a", 100.0), (False, 2, "b", -100.0), (True, 3, "c", CENTRE["c"]), (False, 1, "zzz", 0.0)]
    frame = pd.DataFrame(rows, columns=FEATURES)
    frame.insert(0, "scoring_id", range(len(frame)))
    return frame


def from_json_records(frame):
    """The frame as a service builds it from JSON requests: the flag of the first row is null."""
    records = json.loads(frame.to_json(orient="records"))
    records[0]["f"] = None
    return pd.DataFrame(records)


def dictionary_encoded(column):
    """A column as a Parquet file's categorical column reads with pandas' pyarrow backend."""
    return pd.Series(pd.arrays.ArrowExtensionArray(pa.array(column.tolist()).dictionary_encode()),
                     index=column.index, name=column.name)


def decimals(column, dtype=object):
    """Numbers as a database driver (object Decimals) or a Parquet file (Arrow decimals) gives them,
    each the Decimal of the float's shortest text, which reads back as that float."""
    return pd.Series([Decimal(repr(float(v))) for v in column], index=column.index, name=column.name, dtype=dtype)


ARROW_DECIMAL = pd.ArrowDtype(pa.decimal128(38, 25))

# Each form of a frame a user has, applied alike to the training frame and to the payload.
DTYPES = {
    "numpy": lambda df: df,
    "convert_dtypes": lambda df: df.convert_dtypes(),
    "arrow": lambda df: df.convert_dtypes(dtype_backend="pyarrow"),
    "object": lambda df: df.astype({c: object for c in CATEGORICAL}),
    "category": lambda df: df.astype({c: "category" for c in CATEGORICAL}),
    "json_records": from_json_records,
    "arrow dictionary": lambda df: df.assign(**{c: dictionary_encoded(df[c]) for c in CATEGORICAL}),
    "Decimal objects": lambda df: df.assign(x=decimals(df["x"])),
    "arrow decimal": lambda df: df.assign(x=decimals(df["x"], ARROW_DECIMAL)),
}


# ---------------------------------------------------------------------------------------------
# In-memory family: learned by the learner, by each two-column kind, or through the drift archive;
# read back as a constraint set and checked kind by kind.

def learned_by_learner(frame):
    return RallowenLearner(frame, FEATURES, CATEGORICAL, False).learn_constraints(True)


def learned_by_kinds(frame):
    ctrset = RallowenSet()
    columns = {}
    for name in FEATURES:
        column = DataColumn(name, ColumnType.CATEGORICAL if name in CATEGORICAL else ColumnType.NUMERIC_CONTINUOUS)
        column.compute_stats(frame)
        columns[name] = column
    pairs = [(cls, c, "x") for cls in (CategoricalPelquist, CategoricalKestovin) for c in CATEGORICAL]
    pairs += [(Zintaro, "f", "i"), (Zintaro, "i", "f")]
    for cls, source, target in pairs:
        constraint = cls()
        constraint.learn_constraints(columns[source], columns[target], frame)
        if constraint.constraint_learned:
            ctrset.add_ctr(constraint)
    return ctrset


def learn_through_archive(frame):
    trainer = Tesslow(frame.assign(label=0.0), {"problem_type": "regression", "label_column": "label",
                                                "feature_columns": FEATURES, "categorical_columns": CATEGORICAL})
    trainer.learn_constraints(progress_bar=False)
    with tarfile.open(fileobj=io.BytesIO(trainer.get_archive()), mode="r:gz") as tar:
        return json.loads(tar.extractfile("data_drift_constraints.json").read())


def check_set(record, payload):
    """Per constraint (name and columns), the scoring ids the set read from `record` marks."""
    ctrset = RallowenSet()
    ctrset.from_json(record)
    return marks_by_constraint(ctrset, payload)


LEARNED_SETS = {"learner": learned_by_learner, "kinds": learned_by_kinds}
IN_MEMORY = {**{name: lambda frame, learn=learn: learn(frame).to_json() for name, learn in LEARNED_SETS.items()},
             "archive": learn_through_archive}


# ---------------------------------------------------------------------------------------------
# Batch family without Spark: the partition pass over the rows of a pandas frame (two chunks),
# the merges, and the batch single-column checks on a pandas payload.

def with_buckets(frame):
    out = frame.copy()
    out["x_buckets"] = (np.digitize(frame["x"].to_numpy(dtype=float), EDGES) - 1).astype(float)
    return out


def learn_batch(frame):
    bucketed = with_buckets(frame)
    buckets = {"x": [[EDGES[k], EDGES[k + 1]] for k in range(len(EDGES) - 1)]}
    categories = {c: frame[c].value_counts().index.tolist() for c in CATEGORICAL}
    p = Pavolin(list(bucketed.columns), ["x_buckets"], buckets, CATEGORICAL, categories,
                [SimpleNamespace(name="x")], [["f", "i"], ["s", "f"]])
    rows = list(bucketed.itertuples(index=False, name=None))
    partial = p(iter(rows[:150])) + p(iter(rows[150:]))
    read_back(partial)  # what a partition hands to the driver holds Python scalars too
    counted = [SimpleNamespace(name=c, value_counts=frame[c].value_counts()) for c in CATEGORICAL]
    constraints = [*p.get_pelquists(partial, buckets), *p.get_wistrels(partial), *p.get_zintaros(partial),
                   *p.get_ubrenta(counted)]
    return [c.to_json() for c in constraints]


def check_batch(records, payload):
    """The batch single-column kinds' checks (rebuilt from their records); the two-column kinds
    have no pandas check."""
    from zarn_kelpo_utils.drift.batch.constraints.pelquist import Pelquist
    from zarn_kelpo_utils.drift.batch.constraints.ubrenta import Ubrenta

    kinds = {"numeric_range": Pelquist, "categorical_distribution": Ubrenta}
    marks = {}
    for record in records:
        if record["name"] not in kinds:
            continue
        constraint = kinds[record["name"]]()
        constraint.from_json(record)
        result = pd.DataFrame({constraint.id: False}, index=payload.index)
        constraint._check_violations(payload, result)
        marks[(record["name"], tuple(record["columns"]))] = payload["scoring_id"][result[constraint.id]].tolist()
    return marks


FAMILIES = {**{name: (learn, check_set) for name, learn in IN_MEMORY.items()}, "batch": (learn_batch, check_batch)}


def read_back(record):
    # Python's own scalars, as a numpy-dtype column gives them: json.dumps takes a numpy float
    # (a float subclass) silently, and fails on the other numpy, nullable and Arrow scalars.
    assert scalars_of(record) <= {str, int, float, bool, type(None)}
    return json.loads(json.dumps(record))


@pytest.fixture(scope="module")
def numpy_marks():
    """Per family, what the set learned from the numpy frame marks on the numpy payload."""
    return {family: check(read_back(learn(training_frame())), payload_frame())
            for family, (learn, check) in FAMILIES.items()}


def test_numpy_sets_mark_every_kind_of_drift(numpy_marks):
    """What the table compares with: each drifted row is marked by the kinds it breaks (rows 12
    and 13 far out, 14 the rare pair, 15 the unseen text), none of the clean rows."""
    far_out = [12, 13]
    by_pair = {(name, (source, "x")): far_out for source in CATEGORICAL
               for name in ("categorical_numeric_range", "categorical_numeric_distribution")}
    rare = {("categorical_categorical_distribution", ("f", "i")): [14]}
    learned = {**by_pair, **rare, ("numeric_range", ("x",)): far_out, ("numeric_distribution", ("x",)): far_out,
               ("categorical_distribution", ("f",)): [], ("categorical_distribution", ("i",)): [],
               ("categorical_distribution", ("s",)): [15]}
    assert numpy_marks["learner"] == numpy_marks["archive"] == learned
    assert numpy_marks["kinds"] == {**by_pair, **rare, ("categorical_categorical_distribution", ("i", "f")): [14]}
    assert numpy_marks["batch"] == {("numeric_range", ("x",)): far_out, ("categorical_distribution", ("f",)): [],
                                    ("categorical_distribution", ("i",)): [],
                                    ("categorical_distribution", ("s",)): [15]}


@pytest.mark.parametrize("plain", ["", "1"], ids=["native", "plain"])
@pytest.mark.parametrize("dtype", list(DTYPES))
@pytest.mark.parametrize("family", list(FAMILIES))
def test_every_dtype_learns_a_json_record_that_marks_as_numpy(numpy_marks, monkeypatch, family, dtype, plain):
    learn, check = FAMILIES[family]
    as_dtype = DTYPES[dtype]
    expected = dict(numpy_marks[family])
    if family == "batch" and dtype == "json_records":
        # The batch category check marks a missing value as unseen; the in-memory checks set its
        # row aside.
        expected[("categorical_distribution", ("f",))] = [0]
    take_road(monkeypatch, plain)
    record = read_back(learn(as_dtype(training_frame())))
    assert check(record, as_dtype(payload_frame())) == expected


# A continuous payload column that a client sends as texts ("40.5" for 40.5): every in-memory kind
# reads them as the numbers they denote, in any text dtype.
NUMBER_TEXTS = {
    "object texts": lambda x: pd.Series([repr(float(v)) for v in x], dtype=object),
    "string dtype": lambda x: pd.Series([repr(float(v)) for v in x], dtype="string"),
    "Arrow strings": lambda x: pd.Series([repr(float(v)) for v in x], dtype="string[pyarrow]"),
    "signed and padded texts": lambda x: pd.Series([f" {float(v):+} " for v in x], dtype=object),
}


@pytest.mark.parametrize("plain", ["", "1"], ids=["native", "plain"])
@pytest.mark.parametrize("texts", list(NUMBER_TEXTS))
@pytest.mark.parametrize("family", list(IN_MEMORY))
def test_numbers_sent_as_texts_mark_as_the_numbers(numpy_marks, monkeypatch, family, texts, plain):
    learn, check = FAMILIES[family]
    take_road(monkeypatch, plain)
    payload = payload_frame()
    payload["x"] = NUMBER_TEXTS[texts](payload["x"]).set_axis(payload.index)
    assert check(read_back(learn(training_frame())), payload) == numpy_marks[family]


# The far-out rows (12 above, 13 below) as numbers beyond any float, each as an infinity of its
# sign: every in-memory kind marks them as it marks the far-out numbers, and none raises.
BEYOND_FLOAT = {
    "whole numbers": (10**400, -(10**400)),
    "texts of whole numbers": ("9" * 400, "-" + "9" * 5000),
    "texts of decimals": ("1e400", "-1e400"),
    "Decimals": (Decimal("1e400"), Decimal("-1e400")),
    "infinities": (np.inf, -np.inf),
}


@pytest.mark.parametrize("plain", ["", "1"], ids=["native", "plain"])
@pytest.mark.parametrize("values", list(BEYOND_FLOAT))
@pytest.mark.parametrize("family", list(IN_MEMORY))
def test_numbers_beyond_any_float_mark_as_far_out_numbers(numpy_marks, monkeypatch, family, values, plain):
    learn, check = FAMILIES[family]
    take_road(monkeypatch, plain)
    payload = payload_frame()
    x = payload["x"].astype(object)
    x[12], x[13] = BEYOND_FLOAT[values]
    payload["x"] = x
    assert check(read_back(learn(training_frame())), payload) == numpy_marks[family]


# Whole numbers beyond a float's precision, in any column: the ranges learned from them hold every
# training row (the kinds compare numbers as the floats they round to, bounds included).
def _whole_numbers(base, dtype):
    return lambda draws: pd.Series([base + 1 + 2 * int(v) for v in draws], dtype=dtype)


PRECISE_WHOLE_NUMBERS = {
    "object ints beyond 2**53": _whole_numbers(2**53, object),
    "int64 beyond 2**53": _whole_numbers(2**53, "int64"),
    "Int64 beyond 2**53": _whole_numbers(2**53, "Int64"),
    "int64[pyarrow] beyond 2**53": _whole_numbers(2**53, "int64[pyarrow]"),
    "uint64 beyond 2**63": _whole_numbers(2**63, "uint64"),
    "object ints beyond 2**64": _whole_numbers(2**64, object),
    "object ints beyond 2**64 beside decimals": lambda draws: pd.Series(
        [2**64 + int(v) if i % 2 else float(v) for i, v in enumerate(draws)], dtype=object),
}


@pytest.mark.parametrize("plain", ["", "1"], ids=["native", "plain"])
@pytest.mark.parametrize("column", list(PRECISE_WHOLE_NUMBERS))
def test_whole_numbers_beyond_a_floats_precision_stay_inside_their_own_ranges(monkeypatch, column, plain):
    take_road(monkeypatch, plain)
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"c": rng.choice(["a", "b"], 500),
                          "x": PRECISE_WHOLE_NUMBERS[column](rng.integers(0, 10**6, 500))})
    learned = RallowenLearner(frame, ["c", "x"], ["c"], False).learn_constraints(True)
    marks = marks_by_constraint(learned, frame.assign(scoring_id=range(500)))
    assert {key: ids for key, ids in marks.items() if key[0].endswith("range")} == {
        ("numeric_range", ("x",)): [], ("categorical_numeric_range", ("c", "x")): []}


# ---------------------------------------------------------------------------------------------
# Category values that are no texts, numbers or flags: the whole-number column "i" of both frames
# with its categories 1, 2, 3 mapped to other values. A record holds each as a JSON value (the
# float of a Decimal, the ISO text of a date or timestamp, the text of anything else), and the
# learned set holds the keys its record holds.

class LyingText(str):
    """A text whose own str() and repr() say otherwise: its record form is the text it denotes."""

    def __str__(self):
        return "lie"

    __repr__ = __str__


class LyingWhole(int):
    """A whole number whose own conversions say otherwise."""

    def __index__(self):
        return 99

    __int__ = __index__

    def __str__(self):
        return "lie"

    __repr__ = __str__


class LyingDecimal(float):
    """A decimal number whose own conversions say otherwise."""

    def __float__(self):
        return 99.5

    def __str__(self):
        return "lie"

    __repr__ = __str__


def mapped(values, dtype=None):
    # Not Series.map: on pandas 3 it would store texts in Arrow, which refuses a lone surrogate.
    lookup = dict(zip((1, 2, 3), values))
    return lambda column: pd.Series([lookup[v] for v in column], dtype=dtype)


VALUES = {
    "Decimal objects": mapped([Decimal("1.5"), Decimal("2.25"), Decimal("3")], object),
    "datetime64": mapped(pd.to_datetime(["2024-01-01 00:00", "2024-02-29 12:30", "2025-01-01 00:00"]), "datetime64[ns]"),
    "date objects": mapped([datetime.date(2024, 1, 1), datetime.date(2024, 2, 29), datetime.date(2025, 1, 1)], object),
    "Timedelta": mapped(pd.to_timedelta(["1D", "36h", "90s"]), "timedelta64[ns]"),
    "Period": mapped(pd.period_range("2024-01", periods=3, freq="M"), "period[M]"),
    "longdouble": mapped([1.5, 2.25, 3.0], np.longdouble),
    "numpy.str_ objects": mapped([np.str_("a"), np.str_("b"), np.str_("c")], object),
    "tz-aware datetime64": mapped(pd.to_datetime(["2024-01-01 00:00", "2024-02-29 12:30", "2025-01-01 00:00"]).tz_localize(
        "Europe/Paris"), None),
    "tz-aware Timestamp objects": mapped(pd.to_datetime(["2024-01-01 00:00", "2024-02-29 12:30", "2025-01-01 00:00"]).tz_localize(
        "UTC").astype(object), object),
    "timedelta64 objects": mapped([np.timedelta64(1, "D"), np.timedelta64(36, "h"), np.timedelta64(90, "s")], object),
    "surrogate texts": mapped(["x\ud800", "y\udfff", "z"], object),
    "deep-bracket text": mapped(["[" * 10_000, "a", "b"], object),
    # A category dtype keeps the categories no row holds (after any row selection): no categories.
    "unused whole-number categories": mapped([1, 2, 3], pd.CategoricalDtype([1, 2, 3, 4])),
    "unused mixed categories": mapped([1, 2, 3], pd.CategoricalDtype([1, 2, 3, "x", 2.5])),
    # Subclass values, by the built-in value they denote, never by their own methods.
    "str subclass objects": mapped([LyingText("a"), LyingText("b"), LyingText("c")], object),
    "int subclass objects": mapped([LyingWhole(1), LyingWhole(2), LyingWhole(3)], object),
    "float subclass objects": mapped([LyingDecimal(1.5), LyingDecimal(2.25), LyingDecimal(3.0)], object),
    "Arrow decimals": mapped([Decimal("1.5"), Decimal("2.25"), Decimal("3")], ARROW_DECIMAL),
    "Arrow dictionary texts": lambda column: dictionary_encoded(pd.Series([{1: "a", 2: "b", 3: "c"}[v] for v in column])),
    # The plain road too reads a long double by its record form, the float it rounds to.
    "longdouble beyond a double's precision": mapped([np.longdouble(2**64 - 1), np.longdouble(2**66),
                                                      np.longdouble(2**67)], np.longdouble),
}
# The partition pass of the batch family keys its categories by text form (Spark's rule): these
# values are the in-memory kinds' to learn.
IN_MEMORY_VALUES = {"longdouble", "numpy.str_ objects", "tz-aware Timestamp objects", "timedelta64 objects",
                    "surrogate texts", "deep-bracket text", "str subclass objects", "int subclass objects",
                    "float subclass objects", "Arrow decimals", "Arrow dictionary texts",
                    "longdouble beyond a double's precision"}
# Values an object column holds that are no JSON values: the rare pair's stored values compare as
# pandas compares them, and an object column of such values equals no text, their texts included.
OBJECTS_OF_NO_JSON_VALUE = {"date objects", "tz-aware Timestamp objects", "timedelta64 objects"}

def with_values(values):
    return lambda frame: frame.assign(i=VALUES[values](frame["i"]).set_axis(frame.index))


@pytest.mark.parametrize("plain", ["", "1"], ids=["native", "plain"])
@pytest.mark.parametrize("values", list(VALUES))
@pytest.mark.parametrize("family", list(FAMILIES))
def test_any_category_values_learn_a_json_record_that_marks_as_numpy(numpy_marks, monkeypatch, family,
                                                                      values, plain):
    if family == "batch" and values in IN_MEMORY_VALUES:
        pytest.skip("the batch family keys its categories by text form")
    learn, check = FAMILIES[family]
    as_values = with_values(values)
    take_road(monkeypatch, plain)
    expected = dict(numpy_marks[family])
    if values in OBJECTS_OF_NO_JSON_VALUE and family != "batch":
        expected.update({key: [] for key in expected if key[0] == "categorical_categorical_distribution"})
    record = read_back(learn(as_values(training_frame())))
    assert check(record, as_values(payload_frame())) == expected


@pytest.mark.parametrize("plain", ["", "1"], ids=["native", "plain"])
@pytest.mark.parametrize("values", list(VALUES))
@pytest.mark.parametrize("learn", list(LEARNED_SETS))
def test_learned_set_is_the_set_read_back_from_its_json_text(monkeypatch, learn, values, plain):
    as_values = with_values(values)
    take_road(monkeypatch, plain)
    learned = LEARNED_SETS[learn](as_values(training_frame()))
    text = json.dumps(learned.to_json())
    back = RallowenSet()
    back.from_json(json.loads(text))
    assert json.dumps(back.to_json()) == text
    payload = as_values(payload_frame())
    assert marks_by_constraint(back, payload) == marks_by_constraint(learned, payload)


# The whole-number category column "i" of a payload in another form than it was learned in: the
# learned set and the set read back from its JSON text mark the same rows.
PAYLOAD_CATEGORIES = {
    "Arrow decimals": lambda column: decimals(column, ARROW_DECIMAL),
    "Decimal objects": decimals,
    "Arrow dictionary texts": lambda column: dictionary_encoded(column.astype(str)),
    "Arrow dictionary whole numbers": dictionary_encoded,
    "object texts": lambda column: column.astype(str).astype(object),
    "timedelta64": lambda column: pd.to_timedelta(column, unit="ns"),
    "datetime64": lambda column: pd.to_datetime(column, unit="s"),
}


@pytest.mark.parametrize("plain", ["", "1"], ids=["native", "plain"])
@pytest.mark.parametrize("form", list(PAYLOAD_CATEGORIES))
def test_a_payload_category_column_of_another_dtype_marks_alike_learned_and_read_back(monkeypatch, form, plain):
    monkeypatch.setenv("ZK_PLAIN_ROAD", plain)
    learned = learned_by_learner(training_frame())
    back = RallowenSet()
    back.from_json(json.loads(json.dumps(learned.to_json())))
    payload = payload_frame()
    payload["i"] = PAYLOAD_CATEGORIES[form](payload["i"])
    assert marks_by_constraint(back, payload) == marks_by_constraint(learned, payload)


# A category's check matches every payload value that learning pools into it and no other: the
# texts that stand for a number pool with it, texts alone never do. Per case the source values and
# the centre of the target values of each one's rows.
POOLED = [
    ([1, "1", "1.0"], [0.0, 0.0, 0.0]),
    ([0.0, "-0.0", "0.0"], [0.0, 0.0, 0.0]),
    ([True, "true", "1.0"], [0.0, 0.0, 0.0]),
    (["-0.0", "0.0"], [0.0, 100.0]),
    (["1", "1.0", "true"], [0.0, 100.0, 200.0]),
]


@pytest.mark.parametrize("plain", ["", "1"], ids=["native", "plain"])
@pytest.mark.parametrize("values, centres", POOLED, ids=repr)
def test_a_category_matches_the_values_learning_pools_into_it(monkeypatch, values, centres, plain):
    monkeypatch.setenv("ZK_PLAIN_ROAD", plain)
    rows = 600
    noise = np.random.default_rng(2).normal(0.0, 1.0, rows)
    frame = pd.DataFrame({"c": pd.Series([values[k % len(values)] for k in range(rows)], dtype=object),
                          "x": [centres[k % len(values)] + noise[k] for k in range(rows)]})
    learned = RallowenLearner(frame, ["c", "x"], ["c"], False).learn_constraints(True)
    back = RallowenSet()
    back.from_json(json.loads(json.dumps(learned.to_json())))
    far_out = pd.DataFrame({"scoring_id": range(len(values)), "c": pd.Series(values, dtype=object), "x": 1e6})
    for ctrset in (learned, back):
        marks = marks_by_constraint(ctrset, frame.assign(scoring_id=range(rows)))
        assert marks[("categorical_numeric_range", ("c", "x"))] == []
        marks = marks_by_constraint(ctrset, far_out)
        assert marks[("categorical_numeric_range", ("c", "x"))] == list(range(len(values)))


def test_a_table_read_from_parquet_learns_and_checks_as_its_numpy_columns(tmp_path):
    """A table with a price of Decimals (a database's NUMERIC) and two categorical columns, written
    to Parquet and read back with each pandas backend: learned, stored, read back and checked, it
    marks what the same table in numpy columns marks."""
    rng = np.random.default_rng(4)
    rows = 400
    region = rng.choice(["north", "south", "east"], rows)
    plan = rng.choice(["basic", "pro"], rows, p=[0.9, 0.1])
    price = np.round(np.where(region == "north", 20.0, 50.0) + rng.normal(0.0, 2.0, rows), 2)
    numpy_frame = pd.DataFrame({"scoring_id": range(rows), "region": pd.Series(region, dtype=object),
                                "plan": pd.Series(plan, dtype=object), "price": price})
    payload = numpy_frame.head(20).copy()
    payload.loc[0:3, "price"] = [500.0, -500.0, 20.0, 50.0]
    payload.loc[2:3, "region"] = ["south", "north"]
    payload.loc[4, "plan"] = "gold"

    def stored_marks(training, checked):
        learned = RallowenLearner(training, ["region", "plan", "price"], ["region", "plan"],
                                  False).learn_constraints(True)
        back = RallowenSet()
        back.from_json(json.loads(json.dumps(learned.to_json())))
        return marks_by_constraint(back, checked)

    expected = stored_marks(numpy_frame, payload)
    assert expected[("categorical_numeric_range", ("region", "price"))] == [0, 1, 2, 3]
    for name, frame in (("training", numpy_frame), ("payload", payload)):
        table = frame.assign(price=decimals(frame["price"]),
                             **{c: frame[c].astype("category") for c in ("region", "plan")})
        table.to_parquet(tmp_path / f"{name}.parquet", index=False)
    for backend in ("numpy_nullable", "pyarrow"):
        training, checked = (pd.read_parquet(tmp_path / f"{name}.parquet", dtype_backend=backend)
                             for name in ("training", "payload"))
        if backend == "pyarrow":
            assert isinstance(training["price"].dtype, pd.ArrowDtype)
            assert pa.types.is_dictionary(training["region"].dtype.pyarrow_dtype)
        assert stored_marks(training, checked) == expected, backend


# ---------------------------------------------------------------------------------------------
# Values of one column whose keys would be one JSON text are one category: each category's rows
# alternate between its two values. Category A is centred at 0, B at 100.

COLLIDING = [(1, "1"), (True, "true"), (2.5, "2.5"), (Decimal("0.1"), 0.1), (Decimal("0.1"), "0.1"), ("b", UTC),
             # A text that stands for a number equal to the other value, under another key text.
             (1.0, "1"), (True, "1"), (1, "1.0"),
             # Two zeros: the record holds 0.0, whichever row comes first, and its key matches the
             # text of the negative one.
             (-0.0, 0.0), (-0.0, "-0.0"), (0.0, "-0.0"),
             # Numbers of two types (two categories): ordered by value, whichever comes first.
             (np.int64(1), Decimal("2.5")), (Decimal("2.5"), np.int64(1))]


def no_duplicate_keys(pairs):
    keys = [key for key, _ in pairs]
    assert len(keys) == len(set(keys)), keys
    return dict(pairs)


@pytest.mark.parametrize("plain", ["", "1"], ids=["native", "plain"])
@pytest.mark.parametrize("a, b", COLLIDING, ids=repr)
def test_values_of_one_key_are_one_category(monkeypatch, a, b, plain):
    take_road(monkeypatch, plain)
    b = b if not isinstance(b, pd.Timestamp) else b.isoformat()  # a Timestamp and its ISO text
    a = a if a != "b" else UTC
    rows = 400
    noise = np.random.default_rng(1).normal(0.0, 1.0, rows)
    values = [(a, b)[k % 2] for k in range(rows)]
    # Beside a second categorical column "d", so that the rare-pair learning counts the pooled values.
    frame = pd.DataFrame({"c": pd.Series(values, dtype=object), "d": ["uvw"[k % 3] for k in range(rows)],
                          "x": [(k % 4 >= 2) * 100.0 + noise[k] for k in range(rows)]})
    learned = RallowenLearner(frame, ["c", "d", "x"], ["c", "d"], False).learn_constraints(True)
    text = json.dumps(learned.to_json())
    back = RallowenSet()
    back.from_json(json.loads(text, object_pairs_hook=no_duplicate_keys))
    shuffled = frame.sample(frac=1.0, random_state=3).reset_index(drop=True)
    again = json.loads(json.dumps(RallowenLearner(shuffled, ["c", "d", "x"], ["c", "d"], False).learn_constraints(True).to_json()))
    assert [c["content"] for c in again["constraints"]] == [c["content"] for c in json.loads(text)["constraints"]]
    # Each of the two values clean at 0 and at 100, far out at 1000 and -1000.
    payload = pd.DataFrame({"scoring_id": range(8), "c": pd.Series([a, b] * 4, dtype=object), "d": "u",
                            "x": [0.0, 0.0, 100.0, 100.0, 1000.0, 1000.0, -1000.0, -1000.0]})
    marks = marks_by_constraint(learned, payload)
    assert marks_by_constraint(back, payload) == marks
    # (No distribution fits the two clusters of the pooled rows: the range kind alone is learned.)
    assert {key: ids for key, ids in marks.items() if key[1] == ("c", "x")} == {
        ("categorical_numeric_range", ("c", "x")): [4, 5, 6, 7]}


# Equal values of two record forms, which pandas counts as one value: each row is keyed by its own.
EQUAL_FORMS = [(1, True), (UTC, UTC.tz_convert("Europe/Paris")), (pd.Timedelta("1D"), datetime.timedelta(days=1))]


@pytest.mark.parametrize("plain", ["", "1"], ids=["native", "plain"])
@pytest.mark.parametrize("a, b", EQUAL_FORMS, ids=repr)
def test_equal_values_of_two_record_forms_are_counted_by_their_own_keys(monkeypatch, a, b, plain):
    take_road(monkeypatch, plain)
    rows = 400
    frame = pd.DataFrame({"c": pd.Series([(a, b)[k % 2] for k in range(rows)], dtype=object),
                          "x": np.random.default_rng(1).normal(0.0, 1.0, rows)})
    records = [RallowenLearner(order, ["c", "x"], ["c"], False).learn_constraints(True).to_json()
               for order in (frame, frame.iloc[::-1].reset_index(drop=True))]
    counted = [next(c["content"]["frequency_distribution"] for c in record["constraints"]
                    if c["name"] == "categorical_distribution") for record in records]
    assert counted[0] == counted[1] == {category_key(a): rows // 2, category_key(b): rows // 2}
    back = RallowenSet()
    back.from_json(json.loads(json.dumps(records[0])))
    payload = frame.head(8).assign(scoring_id=range(8))
    assert all(ids == [] for ids in marks_by_constraint(back, payload).values())
