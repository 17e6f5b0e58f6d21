// `CategoricalPelquist`: the value ranges of a numeric column (target) per frequent category of
// a categorical column (source). The check marks each scoring row whose target value lies in
// none of the ranges learned for its category.
#include "pyhelp/pyhelp.hpp"
#include "glue/records.hpp"
#include "glue/record_schema.hpp"
#include "glue/categories.hpp"
#include "glue/catnum_learning.hpp"
#include "glue/check_rows.hpp"
#include "native/outliers.hpp"

#include <cmath>
#include <optional>
#include <vector>

namespace py = pybind11;
using namespace pyhelp;

namespace {

ClassRef this_class;  // for super() in its methods

void init(py::object self) {
    glue::init_pair(this_class, self, dep("ConstraintName").attr("WISTREL"), dep("ConstraintKind").attr("TWO_COLUMN"));
    // learn_constraints puts the "ranges" mapping here; check_rows indexes content["ranges"] with
    // no default, so that key must be present before any check.
    self.attr("content") = py::dict();
}

void learn_constraints(py::object self, py::object source_column, py::object target_column,
                       py::object training_data) {
    // Filled category by category by the callback, and stored in content only after learn_pairs
    // returns, so a failure during learning leaves content as it was.
    py::dict ranges;
    py::module_ module = this_module();
    glue::learn_pairs(self, source_column, target_column, training_data, [&](py::handle category, py::object values) {
        glue::learn_category_ranges(module, self, ranges, category, values);
    });
    self.attr("content")[py::str("ranges")] = ranges;
}

// A category's ranges as the host's min/max test compares them (its `min_max_bounds`, asked once
// per range), when every one is a plain record (a dict with both bounds) whose bounds it compares
// as floats; nothing otherwise, and the test is then called per row.
std::optional<std::vector<native::Interval>> plain_ranges(py::handle ranges) {
    // Only an exact list qualifies; a tuple, a list subclass or any other container sends the
    // category to the per-row test.
    if (!PyList_CheckExact(ranges.ptr())) return std::nullopt;
    py::object bounds_of = py::module_::import("service.core.constraints.util").attr("min_max_bounds");
    // Only exact floats and bools convert; an int, a numpy float, None or any other bound makes
    // the whole category fall back to the per-row test.
    auto as_float = [](py::handle bound) -> std::optional<double> {
        if (PyFloat_CheckExact(bound.ptr())) return PyFloat_AS_DOUBLE(bound.ptr());
        if (PyBool_Check(bound.ptr())) return bound.ptr() == Py_True ? 1.0 : 0.0;  // compared as 1 and 0
        return std::nullopt;
    };
    std::vector<native::Interval> out;
    for (py::handle range : ranges) {
        if (!PyDict_CheckExact(range.ptr())) return std::nullopt;
        // Both lookups return borrowed references or null; a null with no error set means the key
        // is absent, and "max" is looked up only once "min" was found, so one null check covers
        // either missing bound.
        PyObject *low = PyDict_GetItemWithError(range.ptr(), py::str("min").ptr());
        PyObject *high = low ? PyDict_GetItemWithError(range.ptr(), py::str("max").ptr()) : nullptr;
        if (!high) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return std::nullopt;  // a missing bound: the per-row road raises its KeyError
        }
        auto [lo_bound, hi_bound] = pyhelp::unpack2(bounds_of(py::handle(low), py::handle(high)));
        auto lo = as_float(lo_bound), hi = as_float(hi_bound);
        // One unusable bound discards every range gathered so far, so a category is checked either
        // wholly natively or wholly per row.
        if (!lo || !hi) return std::nullopt;
        out.push_back({*lo, *hi});
    }
    return out;
}

