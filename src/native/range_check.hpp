// Marking of values that lie outside every one of a set of closed intervals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace native {

// A closed interval [lo, hi]; both ends included.
struct Interval {
    double lo;
    double hi;
};

// Sorts the intervals by lower end and joins the overlapping ones, so that a value lies in the
// result exactly when it lies in one of the given intervals. Empty intervals (lo > hi) and
// intervals with a NaN end hold no value and are dropped.
std::vector<Interval> union_intervals(std::vector<Interval> intervals);

// out[i] = (prior[i] || values[i] lies in some interval) XOR negate, for intervals as
// `union_intervals` returns them (sorted, disjoint). A NaN value lies in no interval. Whole
// numbers are compared as doubles, as numpy compares an integer array with a double.
// A search over the sorted lower ends per value (eight values at a time where the processor
// has 512-bit vectors and k <= 15; otherwise a grid of cells settles most values with one
// lookup and the rest are searched): O(n log k) at worst. `out` may alias `prior`.
void mark_in_intervals_f64(const double *values, std::size_t n, const std::vector<Interval> &intervals,
                           const std::uint8_t *prior, bool negate, std::uint8_t *out);
void mark_in_intervals_i64(const std::int64_t *values, std::size_t n, const std::vector<Interval> &intervals,
                           const std::uint8_t *prior, bool negate, std::uint8_t *out);

}  // namespace native
