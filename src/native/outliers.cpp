/*
 * Finds outlier rows of a float64 column among given row positions, keeping them in input order.
 * outside_ranges_f64 gathers the values and marks them against the union of a category's ranges.
 * outside_interval_f64 compares each value with one interval and skips exempt values.
 * mark_members_i64 flags target ids that appear among the ids of the given rows, using a bitmap
 * when the ids span a narrow range and a hash set otherwise.
 */
#include "native/outliers.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <utility>

namespace native {

void outside_ranges_f64(const double *values, const std::int64_t *rows, std::size_t n,
                        const std::vector<Interval> &ranges, std::vector<double> &gathered,
                        std::vector<std::int64_t> &out) {
    // A NaN end compares false with every value: that side is open.
    std::vector<Interval> open = ranges;
    for (auto &range : open) {
        // Replacing a NaN end with an infinity makes that side accept every value before the
        // ranges are merged.
        if (std::isnan(range.lo)) range.lo = -HUGE_VAL;
        if (std::isnan(range.hi)) range.hi = HUGE_VAL;
    }
    gathered.resize(n);
    // rows holds positions into values, so gathered[i] is the value of rows[i].
    for (std::size_t i = 0; i < n; ++i) gathered[i] = values[rows[i]];
    std::vector<std::uint8_t> outside(n, 0);  // no prior marks; marked in place
    mark_in_intervals_f64(gathered.data(), n, union_intervals(std::move(open)), outside.data(), true, outside.data());
    // NaN values are dropped here whatever their mark, so a NaN is never reported.
    for (std::size_t i = 0; i < n; ++i)
        if (outside[i] && !std::isnan(gathered[i])) out.push_back(rows[i]);
}

void outside_interval_f64(const double *values, const std::int64_t *rows, std::size_t n, double low, double high,
                          std::vector<double> exempt, std::vector<std::int64_t> &out) {
    // NaN equals nothing, so NaN exemptions are removed. Sorting prepares the binary search.
    exempt.erase(std::remove_if(exempt.begin(), exempt.end(), [](double v) { return std::isnan(v); }), exempt.end());
    std::sort(exempt.begin(), exempt.end());
    for (std::size_t i = 0; i < n; ++i) {
        const double v = values[rows[i]];
        // Both comparisons are false for a NaN value or a NaN bound, so such rows are never
        // appended.
        if (!(v < low || v > high)) continue;
        if (!exempt.empty() && std::binary_search(exempt.begin(), exempt.end(), v)) continue;
        out.push_back(rows[i]);
    }
}

void mark_members_i64(const std::int64_t *from, const std::int64_t *rows, std::size_t n_rows, const std::int64_t *to,
                      std::size_t n_to, std::uint8_t *out) {
    std::fill(out, out + n_to, std::uint8_t{0});
    // With no rows, every output stays 0.
    if (n_rows == 0) return;
    std::int64_t lo = from[rows[0]], hi = lo;
    for (std::size_t j = 1; j < n_rows; ++j) {
        lo = std::min(lo, from[rows[j]]);
        hi = std::max(hi, from[rows[j]]);
    }
    // The span as unsigned: hi - lo may exceed int64 (its wrap-around is then the true difference).
    const std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
    // The bitmap is used when the span is small against the input sizes. For example, 10 rows and
    // 100 targets allow a span below 64 * 110 + 4096 = 11136, so a span of 10000 needs 157 words.
    if (span < 64 * static_cast<std::uint64_t>(n_rows + n_to) + 4096) {
        std::vector<std::uint64_t> bits(span / 64 + 1, 0);
        for (std::size_t j = 0; j < n_rows; ++j) {
            const std::uint64_t k = static_cast<std::uint64_t>(from[rows[j]]) - static_cast<std::uint64_t>(lo);
            bits[k >> 6] |= std::uint64_t{1} << (k & 63);
        }
        for (std::size_t i = 0; i < n_to; ++i) {
            // Targets outside [lo, hi] cannot be members, and skipping them keeps k within the
            // bitmap.
            if (to[i] < lo || to[i] > hi) continue;
            const std::uint64_t k = static_cast<std::uint64_t>(to[i]) - static_cast<std::uint64_t>(lo);
            out[i] = static_cast<std::uint8_t>((bits[k >> 6] >> (k & 63)) & 1u);
        }
        return;
    }
    // A wide span falls back to a hash set of the row ids.
    std::unordered_set<std::int64_t> marked;
    marked.reserve(n_rows);
    for (std::size_t j = 0; j < n_rows; ++j) marked.insert(from[rows[j]]);
    for (std::size_t i = 0; i < n_to; ++i) out[i] = marked.count(to[i]) != 0;
}

}  // namespace native
