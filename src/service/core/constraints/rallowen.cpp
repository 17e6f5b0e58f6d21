// `Rallowen`: the base of every in-memory constraint kind. It owns the common attributes, the
// missing-value filter that runs before a check, the public check entry, the restoring of the
// common fields from a constraint record and the violation record with its coded messages.
#include "pyhelp/pyhelp.hpp"
#include "glue/check_rows.hpp"
#include "glue/records.hpp"

#include <cstring>

namespace py = pybind11;
using namespace pyhelp;

namespace {

ClassRef this_class;

struct CodeText {
    const char *code;
    const char *text;
};

// The violation codes and their message templates; "{0}" is the (source) column, "{1}" the target.
constexpr CodeText kCodeTable[] = {
    {"QVRDD9001E", "The values of the {0} and {1} features rarely occur together."},
    {"QVRDD9002E", "The {0} feature value falls outside of the training data distribution."},
    {"QVRDD9003E", "The {0} feature values are typically between the range of {1}."},
    {"QVRDD9004E", "For the {0} feature the value of {1} feature falls outside of the training data distribution."},
    {"QVRDD9005E", "For the {0} feature the value of the {1} feature is outside of its typical value ranges."},
    {"QVRDD9006E", "The {0} feature value is unexpected."},
    {"QVRDD9007E",
     "The {0} and {1} feature values are causing a drop in accuracy. The {0} feature has a large impact on "
     "drift. The {1} feature has some impact on drift. The feature values are similar to those in the "
     "training data, but the model is known to provide incorrect predictions for similar transactions in "
     "the training data."},
    {"QVRDD9008E",
     "Review the {0} and {1} feature values to determine why the model may be providing incorrect "
     "predictions. Supplement the training data with similar records with corrected predictions and "
     "retrain the model."},
    {"QVRDD9009E",
     "The {0} and {1} feature values are unexpected compared to the training data. The feature values "
     "exhibit the following inconsistencies."},
    {"QVRDD9010E",
     "These transactions are not causing drift so no action may be needed. Review the {0} and {1} features "
     "to determine why their values are not consistent with the training data. If a value is unexpected, a "
     "data entry or data processing problem may exist or the type of data the model is processing may be "
     "slowly changing."},
};

// Compared as Python text, so any str a caller gives (a lone surrogate included) is simply unknown.
const char *code_text(py::handle code) {
    for (const auto &entry : kCodeTable)
        if (PyUnicode_CompareWithASCIIString(code.ptr(), entry.code) == 0) return entry.text;
    return nullptr;
}

[[noreturn]] void not_implemented() { raise_bare(PyExc_NotImplementedError); }

void init(py::object self, py::object name, py::object kind) {
    self.attr("name") = name;
    self.attr("id") = py::str(dep("uuid").attr("uuid4")());
    self.attr("kind") = kind;
    self.attr("columns") = py::list();
    self.attr("content") = py::dict();
    self.attr("constraint_learned") = py::bool_(false);
}

// A constraint column that the payload lacks, named with the constraint it belongs to; pandas'
// own KeyError from inside dropna names neither the constraint nor what was expected.
void require_columns(py::handle self, py::handle payload) {
    py::object columns = self.attr("columns");
    if (!(py::isinstance<py::list>(columns) || py::isinstance<py::tuple>(columns))) return;
    if (!py::isinstance(payload, dep("pd").attr("DataFrame"))) return;
    py::object present = payload.attr("columns");
    py::list missing;
    for (py::handle name : columns)
        if (!contains(present, name)) missing.append(name);
    if (missing.empty()) return;
    glue::refuse_missing_columns(self, missing);
}

py::object preprocess(py::object self, py::object payload) {
    require_columns(self, payload);
    return payload.attr("dropna")(py::arg("subset") = self.attr("columns"));
}

// Both arguments are frames: anything else (None, a list of records) would pass while rows are
// clean and fail deep inside pandas, with each kind's own message, at the first drifted row.
void require_frame(py::handle frame, const char *role) {
    if (py::isinstance(frame, dep("pd").attr("DataFrame"))) return;
    raise(PyExc_TypeError, format("{} must be a pandas DataFrame, not {}", role, py::type::of(frame).attr("__name__")));
}

// Rows are matched through scoring_id alone. A frame without it would pass while rows are clean
// and fail inside pandas at the first drifted row, so it is refused before any work.
void require_scoring_id(py::handle frame, const char *role) {
    if (contains(frame.attr("columns"), py::str("scoring_id"))) return;
    raise(PyExc_KeyError, format("{} has no 'scoring_id' column: check_violations marks the rows of result_df "
                                 "through the scoring_id of each payload row, so both frames need one",
                                 role));
}

// The base's own `__preprocess`, held for the life of the process (the module is never unloaded).
PyObject *own_preprocess = nullptr;

// Whether the kind looks at the payload through `_check_rows(payload, rows, result_df)`: the class
// nearest in the kind's MRO that defines `_check_rows` or `_check_violations` defines the former
// (a subclass that overrides `_check_violations` alone is handed the filtered frame, as ever), and
// the missing-value filter is the base's own.
bool checks_rows(py::handle self) {
    py::handle cls = py::type::handle_of(self);
    py::object preprocess = py::getattr(cls, mangled_name("Rallowen", "__preprocess").c_str(), py::none());
    if (!own_preprocess || preprocess.ptr() != own_preprocess) return false;
    for (py::handle base : cls.attr("__mro__")) {
        if (own_class_attr(base, "_check_rows")) return true;
        if (own_class_attr(base, "_check_violations")) return false;
    }
    return false;
}

// A payload or result frame holding scoring_id, or the payload holding a constraint column, twice.
void require_single_columns(py::handle self, py::handle payload, py::handle result_df) {
    py::str scoring_id("scoring_id");
    glue::require_single_column(self, "payload", payload, scoring_id);
    glue::require_single_column(self, "result_df", result_df, scoring_id);
    py::object columns = self.attr("columns");
    if (!(py::isinstance<py::list>(columns) || py::isinstance<py::tuple>(columns))) return;
    for (py::handle name : columns) glue::require_single_column(self, "payload", payload, name);
}

py::object check_violations(py::object self, py::object payload, py::object result_df) {
    require_frame(payload, "payload");
    require_frame(result_df, "result_df");
    require_scoring_id(payload, "payload");
    require_scoring_id(result_df, "result_df");
    require_single_columns(self, payload, result_df);
    py::object columns = self.attr("columns");
    if ((py::isinstance<py::list>(columns) || py::isinstance<py::tuple>(columns)) && checks_rows(self)) {
        // The rows dropna would keep, found without building the frame it would build.
        require_columns(self, payload);
        const auto n = static_cast<std::size_t>(py::len(payload));
        std::size_t kept = n;
        py::object rows = n == 0 ? py::none() : glue::rows_without_missing(self, payload, columns, n, kept);
        if (kept == 0) return py::dict();
        return self.attr("_check_rows")(payload, rows, result_df);
    }
    py::object payload_df = private_op(self, "Rallowen", "__preprocess")(payload);
    if (py::len(payload_df) == 0) return py::dict();
    return self.attr("_check_violations")(payload_df, result_df);
}

// Writes the marks of the payload rows at `rows` into the result frame (see glue::mark_rows); the
// host's own kinds mark through it as the library's kinds do.
void mark_rows(py::object self, py::object payload, py::object rows, py::object result_df) {
    require_frame(payload, "payload");
    require_frame(result_df, "result_df");
    const auto n = static_cast<std::size_t>(py::len(payload));
    glue::CheckedRows checked = glue::checked_rows(rows, n);
    if (checked.all()) pyhelp::raise(PyExc_TypeError, "rows must be the positions of the rows to mark, not None");
    glue::Positions positions = checked.positions();
    if (positions.empty()) return;
    glue::mark_rows(self, payload, positions, result_df);
}

void from_json(py::object self, py::object json_obj) {
    glue::require_record_fields(self, json_obj);
    self.attr("id") = get_or_none(json_obj, "id");
    self.attr("kind") = dep("ConstraintKind")(get_or_none(json_obj, "kind"));
    self.attr("columns") = get_or_none(json_obj, "columns");
    self.attr("content") = get_or_none(json_obj, "content");
    self.attr("constraint_learned") = py::bool_(true);
}

py::dict get_violation_info(py::object self, py::object code, py::object parameters) {
    require_str(code, "code");
    require_list(parameters, "parameters");
    const char *text = code_text(code);
    if (!text) raise(PyExc_ValueError, format("Unknown violation code: {!r}.", code));
    // str.format gives Python's own text form of each parameter and its IndexError when a
    // placeholder has no parameter.
    py::object message = py::str(text).attr("format")(*parameters);
    py::dict info;
    info["name"] = self.attr("name").attr("value");
    info["code"] = code;
    info["parameters"] = parameters;
    info["columns"] = self.attr("columns");
    info["message"] = message;
    py::dict record;
    record[self.attr("id")] = info;
    return record;
}

// "<Kestovin numeric_distribution columns=['age'] id=3f2a9c1e>": what a user needs to tell the
// constraints of a set apart. Read with defaults, so a half-built or emptied object still shows.
py::str repr(py::object self) {
    py::object name = py::getattr(self, "name", py::none());
    py::object id = py::getattr(self, "id", py::none());
    py::object shown_id = PyUnicode_Check(id.ptr()) ? id[py::slice(0, 8, 1)] : py::repr(id);
    return py::str("<{} {} columns={!r} id={}>")
        .format(py::type::of(self).attr("__name__"), py::getattr(name, "value", name),
                py::getattr(self, "columns", py::none()), shown_id);
}

constexpr const char *kCheckViolationsDoc = R"doc(Mark the scoring rows that break this constraint.

Rows with a missing value in any of the constraint's columns are left out first.

Parameters
----------
payload : pandas.DataFrame
    The scoring rows: a ``scoring_id`` column and the constraint's columns.
result_df : pandas.DataFrame
    The result frame, with a ``scoring_id`` column; changed in place. The column named by this
    constraint's ``id`` gets 1 on each violating row (matched through ``scoring_id``); the
    other rows keep what they held.

Returns
-------
dict
    The violation record ``{id: {"name", "code", "parameters", "columns", "message"}}``, or
    an empty dict when no row breaks the constraint.

Raises
------
TypeError
    ``payload`` or ``result_df`` is not a pandas DataFrame (refused before any work), or the
    constraint's record is malformed (named as "<name> record: ...").
KeyError
    ``payload`` or ``result_df`` has no ``scoring_id`` column (refused before any work, clean
    rows or not), or ``payload`` lacks one of the constraint's columns.
ValueError
    ``payload`` holds ``scoring_id`` or one of the constraint's columns twice, or ``result_df``
    holds ``scoring_id`` twice (refused before any work, naming the column).
)doc";

