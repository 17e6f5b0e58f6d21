import contextlib
import math
import re
import time

import numpy as np
import pandas as pd
import pytest

import service.core.constraints.learner as learner_mod
from service.core.constraints.constants import ColumnType, ConstraintKind, ConstraintName
from service.core.constraints.entity import RallowenSet
from service.core.constraints.learner import (
    ColStatsComputer,
    RallowenLearner,
    SingleColCtrLearner,
    TwoColCtrLearner,
)
from service.core.constraints.util import check_user_override

from reference.drivers import learner_typing
from reference.learner_pandas import plain_typing

CAT, DISC, CONT = ColumnType.CATEGORICAL, ColumnType.NUMERIC_DISCRETE, ColumnType.NUMERIC_CONTINUOUS
SKIP_NOTICE = ("Skiping column '{}' from constraint learning process as it has large number of unique values. "
               "Please tweak 'categorical_unique_threshold' for more control on this.")
THRESHOLD_ERROR = "Value of 'categorical_unique_threshold' should be be between 0 and 1."


def column_with(rows, distinct, rng, dtype="float64"):
    """`rows` values holding exactly `distinct` distinct values (pandas' count)."""
    pool = np.arange(distinct) * 1.5
    values = np.concatenate([pool, rng.choice(pool, rows - distinct)])
    rng.shuffle(values)
    return pd.Series(values).astype(dtype)


def typed(frame, categorical=(), threshold=0.8):
    ctrset = RallowenSet()
    ColStatsComputer(ctrset, frame, list(frame.columns), list(categorical), False).compute_stats(threshold)
    return ctrset.columns


# ---------------------------------------------------------------------------------------------
# Column typing

@pytest.mark.parametrize("rows, distinct, expected", [
    (1, 1, CONT),       # limit 0
    (2, 2, DISC),       # limit 5
    (3, 3, DISC),       # limit 10
    (100, 35, DISC), (100, 36, CONT),
    (1000, 50, DISC), (1000, 51, CONT),
    (5000, 60, DISC), (5000, 61, CONT),   # log2(5000) = 12.29 -> 12
])
@pytest.mark.parametrize("dtype", ["float64", "int64", "float32", "int16", "object"])
def test_discrete_limit(rows, distinct, expected, dtype):
    frame = pd.DataFrame({"v": column_with(rows, distinct, np.random.default_rng(rows), dtype)})
    column = typed(frame)["v"]
    assert column.dtype is expected and column.skip_learning is False


@pytest.mark.parametrize("values, threshold, skipped", [
    (list(range(81)) + [0] * 19, 0.8, True),
    (list(range(80)) + [0] * 20, 0.8, False),            # equality does not skip
    (list(range(80)) + [None] * 20, 0.8, True),          # the missing value counts once
    ([str(i) for i in range(100)], 1, False),            # 1 never skips
    ([str(i) for i in range(100)], float("nan"), False),
    ([str(i) for i in range(100)], 0.99, True),
    (list(range(30)) + [1] * 70, 0.25, True),            # 25 < 30
])
def test_categorical_skip_threshold(values, threshold, skipped, capsys):
    frame = pd.DataFrame({"c": values, "n": np.arange(100.0)})
    columns = typed(frame, ["c", "n"], threshold)
    n_skipped = threshold < 1          # 100 distinct values in 100 rows
    assert (columns["c"].dtype, columns["c"].skip_learning) == (CAT, skipped)
    assert (columns["n"].dtype, columns["n"].skip_learning) == (CAT, n_skipped)
    # A skipped column is still typed, added and has its statistics.
    assert columns["c"].value_counts is not None
    lines = capsys.readouterr().out.splitlines()
    assert lines == [SKIP_NOTICE.format(name) for name, flag in (("c", skipped), ("n", n_skipped)) if flag]


@pytest.mark.parametrize("dtype", ["float64", "int64", "int32", "float32", "datetime64[ns]"])
@pytest.mark.parametrize("threshold, skipped", [(0.749, True), (0.75, False)])
def test_skip_threshold_on_many_distinct_values(dtype, threshold, skipped):
    # 3000 distinct values in 4000 rows: the count runs far past the first table sizes.
    values = column_with(4000, 3000, np.random.default_rng(3), "int64")
    frame = pd.DataFrame({"c": values.astype(dtype)})
    assert typed(frame, ["c"], threshold)["c"].skip_learning is skipped


