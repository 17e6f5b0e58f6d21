"""Correlated attributes (`Selvaran`) and the majority/minority mapping (`Fenwolds`)."""
import collections
import logging
import math
import statistics
import subprocess
import sys

import pytest

from zarn_kelpo_utils.fairness.batch.utils import constants
from zarn_kelpo_utils.fairness.batch.utils.indirect_bias import selvaran as module
from zarn_kelpo_utils.fairness.batch.utils.indirect_bias.selvaran import Fenwolds, Selvaran

LOGGER = "zarn_kelpo_utils.fairness.batch.utils.indirect_bias.selvaran"
NONE_LINE = "There are no correlated attributes for protected attribute 'sex'"
QUALITY_LINE = ("The quality of the generated correlation identification model is below threshold. "
                "Hence returning empty correlations for the protected attribute sex")


class Selection:
    """Stands in for the training frame where no model is fitted: it records the selection."""

    dtypes = []

    def __init__(self):
        self.selected = None

    def select(self, columns):
        self.selected = columns
        return self

    def isEmpty(self):
        return False


def with_details(coefficients, model_type=constants.CLASSIFICATION_MODEL_TYPE, quality=0.9):
    details = {"model_type": model_type,
               "accuracy" if model_type == constants.CLASSIFICATION_MODEL_TYPE else "normalized_rmse": quality,
               "training_features": [f"f{i}" for i in range(len(coefficients))],
               "feature_coefficients": coefficients}

    class Fixed(Selvaran):
        calls = []

        @classmethod
        def build_correlation_identification_model(cls, data, features, categorical_features, label_column):
            cls.calls.append((features, categorical_features, label_column))
            return details

    return Fixed


def find(cls, features=("f0",), categorical=()):
    details = {"feature_columns": list(features), "categorical_columns": list(categorical)}
    return cls.find_correlated_attributes(Selection(), details, "sex")


# --- selection rule, through a subclass's model details (no Spark) -----------------------

SIXTH = round(1 / 6.1, 4)


@pytest.mark.parametrize("coefficients, expected", [
    pytest.param([0.5, -0.3, 0.15, 0.05], [("f0", 0.5), ("f1", 0.3), ("f2", 0.15)], id="cut-keeps-0.15"),
    pytest.param([0.9, 0.1], [], id="cut-above-mean"),
    pytest.param([0.25] * 4, [], id="equal-weights"),
    pytest.param([1] * 6 + [0.1], [(f"f{i}", SIXTH) for i in range(5)], id="top-five-ties-keep-order"),
    pytest.param([0.14] * 5 + [0.03] * 10, [(f"f{i}", 0.14) for i in range(5)], id="cumulative-fallback"),
    pytest.param([0.14] * 4 + [0.0275] * 16, [], id="cumulative-short"),
    pytest.param([0.0, 0.0, 0.0], [], id="all-zero"),
])
def test_selection_rule(caplog, coefficients, expected):
    caplog.set_level(logging.INFO, LOGGER)
    result = find(with_details(coefficients))
    assert result == [{"feature": f, "correlation_value": w} for f, w in expected]
    assert all(list(entry) == ["feature", "correlation_value"] for entry in result)
    assert all(type(entry["correlation_value"]) is float for entry in result)
    messages = [r.getMessage() for r in caplog.records]
    assert messages[0] == "Identifying correlated attributes for sex"
    assert (NONE_LINE in messages) == (not expected)
    assert messages[-1].startswith("Time taken to find correlated attributes for the protected attribute sex is ")


@pytest.mark.parametrize("model_type, quality, passes", [
    (constants.CLASSIFICATION_MODEL_TYPE, 0.75, True),
    (constants.CLASSIFICATION_MODEL_TYPE, 0.7499, False),
    (constants.REGRESSION_MODEL_TYPE, 1, True),
    (constants.REGRESSION_MODEL_TYPE, 0, True),
    (constants.REGRESSION_MODEL_TYPE, 1.0001, False),
])
def test_quality_check(caplog, model_type, quality, passes):
    caplog.set_level(logging.INFO, LOGGER)
    result = find(with_details([0.5, 0.3, 0.15, 0.05], model_type, quality))
    messages = [r.getMessage() for r in caplog.records]
    assert bool(result) == passes
    assert (QUALITY_LINE in messages) != passes
    assert any(m.startswith("Time taken to find") for m in messages) == passes


def test_single_training_feature_fails_at_the_deviation():
    with pytest.raises(statistics.StatisticsError):
        find(with_details([2.0]))


def test_protected_attribute_is_no_predictor_and_columns_are_selected_once():
    cls = with_details([0.5, 0.5])
    frame = Selection()
    cls.find_correlated_attributes(
        frame, {"feature_columns": ["a", "sex", "b", "a"], "categorical_columns": ["sex", "b", "b"]}, "sex")
    assert frame.selected == ["a", "b", "sex"]
    assert cls.calls == [(["a", "b"], ["b"], "sex")]


