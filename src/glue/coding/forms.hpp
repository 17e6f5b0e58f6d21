// The record-form coder and the category rule's categories: a column of values of any type coded
// by each value's record form (json_scalar), and those codes pooled into the categories that the
// rule makes of them. One column is coded once, and everything the learning asks of its categories
// (their keys, counts and rows, in the order of the column's value counts or of their keys) is
// read from that one coding.
#pragma once

#include "pyhelp/pyhelp.hpp"

#include "glue/category_rule.hpp"
#include "glue/coding/columns.hpp"
#include "glue/coding/decision.hpp"
#include "glue/coding/keys.hpp"
#include "glue/tie_order.hpp"
#include "native/group_by_code.hpp"
#include "native/value_counts.hpp"

#include <algorithm>
#include <cmath>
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

// Row positions grouped by code, once: `rows_of(codes)` gives, in ascending order, the positions
// of the rows holding any of `codes`.
class PositionsByCode {
public:
    PositionsByCode() = default;

    // `codes` is the caller's own vector and the outputs are ours: nothing the loop touches is
    // reachable from Python while the GIL is released.
    void group(const std::vector<std::int64_t> &codes, std::int64_t n_codes, const char *fault) {
        offsets_.resize(static_cast<std::size_t>(n_codes) + 1);
        positions_.resize(codes.size());
        bool ok;
        {
            py::gil_scoped_release release;
            ok = native::group_positions_by_code_int64(codes.data(), codes.size(), n_codes, offsets_.data(),
                                                        positions_.data());
        }
        if (!ok) pyhelp::raise(PyExc_RuntimeError, fault);
    }

    Positions rows_of(const std::vector<std::int64_t> &codes) const {
        Positions out;
        for (const auto code : codes) {
            const auto c = static_cast<std::size_t>(code);
            out.insert(out.end(), positions_.begin() + offsets_[c], positions_.begin() + offsets_[c + 1]);
        }
        if (codes.size() > 1) std::sort(out.begin(), out.end());
        return out;
    }

private:
    std::vector<std::int64_t> offsets_;
    std::vector<std::int64_t> positions_;
};

// Which of equal record forms keys their category: the flag before the whole number before the
// decimal (then anything else).
inline int form_rank(py::handle form) {
    PyObject *f = form.ptr();
    return PyBool_Check(f) ? 0 : PyLong_Check(f) ? 1 : PyFloat_Check(f) ? 2 : 3;
}

// One code of the record-form coder: a record form and the rows that hold it.
struct FormCode {
    py::object form;             // of its rows' values, the flag before the whole number before the decimal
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
    // of equal values, its form that of the value of least form_rank among its rows (so that the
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
            PyObject *v = *static_cast<PyObject *const *>(held.data(static_cast<py::ssize_t>(i)));
            const int rank = PyBool_Check(v) ? 0 : PyLong_CheckExact(v) ? 1 : PyFloat_CheckExact(v) ? 2 : 3;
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
            if (form_rank(form) < form_rank(held)) held = std::move(form);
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

// Whether the category rule pools a column's values: an object or category column whose values
// (`counts`, value -> rows, as the learning's column object counts them) are not all texts. Its
// categories are then those of CategoryCodes; any other column's are its distinct values as they
// are. A category of the dtype that no row holds is no category.
inline bool pools_categories(py::handle series, py::handle counts) {
    if (!holds_any_values(series)) return false;
    bool texts = true;
    pyhelp::for_items(counts, [&](py::handle value, py::handle count) {
        if (!pyhelp::truthy(count)) return;  // an unused category of the dtype
        if (PyUnicode_Check(value.ptr())) return;
        if (!PyFloat_Check(value.ptr()) && !value.is_none()) texts = false;
        else if (PyFloat_Check(value.ptr()) && !std::isnan(PyFloat_AS_DOUBLE(value.ptr()))) texts = false;
    });
    return !texts;
}

// A category of a column in the category rule: its key, and its rows.
struct Category {
    py::object key;
    std::int64_t rows = 0;
    std::int64_t first_row = 0;
    std::int64_t listed = 0;  // the least place of its forms in the column's listed value counts
};

// A category of a source column as learning takes it: its key and its rows, ascending.
struct PooledCategory {
    py::object key;
    Positions rows;
};

// The categories of a column coded by record form (FormCodes), pooled by the category rule: values
// whose keys would be one JSON text (1 and "1", True and "true", 2.5 and "2.5", Decimal("0.1") and
// 0.1) are one category, their rows pooled, keyed by the number (see FormCode::form); each row by
// its own record form. The categories are numbered in order of their first rows.
class CategoryCodes {
public:
    explicit CategoryCodes(const FormCodes &forms) : dtype_(forms.dtype()), unused_listed_(forms.unused_listed()) {
        pool(forms);
    }

