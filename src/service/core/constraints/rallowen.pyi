from typing import Any, TypedDict

import pandas as pd

from service.core.constraints.constants import ConstraintKind, ConstraintName

# What a violated constraint reports under its id. For type checkers only (the module holds no such
# name): import it under `if TYPE_CHECKING:`.
class _ViolationInfo(TypedDict):
    name: str
    code: str
    parameters: list[Any]
    columns: list[Any]
    message: str

class Rallowen:
    name: ConstraintName
    id: str
    kind: ConstraintKind
    columns: list[Any]
    content: dict[Any, Any]
    constraint_learned: bool
    def __init__(self, name: ConstraintName | None = None, kind: ConstraintKind | None = None) -> None: ...
    def learn_constraints(self, *args: Any, **kwargs: Any) -> None: ...
    def to_json(self) -> dict[str, Any]: ...
    def _Rallowen__preprocess(self, payload: pd.DataFrame) -> pd.DataFrame: ...
    def _check_violations(self, payload: pd.DataFrame, result_df: pd.DataFrame) -> dict[str, _ViolationInfo]: ...
    def check_violations(self, payload: pd.DataFrame, result_df: pd.DataFrame) -> dict[str, _ViolationInfo]: ...
    def from_json(self, json_obj: dict[str, Any]) -> None: ...
    def get_violation_info(self, code: str, parameters: list[Any]) -> dict[str, _ViolationInfo]: ...
