// Shared by the categorical-numeric kinds: category key re-typing, grouping of rows by
// category, per-row calls of the outside outlier tests and batched result marking.
#pragma once

#include "pyhelp/pyhelp.hpp"

#include "glue/category_pooling.hpp"
#include "glue/catnum_learning.hpp"
#include "glue/check_rows.hpp"
#include "glue/coding.hpp"
#include "glue/records.hpp"
#include "glue/text_dtypes.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace glue {

namespace py = pybind11;

// Truth value of a call's result (a new reference, or null when the call failed).
inline bool truth_of(PyObject *result) { return pyhelp::truthy(pyhelp::steal(result)); }

// Re-types a stored category key so that it compares equal to the values of a payload column of
// dtype kind `kind`. Returns false when the key can match no value of such a column. A record read
// back from JSON text holds every key as text, so a text is read by JSON's scalar forms (read_key):
//   whole numbers: whole numbers as they are, decimals and number texts when they denote a whole
//                  number (3.0, "3", "3.0"), flag texts as 1 and 0; other numbers match nothing; a
//                  text of no number raises ValueError
//   other numbers: float(key), flag texts as 1.0 and 0.0; a whole number that no float holds
//                  matches nothing; a text of no number raises ValueError
//   flags:         flag texts and number texts as the flags they equal ("1.0" is True, "0" is
//                  False; any other number matches nothing)
//   datetimes and durations: a number or flag, and its key text, match nothing (pandas would read
//                  the text "3" as 3 ns, where the number 3 equals no duration); any other key as
//                  it is, compared as pandas compares such a column with a text
//   anything else: the key as it is
inline bool retype_key(py::handle key, char kind, py::object &out) {
    auto whole_from_float = [&](py::handle as_float) {
        const double d = as_float.cast<double>();
        if (!std::isfinite(d) || std::floor(d) != d) return false;
        out = pyhelp::as_int(as_float);
        return true;
    };
    const bool text = PyUnicode_Check(key.ptr());
    const std::optional<py::object> read = read_key(key);
    const auto no_number = [&](const char *what) {
        pyhelp::raise(PyExc_ValueError, pyhelp::format("could not convert the text {!r} to {}", key, py::str(what)));
    };
    switch (kind) {
    case 'i':
    case 'u': {
        if (text && !read) no_number("a whole number");
        py::handle number = read ? read->ptr() : key.ptr();
        if (PyBool_Check(number.ptr())) {
            out = py::int_(number.ptr() == Py_True ? 1 : 0);
            return true;
        }
        if (PyLong_Check(number.ptr())) {
            out = pyhelp::as_int(number);
            return true;
        }
        if (PyFloat_Check(number.ptr()) || py::isinstance(number, py::module_::import("numpy").attr("floating")))
            return whole_from_float(pyhelp::as_float(number));
        out = pyhelp::as_int(number);
        return true;
    }
    case 'f':
    case 'c': {
        if (text && !read) no_number("a number");
        py::handle number = read ? read->ptr() : key.ptr();
        // A whole number that no float holds equals no value of the column.
        if (PyLong_Check(number.ptr()) && !PyBool_Check(number.ptr())) {
            const double d = PyLong_AsDouble(number.ptr());
            if (d == -1.0 && PyErr_Occurred()) {
                if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
                PyErr_Clear();
                return false;
            }
        }
        out = pyhelp::as_float(number);
        return true;
    }
    case 'b':
        if (read) {
            if (PyBool_Check(read->ptr())) {
                out = *read;
                return true;
            }
            // pandas compares a number with flags as 1 and 0: any other number equals none.
            const bool one = read->equal(py::int_(1)), zero = read->equal(py::int_(0));
            if (!one && !zero) return false;
            out = py::bool_(one);
            return true;
        }
        out = py::reinterpret_borrow<py::object>(key);
        return true;
    case 'm':
    case 'M':
        if (read || PyBool_Check(key.ptr()) || PyLong_Check(key.ptr()) || PyFloat_Check(key.ptr())) return false;
        out = py::reinterpret_borrow<py::object>(key);
        return true;
    default:
        out = py::reinterpret_borrow<py::object>(key);
        return true;
    }
}

