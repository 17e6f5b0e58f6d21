import logging
from typing import Any

import numpy as np

MODEL_ACCURACY_THRESHOLD: float
CORRELATION_COEFFICIENT_THRESHOLD: float
CUMULATIVE_CORRELATION_COEFFICIENT_THRESHOLD: float
BINS_COUNT: int
logger: logging.Logger

class Selvaran:
    @classmethod
    def find_correlated_attributes(
        cls, training_data: Any, model_details: dict[str, Any], protected_attribute: str
    ) -> list[dict[str, Any]]: ...
    @classmethod
    def build_correlation_identification_model(
        cls, data: Any, features: list[str], categorical_features: list[str], label_column: str
    ) -> dict[str, Any]: ...
    @classmethod
    def get_aggregate_coefficients(cls, coefficient_matrix: "np.ndarray") -> list[Any]: ...

class Fenwolds:
    @classmethod
    def find_correlated_maj_min(
        cls, training_data: Any, protected_attribute_details: dict[str, Any], correlated_attributes: list[str]
    ) -> tuple[list[dict[str, Any]], list[dict[str, Any]]]: ...
    @classmethod
    def find_maj_min_mapping(
        cls,
        data: Any,
        protected_attribute: str,
        maj_min: list[Any],
        correlated_attributes: list[str],
        categorical_columns: list[str],
    ) -> list[dict[str, Any]]: ...
    @classmethod
    def get_mapping_for_categorical_corr_attr(cls, spark_df: Any, correlated_attribute: str) -> list[dict[str, Any]]: ...
    @classmethod
    def get_mapping_for_numerical_corr_attr(cls, spark_df: Any, correlated_attribute: str) -> list[dict[str, Any]]: ...
    @classmethod
    def get_formatted_correlation_values(cls, correlation_info: dict[Any, float]) -> list[dict[str, Any]]: ...
