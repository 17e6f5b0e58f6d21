// A column's rows as codes of its distinct values, and which distinct values equal a Python
// value under pandas `==`. Shared by the value-pair kind and the categorical-numeric kinds.
#pragma once

#include "pyhelp/pyhelp.hpp"
#include "pyhelp/arrays.hpp"

#include "glue/coding/compare.hpp"
#include "glue/coding/decision.hpp"
#include "glue/coding/items.hpp"
#include "glue/coding/keys.hpp"
#include "glue/coding/numeric.hpp"
#include "glue/coding/positions.hpp"

#include <pybind11/numpy.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace glue {

namespace py = pybind11;
using native::ValueKey;

// The values of a column as the Python objects `Series.apply` hands to its function.
inline py::list object_values(py::handle series) {
    return series.attr("astype")(py::str("object")).attr("to_numpy")().attr("tolist")();
}

inline py::array_t<std::int64_t> to_array(const Positions &positions) {
    return py::array_t<std::int64_t>(static_cast<py::ssize_t>(positions.size()), positions.data());
}

// The dtype kind letter of a column ('i', 'u', 'f', 'c', 'b', 'O', ...); pandas extension dtypes
// carry the same letter as their numpy counterparts.
inline char dtype_kind(py::handle series) {
    return series.attr("dtype").attr("kind").cast<std::string>().at(0);
}

// The rows of an object column, or of a column of a text dtype of any storage, as objects (the
// coders here compare texts as Python does, whatever pandas' `==` on the dtype does).
inline bool python_eq_rows(py::handle series, py::array &held) {
    if (pandas_text_dtype(series.attr("dtype"))) return coding::texts_as_objects(series, held);
    return coding::pandas_eq_rows(series, held) && held.dtype().kind() == 'O';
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

// `pandas.api.types.is_scalar(value)`.
inline bool is_scalar(py::handle value) {
    return pyhelp::truthy(py::module_::import("pandas").attr("api").attr("types").attr("is_scalar")(value));
}

// The codes factorize gave, read in place: each is checked to be below n_uniques (negative codes
// are missing values). For kernels that check every code themselves as they read it
// (`native::find_rare_targets`), so that a caller who changes the array while the kernel runs
// without the GIL changes no more than the answer; `keep` owns the buffer.
struct CodesView {
    py::object keep;
    const std::int64_t *data = nullptr;
    std::size_t size = 0;
};

inline CodesView checked_codes_view(py::handle codes_obj, std::int64_t n_uniques) {
    auto codes = pyhelp::as_array<std::int64_t>(codes_obj);
    if (codes.ndim() != 1) pyhelp::raise(PyExc_RuntimeError, "factorize gave codes that are no flat array");
    CodesView view;
    view.data = codes.data();
    view.size = static_cast<std::size_t>(codes.size());
    std::int64_t largest = -1;
    for (std::size_t i = 0; i < view.size; ++i) largest = view.data[i] > largest ? view.data[i] : largest;
    if (largest >= n_uniques) pyhelp::raise(PyExc_RuntimeError, "factorize gave a code outside its uniques");
    view.keep = std::move(codes);
    return view;
}

// A checked copy of the codes factorize gave: each is -1 (missing) or below n_uniques, so native
// loops may read the copy without the GIL whatever the caller still does with the original.
inline std::vector<std::int64_t> checked_codes(py::handle codes_obj, std::int64_t n_uniques) {
    auto codes = pyhelp::as_array<std::int64_t>(codes_obj);
    if (codes.ndim() != 1) pyhelp::raise(PyExc_RuntimeError, "factorize gave codes that are no flat array");
    const std::int64_t *data = codes.data();
    const auto n = static_cast<std::size_t>(codes.size());
    std::vector<std::int64_t> out(n);
    // One branch-free pass (the compiler vectorises it): copy, missing codes to -1, and note any
    // code past the uniques.
    std::int64_t largest = -1;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t c = data[i];
        largest = c > largest ? c : largest;
        out[i] = c < 0 ? -1 : c;
    }
    if (largest >= n_uniques) pyhelp::raise(PyExc_RuntimeError, "factorize gave a code outside its uniques");
    return out;
}

