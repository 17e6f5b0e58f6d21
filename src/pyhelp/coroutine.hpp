// Coroutine objects written in C++: a small engine that runs a module's coroutine body as a state
// machine inside the interpreter's coroutine protocol (send, throw, close, __await__, __iter__,
// __next__), with the interpreter's protocol errors, its running flag and its finalisation.
//
// A module describes its body with a `coroutine::StateMachine`: the name the coroutine reports, the
// names of the body's locals, and one function `step(self, at, ok, value)` that runs the body
// from step `at` given what the previous await gave (`ok` with its result, or the exception it
// raised) until the body's next await (`await_on`) or its end (`finish`, which raises
// StopIteration with the result, or the error). Steps are numbered by the module from `START`
// (where nothing has been awaited yet; `ok` is true and `value` None). The locals live in the
// coroutine's instance dictionary, which the garbage collector sees, beside the engine's own
// `_step`, `_running`, `_inner` (the iterator being awaited) and `_handling` (the exception the
// body handles at that await, as inside an `except` or `finally` block, or None).
//
// Each await delegates to the awaited object's iterator as `yield from` does: values sent and
// exceptions thrown pass through to it, and what it returns is the await's result. The protocol
// errors and their order are the interpreter's, so the object behaves as a native coroutine
// under any sequence of send, throw and close (tests compare it with one).
#pragma once

#include "pyhelp/pyhelp.hpp"

#include <string>
#include <utility>
#include <vector>

namespace pyhelp {
namespace coroutine {

namespace py = pybind11;

constexpr int START = 0;
constexpr int DONE = -1;

// What became of one resumption of the awaited iterator.
struct Outcome {
    enum Kind { YIELDED, RETURNED, RAISED } kind;
    py::object value;  // the value yielded or returned, or the exception raised
};

// ---------------------------------------------------------------------------------------------
// Exceptions, as a generator body raises and links them

// Raises an exception instance as it is, with its own traceback and context.
[[noreturn]] inline void reraise(py::handle exc) {
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr()));
    Py_INCREF(type);
    PyObject *tb = PyException_GetTraceback(exc.ptr());  // new reference or null
    PyErr_Restore(type, exc.inc_ref().ptr(), tb);
    throw py::error_already_set();
}

// `raise StopIteration(value)`: the value as the single argument, whatever it is.
[[noreturn]] inline void return_value(py::handle value) {
    py::object stop = steal(PyObject_CallOneArg(PyExc_StopIteration, value.ptr()));
    PyErr_SetObject(PyExc_StopIteration, stop.ptr());
    throw py::error_already_set();
}

// An exception raised while `handling` was being handled takes it as its context, as the
// interpreter links them.
inline py::object chained(py::object exc, py::handle handling) {
    if (!handling || handling.is_none() || exc.is(handling)) return exc;
    if (PyObject *context = PyException_GetContext(exc.ptr())) {
        Py_DECREF(context);  // already linked where it was raised
        return exc;
    }
    PyException_SetContext(exc.ptr(), handling.inc_ref().ptr());
    return exc;
}

// While it lives, `handling` (unless None) is the exception being handled, as it is inside the
// body's handler: what the awaited iterator raises meanwhile takes it as its context. It is
// pushed as an exception-state item of its own, as a generator pushes its frame's, so that the
// item below (the awaiting coroutine's, or a caller's handler) is never written.
class HandlingScope {
public:
    explicit HandlingScope(py::handle handling) : active_(!handling.is_none()) {
        if (!active_) return;
        PyThreadState *ts = PyThreadState_Get();
        item_.exc_value = handling.inc_ref().ptr();
        item_.previous_item = ts->exc_info;
        ts->exc_info = &item_;
    }
    ~HandlingScope() {
        if (!active_) return;
        PyThreadState_Get()->exc_info = item_.previous_item;
        Py_DECREF(item_.exc_value);
    }
    HandlingScope(const HandlingScope &) = delete;
    HandlingScope &operator=(const HandlingScope &) = delete;

private:
    bool active_;
    _PyErr_StackItem item_{};
};

// An exception raised into the body at an await where it handles `handling` (thrown in, or from
// the awaited iterator's throw or close): linked as the interpreter links an exception raised in
// a handler, so a context it had is replaced (and a cycle through the chain is cut).
inline py::object raised_in_handler(py::object exc, py::handle handling) {
    if (handling.is_none()) return exc;
    HandlingScope scope(handling);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    py::error_already_set linked;
    return linked.value();
}

