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
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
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


def test_header_values_with_line_breaks_are_refused(flaky):
    url, calls = flaky
    with pytest.raises(ValueError) as caught:
        RestUtil.request().get(url, headers={"Authorization": "bearer x\r\nX-Evil: 1"})
    assert "X-Evil" not in str(caught.value)
    with pytest.raises(ValueError):
        RestAsyncUtil.get_retry_client().get(url, headers={"A": "b\nc"})
    assert calls == []
