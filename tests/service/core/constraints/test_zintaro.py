import json
import re
from collections import OrderedDict
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest

import service.core.constraints.zintaro as zintaro_mod
from service.core.constraints.column import DataColumn
from service.core.constraints.constants import ColumnType, ConstraintKind, ConstraintName
from service.core.constraints.rallowen import Rallowen
from service.core.constraints.zintaro import Zintaro


def column(df, name):
    c = DataColumn(name, ColumnType.CATEGORICAL)
    c.compute_stats(df)
    return c


def learn(df, src="s", trgt="t"):
    z = Zintaro()
    z.learn_constraints(source_column=column(df, src), target_column=column(df, trgt), training_data=df)
    return z


def pair_frame(n, n_a, n_x, a_x, values=("a", "b", "x", "y")):
    """n rows: source a in n_a rows, target x in n_x rows, together in a_x rows; b and y elsewhere."""
    a, b, x, y = values
    rows = [(a, x)] * a_x + [(a, y)] * (n_a - a_x) + [(b, x)] * (n_x - a_x)
    rows += [(b, y)] * (n - len(rows))
    return pd.DataFrame(rows, columns=["s", "t"])


# --- the plain pandas formulation, as reference -------------------------------------------------

def reference_learn(df, src_counts, trgt_counts, src="s", trgt="t"):
    n = len(df)
    sc = src_counts.sort_index().to_dict()
    tc = trgt_counts.sort_index().to_dict()
    ss = {k: v / n for k, v in sc.items()}
    ts = {k: v / n for k, v in tc.items()}
    grid = {s: {t: int((ss[s] * ts[t] * 0.1) * n) for t in ts} for s in ss}
    pairs = pd.DataFrame({src: df[src].to_numpy(), trgt: df[trgt].to_numpy()})
    pairs = pairs[pairs[src].notna()]
    upper = int(0.02 * n)
    found = []
    for s, group in pairs.groupby(src):
        actual = group[trgt].value_counts().to_dict()
        rare = [t for t, e in grid[s].items() if 2 < e < upper and actual.get(t, 0) < e]
        if rare:
            found.append({"source_value": s, "target_values": sorted(rare)})
    return grid, sorted(found, key=lambda r: r["source_value"])


def reference_check(constraint, payload, result_df):
    src, trgt = constraint.src_col_name, constraint.trgt_col_name
    payload = payload[payload[[src, trgt]].notna().all(axis=1)]
    violated = False
    for r in constraint.rare_combinations:
        for t in r["target_values"]:
            ids = payload[(payload[src] == r["source_value"]) & (payload[trgt] == t)]["scoring_id"].copy()
            if len(ids):
                result_df.loc[result_df["scoring_id"].isin(ids), constraint.id] = 1
                violated = True
    return violated


def typed(values):
    """Values with their types, so that 1, 1.0 and True differ."""
    return json.dumps(values, default=str, sort_keys=False) + repr([type(v) for v in _flat(values)])


def _flat(obj):
    if isinstance(obj, dict):
        for v in obj.values():
            yield from _flat(v)
    elif isinstance(obj, list):
        for v in obj:
            yield from _flat(v)
    else:
        yield obj


# --- construction and records -------------------------------------------------------------------

def test_construction():
    z = Zintaro()
    assert isinstance(z, Rallowen)
    assert list(vars(z)) == ["name", "id", "kind", "columns", "content", "constraint_learned",
                             "src_col_name", "trgt_col_name", "rare_combinations"]
    assert (z.name, z.kind) == (ConstraintName.ZINTARO, ConstraintKind.TWO_COLUMN)
    assert (z.columns, z.content, z.constraint_learned, z.src_col_name, z.trgt_col_name) == ([], {}, False, None, None)
    assert type(z.rare_combinations) is OrderedDict and not z.rare_combinations
    assert zintaro_mod.CATEGORY_PROPORTION_THRESHOLD == 0.1


