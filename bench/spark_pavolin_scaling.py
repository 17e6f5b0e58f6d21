"""The whole batch learning road of `Pavolin` on local Spark at 1, 2 and 4 cores.

Not a native-vs-pandas case, so not part of bench/run.py: each core count runs in its own
process with its own local SparkSession. The frame (10 numeric columns bucketized with Spark's
`Bucketizer`, 5 categorical columns) is built and cached before the clock starts; the time
covers the partition pass over 8 partitions, the collect and the three merges.

Usage: PYTHONPATH=build/dev/python:host python bench/spark_pavolin_scaling.py [rows]
"""
import os
import subprocess
import sys
import time

N_NUM, N_CAT, N_BUCKETS, PARTITIONS = 10, 5, 20, 8


def run_one(cores, rows):
    import itertools
    from types import SimpleNamespace

    from pyspark.ml.feature import Bucketizer
    from pyspark.sql import SparkSession
    from pyspark.sql import functions as F

    from zarn_kelpo_utils.drift.batch.constraints.pavolin import Pavolin

    os.environ["PYSPARK_PYTHON"] = sys.executable
    os.environ["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    spark = (SparkSession.builder.master(f"local[{cores}]").config("spark.ui.enabled", "false")
             .config("spark.driver.memory", "4g").getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    nums = [f"n{i}" for i in range(N_NUM)]
    cats = [f"c{i}" for i in range(N_CAT)]
    frame = spark.range(rows).select(
        *[(F.rand(seed=i) * 100).alias(n) for i, n in enumerate(nums)],
        *[F.concat(F.lit("k"), (F.rand(seed=100 + i) * 8).cast("int").cast("string")).alias(c)
          for i, c in enumerate(cats)])
    width = 100 / N_BUCKETS
    splits = [i * width for i in range(N_BUCKETS + 1)]
    frame = Bucketizer(splitsArray=[splits] * N_NUM, inputCols=nums,
                       outputCols=[n + "_buckets" for n in nums]).transform(frame)
    frame = frame.repartition(PARTITIONS).cache()
    frame.count()
    buckets = {n: [[splits[i], splits[i + 1]] for i in range(N_BUCKETS)] for n in nums}
    p = Pavolin(frame.columns, [n + "_buckets" for n in nums], buckets, cats,
                {c: ["k" + str(i) for i in range(8)] for c in cats},
                [SimpleNamespace(name=n) for n in nums[:N_CAT]], [list(x) for x in itertools.combinations(cats, 2)])
    start = time.perf_counter()
    result = frame.rdd.mapPartitions(p).collect()
    learned = p.get_pelquists(result, buckets), p.get_wistrels(result), p.get_zintaros(result)
    seconds = time.perf_counter() - start
    spark.stop()
    assert sum(learned[0][0].content["ranges"].values()) == rows
    print(f"{cores} {seconds:.3f} {len(result)}")


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    print(f"Pavolin road on local Spark: {rows:,} rows, 25 columns, {PARTITIONS} partitions")
    print(f"{'cores':>5} {'seconds':>9} {'rows/s':>12} {'speed-up':>9}")
    base = None
    for cores in (1, 2, 4):
        out = subprocess.run([sys.executable, __file__, "--one", str(cores), str(rows)], check=True,
                             capture_output=True, text=True).stdout.split()
        seconds = float(out[1])
        base = base or seconds
        print(f"{cores:>5} {seconds:>9.2f} {rows / seconds:>12,.0f} {base / seconds:>8.2f}x")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--one":
        run_one(int(sys.argv[2]), int(sys.argv[3]))
    else:
        main()
