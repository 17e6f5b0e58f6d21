"""Tests of the notebook drift trainer `Tesslow` and its drift archive."""

import ast
import gzip
import io
import json
import math
import pickle
import tarfile
import warnings

import numpy as np
import pandas as pd
import pytest
import sklearn
from sklearn.linear_model import LogisticRegression

from service.core.constraints.entity import RallowenSet
from zarn_kelpo_utils.drift import tesslow
from zarn_kelpo_utils.drift.tesslow import Tesslow

QUALITY_MESSAGE = ("The trained drift detection model did not meet quality standards . "
                   "Drop in accuracy cannot be detected.")
NO_ARCHIVE = "Archive creation cannot proceed as drift detection model or constraints json does not exist"
DEPRECATED = "Call to deprecated method. This method will be removed in the next release."
VERSION = f"scikit-learn-{sklearn.__version__}"
FEATURES = ["x", "y", "c"]


# --- fixtures ------------------------------------------------------------------

@pytest.fixture(scope="module")
def scored():
    """A seeded frame and a scoring function of a logistic regression trained on it."""
    rng = np.random.default_rng(3)
    n = 300
    frame = pd.DataFrame({"x": rng.normal(size=n), "y": rng.normal(size=n), "c": rng.choice(["a", "b", "c"], n)})
    frame["label"] = ((frame.x + 0.5 * frame.y + rng.normal(scale=0.8, size=n)) > 0).astype(int)
    model = LogisticRegression().fit(frame[["x", "y"]], frame["label"])

    def score(batch):
        return model.predict_proba(batch[["x", "y"]]), model.predict(batch[["x", "y"]])

    return frame, score, model


@pytest.fixture
def frame(scored):
    return scored[0].copy()


def config(**top):
    base = {"problem_type": "binary", "label_column": "label", "feature_columns": list(FEATURES),
            "categorical_columns": ["c"]}
    base.update(top)
    return base


class StubConstraints:
    def __init__(self, record=None):
        self.record = {"id": "set-1", "constraints": []} if record is None else record

    def to_json(self):
        return self.record


@pytest.fixture
def fake_model(monkeypatch):
    """Stands in for the service's drift detection model: records its calls, reports set accuracies."""
    class Model:
        made, writes = [], []
        accuracies = (0.8, 0.8)
        failure = None

        def __init__(self, *args):
            self.args = args
            Model.made.append(self)

        def generate(self, *args):
            self.generate_args = args
            if Model.failure:
                raise Model.failure
            self.base_client_accuracy, self.base_predicted_accuracy = Model.accuracies

        @staticmethod
        def create_model_tar(*args):
            Model.writes.append(args)

    monkeypatch.setattr(tesslow, "Quarnet", Model)
    return Model


@pytest.fixture
def fake_manager(monkeypatch):
    """Stands in for the service's constraint manager: records its calls, returns `result`."""
    class Manager:
        built, calls = 0, []
        result = StubConstraints()

        def __init__(self):
            Manager.built += 1

        def learn_constraints(self, *args, **kwargs):
            Manager.calls.append((args, kwargs))
            return Manager.result

    monkeypatch.setattr(tesslow, "RallowenMgr", Manager)
    return Manager


class Untruthful:
    def __bool__(self):
        raise RuntimeError("no truth value")


def members(archive):
    with tarfile.open(fileobj=io.BytesIO(archive), mode="r:gz") as tar:
        return {info.name: tar.extractfile(info).read() for info in tar.getmembers()}, tar.getmembers()


# --- configuration -------------------------------------------------------------

@pytest.mark.parametrize("problem, model_drift, data_drift", [
    ("binary", True, True), ("multiclass", True, True), ("regression", False, True)])
def test_problem_type_sets_the_two_switches(frame, problem, model_drift, data_drift):
    trainer = Tesslow(frame, config(problem_type=problem))
    assert (trainer._enable_model_drift, trainer._enable_data_drift) == (model_drift, data_drift)


SUPPORTED = ("Supported types for model drift are: ['binary', 'multiclass']. "
             "Supported types for data drift are: ['binary', 'multiclass', 'regression']")


class ListSubclass(list):
    pass