def test_membership_alone_decides_and_order_and_duplicates(capsys):
    frame = pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": pd.Series([1, 2, 1], dtype=object)})
    ctrset = RallowenSet()
    ColStatsComputer(ctrset, frame, ["b", "a", "b"], ["a", "zz"], True).compute_stats()
    assert list(ctrset.columns) == ["b", "a"]
    assert ctrset.columns["a"].dtype is CAT           # a numeric column named categorical
    assert ctrset.columns["b"].dtype is DISC          # an object column not named categorical
    assert "zz" not in ctrset.columns
    out = capsys.readouterr().out
    assert "Computing feature stats..." in out and "3/3" in out


# Frames of many layouts whose distinct counts sit around the limits: the native count decides
# exactly as len(Series.unique()) does.
def _random_columns(rng, rows):
    def pick(pool):
        return rng.choice(pool, rows)

    k = int(rng.integers(30, 50))
    floats = pick(np.r_[np.arange(k - 3) * 0.25, np.nan, 0.0, -0.0])
    stamps = pd.to_datetime(pick(np.r_[np.arange(k, dtype="int64") * 10**9, [np.iinfo("int64").min]]))
    return {
        "f64": floats,
        "f32": floats.astype("float32"),
        "i64": pick(np.arange(k, dtype="int64") * (2**40) - 2**50),
        "u64": pick(np.arange(k, dtype="uint64") + np.uint64(2**63)),
        "i32": pick(np.arange(k, dtype="int32") - 20),
        "i8": pick(np.arange(k, dtype="int8") - 20),
        "u16": pick(np.arange(k, dtype="uint16") * 1000),
        "bool": pick(np.array([True, False])),
        "dt": stamps,
        "td": stamps - stamps.min(),
        "cat": pd.Categorical(pick(np.array([f"c{i}" for i in range(k)] + [None], dtype=object)),
                              categories=[f"c{i}" for i in range(k + 5)]),
        "obj": pick(np.array([f"s{i}" for i in range(k)] + [None, np.nan], dtype=object)),
        "nullable": pd.array(pick(np.r_[np.arange(k - 1, dtype=float), np.nan])).astype("Int64"),
    }


@pytest.mark.parametrize("seed", range(6))
def test_typing_matches_pandas_on_random_frames(seed):
    # The typing alone: text columns typed numeric would fail in the statistics.
    rng = np.random.default_rng(seed)
    rows = int(rng.choice([50, 200, 1000]))
    # A frame kept over a two-dimensional array holds each column with a stride.
    block = pd.DataFrame(rng.choice(np.arange(45.0), (rows, 3)), columns=["s0", "s1", "s2"], copy=False)
    assert block["s0"].to_numpy().strides == (24,)
    for frame in (pd.DataFrame(_random_columns(rng, rows)), block):
        names = list(frame.columns)
        for threshold in (0.05, 0.2, 0.5):
            categorical = names[seed % 3::3]
            typed_alone = learner_typing(frame, names, categorical, threshold)
            assert typed_alone == plain_typing(frame, names, categorical, threshold), threshold


# ---------------------------------------------------------------------------------------------
# Arguments and failures

@pytest.mark.parametrize("threshold", [0, -0.5, 1.0001, "2"])
def test_threshold_outside_range_is_refused_before_anything(threshold, capsys):
    frame = pd.DataFrame({"a": [1.0, 2.0]})
    learner = RallowenLearner(frame, ["a"], [], True)
    with pytest.raises(Exception) as info:
        learner.learn_constraints(False, threshold)
    assert type(info.value) is Exception and str(info.value) == THRESHOLD_ERROR
    assert learner.constraint_set.columns == {} and capsys.readouterr().out == ""


