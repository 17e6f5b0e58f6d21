/*
 * Gives each row a 16-bit id for its 8-byte word through an open-addressing hash table built
 * afresh on each call. words_unchanged_u64 later checks that the rows still hold the words their
 * ids stand for. expand_ids_i64 maps ids through a per-id table to 64-bit values. The ids,
 * distinct and first_rows filled by word_ids_u64 are what the other two read.
 */
#include "native/word_ids.hpp"

namespace native {

namespace {

inline std::size_t slot_of(std::uint64_t word, std::size_t mask) {
    // A multiplicative mix: pointers and small whole numbers differ in their low and high bits alike.
    return static_cast<std::size_t>((word * 0x9E3779B97F4A7C15ULL) >> 32) & mask;
}

}  // namespace

bool word_ids_u64(const std::uint64_t *words, std::size_t n, std::size_t max_distinct, std::uint16_t *ids,
                  std::vector<std::uint64_t> &distinct, std::vector<std::size_t> &first_rows) {
    // Ids are stored as uint16_t, so at most 65536 distinct words, ids 0 to 65535, can be coded.
    if (max_distinct > kMaxWordIds) max_distinct = kMaxWordIds;
    // Open addressing, kept at most half full; a slot holds id + 1 (0: empty).
    std::size_t capacity = 64;
    std::vector<std::uint32_t> table(capacity, 0);
    std::size_t mask = capacity - 1;
    // Ids and table entries count from the words this call appends, so entries already in distinct
    // are neither matched nor changed.
    const std::size_t first = distinct.size();
    std::uint64_t last_word = 0;
    std::uint16_t last_id = 0;
    bool have_last = false;
    for (std::size_t r = 0; r < n; ++r) {
        const std::uint64_t w = words[r];
        // A run of one repeated word reuses the previous id without probing the table.
        if (have_last && w == last_word) {
            ids[r] = last_id;
            continue;
        }
        std::size_t s = slot_of(w, mask);
        while (table[s] != 0 && distinct[first + table[s] - 1] != w) s = (s + 1) & mask;
        if (table[s] == 0) {
            const std::size_t id = distinct.size() - first;
            // Words and rows appended before this point remain in distinct and first_rows.
            if (id >= max_distinct) return false;
            distinct.push_back(w);
            first_rows.push_back(r);
            table[s] = static_cast<std::uint32_t>(id + 1);
            // Keeps the table at most half full. The 33rd distinct word (id 32) gives 66 > 64, so
            // capacity doubles to 128 and every word of this call is reinserted.
            if (2 * (id + 1) > capacity) {
                capacity *= 2;
                mask = capacity - 1;
                std::vector<std::uint32_t> grown(capacity, 0);
                for (std::size_t k = first; k < distinct.size(); ++k) {
                    std::size_t t = slot_of(distinct[k], mask);
                    while (grown[t] != 0) t = (t + 1) & mask;
                    grown[t] = static_cast<std::uint32_t>(k - first + 1);
                }
                table.swap(grown);
            }
            last_id = static_cast<std::uint16_t>(id);
        } else {
            last_id = static_cast<std::uint16_t>(table[s] - 1);
        }
        last_word = w;
        have_last = true;
        ids[r] = last_id;
    }
    return true;
}

bool words_unchanged_u64(const std::uint64_t *words, const std::uint16_t *ids, std::size_t n,
                         const std::uint64_t *distinct, std::size_t n_distinct) {
    // Differences are OR-ed together so the loop never exits early; any nonzero bit or any
    // out-of-range id gives false.
    std::uint64_t differ = 0;
    std::size_t bad = 0;
    for (std::size_t r = 0; r < n; ++r) {
        const std::size_t id = ids[r];
        if (id >= n_distinct) {
            ++bad;
            continue;
        }
        differ |= words[r] ^ distinct[id];
    }
    return differ == 0 && bad == 0;
}

void expand_ids_i64(const std::uint16_t *ids, std::size_t n, const std::int64_t *map, std::int64_t *out) {
    for (std::size_t r = 0; r < n; ++r) out[r] = map[ids[r]];
}

}  // namespace native
