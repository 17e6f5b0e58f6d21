"""The checks' two roads mark the same rows: where the outlier tests the kinds look up are the
host's own, the marks are computed natively (ranges and a fit's interval compared as floats);
where a test is replaced, it is called once per row. Every payload column form a user sends, and
records as a caller may hold them (changed after the door: NaN and inverted bounds, whole numbers
beyond any float, frequent values of every number type), on both roads.
"""
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest

import service.core.constraints.kestovin as kestovin_mod
import service.core.constraints.wistrel as wistrel_mod
import service.core.constraints.yardovan as yardovan_mod
from service.core.constraints import util
from service.core.constraints.kestovin import Kestovin
from service.core.constraints.pelquist import Pelquist
from service.core.constraints.wistrel import CategoricalPelquist
from service.core.constraints.yardovan import CategoricalKestovin

from reference.roads import take_road

BIG = 2**53 + 1  # no float holds it: compared as the float it rounds to

# Payload target columns, one row per value; None marks a missing value, left out by the check.
TARGETS = {
    "float64": lambda: pd.Series([0.0, -0.0, 1.0, 2.5, -3.0, 1e308, np.inf, -np.inf, np.nan, 9.0]),
    "float32": lambda: pd.Series([0.0, 1.0, 2.5, -3.0, np.inf, np.nan, 9.0], dtype="float32"),
    "int64": lambda: pd.Series([0, 1, 2, -3, BIG, 2**63 - 1, -(2**63), 9]),
    "uint64": lambda: pd.Series([0, 1, 2, 2**64 - 1, BIG], dtype="uint64"),
    "bool": lambda: pd.Series([True, False, True]),
    "Int64": lambda: pd.Series([0, 1, None, BIG, -3], dtype="Int64"),
    "Float64": lambda: pd.Series([0.0, 2.5, None, -np.inf], dtype="Float64"),
    "arrow": lambda: pd.Series([0.5, 2.0, None, 1e300], dtype="double[pyarrow]"),
    "objects": lambda: pd.Series([1, 2.5, "3", Decimal("4.5"), True, None, 10**400, "nan", " -1e3 ", BIG],
                                 dtype=object),
    "object floats": lambda: pd.Series([0.5, None, 2.0, np.inf], dtype=object),
    "longdouble": lambda: pd.Series(np.array([0.5, 2.0, 1.0 + 2.0**-60], dtype=np.longdouble)),
}

RANGES = {
    "one": [{"min": 0, "max": 2}],
    "two": [{"min": 0.0, "max": 1.0}, {"min": 2.5, "max": 3.0}],
    "open": [{"min": None, "max": 1.5}, {"min": 9, "max": None}],
    "beyond float": [{"min": -(10**400), "max": 10**400}],
    "big whole": [{"min": BIG, "max": BIG}, {"min": True, "max": 2}],
    "NaN bound": [{"min": float("nan"), "max": 1.0}],
    "inverted": [{"min": 3.0, "max": 1.0}],
    "inverted and one": [{"min": 3.0, "max": 1.0}, {"min": 0.5, "max": 2.0}],
}

DISTRIBUTIONS = {
    "norm": {"name": "norm", "parameters": [1.0, 0.5]},
    "uniform": {"name": "uniform", "parameters": [0.0, 2.0]},
    "frequent": {"name": "norm", "parameters": [1.0, 0.01],
                 "frequent_values": [9.0, -0.0, 10**400, BIG, True, float("nan"), float("inf")]},
    "frequent tuple": {"name": "expon", "parameters": [0.0, 1.0], "frequent_values": (2.5, 9)},
    "none": None,
}


def payload_of(target):
    values = TARGETS[target]()
    n = len(values)
    return pd.DataFrame({"scoring_id": range(n), "c": ["a" if i % 3 else "b" for i in range(n)], "x": values})


def restored(cls, content, columns):
    constraint = cls()
    constraint.from_json({"name": constraint.name.value, "id": "k", "kind": "two_column" if len(columns) == 2
                          else "single_column", "columns": columns, "content": content})
    return constraint


def marks(constraint, payload, monkeypatch, plain):
    with monkeypatch.context() as patch:
        take_road(patch, plain)
        result = pd.DataFrame({"scoring_id": payload["scoring_id"]})
        try:
            record = constraint.check_violations(payload, result)
        except ValueError as error:  # a text of no number: refused alike on both roads
            return type(error), str(error)
    marked = result["k"].notna().tolist() if "k" in result else []
    return bool(record), marked