@pytest.mark.parametrize("call", [
    lambda f: RallowenLearner(f, None, [], True),
    lambda f: RallowenLearner(f, ["a"], ("a",), True),
    lambda f: RallowenLearner(f, ["a"], [], True).learn_constraints(False, "x"),
    lambda f: RallowenLearner(f, ["a"], [], True).learn_constraints(False, user_overrides=()),
    lambda f: RallowenLearner(f, ["a"], [], True).learn_constraints(False, debug=pd.Series([1, 2])),
    lambda f: RallowenLearner(f, ["a"], [], pd.Series([1, 2])),
    lambda f: RallowenLearner(f, ["a"], []),
    lambda f: ColStatsComputer(RallowenSet(), f, "a", [], True),
    lambda f: ColStatsComputer(RallowenSet(), f, ["a"], [], True, None),
    lambda f: SingleColCtrLearner(RallowenSet(), f, ["a"], None, True),
    lambda f: TwoColCtrLearner(RallowenSet(), f, {"a"}, [], True),
    lambda f: SingleColCtrLearner(RallowenSet(), f, [], [], True).learn_constraints({}),
    lambda f: TwoColCtrLearner(RallowenSet(), f, [], [], True).learn_constraints("a"),
])
def test_argument_types(call):
    with pytest.raises(TypeError):
        call(pd.DataFrame({"a": [1.0, 2.0]}))


@pytest.mark.parametrize("frame, features, categorical, error, names", [
    (pd.DataFrame({"a": [1.0, 2.0]}), ["a", "missing"], [], KeyError, ["feature_columns", "'missing'"]),
    (pd.DataFrame({"a": pd.Series([], dtype=float)}), ["a"], [], ValueError, ["training_data has no rows", "'a'"]),
    (pd.DataFrame(), ["a"], ["a"], KeyError, ["feature_columns", "'a'"]),
    (pd.DataFrame({"a": [1.0, 2.0]}), ["a"], ["b"], KeyError, ["categorical_columns", "'b'"]),
    ({"a": [1.0, 2.0]}, ["a"], [], TypeError, ["training_data", "DataFrame", "dict"]),
])
@pytest.mark.parametrize("two_columns", [True, False])
def test_common_mistakes_are_named_before_any_work(frame, features, categorical, error, names, two_columns, capsys):
    learner = RallowenLearner(frame, features, categorical, True)
    with pytest.raises(error) as raised:
        learner.learn_constraints(two_columns)
    assert all(name in str(raised.value) for name in names)
    assert learner.constraint_set.columns == {} and capsys.readouterr().out == ""


@pytest.mark.parametrize("frame, features, categorical, error", [
    (pd.DataFrame({"a": [1.0, 2.0]}), ["a", "missing"], [], KeyError),
    (pd.DataFrame({"a": pd.Series([], dtype=float)}), ["a"], [], OverflowError),   # log2(0)
])
def test_data_errors_of_the_phases_reach_the_caller(frame, features, categorical, error):
    with pytest.warns(RuntimeWarning) if error is OverflowError else contextlib.nullcontext():
        with pytest.raises(error):
            ColStatsComputer(RallowenSet(), frame, features, categorical, False).compute_stats()


def test_empty_frame_of_categorical_columns_learns_nothing():
    frame = pd.DataFrame({"a": pd.Series([], dtype=object)})
    ctrset = RallowenLearner(frame, ["a"], ["a"], False).learn_constraints(True)
    assert ctrset.columns["a"].skip_learning is False and len(ctrset.constraints) == 0


# ---------------------------------------------------------------------------------------------
# What each phase builds

@pytest.fixture
def recorded(monkeypatch):
    """Every kind the learner builds, with its learning arguments, in build order."""
    log = []
    for attr in ("Ubrenta", "Kestovin", "Pelquist", "CategoricalPelquist", "CategoricalKestovin", "Zintaro"):
        real = getattr(learner_mod, attr)

        def learn(self, *args, _real=real, **kwargs):
            if args:
                log.append((self.name, args[0].name))
            else:
                log.append((self.name, kwargs["source_column"].name, kwargs["target_column"].name))
            assert kwargs.get("training_data", args[-1] if args else None) is not None
            _real.learn_constraints(self, *args, **kwargs)

        monkeypatch.setattr(learner_mod, attr, type(attr, (real,), {"learn_constraints": learn}))
    return log


def pairs(log, name):
    return [entry[1:] for entry in log if entry[0] is name]


