// The category rule's pooling: the codes of a column coded by record form (FormCodes) pooled into
// the categories the rule makes of them, and the order of those categories (by the column's value
// counts, asked of the host's order of equal counts, or by key). One column is coded once, and
// everything the learning asks of its categories (their keys, counts and rows) is read from that
// one coding.
#pragma once

#include "pyhelp/pyhelp.hpp"

#include "glue/category_rule.hpp"
#include "glue/coding/forms.hpp"
#include "glue/coding/positions.hpp"
#include "glue/tie_order.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace glue {

namespace py = pybind11;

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
        // the texts it learned ("1" beside 1.0 and True: keyed 1). Of several, by key_rank.
        for (std::size_t c = 0; c < n; ++c) {
            Form &into = state[state[c].joins];
            into.members.push_back(c);
            if (state[c].joins == c || into.covered) continue;
            if (!into.rekeyed || key_rank(state[c].alias.ptr()) < key_rank(into.key.ptr())) into.key = state[c].alias;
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
