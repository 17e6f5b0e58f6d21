// Membership of 64-bit values (whole numbers, or the bit patterns of doubles) in a key set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace native {

// An open-addressing set of 64-bit keys, built once and probed per row. A bitmap over other bits
// of the same hash answers most absent keys without entering the probe loop, whose branches the
// processor cannot predict.
class KeySet64 {
public:
    explicit KeySet64(const std::vector<std::uint64_t> &keys);
    bool contains(std::uint64_t key) const;

private:
    std::vector<std::uint64_t> slots_;
    std::vector<std::uint8_t> used_;
    std::uint64_t mask_ = 0;
    std::vector<std::uint64_t> filter_;
    unsigned shift_ = 0;
};

// out[i] = 1 when values[i] is one of `keys`, else 0.
void match_keys_i64(const std::int64_t *values, std::size_t n, const std::vector<std::int64_t> &keys,
                    std::uint8_t *out);

// out[i] = 1 when the bit pattern of values[i] is one of `key_bits`, else 0; NaN never matches.
void match_bits_f64(const double *values, std::size_t n, const std::vector<std::uint64_t> &key_bits,
                    std::uint8_t *out);

std::uint64_t double_bits(double value);

}  // namespace native
