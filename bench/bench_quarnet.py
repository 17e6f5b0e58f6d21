"""The Spark drift detection model build (`Quarnet`) on local Spark at 1, 2 and 4 cores.

Not a native-vs-pandas case (`cases()` is empty, so bench/run.py passes over it): each core count
runs in its own process with its own local SparkSession. The scored frame (100,000 rows, 17 numeric
and 3 categorical features, a label, a prediction right on about three rows in four and a
two-class probability array) is built and cached before the clock starts. The clock covers the
construction (validation) and `generate_quarnet` without tuning; the share in Spark's own `fit` is
timed by a `Pipeline` whose `fit` is measured, and the Spark jobs are counted with the status
tracker, those of the fit apart.

Usage: PYTHONPATH=build/dev/python:host python bench/bench_quarnet.py [rows]
"""
import os
import subprocess
import sys
import time
import uuid

N_NUM, N_CAT, PARTITIONS = 17, 3, 8


def cases():
    return []


def scored_frame(spark, rows):
    from pyspark.sql import functions as F

    nums = [F.rand(seed=i).alias(f"n{i}") for i in range(N_NUM)]
    cats = [F.concat(F.lit("k"), (F.rand(seed=100 + i) * (5 + 10 * i)).cast("int").cast("string")).alias(f"c{i}")
            for i in range(N_CAT)]
    frame = spark.range(rows, numPartitions=PARTITIONS).select(*nums, *cats)
    score = F.col("n0") + F.col("n1") * 0.5 + F.when(F.col("c0") == "k1", 0.3).otherwise(0.0)
    frame = frame.withColumn("y", (score > 0.9).cast("int"))
    # The monitored model errs more often where n2 is high: something the drift model can learn.
    wrong = F.rand(seed=999) < F.when(F.col("n2") > 0.7, 0.6).otherwise(0.1)
    frame = frame.withColumn("p", F.when(wrong, 1 - F.col("y")).otherwise(F.col("y")))
    confidence = 0.5 + F.rand(seed=998) * 0.5
    frame = frame.withColumn("prob", F.when(F.col("p") == 1, F.array(1 - confidence, confidence))
                             .otherwise(F.array(confidence, 1 - confidence)))
    return frame


def run_one(cores, rows):
    from pyspark.ml import Pipeline
    from pyspark.ml.evaluation import BinaryClassificationEvaluator
    from pyspark.sql import SparkSession

    import zarn_kelpo_utils.drift.batch.quarnet as quarnet_mod

    spark = (SparkSession.builder.master(f"local[{cores}]").config("spark.ui.enabled", "false")
             .config("spark.ui.showConsoleProgress", "false").config("spark.driver.memory", "4g")
             .config("spark.sql.shuffle.partitions", str(PARTITIONS)).getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    sc = spark.sparkContext
    frame = scored_frame(spark, rows).cache()
    frame.count()

    tracker, group = sc.statusTracker(), uuid.uuid4().hex
    phases = {name: [0.0, 0] for name in ("validate", "filter", "balance", "stages", "fit", "evaluate", "train")}

    def timed(name, fn):
        def run(*args, **kwargs):
            before = len(tracker.getJobIdsForGroup(group))
            start = time.perf_counter()
            try:
                return fn(*args, **kwargs)
            finally:
                phases[name][0] += time.perf_counter() - start
                phases[name][1] += len(tracker.getJobIdsForGroup(group)) - before
        return run

    class TimedPipeline(Pipeline):
        def fit(self, dataset, params=None):
            return timed("fit", super().fit)(dataset, params)

    class TimedEvaluator(BinaryClassificationEvaluator):
        def evaluate(self, dataset, params=None):
            return timed("evaluate", super().evaluate)(dataset, params)

    quarnet_mod.Pipeline = TimedPipeline
    quarnet_mod.BinaryClassificationEvaluator = TimedEvaluator
    inputs = {"model_type": "binary", "feature_columns": [f"n{i}" for i in range(N_NUM)] + [f"c{i}" for i in range(N_CAT)],
              "categorical_columns": [f"c{i}" for i in range(N_CAT)], "label_column": "y", "prediction": "p",
              "probability": "prob"}
    sc.setJobGroup(group, "quarnet")
    devnull = open(os.devnull, "w")
    stdout, sys.stdout = sys.stdout, devnull  # the schema prints
    try:
        start = time.perf_counter()
        q = timed("validate", quarnet_mod.Quarnet)(frame, inputs)
        for name, op in (("filter", "__filter_missing_values"), ("balance", "__balance_data"),
                         ("stages", "__get_ddm_stages"), ("train", "__train_ddm_without_tuning")):
            attr = "_Quarnet" + op
            setattr(q, attr, timed(name, getattr(q, attr)))
        q.generate_quarnet()
        end = time.perf_counter()
    finally:
        sys.stdout = stdout
    jobs = len(tracker.getJobIdsForGroup(group))
    spark.stop()
    assert 0 < q.base_model_accuracy < 1 and q.base_predicted_accuracy is not None
    # The training's own part: the accuracy shares (its fit and evaluation are Spark's).
    shares = [phases["train"][0] - phases["fit"][0] - phases["evaluate"][0],
              phases["train"][1] - phases["fit"][1] - phases["evaluate"][1]]
    own = [phases[k][0] for k in ("validate", "filter", "balance", "stages")] + [shares[0]]
    own_jobs = [phases[k][1] for k in ("validate", "filter", "balance", "stages")] + [shares[1]]
    print(end - start, phases["fit"][0], phases["evaluate"][0], jobs, phases["fit"][1], phases["evaluate"][1],
          *own, *own_jobs, f"{q.base_model_accuracy:.4f}", f"{q.base_predicted_accuracy:.4f}")


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    print(f"Quarnet build on local Spark: {rows:,} rows x {N_NUM + N_CAT} features, {PARTITIONS} partitions, "
          "no tuning")
    print("Seconds (Spark jobs): the whole build; Spark's own fit and evaluation; the module's own work "
          "(validation, missing-value filter, balancing, maxBins counts, accuracy shares)")
    print(f"{'cores':>5} {'total':>12} {'fit':>12} {'fit share':>9} {'evaluate':>10} {'own':>10} {'own share':>9} "
          f"{'speed-up':>8}   own: validate / filter / balance / maxBins / shares")
    base = None
    for cores in (1, 2, 4):
        out = subprocess.run([sys.executable, __file__, "--one", str(cores), str(rows)], check=True,
                             capture_output=True, text=True).stdout.split()
        total, fit, evaluate = map(float, out[:3])
        jobs, fit_jobs, eval_jobs = map(int, out[3:6])
        own, own_jobs = list(map(float, out[6:11])), list(map(int, out[11:16]))
        base = base or total
        parts = " / ".join(f"{t:.2f} ({j})" for t, j in zip(own, own_jobs))
        print(f"{cores:>5} {total:>7.2f} ({jobs:>2}) {fit:>7.2f} ({fit_jobs:>2}) {fit / total:>9.1%} "
              f"{evaluate:>5.2f} ({eval_jobs}) {sum(own):>5.2f} ({sum(own_jobs):>2}) {sum(own) / total:>9.1%} "
              f"{base / total:>7.2f}x   {parts}")
    print(f"accuracies (last run): model {out[16]}, predicted {out[17]}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--one":
        run_one(int(sys.argv[2]), int(sys.argv[3]))
    else:
        main()
