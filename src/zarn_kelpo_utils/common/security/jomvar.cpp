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
// Each await delegates to the awaited object's iterator as `yield from` does: values sent and
// exceptions thrown pass through to it, and what it returns is the await's result. The body's
// state lives in the coroutine's instance dictionary, which the garbage collector sees.
#include "pyhelp/pyhelp.hpp"

#include "zarn_kelpo_utils/common/security/http_helpers.hpp"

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
    self.attr("apikey_url") = format("{}/brindle/v2/credentials/{}?iam_id={}", gateway,
                                     security::percent_encode(py::str(account_id)),
                                     security::percent_encode(py::str(iam_id)));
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
    py::object exc = dep(error)(message, response);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

py::object get_apikey(py::object self) {
    // The plain client, closed once the call is done (no connection outlives it).
    security::ClosingClient c{dep("RestUtil").attr("request")()};
    py::object response = c.client.attr("get")("url"_a = self.attr("apikey_url"), "headers"_a = self.attr("_headers"));
    if (truthy(response.attr("ok"))) return get_or_none(response.attr("json")(), "api_key");
    self.attr("_handle_status_code")(response.attr("status_code"), response);
    return py::none();  // _handle_status_code always raises
}

// ---------------------------------------------------------------------------------------------
// The coroutine of get_apikey_async

enum Step : int { START, ENTERING, READING, LEAVING, LEAVING_ON_ERROR, CLOSING, DONE };

// How the coroutine is resumed: a value sent, or an exception thrown in.
struct Resume {
    bool thrown = false;
    py::object value;  // the value sent, or the exception instance thrown
};

// What became of one resumption of the awaited iterator.
struct Outcome {
    enum Kind { YIELDED, RETURNED, RAISED } kind;
    py::object value;  // the value yielded or returned, or the exception raised
};

py::object pending_exception(py::error_already_set &e) { return e.value(); }

// Raises an exception instance as it is, with its own traceback and context.
[[noreturn]] void reraise(py::handle exc) {
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr()));
    Py_INCREF(type);
    PyObject *tb = PyException_GetTraceback(exc.ptr());  // new reference or null
    PyErr_Restore(type, exc.inc_ref().ptr(), tb);
    throw py::error_already_set();
}

// `raise StopIteration(value)`: the value as the single argument, whatever it is.
[[noreturn]] void return_value(py::handle value) {
    py::object stop = steal(PyObject_CallOneArg(PyExc_StopIteration, value.ptr()));
    PyErr_SetObject(PyExc_StopIteration, stop.ptr());
    throw py::error_already_set();
}

// An exception raised while `handling` was being handled takes it as its context, as the
// interpreter links them.
py::object chained(py::object exc, py::handle handling) {
    if (!handling || handling.is_none() || exc.is(handling)) return exc;
    if (PyObject *context = PyException_GetContext(exc.ptr())) {
        Py_DECREF(context);  // already linked where it was raised
        return exc;
    }
    PyException_SetContext(exc.ptr(), handling.inc_ref().ptr());
    return exc;
}

// The iterator that `await awaitable` runs, with the interpreter's checks and messages.
py::object awaitable_iter(py::handle awaitable) {
    PyObject *obj = awaitable.ptr();
    if (PyCoro_CheckExact(obj)) return py::reinterpret_borrow<py::object>(awaitable);
    if (PyGen_CheckExact(obj)) {
        // A generator-based coroutine (types.coroutine) is awaited directly.
        const long flags = awaitable.attr("gi_code").attr("co_flags").cast<long>();
        if (flags & 0x100) return py::reinterpret_borrow<py::object>(awaitable);  // CO_ITERABLE_COROUTINE
    }
    PyAsyncMethods *am = Py_TYPE(obj)->tp_as_async;
    if (!am || !am->am_await)
        raise(PyExc_TypeError, "object " + type_name(awaitable) + " can't be used in 'await' expression");
    py::object it = steal(am->am_await(obj));
    if (PyCoro_CheckExact(it.ptr())) raise(PyExc_TypeError, "__await__() returned a coroutine");
    if (!PyIter_Check(it.ptr()))
        raise(PyExc_TypeError, "__await__() returned non-iterator of type '" + type_name(it) + "'");
    return it;
}

