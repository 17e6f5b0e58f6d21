#include "native/range_check.hpp"

#include <algorithm>
#include <cmath>

namespace native {

std::vector<Interval> union_intervals(std::vector<Interval> intervals) {
    // `!(lo <= hi)` also drops an interval with a NaN end.
    intervals.erase(std::remove_if(intervals.begin(), intervals.end(),
                                   [](const Interval &iv) { return !(iv.lo <= iv.hi); }),
                    intervals.end());
    std::sort(intervals.begin(), intervals.end(),
              [](const Interval &a, const Interval &b) { return a.lo < b.lo; });
    std::vector<Interval> merged;
    for (const Interval &iv : intervals) {
        if (!merged.empty() && iv.lo <= merged.back().hi)
            merged.back().hi = std::max(merged.back().hi, iv.hi);
        else
            merged.push_back(iv);
    }
    return merged;
}

namespace {

inline bool inside(double v, const std::vector<double> &los, const std::vector<double> &his) {
    if (std::isnan(v)) return false;
    // The last interval starting at or below v is the only one that can hold it.
    auto it = std::upper_bound(los.begin(), los.end(), v);
    if (it == los.begin()) return false;
    return v <= his[static_cast<std::size_t>(it - los.begin()) - 1];
}

template <typename T>
void mark(const T *values, std::size_t n, const std::vector<Interval> &intervals, const std::uint8_t *prior,
          bool negate, std::uint8_t *out) {
    std::vector<double> los, his;
    los.reserve(intervals.size());
    his.reserve(intervals.size());
    for (const Interval &iv : intervals) {
        los.push_back(iv.lo);
        his.push_back(iv.hi);
    }
    const std::uint8_t flip = negate ? 1 : 0;
    for (std::size_t i = 0; i < n; ++i) {
        const bool hit = prior[i] != 0 || inside(static_cast<double>(values[i]), los, his);
        out[i] = static_cast<std::uint8_t>((hit ? 1 : 0) ^ flip);
    }
}

}  // namespace

void mark_in_intervals_f64(const double *values, std::size_t n, const std::vector<Interval> &intervals,
                           const std::uint8_t *prior, bool negate, std::uint8_t *out) {
    mark(values, n, intervals, prior, negate, out);
}

void mark_in_intervals_i64(const std::int64_t *values, std::size_t n, const std::vector<Interval> &intervals,
                           const std::uint8_t *prior, bool negate, std::uint8_t *out) {
    mark(values, n, intervals, prior, negate, out);
}

}  // namespace native
