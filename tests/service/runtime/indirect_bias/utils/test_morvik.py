import copy
import math
import re
from collections import OrderedDict

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from reference.runtime_bias_pandas import plain_attribute_distribution
from service.runtime.indirect_bias.utils.morvik import Morvik

CORR = [{"feature": "age", "correlation_value": 0.6}, {"feature": "city", "correlation_value": 0.4}]


def group_entry(value, features=("age", "city")):
    return {"feature_value": value, "correlations": [{"feature": f, "values": []} for f in features]}


def entry(name, **extra):
    e = {"feature": name, "majority": ["m"], "minority": ["f"]}
    e.update(extra)
    return e


def valid_entry(name):
    return entry(name, correlated_attributes=CORR, correlated_majority=[group_entry("m")],
                 correlated_minority=[group_entry("f")])


def subscription(*fields):
    return {"entity": {"asset_properties": {"output_data_schema": {"fields": list(fields)}}}}


def meta(name):
    return {"name": name, "metadata": {"modeling_role": "meta-field"}}


# --- process_indirect_bias ---------------------------------------------------------------------

@pytest.mark.parametrize("flag", [True, "true", "TRUE", "tRuE"])
def test_process_flag_forces_recomputation_and_writes_nothing(flag):
    cfg = {"parameters": {"process_indirect_bias": flag, "features": [entry("sex")]}}
    before = copy.deepcopy(cfg)
    assert Morvik.process_indirect_bias(cfg, subscription(meta("sex"))) is True
    assert cfg == before


@pytest.mark.parametrize("flag", ["yes", False, None])
def test_process_other_flags_let_protected_attributes_decide(flag):
    cfg = {"parameters": {"process_indirect_bias": flag, "features": [valid_entry("sex")]}}
    assert Morvik.process_indirect_bias(cfg, subscription(meta("sex"))) is False
    assert cfg["parameters"]["protected_attributes"] == ["sex"]


def test_process_without_protected_attributes_keeps_older_list():
    cfg = {"parameters": {"features": [entry("sex")], "protected_attributes": ["old"]}}
    assert Morvik.process_indirect_bias(cfg, subscription({"name": "sex"})) is False
    assert cfg["parameters"]["protected_attributes"] == ["old"]


def test_process_stops_at_first_attribute_without_information():
    cfg = {"parameters": {"features": [entry("sex"), valid_entry("race")]}}
    assert Morvik.process_indirect_bias(cfg, subscription(meta("sex"), meta("race"))) is True
    assert cfg["parameters"]["protected_attributes"] == ["sex", "race"]
    assert cfg["parameters"]["features"][0]["is_protected_attribute"] is True
    assert "is_protected_attribute" not in cfg["parameters"]["features"][1]


def test_process_every_attribute_valid_marks_all():
    cfg = {"parameters": {"features": [valid_entry("sex"), entry("race", correlated_attributes=[])]}}
    assert Morvik.process_indirect_bias(cfg, subscription(meta("sex"), meta("race"))) is False
    assert all(e["is_protected_attribute"] is True for e in cfg["parameters"]["features"])


def test_protected_attributes_first_field_of_a_name_decides():
    cfg = {"features": [entry("sex"), entry("age"), entry("sex")]}
    sub = subscription({"name": "age"}, meta("age"), meta("sex"))
    assert Morvik.get_protected_attributes(cfg, sub) == ["sex", "sex"]


# --- validators ----------------------------------------------------------------------------------

@pytest.mark.parametrize("value, expected", [
    (None, False),
    ([], True),
    (CORR, True),
    ([{"feature": "a", "correlation_value": None}], False),
    ([{"feature": "a"}], False),
    ([OrderedDict(feature="a", correlation_value=0.5)], False),
])
def test_validate_correlated_attributes(value, expected):
    assert Morvik.validate_correlated_attributes(value) is expected


@pytest.mark.parametrize("stored, groups, expected", [
    (None, ["m"], False),
    ([group_entry("m")], ["m", "f"], False),
    ([group_entry("m")], ["m"], True),
    ([group_entry("m", ("age", "zip"))], ["m"], False),
    ([group_entry("m", ("age",))], ["m"], False),
    ([group_entry("x")], ["m"], False),
    ([group_entry([18, 30])], [[18.0, 30]], True),
])
def test_validate_maj_min_mapping(stored, groups, expected):
    assert Morvik.validate_maj_min_mapping(stored, groups, CORR) is expected


