// Plain Python values as kernel keys (native/value_counts): None, flags, whole numbers within
// int64, decimals and texts. Two such values have the same key exactly when Python finds them
// equal (1, 1.0 and True are one value; -0.0 is 0; a NaN is missing, as pandas takes it), and a
// text's key is its code units with their count, so texts with an embedded NUL stay apart.
// Columns of such values are coded by key; anything else is left to the plain road.
#pragma once

#include "pyhelp/pyhelp.hpp"
#include "pyhelp/arrays.hpp"

#include "glue/coding/compare.hpp"
#include "glue/coding/decision.hpp"
#include "glue/coding/numeric.hpp"
#include "glue/text_dtypes.hpp"
#include "native/interval_codes.hpp"
#include "native/value_counts.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <vector>

namespace glue::coding {

namespace py = pybind11;
using native::ValueKey;

// The key of a plain value; false for any other value: an object of another type (subclasses
// included: they may compare as they please) or a whole number beyond int64.
inline bool value_key(PyObject *v, ValueKey &out) {
    if (PyUnicode_CheckExact(v)) {  // first: the usual object column holds texts
        // The type's own hash, as PyObject_Hash calls it (one call less per row): cached in the
        // text once computed. Before 3.12 it also readies a text of the legacy form, so that the
        // canonical form read below is there.
        const Py_hash_t h = PyUnicode_Type.tp_hash(v);
        if (h == -1) throw py::error_already_set();
        // The text's code units, through the public accessors of its canonical form: equal
        // texts have equal widths and units (NULs and lone surrogates included).
        const auto width = static_cast<std::uint8_t>(PyUnicode_KIND(v));
        const auto n_bytes = static_cast<std::size_t>(PyUnicode_GET_LENGTH(v)) * width;
        out = ValueKey::of_text(PyUnicode_DATA(v), n_bytes, width, static_cast<std::uint64_t>(h));
    } else if (v == Py_None) {
        out = ValueKey::null();
    } else if (PyFloat_CheckExact(v)) {
        out = ValueKey::of_double(PyFloat_AS_DOUBLE(v));
    } else if (PyBool_Check(v)) {
        out = ValueKey::of_int(v == Py_True ? 1 : 0);
    } else if (PyLong_CheckExact(v)) {
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow) return false;
        out = ValueKey::of_int(x);
    } else {
        return false;
    }
    return true;
}

inline bool is_number(PyObject *v) { return PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v); }

// The items [from, to) of an object or flag array as keys, each passed to `use(i, key)` as it
// is read: only those that `keep` keeps are read (all when null), the others are null. The keys
// of texts point into the text objects, so the caller keeps the array and the GIL while it uses
// them (without the GIL another thread could replace an item and free its text). False when a
// kept item is not plain. The caller checks that the array is one-dimensional, of objects or
// flags, and that [from, to) lies in it.
template <class Use>
inline bool for_each_key(const py::array &items, const bool *keep, std::size_t from, std::size_t to, Use &&use) {
    const bool flags = items.dtype().kind() == 'b';
    const Py_ssize_t stride = items.strides(0);
    const char *base = static_cast<const char *>(items.data());
    const auto n = static_cast<std::size_t>(items.shape(0));
    for (std::size_t i = from; i < to; ++i) {
        if (keep && !keep[i]) {
            use(i, ValueKey::null());
            continue;
        }
        const char *at = base + static_cast<Py_ssize_t>(i) * stride;
        if (flags) {
            use(i, ValueKey::of_int(*reinterpret_cast<const bool *>(at) ? 1 : 0));
            continue;
        }
        // Each item is its own object somewhere in memory: fetch a few ahead.
        if (i + 8 < n) __builtin_prefetch(*reinterpret_cast<PyObject *const *>(at + 8 * stride));
        ValueKey key;
        if (!value_key(*reinterpret_cast<PyObject *const *>(at), key)) return false;
        use(i, key);
    }
    return true;
}

