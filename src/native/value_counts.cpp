/*
 * Turns column values, already reduced to ValueKeys, into dense integer codes and counts them.
 * Keys are hashed by hash_key and compared by same_key. factorize_keys assigns codes in order of
 * first occurrence with a growing open-addressing table. KeyIndex builds a fixed table once so
 * that other keys can be looked up against it with the same codes. count_codes and
 * count_code_pairs then tally those codes, singly or by pair.
 */
#include "native/value_counts.hpp"
#include "native/hash.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_map>

namespace native {

ValueKey ValueKey::of_double(double v) {
    // Examples: 2.0 becomes Int 2, -0.0 becomes Int 0 (it is integral and in range), and 2.5 or an
    // infinity (outside the range) stays Float.
    if (std::isnan(v)) return null();
    // [-2^63, 2^63): every integral double in it converts exactly.
    if (v == std::trunc(v) && v >= -9223372036854775808.0 && v < 9223372036854775808.0)
        return of_int(static_cast<std::int64_t>(v));
    if (v == 0.0) return of_int(0);
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return {nullptr, bits, 0, Float, false, 1};
}

namespace {

// The full splitmix64 step: the golden-ratio increment keeps the key 0 off hash 0.
inline std::uint64_t mix(std::uint64_t x) { return mix64(x + 0x9e3779b97f4a7c15ULL); }

inline std::uint64_t hash_key(const ValueKey &k) {
    // Width is not part of a text's hash; same_key compares it, so texts that differ only in width
    // still differ.
    if (k.kind == ValueKey::Str)
        return mix(k.hashed ? k.hash : std::hash<std::string_view>()(std::string_view(k.str, k.bits)));
    // Putting the kind in the top byte keeps an Int and a Float with equal bits from hashing the
    // same input.
    return mix(k.bits ^ (static_cast<std::uint64_t>(k.kind) << 56));
}

inline bool same_key(const ValueKey &x, const ValueKey &y) {
    if (x.kind != y.kind || x.bits != y.bits || x.width != y.width) return false;
    // Two texts at one address are taken as equal without reading them, as ValueKey's rules allow.
    if (x.kind != ValueKey::Str || x.str == y.str) return true;
    if (x.bits > 16) return std::memcmp(x.str, y.str, x.bits) == 0;
    // Short texts, the usual category: a byte loop beats the call.
    for (std::uint64_t i = 0; i < x.bits; ++i)
        if (x.str[i] != y.str[i]) return false;
    return true;
}

}  // namespace

void factorize_keys(const std::vector<ValueKey> &keys, std::vector<std::int32_t> &codes,
                    std::vector<std::size_t> &first_rows) {
    // Null keys are skipped below and keep this -1.
    codes.assign(keys.size(), -1);
    first_rows.clear();
    // Open addressing; a slot holds code + 1 (0 = empty), the key lives at keys[first_rows[code]].
    std::size_t cap = 64;
    std::vector<std::int32_t> slots(cap, 0);
    std::vector<std::uint64_t> hashes;  // per code
    auto insert_slot = [&](std::uint64_t h, std::int32_t code) {
        // cap is always a power of two, so masking the hash gives a slot index.
        std::size_t i = h & (cap - 1);
        while (slots[i] != 0) i = (i + 1) & (cap - 1);
        slots[i] = code + 1;
    };
    for (std::size_t r = 0; r < keys.size(); ++r) {
        const ValueKey &k = keys[r];
        if (k.kind == ValueKey::Null) continue;
        std::uint64_t h = hash_key(k);
        std::size_t i = h & (cap - 1);
        std::int32_t found = -1;
        // Linear probing stops at a match or at an empty slot; on a miss that empty slot receives
        // the new code.
        while (slots[i] != 0) {
            const auto c = static_cast<std::size_t>(slots[i] - 1);
            if (hashes[c] == h && same_key(keys[first_rows[c]], k)) {
                found = static_cast<std::int32_t>(c);
                break;
            }
            i = (i + 1) & (cap - 1);
        }
        if (found < 0) {
            found = static_cast<std::int32_t>(first_rows.size());
            first_rows.push_back(r);
            hashes.push_back(h);
            slots[i] = found + 1;
            // The table is kept at most half full, so probes always reach an empty slot. Example:
            // the 33rd distinct key makes 66 > 64 and doubles cap to 128.
            if (first_rows.size() * 2 > cap) {
                cap *= 2;
                slots.assign(cap, 0);
                // Rehashing uses the stored hashes, so no key is hashed again and codes keep their
                // values.
                for (std::size_t c = 0; c < hashes.size(); ++c) insert_slot(hashes[c], static_cast<std::int32_t>(c));
            }
        }
        codes[r] = found;
    }
}

KeyIndex::KeyIndex(const std::vector<ValueKey> &keys) {
    std::size_t cap = 16;
    while (cap < 2 * keys.size() + 2) cap *= 2;
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
    for (const ValueKey &k : keys) {
        if (k.kind == ValueKey::Null) continue;
        const std::uint64_t h = hash_key(k);
        // A repeated key keeps the code of its first occurrence, matching factorize_keys.
        if (find_one(k, h) >= 0) continue;
        std::size_t i = h & mask_;
        while (slots_[i].code >= 0) i = (i + 1) & mask_;
        slots_[i] = Slot{k, h, static_cast<std::int32_t>(distinct_.size())};
        distinct_.push_back(k);
    }
}

std::int32_t KeyIndex::find_one(const ValueKey &k, std::uint64_t h) const {
    for (std::size_t i = h & mask_; slots_[i].code >= 0; i = (i + 1) & mask_) {
        const Slot &s = slots_[i];
        if (s.hash == h && same_key(s.key, k)) return s.code;
    }
    return -1;
}

void KeyIndex::find(const ValueKey *keys, std::size_t n, std::int32_t *out) const {
    for (std::size_t r = 0; r < n; ++r)
        out[r] = keys[r].kind == ValueKey::Null ? -1 : find_one(keys[r], hash_key(keys[r]));
}

std::vector<std::int64_t> count_codes(const std::vector<std::int32_t> &codes, std::size_t n_codes) {
    std::vector<std::int64_t> counts(n_codes, 0);
    for (std::int32_t c : codes)
        if (c >= 0 && static_cast<std::size_t>(c) < n_codes) ++counts[static_cast<std::size_t>(c)];
    return counts;
}

std::vector<PairCount> count_code_pairs(const std::vector<std::int32_t> &a, const std::vector<std::int32_t> &b,
                                        std::size_t na, std::size_t nb) {
    std::vector<PairCount> out;
    const std::size_t n = std::min(a.size(), b.size());
    auto valid = [&](std::size_t i) {
        return a[i] >= 0 && b[i] >= 0 && static_cast<std::size_t>(a[i]) < na && static_cast<std::size_t>(b[i]) < nb;
    };
    // Comparing na with 2^20 / nb bounds na × nb without computing it, which could overflow.
    // Example: na = nb = 1000 gives 1000 <= 1048, a dense table of a million cells.
    if (na != 0 && nb != 0 && na <= (std::size_t(1) << 20) / nb) {
        std::vector<std::int64_t> table(na * nb, 0);
        for (std::size_t i = 0; i < n; ++i)
            if (valid(i)) ++table[static_cast<std::size_t>(a[i]) * nb + static_cast<std::size_t>(b[i])];
        // Scanning the table row by row yields ascending (a, b), so this branch needs no sort.
        for (std::size_t x = 0; x < na; ++x)
            for (std::size_t y = 0; y < nb; ++y)
                if (table[x * nb + y] != 0)
                    out.push_back({static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), table[x * nb + y]});
        return out;
    }
    std::unordered_map<std::uint64_t, std::int64_t> table;
    for (std::size_t i = 0; i < n; ++i)
        if (valid(i)) ++table[(static_cast<std::uint64_t>(a[i]) << 32) | static_cast<std::uint32_t>(b[i])];
    out.reserve(table.size());
    for (const auto &[key, count] : table)
        out.push_back({static_cast<std::int32_t>(key >> 32), static_cast<std::int32_t>(key & 0xffffffffU), count});
    // The hash map's order is arbitrary, so the pairs are sorted to give the ascending order the
    // dense branch gives.
    std::sort(out.begin(), out.end(), [](const PairCount &x, const PairCount &y) {
        return x.a != y.a ? x.a < y.a : x.b < y.b;
    });
    return out;
}

}  // namespace native
