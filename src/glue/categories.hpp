// Shared by the categorical-numeric kinds: category key re-typing, grouping of rows by
// category, per-row calls of the outside outlier tests and batched result marking.
#pragma once

#include "pyhelp/pyhelp.hpp"

#include "glue/marking.hpp"
#include "glue/records.hpp"
#include "native/group_by_code.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace glue {

namespace py = pybind11;
using Positions = std::vector<std::int64_t>;

// The values of a column as the Python objects `Series.apply` hands to its function.
inline py::list object_values(py::handle series) {
    return series.attr("astype")(py::str("object")).attr("to_numpy")().attr("tolist")();
}

inline py::array_t<std::int64_t> to_array(const Positions &positions) {
    return py::array_t<std::int64_t>(static_cast<py::ssize_t>(positions.size()), positions.data());
}

// Truth value of a call's result (a new reference, or null when the call failed).
inline bool truth_of(PyObject *result) { return pyhelp::truthy(pyhelp::steal(result)); }

// Re-types a stored category key so that it compares equal to the values of a payload column of
// dtype kind `kind`. Returns false when the key can match no value of such a column (a key that
// is not a whole number, for a whole-number column).
//   whole numbers: whole numbers as they are, decimals and numeral texts when they denote a whole
//                  number (3.0, "3", "3.0"); other numerals match nothing; a text that is no
//                  numeral raises int()'s ValueError
//   other numbers: float(key)
//   flags:         the texts "true"/"True"/"false"/"False" become flags
//   anything else: the key as it is
inline bool retype_key(py::handle key, char kind, py::object &out) {
    auto int_of = pyhelp::builtin("int");
    auto float_of = pyhelp::builtin("float");
    auto whole_from_float = [&](py::handle as_float) {
        const double d = as_float.cast<double>();
        if (!std::isfinite(d) || std::floor(d) != d) return false;
        out = int_of(as_float);
        return true;
    };
    switch (kind) {
    case 'i':
    case 'u': {
        if (PyUnicode_Check(key.ptr())) {
            try {
                out = int_of(key);
                return true;
            } catch (py::error_already_set &not_whole_form) {
                if (!not_whole_form.matches(PyExc_ValueError)) throw;
                py::object as_float;
                try {
                    as_float = float_of(key);
                } catch (py::error_already_set &not_numeral) {
                    if (!not_numeral.matches(PyExc_ValueError)) throw;
                    throw not_whole_form;  // no numeral at all: int()'s own error
                }
                return whole_from_float(as_float);
            }
        }
        if (PyLong_Check(key.ptr())) {
            out = int_of(key);
            return true;
        }
        if (PyFloat_Check(key.ptr()) ||
            py::isinstance(key, py::module_::import("numpy").attr("floating")))
            return whole_from_float(float_of(key));
        out = int_of(key);
        return true;
    }
    case 'f':
    case 'c':
        out = float_of(key);
        return true;
    case 'b':
        if (PyUnicode_Check(key.ptr())) {
            const std::string text = key.cast<std::string>();
            if (text == "true" || text == "True") {
                out = py::bool_(true);
                return true;
            }
            if (text == "false" || text == "False") {
                out = py::bool_(false);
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

// The dtype kind letter of a column ('i', 'u', 'f', 'c', 'b', 'O', ...); pandas extension dtypes
// carry the same letter as their numpy counterparts.
inline char dtype_kind(py::handle series) {
    return series.attr("dtype").attr("kind").cast<std::string>().at(0);
}

// Whether pandas `==` between the column and a Python scalar is Python's equality of the values
// (hash and ==), so that rows can be looked up by value. Not so for narrow floats (numpy casts a
// Python float down to their width before comparing), dates (pandas parses a text operand) and
// extension dtypes.
inline bool compares_as_python(py::handle series) {
    py::object dtype_obj = series.attr("dtype");
    if (!py::isinstance<py::dtype>(dtype_obj)) return false;
    py::dtype dtype = py::reinterpret_borrow<py::dtype>(dtype_obj);
    const char kind = dtype.kind();
    if (kind == 'f') return dtype.itemsize() == 8;
    if (kind == 'c') return dtype.itemsize() == 16;
    return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'O';
}

// The rows of a column grouped by value, once: the column is factorized and its row positions
// are grouped by code. `rows_equal_to(v)` gives, in ascending order, the positions of the rows
// whose value equals v (missing values equal nothing). A column that does not compare as Python
// values, or holds unhashable ones, is compared with pandas `==` for each value instead.
class CategoryGroups {
public:
    explicit CategoryGroups(py::handle series) {
        if (!compares_as_python(series)) {
            series_ = py::reinterpret_borrow<py::object>(series);
            return;
        }
        py::tuple factorized;
        try {
            factorized = series.attr("factorize")();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_TypeError)) throw;
            series_ = py::reinterpret_borrow<py::object>(series);  // unhashable values
            return;
        }
        auto codes = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(factorized[0]);
        if (!codes) throw py::error_already_set();
        py::list uniques = pyhelp::builtin("list")(factorized[1]);
        const auto n_groups = static_cast<std::int64_t>(uniques.size());
        // Values that are equal as keys (1, 1.0 and True) share one entry listing all their codes.
        for (std::int64_t code = 0; code < n_groups; ++code) {
            py::object codes_of = lookup_.attr("setdefault")(uniques[static_cast<std::size_t>(code)], py::list());
            codes_of.attr("append")(code);
        }
        const auto n = static_cast<std::size_t>(codes.size());
        offsets_.resize(static_cast<std::size_t>(n_groups) + 1);
        positions_.resize(n);
        const std::int64_t *code_data = codes.data();
        bool ok;
        {
            // `codes` is an array this function owns a reference to, and the outputs are our own
            // vectors: nothing the loop touches is reachable from Python while the GIL is released.
            py::gil_scoped_release release;
            ok = native::group_positions_by_code_int64(code_data, n, n_groups, offsets_.data(),
                                                        positions_.data());
        }
        if (!ok) pyhelp::raise(PyExc_RuntimeError, "factorize gave a code outside its uniques");
    }

    Positions rows_equal_to(py::handle value) const {
        Positions out;
        if (series_) {
            py::object equal = pyhelp::steal(PyObject_RichCompare(series_.ptr(), value.ptr(), Py_EQ));
            py::object mask = equal.attr("to_numpy")(
                py::arg("dtype") = py::str("bool"), py::arg("na_value") = py::bool_(false));
            auto flags = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(mask);
            if (!flags) throw py::error_already_set();
            const bool *flag = flags.data();
            for (py::ssize_t i = 0; i < flags.size(); ++i)
                if (flag[i]) out.push_back(i);
            return out;
        }
        PyObject *codes_of = PyDict_GetItemWithError(lookup_.ptr(), value.ptr());
        if (!codes_of) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return out;
        }
        for (auto code_obj : py::reinterpret_borrow<py::list>(codes_of)) {
            const auto code = static_cast<std::size_t>(code_obj.cast<std::int64_t>());
            out.insert(out.end(), positions_.begin() + offsets_[code], positions_.begin() + offsets_[code + 1]);
        }
        if (PyList_GET_SIZE(codes_of) > 1) std::sort(out.begin(), out.end());
        return out;
    }

private:
    py::object series_;  // set when rows are compared with pandas `==`
    py::dict lookup_;
    std::vector<std::int64_t> offsets_;
    std::vector<std::int64_t> positions_;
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

// Constructor tail and record shared by both kinds.
inline void init_pair(const pyhelp::ClassRef &cls, py::object self, const char *name_member) {
    cls.super(self).attr("__init__")(pyhelp::dep("ConstraintName").attr(name_member),
                                             pyhelp::dep("ConstraintKind").attr("TWO_COLUMN"));
    self.attr("source_column") = py::none();
    self.attr("target_column") = py::none();
}

inline py::dict pair_record(py::object self) {
    py::list columns;  // built from the two names, not from `columns`
    columns.append(self.attr("source_column"));
    columns.append(self.attr("target_column"));
    return glue::constraint_record(self, columns);
}

// super().from_json(json_obj) from class `cls`, then the two names from the restored content.
inline void restore_pair(const pyhelp::ClassRef &cls, py::object self, py::object json_obj) {
    cls.super(self).attr("from_json")(json_obj);
    py::object content = self.attr("content");
    self.attr("source_column") = content.attr("get")(py::str("source_column"));
    self.attr("target_column") = content.attr("get")(py::str("target_column"));
}

// Calls `per_category(category, target_values)` for each frequent category of the source column
// (count at least 2 % of all training rows, in value_counts order) with the non-missing target
// values of its training rows, in row order. Sets the names first, as learning does.
template <typename PerCategory>
void learn_pairs(py::object self, py::object source_column, py::object target_column, py::object training_data,
                 PerCategory &&per_category) {
    py::object source = source_column.attr("name");
    self.attr("source_column") = source;
    py::object target = target_column.attr("name");
    self.attr("target_column") = target;
    py::list columns;
    columns.append(source);
    columns.append(target);
    self.attr("columns") = columns;
    py::object content = self.attr("content");
    content[py::str("source_column")] = source;
    content[py::str("target_column")] = target;

    py::float_ threshold(static_cast<double>(py::len(training_data)) * 0.02);
    py::object counts = source_column.attr("value_counts");
    py::object at_least = pyhelp::steal(PyObject_RichCompare(counts.ptr(), threshold.ptr(), Py_GE));
    py::object frequent = counts[at_least];
    py::list categories = pyhelp::builtin("list")(frequent.attr("index"));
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

// Walks the stored categories of a check. For each key that matches payload rows it calls
// `violating(key, positions, targets)` with the positions of the category's payload rows
// and the payload's target values (as `Series.apply` gives them); the positions it returns are
// marked. Returns whether any row was marked.
template <typename Violating>
bool check_pairs(py::object self, py::object stored, py::object payload, py::object result_df,
                 Violating &&violating) {
    PendingMarks marks(self, payload, result_df);
    bool found = false;
    try {
        char kind = 0;
        std::unique_ptr<CategoryGroups> groups;
        py::list targets;
        bool targets_read = false;
        for (auto key : stored) {
            if (!kind) kind = dtype_kind(payload[self.attr("source_column")]);
            py::object tmp_key;
            if (!retype_key(key, kind, tmp_key)) continue;
            if (!groups) groups = std::make_unique<CategoryGroups>(payload[self.attr("source_column")]);
            Positions rows = groups->rows_equal_to(tmp_key);
            if (rows.empty()) continue;
            // The target column is read once a category has rows, not before.
            if (!targets_read) {
                targets = object_values(payload[self.attr("target_column")]);
                targets_read = true;
            }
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
