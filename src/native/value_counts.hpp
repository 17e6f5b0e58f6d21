// Counting kernels over one column (or one column pair) of a block of rows: factorizing values
// into codes, counting codes and counting code pairs. Pure C++: the caller turns its values into
// `ValueKey`s first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace native {

// One value reduced to what decides equality. Whole numbers (integral decimals within the int64
// range included, so 2 and 2.0 are one value) are `Int`; other decimals are `Float`; texts are
// `Str`, compared by their UTF-8 bytes. `Null` values get no code.
struct ValueKey {
    enum Kind : std::uint8_t { Null = 0, Int = 1, Float = 2, Str = 3 };
    const char *str = nullptr;  // Str: the bytes (owned by the caller, alive during the call)
    std::uint64_t bits = 0;     // Int: the value; Float: the IEEE bits; Str: the byte length
    Kind kind = Null;

    static ValueKey null() { return {}; }
    static ValueKey of_int(std::int64_t v) { return {nullptr, static_cast<std::uint64_t>(v), Int}; }
    // A decimal: NaN is null, an integral value within int64 is the whole number.
    static ValueKey of_double(double v);
    static ValueKey of_str(const char *s, std::size_t n) { return {s, n, Str}; }
};

// Codes in order of first occurrence: codes[i] is the code of keys[i] (-1 for a null) and
// first_rows[c] the index of the first key with code c. O(n) expected.
void factorize_keys(const std::vector<ValueKey> &keys, std::vector<std::int32_t> &codes,
                    std::vector<std::size_t> &first_rows);

// counts[c] = number of rows with code c, for c in [0, n_codes); negative codes are skipped.
std::vector<std::int64_t> count_codes(const std::vector<std::int32_t> &codes, std::size_t n_codes);

struct PairCount {
    std::int32_t a;
    std::int32_t b;
    std::int64_t count;
};

// Number of rows per (a, b) over the rows where both codes are non-negative, in ascending
// order of (a, b). O(n + na * nb) when the table is small, else O(n log n).
std::vector<PairCount> count_code_pairs(const std::vector<std::int32_t> &a, const std::vector<std::int32_t> &b,
                                        std::size_t na, std::size_t nb);

}  // namespace native