// The rows of a column as codes of its distinct values: -1 for a missing value, otherwise below
// `n_uniques()`. The codes are this object's own copy, checked, so native loops may read them
// without the GIL. `usable()` is false when the column holds unhashable values; it must then be
// compared whole with pandas `==`.
class ColumnCodes {
public:
    explicit ColumnCodes(py::handle series) : series_(py::reinterpret_borrow<py::object>(series)) {
        if (coding::plain_road_forced()) return;
        py::module_ pd = py::module_::import("pandas");
        py::object dtype = series.attr("dtype");
        if (py::isinstance(dtype, pd.attr("CategoricalDtype"))) {
            // Rows compare by category value: the categories themselves are compared with `==`.
            py::object categories = dtype.attr("categories");
            const auto n = static_cast<std::int64_t>(py::len(categories));
            py::object arange = py::module_::import("numpy").attr("arange")(n);
            uniques_ = pd.attr("Series")(pd.attr("Categorical").attr("from_codes")(arange, py::arg("dtype") = dtype));
            take_codes(series.attr("cat").attr("codes"), n);
            return;
        }
        // Objects and texts: by key when every value is plain, else by Python equality. Never by
        // pandas' factorize, which keys texts by their C string ("a\0b" would be "a").
        if (text_dtype(dtype)) {
            if (!factorize_plain()) factorize_by_key();
            return;
        }
        py::tuple factorized = series.attr("factorize")();
        py::object uniques = factorized[1];
        const auto n = static_cast<std::int64_t>(py::len(uniques));
        if (compares_as_python(series)) {
            by_key_ = true;
            kind_ = dtype_kind(series);
            py::list values = pyhelp::to_list(uniques);
            if (static_cast<std::int64_t>(values.size()) != n) pyhelp::raise(PyExc_RuntimeError, "factorize gave uniques that changed");
            // Values that are equal as keys (1, 1.0 and True) share one entry listing all their codes.
            for (std::int64_t code = 0; code < n; ++code) {
                py::handle value = values[static_cast<std::size_t>(code)];
                if (kind_ == 'i' || kind_ == 'u') {
                    // numpy compares whole numbers with a decimal through doubles: exact as the
                    // lookup only when every value is a double exactly.
                    ValueKey key;
                    if (!coding::value_key(value.ptr(), key) || key.kind != ValueKey::Int ||
                        static_cast<std::int64_t>(key.bits) < -coding::kExactWhole ||
                        static_cast<std::int64_t>(key.bits) > coding::kExactWhole)
                        wide_ = true;
                }
                py::object codes_of = lookup_.attr("setdefault")(value, py::list());
                codes_of.attr("append")(code);
            }
        } else {
            uniques_ = pd.attr("Series")(uniques);
        }
        take_codes(factorized[0], n);
    }

    bool usable() const { return usable_; }
    const py::object &series() const { return series_; }
    const std::vector<std::int64_t> &codes() const { return codes_; }
    std::int64_t n_uniques() const { return n_uniques_; }

    // Whether `codes_equal_to(value)` answers for this value; otherwise the column must be compared
    // whole (a value that is no scalar, compared element-wise by dtypes with their own `==`).
    bool answers(py::handle value) const {
        if (!usable_) return false;
        if (!by_key_) return is_scalar(value);
        if (!looked_up(value)) return false;
        return !through_doubles(value);
    }

