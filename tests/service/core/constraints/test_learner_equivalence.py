"""The whole in-memory learning against its plain pandas formulation
(tests/reference/learner_pandas.py): the same constraint records, in the same order, over seeded
frames with categorical, discrete and continuous columns, nulls, flags, whole-number targets and
a shuffled index."""
import contextlib
import io
import json
from decimal import Decimal

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from reference.learner_pandas import learn_plain
from service.core.constraints.column import DataColumn
from service.core.constraints.constants import ColumnType
from service.core.constraints.entity import RallowenSet
import service.core.constraints.learner as learner_mod
from service.core.constraints.learner import ColStatsComputer, RallowenLearner, TwoColCtrLearner
from service.core.constraints.util import to_primitive


def mixed_frame(rows, seed):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({
        "c": rng.choice(np.array(["a", "b", "c", None], dtype=object), rows),
        "ci": pd.Series(rng.integers(0, 4, rows)).astype(float).where(rng.random(rows) > 0.1),
        "cat": pd.Categorical(rng.choice(["u", "v", "w"], rows)),
        "k": rng.integers(0, 5, rows),
        "kb": rng.random(rows) > 0.5,
        "x": pd.Series(rng.normal(0, 1, rows)).where(rng.random(rows) > 0.2),
        "xi": rng.integers(-1000, 1000, rows),
        "y": pd.Series(rng.exponential(2, rows)).where(rng.random(rows) > 0.05),
        "z": np.where(rng.random(rows) < 0.01, 1e6, rng.lognormal(0, 1, rows)),
        "n": np.full(rows, np.nan),
    })
    frame.index = rng.permutation(rows) * 3
    return frame, list(frame.columns), ["c", "ci", "cat", "kb"]


def records(ctrset):
    out = []
    for constraint in ctrset.constraints.values():
        record = dict(constraint.to_json())
        record.pop("id")
        out.append(record)
    return out


def normalised(value):
    return json.loads(json.dumps(value, default=to_primitive))


def as_text(value):
    """The JSON text of records: compared, the order of every mapping's keys counts."""
    return json.dumps(value, default=to_primitive)


@pytest.mark.parametrize("rows, seed", [(40, 0), (300, 1), (3000, 2), (20000, 3)])
def test_learning_gives_the_records_of_the_plain_formulation(rows, seed):
    frame, features, categorical = mixed_frame(rows, seed)
    with contextlib.redirect_stdout(io.StringIO()):
        ctrset = RallowenLearner(frame, features, categorical, False).learn_constraints(True)
    assert as_text(records(ctrset)) == as_text(learn_plain(frame, features, categorical))


def test_a_source_column_changed_between_pairs_is_coded_again():
    rng = np.random.default_rng(5)
    frame = pd.DataFrame({"c": rng.choice(np.array(["a", "b"], dtype=object), 3000),
                          "x": rng.normal(0, 1, 3000), "y": rng.normal(5, 2, 3000)})
    ctrset = RallowenSet()
    ColStatsComputer(ctrset, frame, ["c", "x", "y"], ["c"], False).compute_stats()
    calls = []

    def callback(*args):
        calls.append(args)
        if len(calls) == 1:          # after the first pair, in place
            frame.loc[:, "c"] = "a"

    TwoColCtrLearner(ctrset, frame, ["c", "x", "y"], ["c"], False, callback).learn_constraints()
    stored = [list(c.content.get("ranges", c.content.get("distribution", {})))
              for c in ctrset.constraints.values()]
    assert sorted(stored[0]) == ["a", "b"] and stored[1:] == [["a"], ["a"], ["a"]]


# Text columns as objects and in pandas' text dtypes (Arrow-stored ones are shared by their Arrow
# array; the others by their objects, or coded per pair).
TEXT_DTYPES = [object, pd.StringDtype("pyarrow", na_value=np.nan), pd.ArrowDtype(pa.large_string()),
               "string[python]"]
TEXT_IDS = ["object", "str", "large_string", "string"]


def boundary_frame(rows, seed, texts=object):
    """Sources whose values the shared coding must treat as each kind's own learning does: texts
    with NUL, mixed objects equal across types (1, 1.0, True), signed zeros, NaN and None,
    whole numbers beyond 2**53, equal texts that are distinct objects."""
    rng = np.random.default_rng(seed)
    pick = lambda pool: rng.choice(np.array(pool, dtype=object), rows)  # noqa: E731
    big = 2**53
    return pd.DataFrame({
        "nul": pd.Series(pick(["a", "a\x00", "a\x00b", "b", None]), dtype=texts),
        "mixed": pick([1, 1.0, True, 2, 2.5, None, float("nan")]),
        "zeros": rng.choice(np.array([0.0, -0.0, 1.5, np.nan]), rows),
        "wide": rng.choice(np.array([big, big + 1, -big - 1, 7], dtype=np.int64), rows),
        "copies": pd.Series(["".join(["x", str(v)]) for v in rng.integers(0, 4, rows)], dtype=texts),
        "x": rng.normal(0, 1, rows),
        "y": pd.Series(rng.exponential(3, rows)).where(rng.random(rows) > 0.1),
        "z": rng.integers(-50, 50, rows),
    })


