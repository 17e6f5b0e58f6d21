// Counting the distinct values of one column, with an early stop.
//
// The result equals the length of pandas' `Series.unique()` on the same values (all NaNs are
// one value, 0.0 and -0.0 are one value), capped: counting stops as soon as `stop_at` distinct
// values were seen, so a caller that only needs to know whether a column has more than k
// distinct values passes k + 1 and pays for the first k + 1 distinct values, not the column.
#pragma once

#include <cstddef>
#include <cstdint>

namespace native {

// `data` points at the first element, `stride` is the distance between elements in bytes
// (a column of a frame is not always contiguous). Returns min(distinct values, stop_at).
std::size_t count_distinct_float64(const void *data, std::size_t n, std::ptrdiff_t stride, std::size_t stop_at);
std::size_t count_distinct_float32(const void *data, std::size_t n, std::ptrdiff_t stride, std::size_t stop_at);
std::size_t count_distinct_int64(const void *data, std::size_t n, std::ptrdiff_t stride, std::size_t stop_at);
std::size_t count_distinct_int32(const void *data, std::size_t n, std::ptrdiff_t stride, std::size_t stop_at);
std::size_t count_distinct_int16(const void *data, std::size_t n, std::ptrdiff_t stride, std::size_t stop_at);
std::size_t count_distinct_int8(const void *data, std::size_t n, std::ptrdiff_t stride, std::size_t stop_at);

}  // namespace native
