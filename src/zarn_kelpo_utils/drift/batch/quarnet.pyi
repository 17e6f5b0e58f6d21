import logging
from typing import Any, Callable

from pyspark.ml import PipelineModel
from pyspark.sql import DataFrame

DDM_LABEL_COLUMN: str
PROBABILITY_DIFFERENCE: str
logger: logging.Logger

class Quarnet:
    RANDOM_SEED: int
    feature_columns: list[str] | None
    categorical_columns: list[str] | None
    label_column: str | None
    prediction: str | None
    probability: str | None
    spark_df: DataFrame
    class_labels: list[Any] | None
    missing_labels: list[Any] | None
    ddm_model: PipelineModel | None
    base_model_accuracy: float | None
    base_predicted_accuracy: float | None
    enable_ddm_tuning: Any
    max_bins: Any
    ddm_features: list[str] | None
    build_id: str
    ddm_cat_index_col: Callable[[str], str]
    ddm_label_col: str
    ddm_features_col: str
    ddm_prediction_col: str
    ddm_probability_diff_col: str
    model_type: Any
    predicted_labels: list[Any]
    def __init__(self, spark_df: DataFrame, ddm_inputs: dict[str, Any]) -> None: ...
    def generate_quarnet(self) -> None: ...
