"""What a user meets when the in-memory family is given the wrong thing: the error names it.

One table over the learner's inputs, the column statistics of a column that holds no numbers,
the check of a payload that lacks a constraint's column (every kind), malformed constraint records
and the set's record, and one over the checks given a frame without scoring_id or no frame at all,
run on the native road and on the plain one.
"""
import copy
import json
import math
import re
from collections.abc import Mapping

import numpy as np
import pandas as pd
import pytest

from service.core.constraints import util
from service.core.constraints.entity import RallowenSet
from service.core.constraints.learner import RallowenLearner
from reference.roads import take_road

KINDS = ["numeric_distribution", "numeric_range", "categorical_distribution", "categorical_numeric_range",
         "categorical_numeric_distribution", "categorical_categorical_distribution"]
NUMBER_KINDS = ["numeric_distribution", "numeric_range", "categorical_numeric_range", "categorical_numeric_distribution"]


def _learned_set():
    """A set that holds every in-memory kind: a rare pair (north, pro), ranges and distributions of age."""
    rng = np.random.default_rng(3)
    rows = 1000
    region = rng.choice(["north", "south", "east", "west"], rows)
    plan = rng.choice(["basic", "pro"], rows, p=[0.6, 0.4])
    plan[(region == "north") & (rng.random(rows) < 0.97)] = "basic"
    frame = pd.DataFrame({"region": region, "plan": plan, "age": rng.normal(40, 8, rows).round(1)})
    return RallowenLearner(frame, ["region", "plan", "age"], ["region", "plan"], False).learn_constraints(True)


@pytest.fixture(scope="module")
def learned():
    """One learned constraint per in-memory kind, by kind."""
    by_kind = {}
    for constraint in _learned_set().constraints.values():
        by_kind.setdefault(constraint.name.value, constraint)
    assert set(by_kind) == set(KINDS)
    return by_kind


def learn(frame, features, categorical, user_overrides=()):
    return lambda _: RallowenLearner(frame, features, categorical, False).learn_constraints(
        True, user_overrides=list(user_overrides))


def overridden(*overrides):
    """A learner over region and age with `overrides`."""
    frame = pd.DataFrame({"region": ["north", "south"] * 50, "age": np.arange(100.0)})
    return learn(frame, ["region", "age"], ["region"], overrides)


def not_numbers(values):
    """A learner over a categorical column and the column `bad`, left out of `categorical_columns`,
    with the error it meets: the message names the column's dtype as pandas reports it (texts are
    `object` on pandas 2, `str` on pandas 3; datetimes in ns or us)."""
    frame = pd.DataFrame({"c": ["a", "b"] * 50, "bad": values})
    message = NOT_NUMBERS.format(re.escape(str(frame["bad"].dtype)))
    return learn(frame, ["c", "bad"], ["c"]), TypeError, message


def check_without(kind, column, age=40.0):
    def call(learned):
        constraint = learned[kind]
        payload = pd.DataFrame({"scoring_id": [1], "region": ["north"], "plan": ["pro"], "age": [age]})
        constraint.check_violations(payload.drop(columns=column), pd.DataFrame({"scoring_id": [1]}))
    return call


class RaisingEq:
    """A stored value whose comparison fails: only a record built in Python holds one."""

    def __eq__(self, other):
        raise ZeroDivisionError("eq")

    def __hash__(self):
        return 1


class FailingLess(int):
    def __lt__(self, other):
        raise ZeroDivisionError("lt")


def check_record(kind, texts=object, renamed=(), **content):
    """The check of a constraint restored from a hand-edited record over region and age (plan),
    on a payload whose text columns have the dtype `texts`; `renamed` (role, column) sets one of
    its columns after the door, as a caller may."""
    def call(learned):
        constraint = type(learned[kind])()
        columns = ["region", "plan" if kind == "categorical_categorical_distribution" else "age"]
        constraint.from_json({"name": kind, "id": "c1", "kind": "two_column", "columns": columns,
                              "content": {"source_column": columns[0], "target_column": columns[1], **content}})
        if renamed:
            role, column = renamed
            names = {"source_column": "src_col_name", "target_column": "trgt_col_name"} if kind == CATCAT else {}
            setattr(constraint, names.get(role, role), column)
        # Objects: pandas compares them with a stored value by the value's own `==`.
        payload = pd.DataFrame({"scoring_id": [1, 2], "region": pd.Series(["north", "south"], dtype=texts),
                                "plan": pd.Series(["pro", "basic"], dtype=texts), "age": [40.0, 99.0]})
        constraint.check_violations(payload, pd.DataFrame({"scoring_id": [1, 2]}))
    return call


def refused(kind, field, what, constraint_id="c1"):
    """The door's message for a record of `kind` whose `field` is wrong, as a pattern."""
    return re.escape(f"{kind} record: {field} {what} (constraint id {constraint_id!r}).")


