// Shared by the categorical-numeric kinds: category key re-typing, grouping of rows by
// category, per-row calls of the outside outlier tests and batched result marking.
#pragma once

#include "pyhelp/pyhelp.hpp"

#include "glue/catnum_learning.hpp"
#include "glue/coding.hpp"
#include "glue/marking.hpp"
#include "glue/records.hpp"
#include "native/group_by_code.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace glue {

namespace py = pybind11;

// Truth value of a call's result (a new reference, or null when the call failed).
inline bool truth_of(PyObject *result) { return pyhelp::truthy(pyhelp::steal(result)); }

// "true"/"True" and "false"/"False", the texts a flag key takes in a record read back from JSON text.
inline std::optional<bool> flag_text(py::handle key) {
    if (!PyUnicode_Check(key.ptr())) return std::nullopt;
    const auto is = [&](const char *text) { return PyUnicode_CompareWithASCIIString(key.ptr(), text) == 0; };
    if (is("true") || is("True")) return true;
    if (is("false") || is("False")) return false;
    return std::nullopt;
}

// The number a text in number form denotes (int() first, then float()); nothing for another text.
inline std::optional<py::object> number_text(py::handle key) {
    for (const auto convert : {&pyhelp::as_int, &pyhelp::as_float}) {
        try {
            return convert(key);
        } catch (py::error_already_set &not_number) {
            if (!not_number.matches(PyExc_ValueError)) throw;
        }
    }
    return std::nullopt;
}

// Re-types a stored category key so that it compares equal to the values of a payload column of
// dtype kind `kind`. Returns false when the key can match no value of such a column. A record read
// back from JSON text holds every key as text, so the texts of flags and numbers read as what they
// stand for:
//   whole numbers: whole numbers as they are, decimals and numeral texts when they denote a whole
//                  number (3.0, "3", "3.0"), flag texts as 1 and 0; other numerals match nothing; a
//                  text that is no numeral raises int()'s ValueError
//   other numbers: float(key), flag texts as 1.0 and 0.0
//   flags:         flag texts and number texts as the flags they equal ("1.0" is True, "0" is
//                  False; any other number matches nothing)
//   anything else: the key as it is
inline bool retype_key(py::handle key, char kind, py::object &out) {
    auto whole_from_float = [&](py::handle as_float) {
        const double d = as_float.cast<double>();
        if (!std::isfinite(d) || std::floor(d) != d) return false;
        out = pyhelp::as_int(as_float);
        return true;
    };
    const std::optional<bool> flag = flag_text(key);
    switch (kind) {
    case 'i':
    case 'u': {
        if (flag) {
            out = py::int_(*flag ? 1 : 0);
            return true;
        }
        if (PyUnicode_Check(key.ptr())) {
            try {
                out = pyhelp::as_int(key);
                return true;
            } catch (py::error_already_set &not_whole_form) {
                if (!not_whole_form.matches(PyExc_ValueError)) throw;
                py::object as_float;
                try {
                    as_float = pyhelp::as_float(key);
                } catch (py::error_already_set &not_numeral) {
                    if (!not_numeral.matches(PyExc_ValueError)) throw;
                    throw not_whole_form;  // no numeral at all: int()'s own error
                }
                return whole_from_float(as_float);
            }
        }
        if (PyLong_Check(key.ptr())) {
            out = pyhelp::as_int(key);
            return true;
        }
        if (PyFloat_Check(key.ptr()) ||
            py::isinstance(key, py::module_::import("numpy").attr("floating")))
            return whole_from_float(pyhelp::as_float(key));
        out = pyhelp::as_int(key);
        return true;
    }
    case 'f':
    case 'c':
        out = flag ? py::float_(*flag ? 1.0 : 0.0) : pyhelp::as_float(key);
        return true;
    case 'b':
        if (flag) {
            out = py::bool_(*flag);
            return true;
        }
        if (PyUnicode_Check(key.ptr())) {
            std::optional<py::object> number = number_text(key);
            if (number) {
                // pandas compares a number with flags as 1 and 0: any other number equals none.
                const bool one = number->equal(py::int_(1)), zero = number->equal(py::int_(0));
                if (!one && !zero) return false;
                out = py::bool_(one);
                return true;
            }
        }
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
        const auto &codes = column_.codes();
        const std::int64_t n_groups = column_.n_uniques();
        offsets_.resize(static_cast<std::size_t>(n_groups) + 1);
        positions_.resize(codes.size());
        bool ok;
        {
            // The codes are the checked copy ColumnCodes owns and the outputs are our own vectors:
            // nothing the loop touches is reachable from Python while the GIL is released.
            py::gil_scoped_release release;
            ok = native::group_positions_by_code_int64(codes.data(), codes.size(), n_groups, offsets_.data(),
                                                        positions_.data());
        }
        if (!ok) pyhelp::raise(PyExc_RuntimeError, "factorize gave a code outside its uniques");
    }

    Positions rows_equal_to(py::handle value) const {
        if (!column_.answers(value)) return column_.rows_compared_whole(value);
        Positions out;
        const auto codes = column_.codes_equal_to(value);
        for (const auto code : codes) {
            const auto c = static_cast<std::size_t>(code);
            out.insert(out.end(), positions_.begin() + offsets_[c], positions_.begin() + offsets_[c + 1]);
        }
        if (codes.size() > 1) std::sort(out.begin(), out.end());
        return out;
    }

    // For object and category columns, whose values may be of any type: the positions of the rows
    // whose value, in its record form (json_scalar: a text, number, flag or None), equals `key` or
    // `alias` as Python compares them. `key` is a text, number or flag; `alias` (or null) the number
    // or flag a text key's JSON text denotes. So a key matches what it matched before its record
    // passed through JSON text: 3 and "3" both match 3, 3.0 and Decimal("3").
    Positions rows_matching(py::handle key, py::handle alias) const {
        if (!column_.usable()) return rows_matching_whole(key, alias);
        const py::dict &index = record_form_index();
        std::vector<std::int64_t> codes;
        for (py::handle wanted : {key, alias}) {
            if (!wanted) continue;
            PyObject *found = PyDict_GetItemWithError(index.ptr(), wanted.ptr());
            if (!found) {
                if (PyErr_Occurred()) throw py::error_already_set();
                continue;
            }
            for (auto code : py::reinterpret_borrow<py::list>(found)) codes.push_back(code.cast<std::int64_t>());
        }
        Positions out;
        for (const auto code : codes) {
            const auto c = static_cast<std::size_t>(code);
            out.insert(out.end(), positions_.begin() + offsets_[c], positions_.begin() + offsets_[c + 1]);
        }
        if (codes.size() > 1) std::sort(out.begin(), out.end());
        return out;
    }

private:
    // The distinct values by record form, once: a column of plain values is its own index.
    const py::dict &record_form_index() const {
        if (column_.plain_keys()) return column_.lookup();
        if (!index_) {
            py::dict index;
            column_.for_each_distinct([&](py::handle value, const std::vector<std::int64_t> &codes) {
                py::list listed = index.attr("setdefault")(json_scalar(value), py::list());
                for (const auto code : codes) listed.append(code);
            });
            index_ = std::move(index);
        }
        return *index_;
    }

    // rows_matching row by row: the plain road.
    Positions rows_matching_whole(py::handle key, py::handle alias) const {
        py::object series = column_.series();
        auto missing = ColumnCodes::bool_mask(series.attr("isna")());
        py::list values = series.attr("astype")(py::str("object")).attr("tolist")();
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
            if (equal(key) || (alias && equal(alias))) out.push_back(static_cast<std::int64_t>(i));
        }
        return out;
    }

    ColumnCodes column_;
    std::vector<std::int64_t> offsets_;
    std::vector<std::int64_t> positions_;
    mutable std::optional<py::dict> index_;
};