// One step of `yield from iterator`.
Outcome delegate(py::handle iterator, const Resume &how) {
    if (!how.thrown) {
        PyObject *result = nullptr;
        switch (PyIter_Send(iterator.ptr(), how.value.ptr(), &result)) {
            case PYGEN_NEXT: return {Outcome::YIELDED, steal(result)};
            case PYGEN_RETURN: return {Outcome::RETURNED, steal(result)};
            default: break;
        }
        py::error_already_set e;
        return {Outcome::RAISED, pending_exception(e)};
    }
    try {
        if (PyErr_GivenExceptionMatches(how.value.ptr(), PyExc_GeneratorExit)) {
            // close() is passed on as close(), then GeneratorExit goes on at the await.
            if (PyObject_HasAttrString(iterator.ptr(), "close")) iterator.attr("close")();
            return {Outcome::RAISED, how.value};
        }
        if (!PyObject_HasAttrString(iterator.ptr(), "throw")) return {Outcome::RAISED, how.value};
        return {Outcome::YIELDED, iterator.attr("throw")(how.value)};
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_StopIteration)) return {Outcome::RETURNED, e.value().attr("value")};
        return {Outcome::RAISED, pending_exception(e)};
    }
}

int step_of(py::handle self) { return self.attr("_step").cast<int>(); }

void set_step(py::handle self, Step step) { self.attr("_step") = py::int_(static_cast<int>(step)); }

// The coroutine is done: its references are let go and its result or error reaches the caller.
[[noreturn]] void finish(py::handle self, py::object error, py::object result) {
    set_step(self, DONE);
    py::dict state = self.attr("__dict__");
    for (const char *name : {"_owner", "_client", "_context", "_exit", "_response", "_text", "_inner", "_error",
                             "_result"})
        if (state.contains(name)) PyDict_DelItemString(state.ptr(), name);
    if (!error) return_value(result);
    if (PyErr_GivenExceptionMatches(error.ptr(), PyExc_StopIteration)) {
        // A coroutine never lets StopIteration out: it would read as its return.
        py::object replaced = steal(PyObject_CallOneArg(PyExc_RuntimeError, py::str("coroutine raised StopIteration").ptr()));
        PyException_SetCause(replaced.ptr(), error.inc_ref().ptr());
        PyException_SetContext(replaced.ptr(), error.inc_ref().ptr());
        error = replaced;
    }
    reraise(error);
}

// Starts `await awaitable` at `step`.
void begin_await(py::handle self, py::handle awaitable, Step step) {
    self.attr("_inner") = awaitable_iter(awaitable);
    set_step(self, step);
}

py::object current_error(py::handle self) {
    py::dict state = self.attr("__dict__");
    return state.contains("_error") ? py::object(state["_error"]) : py::object(py::none());
}

// The `finally` step: await client.close(), keeping `error` (or None) to raise afterwards.
void to_close(py::handle self, py::object error) {
    self.attr("_error") = error ? error : py::object(py::none());
    try {
        begin_await(self, self.attr("_client").attr("close")(), CLOSING);
    } catch (py::error_already_set &e) {
        finish(self, chained(pending_exception(e), error), py::none());
    }
}

// After the `async with` block: parse the body and return its "api_key".
void after_block(py::handle self) {
    try {
        py::dict state = self.attr("__dict__");
        if (!state.contains("_text"))
            raise(PyExc_UnboundLocalError, "cannot access local variable 'text' where it is not associated with a value");
        py::object body = dep("json").attr("loads")(state["_text"]);
        self.attr("_result") = get_or_none(body, "api_key");
    } catch (py::error_already_set &e) {
        to_close(self, pending_exception(e));
        return;
    }
    to_close(self, py::object());
}

// An exception inside the `async with` block: the context's exit sees it.
void block_failed(py::handle self, py::object error) {
    self.attr("_error") = error;
    try {
        PyObject *raw_tb = PyException_GetTraceback(error.ptr());  // new reference or null
        py::object tb = raw_tb ? steal(raw_tb) : py::object(py::none());
        py::object exiting = self.attr("_exit")(self.attr("_context"), py::type::handle_of(error), error, tb);
        begin_await(self, exiting, LEAVING_ON_ERROR);
    } catch (py::error_already_set &e) {
        to_close(self, chained(pending_exception(e), error));
    }
}