def test_validate_mapping_without_groups_never_reads_the_correlated_attributes():
    assert Morvik.validate_maj_min_mapping([], [], None) is True
    with pytest.raises(TypeError):
        Morvik.validate_maj_min_mapping([group_entry("m")], ["m"], None)


def test_validate_mapping_with_missing_group_list_is_a_type_error():
    with pytest.raises(TypeError):
        Morvik.validate_maj_min_mapping([group_entry("m")], None, CORR)


# --- configuration changes -------------------------------------------------------------------

def test_config_modified_carries_stored_information_over():
    old = {"protected_attributes": ["sex", "race"], "features": [valid_entry("sex"), valid_entry("race")]}
    new = {"features": [entry("race"), entry("sex")]}
    assert Morvik.is_protected_attr_config_modified(old, new, ["race", "sex"]) is False
    assert new["features"][1]["correlated_attributes"] is old["features"][0]["correlated_attributes"]


@pytest.mark.parametrize("protected", [None, []])
def test_config_modified_without_protected_attributes_drops_the_list(protected):
    old = {"protected_attributes": ["sex"], "features": []}
    assert Morvik.is_protected_attr_config_modified(old, {}, protected) is False
    assert "protected_attributes" not in old


@pytest.mark.parametrize("old_attrs, new_attrs, new_majority", [
    (None, ["sex"], ["m"]),
    (["sex"], ["sex", "sex"], ["m"]),
    (["sex"], ["race"], ["m"]),
    (["sex"], ["sex"], ["m", "x"]),
])
def test_config_modified_true(old_attrs, new_attrs, new_majority):
    old = {"features": [valid_entry("sex"), valid_entry("race")]}
    if old_attrs is not None:
        old["protected_attributes"] = old_attrs
    new = {"features": [dict(entry("sex"), majority=new_majority), entry("race")]}
    assert Morvik.is_protected_attr_config_modified(old, new, new_attrs) is True


def test_config_modified_missing_entry_is_a_type_error():
    old = {"protected_attributes": ["sex"], "features": [valid_entry("sex")]}
    with pytest.raises(TypeError):
        Morvik.is_protected_attr_config_modified(old, {"features": []}, ["sex"])


# --- perturbation -----------------------------------------------------------------------------

@pytest.mark.parametrize("protected, feature, expected", [
    (["sex"], entry("sex"), True),
    (["sex"], entry("sex", correlated_attributes=CORR), False),
    ([], entry("sex"), False),
])
def test_skip_perturbation(protected, feature, expected):
    cfg = {"parameters": {"protected_attributes": protected, "features": [feature]}}
    assert Morvik.skip_perturbation(cfg, "sex") is expected


def test_co_related_attributes_exist_looks_entry_up_for_empty_details():
    cfg = {"parameters": {"features": [entry("sex", correlated_attributes=CORR)]}}
    assert Morvik.co_related_attributes_exist(cfg, "sex", feature_details={}) is True
    assert Morvik.co_related_attributes_exist(cfg, "race") is False


def test_subclass_override_is_used_by_sister_operations():
    class Always(Morvik):
        @classmethod
        def does_correlation_information_exist(cls, attribute_details):
            return True

    cfg = {"parameters": {"features": [entry("sex")]}}
    assert Always.process_indirect_bias(cfg, subscription(meta("sex"))) is False


# --- range texts ------------------------------------------------------------------------------

@pytest.mark.parametrize("text, expected", [
    ("1-5", [1, 5]),
    ("1.0-2.5", [1, 2.5]),
    (" 3 - 7 ", [3, 7]),
    ("1-2-3", [1, 2]),
    ("10.0-20", [10, 20]),
    ("0.5-2.25", [0.5, 2.25]),
    ("-5-10", [-5, 10]),
    ("-5--1", [-5, -1]),
    ("1e-3-2E+1", [0.001, 20]),
    ("-2.5e-1--1e2", [-0.25, -100]),
])
def test_numerical_range_reads_back(text, expected):
    got = Morvik.get_numerical_range(text)
    assert got == expected and [type(v) for v in got] == [type(v) for v in expected]


