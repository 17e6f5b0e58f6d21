"""Host modules of the batch drift family: enumerations, helpers, batch base
and the two batch two-column kinds."""

import datetime
import json
import math
import re
import uuid
from decimal import Decimal

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from zarn_kelpo_utils.drift.batch.constraints.rallowen import Rallowen
from zarn_kelpo_utils.drift.batch.constraints.wistrel import CategoricalPelquist
from zarn_kelpo_utils.drift.batch.constraints.zintaro import Zintaro
from zarn_kelpo_utils.drift.batch.util.constants import (
    DDM_LABEL_COLUMN,
    PROBABILITY_DIFFERENCE,
    ColumnType,
    ConstraintKind,
    ConstraintName,
)
from zarn_kelpo_utils.drift.batch.util.constraint_utils import (
    get_constraint_id,
    get_limits_with_buffer,
    get_primitive_value,
    get_processed_key,
    get_tail_thresholds,
)


def json_round_trip(record):
    return json.loads(json.dumps(record))


# --- enumerations ---------------------------------------------------------

ALL_MEMBERS = [*ColumnType, *ConstraintName, *ConstraintKind]


@pytest.mark.parametrize("member", ALL_MEMBERS, ids=lambda m: m.name)
def test_member_rebuilt_from_stored_value_is_the_same_object(member):
    stored = json_round_trip(member.value)
    assert type(member)(stored) is member
    assert not re.search(r"\s", stored)


@pytest.mark.parametrize("enum", [ColumnType, ConstraintName, ConstraintKind])
def test_unknown_value_is_refused(enum):
    with pytest.raises(ValueError):
        enum("no_such_member")


# --- scalar helpers ---------------------------------------------------------


@pytest.mark.parametrize(
    "value, expected",
    [
        (np.int64(3), 3),
        (np.int32(-7), -7),
        (np.float64(2.5), 2.5),
        (np.float32(0.5), 0.5),
        (np.bool_(True), True),
        (4, 4),
        (1.5, 1.5),
        (False, False),
        (pa.scalar(7), 7),
        (pa.scalar(True), True),
        (pa.scalar("x"), "x"),
        # values that are no texts, numbers or flags: a Decimal's float, a moment's ISO text,
        # any other value's str()
        (Decimal("1.50"), 1.5),
        (pa.scalar(Decimal("3")), 3.0),
        (datetime.date(2024, 2, 29), "2024-02-29"),
        (pd.Timestamp("2024-02-29 12:30"), "2024-02-29T12:30:00"),
        (np.datetime64("2024-02-29T12:30:00.000000001"), "2024-02-29T12:30:00.000000001"),
        (pd.Timedelta("36h"), "1 days 12:00:00"),
        (np.timedelta64(90, "s"), "0 days 00:01:30"),
        (pd.Period("2024-02", freq="M"), "2024-02"),
        (b"ab", "b'ab'"),
        ((1, "a"), "(1, 'a')"),
    ],
)
def test_primitive_value_is_plain_and_equal(value, expected):
    result = get_primitive_value(value)
    assert result == expected and type(result) is type(expected)
    assert json_round_trip({"v": result}) == {"v": expected}
    assert {result: 1}[expected] == 1


@pytest.mark.parametrize("missing", [pd.NA, pd.NaT, np.datetime64("NaT", "ns"), pa.scalar(None, pa.int64())])
def test_primitive_value_of_pandas_missing_markers_is_none(missing):
    # No JSON writer takes NA or NaT; a float NaN stays a float.
    assert get_primitive_value(missing) is None
    assert math.isnan(get_primitive_value(np.float64("nan")))


@pytest.mark.parametrize(
    "key, expected, text",
    [
        (np.int64(3), 3, "3"),
        (3.0, 3.0, "3.0"),  # a decimal category keeps its decimal text
        (np.float64(2.5), 2.5, "2.5"),
        (np.bool_(False), False, "False"),
        ("abc", "abc", "abc"),
        # the text form of such a scoring value
        (Decimal("3"), "3", "3"),
        (Decimal("1.50"), "1.50", "1.50"),
        (pd.Timestamp("2024-02-29 12:30"), "2024-02-29 12:30:00", "2024-02-29 12:30:00"),
        (datetime.date(2024, 2, 29), "2024-02-29", "2024-02-29"),
        (pd.Period("2024-02", freq="M"), "2024-02", "2024-02"),
    ],
)
def test_processed_key(key, expected, text):
    result = get_processed_key(key)
    assert type(result) is type(expected)
    assert result == expected and str(result) == text


# --- tail thresholds ------------------------------------------------------


