// Result marking shared by the in-memory constraint kinds.
#pragma once

#include <pybind11/pybind11.h>

namespace glue {

namespace py = pybind11;

// Writes 1 into the column of `result_df` named by the constraint's id, in every row whose
// "scoring_id" is among those of `violating` (matched by value, so a repeated scoring_id marks
// every row that carries it). Rows left unmarked keep what they held; a new column holds
// missing values there.
inline void mark_violations(py::handle self, py::handle violating, py::handle result_df) {
    py::object ids = py::reinterpret_borrow<py::object>(violating)[py::str("scoring_id")];
    py::object rows = py::reinterpret_borrow<py::object>(result_df)[py::str("scoring_id")].attr("isin")(ids);
    result_df.attr("loc")[py::make_tuple(rows, self.attr("id"))] = py::int_(1);
}

}  // namespace glue