@pytest.fixture
def frame():
    rng = np.random.default_rng(7)
    n = 200
    a = rng.choice(["p", "q", "r"], n)
    return pd.DataFrame({
        "a": a,
        "b": rng.choice(["u", "v"], n),
        "c": rng.integers(0, 4, n),                                  # discrete
        "x": rng.normal(size=n) + (a == "p") * 5,                    # continuous
        "y": rng.uniform(0, 10, n),                                  # continuous
        "z": np.where(np.arange(n) < 150, 0.0, rng.normal(size=n)),  # continuous and sparse
        "ids": [f"id{i}" for i in range(n)],                         # categorical, skipped
    })


def test_phases_build_each_kind_for_the_right_columns_and_pairs(frame, recorded, capsys):
    learner = RallowenLearner(frame, list(frame.columns), ["a", "b", "ids"], False)
    ctrset = learner.learn_constraints(True)
    assert ctrset is learner.constraint_set
    dtypes = {name: (c.dtype, c.skip_learning, c.sparse) for name, c in ctrset.columns.items()}
    assert dtypes == {"a": (CAT, False, False), "b": (CAT, False, False), "c": (DISC, False, False),
                      "x": (CONT, False, False), "y": (CONT, False, False), "z": (CONT, False, True),
                      "ids": (CAT, True, False)}
    assert [e[:2] for e in recorded[:7]] == [
        (ConstraintName.UBRENTA, "a"), (ConstraintName.UBRENTA, "b"), (ConstraintName.UBRENTA, "c"),
        (ConstraintName.KESTOVIN, "x"), (ConstraintName.PELQUIST, "x"),
        (ConstraintName.KESTOVIN, "y"), (ConstraintName.PELQUIST, "y")]
    catnum = [("a", "x"), ("a", "y"), ("b", "x"), ("b", "y"), ("c", "x"), ("c", "y")]
    assert pairs(recorded, ConstraintName.WISTREL) == catnum
    assert pairs(recorded, ConstraintName.YARDOVAN) == catnum
    assert pairs(recorded, ConstraintName.ZINTARO) == [("a", "b"), ("a", "c"), ("b", "c")]
    assert len(recorded) == 7 + 15
    assert SKIP_NOTICE.format("ids") in capsys.readouterr().out
    # The set keeps what learned something; every kind of this frame did for some pair.
    learned = {c.name for c in ctrset.constraints.values()}
    assert {ConstraintName.UBRENTA, ConstraintName.KESTOVIN, ConstraintName.PELQUIST,
            ConstraintName.WISTREL, ConstraintName.YARDOVAN} <= learned


def test_second_call_learns_again_into_the_same_set(frame, recorded):
    learner = RallowenLearner(frame, ["a", "x"], ["a"], False)
    first = learner.learn_constraints(False)
    count = len(recorded)
    assert learner.learn_constraints(False) is first and len(recorded) == 2 * count == 6


@pytest.mark.parametrize("categorical, expected_catcat, expected_catnum", [
    ([], [], ["c"]),                                           # only the discrete source c
    (["b"], [("b", "c")], ["b", "c"]),
    (["a", "b", "a"], [("a", "b"), ("a", "c"), ("b", "c"), ("a", "b"), ("a", "c")], ["a", "b", "a", "c"]),
    (["ids", "a"], [("a", "c")], ["a", "c"]),                  # a skipped categorical is no source
])
def test_two_column_sources(frame, recorded, categorical, expected_catcat, expected_catnum):
    features = list(frame.columns)
    ctrset = RallowenSet()
    ColStatsComputer(ctrset, frame, features, ["a", "b", "ids"], False).compute_stats()
    TwoColCtrLearner(ctrset, frame, features, categorical, False).learn_constraints()
    assert pairs(recorded, ConstraintName.ZINTARO) == expected_catcat
    expected = [(s, t) for s in expected_catnum for t in ("x", "y")]
    assert pairs(recorded, ConstraintName.WISTREL) == expected
    assert pairs(recorded, ConstraintName.YARDOVAN) == expected


