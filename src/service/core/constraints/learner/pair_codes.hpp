// The learner's coding of source columns, shared by the categorical-numeric pairs of a source:
// each source column is coded once per phase and the codes serve every pair it takes part in.
// `code_column` is the one place where a column becomes codes.
#pragma once

#include "pyhelp/pyhelp.hpp"

#include "glue/coding.hpp"

#include <memory>

namespace learner {

namespace py = pybind11;

// The seam to the column coding: the codes of a source column's values, compared as the kinds
// compare a category with the column (pandas `==`).
std::unique_ptr<glue::ColumnCodes> code_column(py::handle series);

// The codes of the source column last asked for, kept while the pairs of that source follow one
// another (both categorical-numeric phases run source by source). A column that changed since it
// was coded (user code runs between pairs: callbacks, the set, the outside helpers) is coded again.
class SourceCodesCache {
public:
    // The codes of `series`, the training frame's column `name`.
    const glue::ColumnCodes &codes_of(py::handle name, py::handle series);

private:
    py::object name_;
    py::object snapshot_;  // a copy of the column's values when coded, or None: never reused
    std::unique_ptr<glue::ColumnCodes> codes_;
};

// The learning of a two-column learner call, reachable from its pair helper while the call runs.
struct PairLearning {
    py::handle learner;
    py::handle training_data;
    SourceCodesCache sources;
};

// Learns a categorical-numeric constraint of the stock kinds from the shared codes; false when the
// constraint is of another class (its own `learn_constraints` must run).
bool learn_catnum(PairLearning &learning, py::object constraint, py::object source_column,
                  py::object target_column);

// The learning of the running call of `learner`, or null.
PairLearning *active_learning(py::handle learner);

// Makes `learning` reachable for the duration of a two-column learner call.
class ActiveLearning {
public:
    explicit ActiveLearning(PairLearning &learning);
    ~ActiveLearning();
    ActiveLearning(const ActiveLearning &) = delete;
    ActiveLearning &operator=(const ActiveLearning &) = delete;

private:
    PairLearning *previous_;
};

}  // namespace learner
