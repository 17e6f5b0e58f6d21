// `Kestovin`: the distribution constraint of one numeric column. Learning fits the best
// distribution to the column's values other than missing ones (the host's fitting answers for
// every one of them); the check flags each scoring value that is an outlier of that distribution.
#include "pyhelp/pyhelp.hpp"
#include "glue/records.hpp"
#include "glue/record_schema.hpp"
#include "glue/categories.hpp"
#include "glue/check_rows.hpp"

namespace py = pybind11;
using namespace pyhelp;

namespace {

// Filled in by the ClassBuilder in the module init; init and from_json call super() through it, so
// they work only on the class that builder makes.
ClassRef this_class;  // for super() in its methods

// Passes the kind's name and its single-column kind to the base initialiser, then starts
// `distribution` as an empty dict, which is what it stays when learning finds no values.
void init(py::object self) {
    this_class.super(self).attr("__init__")(dep("ConstraintName").attr("KESTOVIN"),
                                      dep("ConstraintKind").attr("SINGLE_COLUMN"));
    self.attr("distribution") = py::dict();
}

void learn_constraints(py::object self, py::object column, py::object training_data) {
    py::object name = column.attr("name");
    py::list columns;
    columns.append(name);
    self.attr("columns") = columns;  // first, so a constraint that learns nothing names its column
    // Missing values are dropped before anything else; a column with none left returns here,
    // leaving `distribution` an empty dict and `constraint_learned` untouched.
    py::object values = training_data[name].attr("dropna")();
    if (py::len(values) == 0) return;
    values = dep("remove_outliers")(values, column.attr("percentiles"));
    py::object distribution = dep("get_best_distribution")(values);
    // The attribute is set before the None check, so a fit that finds no distribution leaves
    // `distribution` None while `content` and `constraint_learned` stay unchanged.
    self.attr("distribution") = distribution;
    if (distribution.is_none()) return;
    self.attr("content")[py::str("distribution")] = distribution;
    self.attr("constraint_learned") = py::bool_(true);
}

// Reads the distribution from `content`, not from the attribute, and hands it to
// glue::require_distribution; outliers are sought only at the rows glue::checked_rows keeps among
// the column's payload values.
py::object check_rows(py::object self, py::object payload, py::object rows, py::object result_df) {
    py::object column = self.attr("columns")[py::int_(0)];
    py::object distribution = get_or_none(self.attr("content"), "distribution");
    glue::require_distribution(self, "'distribution'", distribution);
    py::object values = glue::payload_column(self, payload, column);
    const glue::CheckedRows checked = glue::checked_rows(rows, static_cast<std::size_t>(py::len(values)));
    glue::PayloadNumbers numbers(self, values, checked);
    glue::Positions outliers =
        glue::distribution_outliers(dep("is_distribution_outlier"), distribution, checked.positions(), numbers);
    // An empty dict stands for no violation; otherwise the outlier rows are marked through
    // glue::mark_rows with `result_df` before the violation info is built for the constraint's
    // columns.
    if (outliers.empty()) return py::dict();
    glue::mark_rows(self, payload, outliers, result_df);
    return self.attr("get_violation_info")(py::str("QVRDD9002E"), self.attr("columns"));
}

py::object check_violations(py::object self, py::object payload, py::object result_df) {
    // None as `rows` leaves the choice of rows to glue::checked_rows.
    return check_rows(self, payload, py::none(), result_df);
}

py::dict to_json(py::object self) { return glue::constraint_record(self); }

void from_json(py::object self, py::object json_obj) {
    // The record's schema is checked before the base reads it; the attribute is then taken again
    // from `content`, None when the key is absent, so it matches what check_rows reads.
    glue::schema::check_record(glue::schema::kKestovin, json_obj);
    this_class.super(self).attr("from_json")(json_obj);
    self.attr("distribution") = get_or_none(self.attr("content"), "distribution");
}

}  // namespace

// Every name the methods above fetch with dep() is imported into the module here, with Rallowen
// kept as the base class.
ZK_MODULE(kestovin, m) {
    bind_module(m);
    m.doc() = "Distribution constraint of one numeric column.";
    import_as(m, "pandas", "pd");
    import_from(m, "service.core.constraints.column", "DataColumn");
    import_from(m, "service.core.constraints.constants", "ConstraintKind");
    import_from(m, "service.core.constraints.constants", "ConstraintName");
    py::object base = import_from(m, "service.core.constraints.rallowen", "Rallowen");
    import_from(m, "service.core.constraints.util", "get_best_distribution");
    import_from(m, "service.core.constraints.util", "is_distribution_outlier");
    import_from(m, "service.core.constraints.util", "remove_outliers");

    const std::string from_json_doc = glue::from_json_doc();
    ClassBuilder cls(m, this_class, "Kestovin", py::make_tuple(base),
                     "Distribution constraint of one numeric column.\n\n"
                     "Learning fits a distribution to the column's values that are not missing; the "
                     "check marks each scoring value that is an outlier of it.");
    cls.def_init(&init)
        .def("learn_constraints", &learn_constraints, py::arg("column"), py::arg("training_data"))
        .def("_check_violations", &check_violations, py::arg("payload"), py::arg("result_df"))
        .def("_check_rows", &check_rows, py::arg("payload"), py::arg("rows"), py::arg("result_df"))
        .def("to_json", &to_json, glue::kToJsonDoc)
        .def("from_json", &from_json, py::arg("json_obj"), from_json_doc.c_str());
    // Called once every method is defined on the builder.
    cls.finish();
}