// Marks violating payload rows in `result_df`. The first call marks at once (it decides the dtype
// of a new marking column, as a first marking would); later rows are gathered and marked in one
// pass by `flush`, which leaves `result_df` as marking each group in turn would.
class PendingMarks {
public:
    PendingMarks(py::handle self, py::handle payload, py::handle result_df)
        : self_(self), payload_(payload), result_df_(result_df) {}

    void add(const Positions &positions) {
        if (positions.empty()) return;
        if (!first_done_) {
            mark(positions);
            first_done_ = true;
            return;
        }
        pending_.insert(pending_.end(), positions.begin(), positions.end());
    }

    void flush() {
        if (pending_.empty()) return;
        Positions rows;
        rows.swap(pending_);
        std::sort(rows.begin(), rows.end());
        mark(rows);
    }

    // On a failure the marks of the groups handled before it stay, then the error goes on.
    void flush_after_error() noexcept {
        try {
            flush();
        } catch (...) {
        }
    }

private:
    void mark(const Positions &positions) {
        py::object rows = payload_.attr("iloc")[to_array(positions)];
        mark_violations(self_, rows, result_df_);
    }

    py::handle self_, payload_, result_df_;
    bool first_done_ = false;
    Positions pending_;
};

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
// with the non-missing target values of its training rows, in row order.
template <typename PerCategory>
void learn_pairs(py::object self, py::object source_column, py::object target_column, py::object training_data,
                 PerCategory &&per_category) {
    py::list categories = glue::start_pair_learning(self, source_column, target_column, training_data);
    py::object source = source_column.attr("name");
    py::object target = target_column.attr("name");
    if (categories.empty()) return;
    CategoryGroups groups(training_data[source]);
    py::object target_values = training_data[target];
    for (auto category : categories) {
        Positions rows = groups.rows_equal_to(category);
        py::object values = target_values.attr("iloc")[to_array(rows)].attr("dropna")();
        if (py::len(values) == 0) continue;
        per_category(category, values);
    }
}

