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
// `Str`, compared by their code units: `width` bytes each (1, 2 or 4; a text is stored in the
// narrowest width that holds it, so equal texts have equal widths), `bits` bytes in all. `Null`
// values get no code.
struct ValueKey {
    enum Kind : std::uint8_t { Null = 0, Int = 1, Float = 2, Str = 3 };
    const char *str = nullptr;  // Str: the bytes (owned by the caller, alive during the call;
                                // texts at one address are one text)
    std::uint64_t bits = 0;     // Int: the value; Float: the IEEE bits; Str: the byte length
    std::uint64_t hash = 0;     // Str: a hash of the text the caller has at hand (equal texts,
                                // equal hashes), when `hashed`; else the kernel hashes the bytes.
                                // The texts of one call are all hashed by the caller, or none.
    Kind kind = Null;
    bool hashed = false;
    std::uint8_t width = 1;  // Str: bytes per code unit

    static ValueKey null() { return {}; }
    static ValueKey of_int(std::int64_t v) { return {nullptr, static_cast<std::uint64_t>(v), 0, Int, false, 1}; }
    // A decimal: NaN is null, an integral value within int64 is the whole number.
    static ValueKey of_double(double v);
    // A text as n bytes (UTF-8, or any one encoding used for every text of the call).
    static ValueKey of_str(const char *s, std::size_t n) { return {s, n, 0, Str, false, 1}; }
    // A text as `n_bytes` bytes of code units `width` bytes wide, with its hash.
    static ValueKey of_text(const void *s, std::size_t n_bytes, std::uint8_t width, std::uint64_t hash) {
        return {static_cast<const char *>(s), n_bytes, hash, Str, true, width};
    }
};

// Codes in order of first occurrence: codes[i] is the code of keys[i] (-1 for a null) and
// first_rows[c] the index of the first key with code c. O(n) expected.
void factorize_keys(const std::vector<ValueKey> &keys, std::vector<std::int32_t> &codes,
                    std::vector<std::size_t> &first_rows);

// Distinct keys looked up by key: code c is the c-th distinct non-null key of those it was built
// from, in order of first occurrence (the codes factorize_keys would give them). The texts of the
// keys must stay alive as long as the index.
class KeyIndex {
public:
    explicit KeyIndex(const std::vector<ValueKey> &keys);
    std::size_t size() const { return distinct_.size(); }
    // The code of each key, -1 for a null key or one the index does not hold.
    void find(const ValueKey *keys, std::size_t n, std::int32_t *out) const;

private:
    std::int32_t find_one(const ValueKey &k, std::uint64_t h) const;
    // A distinct key with its hash and code, compared in place (no second lookup per probe).
    struct Slot {
        ValueKey key;
        std::uint64_t hash = 0;
        std::int32_t code = -1;  // -1: empty
    };
    std::vector<ValueKey> distinct_;
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
};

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
