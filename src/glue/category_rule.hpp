// The category rule of every in-memory kind: what a value is stored as (its record form), the
// text a stored key becomes in the record's JSON text (its key text), and what a key text is read
// back as. The host layer holds the same rule in Python (service.core.constraints.util); one table
// of cases tests both.
#pragma once

#include "pyhelp/pyhelp.hpp"

#include <cmath>
#include <optional>
#include <string>

namespace glue {

namespace py = pybind11;

inline bool plain_value(PyObject *v) {
    return PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyBool_Check(v) || v == Py_None;
}

// A value as Python's own scalar: a value of a subclass of str, int or float becomes the built-in
// value it denotes, through the base type's own conversion (str.__str__, int.__index__,
// float.__float__), so that none of the subclass's own methods runs; a numpy, nullable or Arrow
// scalar becomes the Python value it denotes, by its kind: flag to bool, whole to int, any
// floating width (long double included) to float, numpy.str_ to str, numpy's datetime64 and
// timedelta64 to a Timestamp or Timedelta (kept as they are beyond pandas' range); pandas' NA and
// NaT, and numpy's NaT, become None. Decided by type, in one step: item() of a long double gives
// a long double again.
inline py::object plain_scalar(py::handle value) {
    PyObject *v = value.ptr();
    if (plain_value(v)) return py::reinterpret_borrow<py::object>(value);
    if (PyUnicode_Check(v)) return pyhelp::steal(PyUnicode_Type.tp_str(v));
    if (PyFloat_Check(v)) return pyhelp::steal(PyFloat_Type.tp_as_number->nb_float(v));
    if (PyLong_Check(v)) return pyhelp::steal(PyLong_Type.tp_as_number->nb_index(v));
    py::module_ np = py::module_::import("numpy");
    py::module_ pd = py::module_::import("pandas");
    if (py::isinstance(value, np.attr("generic"))) {
        if (py::isinstance(value, np.attr("bool_"))) return py::bool_(pyhelp::truthy(value));
        const bool moment = py::isinstance(value, np.attr("datetime64"));
        if (moment || py::isinstance(value, np.attr("timedelta64"))) {
            if (pyhelp::truthy(np.attr("isnat")(value))) return py::none();
            try {
                return pd.attr(moment ? "Timestamp" : "Timedelta")(value);
            } catch (py::error_already_set &beyond) {
                if (!beyond.matches(PyExc_OverflowError) && !beyond.matches(PyExc_ValueError)) throw;
                return py::reinterpret_borrow<py::object>(value);
            }
        }
        if (py::isinstance(value, np.attr("integer"))) return pyhelp::steal(PyNumber_Index(v));
        if (py::isinstance(value, np.attr("floating"))) return pyhelp::steal(PyNumber_Float(v));
        if (py::isinstance(value, np.attr("str_"))) return pyhelp::steal(PyObject_Str(v));
        return value.attr("item")();
    }
    if (value.is(pd.attr("NA")) || value.is(pd.attr("NaT"))) return py::none();
    // Arrow scalars only exist once pyarrow is loaded: no import for a frame without them.
    PyObject *arrow = PyDict_GetItemString(PyImport_GetModuleDict(), "pyarrow");
    if (arrow && py::isinstance(value, py::handle(arrow).attr("Scalar"))) return value.attr("as_py")();
    return py::reinterpret_borrow<py::object>(value);
}

// Which of equal record forms keys their class (one category, one code of the record-form coder),
// so that the key does not depend on the order of the rows: the flag before the whole number before
// the decimal, then anything else. A plain value is its own record form.
inline int key_rank(PyObject *form) {
    return PyBool_Check(form) ? 0 : PyLong_Check(form) ? 1 : PyFloat_Check(form) ? 2 : 3;
}

// A float as a record writes it: -0.0 as 0.0, so that a record does not show which of two equal
// zeros its rows met first.
inline py::object record_float(py::object number) {
    const double d = PyFloat_AS_DOUBLE(number.ptr());
    if (d == 0.0 && std::signbit(d)) return py::float_(0.0);
    return number;
}

// A value as a record stores it (a category key, a stored value): a JSON value whatever the
// column held. The plain scalar (above) of a text, number, flag or missing value, a float NaN
// included and -0.0 as 0.0; the float a Decimal denotes; the ISO 8601 text (isoformat()) of a
// date, datetime or Timestamp; the str() of anything else (Timedelta, Period, Interval, bytes, a
// tuple, any object).
inline py::object json_scalar(py::handle value) {
    if (PyFloat_CheckExact(value.ptr())) return record_float(py::reinterpret_borrow<py::object>(value));
    if (plain_value(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    py::object plain = plain_scalar(value);
    PyObject *v = plain.ptr();
    if (PyFloat_Check(v)) return record_float(std::move(plain));
    if (PyUnicode_Check(v) || PyLong_Check(v) || v == Py_None) return plain;
    if (py::isinstance(plain, py::module_::import("decimal").attr("Decimal")))
        return record_float(pyhelp::as_float(plain));
    if (py::isinstance(plain, py::module_::import("datetime").attr("date"))) return plain.attr("isoformat")();
    return pyhelp::steal(PyObject_Str(v));
}

// The text a record form becomes as a key of the record's JSON text, as `json.dumps` writes it:
// a text as it is, flags as "true" / "false", numbers in Python's shortest form ("NaN",
// "Infinity" and "-Infinity" for the floats JSON has no number for), None as "null".
inline py::str key_text(py::handle form) {
    PyObject *f = form.ptr();
    if (PyUnicode_CheckExact(f)) return py::reinterpret_borrow<py::str>(form);
    if (PyUnicode_Check(f)) return pyhelp::steal(PyUnicode_Type.tp_str(f));
    if (f == Py_None) return py::str("null");
    if (PyBool_Check(f)) return py::str(f == Py_True ? "true" : "false");
    if (PyFloat_Check(f)) {
        const double d = PyFloat_AsDouble(f);
        if (d != d) return py::str("NaN");
        if (d == HUGE_VAL) return py::str("Infinity");
        if (d == -HUGE_VAL) return py::str("-Infinity");
        return pyhelp::steal(PyFloat_Type.tp_repr(f));
    }
    if (PyLong_Check(f)) return pyhelp::steal(PyLong_Type.tp_repr(f));
    return pyhelp::steal(PyObject_Str(f));
}

// "true"/"True" and "false"/"False", the texts a flag key takes in a record read back from JSON text.
inline std::optional<bool> flag_text(py::handle key) {
    if (!PyUnicode_Check(key.ptr())) return std::nullopt;
    const auto is = [&](const char *text) { return PyUnicode_CompareWithASCIIString(key.ptr(), text) == 0; };
    if (is("true") || is("True")) return true;
    if (is("false") || is("False")) return false;
    return std::nullopt;
}

namespace rule_detail {

// Whether `s` is a number as JSON writes one: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?;
// `whole` tells whether it has neither fraction nor exponent.
inline bool json_number(const std::string &s, bool &whole) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
        return i > from;
    };
    if (i < n && s[i] == '-') ++i;
    if (i < n && s[i] == '0')
        ++i;
    else if (!digits())
        return false;
    whole = true;
    if (i < n && s[i] == '.') {
        ++i;
        if (!digits()) return false;
        whole = false;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digits()) return false;
        whole = false;
    }
    return i == n;
}

}  // namespace rule_detail

