#include "native/range_check.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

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

// Sorted, disjoint intervals prepared for the exact search. `lo` holds the lower ends followed
// by +inf; `hi` holds NaN followed by the upper ends. For p = the number of lower ends at or
// below v, the value lies in an interval exactly when v <= hi[p] (p = 0 and a NaN v compare
// false with the NaN).
struct Lookup {
    std::vector<double> lo, hi;
    std::size_t k = 0;

    explicit Lookup(const std::vector<Interval> &intervals) : k(intervals.size()) {
        lo.reserve(k + 1);
        hi.reserve(k + 1);
        hi.push_back(std::numeric_limits<double>::quiet_NaN());
        for (const Interval &iv : intervals) {
            lo.push_back(iv.lo);
            hi.push_back(iv.hi);
        }
        lo.push_back(std::numeric_limits<double>::infinity());
    }

    // Binary search without data-dependent branches: the step count depends on k only.
    bool inside(double v) const {
        if (k == 0) return false;
        const double *base = lo.data();
        std::size_t len = k;
        while (len > 1) {
            const std::size_t half = len / 2;
            base = (base[half] <= v) ? base + half : base;
            len -= half;
        }
        const std::size_t p = static_cast<std::size_t>(base - lo.data()) + (*base <= v ? 1 : 0);
        return v <= hi[p];
    }
};

// A grid of equal cells over the intervals classifies most values with one table lookup. A
// value's cell comes from one fixed sequence of rounded operations, which is monotone in the
// value; so a value whose cell lies strictly between the cells of an interval's two ends is
// inside that interval, one whose cell lies strictly between the cells of an upper end and the
// next lower end is outside, and only values in a cell that holds an end need the exact search.
// Cell 0 takes every value below the grid, the top cell every value well above it and NaN; no
// end lands in either (the ends give 1 <= t < cells + 2).
class Grid {
public:
    enum : std::uint8_t { kOutside = 0, kInside = 1, kMixed = 2 };

    Grid(double g0, double span, std::size_t cells)
        : g0_(g0), scale_(static_cast<double>(cells) / span), top_(static_cast<double>(cells + 2)),
          state_(cells + 3, kOutside) {}

    bool usable() const { return std::isfinite(scale_) && scale_ > 0.0; }

    // Kept free of branches so that the compiler turns the loops over it into vector code.
    std::int32_t cell(double v) const {
        double t = (v - g0_) * scale_ + 1.0;
        t = t < top_ ? t : top_;  // NaN goes to the top cell
        t = t > 0.0 ? t : 0.0;
        return static_cast<std::int32_t>(t);
    }

    void fill(const std::vector<Interval> &intervals) {
        for (const Interval &iv : intervals) {
            const std::int32_t a = cell(iv.lo), b = cell(iv.hi);
            for (std::int32_t c = a + 1; c < b; ++c) state_[static_cast<std::size_t>(c)] = kInside;
        }
        for (const Interval &iv : intervals)
            state_[static_cast<std::size_t>(cell(iv.lo))] = state_[static_cast<std::size_t>(cell(iv.hi))] = kMixed;
    }

    const std::uint8_t *states() const { return state_.data(); }

private:
    double g0_, scale_, top_;
    std::vector<std::uint8_t> state_;
};

#if defined(__x86_64__) && defined(__GNUC__)
#define ZK_RANGE_AVX512 1

bool have_avx512() {
    static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
    return yes;
}

#define ZK_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq")))

ZK_AVX512 inline __m512d load8(const double *p) { return _mm512_loadu_pd(p); }
ZK_AVX512 inline __m512d load8(const std::int64_t *p) { return _mm512_cvtepi64_pd(_mm512_loadu_si512(p)); }

// A search over the lower ends (NaN after the last, so that no value passes them) gives the
// number of lower ends at or below each value (a NaN value passes none) in four steps; the value
// is then compared with the upper end of that interval, fetched from a table that starts with
// NaN. The same two tests as the scalar search, so the same result.
ZK_AVX512 inline __mmask8 inside8(__m512d x, __m512d lo_low, __m512d lo_high, __m512d hi_low, __m512d hi_high) {
    __m512i count = _mm512_setzero_si512();
    for (long long step = 8; step >= 1; step /= 2) {
        const __m512i probe = _mm512_add_epi64(count, _mm512_set1_epi64(step - 1));
        const __m512d lo = _mm512_permutex2var_pd(lo_low, probe, lo_high);
        count = _mm512_mask_add_epi64(count, _mm512_cmp_pd_mask(lo, x, _CMP_LE_OQ), count, _mm512_set1_epi64(step));
    }
    const __m512d hi = _mm512_permutex2var_pd(hi_low, count, hi_high);
    return _mm512_cmp_pd_mask(x, hi, _CMP_LE_OQ);
}