@pytest.mark.parametrize("features, categorical, match", [
    pytest.param([], [], r"model_details\['feature_columns'\] names no feature column", id="no-features"),
    pytest.param(["sex", "sex"], ["sex"], "besides the protected attribute 'sex'", id="only-the-protected"),
    pytest.param(["age", "race"], ["race", "rase"], r"'rase', which is not among model_details\['feature_columns'\]",
                 id="misspelled-categorical"),
])
def test_model_details_that_name_no_usable_column_are_refused_before_spark(features, categorical, match):
    cls = with_details([0.5, 0.5])
    frame = Selection()
    with pytest.raises(ValueError, match=match):
        cls.find_correlated_attributes(frame, {"feature_columns": features, "categorical_columns": categorical}, "sex")
    assert frame.selected is None and cls.calls == []


class Dict(dict):
    pass


class Str(str):
    pass


@pytest.mark.parametrize("details, protected, match", [
    (None, "sex", "model_details"),
    (Dict(feature_columns=["a"], categorical_columns=[]), "sex", "model_details"),
    ({"feature_columns": ["a"], "categorical_columns": []}, Str("sex"), "protected_attribute"),
    ({"feature_columns": ["a"], "categorical_columns": []}, None, "protected_attribute"),
    ({"categorical_columns": []}, "sex", "NoneType"),
    ({"feature_columns": ("a",), "categorical_columns": []}, "sex", "tuple"),
    ({"feature_columns": ["a"]}, "sex", "categorical_features"),
])
def test_bad_model_details(caplog, details, protected, match):
    caplog.set_level(logging.INFO, LOGGER)
    with pytest.raises(TypeError, match=match):
        Selvaran.find_correlated_attributes(Selection(), details, protected)


@pytest.mark.parametrize("matrix, expected", [
    ([[1, -2], [-3, 4]], [4, 6]),
    ([[-0.5, 0.25, 0]], [0.5, 0.25, 0]),
])
def test_aggregate_coefficients(matrix, expected):
    assert Selvaran.get_aggregate_coefficients(matrix) == expected


def test_module_body():
    assert (module.MODEL_ACCURACY_THRESHOLD, module.CORRELATION_COEFFICIENT_THRESHOLD,
            module.CUMULATIVE_CORRELATION_COEFFICIENT_THRESHOLD, module.BINS_COUNT) == (0.75, 0.15, 0.6, 10)
    assert type(module.BINS_COUNT) is int
    assert module.logger.name == LOGGER
    assert Selvaran.__module__ == Fenwolds.__module__ == LOGGER


GUARDED = r"""
import sys
class Block:
    def find_spec(self, name, path=None, target=None):
        if name == "pyspark" or name.startswith("pyspark."):
            raise ImportError("no " + name)
sys.meta_path.insert(0, Block())
from zarn_kelpo_utils.fairness.batch.utils.indirect_bias import selvaran, haldric
assert not hasattr(selvaran, "LogisticRegression") and not hasattr(haldric, "Bucketizer")
for call in (lambda: selvaran.Fenwolds.get_mapping_for_numerical_corr_attr(object(), "x"),
             lambda: selvaran.Selvaran.build_correlation_identification_model(object(), ["c"], ["c"], "y"),
             lambda: haldric.Haldric._get_group_counts_for_num_correlated_attr(
                 {"feature": "x", "values": [{"feature_value": [1, 2]}]}, None, None, 1, 0)):
    try:
        call()
    except NameError as e:
        print(e.name)
"""


