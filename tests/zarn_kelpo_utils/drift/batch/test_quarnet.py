import ast
import contextlib
import json
import logging
import random
import re
import sys
import uuid
from collections import OrderedDict

import numpy as np
import pytest

import zarn_kelpo_utils.drift.batch.quarnet as quarnet_mod
from zarn_kelpo_utils.drift.batch.quarnet import Quarnet
from zarn_kelpo_utils.drift.batch.util.constants import DDM_LABEL_COLUMN, PROBABILITY_DIFFERENCE

LOGGER = "zarn_kelpo_utils.drift.batch.quarnet"
SCHEMA = "x double, c string, y int, p int, prob array<double>"
NO_INCORRECT = ("There are no incorrect predictions in the training data. Please retry this configuration after "
                "adding more rows where p is not same as y.")
NO_CORRECT = ("There are no correct predictions in the training data. Please retry this configuration after "
              "adding more rows where p is same as y.")


def inputs(**overrides):
    base = {"model_type": "binary", "feature_columns": ["x", "c"], "categorical_columns": ["c"],
            "label_column": "y", "prediction": "p", "probability": "prob"}
    base.update(overrides)
    return {k: v for k, v in base.items() if v is not ...}


def info_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.INFO]


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    return caplog


@contextlib.contextmanager
def spark_jobs(spark):
    """The ids of the Spark jobs started inside the block."""
    sc = spark.sparkContext
    group = uuid.uuid4().hex
    sc.setJobGroup(group, "counted")
    jobs = []
    try:
        yield jobs
    finally:
        sc.setLocalProperty("spark.jobGroup.id", None)
        jobs.extend(sc.statusTracker().getJobIdsForGroup(group))


def scored_rows(n, seed=7, classes=2, right_when=None):
    """Seeded scored rows (x, c, y, p, prob): the model is right where ``right_when(x)`` holds."""
    rng = random.Random(seed)
    rows = []
    for _ in range(n):
        x = rng.random()
        y = rng.randrange(classes)
        right = right_when(x) if right_when else rng.random() < 0.7
        p = y if right else (y + 1) % classes
        prob = [rng.random() * 0.4 / classes for _ in range(classes)]
        prob[p] = 1.0 - sum(prob) + prob[p]
        rows.append((x, rng.choice("abc"), y, p, prob))
    return rows


@pytest.fixture(scope="module")
def scored_df(spark):
    return spark.createDataFrame(scored_rows(60), SCHEMA)


def bare(**attrs):
    """An instance without construction (no Spark action): only the attributes an operation reads."""
    q = Quarnet.__new__(Quarnet)
    q.__dict__.update(dict(ddm_label_col="L", label_column="y", prediction="p"), **attrs)
    return q


# ---------------------------------------------------------------------------------------------
# Inputs and validation


@pytest.mark.parametrize("ddm_inputs, match", [
    (None, "ddm_inputs"),
    ([("label_column", "y")], "ddm_inputs"),
    (OrderedDict(inputs()), "ddm_inputs"),
    (inputs(feature_columns=...), "not iterable"),
    (inputs(feature_columns=5), "not iterable"),
    (inputs(categorical_columns=...), "not iterable"),
    (inputs(enable_tuning=np.array([1, 0])), "enable_tuning"),
])
def test_bad_inputs_are_type_errors(scored_df, ddm_inputs, match):
    with pytest.raises(TypeError, match=match):
        Quarnet(scored_df, ddm_inputs)


def reason(**problems):
    return "Validation failure  Reason:" + json.dumps(problems)


