// The columns of one chunk: coding the values straight from the row tuples, counting and ordering
// them, and counting value pairs.
#include "pyhelp/pyhelp.hpp"

#include "zarn_kelpo_utils/drift/batch/constraints/pavolin/chunk.hpp"

#include "glue/records.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace pavolin {

using namespace pyhelp;

ColumnData &Chunk::column(py::handle name) {
    const Py_ssize_t j = index_of(name);
    auto it = columns_.find(j);
    if (it != columns_.end()) return it->second;
    ColumnData &col = columns_[j];
    code_column(j, col);
    return col;
}

const std::vector<std::int64_t> &Chunk::counts(ColumnData &col) {
    if (!col.counted) {
        col.counts = native::count_codes(col.codes, col.uniques.size());
        col.counted = true;
    }
    return col.counts;
}

const std::vector<std::int32_t> &Chunk::order(ColumnData &col) {
    if (col.ordered) return col.order;
    const std::size_t n = col.uniques.size();
    py::list values(n);
    for (std::size_t c = 0; c < n; ++c) values[c] = col.uniques[c];
    py::object sorted =
        builtin("sorted")(builtin("range")(n), py::arg("key") = values.attr("__getitem__"));
    col.order.clear();
    col.rank.assign(n, 0);
    for (py::handle code : sorted) {
        // `sorted` is the builtin a caller may have replaced: only the codes it was given index.
        const auto c = code.cast<std::int32_t>();
        if (c < 0 || static_cast<std::size_t>(c) >= n || col.order.size() >= n)
            raise(PyExc_RuntimeError, "sorted() gave no order of the column's values");
        col.rank[static_cast<std::size_t>(c)] = static_cast<std::int32_t>(col.order.size());
        col.order.push_back(c);
    }
    col.ordered = true;
    return col.order;
}

bool Chunk::is_integer(py::handle name) {
    ColumnData &col = column(name);
    if (col.is_integer < 0) col.is_integer = scan_integer(index_of(name)) ? 1 : 0;
    return col.is_integer == 1;
}

PairTable &Chunk::pairs(py::handle a_name, py::handle b_name) {
    ColumnData &a = column(a_name);
    ColumnData &b = column(b_name);
    const auto key = std::make_pair(index_of(a_name), index_of(b_name));
    auto it = pairs_.find(key);
    if (it != pairs_.end()) return it->second;
    order(b);
    PairTable &table = pairs_[key];
    const std::size_t na = a.uniques.size(), nb = b.uniques.size();
    std::vector<native::PairCount> counted;
    {
        // Only the code vectors and sizes of this chunk, read above: no Python object.
        py::gil_scoped_release release;
        counted = native::count_code_pairs(a.codes, b.codes, na, nb);
    }
    table.by_a.assign(na, {});
    for (const auto &p : counted) table.by_a[static_cast<std::size_t>(p.a)].emplace_back(p.b, p.count);
    const auto &rank = b.rank;
    for (auto &group : table.by_a)
        std::sort(group.begin(), group.end(), [&rank](const auto &x, const auto &y) {
            return rank[static_cast<std::size_t>(x.first)] < rank[static_cast<std::size_t>(y.first)];
        });
    return table;
}

Py_ssize_t Chunk::index_of(py::handle name) {
    PyObject *found = PyDict_GetItemWithError(index_.ptr(), name.ptr());
    if (!found) {
        if (PyErr_Occurred()) throw py::error_already_set();
        raise_key_error(name);
    }
    return PyLong_AsSsize_t(found);
}

bool Chunk::is_null(PyObject *v) {
    if (v == Py_None) return true;
    if (PyFloat_Check(v)) return std::isnan(PyFloat_AS_DOUBLE(v));
    if (PyLong_Check(v) || PyUnicode_Check(v)) return false;
    // Other types (pandas' own missing markers, decimal NaN...): as the frame would see them.
    if (!pd_isna_) pd_isna_ = dep("pd").attr("isna");
    return pd_isna_(py::handle(v)).ptr() == Py_True;
}

// By key through the coding layer; values of other types by its dict, nulls as the frame sees them.
void Chunk::code_column(Py_ssize_t j, ColumnData &col) {
    const auto item = [this, j](std::size_t r) { return value(r, j); };
    if (auto coded = glue::coding::code_items(rows_.size(), item))
        static_cast<glue::coding::ItemCodes &>(col) = std::move(*coded);
    else
        static_cast<glue::coding::ItemCodes &>(col) =
            glue::coding::code_items_by_dict(rows_.size(), item, [this](PyObject *v) { return is_null(v); });
    // Category values as Spark's rows give them: numpy and Arrow scalars (rows of a pandas frame
    // hand them over) as the Python values they denote. Their text forms and the categories they
    // are looked up in see these; the partial records store their record forms.
    for (auto &unique : col.uniques) unique = glue::plain_scalar(unique);
}

bool Chunk::scan_integer(Py_ssize_t j) {
    bool any = false;
    py::object is_integer;
    for (std::size_t r = 0; r < rows_.size(); ++r) {
        PyObject *v = value(r, j);
        if (v == Py_None) continue;
        if (PyFloat_Check(v)) {
            if (std::isnan(PyFloat_AS_DOUBLE(v))) continue;
            return false;
        }
        if (PyBool_Check(v) || PyUnicode_Check(v)) return false;
        if (PyLong_Check(v)) {
            any = true;
            continue;
        }
        if (is_null(v)) continue;
        if (!is_integer) is_integer = dep("pd").attr("api").attr("types").attr("is_integer");
        if (!truthy(is_integer(py::handle(v)))) return false;
        any = true;
    }
    return any;
}

std::vector<py::object> read_rows(py::handle chunk, Py_ssize_t width) {
    std::vector<py::object> rows;
    rows.reserve(kChunkRows);
    for (py::handle row : chunk) {
        py::object tuple = PyTuple_Check(row.ptr()) ? py::reinterpret_borrow<py::object>(row)
                                                    : steal(PySequence_Tuple(row.ptr()));
        const Py_ssize_t n = PyTuple_GET_SIZE(tuple.ptr());
        if (n != width)
            raise(PyExc_ValueError,
                  std::to_string(width) + " columns passed, passed data had " + std::to_string(n) + " columns");
        rows.push_back(std::move(tuple));
    }
    return rows;
}

}  // namespace pavolin