def both_roads(constraint, payload, monkeypatch):
    native, plain = marks(constraint, payload, monkeypatch, ""), marks(constraint, payload, monkeypatch, "1")
    assert native == plain
    return native


@pytest.mark.parametrize("target", list(TARGETS))
@pytest.mark.parametrize("ranges", list(RANGES))
def test_category_ranges_mark_alike_on_both_roads(monkeypatch, target, ranges):
    constraint = restored(CategoricalPelquist, {"source_column": "c", "target_column": "x",
                                                "ranges": {"a": [{"min": 0, "max": 1, "count": 1}]}}, ["c", "x"])
    constraint.content["ranges"]["a"] = [dict(r) for r in RANGES[ranges]]  # changed after the door
    both_roads(constraint, payload_of(target), monkeypatch)


@pytest.mark.parametrize("target", list(TARGETS))
@pytest.mark.parametrize("distribution", list(DISTRIBUTIONS))
def test_category_distributions_mark_alike_on_both_roads(monkeypatch, target, distribution):
    constraint = restored(CategoricalKestovin, {"source_column": "c", "target_column": "x",
                                                "distribution": {"a": DISTRIBUTIONS["norm"]}}, ["c", "x"])
    constraint.content["distribution"]["a"] = DISTRIBUTIONS[distribution]
    both_roads(constraint, payload_of(target), monkeypatch)


@pytest.mark.parametrize("target", list(TARGETS))
@pytest.mark.parametrize("distribution", [d for d in DISTRIBUTIONS if d != "none"])
def test_distribution_marks_alike_on_both_roads(monkeypatch, target, distribution):
    constraint = restored(Kestovin, {"distribution": DISTRIBUTIONS["norm"]}, ["x"])
    constraint.content["distribution"] = DISTRIBUTIONS[distribution]  # changed after the door
    both_roads(constraint, payload_of(target), monkeypatch)


def test_native_road_marks_what_the_host_test_answers_per_row():
    # Beside the roads' agreement: the marks are the host's answers themselves.
    payload = payload_of("objects")
    payload = payload[payload["x"].map(lambda v: not isinstance(v, str) or v.strip() not in {"nan"})]
    constraint = restored(CategoricalPelquist, {"source_column": "c", "target_column": "x",
                                                "ranges": {"a": [{"min": 0, "max": 3, "count": 1}]}}, ["c", "x"])
    result = pd.DataFrame({"scoring_id": payload["scoring_id"]})
    constraint.check_violations(payload, result)
    present = payload.dropna()
    numbers = util.payload_numbers(present["x"], constraint)
    expected = [sid for sid, c, v in zip(present["scoring_id"], present["c"], numbers)
                if c == "a" and util.is_min_max_outlier(v, col_min=0, col_max=3)]
    assert result.loc[result["k"].notna(), "scoring_id"].tolist() == expected


@pytest.mark.parametrize("module, name, cls, content", [
    (wistrel_mod, "is_min_max_outlier", CategoricalPelquist,
     {"source_column": "c", "target_column": "x", "ranges": {"a": [{"min": 0, "max": 1, "count": 1}]}}),
    (yardovan_mod, "is_distribution_outlier", CategoricalKestovin,
     {"source_column": "c", "target_column": "x", "distribution": {"a": DISTRIBUTIONS["norm"]}}),
    (kestovin_mod, "is_distribution_outlier", Kestovin, {"distribution": DISTRIBUTIONS["norm"]}),
])
def test_a_replaced_outlier_test_is_asked_per_row(monkeypatch, module, name, cls, content):
    asked = []
    monkeypatch.setattr(module, name, lambda value, *args, **kwargs: asked.append(value) or value > 2)
    constraint = restored(cls, content, ["x"] if cls is Kestovin else ["c", "x"])
    payload = payload_of("float64")
    result = pd.DataFrame({"scoring_id": payload["scoring_id"]})
    constraint.check_violations(payload, result)
    looked_at = payload.dropna() if cls is Kestovin else payload.dropna()[lambda f: f["c"] == "a"]
    assert asked == looked_at["x"].tolist()
    assert result.loc[result["k"].notna(), "scoring_id"].tolist() == looked_at.loc[looked_at["x"] > 2,
                                                                                  "scoring_id"].tolist()


