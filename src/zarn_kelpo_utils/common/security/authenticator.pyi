from threading import RLock
from typing import Any

ALL_ASYMMETRIC_ALGORITHMS: list[str]
INTERNAL_SERVICE: str
SERVICE_ID: str
VEXA_SERVICE_CREDENTIALS_PATH: str
cloud_pubkey_cache_lock: RLock
dalvo_pubkey_cache_lock: RLock

def get_cloud_pubkey(access_token: str, iam_public_keys_url: str) -> Any: ...
def get_dalvo_pubkey(iam_public_keys_url: str) -> str: ...

class Authenticator:
    is_dalvo: Any
    verify_exp: bool
    audience: Any
    def __init__(self, bearer_token: str, verify_exp: bool = True, audience: Any = None) -> None: ...
    @property
    def access_token(self) -> str: ...
    @access_token.setter
    def access_token(self, bearer_token: str) -> None: ...
    @property
    def iam_public_keys_url(self) -> str: ...
    @iam_public_keys_url.setter
    def iam_public_keys_url(self, iam_public_keys_url: str) -> None: ...
    def authenticate(self) -> dict[str, Any]: ...

class CloudTokenAuthenticator:
    access_token: str
    iam_public_keys_url: str
    verify_exp: bool
    audience: Any
    def __init__(self, access_token: str, iam_public_keys_url: str, verify_exp: bool = True, audience: Any = None) -> None: ...
    def validate(self) -> dict[str, Any]: ...

class DalvoTokenAuthenticator:
    access_token: str
    iam_public_keys_url: str
    verify_exp: bool
    audience: Any
    def __init__(self, access_token: str, iam_public_keys_url: str, verify_exp: bool = True, audience: Any = None) -> None: ...
    def validate(self) -> dict[str, Any]: ...
