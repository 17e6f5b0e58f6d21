import numpy as np
import pandas as pd
import pytest

from reference.runtime_bias_pandas import plain_bin_shares
from service.core.constraints.util import count_order
from service.runtime.indirect_bias.utils import fenwold as fenwold_module
from service.runtime.indirect_bias.utils.fenwold import Fenwold


def test_module_binds_morvik():
    from service.runtime.indirect_bias.utils.morvik import Morvik
    assert fenwold_module.Morvik is Morvik


@pytest.fixture
def frame():
    return pd.DataFrame({
        "sex": ["m"] * 6 + ["f"] * 4,
        "age": [18, 20, 25, 30, 35, 40, 22, 24, 50, 60],
        "score": [1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 1.0, 2.0, 3.0, 4.0],
        "city": ["a", "a", "b", None, "c", "a", "b", "b", "b", "a"],
        "flag": [True, False, True, True, False, True, True, True, False, False],
    })


def test_categorical_groups(frame):
    maj, mino = Fenwold.get_indirect_majority_minority_for_categorical_attr(
        frame, "sex", ["city", "age"], ["m"], ["f", "x", "f"])
    assert [g["feature_value"] for g in mino] == ["f", "x", "f"]
    city = maj[0]["correlations"][0]
    assert city == {"feature": "city", "values": [{"feature_value": "a", "relative_weight": 0.5},
                                                   {"feature_value": "b", "relative_weight": 0.1667},
                                                   {"feature_value": "c", "relative_weight": 0.1667}]}
    assert mino[1]["correlations"] == [{"feature": "city", "values": []}, {"feature": "age", "values": []}]
    assert mino[0]["correlations"][1]["values"] == Fenwold.get_bins_mapping(frame[frame.sex == "f"], "age")


def test_numerical_groups_include_both_ends(frame):
    maj, _ = Fenwold.get_indirect_majority_minority_for_numerical_attr(frame, "age", ["flag"], [[18, 30]], [])
    assert maj[0]["feature_value"] == [18, 30]
    assert maj[0]["correlations"][0]["values"] == [{"feature_value": True, "relative_weight": 0.8333},
                                                   {"feature_value": False, "relative_weight": 0.1667}]


@pytest.mark.parametrize("call, error", [
    (lambda f: Fenwold.get_indirect_majority_minority_for_categorical_attr(f, "nope", ["age"], ["m"], []), KeyError),
    (lambda f: Fenwold.get_indirect_majority_minority_for_categorical_attr(f, "sex", "age", ["m"], []), TypeError),
    (lambda f: Fenwold.get_indirect_majority_minority_for_categorical_attr(f, "sex", ["age"], None, []), TypeError),
    (lambda f: Fenwold.get_indirect_majority_minority_for_numerical_attr(f, "age", ["city"], [5], []), TypeError),
    (lambda f: Fenwold.get_formatted_correlation_values(None), AttributeError),
    (lambda f: Fenwold.get_bins_mapping(f, "age", bins=[["a", "b"]]), TypeError),
    (lambda f: Fenwold.get_bins_mapping(f.iloc[:0], "age", bins=[[1, 2]], bins_count=0), ZeroDivisionError),
])
def test_misuse_raises(frame, call, error):
    with pytest.raises(error):
        call(frame)


def outcome(call):
    try:
        call()
    except Exception as error:  # noqa: BLE001 - the outcome compared is the error itself
        return type(error), str(error)
    return None


@pytest.mark.parametrize("protected, group", [
    ("sex", [2.5]), ("sex", [2.5, 3]), ("sex", ["m"]), ("sex", ["f", "m"]), ("sex", []),
    ("age", [20]), ("age", []), ("age", ["a", 30]), ("age", [18, 30]), ("age", (18, "x")),
])
def test_numerical_group_reads_its_ends_as_plain_python(frame, protected, group):
    # A group's rows as plain Python selects them: its upper end is read after the lower comparison.
    plain = outcome(lambda: frame.loc[(frame[protected] >= group[0]) & (frame[protected] <= group[1])])
    got = outcome(lambda: Fenwold.get_indirect_majority_minority_for_numerical_attr(
        frame, protected, ["flag"], [group], []))
    assert got == plain