@pytest.mark.parametrize("overrides, problems", [
    pytest.param(dict(label_column=..., prediction=..., probability=...),
                 dict(missing_label_column=None, missing_prediction_column=None, missing_probability_column=None),
                 id="names-absent"),
    pytest.param(dict(prediction=...), dict(missing_prediction_column=None, label_prediction_dtype_mismatch="true"),
                 id="prediction-absent"),
    pytest.param(dict(prediction="nope", probability="gone"),
                 dict(missing_prediction_column="nope", missing_probability_column="gone",
                      label_prediction_dtype_mismatch="true"), id="named-but-missing"),
    pytest.param(dict(prediction="pd"), dict(label_prediction_dtype_mismatch="true"), id="int-label-double-pred"),
    pytest.param(dict(categorical_columns=["c", "zz"]), dict(unknown_categorical_columns=["zz"]), id="stray-cat"),
    pytest.param(dict(feature_columns=["x", "c", "ghost"]), dict(missing_feature_columns=["ghost"]),
                 id="missing-feature"),
    pytest.param(dict(feature_columns=["x", "ghost"], categorical_columns=["c"], label_column="h\u00e9"),
                 dict(missing_feature_columns=["ghost"], unknown_categorical_columns=["c"],
                      missing_label_column="h\u00e9", label_prediction_dtype_mismatch="true"), id="all-in-order"),
])
def test_validation_failures(spark, overrides, problems):
    df = spark.createDataFrame([], SCHEMA + ", pd double")
    with spark_jobs(spark) as jobs, pytest.raises(Exception) as info:
        Quarnet(df, inputs(**overrides))
    assert type(info.value) is Exception
    assert str(info.value) == reason(**problems)
    assert jobs == []  # the column problems are found from the schema alone


def test_construction(spark, scored_df, logs):
    with spark_jobs(spark) as jobs:
        q = Quarnet(scored_df, inputs(enable_tuning="yes", max_bins="anything"))
    assert list(vars(q)) == [
        "feature_columns", "categorical_columns", "label_column", "prediction", "probability", "spark_df",
        "class_labels", "missing_labels", "ddm_model", "base_model_accuracy", "base_predicted_accuracy",
        "enable_ddm_tuning", "max_bins", "ddm_features", "build_id", "ddm_cat_index_col", "ddm_label_col",
        "ddm_features_col", "ddm_prediction_col", "ddm_probability_diff_col", "model_type", "predicted_labels"]
    assert sorted(q.class_labels) == [0, 1] and sorted(q.predicted_labels) == [0, 1] and q.missing_labels == []
    assert (q.spark_df, q.ddm_model, q.base_model_accuracy, q.ddm_features) == (scored_df, None, None, None)
    assert (q.enable_ddm_tuning, q.max_bins, q.model_type) == ("yes", "anything", "binary")
    assert re.fullmatch("[0-9a-f]{32}", q.build_id)
    b = q.build_id
    assert (q.ddm_label_col, q.ddm_features_col, q.ddm_prediction_col, q.ddm_probability_diff_col) == (
        f"{DDM_LABEL_COLUMN}_{b}", f"features_{b}", f"prediction_{b}", f"{PROBABILITY_DIFFERENCE}_{b}")
    assert q.ddm_cat_index_col("c") == f"c_index_{b}"
    q.build_id = "later"
    assert q.ddm_cat_index_col(col="c") == "c_index_later"
    lines = info_lines(logs)
    assert lines[0].startswith("Fetched a single row from training data to determine length of probability "
                               "array. Row: {'x': ")
    assert lines[1:] == ["Validation and setting of prediction is completed",
                         "Validation and setting of output columns is completed",
                         "Validation and setting of the ddm arguments is completed"]
    # one row, the distinct labels, the distinct predictions (a shuffle may be its own job)
    assert 3 <= len(jobs) <= 5
    other = Quarnet(scored_df, inputs())
    assert other.build_id != b and other.ddm_label_col != q.ddm_label_col


def unvalidated(spark_df, ddm_inputs):
    """The constructor alone, without the validation's Spark actions."""
    q = Quarnet.__new__(Quarnet)
    q._Quarnet__validate_inputs = lambda ddm_inputs: None
    q.__init__(spark_df, ddm_inputs)
    return q


@pytest.mark.parametrize("value, expected", [(None, False), (0, False), ("", False), ("yes", "yes"), (2, 2)])
def test_enable_tuning(scored_df, value, expected):
    q = unvalidated(scored_df, inputs(enable_tuning=value))
    assert q.enable_ddm_tuning == expected and type(q.enable_ddm_tuning) is type(expected)


