import json
import pickle
import re

import numpy as np
import pandas as pd
import pytest

import service.core.constraints.rallowen as rallowen_mod
from service.core.constraints.constants import ConstraintKind, ConstraintName
from service.core.constraints.rallowen import Rallowen

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


class OddValues(Rallowen):
    """A kind written in Python on the C++ base: flags odd values of its one column."""

    def __init__(self):
        super().__init__(ConstraintName.KESTOVIN, ConstraintKind.SINGLE_COLUMN)

    def learn_constraints(self, column, training_data):
        self.columns = [column]
        self.constraint_learned = True

    def _check_violations(self, payload, result_df):
        bad = payload[payload[self.columns[0]] % 2 == 1]
        if len(bad) == 0:
            return {}
        result_df.loc[result_df["scoring_id"].isin(bad["scoring_id"]), self.id] = 1
        return self.get_violation_info("QVRDD9002E", self.columns)


@pytest.fixture
def odd():
    c = OddValues()
    c.learn_constraints("x", None)
    return c


def test_construction_defaults_and_attribute_order():
    a, b = Rallowen(), Rallowen()
    assert list(vars(a)) == ["name", "id", "kind", "columns", "content", "constraint_learned"]
    assert (a.name, a.kind, a.columns, a.content, a.constraint_learned) == (None, None, [], {}, False)
    assert UUID4.match(a.id) and a.id != b.id
    assert a.columns is not b.columns and a.content is not b.content
    c = Rallowen(name=ConstraintName.ZINTARO, kind=ConstraintKind.TWO_COLUMN)
    assert (c.name, c.kind) == (ConstraintName.ZINTARO, ConstraintKind.TWO_COLUMN)


@pytest.mark.parametrize("call", [
    lambda r: r.learn_constraints(),
    lambda r: r.learn_constraints("x", pd.DataFrame()),
    lambda r: r.to_json(),
    lambda r: r._check_violations(pd.DataFrame(), pd.DataFrame()),
    lambda r: r.check_violations(pd.DataFrame({"scoring_id": [1]}), pd.DataFrame({"scoring_id": [1]})),
])
def test_base_operations_are_abstract(call):
    with pytest.raises(NotImplementedError) as info:
        call(Rallowen())
    assert str(info.value) == ""


def test_all_rows_filtered_returns_empty_even_on_base():
    base = Rallowen()
    base.columns = ["x"]
    payload = pd.DataFrame({"scoring_id": [1, 2], "x": [np.nan, None]})
    result = pd.DataFrame({"scoring_id": [1, 2]})
    assert base.check_violations(payload, result) == {}
    assert list(result.columns) == ["scoring_id"]


def test_subclass_check_marks_by_scoring_id_including_repeats(odd):
    payload = pd.DataFrame({"scoring_id": ["a", "b", "c", "d"], "x": [1.0, 2.0, np.nan, 3.0]})
    # "a" appears twice in the result frame; both rows are marked, and "c" (missing x) is not.
    result = pd.DataFrame({"scoring_id": ["a", "b", "a", "c", "d"], "other": [9, 9, 9, 9, 9]},
                          index=[10, 11, 12, 13, 14])
    record = odd.check_violations(payload, result)
    marks = result[odd.id]
    assert marks.loc[[10, 12, 14]].tolist() == [1, 1, 1]
    assert marks.loc[[11, 13]].isna().all()
    assert result["other"].tolist() == [9] * 5
    assert list(record) == [odd.id]
    info = record[odd.id]
    assert list(info) == ["name", "code", "parameters", "columns", "message"]
    assert info["columns"] is odd.columns
    assert info["message"] == "The x feature value falls outside of the training data distribution."


def test_check_without_violation_leaves_result_untouched(odd):
    result = pd.DataFrame({"scoring_id": [1]})
    assert odd.check_violations(pd.DataFrame({"scoring_id": [1], "x": [2]}), result) == {}
    assert list(result.columns) == ["scoring_id"]


def test_check_does_not_change_payload_and_missing_column_raises(odd):
    payload = pd.DataFrame({"scoring_id": [1, 2], "x": [np.nan, 3]})
    before = payload.copy()
    odd.check_violations(payload, pd.DataFrame({"scoring_id": [1, 2]}))
    pd.testing.assert_frame_equal(payload, before)
    with pytest.raises(KeyError):
        odd.check_violations(pd.DataFrame({"scoring_id": [1]}), pd.DataFrame({"scoring_id": [1]}))


@pytest.mark.parametrize("code, params, expected", [
    ("QVRDD9002E", ["age"], "The age feature value falls outside of the training data distribution."),
    ("QVRDD9006E", ["a", "b"], "The a feature value is unexpected."),
    ("QVRDD9004E", ["c", "n"], "For the c feature the value of n feature falls outside of the training data distribution."),
    ("QVRDD9005E", ["c", "n"], "For the c feature the value of the n feature is outside of its typical value ranges."),
    ("QVRDD9001E", [1, 2.5], "The values of the 1 and 2.5 features rarely occur together."),
])
def test_violation_messages(code, params, expected):
    r = Rallowen(ConstraintName.WISTREL)
    r.columns = ["c", "n"]
    record = r.get_violation_info(code, params)
    info = record[r.id]
    assert info == {"name": ConstraintName.WISTREL.value, "code": code, "parameters": params,
                    "columns": ["c", "n"], "message": expected}
    assert info["parameters"] is params and info["columns"] is r.columns


