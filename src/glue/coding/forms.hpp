// The record-form coder: a column of values of any type coded by each value's record form
// (json_scalar). Rows whose values have one record form share a code; what the category rule
// pools of those codes is glue/category_pooling.hpp's.
#pragma once

#include "pyhelp/pyhelp.hpp"

#include "glue/category_rule.hpp"
#include "glue/coding/columns.hpp"
#include "glue/coding/decision.hpp"
#include "glue/coding/keys.hpp"
#include "glue/coding/positions.hpp"
#include "native/value_counts.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace glue {

namespace py = pybind11;

// Whether a column's values may be of any type (object and category columns), so that keys match
// them by record form. Text dtypes hold texts only.
inline bool holds_any_values(py::handle series) {
    py::object dtype = series.attr("dtype");
    if (py::isinstance<py::dtype>(dtype)) return py::reinterpret_borrow<py::dtype>(dtype).kind() == 'O';
    return py::isinstance(dtype, py::module_::import("pandas").attr("CategoricalDtype"));
}

// One code of the record-form coder: a record form and the rows that hold it.
struct FormCode {
    py::object form;             // of its rows' values, the one of least key_rank
    std::int64_t rows = 0;       // how many rows hold it
    std::int64_t first_row = -1;
    std::int64_t listed = -1;    // its place in the column's value counts as they are listed before they
                                 // are ordered: its first row, or a category column's category position
};

// The record-form coder: the rows of an object or category column (values of any type), or of a
// text column read as the object column of its texts, coded by record form (json_scalar). Rows whose values have one record form share a code, equal numbers (1,
// 1.0 and True) one code; each row is coded by its own value, so equal values of two record forms
// (one instant in two time zones, 3 beside Decimal("3")) keep their own forms, and no value's own
// hash or == is called. A code's form does not depend on the order of the rows (see FormCode).
class FormCodes {
public:
    explicit FormCodes(py::handle series) : dtype_(series.attr("dtype")) {
        if (py::isinstance(dtype_, py::module_::import("pandas").attr("CategoricalDtype")))
            by_category(series, dtype_);
        else if (!by_plain_keys(series))
            by_row(series);
        count_rows();
    }

    const std::vector<FormCode> &forms() const { return forms_; }

    // Per row, the code of its form, or -1 for a missing value.
    const std::vector<std::int64_t> &codes() const { return codes_; }

    // The column's dtype.
    const py::object &dtype() const { return dtype_; }

    // The places of a category column's categories that no row holds (value counts of 0).
    const std::vector<std::int64_t> &unused_listed() const { return unused_listed_; }

    // The code of a form, or -1.
    std::int64_t code_of_form(py::handle form) const {
        PyObject *found = PyDict_GetItemWithError(index_.ptr(), form.ptr());
        if (!found) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return -1;
        }
        return PyLong_AsLongLong(found);
    }

    // The codes of the texts whose key_alias equals `number` (as a dict finds it: 1, 1.0 and True
    // alike): the texts that the category rule pools into that number's category ("1", "1.0" and
    // "true" into 1's).
    std::vector<std::int64_t> texts_standing_for(py::handle number) const {
        if (!aliases_made_) {
            for (std::size_t c = 0; c < forms_.size(); ++c) {
                const py::object &form = forms_[c].form;
                if (!PyUnicode_Check(form.ptr())) continue;
                std::optional<py::object> alias = key_alias(form);
                if (!alias) continue;
                py::object listed = aliases_.attr("setdefault")(*alias, py::list());
                py::reinterpret_borrow<py::list>(listed).append(py::int_(c));
            }
            aliases_made_ = true;
        }
        std::vector<std::int64_t> out;
        PyObject *found = PyDict_GetItemWithError(aliases_.ptr(), number.ptr());
        if (!found) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return out;
        }
        for (py::handle code : py::reinterpret_borrow<py::list>(found)) out.push_back(code.cast<std::int64_t>());
        return out;
    }

    // The rows holding any of `codes`, ascending.
    Positions rows_of(const std::vector<std::int64_t> &codes) const {
        if (!grouped_) {
            groups_.group(codes_, static_cast<std::int64_t>(forms_.size()), "a record form without its code");
            grouped_ = true;
        }
        return groups_.rows_of(codes);
    }

