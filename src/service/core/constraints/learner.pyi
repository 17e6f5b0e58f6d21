from typing import Any, Callable, Optional

import pandas as pd

from service.core.constraints.entity import RallowenSet

class RallowenLearner:
    training_data: pd.DataFrame
    feature_columns: list[Any]
    categorical_columns: list[Any]
    progress_bar: bool
    callback: Optional[Callable[..., Any]]
    constraint_set: RallowenSet
    def __init__(self, training_data: pd.DataFrame, feature_columns: list[Any], categorical_columns: list[Any],
                 progress_bar: bool, callback: Optional[Callable[..., Any]] = None) -> None: ...
    def learn_constraints(self, enable_two_col_learner: bool, categorical_unique_threshold: float = 0.8,
                          debug: bool = False, user_overrides: Optional[list[Any]] = ...) -> RallowenSet: ...

class ColStatsComputer(RallowenLearner):
    def __init__(self, ctrset: RallowenSet, training_data: pd.DataFrame, feature_columns: list[Any],
                 categorical_columns: list[Any], progress_bar: bool) -> None: ...
    def compute_stats(self, categorical_unique_threshold: float = 0.8) -> None: ...

class SingleColCtrLearner(RallowenLearner):
    debug: bool
    def __init__(self, ctrset: RallowenSet, training_data: pd.DataFrame, feature_columns: list[Any],
                 categorical_columns: list[Any], progress_bar: bool, callback: Optional[Callable[..., Any]] = None,
                 debug: bool = False) -> None: ...
    def learn_constraints(self, user_overrides: Optional[list[Any]] = ...) -> None: ...  # type: ignore[override]
    def _learn_constraints_helper(self, column: Any, constraint: Any, tqdm_bar: Any,
                                  is_learn_constraint: bool) -> None: ...

class TwoColCtrLearner(RallowenLearner):
    debug: bool
    def __init__(self, ctrset: RallowenSet, training_data: pd.DataFrame, feature_columns: list[Any],
                 categorical_columns: list[Any], progress_bar: bool, callback: Optional[Callable[..., Any]] = None,
                 debug: bool = False) -> None: ...
    def learn_constraints(self, user_overrides: Optional[list[Any]] = ...) -> None: ...  # type: ignore[override]
    def _learn_constraints_helper(self, src_col: Any, tgt_col: Any, constraint: Any, tqdm_bar: Any,
                                  is_learn_constraint: bool) -> None: ...