// The same keys written to out[0 .. to - from).
inline bool array_keys(const py::array &items, const bool *keep, std::size_t from, std::size_t to, ValueKey *out) {
    return for_each_key(items, keep, from, to, [&](std::size_t i, const ValueKey &key) { out[i - from] = key; });
}

// Whether pandas compares a column stored in Arrow with `v`: any value but a text that is no UTF-8
// (a lone surrogate), on which the comparison fails.
inline bool arrow_comparable(py::handle v) {
    if (PyList_CheckExact(v.ptr())) {
        for (py::handle item : v)
            if (!arrow_comparable(item)) return false;
        return true;
    }
    if (!PyUnicode_Check(v.ptr()) || PyUnicode_AsUTF8AndSize(v.ptr(), nullptr)) return true;
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

// Whether every value of `values` compares with `column` (see arrow_comparable).
inline bool comparable(py::handle column, const std::vector<py::object> &values) {
    if (!arrow_text_dtype(column.attr("dtype"))) return true;
    return std::all_of(values.begin(), values.end(), [](const py::object &v) { return arrow_comparable(v); });
}

// The Arrow array that holds the texts of a column of a text dtype stored in Arrow, or None. Arrow
// arrays are immutable: pandas puts another array in the column's place when it changes, so the
// same array (held, so that its identity stays its own) holds the same texts.
inline py::object arrow_texts(py::handle column) {
    if (!py::isinstance(column, py::module_::import("pandas").attr("Series"))) return py::none();
    if (!arrow_text_dtype(column.attr("dtype"))) return py::none();
    return column.attr("array").attr("__arrow_array__")();
}

// The rows of a column of a text dtype as that object column, in `held` (a new array).
inline bool texts_as_objects(py::handle column, py::array &held) {
    py::object raw = column.attr("to_numpy")(py::arg("dtype") = py::str("object"), py::arg("na_value") = py::none());
    if (!py::isinstance<py::array>(raw)) return false;
    held = py::reinterpret_borrow<py::array>(raw);
    return held.dtype().kind() == 'O' && held.ndim() == 1;
}

// The rows of an object or flag Series, read in place into `held`, or of a text dtype, as objects
// (see pandas_text_dtype); false for another column. For coders that code as pandas `==` compares
// (texts of Python storage as compare_column compares them: as objects).
inline bool pandas_eq_rows(py::handle column, py::array &held) {
    if (!py::isinstance(column, py::module_::import("pandas").attr("Series"))) return false;
    py::object dtype_obj = column.attr("dtype");
    if (pandas_text_dtype(dtype_obj)) return texts_as_objects(column, held);
    if (!py::isinstance<py::dtype>(dtype_obj)) return false;
    const char kind = py::reinterpret_borrow<py::dtype>(dtype_obj).kind();
    if (kind != 'O' && kind != 'b') return false;
    py::object raw = column.attr("to_numpy")();
    if (!py::isinstance<py::array>(raw)) return false;
    held = py::reinterpret_borrow<py::array>(raw);
    return held.dtype().kind() == kind && held.ndim() == 1;
}
// The rows of an object or flag Series as keys (see array_keys), read in place: `held` keeps the
// buffer alive. False when the column is of another dtype or a kept row holds no plain value.
inline bool pandas_eq_keys(py::handle column, const bool *keep, std::vector<ValueKey> &keys, py::array &held) {
    if (!pandas_eq_rows(column, held)) return false;
    const auto n = static_cast<std::size_t>(held.shape(0));
    keys.resize(n);
    return array_keys(held, keep, 0, n, keys.data());
}

// The object of row i of a column read by `pandas_eq_keys` or `python_eq_rows`.
inline py::object row_object(const py::array &held, std::size_t i) {
    if (held.dtype().kind() == 'b') return py::bool_(*static_cast<const bool *>(held.data(static_cast<py::ssize_t>(i))));
    return py::reinterpret_borrow<py::object>(*static_cast<PyObject *const *>(held.data(static_cast<py::ssize_t>(i))));
}

// The entries of stored values among the codes of `index`: per stored value the run of its one
// code (empty for None and NaN, which equal no row).
inline Codes stored_runs(const native::KeyIndex &index, const std::vector<ValueKey> &keys) {
    Codes out;
    out.n_codes = index.size();
    for (const ValueKey &key : keys) {
        const std::int32_t code = index.code_of(key);
        if (code < 0) {
            out.add_empty_run();  // None and NaN equal no row
            continue;
        }
        out.first.push_back(code);
        out.last.push_back(code);
    }
    return out;
}

// code_values of a text column of Arrow storage: factorized by Arrow (texts equal by their bytes,
// as its `==` finds them), each distinct text then looked up once among the stored keys, with no
// object made per row. Rows that `keep` drops and missing texts match no entry.
inline std::optional<Codes> code_arrow_texts(py::handle column, const std::vector<ValueKey> &keys, const bool *keep) {
    const native::KeyIndex index(keys);
    Codes out = stored_runs(index, keys);
    py::tuple factorized = column.attr("factorize")();
    py::list uniques = factorized[1].attr("tolist")();
    std::vector<std::int32_t> code_of_unique(uniques.size());
    for (std::size_t u = 0; u < uniques.size(); ++u) {
        ValueKey key;
        if (!value_key(uniques[u].ptr(), key)) return std::nullopt;
        code_of_unique[u] = index.code_of(key);
    }
    auto rows = pyhelp::as_array<std::int64_t>(factorized[0]);
    const std::int64_t *c = rows.data();
    const auto n = static_cast<std::size_t>(rows.size());
    out.codes.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (c[i] >= static_cast<std::int64_t>(uniques.size())) return std::nullopt;
        out.codes[i] = (keep && !keep[i]) || c[i] < 0 ? -1 : code_of_unique[static_cast<std::size_t>(c[i])];
    }
    return out;
}