@pytest.mark.parametrize("changes, message", [
    ({"problem_type": "Binary"}, f"Drift detection is not supported for Binary. {SUPPORTED}"),
    ({"problem_type": None}, f"Drift detection is not supported for None. {SUPPORTED}"),
    ({"label_column": None}, "'label_column':None missing in training data"),
    ({"label_column": "z"}, "'label_column':z missing in training data"),
    ({"feature_columns": None}, "'feature_columns should be a non empty list"),
    ({"feature_columns": ("x", "y")}, "'feature_columns should be a non empty list"),
    ({"feature_columns": []}, "'feature_columns should be a non empty list"),
    ({"feature_columns": ListSubclass(["x"])}, "'feature_columns should be a non empty list"),
    ({"feature_columns": ["x", "q"], "categorical_columns": None}, "Feature columns missing in training data.Details:['q']"),
    ({"categorical_columns": "c"}, "'categorical_columns' should be a list of values"),
    ({"categorical_columns": ["c", "label", "label"]},
     "'categorical_columns' should be subset of feature columns.Details:['label']"),
])
def test_invalid_configuration_raises_the_plain_exception(frame, changes, message):
    with pytest.raises(Exception) as info:
        Tesslow(frame, config(**changes))
    assert type(info.value) is Exception and str(info.value) == message


def test_missing_features_are_listed_once_each(frame):
    with pytest.raises(Exception) as info:
        Tesslow(frame, config(feature_columns=["x", "p", "q", "p"], categorical_columns=None))
    prefix = "Feature columns missing in training data.Details:"
    text = str(info.value)
    assert text.startswith(prefix) and sorted(ast.literal_eval(text[len(prefix):])) == ["p", "q"]


@pytest.mark.parametrize("categorical", [None, [], "absent"])
def test_categorical_columns_none_empty_or_absent_are_accepted(frame, categorical):
    given = config()
    if categorical == "absent":
        del given["categorical_columns"]
        categorical = None
    else:
        given["categorical_columns"] = categorical
    assert Tesslow(frame, given).categorical_columns == categorical


@pytest.mark.parametrize("value", [False, 0, None, ""])
def test_disabled_trainer_holds_only_the_switch_and_does_nothing(value, fake_model):
    trainer = Tesslow("not a frame", {"enable_drift": value})
    assert vars(trainer) == {"enable_drift": value}
    assert trainer.run(persist_archive=True) is None and fake_model.made == []
    for step in (lambda: trainer.generate_quarnet(None), trainer.learn_constraints, trainer.get_archive,
                 trainer.create_archive):
        with pytest.raises(AttributeError):
            step()


def test_text_false_enables_the_trainer(frame):
    with pytest.raises(Exception, match="not supported for None"):
        Tesslow(frame, {"enable_drift": "false"})


@pytest.mark.parametrize("raw, expected", [
    ("absent", True), (None, True), (True, True), ("0", True), ("no", True), ("FALSE", True),
    (False, False), ("false", False), ("False", False), (0, False), (0.0, False)])
def test_quality_check_is_normalised(frame, raw, expected):
    model_drift = {} if raw == "absent" else {"check_for_ddm_quality": raw}
    assert Tesslow(frame, config(model_drift=model_drift)).check_for_ddm_quality is expected


def test_defaults_attribute_order_and_kept_frame(frame):
    first, second = Tesslow(frame, config()), Tesslow(frame, config(model_drift={"batch_size": None}))
    assert list(vars(first)) == [
        "enable_drift", "_enable_model_drift", "_enable_data_drift", "training_data_frame", "label_column",
        "feature_columns", "categorical_columns", "quarnet", "constraints", "ddm_message", "ddm_properties",
        "optimise", "score", "batch_size", "check_for_ddm_quality", "ddm_quality_check_threshold",
        "two_column_learner_limit", "categorical_unique_threshold", "user_overrides"]
    defaults = (first.optimise, first.score, first.batch_size, first.ddm_quality_check_threshold,
                first.two_column_learner_limit, first.categorical_unique_threshold, first.user_overrides)
    assert defaults == (True, None, 5000, 0.3, 200, 0.8, [])
    assert type(first.batch_size) is int and type(first.ddm_quality_check_threshold) is float
    assert second.batch_size is None
    assert first.user_overrides is not second.user_overrides
    assert first.training_data_frame is frame