@pytest.mark.parametrize("target", ["float64", "Int64", "objects", "object floats"])
def test_host_range_kind_marks_the_host_test_per_row(target):
    payload = payload_of(target)
    payload = payload[payload["x"].map(lambda v: not isinstance(v, str) or v.strip() != "nan")]
    constraint = Pelquist()
    constraint.from_json({"name": "numeric_range", "id": "k", "kind": "single_column", "columns": ["x"],
                          "content": {"min": 0, "max": 2}})
    result = pd.DataFrame({"scoring_id": payload["scoring_id"]})
    constraint.check_violations(payload, result)
    present = payload[payload["x"].notna()]
    expected = [sid for sid, v in zip(present["scoring_id"], util.payload_numbers(present["x"], constraint))
                if util.is_min_max_outlier(v, col_min=0, col_max=2)]
    assert (result.loc[result["k"].notna(), "scoring_id"].tolist() if "k" in result else []) == expected


@pytest.mark.parametrize("result_ids, marked", [
    ([4, 1, 2, 1, 9], [1, 0, 0, 0, 0]),          # ids repeated, absent, in another order
    (["4", 1.0, 4.0], [0, 0, 1]),                 # matched as pandas' isin matches values
    ([], []),
])
def test_result_column_written_once_by_scoring_id(result_ids, marked):
    constraint = restored(Kestovin, {"distribution": DISTRIBUTIONS["norm"]}, ["x"])
    payload = pd.DataFrame({"scoring_id": [1, 4], "x": [1.0, 50.0]})
    result = pd.DataFrame({"scoring_id": pd.Series(result_ids, dtype=object if result_ids else "int64")})
    constraint.check_violations(payload, result)
    assert result["k"].dtype == np.float64
    assert result["k"].notna().astype(int).tolist() == marked


def test_existing_result_column_keeps_what_it_held():
    constraint = restored(Kestovin, {"distribution": DISTRIBUTIONS["norm"]}, ["x"])
    payload = pd.DataFrame({"scoring_id": [1, 2], "x": [50.0, 1.0]})
    result = pd.DataFrame({"scoring_id": [1, 2], "k": pd.Series(["kept", "kept"], dtype=object)})
    constraint.check_violations(payload, result)
    assert result["k"].tolist() == [1, "kept"]


class Overriding(CategoricalPelquist):
    """A subclass that overrides the frame-level check is handed the filtered frame, as ever."""

    def _check_violations(self, payload, result_df):
        self.seen = payload.copy()
        return {}


def test_subclass_overriding_the_frame_check_gets_the_filtered_frame():
    constraint = restored(Overriding, {"source_column": "c", "target_column": "x",
                                       "ranges": {"a": [{"min": 0, "max": 1, "count": 1}]}}, ["c", "x"])
    payload = pd.DataFrame({"scoring_id": [1, 2, 3], "c": ["a", None, "a"], "x": [1.0, 2.0, np.nan], "y": 0})
    constraint.check_violations(payload, pd.DataFrame({"scoring_id": [1, 2, 3]}))
    pd.testing.assert_frame_equal(constraint.seen, payload.dropna(subset=["c", "x"]))


class FloatKind(float):
    """A float of a type of its own: pandas still tells a NaN of it missing."""


@pytest.mark.parametrize("missing", [None, np.nan, pd.NA, pd.NaT, Decimal("NaN"), FloatKind("nan")],
                         ids=repr)
@pytest.mark.parametrize("column", ["c", "x"])
def test_rows_left_out_are_those_dropna_leaves_out(monkeypatch, missing, column):
    asked = []
    monkeypatch.setattr(wistrel_mod, "is_min_max_outlier", lambda value, **bounds: asked.append(value) or False)
    constraint = restored(CategoricalPelquist, {"source_column": "c", "target_column": "x",
                                                "ranges": {"a": [{"min": 0, "max": 1, "count": 1}]}}, ["c", "x"])
    payload = pd.DataFrame({"scoring_id": range(4), "c": ["a", "a", "a", "b"], "x": [1.0, 2.0, 3.0, 4.0], "y": None},
                           ).astype({"c": object, "x": object})
    payload.loc[1, column] = missing
    constraint.check_violations(payload, pd.DataFrame({"scoring_id": range(4)}))
    kept = payload.dropna(subset=["c", "x"])
    assert asked == kept.loc[kept["c"] == "a", "x"].tolist()


def kestovin(**distribution):
    return restored(Kestovin, {"distribution": {**DISTRIBUTIONS["norm"], **distribution}}, ["x"])


