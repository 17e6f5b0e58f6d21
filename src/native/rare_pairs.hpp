// Rare value pairs of two categorical columns: learning them from factorized codes, and finding
// the rows that hold one of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace native {

// Inputs of `find_rare_targets`. Row arrays have `n_rows` entries; a negative code is a missing
// value. Source codes are group indices 0..n_groups-1 in the groups' order; target codes index
// the target uniques 0..n_target_uniques-1.
struct RareTargetsInput {
    const int64_t *source_group = nullptr;  // per row
    const int64_t *target_code = nullptr;   // per row
    // Per row, the number of rows it stands for (an entry of a table of counts), or null when
    // each row counts once.
    const int64_t *row_weight = nullptr;
    std::size_t n_rows = 0;
    int64_t n_groups = 0;
    // Groups [0, stop_group) are learned; each has a source position in `group_source_pos`.
    int64_t stop_group = 0;
    const int64_t *group_source_pos = nullptr;  // per group
    const double *source_support = nullptr;     // per source position
    int64_t n_target_uniques = 0;
    const int64_t *target_unique_pos = nullptr;  // per target unique: target position, or -1
    int64_t n_targets = 0;
    const double *target_support = nullptr;  // per target position
    double proportion = 0.1;                 // the expected count's proportion of the lift
    double total_rows = 0;
    double lower = 2;  // rare needs lower < E < upper and actual < E
    double upper = 0;
    // When every support and the proportion are finite and not negative, E grows with the target
    // support, so a source value's candidates form a window over targets sorted by support.
    bool monotone = true;
};

// Per learned group, the target positions that are rare with its source value, ascending:
// group g holds targets[offsets[g] .. offsets[g + 1]).
struct RareTargets {
    std::vector<int64_t> offsets;
    std::vector<int64_t> targets;
};

// E(s, t) = trunc(((support(s) * support(t)) * proportion) * total_rows), in this order of double
// operations. Memory is O(rows + sources + targets): the source x target grid is never built.
RareTargets find_rare_targets(const RareTargetsInput &in);

// Pairs of (source class, target class) as sorted target classes per source class: source class s
// holds targets[offsets[s] .. offsets[s + 1]). Source classes are below n_sources.
struct PairTable {
    std::vector<int64_t> offsets;
    std::vector<int32_t> targets;
};

// The table of the given pairs, each once. Pairs with a negative or too large source class are left out.
PairTable pair_table(std::vector<std::pair<int32_t, int32_t>> pairs, int32_t n_sources);

// Marks the rows whose (source class, target class) is one of the given pairs. Row classes come
// from per-row codes (negative: missing) through a per-unique class table (negative: no class).
// Pairs are given by source class: pair_offsets has n_source_classes + 1 entries, and the target
// classes of each source class, sorted ascending, sit in pair_targets. Returns the rows marked.
std::size_t match_rare_pairs(const int64_t *source_code, const int32_t *source_class_of_unique,
                             const int64_t *target_code, const int32_t *target_class_of_unique,
                             std::size_t n_rows, const std::vector<int64_t> &pair_offsets,
                             const std::vector<int32_t> &pair_targets, uint8_t *out);

}  // namespace native
