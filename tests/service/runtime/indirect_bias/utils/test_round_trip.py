"""Co-related attributes, the mapping kept in a fairness configuration, then a group's distribution."""
import numpy as np
import pandas as pd

from service.runtime.indirect_bias.utils.brannock import Brannock
from service.runtime.indirect_bias.utils.fenwold import Fenwold
from service.runtime.indirect_bias.utils.morvik import Morvik


def known_frame(n=2000, seed=11):
    rng = np.random.default_rng(seed)
    sex = rng.choice(["male", "female"], n, p=[0.6, 0.4])
    return pd.DataFrame({
        "age": rng.integers(18, 70, n),
        "height": (np.where(sex == "male", 178, 165) + rng.normal(0, 4, n)).round(1),
        "city": rng.choice(["north", "south", "east"], n),
        "sex": sex,
        "approved": rng.integers(0, 2, n),
    })


def test_round_trip():
    df = known_frame()
    config = {"parameters": {"features": [{"feature": "sex", "majority": ["male"], "minority": ["female"]}]}}
    subscription = {"entity": {"asset_properties": {"output_data_schema": {"fields": [
        {"name": "sex", "metadata": {"modeling_role": "meta-field"}}, {"name": "age"}]}}}}

    assert Morvik.process_indirect_bias(config, subscription) is True
    entry = Morvik.get_feature_details("sex", config["parameters"]["features"])
    assert entry["is_protected_attribute"] is True

    correlated = Brannock.find_co_related_attributes(df, "sex", "approved")
    assert [c["feature"] for c in correlated] == ["height"]
    names = Brannock.get_co_related_attributes_list(correlated)
    bins = Fenwold.get_numerical_bins(df, names)
    majority, minority = Fenwold.get_indirect_majority_minority_for_categorical_attr(
        df, "sex", names, entry["majority"], entry["minority"])
    entry.update(correlated_attributes=correlated, correlated_majority=majority, correlated_minority=minority)

    assert Morvik.process_indirect_bias(config, subscription) is False
    assert Morvik.skip_perturbation(config, "sex") is False

    inputs = {"class_label": "approved", "favourable_class": [1], "unfavourable_class": [0]}
    for group, is_majority, stored in (("male", True, majority), ("female", False, minority)):
        dist = Morvik.compute_correlated_attr_distribution(df, config, inputs, "sex", group, is_majority)
        rows = df[df["sex"] == group]
        entries = dist["height"]
        assert sum(e["count"] for e in entries) == sum(
            ((rows.height >= v["feature_value"][0]) & (rows.height <= v["feature_value"][1])).sum()
            for v in stored[0]["correlations"][0]["values"])
        assert {e["label"] for e in entries} <= {0, 1}
    assert set(bins) == {"height"}
    # A group stored as a range text reads back through the range helpers.
    assert Morvik.get_numerical_range(Morvik.get_formatted_range(bins["height"][0])) == [
        Morvik.get_numeric_value(b) for b in bins["height"][0]]