@pytest.mark.parametrize("values", [
    (1, 2, 10, 20),
    (1.5, 2.5, -0.5, 7.25),
    ("a", "b", "x", "y"),
    (False, True, False, True),
], ids=["int", "float", "text", "bool"])
def test_learn_json_round_trip_checks_the_same(values):
    df = pair_frame(1000, 440, 440, 10, values)
    a, b, x, y = values
    learned = learn(df)
    assert learned.content == {"source_column": "s", "target_column": "t",
                               "rare_combinations": [{"source_value": a, "target_values": [x]}]}
    record = learned.to_json()
    assert list(record) == ["name", "id", "kind", "columns", "content"]
    assert record["content"] is learned.content and record["columns"] is learned.columns
    restored = Zintaro()
    restored.from_json(json.loads(json.dumps(record)))
    assert typed(restored.to_json()) == typed(record)
    assert (restored.src_col_name, restored.trgt_col_name, restored.constraint_learned) == ("s", "t", True)
    assert restored.rare_combinations is restored.content["rare_combinations"]

    payload = pd.DataFrame({"scoring_id": ["p", "q", "r", "s", "u"], "s": [a, a, b, a, None],
                            "t": [x, y, x, x, x]})
    marks = []
    for z in (learned, restored):
        result = pd.DataFrame({"scoring_id": ["p", "q", "r", "s", "p", "u"]})
        info = z.check_violations(payload, result)
        marks.append((result[z.id].fillna(0).tolist(), info))
    assert marks[0] == marks[1]
    assert marks[0][0] == [1, 0, 0, 1, 1, 0]
    assert marks[0][1] == {learned.id: {"name": ConstraintName.ZINTARO.value, "code": "QVRDD9001E",
                                        "parameters": ["s", "t"], "columns": ["s", "t"],
                                        "message": "The values of the s and t features rarely occur together."}}


def test_not_learned_record_and_its_check():
    z = learn(pair_frame(1000, 450, 450, 0))
    assert (z.constraint_learned, z.content, z.rare_combinations) == (False, {}, [])
    record = z.to_json()
    assert record["columns"] == ["s", "t"] and record["content"] == {}
    # Read back, it would check nothing: refused, as the set never holds it.
    restored = Zintaro()
    with pytest.raises(TypeError, match=re.escape("categorical_categorical_distribution record: ['content']"
                                                  "['source_column'] is missing")):
        restored.from_json(json.loads(json.dumps(record)))
    assert restored.rare_combinations == OrderedDict()


def test_restored_combinations_without_targets_check_nothing():
    z = Zintaro()
    z.from_json({"name": "categorical_categorical_distribution", "id": "c", "kind": "two_column",
                 "columns": ["s", "t"], "content": {"source_column": "s", "target_column": "t",
                                                    "rare_combinations": [{"source_value": "a", "target_values": []}]}})
    result = pd.DataFrame({"scoring_id": [1]})
    assert z.check_violations(pd.DataFrame({"scoring_id": [1], "s": ["a"], "t": ["x"]}), result) == {}
    assert list(result) == ["scoring_id"]


# --- learning: thresholds, truncation and order -------------------------------------------------

@pytest.mark.parametrize("n, n_a, n_x, a_x, rare", [
    (199, 100, 70, 0, False),   # upper threshold 3: nothing lies strictly between 2 and 3
    (200, 100, 70, 0, True),    # upper threshold 4, E = 3
    (1000, 440, 440, 18, True),  # E = 19
    (1000, 440, 440, 19, False),
    (1000, 450, 450, 0, False),  # E = 20 is not below the upper threshold 20
    (350, 50, 210, 0, False),    # 2.9999999999999996 truncates to 2
])
def test_rare_boundaries(n, n_a, n_x, a_x, rare):
    z = learn(pair_frame(n, n_a, n_x, a_x))
    assert z.constraint_learned is rare
    expected = [{"source_value": "a", "target_values": ["x"]}] if rare else []
    assert z.rare_combinations == expected
    assert z.content == ({"source_column": "s", "target_column": "t", "rare_combinations": expected} if rare else {})
    assert z.columns == ["s", "t"]


@pytest.mark.parametrize("counts, total, expected", [
    ((440, 440), 1000, 19), ((450, 450), 1000, 20), ((50, 210), 350, 2), ((100, 70), 200, 3),
])
def test_expected_joint_count_order_of_operations(counts, total, expected):
    grid = Zintaro()._Zintaro__get_expected_joint_counts({"a": counts[0]}, {"x": counts[1]}, total)
    assert grid == {"a": {"x": expected}}