def test_index_column_function_does_not_keep_the_instance(scored_df):
    import gc
    import weakref

    q = unvalidated(scored_df, inputs())
    ref = weakref.ref(q)
    del q
    gc.collect()
    assert ref() is None


def _labels(text):
    return sorted(ast.literal_eval(text), key=repr)


@pytest.mark.parametrize("rows, model_type, error, message", [
    pytest.param([(0, 0, [0.2, 0.3, 0.5]), (1, 1, [0.2, 0.3, 0.5])], "binary", Exception,
                 "Probability column should be a vector of size 2 for binary model type", id="binary-size"),
    pytest.param([(0, 0, [0.2, 0.3, 0.5]), (1, 1, [0.2, 0.3, 0.5])], "multiclass", Exception,
                 "The unique label count:2 does not match probability vector shape:3", id="count"),
    pytest.param([(0, 0, [0.5, 0.5]), (1, 1, [0.5, 0.5]), (None, 1, [0.5, 0.5])], "binary", Exception,
                 "The unique label count:3 does not match probability vector shape:2", id="null-label-counts"),
    pytest.param([(0, 0, [0.5, 0.5]), (1, 2, [0.5, 0.5])], "binary", Exception, ("[2]", [0, 1]),
                 id="prediction-outside"),
    pytest.param([(0, 0, [0.5, 0.5]), (1, None, [0.5, 0.5])], "binary", Exception, ("[None]", [0, 1]),
                 id="null-prediction"),
    pytest.param([], "binary", IndexError, "list index out of range", id="empty"),
    pytest.param([(0, 0, None), (1, 1, None)], "binary", IndexError, "list index out of range", id="no-arrays"),
])
def test_output_checks(spark, rows, model_type, error, message):
    df = spark.createDataFrame([(0.5, "a", y, p, prob) for y, p, prob in rows], SCHEMA)
    with pytest.raises(error) as info:
        Quarnet(df, inputs(model_type=model_type))
    assert type(info.value) is error
    if isinstance(message, tuple):
        found = re.fullmatch(r"The model predictions '(.*)' are not present in class labels '(.*)' in the "
                             r"training data\.", str(info.value))
        assert found.group(1) == message[0] and _labels(found.group(2)) == message[1]
    else:
        assert str(info.value) == message


def test_output_checks_pass(spark):
    three = spark.createDataFrame([(0.5, "a", y, y, [0.2, 0.3, 0.5]) for y in (0, 1, 2)], SCHEMA)
    assert Quarnet(three, inputs(model_type="multiclass")).class_labels is not None
    # Rows without a probability array are dropped before training: the first row with one decides.
    first_null = spark.createDataFrame([(0.5, "a", 0, 0, None), (0.5, "a", 1, 1, [0.4, 0.6])], SCHEMA)
    assert sorted(Quarnet(first_null, inputs()).class_labels) == [0, 1]


@pytest.mark.parametrize("prob_type, value", [("string", "[0.4, 0.6]"), ("double", 0.6), ("array<string>", ["a"])])
def test_probability_must_be_an_array_of_numbers(spark, prob_type, value):
    df = spark.createDataFrame([(0.5, "a", 0, 0, value)], f"x double, c string, y int, p int, prob {prob_type}")
    with pytest.raises(TypeError, match=re.escape(f"Probability column 'prob' should be an array of numbers, "
                                                  f"not {prob_type}")):
        Quarnet(df, inputs())


# ---------------------------------------------------------------------------------------------
# Derived columns and the build driver (training replaced, so no classifier is fitted)


def prepare(q, monkeypatch, error=None):
    """Runs the build with the training replaced: it records its arguments, then raises ``error``."""
    seen = {}

    def train(stages, ddm_train, ddm_test):
        seen.update(stages=stages, train=ddm_train, test=ddm_test)
        if error:
            raise error

    monkeypatch.setattr(q, "_Quarnet__train_ddm_without_tuning", train, raising=False)
    if error:
        with pytest.raises(type(error)) as info:
            q.generate_quarnet()
        assert info.value is error
    else:
        q.generate_quarnet()
    return seen


