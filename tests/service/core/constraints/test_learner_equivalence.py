"""The whole in-memory learning against its plain pandas formulation (bench/learner_pandas.py):
the same constraint records, in the same order, over seeded frames with categorical, discrete
and continuous columns, nulls, flags, whole-number targets and a shuffled index."""
import contextlib
import io
import json

import numpy as np
import pandas as pd
import pytest

from learner_pandas import learn_plain
from service.core.constraints.entity import RallowenSet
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


@pytest.mark.parametrize("rows, seed", [(40, 0), (300, 1), (3000, 2), (20000, 3)])
def test_learning_gives_the_records_of_the_plain_formulation(rows, seed):
    frame, features, categorical = mixed_frame(rows, seed)
    with contextlib.redirect_stdout(io.StringIO()):
        ctrset = RallowenLearner(frame, features, categorical, False).learn_constraints(True)
    assert normalised(records(ctrset)) == normalised(learn_plain(frame, features, categorical))


def test_a_source_column_changed_between_pairs_is_coded_again():
    rng = np.random.default_rng(5)
    frame = pd.DataFrame({"c": rng.choice(np.array(["a", "b"], dtype=object), 3000),
                          "x": rng.normal(0, 1, 3000), "y": rng.normal(5, 2, 3000)})
    ctrset = RallowenSet()
    ColStatsComputer(ctrset, frame, ["c", "x", "y"], ["c"], False).compute_stats()
    calls = []

    def callback(*args):
        calls.append(args)
        if len(calls) == 1:          # after the first pair, in place: the column's own buffer
            frame["c"].to_numpy()[:] = "a"

    TwoColCtrLearner(ctrset, frame, ["c", "x", "y"], ["c"], False, callback).learn_constraints()
    stored = [list(c.content.get("ranges", c.content.get("distribution", {})))
              for c in ctrset.constraints.values()]
    assert sorted(stored[0]) == ["a", "b"] and stored[1:] == [["a"], ["a"], ["a"]]
