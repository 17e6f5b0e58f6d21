"""Seeded frames and Spark job counting for the batch indirect-bias tests."""
import itertools

import pytest

_groups = itertools.count()


class JobCounter:
    """Counts the Spark jobs started inside `with counter.count(name):` through a job group."""

    def __init__(self, spark):
        self.context = spark.sparkContext
        self.jobs = {}

    def run(self, name, fn, *args):
        group = f"bias-{name}-{next(_groups)}"
        self.context.setJobGroup(group, name)
        try:
            return fn(*args)
        finally:
            self.jobs[name] = len(self.context.statusTracker().getJobIdsForGroup(group))
            self.context.setLocalProperty("spark.jobGroup.id", None)


@pytest.fixture(scope="session")
def job_counter(spark):
    return JobCounter(spark)


@pytest.fixture(scope="session")
def census(spark):
    """600 seeded rows: `hours` and `relationship` are built from `sex`; `age`, `noise` and
    `urban` (a flag) are not; `outcome` marks the favourable rows."""
    from pyspark.sql import functions as F

    r = lambda seed: F.rand(seed=seed)  # noqa: E731
    frame = spark.range(600, numPartitions=2).select(
        F.when(r(1) < 0.6, "Male").otherwise("Female").alias("sex"),
        (r(2) * 50 + 18).cast("int").alias("age"),
        r(3).alias("noise"),
        (r(4) < 0.5).alias("urban"),
        (r(7) < 0.4).cast("int").alias("outcome"),
        r(5).alias("u"), r(6).alias("v"))
    male = F.col("sex") == "Male"
    frame = frame.select(
        "sex", "age", "noise", "urban", "outcome",
        F.round(F.when(male, 44 + F.col("u") * 8).otherwise(30 + F.col("u") * 8), 1).alias("hours"),
        F.when(male, F.when(F.col("v") < 0.8, "Husband").otherwise("Own-child"))
         .otherwise(F.when(F.col("v") < 0.7, "Wife").otherwise("Unmarried")).alias("relationship"))
    return frame.cache()