def test_derived_columns_binary(spark, monkeypatch, logs, capsys):
    from pyspark.errors import AnalysisException

    rows = [(0.1 * i, "ab"[i % 2], i % 2, i % 2 if i % 3 else 1 - i % 2, [0.3, 0.7]) for i in range(16)]
    rows += [(0.0, "a", 0, 1, [0.5, 0.5]), (0.0, "b", 1, 0, [0.6, None])]
    # A null label or prediction already fails construction (one more label value); a row without a
    # probability array passes it and is dropped before the split.
    rows += [(9.0, "a", 1, 1, None), (9.0, "b", 0, 1, None)]
    q = Quarnet(spark.createDataFrame(rows, SCHEMA), inputs(max_bins=64))
    logs.clear()
    seen = prepare(q, monkeypatch, error=ValueError("boom"))  # passes through the training guard unlogged
    assert not [r for r in logs.records if r.levelno >= logging.ERROR]
    b = q.build_id
    p0, p1, diff = f"prob_{b}_0", f"prob_{b}_1", q.ddm_probability_diff_col
    assert q.spark_df.columns == ["x", "c", q.ddm_label_col, p0, p1, diff]
    assert q.ddm_features == ["x", "c", p0, p1, diff]
    got = sorted((r[q.ddm_label_col], r[p0], r[p1], r[diff]) for r in q.spark_df.collect()
                 if r["x"] == 0.0 and r[p0] != 0.3)
    assert got == [(0, 0.5, 0.5, 0.0), (0, 0.6, None, None)]
    assert [r[diff] for r in q.spark_df.collect() if r[p0] == 0.3] == [pytest.approx(0.4)] * 16
    assert q.spark_df.filter(q.spark_df["x"] == 9.0).count() == 0
    lines = info_lines(logs)
    assert lines[:2] == ["Dropping ['y', 'p', 'prob'] columns from spark_df",
                         "Dropped 2 rows with a missing label, prediction or probability"]
    assert lines[-2:] == ["Using 64 as maxBins argument for GBTClassifier.", "Drift Model tuning is disabled."]
    assert capsys.readouterr().out.count(f" |-- {q.ddm_label_col}: integer") == 2  # prepared and balanced
    assert seen["train"].columns == q.spark_df.columns and seen["test"].columns == q.spark_df.columns
    # A second build finds the scored columns gone.
    with pytest.raises(AnalysisException):
        q.generate_quarnet()


def test_derived_columns_multiclass_text_labels(spark, monkeypatch):
    rows = [(float(i), "a", "abc"[i % 3], "abc"[i % 3] if i % 4 else "abc"[(i + 1) % 3], [0.2, 0.5, 0.3])
            for i in range(24)]
    df = spark.createDataFrame(rows, "x double, c string, y string, p string, prob array<double>")
    q = Quarnet(df, inputs(model_type="multiclass", feature_columns=["x"], categorical_columns=[]))
    prepare(q, monkeypatch)
    b = q.build_id
    assert q.ddm_features == ["x", f"prob_{b}_0", f"prob_{b}_1", f"prob_{b}_2", q.ddm_probability_diff_col]
    diffs = [r[0] for r in q.spark_df.select(q.ddm_probability_diff_col).collect()]
    assert diffs == [pytest.approx(0.2)] * 24
    assert q.max_bins == 32


# ---------------------------------------------------------------------------------------------
# Balancing


def labelled(spark, ones, zeros):
    from pyspark.sql import functions as F

    return spark.range(ones + zeros, numPartitions=2).select(
        F.col("id"), (F.col("id") < ones).cast("int").alias("L"))


