// What the categorical-numeric kinds do with one category's target values while learning: the
// range kind stores the ranges, the distribution kind fits a distribution to the values (the
// host's remove_outliers is handed the quartiles and decides what is fitted: all of them). Shared by the kinds and by the learner, which hands them the values of each
// category from one pass over a pair of columns. The outside helpers are looked up in the kind's
// module at each use, so a replaced helper is honoured whoever calls.
#pragma once

#include "pyhelp/pyhelp.hpp"

#include "glue/records.hpp"

#include <string>

namespace glue {

namespace py = pybind11;

// The quartiles of the values: numpy.percentile(values, [25, 50, 75]), of the numbers they denote
// where numpy holds them as objects (Decimals, Arrow decimals, whole numbers beyond any float), as
// the host's learning reads a column (training_numbers): numpy's arithmetic takes no such value.
inline py::object quartiles_of(py::handle kind_module, py::handle values) {
    py::list quantiles;
    quantiles.append(25);
    quantiles.append(50);
    quantiles.append(75);
    py::object numbers = py::reinterpret_borrow<py::object>(values);
    if (values.attr("dtype").attr("kind").cast<std::string>() == "O")
        numbers = py::module_::import("service.core.constraints.util").attr("training_numbers")(values);
    return kind_module.attr("np").attr("percentile")(numbers, quantiles);
}

inline void learn_category_ranges(py::handle kind_module, py::handle self, py::dict &ranges, py::handle category,
                                  py::object values) {
    ranges[json_scalar(category)] = kind_module.attr("get_numeric_ranges")(py::arg("data") = values);
    self.attr("constraint_learned") = py::bool_(true);
}

inline void learn_category_distribution(py::handle kind_module, py::handle self, py::dict &distributions,
                                        py::handle category, py::object values, py::object quartiles) {
    values = kind_module.attr("remove_outliers")(values, quartiles);
    py::object distribution = kind_module.attr("get_best_distribution")(values);
    if (!pyhelp::truthy(distribution)) return;
    distributions[json_scalar(category)] = distribution;
    self.attr("constraint_learned") = py::bool_(true);
}

// The categorical-numeric kinds' learning header: sets the names first, as learning does, and
// gives the frequent categories of the source column (count at least 2 % of all training rows,
// in value_counts order).
inline py::list start_pair_learning(py::handle self, py::handle source_column, py::handle target_column,
                                    py::handle training_data) {
    py::object source = source_column.attr("name");
    self.attr("source_column") = source;
    py::object target = target_column.attr("name");
    self.attr("target_column") = target;
    self.attr("columns") = pair_columns(source, target);
    py::object content = self.attr("content");
    content[py::str("source_column")] = source;
    content[py::str("target_column")] = target;

    py::float_ threshold(static_cast<double>(py::len(training_data)) * 0.02);
    py::object counts = source_column.attr("value_counts");
    py::object at_least = pyhelp::steal(PyObject_RichCompare(counts.ptr(), threshold.ptr(), Py_GE));
    return pyhelp::to_list(counts[at_least].attr("index"));
}

}  // namespace glue