@pytest.mark.parametrize("text, error", [("5", IndexError), ("a-b", ValueError), ("-5", IndexError), ("1-", ValueError),
                                         ("1-\udc80", ValueError), ("\udc80-5", ValueError), ("1\x00-5", ValueError)])
def test_numerical_range_errors(text, error):
    with pytest.raises(error):
        Morvik.get_numerical_range(text)


def plain_numerical_range(range_str):
    """The range text read as plain Python: split at the hyphen that ends the first number (not
    its sign, nor an exponent's sign), the low end converted before the high end is looked for."""
    def split(text):
        match = re.match(r"((?>\s*-?(?:[^-]|(?<=[\d.][eE])-)*))-(.*)", text, re.S)
        return (match[1], match[2]) if match else (text, None)

    def number(piece):
        value = float(piece.strip())
        return int(value) if value.is_integer() else value

    low, rest = split(str(range_str))
    pieces = [number(low)]
    if rest is None:
        return pieces[1]
    return [pieces[0], number(split(rest)[0])]


def outcome(call):
    try:
        value = call()
    except Exception as error:  # noqa: BLE001 - the outcome compared is the error itself
        return type(error), str(error)
    return repr(value), [type(v) for v in value]


@pytest.mark.parametrize("text", [
    "abc", "x", "True-0.5", "", "-", "5", "-5", "1e-5", "a-b", "1-", "-5-10", "1e-3-2E+1", "1-2-3",
    "inf-nan", " 3 - 7 ", "e-5", ".e-1", "1.e-1-2", "\u0661e-1-5", "1_0-2", "\udc80-5",
])
def test_numerical_range_equals_plain_reading(text):
    assert outcome(lambda: Morvik.get_numerical_range(text)) == outcome(lambda: plain_numerical_range(text))


@pytest.mark.parametrize("rng", [[1, 5], [1.0, 2.5], [-5, -1], [0.25, 1e-05]])
def test_formatted_range_round_trip(rng):
    text = Morvik.get_formatted_range(rng)
    assert text == f"{rng[0]}-{rng[1]}"
    assert Morvik.get_numerical_range(text) == rng


def test_numeric_value():
    assert Morvik.get_numeric_value("3.0") == 3 and type(Morvik.get_numeric_value("3.0")) is int
    assert Morvik.get_numeric_value(" 2.5 ") == 2.5
    assert math.isinf(Morvik.get_numeric_value("inf")) and math.isnan(Morvik.get_numeric_value("nan"))


# --- correlated attribute distribution --------------------------------------------------------

INPUTS = {"class_label": "y", "favourable_class": [1], "unfavourable_class": [0]}


def dist_config(group, correlations, key="correlated_minority"):
    return {"parameters": {"features": [{"feature": "g", key: [{"feature_value": group,
                                                                  "correlations": correlations}]}]}}


def test_distribution_entries_and_percentages():
    # 100 rows in the group; value "a" on 29 of them (28.999999999999996 percent).
    df = pd.DataFrame({"g": ["x"] * 100, "c": ["a"] * 29 + ["b"] * 71, "y": [1] * 20 + [0] * 9 + [1] * 71})
    cfg = dist_config("x", [{"feature": "c", "values": [{"feature_value": "a"}, {"feature_value": "z"}]}])
    got = Morvik.compute_correlated_attr_distribution(df, cfg, INPUTS, "g", "x")
    assert got == {"c": [
        {"correlated_feature_value": "a", "count": 20, "label": 1, "total_rows_percent": 28.999999999999996,
         "is_favourable": True},
        {"correlated_feature_value": "a", "count": 9, "label": 0, "total_rows_percent": 28.999999999999996,
         "is_favourable": False}]}
    assert list(got["c"][0]) == ["correlated_feature_value", "count", "label", "total_rows_percent", "is_favourable"]


@pytest.mark.parametrize("n_value, n_group, percent", [(7, 8, 88.0), (1, 3, 33.0)])
def test_distribution_percent_rounds_share_first(n_value, n_group, percent):
    df = pd.DataFrame({"g": ["x"] * n_group, "c": ["a"] * n_value + ["b"] * (n_group - n_value), "y": 1})
    cfg = dist_config("x", [{"feature": "c", "values": [{"feature_value": "a"}]}])
    got = Morvik.compute_correlated_attr_distribution(df, cfg, INPUTS, "g", "x")
    assert got["c"][0]["total_rows_percent"] == percent