@pytest.mark.parametrize("ones, zeros, low, high, zeros_after, ones_after, most_jobs", [
    (900, 100, 1100, 1100, 200, 900, 2),
    (100, 900, 1100, 1100, 900, 200, 2),
    (400, 200, 800, 800, 400, 400, 2),
    (500, 500, 1000, 1000, 500, 500, 4),
    (600, 400, 1001, 1200, None, 600, 4),
])
def test_balance(spark, logs, capsys, ones, zeros, low, high, zeros_after, ones_after, most_jobs):
    q = bare()
    df = labelled(spark, ones, zeros)
    with spark_jobs(spark) as jobs:
        out = q._Quarnet__balance_data(df)
    lines = info_lines(logs)
    counts = ast.literal_eval(lines[0].removeprefix("The DDM Label counts: "))
    assert sorted(counts, key=lambda d: d["L"]) == [{"L": 0, "count": zeros}, {"L": 1, "count": ones}]
    assert list(counts[0]) == ["L", "count"]
    size = int(lines[1].removeprefix("Balanced data size: "))
    assert low <= size <= high and len(lines) == 2
    assert out.count() == size and out.columns == ["id", "L"]
    after = out.filter(out["L"] == 0).count()
    if zeros_after is None:
        assert zeros < after <= ones  # a seeded sample of the smaller class, cut to the difference
    else:
        assert after == zeros_after
    assert out.filter(out["L"] == 1).count() == ones_after
    assert " |-- L: integer" in capsys.readouterr().out
    # The label counts (with their shuffle); a partial sample is counted too.
    assert len(jobs) <= most_jobs
    # Seeded: a second call adds the same rows.
    assert sorted(r.id for r in q._Quarnet__balance_data(df).collect()) == sorted(r.id for r in out.collect())


@pytest.mark.parametrize("ones, zeros, message", [(10, 0, NO_INCORRECT), (0, 10, NO_CORRECT)])
def test_balance_needs_both_classes(spark, logs, ones, zeros, message):
    with pytest.raises(Exception) as info:
        bare()._Quarnet__balance_data(ddm_train=labelled(spark, ones, zeros))
    assert type(info.value) is Exception and str(info.value) == message
    assert info_lines(logs)[0] == f"The DDM Label counts: [{{'L': {1 if ones else 0}, 'count': 10}}]"


def test_private_operations_take_their_arguments():
    q = bare()
    for call in (lambda: q._Quarnet__balance_data(), lambda: q._Quarnet__balance_data(1, 2),
                 lambda: q._Quarnet__balance_data(frame=1), lambda: q._Quarnet__get_ddm_stages(),
                 lambda: q._Quarnet__train_ddm_without_tuning([], 1), lambda: q._Quarnet__verify_predictions("x")):
        with pytest.raises(TypeError):
            call()


# ---------------------------------------------------------------------------------------------
# Stages


@pytest.fixture(scope="module")
def cat_df(spark):
    rows = [(float(i), f"a{i % 7}", f"b{i % 40}", None) for i in range(80)]
    return spark.createDataFrame(rows, "x double, a string, b string, n string")


def stage_instance(cat_df, categorical, max_bins):
    return bare(categorical_columns=categorical, max_bins=max_bins, spark_df=cat_df, build_id="B",
                ddm_cat_index_col=lambda col: f"{col}_index_B", ddm_features_col="F", ddm_prediction_col="P")


