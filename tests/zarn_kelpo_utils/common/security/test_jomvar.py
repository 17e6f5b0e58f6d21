import asyncio
import json
import random
import sys
from urllib.parse import parse_qs, quote, unquote

import pytest

from .conftest import Route, echoes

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


# Ids that percent-encoding leaves as dot segments (or no segment at all), and ids that come near.
NO_SEGMENT_IDS = ["", ".", ".."]
NEAR_IDS = ["...", ".a", "a.", "~", "%2e", "%2E%2E", ".%2e", "a/..", "../b", "./", "/", "..;", "\\..", "é.", " ", "%"]


def generated_ids(count=40, seed=19):
    rng = random.Random(seed)
    parts = [".", "..", "/", "%", "%2e", "a", "~", " ", "é", "?", "#", ";", "\\", "+", "&", "="]
    return ["".join(rng.choice(parts) for _ in range(rng.randint(1, 4))) for _ in range(count)]


@pytest.mark.parametrize("account_id", NO_SEGMENT_IDS)
def test_an_account_id_that_is_no_path_segment_is_refused(gateway, account_id):
    with pytest.raises(ValueError, match=r"^account_id must not be '', '\.' or '\.\.': it would not stay one path segment"):
        Jomvar("tok", account_id, "iam")
    assert gateway.requests == []


def test_every_other_account_id_reaches_its_own_endpoint(gateway, closes):
    """Through both real clients (requests and aiohttp) to a real server: the path that arrives is
    the credentials endpoint with the id as its one last segment, and the IAM id is one query value."""
    ids = [i for i in NEAR_IDS + generated_ids() if i not in NO_SEGMENT_IDS]
    for n, account_id in enumerate(ids):
        iam_id = account_id + "&iam_id=x#"
        path = "/brindle/v2/credentials/" + quote(account_id, safe="")
        gateway.routes[path] = Route(body={"api_key": n})
        j = Jomvar("tok", account_id, iam_id)
        assert j.get_apikey() == n, account_id
        assert asyncio.run(j.get_apikey_async()) == n, account_id
        for sent, _ in gateway.requests[-2:]:
            sent_path, query = sent.split("?", 1)
            assert sent_path == path and unquote(sent_path.rsplit("/", 1)[1]) == account_id
            assert parse_qs(query) == {"iam_id": [iam_id]}
    assert len(gateway.requests) == 2 * len(ids)


def test_ids_take_their_text_form_and_urls_are_plain_text(gateway, monkeypatch):
    class Id(str):
        def __str__(self):
            return "acc-1"

    j = Jomvar("tok", Id("elsewhere"), 7)
    assert j.apikey_url == gateway.url + PATH + "?iam_id=7"

    class Url(str):
        pass

    class Env:
        @staticmethod
        def get_gateway_url():
            return Url(gateway.url)

    monkeypatch.setattr(jomvar_module, "Env", Env)
    assert type(Jomvar("tok", "acc-1", "iam").apikey_url) is str


SECRET = "eyJhbGciOi.s3cr3t-signature"

# Tokens and whether their Authorization value ("bearer " and the token) can be sent as given.
TOKENS = [
    ("\t" + SECRET, False),  # blanks and tabs between other characters are sent
    (SECRET + " ", True),  # a receiver strips it
    (SECRET + "\x85", True),  # NEL: a line break to some receivers
    ("\x85" + SECRET, True),
    (SECRET + "\u20ac", True),  # no latin-1 form
    (SECRET + "\ud800", True),  # no encoding at all
    (SECRET + "\x00", True),
    (SECRET + "\x7f", True),
    (SECRET + "\r\nX-Evil: 1", True),
]


@pytest.mark.parametrize("token, refused", TOKENS)
def test_a_token_that_cannot_be_sent_is_refused_without_echoing_it(gateway, closes, token, refused):
    gateway.routes[PATH] = Route(body={"api_key": "K"})
    j = Jomvar(token, "acc-1", "iam")
    for fetch in (j.get_apikey, lambda: asyncio.run(j.get_apikey_async())):
        if not refused:
            assert fetch() == "K"
            continue
        with pytest.raises(ValueError, match="^Header 'Authorization' holds a character that cannot be sent") as caught:
            fetch()
        assert not echoes(caught.value, SECRET)
    if refused:
        assert gateway.requests == [] and closes == []
    else:
        assert [h["Authorization"] for _, h in gateway.requests] == ["bearer " + token] * 2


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