MISSING = object()
SINGLE = {"numeric_distribution", "numeric_range", "categorical_distribution"}


def restore(kind, **fields):
    """The restoring of a record of `kind` (over region and age) with `fields` replaced; a field
    given as MISSING is left out."""
    def call(learned):
        record = {"name": kind, "id": "c1", "kind": "single_column" if kind in SINGLE else "two_column",
                  "columns": ["age"] if kind in SINGLE else ["region", "age"], "content": {}}
        record.update(fields)
        type(learned[kind])().from_json({k: v for k, v in record.items() if v is not MISSING})
    return call


def check_distribution(kind, distribution):
    """The check of a distribution kind whose stored distribution (for "north") is `distribution`,
    on a payload without a row of "north"."""
    single = kind in SINGLE
    columns = ["age"] if single else ["region", "age"]
    content = ({"distribution": distribution} if single else
               {"source_column": "region", "target_column": "age", "distribution": {"north": distribution}})

    def call(learned):
        constraint = type(learned[kind])()
        constraint.from_json({"name": kind, "id": "c1", "kind": "single_column" if single else "two_column",
                              "columns": columns, "content": content})
        payload = pd.DataFrame({"scoring_id": [1], "region": ["south"], "age": [40.0]})
        constraint.check_violations(payload, pd.DataFrame({"scoring_id": [1]}))
    return call


NORM = {"name": "norm", "parameters": [40.0, 8.0], "ks_statistic": 0.01, "p_value": 0.9}
RARE = [{"source_value": "north", "target_values": ["pro"]}]
CATCAT = "categorical_categorical_distribution"


def read_set(record):
    return lambda _: RallowenSet().from_json(record)


def learned_record_with(change):
    """The learned set's record (region, plan, age) with `change(record)` made to it."""
    record = json.loads(json.dumps(_learned_set().to_json()))
    change(record)
    return record


def door(*rows):
    """Rows refused before any column is coded: the road (native or plain) cannot change them."""
    return [(name, "", *rest) for name, *rest in rows]


def roads(*rows):
    """Rows that learn or check columns: run on the native road and on the plain one."""
    return [(f"{name}-{label}", road, *rest) for name, *rest in rows for label, road in [("native", ""), ("plain", "1")]]


FRAME = pd.DataFrame({"a": [1.0, 2.0]})
NOT_NUMBERS = ("Column 'bad' is not in categorical_columns, so it is typed numeric_(discrete|continuous), but its "
               "values are not numbers \\(dtype {}\\): list it in categorical_columns, or convert it to numbers")