@pytest.mark.parametrize("categorical, max_bins, expected, computed", [
    ([], 100, 32, False),
    (["a", "b"], None, 80, True),
    (["a", "b"], 0, 80, True),
    (["a", "b"], -3, 80, True),
    (["a"], 64, 64, False),
    (["n"], None, 32, True),  # no value at all: never fewer than two bins
])
def test_stages(spark, cat_df, logs, categorical, max_bins, expected, computed):
    from pyspark.ml.classification import GBTClassifier
    from pyspark.ml.feature import StringIndexer, VectorAssembler

    q = stage_instance(cat_df, categorical, max_bins)
    with spark_jobs(spark) as jobs:
        stages, gbt = q._Quarnet__get_ddm_stages(["x", *categorical, "p0", "p1", "d"])
    expected = expected if expected != 80 else q.max_bins
    assert q.max_bins == expected and gbt is stages[-1]
    assert [type(s) for s in stages] == [StringIndexer] * len(categorical) + [VectorAssembler, GBTClassifier]
    for indexer, col in zip(stages, categorical):
        assert (indexer.getInputCol(), indexer.getOutputCol(), indexer.getHandleInvalid()) == (
            col, f"{col}_index_B", "keep")
    assembler = stages[-2]
    assert assembler.getInputCols() == ["x", *[f"{c}_index_B" for c in categorical], "p0", "p1", "d"]
    assert (assembler.getOutputCol(), assembler.getHandleInvalid()) == ("F", "keep")
    assert {p.name: v for p, v in gbt.extractParamMap().items() if gbt.isSet(p)} == {
        "labelCol": "L", "maxBins": expected, "maxIter": 10, "featuresCol": "F", "predictionCol": "P",
        "seed": 272}
    lines = info_lines(logs)
    assert lines[-1] == f"Using {expected} as maxBins argument for GBTClassifier."
    if not categorical:
        assert lines == ["There are no categorical columns specified. Setting maxBins to default 32.", lines[-1]]
    elif computed:
        assert lines[0] == "max_bins not supplied as an argument. Finding approximate distinct counts."
        table = lines[1].removeprefix("Approximate distinct counts for categorical variables: \n").splitlines()
        counts = [row.split() for row in table[1:-1]]
        # approximate counts of 7, 40 and 0 distinct values
        assert [c for c, _ in counts] == categorical
        assert all(abs(int(n) - {"a": 7, "b": 40, "n": 0}[c]) <= 2 for c, n in counts)
        assert expected == 32 or q.max_bins == 2 * max(int(n) for _, n in counts)
        assert len(jobs) <= 2  # one aggregation (its shuffle may run as a job of its own)
    else:
        assert len(lines) == 1 and jobs == []


def test_tabulate_is_imported_when_counts_are_computed(cat_df, monkeypatch):
    monkeypatch.setitem(sys.modules, "tabulate", None)
    stage_instance(cat_df, ["a"], 64)._Quarnet__get_ddm_stages(["x", "a"])
    with pytest.raises(ImportError):
        stage_instance(cat_df, ["a"], None)._Quarnet__get_ddm_stages(["x", "a"])


# ---------------------------------------------------------------------------------------------
# Training


def test_accuracy_shares(spark, logs, monkeypatch):
    """A test split of 200 rows, 160 right and 170 predicted right; a stand-in stage predicts."""
    from pyspark.ml import Transformer
    from pyspark.ml.evaluation import BinaryClassificationEvaluator
    from pyspark.sql import functions as F

    class Predict(Transformer):
        def _transform(self, df):
            return df.withColumn("P", (F.col("id") < 170).cast("double")).withColumn(
                "rawPrediction", F.col("P"))

    class Evaluator(BinaryClassificationEvaluator):
        def evaluate(self, dataset, params=None):
            assert self.getLabelCol() == "L" and dataset.count() == 200
            return 0.8765

    monkeypatch.setattr(quarnet_mod, "BinaryClassificationEvaluator", Evaluator)
    test = spark.range(200, numPartitions=2).withColumn("L", (F.col("id") >= 40).cast("int"))
    q = bare(ddm_prediction_col="P")
    q._Quarnet__train_ddm_without_tuning([Predict()], test, test)
    assert (q.base_model_accuracy, q.base_predicted_accuracy) == (0.8, 0.85)
    assert info_lines(logs) == ["Model Accuracy = 87.65%", "original_accuracy:0.8 predicted_accuracy:0.85"]
    assert q.ddm_model.stages[0].__class__ is Predict