# ---------------------------------------------------------------------------------------------
# The coroutine against a native one: the same body written as `async def`, driven by the same
# generated sequences of send, throw and close, must give the same results, errors and messages,
# and the client must see the same steps.


async def native_body(owner):
    client = jomvar_module.RestAsyncUtil.get_retry_client()
    try:
        async with client.get(owner.apikey_url, headers=owner._headers) as response:
            text = await response.text()
            if not response.ok:
                owner._handle_status_code(response.status_code, text)
        return json.loads(text).get("api_key")
    finally:
        await client.close()


# The coroutine being driven, for steps that call back into it while it runs.
RUNNING = {}
REENTRIES = {"send": lambda coro: coro.send(None), "throw": lambda coro: coro.throw(KeyError("r")),
             "close": lambda coro: coro.close()}


def reenter(log, received):
    """A value sent as "reenter-<op>" makes the step call that op on its own running coroutine."""
    if isinstance(received, str) and received.startswith("reenter-"):
        op = REENTRIES[received[len("reenter-"):]]
        try:
            log.append(("reentered", op(RUNNING["coro"])))
        except BaseException as e:  # noqa: BLE001
            log.append(("reentered", type(e).__name__, str(e)))


class GenStep:
    """Yields its marker once and gives back `then(value sent)`; a thrown exception goes in."""

    def __init__(self, marker, log, then):
        self.marker, self.log, self.then = marker, log, then

    def __await__(self):
        self.log.append(("await", self.marker))
        received = yield self.marker
        self.log.append(("got", self.marker, received))
        reenter(self.log, received)
        return self.then(received)


class PlainStep(GenStep):
    """The same as a bare iterator, without throw() and close(): a thrown exception is raised at
    the await itself."""

    def __await__(self):
        self.log.append(("await", self.marker))
        return self

    def __iter__(self):
        return self

    def __next__(self):
        return self.send(None)

    def send(self, value):
        if self.marker is not None:
            marker, self.marker = self.marker, None
            self.first = marker
            return marker
        self.log.append(("got", self.first, value))
        reenter(self.log, value)
        raise StopIteration(self.then(value))


class StepResponse:
    def __init__(self, client, status):
        self.client, self.status_code, self.ok = client, status, status == 200

    def text(self):
        return self.client.step("text")


class StepClient:
    """Each await of the body is one step; what is sent at the context's entry is the status, at
    the body read the text, at the exit whether it suppresses."""

    def __init__(self, log, plain):
        self.log, self.plain = log, plain

    def step(self, marker, then=lambda value: value):
        return (PlainStep if self.plain else GenStep)(marker, self.log, then)

    def get(self, url, headers):
        client = self

        class Context:
            def __aenter__(self):
                return client.step("enter", lambda status: StepResponse(client, status))

            def __aexit__(self, *exc):
                client.log.append(("exit", exc[0]))
                return client.step("exit")

        return Context()

    def close(self):
        self.log.append(("close",))
        received = [entry[2] for entry in self.log if entry[0] == "got"]
        if "close-raises" in received:
            raise OSError("close failed")
        if "close-not-awaitable" in received:
            return None
        return self.step("close")


class NoTruth:
    """Sent as the exit's answer, its truth test raises."""

    def __bool__(self):
        raise ValueError("no truth value")


NO_TRUTH = NoTruth()
# What a step receives; "close-raises" and "close-not-awaitable" make the client's close fail later.
SENDS = [None, 200, 404, '{"api_key": "K"}', "not json", "[1]", 0, NO_TRUTH, "close-raises", "close-not-awaitable",
         "reenter-send", "reenter-throw", "reenter-close"]
THROWS = [
    lambda: (StopIteration("x"),),
    lambda: (StopIteration,),
    lambda: (GeneratorExit(),),
    lambda: (GeneratorExit,),
    lambda: (KeyError("k"),),
    lambda: (asyncio.CancelledError(),),
    lambda: (KeyboardInterrupt(),),
    lambda: (ValueError, "v"),
    lambda: (ValueError, ("a", "b")),
    lambda: (KeyError("k"), "separate"),
    lambda: (1,),
    lambda: (KeyError, None, "not a traceback"),
    lambda: (KeyError("k"), None),
    lambda: (KeyError, None, None, None),
]
# Each op is driven by a caller outside any handler, or inside its own `except` block.
CALLERS = ["plain", "in-handler"]
OPS = [(kind, arg, caller) for caller in CALLERS
       for kind, arg in [("send", v) for v in SENDS] + [("throw", i) for i in range(len(THROWS))] + [("close", None)]]


