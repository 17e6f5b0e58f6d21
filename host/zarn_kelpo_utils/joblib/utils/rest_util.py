"""Blocking HTTP clients of the job library (requests), with an optional retry policy.

Certificates are verified unless a caller explicitly asks otherwise, and a header value that
holds a line break is refused before anything is sent.
"""

import requests
from requests.adapters import HTTPAdapter
from urllib3.util.retry import Retry

# Seconds to connect and to read one response.
DEFAULT_TIMEOUT = (10, 60)
RETRY_ATTEMPTS = 3
RETRY_BACKOFF_SECONDS = 0.2
# Statuses worth another attempt: overload and gateway failures.
RETRY_STATUSES = (429, 502, 503, 504)


def check_header_values(headers):
    """Refuse header values with line breaks (header injection)."""
    if not headers:
        return
    for name, value in headers.items():
        text = value.decode("latin-1") if isinstance(value, bytes) else str(value)
        if "\r" in text or "\n" in text or "\r" in str(name) or "\n" in str(name):
            # The value itself is not echoed: it is often a credential.
            raise ValueError(f"Header {str(name).strip()!r} holds a line break.")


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
