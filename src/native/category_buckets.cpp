#include "native/category_buckets.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace native {

namespace {

template <typename Code, typename Present>
void group_impl(Code code, std::size_t n, std::int64_t n_codes, std::int64_t *offsets, std::int64_t *positions,
                Present present) {
    const auto groups = static_cast<std::size_t>(n_codes > 0 ? n_codes : 0);
    auto group = [&](std::size_t r) -> std::int64_t {
        const std::int64_t c = code(r);
        return c < n_codes && present(r) ? c : -1;
    };
    std::fill(offsets, offsets + groups + 1, std::int64_t{0});
    for (std::size_t r = 0; r < n; ++r) {
        const std::int64_t c = group(r);
        if (c >= 0) ++offsets[static_cast<std::size_t>(c) + 1];
    }
    for (std::size_t c = 0; c < groups; ++c) offsets[c + 1] += offsets[c];
    std::vector<std::int64_t> cursor(offsets, offsets + groups);
    for (std::size_t r = 0; r < n; ++r) {
        const std::int64_t c = group(r);
        if (c >= 0) positions[cursor[static_cast<std::size_t>(c)]++] = static_cast<std::int64_t>(r);
    }
}

// The order statistics numpy reads for quantile q of n values: floor((n - 1) q) and the next
// one, both the last when the index reaches n - 1; gamma the index less the first.
struct Neighbours {
    std::size_t previous, next;
    double gamma;
};

Neighbours neighbours(std::size_t n, double q) {
    const double virtual_index = static_cast<double>(n - 1) * q;
    double previous = std::floor(virtual_index);
    double next = previous + 1;
    if (virtual_index >= static_cast<double>(n - 1)) previous = next = -1;
    if (virtual_index < 0) previous = next = 0;
    const double gamma = virtual_index - previous;
    auto index = [&](double i) { return i < 0 ? n - 1 : static_cast<std::size_t>(i); };
    return {index(previous), index(next), gamma};
}

// The k-th smallest of values[first, n), putting it at position k (values before `first` are
// already at most it). When `placed`, values[first] is the previous order statistic: every later
// value is at least it, so the next one is the least of the rest, found in one scan.
template <typename T>
T select(T *values, std::size_t n, std::size_t first, bool placed, std::size_t k) {
    if (placed && k == first) return values[k];
    if (placed && k == first + 1) {
        std::iter_swap(values + k, std::min_element(values + k, values + n));
        return values[k];
    }
    std::nth_element(values + first, values + k, values + n);
    return values[k];
}

// The order statistics at `ranks` (ascending) of n values without NaN, through buckets: a
// non-decreasing map spreads the values over equal buckets of [least, largest], so the k-th
// smallest lies in the bucket where the running count passes k, and only the values of the few
// buckets that hold a wanted rank are selected among. Two passes and small selections instead of
// selections over all values. False (nothing written) when the values do not spread: a span that
// is not finite and positive, or too few values to gain.
template <typename T>
bool bucket_order_stats(const T *values, std::size_t n, const std::vector<std::size_t> &ranks, std::vector<T> &out) {
    constexpr std::size_t kBuckets = 4096;
    if (n < 4 * kBuckets) return false;
    // Four running pairs: the comparisons of one step do not wait on the last step's.
    T lo4[4] = {values[0], values[0], values[0], values[0]}, hi4[4] = {values[0], values[0], values[0], values[0]};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (std::size_t j = 0; j < 4; ++j) {
            lo4[j] = values[i + j] < lo4[j] ? values[i + j] : lo4[j];
            hi4[j] = values[i + j] > hi4[j] ? values[i + j] : hi4[j];
        }
    for (; i < n; ++i) {
        lo4[0] = values[i] < lo4[0] ? values[i] : lo4[0];
        hi4[0] = values[i] > hi4[0] ? values[i] : hi4[0];
    }
    const T least = std::min({lo4[0], lo4[1], lo4[2], lo4[3]});
    const T largest = std::max({hi4[0], hi4[1], hi4[2], hi4[3]});
    const auto lo = static_cast<double>(least);
    const double span = static_cast<double>(largest) - lo;
    const double scale = static_cast<double>(kBuckets) / span;
    if (!std::isfinite(lo) || !std::isfinite(span) || !(span > 0) || !std::isfinite(scale) || !(scale > 0))
        return false;
    // v - lo >= 0 for every value, and each step (subtraction, product, truncation) keeps order.
    auto bucket = [&](T v) -> std::size_t {
        const double x = (static_cast<double>(v) - lo) * scale;
        return x >= static_cast<double>(kBuckets - 1) ? kBuckets - 1 : static_cast<std::size_t>(x);
    };
    std::vector<std::size_t> count(kBuckets + 1, 0);
    for (std::size_t i = 0; i < n; ++i) ++count[bucket(values[i]) + 1];
    for (std::size_t b = 0; b < kBuckets; ++b) count[b + 1] += count[b];  // count[b]: values below bucket b
    // The bucket of each rank, and a slot per bucket that holds one.
    std::vector<std::int32_t> slot_of(kBuckets, -1);
    std::vector<std::size_t> bucket_of(ranks.size());
    std::vector<std::vector<T>> held;
    for (std::size_t r = 0; r < ranks.size(); ++r) {
        const std::size_t b = static_cast<std::size_t>(
            std::upper_bound(count.begin(), count.end(), ranks[r]) - count.begin() - 1);
        bucket_of[r] = b;
        if (slot_of[b] < 0) {
            slot_of[b] = static_cast<std::int32_t>(held.size());
            held.emplace_back();
            held.back().reserve(count[b + 1] - count[b]);
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t s = slot_of[bucket(values[i])];
        if (s >= 0) held[static_cast<std::size_t>(s)].push_back(values[i]);
    }
    out.resize(ranks.size());
    for (std::size_t r = 0; r < ranks.size(); ++r) {
        auto &in_bucket = held[static_cast<std::size_t>(slot_of[bucket_of[r]])];
        const std::size_t local = ranks[r] - count[bucket_of[r]];
        std::nth_element(in_bucket.begin(), in_bucket.begin() + static_cast<std::ptrdiff_t>(local), in_bucket.end());
        out[r] = in_bucket[local];
    }
    return true;
}

template <typename T, typename Lerp>
void percentiles_impl(T *values, std::size_t n, const double *qs, std::size_t n_qs, double *out, Lerp lerp) {
    // Order statistics in ascending index order, each selection on what lies above the last.
    std::vector<std::pair<std::size_t, std::size_t>> wanted;  // (index, slot)
    std::vector<Neighbours> nb(n_qs);
    for (std::size_t i = 0; i < n_qs; ++i) {
        nb[i] = neighbours(n, qs[i]);
        wanted.emplace_back(nb[i].previous, 2 * i);
        wanted.emplace_back(nb[i].next, 2 * i + 1);
    }
    std::sort(wanted.begin(), wanted.end());
    std::vector<T> stat(2 * n_qs);
    std::vector<std::size_t> ranks;
    for (const auto &w : wanted) ranks.push_back(w.first);
    std::vector<T> found;
    if (bucket_order_stats(values, n, ranks, found)) {
        for (std::size_t r = 0; r < wanted.size(); ++r) stat[wanted[r].second] = found[r];
        for (std::size_t i = 0; i < n_qs; ++i) out[i] = lerp(stat[2 * i], stat[2 * i + 1], nb[i].gamma);
        return;
    }
    std::size_t first = 0;
    bool placed = false;
    for (const auto &[index, slot] : wanted) {
        stat[slot] = select(values, n, first, placed, index);
        first = index;
        placed = true;
    }
    for (std::size_t i = 0; i < n_qs; ++i) out[i] = lerp(stat[2 * i], stat[2 * i + 1], nb[i].gamma);
}

}  // namespace

void group_present_rows_f64(const std::int64_t *codes, const double *values, std::size_t n, std::int64_t n_codes,
                            std::int64_t *offsets, std::int64_t *positions) {
    group_impl([&](std::size_t r) { return codes[r]; }, n, n_codes, offsets, positions,
               [&](std::size_t r) { return !std::isnan(values[r]); });
}

void group_rows(const std::int64_t *codes, std::size_t n, std::int64_t n_codes, std::int64_t *offsets,
                std::int64_t *positions) {
    group_impl([&](std::size_t r) { return codes[r]; }, n, n_codes, offsets, positions,
               [](std::size_t) { return true; });
}

void group_present_ids_f64(const std::uint16_t *ids, const std::int64_t *code_of_id, const double *values,
                           std::size_t n, std::int64_t n_codes, std::int64_t *offsets, std::int64_t *positions) {
    group_impl([&](std::size_t r) { return code_of_id[ids[r]]; }, n, n_codes, offsets, positions,
               [&](std::size_t r) { return !std::isnan(values[r]); });
}

void group_ids(const std::uint16_t *ids, const std::int64_t *code_of_id, std::size_t n, std::int64_t n_codes,
               std::int64_t *offsets, std::int64_t *positions) {
    group_impl([&](std::size_t r) { return code_of_id[ids[r]]; }, n, n_codes, offsets, positions,
               [](std::size_t) { return true; });
}

void linear_percentiles_f64(double *values, std::size_t n, const double *qs, std::size_t n_qs, double *out) {
    percentiles_impl(values, n, qs, n_qs, out, [](double a, double b, double t) {
        const double diff = b - a;
        double r = a + diff * t;
        if (t >= 0.5) r = b - diff * (1 - t);
        return r;
    });
}

void linear_percentiles_i64(std::int64_t *values, std::size_t n, const double *qs, std::size_t n_qs, double *out) {
    percentiles_impl(values, n, qs, n_qs, out, [](std::int64_t a, std::int64_t b, double t) {
        const auto diff = static_cast<double>(
            static_cast<std::int64_t>(static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a)));
        double r = static_cast<double>(a) + diff * t;
        if (t >= 0.5) r = static_cast<double>(b) - diff * (1 - t);
        return r;
    });
}

}  // namespace native