// The flag or number a text key stands for when it is that value's JSON text ("true", "3", "2.5"):
// a record read back from JSON text holds every key as text, while a column of objects (a payload
// built from JSON requests with a null in a flag) or a category column holds the values
// themselves. Read from the key once; only a value that writes back as exactly the key counts.
inline bool json_alias(py::handle key, py::object &alias) {
    if (!PyUnicode_Check(key.ptr())) return false;
    py::module_ json = py::module_::import("json");
    try {
        alias = json.attr("loads")(key);
    } catch (py::error_already_set &not_json) {
        if (!not_json.matches(PyExc_ValueError)) throw;
        return false;
    }
    PyObject *a = alias.ptr();
    if (!PyBool_Check(a) && !PyLong_CheckExact(a) && !PyFloat_CheckExact(a)) return false;
    return json.attr("dumps")(alias).equal(key);
}

// A key a record can hold: a text, number or flag (a record built in Python may hold others).
inline bool record_key(py::handle key) {
    PyObject *k = key.ptr();
    return PyUnicode_CheckExact(k) || PyBool_Check(k) || PyLong_CheckExact(k) || PyFloat_CheckExact(k);
}

// Whether a column's values may be of any type (object and category columns), so that keys match
// them by record form (CategoryGroups::rows_matching). Text dtypes hold texts only.
inline bool holds_any_values(py::handle series) {
    py::object dtype = series.attr("dtype");
    if (py::isinstance<py::dtype>(dtype)) return py::reinterpret_borrow<py::dtype>(dtype).kind() == 'O';
    return py::isinstance(dtype, py::module_::import("pandas").attr("CategoricalDtype"));
}

// Walks the stored categories of a check (content `content_key`). For each key that matches
// payload rows it calls `violating(key, positions, targets)` with the positions of the
// category's payload rows and the payload's target values (as `Series.apply` gives them); the
// positions it returns are marked. Returns whether any row was marked. The keys are re-typed to
// the payload's source column (retype_key); in an object or category column a key matches the
// values whose record form equals it or its JSON alias (see rows_matching), so that a set read
// back from its JSON text marks what the learned set marked.
template <typename Violating>
bool check_pairs(py::object self, const char *content_key, py::object stored, py::object payload,
                 py::object result_df, Violating &&violating) {
    py::object source_name = self.attr("source_column");
    require_column_name(self, "source_column", source_name);
    require_column_name(self, "target_column", self.attr("target_column"));
    PendingMarks marks(self, payload, result_df);
    bool found = false;
    try {
        py::object source;  // the payload's source column, read at the first key
        char kind = 0;
        bool any_values = false;  // an object or category column
        std::unique_ptr<CategoryGroups> groups;
        py::list targets;
        bool targets_read = false;
        for (auto key : stored) {
            // A key that is no single value (a mapping or list of a hand-edited record) would be
            // compared element by element by pandas and looked up as unhashable by the codes.
            if (!is_scalar(key))
                refuse_record(self, std::string("the category key of '") + content_key +
                                        "' must be a text, number or flag", key);
            if (!kind) {
                source = payload[source_name];
                kind = dtype_kind(source);
                any_values = holds_any_values(source);
            }
            py::object tmp_key;
            try {
                if (!retype_key(key, kind, tmp_key)) continue;
            } catch (py::error_already_set &not_number) {
                if (!not_number.matches(PyExc_ValueError) || !PyUnicode_Check(key.ptr())) throw;
                refuse_text_category(self, source_name, source, key, not_number);
            }
            if (!groups) groups = std::make_unique<CategoryGroups>(source);
            Positions rows;
            if (any_values && record_key(tmp_key)) {
                py::object alias;
                const bool aliased = json_alias(tmp_key, alias);
                rows = groups->rows_matching(tmp_key, aliased ? alias : py::handle());
            } else {
                rows = groups->rows_equal_to(tmp_key);
            }
            if (rows.empty()) continue;
            // The target column is read once a category has rows, not before.
            if (!targets_read) {
                targets = object_values(payload[self.attr("target_column")]);
                targets_read = true;
            }
            // Rows are positions in the source column; a target column that is shorter (a frame-like
            // payload, or rows dropped meanwhile) has no value for them.
            if (static_cast<std::size_t>(*std::max_element(rows.begin(), rows.end())) >= targets.size())
                pyhelp::raise(PyExc_ValueError, "Source and target columns differ in length.");
            Positions bad = violating(py::reinterpret_borrow<py::object>(key), rows, targets);
            if (bad.empty()) continue;
            marks.add(bad);
            found = true;
        }
        marks.flush();
    } catch (...) {
        marks.flush_after_error();
        throw;
    }
    return found;
}

}  // namespace glue