// A numeric payload column cannot hold a stored category that is a text of no number: the
// conversion's ValueError, raised while handling `caught` (the conversion's own), naming the
// constraint, the column, the key and the column's dtype.
[[noreturn]] inline void refuse_text_category(py::handle self, py::handle column_name, py::handle source,
                                              py::handle key, py::error_already_set &caught) {
    py::str message = pyhelp::format(
        "{} constraint {!r}: the stored category {!r} is no number, but the payload column {!r} holds {} values.",
        self.attr("name").attr("value"), self.attr("id"), key, column_name, py::str(source.attr("dtype")));
    pyhelp::raise_while_handling(PyExc_ValueError, message, caught);
}

// The rows of a column grouped by value, once: the column is coded by value (see ColumnCodes)
// and its row positions are grouped by code. `rows_equal_to(v)` gives, in ascending order, the
// positions of the rows whose value equals v under pandas `==` (missing values equal nothing).
class CategoryGroups {
public:
    explicit CategoryGroups(py::handle series) : column_(series) {
        if (!column_.usable()) return;
        // The codes are the checked copy ColumnCodes owns.
        groups_.group(column_.codes(), column_.n_uniques(), "factorize gave a code outside its uniques");
    }

    Positions rows_equal_to(py::handle value) const {
        if (!column_.answers(value)) return column_.rows_compared_whole(value);
        return groups_.rows_of(column_.codes_equal_to(value));
    }

private:
    ColumnCodes column_;
    PositionsByCode groups_;
};

// Whether a key text that stands for `alias` can be a number's key, which texts pooled into: a
// record writes no -0.0, so the key "-0.0" is a text of a column of texts alone.
inline bool pools_texts(const std::optional<py::object> &alias) {
    if (!alias) return false;
    if (!PyFloat_CheckExact(alias->ptr())) return true;
    const double d = PyFloat_AS_DOUBLE(alias->ptr());
    return !(d == 0.0 && std::signbit(d));
}

// Whether `form` is a text that the category rule pools into the category of the number `alias`
// and that is not a stored key of its own (`own_texts`, the key texts of the stored keys).
inline bool pooled_text(py::handle form, const std::optional<py::object> &alias, const py::set &own_texts) {
    if (!pools_texts(alias) || !PyUnicode_Check(form.ptr()) || own_texts.contains(form)) return false;
    std::optional<py::object> stands_for = key_alias(form);
    if (!stands_for) return false;
    const int eq = PyObject_RichCompareBool(stands_for->ptr(), alias->ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return eq == 1;
}

// rows_matching row by row: the plain road.
inline Positions rows_matching_whole(py::handle series, py::handle text, const std::optional<py::object> &alias,
                                     const py::set &own_texts) {
    auto missing = ColumnCodes::bool_mask(series.attr("isna")());
    py::list values = object_values(series);
    if (static_cast<py::ssize_t>(values.size()) != missing.size())
        pyhelp::raise(PyExc_RuntimeError, "the column changed while it was read");
    const bool *skip = missing.data();
    Positions out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (skip[i]) continue;
        py::object form = json_scalar(values[i]);
        const auto equal = [&](py::handle wanted) {
            const int eq = PyObject_RichCompareBool(form.ptr(), wanted.ptr(), Py_EQ);
            if (eq < 0) throw py::error_already_set();
            return eq == 1;
        };
        if (equal(text) || (alias && equal(*alias)) || pooled_text(form, alias, own_texts))
            out.push_back(static_cast<std::int64_t>(i));
    }
    return out;
}

