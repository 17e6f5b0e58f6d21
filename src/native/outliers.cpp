#include "native/outliers.hpp"

#include <algorithm>
#include <cmath>

namespace native {

void outside_ranges_f64(const double *values, const std::int64_t *rows, std::size_t n,
                        const std::vector<Interval> &ranges, std::vector<double> &gathered,
                        std::vector<std::int64_t> &out) {
    for (const auto &range : ranges)
        if (std::isnan(range.lo) || std::isnan(range.hi)) return;
    gathered.resize(n);
    for (std::size_t i = 0; i < n; ++i) gathered[i] = values[rows[i]];
    std::vector<std::uint8_t> outside(n, 0);  // no prior marks; marked in place
    mark_in_intervals_f64(gathered.data(), n, union_intervals(ranges), outside.data(), true, outside.data());
    for (std::size_t i = 0; i < n; ++i)
        if (outside[i] && !std::isnan(gathered[i])) out.push_back(rows[i]);
}

void outside_interval_f64(const double *values, const std::int64_t *rows, std::size_t n, double low, double high,
                          std::vector<double> exempt, std::vector<std::int64_t> &out) {
    exempt.erase(std::remove_if(exempt.begin(), exempt.end(), [](double v) { return std::isnan(v); }), exempt.end());
    std::sort(exempt.begin(), exempt.end());
    for (std::size_t i = 0; i < n; ++i) {
        const double v = values[rows[i]];
        if (!(v < low || v > high)) continue;
        if (!exempt.empty() && std::binary_search(exempt.begin(), exempt.end(), v)) continue;
        out.push_back(rows[i]);
    }
}

}  // namespace native