    const std::vector<Category> &categories() const { return categories_; }

    // Per row, `per_category[c]` of its category c, or -1 for a missing value.
    std::vector<std::int64_t> row_codes(const std::vector<std::int64_t> &per_category) const {
        std::vector<std::int64_t> out(of_row_.size());
        const std::int64_t *of = per_category.data();
        for (std::size_t r = 0; r < of_row_.size(); ++r) out[r] = of_row_[r] < 0 ? -1 : of[of_row_[r]];
        return out;
    }

    // The categories in the order of the column's value counts: most rows first, equal counts as
    // pandas 2 orders the value counts of a column of its dtype (count_order over the counts as the
    // column lists them: each category at the least place of its forms, an unused category of the
    // dtype as 0).
    std::vector<std::size_t> by_count() const {
        struct Listed {
            std::int64_t place, rows, category;
        };
        std::vector<Listed> listed;
        for (std::size_t c = 0; c < categories_.size(); ++c)
            listed.push_back({categories_[c].listed, categories_[c].rows, static_cast<std::int64_t>(c)});
        for (const auto place : unused_listed_) listed.push_back({place, 0, -1});
        std::sort(listed.begin(), listed.end(), [](const Listed &a, const Listed &b) { return a.place < b.place; });
        py::array_t<std::int64_t> counts(static_cast<py::ssize_t>(listed.size()));
        for (std::size_t i = 0; i < listed.size(); ++i) counts.mutable_data()[i] = listed[i].rows;
        std::vector<std::size_t> out;
        for (py::handle position : pyhelp::to_list(count_order(counts, dtype_))) {
            const auto p = position.cast<std::size_t>();
            if (p >= listed.size()) pyhelp::raise(PyExc_RuntimeError, "count_order gave a position beyond its counts");
            if (listed[p].category >= 0) out.push_back(static_cast<std::size_t>(listed[p].category));
        }
        return out;
    }

    // The categories by ascending key. Keys that have no order among themselves (texts beside
    // numbers) raise the sort's TypeError, naming the column `name`.
    std::vector<std::size_t> by_key(py::handle name) const {
        py::list keys;
        for (const Category &category : categories_) keys.append(category.key);
        py::list order;
        try {
            order = pyhelp::builtin("sorted")(pyhelp::builtin("range")(keys.size()), py::arg("key") = keys.attr("__getitem__"));
        } catch (py::error_already_set &unordered) {
            if (!unordered.matches(PyExc_TypeError)) throw;
            pyhelp::raise_while_handling(
                PyExc_TypeError,
                pyhelp::format("The values of column {!r} cannot be ordered: {}", name, py::str(unordered.value())),
                unordered);
        }
        std::vector<std::size_t> out;
        for (py::handle c : order) out.push_back(c.cast<std::size_t>());
        return out;
    }