@pytest.mark.parametrize("frame_arg, given, error", [
    ("frame", ["problem_type"], AttributeError),                       # not a mapping
    ("frame", config(model_drift=None), AttributeError),               # present but None
    ("frame", config(data_drift=None), AttributeError),
    ("frame", config(feature_columns=["x", ["y"]]), TypeError),        # unhashable name
    (object(), config(), AttributeError),                              # no columns
    ("frame", {"enable_drift": Untruthful()}, TypeError),              # flag without a truth value
])
def test_bad_input_reaches_the_caller_as_an_error(frame, frame_arg, given, error):
    with pytest.raises(error):
        Tesslow(frame if frame_arg == "frame" else frame_arg, given)


# --- model step and quality gate --------------------------------------------

@pytest.mark.parametrize("client, predicted, threshold, passes", [
    (0.9, 0.5, 0.3, False), (0.5, 0.9, 0.3, False), (0.8, 0.6, 0.3, True),
    (0.75, 0.5, 0.25, True), (0.7, 0.7, 0, True), (0.7, 0.70001, 0, False),
    (math.nan, 0.5, 0.3, False),                    # a gap that cannot be measured does not pass
])
def test_quality_gate(frame, fake_model, client, predicted, threshold, passes):
    fake_model.accuracies = (client, predicted)
    trainer = Tesslow(frame, config())
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert trainer.generate_quarnet(None, ddm_quality_check_threshold=threshold) is None
    if passes:
        assert trainer.quarnet is fake_model.made[0] and trainer._enable_model_drift is True
        assert (trainer.ddm_message, trainer.ddm_properties, caught) == (None, None, [])
        return
    assert trainer.quarnet is None and trainer._enable_model_drift is False
    assert trainer.ddm_message == QUALITY_MESSAGE
    assert list(trainer.ddm_properties.items())[0] == ("model_drift_enabled", "false")
    assert list(trainer.ddm_properties)[1:] == ["base_model_accuracy", "base_predicted_accuracy", "message"]
    assert [(w.category, str(w.message)) for w in caught] == [(UserWarning, QUALITY_MESSAGE)]


def test_failed_gate_properties_and_no_second_training(frame, fake_model):
    fake_model.accuracies = (0.9, 0.5)
    trainer = Tesslow(frame, config())
    with pytest.warns(UserWarning):
        trainer.generate_quarnet(None)
    assert trainer.ddm_properties == {"model_drift_enabled": "false", "base_model_accuracy": 0.9,
                                      "base_predicted_accuracy": 0.5, "message": QUALITY_MESSAGE}
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        trainer.generate_quarnet(None)
    assert len(fake_model.made) == 1


def test_gate_off_keeps_any_model_silently(frame, fake_model):
    fake_model.accuracies = (1.0, 0.0)
    trainer = Tesslow(frame, config())
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        trainer.generate_quarnet(None, check_for_ddm_quality=False)
    assert trainer.quarnet is fake_model.made[0] and trainer.ddm_properties is None


def test_model_gets_its_arguments_and_a_copy_of_the_frame(frame, fake_model):
    trainer = Tesslow(frame, config())
    callback = object()
    trainer.generate_quarnet("score", False, callback, False, 17)
    model = fake_model.made[0]
    assert model.args == ("label", FEATURES, ["c"])
    score, given, optimise, got_callback, bar, batch = model.generate_args
    assert (score, optimise, got_callback, bar, batch) == ("score", False, callback, False, 17)
    assert given is not frame and given.equals(frame)
    given.loc[0, "x"] = 1e9
    assert trainer.training_data_frame.loc[0, "x"] != 1e9


def test_regression_builds_no_model(frame, fake_model):
    trainer = Tesslow(frame, config(problem_type="regression"))
    assert trainer.generate_quarnet("anything", check_for_ddm_quality=Untruthful()) is None
    assert fake_model.made == [] and trainer.quarnet is None


@pytest.mark.parametrize("failure", [RuntimeError("training failed"), KeyboardInterrupt()])
def test_failed_training_leaves_no_model_behind(frame, fake_model, failure):
    fake_model.failure = failure
    trainer = Tesslow(frame, config())
    with pytest.raises(type(failure)):
        trainer.generate_quarnet(None)
    assert trainer.quarnet is None and trainer._enable_model_drift is True
    assert trainer.get_archive() is None