constexpr const char *kViolationInfoDoc = R"doc(Return the violation record of this constraint for a code.

Parameters
----------
code : str
    A violation code, "QVRDD9001E" to "QVRDD9010E".
parameters : list
    The values that fill the code's message, in the order of its placeholders.

Returns
-------
dict
    ``{id: {"name", "code", "parameters", "columns", "message"}}``: the value of the
    constraint's name, the code, the parameters, the constraint's columns and the message.

Raises
------
TypeError
    ``code`` is not a str or ``parameters`` not a list.
ValueError
    ``code`` is no known violation code.
IndexError
    The message has more placeholders than ``parameters`` gives values.
)doc";

}  // namespace

ZK_MODULE(rallowen, m) {
    bind_module(m);
    m.doc() = "Base type of the in-memory constraint kinds, with the constraint and violation records.";
    import_as(m, "uuid", "uuid");
    import_as(m, "pandas", "pd");
    import_from(m, "service.core.constraints.constants", "ConstraintKind");
    import_from(m, "service.core.constraints.constants", "ConstraintName");

    // The base restores leniently; each kind checks its whole record before it calls this.
    const std::string from_json_doc = std::string(glue::kFromJsonDocHead) + R"doc(
Raises
------
TypeError
    The record's "content" is no mapping (a missing key reads as None), or an item of its
    "columns" list is no column name; refused before anything changes.
ValueError
    The record's "kind" is no ``ConstraintKind`` value (a missing key reads as None).
)doc";
    ClassBuilder cls(m, this_class, "Rallowen",
                     "Base of the in-memory constraint kinds.\n\n"
                     "Kinds override the constructor, learn_constraints, to_json, _check_violations and "
                     "from_json; check_violations refuses a payload or result frame that is no DataFrame or has no "
                     "scoring_id column, "
                     "filters the rows with missing values in the constraint's columns and hands the rest to "
                     "_check_violations.\n\n"
                     "A kind may instead define _check_rows(payload, rows, result_df): it is then handed the whole "
                     "payload and the positions of the rows with no missing value (None for every row), and "
                     "marks through _mark_rows(payload, rows, result_df).");
    cls.def_init(&init, py::arg("name") = py::none(), py::arg("kind") = py::none())
        .def("learn_constraints", [](py::object, py::args, py::kwargs) { not_implemented(); })
        .def("to_json", [](py::object) { not_implemented(); },
             "Return the constraint record; each kind writes its own (here: NotImplementedError).")
        .def_private("__preprocess", &preprocess, py::arg("payload"))
        .def("_mark_rows", &mark_rows, py::arg("payload"), py::arg("rows"), py::arg("result_df"))
        .def("_check_violations", [](py::object, py::object, py::object) { not_implemented(); },
             py::arg("payload"), py::arg("result_df"))
        .def("check_violations", &check_violations, py::arg("payload"), py::arg("result_df"), kCheckViolationsDoc)
        .def("from_json", &from_json, py::arg("json_obj"), from_json_doc.c_str())
        .def("get_violation_info", &get_violation_info, py::arg("code"), py::arg("parameters"), kViolationInfoDoc)
        .def("__repr__", &repr);
    py::object made = cls.finish();
    own_preprocess = py::object(made.attr(mangled_name("Rallowen", "__preprocess").c_str())).release().ptr();
}
