// Hashing shared by the kernels' open-addressing tables.
#pragma once

#include <cstdint>

namespace native {

// The splitmix64 finaliser: spreads nearby 64-bit keys over the whole table.
inline std::uint64_t mix64(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

}  // namespace native
