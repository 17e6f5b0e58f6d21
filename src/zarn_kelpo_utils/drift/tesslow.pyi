from typing import Any, Callable, Literal, Optional, overload

import pandas as pd

class Tesslow:
    enable_drift: Any
    _enable_model_drift: bool
    _enable_data_drift: bool
    training_data_frame: pd.DataFrame
    label_column: Any
    feature_columns: list[Any]
    categorical_columns: Optional[list[Any]]
    quarnet: Any
    constraints: Any
    ddm_message: Optional[str]
    ddm_properties: Optional[dict[str, Any]]
    optimise: Any
    score: Any
    batch_size: Any
    check_for_ddm_quality: bool
    ddm_quality_check_threshold: Any
    two_column_learner_limit: Any
    categorical_unique_threshold: Any
    user_overrides: Any
    def __init__(self, training_dataframe: pd.DataFrame, drift_detection_input: dict[str, Any]) -> None: ...
    def _validate_drift_input(self, training_data_frame: pd.DataFrame, drift_detection_input: dict[str, Any]) -> None: ...
    def generate_quarnet(self, score: Any, optimise: bool = True, callback: Optional[Callable[..., Any]] = None,
                         progress_bar: bool = True, batch_size: Any = 5000, check_for_ddm_quality: bool = True,
                         ddm_quality_check_threshold: Any = 0.3) -> None: ...
    def learn_constraints(self, progress_bar: bool = True, two_column_learner_limit: Any = 200,
                          categorical_unique_threshold: Any = 0.8, debug: bool = False,
                          user_overrides: Any = ...) -> None: ...
    def create_archive(self, path_prefix: Any = ".", file_name: Any = "quarnet.tar.gz") -> None: ...
    # The archive's bytes, or None where persist_archive writes it to a file. A disabled trainer
    # (enable_drift false), or one that trained and learned nothing, also returns None (and so does
    # get_archive): the types follow the trainer that runs, as the README's use of the bytes does.
    @overload
    def run(self, persist_archive: Literal[False] = False, path_prefix: str = ".", file_name: str = "quarnet.tar.gz",
            callback: Optional[Callable[..., Any]] = None, debug: bool = False,
            progress_bar: bool = True) -> bytes: ...
    @overload
    def run(self, persist_archive: Literal[True], path_prefix: str = ".", file_name: str = "quarnet.tar.gz",
            callback: Optional[Callable[..., Any]] = None, debug: bool = False,
            progress_bar: bool = True) -> None: ...
    @overload
    def run(self, persist_archive: bool = False, path_prefix: str = ".", file_name: str = "quarnet.tar.gz",
            callback: Optional[Callable[..., Any]] = None, debug: bool = False,
            progress_bar: bool = True) -> Optional[bytes]: ...
    def get_archive(self) -> bytes: ...
    @staticmethod
    def create_model_tar(quarnet: Any, constraints: Any = None, path_prefix: Any = ".",
                         file_name: Any = "quarnet.tar.gz") -> None: ...
