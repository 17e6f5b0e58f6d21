import json
import re

import numpy as np
import pandas as pd
import pytest

import service.core.constraints.kestovin as kestovin_mod
import service.core.constraints.util as util
from service.core.constraints.column import DataColumn
from service.core.constraints.constants import ColumnType, ConstraintKind, ConstraintName
from service.core.constraints.kestovin import Kestovin
from service.core.constraints.rallowen import Rallowen


def numeric_column(frame, name="x"):
    column = DataColumn(name, ColumnType.NUMERIC_CONTINUOUS)
    column.compute_stats(frame)
    return column


@pytest.fixture(scope="module")
def learned():
    rng = np.random.default_rng(7)
    frame = pd.DataFrame({"x": np.r_[rng.normal(50, 5, 400), [np.nan] * 5]})
    constraint = Kestovin()
    constraint.learn_constraints(numeric_column(frame), frame)
    assert constraint.constraint_learned
    return constraint


def scoring(values, index=None):
    payload = pd.DataFrame({"scoring_id": [f"s{i}" for i in range(len(values))], "x": values}, index=index)
    return payload, pd.DataFrame({"scoring_id": payload["scoring_id"].tolist()})


def test_construction():
    a, b = Kestovin(), Kestovin()
    assert isinstance(a, Rallowen)
    assert list(vars(a)) == ["name", "id", "kind", "columns", "content", "constraint_learned", "distribution"]
    assert (a.name, a.kind, a.columns, a.content, a.constraint_learned, a.distribution) == (
        ConstraintName.KESTOVIN, ConstraintKind.SINGLE_COLUMN, [], {}, False, {})
    assert a.distribution is not b.distribution and a.id != b.id


def test_learned_record_survives_json_and_checks_the_same(learned):
    record = learned.to_json()
    assert list(record) == ["name", "id", "kind", "columns", "content"]
    assert record["columns"] is learned.columns and record["content"] is learned.content
    assert learned.content == {"distribution": learned.distribution}
    restored = Kestovin()
    restored.from_json(json.loads(json.dumps(record)))
    assert (restored.id, restored.columns, restored.content, restored.constraint_learned) == (
        learned.id, ["x"], learned.content, True)
    assert restored.distribution == learned.distribution
    payload, first = scoring([50.0, 500.0, np.nan, -400.0, 51.0])
    second = first.copy()
    expected = learned.check_violations(payload, first)
    assert restored.check_violations(payload, second) == expected
    pd.testing.assert_frame_equal(first, second)
    assert first[learned.id].tolist()[1] == 1 and first[learned.id].tolist()[3] == 1
    assert first[learned.id].isna().tolist() == [True, False, True, False, True]
    info = expected[learned.id]
    assert info == {"name": ConstraintName.KESTOVIN.value, "code": "QVRDD9002E", "parameters": ["x"],
                    "columns": ["x"],
                    "message": "The x feature value falls outside of the training data distribution."}
    assert info["parameters"] is learned.columns


@pytest.mark.parametrize("values, fitted, learned_after, content_after, distribution_after", [
    ([np.nan, np.nan], "unused", False, {}, {}),
    ([1.0, 2.0, 3.0], None, False, {}, None),
    ([1.0, 2.0, 3.0], {}, True, {"distribution": {}}, {}),
    ([1.0, 2.0, 3.0], {"fit": 1}, True, {"distribution": {"fit": 1}}, {"fit": 1}),
], ids=["all-missing", "no-fit", "empty-fit", "fit"])
def test_learning_outcomes(monkeypatch, values, fitted, learned_after, content_after, distribution_after):
    seen = []

    def fit(vals):
        seen.append(vals.tolist())
        return fitted

    monkeypatch.setattr(kestovin_mod, "get_best_distribution", fit)
    frame = pd.DataFrame({"x": values})
    constraint = Kestovin()
    constraint.learn_constraints(numeric_column(frame), frame)
    assert constraint.columns == ["x"]
    assert (constraint.constraint_learned, constraint.content, constraint.distribution) == (
        learned_after, content_after, distribution_after)
    assert seen == ([] if fitted == "unused" else [[1.0, 2.0, 3.0]])
    assert constraint.to_json()["content"] == content_after


def test_outliers_removed_with_the_columns_percentiles(monkeypatch):
    calls = []
    monkeypatch.setattr(kestovin_mod, "remove_outliers", lambda v, p: calls.append(p) or v[v < 100])
    monkeypatch.setattr(kestovin_mod, "get_best_distribution", lambda v: {"max": float(v.max())})
    frame = pd.DataFrame({"x": [1.0, 2.0, 3.0, 1000.0]})
    column = numeric_column(frame)
    constraint = Kestovin()
    constraint.learn_constraints(column=column, training_data=frame)
    assert calls == [column.percentiles] and constraint.distribution == {"max": 3.0}


@pytest.fixture
def above_max(monkeypatch):
    """The outlier test of a stand-in distribution with the one parameter m: values above m."""
    seen = []

    def test(value, distribution):
        seen.append(distribution)
        return value > distribution["parameters"][0]

    monkeypatch.setattr(kestovin_mod, "is_distribution_outlier", test)
    return seen


ABOVE_10 = {"distribution": {"name": "above", "parameters": [10]}}


@pytest.fixture(autouse=True)
def above_is_a_family(stand_in_family):
    """The host's fitting knows the stand-in family "above" and its one parameter: the door asks it."""
    stand_in_family("above", 1)


def restored(content, columns=("x",)):
    constraint = Kestovin()
    constraint.from_json({"name": "numeric_distribution", "id": "k1", "kind": "single_column",
                          "columns": list(columns), "content": content})
    return constraint


