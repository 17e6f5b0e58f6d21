// Shared by the batch indirect-bias modules: the job's clock, Python's rounding and its stable
// sort. Included after pyhelp.hpp.
#pragma once

#include "pyhelp/pyhelp.hpp"


namespace glue {

namespace py = pybind11;

// Internal linkage, as the module state they read.
namespace {

// The job's clock in milliseconds: `date_util.current_milli_time()` (the caller passes its module's
// own binding of `DateUtil`, looked up at each use).
inline py::object now_ms(py::handle date_util) { return date_util.attr("current_milli_time")(); }

// (now - start) / 1000: the seconds of a timing line.
inline py::object seconds_since(py::handle date_util, py::handle start) {
    return pyhelp::truediv(pyhelp::sub(now_ms(date_util), start), py::int_(1000));
}

// The elementwise condition low <= v <= high over `values`, as `(values >= low) & (values <= high)`
// evaluates it: the lower comparison first, so that its error is the one raised.
inline py::object between_mask(py::handle values, py::handle low, py::handle high) {
    py::object at_least = pyhelp::steal(PyObject_RichCompare(values.ptr(), low.ptr(), Py_GE));
    py::object at_most = pyhelp::steal(PyObject_RichCompare(values.ptr(), high.ptr(), Py_LE));
    return pyhelp::bit_and(at_least, at_most);
}

// The interpreter's `round(x, digits)`.
inline py::object round_to(py::handle x, int digits) { return pyhelp::builtin("round")(x, digits); }

// `sorted(items, key=getter, reverse=True)`: Python's stable sort, so ties keep their
// input order.
inline py::list sorted_desc(py::handle items, py::handle getter) {
    return pyhelp::builtin("sorted")(items, py::arg("key") = getter, py::arg("reverse") = true);
}

}  // namespace

// The value entries of an attribute entry, batch and runtime alike: one
// {"feature_value": value, "relative_weight": weight} per item of the mapping, in its order.
inline py::list formatted_correlation_values(py::handle correlation_values) {
    py::list out;
    pyhelp::for_items(correlation_values, [&](py::handle value, py::handle weight) {
        py::dict entry;
        entry["feature_value"] = value;
        entry["relative_weight"] = weight;
        out.append(entry);
    });
    return out;
}

}  // namespace glue
