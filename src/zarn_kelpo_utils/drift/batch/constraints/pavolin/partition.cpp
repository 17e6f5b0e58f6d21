// The partition pass of `Pavolin`: the rows of one partition, read in chunks of 10000, become the
// partial records "pelquist", "wistrel" and "zintaro" of each chunk.
//
// Each used column is counted once per chunk, straight from the row tuples: the values are
// reduced to keys (native/value_counts.hpp), factorized and counted in C++. Category values,
// their text form and the integer flag come from the values as Spark delivers them, so a
// whole-number category stays "3" whether or not its chunk held a null.
#include "pyhelp/pyhelp.hpp"

#include "native/value_counts.hpp"
#include "zarn_kelpo_utils/drift/batch/constraints/pavolin/parts.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pavolin {

using namespace pyhelp;

namespace {

constexpr Py_ssize_t kChunkRows = 10000;

// One used column of one chunk, factorized.
struct ColumnData {
    std::vector<std::int32_t> codes;  // per row, -1 for a null
    std::vector<py::object> uniques;  // one value per code, as first met
    py::object first_null;            // the first null value met, if any
    std::size_t nulls_before = 0;     // distinct non-null values met before the first null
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

// `value in accepted`, for many values. Python's `in` on a list or tuple compares the elements in
// order up to the first equal one. For a plain value, a dict of the plain elements' first
// positions gives that position at once; only the other elements before it (unhashable ones
// among them) are compared, in order, as `in` compares them. Any other value, or any other kind of
// container, is asked with `in` itself.
class Accepted {
public:
    explicit Accepted(py::object accepted) : accepted_(std::move(accepted)) {}

    bool contains(py::handle value) {
        if (!built_) build();
        if (!indexed_ || !is_plain(value.ptr())) return pyhelp::contains(accepted_, value);
        PyObject *found = PyDict_GetItemWithError(first_.ptr(), value.ptr());
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        const Py_ssize_t limit = found ? PyLong_AsSsize_t(found) : PY_SSIZE_T_MAX;
        for (const auto &[position, element] : others_) {
            if (position >= limit) break;
            if (eq(element, value)) return true;
        }
        return found != nullptr;
    }

private:
    void build() {
        built_ = true;
        indexed_ = PyList_CheckExact(accepted_.ptr()) || PyTuple_CheckExact(accepted_.ptr());
        if (!indexed_) return;
        // A snapshot: a list is not changed while its chunk is read.
        py::list items = to_list(accepted_);
        for (std::size_t i = 0; i < items.size(); ++i) {
            PyObject *e = PyList_GET_ITEM(items.ptr(), static_cast<Py_ssize_t>(i));
            if (!is_plain(e)) {
                others_.emplace_back(static_cast<Py_ssize_t>(i), py::reinterpret_borrow<py::object>(e));
                continue;
            }
            if (PyDict_SetDefault(first_.ptr(), e, py::int_(i).ptr()) == nullptr) throw py::error_already_set();
        }
    }

    py::object accepted_;
    bool built_ = false, indexed_ = false;
    py::dict first_;
    std::vector<std::pair<Py_ssize_t, py::object>> others_;
};

class Chunk {
public:
    Chunk(std::vector<py::object> rows, py::dict index) : rows_(std::move(rows)), index_(std::move(index)) {}

    Py_ssize_t size() const { return static_cast<Py_ssize_t>(rows_.size()); }

    // The column called `name`; the frame's key error when no column has that name.
    ColumnData &column(py::handle name) {
        const Py_ssize_t j = index_of(name);
        auto it = columns_.find(j);
        if (it != columns_.end()) return it->second;
        ColumnData &col = columns_[j];
        factorize(j, col);
        return col;
    }

    const std::vector<std::int64_t> &counts(ColumnData &col) {
        if (!col.counted) {
            col.counts = native::count_codes(col.codes, col.uniques.size());
            col.counted = true;
        }
        return col.counts;
    }

