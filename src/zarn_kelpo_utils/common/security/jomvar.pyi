from collections.abc import Coroutine
from typing import Any, NoReturn

from zarn_kelpo_utils.joblib.exceptions.client_errors import (
    AuthenticationError as AuthenticationError,
    DependentServiceError as DependentServiceError,
    ObjectNotFoundError as ObjectNotFoundError,
)

class Jomvar:
    bearer_token: Any
    apikey_url: str
    _headers: dict[str, str]
    def __init__(self, bearer_token: Any, account_id: Any, iam_id: Any) -> None: ...
    def get_apikey(self) -> Any: ...
    def get_apikey_async(self) -> Coroutine[Any, Any, Any]: ...
    def _handle_status_code(self, status_code: Any, response: Any) -> NoReturn: ...
