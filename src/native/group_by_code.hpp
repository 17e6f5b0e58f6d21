// Grouping of row positions by factorized code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace native {

// Counting sort of row positions by their code, stable (positions ascend within a group).
//
// `codes[i]` is the group of row i, in [0, n_groups), or negative for a row that belongs to no
// group (a missing value); such rows are left out. On return the positions of group g are
// `positions[offsets[g] .. offsets[g + 1])`, in ascending order. The caller allocates
// `offsets` with n_groups + 1 entries and `positions` with n entries (only the first
// offsets[n_groups] are written). Returns false, writing nothing beyond `offsets`, when a code
// is not below n_groups. O(n + n_groups).
bool group_positions_by_code_int64(const std::int64_t *codes, std::size_t n, std::int64_t n_groups,
                                   std::int64_t *offsets, std::int64_t *positions);

}  // namespace native
