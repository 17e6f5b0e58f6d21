/*
 * Turns numeric values into segment codes against sorted range ends, using a binary search whose
 * step count depends only on the number of ends. For large float columns, segment_codes_f64 first
 * maps values into 4096 order-keeping buckets, and only buckets that contain an end need the
 * search. The remaining helpers support counting rows per range: histogram_codes tallies codes,
 * and sum_code_ranges adds up a span of codes per range through prefix sums.
 */
#include "native/interval_codes.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace native {

namespace {

// Number of ends at or below v, by a binary search whose steps depend on k only (no
// data-dependent branch, so consecutive values overlap in the pipeline).
template <typename T>
inline std::size_t count_at_or_below(const T *e, std::size_t k, T v) {
    // With no ends, every value counts zero ends below it and gets code 0.
    if (k == 0) return 0;
    const T *base = e;
    std::size_t len = k;
    // Each step keeps base at the last end known to be <= v, or at e[0]. For e = {1, 3, 5} and v =
    // 4: len 3, half 1, 3 <= 4 moves base to e+1; len 2, half 1, 5 > 4 stays; the result is 1 + (3
    // <= 4) = 2.
    while (len > 1) {
        const std::size_t half = len / 2;
        base = (base[half] <= v) ? base + half : base;
        len -= half;
    }
    return static_cast<std::size_t>(base - e) + (*base <= v ? 1 : 0);
}

template <typename T>
inline std::int32_t segment_code(const T *e, std::size_t k, T v) {
    if constexpr (std::is_floating_point_v<T>)
        if (std::isnan(v)) return -1;
    const std::size_t p = count_at_or_below(e, k, v);
    const bool on_end = p > 0 && e[p - 1] == v;
    // With e = {1, 3, 5}: v = 4 gives p = 2 and e[1] != 4, so code 4 (the gap between 3 and 5). v
    // = 3 gives p = 2 and e[1] == 3, so code 3.
    return static_cast<std::int32_t>(on_end ? 2 * (p - 1) + 1 : 2 * p);
}

template <typename T>
void segment_codes(const T *values, std::size_t n, const std::vector<double> &ends, std::int32_t *out) {
    const double *e = ends.data();
    const std::size_t k = ends.size();
    // Each value is converted to double before comparing, so int64 values beyond 2^53 compare
    // after rounding.
    for (std::size_t i = 0; i < n; ++i) out[i] = segment_code(e, k, static_cast<double>(values[i]));
}

}  // namespace

namespace {

// Bucket of a value (or end) among `n_buckets` equal slices of [lo, hi]; non-decreasing in v
// (rounded subtraction and multiplication by a positive number keep order), clamped.
inline std::size_t bucket_of(double v, double lo, double scale, std::size_t n_buckets) {
    const double t = (v - lo) * scale;
    // A negative t fails the test, and so does a NaN t, so both go to bucket 0.
    if (!(t >= 0)) return 0;
    // Catches t at or beyond the top, including infinity, before the cast. With lo 0, hi 10 and
    // scale 409.6, v = 10 gives t = 4096, which goes to bucket 4095.
    if (t >= static_cast<double>(n_buckets)) return n_buckets - 1;
    return std::min(static_cast<std::size_t>(t), n_buckets - 1);
}

}  // namespace

