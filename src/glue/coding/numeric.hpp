// int64 and float64 columns against closed ranges [low, high]: the rows become codes such that
// every range is a run of codes (native/interval_codes), compared as numpy compares the column
// with each bound: an int64 column with a whole number as whole numbers, with a decimal through
// doubles; a float64 column with anything as doubles.
#pragma once

#include "pyhelp/pyhelp.hpp"
#include "pyhelp/arrays.hpp"

#include "glue/coding/decision.hpp"
#include "native/interval_codes.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace glue::coding {

namespace py = pybind11;

// Every whole number of at most this size is a double exactly.
constexpr std::int64_t kExactWhole = std::int64_t{1} << 53;

// Whether an int64 column of n values spanning max - min = width is narrow enough for one code
// per whole number of its range (native::offset_codes_i64).
inline bool narrow_column(std::size_t n, std::uint64_t width) {
    return n > 0 && width < std::max<std::uint64_t>(4 * n, 1u << 16) && width < (1u << 30);
}

// A bound as numpy compares a column with it: a whole number compared with whole numbers, or a
// double (for an int64 column: compared with each value converted to a double).
struct Bound {
    bool whole = false;
    std::int64_t i = 0;
    double d = 0;
};

inline Bound whole_bound(std::int64_t v) { return {true, v, 0}; }
inline Bound double_bound(double v) { return {false, 0, v}; }

// A bin's two ends, read without running Python code: the first two items of an exact list or
// tuple. Nothing for any other object (its indexing is left to the plain road, in its order).
inline std::optional<std::pair<py::handle, py::handle>> bin_ends(py::handle bin) {
    PyObject *o = bin.ptr();
    if (PyList_CheckExact(o) && PyList_GET_SIZE(o) >= 2) return std::make_pair(py::handle(PyList_GET_ITEM(o, 0)), py::handle(PyList_GET_ITEM(o, 1)));
    if (PyTuple_CheckExact(o) && PyTuple_GET_SIZE(o) >= 2)
        return std::make_pair(py::handle(PyTuple_GET_ITEM(o, 0)), py::handle(PyTuple_GET_ITEM(o, 1)));
    return std::nullopt;
}

// How numpy compares a column of int64 (`whole_column`) or float64 values with `b`, when that is
// a plain comparison of numbers: Python's and numpy's flags, whole numbers and decimals. The test
// for a whole number that a double holds exactly is made on the whole number, before any
// conversion. Nothing for anything else (texts, None, whole numbers beyond int64, long doubles).
inline std::optional<Bound> bound_of(py::handle b, bool whole_column) {
    PyObject *o = b.ptr();
    auto as_whole = [&](std::int64_t v) { return whole_column ? whole_bound(v) : double_bound(static_cast<double>(v)); };
    if (PyBool_Check(o)) return as_whole(o == Py_True ? 1 : 0);
    if (PyLong_CheckExact(o)) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow) return std::nullopt;
        return as_whole(v);
    }
    if (PyFloat_CheckExact(o)) return double_bound(PyFloat_AS_DOUBLE(o));
    py::module_ np = py::module_::import("numpy");
    if (py::isinstance(b, np.attr("bool_"))) return as_whole(pyhelp::truthy(b) ? 1 : 0);
    if (py::isinstance(b, np.attr("floating"))) {
        if (b.attr("dtype").attr("itemsize").cast<int>() > 8) return std::nullopt;
        return double_bound(pyhelp::as_float(b).cast<double>());
    }
    if (py::isinstance(b, np.attr("integer"))) {
        py::object v = pyhelp::as_int(b);
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
        // A uint64 scalar makes numpy compare an int64 column through doubles.
        const bool through_double = py::isinstance(b, np.attr("uint64"));
        if (overflow) {
            if (!through_double) return std::nullopt;
            return double_bound(v.cast<double>());
        }
        return through_double ? double_bound(static_cast<double>(x)) : as_whole(x);
    }
    return std::nullopt;
}

