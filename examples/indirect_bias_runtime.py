"""Runtime indirect bias on pandas, as the service's fairness runtime runs it.

1. `Morvik.process_indirect_bias`: is correlation information to be computed for the protected
   attributes of the subscription?
2. `Brannock.find_co_related_attributes`: the attributes co-related with `sex` (scikit-learn);
3. `Fenwold`: the majority and minority groups mapped onto value shares and natural-breaks bins,
   kept in the fairness configuration, which `Morvik` then finds valid;
4. `Morvik.compute_correlated_attr_distribution`: a group's rows per correlated value or bin,
   favourable and unfavourable.

The seeded frame is built as the batch indirect-bias example builds its own: `weekly_hours` is made
from `sex` (a proxy), `age`, `score`, `remote` and `contract` are not, and the favourable outcome
follows the hours. `runtime_road` takes any such pandas frame (the batch example's Spark frame
through `toPandas()` as well). Run: make demo   (or, after `make install`:
.venv/bin/python examples/indirect_bias_runtime.py)
"""
import numpy as np
import pandas as pd
from tables import table

ROWS = 20_000


def training_frame(rows=ROWS, seed=1):
    rng = np.random.default_rng(seed)
    sex = np.where(rng.random(rows) < 0.65, "Male", "Female").astype(object)
    frame = pd.DataFrame({
        "sex": sex,
        "age": rng.integers(18, 68, rows),
        "score": rng.random(rows).round(3) * 100,
        "remote": rng.random(rows) < 0.3,
        "contract": np.where(rng.random(rows) < 0.7, "salaried", "hourly").astype(object),
    })
    u = rng.random(rows)
    frame["weekly_hours"] = np.where(sex == "Male", 40 + u * 20, 20 + u * 20).round(1)
    frame["approved"] = (rng.random(rows) < frame["weekly_hours"] / 80).astype("int64")
    return frame


def runtime_road(frame):
    from service.runtime.indirect_bias.utils.brannock import Brannock
    from service.runtime.indirect_bias.utils.fenwold import Fenwold
    from service.runtime.indirect_bias.utils.morvik import Morvik

    config = {"parameters": {"features": [{"feature": "sex", "majority": ["Male"], "minority": ["Female"]}]}}
    subscription = {"entity": {"asset_properties": {"output_data_schema": {"fields": [
        {"name": "sex", "metadata": {"modeling_role": "meta-field"}}, {"name": "age"}]}}}}
    print(f"Compute correlation information? {Morvik.process_indirect_bias(config, subscription)} "
          f"(protected attributes: {config['parameters']['protected_attributes']})")

    correlated = Brannock.find_co_related_attributes(frame, "sex", "approved")
    print(f"\nCo-related attributes of 'sex' ({len(frame):,} seeded rows; weekly_hours is built from sex):")
    table(["feature", "correlation_value"], [[c["feature"], c["correlation_value"]] for c in correlated])

    entry = Morvik.get_feature_details("sex", config["parameters"]["features"])
    names = Brannock.get_co_related_attributes_list(correlated)
    majority, minority = Fenwold.get_indirect_majority_minority_for_categorical_attr(
        frame, "sex", names, entry["majority"], entry["minority"])
    entry.update(correlated_attributes=correlated, correlated_majority=majority, correlated_minority=minority)
    print("\nMajority/minority mapping kept in the fairness configuration (bin shares in bin order):")
    table(["group", "feature", "feature_value", "relative_weight"],
          [[g["feature_value"], c["feature"], v["feature_value"], v["relative_weight"]]
           for g in majority + minority for c in g["correlations"] for v in c["values"][:5]])
    print(f"\nStored information valid, nothing to recompute: "
          f"{not Morvik.process_indirect_bias(config, subscription)}; "
          f"skip perturbation of 'sex': {Morvik.skip_perturbation(config, 'sex')}")

    inputs = {"class_label": "approved", "favourable_class": [1], "unfavourable_class": [0]}
    dist = Morvik.compute_correlated_attr_distribution(frame, config, inputs, "sex", "Female")
    print("\nCorrelated attribute distribution of the minority group 'Female':")
    table(["feature", "value or bin", "label", "favourable", "count", "total_rows_percent"],
          [[feature, e["correlated_feature_value"], e["label"], e["is_favourable"], e["count"],
            e["total_rows_percent"]] for feature, entries in dist.items() for e in entries])


def main():
    runtime_road(training_frame())


if __name__ == "__main__":
    main()
