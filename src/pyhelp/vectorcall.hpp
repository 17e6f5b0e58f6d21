// The calls made once per request, without pybind11's dispatch, which costs as much as the work
// itself there: methods entered through the vectorcall protocol (arguments bound by position and
// name as Python binds them, with Python's errors), and calls out by vectorcall with interned
// keyword names.
#pragma once

#include "pyhelp/pyhelp.hpp"

#include <array>
#include <cstddef>
#include <exception>
#include <string>

namespace pyhelp {

namespace py = pybind11;

// An interned str, held for the life of the process (modules are never unloaded).
inline PyObject *interned(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s) throw py::error_already_set();
    return s;
}

// A tuple of interned keyword names, held for the life of the process.
template <typename... Names>
PyObject *keyword_names(Names... names) {
    return steal(PyTuple_Pack(sizeof...(Names), interned(names)...)).release().ptr();
}

// `callable(*args, **dict(zip(kwnames, keyword values)))`: the keyword values follow the positional
// ones in `args`.
template <std::size_t N>
py::object vectorcall(py::handle callable, const std::array<PyObject *, N> &args, std::size_t positional,
                      PyObject *kwnames = nullptr) {
    return steal(PyObject_Vectorcall(callable.ptr(), args.data(), positional, kwnames));
}

// `obj.name()` for an interned name.
inline py::object call_method(py::handle obj, PyObject *name) {
    return steal(PyObject_CallMethodNoArgs(obj.ptr(), name));
}

inline py::object get_attr(py::handle obj, PyObject *name) { return steal(PyObject_GetAttr(obj.ptr(), name)); }

inline void set_attr(py::handle obj, PyObject *name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

// Runs an entry point's body; a C++ exception becomes the pending Python exception, so none
// crosses the C API.
template <typename F>
PyObject *guarded(F &&body) noexcept {
    try {
        return body().release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ error");
    }
    return nullptr;
}

// The parameters of a method after `self`: names in order, the first `required` without default.
template <std::size_t N>
struct Parameters {
    const char *function;
    std::array<const char *, N> names;
    std::size_t required;

    // Binds a vectorcall's arguments; a parameter not given stays null (the caller applies its default).
    std::array<PyObject *, N> bind(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) const {
        std::array<PyObject *, N> bound{};
        const std::size_t positional = static_cast<std::size_t>(nargs);
        if (positional > N)
            fail("takes at most " + std::to_string(N) + " arguments (" + std::to_string(positional) + " given)");
        for (std::size_t i = 0; i < positional; ++i) bound[i] = args[i];
        const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        for (Py_ssize_t k = 0; k < keywords; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            std::size_t i = 0;
            while (i < N && PyUnicode_CompareWithASCIIString(key, names[i]) != 0) ++i;
            if (i == N) fail("got an unexpected keyword argument '" + py::str(key).cast<std::string>() + "'");
            if (bound[i]) fail(std::string("got multiple values for argument '") + names[i] + "'");
            bound[i] = args[nargs + k];
        }
        for (std::size_t i = 0; i < required; ++i)
            if (!bound[i])
                fail(std::string("missing required argument '") + names[i] + "' (pos " + std::to_string(i + 1) + ")");
        return bound;
    }

private:
    [[noreturn]] void fail(const std::string &what) const {
        pyhelp::raise(PyExc_TypeError, std::string(function) + "() " + what);
    }
};

// A positional-only call takes exactly `expected` arguments.
inline void require_count(const char *function, Py_ssize_t nargs, Py_ssize_t expected) {
    if (nargs != expected)
        pyhelp::raise(PyExc_TypeError, std::string(function) + "() takes exactly " + std::to_string(expected) +
                                           " arguments (" + std::to_string(nargs) + " given)");
}

// The value of an optional parameter: its argument, or else its default.
inline py::handle given_or(PyObject *arg, py::handle fallback) { return arg ? py::handle(arg) : fallback; }

// A method descriptor for `def`, which lives as long as the process.
inline py::object method(py::handle cls, PyMethodDef &def) {
    return steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(cls.ptr()), &def));
}

// A property of two plain functions: `get(obj)` (METH_O) and `set(obj, value)` (METH_FASTCALL).
inline py::object property(PyMethodDef &get, PyMethodDef &set) {
    py::object getter = steal(PyCFunction_New(&get, nullptr));
    py::object setter = steal(PyCFunction_New(&set, nullptr));
    return pyhelp::builtin("property")(getter, setter);
}

// PyMethodDef's function slot takes the one-argument form whatever the calling convention.
template <typename F>
PyCFunction as_cfunction(F *fn) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn));
}

}  // namespace pyhelp
