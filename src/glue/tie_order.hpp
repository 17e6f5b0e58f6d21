// Values of equal count in the order pandas 2's `value_counts` gives them, on every stack (pandas 3
// sorts every dtype stably, pandas 2 only Arrow-backed ones). The rule is the host's
// (`service.core.constraints.util.count_order`, which its column statistics use too), asked at each
// use, so the library and the host cannot order ties apart.
#pragma once

#include "pyhelp/pyhelp.hpp"

namespace glue {

namespace py = pybind11;

// Positions of `counts` (an int64 array: a column of `dtype`'s counts in order of first
// appearance), most frequent first as pandas 2 orders them.
inline py::object count_order(py::handle counts, py::handle dtype) {
    return py::module_::import("service.core.constraints.util").attr("count_order")(counts, dtype);
}

// `column.value_counts()` in pandas 2's order: the counts in order of first appearance, ordered
// by count_order.
inline py::object value_counts_in_pandas2_order(py::handle column, py::handle np) {
    py::object counts = column.attr("value_counts")(py::arg("sort") = false);
    py::object values = counts.attr("to_numpy")(py::arg("dtype") = np.attr("int64"));
    return counts.attr("iloc")[count_order(values, column.attr("dtype"))];
}

}  // namespace glue