@pytest.mark.parametrize("name, count", [
    ("norm", 2), ("logistic", 2), ("laplace", 2), ("uniform", 2), ("expon", 2), ("lognorm", 3),
    # scipy families the fitting never writes: a stored record of one is refused unevaluated.
    ("gamma", None), ("invgauss", None), ("geninvgauss", None),
    ("gauss", None), ("", None), ("rv_continuous", None), ("binom", None), (3, None)])
def test_the_host_tells_the_families_its_fitting_writes(name, count):
    assert util.distribution_parameter_count(name) == count
    assert util.distribution_takes(name, [1.0] * (count or 3)) == bool(count)
    if count:
        assert util.is_distribution_outlier(1e9, {"name": name, "parameters": [1.0] * count})


def test_flagged_rows_marked_by_scoring_id_even_with_repeated_index_labels(above_max):
    constraint = restored(ABOVE_10)
    payload = pd.DataFrame({"scoring_id": [1, 2, 3, 4, 5], "x": [11, 5, np.nan, 12, 9]}, index=[0, 0, 0, 1, 1])
    result = pd.DataFrame({"scoring_id": [4, 1, 2, 1, 4, 3, 5], "keep": range(7)})
    record = constraint.check_violations(payload, result)
    assert list(record) == ["k1"] and record["k1"]["code"] == "QVRDD9002E"
    assert result["k1"].fillna(0).tolist() == [1, 1, 0, 1, 1, 0, 0]
    assert result["keep"].tolist() == list(range(7))
    assert len(above_max) == 4  # the row with a missing value is never tested


def test_nothing_flagged_leaves_result_untouched(above_max):
    payload, result = scoring([1.0, 2.0])
    before = result.copy()
    assert restored(ABOVE_10).check_violations(payload, result) == {}
    pd.testing.assert_frame_equal(result, before)


def test_unlearned_record_is_refused_at_the_door():
    """A constraint that fitted nothing writes no distribution: read back, it would check nothing."""
    frame = pd.DataFrame({"x": [np.nan]})
    written = Kestovin()
    written.learn_constraints(numeric_column(frame), frame)
    back = Kestovin()
    before = dict(vars(back))
    with pytest.raises(TypeError, match=re.escape("numeric_distribution record: ['content']['distribution'] is "
                                                  f"missing: it must be a fitted distribution mapping (constraint "
                                                  f"id '{written.id}').")):
        back.from_json(json.loads(json.dumps(written.to_json())))
    assert vars(back) == before


@pytest.mark.parametrize("call, error", [
    (lambda: Kestovin().check_violations(*scoring([1.0])), IndexError),  # no columns: every row stays
    (lambda: Kestovin()._check_violations(*scoring([1.0])), IndexError),
    (lambda: restored(ABOVE_10).check_violations(scoring([1.0])[0].drop(columns="x"), scoring([1.0])[1]), KeyError),
    (lambda: restored(ABOVE_10).check_violations(None, scoring([1.0])[1]), TypeError),
    (lambda: restored(None, ["x"]), TypeError),
    (lambda: Kestovin().from_json({"name": "numeric_distribution", "id": "a", "kind": "single_column",
                                   "columns": ["x"]}), TypeError),
    (lambda: Kestovin().from_json({"name": "numeric_distribution", "id": "a", "kind": "nope", "columns": ["x"],
                                   "content": ABOVE_10}), ValueError),
    (lambda: Kestovin().from_json(None), TypeError),
    (lambda: Kestovin().learn_constraints(numeric_column(pd.DataFrame({"x": [1.0]})), pd.DataFrame({"y": [1]})),
     KeyError),
    (lambda: Kestovin().learn_constraints(None, pd.DataFrame({"x": [1.0]})), AttributeError),
], ids=["unlearned-check", "unlearned-inner-check", "payload-without-column", "payload-none",
        "content-none", "record-without-content", "record-of-no-kind", "record-none",
        "training-without-column", "column-none"])
def test_bad_input_raises_python_errors(call, error):
    with pytest.raises(error):
        call()


def test_refused_restore_changes_nothing():
    constraint = Kestovin()
    before = dict(vars(constraint))
    with pytest.raises(TypeError, match=re.escape("numeric_distribution record: ['content'] must be a mapping, "
                                                  "not NoneType (constraint id 'a').")):
        constraint.from_json({"name": "numeric_distribution", "id": "a", "kind": "single_column", "columns": ["x"],
                              "content": None})
    assert vars(constraint) == before


def plain_check(constraint, payload, result_df):
    """The check written with plain pandas: apply over the column, boolean mask, loc marking."""
    payload = payload.dropna(subset=constraint.columns)
    if payload.empty:
        return {}
    distribution = constraint.content.get("distribution")
    flags = payload[constraint.columns[0]].apply(lambda v: util.is_distribution_outlier(v, distribution))
    if flags.sum() == 0:
        return {}
    bad = payload[flags.to_numpy(dtype=bool)]
    result_df.loc[result_df["scoring_id"].isin(bad["scoring_id"]), constraint.id] = 1
    return constraint.get_violation_info("QVRDD9002E", constraint.columns)


@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize("dtype", ["float64", "int64"])
def test_check_matches_plain_pandas(learned, seed, dtype):
    rng = np.random.default_rng(seed)
    n = 600
    values = rng.normal(50, 15, n).round()
    if dtype == "float64":
        values[rng.random(n) < 0.1] = np.nan
    payload = pd.DataFrame({"scoring_id": rng.integers(0, n // 2, n), "x": values.astype(dtype)},
                           index=rng.integers(0, n // 3, n))
    ours = pd.DataFrame({"scoring_id": rng.permutation(n)})
    theirs = ours.copy()
    assert learned.check_violations(payload, ours) == plain_check(learned, payload, theirs)
    pd.testing.assert_frame_equal(ours, theirs)