// `throw(exc)` or the older `throw(type, value, traceback)`, made into an exception instance,
// with the interpreter's checks in its order (the traceback first).
inline py::object exception_of(py::object type, py::object value, py::object tb) {
    if (!tb.is_none() && !PyTraceBack_Check(tb.ptr()))
        raise(PyExc_TypeError, "throw() third argument must be a traceback object");
    py::object exc;
    if (PyExceptionClass_Check(type.ptr())) {
        if (value.is_none()) exc = type();
        else if (py::isinstance(value, type)) exc = value;
        else if (PyTuple_Check(value.ptr())) exc = steal(PyObject_Call(type.ptr(), value.ptr(), nullptr));
        else exc = type(value);
    } else if (PyExceptionInstance_Check(type.ptr())) {
        if (!value.is_none()) raise(PyExc_TypeError, "instance exception may not have a separate value");
        exc = type;
    } else {
        raise(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not " +
                                   type_name(type));
    }
    if (!tb.is_none()) PyException_SetTraceback(exc.ptr(), tb.ptr());
    return exc;
}

// ---------------------------------------------------------------------------------------------
// `yield from`

// The iterator that `await awaitable` runs, with the interpreter's checks and messages.
inline py::object awaitable_iter(py::handle awaitable) {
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

// A value sent on through `yield from iterator`.
inline Outcome send_to(py::handle iterator, py::handle value) {
    PyObject *result = nullptr;
    switch (PyIter_Send(iterator.ptr(), value.ptr(), &result)) {
        case PYGEN_NEXT: return {Outcome::YIELDED, steal(result)};
        case PYGEN_RETURN: return {Outcome::RETURNED, steal(result)};
        default: break;
    }
    py::error_already_set e;
    return {Outcome::RAISED, e.value()};
}

// `obj.name`, or a null object when it has no such attribute; any other error is raised.
inline py::object optional_attr(py::handle obj, const char *name) {
    PyObject *found = PyObject_GetAttrString(obj.ptr(), name);
    if (found) return steal(found);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

// `close()` of the awaited iterator, as `yield from` calls it when its coroutine is closed: the
// error that close() raises is returned (it is raised at the await instead of GeneratorExit); a
// failing look-up of close is only reported.
inline py::object close_iterator(py::handle iterator) {
    PyObject *method = PyObject_GetAttrString(iterator.ptr(), "close");
    if (!method) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
        else PyErr_WriteUnraisable(iterator.ptr());
        return py::object();
    }
    PyObject *result = PyObject_CallNoArgs(method);
    Py_DECREF(method);
    if (result) {
        Py_DECREF(result);
        return py::object();
    }
    py::error_already_set e;
    return e.value();
}

// An error raised at the await itself (thrown in, or from closing the awaited iterator). From
// 3.12 the await takes a StopIteration as its result, as if the iterator had ended with it.
inline Outcome raised_at_await(py::object error) {
#if PY_VERSION_HEX >= 0x030C0000
    if (PyErr_GivenExceptionMatches(error.ptr(), PyExc_StopIteration))
        return {Outcome::RETURNED, error.attr("value")};
#endif
    return {Outcome::RAISED, error};
}

// `throw()` passed on through `yield from iterator` to the iterator's `throw` method: it gets
// the arguments as the caller gave them (None ones left off) and checks them itself; its
// StopIteration is the await's result.
inline Outcome throw_to(py::handle method, py::handle type, py::handle value, py::handle tb) {
    try {
        if (!tb.is_none()) return {Outcome::YIELDED, method(type, value, tb)};
        if (!value.is_none()) return {Outcome::YIELDED, method(type, value)};
        return {Outcome::YIELDED, method(type)};
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_StopIteration)) return {Outcome::RETURNED, e.value().attr("value")};
        return {Outcome::RAISED, e.value()};
    }
}

// ---------------------------------------------------------------------------------------------
// The engine

class StateMachine {
public:
    using Step = void (*)(py::handle self, int at, bool ok, py::object value);

    // `qualname` names the coroutine in its repr and its never-awaited warning; `locals` are the
    // instance attributes the body keeps, let go when the coroutine ends.
    StateMachine(const char *qualname, std::vector<const char *> locals, Step step)
        : qualname_(qualname), locals_(std::move(locals)), step_(step) {}

