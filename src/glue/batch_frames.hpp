// Taking pandas columns apart for the native checks of the batch kinds.
#pragma once

#include "pyhelp/pyhelp.hpp"
#include "pyhelp/arrays.hpp"

#include <pybind11/numpy.h>

#include <cstdint>
#include <optional>

namespace glue {

namespace py = pybind11;

inline bool is_series(py::handle obj) {
    return py::isinstance(obj, py::module_::import("pandas").attr("Series"));
}

// The numpy kind letter of a column's dtype ('f', 'i', 'u', 'b', 'O', ...), or 0 for a pandas
// extension dtype or a byte order other than the machine's.
inline char numpy_kind(py::handle series) {
    py::object dtype = series.attr("dtype");
    if (!py::isinstance<py::dtype>(dtype)) return 0;
    if (!py::cast<bool>(dtype.attr("isnative"))) return 0;
    return py::cast<py::dtype>(dtype).kind();
}

// Both frames carry the same row labels in the same order, so pandas matches their rows by
// position.
inline bool same_index(py::handle a, py::handle b) {
    return py::cast<bool>(a.attr("index").attr("equals")(b.attr("index")));
}

// A numeric column as one contiguous buffer: doubles for float64, whole numbers widened to
// int64 (exact) for the other integer types. `keep` owns the buffer.
struct NumericBuffer {
    py::object keep;
    const double *f64 = nullptr;
    const std::int64_t *i64 = nullptr;
    std::size_t size = 0;
};

inline std::optional<NumericBuffer> numeric_buffer(py::handle series) {
    const char kind = numpy_kind(series);
    if (kind == 0) return std::nullopt;
    const auto itemsize = py::cast<py::dtype>(series.attr("dtype")).itemsize();
    NumericBuffer buf;
    if (kind == 'f' && itemsize == 8) {
        auto arr = pyhelp::as_array<double>(series.attr("to_numpy")());
        buf.f64 = arr.data();
        buf.size = static_cast<std::size_t>(arr.size());
        buf.keep = std::move(arr);
        return buf;
    }
    if (kind == 'i' || (kind == 'u' && itemsize < 8)) {
        auto arr = pyhelp::as_array<std::int64_t>(series.attr("to_numpy")());
        buf.i64 = arr.data();
        buf.size = static_cast<std::size_t>(arr.size());
        buf.keep = std::move(arr);
        return buf;
    }
    return std::nullopt;
}

}  // namespace glue