def test_private_operations_match_the_plain_formulation():
    rng = np.random.default_rng(5)
    src = {f"s{i}": int(c) for i, c in enumerate(rng.integers(1, 500, 40))}
    trgt = {i * 1.5: int(c) for i, c in enumerate(rng.integers(1, 500, 30))}
    z = Zintaro()
    support = z._Zintaro__get_support(category_counts=src, totals_rows="997")
    assert support == {k: v / 997 for k, v in src.items()}
    lift = z._Zintaro__get_lift(support, {1: 0.5})
    assert lift == {k: {1: v * 0.5} for k, v in support.items()}
    grid = z._Zintaro__get_expected_joint_counts(src, trgt, 997.9)
    ss = {k: v / 997 for k, v in src.items()}
    ts = {k: v / 997 for k, v in trgt.items()}
    assert grid == {s: {t: int(ss[s] * ts[t] * 0.1 * 997) for t in ts} for s in ss}
    assert [list(row) for row in grid.values()] == [list(trgt)] * len(src)


def test_content_order_and_shuffled_first_appearance():
    rows = []
    for s, own in (("c", "z"), ("a", "x"), ("b", "y")):
        rows += [(s, own)] * 321 + [(s, t) for t in "xyz" if t != own for _ in range(6)]
    df = pd.DataFrame(rows, columns=["s", "t"]).sample(frac=1, random_state=3)
    z = learn(df)
    assert z.content["rare_combinations"] == [
        {"source_value": "a", "target_values": ["y", "z"]},
        {"source_value": "b", "target_values": ["x", "z"]},
        {"source_value": "c", "target_values": ["x", "y"]},
    ]
    assert z.content["rare_combinations"] is not z.rare_combinations
    assert all(a is b for a, b in zip(z.content["rare_combinations"], z.rare_combinations))


def test_missing_values_count_toward_n_only():
    # 200 rows: 30 rows have a missing source or target, and the pair (a, x) never occurs.
    df = pair_frame(200, 100, 70, 0).astype(object)
    df.loc[170:184, "s"] = None
    df.loc[185:199, "t"] = np.nan
    z = learn(df)
    assert z.rare_combinations == [{"source_value": "a", "target_values": ["x"]}]


def test_repeated_index_labels_learn():
    df = pair_frame(1000, 440, 440, 10)
    df.index = np.arange(1000) % 7
    assert learn(df).rare_combinations == [{"source_value": "a", "target_values": ["x"]}]


# --- check --------------------------------------------------------------------------------------

@pytest.mark.parametrize("src_value, trgt_value, marked", [
    (1, 10, True), (1.0, 10.0, True), (True, 10, True), ("1", 10, False), (1, "10", False), (2, 10, False),
])
def test_check_compares_as_pandas(src_value, trgt_value, marked):
    z = learn(pair_frame(1000, 440, 440, 10, (1, 2, 10, 20)))
    payload = pd.DataFrame({"scoring_id": [7, 8], "s": pd.Series([src_value, 2], dtype=object),
                            "t": pd.Series([trgt_value, 20], dtype=object)})
    result = pd.DataFrame({"scoring_id": [7, 8]})
    info = z.check_violations(payload, result)
    assert bool(info) is marked
    assert (z.id in result) is marked
    if marked:
        assert result[z.id].iloc[0] == 1 and np.isnan(result[z.id].iloc[1])


# --- equivalence with the plain pandas formulation on random frames -----------------------------

def random_values(rng, kind, codes):
    if kind == "int":
        return codes * 3 - 40
    if kind == "float":
        return codes / 4.0
    if kind == "text":
        return np.array([f"v{c:03d}" for c in codes], dtype=object)
    if kind == "bool":
        return codes % 2 == 1
    raise AssertionError(kind)