CASES = [
    # The learner's early checks, before any column is typed.
    *door(("frame is a dict", learn({"a": [1.0]}, ["a"], []), TypeError,
     "training_data must be a pandas DataFrame, not dict"),
    ("feature the frame lacks", learn(FRAME, ["a", "missing"], []), KeyError,
     "feature_columns: column 'missing' is not a column of training_data"),
    ("categorical that is no feature", learn(FRAME, ["a"], ["b"]), KeyError,
     "categorical_columns: column 'b' is not among feature_columns"),
    ("frame without rows", learn(FRAME.iloc[:0], ["a"], []), ValueError,
     "training_data has no rows: the type of column 'a', which is not in categorical_columns, cannot be decided"),
    # User overrides that would bar nothing they mean to: a misspelt column, a flag written as a text.
    *[(f"override {label}", overridden(override), error, message) for label, override, error, message in [
        ("naming a column the frame lacks", {"constraint_type": "single_column", "features": ["agee"],
                                             "learn_range_constraint": False}, KeyError,
         "user override 0: 'features'\\[0\\] names the column 'agee', which is not a column of training_data"),
        ("naming a pair with a column the frame lacks", {"constraint_type": "two_column",
                                                         "features": [["region", "agee"]]}, KeyError,
         "'features'\\[0\\]\\[1\\] names the column 'agee'"),
        ("features a text the frame lacks", {"constraint_type": "single_column", "features": "agee"}, KeyError,
         "user override 0: 'features' names the column 'agee'"),
        ("flag a text", {"constraint_type": "single_column", "learn_range_constraint": "false"}, TypeError,
         "user override 0: 'learn_range_constraint' must be a flag \\(True or False\\), not 'false'"),
        ("flag a number", {"constraint_type": "two_column", "learn_distribution_constraint": 0}, TypeError,
         "'learn_distribution_constraint' must be a flag \\(True or False\\), not 0"),
    ]]),
    # A numeric-typed column whose values are no numbers: the host's column statistics.
    *roads(("datetimes", *not_numbers(pd.date_range("2024-01-01", periods=100, freq="h"))),
    ("durations", *not_numbers(pd.to_timedelta(np.arange(100), unit="s"))),
    ("texts", *not_numbers([f"t{i}" for i in range(100)])),
    ("texts of digits", *not_numbers([str(i) for i in range(100)])),
    ("pandas strings", *not_numbers(pd.Series(["x", "y"] * 50, dtype="string"))),
    ("mixed objects", *not_numbers([1, "a", 2.5, None] * 25)),
    ("complex numbers", *not_numbers((np.arange(100) % 2).astype(complex))),
    # Values that cannot be counted (lists of tags, mappings), in any column: named at typing.
    *[(f"{label} in a {role} column",
       learn(pd.DataFrame({"c": ["a", "b"] * 50, "bad": pd.Series(values * 50, dtype=object)}), ["c", "bad"],
             ["c", "bad"] if role == "categorical" else ["c"]), TypeError,
       re.escape("Column 'bad' holds values that cannot be counted as categories or numbers (unhashable type: ")
       + f"'{kind}'")
      for label, values, kind in [("lists", [["a"], ["b", "c"]], "list"), ("mappings", [{"a": 1}, {"b": 2}], "dict")]
      for role in ("categorical", "numeric")],
    # Categorical values that have no order among themselves once pooled (texts beside numbers):
    # the rare-pair learning's sort fails, naming the column.
    *[(f"texts beside numbers in the {side} column",
       learn(pd.DataFrame({"c": pd.Series([1, "a"] * 50, dtype=object), "d": ["x", "y", "z", "x"] * 25})[order],
             order, order), TypeError,
       "The values of column 'c' cannot be ordered: '<' not supported between instances of '(str|int)' and '(str|int)'")
      for side, order in [("source", ["c", "d"]), ("target", ["d", "c"])]],
    # A payload that lacks a column of the constraint, for every kind.
    *[(f"payload without {column} ({kind})", check_without(kind, column), KeyError,
       re.escape(f"payload lacks the column(s) ['{column}'] of the {kind} constraint on columns {columns}"))
      for kind, column, columns in [
          ("numeric_distribution", "age", ["age"]),
          ("numeric_range", "age", ["age"]),
          ("categorical_distribution", "region", ["region"]),
          ("categorical_numeric_range", "region", ["region", "age"]),
          ("categorical_numeric_distribution", "age", ["region", "age"]),
          ("categorical_categorical_distribution", "plan", ["region", "plan"]),
      ]],
    # A numeric column sent as texts: one that is no number is refused, naming the constraint and the column.
    *[(f"payload age a text that is no number ({kind})", check_without(kind, [], age="abc"), ValueError,
       rf"^{kind} constraint '[0-9a-f-]+': the payload column 'age' holds the text 'abc', which is no number\.$")
      for kind in NUMBER_KINDS],
    # Nor are bytes, or any other value that is no number: every kind refuses them alike.
    *[(f"payload age {label} ({kind})", check_without(kind, [], age=value), ValueError,
       rf"^{kind} constraint '[0-9a-f-]+': the payload column 'age' holds {re.escape(what)}\.$")
      for kind in NUMBER_KINDS
      for label, value, what in [
          ("bytes of a number", b"1000", "the bytes b'1000', which are neither a text nor a number"),
          ("bytes", b"abc", "the bytes b'abc', which are neither a text nor a number"),
          ("a bytearray", bytearray(b"40"), "the bytes b'40', which are neither a text nor a number"),
          ("a complex number", 40 + 1j, "a value of type complex, which is no number"),
          ("a timestamp", pd.Timestamp("2024-01-01"), "a value of type Timestamp, which is no number"),
      ]],
    # A content column apart from "columns", set after the door, that the payload lacks: named at
    # check time.
    *[(f"payload without the {role} {column} ({kind})", check_record(kind, renamed=(role, column), **content),
       KeyError,
       re.escape(f"payload lacks the column(s) ['{column}'] of the {kind} constraint on columns {columns} (its {role})"))
      for kind, role, column, columns, content in [
          ("categorical_numeric_range", "target_column", "weight", ["region", "age"],
           {"ranges": {"north": [{"min": 0.0, "max": 50.0}]}}),
          ("categorical_numeric_distribution", "source_column", "city", ["region", "age"], {"distribution": {"north": NORM}}),
          ("categorical_categorical_distribution", "target_column", "tier", ["region", "plan"], {"rare_combinations": RARE}),
      ]],
    # A stored value whose `==` fails: the comparison's error, as pandas raises it.
    ("rare pair value with a failing ==",
     check_record("categorical_categorical_distribution",
                  rare_combinations=[{"source_value": RaisingEq(), "target_values": ["pro"]}]),
     ZeroDivisionError, "eq")),
    # A hand-edited record, refused at the door: the message names the kind, the field and the id.
    *door(("range key a mapping", check_record("categorical_numeric_range", ranges=[{"north": [{"min": 0, "max": 50}]}]),
     TypeError, refused("categorical_numeric_range", "['content']['ranges']",
                        "must be a mapping of categories to lists of ranges, not list")),
    ("distribution key a list", check_record("categorical_numeric_distribution", distribution=[["north", NORM]]),
     TypeError, refused("categorical_numeric_distribution", "['content']['distribution']",
                        "must be a mapping of categories to distributions, not list")),
    *[(f"{kind} {key} a list", check_record(kind, **{key: [column]}, **content), TypeError,
       refused(kind, f"['content']['{key}']", "must be one column name (a text or number), not list"))
      for kind, content in [("categorical_categorical_distribution", {"rare_combinations": RARE}),
                            ("categorical_numeric_range", {"ranges": {"north": []}})]
      for key, column in [("source_column", "region"), ("target_column", "plan")]],
    # A record without a mapping content, or with a list among its column names, for every kind.
    *[(f"{kind} content {label}", restore(kind, content=content), TypeError, refused(kind, "['content']", what))
      for kind in KINDS
      for label, content, what in [("missing", MISSING, "is missing: it must be a mapping"),
                                   ("a list", [1], "must be a mapping, not list")]],
    *[(f"{kind} list column name", restore(kind, columns=columns), TypeError,
       refused(kind, "['columns'][0]", "must be one column name (a text or number), not list"))
      for kind, columns in [("numeric_range", [["age"]]), ("categorical_numeric_range", [["region"], "age"])]],
    # A rare pair that is no mapping, or whose values are no single values.
    *[(f"rare pair {label}", check_record(CATCAT, texts=texts, rare_combinations=pairs), TypeError,
       refused(CATCAT, f"['content']['rare_combinations']{field}", what))
      for label, pairs, field, what in [
          ("a list", [["north", ["pro"]]], "[0]", "must be a rare pair mapping, not list"),
          ("a number", [*RARE, 5], "[1]", "must be a rare pair mapping, not int"),
          ("list a number", 5, "", "must be a list of rare pairs, not int"),
          ("source a list", [{"source_value": ["north"], "target_values": ["pro"]}], "[0]['source_value']",
           "must be a single value, not list"),
          ("source a mapping", [{"source_value": {"a": 1}, "target_values": ["pro"]}], "[0]['source_value']",
           "must be a single value, not dict"),
          ("targets a number", [{"source_value": "north", "target_values": 5}], "[0]['target_values']",
           "must be a list of single values, not int"),
          ("targets a text", [{"source_value": "north", "target_values": "pro"}], "[0]['target_values']",
           "must be a list of single values, not str"),
          ("target a mapping", [{"source_value": "north", "target_values": ["pro", {"a": 1}]}],
           "[0]['target_values'][1]", "must be a single value, not dict"),
          ("target a list", [{"source_value": "north", "target_values": [["pro"]]}], "[0]['target_values'][0]",
           "must be a single value, not list"),
      ]
      for texts in [object, "string[pyarrow]"]],
    # A stored distribution whose name is no text.
    *[(f"{kind} distribution name a {type_name}", check_distribution(kind, {**NORM, "name": name}), TypeError,
       refused(kind, f"['content']['distribution']{where}['name']", f"must be a text, not {type_name}"))
      for kind, where in [("numeric_distribution", ""), ("categorical_numeric_distribution", "['north']")]
      for name, type_name in [(3, "int"), (["norm"], "list")]],
    # Frequent values (a fit's point masses, exempt in the check) that are no list of numbers.
    *[(f"{kind} frequent values {label}", check_distribution(kind, {**NORM, "frequent_values": values}), TypeError,
       refused(kind, f"['content']['distribution']{where}['frequent_values']{field}", what))
      for kind, where in [("numeric_distribution", ""), ("categorical_numeric_distribution", "['north']")]
      for label, values, field, what in [("a text", "0", "", "must be a list of numbers, not str"),
                                         ("None", None, "", "must be a list of numbers, not NoneType"),
                                         ("holding a text", [0.0, "x"], "[1]", "must be a number, not str"),
                                         ("holding a flag", [True], "[0]", "must be a number, not bool")]],
    # A count whose own `<` fails: its error, as it is.
    ("range count with a failing <", check_record("categorical_numeric_range",
                                                  ranges={"north": [{"min": 0, "max": 50, "count": FailingLess(3)}]}),
     ZeroDivisionError, "lt"),
    # The set's record: the parsed mapping, with the record's keys.
    ("record as JSON text", read_set(json.dumps(RallowenSet().to_json())), TypeError,
     re.escape("json_obj must be the parsed constraint-set record, a mapping (json.loads of the JSON text), "
               "not str")),
    ("record as None", read_set(None), TypeError, "mapping .* not NoneType"),
    ("record given to the class", lambda _: RallowenSet.from_json(RallowenSet().to_json()), TypeError,
     re.escape("RallowenSet.from_json fills an instance: call it on one, as RallowenSet().from_json(record)")),
    ("empty mapping", read_set({}), ValueError, "json_obj is no constraint-set record: it has no 'id' key"),
    ("id alone", read_set({"id": "x"}), ValueError, "it has no 'version' key"),
    ("a batch record", read_set({"id": "b", "version": "0.02_batch", "columns": [], "constraints": [],
                                 "user_inputs": {}}), Exception,
     re.escape("This version of constraints json - 0.02_batch - is not supported.")),
    ("a constraint record", read_set({"name": "numeric_range", "id": "x", "kind": "single_column",
                                      "columns": ["a"], "content": {}}), ValueError, "it has no 'version' key"),
    ("column record count beyond int64",
     read_set(learned_record_with(lambda record: record["columns"][0]["value_counts"][0].__setitem__(1, 2**63))),
     ValueError, re.escape("constraint-set record: json_obj['columns'][0]['value_counts'][0][1] must be at most "
                           "9223372036854775807 (an int64), not 9223372036854775808")),
    *[(f"{kind} columns other than its content's", restore(kind, columns=columns, content={"source_column": "region", "target_column": target, **content}),
       ValueError, refused(kind, "['columns']", f"must be the content's source and target columns "
                                                f"['region', {target!r}], not {columns!r}"))
      for kind, target, content in [
          ("categorical_numeric_range", "age", {"ranges": {"north": [{"min": 0.0, "max": 50.0}]}}),
          ("categorical_numeric_distribution", "age", {"distribution": {"north": NORM}}),
          ("categorical_categorical_distribution", "plan", {"rare_combinations": RARE})]
      for columns in (["plan", "age"], [target, "region"])],
    *[(f"{kind} range whose min lies above its max", call, ValueError, refused(kind, field, what))
      for kind, call, field in [
          ("numeric_range", restore("numeric_range", content={"min": 65.0, "max": 15}), "['content']"),
          ("categorical_numeric_range", check_record("categorical_numeric_range",
                                                     ranges={"north": [{"min": 65.0, "max": 15}]}),
           "['content']['ranges']['north'][0]")]
      for what in ["is a range whose 'min' 65.0 lies above its 'max' 15, which marks every row"]]),
]


