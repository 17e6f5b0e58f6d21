// Coroutine objects written in C++: a small engine that runs a module's coroutine body as a state
// machine inside the interpreter's coroutine protocol (send, throw, close, __await__, __iter__,
// __next__), with the interpreter's protocol errors, its running flag and its finalisation.
//
// A module describes its body with a `coroutine::StateMachine`: the name the coroutine reports, the
// names of the body's locals, and one function `step(self, at, ok, value)` that runs the body
// from step `at` given what the previous await gave (`ok` with its result, or the exception it
// raised) until the body's next await (`await_on`) or its end (`finish`, which raises
// StopIteration with the result, or the error). Steps are numbered by the module from `START`
// (where nothing has been awaited yet; `ok` is true and `value` None).
//
// The engine's state (the step, the running flag, the iterator being awaited, the exception the
// body handles at that await) and the body's locals live in the instance's C layout (`State`,
// the coroutine class's native base), where the garbage collector sees them and Python code
// cannot reach them: the engine trusts the type of what it keeps (an exception is an exception),
// so nothing a caller writes to the instance may replace it.
//
// Each await delegates to the awaited object's iterator as `yield from` does: values sent and
// exceptions thrown pass through to it, and what it returns is the await's result. The protocol
// errors and their order are the interpreter's, so the object behaves as a native coroutine
// under any sequence of send, throw and close (tests compare it with one).
//
// Inside an `except` or `finally` block of the body, the step's own Python calls run in a
// `HandlingScope` of the exception handled there, so that what they raise links to it, as in an
// `async def`, whatever exception the caller is handling meanwhile.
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
    restore_raised(exc.inc_ref().ptr());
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

// While it lives, `handling` (unless None or null) is the exception being handled, as it is
// inside the body's handler: what is raised meanwhile (by the awaited iterator, or by the step's
// own calls) takes it as its context, and sys.exc_info() gives it. It is pushed as an
// exception-state item of its own, as a generator pushes its frame's, so that the item below
// (the awaiting coroutine's, or a caller's handler) is never written.
//
// This reaches into the thread state, which the C API does not cover. It relies on: the thread
// state's `exc_info` pointing at the top of a linked stack of `_PyErr_StackItem`s, each holding
// the handled exception as `exc_value` alone (one instance, or None) and the item below as
// `previous_item`; the interpreter finding the handled exception by walking that stack down from
// the top, past items without one; and every push being popped in the reverse order (as the
// interpreter pushes a generator's item only while it runs). Checked against the versions below;
// a new version is checked against its own sources before it is admitted here.
#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030E0000
#error "coroutine.hpp: HandlingScope's exception-state push is checked on CPython 3.11 to 3.13 only"
#endif
class HandlingScope {
public:
    explicit HandlingScope(py::handle handling) : active_(handling && PyExceptionInstance_Check(handling.ptr())) {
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
// The engine's state: the native base of a coroutine class

class StateMachine;

constexpr std::size_t MAX_LOCALS = 8;

// Zeroed when allocated: no body yet (`__init__` not run), nothing held.
struct State {
    PyObject_HEAD
    const StateMachine *body;  // the body it runs, set by `start`
    int step;
    bool running;
    PyObject *inner;     // the iterator being awaited, or null
    PyObject *handling;  // the exception the body handles at that await, or null
    PyObject *locals[MAX_LOCALS];
};

namespace detail {

inline int state_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *s = reinterpret_cast<State *>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(s->inner);
    Py_VISIT(s->handling);
    for (PyObject *local : s->locals) Py_VISIT(local);
    return 0;
}

// Lets go of everything held; a finalizer of the same garbage that calls the coroutine finds
// nothing awaited and its locals unbound, and gets a Python error.
inline int state_clear(PyObject *self) {
    auto *s = reinterpret_cast<State *>(self);
    Py_CLEAR(s->inner);
    Py_CLEAR(s->handling);
    for (PyObject *&local : s->locals) Py_CLEAR(local);
    return 0;
}

inline void state_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    state_clear(self);
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);  // instances of a heap type hold a reference to it
}

}  // namespace detail