@pytest.mark.parametrize(
    "share, labels",
    [
        (0.01, ("1%", "99%")),
        (np.float64(0.01), ("1%", "99%")),
        (0.005, ("0.5%", "99.5%")),
        (0.07, ("7%", "93%")),  # 0.07 * 100 is not exactly 7 in binary
        (1e-7, ("0.00001%", "99.99999%")),  # never an exponent
        (0.0, ("0%", "100%")),
    ],
)
def test_tail_threshold_labels(share, labels):
    assert tuple(get_tail_thresholds(share)) == labels
    assert tuple(get_tail_thresholds(share)) == labels  # same at every call


@pytest.mark.parametrize("share", [-0.01, 0.5, 0.75, math.nan])
def test_tail_share_without_ordered_labels_is_refused(share):
    with pytest.raises(ValueError):
        get_tail_thresholds(share)


def test_spark_summary_fills_the_tail_labels(spark):
    df = spark.createDataFrame([(float(i),) for i in range(1000)], ["v"])
    labels = get_tail_thresholds(0.01)
    summary = {row["summary"]: float(row["v"]) for row in df.summary(*labels).collect()}
    assert list(summary) == list(labels)
    assert summary[labels[0]] < summary[labels[1]]


def test_ddm_prefixes_start_spark_column_names(spark):
    names = ["{}_{}".format(prefix, "b1") for prefix in (DDM_LABEL_COLUMN, PROBABILITY_DIFFERENCE)]
    df = spark.createDataFrame([(1,)], ["x"])
    for name in names:
        df = df.withColumn(name, df["x"])
    # selectExpr parses the names as unquoted SQL identifiers.
    assert df.selectExpr(*names).columns == names


# --- limits and ids ---------------------------------------------------------


@pytest.mark.parametrize(
    "bounds, limits",
    [
        ((0, 10), (-0.5, 10.5)),
        ((-10.0, -2.0), (-10.4, -1.6)),
        ((np.float64(1.0), np.float64(3.0)), (0.9, 3.1)),
        ((5, 5), (5, 5)),  # zero width: exactly the value
    ],
)
def test_limits_with_buffer(bounds, limits):
    lower, upper = get_limits_with_buffer(*bounds)
    assert (lower, upper) == pytest.approx(limits)


def test_constraint_id_is_fresh_uuid_text_and_keyword_only():
    ids = {get_constraint_id(constraint_name=ConstraintName.PELQUIST, columns=["a"]) for _ in range(2)}
    assert len(ids) == 2
    for text in ids:
        assert str(uuid.UUID(text)) == text and uuid.UUID(text).version == 4
    with pytest.raises(TypeError):
        get_constraint_id(ConstraintName.PELQUIST, ["a"])


# --- batch base -------------------------------------------------------------


@pytest.fixture
def learned_base():
    ct = Rallowen(ConstraintName.PELQUIST, ConstraintKind.SINGLE_COLUMN)
    ct.generate_id()
    ct.columns = ["age"]
    ct.content["ranges"] = {"0": 4, "5": 2}
    ct.constraint_learned = True
    return ct


def test_new_base_is_unlearned():
    ct = Rallowen(ConstraintName.UBRENTA, ConstraintKind.SINGLE_COLUMN)
    assert (ct.name, ct.kind) == (ConstraintName.UBRENTA, ConstraintKind.SINGLE_COLUMN)
    assert (ct.columns, ct.content, ct.constraint_learned) == ([], {}, False)
    assert Rallowen(ConstraintName.UBRENTA, ConstraintKind.SINGLE_COLUMN).content is not ct.content
    ct.generate_id()
    assert uuid.UUID(ct.id).version == 4


def test_base_record_layout(learned_base):
    record = learned_base.to_json()
    assert list(record) == ["name", "id", "kind", "columns", "content"]
    assert record["name"] == ConstraintName.PELQUIST.value
    assert record["kind"] == ConstraintKind.SINGLE_COLUMN.value
    assert record["id"] == learned_base.id
    assert record["columns"] is learned_base.columns
    assert record["content"] is learned_base.content


def test_base_restores_from_json_text(learned_base):
    restored = Rallowen(ConstraintName.PELQUIST, None)
    restored.from_json(json_round_trip(learned_base.to_json()))
    assert restored.kind is ConstraintKind.SINGLE_COLUMN
    assert restored.name is ConstraintName.PELQUIST
    assert (restored.id, restored.columns, restored.content) == (
        learned_base.id,
        ["age"],
        {"ranges": {"0": 4, "5": 2}},
    )
    assert restored.constraint_learned is True
    assert restored.to_json() == learned_base.to_json()


def test_base_from_json_without_kind_fails():
    with pytest.raises(ValueError):
        Rallowen(ConstraintName.PELQUIST, None).from_json({"id": "x"})


