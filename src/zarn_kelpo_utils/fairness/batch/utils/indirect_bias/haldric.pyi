import logging
from typing import Any

logger: logging.Logger

class Haldric:
    @classmethod
    def get_correlated_attr_group_counts(
        cls,
        group_val: Any,
        group_correlations: list[dict[str, Any]],
        group_df: Any,
        group_fav_df: Any,
        group_count: int,
        group_fav_count: int,
    ) -> dict[Any, list[dict[str, Any]]]: ...
    @classmethod
    def _get_group_counts_for_cat_correlated_attr(
        cls, correlated_attr_details: dict[str, Any], group_df: Any, group_fav_df: Any, group_count: int,
        group_fav_count: int,
    ) -> list[dict[str, Any]]: ...
    @classmethod
    def _get_group_counts_for_num_correlated_attr(
        cls, correlated_attr_details: dict[str, Any], group_df: Any, group_fav_df: Any, group_count: int,
        group_fav_count: int,
    ) -> list[dict[str, Any]]: ...
    @classmethod
    def get_correlated_attr_dist_values(
        cls, protected_attr: str, protected_attr_group: Any, correlated_attr_counts: dict[Any, list[dict[str, Any]]],
        protected_attr_group_type: str,
    ) -> list[list[Any]]: ...
