// The checks' outlier marks over gathered rows of a float64 column: which of the given rows lie
// outside every one of a category's ranges, or outside a fit's interval. Each answers exactly as
// the per-value tests compare Python floats: `v < low or v > high`, so a NaN value is never an
// outlier, and a NaN bound makes every comparison with it false.
#pragma once

#include "native/range_check.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace native {

// Appends to `out`, in the order given, each row r of `rows` (positions into `values`) whose value
// lies in none of the closed intervals [lo, hi]. A NaN end is open (no value compares beyond
// it); an empty interval (lo > hi) holds no value. `gathered` is scratch space.
void outside_ranges_f64(const double *values, const std::int64_t *rows, std::size_t n,
                        const std::vector<Interval> &ranges, std::vector<double> &gathered,
                        std::vector<std::int64_t> &out);

// Appends to `out`, in the order given, each row r of `rows` whose value v has v < low or v > high
// and equals none of `exempt` (compared as doubles: -0.0 equals 0.0, NaN equals nothing).
void outside_interval_f64(const double *values, const std::int64_t *rows, std::size_t n, double low, double high,
                          std::vector<double> exempt, std::vector<std::int64_t> &out);

// out[i] = whether to[i] equals from[rows[j]] for some j: the result rows whose id is among the ids
// of the marked payload rows. Ids of a narrow span are looked up in a bitmap, others in a hash set.
void mark_members_i64(const std::int64_t *from, const std::int64_t *rows, std::size_t n_rows, const std::int64_t *to,
                      std::size_t n_to, std::uint8_t *out);

}  // namespace native
