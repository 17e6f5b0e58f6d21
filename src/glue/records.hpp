// The constraint record that every constraint kind of both families writes.
#pragma once

#include "pyhelp/pyhelp.hpp"

#include "glue/category_rule.hpp"

#include <string>

namespace glue {

namespace py = pybind11;

// {"name", "id", "kind", "columns", "content"}, in this order; "name" and "kind" are the values
// of the enumeration members. The record holds the constraint's own lists and mappings.
inline py::dict constraint_record(py::handle self, py::object columns) {
    py::dict record;
    record["name"] = self.attr("name").attr("value");
    record["id"] = self.attr("id");
    record["kind"] = self.attr("kind").attr("value");
    record["columns"] = std::move(columns);
    record["content"] = self.attr("content");
    return record;
}

inline py::dict constraint_record(py::handle self) { return constraint_record(self, self.attr("columns")); }

// A malformed record (one edited by hand, or built in Python): TypeError "<name> record: <what>,
// not <type of held>.", refused alike on both roads before its value reaches pandas, which would
// read a list as several columns or compare it element by element. The base class, which has no
// name of its own, says "Constraint record".
[[noreturn]] inline void refuse_record(py::handle self, const std::string &what, py::handle held) {
    py::object kind = py::getattr(self, "name", py::none());
    const std::string name = py::hasattr(kind, "value") ? std::string(py::str(kind.attr("value"))) : "Constraint";
    pyhelp::raise(PyExc_TypeError, name + " record: " + what + ", not " + pyhelp::type_name(held) + ".");
}

// A mapping as the records read it: a dict, or any collections.abc.Mapping.
inline bool is_mapping(py::handle value) {
    if (PyDict_Check(value.ptr())) return true;
    return py::isinstance(value, py::module_::import("collections.abc").attr("Mapping"));
}

// One stored value (a rare pair's source or target value): a list, tuple, mapping or other
// list-like would be compared by pandas element by element, or not at all. Any other object
// passes, with whatever its own `==` does.
inline void require_single_value(py::handle self, const std::string &what, py::handle value) {
    PyObject *v = value.ptr();
    if (PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyBool_Check(v) || v == Py_None)
        return;
    if (pyhelp::truthy(py::module_::import("pandas").attr("api").attr("types").attr("is_list_like")(value)))
        refuse_record(self, what + " must be a single value", value);
}

// A stored fitted distribution ({"name", "parameters", ...}): a "name" it holds must be a text.
// The outlier test looks the name up as an attribute, which fails on anything else with a
// message that names no record. The rest of its shape is the outlier test's to read.
inline void require_distribution(py::handle self, const std::string &what, py::handle distribution) {
    if (!is_mapping(distribution)) return;
    py::object name = pyhelp::get_or_none(distribution, "name");
    if (name.is_none() || PyUnicode_Check(name.ptr())) return;
    refuse_record(self, "the 'name' of " + what + " must be a text", name);
}

// The common fields of an in-memory constraint record, before any is restored: a mapping
// "content" (every kind reads its own keys there) and, in a list of "columns", names that are
// each one column label (a list there is unhashable to pandas' dropna).
inline void require_record_fields(py::handle self, py::handle json_obj) {
    py::object content = pyhelp::get_or_none(json_obj, "content");
    if (!is_mapping(content)) refuse_record(self, "'content' must be a mapping", content);
    py::object columns = pyhelp::get_or_none(json_obj, "columns");
    if (!PyList_Check(columns.ptr()) && !PyTuple_Check(columns.ptr())) return;
    for (py::handle name : columns) {
        if (PyObject_Hash(name.ptr()) != -1) continue;
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        refuse_record(self, "each item of 'columns' must name one column", name);
    }
}

// A stored column name (content `key`) must be one column label: a hashable value.
inline void require_column_name(py::handle self, const char *key, py::handle name) {
    if (PyObject_Hash(name.ptr()) != -1) return;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    refuse_record(self, std::string("'") + key + "' must name one column", name);
}

// The kind a constraint's messages name: its name's value (the name itself where it has none).
inline py::object kind_named(py::handle self) {
    py::object name = self.attr("name");
    return py::hasattr(name, "value") ? name.attr("value") : name;
}

// Columns of a constraint that the payload lacks: a KeyError naming the constraint and its columns
// (pandas' own names neither). `role` names a content column ("target_column"), which the record
// may hold apart from its "columns".
[[noreturn]] inline void refuse_missing_columns(py::handle self, py::handle missing, const char *role = nullptr) {
    py::object kind = kind_named(self);
    py::str its(role ? std::string(" (its ") + role + ")" : std::string());
    pyhelp::raise(PyExc_KeyError, pyhelp::format("payload lacks the column(s) {} of the {} constraint on columns {}{}",
                                                 missing, kind, self.attr("columns"), its));
}

// A content column (`role`: "source_column" or "target_column") that the payload must hold.
inline void require_payload_column(py::handle self, py::handle payload, py::handle column, const char *role) {
    if (pyhelp::contains(payload, column)) return;
    py::list missing;
    missing.append(column);
    refuse_missing_columns(self, missing, role);
}

// The `columns` of a two-column kind: a new list [source, target].
inline py::list pair_columns(py::handle source, py::handle target) {
    py::list columns;
    columns.append(source);
    columns.append(target);
    return columns;
}

// super().from_json(json_obj) from class `cls`, then the restored id checked. The id names the
// result column a check writes (`result_df[id] = ...`): pandas takes a tuple or other non-text
// key there as several columns or a slice, and with some it corrupts its own memory, so a record
// whose id is not text is refused.
inline void restore_record(const pyhelp::ClassRef &cls, py::object self, py::object json_obj) {
    cls.super(self).attr("from_json")(json_obj);
    py::object id = self.attr("id");
    if (!PyUnicode_Check(id.ptr()))
        pyhelp::raise(PyExc_TypeError, "Constraint record 'id' must be text, not " + pyhelp::type_name(id) + ".");
}

// The docstrings of every in-memory kind's `to_json` and `from_json`: one record layout, one text.
inline constexpr const char *kToJsonDoc = R"doc(Return the constraint record.

Returns
-------
dict
    ``{"name", "id", "kind", "columns", "content"}`` in this order: the values of the
    constraint's ``name`` and ``kind`` members, its id, its columns and what it learned
    (``content``, the constraint's own mapping, not a copy). ``json.dumps`` makes it JSON text.
)doc";

// In two parts, so that a kind that takes one more parameter lists it between them.
inline constexpr const char *kFromJsonDocHead = R"doc(Restore the constraint, in place, from its record.

Parameters
----------
json_obj : dict
    A constraint record as ``to_json`` writes it, already parsed (``json.loads``). Its "id",
    "kind", "columns" and "content" are taken; its "name" is not read (the name is the kind's
    own, whatever the record holds there). The constraint then counts as learned.
)doc";
inline constexpr const char *kFromJsonDocRaises = R"doc(
Raises
------
TypeError
    The record is no mapping, or a field is missing or of another type or shape: "id" and
    "kind" texts, "columns" a list of the kind's column names (texts or numbers), "content" a
    mapping holding what the kind's check reads (bounds that are numbers, a flag being none;
    distributions with a text "name", a list of numbers as "parameters" and, where they hold it,
    a list of numbers as "frequent_values"; per-category ranges or distributions under
    single-value keys; whole-number counts; rare pairs of a single "source_value" and a list of
    single "target_values"). Further keys pass.
ValueError
    A value the check cannot read: "kind" is another kind's, "columns" holds another number of
    names or, for a pair, other names than the content's "source_column" and "target_column", a
    count is below 0 or beyond any int64, a bound or parameter is a whole number beyond any float,
    a bound is NaN (which checks nothing), a range's "min" lies above its "max" (which marks
    every row), a distribution's "name" is no family that the host's fitting
    writes (``service.core.constraints.util.distribution_parameter_count``), its "parameters"
    are not finite or not as many as the family takes, its scale (the last) is not above 0, or
    the host cannot evaluate the family's interval at them, its shapes outside the family's
    domain included (``distribution_takes``), a category key or a rare pair's value is a
    missing value (None, NaN).

The record is checked whole before anything changes; the message names the kind, the field
(as ``['content']['ranges']['a'][0]['max']``) and the constraint id.
)doc";

// The docstring of `from_json`, with `more_parameters` (numpydoc lines) after `json_obj`.
inline std::string from_json_doc(const char *more_parameters = "") {
    return std::string(kFromJsonDocHead) + more_parameters + kFromJsonDocRaises;
}

}  // namespace glue
