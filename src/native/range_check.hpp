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

// How `mark_in_intervals_*` classifies values. Auto picks the vector search where the processor
// has 512-bit vectors and k <= kRangeVectorMaxIntervals, else the grid. Vector is that search
// (values past the last multiple of sixteen go through the exact search); Grid is a grid of cells
// that settles most values with one lookup and searches the rest (all of them when the intervals
// give no usable grid: none, an infinite end, a span too small or too large); Exact searches every
// value. All paths give the same result; forcing one is for tests and measurements.
enum class RangePath { Auto, Vector, Grid, Exact };

constexpr std::size_t kRangeVectorMaxIntervals = 15;

// Whether this build and processor can run the vector path at all.
bool range_vector_supported();

// out[i] = (prior[i] || values[i] lies in some interval) XOR negate, for intervals as
// `union_intervals` returns them (sorted, disjoint) and prior flags of 0 or 1. A NaN value lies
// in no interval. Whole numbers are compared as doubles, as numpy compares an integer array with
// a double. O(n log k) at worst. `out` may alias `prior`. Returns false, writing nothing, when
// the vector path is forced but cannot run (see above).
bool mark_in_intervals_f64(const double *values, std::size_t n, const std::vector<Interval> &intervals,
                           const std::uint8_t *prior, bool negate, std::uint8_t *out,
                           RangePath path = RangePath::Auto);
bool mark_in_intervals_i64(const std::int64_t *values, std::size_t n, const std::vector<Interval> &intervals,
                           const std::uint8_t *prior, bool negate, std::uint8_t *out,
                           RangePath path = RangePath::Auto);

}  // namespace native