// The rows a stored key matches: those whose value's record form is the key's text; those whose
// value is no text and equals, as Python compares them, the flag or number the key text stands for
// (key_alias); and the texts that learning pools into that number's category ("1.0" and "true"
// beside 1, "-0.0" beside 0.0), unless a text is a stored key of its own (`own_texts`: the key
// texts of every stored key), as in a column of texts alone, where no text is pooled. So a key
// matches alike before and after its record passed through JSON text: 3 and "3" both match 3,
// 3.0, Decimal("3"), "3" and "3.0".
inline Positions rows_matching(py::handle series, std::unique_ptr<FormCodes> &codes, py::handle key,
                               const py::set &own_texts) {
    py::str text = key_text(key);
    std::optional<py::object> alias = key_alias(text);
    if (coding::plain_road_forced()) return rows_matching_whole(series, text, alias, own_texts);
    if (!codes) codes = std::make_unique<FormCodes>(series);
    std::vector<std::int64_t> found;
    const auto add = [&](std::int64_t code) {
        if (code >= 0 && std::find(found.begin(), found.end(), code) == found.end()) found.push_back(code);
    };
    add(codes->code_of_form(text));
    if (alias) {
        add(codes->code_of_form(*alias));
        if (pools_texts(alias))
            for (const auto code : codes->texts_standing_for(*alias))
                if (!own_texts.contains(codes->forms()[static_cast<std::size_t>(code)].form)) add(code);
    }
    return codes->rows_of(found);
}

// A key a record can hold: a text, number or flag (a record built in Python may hold others).
inline bool record_key(py::handle key) {
    PyObject *k = key.ptr();
    return PyUnicode_CheckExact(k) || PyBool_Check(k) || PyLong_CheckExact(k) || PyFloat_CheckExact(k);
}

// The key texts of the stored keys that a record can hold (record_key), read once per check.
inline py::set stored_key_texts(py::handle stored) {
    py::set out;
    for (py::handle key : stored)
        if (record_key(key)) out.add(key_text(key));
    return out;
}

// ---------------------------------------------------------------------------------------------
// The two-column kinds over (categorical source, numeric target)

// Constructor tail and record shared by both kinds: super().__init__(name, kind), then no columns.
inline void init_pair(const pyhelp::ClassRef &cls, py::object self, py::handle name, py::handle kind) {
    cls.super(self).attr("__init__")(name, kind);
    self.attr("source_column") = py::none();
    self.attr("target_column") = py::none();
}

inline py::dict pair_record(py::object self) {
    // Built from the two names, not from `columns`.
    return glue::constraint_record(self, pair_columns(self.attr("source_column"), self.attr("target_column")));
}

// super().from_json(json_obj) from class `cls`, then the two names from the restored content.
inline void restore_pair(const pyhelp::ClassRef &cls, py::object self, py::object json_obj) {
    cls.super(self).attr("from_json")(json_obj);
    py::object content = self.attr("content");
    self.attr("source_column") = pyhelp::get_or_none(content, "source_column");
    self.attr("target_column") = pyhelp::get_or_none(content, "target_column");
}

// Calls `per_category(category, target_values)` for each frequent category of the source column
// (pooled_categories where it pools) with the non-missing target values of its training rows, in
// row order.
template <typename PerCategory>
void learn_pairs(py::object self, py::object source_column, py::object target_column, py::object training_data,
                 PerCategory &&per_category) {
    py::list categories = glue::start_pair_learning(self, source_column, target_column, training_data);
    py::object source = source_column.attr("name");
    py::object target = target_column.attr("name");
    py::object source_values = values_column(training_data[source]);
    py::object target_values = training_data[target];
    if (auto pooled = pooled_categories(source_values, source_column.attr("value_counts"), py::len(training_data))) {
        for (const auto &category : *pooled) {
            py::object values = target_values.attr("iloc")[to_array(category.rows)].attr("dropna")();
            if (py::len(values) == 0) continue;
            per_category(category.key, values);
        }
        return;
    }
    if (categories.empty()) return;
    CategoryGroups groups(source_values);
    for (auto category : categories) {
        Positions rows = groups.rows_equal_to(category);
        py::object values = target_values.attr("iloc")[to_array(rows)].attr("dropna")();
        if (py::len(values) == 0) continue;
        per_category(category, values);
    }
}

