"""Columns with a point mass in public data sets: the share of clean rows the distribution kinds
mark, and the share of rows they mark once the column is shifted.

Each data set is split in two halves (seeded); a set is learned from one and checks the other.
Printed per data set and point-mass column: the share of its values at the most common value,
the share of clean rows that any distribution constraint (`numeric_distribution`,
`categorical_numeric_distribution`) marks and that those on the column mark, and the share of rows that the distribution
constraints on the column mark in a copy whose column is shifted by 3 of its standard deviations.
Not a native-vs-pandas case, so not part of bench/run.py.

The data sets come bundled with statsmodels (a health-insurance experiment, 20,190 rows; a survey
of affairs, 6,366 rows) and scikit-learn (a breast-cancer set, 569 rows), which the library does
not need: a data set whose package cannot be imported is skipped.

Usage: python bench/point_mass_real.py
"""
import sys

import numpy as np
import pandas as pd

from service.core.constraints.learner import RallowenLearner

DISTRIBUTION_KINDS = ("numeric_distribution", "categorical_numeric_distribution")
SEED = 0


def randhie():
    from statsmodels.datasets import randhie as data
    return data.load_pandas().data, ["idp", "hlthg", "hlthf", "hlthp"], ["lpi", "fmde", "mdvis"]


def fair():
    from statsmodels.datasets import fair as data
    return data.load_pandas().data, ["rate_marriage", "religious", "occupation"], ["affairs"]


def breast_cancer():
    from sklearn.datasets import load_breast_cancer
    return load_breast_cancer(as_frame=True).frame, ["target"], ["mean concavity", "worst concave points"]


DATA_SETS = {"randhie (statsmodels)": randhie, "fair (statsmodels)": fair,
             "breast cancer (scikit-learn)": breast_cancer}


def marked(constraint_set, payload, column=None):
    """Rows of ``payload`` marked by the distribution constraints (on ``column`` when given)."""
    payload = payload.assign(scoring_id=range(len(payload)))
    rows = np.zeros(len(payload), dtype=bool)
    for constraint in constraint_set.constraints.values():
        if constraint.name.value not in DISTRIBUTION_KINDS or (column and column not in constraint.columns):
            continue
        result = pd.DataFrame({"scoring_id": payload["scoring_id"]})
        constraint.check_violations(payload, result)
        if constraint.id in result:
            rows |= result[constraint.id].notna().to_numpy()
    return rows.mean()


def main():
    print("| data set | column | most common value's share | clean rows marked | on the column | shifted rows marked |")
    print("|---|---|---:|---:|---:|---:|")
    for label, load in DATA_SETS.items():
        try:
            frame, categorical, columns = load()
        except ImportError as error:
            print(f"  skipped {label}: {error}", file=sys.stderr)
            continue
        order = np.random.default_rng(SEED).permutation(len(frame))
        train, test = frame.iloc[order[: len(frame) // 2]], frame.iloc[order[len(frame) // 2:]]
        learner = RallowenLearner(train.reset_index(drop=True), list(frame.columns), categorical, progress_bar=False)
        constraint_set = learner.learn_constraints(enable_two_col_learner=True)
        test = test.reset_index(drop=True)
        clean = marked(constraint_set, test)
        for column in columns:
            shifted = test.assign(**{column: test[column] + 3.0 * frame[column].std()})
            share = frame[column].value_counts(normalize=True).iloc[0]
            print(f"| {label} | {column} | {share:.1%} | {clean:.1%} | {marked(constraint_set, test, column):.1%} | "
                  f"{marked(constraint_set, shifted, column):.1%} |")


if __name__ == "__main__":
    main()
