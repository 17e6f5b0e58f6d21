// Supports, lifts and expected joint counts of two categorical columns, on Python numbers: the one
// formulation shared by the in-memory constraint and the batch learner's merge. Arguments are
// checked by the callers (their error texts name their own parameters).
#pragma once

#include "pyhelp/pyhelp.hpp"

namespace glue {

namespace py = pybind11;

// {value: count / total_rows} in the order of `category_counts`.
inline py::dict support(py::handle category_counts, py::handle total_rows) {
    py::dict out;
    // Through the items view: the division runs the counts' own code, which may change the
    // caller's mapping; the view then raises as the interpreter does.
    pyhelp::for_items(category_counts, [&](py::handle value, py::handle count) {
        out[value] = pyhelp::truediv(count, total_rows);
    });
    return out;
}

// {s: {t: support(s) * support(t)}}: the full grid, in the orders of the two mappings.
inline py::dict lift(py::handle src_support, py::handle trgt_support) {
    py::dict out;
    pyhelp::for_items(src_support, [&](py::handle s, py::handle s_support) {
        py::dict row;
        pyhelp::for_items(trgt_support, [&](py::handle t, py::handle t_support) {
            row[t] = pyhelp::mul(s_support, t_support);
        });
        out[s] = row;
    });
    return out;
}

// {s: {t: int((lift * proportion) * total_rows)}}, in this order of operations.
inline py::dict expected_counts(py::handle lifts, py::handle proportion, py::handle total_rows) {
    py::dict out;
    pyhelp::for_items(lifts, [&](py::handle s, py::handle row) {
        py::dict expected;
        pyhelp::for_items(row, [&](py::handle t, py::handle lift_value) {
            expected[t] = pyhelp::as_int(pyhelp::mul(pyhelp::mul(lift_value, proportion), total_rows));
        });
        out[s] = expected;
    });
    return out;
}

}  // namespace glue