// Codes of an object, flag or Arrow text Series for stored values, as `column == value` selects
// rows: per kept row the code of the stored value it equals (-1 for none), per stored value the
// run of its one code (empty for None and NaN, which equal no row). Nothing when a stored value
// or a kept row is not plain, or a stored value is a text Arrow cannot compare with.
inline std::optional<Codes> code_values(py::handle column, const std::vector<py::object> &stored, const bool *keep) {
    if (plain_road_forced()) return std::nullopt;
    std::vector<ValueKey> keys(stored.size());
    for (std::size_t v = 0; v < stored.size(); ++v)
        if (!value_key(stored[v].ptr(), keys[v])) return std::nullopt;
    if (py::isinstance(column, py::module_::import("pandas").attr("Series")) && arrow_text_dtype(column.attr("dtype"))) {
        if (!comparable(column, stored)) return std::nullopt;
        return code_arrow_texts(column, keys, keep);
    }
    py::array held;
    if (!pandas_eq_rows(column, held)) return std::nullopt;
    // The stored values are coded, and each row looked up among them as it is read (one pass,
    // no key buffer): a row of any other value matches no entry.
    const native::KeyIndex index(keys);
    Codes out = stored_runs(index, keys);
    const auto n = static_cast<std::size_t>(held.shape(0));
    out.codes.resize(n);
    std::int32_t *codes = out.codes.data();
    // With the GIL: see for_each_key.
    if (!for_each_key(held, keep, 0, n, [&](std::size_t i, const ValueKey &key) { codes[i] = index.code_of(key); }))
        return std::nullopt;
    return out;
}

// Label classes: which labels each row's label value matches, as the frame library's elementwise
// `column == label` (or `(column >= label[0]) & (column <= label[1])` for a list) decides. A
// distinct value matching several labels gets a class of its own; class ids index `members`.
struct LabelClasses {
    std::vector<std::int32_t> codes;          // per row: a code of its distinct value, -1 missing
    std::vector<std::int32_t> class_of_code;  // per distinct value: its class, -1 for none
    std::vector<std::vector<bool>> members;   // per class: the labels it matches
};