    // The codes of the distinct values equal to `value` under pandas `==`, ascending. Raises
    // TypeError for an unhashable value when the column compares as Python values.
    std::vector<std::int64_t> codes_equal_to(py::handle value) const {
        std::vector<std::int64_t> out;
        if (by_key_) {
            PyObject *codes_of = PyDict_GetItemWithError(lookup_.ptr(), value.ptr());
            if (!codes_of) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return out;
            }
            for (auto code : py::reinterpret_borrow<py::list>(codes_of)) out.push_back(code.cast<std::int64_t>());
            return out;
        }
        auto flags = bool_mask(coding::compare_column(uniques_, value, Py_EQ));
        if (flags.size() != n_uniques_) pyhelp::raise(PyExc_RuntimeError, "comparison changed the number of values");
        const bool *flag = flags.data();
        for (py::ssize_t i = 0; i < flags.size(); ++i)
            if (flag[i]) out.push_back(i);
        return out;
    }

    // Per distinct value of a usable column, the value (as an object) and its codes.
    template <class Use>
    void for_each_distinct(Use &&use) const {
        if (by_key_) {
            for (auto item : lookup_) {
                std::vector<std::int64_t> codes;
                for (auto code : py::reinterpret_borrow<py::list>(item.second)) codes.push_back(code.cast<std::int64_t>());
                use(item.first, codes);
            }
            return;
        }
        py::list values = uniques_.attr("astype")(py::str("object")).attr("tolist")();
        if (static_cast<std::int64_t>(values.size()) != n_uniques_) pyhelp::raise(PyExc_RuntimeError, "the column changed while it was read");
        for (std::size_t code = 0; code < values.size(); ++code)
            use(values[code], std::vector<std::int64_t>{static_cast<std::int64_t>(code)});
    }

    // A pandas comparison result as booleans, missing as false.
    static py::array_t<bool> bool_mask(py::handle equal) {
        py::object mask = equal.attr("to_numpy")(py::arg("dtype") = py::str("bool"), py::arg("na_value") = py::bool_(false));
        return pyhelp::as_array<bool>(mask);
    }

    // Positions of the rows equal to `value` with pandas `==` on the whole column.
    Positions rows_compared_whole(py::handle value) const {
        auto flags = bool_mask(coding::compare_column(series_, value, Py_EQ, true));
        Positions out;
        const bool *flag = flags.data();
        for (py::ssize_t i = 0; i < flags.size(); ++i)
            if (flag[i]) out.push_back(i);
        return out;
    }