// Sixteen values at a time; the rest through the scalar search.
template <typename T>
ZK_AVX512 void mark_vector(const T *values, std::size_t n, const std::vector<Interval> &intervals,
                           const std::uint8_t *prior, std::uint8_t flip, std::uint8_t *out) {
    const std::size_t k = intervals.size();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    double los[16], his[16];
    his[0] = nan;
    for (std::size_t j = 0; j < 16; ++j) los[j] = j < k ? intervals[j].lo : nan;
    for (std::size_t j = 0; j < 15; ++j) his[j + 1] = j < k ? intervals[j].hi : nan;
    const __m512d lo_low = _mm512_loadu_pd(los), lo_high = _mm512_loadu_pd(los + 8);
    const __m512d hi_low = _mm512_loadu_pd(his), hi_high = _mm512_loadu_pd(his + 8);
    const __m128i ones = _mm_set1_epi8(1), flips = _mm_set1_epi8(static_cast<char>(flip));
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const unsigned low = inside8(load8(values + i), lo_low, lo_high, hi_low, hi_high);
        const unsigned high = inside8(load8(values + i + 8), lo_low, lo_high, hi_low, hi_high);
        const __mmask16 hit = static_cast<__mmask16>(low | (high << 8));
        const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i *>(prior + i));
        const __m128i r = _mm_xor_si128(_mm_or_si128(p, _mm_maskz_mov_epi8(hit, ones)), flips);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), r);
    }
    const Lookup exact(intervals);
    for (; i < n; ++i) {
        const std::uint8_t hit = exact.inside(static_cast<double>(values[i])) ? 1 : 0;
        out[i] = static_cast<std::uint8_t>((prior[i] | hit) ^ flip);
    }
}
#endif

template <typename T>
void mark_exact(const T *values, std::size_t n, const Lookup &exact, const std::uint8_t *prior, std::uint8_t flip,
                std::uint8_t *out) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t hit = exact.inside(static_cast<double>(values[i])) ? 1 : 0;
        out[i] = static_cast<std::uint8_t>((prior[i] | hit) ^ flip);
    }
}

template <typename T>
void mark_grid(const T *values, std::size_t n, const std::vector<Interval> &intervals, const std::uint8_t *prior,
               std::uint8_t flip, std::uint8_t *out) {
    const Lookup exact(intervals);
    const std::size_t k = intervals.size();
    const double g0 = k ? intervals.front().lo : 0.0;
    const double g1 = k ? intervals.back().hi : 0.0;
    const double span = g1 - g0;
    const std::size_t cells = std::min<std::size_t>(std::max<std::size_t>(64 * k, 1024), std::size_t{1} << 16);
    Grid grid(g0, span, cells);
    if (k == 0 || !std::isfinite(g0) || !std::isfinite(g1) || !(span > 0.0) || !grid.usable())
        return mark_exact(values, n, exact, prior, flip, out);
    grid.fill(intervals);
    const std::uint8_t *state = grid.states();
    constexpr std::size_t kBlock = 1024;
    std::int32_t cell[kBlock];
    std::uint32_t mixed[kBlock];
    std::uint8_t mixed_prior[kBlock];  // `out` may be `prior` itself: keep what the second pass reads
    for (std::size_t base = 0; base < n; base += kBlock) {
        const std::size_t m = std::min(kBlock, n - base);
        const T *v = values + base;
        const std::uint8_t *pr = prior + base;
        std::uint8_t *o = out + base;
        for (std::size_t j = 0; j < m; ++j) cell[j] = grid.cell(static_cast<double>(v[j]));
        // Cells classify; the positions of values in mixed cells are collected without a branch.
        std::size_t count = 0;
        for (std::size_t j = 0; j < m; ++j) {
            const std::uint8_t s = state[cell[j]];
            const std::uint8_t p = pr[j];
            o[j] = static_cast<std::uint8_t>((p | (s & 1)) ^ flip);
            mixed[count] = static_cast<std::uint32_t>(j);
            mixed_prior[count] = p;
            count += s >> 1;
        }
        for (std::size_t q = 0; q < count; ++q) {
            const std::size_t j = mixed[q];
            const std::uint8_t hit = exact.inside(static_cast<double>(v[j])) ? 1 : 0;
            o[j] = static_cast<std::uint8_t>((mixed_prior[q] | hit) ^ flip);
        }
    }
}

template <typename T>
bool mark(const T *values, std::size_t n, const std::vector<Interval> &intervals, const std::uint8_t *prior,
          bool negate, std::uint8_t *out, RangePath path) {
    const std::uint8_t flip = negate ? 1 : 0;
    const bool vector_ok = intervals.size() <= kRangeVectorMaxIntervals && range_vector_supported();
    if (path == RangePath::Auto) path = vector_ok ? RangePath::Vector : RangePath::Grid;
    switch (path) {
        case RangePath::Vector:
            if (!vector_ok) return false;
#ifdef ZK_RANGE_AVX512
            mark_vector(values, n, intervals, prior, flip, out);
#endif
            return true;
        case RangePath::Exact:
            mark_exact(values, n, Lookup(intervals), prior, flip, out);
            return true;
        default:
            mark_grid(values, n, intervals, prior, flip, out);
            return true;
    }
}

}  // namespace

bool range_vector_supported() {
#ifdef ZK_RANGE_AVX512
    return have_avx512();
#else
    return false;
#endif
}

bool mark_in_intervals_f64(const double *values, std::size_t n, const std::vector<Interval> &intervals,
                           const std::uint8_t *prior, bool negate, std::uint8_t *out, RangePath path) {
    return mark(values, n, intervals, prior, negate, out, path);
}

bool mark_in_intervals_i64(const std::int64_t *values, std::size_t n, const std::vector<Interval> &intervals,
                           const std::uint8_t *prior, bool negate, std::uint8_t *out, RangePath path) {
    return mark(values, n, intervals, prior, negate, out, path);
}

}  // namespace native
