// The parts of the `learner` module: column typing (typing.cpp) and the single- and two-column
// phases (phases.cpp), bound as methods of their classes in learner.cpp.
#pragma once

#include "pyhelp/pyhelp.hpp"

namespace learner {

namespace py = pybind11;
using namespace pyhelp;

namespace {
// Internal linkage, as the module state they read.

inline void require_optional_list(py::handle obj, const char *arg) {
    if (!obj.is_none()) require_list(obj, arg);
}

inline py::object stdout_now() { return dep("sys").attr("stdout"); }

// The wall clock in milliseconds since the epoch, a decimal number.
inline double now_ms() { return dep("time").attr("time")().cast<double>() * 1000; }

inline void print_line(const py::object &text) { py::print(text); }

inline py::object make_bar(py::kwargs options) { return dep("tqdm")(**options); }

// The bar of the learners: hidden without progress bars, and in debug mode.
inline py::object learner_bar(py::object self, py::object total, const char *desc) {
    bool disable = truthy(self.attr("progress_bar")) ? truthy(self.attr("debug")) : true;
    py::kwargs options;
    options["total"] = total;
    options["desc"] = desc;
    options["file"] = stdout_now();
    options["unit"] = "constraints";
    options["dynamic_ncols"] = true;
    options["disable"] = disable;
    return make_bar(options);
}

// The inputs every phase learner keeps, in this order.
inline void store_inputs(py::object self, py::object ctrset, py::object training_data, py::object feature_columns,
                  py::object categorical_columns, bool progress_bar) {
    self.attr("constraint_set") = ctrset;
    self.attr("training_data") = training_data;
    self.attr("feature_columns") = feature_columns;
    self.attr("categorical_columns") = categorical_columns;
    self.attr("progress_bar") = py::bool_(progress_bar);
}

}  // namespace

// ColStatsComputer
void stats_init(py::object self, py::object ctrset, py::object training_data, py::object feature_columns,
                py::object categorical_columns, py::object progress_bar);
void compute_stats(py::object self, py::object threshold);

// SingleColCtrLearner and TwoColCtrLearner
void ctr_learner_init(py::object self, py::object ctrset, py::object training_data, py::object feature_columns,
                      py::object categorical_columns, py::object progress_bar, py::object callback,
                      py::object debug);
void single_learn(py::object self, py::object user_overrides);
void single_helper(py::object self, py::object column, py::object constraint, py::object tqdm_bar,
                   py::object is_learn_constraint);
void two_learn(py::object self, py::object user_overrides);
void two_helper(py::object self, py::object src_col, py::object tgt_col, py::object constraint,
                py::object tqdm_bar, py::object is_learn_constraint);

}  // namespace learner
