/*
 * Counts distinct values of a strided column, stopping once stop_at distinct values have been
 * seen, so the result is min(distinct, stop_at). Doubles, floats, int64 and int32 go through
 * count_hashed, which maps each element to a 64-bit key with a per-type lambda and inserts it into
 * a KeySet. int16 and int8 use count_table, a presence table over every possible value, so they
 * need no hashing.
 */
#include "native/distinct.hpp"
#include "native/hash.hpp"

#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

namespace native {

namespace {

// Copying through memcpy reads an element at any byte offset without assuming alignment, which a
// strided column does not guarantee.
template <typename T>
T load(const char *base, std::size_t i, std::ptrdiff_t stride) {
    T value;
    std::memcpy(&value, base + static_cast<std::ptrdiff_t>(i) * stride, sizeof(T));
    return value;
}

// Open-addressing set of 64-bit keys. The key 0 is tracked apart, so 0 can mark an empty slot.
class KeySet {
public:
    // Starts at 64 slots; the capacity stays a power of two, so & mask_ replaces a modulo.
    KeySet() : slots_(64, 0), mask_(63) {}

    // Adds `key`; true when it was new.
    bool insert(std::uint64_t key) {
        // 0 marks an empty slot, so the key 0 is only recorded in has_zero_ and never stored.
        if (key == 0) {
            if (has_zero_) return false;
            has_zero_ = true;
            ++size_;
            return true;
        }
        std::size_t i = mix64(key) & mask_;
        // Linear probing. The loop ends because grow keeps at least half the slots empty.
        while (slots_[i] != 0) {
            if (slots_[i] == key) return false;
            i = (i + 1) & mask_;
        }
        slots_[i] = key;
        ++size_;
        // Grows once more than half full: with 64 slots, the 33rd counted key (the zero key
        // included) doubles the table to 128.
        if (2 * size_ > slots_.size()) grow();
        return true;
    }

    std::size_t size() const { return size_; }

private:
    void grow() {
        // The doubled, zeroed vector is swapped in, so `old` holds the previous keys. Their
        // reinsertion skips the equality check because they are already distinct.
        std::vector<std::uint64_t> old(slots_.size() * 2, 0);
        old.swap(slots_);
        mask_ = slots_.size() - 1;
        for (std::uint64_t key : old) {
            if (key == 0) continue;
            std::size_t i = mix64(key) & mask_;
            while (slots_[i] != 0) i = (i + 1) & mask_;
            slots_[i] = key;
        }
    }

    std::vector<std::uint64_t> slots_;
    std::size_t mask_;
    std::size_t size_ = 0;
    bool has_zero_ = false;
};

// One key per value as pandas' hash table sees it: every NaN the same, -0.0 equal to 0.0.
inline std::uint64_t float_key(double x) {
    // Every NaN payload maps to one fixed key, so all NaNs count once.
    if (std::isnan(x)) return 0x7ff8000000000000ULL;
    // +0.0 and -0.0 both map to 0. No other double has all-zero bits, so nothing collides with
    // them.
    if (x == 0.0) return 0;
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

template <typename T, typename Key>
std::size_t count_hashed(const void *data, std::size_t n, std::ptrdiff_t stride, std::size_t stop_at, Key key) {
    // With stop_at 0, no element is read.
    if (stop_at == 0) return 0;
    const char *base = static_cast<const char *>(data);
    KeySet seen;
    for (std::size_t i = 0; i < n; ++i) {
        // The size is checked only after a new key, so the loop stops exactly when the count
        // reaches stop_at.
        if (seen.insert(key(load<T>(base, i, stride))) && seen.size() >= stop_at) break;
    }
    return seen.size();
}

// Narrow integers: a presence table over every possible value.
template <typename T>
std::size_t count_table(const void *data, std::size_t n, std::ptrdiff_t stride, std::size_t stop_at) {
    if (stop_at == 0) return 0;
    using U = typename std::make_unsigned<T>::type;
    const char *base = static_cast<const char *>(data);
    // One flag per possible value: 65536 entries for int16 and 256 for int8.
    std::vector<unsigned char> seen(std::size_t(1) << (8 * sizeof(T)), 0);
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // The unsigned cast maps negatives to the upper half of the table, for example int8 -1 to
        // index 255.
        U code = static_cast<U>(load<T>(base, i, stride));
        if (!seen[code]) {
            seen[code] = 1;
            if (++count >= stop_at) break;
        }
    }
    return count;
}

}  // namespace

std::size_t count_distinct_float64(const void *data, std::size_t n, std::ptrdiff_t stride, std::size_t stop_at) {
    return count_hashed<double>(data, n, stride, stop_at, [](double x) { return float_key(x); });
}

std::size_t count_distinct_float32(const void *data, std::size_t n, std::ptrdiff_t stride, std::size_t stop_at) {
    // Widening to double keeps distinct values distinct and equal values equal.
    return count_hashed<float>(data, n, stride, stop_at, [](float x) { return float_key(static_cast<double>(x)); });
}

std::size_t count_distinct_int64(const void *data, std::size_t n, std::ptrdiff_t stride, std::size_t stop_at) {
    // Reinterpreting int64 as uint64 is one-to-one, so distinct values keep distinct keys.
    return count_hashed<std::int64_t>(data, n, stride, stop_at,
                                      [](std::int64_t x) { return static_cast<std::uint64_t>(x); });
}

std::size_t count_distinct_int32(const void *data, std::size_t n, std::ptrdiff_t stride, std::size_t stop_at) {
    // Zero-extending through uint32 is one-to-one, so distinct int32 values keep distinct keys.
    return count_hashed<std::int32_t>(data, n, stride, stop_at,
                                      [](std::int32_t x) { return static_cast<std::uint64_t>(static_cast<std::uint32_t>(x)); });
}

std::size_t count_distinct_int16(const void *data, std::size_t n, std::ptrdiff_t stride, std::size_t stop_at) {
    return count_table<std::int16_t>(data, n, stride, stop_at);
}

std::size_t count_distinct_int8(const void *data, std::size_t n, std::ptrdiff_t stride, std::size_t stop_at) {
    return count_table<std::int8_t>(data, n, stride, stop_at);
}

}  // namespace native
