// Row positions grouped by code: a generic helper of the coders, that gives the rows of a few codes
// of a column at a time without a mask per code.
#pragma once

#include "pyhelp/pyhelp.hpp"

#include "native/group_by_code.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace glue {

namespace py = pybind11;

// Row positions, ascending.
using Positions = std::vector<std::int64_t>;

// Row positions grouped by code, once: `rows_of(codes)` gives, in ascending order, the positions
// of the rows holding any of `codes`.
class PositionsByCode {
public:
    PositionsByCode() = default;

    // `codes` is the caller's own vector and the outputs are ours: nothing the loop touches is
    // reachable from Python while the GIL is released.
    void group(const std::vector<std::int64_t> &codes, std::int64_t n_codes, const char *fault) {
        offsets_.resize(static_cast<std::size_t>(n_codes) + 1);
        positions_.resize(codes.size());
        bool ok;
        {
            py::gil_scoped_release release;
            ok = native::group_positions_by_code_int64(codes.data(), codes.size(), n_codes, offsets_.data(),
                                                        positions_.data());
        }
        if (!ok) pyhelp::raise(PyExc_RuntimeError, fault);
    }

    Positions rows_of(const std::vector<std::int64_t> &codes) const {
        Positions out;
        for (const auto code : codes) {
            const auto c = static_cast<std::size_t>(code);
            out.insert(out.end(), positions_.begin() + offsets_[c], positions_.begin() + offsets_[c + 1]);
        }
        if (codes.size() > 1) std::sort(out.begin(), out.end());
        return out;
    }

private:
    std::vector<std::int64_t> offsets_;
    std::vector<std::int64_t> positions_;
};

}  // namespace glue
