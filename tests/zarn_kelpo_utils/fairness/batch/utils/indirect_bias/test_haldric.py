"""Group counts and distribution rows (`Haldric`), and the whole road on one frame."""
import logging

import pytest
from pyspark.errors import IllegalArgumentException

from zarn_kelpo_utils.fairness.batch.utils.indirect_bias.haldric import Haldric
from zarn_kelpo_utils.fairness.batch.utils.indirect_bias.selvaran import Fenwolds, Selvaran

LOGGER = "zarn_kelpo_utils.fairness.batch.utils.indirect_bias.haldric"
STORED = ["Not-in-family", "Unmarried", "Own-child", "Wife", "Other-relative"]


def entry(feature, *values):
    return {"feature": feature, "values": [{"feature_value": v, "relative_weight": 0.1} for v in values]}


@pytest.fixture(scope="module")
def female(spark):
    """Group "Female": 74 rows, 19 favourable; "Husband" is not stored."""
    rows, fav = [], []
    for value, total, favourable in zip(STORED + ["Husband"], [30, 13, 18, 12, 1, 0], [8, 4, 5, 2, 0, 0]):
        rows += [(value, i < favourable, float(i)) for i in range(total)]
    frame = spark.createDataFrame(rows, "relationship string, urban boolean, hours double")
    return frame, frame.filter("urban")


def test_categorical_counts_and_distribution_rows(caplog, female):
    caplog.set_level(logging.INFO, LOGGER)
    group_df, fav_df = female
    counts = Haldric.get_correlated_attr_group_counts("Female", [entry("relationship", *STORED)],
                                                      group_df, fav_df, 74.0, 19)
    assert counts == {"relationship": [
        {"feature_value": v, "fav_count": f, "total_count": t, "row_percent": p}
        for v, f, t, p in zip(STORED, [8, 4, 5, 2, 0], [30, 13, 18, 12, 1], [40.54, 17.57, 24.32, 16.22, 1.35])]}
    rows = Haldric.get_correlated_attr_dist_values("sex", "Female", counts, "monitored")
    assert rows[0] == ["sex", "Female", "relationship", "Not-in-family", 8, 22, 40.54, "monitored"]
    assert len(rows) == 5
    messages = [r.getMessage() for r in caplog.records]
    assert messages[0] == "Calculating correlated attributes group counts for the protected attribute group Female"
    assert messages[1].startswith("Time taken to calculate correlated attributes group counts for the protected "
                                  "attribute group Female is ")


@pytest.mark.parametrize("group_count, group_fav_count, fav, percent", [
    (74, 0, [0, 0], [40.54, 17.57]),          # favourable rows not counted at all
    (0, 19, [8, 4], [0, 0]),                  # no group rows: the whole number 0
    (20, 19, [8, 4], [150.0, 65.0]),          # nothing bounds the percentage
])
def test_count_arguments(female, group_count, group_fav_count, fav, percent):
    group_df, fav_df = female
    counts = Haldric._get_group_counts_for_cat_correlated_attr(
        entry("relationship", "Not-in-family", "Unmarried", "Absent"), group_df, fav_df, group_count, group_fav_count)
    assert [e["fav_count"] for e in counts] == fav
    assert [e["row_percent"] for e in counts] == percent
    assert [type(p) for p in percent] == [type(e["row_percent"]) for e in counts]


@pytest.mark.parametrize("bins, values, expected", [
    # The top bin holds its upper bound (60 counts in [46, 60]); 19 is below every bin.
    ([[30, 45], [20, 29], [46, 60]], [29.5, 20, 45.5, 59.9, 60, 19, 60.5], [([30, 45], 1), ([20, 29], 2), ([46, 60], 2)]),
    # The top bin widened to [5, 5.1): 5 counts there, 4.5 in [1, 4], 5.1 nowhere.
    ([[1, 4], [5, 5]], [4.5, 5, 5, 5.1], [([1, 4], 1), ([5, 5], 2)]),
    ([[7, 7]], [7, 7.05, 7.1], [([7, 7], 2)]),
    ([[1, 2], [3, 4]], [3.5], [([3, 4], 1)]),                       # bins without rows are left out
    ([[-1, -0.5], [0, 2]], [-0.0, 0.0, 1.5], [([0, 2], 3)]),           # -0.0 is 0.0
])
def test_numeric_bins(spark, bins, values, expected):
    frame = spark.createDataFrame([(float(v),) for v in values] + [(None,), (float("nan"),)], "x double")
    counts = Haldric._get_group_counts_for_num_correlated_attr(entry("x", *bins), frame, frame, len(values), 1)
    assert [(e["feature_value"], e["total_count"]) for e in counts] == expected
    assert all(e["fav_count"] == e["total_count"] for e in counts)