@pytest.mark.parametrize("dtype", [object, "string[pyarrow]"])
def test_value_shares_top_ten_and_missing_in_divisor(dtype):
    values = [f"v{i:02d}" for i in range(12)]
    df = pd.DataFrame({"c": pd.Series(values * 2 + ["v11"] * 3, dtype=dtype)})
    got = Fenwold.get_mapping_for_co_related_attributes(df, ["c"])[0]["values"]
    # Ties keep the order that pandas 2's value counts give the column's dtype, on every stack
    # (pandas 3 orders them otherwise): the host's column statistics order them alike.
    counts = df["c"].value_counts(sort=False)
    ordered = list(counts.index[count_order(counts, df["c"].dtype)])
    assert [v["feature_value"] for v in got] == ordered[:10]
    if pd.__version__.startswith("2."):
        assert ordered == list(df["c"].value_counts().index)
    assert got[0]["feature_value"] == "v11" and len(got) == 10
    df = pd.DataFrame({"c": ["t"] * 7 + [None] * 3})
    assert Fenwold.get_mapping_for_co_related_attributes(df, ["c"])[0]["values"] == [
        {"feature_value": "t", "relative_weight": 0.7}]
    tiny = pd.DataFrame({"c": ["a"] + ["b"] * 20000})
    assert [v["feature_value"] for v in Fenwold.get_mapping_for_co_related_attributes(tiny, ["c"])[0]["values"]] == ["b"]


@pytest.mark.parametrize("rows, expected_empty", [(3, True), (4, False)])
def test_bins_need_four_rows(rows, expected_empty):
    df = pd.DataFrame({"n": np.arange(rows, dtype="int64")})
    got = Fenwold.get_mapping_for_co_related_attributes(df, ["n"], {"n": [[0, 10]]})[0]["values"]
    assert (got == []) is expected_empty


@pytest.mark.parametrize("column, bins, expected", [
    ([1, 3, 4, 5, 6], [[2.7, 5.2]], [{"feature_value": [2, 5], "relative_weight": 0.6}]),
    ([1.5, 2.0, 5.0, 5.6, 9.0], [[1.234, 5.678]], [{"feature_value": [1.23, 5.68], "relative_weight": 0.8}]),
    ([1, 5, 5, 9], [[1, 5], [5, 9]], [{"feature_value": [1, 5], "relative_weight": 0.75},
                                      {"feature_value": [5, 9], "relative_weight": 0.75}]),
    ([1, 2, 3, 4], [[10, 20], [4, 1]], []),
])
def test_bin_shares(column, bins, expected):
    df = pd.DataFrame({"n": column})
    assert Fenwold.get_bins_mapping(df, "n", bins=bins) == expected


def test_bins_map_used_else_outside_binning(frame, monkeypatch):
    calls = []

    def fake(df, attribute):
        calls.append(attribute)
        return [[0, 100]]

    monkeypatch.setattr(fenwold_module.general_utils, "get_numerical_bins", fake)
    got = Fenwold.get_mapping_for_co_related_attributes(frame, ["age", "score"], {"age": [[18, 30]]})
    assert calls == ["score"]
    assert got[0]["values"] == [{"feature_value": [18, 30], "relative_weight": 0.6}]


def test_natural_breaks_bins_lose_no_values(monkeypatch):
    df = pd.DataFrame({"w": [1, 2, 3, 10, 11, 12], "d": [0.5, 0.7, 1.0, 5.0, 5.2, 9.0], "t": list("abcdef")})
    monkeypatch.setattr(fenwold_module.jenkspy, "jenks_breaks", lambda col, n_classes: (
        [col.min(), col.iloc[2], col.max()]))
    got = Fenwold.get_numerical_bins(df, ["w", "d", "t"], bins_count=2)
    assert got == {"w": [[1, 3], [4, 12]], "d": [[0.5, 1.0], [1.0, 9.0]]}
    for attribute, bins in got.items():
        assert sum(v["relative_weight"] for v in Fenwold.get_bins_mapping(df, attribute, bins=bins)) >= 1
    assert Fenwold.get_numerical_bins(df, []) == {}


def test_bin_bounds_compared_lower_first():
    # The lower comparison fails with numpy's own error, the upper one with the interpreter's.
    df = pd.DataFrame({"c": ["a", 3, "b", 4], "g": [1, 1, 1, 1]})
    low, high = np.int64(3), 5.0
    with pytest.raises(Exception) as plain:
        (df["c"] >= low) & (df["c"] <= high)
    with pytest.raises(Exception) as native:
        Fenwold.get_bins_mapping(df, "c", bins=[[low, high]])
    assert type(native.value) is type(plain.value) and type(plain.value) is not TypeError
    with pytest.raises(type(plain.value)):
        Fenwold.get_indirect_majority_minority_for_numerical_attr(df, "c", ["g"], [[low, high]], [])


HUGE = [1e300, -1e300, 5e299, 2e299, 0.0, 3e299, 1.0, -7e299, 9e299, 4e299, 6e299, 1.5, -2.5]