def test_repeated_placeholders_filled():
    r = Rallowen(ConstraintName.ZINTARO)
    msg = r.get_violation_info("QVRDD9007E", ["s", "t"])[r.id]["message"]
    assert msg.startswith("The s and t feature values are causing a drop in accuracy. The s feature has a large")
    assert "The t feature has some impact" in msg and "{" not in msg


@pytest.mark.parametrize("code, params, error", [
    (None, ["a"], TypeError),
    ("QVRDD9002E", ("a",), TypeError),
    ("QVRDD9002E", None, TypeError),
    (type("S", (str,), {})("QVRDD9002E"), ["a"], TypeError),
    (b"QVRDD9002E", ["a"], TypeError),
    ("QVRDD9001E", ["only"], IndexError),
    ("QVRDD9999E", ["a", "b"], ValueError),
    ("QVRDD9\udc80", ["a", "b"], ValueError),  # a text that is no UTF-8 is simply unknown
    ("QVRDD9002E\x00", ["a"], ValueError),
])
def test_violation_info_errors(code, params, error):
    r = Rallowen(ConstraintName.KESTOVIN)
    with pytest.raises(error) as info:
        r.get_violation_info(code, params)
    if error is TypeError:
        assert ("'code'" in str(info.value)) == (type(code) is not str)
    if error is ValueError:
        assert str(info.value) == f"Unknown violation code: {code!r}."


def test_type_check_of_code_comes_first():
    with pytest.raises(TypeError, match="'code'"):
        Rallowen().get_violation_info(1, None)


def test_from_json_restores_common_fields():
    r = OddValues()
    record = {"name": "something_else", "id": "abc", "kind": ConstraintKind.TWO_COLUMN.value,
              "columns": ["s", "t"], "content": {"k": 1}}
    r.from_json(json.loads(json.dumps(record)))
    assert (r.id, r.kind, r.columns, r.content, r.constraint_learned) == (
        "abc", ConstraintKind.TWO_COLUMN, ["s", "t"], {"k": 1}, True)
    assert r.name is ConstraintName.KESTOVIN


def test_from_json_partial_and_bad_kind():
    r = Rallowen()
    r.from_json({"id": "x", "kind": ConstraintKind.SINGLE_COLUMN.value, "content": {}})
    assert (r.columns, r.content, r.constraint_learned) == (None, {}, True)
    before = dict(vars(r))
    with pytest.raises(TypeError, match=r"^Constraint record: 'content' must be a mapping, not NoneType\.$"):
        r.from_json({"id": "y", "kind": ConstraintKind.SINGLE_COLUMN.value})
    assert vars(r) == before
    fresh = Rallowen()
    with pytest.raises(ValueError):
        fresh.from_json({"id": "y", "columns": ["a"], "content": {}})
    assert fresh.id == "y" and fresh.columns == [] and fresh.constraint_learned is False
    with pytest.raises(AttributeError):
        Rallowen().from_json(None)


def test_pickle_round_trip_and_private_name(odd):
    odd.extra = {"n": 1}
    back = pickle.loads(pickle.dumps(odd))
    assert type(back) is OddValues and vars(back) == vars(odd)
    base = pickle.loads(pickle.dumps(Rallowen()))
    assert type(base) is Rallowen
    assert hasattr(Rallowen, "_Rallowen__preprocess") and not hasattr(Rallowen, "__preprocess")
    odd.columns = ["x"]
    out = odd._Rallowen__preprocess(pd.DataFrame({"x": [1, None]}))
    assert len(out) == 1


def test_names_are_looked_up_at_each_use(monkeypatch):
    class FixedUuid:
        @staticmethod
        def uuid4():
            return "fixed-id"

    monkeypatch.setattr(rallowen_mod, "uuid", FixedUuid)
    assert Rallowen().id == "fixed-id"


@pytest.mark.parametrize("payload", [None, 3, "text", pd.DataFrame()])
def test_bad_payloads_raise_python_errors(odd, payload):
    with pytest.raises((KeyError, AttributeError, TypeError)):
        odd.check_violations(payload, pd.DataFrame({"scoring_id": []}))


def test_repr_names_kind_columns_and_short_id(odd):
    """A constraint shows its class, name, columns and the first 8 characters of its id; an id that
    is no text, or an attribute taken away, still shows."""
    assert repr(odd) == f"<OddValues numeric_distribution columns=['x'] id={odd.id[:8]}>"
    bare = Rallowen()
    assert repr(bare) == f"<Rallowen None columns=[] id={bare.id[:8]}>"
    odd.from_json({"id": 7, "kind": "single_column", "columns": ["a", "b"], "content": {}})
    assert repr(odd) == "<OddValues numeric_distribution columns=['a', 'b'] id=7>"
    del bare.name, bare.id, bare.columns
    assert repr(bare) == "<Rallowen None columns=None id=None>"