private:
    // Each row's record form looked up among those met: the plain road, and any column holding a
    // value that is not plain.
    void by_row(py::handle values) {
        auto missing = ColumnCodes::bool_mask(values.attr("isna")());
        py::list items = object_values(values);
        if (static_cast<py::ssize_t>(items.size()) != missing.size())
            pyhelp::raise(PyExc_RuntimeError, "the column changed while it was read");
        const bool *skip = missing.data();
        codes_.resize(items.size());
        for (std::size_t i = 0; i < items.size(); ++i) codes_[i] = skip[i] ? -1 : code_of(json_scalar(items[i]));
    }

    // The categories are distinct values: one form each, coded in the order of the categories (the
    // order of the column's value counts before they are ordered). A category no row holds (a dtype
    // keeps them after any row selection) is no category: it gets no form, so that every code has
    // rows, and only its place is kept.
    void by_category(py::handle values, py::handle dtype) {
        py::list categories = pyhelp::to_list(dtype.attr("categories").attr("astype")(py::str("object")));
        const std::size_t n = categories.size();
        codes_ = checked_codes(values.attr("cat").attr("codes"), static_cast<std::int64_t>(n));
        std::vector<std::int64_t> rows(n, 0);
        for (const auto c : codes_)
            if (c >= 0) ++rows[static_cast<std::size_t>(c)];
        std::vector<std::int64_t> of_category(n, -1);
        for (std::size_t c = 0; c < n; ++c) {
            const auto place = static_cast<std::int64_t>(c);
            if (rows[c] == 0) {
                unused_listed_.push_back(place);
                continue;
            }
            of_category[c] = code_of(json_scalar(categories[c]));
            std::int64_t &listed = forms_[static_cast<std::size_t>(of_category[c])].listed;
            if (listed < 0) listed = place;
        }
        for (auto &c : codes_)
            if (c >= 0) c = of_category[static_cast<std::size_t>(c)];
    }

    // Through the keys of plain values (coding/keys.hpp), when every value is one: a code per class
    // of equal values, its form that of the value of least key_rank among its rows (so that the
    // form does not depend on their order), read once per code. False when a value is not plain.
    bool by_plain_keys(py::handle values) {
        if (coding::plain_road_forced()) return false;
        py::array held;
        if (!python_eq_rows(values, held) || held.dtype().kind() != 'O') return false;
        const auto n = static_cast<std::size_t>(held.shape(0));
        std::vector<ValueKey> keys(n);
        if (!coding::array_keys(held, nullptr, 0, n, keys.data())) return false;
        std::vector<std::int32_t> key_codes;
        std::vector<std::size_t> first_rows;
        native::factorize_keys(keys, key_codes, first_rows);  // with the GIL: see pandas_eq_keys
        std::vector<std::size_t> best_row(first_rows);
        std::vector<int> best_rank(first_rows.size(), 4);
        for (std::size_t i = 0; i < n; ++i) {
            const std::int32_t c = key_codes[i];
            if (c < 0) continue;
            // A plain value is its own record form.
            const int rank = key_rank(*static_cast<PyObject *const *>(held.data(static_cast<py::ssize_t>(i))));
            if (rank < best_rank[static_cast<std::size_t>(c)]) {
                best_rank[static_cast<std::size_t>(c)] = rank;
                best_row[static_cast<std::size_t>(c)] = i;
            }
        }
        // Distinct classes of plain values have distinct forms: code c is the form of class c.
        for (std::size_t c = 0; c < first_rows.size(); ++c)
            if (code_of(json_scalar(coding::row_object(held, best_row[c]))) != static_cast<std::int64_t>(c))
                pyhelp::raise(PyExc_RuntimeError, "two classes of values with one record form");
        codes_.assign(key_codes.begin(), key_codes.end());
        return true;
    }

    std::int64_t code_of(py::object form) {
        PyObject *found = PyDict_GetItemWithError(index_.ptr(), form.ptr());
        if (found) {
            const std::int64_t code = PyLong_AsLongLong(found);
            py::object &held = forms_[static_cast<std::size_t>(code)].form;
            if (key_rank(form.ptr()) < key_rank(held.ptr())) held = std::move(form);
            return code;
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        const auto code = static_cast<std::int64_t>(forms_.size());
        index_[form] = py::int_(code);
        forms_.push_back({std::move(form)});
        return code;
    }

    // Each code's rows, first row and (unless a category position placed it) place.
    void count_rows() {
        for (std::size_t r = 0; r < codes_.size(); ++r) {
            const std::int64_t c = codes_[r];
            if (c < 0) continue;
            FormCode &code = forms_[static_cast<std::size_t>(c)];
            if (code.rows++ == 0) code.first_row = static_cast<std::int64_t>(r);
        }
        for (FormCode &code : forms_)
            if (code.listed < 0) code.listed = code.first_row;
    }

    py::object dtype_;
    py::dict index_;  // form -> code
    std::vector<FormCode> forms_;
    std::vector<std::int64_t> codes_;
    std::vector<std::int64_t> unused_listed_;
    mutable bool grouped_ = false;
    mutable bool aliases_made_ = false;
    mutable py::dict aliases_;  // a number -> the codes of the texts standing for it
    mutable PositionsByCode groups_;
};

}  // namespace glue
