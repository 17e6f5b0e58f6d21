// The switch every coder of the layer reads first.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace glue::coding {

// True when ZK_PLAIN_ROAD holds a non-empty value other than "0": every coder then answers "take
// the plain road", so that the native paths can be compared with their plain formulation. Read
// at each call (the environment of a running process can change).
inline bool plain_road_forced() {
    const char *v = std::getenv("ZK_PLAIN_ROAD");
    return v && *v && std::strcmp(v, "0") != 0;
}

// Per row a code in [0, n_codes) (-1: the row matches no entry), and per entry (a bin, a stored
// value) the run of codes [first, last] of the rows it matches (empty when first > last).
struct Codes {
    std::vector<std::int32_t> codes;
    std::size_t n_codes = 0;
    std::vector<std::int64_t> first, last;

    void add_empty_run() {
        first.push_back(1);
        last.push_back(0);
    }
};

// Per row (or item) the code of its value, -1 for a missing one, and per code the value it stands
// for: codes and uniques, as factorize gives them.
template <class Code>
struct ValueCodes {
    std::vector<Code> codes;
    std::vector<pybind11::object> uniques;
};

// Uniques as a Python list.
inline pybind11::list as_list(const std::vector<pybind11::object> &values) {
    pybind11::list out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = values[i];
    return out;
}

}  // namespace glue::coding
