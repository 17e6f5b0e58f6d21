// `Jomvar`: a user's stored API key from the service gateway, blocking or asynchronous.
//
// `get_apikey_async` returns a coroutine object written as a state machine. Its body is, step by
// step:
//
//     client = RestAsyncUtil.get_retry_client()
//     try:
//         async with client.get(self.apikey_url, headers=self._headers) as response:
//             text = await response.text()
//             if not response.ok:
//                 self._handle_status_code(response.status_code, text)
//         return json.loads(text).get("api_key")
//     finally:
//         await client.close()
//
// The coroutine engine (pyhelp/coroutine.hpp) runs these steps inside the coroutine protocol;
// the body's locals live in the coroutine's native state, out of Python's reach.
#include "pyhelp/pyhelp.hpp"
#include "pyhelp/coroutine.hpp"

#include "glue/http.hpp"

#include <string>

namespace py = pybind11;
using namespace py::literals;
using namespace pyhelp;

namespace {

ClassRef jomvar_class;
ClassRef coroutine_class;

// ---------------------------------------------------------------------------------------------
// Jomvar

void init(py::object self, py::object bearer_token, py::object account_id, py::object iam_id) {
    py::object gateway = dep("Env").attr("get_gateway_url")();
    self.attr("bearer_token") = bearer_token;
    // Each id's default text form, as str() gives it (a str subclass's own __str__ included).
    self.attr("apikey_url") = format("{}/brindle/v2/credentials/{}?iam_id={}", gateway,
                                     glue::path_segment(steal(PyObject_Str(account_id.ptr())), "account_id"),
                                     glue::percent_encode(steal(PyObject_Str(iam_id.ptr()))));
    py::dict headers;
    headers["Authorization"] = py::str("bearer ") + py::str(bearer_token);
    self.attr("_headers") = headers;
}

[[noreturn]] void handle_status_code(py::object self, py::object status_code, py::object response) {
    (void)self;
    const char *error = "DependentServiceError";
    const char *message = "Getting apiKey has failed";
    if (eq(status_code, py::int_(401))) {
        error = "AuthenticationError";
        message = "The credentials provided to get apiKey are invalid.";
    } else if (eq(status_code, py::int_(404))) {
        error = "ObjectNotFoundError";
        message = "ApiKey is not found";
    }
    raise_object(dep(error)(message, response));
}

// The headers about to be sent, each value checked (a caller may have changed them).
py::object checked_headers(py::handle self) {
    py::object headers = self.attr("_headers");
    glue::check_header_values(headers);
    return headers;
}

py::object get_apikey(py::object self) {
    py::object headers = checked_headers(self);
    // The plain client, closed once the call is done (no connection outlives it).
    glue::ClosingClient c{dep("RestUtil").attr("request")()};
    py::object response = c.client.attr("get")("url"_a = self.attr("apikey_url"), "headers"_a = headers);
    if (truthy(response.attr("ok"))) return get_or_none(response.attr("json")(), "api_key");
    self.attr("_handle_status_code")(response.attr("status_code"), response);
    return py::none();  // _handle_status_code always raises
}

// ---------------------------------------------------------------------------------------------
// The coroutine of get_apikey_async: its steps, run by the coroutine engine

enum Step : int { START = coroutine::START, ENTERING, READING, LEAVING, LEAVING_ON_ERROR, CLOSING };

// The body's locals: `self`, `client`, the context manager and its `__aexit__`, `response`,
// `text`, the error kept for the `finally` step, and the result.
enum Local : std::size_t { OWNER, CLIENT, MANAGER, EXIT, RESPONSE, TEXT, ERROR, RESULT };
const char *const kLocals[] = {"self", "client", "manager", "exit", "response", "text", "error", "result"};

void step(py::handle self, int at, bool ok, py::object value);

const coroutine::StateMachine apikey_body("Jomvar.get_apikey_async", kLocals, &step);

// The `finally` step: await client.close(), keeping `error` (or None) to raise afterwards. Its
// calls run inside the handler of `error`, as the block does.
void to_close(py::handle self, py::object error) {
    apikey_body.set_local(self, ERROR, error ? error : py::object(py::none()));
    try {
        coroutine::HandlingScope in_finally(error);
        apikey_body.await_on(self, apikey_body.local(self, CLIENT).attr("close")(), CLOSING, error);
    } catch (py::error_already_set &e) {
        apikey_body.finish(self, coroutine::chained(e.value(), error), py::none());
    }
}

// After the `async with` block: parse the body and return its "api_key".
void after_block(py::handle self) {
    try {
        py::object body = dep("json").attr("loads")(apikey_body.local(self, TEXT));
        apikey_body.set_local(self, RESULT, get_or_none(body, "api_key"));
    } catch (py::error_already_set &e) {
        to_close(self, e.value());
        return;
    }
    to_close(self, py::object());
}

// An exception inside the `async with` block: the context's exit sees it, inside its handler.
void block_failed(py::handle self, py::object error) {
    apikey_body.set_local(self, ERROR, error);
    try {
        coroutine::HandlingScope in_exit(error);
        PyObject *raw_tb = PyException_GetTraceback(error.ptr());  // new reference or null
        py::object tb = raw_tb ? steal(raw_tb) : py::object(py::none());
        py::object exiting =
            apikey_body.local(self, EXIT)(apikey_body.local(self, MANAGER), py::type::handle_of(error), error, tb);
        apikey_body.await_on(self, exiting, LEAVING_ON_ERROR, error);
    } catch (py::error_already_set &e) {
        to_close(self, coroutine::chained(e.value(), error));
    }
}

// `client = get_retry_client()`, then `async with client.get(...)` entered.
void enter(py::handle self) {
    try {
        checked_headers(apikey_body.local(self, OWNER));
        apikey_body.set_local(self, CLIENT, dep("RestAsyncUtil").attr("get_retry_client")());
    } catch (py::error_already_set &e) {
        // Before the try: a failure to get a client reaches the caller with nothing to close.
        apikey_body.finish(self, e.value(), py::none());
    }
    try {
        py::object owner = apikey_body.local(self, OWNER);
        py::object manager = apikey_body.local(self, CLIENT)
                                 .attr("get")(owner.attr("apikey_url"), "headers"_a = owner.attr("_headers"));
        py::handle type = py::type::handle_of(manager);
        if (!PyObject_HasAttrString(type.ptr(), "__aenter__") || !PyObject_HasAttrString(type.ptr(), "__aexit__"))
            raise(PyExc_TypeError,
                  "'" + type_name(manager) + "' object does not support the asynchronous context manager protocol");
        apikey_body.set_local(self, MANAGER, manager);
        apikey_body.set_local(self, EXIT, type.attr("__aexit__"));
        apikey_body.await_on(self, type.attr("__aenter__")(manager), ENTERING);
    } catch (py::error_already_set &e) {
        to_close(self, e.value());
    }
}

// The body from step `at`, given what the awaited step produced (`ok` with a value, or an error).
void step(py::handle self, int at, bool ok, py::object value) {
    switch (at) {
        case START: return enter(self);
        case ENTERING:
            if (!ok) return to_close(self, value);
            apikey_body.set_local(self, RESPONSE, value);
            try {
                apikey_body.await_on(self, value.attr("text")(), READING);
            } catch (py::error_already_set &e) {
                block_failed(self, e.value());
            }
            return;
        case READING:
            if (!ok) return block_failed(self, value);
            apikey_body.set_local(self, TEXT, value);
            try {
                py::object response = apikey_body.local(self, RESPONSE);
                if (!truthy(response.attr("ok")))
                    apikey_body.local(self, OWNER).attr("_handle_status_code")(response.attr("status_code"), value);
            } catch (py::error_already_set &e) {
                return block_failed(self, e.value());
            }
            try {
                py::object none = py::none();
                apikey_body.await_on(self, apikey_body.local(self, EXIT)(apikey_body.local(self, MANAGER), none, none, none),
                                     LEAVING);
            } catch (py::error_already_set &e) {
                to_close(self, e.value());
            }
            return;
        case LEAVING:
            if (!ok) return to_close(self, value);
            return after_block(self);
        case LEAVING_ON_ERROR: {
            py::object error = apikey_body.local_or_none(self, ERROR);
            if (!ok) return to_close(self, coroutine::chained(value, error));
            bool suppressed;
            try {
                coroutine::HandlingScope in_exit(error);  // the exit's answer is tested in its handler
                suppressed = truthy(value);
            } catch (py::error_already_set &e) {
                return to_close(self, coroutine::chained(e.value(), error));
            }
            if (!suppressed) return to_close(self, error);
            apikey_body.set_local(self, ERROR, py::none());
            return after_block(self);
        }
        case CLOSING: {
            py::object error = apikey_body.local_or_none(self, ERROR);
            if (!ok) apikey_body.finish(self, coroutine::chained(value, error), py::none());
            if (!error.is_none()) apikey_body.finish(self, error, py::none());
            apikey_body.finish(self, py::object(), apikey_body.local(self, RESULT));
        }
        default: raise(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    }
}

void coroutine_init(py::object self, py::object owner) {
    apikey_body.start(self);
    apikey_body.set_local(self, OWNER, owner);
}

py::object get_apikey_async(py::object self) { return coroutine_class.get()(self); }

}  // namespace

ZK_MODULE(jomvar, m) {
    bind_module(m);
    m.doc() = "A user's stored API key from the service gateway, blocking and asynchronous.";
    import_as(m, "json", "json");
    import_from(m, "zarn_kelpo_utils.joblib.utils.environment", "Environment", "Env");
    import_from(m, "zarn_kelpo_utils.joblib.utils.rest_async_util", "RestAsyncUtil");
    import_from(m, "zarn_kelpo_utils.joblib.utils.rest_util", "RestUtil");
    import_all(m, "zarn_kelpo_utils.joblib.exceptions.client_errors");

    {
        ClassBuilder cls(m, coroutine_class, "_ApikeyCoroutine", coroutine::StateMachine::bases(),
                         "The coroutine of Jomvar.get_apikey_async.");
        cls.def_init(&coroutine_init, py::arg("owner"));
        apikey_body.bind(cls);
        cls.finish();
    }
    {
        ClassBuilder cls(m, jomvar_class, "Jomvar");
        cls.def_init(&init, py::arg("bearer_token"), py::arg("account_id"), py::arg("iam_id"),
                     R"doc(Address the stored API key of one user at the service gateway.

The gateway URL is read from the environment once, here; nothing is sent.

Parameters
----------
bearer_token : str
    The bare token (no scheme word) that authorises the request.
account_id : str
    The user's account id.
iam_id : str
    The user's IAM id.

Raises
------
ValueError
    ``account_id`` is "", "." or "..": it cannot stay one segment of the URL.
)doc")
            .def("get_apikey", &get_apikey, R"doc(Fetch the user's API key, blocking.

Returns
-------
str or None
    The "api_key" of the gateway's answer; None when it holds none.

Raises
------
AuthenticationError
    The gateway answered 401: the credentials are invalid.
ObjectNotFoundError
    The gateway answered 404: there is no API key.
DependentServiceError
    Any other failing answer.
)doc")
            .def("get_apikey_async", &get_apikey_async, R"doc(Fetch the user's API key on the caller's event loop.

Calling it does no work: it returns a coroutine that fetches when awaited (with retries) and
always closes its HTTP client.

Returns
-------
collections.abc.Coroutine
    Gives what ``get_apikey`` returns, and raises its errors.
)doc")
            .def("_handle_status_code", &handle_status_code, py::arg("status_code"), py::arg("response"));
        cls.finish();
    }
}
