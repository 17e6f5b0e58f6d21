"""Batch indirect bias on Spark, end to end, as the batch fairness job runs it.

1. `Selvaran.find_correlated_attributes`: the attributes correlated with the protected attribute;
2. `Fenwolds.find_correlated_maj_min`: the majority and minority groups mapped onto the values
   and quantile bins of those attributes;
3. `Haldric`: per group, its rows and favourable rows counted per stored value or bin, and the
   distribution rows.

The seeded frame's `weekly_hours` is built from `sex` (a proxy); `age`, `score` and `remote`
are not. Run: make demo   (or, after `make install`: .venv/bin/python examples/indirect_bias_batch.py)
"""

from spark_session import start_spark
from tables import table

ROWS = 20_000


def training_frame(spark):
    from pyspark.sql import functions as F

    r = lambda seed: F.rand(seed=seed)  # noqa: E731
    frame = spark.range(ROWS, numPartitions=4).select(
        F.when(r(1) < 0.65, "Male").otherwise("Female").alias("sex"),
        (F.floor(r(2) * 50) + 18).cast("int").alias("age"),
        F.round(r(3) * 100, 1).alias("score"),
        (r(4) < 0.3).alias("remote"),
        F.when(r(5) < 0.7, "salaried").otherwise("hourly").alias("contract"),
        r(6).alias("u"), r(7).alias("fav"))
    male = F.col("sex") == "Male"
    hours = F.when(male, 40 + F.col("u") * 20).otherwise(20 + F.col("u") * 20)
    frame = frame.withColumn("weekly_hours", F.round(hours, 1))
    # The favourable outcome depends on the hours, so it differs by group through the proxy.
    frame = frame.withColumn("approved", (F.col("fav") < F.col("weekly_hours") / 80).cast("int"))
    return frame.drop("u", "fav").cache()


def main():
    from zarn_kelpo_utils.fairness.batch.utils.indirect_bias.haldric import Haldric
    from zarn_kelpo_utils.fairness.batch.utils.indirect_bias.selvaran import Fenwolds, Selvaran

    spark = start_spark("indirect-bias-example")
    frame = training_frame(spark)
    frame.count()
    model_details = {"feature_columns": ["age", "score", "remote", "contract", "weekly_hours"],
                     "categorical_columns": ["remote", "contract"]}
    correlated = Selvaran.find_correlated_attributes(frame, model_details, "sex")
    print(f"Correlated attributes of 'sex' ({ROWS:,} seeded rows; weekly_hours is built from sex):")
    table(["feature", "correlation_value"], [[c["feature"], c["correlation_value"]] for c in correlated])

    names = [c["feature"] for c in correlated] + ["contract"]
    details = {"feature": "sex", "majority": ["Male"], "minority": ["Female"]}
    majority, minority = Fenwolds.find_correlated_maj_min(frame, details, names)
    print("\nMajority/minority mapping (values and quantile bins of the group's rows, heaviest first):")
    table(["group", "feature", "feature_value", "relative_weight"],
          [[g["feature_value"], c["feature"], v["feature_value"], v["relative_weight"]]
           for g in majority + minority for c in g["correlations"] for v in c["values"][:4]])

    print("\nGroup counts per stored value or bin (distribution rows):")
    rows = []
    for group, kind in ((majority[0], "reference"), (minority[0], "monitored")):
        group_df = frame.filter(frame.sex == group["feature_value"])
        fav_df = group_df.filter("approved = 1")
        count, fav_count = group_df.count(), fav_df.count()
        counts = Haldric.get_correlated_attr_group_counts(group["feature_value"], group["correlations"], group_df,
                                                          fav_df, count, fav_count)
        rows += Haldric.get_correlated_attr_dist_values("sex", group["feature_value"], counts, kind)
        for name, entries in counts.items():
            assert sum(e["total_count"] for e in entries) == count, name  # every row counted once
    table(["protected", "group", "feature", "feature_value", "fav", "unfav", "row_percent", "type"], rows)
    spark.stop()


if __name__ == "__main__":
    main()