@pytest.mark.parametrize("accuracies, argument", [(("high", 0.5), {}), ((0.9, 0.5), {"ddm_quality_check_threshold": "x"})])
def test_accuracies_or_threshold_that_do_not_compare_raise_type_error(frame, fake_model, accuracies, argument):
    fake_model.accuracies = accuracies
    trainer = Tesslow(frame, config())
    with pytest.raises(TypeError):
        trainer.generate_quarnet(None, **argument)
    assert trainer.quarnet is fake_model.made[0] and trainer.ddm_message is None


@pytest.mark.parametrize("flag", ["optimise", "progress_bar", "check_for_ddm_quality"])
def test_flag_without_truth_value_is_refused_before_training(frame, fake_model, flag):
    trainer = Tesslow(frame, config())
    with pytest.raises(TypeError, match=flag):
        trainer.generate_quarnet(None, **{flag: Untruthful()})
    assert fake_model.made == []


# --- constraints step --------------------------------------------------------

@pytest.mark.parametrize("features, limit, two_columns", [(200, 200, True), (201, 200, False), (2, 0, False),
                                                          (2, 2.5, True)])
def test_two_column_switch(fake_manager, features, limit, two_columns):
    wide = pd.DataFrame(np.zeros((3, features + 1)), columns=[f"f{i}" for i in range(features)] + ["label"])
    trainer = Tesslow(wide, config(feature_columns=[f"f{i}" for i in range(features)], categorical_columns=None))
    trainer.learn_constraints(two_column_learner_limit=limit)
    assert fake_manager.calls[0][1]["enable_two_col_learner"] is two_columns


def test_manager_gets_its_arguments_and_the_frame_itself(frame, fake_manager):
    trainer = Tesslow(frame, config())
    overrides = [{"constraint_type": "x"}]
    trainer.learn_constraints(0, 5, 0.5, 1, overrides)
    args, kwargs = fake_manager.calls[0]
    assert args[0] is frame and args[1:] == (FEATURES, ["c"], 0)
    assert list(kwargs.items()) == [("enable_two_col_learner", True), ("categorical_unique_threshold", 0.5),
                                    ("debug", 1), ("user_overrides", overrides)]
    assert kwargs["user_overrides"] is overrides and trainer.constraints is fake_manager.result


def test_default_overrides_are_one_shared_list(frame, fake_manager):
    Tesslow(frame, config()).learn_constraints()
    Tesslow(frame, config()).learn_constraints()
    (_, first), (_, second) = fake_manager.calls
    assert first["user_overrides"] is second["user_overrides"] == []


def test_without_data_drift_nothing_is_learned(frame, fake_manager):
    trainer = Tesslow(frame, config())
    trainer._enable_data_drift, trainer.constraints = False, "kept"
    assert trainer.learn_constraints(progress_bar=Untruthful(), two_column_learner_limit="x") is None
    assert trainer.constraints == "kept" and fake_manager.built == 0


@pytest.mark.parametrize("arguments, error", [({"two_column_learner_limit": "many"}, TypeError),
                                              ({"debug": Untruthful()}, TypeError)])
def test_bad_constraint_arguments_raise_before_the_manager_learns(frame, fake_manager, arguments, error):
    trainer = Tesslow(frame, config())
    with pytest.raises(error):
        trainer.learn_constraints(**arguments)
    assert fake_manager.calls == [] and trainer.constraints is None


def test_learns_real_constraints(frame):
    trainer = Tesslow(frame, config())
    trainer.learn_constraints(progress_bar=False)
    assert isinstance(trainer.constraints, RallowenSet)
    record = trainer.constraints.to_json()
    assert [c["name"] for c in record["columns"]] == FEATURES and record["constraints"]


# --- run, create_archive and the deprecated writer -------------------------

class Recording(Tesslow):
    """Records what `run` hands to the two steps (reached through the instance)."""
    def generate_quarnet(self, **kwargs):
        self.model_step = kwargs

    def learn_constraints(self, **kwargs):
        self.constraints_step = kwargs


