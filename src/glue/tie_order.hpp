// Values of equal count in the order pandas 2's `value_counts` gives them, on every stack. pandas 2
// sorts the counts of a numpy-backed or masked column with numpy's quicksort, which is not stable,
// and those of an Arrow-backed column with Arrow's stable sort; pandas 3 sorts every dtype stably.
// The host's column statistics keep the same order (its `count_order`); one table of cases in the
// tests holds both to pandas 2.
#pragma once

#include "pyhelp/pyhelp.hpp"

namespace glue {

namespace py = pybind11;

// Whether pandas 2 orders equal counts of a column of `dtype` by first appearance: an `ArrowDtype`,
// or `string` of pyarrow storage. pandas 3's default text dtype (`str`, missing values NaN) stands
// for pandas 2's `object`.
inline bool ties_kept_in_first_appearance(py::handle dtype) {
    py::module_ pd = py::module_::import("pandas");
    if (py::isinstance(dtype, pd.attr("ArrowDtype"))) return true;
    if (!py::isinstance(dtype, pd.attr("StringDtype"))) return false;
    return pyhelp::eq(dtype.attr("storage"), py::str("pyarrow")) && dtype.attr("na_value").is(pd.attr("NA"));
}

// Positions of `counts` (an int64 array: a column of `dtype`'s counts in order of first
// appearance), most frequent first as pandas 2 orders them: by `np`'s sort of the reversed counts,
// reversed (quicksort, or a stable sort where pandas 2 sorts stably).
inline py::object count_order(py::handle counts, py::handle dtype, py::handle np) {
    py::object reverse = pyhelp::builtin("slice")(py::none(), py::none(), -1);
    const char *kind = ties_kept_in_first_appearance(dtype) ? "stable" : "quicksort";
    py::object order = np.attr("argsort")(counts[reverse], py::arg("kind") = kind);
    return pyhelp::sub(py::int_(pyhelp::length(counts) - 1), order)[reverse];
}

// `column.value_counts()` in pandas 2's order: the counts in order of first appearance, ordered
// by count_order.
inline py::object value_counts_in_pandas2_order(py::handle column, py::handle np) {
    py::object counts = column.attr("value_counts")(py::arg("sort") = false);
    py::object values = counts.attr("to_numpy")(py::arg("dtype") = np.attr("int64"));
    return counts.attr("iloc")[count_order(values, column.attr("dtype"), np)];
}

}  // namespace glue