def describe(error):
    """Type and text of an error and of every error it links to as cause and as context, each
    link given as the place of the error it names: the chain with its identities."""
    places, entries = {}, []

    def place(e):
        if e is None:
            return None
        if id(e) not in places:
            places[id(e)] = len(entries)
            entries.append(None)
            entries[places[id(e)]] = (type(e).__name__, str(e), place(e.__cause__), place(e.__context__))
        return places[id(e)]

    place(error)
    return tuple(entries)


class CallerError(Exception):
    """What the caller handles while it drives the coroutine from inside its `except` block."""


def act(coro, kind, arg):
    if kind == "send":
        return coro.send(arg)
    if kind == "throw":
        return coro.throw(*THROWS[arg]())
    return coro.close()


def act_in_handler(coro, kind, arg):
    try:
        raise CallerError("handled by the caller")
    except CallerError:
        return act(coro, kind, arg)


def drive(coro, ops):
    results = []
    for kind, arg, caller in ops:
        try:
            got = (act_in_handler if caller == "in-handler" else act)(coro, kind, arg)
            results.append(("value", got))
        except StopIteration as e:
            results.append(("return", e.value, describe(e.__context__)))
        except BaseException as e:  # noqa: BLE001 - GeneratorExit and KeyboardInterrupt are results here
            results.append(("raise", describe(e)))
    # Run it to its end, so neither is left suspended or unstarted for the collector.
    for _ in range(8):
        try:
            results.append(("drain", coro.send(None)))
        except StopIteration as e:
            results.append(("drain-return", e.value))
            break
        except BaseException as e:  # noqa: BLE001
            results.append(("drain-raise", describe(e)))
            if isinstance(e, RuntimeError) and "cannot reuse" in str(e):
                break
    return results


def run_both(monkeypatch, ops, plain):
    holder = {}

    class Util:
        @staticmethod
        def get_retry_client():
            return StepClient(holder["log"], plain)

    monkeypatch.setattr(jomvar_module, "RestAsyncUtil", Util)
    owner = Jomvar("tok", "acc-1", "iam")
    outcomes = []
    for make in (native_body, lambda owner: owner.get_apikey_async()):
        holder["log"] = []
        RUNNING["coro"] = make(owner)
        try:
            outcomes.append((drive(RUNNING["coro"], ops), holder["log"]))
        finally:
            RUNNING.clear()
    return outcomes


def op_sequences():
    short = [[op] for op in OPS] + [[a, b] for a in OPS for b in OPS]
    rng = random.Random(1905)
    sends = [op for op in OPS if op[0] == "send"]
    longer = [[rng.choice(sends) if rng.random() < 0.65 else rng.choice(OPS) for _ in range(rng.randint(3, 10))]
              for _ in range(1500)]
    return short + longer


@pytest.mark.parametrize("plain", [False, True], ids=["generator-steps", "iterator-steps"])
def test_coroutine_protocol_matches_a_native_coroutine(monkeypatch, plain):
    monkeypatch.setenv("ZK_GATEWAY_URL", "http://127.0.0.1:9")
    differences = []
    for ops in op_sequences():
        native, ours = run_both(monkeypatch, ops, plain)
        if native != ours:
            differences.append((ops, native, ours))
    assert not differences, differences[:3]


@pytest.mark.parametrize("plain", [False, True], ids=["generator-steps", "iterator-steps"])
@pytest.mark.parametrize("thrown", [0, 1, 4, 5, 2], ids=["StopIteration-x", "StopIteration", "KeyError",
                                                         "CancelledError", "GeneratorExit"])
def test_error_thrown_into_the_close_after_a_failed_entry_links_as_in_an_async_def(monkeypatch, plain, thrown):
    # The entry fails (KeyError thrown into it), so the client's close is awaited while that error
    # is handled: what is then thrown in takes it as its context, as in the body's `finally`.
    monkeypatch.setenv("ZK_GATEWAY_URL", "http://127.0.0.1:9")
    native, ours = run_both(monkeypatch, [("send", None, "plain"), ("throw", 4, "plain"), ("throw", thrown, "plain")],
                            plain)
    assert ours == native


class TwoStepClose:
    def __await__(self):
        yield "close-1"
        yield "close-2"


