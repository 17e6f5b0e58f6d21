// numpy arrays from Python objects, converted as pybind11's `ensure` converts them, with the
// conversion's own error raised when it fails: `ensure` clears that error and gives a null array,
// so an `error_already_set` thrown after it would carry no error at all.
#pragma once

#include <pybind11/numpy.h>

namespace pyhelp {

namespace py = pybind11;

// `obj` as an array of T (by default C-ordered, cast as numpy casts).
template <typename T, int Flags = py::array::c_style | py::array::forcecast>
py::array_t<T, Flags> as_array(py::handle obj) {
    return py::array_t<T, Flags>(py::reinterpret_borrow<py::object>(obj));
}

namespace detail {
// pybind11's conversion behind `py::array::ensure`: a new reference, or null with the error set.
struct ArrayConversion : py::array {
    using py::array::raw_array;
};
}  // namespace detail

// `obj` as an array of its own dtype with `flags` (py::array::c_style, ...).
inline py::array as_array(py::handle obj, int flags) {
    PyObject *made = detail::ArrayConversion::raw_array(obj.ptr(), flags);
    if (!made) throw py::error_already_set();
    return py::reinterpret_steal<py::array>(made);
}

}  // namespace pyhelp