// Walks the stored categories of a check (content `content_key`) over the payload rows looked at
// (`rows_looked_at`: None for every row, else their positions). For each key that matches such rows it calls `violating(key, positions, targets)` with
// the positions of the category's payload rows and the payload's target numbers; the positions it
// returns are marked. Returns whether any row was marked. The keys are re-typed to the payload's
// source column (retype_key); in an object or category column a key matches the values by record
// form (rows_matching), so that a set read back from its JSON text marks what the learned set
// marked. The target column is read whenever a key is stored, so that a value that is no number is
// refused whatever the other rows hold.
template <typename Violating>
bool check_pairs(py::object self, const char *content_key, py::object stored, py::object payload,
                 py::handle rows_looked_at, py::object result_df, Violating &&violating) {
    py::object source_name = self.attr("source_column");
    require_column_name(self, "source_column", source_name);
    py::object target_name = self.attr("target_column");
    require_column_name(self, "target_column", target_name);
    PendingMarks marks(self, payload, result_df);
    try {
        py::object source;  // the payload's source column, read at the first key
        char kind = 0;
        bool any_values = false;  // an object, category or text column: keys match by record form
        std::unique_ptr<CategoryGroups> groups;
        std::unique_ptr<FormCodes> forms;
        std::optional<py::set> own_texts;
        CheckedRows checked;
        std::optional<PayloadNumbers> targets;
        for (auto key : stored) {
            // A key that is no single value (a mapping or list of a hand-edited record) would be
            // compared element by element by pandas and looked up as unhashable by the codes.
            if (!is_scalar(key))
                refuse_record(self, std::string("the category key of '") + content_key +
                                        "' must be a text, number or flag", key);
            if (!kind) {
                // A content column may differ from "columns", which the payload was checked for.
                require_payload_column(self, payload, source_name, "source_column");
                source = compared_column(payload_column(self, payload, source_name));
                kind = dtype_kind(source);
                // A text column is matched as the object column of its texts (pandas 3 holds texts
                // as `str` where pandas 2 holds objects), so that a number key matches its key text.
                any_values = holds_any_values(source) || pandas_text_dtype(source.attr("dtype"));
                require_payload_column(self, payload, target_name, "target_column");
                py::object target = payload_column(self, payload, target_name);
                const auto n = static_cast<std::size_t>(py::len(source));
                if (static_cast<std::size_t>(py::len(target)) != n)
                    pyhelp::raise(PyExc_ValueError, "Source and target columns differ in length.");
                checked = checked_rows(rows_looked_at, n);
                targets.emplace(self, target, checked);
            }
            py::object tmp_key;
            try {
                if (!retype_key(key, kind, tmp_key)) continue;
            } catch (py::error_already_set &not_number) {
                if (!not_number.matches(PyExc_ValueError) || !PyUnicode_Check(key.ptr())) throw;
                refuse_text_category(self, source_name, source, key, not_number);
            }
            Positions rows;
            if (any_values && record_key(tmp_key)) {
                if (!own_texts) own_texts = stored_key_texts(stored);
                rows = rows_matching(source, forms, tmp_key, *own_texts);
            } else {
                if (!groups) groups = std::make_unique<CategoryGroups>(source);
                rows = groups->rows_equal_to(tmp_key);
            }
            // A column whose coding holds more rows than it tells has no target for the others.
            if (!rows.empty() && static_cast<std::size_t>(*std::max_element(rows.begin(), rows.end())) >= checked.n)
                pyhelp::raise(PyExc_ValueError, "Source and target columns differ in length.");
            rows = checked.only_kept(rows);
            if (rows.empty()) continue;
            marks.add(violating(py::reinterpret_borrow<py::object>(key), rows, *targets));
        }
        const bool found = marks.any();
        marks.flush();
        return found;
    } catch (...) {
        marks.flush_after_error();
        throw;
    }
}

}  // namespace glue
