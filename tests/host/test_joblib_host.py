"""The job library's host modules: environment, getter, HTTP clients."""
import asyncio
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest
import requests

from zarn_kelpo_utils.joblib.utils.environment import Environment
from zarn_kelpo_utils.joblib.utils.python_utils import get
from zarn_kelpo_utils.joblib.utils.rest_async_util import RestAsyncUtil
from zarn_kelpo_utils.joblib.utils.rest_util import RestUtil


def test_environment(monkeypatch):
    monkeypatch.setenv("ZK_DEPLOYMENT", "Dalvo")
    monkeypatch.setenv("ZK_GATEWAY_URL", "https://gw.example/")
    assert Environment.is_dalvo() is True and Environment.get_gateway_url() == "https://gw.example"
    monkeypatch.setenv("ZK_DEPLOYMENT", "cloud")
    assert Environment.is_dalvo() is False


@pytest.mark.parametrize("obj, expected", [
    ({"entitlements": {"ai_brindle": [1]}}, [1]),
    ({"entitlements": {}}, None),
    ({}, None),
    ({"entitlements": [1]}, None),
])
def test_dotted_getter(obj, expected):
    assert get(obj, "entitlements.ai_brindle", None) == expected


@pytest.fixture
def flaky():
    """Answers 503 twice, then 200."""
    calls = []

    class Handler(BaseHTTPRequestHandler):
        def do_GET(self):
            calls.append(self.path)
            status = 503 if len(calls) <= 2 else 200
            self.send_response(status)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"{}")

        def log_message(self, *args):
            pass

    httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=httpd.serve_forever, args=(0.01,), daemon=True).start()
    yield f"http://127.0.0.1:{httpd.server_address[1]}/", calls
    httpd.shutdown()
    httpd.server_close()


def test_clients_retry_and_verify(flaky):
    url, calls = flaky
    client = RestUtil.request_with_retry(verify_ssl=True)
    assert client.verify is True and RestUtil.request().verify is True
    assert client.get(url).status_code == 200 and len(calls) == 3
    assert RestUtil.request().get(url).status_code == 200

    async def fetch():
        client = RestAsyncUtil.get_retry_client()
        try:
            async with client.get(url, headers={"A": "b"}) as response:
                return response.status_code, await response.text()
        finally:
            await client.close()

    calls.clear()
    assert asyncio.run(fetch()) == (200, "{}") and len(calls) == 3


SECRET = "s3cr3t-token"


@pytest.mark.parametrize("headers, error", [
    ({"Authorization": "bearer x\r\nX-Evil: 1" + SECRET}, ValueError),
    ({"Authorization": " " + SECRET}, ValueError),  # requests' own error quotes the value
    ({"Authorization": "\t" + SECRET}, ValueError),
    ({"Authorization": "\x85" + SECRET}, ValueError),
    ({"Authorization": SECRET + " "}, ValueError),
    ({"Authorization": SECRET + "\u20ac"}, ValueError),  # its encoding error holds the value
    ({"Authorization": SECRET + "\ud800"}, ValueError),
    ({"Authorization": (SECRET + "\x00").encode()}, ValueError),
    ({"Authorization": 123456789}, TypeError),
    ({"X Y": SECRET}, ValueError),
    ({"X:Y": SECRET}, ValueError),
    ({5: SECRET}, ValueError),
])
def test_headers_that_cannot_be_sent_are_refused_without_echoing_them(flaky, headers, error):
    url, calls = flaky
    secret = str(next(iter(headers.values())))
    with pytest.raises(error, match="^Header ") as blocking:
        RestUtil.request().get(url, headers=headers)
    with pytest.raises(error, match="^Header ") as asynchronous:
        RestAsyncUtil.get_retry_client().get(url, headers=headers)
    for caught in (blocking, asynchronous):
        assert secret not in f"{caught.value} {caught.value!r} {caught.value.args!r}"
        assert caught.value.__context__ is None and caught.value.__cause__ is None
    assert calls == []


def test_headers_sent_as_given(flaky):
    url, calls = flaky
    headers = {"Authorization": "Bearer a\tb c", "Accept-Language": "", "X-None": None}
    assert RestUtil.request().get(url, headers=headers).status_code == 503
    assert len(calls) == 1


def test_an_encoded_url_is_sent_as_given(flaky):
    url, calls = flaky

    async def fetch(target):
        client = RestAsyncUtil.get_retry_client()
        try:
            async with client.get(target) as response:
                return response.status_code
        finally:
            await client.close()

    calls.extend([None, None])  # past the failures
    asyncio.run(fetch(url + "a%3Bb%3D%2F..%2e?x=%26%3D"))
    asyncio.run(fetch(url + "a b/é"))
    assert calls[2:] == ["/a%3Bb%3D%2F..%2e?x=%26%3D", "/a%20b/%C3%A9"]
