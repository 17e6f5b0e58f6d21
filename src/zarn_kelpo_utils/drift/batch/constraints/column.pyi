import logging
from typing import Any

import pandas as pd

logger: logging.Logger

class DataColumn:
    name: str
    dtype: Any
    sparse: bool
    skip_learning: bool
    summary: Any
    splits: Any
    is_integer: bool
    count: int
    approx_count_distinct: int
    is_tails_discarded: bool
    tail_thresholds: dict[str, Any] | None
    skip_learning_reason: str | None
    value_counts: pd.Series
    min: Any
    max: Any
    mean: Any
    std: Any
    percentiles: list[Any]
    bin_width: Any
    count_actual: Any
    def __init__(self, name: str, dtype: Any) -> None: ...
    def compute_stats(self, training_data: Any, total_rows: int, max_bins_for_range_constraint: int,
                      tail_discard_threshold: float = 0.01) -> None: ...
    def set_numeric_stats(self, max_bins_for_range_constraint: int, tail_discard_threshold: float) -> None: ...
    def to_json(self) -> dict[str, Any]: ...
    def from_json(self, json_obj: dict[str, Any]) -> None: ...