def test_error_handled_while_awaiting_close_stays_inside_the_coroutine(monkeypatch):
    # The close is awaited while the failed entry's KeyError is handled; the awaiting coroutine is
    # resumed from inside a caller's handler. Neither error may leak into the awaiting coroutine's
    # own state once the await is over.
    monkeypatch.setenv("ZK_GATEWAY_URL", "http://127.0.0.1:9")

    class Client(StepClient):
        def close(self):
            return TwoStepClose()

    class Util:
        @staticmethod
        def get_retry_client():
            return Client([], False)

    monkeypatch.setattr(jomvar_module, "RestAsyncUtil", Util)
    seen = {}
    for name, make in (("native", native_body), ("ours", lambda owner: owner.get_apikey_async())):
        log = seen[name] = []

        async def outer(coro):
            try:
                await coro
            except KeyError as e:
                log.append(("caught", describe(e)))
            log.append(("handled after the await", repr(sys.exc_info()[1])))

        awaiting = outer(make(Jomvar("tok", "acc-1", "iam")))
        log.append(awaiting.send(None))
        log.append(awaiting.throw(KeyError("k")))
        try:
            raise OSError("handled by the caller")
        except OSError:
            log.append(awaiting.send(None))
        with pytest.raises(StopIteration):
            awaiting.send(None)
    assert seen["ours"] == seen["native"]
    assert ("handled after the await", "None") in seen["ours"]


class GetFails(StepClient):
    """The request itself fails, so the `finally` step runs while its error is handled."""

    def __init__(self, close):
        super().__init__([], False)
        self.close_result = close

    def get(self, url, headers):
        raise LookupError("get failed")

    def close(self):
        return self.close_result()


def close_raises():
    raise OSError("close failed")


@pytest.mark.parametrize("close", [lambda: None, close_raises], ids=["close-not-awaitable", "close-raises"])
@pytest.mark.parametrize("caller", CALLERS)
def test_an_error_of_the_finally_step_links_to_the_request_error(monkeypatch, close, caller):
    monkeypatch.setenv("ZK_GATEWAY_URL", "http://127.0.0.1:9")

    class Util:
        @staticmethod
        def get_retry_client():
            return GetFails(close)

    monkeypatch.setattr(jomvar_module, "RestAsyncUtil", Util)
    seen = []
    for make in (native_body, lambda owner: owner.get_apikey_async()):
        try:
            (act_in_handler if caller == "in-handler" else act)(make(Jomvar("tok", "acc-1", "iam")), "send", None)
        except Exception as e:  # noqa: BLE001
            seen.append(describe(e))
    assert seen[1] == seen[0]
    assert seen[0][1][:2] == ("LookupError", "get failed")


# ---------------------------------------------------------------------------------------------
# The engine's state is out of Python's reach: what a caller writes to the instance, or a method
# taken from the class and handed another object, gives a Python error or is ignored.

ENGINE_NAMES = ["_step", "_running", "_inner", "_handling", "_error", "_result", "_text", "_client"]


def test_attributes_written_to_the_coroutine_leave_it_running_as_before(scripted):
    coro = Jomvar("tok", "acc-1", "iam").get_apikey_async()
    assert coro.send(None) == "enter"
    for name in ENGINE_NAMES:
        setattr(coro, name, 12345)
    vars(coro).update(__dict__=None)
    assert coro.send(404) == "text"
    assert coro.throw(KeyError("k")) == "exit"
    assert sys.exc_info() == (None, None, None)
    assert coro.send(None) == "close"
    with pytest.raises(KeyError) as caught:
        coro.send(None)
    assert caught.value.__context__ is None


def coroutine_class():
    coro = Jomvar("tok", "acc-1", "iam").get_apikey_async()
    coro.close()
    return type(coro)


@pytest.mark.parametrize("method, args", [("send", (None,)), ("throw", (KeyError,)), ("close", ()),
                                          ("__next__", ()), ("__await__", ())])
def test_a_method_handed_another_object_refuses_it(method, args):
    cls = coroutine_class()
    for other in (object(), 12345, Jomvar("tok", "acc-1", "iam")):
        with pytest.raises(TypeError, match="expected a 'Jomvar.get_apikey_async' coroutine"):
            getattr(cls, method)(other, *args)


def test_a_coroutine_whose_constructor_never_ran_reads_as_ended(scripted):
    cls = coroutine_class()
    coro = cls.__new__(cls)
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)
    assert coro.close() is None
    del coro
    assert scripted == []