def test_run_hands_the_trainer_parameters_to_the_steps(frame):
    trainer = Recording(frame, config(model_drift={"score": "s", "optimise": 0, "batch_size": 9},
                                      data_drift={"two_column_learner_limit": 3}))
    callback = object()
    assert trainer.run(callback=callback, debug=1, progress_bar=0) is None
    assert list(trainer.model_step.items()) == [
        ("score", "s"), ("batch_size", 9), ("check_for_ddm_quality", True), ("ddm_quality_check_threshold", 0.3),
        ("optimise", 0), ("callback", callback), ("progress_bar", False)]
    assert list(trainer.constraints_step.items()) == [
        ("two_column_learner_limit", 3), ("categorical_unique_threshold", 0.8), ("debug", True),
        ("user_overrides", trainer.user_overrides), ("progress_bar", False)]


@pytest.mark.parametrize("arguments, name", [
    ({"path_prefix": None}, "path_prefix"), ({"file_name": ListSubclass()}, "file_name"),
    ({"file_name": type("Text", (str,), {})("a")}, "file_name"), ({"persist_archive": Untruthful()}, "persist_archive"),
    ({"progress_bar": Untruthful()}, "progress_bar")])
def test_run_refuses_bad_arguments_before_any_step(frame, fake_model, arguments, name):
    trainer = Tesslow(frame, config())
    with pytest.raises(TypeError, match=name):
        trainer.run(**arguments)
    assert fake_model.made == []


def test_run_persisting_calls_the_writer(frame, fake_model, fake_manager):
    trainer = Tesslow(frame, config())
    assert trainer.run(persist_archive=True, progress_bar=False) is None
    (model, constraints, properties, prefix, name), = fake_model.writes
    assert (model, constraints, properties, prefix, name) == (
        fake_model.made[0], fake_manager.result.record, None, ".", "quarnet.tar.gz")


def test_run_with_nothing_learned(frame, fake_model, fake_manager, tmp_path):
    fake_manager.result = None
    trainer = Tesslow(frame, config(problem_type="regression"))
    assert trainer.run() is None
    with pytest.raises(Exception) as info:
        trainer.run(persist_archive=True, path_prefix=str(tmp_path))
    assert type(info.value) is Exception and str(info.value) == NO_ARCHIVE
    assert fake_model.writes == [] and list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("has_model, has_constraints", [(True, False), (False, True)])
def test_create_archive_passes_none_for_what_is_missing(frame, fake_model, has_model, has_constraints):
    trainer = Tesslow(frame, config())
    trainer.quarnet = "model" if has_model else None
    trainer.constraints = StubConstraints() if has_constraints else None
    trainer.create_archive("dir", "f.tar.gz")
    assert fake_model.writes == [("model" if has_model else None, {"id": "set-1", "constraints": []}
                                  if has_constraints else None, None, "dir", "f.tar.gz")]


def test_deprecated_writer_warns_even_when_the_writer_fails(fake_model, monkeypatch):
    with pytest.warns(DeprecationWarning, match=DEPRECATED):
        Tesslow.create_model_tar("model", StubConstraints(), "d", "n")
    assert fake_model.writes == [("model", {"id": "set-1", "constraints": []}, "d", "n")]

    def failing(*args):
        raise OSError("disk full")
    monkeypatch.setattr(fake_model, "create_model_tar", staticmethod(failing))
    with pytest.warns(DeprecationWarning, match=DEPRECATED), pytest.raises(OSError):
        Tesslow.create_model_tar(None)


# --- the drift archive -------------------------------------------------------

@pytest.mark.parametrize("has_model, has_constraints, names", [
    (True, False, ["quarnet.pkl", "ddm_properties.json"]),
    (False, True, ["ddm_properties.json", "data_drift_constraints.json"]),
    (True, True, ["quarnet.pkl", "ddm_properties.json", "data_drift_constraints.json"])])