    // The state of a new coroutine, set by the module's constructor after its own locals.
    static void start(py::handle self) {
        set_step(self, START);
        self.attr("_handling") = py::none();
        self.attr("_running") = py::bool_(false);
    }

    // Starts `await awaitable`; the body goes on at step `next` with what the await gives.
    // `handling` is the exception the body handles there (inside an `except` or `finally` block).
    static void await_on(py::handle self, py::handle awaitable, int next, py::handle handling = py::none()) {
        self.attr("_inner") = awaitable_iter(awaitable);
        self.attr("_handling") = handling;
        set_step(self, next);
    }

    // The body ends: its locals are let go and its result (no `error`) or error reaches the caller.
    [[noreturn]] void finish(py::handle self, py::object error, py::object result) const {
        set_step(self, DONE);
        forget_locals(self);
        if (!error) return_value(result);
        if (PyErr_GivenExceptionMatches(error.ptr(), PyExc_StopIteration)) {
            // A coroutine never lets StopIteration out: it would read as its return.
            py::object replaced =
                steal(PyObject_CallOneArg(PyExc_RuntimeError, py::str("coroutine raised StopIteration").ptr()));
            PyException_SetCause(replaced.ptr(), error.inc_ref().ptr());
            PyException_SetContext(replaced.ptr(), error.inc_ref().ptr());
            error = replaced;
        }
        reraise(error);
    }

    // The protocol methods, on a class made with ClassBuilder (based on collections.abc.Coroutine).
    void bind(ClassBuilder &cls) const {
        const StateMachine *body = this;
        cls.def("send", [body](py::object self, py::object value) { return body->send(self, value); }, py::arg("value"))
            .def("throw",
                 [body](py::object self, py::object typ, py::args rest) {
                     // How many were given counts, not whether they are None (3.12's warning).
                     if (rest.size() > 2)
                         raise(PyExc_TypeError, format("throw expected at most 3 arguments, got {}", rest.size() + 1));
                     const py::object none = py::none();
                     return body->throw_in(self, typ, rest.size() > 0 ? py::object(rest[0]) : none,
                                           rest.size() > 1 ? py::object(rest[1]) : none, !rest.empty());
                 },
                 py::arg("typ"))
            .def("close", [body](py::object self) { return body->close(self); })
            .def("__await__", [](py::object self) { return self; })
            .def("__iter__", [](py::object self) { return self; })
            .def("__next__", [body](py::object self) { return body->send(self, py::none()); })
            .def("__del__", [body](py::object self) { body->finalize(self); })
            .def("__repr__", [body](py::object self) {
                return format("<coroutine object {} at {}>", body->qualname_, builtin("hex")(builtin("id")(self)));
            });
    }

private:
    static int step_of(py::handle self) { return self.attr("_step").cast<int>(); }
    static void set_step(py::handle self, int step) { self.attr("_step") = py::int_(step); }
    static bool running(py::handle self) { return truthy(self.attr("_running")); }

    static py::object handling(py::handle self) { return self.attr("_handling"); }

    // The awaited iterator resumed with `value`, the body's handled exception in force.
    static Outcome send_inner(py::handle self, py::handle value) {
        HandlingScope scope(handling(self));
        return send_to(self.attr("_inner"), value);
    }

    // What enters the body at its await from throw() or close(): an error is raised there.
    static Outcome entering(py::handle self, Outcome outcome) {
        if (outcome.kind == Outcome::RAISED) outcome.value = raised_in_handler(outcome.value, handling(self));
        return outcome;
    }

    void forget_locals(py::handle self) const {
        py::dict state = self.attr("__dict__");
        for (const char *name : {"_inner", "_handling"})
            if (state.contains(name)) PyDict_DelItemString(state.ptr(), name);
        for (const char *name : locals_)
            if (state.contains(name)) PyDict_DelItemString(state.ptr(), name);
    }

    // Runs the body from what its current await produced (at START: nothing awaited yet) until
    // it suspends (the value yielded is returned) or ends (StopIteration or the error is raised).
    py::object run(py::handle self, Outcome outcome) const {
        for (;;) {
            if (outcome.kind == Outcome::YIELDED) return outcome.value;
            const int at = step_of(self);
            if (at != START) self.attr("_inner") = py::none();
            step_(self, at, outcome.kind != Outcome::RAISED, outcome.value);
            outcome = send_inner(self, py::none());  // the body's next await begins
        }
    }