@pytest.mark.parametrize("column, group, stored, selected", [
    ([True, False, True], "False", False, 1),
    ([True, False, True], "True", True, 2),
    ([True, False, True], True, True, 2),
    ([18, 25, 26], "[18, 25]", [18, 25], 2),
    (["1", "2", "1"], 1, "1", 2),
])
def test_distribution_group_in_column_terms(column, group, stored, selected):
    df = pd.DataFrame({"g": column, "y": 1})
    cfg = dist_config(stored, [{"feature": "y", "values": [{"feature_value": 1}]}])
    got = Morvik.compute_correlated_attr_distribution(df, cfg, INPUTS, "g", group)
    assert got["y"][0]["count"] == selected


def test_distribution_without_rows_or_entry_is_empty():
    df = pd.DataFrame({"g": ["x"], "y": [1]})
    assert Morvik.compute_correlated_attr_distribution(df, {}, INPUTS, "g", "nobody") == {}
    # A stored mapping without the group describes nothing for it.
    cfg = dist_config("other", [])
    assert Morvik.compute_correlated_attr_distribution(df, cfg, INPUTS, "g", "x") == {}
    # `is_majority` left out reads the minority mapping.
    assert Morvik.compute_correlated_attr_distribution(df, dist_config("x", [], "correlated_majority"),
                                                       INPUTS, "g", "x") == {}


def test_distribution_missing_label_settings_and_bad_flag():
    df = pd.DataFrame({"g": ["x"], "y": [1]})
    with pytest.raises(KeyError):
        Morvik.compute_correlated_attr_distribution(df, {}, {"class_label": "y"}, "g", "x")

    class Bad:
        def __bool__(self):
            raise RuntimeError("no truth")

    with pytest.raises(TypeError, match="is_majority"):
        Morvik.compute_correlated_attr_distribution(df, {}, INPUTS, "g", "x", Bad())


def test_distribution_distinct_values_when_values_missing():
    four = pd.DataFrame({"g": "x", "n": [1, 1, 2, np.nan], "y": [1, 0, 1, 1]})
    cfg = dist_config("x", [{"feature": "n"}])
    got = Morvik.compute_correlated_attr_distribution(four, cfg, INPUTS, "g", "x")
    assert [(e["correlated_feature_value"], e["count"], e["label"]) for e in got["n"]] == [
        (1.0, 1, 1), (1.0, 1, 0), (2.0, 1, 1)]
    five = pd.DataFrame({"g": "x", "n": [1, 2, 3, 40, 41], "y": 1})
    got = Morvik.compute_correlated_attr_distribution(five, cfg, INPUTS, "g", "x")
    assert sum(e["count"] for e in got["n"]) == 5
    assert all(type(e["correlated_feature_value"]) is list for e in got["n"])


def test_distribution_distinct_bins_of_huge_decimals():
    huge = pd.DataFrame({"g": "x", "n": [1e300, -1e300, 5e299, 2e299, 0.0, 3e299, 1.0], "y": 1})
    got = Morvik.compute_correlated_attr_distribution(huge, dist_config("x", [{"feature": "n"}]), INPUTS, "g", "x")
    bins = [e["correlated_feature_value"] for e in got["n"]]
    assert bins[0][0] == -1e300 and bins[-1][1] == 1e300
    assert all(((huge["n"] >= low) & (huge["n"] <= high)).sum() == e["count"] for (low, high), e in zip(bins, got["n"]))


def test_distribution_label_range_and_absent_label():
    df = pd.DataFrame({"g": "x", "c": ["a", "a", "b"], "y": [0.5, 2.0, 1.0]})
    inputs = {"class_label": "y", "favourable_class": [[0, 1]], "unfavourable_class": [7]}
    cfg = dist_config("x", [{"feature": "c", "values": [{"feature_value": "a"}, {"feature_value": "b"}]}])
    got = Morvik.compute_correlated_attr_distribution(df, cfg, inputs, "g", "x")
    assert [(e["correlated_feature_value"], e["count"]) for e in got["c"]] == [("a", 1), ("b", 1)]