@pytest.fixture
def kinds_learn_each_pair(monkeypatch):
    """The two-column kinds as subclasses: the learner then runs each kind's own learning per pair."""
    from service.core.constraints.wistrel import CategoricalPelquist
    from service.core.constraints.yardovan import CategoricalKestovin
    from service.core.constraints.zintaro import Zintaro

    def own():
        for kind in (CategoricalPelquist, CategoricalKestovin, Zintaro):
            monkeypatch.setattr(learner_mod, kind.__name__, type(kind.__name__, (kind,), {}))
    return own


def learned(frame, categorical, callback=None):
    features = list(frame.columns)
    with contextlib.redirect_stdout(io.StringIO()):
        ctrset = RallowenLearner(frame, features, categorical, False, callback).learn_constraints(True)
    return normalised(records(ctrset))


@pytest.mark.parametrize("rows, seed, texts", [(60, 0, object), (2000, 1, object), (30000, 2, object)] +
                         [(2000, 4, dtype) for dtype in TEXT_DTYPES[1:]],
                         ids=["60", "2000", "30000"] + TEXT_IDS[1:])
def test_shared_codes_give_what_each_kind_learns_on_its_own(rows, seed, texts, kinds_learn_each_pair):
    frame = boundary_frame(rows, seed, texts)
    categorical = ["nul", "mixed", "zeros", "copies"]
    shared = learned(frame, categorical)
    kinds_learn_each_pair()
    assert shared == learned(frame, categorical)
    assert rows < 1000 or any(r["name"] == "categorical_distribution" for r in shared)


# The column "a" changed between pairs: (its values, the text written into it, rows, its dtype,
# the dtype of the texts beside it). Texts in each text dtype and in a category column; numbers
# beside texts that the category rule pools with them ("1000" beside 1000): as objects, as objects
# each its own (more than a column's codes are shared for: dtype None), in a category column.
POOLED = [1000, 1001, "1000", 2.5]
CHANGED_COLUMNS = {
    **{name: (["p", "q", "r"], "q", 3000, dtype, dtype) for name, dtype in zip(TEXT_IDS, TEXT_DTYPES)},
    "text category": (["p", "q", "r"], "q", 3000, pd.CategoricalDtype(["p", "q", "r"]), object),
    "numbers beside texts": (POOLED, "2.5", 3000, object, object),
    "too many objects to share": (POOLED, "2.5", 80_000, None, object),
    "number category": (POOLED, "2.5", 3000, pd.CategoricalDtype(POOLED + ["2.5"]), object),
}


@pytest.mark.parametrize("change", [
    lambda f, text: f.iloc.__setitem__((slice(None, None, 2), 0), text),      # new objects, in place
    lambda f, text: f.iloc.__setitem__((slice(0, 500), 2), 3),                # numbers, in place
    lambda f, text: f.__setitem__("a", f["a"].to_numpy()[::-1].copy()),       # the column replaced
], ids=["texts in place", "numbers in place", "replaced"])
@pytest.mark.parametrize("column", list(CHANGED_COLUMNS))
def test_a_column_changed_between_pairs_is_coded_again(change, column, kinds_learn_each_pair):
    rng = np.random.default_rng(7)
    values, text, rows, dtype, texts = CHANGED_COLUMNS[column]

    def frame():
        a = rng.choice(np.array(values, dtype=object), rows, p=[0.45, 0.45, 0.05, 0.05] if len(values) == 4 else None)
        if dtype is None:
            a = np.array([int(str(v)) if type(v) is int else v for v in a], dtype=object)
        return pd.DataFrame({"a": pd.Series(a, dtype=dtype or object),
                             "b": pd.Series(rng.choice(np.array(["u", "v"], dtype=object), rows), dtype=texts),
                             "k": rng.integers(0, 4, rows), "x": rng.normal(0, 1, rows)})

    def learn(data):
        changed = []

        def callback(*args):
            # After the first pair: the pairs that follow take "a" again.
            if not changed and args and args[0].value == "categorical_numeric_range":
                changed.append(change(data, text))
        return learned(data, ["a", "b"], callback)

    data = frame()
    fresh = data.copy(deep=True)
    shared = learn(data)
    kinds_learn_each_pair()
    assert shared == learn(fresh)