def test_two_column_groups_follow_type_not_skip_flags(frame, recorded):
    features = ["c", "x", "y", "z"]
    ctrset = RallowenSet()
    ColStatsComputer(ctrset, frame, features, [], False).compute_stats()
    ctrset.columns["c"].skip_learning = True        # a skipped discrete column is still a source
    ctrset.columns["y"].skip_learning = True        # a skipped continuous column is still a target
    ctrset.columns["c"].sparse = True               # never read for a discrete column
    TwoColCtrLearner(ctrset, frame, features, [], False).learn_constraints()
    assert pairs(recorded, ConstraintName.WISTREL) == [("c", "x"), ("c", "y")]


def test_single_column_learning_honours_flags(frame, recorded):
    ctrset = RallowenSet()
    ColStatsComputer(ctrset, frame, ["a", "c", "x", "y", "z"], ["a"], False).compute_stats()
    ctrset.columns["a"].skip_learning = True
    ctrset.columns["y"].skip_learning = True
    ctrset.columns["c"].sparse = True               # a sparse discrete column is still learned
    SingleColCtrLearner(ctrset, frame, [], [], False).learn_constraints()
    assert [e[:2] for e in recorded] == [(ConstraintName.UBRENTA, "c"), (ConstraintName.KESTOVIN, "x"),
                                         (ConstraintName.PELQUIST, "x")]


def test_a_name_without_column_fails_before_any_output(frame, capsys):
    ctrset = RallowenSet()
    ColStatsComputer(ctrset, frame, ["a", "x"], ["a"], False).compute_stats()
    calls = []
    learner = TwoColCtrLearner(ctrset, frame, ["a", "x"], ["a", "b"], True, lambda *a: calls.append(a), debug=True)
    with pytest.raises(KeyError):
        learner.learn_constraints()
    assert calls == [] and capsys.readouterr().out == ""


# ---------------------------------------------------------------------------------------------
# Overrides

@pytest.fixture
def override_log(monkeypatch):
    log = []

    def recording(**kwargs):
        log.append(kwargs)
        return check_user_override(**kwargs)

    monkeypatch.setattr(learner_mod, "check_user_override", recording)
    return log


def test_overrides_bar_constraints_which_still_count(frame, override_log):
    overrides = [
        {"constraint_type": "single_column", "features": ["x"], "learn_distribution_constraint": False},
        {"constraint_type": "single_column", "features": ["c"], "learn_range_constraint": False},
        {"constraint_type": "two_column", "features": [["a", "x"]], "learn_range_constraint": False},
        {"constraint_type": "two_column", "features": [["b", "a"]], "learn_distribution_constraint": False},
    ]
    calls = []
    learner = RallowenLearner(frame, ["a", "b", "c", "x"], ["a", "b"], False, lambda *a: calls.append(a))
    ctrset = learner.learn_constraints(True, user_overrides=overrides)
    kept = {(c.name, tuple(c.columns)) for c in ctrset.constraints.values()}
    assert (ConstraintName.KESTOVIN, ("x",)) not in kept      # barred distribution
    assert (ConstraintName.PELQUIST, ("x",)) in kept
    assert (ConstraintName.UBRENTA, ("c",)) in kept           # the range flag is ignored for it
    assert (ConstraintName.WISTREL, ("a", "x")) not in kept   # barred range
    assert (ConstraintName.YARDOVAN, ("a", "x")) in kept
    reported = [a[0] for a in calls if a]
    # Barred constraints are marked learned and so still reported, in learning order.
    assert reported[:5] == [ConstraintName.UBRENTA, ConstraintName.UBRENTA, ConstraintName.UBRENTA,
                            ConstraintName.KESTOVIN, ConstraintName.PELQUIST]
    in_set = [c.name for c in ctrset.constraints.values()]
    for name in (ConstraintName.WISTREL, ConstraintName.ZINTARO):   # one pair barred each
        assert reported.count(name) == 1 + in_set.count(name)
    assert all(entry["user_overrides"] is overrides for entry in override_log)
    kinds = [(tuple(e["column_names"]), e["constraint_kind"]) for e in override_log]
    assert kinds[:4] == [(("a",), "single_column"), (("b",), "single_column"), (("c",), "single_column"),
                         (("x",), "single_column")]
    assert kinds[4:] == [(("a", "x"), "two_column"), (("b", "x"), "two_column"), (("c", "x"), "two_column")] * 2 \
        + [(("a", "b"), "two_column"), (("a", "c"), "two_column"), (("b", "c"), "two_column")]


