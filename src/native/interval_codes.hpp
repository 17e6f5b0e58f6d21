// Codes of numeric values against a set of closed ranges, so that the rows of every range can be
// counted from one pass over the values instead of one mask per range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace native {

// Ascending distinct range ends e[0] < ... < e[k-1] split the line into points and open gaps.
// The code of a value v: 2j + 1 when v == e[j]; 2j when e[j-1] < v < e[j] (j = 0 below the first
// end, j = k above the last); -1 for NaN. A closed range [e[i], e[j]] holds exactly the values of
// codes 2i + 1 to 2j + 1. Values compare as doubles (int64 values are converted first, as numpy
// compares an int64 array with a decimal). `ends` must be sorted, distinct and free of NaN.
void segment_codes_f64(const double *values, std::size_t n, const std::vector<double> &ends, std::int32_t *out);
void segment_codes_i64(const std::int64_t *values, std::size_t n, const std::vector<double> &ends,
                       std::int32_t *out);
// The same codes with whole-number ends, the values compared with them as whole numbers (as numpy
// compares an int64 array with a whole number).
void segment_codes_i64_whole(const std::int64_t *values, std::size_t n, const std::vector<std::int64_t> &ends,
                             std::int32_t *out);

// The code of an int64 value v is v - base: one code per whole number of [base, base + span).
// Every value must lie in that interval, and span must be below 2^31 (the caller passes the
// column's minimum, and checks its width with `width_i64`).
void offset_codes_i64(const std::int64_t *values, std::size_t n, std::int64_t base, std::int32_t *out);

// Smallest and largest of an int64 array (n > 0).
void min_max_i64(const std::int64_t *values, std::size_t n, std::int64_t &lo, std::int64_t &hi);

// hi - lo for lo <= hi, without overflow: the number of whole numbers in [lo, hi] less one.
inline std::uint64_t width_i64(std::int64_t lo, std::int64_t hi) {
    return static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
}

// Smallest and largest value of a double array, NaN ignored; false when every
// value is NaN.
bool min_max_f64(const double *values, std::size_t n, double &lo, double &hi);

// Number of codes c in [0, n_codes) per code; negative codes are skipped.
void histogram_codes(const std::int32_t *codes, std::size_t n, std::size_t n_codes, std::int64_t *out);

// Rows per closed range from a histogram of codes: out[r] = sum of hist[first[r] .. last[r]]
// (empty when first[r] > last[r]). O(n_codes + ranges).
void sum_code_ranges(const std::int64_t *hist, std::size_t n_codes, const std::vector<std::int64_t> &first,
                     const std::vector<std::int64_t> &last, std::int64_t *out);

}  // namespace native