    // One resumption, with the coroutine marked running from `first` (what its current await
    // produced, which may run the awaited iterator) until it suspends or ends. An error that
    // `first` raises reaches the caller with the body not run.
    template <typename First>
    py::object resume(py::handle self, First first) const {
        if (running(self)) raise(PyExc_ValueError, "coroutine already executing");
        self.attr("_running") = py::bool_(true);
        try {
            py::object yielded = run(self, first());
            self.attr("_running") = py::bool_(false);
            return yielded;
        } catch (...) {
            py::error_scope keep;  // the error being raised survives the attribute write
            self.attr("_running") = py::bool_(false);
            throw;
        }
    }

    static bool suspended(int at) { return at != START && at != DONE; }

    py::object send(py::object self, py::object value) const {
        const int at = step_of(self);
        if (at == DONE) raise(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        if (at == START && !value.is_none() && !running(self))
            raise(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return resume(self, [&] {
            return at == START ? Outcome{Outcome::RETURNED, py::none()} : send_inner(self, value);
        });
    }

    py::object throw_in(py::object self, py::object type, py::object value, py::object tb,
                        [[maybe_unused]] bool old_signature) const {
#if PY_VERSION_HEX >= 0x030C0000
        if (old_signature)
            if (PyErr_WarnEx(PyExc_DeprecationWarning,
                             "the (type, exc, tb) signature of throw() is deprecated, use the single-arg signature "
                             "instead.",
                             1) < 0)
                throw py::error_already_set();
#endif
        const int at = step_of(self);
        if (suspended(at) && !running(self)) {
            // At an await, `yield from` hands it to the awaited iterator first.
            return resume(self, [&]() -> Outcome {
                py::object inner = self.attr("_inner");
                if (PyErr_GivenExceptionMatches(type.ptr(), PyExc_GeneratorExit)) {
                    // The awaited iterator is closed, then GeneratorExit is raised at the await
                    // (or the error its close() raised).
                    if (py::object error = close_iterator(inner)) return entering(self, raised_at_await(error));
                    return entering(self, raised_at_await(exception_of(type, value, tb)));
                }
                // Without a throw method, the exception is raised at the await.
                py::object method = optional_attr(inner, "throw");
                if (!method) return entering(self, raised_at_await(exception_of(type, value, tb)));
                return entering(self, throw_to(method, type, value, tb));
            });
        }
        py::object exc = exception_of(type, value, tb);
        if (at == DONE) raise(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        if (running(self)) raise(PyExc_ValueError, "coroutine already executing");
        // Thrown before the body began: the body ends there, as if it had raised it first thing.
#if PY_VERSION_HEX >= 0x030C0000
        // From 3.12 it is raised before the body's StopIteration guard, so it leaves as it is.
        set_step(self, DONE);
        forget_locals(self);
        reraise(exc);
#else
        finish(self, exc, py::none());
#endif
    }

    py::object close(py::object self) const {
        const int at = step_of(self);
        if (at == DONE) return py::none();
        if (running(self)) raise(PyExc_ValueError, "coroutine already executing");
        if (at == START) {
            set_step(self, DONE);
            return py::none();
        }
        try {
            resume(self, [&]() -> Outcome {
                if (py::object error = close_iterator(self.attr("_inner")))
                    return entering(self, raised_at_await(error));
                return entering(self, {Outcome::RAISED, steal(PyObject_CallNoArgs(PyExc_GeneratorExit))});
            });
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_GeneratorExit) || e.matches(PyExc_StopIteration)) return py::none();
            throw;
        }
        raise(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
    }

    // Dropped while suspended: closed, as the interpreter closes a coroutine it collects; dropped
    // before it ran: the interpreter's warning.
    void finalize(py::object self) const {
        py::error_scope keep;
        try {
            py::dict state = self.attr("__dict__");
            if (!state.contains("_step")) return;
            const int at = step_of(self);
            if (at == START) {
                builtin("__import__")("warnings").attr("warn")(
                    std::string("coroutine '") + qualname_ + "' was never awaited",
                    py::handle(PyExc_RuntimeWarning), py::arg("stacklevel") = 1);
            } else if (at != DONE) {
                self.attr("close")();
            }
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable(self);
        }
    }

    const char *qualname_;
    std::vector<const char *> locals_;
    Step step_;
};

}  // namespace coroutine
}  // namespace pyhelp