private:
    // Whether a lookup by hash finds the rows pandas `==` selects for `value`: a plain value or a
    // whole number of any size, and a numpy number unless the column holds values of other types.
    // Any other value compares by its own `==`, which the lookup need not call (it may raise), and
    // values of other types can be equal one way and not the other (numpy.int64(3) ==
    // Decimal("3"), while Decimal("3") == numpy.int64(3) raises, which pandas takes as false).
    bool looked_up(py::handle value) const {
        ValueKey key;
        if (PyLong_CheckExact(value.ptr()) || coding::value_key(value.ptr(), key)) return true;
        if (mixed_) return false;
        py::module_ np = py::module_::import("numpy");
        return py::isinstance(value, np.attr("number")) || py::isinstance(value, np.attr("bool_"));
    }

    void take_codes(py::handle codes_obj, std::int64_t n) {
        codes_ = checked_codes(codes_obj, n);
        n_uniques_ = n;
        usable_ = true;
    }

    // Whether numpy compares this numeric column with `value` through doubles where the lookup by
    // key compares exactly: a decimal with whole numbers beyond 2^53, or a whole number beyond
    // 2^53 (numpy scalars included) with decimals.
    bool through_doubles(py::handle value) const {
        PyObject *v = value.ptr();
        if (kind_ == 'i' || kind_ == 'u') {
            if (!wide_ || PyBool_Check(v) || PyLong_Check(v)) return false;
            return PyFloat_Check(v) || py::isinstance(value, py::module_::import("numpy").attr("inexact"));
        }
        if (kind_ == 'f' || kind_ == 'c') {
            if (PyBool_Check(v) || PyFloat_Check(v) || !PyIndex_Check(v)) return false;
            py::object whole = pyhelp::steal(PyNumber_Index(v));
            int overflow = 0;
            const long long x = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
            if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
            return overflow || x < -coding::kExactWhole || x > coding::kExactWhole;
        }
        return false;
    }

    // Codes by key (coding/keys.hpp) when every value is plain; missing values (None, NaN) get -1.
    bool factorize_plain() {
        std::vector<ValueKey> keys;
        py::array held;
        if (!python_eq_rows(series_, held)) return false;
        keys.resize(static_cast<std::size_t>(held.shape(0)));
        if (!coding::array_keys(held, nullptr, 0, keys.size(), keys.data())) return false;
        std::vector<std::int32_t> codes;
        std::vector<std::size_t> first_rows;
        native::factorize_keys(keys, codes, first_rows);  // with the GIL: see pandas_eq_keys
        codes_.assign(codes.begin(), codes.end());
        for (std::size_t u = 0; u < first_rows.size(); ++u) {
            py::list codes_of;
            codes_of.append(u);
            lookup_[coding::row_object(held, first_rows[u])] = codes_of;
        }
        by_key_ = true;
        n_uniques_ = static_cast<std::int64_t>(first_rows.size());
        usable_ = true;
        return true;
    }

    // Codes by Python equality (a dict of the values seen), missing values as pandas finds them.
    void factorize_by_key() {
        py::object missing = series_.attr("isna")();
        auto is_missing = ColumnCodes::bool_mask(missing);
        py::list values = pyhelp::to_list(series_.attr("to_numpy")(py::arg("dtype") = py::str("object")));
        if (static_cast<py::ssize_t>(values.size()) != is_missing.size())
            pyhelp::raise(PyExc_RuntimeError, "the column changed while it was read");
        std::int64_t n = 0;
        codes_.resize(values.size());
        const bool *skip = is_missing.data();
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (skip[i]) {
                codes_[i] = -1;
                continue;
            }
            py::handle v = PyList_GET_ITEM(values.ptr(), static_cast<Py_ssize_t>(i));
            PyObject *found = PyDict_GetItemWithError(lookup_.ptr(), v.ptr());
            if (!found) {
                if (PyErr_Occurred()) {
                    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
                    PyErr_Clear();
                    codes_.clear();
                    return;  // unhashable values
                }
                py::list codes_of;
                codes_of.append(n);
                lookup_[v] = codes_of;
                codes_[i] = n++;
            } else {
                codes_[i] = py::reinterpret_borrow<py::list>(found)[0].cast<std::int64_t>();
            }
        }
        by_key_ = true;
        mixed_ = true;
        n_uniques_ = n;
        usable_ = true;
    }

    py::object series_;
    bool usable_ = false;
    bool by_key_ = false;  // looked up in `lookup_` (value -> its codes); else `==` on `uniques_`
    char kind_ = 0;        // dtype kind of a numeric column looked up by key
    bool wide_ = false;    // a whole-number column with values beyond 2^53
    bool mixed_ = false;   // an object column of values that are not all plain
    py::dict lookup_;
    py::object uniques_;
    std::vector<std::int64_t> codes_;
    std::int64_t n_uniques_ = 0;
};