def test_missing_text_is_the_group_a_stored_none_matches(spark):
    frame = spark.createDataFrame([("a", True), (None, True), (None, False)], "relationship string, urban boolean")
    counts = Haldric._get_group_counts_for_cat_correlated_attr(
        entry("relationship", None, "a"), frame, frame.filter("urban"), 3, 2)
    assert [(e["feature_value"], e["fav_count"], e["total_count"]) for e in counts] == [(None, 1, 2), ("a", 1, 1)]


def test_counting_path_follows_the_column_type(female):
    group_df, fav_df = female

    class Paths(Haldric):
        @classmethod
        def _get_group_counts_for_num_correlated_attr(cls, details, *args):
            return ["num"]

    counts = Paths.get_correlated_attr_group_counts(
        "g", [entry("urban", True, False), entry("hours", [0, 5]), entry("absent", [0, 1])], group_df, fav_df, 74, 0)
    assert counts == {"urban": [{"feature_value": True, "fav_count": 0, "total_count": 19, "row_percent": 25.68},
                                {"feature_value": False, "fav_count": 0, "total_count": 55, "row_percent": 74.32}],
                      "hours": ["num"], "absent": ["num"]}


@pytest.mark.parametrize("details, error", [
    (entry("hours"), ValueError),                               # no bins at all
    (entry("hours", [1, 4], [1, 5]), IllegalArgumentException),  # shared lower bound
    (entry("hours", ["a", "b"]), TypeError),                    # bounds that are no numbers
    (entry("absent", [1, 4]), IllegalArgumentException),        # a column the frame lacks
    ({"feature": "hours"}, TypeError),                          # no "values"
    ({"feature": "hours", "values": [{}]}, KeyError),          # no "feature_value"
])
def test_numeric_errors(female, details, error):
    group_df, fav_df = female
    with pytest.raises(error):
        Haldric._get_group_counts_for_num_correlated_attr(details, group_df, fav_df, 74, 19)


def test_unhashable_value_on_the_categorical_path(female):
    with pytest.raises(TypeError):
        Haldric._get_group_counts_for_cat_correlated_attr(entry("relationship", [1, 2]), *female, 74, 19)


class Dict(dict):
    pass


@pytest.mark.parametrize("call, match", [
    (lambda: Haldric.get_correlated_attr_group_counts("g", [], None, None, "74", 0), "group_count"),
    (lambda: Haldric.get_correlated_attr_group_counts("g", [], None, None, 74, None), "group_fav_count"),
    (lambda: Haldric.get_correlated_attr_group_counts("g", (), None, None, 74, 0), "group_correlations"),
    (lambda: Haldric._get_group_counts_for_cat_correlated_attr(Dict(), None, None, 1, 0), "correlated_attr_details"),
    (lambda: Haldric._get_group_counts_for_num_correlated_attr([], None, None, 1, 0), "correlated_attr_details"),
    (lambda: Haldric.get_correlated_attr_dist_values(None, "g", {}, "reference"), "protected_attr"),
    (lambda: Haldric.get_correlated_attr_dist_values("sex", "g", [], "reference"), "correlated_attr_counts"),
    (lambda: Haldric.get_correlated_attr_dist_values("sex", "g", {}, b"reference"), "protected_attr_group_type"),
    (lambda: Haldric.get_correlated_attr_dist_values("sex", "g", {"a": [{"fav_count": 1}]}, "reference"), "NoneType"),
])
def test_bad_arguments(caplog, call, match):
    caplog.set_level(logging.INFO, LOGGER)
    with pytest.raises(TypeError, match=match):
        call()
    assert not caplog.records


