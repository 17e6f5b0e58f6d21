// `CategoricalKestovin`: the distribution of a numeric column (target) per frequent category of
// a categorical column (source). The check marks each scoring row whose target value is an
// outlier of the distribution learned for its category.
#include "pyhelp/pyhelp.hpp"
#include "glue/records.hpp"
#include "glue/record_schema.hpp"
#include "glue/categories.hpp"
#include "glue/catnum_learning.hpp"
#include "glue/check_rows.hpp"

namespace py = pybind11;
using namespace pyhelp;

namespace {

ClassRef this_class;  // for super() in its methods

void init(py::object self) {
    // No content dict is made here; check_rows reads "distribution" with get and an empty-dict
    // default, so a missing key reads as an empty mapping.
    glue::init_pair(this_class, self, dep("ConstraintName").attr("YARDOVAN"), dep("ConstraintKind").attr("TWO_COLUMN"));
}

void learn_constraints(py::object self, py::object source_column, py::object target_column,
                       py::object training_data) {
    // One entry per category that learn_pairs hands to the callback, stored under
    // content["distribution"] only after learning returns.
    py::dict distributions;
    py::module_ module = this_module();
    glue::learn_pairs(self, source_column, target_column, training_data, [&](py::handle category, py::object values) {
        // The category's quartiles are computed from the same values and passed alongside them to
        // the distribution learner.
        glue::learn_category_distribution(module, self, distributions, category, values,
                                          glue::quartiles_of(module, values));
    });
    self.attr("content")[py::str("distribution")] = distributions;
}

py::object check_rows(py::object self, py::object payload, py::object rows, py::object result_df) {
    py::object stored = self.attr("content").attr("get")(py::str("distribution"), py::dict());
    // Every category's distribution is checked before any row is; the category keys are checked
    // as they are walked.
    if (glue::is_mapping(stored))
        for (py::handle distribution : stored.attr("values")())
            glue::require_distribution(self, "a distribution of 'distribution'", distribution);
    bool found = glue::check_pairs(
        self, "distribution", stored, payload, rows, result_df,
        [&](py::object key, const glue::Positions &category_rows, glue::PayloadNumbers &targets) {
            // is_distribution_outlier is looked up for each category, so whatever module attribute
            // is in place at that moment is used; the category's own distribution comes from
            // stored[key].
            return glue::distribution_outliers(dep("is_distribution_outlier"), stored[key], category_rows, targets);
        });
    // No marked row gives an empty dict rather than violation info.
    if (!found) return py::dict();
    return self.attr("get_violation_info")(py::str("QVRDD9004E"), self.attr("columns"));
}

py::object check_violations(py::object self, py::object payload, py::object result_df) {
    return check_rows(self, payload, py::none(), result_df);
}

py::dict to_json(py::object self) { return glue::pair_record(self); }

void from_json(py::object self, py::object json_obj, py::object /*columns: accepted, not used*/) {
    glue::schema::check_record(glue::schema::kYardovan, json_obj);
    glue::restore_pair(this_class, self, json_obj);
}

}  // namespace

ZK_MODULE(yardovan, m) {
    bind_module(m);
    m.doc() = "Distribution constraint of a numeric column per category of a categorical column.";
    import_as(m, "numpy", "np");
    import_from(m, "service.core.constraints.constants", "ConstraintKind");
    import_from(m, "service.core.constraints.constants", "ConstraintName");
    py::object base = import_from(m, "service.core.constraints.rallowen", "Rallowen");
    import_from(m, "service.core.constraints.util", "get_best_distribution");
    import_from(m, "service.core.constraints.util", "is_distribution_outlier");
    import_from(m, "service.core.constraints.util", "remove_outliers");

    ClassBuilder cls(m, this_class, "CategoricalKestovin", py::make_tuple(base),
                     "Distribution of a numeric column per frequent category of a categorical column.\n\n"
                     "Learning fits one distribution per category seen in at least 2 % of the training "
                     "rows; the check marks each scoring row whose value is an outlier of its "
                     "category's distribution.");
    // Built into a named string before the defs, so the c_str pointer stays valid while from_json
    // is registered.
    const std::string from_json_doc = glue::from_json_doc("columns : dict, optional\n    Accepted and not used.\n");
    cls.def_init(&init)
        .def("learn_constraints", &learn_constraints, py::arg("source_column"), py::arg("target_column"),
             py::arg("training_data"))
        .def("to_json", &to_json, glue::kToJsonDoc)
        .def("_check_violations", &check_violations, py::arg("payload"), py::arg("result_df"))
        .def("_check_rows", &check_rows, py::arg("payload"), py::arg("rows"), py::arg("result_df"))
        .def("from_json", &from_json, py::arg("json_obj"), py::arg("columns") = py::dict(), from_json_doc.c_str());
    cls.finish();
}