// What a stored key text stands for, read by JSON's scalar forms alone: the flag texts as bools,
// a JSON number (and the NaN, Infinity and -Infinity that Python's JSON writes) as an int or a
// float. Nothing for any other text, and for a key that is no text.
inline std::optional<py::object> read_key(py::handle key) {
    if (!PyUnicode_Check(key.ptr())) return std::nullopt;
    if (std::optional<bool> flag = flag_text(key)) return py::object(py::bool_(*flag));
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
    if (!utf8) {  // a lone surrogate: no number
        PyErr_Clear();
        return std::nullopt;
    }
    const std::string text(utf8, static_cast<std::size_t>(size));
    if (text == "NaN" || text == "Infinity" || text == "-Infinity") return pyhelp::steal(PyFloat_FromString(key.ptr()));
    bool whole = false;
    if (!rule_detail::json_number(text, whole)) return std::nullopt;
    PyObject *number = whole ? PyLong_FromString(text.c_str(), nullptr, 10) : PyFloat_FromString(key.ptr());
    if (!number) {
        // Beyond the digits int() takes: a text.
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        PyErr_Clear();
        return std::nullopt;
    }
    return pyhelp::steal(number);
}

// The flag or number whose key text `text` is ("true", "3", "2.5"; not "True", "3.0" for 3 or
// "1e2"), or nothing: the value a text key stood for before its record passed through JSON text.
inline std::optional<py::object> key_alias(py::handle text) {
    std::optional<py::object> read = read_key(text);
    if (!read) return std::nullopt;
    // The texts' own comparison: a subclass's == is not asked.
    const int same = PyUnicode_Compare(key_text(*read).ptr(), text.ptr());
    if (same == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (same != 0) return std::nullopt;
    return read;
}

}  // namespace glue