class PlainMorvik(Morvik):
    """Counts through an overridden label counter: the plain road, mask per value and label."""

    @classmethod
    def get_attr_value_disribution(cls, df, attr_value, label, label_column, is_favourable, total_rows_percent):
        return super().get_attr_value_disribution(df, attr_value, label, label_column, is_favourable,
                                                  total_rows_percent)


def seeded_frame(seed, n=3000):
    rng = np.random.default_rng(seed)
    big = rng.integers(-2**60, 2**60, n)
    return pd.DataFrame({
        "g": rng.choice(["m", "f"], n),
        "whole": rng.integers(0, 60, n),
        "wide": rng.integers(-10**9, 10**9, n),
        "huge": np.where(rng.random(n) < 0.5, big, 3),
        "dec": np.where(rng.random(n) < 0.1, np.nan, rng.normal(0, 10, n).round(1)),
        "text": rng.choice(["a", "b", "c", None, "1"], n),
        "mixed": pd.Series(rng.choice(["a", 1, 1.0, 2.5, True], n), dtype=object),
        "flag": rng.random(n) < 0.3,
        "small": rng.integers(0, 5, n).astype("int32"),
        "y": rng.choice([0, 1, 2], n),
        "ytext": rng.choice(["yes", "no", None], n),
    })


def value_tables(df):
    dec = df["dec"].dropna()
    return {
        "whole": [[0, 9], [9, 20], [20.5, 40], [45, 30], [50, 1e9], [np.nan, 5], 7, 7.0, 3.5, [-np.inf, np.inf]],
        "wide": [[-10**9, 0], [0, 10**9], [1.5, 2.5e8], 12, "12", None],
        "huge": [[2, 4], 3, [-2**62, 0], [2**61, 2**62]],
        "dec": [[float(dec.min()), 0], [0, 0.5], [0.5, float(dec.max())], 1.0, np.float64(2.0), np.nan],
        "text": ["a", "b", "1", 1, None, np.nan, "zz", True],
        "mixed": ["a", 1, 2.5, True, 1.0, "zz"],
        "flag": [True, False, 1, 0, "True"],
        "small": [0, 1, 2.0, 7],
    }


@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize("labels", [
    {"class_label": "y", "favourable_class": [1, [1, 2]], "unfavourable_class": [0, 5]},
    {"class_label": "ytext", "favourable_class": ["yes"], "unfavourable_class": ["no", None]},
    {"class_label": "y", "favourable_class": [], "unfavourable_class": []},
])
def test_distribution_counts_equal_plain_formulation(seed, labels):
    df = seeded_frame(seed)
    tables = value_tables(df)
    for attribute, values in tables.items():
        correlations = [{"feature": attribute, "values": [{"feature_value": v} for v in values]}]
        cfg = dist_config("f", correlations)
        native = Morvik.compute_correlated_attr_distribution(df, cfg, labels, "g", "f")
        plain = PlainMorvik.compute_correlated_attr_distribution(df, cfg, labels, "g", "f")
        reference = plain_attribute_distribution(df.loc[df["g"] == "f"], attribute,
                                                 correlations[0]["values"], labels)
        assert repr(native) == repr(plain) == repr({attribute: reference}), attribute


def test_distribution_non_numeric_bin_is_the_frame_error():
    df = seeded_frame(0, n=50)
    cfg = dist_config("f", [{"feature": "dec", "values": [{"feature_value": [1, "x"]}]}])
    with pytest.raises(TypeError):
        Morvik.compute_correlated_attr_distribution(df, cfg, INPUTS, "g", "f")


FRAME = pd.DataFrame({"g": ["x", "x"], "c": ["a", "b"], "y": [1, 0]})


