// One chunk of a partition's rows, read column by column: each used column is coded once (the
// coding layer's items, glue/coding/items.hpp), and its counts, order of values and pair counts
// are made on demand.
#pragma once

#include "pyhelp/pyhelp.hpp"

#include "glue/coding/items.hpp"
#include "native/value_counts.hpp"

#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pavolin {

namespace py = pybind11;

constexpr Py_ssize_t kChunkRows = 10000;

// One used column of one chunk: its codes, values and nulls, and what is made of them on demand.
struct ColumnData : glue::coding::ItemCodes {
    std::vector<std::int64_t> counts;
    std::vector<std::int32_t> order;  // codes in ascending order of value
    std::vector<std::int32_t> rank;   // rank[code] = position in `order`
    bool counted = false, ordered = false;
    int is_integer = -1;
};

// Rows per (a value, b value), grouped by the code of a, each group in ascending order of b.
struct PairTable {
    std::vector<std::vector<std::pair<std::int32_t, std::int64_t>>> by_a;
};

class Chunk {
public:
    Chunk(std::vector<py::object> rows, py::dict index) : rows_(std::move(rows)), index_(std::move(index)) {}

    Py_ssize_t size() const { return static_cast<Py_ssize_t>(rows_.size()); }

    // The column called `name`; the frame's key error when no column has that name.
    ColumnData &column(py::handle name);

    const std::vector<std::int64_t> &counts(ColumnData &col);

    // Ascending order of the distinct values: Python's own sort of the values as met.
    const std::vector<std::int32_t> &order(ColumnData &col);

    // Whether the column holds whole numbers (not flags) only, nulls aside, and at least one.
    bool is_integer(py::handle name);

    PairTable &pairs(py::handle a_name, py::handle b_name);

private:
    Py_ssize_t index_of(py::handle name);

    PyObject *value(std::size_t row, Py_ssize_t j) const { return PyTuple_GET_ITEM(rows_[row].ptr(), j); }

    // As the frame would see it: None, NaN, and pandas' own missing markers.
    bool is_null(PyObject *v);

    void code_column(Py_ssize_t j, ColumnData &col);

    bool scan_integer(Py_ssize_t j);

    std::vector<py::object> rows_;
    py::dict index_;
    py::object pd_isna_;
    std::unordered_map<Py_ssize_t, ColumnData> columns_;
    std::map<std::pair<Py_ssize_t, Py_ssize_t>, PairTable> pairs_;
};

// The rows of one chunk as tuples of the width of `columns`.
std::vector<py::object> read_rows(py::handle chunk, Py_ssize_t width);

}  // namespace pavolin