void segment_codes_f64(const double *values, std::size_t n, const std::vector<double> &ends, std::int32_t *out) {
    constexpr std::size_t kBuckets = 4096;
    double lo = 0, hi = 0;
    // Falls back to the plain search below 16384 values, with fewer than 4 ends, when every value
    // is NaN, when the minimum or maximum is infinite, or when all values are equal.
    if (n < 4 * kBuckets || ends.size() < 4 || !min_max_f64(values, n, lo, hi) || !std::isfinite(lo) ||
        !std::isfinite(hi) || !(hi > lo)) {
        segment_codes(values, n, ends, out);
        return;
    }
    const double scale = static_cast<double>(kBuckets) / (hi - lo);
    // hi - lo can be so small that its reciprocal scaled by 4096 overflows.
    if (!std::isfinite(scale)) {
        segment_codes(values, n, ends, out);
        return;
    }
    // As bucketing keeps order, a bucket that no end falls in holds values of one gap only: those
    // above the ends of lower buckets and below those of higher ones. Its code is looked up; a
    // bucket holding an end falls back to the search.
    std::vector<std::int32_t> code(kBuckets + 1, 0);
    std::vector<std::size_t> ends_below(kBuckets + 1, 0);
    // Ends outside [lo, hi] clamp into the first or last bucket, so those buckets are marked and
    // use the search. ends_below[b + 1] counts the ends in bucket b.
    for (double e : ends) {
        const std::size_t b = bucket_of(e, lo, scale, kBuckets);
        code[b] = -2;
        ++ends_below[b + 1];
    }
    // After the prefix sum, ends_below[b] is the number of ends in buckets below b. For example,
    // with ends in buckets 2 and 7, bucket 5 gets code 2 * 1 = 2.
    for (std::size_t b = 0; b < kBuckets; ++b) {
        ends_below[b + 1] += ends_below[b];
        if (code[b] != -2) code[b] = static_cast<std::int32_t>(2 * ends_below[b]);
    }
    const double *e = ends.data();
    const std::size_t k = ends.size();
    const std::int32_t *table = code.data();
    for (std::size_t i = 0; i < n; ++i) {
        const double v = values[i];
        // NaN is tested first because bucket_of would place it in bucket 0 and give it that
        // bucket's code.
        if (std::isnan(v)) {
            out[i] = -1;
            continue;
        }
        const std::int32_t c = table[bucket_of(v, lo, scale, kBuckets)];
        // A negative entry (-2) means the bucket holds an end, so the value is searched.
        out[i] = c >= 0 ? c : segment_code(e, k, v);
    }
}

void segment_codes_i64(const std::int64_t *values, std::size_t n, const std::vector<double> &ends,
                       std::int32_t *out) {
    // int64 values take the generic path with conversion to double and no bucket table.
    segment_codes(values, n, ends, out);
}

void segment_codes_i64_whole(const std::int64_t *values, std::size_t n, const std::vector<std::int64_t> &ends,
                             std::int32_t *out) {
    const std::int64_t *e = ends.data();
    const std::size_t k = ends.size();
    // Values and ends are both int64, so the comparison is exact.
    for (std::size_t i = 0; i < n; ++i) out[i] = segment_code(e, k, values[i]);
}

void offset_codes_i64(const std::int64_t *values, std::size_t n, std::int64_t base, std::int32_t *out) {
    // width_i64 gives v - base without signed overflow. Under the span below 2^31, the result fits
    // an int32 code.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int32_t>(width_i64(base, values[i]));
}

void min_max_i64(const std::int64_t *values, std::size_t n, std::int64_t &lo, std::int64_t &hi) {
    // Reads values[0], so n must be at least 1.
    lo = hi = values[0];
    for (std::size_t i = 1; i < n; ++i) {
        lo = std::min(lo, values[i]);
        hi = std::max(hi, values[i]);
    }
}

bool min_max_f64(const double *values, std::size_t n, double &lo, double &hi) {
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = values[i];
        // NaNs are skipped, and the first non-NaN value seeds both lo and hi.
        if (std::isnan(v)) continue;
        if (!any) {
            lo = hi = v;
            any = true;
        } else {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    }
    return any;
}

void histogram_codes(const std::int32_t *codes, std::size_t n, std::size_t n_codes, std::int64_t *out) {
    std::fill(out, out + n_codes, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t c = codes[i];
        // Codes that are negative or not below n_codes are left out of the tally.
        if (c >= 0 && static_cast<std::size_t>(c) < n_codes) ++out[c];
    }
}

void sum_code_ranges(const std::int64_t *hist, std::size_t n_codes, const std::vector<std::int64_t> &first,
                     const std::vector<std::int64_t> &last, std::int64_t *out) {
    std::vector<std::int64_t> prefix(n_codes + 1, 0);
    // prefix[c] holds the rows of codes below c, so each range costs two lookups.
    for (std::size_t c = 0; c < n_codes; ++c) prefix[c + 1] = prefix[c] + hist[c];
    const auto n = static_cast<std::int64_t>(n_codes);
    for (std::size_t r = 0; r < first.size(); ++r) {
        // Each range is clamped to [0, n_codes - 1]. With hist {2, 0, 3, 1}, first 1 and last 5
        // give a = 1 and b = 3, so out = prefix[4] - prefix[1] = 6 - 2 = 4.
        const std::int64_t a = std::max<std::int64_t>(first[r], 0);
        const std::int64_t b = std::min<std::int64_t>(last[r], n - 1);
        out[r] = a <= b ? prefix[static_cast<std::size_t>(b) + 1] - prefix[static_cast<std::size_t>(a)] : 0;
    }
}

}  // namespace native