@pytest.mark.parametrize("call, error", [
    (lambda: Morvik.process_indirect_bias({}, subscription()), KeyError),
    (lambda: Morvik.process_indirect_bias({"parameters": {}}, subscription()), KeyError),
    (lambda: Morvik.process_indirect_bias({"parameters": {"features": [entry("s")]}}, {}), KeyError),
    (lambda: Morvik.process_indirect_bias({"parameters": {"features": None}}, subscription()), TypeError),
    (lambda: Morvik.get_protected_attributes({"features": [{}]}, subscription()), KeyError),
    (lambda: Morvik.get_formatted_range(None), TypeError),
    (lambda: Morvik.get_formatted_range([1]), IndexError),
    (lambda: Morvik.validate_correlated_attributes(5), TypeError),
    (lambda: Morvik.co_related_attributes_exist({}, "s", {"correlated_attributes": None}), TypeError),
    (lambda: Morvik.get_numeric_value(None), TypeError),
    (lambda: Morvik.compute_correlated_attr_distribution(FRAME, {}, INPUTS, "nope", "x"), KeyError),
    (lambda: Morvik.compute_correlated_attr_distribution(FRAME, {}, INPUTS, "g", "x"), KeyError),
    (lambda: Morvik.compute_correlated_attr_distribution(
        FRAME, dist_config("x", [{"feature": "nope", "values": [{"feature_value": 1}]}]), INPUTS, "g", "x"), KeyError),
    (lambda: Morvik.compute_correlated_attr_distribution(
        FRAME, dist_config("x", [{"feature": "c", "values": [{"feature_value": "a"}]}]),
        dict(INPUTS, class_label="nope"), "g", "x"), KeyError),
    (lambda: Morvik.compute_correlated_attr_distribution(
        FRAME.assign(g=[1, 2]), {}, INPUTS, "g", "not a literal"), SyntaxError),
    (lambda: Morvik.compute_correlated_attr_distribution(FRAME.assign(g=[1, 2]), {}, INPUTS, "g", 5), TypeError),
])
def test_bad_configurations_raise(call, error):
    with pytest.raises(error):
        call()


BIG = 2**53
INT64_MAX = np.iinfo(np.int64).max


def counts_by_value_and_label(got, attribute):
    return [(e["correlated_feature_value"], e["label"], e["count"]) for e in got[attribute]]


@pytest.mark.parametrize("cls", [Morvik, PlainMorvik])
@pytest.mark.parametrize("frame, attribute, stored, labels, expected", [
    # Texts equal only as Python finds them: a NUL does not end a text.
    ({"c": ["a", "a\x00", "a\x00b", "a"], "y": ["yes", "yes\x00no", "yes", "no"]}, "c", ["a", "a\x00"],
     {"favourable_class": ["yes"], "unfavourable_class": ["no"]},
     [("a", "yes", 1), ("a", "no", 1), ("a\x00", "yes", 0)]),
    # Whole numbers beyond 2^53 are not counted as 2^53, as values or as labels.
    ({"c": [BIG, BIG + 1, -BIG - 1, -BIG], "y": [0, 1, BIG + 1, BIG]}, "c", [[BIG + 1, BIG + 1], -BIG - 1],
     {"favourable_class": [1, BIG + 1], "unfavourable_class": [0, BIG]},
     [([BIG + 1, BIG + 1], 1, 1), (-BIG - 1, BIG + 1, 1)]),
    # Label values at the int64 ends: no overflow of their range.
    ({"c": ["a", "a", "b", "a"], "y": [INT64_MAX, 0, INT64_MAX, -INT64_MAX - 1]}, "c", ["a", "b"],
     {"favourable_class": [INT64_MAX], "unfavourable_class": [[-INT64_MAX - 1, 0]]},
     [("a", INT64_MAX, 1), ("a", [-INT64_MAX - 1, 0], 2), ("b", INT64_MAX, 1)]),
    # A lone surrogate is a text of its own (an object column: Arrow texts cannot hold one).
    ({"c": pd.Series(["\ud800", "\ud800", "x", "\ud801"], dtype=object), "y": ["yes", "no", "yes", "yes"]}, "c",
     ["\ud800", "x"],
     {"favourable_class": ["yes"], "unfavourable_class": ["no"]},
     [("\ud800", "yes", 1), ("\ud800", "no", 1), ("x", "yes", 1)]),
])
def test_distribution_counts_values_as_python_and_numpy_compare_them(cls, frame, attribute, stored, labels, expected):
    df = pd.DataFrame({"g": "x", **frame})
    cfg = dist_config("x", [{"feature": attribute, "values": [{"feature_value": v} for v in stored]}])
    inputs = {"class_label": "y", **labels}
    got = cls.compute_correlated_attr_distribution(df, cfg, inputs, "g", "x")
    assert counts_by_value_and_label(got, attribute) == [e for e in expected if e[2]]