// The body from `step`, given what the awaited step produced (`ok` with a value, or an error).
void proceed(py::handle self, int step, bool ok, py::object value) {
    switch (step) {
        case START:
            try {
                py::object owner = self.attr("_owner");
                py::object context = self.attr("_client").attr("get")(owner.attr("apikey_url"),
                                                                      "headers"_a = owner.attr("_headers"));
                py::handle type = py::type::handle_of(context);
                if (!PyObject_HasAttrString(type.ptr(), "__aenter__") || !PyObject_HasAttrString(type.ptr(), "__aexit__"))
                    raise(PyExc_TypeError, "'" + type_name(context) +
                                               "' object does not support the asynchronous context manager protocol");
                self.attr("_context") = context;
                self.attr("_exit") = type.attr("__aexit__");
                begin_await(self, type.attr("__aenter__")(context), ENTERING);
            } catch (py::error_already_set &e) {
                to_close(self, pending_exception(e));
            }
            return;
        case ENTERING:
            if (!ok) return to_close(self, value);
            self.attr("_response") = value;
            try {
                begin_await(self, value.attr("text")(), READING);
            } catch (py::error_already_set &e) {
                block_failed(self, pending_exception(e));
            }
            return;
        case READING:
            if (!ok) return block_failed(self, value);
            self.attr("_text") = value;
            try {
                py::object response = self.attr("_response");
                if (!truthy(response.attr("ok")))
                    self.attr("_owner").attr("_handle_status_code")(response.attr("status_code"), value);
            } catch (py::error_already_set &e) {
                return block_failed(self, pending_exception(e));
            }
            try {
                begin_await(self, self.attr("_exit")(self.attr("_context"), py::none(), py::none(), py::none()),
                            LEAVING);
            } catch (py::error_already_set &e) {
                to_close(self, pending_exception(e));
            }
            return;
        case LEAVING:
            if (!ok) return to_close(self, value);
            return after_block(self);
        case LEAVING_ON_ERROR: {
            py::object error = current_error(self);
            if (!ok) return to_close(self, chained(value, error));
            bool suppressed;
            try {
                suppressed = truthy(value);
            } catch (py::error_already_set &e) {
                return to_close(self, chained(pending_exception(e), error));
            }
            if (!suppressed) return to_close(self, error);
            self.attr("_error") = py::none();
            return after_block(self);
        }
        case CLOSING: {
            py::object error = current_error(self);
            if (!ok) finish(self, chained(value, error), py::none());
            if (!error.is_none()) finish(self, error, py::none());
            finish(self, py::object(), self.attr("_result"));
        }
        default: raise(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    }
}

// Runs the body until it suspends (the yielded value is returned) or ends (StopIteration or the
// error is raised).
py::object run(py::handle self, Resume how) {
    for (;;) {
        const int step = step_of(self);
        if (step == START) {
            // Before the try: a failure to get a client reaches the caller with nothing to close.
            try {
                self.attr("_client") = dep("RestAsyncUtil").attr("get_retry_client")();
            } catch (py::error_already_set &e) {
                finish(self, pending_exception(e), py::none());
            }
            proceed(self, START, true, py::none());
        } else {
            Outcome outcome = delegate(self.attr("_inner"), how);
            if (outcome.kind == Outcome::YIELDED) return outcome.value;
            self.attr("_inner") = py::none();
            proceed(self, step, outcome.kind == Outcome::RETURNED, outcome.value);
        }
        how = Resume{};
        how.value = py::none();
    }
}

// Marks the coroutine running for the length of one resumption.
py::object resume(py::object self, Resume how) {
    if (truthy(self.attr("_running"))) raise(PyExc_ValueError, "coroutine already executing");
    self.attr("_running") = py::bool_(true);
    try {
        py::object yielded = run(self, std::move(how));
        self.attr("_running") = py::bool_(false);
        return yielded;
    } catch (...) {
        py::error_scope keep;  // the error being raised survives the attribute write
        self.attr("_running") = py::bool_(false);
        throw;
    }
}

void coroutine_init(py::object self, py::object owner) {
    self.attr("_owner") = owner;
    set_step(self, START);
    self.attr("_running") = py::bool_(false);
}

py::object send(py::object self, py::object value) {
    const int step = step_of(self);
    if (step == DONE) raise(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    if (step == START && !value.is_none() && !truthy(self.attr("_running")))
        raise(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
    Resume how;
    how.value = value;
    return resume(self, how);
}

py::object next(py::object self) { return send(self, py::none()); }

py::object iter_self(py::object self) { return self; }

// `throw(exc)` or the older `throw(type, value, traceback)`, made into an exception instance.
py::object exception_of(py::object type, py::object value, py::object tb) {
    py::object exc;
    if (PyExceptionInstance_Check(type.ptr())) {
        if (!value.is_none()) raise(PyExc_TypeError, "instance exception may not have a separate value");
        exc = type;
    } else if (PyExceptionClass_Check(type.ptr())) {
        if (value.is_none()) exc = type();
        else if (py::isinstance(value, type)) exc = value;
        else if (PyTuple_Check(value.ptr())) exc = steal(PyObject_Call(type.ptr(), value.ptr(), nullptr));
        else exc = type(value);
    } else {
        raise(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not " +
                                   type_name(type));
    }
    if (!tb.is_none()) {
        if (!PyTraceBack_Check(tb.ptr())) raise(PyExc_TypeError, "throw() third argument must be a traceback object");
        PyException_SetTraceback(exc.ptr(), tb.ptr());
    }
    return exc;
}

py::object throw_in(py::object self, py::object type, py::object value, py::object tb) {
    py::object exc = exception_of(type, value, tb);
    const int step = step_of(self);
    if (step == START && !truthy(self.attr("_running"))) {
        // Thrown before the body began: it ends there, with nothing to clean up.
        set_step(self, DONE);
        PyDict_DelItemString(self.attr("__dict__").ptr(), "_owner");
        reraise(exc);
    }
    if (step == DONE) reraise(exc);
    Resume how;
    how.thrown = true;
    how.value = exc;
    return resume(self, how);
}

py::object coroutine_close(py::object self) {
    const int step = step_of(self);
    if (truthy(self.attr("_running"))) raise(PyExc_ValueError, "coroutine already executing");
    if (step == START || step == DONE) {
        set_step(self, DONE);
        return py::none();
    }
    try {
        Resume how;
        how.thrown = true;
        how.value = steal(PyObject_CallNoArgs(PyExc_GeneratorExit));
        resume(self, how);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_GeneratorExit) || e.matches(PyExc_StopIteration)) return py::none();
        throw;
    }
    raise(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
}

// Dropped while suspended: closed, as the interpreter closes a coroutine it collects; dropped
// before it ran: the interpreter's warning.
void finalize(py::object self) {
    py::error_scope keep;
    try {
        py::dict state = self.attr("__dict__");
        if (!state.contains("_step")) return;
        const int step = step_of(self);
        if (step == START) {
            builtin("__import__")("warnings").attr("warn")(
                "coroutine 'Jomvar.get_apikey_async' was never awaited", py::handle(PyExc_RuntimeWarning),
                "stacklevel"_a = 1);
        } else if (step != DONE) {
            self.attr("close")();
        }
    } catch (py::error_already_set &e) {
        e.discard_as_unraisable(self);
    }
}

py::str coroutine_repr(py::object self) {
    return format("<coroutine object Jomvar.get_apikey_async at {}>", builtin("hex")(builtin("id")(self)));
}

py::object get_apikey_async(py::object self) { return coroutine_class.get()(self); }

// `from module import *`: its `__all__`, or else every name without a leading underscore.
void import_all(py::module_ &m, const char *module) {
    py::module_ source = py::module_::import(module);
    py::object names;
    if (PyObject_HasAttrString(source.ptr(), "__all__")) {
        names = source.attr("__all__");
    } else {
        py::list publics;
        for (py::handle name : source.attr("__dict__"))
            if (!py::str(name).attr("startswith")("_").cast<bool>()) publics.append(name);
        names = publics;
    }
    for (py::handle name : py::iter(names)) py::setattr(m, name, source.attr(name));
}

}  // namespace

PYBIND11_MODULE(jomvar, m) {
    bind_module(m);
    m.doc() = "A user's stored API key from the service gateway, blocking and asynchronous.";
    import_as(m, "json", "json");
    import_from(m, "zarn_kelpo_utils.joblib.utils.environment", "Environment", "Env");
    import_from(m, "zarn_kelpo_utils.joblib.utils.rest_async_util", "RestAsyncUtil");
    import_from(m, "zarn_kelpo_utils.joblib.utils.rest_util", "RestUtil");
    import_all(m, "zarn_kelpo_utils.joblib.exceptions.client_errors");

    {
        py::object base = py::module_::import("collections.abc").attr("Coroutine");
        ClassBuilder cls(m, coroutine_class, "_ApikeyCoroutine", py::make_tuple(base),
                         "The coroutine of Jomvar.get_apikey_async.");
        cls.def_init(&coroutine_init, py::arg("owner"))
            .def("send", &send, py::arg("value"))
            .def("throw", &throw_in, py::arg("typ"), py::arg("val") = py::none(), py::arg("tb") = py::none())
            .def("close", &coroutine_close)
            .def("__await__", &iter_self)
            .def("__iter__", &iter_self)
            .def("__next__", &next)
            .def("__del__", &finalize)
            .def("__repr__", &coroutine_repr);
        cls.finish();
    }
    {
        ClassBuilder cls(m, jomvar_class, "Jomvar");
        cls.def_init(&init, py::arg("bearer_token"), py::arg("account_id"), py::arg("iam_id"))
            .def("get_apikey", &get_apikey)
            .def("get_apikey_async", &get_apikey_async)
            .def("_handle_status_code", &handle_status_code, py::arg("status_code"), py::arg("response"));
        cls.finish();
    }
}