@pytest.mark.parametrize("texts", TEXT_DTYPES[:2], ids=TEXT_IDS[:2])
def test_each_column_is_factorized_once_as_its_distinct_values(texts, monkeypatch):
    frame = boundary_frame(5000, 3, texts).drop(columns="copies")     # shared objects: few distinct words
    seen = []
    factorize = pd.Series.factorize

    def counted(self, *args, **kwargs):
        seen.append((len(self), isinstance(self.dtype, np.dtype)))
        return factorize(self, *args, **kwargs)

    monkeypatch.setattr(pd.Series, "factorize", counted)
    learned(frame, ["nul", "mixed", "zeros"])
    numpy_columns = [rows for rows, numpy in seen if numpy]
    assert numpy_columns and max(numpy_columns) < 100       # never a whole column: its few distinct values
    # Texts in Arrow (pandas 3 makes texts such a column): Arrow's dictionary encoding, once.
    assert [rows for rows, numpy in seen if not numpy] == ([] if frame["nul"].dtype == object else [5000])


@pytest.mark.parametrize("index", [
    None,
    pd.Index([f"r{i}" for i in range(900)], name="row"),
    pd.MultiIndex.from_arrays([np.arange(900) % 7, np.arange(900)]),
], ids=["range", "texts", "multi"])
def test_each_category_reaches_the_helpers_as_the_kinds_select_it(index, kinds_learn_each_pair, monkeypatch):
    """The values handed to the outside helpers: the same Series (values, labels, name, dtype,
    metadata), whole-number targets included."""
    import service.core.constraints.wistrel as wistrel_mod
    import service.core.constraints.yardovan as yardovan_mod

    rng = np.random.default_rng(11)
    frame = pd.DataFrame({"c": rng.choice(np.array(["a", "b", "c"], dtype=object), 900),
                          "x": pd.Series(rng.normal(0, 1, 900)).where(rng.random(900) > 0.1).to_numpy(),
                          "w": rng.integers(-10**6, 10**6, 900)}, index=index)
    frame.attrs["origin"] = "test"

    def recorder(module, name, seen):
        helper = getattr(module, name)

        def record(*args, **kwargs):
            values = args[0] if args else kwargs["data"]
            seen.append((values.to_numpy().tobytes(), str(values.dtype), list(values.index), values.name,
                         dict(values.attrs), values.flags.allows_duplicate_labels, type(values).__name__))
            return helper(*args, **kwargs)
        monkeypatch.setattr(module, name, record)

    def run():
        seen = []
        recorder(wistrel_mod, "get_numeric_ranges", seen)
        recorder(yardovan_mod, "remove_outliers", seen)
        out = learned(frame, ["c"])
        monkeypatch.undo()
        return out, seen

    shared, seen_shared = run()
    kinds_learn_each_pair()
    assert (shared, seen_shared) == run()
    assert len(seen_shared) == 12


@pytest.mark.parametrize("own", [False, True], ids=["shared codes", "kind's own coding"])
def test_rare_pairs_tell_texts_apart_as_python_does(own, kinds_learn_each_pair):
    """"a" and "a\\0" are two source values (pandas' factorize would merge them)."""
    sources = np.array(["a", "a\x00", "b", "c"], dtype=object)
    targets = np.array(["x", "y", "z", "w"], dtype=object)
    picks = np.random.default_rng(3).permutation(np.arange(4000) % 4)
    frame = pd.DataFrame({"s": sources[picks], "t": targets[picks]})
    if own:
        kinds_learn_each_pair()
    [record] = [r for r in learned(frame, ["s", "t"]) if r["columns"] == ["s", "t"]]
    assert record["content"]["rare_combinations"] == [
        {"source_value": s, "target_values": sorted(set(targets) - {t})} for s, t in sorted(zip(sources, targets))]


def road_frame(values, rows=200, seed=5):
    """A categorical column `c` cycling through `values` and a target `x` apart per value, so that
    each category's range shows which rows it was learned from."""
    rng = np.random.default_rng(seed)
    c = [values[i % len(values)] for i in range(rows)]
    return pd.DataFrame({"c": c, "x": rng.normal(0, 1, rows) + 10.0 * (np.arange(rows) % len(values))})


