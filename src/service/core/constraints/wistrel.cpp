// `CategoricalPelquist`: the value ranges of a numeric column (target) per frequent category of
// a categorical column (source). The check marks each scoring row whose target value lies in
// none of the ranges learned for its category.
#include "pyhelp/pyhelp.hpp"
#include "glue/records.hpp"
#include "glue/record_schema.hpp"
#include "glue/categories.hpp"
#include "glue/catnum_learning.hpp"

namespace py = pybind11;
using namespace pyhelp;

namespace {

ClassRef this_class;  // for super() in its methods

void init(py::object self) {
    glue::init_pair(this_class, self, dep("ConstraintName").attr("WISTREL"), dep("ConstraintKind").attr("TWO_COLUMN"));
    self.attr("content") = py::dict();
}

void learn_constraints(py::object self, py::object source_column, py::object target_column,
                       py::object training_data) {
    py::dict ranges;
    py::module_ module = this_module();
    glue::learn_pairs(self, source_column, target_column, training_data, [&](py::handle category, py::object values) {
        glue::learn_category_ranges(module, self, ranges, category, values);
    });
    self.attr("content")[py::str("ranges")] = ranges;
}

py::object check_violations(py::object self, py::object payload, py::object result_df) {
    py::object stored = self.attr("content")[py::str("ranges")];
    py::tuple bound_names = py::make_tuple(py::str("col_min"), py::str("col_max"));
    bool found = glue::check_pairs(
        self, "ranges", stored, payload, result_df,
        [&](py::object key, const glue::Positions &rows, const py::list &targets) {
            py::object is_outlier = dep("is_min_max_outlier");
            glue::Positions remaining = rows;
            for (auto range : stored[key]) {
                if (remaining.empty()) break;
                py::object low = range[py::str("min")];
                py::object high = range[py::str("max")];
                glue::Positions outside;
                for (auto row : remaining) {
                    PyObject *args[] = {PyList_GET_ITEM(targets.ptr(), row), low.ptr(), high.ptr()};
                    if (glue::truth_of(PyObject_Vectorcall(is_outlier.ptr(), args, 1, bound_names.ptr())))
                        outside.push_back(row);
                }
                remaining.swap(outside);
            }
            return remaining;
        });
    if (!found) return py::dict();
    return self.attr("get_violation_info")(py::str("QVRDD9005E"), self.attr("columns"));
}

py::dict to_json(py::object self) { return glue::pair_record(self); }

void from_json(py::object self, py::object json_obj) {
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
        .def("from_json", &from_json, py::arg("json_obj"), from_json_doc.c_str());
    cls.finish();
}
