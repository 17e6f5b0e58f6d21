// A column compared with one value as the plain formulation compares it: pandas' operator, except
// where pandas' answer is not the values' own.
#pragma once

#include "pyhelp/pyhelp.hpp"

#include "glue/text_dtypes.hpp"

#include <string>

namespace glue::coding {

namespace py = pybind11;

// Whether `value` is a whole number beyond int64 (a flag is none).
inline bool beyond_int64(py::handle value) {
    PyObject *v = value.ptr();
    if (!PyLong_Check(v) || PyBool_Check(v)) return false;
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    return overflow != 0;
}

// Whether `dtype` is a numpy floating dtype wider than a double (long double).
inline bool wider_than_double(py::handle dtype) {
    if (!dtype || !py::isinstance<py::dtype>(dtype)) return false;
    py::dtype d = py::reinterpret_borrow<py::dtype>(dtype);
    return d.kind() == 'f' && d.itemsize() > 8;
}

// pandas `column <op> value`, except where pandas' answer is not the values' own: a text column of
// Python storage compares by C string ("a" == "a\0"), and a whole number beyond int64 fails
// against flags and Arrow columns (pandas makes it a C long). Such a column is compared as the
// column of its values as objects, as an object column compares; a big number then matches the
// values that equal it (an unsigned column may hold it) and nothing else. Numeric numpy and
// nullable columns answer for big numbers themselves. With `any_text_storage` a text column of
// any storage is compared as objects (Python's comparison, which never fails on a text Arrow
// cannot hold).
inline py::object compare_column(py::handle column, py::handle value, int op, bool any_text_storage = false) {
    py::object compared = py::reinterpret_borrow<py::object>(column);
    py::module_ pd = py::module_::import("pandas");
    if (py::isinstance(column, pd.attr("Series"))) {
        py::object dtype = column.attr("dtype");
        bool as_objects = pandas_text_dtype(dtype) && (any_text_storage || !arrow_text_dtype(dtype));
        if (!as_objects && op == Py_EQ && beyond_int64(value)) {
            const char kind = dtype.attr("kind").cast<std::string>().at(0);
            const bool numeric = kind == 'i' || kind == 'u' || kind == 'f' || kind == 'c';
            const bool numpy = py::isinstance<py::dtype>(dtype);
            const bool arrow = py::isinstance(dtype, pd.attr("ArrowDtype"));
            // numpy's numbers and objects, and pandas' own nullable numbers, answer themselves.
            as_objects = !(numpy ? numeric || kind == 'O' : numeric && !arrow);
        }
        if (as_objects) compared = column.attr("astype")(py::str("object"));
        if (wider_than_double(dtype)) compared = column.attr("astype")(py::str("float64"));
    }
    // A long double by its record form, the float it rounds to, as the codes read it.
    py::object operand = py::reinterpret_borrow<py::object>(value);
    if (py::isinstance(value, py::module_::import("numpy").attr("floating")) && wider_than_double(value.attr("dtype")))
        operand = pyhelp::as_float(value);
    return pyhelp::steal(PyObject_RichCompare(compared.ptr(), operand.ptr(), op));
}

}  // namespace glue::coding
