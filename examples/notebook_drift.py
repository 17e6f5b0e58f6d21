"""Train a drift archive in a notebook, then use it on a drifted frame.

A seeded loan book is scored by a real scikit-learn model (the monitored model). `Tesslow` checks
the drift configuration, has the drift detection model trained (it learns where the monitored
model errs) and quality-checked, has the data constraints learned, and returns the drift archive
as bytes. The script opens the archive, lists its members, and uses what it holds on a drifted
frame: the constraints mark the drifted rows, and the drift detection model predicts the drop in
the monitored model's accuracy before any label is known.

Run: make demo   (or, after `make install`: .venv/bin/python examples/notebook_drift.py)
"""
import io
import json
import pickle
import sys
import tarfile
import time
from collections import Counter

import numpy as np
import pandas as pd
from sklearn.compose import ColumnTransformer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import OneHotEncoder

from service.core.constraints.entity import RallowenSet
from zarn_kelpo_utils.drift.tesslow import Tesslow

FEATURES = ["age", "income", "debt", "region", "employment"]
CATEGORICAL = ["region", "employment"]


def loan_book(rows, seed, older=0.0):
    """Applicants and whether they repaid. Repayment bends with age, which a linear model misses."""
    rng = np.random.default_rng(seed)
    age = np.clip(rng.normal(40 + older, 11, rows), 18, 95).round()
    income = rng.lognormal(10.6, 0.35, rows).round(-2)
    debt = (income * rng.uniform(0.0, 0.9, rows)).round(-2)
    region = rng.choice(["north", "south", "east", "west"], rows, p=[0.3, 0.3, 0.25, 0.15])
    employment = rng.choice(["salaried", "self-employed", "retired"], rows, p=[0.7, 0.2, 0.1])
    ratio = debt / income
    risk = 3.0 * ratio - 0.8 + 0.002 * (age - 45) ** 2 + rng.normal(0, 0.35, rows)
    return pd.DataFrame({"age": age, "income": income, "debt": debt, "region": region,
                         "employment": employment, "repaid": (risk < 0.5).astype(int)})


def main():
    training = loan_book(6_000, seed=1)
    monitored = Pipeline([
        ("encode", ColumnTransformer([("categories", OneHotEncoder(handle_unknown="ignore"), CATEGORICAL)],
                                     remainder="passthrough")),
        ("model", LogisticRegression(max_iter=1000)),
    ]).fit(training[FEATURES], training["repaid"])

    def score(frame):
        return monitored.predict_proba(frame[FEATURES]), monitored.predict(frame[FEATURES])

    drift_detection_input = {
        "problem_type": "binary",
        "label_column": "repaid",
        "feature_columns": FEATURES,
        "categorical_columns": CATEGORICAL,
        "model_drift": {"score": score, "optimise": True, "batch_size": 2_000},
    }
    started = time.perf_counter()
    archive = Tesslow(training, drift_detection_input).run(progress_bar=sys.stdout.isatty())
    print(f"Drift archive of {len(archive):,} bytes in {time.perf_counter() - started:.1f} s")

    with tarfile.open(fileobj=io.BytesIO(archive), mode="r:gz") as tar:
        contents = {}
        for member in tar.getmembers():
            contents[member.name] = tar.extractfile(member).read()
            print(f"  {member.name:<28} {member.size:8,d} bytes")
    print("  ddm_properties.json:", json.loads(contents["ddm_properties.json"]))
    record = json.loads(contents["data_drift_constraints.json"])
    model = pickle.loads(contents["quarnet.pkl"])  # our own archive, made just above
    print(f"  drift detection model: monitored model right on {model.base_client_accuracy:.1%} of the test rows, "
          f"predicted right on {model.base_predicted_accuracy:.1%}")

    constraints = RallowenSet()
    constraints.from_json(record)
    kinds = Counter(c.name.value for c in constraints.constraints.values())
    print("  constraints:", ", ".join(f"{n} x {kind}" for kind, n in kinds.items()))

    # Later scoring rows: older applicants, a new region and debts beyond any seen in training.
    drifted = loan_book(2_000, seed=2, older=22)
    drifted.loc[:199, "region"] = "islands"
    drifted.loc[200:299, "debt"] = drifted.loc[200:299, "income"] * 3
    drifted.insert(0, "scoring_id", [f"s{i}" for i in range(len(drifted))])
    result = pd.DataFrame({"scoring_id": drifted["scoring_id"]})
    print(f"\nChecking {len(drifted):,} drifted rows")
    for constraint in constraints.constraints.values():
        for info in constraint.check_violations(drifted, result).values():
            marked = int((result[constraint.id] == 1).sum())
            print(f"  {info['code']} {info['name']:<36} {marked:5d} rows  {info['message']}")
    marks = result.drop(columns="scoring_id").fillna(0).astype(bool)
    print(f"  rows marked by any constraint: {int(marks.any(axis=1).sum()):,} of {len(drifted):,}")

    fresh = loan_book(2_000, seed=3)
    print("\nAccuracy of the monitored model (predicted from the drift detection model / actual):")
    for name, frame in (("fresh rows", fresh), ("drifted rows", drifted)):
        probabilities, predictions = score(frame)
        predicted = model.predict(frame, probabilities).mean()
        actual = (predictions == frame["repaid"]).mean()
        print(f"  {name:<13} {predicted:6.1%} / {actual:6.1%}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