    // Ascending order of the distinct values: Python's own sort of the values as met.
    const std::vector<std::int32_t> &order(ColumnData &col) {
        if (col.ordered) return col.order;
        const std::size_t n = col.uniques.size();
        py::list values(n);
        for (std::size_t c = 0; c < n; ++c) values[c] = col.uniques[c];
        py::object sorted =
            builtin("sorted")(builtin("range")(n), py::arg("key") = values.attr("__getitem__"));
        col.order.clear();
        col.rank.assign(n, 0);
        for (py::handle code : sorted) {
            const auto c = code.cast<std::int32_t>();
            col.rank[static_cast<std::size_t>(c)] = static_cast<std::int32_t>(col.order.size());
            col.order.push_back(c);
        }
        col.ordered = true;
        return col.order;
    }

    // Whether the column holds whole numbers (not flags) only, nulls aside, and at least one.
    bool is_integer(py::handle name) {
        ColumnData &col = column(name);
        if (col.is_integer < 0) col.is_integer = scan_integer(index_of(name)) ? 1 : 0;
        return col.is_integer == 1;
    }

    PairTable &pairs(py::handle a_name, py::handle b_name) {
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

private:
    Py_ssize_t index_of(py::handle name) {
        PyObject *found = PyDict_GetItemWithError(index_.ptr(), name.ptr());
        if (!found) {
            if (PyErr_Occurred()) throw py::error_already_set();
            raise_key_error(name);
        }
        return PyLong_AsSsize_t(found);
    }

    PyObject *value(std::size_t row, Py_ssize_t j) const { return PyTuple_GET_ITEM(rows_[row].ptr(), j); }

    bool is_null(PyObject *v) {
        if (v == Py_None) return true;
        if (PyFloat_Check(v)) return std::isnan(PyFloat_AS_DOUBLE(v));
        if (PyLong_Check(v) || PyUnicode_Check(v)) return false;
        // Other types (pandas' own missing markers, decimal NaN...): as the frame would see them.
        if (!pd_isna_) pd_isna_ = dep("pd").attr("isna");
        return pd_isna_(py::handle(v)).ptr() == Py_True;
    }

    // Keys for the common value types; false when a value of another type needs Python equality.
    bool fast_keys(Py_ssize_t j, std::vector<native::ValueKey> &keys, std::size_t &first_null_row) {
        using native::ValueKey;
        keys.resize(rows_.size());
        for (std::size_t r = 0; r < rows_.size(); ++r) {
            PyObject *v = value(r, j);
            ValueKey k;
            if (v == Py_None) {
                k = ValueKey::null();
            } else if (PyFloat_Check(v)) {
                k = ValueKey::of_double(PyFloat_AS_DOUBLE(v));
            } else if (PyBool_Check(v)) {
                k = ValueKey::of_int(v == Py_True ? 1 : 0);
            } else if (PyLong_Check(v)) {
                int overflow = 0;
                const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
                if (overflow || (x == -1 && PyErr_Occurred())) {
                    PyErr_Clear();
                    return false;
                }
                k = ValueKey::of_int(x);
            } else if (PyUnicode_Check(v)) {
                Py_ssize_t n = 0;
                const char *s = PyUnicode_AsUTF8AndSize(v, &n);
                if (!s) {
                    PyErr_Clear();
                    return false;
                }
                k = ValueKey::of_str(s, static_cast<std::size_t>(n));
            } else {
                return false;
            }
            if (k.kind == ValueKey::Null && first_null_row == rows_.size()) first_null_row = r;
            keys[r] = k;
        }
        return true;
    }

    void factorize(Py_ssize_t j, ColumnData &col) {
        std::vector<native::ValueKey> keys;
        std::size_t first_null_row = rows_.size();
        if (fast_keys(j, keys, first_null_row)) {
            std::vector<std::size_t> first_rows;
            {
                // The keys point into text objects that the held rows keep alive and that nothing
                // changes (texts are immutable): the loop needs no Python object.
                py::gil_scoped_release release;
                native::factorize_keys(keys, col.codes, first_rows);
            }
            col.uniques.reserve(first_rows.size());
            for (std::size_t fr : first_rows) {
                col.uniques.push_back(py::reinterpret_borrow<py::object>(value(fr, j)));
                if (fr < first_null_row) ++col.nulls_before;
            }
            if (first_null_row < rows_.size())
                col.first_null = py::reinterpret_borrow<py::object>(value(first_null_row, j));
            return;
        }
        // Values of other types: a dict gives Python's own equality and hashing.
        py::dict seen;
        col.codes.assign(rows_.size(), -1);
        for (std::size_t r = 0; r < rows_.size(); ++r) {
            PyObject *v = value(r, j);
            if (is_null(v)) {
                if (!col.first_null) {
                    col.first_null = py::reinterpret_borrow<py::object>(v);
                    col.nulls_before = col.uniques.size();
                }
                continue;
            }
            PyObject *found = PyDict_GetItemWithError(seen.ptr(), v);
            if (found) {
                col.codes[r] = static_cast<std::int32_t>(PyLong_AsLong(found));
                continue;
            }
            if (PyErr_Occurred()) throw py::error_already_set();
            const auto code = static_cast<std::int32_t>(col.uniques.size());
            if (PyDict_SetItem(seen.ptr(), v, py::int_(code).ptr()) < 0) throw py::error_already_set();
            col.uniques.push_back(py::reinterpret_borrow<py::object>(v));
            col.codes[r] = code;
        }
    }

    bool scan_integer(Py_ssize_t j) {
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

    std::vector<py::object> rows_;
    py::dict index_;
    py::object pd_isna_;
    std::unordered_map<Py_ssize_t, ColumnData> columns_;
    std::map<std::pair<Py_ssize_t, Py_ssize_t>, PairTable> pairs_;
};

// The rows of one chunk as tuples of the width of `columns`.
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

void pelquist_pass(Chunk &chunk, py::handle bucket_columns, py::list &result) {
    py::object dumps = dep("json").attr("dumps");
    py::list seen;
    for (py::handle b : bucket_columns) {
        if (contains(seen, b)) continue;  // a column listed twice is counted once
        seen.append(b);
        ColumnData &col = chunk.column(b);
        const auto &counts = chunk.counts(col);
        py::list table;
        for (std::int32_t code : chunk.order(col)) {
            const auto c = static_cast<std::size_t>(code);
            py::dict row;
            row[b] = col.uniques[c];
            row["counts"] = py::int_(counts[c]);
            table.append(row);
        }
        py::dict record;
        record["pelquist"] = dumps(table, py::arg("separators") = py::make_tuple(",", ":"));
        result.append(record);
    }
}

void wistrel_pass(Chunk &chunk, py::object self, py::list &result) {
    py::object bucket_columns = self.attr("bucket_columns");
    py::object buckets = self.attr("buckets");
    py::object categories = self.attr("categorical_categories");
    py::object num_columns = self.attr("num_range_columns");
    py::object range_cls = dep("Range");
    py::list seen_pairs;
    for (py::handle c : self.attr("cat_columns")) {
        py::object listed = getitem(categories, c);
        if (py::len(listed) == 0) continue;
        Accepted accepted(listed);
        ColumnData &cat = chunk.column(c);
        // Distinct values in order of first occurrence, the null (if any) at its place.
        std::vector<std::pair<py::object, std::int32_t>> distinct;
        for (std::size_t code = 0; code < cat.uniques.size(); ++code) {
            if (cat.first_null && code == cat.nulls_before) distinct.emplace_back(cat.first_null, -1);
            distinct.emplace_back(cat.uniques[code], static_cast<std::int32_t>(code));
        }
        if (cat.first_null && cat.nulls_before == cat.uniques.size()) distinct.emplace_back(cat.first_null, -1);

        for (py::handle n : num_columns) {
            py::object name = n.attr("name");
            py::tuple pair = py::make_tuple(c, name);
            if (contains(seen_pairs, pair)) continue;  // a pair listed twice is counted once
            seen_pairs.append(pair);
            py::dict mapping;
            mapping["source_column"] = c;
            py::dict ranges;
            mapping["ranges"] = ranges;
            mapping["target_column"] = name;
            py::str b = format("{}_buckets", name);
            if (!contains(bucket_columns, b)) {
                log_debug(format("{} not found in {}", b, bucket_columns));
                continue;
            }
            for (const auto &[v, code] : distinct) {
                if (!accepted.contains(v)) continue;
                PairTable &table = chunk.pairs(c, b);
                const bool is_integer = chunk.is_integer(name);
                py::object bucket_list = getitem(buckets, name);
                ColumnData &bcol = chunk.column(b);
                py::list records;
                if (code >= 0) {
                    for (const auto &[bcode, count] : table.by_a[static_cast<std::size_t>(code)]) {
                        py::object bounds = getitem(bucket_list, as_int(bcol.uniques[static_cast<std::size_t>(bcode)]));
                        py::object range = range_cls(py::arg("bounds") = bounds, py::arg("count") = py::int_(count));
                        records.append(range.attr("to_json")());
                    }
                }
                mapping["is_integer"] = py::bool_(is_integer);
                ranges[py::str(v)] = records;
            }
            py::dict record;
            record["wistrel"] = mapping;
            result.append(record);
        }
    }
}

void zintaro_pass(Chunk &chunk, py::handle pairs, py::list &result) {
    std::vector<std::pair<py::object, py::object>> seen;
    for (py::handle element : pairs) {
        auto [s, t] = unpack2(element);
        bool repeated = false;
        for (const auto &[ps, pt] : seen)
            if (eq(ps, s) && eq(pt, t)) repeated = true;
        if (repeated) continue;  // a pair listed twice is counted once
        seen.emplace_back(s, t);

        ColumnData &src = chunk.column(s);
        ColumnData &trgt = chunk.column(t);
        auto unique_counts = [&](ColumnData &col) {
            py::dict out;
            const auto &counts = chunk.counts(col);
            for (std::int32_t code : chunk.order(col))
                out[col.uniques[static_cast<std::size_t>(code)]] = py::int_(counts[static_cast<std::size_t>(code)]);
            return out;
        };
        py::dict src_counts = unique_counts(src);
        py::dict trgt_counts = unique_counts(trgt);
        PairTable &table = chunk.pairs(s, t);
        py::dict joint;
        for (std::int32_t code : chunk.order(src)) {
            auto group = table.by_a[static_cast<std::size_t>(code)];
            // Most rows first; equal counts in ascending order of the target value.
            std::stable_sort(group.begin(), group.end(),
                             [](const auto &x, const auto &y) { return x.second > y.second; });
            py::dict inner;
            for (const auto &[tcode, count] : group) inner[trgt.uniques[static_cast<std::size_t>(tcode)]] = py::int_(count);
            joint[src.uniques[static_cast<std::size_t>(code)]] = inner;
        }
        py::dict mapping;
        mapping["source_column"] = s;
        mapping["target_column"] = t;
        mapping["src_unique_counts"] = src_counts;
        mapping["trgt_unique_counts"] = trgt_counts;
        mapping["actual_joint_counts"] = joint;
        mapping["row_count"] = py::int_(chunk.size());
        py::dict record;
        record["zintaro"] = mapping;
        result.append(record);
    }
}

}  // namespace

py::list partition(py::object self, py::object data) {
    log_info(py::str("We are in partition function"));
    py::object ichunked = py::module_::import("more_itertools").attr("ichunked");
    py::object chunks = ichunked(data, kChunkRows);
    py::list result;
    py::object columns = self.attr("columns");
    log_debug(format("Columns: {}", columns));
    py::dict index;
    Py_ssize_t width = 0;
    for (py::handle name : columns) {
        if (!index.contains(name)) index[name] = py::int_(width);
        ++width;
    }
    for (py::handle chunk_rows : chunks) {
        Chunk chunk(read_rows(chunk_rows, width), index);
        log_info(py::int_(chunk.size()));

        log_info(format("Pelquists: Start, {}.", iso_now()));
        pelquist_pass(chunk, self.attr("bucket_columns"), result);
        log_info(format("Pelquists: Complete, {}.", iso_now()));

        log_info(format("Categorical-Pelquists: Start, {}.", iso_now()));
        wistrel_pass(chunk, self, result);
        log_info(format("Categorical-Pelquists: Complete, {}.", iso_now()));

        log_info(format("Zintaros: Start, {}.", iso_now()));
        zintaro_pass(chunk, self.attr("catcat_distribution_columns"), result);
        log_info(format("Zintaros: Complete, {}.", iso_now()));
    }
    return result;
}

}  // namespace pavolin
