"""Batch drift constraints, end to end: learn on a Spark training frame, check pandas scoring rows.

What a training driver does:
1. column statistics with `DataColumn` (value counts, or a summary and bucket edges);
2. a bucket-index column "{}_buckets" per continuous column, with Spark's `Bucketizer`;
3. one pass over the partitions with `Pavolin` (`mapPartitions`), then its merges on the driver;
4. a `RallowenSet` of columns and constraints, stored as its record (JSON).
Then a scoring step restores the set and checks a drifted pandas frame with the batch kinds.

Run: make demo   (or, after `make install`: .venv/bin/python examples/batch_drift.py [output.json];
the constraint set's record goes to output.json and stays there; without it, to a folder of this
run that is removed when the run ends)
"""
import json
import os
import sys
import tempfile

import numpy as np
import pandas as pd

from spark_session import start_spark

ROWS = 200_000
PARTITIONS = 6




def training_frame(spark):
    """Seeded synthetic rows: the amount depends on the product, phone sales of "pro" are rare."""
    from pyspark.sql import functions as F

    r = lambda seed: F.rand(seed=seed)  # noqa: E731
    product = F.when(r(1) < 0.5, "basic").when(r(1) < 0.8, "plus").otherwise("pro")
    frame = spark.range(ROWS, numPartitions=PARTITIONS).select(
        F.element_at(F.array(*[F.lit(x) for x in ("north", "south", "east", "west")]),
                     (r(2) * 4).cast("int") + 1).alias("region"),
        product.alias("product"),
        ((r(3) * 5).cast("int") + 1).alias("tier"),
        (F.floor(r(4) * 72) + 18).cast("long").alias("age"),
    )
    amount = (F.when(F.col("product") == "basic", 10 + r(5) * 40)
              .when(F.col("product") == "plus", 40 + r(5) * 80)
              .otherwise(100 + r(5) * 300))
    channel = (F.when((F.col("product") == "pro") & (r(6) < 0.98), F.when(r(7) < 0.5, "web").otherwise("store"))
               .otherwise(F.element_at(F.array(F.lit("web"), F.lit("store"), F.lit("phone")),
                                       (r(8) * 3).cast("int") + 1)))
    return frame.withColumn("amount", F.round(amount, 2)).withColumn("channel", channel)


def fill_summary(frame, column):
    """The column summary a driver computes: counts, extremes, quartiles, tail percentiles and a
    Freedman-Diaconis bin width."""
    from pyspark.sql import functions as F

    from zarn_kelpo_utils.drift.batch.util.constraint_utils import get_tail_thresholds

    lower, upper = get_tail_thresholds(0.01)
    c = F.col(column.name)
    count, lo, hi, mean, std, q, distinct = frame.agg(
        F.count(c), F.min(c), F.max(c), F.mean(c), F.stddev(c),
        F.percentile_approx(c, [0.25, 0.5, 0.75, 0.01, 0.99]), F.approx_count_distinct(c)).first()
    width = 2.0 * (q[2] - q[0]) / count ** (1 / 3)
    column.summary = pd.Series({"count": count, "min": lo, "max": hi, "mean": mean, "stddev": std,
                                "25%": q[0], "50%": q[1], "75%": q[2], lower: q[3], upper: q[4],
                                "bin_width": width, "bins": (hi - lo) / width}, dtype=float)
    column.approx_count_distinct = int(distinct)


