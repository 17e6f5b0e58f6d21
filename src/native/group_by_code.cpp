#include "native/group_by_code.hpp"

namespace native {

bool group_positions_by_code_int64(const std::int64_t *codes, std::size_t n, std::int64_t n_groups,
                                   std::int64_t *offsets, std::int64_t *positions) {
    for (std::int64_t g = 0; g <= n_groups; ++g) offsets[g] = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t c = codes[i];
        if (c < 0) continue;
        if (c >= n_groups) return false;
        ++offsets[c + 1];
    }
    for (std::int64_t g = 0; g < n_groups; ++g) offsets[g + 1] += offsets[g];
    // Fill with a moving cursor per group; offsets[g] serves as the cursor and is restored after.
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t c = codes[i];
        if (c < 0) continue;
        positions[offsets[c]++] = static_cast<std::int64_t>(i);
    }
    for (std::int64_t g = n_groups; g > 0; --g) offsets[g] = offsets[g - 1];
    offsets[0] = 0;
    return true;
}

}  // namespace native