    // The categories holding at least 2 % of `n_rows` rows, in the order of the column's value
    // counts (by_count), each with its rows.
    std::vector<PooledCategory> frequent(std::size_t n_rows) const {
        PositionsByCode groups;
        groups.group(of_row_, static_cast<std::int64_t>(categories_.size()), "a category without its code");
        std::vector<PooledCategory> out;
        for (const auto c : by_count()) {
            const Category &category = categories_[c];
            if (static_cast<double>(category.rows) < static_cast<double>(n_rows) * 0.02) continue;
            out.push_back({category.key, groups.rows_of({static_cast<std::int64_t>(c)})});
        }
        return out;
    }

private:
    void pool(const FormCodes &forms) {
        const std::vector<FormCode> &of_code = forms.forms();
        const std::size_t n = of_code.size();
        // Per record-form code: the code whose category it joins, and what that category is keyed by.
        struct Form {
            std::size_t joins;
            py::object alias;      // the number a text that joins another code stands for
            bool covered = false;  // a text that joined this number writes the number's own key text
            py::object key;
            bool rekeyed = false;
            std::vector<std::size_t> members;  // the codes whose rows are this category's
        };
        std::vector<Form> state(n);
        // A text whose alias is a number of the column joins that number's category.
        for (std::size_t c = 0; c < n; ++c) {
            Form &form = state[c];
            const py::object &own = of_code[c].form;
            form.joins = c;
            form.key = own;
            if (!PyUnicode_Check(own.ptr())) continue;
            std::optional<py::object> alias = key_alias(own);
            if (!alias) continue;
            const std::int64_t number = forms.code_of_form(*alias);
            if (number < 0 || PyUnicode_Check(of_code[static_cast<std::size_t>(number)].form.ptr())) continue;
            form.joins = static_cast<std::size_t>(number);
            form.alias = std::move(*alias);
            if (key_text(of_code[form.joins].form).equal(own)) state[form.joins].covered = true;
        }
        // A key matches the texts of its own key text and the values equal to the number it stands
        // for: when no text that joined a number writes that number's key, the category is keyed by
        // the number a joined text stands for (equal to all its values), so that the check matches
        // the texts it learned ("1" beside 1.0 and True: keyed 1). Of several, by form_rank.
        for (std::size_t c = 0; c < n; ++c) {
            Form &into = state[state[c].joins];
            into.members.push_back(c);
            if (state[c].joins == c || into.covered) continue;
            if (!into.rekeyed || form_rank(state[c].alias) < form_rank(into.key)) into.key = state[c].alias;
            into.rekeyed = true;
        }
        std::vector<std::int64_t> of_form(n, -1);
        for (Form &form : state) {
            if (form.members.empty()) continue;  // joined another category
            Category category{std::move(form.key), 0, -1, -1};
            for (const auto m : form.members) {
                const FormCode &code = of_code[m];
                if (code.rows == 0) continue;  // every form has rows; kept safe all the same
                category.rows += code.rows;
                if (category.first_row < 0 || code.first_row < category.first_row) category.first_row = code.first_row;
                if (category.listed < 0 || code.listed < category.listed) category.listed = code.listed;
            }
            if (category.rows == 0) continue;
            for (const auto m : form.members) of_form[m] = static_cast<std::int64_t>(categories_.size());
            categories_.push_back(std::move(category));
        }
        // Numbered in order of their first rows.
        std::vector<std::size_t> order(categories_.size());
        for (std::size_t c = 0; c < order.size(); ++c) order[c] = c;
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return categories_[a].first_row < categories_[b].first_row;
        });
        std::vector<std::int64_t> number(order.size());
        std::vector<Category> sorted;
        for (std::size_t i = 0; i < order.size(); ++i) {
            number[order[i]] = static_cast<std::int64_t>(i);
            sorted.push_back(std::move(categories_[order[i]]));
        }
        categories_ = std::move(sorted);
        of_row_ = forms.codes();
        for (auto &c : of_row_) {
            if (c < 0) continue;
            const std::int64_t category = of_form[static_cast<std::size_t>(c)];
            c = category < 0 ? -1 : number[static_cast<std::size_t>(category)];
        }
    }

    py::object dtype_;  // the column's
    std::vector<std::int64_t> unused_listed_;
    std::vector<Category> categories_;
    std::vector<std::int64_t> of_row_;  // per row: its category, or -1
};

// The frequent categories (at least 2 % of `n_rows`) of a column the category rule pools
// (pools_categories), in the order of the column's value counts; nothing for any other column.
inline std::optional<std::vector<PooledCategory>> pooled_categories(py::handle series, py::handle counts,
                                                                    std::size_t n_rows) {
    if (!pools_categories(series, counts)) return std::nullopt;
    return CategoryCodes(FormCodes(series)).frequent(n_rows);
}

}  // namespace glue
