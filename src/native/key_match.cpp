/*
 * Builds a KeySet64 once from the keys, then probes it for every value. Whole numbers are matched
 * by their int64 value, doubles by their bit pattern with NaN excluded. Each probe first checks a
 * bitmap indexed by the hash's top bits and enters the linear-probe table only when that bit is
 * set.
 */
#include "native/key_match.hpp"
#include "native/hash.hpp"

#include <cmath>
#include <cstring>

namespace native {

KeySet64::KeySet64(const std::vector<std::uint64_t> &keys) {
    // Capacity is the smallest power of two that is at least 8 and at least twice the key count,
    // so at least half the slots stay empty and every probe loop ends. Five keys give 16 slots.
    std::size_t capacity = 8;
    while (capacity < 2 * keys.size()) capacity *= 2;
    slots_.assign(capacity, 0);
    // used_ marks occupied slots separately, so any key, 0 included, can be stored.
    used_.assign(capacity, 0);
    mask_ = capacity - 1;
    // 64 filter bits per key (at least 2^12, at most 2^20), indexed by the hash's top bits.
    unsigned bits = 12;
    while (bits < 20 && (std::uint64_t{1} << bits) < 64 * keys.size()) ++bits;
    // With 1000 keys the loop stops at 16 bits (65536 >= 64000), giving 1024 filter words.
    shift_ = 64 - bits;
    filter_.assign((std::size_t{1} << bits) / 64, 0);
    for (std::uint64_t key : keys) {
        const std::uint64_t top = mix64(key) >> shift_;
        filter_[top >> 6] |= std::uint64_t{1} << (top & 63);
        std::uint64_t i = mix64(key) & mask_;
        while (used_[i] && slots_[i] != key) i = (i + 1) & mask_;
        slots_[i] = key;
        used_[i] = 1;
    }
}

bool KeySet64::contains(std::uint64_t key) const {
    // Per-row probe: every index is masked into the tables' sizes by construction, so it reads
    // through plain pointers rather than the containers' checked operator[].
    const std::uint64_t *filter = filter_.data(), *slots = slots_.data();
    const std::uint8_t *used = used_.data();
    const std::uint64_t h = mix64(key);
    const std::uint64_t top = h >> shift_;
    // The filter uses the hash's top bits and the table its low bits. A clear bit proves the key
    // was never inserted.
    if (!((filter[top >> 6] >> (top & 63)) & 1)) return false;
    std::uint64_t i = h & mask_;
    while (used[i]) {
        if (slots[i] == key) return true;
        i = (i + 1) & mask_;
    }
    return false;
}

std::uint64_t double_bits(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

void match_keys_i64(const std::int64_t *values, std::size_t n, const std::vector<std::int64_t> &keys,
                    std::uint8_t *out) {
    std::vector<std::uint64_t> raw(keys.begin(), keys.end());
    const KeySet64 set(raw);
    // Each int64 is reinterpreted as uint64, matching the conversion of the keys.
    for (std::size_t i = 0; i < n; ++i) out[i] = set.contains(static_cast<std::uint64_t>(values[i])) ? 1 : 0;
}

void match_bits_f64(const double *values, std::size_t n, const std::vector<std::uint64_t> &key_bits,
                    std::uint8_t *out) {
    const KeySet64 set(key_bits);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = (!std::isnan(values[i]) && set.contains(double_bits(values[i]))) ? 1 : 0;
}

}  // namespace native