def random_frame(seed, src_kind, trgt_kind, n, n_src, n_trgt, null_share=0.05):
    rng = np.random.default_rng(seed)
    weights = 1.0 / np.arange(1, n_src + 1) ** 1.1
    s = rng.choice(n_src, size=n, p=weights / weights.sum())
    # The target follows the source most of the time, so many pairs are rarer than expected.
    follow = rng.random(n) < 0.97
    t = np.where(follow, (s * 7) % n_trgt, rng.choice(n_trgt, size=n))
    src = pd.Series(random_values(rng, src_kind, s))
    trgt = pd.Series(random_values(rng, trgt_kind, t))
    if null_share:
        src = src.astype(object) if src_kind != "float" else src
        trgt = trgt.astype(object) if trgt_kind != "float" else trgt
        src[rng.random(n) < null_share] = None
        trgt[rng.random(n) < null_share] = None
    df = pd.DataFrame({"s": src.to_numpy(), "t": trgt.to_numpy()}, index=rng.integers(0, n // 3, n))
    return df


LEARN_CASES = [
    (0, "int", "text", 3000, 25, 30, 0.05),
    (1, "text", "float", 5000, 60, 40, 0.05),
    (2, "float", "int", 2500, 8, 200, 0.05),
    (3, "bool", "text", 1200, 2, 12, 0.05),
    (4, "text", "bool", 4000, 30, 2, 0.05),
    (5, "int", "int", 20000, 300, 300, 0.05),
    (6, "int", "float", 20000, 400, 250, 0),
    (7, "int", "bool", 4000, 30, 2, 0),
]


@pytest.mark.parametrize("seed, src_kind, trgt_kind, n, n_src, n_trgt, null_share", LEARN_CASES)
def test_learning_matches_plain_formulation(seed, src_kind, trgt_kind, n, n_src, n_trgt, null_share):
    df = random_frame(seed, src_kind, trgt_kind, n, n_src, n_trgt, null_share)
    cs, ct = column(df, "s"), column(df, "t")
    z = Zintaro()
    z.learn_constraints(cs, ct, df)
    grid, expected = reference_learn(df, cs.value_counts, ct.value_counts)
    assert expected, "the frame should hold rare pairs"
    assert typed(z.rare_combinations) == typed(expected)
    assert typed(z.content["rare_combinations"]) == typed(expected)
    small = {k: v for k, v in list(cs.value_counts.sort_index().to_dict().items())[:20]}
    assert z._Zintaro__get_expected_joint_counts(small, ct.value_counts.sort_index().to_dict(), n) == \
        {s: grid[s] for s in small}


def random_payload(rng, n, src_pool, trgt_pool, kind):
    s = rng.choice(len(src_pool), size=n)
    t = rng.choice(len(trgt_pool), size=n)
    src = pd.Series([src_pool[i] for i in s], dtype=object)
    trgt = pd.Series([trgt_pool[i] for i in t], dtype=object)
    src[rng.random(n) < 0.05] = None
    trgt[rng.random(n) < 0.05] = np.nan
    if kind in ("numeric", "float32"):
        src, trgt = src.astype(float), trgt.astype(kind == "numeric" and float or np.float32)
    elif kind == "category":
        trgt = trgt.astype(str).astype("category")
    elif kind == "both category":
        src, trgt = src.astype("category"), trgt.astype("category")
    elif kind == "string":
        src, trgt = src.astype("string"), trgt.astype("string")
    ids = rng.integers(0, n // 2, n)
    return pd.DataFrame({"scoring_id": ids, "s": src.to_numpy(), "t": trgt.to_numpy()},
                        index=rng.integers(0, 5, n))


@pytest.mark.parametrize("seed, kind", [
    (0, "object"), (1, "object"), (2, "numeric"), (3, "category"), (4, "float32"), (5, "both category"),
    (11, "string"),
])
def test_check_matches_plain_formulation(seed, kind):
    rng = np.random.default_rng(seed)
    z = Zintaro()
    numbers = [0, 0.1, 1, 2, 3, 4.5, 5]
    z.from_json({"name": "categorical_categorical_distribution", "id": "c", "kind": "two_column", "columns": ["s", "t"], "content": {
        "source_column": "s", "target_column": "t",
        "rare_combinations": [
            {"source_value": v, "target_values": [w for w in numbers + ["1", "b"] if rng.random() < 0.4]}
            for v in numbers + ["a", "1", True]]}})
    if kind in ("numeric", "float32"):
        src_pool, trgt_pool = numbers + [7.0], numbers + [8]
    else:
        src_pool = numbers + [1.0, True, False, "1", "a", "zz"]
        trgt_pool = numbers + [2.0, True, "1", "b", "zz"]
    payload = random_payload(rng, 3000, src_pool, trgt_pool, kind)
    result = pd.DataFrame({"scoring_id": np.arange(1600)}, index=np.arange(1600) % 9)
    expected_result = result.copy()
    info = z.check_violations(payload, result)
    violated = reference_check(z, payload, expected_result)
    assert violated and bool(info)
    pd.testing.assert_frame_equal(result, expected_result)


# --- failures -----------------------------------------------------------------------------------

@pytest.mark.parametrize("record, error", [
    (None, TypeError),
    ([], TypeError),
    (OrderedDict(id="x", kind="two_column", content={}), TypeError),
    ({"name": "categorical_categorical_distribution", "id": "x", "kind": "nope", "columns": ["s", "t"],
      "content": {"source_column": "s", "target_column": "t", "rare_combinations": []}}, ValueError),
    ({"id": "x", "kind": "two_column"}, TypeError),
    ({"id": "x", "kind": "two_column", "content": ["source_column"]}, TypeError),
])
def test_from_json_bad_records(record, error):
    z = Zintaro()
    before = dict(vars(z))
    with pytest.raises(error):
        z.from_json(record)
    assert vars(z) == before


def test_learn_failures():
    df = pair_frame(1000, 440, 440, 10)
    z = Zintaro()
    missing = DataColumn("nope", ColumnType.CATEGORICAL)
    with pytest.raises(KeyError):
        z.learn_constraints(missing, column(df, "t"), df)
    assert z.columns == ["nope", "t"] and z.src_col_name == "nope"

    # A source value that the column's counts lack fails its lookup after earlier groups were kept.
    partial = column(df, "s")
    partial.value_counts = partial.value_counts.drop("b")
    z = Zintaro()
    with pytest.raises(KeyError, match="'b'"):
        z.learn_constraints(partial, column(df, "t"), df)
    assert z.rare_combinations == [{"source_value": "a", "target_values": ["x"]}]
    assert not z.constraint_learned

    mixed = df.astype(object)
    mixed.loc[:5, "s"] = 3
    with pytest.raises(TypeError):
        learn(mixed)


def test_check_failures():
    z = learn(pair_frame(1000, 440, 440, 10))
    with pytest.raises(KeyError):
        z.check_violations(pd.DataFrame({"scoring_id": [1], "s": ["a"]}), pd.DataFrame({"scoring_id": [1]}))
    with pytest.raises(KeyError):
        z._check_violations(pd.DataFrame({"s": ["b"], "t": ["y"]}), pd.DataFrame({"scoring_id": [1]}))
    result = pd.DataFrame({"other": [1]})
    with pytest.raises(KeyError):
        z.check_violations(pd.DataFrame({"scoring_id": [1], "s": ["a"], "t": ["x"]}), result)
    assert list(result) == ["other"]


class WrongCodes(pd.Series):
    """A column whose factorize gives a code beyond its uniques (numeric columns are factorized by
    pandas; object columns are coded by key)."""

    def factorize(self, *args, **kwargs):
        return np.array([0, 7]), pd.Index([1])


class UnreadableCodes(pd.Series):
    """A column whose factorize gives codes that numpy cannot read: the reading's own error must
    reach the caller."""

    class Codes:
        def __array__(self, *args, **kwargs):
            raise LookupError("codes unreadable")

    def factorize(self, *args, **kwargs):
        return self.Codes(), pd.Index([1])


@pytest.mark.parametrize("columns, error", [
    # a frame-like payload whose source column is longer than its target column
    ({"s": pd.Series(["a", "a", "b"]), "t": pd.Series(["x"])}, ValueError),
    ({"s": WrongCodes([1, 1]), "t": pd.Series(["x", "x"])}, RuntimeError),
    ({"s": pd.Series(["a", "a"]), "t": WrongCodes([1, 1])}, RuntimeError),
    ({"s": UnreadableCodes([1, 1]), "t": pd.Series(["x", "x"])}, LookupError),
    ({"s": pd.Series(["a", "a"]), "t": UnreadableCodes([1, 1])}, LookupError),
])
def test_frame_like_payload_that_does_not_add_up_raises(columns, error):
    z = learn(pair_frame(1000, 440, 440, 10))
    payload = {"scoring_id": pd.Series([1, 2, 3]), **columns}
    with pytest.raises(error):
        z._check_violations(payload, pd.DataFrame({"scoring_id": [1, 2, 3]}))


@pytest.mark.parametrize("plain_road", ["", "1"], ids=["native", "plain"])
@pytest.mark.parametrize("dtype", [object, "string", "string[python]", pd.StringDtype("python", na_value=np.nan)])
@pytest.mark.parametrize("src, trgt, marked", [
    (["a", "a\x00b", "a"], ["x", "x", "x\x00"], [True, False, False]),
    (["a\x00b", "a", "a"], ["x", "x\x00", "x"], [False, False, True]),
])
def test_text_with_embedded_nul_equals_only_itself(monkeypatch, plain_road, dtype, src, trgt, marked):
    z = learn(pair_frame(1000, 440, 440, 10))
    monkeypatch.setenv("ZK_PLAIN_ROAD", plain_road)
    payload = pd.DataFrame({"scoring_id": [1, 2, 3], "s": pd.Series(src, dtype=dtype), "t": pd.Series(trgt, dtype=dtype)})
    result = pd.DataFrame({"scoring_id": [1, 2, 3]})
    z.check_violations(payload, result)
    assert result[z.id].notna().tolist() == marked


@pytest.mark.parametrize("values", [("a", "a\x00b", "x", "x\x00"), ("a\x00", "a", "x\x00y", "x")])
def test_learning_tells_texts_with_embedded_nul_apart_in_every_text_dtype(values):
    """A `string` column learns as the same texts in an object column do: "x" and "x\\0" are two
    values (pandas' factorize of a `string` column keys texts by their C string)."""
    frame = pair_frame(1000, 440, 440, 10, values)
    expected = learn(frame).rare_combinations
    assert expected == [{"source_value": values[0], "target_values": [values[2]]}]
    for s_dtype, t_dtype in [("string", object), (object, "string"), ("string", "string")]:
        typed = frame.astype({"s": s_dtype, "t": t_dtype})
        assert learn(typed).rare_combinations == expected, (s_dtype, t_dtype)


@pytest.mark.parametrize("name, args", [
    ("__get_support", (None, 10)),
    ("__get_support", ({"a": 1}, "ten")),
    ("__get_support", (OrderedDict(a=1), 10)),
    ("__get_lift", ({}, None)),
    ("__get_expected_joint_counts", ({}, [], 10)),
    ("__get_expected_joint_counts", ({}, {}, None)),
])
def test_private_operations_refuse_wrong_types(name, args):
    with pytest.raises(TypeError):
        getattr(Zintaro(), "_Zintaro" + name)(*args)


@pytest.mark.parametrize("malformed, error", [
    (5, TypeError),
    ({"source_value": "b", "target_values": 3}, TypeError),
])
def test_malformed_combination_refused_before_any_pair_is_taken(malformed, error):
    z = Zintaro()
    with pytest.raises(error, match=re.escape("['content']['rare_combinations'][1]")):
        z.from_json({"name": "categorical_categorical_distribution", "id": "c", "kind": "two_column",
                     "columns": ["s", "t"], "content": {
                         "source_column": "s", "target_column": "t",
                         "rare_combinations": [{"source_value": "a", "target_values": ["x"]}, malformed]}})
    assert z.content == {} and z.rare_combinations == OrderedDict()


@pytest.mark.parametrize("proportion, frame, expected", [
    (0.1, (1000, 440, 440, 10), [{"source_value": "a", "target_values": ["x"]}]),
    (0.05, (1000, 440, 440, 10), []),  # E = 9
    (1, (1000, 100, 100, 5), [{"source_value": "a", "target_values": ["x"]}]),  # E = 10
    (Decimal("0.1"), (1000, 440, 440, 10), TypeError),
    ("0.1", (1000, 440, 440, 10), TypeError),
])
def test_proportion_read_at_learning_with_python_arithmetic(monkeypatch, proportion, frame, expected):
    monkeypatch.setattr(zintaro_mod, "CATEGORY_PROPORTION_THRESHOLD", proportion)
    if isinstance(expected, type):
        with pytest.raises(expected):
            learn(pair_frame(*frame))
    else:
        assert learn(pair_frame(*frame)).rare_combinations == expected


BIG = 2**53


@pytest.mark.parametrize("src, source_value, marked", [
    # numpy compares whole numbers with a decimal through doubles: 2^53 + 1 equals 2^53.0 there.
    ([BIG + 1, BIG, 3], float(BIG), [True, True, False]),
    ([BIG + 1, BIG, 3], BIG + 1, [True, False, False]),
    # and a decimal column with a whole number through doubles too.
    ([float(BIG), 1.5, 3.0], BIG + 1, [True, False, False]),
    ([0.0, -0.0, 1.0], 0, [True, True, False]),
])
def test_numbers_equal_as_numpy_compares_them(src, source_value, marked):
    z = Zintaro()
    z.from_json({"name": "categorical_categorical_distribution", "id": "c", "kind": "two_column", "columns": ["s", "t"], "content": {
        "source_column": "s", "target_column": "t",
        "rare_combinations": [{"source_value": source_value, "target_values": ["x"]}]}})
    payload = pd.DataFrame({"scoring_id": [1, 2, 3], "s": src, "t": "x"})
    result = pd.DataFrame({"scoring_id": [1, 2, 3]})
    z.check_violations(payload, result)
    assert result[z.id].notna().tolist() == marked


BEYOND_INT64 = 2**64


@pytest.mark.parametrize("plain_road", ["", "1"], ids=["native", "plain"])
@pytest.mark.parametrize("pair, src, trgt, marked", [
    # A text column of every storage (pandas 3's default `str` is Arrow's) holds no such number.
    ({"source_value": BEYOND_INT64, "target_values": ["p"]}, pd.Series(["n", "s"], dtype=object), ["p", "q"], []),
    ({"source_value": BEYOND_INT64, "target_values": ["p"]}, pd.Series(["n", "s"]), ["p", "q"], []),
    ({"source_value": BEYOND_INT64, "target_values": ["p"]}, pd.Series(["n", "s"], dtype="string[pyarrow]"), ["p", "q"], []),
    ({"source_value": "n", "target_values": [BEYOND_INT64]}, pd.Series(["n", "s"], dtype="string[pyarrow]"),
     pd.Series(["p", "q"], dtype="string[pyarrow]"), []),
    ({"source_value": BEYOND_INT64, "target_values": ["p"]}, pd.Series([True, False], dtype="bool[pyarrow]"), ["p", "q"], []),
    ({"source_value": BEYOND_INT64, "target_values": ["p"]}, pd.Series([7, 1], dtype="int64[pyarrow]"), ["p", "q"], []),
    # An unsigned column holds 2**64 - 1.
    ({"source_value": BEYOND_INT64 - 1, "target_values": ["p"]}, pd.Series([BEYOND_INT64 - 1, 7], dtype="uint64[pyarrow]"),
     ["p", "p"], ["a"]),
    ({"source_value": BEYOND_INT64 - 1, "target_values": ["p"]}, pd.Series([BEYOND_INT64 - 1, 7], dtype="uint64"),
     ["p", "p"], ["a"]),
])
def test_whole_number_beyond_int64_matches_only_values_equal_to_it(monkeypatch, plain_road, pair, src, trgt, marked):
    monkeypatch.setenv("ZK_PLAIN_ROAD", plain_road)
    z = Zintaro()
    z.from_json({"name": "categorical_categorical_distribution", "id": "z1", "kind": "two_column", "columns": ["s", "t"],
                 "content": {"source_column": "s", "target_column": "t", "rare_combinations": [pair]}})
    payload = pd.DataFrame({"scoring_id": ["a", "b"], "s": src, "t": trgt})
    result = pd.DataFrame({"scoring_id": ["a", "b"]})
    z.check_violations(payload, result)
    assert (result.loc[result[z.id] == 1, "scoring_id"].tolist() if z.id in result else []) == marked
