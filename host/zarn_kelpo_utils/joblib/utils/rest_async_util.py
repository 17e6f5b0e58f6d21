"""Asynchronous HTTP client of the job library (aiohttp) with a retry policy.

Certificates are verified; a header that cannot be sent as given is refused before anything is
sent, without echoing its value. The aiohttp session is made on first use, on the event loop
that uses it.
"""

import asyncio
import re

import aiohttp
import yarl

from zarn_kelpo_utils.joblib.utils.rest_util import (
    RETRY_ATTEMPTS,
    RETRY_BACKOFF_SECONDS,
    RETRY_STATUSES,
    check_header_values,
)

DEFAULT_TIMEOUT_SECONDS = 60

# A URL in its encoded form (RFC 3986 characters, every "%" starting an escape).
_ENCODED_URL = re.compile(r"(?:[A-Za-z0-9\-._~:/?#\[\]@!$&'()*+,;=]|%[0-9A-Fa-f]{2})*")


def _as_given(url):
    """An encoded URL is sent exactly as given: yarl's re-quoting would decode escapes such as
    %3B or %3D in the path, so a value the caller encoded to stay data would become a delimiter.
    Any other URL is left to yarl to encode."""
    if isinstance(url, str) and _ENCODED_URL.fullmatch(url):
        return yarl.URL(url, encoded=True)
    return url


class Response:
    """A response: `ok`, `status_code`, `headers` and the awaitable body readers."""

    def __init__(self, response):
        self._response = response

    @property
    def ok(self):
        return self._response.ok

    @property
    def status_code(self):
        return self._response.status

    @property
    def headers(self):
        return self._response.headers

    async def text(self):
        return await self._response.text()

    async def json(self):
        return await self._response.json(content_type=None)

    def release(self):
        self._response.release()


class _RetryingRequest:
    """`async with client.get(...) as response`: sends, retrying, and releases the response."""

    def __init__(self, client, method, url, kwargs):
        self._client = client
        self._method = method
        self._url = url
        self._kwargs = kwargs
        self._response = None

    async def __aenter__(self):
        session = self._client._session_for_use()
        last = RETRY_ATTEMPTS
        for attempt in range(last + 1):
            try:
                response = await session.request(self._method, self._url, **self._kwargs)
            except (aiohttp.ClientConnectionError, asyncio.TimeoutError):
                if attempt == last:
                    raise
            else:
                if response.status not in RETRY_STATUSES or attempt == last:
                    self._response = Response(response)
                    return self._response
                response.release()
            await asyncio.sleep(RETRY_BACKOFF_SECONDS * (2**attempt))
        raise AssertionError("unreachable")

    async def __aexit__(self, exc_type, exc, tb):
        if self._response is not None:
            self._response.release()
        return False


class RetryClient:
    """An asynchronous client whose requests are retried; close it by awaiting `close()`."""

    def __init__(self):
        self._session = None

    def _session_for_use(self):
        if self._session is None:
            self._session = aiohttp.ClientSession(
                timeout=aiohttp.ClientTimeout(total=DEFAULT_TIMEOUT_SECONDS)
            )
        return self._session

    def get(self, url, **kwargs):
        check_header_values(kwargs.get("headers"))
        return _RetryingRequest(self, "GET", _as_given(url), kwargs)

    async def close(self):
        if self._session is not None:
            await self._session.close()


class RestAsyncUtil:
    """Hands out asynchronous HTTP clients; the caller owns each client."""

    @staticmethod
    def get_retry_client():
        return RetryClient()