def test_train_binary_end_to_end(spark, logs):
    """The model is right exactly when x > 0.5, so the classifier learns it and both shares agree."""
    from pyspark.ml import PipelineModel

    df = spark.createDataFrame(scored_rows(80, seed=3, right_when=lambda x: x > 0.5), SCHEMA).coalesce(1)
    q = Quarnet(df, inputs())
    q.generate_quarnet()
    test = q.spark_df.randomSplit([0.8, 0.2], seed=272)[1]
    share = test.filter(test[q.ddm_label_col] == 1).count() / test.count()
    assert q.base_model_accuracy == share
    assert q.base_predicted_accuracy == pytest.approx(share, abs=0.15)
    assert isinstance(q.ddm_model, PipelineModel) and len(q.ddm_model.stages) == 3
    gbt = q.ddm_model.stages[-1]
    assert (gbt.getMaxIter(), gbt.getSeed(), gbt.getMaxBins(), gbt.getLabelCol()) == (10, 272, 6, q.ddm_label_col)
    assert "Drift Model tuning is disabled." in info_lines(logs)
    assert re.fullmatch(r"Model Accuracy = \d+\.\d\d%", [x for x in info_lines(logs) if "Accuracy =" in x][0])


def test_train_with_tuning(spark, logs, monkeypatch):
    from pyspark.ml import PipelineModel
    from pyspark.ml.tuning import CrossValidator

    grids = []

    class FirstMapOnly(CrossValidator):
        """The real tuner on the first map of its grid and two folds (36 maps x 3 folds take minutes)."""

        def _fit(self, dataset):
            grids.append((self.getEstimatorParamMaps(), self.getNumFolds(), self.getEvaluator()))
            self.setEstimatorParamMaps(grids[-1][0][:1]).setNumFolds(2)
            return super()._fit(dataset)

    monkeypatch.setattr(quarnet_mod, "CrossValidator", FirstMapOnly)
    df = spark.createDataFrame(scored_rows(40, seed=11, right_when=lambda x: x > 0.4), SCHEMA).coalesce(1)
    q = Quarnet(df, inputs(enable_tuning=True, max_bins=16))
    q.generate_quarnet()
    maps, folds, evaluator = grids[0]
    assert len(maps) == 36 and folds == 3 and evaluator.getLabelCol() == q.ddm_label_col
    grid = {tuple(sorted((p.name, v) for p, v in m_.items())) for m_ in maps}
    assert len(grid) == 36 and all(len(m_) == 4 for m_ in maps)
    assert {name for m_ in maps for name in (p.name for p in m_)} == {
        "maxDepth", "stepSize", "featureSubsetStrategy", "subsamplingRate"}
    assert isinstance(q.ddm_model, PipelineModel) and q.ddm_model.stages[-1].getMaxBins() == 16
    lines = info_lines(logs)
    assert "Drift Model tuning is enabled." in lines
    assert any(re.fullmatch(r"Tuned Model Accuracy = \d+\.\d\d%", x) for x in lines)
    assert re.fullmatch(r"original_accuracy:\S+ predicted_accuracy:\S+", lines[-1])


@pytest.mark.parametrize("case", ["already-exists", "invalid-param"])
def test_illegal_argument_mapping(spark, logs, case):
    from pyspark.sql.utils import IllegalArgumentException

    df = spark.createDataFrame(scored_rows(30, seed=2), SCHEMA)
    q = Quarnet(df, inputs(max_bins=1 if case == "invalid-param" else None))
    if case == "already-exists":
        q.ddm_features_col = "x"  # the assembler's output column is already in the frame
        with pytest.raises(Exception) as info:
            q.generate_quarnet()
        assert type(info.value) is Exception and "already exists" in str(info.value)
        assert isinstance(info.value.__context__, IllegalArgumentException)
        assert str(info.value) == str(info.value.__context__)
        assert not [r for r in logs.records if r.levelno >= logging.ERROR]
    else:
        with pytest.raises(IllegalArgumentException) as info:
            q.generate_quarnet()
        errors = [r for r in logs.records if r.levelno == logging.ERROR and r.name == LOGGER]
        assert len(errors) == 1 and errors[0].getMessage() == str(info.value)
        assert errors[0].exc_info[1] is info.value and errors[0].exc_info[2] is not None
    assert q.ddm_model is None and q.base_model_accuracy is None