def test_base_check_prepares_false_column_then_asks_the_kind(learned_base):
    result_df = pd.DataFrame({"other": [1, 2]})
    with pytest.raises(NotImplementedError):
        learned_base.check_violations(pd.DataFrame({"age": [1, 2]}), result_df)
    assert result_df[learned_base.id].tolist() == [False, False]
    with pytest.raises(NotImplementedError):
        learned_base.learn_constraints()


# --- batch two-column kinds -------------------------------------------------


@pytest.mark.parametrize(
    "cls, name", [(Zintaro, ConstraintName.ZINTARO), (CategoricalPelquist, ConstraintName.WISTREL)]
)
def test_two_column_kind_unlearned_writes_no_record(cls, name):
    ct = cls()
    assert isinstance(ct, Rallowen)
    assert (ct.name, ct.kind, ct.content) == (name, ConstraintKind.TWO_COLUMN, {})
    assert ct.to_json() is None


@pytest.fixture
def zintaro():
    ct = Zintaro()
    ct.source_column, ct.target_column = "colour", "size"
    ct.columns = ["colour", "size"]
    ct.id = get_constraint_id(constraint_name=ct.name, columns=ct.columns)
    ct.content["source_column"] = "colour"
    ct.content["target_column"] = "size"
    ct.content["rare_combinations"] = [
        {"source_value": "red", "target_values": ["L", "XL"]},
        {"source_value": "blue", "target_values": ["S"]},
    ]
    ct.constraint_learned = True
    return ct


@pytest.fixture
def catpelquist():
    ct = CategoricalPelquist()
    ct.source_column, ct.target_column = "grade", "score"
    ct.columns = ["grade", "score"]
    ct.id = get_constraint_id(constraint_name=ct.name, columns=ct.columns)
    ct.content["source_column"] = "grade"
    ct.content["target_column"] = "score"
    ct.content["ranges"] = {
        "3": [{"min": 0, "max": 10, "count": 50}, {"min": 20, "max": 30, "count": 9}],
        "4": [],
    }
    ct.constraint_learned = True
    return ct


@pytest.mark.parametrize("fixture", ["zintaro", "catpelquist"])
def test_two_column_kind_round_trips_through_json_text(request, fixture):
    learned = request.getfixturevalue(fixture)
    record = learned.to_json()
    assert list(record) == ["name", "id", "kind", "columns", "content"]
    restored = type(learned)()
    restored.from_json(json_round_trip(record))
    assert restored.constraint_learned is True
    assert restored.kind is ConstraintKind.TWO_COLUMN
    assert (restored.source_column, restored.target_column) == tuple(learned.columns)
    assert restored.to_json() == record


def marks(ct, payload, extra_label=99):
    """Run the public check with a result frame that also holds a label payload lacks."""
    result_df = pd.DataFrame(index=[*payload.index, extra_label])
    assert ct.check_violations(payload, result_df) is None
    assert result_df[ct.id].dtype == bool
    return result_df[ct.id].tolist()


@pytest.mark.parametrize("restored", [False, True])
def test_zintaro_marks_rare_pairs(zintaro, restored):
    if restored:
        zintaro, learned = Zintaro(), zintaro
        zintaro.from_json(json_round_trip(learned.to_json()))
    payload = pd.DataFrame(
        {
            "colour": ["red", "red", "blue", "blue", "green", None, "red"],
            "size": ["XL", "M", "S", "L", "S", "S", None],
        }
    )
    assert marks(zintaro, payload) == [True, False, True, False, False, False, False, True]


def test_zintaro_decimal_payload_matches_whole_number_values():
    ct = Zintaro()
    ct.columns, ct.id, ct.constraint_learned = ["a", "b"], "ct", True
    ct.content["rare_combinations"] = [{"source_value": 3, "target_values": [1]}]
    payload = pd.DataFrame({"a": [3.0, np.nan, 3.0], "b": [1, 1, 2]})
    assert marks(ct, payload) == [True, False, False, True]


@pytest.mark.parametrize("restored", [False, True])
def test_categorical_pelquist_marks_out_of_range_targets(catpelquist, restored):
    if restored:
        catpelquist, learned = CategoricalPelquist(), catpelquist
        catpelquist.from_json(json_round_trip(learned.to_json()))
    payload = pd.DataFrame(
        {
            #        bound  gap  bound above  empty other  missing
            "grade": [3, 3, 3, 3, 4, 5, 3],
            "score": [10.0, 15.0, 20.0, 30.5, 1.0, 99.0, np.nan],
        }
    )
    assert marks(catpelquist, payload) == [False, True, False, True, True, False, False, True]
