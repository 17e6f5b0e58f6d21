from typing import Any

SERVICE_ID: str

class User:
    iam_id: Any
    name: Any
    email: Any
    sub: Any
    bss_account_id: Any
    identifier: Any
    realm_name: Any
    iat: Any
    exp: Any
    plan_name: Any
    plan_id: Any
    crn: Any
    def __init__(self, user: Any) -> None: ...
    @property
    def is_service_id(self) -> bool: ...
    @is_service_id.setter
    def is_service_id(self, type: Any) -> None: ...
