/*
 * Finds, for each source value, the target values that occur with it less often than expected, and
 * then finds the rows holding such a pair. find_rare_targets buckets rows by source group, counts
 * each group's targets into a shared per-target array, and compares each count with an expected
 * count taken from the two supports. pair_table turns a list of (source class, target class) pairs
 * into per-source sorted target lists. match_rare_pairs then marks rows by binary search in those
 * lists.
 */
#include "native/rare_pairs.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace native {

// The per-target array `actual` is shared by all groups and zeroed after each group only where
// that group's rows wrote, so counting costs O(rows) in all rather than O(groups × targets).
RareTargets find_rare_targets(const RareTargetsInput &in) {
    RareTargets out;
    out.offsets.push_back(0);
    // Only groups below stop_group are learned, and a negative stop_group gives none; offsets ends
    // with one entry per learned group plus the leading 0.
    const int64_t n_groups = std::clamp<int64_t>(in.stop_group, 0, in.n_groups);
    const std::size_t n_targets = in.n_targets > 0 ? static_cast<std::size_t>(in.n_targets) : 0;

    // Target position of a row, or -1 when its target is missing or has no count.
    auto target_pos = [&](std::size_t r) -> int64_t {
        const int64_t code = in.target_code[r];
        // A code outside the uniques counts as missing; a unique whose position is -1 also yields
        // -1.
        if (code < 0 || code >= in.n_target_uniques) return -1;
        return in.target_unique_pos[code];
    };

    // Bucket the rows' target positions by group (a counting sort): one pass to size, one to fill.
    std::vector<int64_t> start(static_cast<std::size_t>(n_groups) + 1, 0);
    for (std::size_t r = 0; r < in.n_rows; ++r) {
        const int64_t g = in.source_group[r];
        if (g < 0 || g >= n_groups || target_pos(r) < 0) continue;
        ++start[static_cast<std::size_t>(g) + 1];
    }
    // Example: valid row counts of 2, 0 and 3 for groups 0 to 2 give start = [0, 2, 2, 5], so
    // group 1 owns the empty range [2, 2).
    std::partial_sum(start.begin(), start.end(), start.begin());
    std::vector<int64_t> bucket(static_cast<std::size_t>(start.back()));
    std::vector<int64_t> weight(in.row_weight ? bucket.size() : 0);
    // Each group's write position begins at its start; the second pass uses the same filter as the
    // first, so it fills every slot exactly once.
    std::vector<int64_t> cursor(start.begin(), start.end() - 1);
    for (std::size_t r = 0; r < in.n_rows; ++r) {
        const int64_t g = in.source_group[r];
        if (g < 0 || g >= n_groups) continue;
        const int64_t p = target_pos(r);
        if (p < 0) continue;
        const auto k = static_cast<std::size_t>(cursor[static_cast<std::size_t>(g)]++);
        bucket[k] = p;
        if (in.row_weight) weight[k] = in.row_weight[r];
    }

    // Targets in ascending order of support: the window search runs over this order.
    std::vector<int64_t> order(n_targets);
    std::iota(order.begin(), order.end(), int64_t{0});
    // stable_sort keeps equal supports in target-position order; the partition_point calls below
    // need support ascending.
    std::stable_sort(order.begin(), order.end(),
                     [&](int64_t a, int64_t b) { return in.target_support[a] < in.target_support[b]; });
    std::vector<double> sorted_support(n_targets);
    for (std::size_t k = 0; k < n_targets; ++k) sorted_support[k] = in.target_support[order[k]];

    std::vector<int64_t> actual(n_targets, 0);
    std::vector<int64_t> rare;
    for (int64_t g = 0; g < n_groups; ++g) {
        const auto first = bucket.begin() + start[static_cast<std::size_t>(g)];
        const auto last = bucket.begin() + start[static_cast<std::size_t>(g) + 1];
        if (in.row_weight) {
            for (auto it = first; it != last; ++it)
                actual[static_cast<std::size_t>(*it)] += weight[static_cast<std::size_t>(it - bucket.begin())];
        } else {
            for (auto it = first; it != last; ++it) ++actual[static_cast<std::size_t>(*it)];
        }

        // Example: source support 0.5, target support 0.25, proportion 0.5 and 100 rows give 0.125
        // × 0.5 × 100 = 6.25, truncated to 6.
        const double source_support = in.source_support[in.group_source_pos[g]];
        auto expected = [&](double target_support) {
            const double lift = source_support * target_support;
            return std::trunc((lift * in.proportion) * in.total_rows);
        };
        auto lo = sorted_support.begin();
        auto hi = sorted_support.end();
        if (in.monotone) {
            // lo becomes the first target whose E exceeds lower and hi the first after it whose E
            // reaches upper; partition_point is valid only when E grows with support, so without
            // monotone the whole range is scanned.
            lo = std::partition_point(lo, hi, [&](double t) { return !(expected(t) > in.lower); });
            hi = std::partition_point(lo, hi, [&](double t) { return expected(t) < in.upper; });
        }
        rare.clear();
        // All three tests are still applied, so the window only narrows the scan. A target with no
        // rows in this group has actual 0 and can be rare.
        for (auto it = lo; it != hi; ++it) {
            const double e = expected(*it);
            const int64_t j = order[static_cast<std::size_t>(it - sorted_support.begin())];
            if (in.lower < e && e < in.upper && static_cast<double>(actual[static_cast<std::size_t>(j)]) < e)
                rare.push_back(j);
        }
        // The window yields targets in support order; sorting restores ascending target position.
        std::sort(rare.begin(), rare.end());
        out.targets.insert(out.targets.end(), rare.begin(), rare.end());
        out.offsets.push_back(static_cast<int64_t>(out.targets.size()));

        for (auto it = first; it != last; ++it) actual[static_cast<std::size_t>(*it)] = 0;
    }
    return out;
}

