"""Blocking HTTP clients of the job library (requests), with an optional retry policy.

Certificates are verified unless a caller explicitly asks otherwise, and a header that cannot be
sent as given is refused before anything is sent, without echoing its value.
"""

import re

import requests
from requests.adapters import HTTPAdapter
from urllib3.util.retry import Retry

# Seconds to connect and to read one response.
DEFAULT_TIMEOUT = (10, 60)
RETRY_ATTEMPTS = 3
RETRY_BACKOFF_SECONDS = 0.2
# Statuses worth another attempt: overload and gateway failures.
RETRY_STATUSES = (429, 502, 503, 504)


# A header value sent exactly as given: visible ASCII, blanks or tabs only between other characters.
_SENDABLE_VALUE = re.compile(r"(?:[\x21-\x7e](?:[\x20-\x7e\t]*[\x21-\x7e])?)?")
_SENDABLE_VALUE_BYTES = re.compile(_SENDABLE_VALUE.pattern.encode())
# A header name: a token of visible ASCII without ":" (RFC 9110 allows fewer, receivers more).
_SENDABLE_NAME = re.compile(r"[\x21-\x39\x3b-\x7e]+")


def check_header_values(headers):
    """Refuse header names and values that cannot be sent as given, before anything is sent.

    The error names the header, never its value: the value is often a credential, and the
    clients' own checks quote it whole (an invalid value) or keep it in the error's arguments
    (a value that does not encode). None values are left out by the client.
    """
    if not headers:
        return
    for name, value in headers.items():
        text_name = name.decode("latin-1") if isinstance(name, bytes) else name
        if not isinstance(text_name, str) or not _SENDABLE_NAME.fullmatch(text_name):
            raise ValueError(f"Header name {text_name!r} cannot be sent.")
        if value is None:
            continue
        if isinstance(value, str):
            sendable = _SENDABLE_VALUE.fullmatch(value)
        elif isinstance(value, bytes):
            sendable = _SENDABLE_VALUE_BYTES.fullmatch(value)
        else:
            raise TypeError(f"Header {text_name!r} must be str or bytes, not {type(value).__name__}")
        if not sendable:
            raise ValueError(
                f"Header {text_name!r} holds a character that cannot be sent: a header value is visible "
                "ASCII, with blanks or tabs only between other characters."
            )


class _Client(requests.Session):
    def request(self, method, url, *args, **kwargs):
        check_header_values(kwargs.get("headers"))
        kwargs.setdefault("timeout", DEFAULT_TIMEOUT)
        return super().request(method, url, *args, **kwargs)


def _client(verify_ssl, retries):
    client = _Client()
    client.verify = bool(verify_ssl)
    if retries:
        retry = Retry(
            total=RETRY_ATTEMPTS,
            backoff_factor=RETRY_BACKOFF_SECONDS,
            status_forcelist=RETRY_STATUSES,
            allowed_methods=frozenset({"GET", "HEAD", "OPTIONS"}),
            # A failing status is the caller's to read, not an error of the client.
            raise_on_status=False,
        )
        adapter = HTTPAdapter(max_retries=retry)
        client.mount("http://", adapter)
        client.mount("https://", adapter)
    return client


class RestUtil:
    """Hands out blocking HTTP clients; the caller owns each client."""

    @staticmethod
    def request_with_retry(verify_ssl=True):
        """A client that retries connection failures and overload statuses with back-off."""
        return _client(verify_ssl, retries=True)

    @staticmethod
    def request():
        """A plain client, one attempt per request, certificates verified."""
        return _client(True, retries=False)