@pytest.mark.parametrize("cls, content", [
    (Kestovin, {"distribution": DISTRIBUTIONS["norm"]}),
    (CategoricalPelquist, {"source_column": "c", "target_column": "x", "ranges": {"a": [{"min": 0, "max": 1}]}}),
    (CategoricalKestovin, {"source_column": "c", "target_column": "x", "distribution": {"a": DISTRIBUTIONS["norm"]}}),
])
@pytest.mark.parametrize("returned", [pd.Series([5.0]), pd.Series(np.full(50, 5.0)), pd.DataFrame({"x": [5.0]}),
                                      [5.0]], ids=["shorter", "longer", "frame", "list"])
def test_a_replaced_reading_that_returns_other_rows_is_refused(monkeypatch, cls, content, returned):
    monkeypatch.setattr(util, "payload_numbers", lambda series, constraint: returned)
    constraint = restored(cls, content, ["x"] if cls is Kestovin else ["c", "x"])
    payload = pd.DataFrame({"scoring_id": range(20), "c": "a", "x": np.ones(20)})
    with pytest.raises((ValueError, TypeError), match="payload_numbers"):
        constraint.check_violations(payload, pd.DataFrame({"scoring_id": range(20)}))


def own_kind(base, **namespace):
    """A subclass of a pandas frame or column whose operations give its own kind back."""
    cls = type(f"Own{base.__name__}", (base,), namespace)
    cls._constructor = property(lambda self: cls)
    return cls


def tells_more_rows(self):
    return 50_000_000


LongFrame = own_kind(pd.DataFrame, __len__=tells_more_rows)   # tells more rows than its columns hold
LongIds = own_kind(pd.Series, __len__=tells_more_rows)
LongResult = own_kind(pd.DataFrame, _constructor_sliced=LongIds)  # its scoring_id tells more rows


@pytest.mark.parametrize("payload_cls, result_cls", [(LongFrame, pd.DataFrame), (pd.DataFrame, LongResult)])
def test_frames_that_tell_another_length_are_refused_not_read_past(payload_cls, result_cls):
    payload = payload_cls({"scoring_id": [1, 2], "x": [1.0, 50.0]})
    with pytest.raises(ValueError, match="values for"):
        kestovin().check_violations(payload, result_cls({"scoring_id": [1, 2]}))


@pytest.mark.parametrize("frequent, marked", [([2**70], False), ([2**53 + 1], True), ([10**400], True)])
def test_frequent_whole_numbers_exempt_the_float_that_is_them(frequent, marked):
    value = float(frequent[0]) if frequent[0] < 2**1000 else 1e308
    result = pd.DataFrame({"scoring_id": [1]})
    kestovin(frequent_values=frequent).check_violations(pd.DataFrame({"scoring_id": [1], "x": [value]}), result)
    assert ("k" in result) == marked


@pytest.mark.parametrize("dtype", ["Int64", "Float64", "double[pyarrow]"])
def test_a_missing_target_outside_the_constraint_columns_reaches_the_test(dtype):
    # The filter leaves out rows missing a value of `columns`; a target column changed after the door
    # is not among them, and its missing value is handed to the host's test, as it always was.
    constraint = restored(CategoricalPelquist, {"source_column": "c", "target_column": "x",
                                                "ranges": {"a": [{"min": 5.0, "max": 10.0}]}}, ["c", "x"])
    constraint.target_column = "y"
    payload = pd.DataFrame({"scoring_id": [0, 1], "c": ["a", "a"], "x": [6.0, 6.0],
                            "y": pd.Series([None, 6], dtype=dtype)})
    with pytest.raises(TypeError):
        constraint.check_violations(payload, pd.DataFrame({"scoring_id": [0, 1]}))


@pytest.mark.parametrize("rows, error", [
    (np.array([True, False]), TypeError), (np.array([0.0, 1.0]), TypeError), (np.array([[0]]), TypeError),
    (np.array([-1]), IndexError), (np.array([2]), IndexError), (np.array([2**64 - 1], dtype=np.uint64), IndexError),
])
@pytest.mark.parametrize("call", ["_check_rows", "_mark_rows"])
def test_rows_given_directly_must_be_positions_in_range(rows, error, call):
    payload = pd.DataFrame({"scoring_id": [1, 2], "x": [1.0, 50.0]})
    with pytest.raises(error):
        getattr(kestovin(), call)(payload, rows, pd.DataFrame({"scoring_id": [1, 2]}))