// The values of an exactly int64 or float64 Series, contiguous; nothing for any other column.
struct NumericColumn {
    py::array values;
    bool whole = false;
    std::size_t size() const { return static_cast<std::size_t>(values.size()); }
    const std::int64_t *ints() const { return static_cast<const std::int64_t *>(values.data()); }
    const double *doubles() const { return static_cast<const double *>(values.data()); }
};

inline std::optional<NumericColumn> numeric_column(py::handle column) {
    if (!py::isinstance(column, py::module_::import("pandas").attr("Series"))) return std::nullopt;
    py::object dtype_obj = column.attr("dtype");
    if (!py::isinstance<py::dtype>(dtype_obj)) return std::nullopt;
    const auto dtype = py::reinterpret_borrow<py::dtype>(dtype_obj);
    if (dtype.itemsize() != 8 || (dtype.kind() != 'i' && dtype.kind() != 'f')) return std::nullopt;
    NumericColumn out;
    out.whole = dtype.kind() == 'i';
    py::object raw = column.attr("to_numpy")();
    if (out.whole)
        out.values = pyhelp::as_array<std::int64_t>(raw);
    else
        out.values = pyhelp::as_array<double>(raw);
    if (out.values.ndim() != 1) return std::nullopt;
    return out;
}

namespace detail {

// Runs of codes over sorted distinct ends (native::segment_codes_*): [e[i], e[j]] is 2i+1 .. 2j+1.
template <typename T>
struct EndIndex {
    std::vector<T> ends;
    void finish() {
        std::sort(ends.begin(), ends.end());
        ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
    }
    std::int64_t code(T e) const {
        return 2 * static_cast<std::int64_t>(std::lower_bound(ends.begin(), ends.end(), e) - ends.begin()) + 1;
    }
};

// Whole-number ranges [lo, hi] (empty ones marked) over an int64 column.
inline void code_whole(const NumericColumn &col, std::int64_t min, std::int64_t max,
                       const std::vector<std::pair<std::int64_t, std::int64_t>> &ranges,
                       const std::vector<bool> &empty, Codes &out) {
    const std::size_t n = col.size(), k = ranges.size();
    const std::uint64_t width = native::width_i64(min, max);
    if (narrow_column(n, width)) {
        // A narrow column: one code per whole number of its range.
        out.n_codes = static_cast<std::size_t>(width) + 1;
        {
            // Safe without the GIL: plain buffers, held by `col` and `out`.
            py::gil_scoped_release release;
            native::offset_codes_i64(col.ints(), n, min, out.codes.data());
        }
        for (std::size_t r = 0; r < k; ++r) {
            const auto [lo, hi] = ranges[r];
            if (empty[r] || lo > hi || lo > max || hi < min) {
                out.add_empty_run();
                continue;
            }
            out.first.push_back(static_cast<std::int64_t>(native::width_i64(min, std::max(lo, min))));
            out.last.push_back(static_cast<std::int64_t>(native::width_i64(min, std::min(hi, max))));
        }
        return;
    }
    EndIndex<std::int64_t> index;
    for (std::size_t r = 0; r < k; ++r)
        if (!empty[r]) {
            index.ends.push_back(ranges[r].first);
            index.ends.push_back(ranges[r].second);
        }
    index.finish();
    out.n_codes = 2 * index.ends.size() + 1;
    {
        // Safe without the GIL: as above.
        py::gil_scoped_release release;
        native::segment_codes_i64_whole(col.ints(), n, index.ends, out.codes.data());
    }
    for (std::size_t r = 0; r < k; ++r) {
        if (empty[r]) {
            out.add_empty_run();
            continue;
        }
        out.first.push_back(index.code(ranges[r].first));
        out.last.push_back(index.code(ranges[r].second));
    }
}

// Double ranges (NaN ends match nothing) over the column's values taken as doubles.
inline void code_doubles(const NumericColumn &col, const std::vector<std::pair<double, double>> &ranges, Codes &out) {
    EndIndex<double> index;
    for (const auto &[lo, hi] : ranges) {
        if (std::isnan(lo) || std::isnan(hi)) continue;
        index.ends.push_back(lo);
        index.ends.push_back(hi);
    }
    index.finish();  // -0.0 and 0.0 are one end, as they compare
    out.n_codes = 2 * index.ends.size() + 1;
    {
        // Safe without the GIL: plain buffers, held by `col` and `out`.
        py::gil_scoped_release release;
        if (col.whole)
            native::segment_codes_i64(col.ints(), col.size(), index.ends, out.codes.data());
        else
            native::segment_codes_f64(col.doubles(), col.size(), index.ends, out.codes.data());
    }
    for (const auto &[lo, hi] : ranges) {
        if (std::isnan(lo) || std::isnan(hi)) {
            out.add_empty_run();
            continue;
        }
        out.first.push_back(index.code(lo));
        out.last.push_back(index.code(hi));
    }
}

// For a value v that a double holds exactly: v >= d exactly when v >= ceil(d), v <= d exactly
// when v <= floor(d). Bounds beyond 2^54 are clamped there, which changes no comparison with
// such values. NaN is left to the caller.
inline std::int64_t whole_at_least(double d) {
    return static_cast<std::int64_t>(std::ceil(std::clamp(d, -0x1p54, 0x1p54)));
}
inline std::int64_t whole_at_most(double d) {
    return static_cast<std::int64_t>(std::floor(std::clamp(d, -0x1p54, 0x1p54)));
}

}  // namespace detail