def test_archive_members_in_order_with_exact_sizes(frame, has_model, has_constraints, names):
    trainer = Tesslow(frame, config())
    trainer.quarnet = {"stand-in": "model"} if has_model else None
    trainer.constraints = StubConstraints({"id": "set-1", "note": "caf\u00e9"}) if has_constraints else None
    archive = trainer.get_archive()
    assert tarfile.is_tarfile(io.BytesIO(gzip.decompress(archive)))
    contents, infos = members(archive)
    assert [info.name for info in infos] == names
    assert all(info.isfile() and info.size == len(contents[info.name]) for info in infos)
    assert contents["ddm_properties.json"] == f'{{\n    "drift_model_version": "{VERSION}"\n}}'.encode()
    assert trainer.ddm_properties_json.getvalue() == contents["ddm_properties.json"]
    if has_constraints:
        assert contents["data_drift_constraints.json"] == b'{\n    "id": "set-1",\n    "note": "caf\\u00e9"\n}'


def test_no_archive_without_model_or_constraints(frame):
    trainer = Tesslow(frame, config())
    assert trainer.get_archive() is None
    assert trainer.ddm_properties is None and not hasattr(trainer, "ddm_properties_json")


def test_properties_text_after_a_failed_gate_and_a_second_call(frame, fake_model):
    fake_model.accuracies = (math.inf, 0.5)
    trainer = Tesslow(frame, config())
    with pytest.warns(UserWarning):
        trainer.generate_quarnet(None)
    trainer.constraints = StubConstraints({"empty": {}, "list": [], "nested": {"a": [1, None]}})
    first = members(trainer.get_archive())[0]
    second = members(trainer.get_archive())[0]
    assert "quarnet.pkl" not in first and first == second
    assert first["ddm_properties.json"].decode() == (
        '{\n    "model_drift_enabled": "false",\n    "base_model_accuracy": Infinity,\n'
        '    "base_predicted_accuracy": 0.5,\n'
        f'    "message": "{QUALITY_MESSAGE}",\n    "drift_model_version": "{VERSION}"\n}}')
    assert first["data_drift_constraints.json"].decode() == (
        '{\n    "empty": {},\n    "list": [],\n    "nested": {\n        "a": [\n            1,\n'
        '            null\n        ]\n    }\n}')
    assert list(trainer.ddm_properties)[-1] == "drift_model_version" and len(trainer.ddm_properties) == 5


def test_archive_failures_keep_what_was_done_before(frame):
    trainer = Tesslow(frame, config())
    trainer.quarnet = lambda: None                       # cannot be pickled
    with pytest.raises((pickle.PicklingError, AttributeError)):
        trainer.get_archive()
    assert trainer.ddm_properties is None and not hasattr(trainer, "ddm_properties_json")

    trainer.quarnet = None
    trainer.constraints = StubConstraints({"bad": {1, 2}})  # a set is no JSON
    with pytest.raises(TypeError):
        trainer.get_archive()
    assert trainer.ddm_properties == {"drift_model_version": VERSION}
    assert trainer.ddm_properties_json.getvalue().startswith(b"{")


def test_round_trip_of_a_real_training(scored, tmp_path):
    frame, score, monitored = scored
    trainer = Tesslow(frame, config(model_drift={"score": score, "optimise": False, "batch_size": 64}))
    archive = trainer.run(progress_bar=False)
    contents, infos = members(archive)
    assert [info.name for info in infos] == ["quarnet.pkl", "ddm_properties.json", "data_drift_constraints.json"]
    assert json.loads(contents["ddm_properties.json"]) == {"drift_model_version": VERSION}
    record = json.loads(contents["data_drift_constraints.json"])
    assert record == json.loads(json.dumps(trainer.constraints.to_json()))

    model = pickle.loads(contents["quarnet.pkl"])   # our own archive, made just above
    assert 0 <= model.base_client_accuracy <= 1 and 0 <= model.base_predicted_accuracy <= 1
    head = frame.head(20)
    predicted = model.predict(head, monitored.predict_proba(head[["x", "y"]]))
    assert predicted.shape == (20,) and set(predicted) <= {0, 1}

    restored = RallowenSet()
    restored.from_json(record)
    assert set(restored.constraints) == set(trainer.constraints.constraints)

    assert trainer.run(persist_archive=True, path_prefix=str(tmp_path), progress_bar=False) is None
    written = members((tmp_path / "quarnet.tar.gz").read_bytes())[0]
    assert list(written) == ["quarnet.pkl", "ddm_properties.json", "data_drift_constraints.json"]
    assert [p.name for p in tmp_path.iterdir()] == ["quarnet.tar.gz"]