@pytest.mark.parametrize("given", ["default", None])
def test_override_list_is_passed_on_unchanged(frame, override_log, given):
    learner = RallowenLearner(frame, ["a", "x"], ["a"], False)
    for _ in range(2):
        if given == "default":
            learner.learn_constraints(True)
        else:
            learner.learn_constraints(True, user_overrides=None)
    seen = {id(e["user_overrides"]) for e in override_log}
    assert len(override_log) == 2 * 4 and len(seen) == 1
    assert override_log[0]["user_overrides"] == ([] if given == "default" else None)


@pytest.mark.parametrize("result, error", [((True,), ValueError), ((True, True, True), ValueError),
                                           (True, TypeError)])
def test_override_result_must_hold_two_flags(frame, monkeypatch, result, error):
    monkeypatch.setattr(learner_mod, "check_user_override", lambda **kw: result)
    with pytest.raises(error):
        RallowenLearner(frame, ["x"], [], False).learn_constraints(False)


# ---------------------------------------------------------------------------------------------
# Callback, progress bars and debug output

def test_callback_calls(frame):
    calls = []
    before = time.time() * 1000
    learner = RallowenLearner(frame, ["a", "c", "y"], ["a"], False, lambda *a: calls.append(a))
    ctrset = learner.learn_constraints(True)
    after = time.time() * 1000
    # One call per constraint that ended learned (the set keeps exactly those), one per phase end.
    learned = [c.name for c in ctrset.constraints.values()]
    assert learned[:4] == [ConstraintName.UBRENTA, ConstraintName.UBRENTA, ConstraintName.KESTOVIN,
                           ConstraintName.PELQUIST]
    expected = learned[:4] + ["end"]
    for name in (ConstraintName.WISTREL, ConstraintName.YARDOVAN, ConstraintName.ZINTARO):
        expected += [n for n in learned if n is name] + ["end"]
    assert ["end" if not a else a[0] for a in calls] == expected
    starts = [a[1] for a in calls if a]
    assert all(type(s) is float and before <= s <= after for s in starts) and starts == sorted(starts)


def test_callback_end_calls_without_any_pair_and_unlearned_constraints_unreported(capsys):
    # All values missing: the numeric kinds learn nothing, so they are not reported.
    frame = pd.DataFrame({"x": [np.nan]})     # one row: the discrete limit is 0, so continuous
    calls = []
    ctrset = RallowenLearner(frame, ["x"], [], False, lambda *a: calls.append(a)).learn_constraints(True, debug=True)
    assert calls == [(), (), (), ()] and len(ctrset.constraints) == 0
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "Column,Constraint,Time(ms)"
    assert [line.rsplit(",", 1)[0] for line in out[1:3]] == ["x,numeric_distribution", "x,numeric_range"]
    assert out[3:] == ["SourceColumn,TargetColumn,Constraint,Time(ms)"]


def test_a_callback_of_the_wrong_form_fails(frame):
    with pytest.raises(TypeError):
        RallowenLearner(frame, ["a"], ["a"], False, lambda: None).learn_constraints(False)


TIME = r"(\d+\.\d+(e-?\d+)?|\d+\.\d+)"


@pytest.mark.parametrize("progress_bar", [True, False])
def test_debug_lines(frame, progress_bar, capsys):
    RallowenLearner(frame, ["a", "c", "x"], ["a"], progress_bar).learn_constraints(True, debug=True)
    out = capsys.readouterr().out
    lines = [line for line in out.splitlines() if line and "Computing feature stats" not in line]
    patterns = ["Column,Constraint,Time\\(ms\\)",
                f"a,categorical_distribution,{TIME}", f"c,categorical_distribution,{TIME}",
                f"x,numeric_distribution,{TIME}", f"x,numeric_range,{TIME}",
                "SourceColumn,TargetColumn,Constraint,Time\\(ms\\)",
                f"a,x,categorical_numeric_range,{TIME}", f"c,x,categorical_numeric_range,{TIME}",
                f"a,x,categorical_numeric_distribution,{TIME}", f"c,x,categorical_numeric_distribution,{TIME}",
                f"a,c,categorical_categorical_distribution,{TIME}"]
    assert len(lines) == len(patterns)
    for line, pattern in zip(lines, patterns):
        assert re.fullmatch(pattern, line), line
    # In debug mode the learners draw no bar; typing still does when asked.
    assert "Learning" not in out
    assert ("Computing feature stats..." in out) is progress_bar


