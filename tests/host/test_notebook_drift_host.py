"""Tests of the host modules behind the notebook drift trainer: the constraint manager and the
in-memory drift detection model with its archive file writer."""

import io
import json
import os
import pickle
import tarfile

import numpy as np
import pandas as pd
import pytest
import sklearn
from sklearn.tree import DecisionTreeClassifier

from service.core.constraints.entity import RallowenSet
from service.core.constraints.manager import RallowenMgr
from service.core.entity.quarnet import Quarnet

VERSION = f"scikit-learn-{sklearn.__version__}"


@pytest.fixture(scope="module")
def scored():
    """A seeded three-class frame and a shallow tree that errs on part of it."""
    rng = np.random.default_rng(5)
    n = 240
    frame = pd.DataFrame({"x": rng.normal(size=n), "c": rng.choice(["u", "v"], n), "label": rng.integers(0, 3, n)})
    frame.loc[frame.x > 0.5, "label"] = 2
    tree = DecisionTreeClassifier(max_depth=2, random_state=0).fit(frame[["x"]], frame["label"])

    def score(batch):
        return tree.predict_proba(batch[["x"]]), tree.predict(batch[["x"]])

    return frame, score, tree


@pytest.mark.parametrize("categorical", [["c"], None])     # None: the text column is found
def test_manager_learns_and_keeps_the_set(scored, categorical):
    frame = scored[0]
    manager = RallowenMgr()
    result = manager.learn_constraints(frame, ["x", "c"], categorical, False, enable_two_col_learner=True,
                                       categorical_unique_threshold=0.8, debug=False, user_overrides=[])
    assert isinstance(result, RallowenSet) and result and manager.constraint_set is result
    columns = json.loads(json.dumps(result.to_json()))["columns"]
    assert [(c["name"], c["dtype"]) for c in columns] == [("x", "numeric_continuous"), ("c", "categorical")]


def test_model_trains_reports_accuracies_and_predicts_after_pickling(scored):
    frame, score, tree = scored
    progress = []
    model = Quarnet("label", ["x", "c"], ["c"])
    model.generate(score, frame, False, lambda done, total: progress.append((done, total)), False, 100)
    assert progress == [(100, 240), (200, 240), (240, 240)]
    right = (tree.predict(frame[["x"]]) == frame["label"]).mean()
    assert 0 < model.base_client_accuracy < 1 and abs(model.base_client_accuracy - right) < 0.2
    assert 0 <= model.base_predicted_accuracy <= 1

    restored = pickle.loads(pickle.dumps(model))
    unseen = frame.head(5).assign(c="w")                     # a category not seen in training
    assert restored.predict(unseen, tree.predict_proba(unseen[["x"]])).shape == (5,)


@pytest.mark.parametrize("score, batch_size, error", [
    (None, 10, TypeError),
    ("score", 10, TypeError),
    (lambda f: (np.ones((len(f), 2)) / 2, np.zeros(len(f))), 0, ValueError),
    (lambda f: np.ones((len(f), 2)), 10, ValueError),          # no predictions
    (lambda f: (np.ones((len(f) + 1, 2)), np.zeros(len(f))), 10, ValueError),
])
def test_model_refuses_bad_scoring(scored, score, batch_size, error):
    model = Quarnet("label", ["x", "c"], ["c"])
    with pytest.raises(error):
        model.generate(score, scored[0], False, None, False, batch_size)
    assert model.model is None


def test_model_needs_rows_of_both_outcomes(scored):
    frame = scored[0]
    perfect = lambda f: (np.eye(3)[frame.loc[f.index, "label"]], frame.loc[f.index, "label"].to_numpy())
    with pytest.raises(ValueError, match="right on every training row"):
        Quarnet("label", ["x", "c"], ["c"]).generate(perfect, frame, False, None, False, 50)


# --- archive file ------------------------------------------------------------

def read(path):
    with tarfile.open(path, mode="r:gz") as tar:
        return {m.name: tar.extractfile(m).read() for m in tar.getmembers()}


@pytest.mark.parametrize("form, names", [
    (("model", {"id": 1}, {"k": "v"}), ["quarnet.pkl", "ddm_properties.json", "data_drift_constraints.json"]),
    ((None, {"id": 1}, None), ["ddm_properties.json", "data_drift_constraints.json"]),
    (("model", None), ["quarnet.pkl", "ddm_properties.json"]),
])
def test_writer_forms_and_members(tmp_path, form, names):
    properties = form[2] if len(form) == 3 else None
    path = Quarnet.create_model_tar(*form, str(tmp_path), "a.tar.gz")
    contents = read(path)
    assert list(contents) == names
    expected = dict(properties or {}, drift_model_version=VERSION)
    assert json.loads(contents["ddm_properties.json"]) == expected
    assert properties is None or "drift_model_version" not in properties
    assert os.listdir(tmp_path) == ["a.tar.gz"]


def test_writer_makes_no_file_and_keeps_the_old_one_on_failure(tmp_path):
    target = tmp_path / "quarnet.tar.gz"
    with pytest.raises(ValueError):
        Quarnet.create_model_tar(None, None, None, str(tmp_path), "quarnet.tar.gz")
    assert not target.exists()

    Quarnet.create_model_tar("old", None, str(tmp_path), "quarnet.tar.gz")
    before = target.read_bytes()
    with pytest.raises(TypeError):
        Quarnet.create_model_tar("new", {"bad": {1}}, str(tmp_path), "quarnet.tar.gz")   # a set is no JSON
    with pytest.raises((pickle.PicklingError, AttributeError)):
        Quarnet.create_model_tar(lambda: 0, None, None, str(tmp_path), "quarnet.tar.gz")
    assert target.read_bytes() == before and os.listdir(tmp_path) == ["quarnet.tar.gz"]


@pytest.mark.parametrize("args, error", [((1, 2, 3), TypeError), (("m", None, None, None), TypeError),
                                         (("m", None, "/no/such/dir", "f"), FileNotFoundError)])
def test_writer_refuses_bad_calls(args, error):
    with pytest.raises(error):
        Quarnet.create_model_tar(*args)