PairTable pair_table(std::vector<std::pair<int32_t, int32_t>> pairs, int32_t n_sources) {
    PairTable out;
    const std::size_t n = n_sources > 0 ? static_cast<std::size_t>(n_sources) : 0;
    // Sorting and removing duplicates keeps each pair once and orders pairs by source, then
    // target, so the pushes below fall into the ranges the offsets describe, ascending within each
    // source.
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    out.offsets.assign(n + 1, 0);
    for (const auto &[s, t] : pairs) {
        // A skipped pair adds neither a count nor a target, which keeps offsets and targets in
        // step.
        if (s < 0 || static_cast<std::size_t>(s) >= n) continue;
        ++out.offsets[static_cast<std::size_t>(s) + 1];
        out.targets.push_back(t);
    }
    for (std::size_t i = 0; i < n; ++i) out.offsets[i + 1] += out.offsets[i];
    return out;
}

std::size_t match_rare_pairs(const int64_t *source_code, const int32_t *source_class_of_unique,
                             const int64_t *target_code, const int32_t *target_class_of_unique,
                             std::size_t n_rows, const std::vector<int64_t> &pair_offsets,
                             const std::vector<int32_t> &pair_targets, uint8_t *out) {
    std::size_t marked = 0;
    for (std::size_t r = 0; r < n_rows; ++r) {
        // Every row is written, so rows with a missing code or no class end up 0.
        out[r] = 0;
        const int64_t sc = source_code[r];
        const int64_t tc = target_code[r];
        if (sc < 0 || tc < 0) continue;
        const int32_t s = source_class_of_unique[sc];
        const int32_t t = target_class_of_unique[tc];
        if (s < 0 || t < 0) continue;
        // s must be below the number of source classes, since pair_offsets is indexed at s + 1.
        const auto first = pair_targets.begin() + pair_offsets[static_cast<std::size_t>(s)];
        const auto last = pair_targets.begin() + pair_offsets[static_cast<std::size_t>(s) + 1];
        // binary_search relies on each source class's targets being ascending, as pair_table
        // leaves them.
        if (std::binary_search(first, last, t)) {
            out[r] = 1;
            ++marked;
        }
    }
    return marked;
}

}  // namespace native