py::object check_rows(py::object self, py::object payload, py::object rows, py::object result_df) {
    py::object stored = self.attr("content")[py::str("ranges")];
    // Keyword names for the vectorcall below: the target value goes positionally, the range's min
    // and max as col_min and col_max.
    py::tuple bound_names = py::make_tuple(py::str("col_min"), py::str("col_max"));
    // Working storage for the native kernel, declared outside the callback so every category
    // reuses it.
    std::vector<double> scratch;
    bool found = glue::check_pairs(
        self, "ranges", stored, payload, rows, result_df,
        [&](py::object key, const glue::Positions &category_rows, glue::PayloadNumbers &targets) {
            // Looked up again for each category, so the native path is taken only while the module
            // attribute is still the host's own function; any other callable is called per row.
            py::object is_outlier = dep("is_min_max_outlier");
            py::object ranges = stored[key];
            glue::Positions remaining;
            // The host's own test compares floats: every range at once, natively.
            if (targets.floats() && glue::own_host_function(is_outlier, "service.core.constraints.ranges", "is_min_max_outlier")) {
                if (auto plain = plain_ranges(ranges)) {
                    native::outside_ranges_f64(targets.floats(), category_rows.data(), category_rows.size(), *plain, scratch, remaining);
                    return remaining;
                }
            }
            // Fallback: remaining starts as every row of the category and, range by range, keeps
            // only the rows the test calls outliers of that range, ending with the rows outside
            // every range. Rows 1, 2, 3 holding 3, 12, 7 with ranges [0,5] then [10,20]: after the
            // first, rows 2 and 3 remain; after the second, only row 3.
            remaining = category_rows;
            for (auto range : ranges) {
                // Once every row lies inside some range, no later range can change the result.
                if (remaining.empty()) break;
                py::object low = range[py::str("min")];
                py::object high = range[py::str("max")];
                glue::Positions outside;
                for (auto row : remaining) {
                    PyObject *args[] = {targets.object(row), low.ptr(), high.ptr()};
                    // nargsf of 1: one positional argument, followed by as many keyword values as
                    // bound_names holds names.
                    if (glue::truth_of(PyObject_Vectorcall(is_outlier.ptr(), args, 1, bound_names.ptr())))
                        outside.push_back(row);
                }
                remaining.swap(outside);
            }
            return remaining;
        });
    // When check_pairs reports nothing found, the check returns an empty dict rather than
    // violation info.
    if (!found) return py::dict();
    return self.attr("get_violation_info")(py::str("QVRDD9005E"), self.attr("columns"));
}

py::object check_violations(py::object self, py::object payload, py::object result_df) {
    return check_rows(self, payload, py::none(), result_df);
}

py::dict to_json(py::object self) { return glue::pair_record(self); }

void from_json(py::object self, py::object json_obj) {
    // The record is checked against the schema before restore_pair writes anything to self.
    glue::schema::check_record(glue::schema::kWistrel, json_obj);
    glue::restore_pair(this_class, self, json_obj);
}

}  // namespace

ZK_MODULE(wistrel, m) {
    bind_module(m);
    m.doc() = "Value ranges of a numeric column per category of a categorical column.";
    import_as(m, "numpy", "np");
    import_from(m, "service.core.constraints.constants", "ConstraintKind");
    import_from(m, "service.core.constraints.constants", "ConstraintName");
    py::object base = import_from(m, "service.core.constraints.rallowen", "Rallowen");
    import_from(m, "service.core.constraints.util", "get_numeric_ranges");
    import_from(m, "service.core.constraints.util", "is_min_max_outlier");

    // Kept in a named string so the pointer from c_str stays valid while def registers the
    // docstring.
    const std::string from_json_doc = glue::from_json_doc();
    ClassBuilder cls(m, this_class, "CategoricalPelquist", py::make_tuple(base),
                     "Value ranges of a numeric column per frequent category of a categorical column.\n\n"
                     "Learning stores the ranges of each category seen in at least 2 % of the training "
                     "rows; the check marks each scoring row whose value lies in none of its category's "
                     "ranges.");
    cls.def_init(&init)
        .def("learn_constraints", &learn_constraints, py::arg("source_column"), py::arg("target_column"),
             py::arg("training_data"))
        .def("to_json", &to_json, glue::kToJsonDoc)
        .def("_check_violations", &check_violations, py::arg("payload"), py::arg("result_df"))
        .def("_check_rows", &check_rows, py::arg("payload"), py::arg("rows"), py::arg("result_df"))
        .def("from_json", &from_json, py::arg("json_obj"), from_json_doc.c_str());
    cls.finish();
}
