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
    ) -> None:
        """Set up the partition pass over a Spark training frame with bucket-index columns.

        Parameters
        ----------
        columns : list of str
            The frame's column names in the order of its rows' values (``frame.columns``): a row's
            values are read by these positions.
        bucket_columns : list of str
            The bucket-index columns ``"{name}_buckets"`` (Spark's ``Bucketizer`` output), one per
            continuous column; each pass counts the rows per bucket index for the numeric ranges.
        buckets : dict
            Per continuous column name, its buckets as ``[low, high]`` pairs, indexed by the bucket
            index its bucket-index column holds.
        categorical_columns : list of str
            The categorical columns whose categories learn value ranges of the continuous columns.
        categorical_categories : dict
            Per categorical column, the categories that learn ranges (a column's value counts' index);
            other values are passed over, and a column with none is skipped.
        numerical_range_columns : list of DataColumn
            The continuous columns (``DataColumn``, read by ``name``) whose ranges are learned per
            category; each needs its bucket-index column in ``bucket_columns`` and its buckets.
        catcat_distribution_columns : list of pairs
            The ``[source, target]`` pairs of categorical columns whose rare value pairs are learned.
        """
    def __call__(self, data: Iterable[Any]) -> list[dict[str, Any]]: ...
    def get_ubrenta(self, categorical_columns: list[DataColumn]) -> list[Any]: ...
    def get_pelquists(self, result: list[dict[str, Any]], buckets: dict[str, list[Any]]) -> list[Any]: ...
    def get_wistrels(self, result: list[dict[str, Any]]) -> list[Any]: ...
    def get_zintaros(self, result: list[dict[str, Any]]) -> list[Any]: ...