def learn(spark):
    from pyspark.ml.feature import Bucketizer

    from zarn_kelpo_utils.drift.batch.constraints.column import DataColumn
    from zarn_kelpo_utils.drift.batch.constraints.entity import RallowenSet
    from zarn_kelpo_utils.drift.batch.constraints.pavolin import Pavolin
    from zarn_kelpo_utils.drift.batch.util.constants import ColumnType

    frame = training_frame(spark).cache()
    types = {"region": ColumnType.CATEGORICAL, "product": ColumnType.CATEGORICAL,
             "channel": ColumnType.CATEGORICAL, "tier": ColumnType.NUMERIC_DISCRETE,
             "age": ColumnType.NUMERIC_CONTINUOUS, "amount": ColumnType.NUMERIC_CONTINUOUS}
    columns = {}
    for name, column_type in types.items():
        column = DataColumn(name, column_type)
        if column_type is ColumnType.NUMERIC_CONTINUOUS:
            fill_summary(frame, column)
        column.compute_stats(frame, ROWS, 200)
        columns[name] = column

    numeric = [c for c in columns.values() if c.dtype is ColumnType.NUMERIC_CONTINUOUS and not c.skip_learning]
    for c in numeric:
        frame = Bucketizer(splits=[float(s) for s in c.splits], inputCol=c.name, outputCol=c.name + "_buckets",
                           handleInvalid="keep").transform(frame)
    # Plain numbers: the numeric range constraints use the lower edges as their content's keys.
    edges = {c.name: np.asarray(c.splits).tolist() for c in numeric}
    buckets = {name: [[e[i], e[i + 1]] for i in range(len(e) - 1)] for name, e in edges.items()}
    categorical = [c for c in columns.values() if c.dtype is ColumnType.CATEGORICAL]

    learner = Pavolin(frame.columns, [c.name + "_buckets" for c in numeric], buckets, [c.name for c in categorical],
                      {c.name: c.value_counts.index.tolist() for c in categorical}, numeric,
                      [["product", "channel"], ["region", "channel"]])
    partials = frame.rdd.mapPartitions(learner).collect()
    print(f"Partition pass: {frame.rdd.getNumPartitions()} partitions gave {len(partials)} partial records, "
          "merged on the driver")

    constraint_set = RallowenSet()
    for column in columns.values():
        constraint_set.add_cl(column)
    learned = (learner.get_pelquists(partials, buckets) + learner.get_wistrels(partials)
               + learner.get_zintaros(partials) + learner.get_ubrenta(categorical + [columns["tier"]]))
    for constraint in learned:
        constraint_set.add_ctr(constraint)
    return constraint_set.to_json()


def check(record):
    from zarn_kelpo_utils.drift.batch.constraints.entity import RallowenSet

    constraint_set = RallowenSet()
    constraint_set.from_json(record)
    payload = pd.DataFrame({
        "region": ["north", "south", "central", "east", "west"],
        "product": ["basic", "pro", "plus", "pro", "basic"],
        "channel": ["web", "phone", "store", "web", "store"],
        "tier": [1, 2, 9, 3, 4],
        "age": [30, 45, 52, 150, 27],
        "amount": [25.0, 250.0, 60.0, 900.0, 95.0],
    })
    result_df = pd.DataFrame(index=payload.index)
    print("\nScoring rows:")
    print(payload.to_string())
    print("\nRows each constraint marked (by index label above; constraints that marked none are "
          "not listed):")
    for constraint in constraint_set.constraints.values():
        constraint.check_violations(payload, result_df)
        flagged = result_df.index[result_df[constraint.id]].tolist()
        if flagged:
            print(f"  {constraint.name.value:<38} {', '.join(constraint.columns):<18} "
                  f"{len(flagged)} row{'s' if len(flagged) > 1 else ''}: {flagged}")


def run(out_path):
    spark = start_spark("batch-drift-example")
    try:
        record = learn(spark)
    finally:
        spark.stop()
    with open(out_path, "w") as f:
        json.dump(record, f, indent=1)
    names = pd.Series([c["name"] for c in record["constraints"]]).value_counts()
    print(f"Constraint set {record['id']} (version {record['version']}): {len(record['columns'])} columns, "
          f"{len(record['constraints'])} constraints, written to {out_path}")
    print("Constraints by kind:")
    for name, count in names.items():
        print(f"  {name:<38} {count}")
    with open(out_path) as f:
        check(json.load(f))


def main():
    if len(sys.argv) > 1:
        run(sys.argv[1])
        return
    # The record is only read back by this run: it leaves nothing behind, and runs side by side
    # never share a file.
    with tempfile.TemporaryDirectory(prefix="batch_drift-") as folder:
        run(os.path.join(folder, "batch_constraints.json"))
    print(f"\n{folder} is removed with the run; give a path (batch_drift.py output.json) to keep the record.")


if __name__ == "__main__":
    main()