def test_empty_inputs(caplog, female):
    caplog.set_level(logging.INFO, LOGGER)
    assert Haldric.get_correlated_attr_group_counts("g", [], *female, 1, 0) == {}
    assert len(caplog.records) == 2
    assert Haldric.get_correlated_attr_dist_values("sex", "g", {}, "reference") == []


# --- the whole road on one frame -----------------------------------------------------------

@pytest.fixture(scope="module")
def road(census, job_counter):
    """Correlated attributes, the mapping, and the counts of every group, with their job counts."""
    details = {"feature_columns": ["age", "noise", "urban", "hours", "sex"], "categorical_columns": ["urban", "sex"]}
    correlated = job_counter.run("find_correlated_attributes", Selvaran.find_correlated_attributes,
                                 census, details, "sex")
    names = [c["feature"] for c in correlated] + ["relationship"]
    majority, minority = job_counter.run("find_correlated_maj_min", Fenwolds.find_correlated_maj_min, census,
                                         {"feature": "sex", "majority": ["Male"], "minority": ["Female"]}, names)
    counts = {}
    for group in majority + minority:
        rows = census.filter(census.sex == group["feature_value"])
        fav = rows.filter("outcome = 1")
        counts[group["feature_value"]] = (rows.count(), fav.count(), job_counter.run(
            "get_correlated_attr_group_counts", Haldric.get_correlated_attr_group_counts,
            group["feature_value"], group["correlations"], rows, fav, rows.count(), fav.count()))
    return correlated, names, majority, minority, counts


def test_road_finds_the_proxy(road):
    correlated = road[0]
    assert correlated[0]["feature"] == "hours"
    assert 1 <= len(correlated) <= 5
    weights = [c["correlation_value"] for c in correlated]
    assert weights == sorted(weights, reverse=True) and weights[0] >= 0.15
    assert "sex" not in [c["feature"] for c in correlated]


def test_road_mapping_layout(road):
    _, names, majority, minority, _ = road
    for mapping, group in ((majority, "Male"), (minority, "Female")):
        (entry_,) = mapping
        assert list(entry_) == ["feature_value", "correlations"] and entry_["feature_value"] == group
        assert [c["feature"] for c in entry_["correlations"]] == names
        for correlation in entry_["correlations"]:
            values = correlation["values"]
            assert 0 < len(values) <= 10
            assert all(list(v) == ["feature_value", "relative_weight"] for v in values)
            shares = [v["relative_weight"] for v in values]
            assert shares == sorted(shares, reverse=True) and sum(shares) == pytest.approx(1, abs=1e-3)
            if correlation["feature"] == "hours":
                assert all(lo <= hi for lo, hi in (v["feature_value"] for v in values))
    relationship = {v["feature_value"] for v in majority[0]["correlations"][-1]["values"]}
    assert relationship == {"Husband", "Own-child"}
    hours = [v["feature_value"] for v in majority[0]["correlations"][0]["values"]]
    assert min(lo for lo, _ in hours) >= 44                        # the male rows' own range


def test_road_counts_every_row_once(road):
    for group, (rows, fav_rows, counts) in road[4].items():
        for name, entries in counts.items():
            assert sum(e["total_count"] for e in entries) == rows, (group, name)
            assert sum(e["fav_count"] for e in entries) == fav_rows, (group, name)


def test_road_job_counts(road, job_counter):
    jobs = job_counter.jobs
    print("Spark jobs per call:", jobs)
    attributes = len(road[1])
    # Per group and attribute: one counting (categorical) or an emptiness probe, the quantiles
    # and one counting (numeric); each shuffle may run as two jobs under adaptive execution.
    assert jobs["find_correlated_maj_min"] <= 2 * attributes * 5
    assert jobs["get_correlated_attr_group_counts"] <= attributes * 2 * 2
    assert jobs["find_correlated_attributes"] <= 60