// The rows of a column as codes of its distinct values, as `==` between values tells them apart,
// missing values as pandas finds them: numbered by first appearance or, with `sort`, by ascending
// value. Object and text columns are coded by ColumnCodes (pandas' factorize keys texts by their
// C string: "a\0b" would be "a"), or, where it takes the plain road, by a dict of the values, an
// unhashable value raising TypeError; other columns are factorized by pandas.
inline coding::ValueCodes<std::int64_t> code_by_value(py::handle values, bool sort) {
    coding::ValueCodes<std::int64_t> out;
    const bool objects = text_dtype(values.attr("dtype"));
    const auto take_uniques = [&](py::handle listed) {
        for (py::handle v : py::reinterpret_borrow<py::list>(listed)) out.uniques.push_back(py::reinterpret_borrow<py::object>(v));
    };
    if (!objects) {
        py::tuple factorized = values.attr("factorize")(py::arg("sort") = sort);
        take_uniques(factorized[1].attr("tolist")());
        out.codes = checked_codes(factorized[0], static_cast<std::int64_t>(out.uniques.size()));
        return out;
    }
    ColumnCodes coded(values);
    if (coded.usable()) {
        const auto n = static_cast<std::size_t>(coded.n_uniques());
        out.codes = coded.codes();
        std::vector<std::int64_t> first(n, -1);
        std::size_t found = 0;
        for (std::size_t r = 0; r < out.codes.size() && found < n; ++r) {
            const std::int64_t c = out.codes[r];
            if (c >= 0 && first[static_cast<std::size_t>(c)] < 0) {
                first[static_cast<std::size_t>(c)] = static_cast<std::int64_t>(r);
                ++found;
            }
        }
        if (found != n) pyhelp::raise(PyExc_RuntimeError, "a code without a row");
        py::array held;
        if (!python_eq_rows(values, held)) pyhelp::raise(PyExc_RuntimeError, "the column changed while it was read");
        take_uniques(held.attr("take")(to_array(first)).attr("tolist")());
    } else {
        auto is_missing = ColumnCodes::bool_mask(values.attr("isna")());
        py::list items = values.attr("to_numpy")(py::arg("dtype") = py::str("object")).attr("tolist")();
        if (static_cast<py::ssize_t>(items.size()) != is_missing.size())
            pyhelp::raise(PyExc_RuntimeError, "the column changed while it was read");
        const bool *skip = is_missing.data();
        coding::code_by_dict(
            items.size(),
            [&](std::size_t i) { return skip[i] ? nullptr : PyList_GET_ITEM(items.ptr(), static_cast<Py_ssize_t>(i)); },
            out.codes, [&](PyObject *v) { out.uniques.push_back(py::reinterpret_borrow<py::object>(v)); });
    }
    const std::size_t n = out.uniques.size();
    if (sort && n > 1) {
        // Ascending values: the order of the codes, then each code's rank in it.
        py::list uniques = coding::as_list(out.uniques);
        py::list order = pyhelp::builtin("sorted")(pyhelp::builtin("range")(n), py::arg("key") = uniques.attr("__getitem__"));
        std::vector<std::int64_t> rank(n);
        std::vector<py::object> sorted_uniques;
        for (std::size_t i = 0; i < n; ++i) {
            const auto c = order[i].cast<std::size_t>();
            rank[c] = static_cast<std::int64_t>(i);
            sorted_uniques.push_back(out.uniques[c]);
        }
        for (auto &c : out.codes)
            if (c >= 0) c = rank[static_cast<std::size_t>(c)];
        out.uniques = std::move(sorted_uniques);
    }
    return out;
}

// For each class of values, the codes of a column equal to its representative under pandas `==`,
// numbered densely: `compact[code]` is the number of a code some class matches, else -1, and
// `ids[class]` lists the numbers its representative matches.
struct ClassMatch {
    std::vector<std::vector<std::int32_t>> ids;
    std::vector<std::int32_t> compact;
    std::int32_t n_ids = 0;
};

// Distinct Python values in classes of equal ones (hash and ==), one representative each.
class ValueClasses {
public:
    // The class of `value` (a new one when no class holds an equal value); false when the value
    // is unhashable.
    bool assign(py::handle value, std::int32_t &id) {
        PyObject *found = PyDict_GetItemWithError(id_of_.ptr(), value.ptr());
        if (found) {
            id = static_cast<std::int32_t>(PyLong_AsLong(found));
            return true;
        }
        if (PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
            return false;
        }
        id = static_cast<std::int32_t>(reps_.size());
        id_of_[value] = py::int_(id);
        reps_.push_back(py::reinterpret_borrow<py::object>(value));
        return true;
    }

    // False when the column cannot answer for every representative (see ColumnCodes::answers).
    bool match(const ColumnCodes &column, ClassMatch &out) const {
        if (!column.usable()) return false;
        if (column.n_uniques() >= std::numeric_limits<std::int32_t>::max())
            pyhelp::raise(PyExc_ValueError, "Too many distinct values in a column.");
        out.compact.assign(static_cast<std::size_t>(column.n_uniques()), -1);
        out.ids.clear();
        out.n_ids = 0;
        for (const auto &rep : reps_) {
            if (!column.answers(rep)) return false;
            std::vector<std::int32_t> ids;
            for (std::int64_t code : column.codes_equal_to(rep)) {
                std::int32_t &id = out.compact[static_cast<std::size_t>(code)];
                if (id < 0) id = out.n_ids++;
                ids.push_back(id);
            }
            out.ids.push_back(std::move(ids));
        }
        return true;
    }

private:
    py::dict id_of_;
    std::vector<py::object> reps_;
};

}  // namespace glue
