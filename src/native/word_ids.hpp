// Rows of a column as ids of their distinct 8-byte words: an object column's pointers or a
// numeric column's bit patterns. A column coded once this way is checked for change in one
// pass, and its value codes follow from the codes of its few distinct words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace native {

// The largest number of distinct words `word_ids_u64` codes.
inline constexpr std::size_t kMaxWordIds = 65536;

// ids[r] = the number of words[r] among the distinct words in order of first appearance; the
// distinct words and the row of each one's first appearance are appended to `distinct` and
// `first_rows`. Returns false, with the outputs unspecified, when the rows hold more than
// `max_distinct` (at most kMaxWordIds) distinct words. O(n) expected.
bool word_ids_u64(const std::uint64_t *words, std::size_t n, std::size_t max_distinct, std::uint16_t *ids,
                  std::vector<std::uint64_t> &distinct, std::vector<std::size_t> &first_rows);

// Whether every row still holds the word its id stands for: words[r] == distinct[ids[r]]; false
// also when an id is not below n_distinct.
bool words_unchanged_u64(const std::uint64_t *words, const std::uint16_t *ids, std::size_t n,
                         const std::uint64_t *distinct, std::size_t n_distinct);

// out[r] = map[ids[r]] (each id below the map's size, as word_ids_u64 gave them).
void expand_ids_i64(const std::uint16_t *ids, std::size_t n, const std::int64_t *map, std::int64_t *out);

}  // namespace native