namespace detail {

// A label whose comparisons with the distinct values cannot fail: a plain value (compared by
// `==`, which never raises), or a list of at least two items whose first two are both numbers or
// both texts. `numbers`/`texts` tell which kinds of range it is.
inline bool plain_label(py::handle label, bool &number_range, bool &text_range) {
    PyObject *o = label.ptr();
    if (PyList_CheckExact(o)) {
        if (PyList_GET_SIZE(o) < 2) return false;
        PyObject *lo = PyList_GET_ITEM(o, 0), *hi = PyList_GET_ITEM(o, 1);
        if (is_number(lo) && is_number(hi)) return number_range = true;
        if (PyUnicode_CheckExact(lo) && PyUnicode_CheckExact(hi)) return text_range = true;
        return false;
    }
    return o == Py_None || PyBool_Check(o) || PyFloat_CheckExact(o) || PyLong_CheckExact(o) ||
           PyUnicode_CheckExact(o);
}

// The codes factorize gave, each checked to be -1 or below n_uniques and narrowed to int32.
inline bool narrow_codes(py::handle codes_obj, std::size_t n_uniques, std::vector<std::int32_t> &out) {
    if (n_uniques > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return false;
    auto codes = pyhelp::as_array<std::int64_t>(codes_obj);
    const std::int64_t *c = codes.data();
    const auto n = static_cast<std::size_t>(codes.size());
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (c[i] >= static_cast<std::int64_t>(n_uniques)) return false;
        out[i] = c[i] < 0 ? -1 : static_cast<std::int32_t>(c[i]);
    }
    return true;
}

}  // namespace detail

namespace detail {

// An object column's codes by key, and its distinct values as an object Series; nothing when a row
// is not plain, or a range label would compare a distinct value with ends of another kind.
inline std::optional<py::object> code_label_objects(py::handle column, const bool *keep, bool number_range,
                                                    bool text_range, std::vector<std::int32_t> &codes) {
    std::vector<ValueKey> keys;
    py::array held;
    if (!pandas_eq_keys(column, keep, keys, held)) return std::nullopt;
    std::vector<std::size_t> first_rows;
    native::factorize_keys(keys, codes, first_rows);  // with the GIL: see pandas_eq_keys
    py::list values(first_rows.size());
    for (std::size_t u = 0; u < first_rows.size(); ++u) {
        PyObject *v = *static_cast<PyObject *const *>(held.data(static_cast<py::ssize_t>(first_rows[u])));
        // A range compares every distinct value with its ends: only numbers with numbers and
        // texts with texts cannot fail.
        if ((number_range && !is_number(v)) || (text_range && !PyUnicode_CheckExact(v))) return std::nullopt;
        values[u] = py::handle(v);
    }
    return py::module_::import("pandas").attr("Series")(values, py::arg("dtype") = "object");
}

// A narrow whole-number column's codes: one per whole number of its range, no hashing; its
// distinct values as a Series. Nothing when its range is too wide.
inline std::optional<py::object> code_label_range(py::handle numbers, std::vector<std::int32_t> &codes) {
    auto v = pyhelp::as_array<std::int64_t>(numbers);
    const auto n = static_cast<std::size_t>(v.size());
    std::int64_t lo = 0, hi = 0;
    if (n > 0) native::min_max_i64(v.data(), n, lo, hi);
    const std::uint64_t width = native::width_i64(lo, hi);
    if (!narrow_column(n, width)) return std::nullopt;
    codes.resize(n);
    const auto span = static_cast<std::size_t>(width) + 1;
    py::array_t<std::int64_t> values(static_cast<py::ssize_t>(span));
    std::int64_t *w = values.mutable_data();
    for (std::size_t i = 0; i < span; ++i) w[i] = lo + static_cast<std::int64_t>(i);  // at most hi
    {
        // Safe without the GIL: plain buffers, held by `v` and `codes`.
        py::gil_scoped_release release;
        native::offset_codes_i64(v.data(), n, lo, codes.data());
    }
    return py::module_::import("pandas").attr("Series")(values);
}

// Per label, which distinct values it matches, as `uniques == label` (or the two comparisons of a
// range) decides. Nothing when a comparison does not give one flag per value.
inline std::optional<std::vector<std::vector<bool>>> label_matches(py::handle uniques,
                                                                   const std::vector<py::object> &labels) {
    const auto n_uniques = static_cast<std::size_t>(py::len(uniques));
    std::vector<std::vector<bool>> match(labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const py::object &label = labels[i];
        py::object mask;
        if (PyList_CheckExact(label.ptr())) {
            py::handle low = PyList_GET_ITEM(label.ptr(), 0), high = PyList_GET_ITEM(label.ptr(), 1);
            mask = pyhelp::bit_and(compare_column(uniques, low, Py_GE), compare_column(uniques, high, Py_LE));
        } else {
            mask = compare_column(uniques, label, Py_EQ);
        }
        auto m = pyhelp::as_array<bool>(mask.attr("to_numpy")(py::arg("dtype") = "bool"));
        if (static_cast<std::size_t>(m.size()) != n_uniques) return std::nullopt;
        match[i].assign(m.data(), m.data() + n_uniques);
    }
    return match;
}

// The classes of the distinct values: those matching the same labels share one, numbered as met.
inline void group_classes(const std::vector<std::vector<bool>> &match, std::size_t n_uniques, LabelClasses &out) {
    out.class_of_code.assign(n_uniques, -1);
    std::map<std::vector<bool>, std::int32_t> ids;
    for (std::size_t u = 0; u < n_uniques; ++u) {
        std::vector<bool> key(match.size());
        bool any = false;
        for (std::size_t i = 0; i < key.size(); ++i) any |= (key[i] = match[i][u]);
        if (!any) continue;
        auto it = ids.find(key);
        if (it == ids.end()) {
            it = ids.emplace(key, static_cast<std::int32_t>(out.members.size())).first;
            out.members.push_back(key);
        }
        out.class_of_code[u] = it->second;
    }
}

}  // namespace detail

