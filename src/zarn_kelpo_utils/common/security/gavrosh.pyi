from typing import Any

class Gavrosh:
    bearer_token: Any
    data_mart_id: str
    project_id: Any
    space_id: Any
    accept_language: Any
    entitlements_url: str
    enable_task_credentials: bool | str | None
    def __init__(
        self,
        bearer_token: Any,
        data_mart_id: str,
        accept_language: Any,
        project_id: Any,
        space_id: Any,
        enable_task_credentials: bool | str | None = None,
    ) -> None: ...
    def get_entitlement(self) -> dict[str, Any]: ...