// Codes of an int64 or float64 Series for the closed ranges [low, high] given as Python objects,
// as `(column >= low) & (column <= high)` selects rows; a point value v is the range [v, v]
// (`column == v`). Nothing when the column is of another kind or a bound is not a number the
// comparison of which the codes can reproduce exactly.
inline std::optional<Codes> code_ranges(py::handle column, const std::vector<std::pair<py::handle, py::handle>> &bins) {
    if (plain_road_forced()) return std::nullopt;
    std::optional<NumericColumn> col = numeric_column(column);
    if (!col) return std::nullopt;
    const std::size_t k = bins.size();
    std::vector<Bound> lows, highs;
    bool any_whole = false, any_double = false;
    for (const auto &[lo, hi] : bins) {
        auto l = bound_of(lo, col->whole);
        if (!l) return std::nullopt;
        auto h = bound_of(hi, col->whole);
        if (!h) return std::nullopt;
        any_whole = any_whole || l->whole || h->whole;
        any_double = any_double || !l->whole || !h->whole;
        lows.push_back(*l);
        highs.push_back(*h);
    }
    Codes out;
    const std::size_t n = col->size();
    out.codes.resize(n);
    auto as_doubles = [&] {
        std::vector<std::pair<double, double>> ranges;
        for (std::size_t r = 0; r < k; ++r) ranges.emplace_back(lows[r].d, highs[r].d);
        detail::code_doubles(*col, ranges, out);
        return std::move(out);
    };
    if (!col->whole) return as_doubles();
    if (n == 0) {
        for (std::size_t r = 0; r < k; ++r) out.add_empty_run();
        return out;
    }
    std::int64_t min = 0, max = 0;
    native::min_max_i64(col->ints(), n, min, max);
    // Whole-number bounds compare with whole numbers; decimal bounds with the values as doubles,
    // which is a comparison of whole numbers when every value is a double exactly (tested on the
    // whole numbers).
    if (any_double && (min < -kExactWhole || max > kExactWhole)) {
        if (any_whole) return std::nullopt;
        return as_doubles();
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    std::vector<bool> empty;
    for (std::size_t r = 0; r < k; ++r) {
        const Bound &l = lows[r], &h = highs[r];
        const bool nan = (!l.whole && std::isnan(l.d)) || (!h.whole && std::isnan(h.d));
        empty.push_back(nan);
        if (nan) {
            ranges.emplace_back(1, 0);
            continue;
        }
        ranges.emplace_back(l.whole ? l.i : detail::whole_at_least(l.d), h.whole ? h.i : detail::whole_at_most(h.d));
    }
    detail::code_whole(*col, min, max, ranges, empty, out);
    return out;
}

}  // namespace glue::coding