def test_loads_without_spark_and_fails_where_spark_is_needed():
    out = subprocess.run([sys.executable, "-c", GUARDED], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["QuantileDiscretizer", "StringIndexer", "Bucketizer"]


# --- model building on Spark ------------------------------------------------------------

@pytest.mark.parametrize("label, model_type, quality_key", [
    ("urban", constants.CLASSIFICATION_MODEL_TYPE, "accuracy"),      # a flag label is indexed as text
    ("age", constants.REGRESSION_MODEL_TYPE, "normalized_rmse"),     # whole numbers are regressed
])
def test_model_details_layout(census, label, model_type, quality_key):
    features = ["relationship", "noise", "hours"]
    details = Selvaran.build_correlation_identification_model(
        census.select(*features, label), features, ["relationship"], label)
    assert list(details) == ["model_type", quality_key, "training_features", "feature_coefficients"]
    assert details["model_type"] == model_type
    assert details["training_features"] == ["relationship", "noise", "hours"]
    assert len(details["feature_coefficients"]) == 3
    assert math.isfinite(details[quality_key])


@pytest.mark.parametrize("call, match", [
    pytest.param(lambda frame: Selvaran.find_correlated_attributes(
        frame.limit(0), {"feature_columns": ["age", "hours"], "categorical_columns": []}, "sex"),
        "training_data has no rows", id="find-empty-frame"),
    pytest.param(lambda frame: Selvaran.build_correlation_identification_model(
        frame.select("age", "sex").limit(0), ["age"], [], "sex"), "data has no rows", id="build-empty-frame"),
    pytest.param(lambda frame: Selvaran.build_correlation_identification_model(frame.select("sex"), [], [], "sex"),
                 "features is empty", id="build-no-features"),
])
def test_nothing_to_learn_from_is_a_value_error(census, call, match):
    with pytest.raises(ValueError, match=match):
        call(census)


# --- majority/minority mapping on Spark ---------------------------------------------------

@pytest.fixture(scope="module")
def groups(spark):
    rows = [("g", f"v{i:02d}", float(i)) for i in range(12) for _ in range(12 - i)]
    rows += [("g", None, None)] * 13 + [("h", "x", 1.0), ("h", "x", 1.0), ("h", "y", 3.0)]
    return spark.createDataFrame(rows, "grp string, cat string, num double")


def test_categorical_values_keep_ten_largest_shares_with_null(groups):
    values = Fenwolds.get_mapping_for_categorical_corr_attr(groups.filter("grp = 'g'"), "cat")
    total = sum(range(1, 13)) + 13
    expected = sorted([(f"v{i:02d}", round((12 - i) / total, 4)) for i in range(12)] + [(None, round(13 / total, 4))],
                      key=lambda p: p[1], reverse=True)[:10]
    assert [(v["feature_value"], v["relative_weight"]) for v in values] == expected
    assert values[0]["feature_value"] is None


@pytest.mark.parametrize("where", ["grp = 'none'", "grp = 'g' AND num IS NULL"])
def test_numeric_group_without_values_has_no_bins(groups, where):
    assert Fenwolds.get_mapping_for_numerical_corr_attr(groups.filter(where), "num") == []
    assert Fenwolds.get_mapping_for_categorical_corr_attr(groups.filter("grp = 'none'"), "cat") == []


def test_numeric_bins_of_few_values(groups):
    values = Fenwolds.get_mapping_for_numerical_corr_attr(groups.filter("grp = 'h'"), "num")
    assert values == [{"feature_value": [1.0, 1.0], "relative_weight": 0.6667},
                      {"feature_value": [3.0, 3.0], "relative_weight": 0.3333}]


def test_mapping_goes_through_the_subclass(groups):
    class Marked(Fenwolds):
        @classmethod
        def get_mapping_for_categorical_corr_attr(cls, spark_df, correlated_attribute):
            return ["cat", correlated_attribute]

        @classmethod
        def get_mapping_for_numerical_corr_attr(cls, spark_df, correlated_attribute):
            return ["num", correlated_attribute]

    majority, minority = Marked.find_correlated_maj_min(
        groups, {"feature": "grp", "majority": ["g", "h"], "minority": []}, ["num", "cat"])
    assert minority == []
    assert [g["feature_value"] for g in majority] == ["g", "h"]
    assert majority[0]["correlations"] == [{"feature": "num", "values": ["num", "num"]},
                                           {"feature": "cat", "values": ["cat", "cat"]}]


@pytest.mark.parametrize("call", [
    lambda frame: Selvaran.find_correlated_attributes(
        frame, {"feature_columns": ["age", "absent"], "categorical_columns": []}, "sex"),
    lambda frame: Selvaran.find_correlated_attributes(
        frame, {"feature_columns": ["age"], "categorical_columns": []}, "absent"),
    lambda frame: Fenwolds.find_correlated_maj_min(frame, {"feature": "sex", "majority": ["Male"]}, ["absent"]),
])
def test_unknown_columns(census, call):
    from pyspark.errors import AnalysisException

    with pytest.raises(AnalysisException):
        call(census)


@pytest.mark.parametrize("details, attributes, match", [
    ([("feature", "grp")], ["cat"], "protected_attribute_details"),
    (Dict(feature="grp", majority=[], minority=[]), ["cat"], "protected_attribute_details"),
    ({"feature": "grp", "majority": [], "minority": []}, ("cat",), "correlated_attributes"),
    ({"feature": "grp", "majority": []}, ["cat"], "maj_min"),
    ({"majority": [], "minority": []}, ["cat"], "protected_attribute"),
])
def test_bad_protected_attribute_details(details, attributes, match):
    with pytest.raises(TypeError, match=match):
        Fenwolds.find_correlated_maj_min(Selection(), details, attributes)
