// Numeric columns against closed ranges, for the runtime mapping and the correlated attribute
// distribution: the values of an int64 or float64 column become codes (see native/interval_codes)
// such that every range is a run of codes.
#pragma once

#include "pyhelp/pyhelp.hpp"

#include "native/interval_codes.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace glue {

namespace py = pybind11;

// Every whole number of this size or less is a double exactly.
constexpr double kExactWhole = 9007199254740992.0;  // 2^53

// A range bound as the double that numpy compares the column with, when that comparison is
// exactly a comparison of doubles: a plain or numpy number (a whole number within 2^53). Anything
// else (text, None, huge whole numbers) is left to the frame library.
inline std::optional<double> bound_of(py::handle b) {
    PyObject *o = b.ptr();
    if (PyFloat_Check(o)) return PyFloat_AsDouble(o);
    const bool np_int = py::isinstance(b, py::module_::import("numpy").attr("integer"));
    if (PyLong_Check(o) || np_int) {
        py::object as_long = pyhelp::as_int(b);
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(as_long.ptr(), &overflow);
        if (overflow || std::fabs(static_cast<double>(v)) > kExactWhole) return std::nullopt;
        return static_cast<double>(v);
    }
    if (py::isinstance(b, py::module_::import("numpy").attr("floating"))) return pyhelp::as_float(b).cast<double>();
    return std::nullopt;
}

struct Range {
    double lo, hi;
};

// The codes of a column's rows with, per range, its run of codes [first, last].
struct Coded {
    std::vector<std::int32_t> codes;
    std::size_t n_codes = 0;
    std::vector<std::int64_t> first, last;
};

// The column's values as a contiguous int64 or float64 array, or None for any other column.
inline py::object numeric_array(py::handle column, bool &is_int) {
    if (!py::isinstance(column, py::module_::import("pandas").attr("Series"))) return py::none();
    py::object np = py::module_::import("numpy");
    py::object dtype = column.attr("dtype");
    if (pyhelp::eq(dtype, np.attr("int64"))) {
        is_int = true;
        return py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(column.attr("to_numpy")());
    }
    if (pyhelp::eq(dtype, np.attr("float64"))) {
        is_int = false;
        return py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(column.attr("to_numpy")());
    }
    return py::none();
}

// Codes of a numeric column (an int64 or float64 Series) for the given ranges, or nothing when
// the column is not such a column or its values do not compare exactly as doubles (int64 values
// beyond 2^53); the caller then takes the frame library's own road.
inline std::optional<Coded> code_column(py::handle column, const std::vector<Range> &ranges) {
    bool is_int = false;
    py::object arr = numeric_array(column, is_int);
    if (arr.is_none()) return std::nullopt;
    Coded out;
    const auto a = py::reinterpret_borrow<py::array>(arr);
    const auto n = static_cast<std::size_t>(a.size());
    out.codes.resize(n);
    const std::size_t k = ranges.size();
    out.first.resize(k);
    out.last.resize(k);
    if (is_int && n > 0) {
        const auto *v = static_cast<const std::int64_t *>(a.data());
        std::int64_t lo = 0, hi = 0;
        native::min_max_i64(v, n, lo, hi);
        if (static_cast<double>(lo) < -kExactWhole || static_cast<double>(hi) > kExactWhole) return std::nullopt;
        // A narrow whole-number column: one code per whole number of its range.
        const auto span = static_cast<std::uint64_t>(hi - lo) + 1;
        if (span <= std::max<std::uint64_t>(4 * n, 1u << 16) && span < (1u << 30)) {
            out.n_codes = static_cast<std::size_t>(span);
            {
                // Safe without the GIL: plain buffers, held by `arr` and `out`.
                py::gil_scoped_release release;
                native::offset_codes_i64(v, n, lo, out.codes.data());
            }
            const double dlo = static_cast<double>(lo), dhi = static_cast<double>(hi);
            for (std::size_t r = 0; r < k; ++r) {
                const double l = ranges[r].lo, h = ranges[r].hi;
                if (std::isnan(l) || std::isnan(h) || l > dhi || h < dlo || l > h) {
                    out.first[r] = 1;
                    out.last[r] = 0;
                    continue;
                }
                const double cl = std::max(std::ceil(l), dlo), ch = std::min(std::floor(h), dhi);
                out.first[r] = static_cast<std::int64_t>(cl - dlo);
                out.last[r] = static_cast<std::int64_t>(ch - dlo);
            }
            return out;
        }
    }
    std::vector<double> ends;
    ends.reserve(2 * k);
    for (const Range &r : ranges) {
        if (!std::isnan(r.lo)) ends.push_back(r.lo);
        if (!std::isnan(r.hi)) ends.push_back(r.hi);
    }
    std::sort(ends.begin(), ends.end());
    ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
    out.n_codes = 2 * ends.size() + 1;
    {
        // Safe without the GIL: plain buffers, held by `arr` and `out`.
        py::gil_scoped_release release;
        if (is_int)
            native::segment_codes_i64(static_cast<const std::int64_t *>(a.data()), n, ends, out.codes.data());
        else
            native::segment_codes_f64(static_cast<const double *>(a.data()), n, ends, out.codes.data());
    }
    auto index = [&](double e) {
        return static_cast<std::int64_t>(std::lower_bound(ends.begin(), ends.end(), e) - ends.begin());
    };
    for (std::size_t r = 0; r < k; ++r) {
        if (std::isnan(ranges[r].lo) || std::isnan(ranges[r].hi)) {
            out.first[r] = 1;
            out.last[r] = 0;
            continue;
        }
        out.first[r] = 2 * index(ranges[r].lo) + 1;
        out.last[r] = 2 * index(ranges[r].hi) + 1;
    }
    return out;
}

}  // namespace glue