// Label classes of a label Series (int64, float64, flag or object of plain values) for `labels`;
// only the rows that `keep` keeps are read for an object column. Nothing when a label or a value
// is of a kind whose comparisons the classes cannot reproduce, or could fail.
inline std::optional<LabelClasses> code_labels(py::handle column, const std::vector<py::object> &labels,
                                               const bool *keep) {
    if (plain_road_forced()) return std::nullopt;
    py::module_ pd = py::module_::import("pandas");
    if (!py::isinstance(column, pd.attr("Series"))) return std::nullopt;
    py::object dtype_obj = column.attr("dtype");
    const bool texts = pandas_text_dtype(dtype_obj);
    if (!texts && !py::isinstance<py::dtype>(dtype_obj)) return std::nullopt;
    if (texts && !comparable(column, labels)) return std::nullopt;
    const auto dtype = texts ? py::dtype("O") : py::reinterpret_borrow<py::dtype>(dtype_obj);
    const char kind = dtype.kind();
    if (!((kind == 'i' || kind == 'f') && dtype.itemsize() == 8) && kind != 'b' && kind != 'O') return std::nullopt;
    bool number_range = false, text_range = false;
    for (const py::object &label : labels)
        if (!detail::plain_label(label, number_range, text_range)) return std::nullopt;
    if (kind != 'O' && text_range) return std::nullopt;

    LabelClasses out;
    std::optional<py::object> uniques;
    if (kind == 'O') {
        uniques = detail::code_label_objects(column, keep, number_range, text_range, out.codes);
        if (!uniques) return std::nullopt;
    } else {
        py::object numbers = column.attr("to_numpy")();
        if (kind == 'i') uniques = detail::code_label_range(numbers, out.codes);
        if (!uniques) {
            py::tuple fact = pd.attr("factorize")(column);
            uniques = pd.attr("Series")(fact[1]);
            if (!detail::narrow_codes(fact[0], static_cast<std::size_t>(py::len(*uniques)), out.codes))
                return std::nullopt;
        }
    }
    std::optional<std::vector<std::vector<bool>>> match = detail::label_matches(*uniques, labels);
    if (!match) return std::nullopt;
    detail::group_classes(*match, static_cast<std::size_t>(py::len(*uniques)), out);
    return out;
}

}  // namespace glue::coding
