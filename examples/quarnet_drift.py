"""Batch drift detection model: learn where a monitored model's predictions go wrong.

What a batch training job does:
1. it has a scored training frame: the monitored model's features, the ground truth, and the
   model's prediction and class probabilities (here a Spark ML logistic regression, three classes,
   scored on seeded synthetic rows; its probability vector becomes an array column);
2. it builds `Quarnet` from the frame and its `ddm_inputs` (validated at construction);
3. `generate_quarnet` labels every row by whether the prediction was right, adds the per-class
   probabilities and the gap between the two largest, balances the training split and fits a
   gradient-boosted-tree pipeline;
4. it reads the fitted pipeline and the two accuracies from the instance.

Run: make demo   (or, after `make install`: .venv/bin/python examples/quarnet_drift.py)
"""
import logging

from spark_session import start_spark

ROWS = 20_000




def scored_frame(spark):
    """Seeded rows scored by a real monitored model. It is weaker in the "east" region, where the
    class depends on a feature the model never sees: the drift model can learn where it errs."""
    from pyspark.ml.classification import LogisticRegression
    from pyspark.ml.feature import VectorAssembler
    from pyspark.ml.functions import vector_to_array
    from pyspark.sql import functions as F

    r = lambda seed: F.rand(seed=seed)  # noqa: E731
    frame = spark.range(ROWS, numPartitions=8).select(
        *[(r(i) * 10).alias(f"x{i}") for i in range(4)],
        F.element_at(F.array(*[F.lit(v) for v in ("north", "south", "east", "west")]),
                     (r(10) * 4).cast("int") + 1).alias("region"),
        (r(11) * 10).alias("hidden"),
    )
    signal = F.when(F.col("region") == "east", F.col("hidden")).otherwise(F.col("x0") + F.col("x1") * 0.3)
    frame = frame.withColumn("label", F.when(signal < 4, 0.0).when(signal < 7, 1.0).otherwise(2.0))
    assembler = VectorAssembler(inputCols=["x0", "x1", "x2", "x3"], outputCol="features")
    train, _ = frame.randomSplit([0.5, 0.5], seed=1)
    monitored = LogisticRegression(maxIter=50).fit(assembler.transform(train))
    scored = monitored.transform(assembler.transform(frame))
    return scored.select("x0", "x1", "x2", "x3", "region", "label", "prediction",
                         vector_to_array("probability").alias("probability"))


def main():
    from zarn_kelpo_utils.drift.batch.quarnet import Quarnet

    logging.basicConfig(level=logging.INFO, format="%(levelname)s %(message)s")
    spark = start_spark("quarnet-example")
    scored = scored_frame(spark).cache()
    right = scored.filter(scored["label"] == scored["prediction"]).count() / scored.count()
    print(f"Monitored model: 3-class logistic regression, right on {right:.1%} of {ROWS:,} rows")

    ddm_inputs = {
        "model_type": "multiclass",
        "feature_columns": ["x0", "x1", "x2", "x3", "region"],
        "categorical_columns": ["region"],
        "label_column": "label",
        "prediction": "prediction",
        "probability": "probability",
    }
    quarnet = Quarnet(scored, ddm_inputs)
    quarnet.generate_quarnet()

    print()
    print(f"base_model_accuracy     {quarnet.base_model_accuracy:.4f}  (share of test rows the model got right)")
    print(f"base_predicted_accuracy {quarnet.base_predicted_accuracy:.4f}  (share the drift model expects right)")
    print("Drift model inputs:", quarnet.ddm_features)
    print("Fitted stages:")
    for stage in quarnet.ddm_model.stages:
        print("  ", stage)
    gbt = quarnet.ddm_model.stages[-1]
    print(f"   classifier: maxIter={gbt.getMaxIter()} maxBins={gbt.getMaxBins()} seed={gbt.getSeed()}")
    spark.stop()


if __name__ == "__main__":
    main()
