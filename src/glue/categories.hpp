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
    auto whole_from_float = [&](py::handle as_float) {
        const double d = as_float.cast<double>();
        if (!std::isfinite(d) || std::floor(d) != d) return false;
        out = pyhelp::as_int(as_float);
        return true;
    };
    switch (kind) {
    case 'i':
    case 'u': {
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
        out = pyhelp::as_float(key);
        return true;
    case 'b':
        if (PyUnicode_Check(key.ptr())) {
            const auto is = [&](const char *text) { return PyUnicode_CompareWithASCIIString(key.ptr(), text) == 0; };
            if (is("true") || is("True")) {
                out = py::bool_(true);
                return true;
            }
            if (is("false") || is("False")) {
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

private:
    ColumnCodes column_;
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

// The JSON kind of a value as a record would store it: flags, whole numbers and decimals
// (numpy's included); anything else, texts among them, is Other.
enum class JsonKind { Flag, Whole, Decimal, Other };

inline JsonKind json_kind(py::handle value) {
    PyObject *v = value.ptr();
    if (PyBool_Check(v)) return JsonKind::Flag;
    if (PyLong_Check(v)) return JsonKind::Whole;
    if (PyFloat_Check(v)) return JsonKind::Decimal;  // numpy.float64 too
    py::module_ np = py::module_::import("numpy");
    if (py::isinstance(value, np.attr("bool_"))) return JsonKind::Flag;
    if (py::isinstance(value, np.attr("integer"))) return JsonKind::Whole;
    if (py::isinstance(value, np.attr("floating"))) return JsonKind::Decimal;
    return JsonKind::Other;
}

// A stored text key also stands for the non-text values whose JSON text form it is ("true" for
// True, "3" for 3, "2.5" for 2.5): a record read back from JSON text holds every key as text,
// while a column of objects (a payload built from JSON requests with a null in a flag) or a
// category column holds the values themselves. The value is read from the key once; only a
// flag, whole number or decimal that writes back as exactly the key counts.
inline bool json_alias(py::handle key, py::object &alias) {
    if (!PyUnicode_Check(key.ptr())) return false;
    py::module_ json = py::module_::import("json");
    try {
        alias = json.attr("loads")(key);
    } catch (py::error_already_set &not_json) {
        if (!not_json.matches(PyExc_ValueError)) throw;
        return false;
    }
    if (json_kind(alias) == JsonKind::Other) return false;
    return json.attr("dumps")(alias).equal(key);
}

// A column's values as a one-dimensional array of objects, read in place by row.
inline py::array object_array(py::handle series) {
    py::object raw = series.attr("to_numpy")(py::arg("dtype") = py::str("object"));
    if (!py::isinstance<py::array>(raw)) pyhelp::raise(PyExc_RuntimeError, "to_numpy gave no array");
    auto held = py::reinterpret_borrow<py::array>(raw);
    if (held.ndim() != 1 || held.dtype().kind() != 'O')
        pyhelp::raise(PyExc_RuntimeError, "to_numpy gave no flat array of objects");
    return held;
}

// Whether the JSON aliases of text keys apply to a column: object and category columns, whose
// values may be of any type. Text dtypes hold texts only.
inline bool holds_any_values(py::handle series) {
    py::object dtype = series.attr("dtype");
    if (py::isinstance<py::dtype>(dtype)) return py::reinterpret_borrow<py::dtype>(dtype).kind() == 'O';
    return py::isinstance(dtype, py::module_::import("pandas").attr("CategoricalDtype"));
}

// Walks the stored categories of a check (content `content_key`). For each key that matches
// payload rows it calls `violating(key, positions, targets)` with the positions of the
// category's payload rows and the payload's target values (as `Series.apply` gives them); the
// positions it returns are marked. Returns whether any row was marked. A key of an object or
// category column that is a text also matches the rows of its JSON alias (see json_alias).
template <typename Violating>
bool check_pairs(py::object self, const char *content_key, py::object stored, py::object payload,
                 py::object result_df, Violating &&violating) {
    py::object source_name = self.attr("source_column");
    require_column_name(self, "source_column", source_name);
    require_column_name(self, "target_column", self.attr("target_column"));
    PendingMarks marks(self, payload, result_df);
    bool found = false;
    try {
        char kind = 0;
        bool aliases = false;
        std::unique_ptr<CategoryGroups> groups;
        std::optional<py::array> source_values;  // the source column as objects, read once an alias has rows
        std::unordered_map<PyTypeObject *, JsonKind> kind_of_type;  // one look per type of value
        py::list targets;
        bool targets_read = false;
        for (auto key : stored) {
            // A key that is no single value (a mapping or list of a hand-edited record) would be
            // compared element by element by pandas and looked up as unhashable by the codes.
            if (!is_scalar(key))
                refuse_record(self, std::string("the category key of '") + content_key +
                                        "' must be a text, number or flag", key);
            if (!kind) {
                py::object source = payload[source_name];
                kind = dtype_kind(source);
                aliases = holds_any_values(source);
            }
            py::object tmp_key;
            if (!retype_key(key, kind, tmp_key)) continue;
            if (!groups) groups = std::make_unique<CategoryGroups>(payload[source_name]);
            Positions rows = groups->rows_equal_to(tmp_key);
            py::object alias;
            if (aliases && json_alias(tmp_key, alias)) {
                Positions alias_rows = groups->rows_equal_to(alias);
                if (!alias_rows.empty()) {
                    if (!source_values) source_values = object_array(payload[source_name]);
                    // Equal values of another JSON kind (1 and True, 3 and 3.0) write other texts.
                    const JsonKind want = json_kind(alias);
                    for (auto row : alias_rows) {
                        if (row >= source_values->shape(0))
                            pyhelp::raise(PyExc_RuntimeError, "the column changed while it was read");
                        py::object value = coding::row_object(*source_values, static_cast<std::size_t>(row));
                        auto at = kind_of_type.find(Py_TYPE(value.ptr()));
                        if (at == kind_of_type.end()) at = kind_of_type.emplace(Py_TYPE(value.ptr()), json_kind(value)).first;
                        if (at->second == want) rows.push_back(row);
                    }
                    std::sort(rows.begin(), rows.end());
                }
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
