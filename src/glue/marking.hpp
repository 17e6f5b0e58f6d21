// Result marking shared by the in-memory constraint kinds.
#pragma once

#include "pyhelp/pyhelp.hpp"

namespace glue {

namespace py = pybind11;

// Writes 1 into the column of `result_df` named by the constraint's id, in every row whose
// "scoring_id" is among those of `violating` (matched by value, so a repeated scoring_id marks
// every row that carries it). Rows left unmarked keep what they held; a new column holds
// missing values there.
inline void mark_violations(py::handle self, py::handle violating, py::handle result_df) {
    py::object ids = pyhelp::getitem(violating, "scoring_id");
    py::object rows = pyhelp::getitem(result_df, "scoring_id").attr("isin")(ids);
    result_df.attr("loc")[py::make_tuple(rows, self.attr("id"))] = py::int_(1);
}

}  // namespace glue