namespace {

// This module's native base of coroutine classes: one type per module, not per file, so that all
// files of a module that run coroutines hand out and accept the same type (StateMachine's methods
// are inline: a module keeps one copy of each, taken from any of its files). Kept in the
// interpreter's dict under the module's import path, out of the reach of Python code (the engine
// trusts the layout of what passes its type check); each file holds its own pointer to it. Made
// under the GIL without a C++ static guard, as binding::type_once makes its types.
inline PyTypeObject *state_type() {
    static PyTypeObject *type = nullptr;
    if (type) return type;
    PyObject *kept = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    if (!kept) raise(PyExc_RuntimeError, "the interpreter keeps no dict for extension modules");
    const py::str key("pyhelp.coroutine_state of " ZK_MODULE_NAME);
    PyObject *found = PyDict_GetItemWithError(kept, key.ptr());  // borrowed
    if (!found) {
        if (PyErr_Occurred()) throw py::error_already_set();
        PyType_Slot slots[] = {
            {Py_tp_dealloc, reinterpret_cast<void *>(&detail::state_dealloc)},
            {Py_tp_traverse, reinterpret_cast<void *>(&detail::state_traverse)},
            {Py_tp_clear, reinterpret_cast<void *>(&detail::state_clear)},
            {0, nullptr},
        };
        PyType_Spec type_def{"pyhelp.coroutine_state", static_cast<int>(sizeof(State)), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
                             slots};
        py::object made = steal(PyType_FromSpec(&type_def));
        // Making it may run Python code that lets another thread in: the type kept first stays.
        found = PyDict_SetDefault(kept, key.ptr(), made.ptr());  // borrowed
        if (!found) throw py::error_already_set();
    }
    if (!type) type = reinterpret_cast<PyTypeObject *>(Py_NewRef(found));  // held for the life of the process
    return type;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The engine

class StateMachine {
public:
    using Step = void (*)(py::handle self, int at, bool ok, py::object value);

    // `qualname` names the coroutine in its repr and its never-awaited warning; `locals` names the
    // body's locals (numbered by their place), let go when the coroutine ends.
    template <std::size_t N>
    StateMachine(const char *qualname, const char *const (&locals)[N], Step step)
        : qualname_(qualname), locals_(locals, locals + N), step_(step) {
        static_assert(N <= MAX_LOCALS, "more locals than a coroutine's state holds");
    }

    // The bases of the coroutine class: the engine's native state, then `collections.abc.Coroutine`.
    static py::tuple bases() {
        return py::make_tuple(py::handle(reinterpret_cast<PyObject *>(state_type())),
                              py::module_::import("collections.abc").attr("Coroutine"));
    }

    // The state of a new coroutine, set by the module's constructor before its own locals.
    void start(py::handle self) const {
        State &s = state_of(self);
        if (s.running) raise(PyExc_ValueError, "coroutine already executing");
        s.body = this;
        s.step = START;
        Py_CLEAR(s.inner);
        Py_CLEAR(s.handling);
        for (PyObject *&local : s.locals) Py_CLEAR(local);
    }

    // Local number `i`: UnboundLocalError, as the interpreter words it, while it holds nothing.
    py::object local(py::handle self, std::size_t i) const {
        PyObject *value = state_of(self).locals[i];
        if (!value)
            raise(PyExc_UnboundLocalError, std::string("cannot access local variable '") + locals_[i] +
                                               "' where it is not associated with a value");
        return py::reinterpret_borrow<py::object>(value);
    }
    // The same, or None while it holds nothing.
    py::object local_or_none(py::handle self, std::size_t i) const {
        PyObject *value = state_of(self).locals[i];
        return py::reinterpret_borrow<py::object>(value ? value : Py_None);
    }
    void set_local(py::handle self, std::size_t i, py::handle value) const {
        Py_XSETREF(state_of(self).locals[i], Py_XNewRef(value.ptr()));
    }

    // Starts `await awaitable`; the body goes on at step `next` with what the await gives.
    // `handling` is the exception the body handles there (inside an `except` or `finally` block),
    // or None or null.
    void await_on(py::handle self, py::handle awaitable, int next, py::handle handling = py::none()) const {
        py::object it = awaitable_iter(awaitable);
        State &s = state_of(self);
        Py_XSETREF(s.inner, it.release().ptr());
        const bool handles = handling && PyExceptionInstance_Check(handling.ptr());
        Py_XSETREF(s.handling, handles ? Py_NewRef(handling.ptr()) : nullptr);
        s.step = next;
    }

    // The body ends: its locals are let go and its result (no `error`) or error reaches the caller.
    [[noreturn]] void finish(py::handle self, py::object error, py::object result) const {
        end(self);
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

    // The protocol methods, on a class made with ClassBuilder from `bases()`.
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
            .def("__await__", [body](py::object self) { return body->checked(self); })
            .def("__iter__", [body](py::object self) { return body->checked(self); })
            .def("__next__", [body](py::object self) { return body->send(self, py::none()); })
            .def("__del__", [body](py::object self) { body->finalize(self); })
            .def("__repr__", [body](py::object self) {
                return format("<coroutine object {} at {}>", body->qualname_, builtin("hex")(builtin("id")(self)));
            });
    }

private:
    // The state of `self`, which must be a coroutine of this body (a method taken from the class
    // may be handed any object); one not yet started is taken as one of this body.
    State &state_of(py::handle self) const {
        if (PyObject_TypeCheck(self.ptr(), state_type())) {
            State &s = *reinterpret_cast<State *>(self.ptr());
            if (!s.body || s.body == this) return s;
        }
        raise(PyExc_TypeError, std::string("expected a '") + qualname_ + "' coroutine, not " + type_name(self));
    }
    py::object checked(py::object self) const {
        state_of(self);
        return self;
    }

    // A coroutine whose constructor never ran reads as one that has ended.
    int step_of(py::handle self) const {
        const State &s = state_of(self);
        return s.body ? s.step : DONE;
    }
    bool running(py::handle self) const { return state_of(self).running; }
    void set_running(py::handle self, bool running) const { state_of(self).running = running; }

    py::object handling(py::handle self) const {
        PyObject *h = state_of(self).handling;
        return py::reinterpret_borrow<py::object>(h ? h : Py_None);
    }
    py::object inner(py::handle self) const {
        PyObject *it = state_of(self).inner;
        if (!it) raise(PyExc_RuntimeError, "coroutine awaits nothing");
        return py::reinterpret_borrow<py::object>(it);
    }

    // The awaited iterator resumed with `value`, the body's handled exception in force.
    Outcome send_inner(py::handle self, py::handle value) const {
        py::object h = handling(self);
        py::object it = inner(self);
        HandlingScope scope(h);
        return send_to(it, value);
    }

    // What enters the body at its await from throw() or close(): an error is raised there.
    Outcome entering(py::handle self, Outcome outcome) const {
        if (outcome.kind == Outcome::RAISED) outcome.value = raised_in_handler(outcome.value, handling(self));
        return outcome;
    }

    // The body has ended: what it held is let go.
    void end(py::handle self) const {
        State &s = state_of(self);
        s.step = DONE;
        // Cleared one at a time: letting one go may run a finalizer that reads the others.
        Py_CLEAR(s.inner);
        Py_CLEAR(s.handling);
        for (PyObject *&local : s.locals) Py_CLEAR(local);
    }

    // Runs the body from what its current await produced (at START: nothing awaited yet) until
    // it suspends (the value yielded is returned) or ends (StopIteration or the error is raised).
    py::object run(py::handle self, Outcome outcome) const {
        for (;;) {
            if (outcome.kind == Outcome::YIELDED) return outcome.value;
            const int at = step_of(self);
            if (at != START) Py_CLEAR(state_of(self).inner);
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
        set_running(self, true);
        try {
            py::object yielded = run(self, first());
            set_running(self, false);
            return yielded;
        } catch (...) {
            set_running(self, false);  // runs no Python code: the error being raised stays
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
        checked(self);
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
                py::object it = inner(self);
                if (PyErr_GivenExceptionMatches(type.ptr(), PyExc_GeneratorExit)) {
                    // The awaited iterator is closed, then GeneratorExit is raised at the await
                    // (or the error its close() raised).
                    if (py::object error = close_iterator(it)) return entering(self, raised_at_await(error));
                    return entering(self, raised_at_await(exception_of(type, value, tb)));
                }
                // Without a throw method, the exception is raised at the await.
                py::object method = optional_attr(it, "throw");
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
        end(self);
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
            end(self);
            return py::none();
        }
        try {
            resume(self, [&]() -> Outcome {
                if (py::object error = close_iterator(inner(self))) return entering(self, raised_at_await(error));
                // Raised where close() is called, so it links to what the caller handles.
                PyErr_SetNone(PyExc_GeneratorExit);
                py::error_already_set exit;
                return entering(self, {Outcome::RAISED, exit.value()});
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