# Text columns as pandas 2 builds them (object), as pandas 3 does (str), and as users convert them.
TEXT_DTYPES = {"object": object, "str": "str", "string": "string", "string-arrow": pd.StringDtype("pyarrow"),
               "arrow": pd.ArrowDtype(pa.string())}


@pytest.mark.parametrize("dtype", TEXT_DTYPES.values(), ids=TEXT_DTYPES.keys())
def test_distribution_over_text_columns_of_every_text_dtype(monkeypatch, dtype):
    # The group named by a number is the text "1"; a missing text is None among the distinct values.
    def text(*values):
        return pd.Series(values, dtype=dtype)

    df = pd.DataFrame({"g": text("1", "1", "2", "1"), "c": text("a", None, "b", "a"),
                       "y": text("yes", "no", "yes", "no")})
    assert Morvik.get_distinct_attribute_values(df, "c") == [{"feature_value": v} for v in ("a", None, "b")]
    inputs = {"class_label": "y", "favourable_class": ["yes"], "unfavourable_class": ["no"]}
    want = {"c": [{"correlated_feature_value": "a", "count": 1, "label": label, "total_rows_percent": 67.0,
                   "is_favourable": label == "yes"} for label in ("yes", "no")]}
    for stored in (None, [{"feature_value": "a"}, {"feature_value": None}]):
        correlation = {"feature": "c"} if stored is None else {"feature": "c", "values": stored}
        cfg = dist_config("1", [correlation])
        for cls in (Morvik, PlainMorvik):
            assert cls.compute_correlated_attr_distribution(df, cfg, inputs, "g", 1) == want
        monkeypatch.setenv("ZK_PLAIN_ROAD", "1")
        assert Morvik.compute_correlated_attr_distribution(df, cfg, inputs, "g", 1) == want
        monkeypatch.delenv("ZK_PLAIN_ROAD")


@pytest.mark.parametrize("stored, error", [
    # The first value fails on its comparison before the second (too short) is read.
    ([["a", 5], [1]], TypeError),
    ([[1, 5], [1]], IndexError),
])
def test_distribution_bad_value_fails_as_the_plain_formulation(stored, error):
    df = pd.DataFrame({"g": "x", "n": [1, 2, 3], "y": 1})
    cfg = dist_config("x", [{"feature": "n", "values": [{"feature_value": v} for v in stored]}])
    for cls in (Morvik, PlainMorvik):
        with pytest.raises(error):
            cls.compute_correlated_attr_distribution(df, cfg, INPUTS, "g", "x")


class Interrupt(BaseException):
    pass


class InterruptOnce:
    """A label whose first comparison is interrupted."""

    def __init__(self):
        self.calls = 0

    def __eq__(self, other):
        self.calls += 1
        if self.calls == 1:
            raise Interrupt()
        return False

    __hash__ = object.__hash__


def test_distribution_errors_are_not_swallowed_and_the_work_not_redone():
    # Labels of objects: pandas compares a text dtype with an object of another type itself.
    df = pd.DataFrame({"g": "x", "c": ["a", "b"], "y": pd.Series(["yes", "no"], dtype=object)})
    cfg = dist_config("x", [{"feature": "c", "values": [{"feature_value": "a"}]}])
    label = InterruptOnce()
    with pytest.raises(Interrupt):
        Morvik.compute_correlated_attr_distribution(
            df, cfg, {"class_label": "y", "favourable_class": [label], "unfavourable_class": []}, "g", "x")


def test_distribution_plain_road_switch_matches(monkeypatch):
    df = seeded_frame(3, n=400)
    labels = {"class_label": "y", "favourable_class": [1, [1, 2]], "unfavourable_class": [0]}
    for attribute, values in value_tables(df).items():
        cfg = dist_config("f", [{"feature": attribute, "values": [{"feature_value": v} for v in values]}])
        monkeypatch.delenv("ZK_PLAIN_ROAD", raising=False)
        native = repr(Morvik.compute_correlated_attr_distribution(df, cfg, labels, "g", "f"))
        monkeypatch.setenv("ZK_PLAIN_ROAD", "1")
        assert repr(Morvik.compute_correlated_attr_distribution(df, cfg, labels, "g", "f")) == native, attribute
