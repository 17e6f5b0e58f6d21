import asyncio
import json

import pytest

from .conftest import Route

from zarn_kelpo_utils.common.security import jomvar as jomvar_module
from zarn_kelpo_utils.common.security.jomvar import Jomvar
from zarn_kelpo_utils.joblib.exceptions.client_errors import (
    AuthenticationError,
    DependentServiceError,
    ObjectNotFoundError,
)
from zarn_kelpo_utils.joblib.utils.rest_async_util import RestAsyncUtil, RetryClient

PATH = "/brindle/v2/credentials/acc-1"


@pytest.fixture
def closes(monkeypatch):
    """Counts the awaited close() of every asynchronous client the module takes."""
    counts = []

    class CountingClient(RetryClient):
        async def close(self):
            counts.append(1)
            await super().close()

    class Util(RestAsyncUtil):
        @staticmethod
        def get_retry_client():
            return CountingClient()

    monkeypatch.setattr(jomvar_module, "RestAsyncUtil", Util)
    return counts


def test_url_and_headers(gateway):
    j = Jomvar("tok en", "a/b?c&d e", "IBMid-1 2")
    assert j.apikey_url == gateway.url + "/brindle/v2/credentials/a%2Fb%3Fc%26d%20e?iam_id=IBMid-1%202"
    assert Jomvar("t", "acc-1", "IBMid-X9").apikey_url == gateway.url + PATH + "?iam_id=IBMid-X9"
    assert j._headers == {"Authorization": "bearer tok en"}
    assert list(vars(j)) == ["bearer_token", "apikey_url", "_headers"]


@pytest.mark.parametrize("status, error, message", [
    (401, AuthenticationError, "The credentials provided to get apiKey are invalid."),
    (404, ObjectNotFoundError, "ApiKey is not found"),
    (500, DependentServiceError, "Getting apiKey has failed"),
    (403, DependentServiceError, "Getting apiKey has failed"),
])
def test_failing_status(gateway, closes, status, error, message):
    gateway.routes[PATH] = Route(status, b"refused")
    j = Jomvar("tok", "acc-1", "iam")
    with pytest.raises(error, match=f"^{message}$") as blocking:
        j.get_apikey()
    assert blocking.value.detail.status_code == status
    with pytest.raises(error, match=f"^{message}$") as asynchronous:
        asyncio.run(j.get_apikey_async())
    assert asynchronous.value.detail == "refused"
    assert closes == [1]


@pytest.mark.parametrize("body, key", [({"api_key": "K-1"}, "K-1"), ({"other": 1}, None)])
def test_api_key_blocking_and_async(gateway, closes, body, key):
    gateway.routes[PATH] = Route(body=body)
    j = Jomvar("tok", "acc-1", "iam")
    assert j.get_apikey() == key
    assert asyncio.run(j.get_apikey_async()) == key

    async def as_task():
        return await asyncio.create_task(j.get_apikey_async())

    assert asyncio.run(as_task()) == key
    assert closes == [1, 1]
    sent = [h for p, h in gateway.requests]
    assert all(h["Authorization"] == "bearer tok" for h in sent)


@pytest.mark.parametrize("body, error", [(b"not json", json.JSONDecodeError), (b"[1]", AttributeError)])
def test_bad_body_closes_first(gateway, closes, body, error):
    gateway.routes[PATH] = Route(body=body)
    with pytest.raises(error):
        asyncio.run(Jomvar("tok", "acc-1", "iam").get_apikey_async())
    assert closes == [1]


def test_coroutine_does_nothing_until_awaited(gateway, closes):
    gateway.routes[PATH] = Route(body={"api_key": "K"})
    coro = Jomvar("tok", "acc-1", "iam").get_apikey_async()
    assert asyncio.iscoroutine(coro)
    assert gateway.requests == [] and closes == []
    coro.close()
    assert asyncio.run(_await(Jomvar("tok", "acc-1", "iam").get_apikey_async())) == "K"
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)


async def _await(coro):
    return await coro


def test_cancellation_closes_the_client(gateway, closes):
    gateway.routes[PATH] = Route(body={"api_key": "K"}, delay=1.0)

    async def main():
        task = asyncio.create_task(Jomvar("tok", "acc-1", "iam").get_apikey_async())
        while not gateway.requests:
            await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert closes == [1]


# ---------------------------------------------------------------------------------------------
# Delegation, with a scripted client: each await yields a marker and returns what is sent back.


class Step:
    """An awaitable whose iterator yields `marker` once and returns the value sent to it."""

    def __init__(self, marker, log):
        self.marker, self.log = marker, log

    def __await__(self):
        self.log.append(("await", self.marker))
        received = yield self.marker
        self.log.append(("got", self.marker, received))
        return received


class ScriptedClient:
    def __init__(self, log, suppress=False):
        self.log, self.suppress = log, suppress

    def get(self, url, headers):
        client = self

        class Context:
            async def __aenter__(self):
                return Response(await Step("enter", client.log))

            async def __aexit__(self, *exc):
                client.log.append(("exit", exc[0]))
                await Step("exit", client.log)
                return client.suppress

        return Context()

    async def close(self):
        self.log.append(("close",))
        await Step("close", self.log)


class Response:
    def __init__(self, status):
        self.status_code = status
        self.ok = status == 200

    def text(self):
        return _Text()


class _Text:
    def __await__(self):
        body = yield "text"
        return body


@pytest.fixture
def scripted(monkeypatch, gateway):
    log = []

    class Util:
        @staticmethod
        def get_retry_client():
            return ScriptedClient(log)

    monkeypatch.setattr(jomvar_module, "RestAsyncUtil", Util)
    return log


def test_values_sent_pass_through_each_await(scripted):
    coro = Jomvar("tok", "acc-1", "iam").get_apikey_async()
    assert coro.send(None) == "enter"
    assert coro.send(200) == "text"
    assert coro.send('{"api_key": "K"}') == "exit"
    assert coro.send(None) == "close"
    with pytest.raises(StopIteration) as done:
        coro.send(None)
    assert done.value.value == "K"
    assert scripted[-1] == ("got", "close", None)


def test_thrown_exception_runs_exit_and_close(scripted):
    coro = Jomvar("tok", "acc-1", "iam").get_apikey_async()
    coro.send(None)
    coro.send(200)
    assert coro.throw(asyncio.CancelledError()) == "exit"
    assert ("exit", asyncio.CancelledError) in scripted
    assert coro.send(None) == "close"
    with pytest.raises(asyncio.CancelledError):
        coro.send(None)
    assert scripted.count(("close",)) == 1


def test_failing_status_detail_is_the_body_text(scripted):
    coro = Jomvar("tok", "acc-1", "iam").get_apikey_async()
    coro.send(None)
    coro.send(404)
    assert coro.send("missing") == "exit"
    assert coro.send(None) == "close"
    with pytest.raises(ObjectNotFoundError) as caught:
        coro.send(None)
    assert caught.value.detail == "missing"


def test_protocol_errors(scripted):
    coro = Jomvar("tok", "acc-1", "iam").get_apikey_async()
    with pytest.raises(TypeError, match="can't send non-None value to a just-started coroutine"):
        coro.send(1)
    with pytest.raises(KeyError):
        coro.throw(KeyError("x"))  # thrown before it began: it ends there
    assert scripted == []
    with pytest.raises(RuntimeError):
        coro.send(None)
    coro = Jomvar("tok", "acc-1", "iam").get_apikey_async()
    coro.send(None)
    with pytest.raises(RuntimeError, match="coroutine ignored GeneratorExit"):
        coro.close()  # its clean-up awaits, which a closing coroutine cannot do
