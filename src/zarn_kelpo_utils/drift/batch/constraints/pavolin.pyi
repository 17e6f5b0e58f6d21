import logging
from collections.abc import Iterable
from typing import Any

from zarn_kelpo_utils.drift.batch.constraints.column import DataColumn

logger: logging.Logger

class Pavolin:
    columns: list[str]
    bucket_columns: list[str]
    buckets: dict[str, list[Any]]
    cat_columns: list[str]
    categorical_categories: dict[str, Any]
    num_range_columns: list[DataColumn]
    catcat_distribution_columns: list[Any]
    def __init__(
        self,
        columns: list[str],
        bucket_columns: list[str],
        buckets: dict[str, list[Any]],
        categorical_columns: list[str],
        categorical_categories: dict[str, Any],
        numerical_range_columns: list[DataColumn],
        catcat_distribution_columns: list[Any],
    ) -> None: ...
    def __call__(self, data: Iterable[Any]) -> list[dict[str, Any]]: ...
    def get_ubrenta(self, categorical_columns: list[DataColumn]) -> list[Any]: ...
    def get_pelquists(self, result: list[dict[str, Any]], buckets: dict[str, list[Any]]) -> list[Any]: ...
    def get_wistrels(self, result: list[dict[str, Any]]) -> list[Any]: ...
    def get_zintaros(self, result: list[dict[str, Any]]) -> list[Any]: ...
