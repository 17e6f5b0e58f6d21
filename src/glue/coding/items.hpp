// Values read one by one from Python objects, with no Series to ask. The partition pass reads its
// columns straight from the row tuples Spark hands it (a frame per chunk would cost more than the
// pass), and it needs what the column coders do not give: the distinct nulls as the frame's
// `unique()` tells them apart (None, NaN, pandas' own markers: each its own value, every NaN one),
// each with the number of distinct values met before it. So this variant codes items, and keeps
// their nulls.
#pragma once

#include "pyhelp/pyhelp.hpp"

#include "glue/coding/decision.hpp"
#include "glue/coding/keys.hpp"
#include "native/value_counts.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace glue::coding {

namespace py = pybind11;

// Codes per item (-1 for a null), one value per code as first met, and the nulls met.
struct ItemCodes : ValueCodes<std::int32_t> {
    std::vector<std::pair<py::object, std::size_t>> nulls;

    // Adds null `v`, met after `before` distinct values, unless a null like it is there.
    void add_null(PyObject *v, std::size_t before) {
        const auto is_nan = [](PyObject *x) { return PyFloat_Check(x) && std::isnan(PyFloat_AS_DOUBLE(x)); };
        for (const auto &[null, at] : nulls) {
            PyObject *n = null.ptr();
            if (n == v || (is_nan(n) && is_nan(v))) return;
            // Other markers: equal only to a marker of their own type, as Python compares them.
            if (Py_TYPE(n) == Py_TYPE(v) && !is_nan(n) && n != Py_None && pyhelp::eq(null, v)) return;
        }
        nulls.emplace_back(py::reinterpret_borrow<py::object>(v), before);
    }
};

// The codes of the `n` items `item(i)` (borrowed references the caller keeps alive and unchanged
// while this runs) by key: nulls are None and NaN. Nothing when the plain road is forced or an
// item is not plain; the caller then codes them with `code_items_by_dict`.
template <class Item>
std::optional<ItemCodes> code_items(std::size_t n, Item &&item) {
    if (plain_road_forced()) return std::nullopt;
    std::vector<native::ValueKey> keys(n);
    std::vector<std::size_t> null_rows;
    for (std::size_t r = 0; r < n; ++r) {
        if (!value_key(item(r), keys[r])) return std::nullopt;
        if (keys[r].kind == native::ValueKey::Null) null_rows.push_back(r);
    }
    ItemCodes out;
    std::vector<std::size_t> first_rows;
    {
        // The keys point into text objects that the caller's items keep alive and that nothing
        // changes (texts are immutable): the loop needs no Python object.
        py::gil_scoped_release release;
        native::factorize_keys(keys, out.codes, first_rows);
    }
    out.uniques.reserve(first_rows.size());
    for (std::size_t fr : first_rows) out.uniques.push_back(py::reinterpret_borrow<py::object>(item(fr)));
    // Codes are numbered as first met, so the first rows ascend.
    for (std::size_t r : null_rows) {
        const auto before = std::lower_bound(first_rows.begin(), first_rows.end(), r) - first_rows.begin();
        out.add_null(item(r), static_cast<std::size_t>(before));
    }
    return out;
}

// The plain road of the coders, for values of any type, one at a time: a dict gives Python's own
// equality and hashing. `codes[r]` is the code of `item(r)` (a borrowed reference), numbered as
// first met, or -1 where `item(r)` is null (a value to leave out); `first_met(v)` is called with
// each new value before the next item is read.
template <class Code, class Item, class FirstMet>
void code_by_dict(std::size_t n, Item &&item, std::vector<Code> &codes, FirstMet &&first_met) {
    py::dict seen;
    codes.assign(n, -1);
    Code next = 0;
    for (std::size_t r = 0; r < n; ++r) {
        PyObject *v = item(r);
        if (!v) continue;
        if (PyObject *found = PyDict_GetItemWithError(seen.ptr(), v)) {
            codes[r] = static_cast<Code>(PyLong_AsLongLong(found));
            continue;
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        if (PyDict_SetItem(seen.ptr(), v, py::int_(next).ptr()) < 0) throw py::error_already_set();
        first_met(v);
        codes[r] = next++;
    }
}

// The plain road of `code_items`: `is_null(v)` tells a null as the frame would see it.
template <class Item, class IsNull>
ItemCodes code_items_by_dict(std::size_t n, Item &&item, IsNull &&is_null) {
    ItemCodes out;
    const auto non_null = [&](std::size_t r) -> PyObject * {
        PyObject *v = item(r);
        if (!is_null(v)) return v;
        out.add_null(v, out.uniques.size());
        return nullptr;
    };
    code_by_dict(n, non_null, out.codes,
                 [&](PyObject *v) { out.uniques.push_back(py::reinterpret_borrow<py::object>(v)); });
    return out;
}

}  // namespace glue::coding