ROAD_FRAMES = {
    # Texts that differ after a NUL, in Python-stored text dtypes (pandas compares those by C string).
    "nul string[python]": lambda: road_frame(["x\x00", "x"]).astype({"c": "string[python]"}),
    "nul str python": lambda: road_frame(["x\x00", "x"]).astype({"c": pd.StringDtype("python", na_value=np.nan)}),
    # numpy.int64(3) == Decimal("3"), while Decimal("3") == numpy.int64(3) raises (false to pandas).
    "int64 before Decimal": lambda: road_frame([np.int64(3), Decimal("3"), "a", "a"]).astype({"c": object}),
    "Decimal before int64": lambda: road_frame([Decimal("3"), np.int64(3), "a", "a"]).astype({"c": object}),
    # Whole numbers beyond int64.
    "uint64": lambda: road_frame(np.array([2**64 - 1, 7], dtype=np.uint64)).astype({"c": np.uint64}),
    "uint64[pyarrow]": lambda: road_frame([2**64 - 1, 7]).astype({"c": "uint64[pyarrow]"}),
}


def decimal_keys_as_text(value):
    if isinstance(value, dict):
        return {repr(k) if isinstance(k, Decimal) else k: decimal_keys_as_text(v) for k, v in value.items()}
    return [decimal_keys_as_text(v) for v in value] if isinstance(value, list) else value


@pytest.mark.parametrize("own", [False, True], ids=["shared codes", "kind's own coding"])
@pytest.mark.parametrize("name", list(ROAD_FRAMES))
def test_both_roads_learn_what_the_plain_formulation_learns(name, own, kinds_learn_each_pair, monkeypatch):
    frame, features = ROAD_FRAMES[name](), ["c", "x"]
    if own:
        kinds_learn_each_pair()

    def learn():
        with contextlib.redirect_stdout(io.StringIO()):
            return normalised(decimal_keys_as_text(records(RallowenLearner(frame, features, ["c"], False).learn_constraints(True))))

    native = learn()
    monkeypatch.setenv("ZK_PLAIN_ROAD", "1")
    assert learn() == native
    with contextlib.redirect_stdout(io.StringIO()):
        assert native == normalised(decimal_keys_as_text(learn_plain(frame, features, ["c"])))


def tied_frame(values, dtype=object, seed=3):
    """A categorical column `s` holding each of `values` in 4 to 6 rows (many equal counts, rows
    shuffled), beside a continuous `t`."""
    rng = np.random.default_rng(seed)
    rows = [values[i] for i in rng.permutation(np.repeat(np.arange(len(values)), rng.integers(4, 7, len(values))))]
    return pd.DataFrame({"s": pd.Series(rows, dtype=dtype), "t": rng.normal(size=len(rows))})


def whole_categories(unused):
    """Whole numbers 0..23 as categories of a category column, `unused` more that no row holds."""
    frame = tied_frame(list(range(24)))
    frame["s"] = pd.Categorical(frame["s"].to_list(), categories=list(range(24 + unused)))
    return frame


TIED_FRAMES = {
    # Nothing pools (1 is no "t1"): the column's own value counts.
    "texts beside whole numbers": lambda: tied_frame([i if i % 2 else f"t{i}" for i in range(20)]),
    # Every third number also as its key text: one category, its rows pooled.
    "numbers pooled with texts": lambda: tied_frame([str(i // 2) if i % 6 == 1 else i // 2 for i in range(40)]),
    "flags, whole numbers and decimals": lambda: tied_frame([True, False] + [i + 0.5 for i in range(12)] +
                                                            list(range(2, 12))),
    "category of whole numbers": lambda: whole_categories(0),
    "category with unused categories": lambda: whole_categories(9),
}


@pytest.mark.parametrize("plain", ["", "1"], ids=["native", "plain"])
@pytest.mark.parametrize("own", [False, True], ids=["shared codes", "kind's own coding"])
@pytest.mark.parametrize("name", list(TIED_FRAMES))
def test_pooled_categories_come_in_the_order_of_the_value_counts(name, own, plain, kinds_learn_each_pair,
                                                                 monkeypatch):
    frame = TIED_FRAMES[name]()
    monkeypatch.setenv("ZK_PLAIN_ROAD", plain)
    if own:
        kinds_learn_each_pair()
    ours = learned(frame, ["s"])
    with contextlib.redirect_stdout(io.StringIO()):
        assert as_text(ours) == as_text(learn_plain(frame, ["s", "t"], ["s"]))
    [ranges] = [r["content"]["ranges"] for r in ours if r["name"] == "categorical_numeric_range"]
    assert len(ranges) > 16       # beyond the few that numpy's quicksort orders by insertion
    if name in ("texts beside whole numbers", "category of whole numbers"):
        source = DataColumn("s", ColumnType.CATEGORICAL)
        source.compute_stats(frame)
        assert list(ranges) == [str(v) for v in source.value_counts.index if str(v) in ranges]