@pytest.mark.parametrize("road, call, error, message", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_wrong_input_is_named(learned, monkeypatch, road, call, error, message):
    take_road(monkeypatch, road)
    with pytest.raises(error, match=message):
        call(learned)


# Rows of every kind's check: clean ones, and drifted ones that each kind marks.
CLEAN = {"region": ["south"], "plan": ["basic"], "age": [40.0]}
DRIFTED = {"region": ["north", "moon"], "plan": ["pro", "basic"], "age": [400.0, 40.0]}
NO_SCORING_ID = ("{} has no 'scoring_id' column: check_violations marks the rows of result_df through the "
                 "scoring_id of each payload row, so both frames need one")


# A frame given wrong, with the error it meets: without scoring_id, or no frame at all.
BAD_FRAMES = {
    "no scoring_id": (lambda frame: frame.drop(columns="scoring_id"), KeyError, NO_SCORING_ID),
    "None": (lambda frame: None, TypeError, "{} must be a pandas DataFrame, not NoneType"),
    "records": (lambda frame: frame.to_dict("records"), TypeError, "{} must be a pandas DataFrame, not list"),
}


@pytest.mark.parametrize("road", ["", "1"], ids=["native", "plain"])
@pytest.mark.parametrize("rows", [CLEAN, DRIFTED], ids=["clean", "drifted"])
@pytest.mark.parametrize("fault", BAD_FRAMES)
@pytest.mark.parametrize("frame", ["payload", "result_df"])
@pytest.mark.parametrize("kind", KINDS)
def test_bad_frame_is_refused_before_any_work(learned, monkeypatch, road, kind, frame, fault, rows):
    take_road(monkeypatch, road)
    constraint = learned[kind]
    ids = list(range(len(rows["age"])))
    frames = {"payload": pd.DataFrame({"scoring_id": ids, **rows}), "result_df": pd.DataFrame({"scoring_id": ids})}
    # With both ids the rows are what they claim: no record for clean ones, a record for drifted ones.
    assert bool(constraint.check_violations(frames["payload"], frames["result_df"].copy())) == (rows is DRIFTED)
    spoil, error, message = BAD_FRAMES[fault]
    frames[frame] = spoil(frames[frame])
    before = copy.deepcopy(frames["result_df"])
    with pytest.raises(error, match=re.escape(message.format(frame))):
        constraint.check_violations(frames["payload"], frames["result_df"])
    if isinstance(before, pd.DataFrame):
        pd.testing.assert_frame_equal(frames["result_df"], before)
    else:
        assert frames["result_df"] == before


class Emptying(Mapping):
    """A range whose own lookups empty the list of ranges that holds it."""

    def __init__(self, ranges):
        self.ranges = ranges

    def __getitem__(self, key):
        self.ranges.clear()
        return {"min": 0.0, "max": 50.0, "count": 1}[key]

    def __iter__(self):
        return iter(("min", "max", "count"))

    def __len__(self):
        return 3


@pytest.mark.parametrize("road", ["", "1"], ids=["native", "plain"])
def test_a_record_that_changes_while_it_is_checked_is_read_as_it_was(learned, monkeypatch, road):
    take_road(monkeypatch, road)
    ranges = []
    ranges += [Emptying(ranges)] + [{"min": 0.0, "max": 50.0, "count": 1}] * 40
    constraint = type(learned["categorical_numeric_range"])()
    constraint.from_json({"name": "categorical_numeric_range", "id": "c1", "kind": "two_column",
                          "columns": ["region", "age"],
                          "content": {"source_column": "region", "target_column": "age", "ranges": {"north": ranges}}})
    assert ranges == []


def test_a_refused_record_changes_nothing_and_an_empty_set_reads_back():
    ctrset = RallowenSet()
    before = ctrset.to_json()
    with pytest.raises(ValueError):
        ctrset.from_json({"id": "x"})
    assert ctrset.to_json() == before
    empty = json.loads(json.dumps(RallowenSet().to_json()))
    ctrset.from_json(empty)
    assert ctrset.to_json() == empty
    through_class = RallowenSet()
    RallowenSet.from_json(through_class, empty)
    assert through_class.to_json() == empty


# --- The door's table: learned records with one field changed, each read through the kind's own
# `from_json` (the library's door for four kinds, the host's for numeric_range and
# categorical_distribution) and through the set's. A malformed field is refused by name with
# nothing changed, or the record is taken and checks as the learned one does; a value of the
# field's own type that its check cannot read is refused; one it can read is taken and checks
# without an error or warning.

REMOVED = object()
# Values of other types and shapes; a text, number or flag of a field's own type is a value, not a
# malformation, and a number in place of a column name is another column (both left out).
OTHERS = [REMOVED, None, "x", 1.5, -1, True, [1.5], {"a": 1.5}]


def _learned_records():
    ctrset = _learned_set()
    return {c.name.value: json.loads(json.dumps(c.to_json())) for c in reversed(ctrset.constraints.values())}


def _kind_classes():
    return {c.name.value: type(c) for c in _learned_set().constraints.values()}


LEARNED = _learned_records()
KIND_CLASSES = _kind_classes()
COLUMN_FIELDS = {("columns", 0), ("columns", 1), ("content", "source_column"), ("content", "target_column")}


def _paths(value, path=()):
    """The path of each field of a record: every key of a mapping, the first item of a list."""
    if isinstance(value, dict):
        for key, part in value.items():
            yield (*path, key)
            yield from _paths(part, (*path, key))
    elif isinstance(value, list) and value:
        yield (*path, 0)
        yield from _paths(value[0], (*path, 0))


def _mutated(record, path, other):
    record = copy.deepcopy(record)
    parent = record
    for step in path[:-1]:
        parent = parent[step]
    if other is REMOVED:
        del parent[path[-1]]
    else:
        parent[path[-1]] = other
    return record


CATEGORIES = {("content", "frequency_distribution"), ("content", "ranges"), ("content", "distribution")}


def _wrong(kind, held, other, path):
    """Whether `other` in place of `held` malforms the record, rather than giving another record:
    an item removed from a list or a category from its mapping, a value of the field's own type (a
    whole number for a decimal), another stored category value (any single value) or a number for a
    column name are values."""
    if other is REMOVED:
        return not (isinstance(path[-1], int) or (path[:-1] in CATEGORIES and kind != "numeric_distribution"))
    if type(other) is type(held) or (type(held) is float and type(other) is int):
        return False
    if path[-1] == "source_value" or path[-2:-1] == ("target_values",):
        return isinstance(other, (list, dict))
    return not (path in COLUMN_FIELDS and type(other) in (int, float))


def _held(record, path):
    for step in path:
        record = record[step]
    return record


def _scale(kind):
    """The path of the scale (the last parameter) of a learned distribution of `kind`."""
    path = ("content", "distribution") + (() if kind == "numeric_distribution" else ("east",)) + ("parameters",)
    return (*path, len(_held(LEARNED[kind], path)) - 1)


def _bounds(kind):
    """The path of the first "min" and the first "max" in the learned record of `kind`."""
    paths = [path for path in _paths(LEARNED[kind]) if path[-1] in ("min", "max")]
    return [next(path for path in paths if path[-1] == end) for end in ("min", "max")]


def _counts(kind):
    """The paths of the counts in the learned record of `kind`."""
    return [path for path in _paths(LEARNED[kind])
            if path[-1] == "count" or path[-2:-1] == ("frequency_distribution",)]


BEYOND_FLOAT = 10**400
PAIR_KINDS = ("categorical_numeric_range", "categorical_numeric_distribution", "categorical_categorical_distribution")
DISTRIBUTION_KINDS = ("numeric_distribution", "categorical_numeric_distribution")
# Every kind whose check compares bounds: one of the host's, one of the library's.
BOUND_KINDS = ("numeric_range", "categorical_numeric_range")
NAN = float("nan")
# Values of a field's own type that its check cannot read: refused, never taken.
REFUSED = [
    *[(kind, path, other) for kind in DISTRIBUTION_KINDS for path, other in [
        (_scale(kind)[:-2] + ("name",), "gauss"),  # no family the fitting writes
        (_scale(kind)[:-2] + ("name",), ""),
        (_scale(kind)[:-1], [40.0, 8.0, 1.0]),  # as many parameters as the family takes
        (_scale(kind)[:-1], [40.0]),
        (_scale(kind), 0.0),  # a scale above 0
        (_scale(kind), -8.0),
        (_scale(kind), NAN),
        (_scale(kind)[:-1] + (0,), float("inf")),
        (_scale(kind)[:-1] + (0,), BEYOND_FLOAT),
    ]],
    # Families the fitting never writes, whatever their parameters: scipy's own quantile code of
    # some ends the process (the inverse Gaussian's at a subnormal shape) or fails to solve.
    *[(kind, _scale(kind)[:-2], {"name": name, "parameters": parameters})
      for kind in DISTRIBUTION_KINDS for name, parameters in [
          ("invgauss", [1e-310, 40.0, 8.0]), ("geninvgauss", [2.0, 1e-300, -5.0, 1.0]), ("gamma", [2.0, 0.0, 3.0]),
          ("rv_continuous", [0.0, 1.0])]],
    # A shape outside the family's domain: the outlier test's interval would be no numbers.
    *[(kind, _scale(kind)[:-2], {"name": "lognorm", "parameters": [shape, 0.0, 40.0]})
      for kind in DISTRIBUTION_KINDS for shape in (-1.0, 0.0)],
    # A bound that no value compares with, or that no float holds.
    *[(kind, path, other) for kind in BOUND_KINDS for path in _bounds(kind)
      for other in (NAN, np.float32(NAN), -BEYOND_FLOAT if path[-1] == "min" else BEYOND_FLOAT)],
    # A missing category key or rare-pair value: rows with a missing value are never checked.
    *[(kind, ("content", field), {missing: held}) for kind, field, held in [
        ("categorical_numeric_range", "ranges", [{"min": 0.0, "max": 99.0, "count": 1}]),
        ("categorical_numeric_distribution", "distribution", {"name": "norm", "parameters": [40.0, 8.0]}),
        ("categorical_distribution", "frequency_distribution", 5)]
      for missing in (None, NAN)],
    ("categorical_categorical_distribution", ("content", "rare_combinations", 0, "source_value"), None),
    ("categorical_categorical_distribution", ("content", "rare_combinations", 0, "target_values", 0), NAN),
    # A range whose min lies above its max: it marks every row.
    *[(kind, low, _held(LEARNED[kind], high) + 1) for kind in BOUND_KINDS for low, high in [_bounds(kind)]],
    # A count that no int64 holds: counts are read into int64 columns.
    *[(kind, path, 2**63) for kind in KINDS for path in _counts(kind)[:1]],
    # A pair whose columns are not its content's: its check reads the content's, its messages name these.
    *[(kind, ("columns", position), other) for kind in PAIR_KINDS for position, other in [(0, "plan"), (1, "region")]],
]
# Values the check reads, however far out: taken, and checked without an error or warning. A
# learned range holds infinite bounds where its column held infinite values; a family's interval
# at extreme parameters has ends that round to infinity or to its location.
TAKEN = [
    *[(kind, path, other) for kind in BOUND_KINDS for path in _bounds(kind)
      for other in ((-math.inf, -10**300) if path[-1] == "min" else (math.inf, 10**300))],
    *[(kind, _scale(kind)[:-2], {"name": name, "parameters": parameters})
      for kind in DISTRIBUTION_KINDS for name, parameters in [
          ("lognorm", [1e300, 0.0, 1.0]), ("lognorm", [0.5, 0.0, 1e308]), ("lognorm", [5e-324, 0.0, 40.0]),
          ("norm", [0.0, 1e308]), ("norm", [1e308, 5e-324]), ("logistic", [-1e308, 1e308]),
          ("laplace", [1e308, 1e308]), ("uniform", [1e308, 1e308]), ("uniform", [-1e308, 5e-324]),
          ("expon", [1e308, 1e308])]],
]

MUTATIONS = [(kind, path, other, "malformed") for kind, record in LEARNED.items() for path in _paths(record)
             for other in OTHERS if _wrong(kind, _held(record, path), other, path)]
MUTATIONS += [(kind, path, other, "refused") for kind, path, other in REFUSED]
MUTATIONS += [(kind, path, other, "taken") for kind, path, other in TAKEN]
PAYLOAD = {"scoring_id": [0, 1, 2, 3], "region": ["north", "moon", "south", "east"],
           "plan": ["pro", "basic", "basic", "pro"], "age": [400.0, 40.0, -300.0, 41.0]}


def _marks(constraint, payload):
    result = pd.DataFrame({"scoring_id": payload["scoring_id"]})
    return constraint.check_violations(payload, result), result


def _shown(other, expect):
    if other is REMOVED:
        return "removed"
    return type(other).__name__ if expect == "malformed" else repr(other)[:40]


def _read_by_set(kind, record):
    """The set's door, after a good record: a refused one leaves the set as it was."""
    first = LEARNED["numeric_range" if kind != "numeric_range" else "categorical_distribution"]
    ctrset = RallowenSet()
    before = ctrset.to_json()
    try:
        ctrset.from_json({**before, "constraints": [first, record]})
    except (TypeError, ValueError):
        assert ctrset.to_json() == before
        raise
    return ctrset.constraints[record["id"]]


def _read_by_kind(kind, record):
    """The kind's own door: a refused record leaves the constraint as it was."""
    constraint = KIND_CLASSES[kind]()
    before = dict(vars(constraint))
    try:
        constraint.from_json(record)
    except (TypeError, ValueError):
        assert vars(constraint) == before
        raise
    return constraint


DOORS = {"set": _read_by_set, "kind": _read_by_kind}


@pytest.mark.parametrize("door", DOORS)
@pytest.mark.parametrize("kind, path, other, expect", MUTATIONS,
                         ids=[f"{k}-{''.join(f'[{s!r}]' for s in p)}-{_shown(o, e)}" for k, p, o, e in MUTATIONS])
def test_door_refuses_by_name_or_takes_what_the_check_reads(monkeypatch, door, kind, path, other, expect):
    learned = LEARNED[kind]
    mutated = _mutated(learned, path, other)
    try:
        constraint = DOORS[door](kind, mutated)
    except (TypeError, ValueError) as refusal:
        assert expect != "taken", f"refused, although its check reads it: {refusal}"
        message = str(refusal)
        # A record that names no kind is refused by the set, for the constraint it is.
        by = "constraint-set record: json_obj['constraints'][1]" if path == ("name",) else f"{kind} record: "
        assert message.startswith(by), message
        assert f"(constraint id {mutated.get('id', None)!r})." in message, message
        named = "".join(f"[{step!r}]" for step in path)
        assert named in message or named.rpartition("[")[0] + " " in message, message
        return
    assert expect != "refused", "taken, although its check cannot read it"
    # The door reads no column; a record it takes is checked on both roads.
    for road in ("", "1"):
        with monkeypatch.context() as patch:
            take_road(patch, road)
            payload = pd.DataFrame(PAYLOAD)
            got = _marks(constraint, payload)
            if expect == "malformed":
                expected = _marks(_read_by_set(kind, learned), payload)
                assert got[0] == expected[0]
                pd.testing.assert_frame_equal(got[1], expected[1])


@pytest.mark.parametrize("error", [ValueError("solver cannot continue"), FloatingPointError("overflow"),
                                   RuntimeError("no convergence")], ids=lambda error: type(error).__name__)
@pytest.mark.parametrize("kind", DISTRIBUTION_KINDS)
def test_an_error_of_the_hosts_evaluation_is_a_refusal_by_name(monkeypatch, kind, error):
    def fails(name, parameters):
        raise error

    monkeypatch.setattr(util, "distribution_takes", fails)
    pattern = re.escape(f"{kind} record: ") + r".*\['parameters'\] must be parameters that the family '"
    with pytest.raises(ValueError, match=pattern) as refused_by:
        _read_by_kind(kind, LEARNED[kind])
    assert refused_by.value.__context__ is error


@pytest.mark.parametrize("name", [MISSING, "ignored", "another kind's", 5], ids=repr)
@pytest.mark.parametrize("kind", KINDS)
def test_kind_restores_its_record_whatever_name_it_holds(learned, kind, name):
    # A kind's restore reads no name: the set alone picks the kind by it.
    record = json.loads(json.dumps(learned[kind].to_json()))
    if name == "another kind's":
        name = next(other for other in KINDS if other != kind)
    own = type(learned[kind])()
    own.from_json(record)
    renamed = type(learned[kind])()
    renamed.from_json({key: value for key, value in {**record, "name": name}.items() if value is not MISSING})
    assert vars(renamed) == vars(own) and renamed.name is learned[kind].name
    payload = pd.DataFrame(PAYLOAD)
    got, expected = _marks(renamed, payload), _marks(learned[kind], payload)
    assert got[0] == expected[0]
    pd.testing.assert_frame_equal(got[1], expected[1])