def test_natural_breaks_of_huge_decimals_are_those_of_the_scaled_down_values():
    import jenkspy
    df = pd.DataFrame({"d": HUGE, "w": [int(v // 1e290) for v in HUGE]})
    breaks = [np.ldexp(b, 600) for b in jenkspy.jenks_breaks(np.ldexp(df["d"], -600), n_classes=4)]
    got = Fenwold.get_numerical_bins(df, ["d", "w"], bins_count=4)
    assert got["d"] == [[breaks[i], breaks[i + 1]] for i in range(4)]
    assert got["d"][0][0] == -1e300 and got["d"][-1][1] == 1e300
    assert got["w"] == Fenwold.get_numerical_bins(df[["w"]], ["w"], bins_count=4)["w"]
    with pytest.raises(ValueError, match="too wide a range"):
        Fenwold.get_numerical_bins(pd.DataFrame({"d": [1e300, 3e-300, 2.0]}), ["d"], bins_count=2)
    with pytest.raises(ValueError, match="finite"):
        Fenwold.get_numerical_bins(pd.DataFrame({"d": HUGE + [np.nan]}), ["d"], bins_count=2)


def test_bins_mapping_of_huge_decimals_from_the_outside_binning():
    shares = Fenwold.get_bins_mapping(pd.DataFrame({"d": HUGE}), "d")
    assert shares and sum(e["relative_weight"] for e in shares) >= 1


def test_subclass_sister_override(frame):
    class Fixed(Fenwold):
        @classmethod
        def get_mapping_for_co_related_attributes(cls, dataset, co_related_attributes, numerical_bins_map=None):
            return ["mine"]

    maj, _ = Fixed.get_indirect_majority_minority_for_categorical_attr(frame, "sex", ["age"], ["m"], [])
    assert maj == [{"feature_value": "m", "correlations": ["mine"]}]


def seeded(seed, n=5000):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({
        "whole": rng.integers(0, 1000, n),
        "wide": rng.integers(-10**12, 10**12, n),
        "huge": rng.integers(-2**62, 2**62, n),
        "dec": np.where(rng.random(n) < 0.05, np.nan, rng.normal(0, 100, n)),
    })


BINS = {
    "whole": [[0, 99], [100, 250.5], [250, 250], [300.2, 299.9], [np.nan, 10], [-5, 2000], [999, 999],
              [np.float64(10), np.int64(20)], [True, 5]],
    "wide": [[-10**12, 0], [1, 10**12], [5.5e11, 6e11]],
    "huge": [[-2**62, 0], [0, 2**62], [2**61 + 1, 2**61 + 3]],
    "dec": [[-50.0, 0.0], [0.0, 50.0], [-np.inf, np.inf], [10, 10], [1e300, -1e300]],
}


@pytest.mark.parametrize("seed", [0, 1, 2, 3])
@pytest.mark.parametrize("attribute", list(BINS))
def test_bin_shares_equal_plain_formulation(seed, attribute):
    df = seeded(seed)
    assert repr(Fenwold.get_bins_mapping(df, attribute, bins=BINS[attribute])) == repr(
        plain_bin_shares(df, attribute, BINS[attribute]))


BIG = 2**53


@pytest.mark.parametrize("column, bins", [
    # Whole-number bounds compare with whole numbers: 2^53 + 1 is not 2^53.
    ([BIG, BIG, BIG + 1, 5], [[BIG + 1, BIG + 1], [-(BIG + 1), BIG], [BIG, BIG + 2]]),
    ([-BIG, -BIG - 1, -BIG - 1, 0], [[-(BIG + 1), -(BIG + 1)], [-BIG, 0]]),
    # Values beyond 2^53 against decimal bounds compare through doubles, as numpy does.
    ([BIG + 1, BIG, 3, 4], [[float(BIG), float(BIG)], [2.5, 3.5]]),
    # Mixed: whole and decimal bounds over values beyond 2^53.
    ([BIG + 1, BIG, 3, 4], [[3, float(BIG)], [BIG + 1, 2**62]]),
    ([np.iinfo(np.int64).min, np.iinfo(np.int64).max, 0, 1], [[0, np.iinfo(np.int64).max], [-1, 1]]),
    ([0.0, -0.0, 1.0, np.nan], [[0, 0], [-0.0, 1], [BIG + 1, BIG + 1]]),
])
def test_bin_shares_at_the_limits_of_doubles(column, bins):
    df = pd.DataFrame({"n": column})
    assert repr(Fenwold.get_bins_mapping(df, "n", bins=bins)) == repr(plain_bin_shares(df, "n", bins))


def test_bin_shares_bad_first_bin_fails_as_the_plain_formulation():
    # The first bin fails on its comparison before the second (too short) is read.
    df = pd.DataFrame({"n": [1, 2, 3, 4]})
    with pytest.raises(TypeError):
        Fenwold.get_bins_mapping(df, "n", bins=[["a", 5], [1]])
    with pytest.raises(IndexError):
        Fenwold.get_bins_mapping(df, "n", bins=[[1, 5], [1]])