@pytest.mark.parametrize("progress_bar, shown", [(True, True), (False, False)])
def test_progress_bars(frame, progress_bar, shown, capsys):
    RallowenLearner(frame, ["a", "c", "x"], ["a"], progress_bar).learn_constraints(True)
    out = capsys.readouterr().out
    for text in ("Computing feature stats...", "Learning single feature constraints...: 100%",
                 "Learning two feature constraints...: 100%", "4/4", "5/5"):
        assert (text in out) is shown, text


def test_debug_elapsed_time_reads_back(frame, capsys):
    RallowenLearner(frame, ["y"], [], False).learn_constraints(False, debug=True)
    values = [line.rsplit(",", 1)[1] for line in capsys.readouterr().out.splitlines()[1:]]
    assert len(values) == 2
    for text in values:
        number = float(text)
        assert math.isfinite(number) and number >= 0 and repr(number) == text


class Bare:
    """A column object holding only the attributes given."""

    def __init__(self, **attrs):
        self.__dict__.update(attrs)


def _helper_without_name():
    learner = SingleColCtrLearner(RallowenSet(), pd.DataFrame(), [], [], False)
    constraint = learner_mod.Ubrenta()
    learner._learn_constraints_helper(Bare(), constraint, learner_mod.tqdm(disable=True), False)
    assert constraint.constraint_learned is True


def _skipped_column_without_dtype():
    ctrset = RallowenSet()
    ctrset.columns["x"] = Bare(skip_learning=True)    # counted as 0 before its type is read
    SingleColCtrLearner(ctrset, pd.DataFrame(), [], [], False, debug=True).learn_constraints()


@pytest.mark.parametrize("call, error, out", [
    (_helper_without_name, None, ""),                                   # the name is read for debug only
    (_skipped_column_without_dtype, AttributeError, "Column,Constraint,Time(ms)\n"),
])
def test_column_attributes_are_read_when_needed(call, error, out, capsys):
    with pytest.raises(error) if error else contextlib.nullcontext():
        call()
    assert capsys.readouterr().out == out


# ---------------------------------------------------------------------------------------------
# Module surface

def test_classes_and_attribute_order(frame):
    assert RallowenLearner.__bases__ == (object,) and RallowenLearner.__doc__ is None
    for cls, doc in [(ColStatsComputer, "Class to compute column information from training data"),
                     (SingleColCtrLearner, "Class to learn single column constraints from training data"),
                     (TwoColCtrLearner, "Class to learn two column constraints from training data")]:
        assert cls.__bases__ == (RallowenLearner,) and cls.__doc__ == doc
    learner = RallowenLearner(frame, ["a"], ["a"], 0)
    assert list(vars(learner)) == ["training_data", "feature_columns", "categorical_columns", "progress_bar",
                                   "callback", "constraint_set"]
    assert learner.progress_bar is False and learner.callback is None
    stats = ColStatsComputer(learner.constraint_set, frame, ["a"], [], "yes")
    assert list(vars(stats)) == ["constraint_set", "training_data", "feature_columns", "categorical_columns",
                                 "progress_bar"]
    assert stats.progress_bar is True
    for cls in (SingleColCtrLearner, TwoColCtrLearner):
        obj = cls(ctrset=learner.constraint_set, training_data=frame, feature_columns=[], categorical_columns=[],
                  progress_bar=None, callback=print, debug=1)
        assert list(vars(obj)) == ["constraint_set", "training_data", "feature_columns", "categorical_columns",
                                   "progress_bar", "callback", "debug"]
        assert (obj.progress_bar, obj.debug, obj.callback) == (False, True, print)


def test_enable_two_col_learner_truth_test_fails_after_single_column_learning(frame):
    learner = RallowenLearner(frame, ["a"], ["a"], False)
    with pytest.raises(ValueError):
        learner.learn_constraints(pd.Series([True, False]))
    assert [c.name for c in learner.constraint_set.constraints.values()] == [ConstraintName.UBRENTA]
