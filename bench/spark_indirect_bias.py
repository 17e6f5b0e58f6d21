"""The batch indirect-bias road on local Spark: time and Spark jobs of each call.

Not a native-vs-pandas case, so not part of bench/run.py. A seeded frame (a protected attribute,
a numeric proxy of it, two numeric and two categorical attributes, a favourable flag) is built
and cached before the clock starts; then `Selvaran.find_correlated_attributes`,
`Fenwolds.find_correlated_maj_min` and `Haldric.get_correlated_attr_group_counts` (both groups)
run once each. Jobs are counted through a job group and the status tracker.

Usage: PYTHONPATH=build/dev/python:host python bench/spark_indirect_bias.py [rows] [cores]
"""
import os
import sys
import time


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    cores = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    os.environ["PYSPARK_PYTHON"] = sys.executable
    from pyspark.sql import SparkSession
    from pyspark.sql import functions as F

    from zarn_kelpo_utils.fairness.batch.utils.indirect_bias.haldric import Haldric
    from zarn_kelpo_utils.fairness.batch.utils.indirect_bias.selvaran import Fenwolds, Selvaran

    spark = (SparkSession.builder.master(f"local[{cores}]").config("spark.ui.enabled", "false")
             .config("spark.ui.showConsoleProgress", "false").config("spark.driver.memory", "4g")
             .config("spark.sql.shuffle.partitions", str(2 * cores)).getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    r = lambda seed: F.rand(seed=seed)  # noqa: E731
    frame = spark.range(rows, numPartitions=2 * cores).select(
        F.when(r(1) < 0.6, "Male").otherwise("Female").alias("sex"),
        (F.floor(r(2) * 50) + 18).cast("int").alias("age"), r(3).alias("score"),
        F.when(r(4) < 0.5, "north").otherwise("south").alias("region"),
        F.when(r(5) < 0.7, "salaried").otherwise("hourly").alias("contract"),
        r(6).alias("u"), (r(7) < 0.4).cast("int").alias("approved"))
    frame = frame.withColumn("hours", F.round(F.when(F.col("sex") == "Male", 40 + F.col("u") * 20)
                                              .otherwise(20 + F.col("u") * 20), 1)).drop("u").cache()
    frame.count()

    context = spark.sparkContext
    results = []

    def run(name, fn, *args):
        context.setJobGroup(name, name)
        start = time.perf_counter()
        out = fn(*args)
        seconds = time.perf_counter() - start
        results.append((name, seconds, len(context.statusTracker().getJobIdsForGroup(name))))
        return out

    details = {"feature_columns": ["age", "score", "region", "contract", "hours"],
               "categorical_columns": ["region", "contract"]}
    correlated = run("find_correlated_attributes", Selvaran.find_correlated_attributes, frame, details, "sex")
    names = [c["feature"] for c in correlated] + ["contract"]
    majority, minority = run("find_correlated_maj_min", Fenwolds.find_correlated_maj_min, frame,
                             {"feature": "sex", "majority": ["Male"], "minority": ["Female"]}, names)
    for group in majority + minority:
        group_df = frame.filter(frame.sex == group["feature_value"])
        fav_df = group_df.filter("approved = 1")
        count, fav_count = group_df.count(), fav_df.count()
        run(f"get_correlated_attr_group_counts({group['feature_value']})", Haldric.get_correlated_attr_group_counts,
            group["feature_value"], group["correlations"], group_df, fav_df, count, fav_count)
    spark.stop()

    print(f"Batch indirect bias on local[{cores}]: {rows:,} rows; correlated: {names[:-1]}; "
          f"mapped and counted: {names}")
    print(f"{'call':<48} {'seconds':>8} {'jobs':>5}")
    for name, seconds, jobs in results:
        print(f"{name:<48} {seconds:>8.2f} {jobs:>5}")


if __name__ == "__main__":
    main()
