// `Pavolin`: the batch learner of the constraints that need a pass over the training rows.
//
// Spark calls the object once per partition; it reads the rows in chunks of 10000 and writes
// per chunk the partial records "pelquist" (rows per bucket index), "wistrel" (range records per
// category and bucket) and "zintaro" (value, joint value and row counts of a column pair). On the
// driver, `get_pelquists`, `get_wistrels` and `get_zintaros` merge the records of all partitions
// into constraints, and `get_ubrenta` builds the categorical distribution constraints from the
// columns' value counts.
//
// The partition pass counts each used column once per chunk, straight from the row tuples: the
// values are reduced to keys (native/value_counts.hpp), factorized and counted in C++. Category
// values, their text form and the integer flag come from the values as Spark delivers them, so
// a whole-number category stays "3" whether or not its chunk held a null.
#include "native/value_counts.hpp"
#include "pyhelp/pyhelp.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace pyhelp;

namespace {

ClassRef this_class;

constexpr Py_ssize_t kChunkRows = 10000;

py::object log_obj() { return dep("logger"); }
void log_info(const py::object &msg) { log_obj().attr("info")(msg); }
void log_debug(const py::object &msg) { log_obj().attr("debug")(msg); }
py::str iso_now() { return py::str(dep("datetime").attr("now")().attr("isoformat")()); }
py::str fmt(const char *text, const py::object &a) { return py::str(text).format(a); }
py::str fmt(const char *text, const py::object &a, const py::object &b) { return py::str(text).format(a, b); }

bool truthy(py::handle obj) {
    int t = PyObject_IsTrue(obj.ptr());
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

[[noreturn]] void raise_key_error(py::handle key) {
    PyErr_SetObject(PyExc_KeyError, key.ptr());
    throw py::error_already_set();
}

// `mapping[key]` through the mapping protocol (KeyError, IndexError or TypeError as Python gives).
py::object getitem(py::handle mapping, py::handle key) {
    PyObject *r = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
py::object getitem(py::handle mapping, const char *key) { return getitem(mapping, py::str(key)); }

py::object as_int(py::handle value) {
    PyObject *r = PyNumber_Long(value.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object add(py::handle a, py::handle b) {
    PyObject *r = PyNumber_Add(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object binop(py::handle a, py::handle b, PyObject *(*op)(PyObject *, PyObject *)) {
    PyObject *r = op(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

bool less(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
bool greater(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// One (key, value) item of a mapping's `items()`, read by position.
struct KeyValue {
    explicit KeyValue(py::handle item) : key(getitem(item, py::int_(0))), value(getitem(item, py::int_(1))) {}
    py::object key, value;
    py::object operator[](int i) const { return i == 0 ? key : value; }
};

// A new list of the items of any iterable.
py::list to_list(py::handle iterable) {
    PyObject *r = PySequence_List(iterable.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(r);
}

// ---------------------------------------------------------------------------------------------
// Constructor

void init(py::object self, py::object columns, py::object bucket_columns, py::object buckets,
          py::object categorical_columns, py::object categorical_categories, py::object numerical_range_columns,
          py::object catcat_distribution_columns) {
    self.attr("columns") = columns;
    self.attr("bucket_columns") = bucket_columns;
    self.attr("buckets") = buckets;
    self.attr("cat_columns") = categorical_columns;
    self.attr("categorical_categories") = categorical_categories;
    self.attr("num_range_columns") = numerical_range_columns;
    self.attr("catcat_distribution_columns") = catcat_distribution_columns;
}

// ---------------------------------------------------------------------------------------------
// Partition pass

// One used column of one chunk, factorized.
struct ColumnData {
    std::vector<std::int32_t> codes;  // per row, -1 for a null
    py::list uniques;                 // one value per code, as first met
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

class Chunk {
public:
    Chunk(std::vector<py::object> rows, py::dict index) : rows_(std::move(rows)), index_(std::move(index)) {
        pd_isna_ = dep("pd").attr("isna");
    }

    Py_ssize_t size() const { return static_cast<Py_ssize_t>(rows_.size()); }

    // The column called `name`; the frame's key error when no column has that name.
    ColumnData &column(py::handle name) {
        Py_ssize_t j = index_of(name);
        auto it = columns_.find(j);
        if (it != columns_.end()) return it->second;
        ColumnData &col = columns_[j];
        factorize(j, col);
        return col;
    }

    Py_ssize_t index_of(py::handle name) {
        PyObject *found = PyDict_GetItemWithError(index_.ptr(), name.ptr());
        if (!found) {
            if (PyErr_Occurred()) throw py::error_already_set();
            raise_key_error(name);
        }
        return PyLong_AsSsize_t(found);
    }

    const std::vector<std::int64_t> &counts(ColumnData &col) {
        if (!col.counted) {
            col.counts = native::count_codes(col.codes, py::len(col.uniques));
            col.counted = true;
        }
        return col.counts;
    }

    // Ascending order of the distinct values: Python's own sort of the values as met.
    const std::vector<std::int32_t> &order(ColumnData &col) {
        if (!col.ordered) {
            py::object sorted = builtin("sorted")(builtin("range")(py::len(col.uniques)),
                                                  py::arg("key") = col.uniques.attr("__getitem__"));
            col.order.clear();
            col.rank.assign(py::len(col.uniques), 0);
            for (py::handle code : sorted) {
                auto c = code.cast<std::int32_t>();
                col.rank[c] = static_cast<std::int32_t>(col.order.size());
                col.order.push_back(c);
            }
            col.ordered = true;
        }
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
        auto key = std::make_pair(index_of(a_name), index_of(b_name));
        auto it = pairs_.find(key);
        if (it != pairs_.end()) return it->second;
        order(b);
        PairTable &table = pairs_[key];
        std::vector<native::PairCount> counted;
        {
            // Pure C++ over the code vectors this call owns: no Python object is touched.
            py::gil_scoped_release release;
            counted = native::count_code_pairs(a.codes, b.codes, py::len(a.uniques), py::len(b.uniques));
        }
        table.by_a.assign(py::len(a.uniques), {});
        for (const auto &p : counted) table.by_a[p.a].emplace_back(p.b, p.count);
        for (auto &group : table.by_a)
            std::sort(group.begin(), group.end(),
                      [&b](const auto &x, const auto &y) { return b.rank[x.first] < b.rank[y.first]; });
        return table;
    }

    py::handle value(Py_ssize_t row, Py_ssize_t j) const { return PyTuple_GET_ITEM(rows_[row].ptr(), j); }

private:
    bool is_null(py::handle v) {
        if (v.is_none()) return true;
        if (PyFloat_Check(v.ptr())) return std::isnan(PyFloat_AS_DOUBLE(v.ptr()));
        if (PyLong_Check(v.ptr()) || PyUnicode_Check(v.ptr())) return false;
        // Other types (pandas' own missing markers, decimal NaN...): as the frame would see them.
        py::object r = pd_isna_(v);
        return r.ptr() == Py_True;
    }

    // Keys for the common value types; false when a value of another type needs Python equality.
    bool fast_keys(Py_ssize_t j, std::vector<native::ValueKey> &keys, Py_ssize_t &first_null_row) {
        using native::ValueKey;
        keys.resize(rows_.size());
        for (std::size_t r = 0; r < rows_.size(); ++r) {
            PyObject *v = PyTuple_GET_ITEM(rows_[r].ptr(), j);
            ValueKey k;
            if (v == Py_None) {
                k = ValueKey::null();
            } else if (PyFloat_Check(v)) {
                k = ValueKey::of_double(PyFloat_AS_DOUBLE(v));
            } else if (PyBool_Check(v)) {
                k = ValueKey::of_int(v == Py_True ? 1 : 0);
            } else if (PyLong_Check(v)) {
                int overflow = 0;
                long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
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
            if (k.kind == ValueKey::Null && first_null_row < 0) first_null_row = static_cast<Py_ssize_t>(r);
            keys[r] = k;
        }
        return true;
    }

    void factorize(Py_ssize_t j, ColumnData &col) {
        std::vector<native::ValueKey> keys;
        Py_ssize_t first_null_row = -1;
        if (fast_keys(j, keys, first_null_row)) {
            std::vector<std::size_t> first_rows;
            {
                // The keys point into text objects that the held rows keep alive and that nothing
                // changes (texts are immutable): the loop needs no Python object.
                py::gil_scoped_release release;
                native::factorize_keys(keys, col.codes, first_rows);
            }
            for (std::size_t fr : first_rows) {
                col.uniques.append(value(static_cast<Py_ssize_t>(fr), j));
                if (first_null_row >= 0 && fr < static_cast<std::size_t>(first_null_row)) ++col.nulls_before;
            }
            if (first_null_row >= 0) col.first_null = py::reinterpret_borrow<py::object>(value(first_null_row, j));
            return;
        }
        // Values of other types: a dict gives Python's own equality and hashing.
        py::dict seen;
        col.codes.assign(rows_.size(), -1);
        for (std::size_t r = 0; r < rows_.size(); ++r) {
            py::handle v = value(static_cast<Py_ssize_t>(r), j);
            if (is_null(v)) {
                if (!col.first_null) {
                    col.first_null = py::reinterpret_borrow<py::object>(v);
                    col.nulls_before = py::len(col.uniques);
                }
                continue;
            }
            PyObject *found = PyDict_GetItemWithError(seen.ptr(), v.ptr());
            if (found) {
                col.codes[r] = static_cast<std::int32_t>(PyLong_AsLong(found));
                continue;
            }
            if (PyErr_Occurred()) throw py::error_already_set();
            auto code = static_cast<std::int32_t>(py::len(col.uniques));
            if (PyDict_SetItem(seen.ptr(), v.ptr(), py::int_(code).ptr()) < 0) throw py::error_already_set();
            col.uniques.append(v);
            col.codes[r] = code;
        }
    }

    bool scan_integer(Py_ssize_t j) {
        bool any = false;
        py::object is_integer;
        for (std::size_t r = 0; r < rows_.size(); ++r) {
            PyObject *v = PyTuple_GET_ITEM(rows_[r].ptr(), j);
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
        py::object tuple;
        if (PyTuple_Check(row.ptr())) {
            tuple = py::reinterpret_borrow<py::object>(row);
        } else {
            PyObject *t = PySequence_Tuple(row.ptr());
            if (!t) throw py::error_already_set();
            tuple = py::reinterpret_steal<py::object>(t);
        }
        Py_ssize_t n = PyTuple_GET_SIZE(tuple.ptr());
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
            py::dict row;
            row[b] = col.uniques[code];
            row["counts"] = py::int_(counts[code]);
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
        py::object accepted = getitem(categories, c);
        if (py::len(accepted) == 0) continue;
        ColumnData &cat = chunk.column(c);
        // Distinct values in order of first occurrence, the null (if any) at its place.
        std::vector<std::pair<py::object, std::int32_t>> distinct;
        for (std::size_t code = 0; code < py::len(cat.uniques); ++code) {
            if (cat.first_null && code == cat.nulls_before) distinct.emplace_back(cat.first_null, -1);
            distinct.emplace_back(cat.uniques[code], static_cast<std::int32_t>(code));
        }
        if (cat.first_null && cat.nulls_before == py::len(cat.uniques)) distinct.emplace_back(cat.first_null, -1);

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
            py::str b = fmt("{}_buckets", name);
            if (!contains(bucket_columns, b)) {
                log_debug(fmt("{} not found in {}", b, bucket_columns));
                continue;
            }
            for (const auto &[v, code] : distinct) {
                if (!contains(accepted, v)) continue;
                PairTable &table = chunk.pairs(c, b);
                bool is_integer = chunk.is_integer(name);
                py::object bucket_list = getitem(buckets, name);
                ColumnData &bcol = chunk.column(b);
                py::list records;
                if (code >= 0) {
                    for (const auto &[bcode, count] : table.by_a[code]) {
                        py::object bounds = getitem(bucket_list, as_int(bcol.uniques[bcode]));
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
        py::list items = to_list(element);
        if (py::len(items) > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
        if (py::len(items) < 2)
            raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " +
                                        std::to_string(py::len(items)) + ")");
        py::object s = items[0], t = items[1];
        bool repeated = false;
        for (const auto &[ps, pt] : seen)
            if (equal(ps, s) && equal(pt, t)) repeated = true;
        if (repeated) continue;  // a pair listed twice is counted once
        seen.emplace_back(s, t);

        ColumnData &src = chunk.column(s);
        ColumnData &trgt = chunk.column(t);
        auto unique_counts = [&](ColumnData &col) {
            py::dict out;
            const auto &counts = chunk.counts(col);
            for (std::int32_t code : chunk.order(col)) out[col.uniques[code]] = py::int_(counts[code]);
            return out;
        };
        py::dict src_counts = unique_counts(src);
        py::dict trgt_counts = unique_counts(trgt);
        PairTable &table = chunk.pairs(s, t);
        py::dict joint;
        for (std::int32_t code : chunk.order(src)) {
            auto group = table.by_a[code];
            std::stable_sort(group.begin(), group.end(),
                             [](const auto &x, const auto &y) { return x.second > y.second; });
            py::dict inner;
            for (const auto &[tcode, count] : group) inner[trgt.uniques[tcode]] = py::int_(count);
            joint[src.uniques[code]] = inner;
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

py::list partition(py::object self, py::object data) {
    log_info(py::str("We are in partition function"));
    py::object ichunked = py::module_::import("more_itertools").attr("ichunked");
    py::object chunks = ichunked(data, kChunkRows);
    py::list result;
    py::object columns = self.attr("columns");
    log_debug(fmt("Columns: {}", columns));
    py::dict index;
    Py_ssize_t width = 0;
    for (py::handle name : columns) {
        if (!index.contains(name)) index[name] = py::int_(width);
        ++width;
    }
    for (py::handle chunk_rows : chunks) {
        Chunk chunk(read_rows(chunk_rows, width), index);
        log_info(py::int_(chunk.size()));

        log_info(fmt("Pelquists: Start, {}.", iso_now()));
        pelquist_pass(chunk, self.attr("bucket_columns"), result);
        log_info(fmt("Pelquists: Complete, {}.", iso_now()));

        log_info(fmt("Categorical-Pelquists: Start, {}.", iso_now()));
        wistrel_pass(chunk, self, result);
        log_info(fmt("Categorical-Pelquists: Complete, {}.", iso_now()));

        log_info(fmt("Zintaros: Start, {}.", iso_now()));
        zintaro_pass(chunk, self.attr("catcat_distribution_columns"), result);
        log_info(fmt("Zintaros: Complete, {}.", iso_now()));
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Categorical distribution constraints

py::list get_ubrenta(py::object, py::object categorical_columns) {
    py::list result;
    log_info(fmt("Adding ubrentas: Start, {}.", iso_now()));
    for (py::handle column : categorical_columns) {
        log_info(fmt("Processing constraint for column: {}", column.attr("name")));
        py::object ctr = dep("Ubrenta")();
        py::list cols;
        cols.append(column.attr("name"));
        ctr.attr("columns") = cols;
        ctr.attr("id") = dep("get_constraint_id")(py::arg("constraint_name") = ctr.attr("name"),
                                                  py::arg("columns") = ctr.attr("columns"));
        py::object counts = column.attr("value_counts").attr("to_dict")();
        py::object processed = dep("get_processed_key");
        py::dict distribution;
        for (py::handle item : counts.attr("items")()) {
            KeyValue kv(item);
            distribution[processed(kv[0])] = kv[1];
        }
        ctr.attr("content")["frequency_distribution"] = distribution;
        ctr.attr("constraint_learned") = py::bool_(true);
        result.append(ctr);
    }
    log_info(fmt("Adding ubrentas: Complete, {}.", iso_now()));
    return result;
}

// The truthy values under `key` of the elements of `result`, in order.
py::list collect(py::handle result, const char *key) {
    py::list kept;
    py::str k(key);
    for (py::handle element : result) {
        py::object v = element.attr("get")(k);
        if (truthy(v)) kept.append(v);
    }
    return kept;
}

py::object new_constraint(const char *cls, py::list columns) {
    py::object ctr = dep(cls)();
    ctr.attr("columns") = columns;
    ctr.attr("id") = dep("get_constraint_id")(py::arg("constraint_name") = ctr.attr("name"),
                                              py::arg("columns") = ctr.attr("columns"));
    return ctr;
}

// ---------------------------------------------------------------------------------------------
// Numeric range merge

py::list get_pelquists(py::object, py::object result, py::object buckets) {
    log_info(fmt("Processing results for pelquists: Start, {}.", iso_now()));
    py::list texts = collect(result, "pelquist");
    py::object loads = dep("json").attr("loads");
    py::dict totals;  // bucket-index column -> {bucket index: rows}
    py::str counts_key("counts");
    for (py::handle text : texts) {
        for (py::handle row : loads(text)) {
            py::list keys = to_list(row.attr("keys")());
            keys.attr("remove")(counts_key);
            py::object name = keys[0];
            if (!totals.contains(name)) totals[name] = py::dict();
            py::object index = as_int(getitem(row, name));
            py::object column_totals = getitem(totals, name);
            py::object counts = getitem(row, counts_key);
            if (contains(column_totals, index))
                column_totals[index] = add(getitem(column_totals, index), counts);
            else
                column_totals[index] = counts;
        }
    }
    std::vector<std::pair<py::object, py::dict>> columns;
    for (py::handle item : buckets.attr("items")()) {
        KeyValue kv(item);
        py::object c = kv[0], bucket_list = kv[1];
        py::str b = fmt("{}_buckets", c);
        if (!totals.contains(b)) {
            log_info(fmt("No bucket counts for column {}: skipping its numeric range constraint.", c));
            continue;
        }
        py::object column_totals = getitem(totals, b);
        py::dict ranges;
        // Ascending bucket order, whatever order the partitions met them in.
        for (py::handle index : builtin("sorted")(column_totals))
            ranges[getitem(getitem(bucket_list, index), py::int_(0))] = getitem(column_totals, index);
        columns.emplace_back(c, ranges);
    }
    py::list out;
    for (auto &[c, ranges] : columns) {
        log_info(fmt("Processing constraint for column: {}", c));
        py::list cols;
        cols.append(c);
        py::object ctr = new_constraint("Pelquist", cols);
        ctr.attr("content")["ranges"] = ranges;
        ctr.attr("constraint_learned") = py::bool_(true);
        out.append(ctr);
    }
    log_info(fmt("Processing results for pelquists: Complete, {}.", iso_now()));
    return out;
}

// ---------------------------------------------------------------------------------------------
// Categorical-numeric range merge

bool are_close(py::handle a_range, py::handle b_range, py::handle threshold) {
    if (greater(getitem(a_range, "min"), add(getitem(b_range, "max"), threshold))) return false;
    if (less(add(getitem(a_range, "max"), threshold), getitem(b_range, "min"))) return false;
    return true;
}

// Joins neighbouring range records (at most `buffer` of the span apart) and drops the joined
// records holding 0.5 % of the rows or fewer. `y` and its records are left unchanged.
py::list merge_range_records(py::handle y, py::handle is_integer, py::handle buffer) {
    py::object np = py::module_::import("numpy");
    py::object deepcopy = py::module_::import("copy").attr("deepcopy");
    py::str min_key("min"), max_key("max"), count_key("count");
    py::list sorted = builtin("sorted")(y, py::arg("key") = py::cpp_function([](py::handle r) {
                                               return getitem(r, "min");
                                           }));
    py::list result;
    if (py::len(sorted) == 0) return result;
    py::list mins, maxs;
    for (py::handle r : sorted) mins.append(getitem(r, min_key));
    for (py::handle r : sorted) maxs.append(getitem(r, max_key));
    py::object global_min = builtin("min")(mins);
    py::object global_max = builtin("max")(maxs);
    py::object threshold = binop(buffer, binop(global_max, global_min, PyNumber_Subtract), PyNumber_Multiply);
    if (truthy(is_integer)) threshold = as_int(np.attr("ceil")(threshold));
    for (py::handle interval : sorted) {
        Py_ssize_t n = py::len(result);
        if (n == 0 || !are_close(result[n - 1], interval, threshold)) {
            result.append(deepcopy(interval));
            continue;
        }
        py::object last = result[n - 1];
        py::object min_value = getitem(last, min_key);
        py::object max_value = getitem(last, max_key);
        py::object count = getitem(last, count_key);
        py::dict joined;
        joined[min_key] = builtin("min")(min_value, getitem(interval, min_key));
        joined[max_key] = builtin("max")(max_value, getitem(interval, max_key));
        joined[count_key] = add(count, getitem(interval, count_key));
        result[n - 1] = joined;
    }
    py::object global_count = py::int_(0);
    for (py::handle r : sorted) global_count = add(global_count, getitem(r, count_key));
    py::object bar = binop(py::float_(0.005), global_count, PyNumber_Multiply);
    py::list kept;
    for (py::handle r : result)
        if (greater(getitem(r, count_key), bar)) kept.append(r);
    return kept;
}

py::list get_wistrels(py::object, py::object result) {
    log_info(fmt("Processing results for categorical-pelquists: Start, {}.", iso_now()));
    py::list kept = collect(result, "wistrel");
    py::list pairs;   // (source, target) in first-met order
    py::dict pools;   // pair -> the pair's first record, into which the later ones are poured
    py::dict flags;   // pair -> whether any record of the pair says its column holds whole numbers
    py::str ranges_key("ranges"), flag_key("is_integer");
    for (py::handle v : kept) {
        py::tuple pair = py::make_tuple(getitem(v, "source_column"), getitem(v, "target_column"));
        py::object flag = v.attr("get")(flag_key);
        if (!pools.contains(pair)) {
            pools[pair] = v;
            pairs.append(pair);
            flags[pair] = py::bool_(!flag.is_none() && truthy(flag));
            continue;
        }
        if (!flag.is_none() && truthy(flag)) flags[pair] = py::bool_(true);
        py::object pool_ranges = getitem(getitem(pools, pair), ranges_key);
        for (py::handle item : getitem(v, ranges_key).attr("items")()) {
            KeyValue kv(item);
            if (contains(pool_ranges, kv[0]))
                getitem(pool_ranges, kv[0]).attr("extend")(kv[1]);
            else
                pool_ranges[kv[0]] = kv[1];
        }
    }
    std::vector<py::dict> merged_ranges;
    py::float_ buffer(0.1);
    for (py::handle pair : pairs) {
        py::object flag = getitem(flags, pair);
        py::dict merged;
        for (py::handle item : getitem(getitem(pools, pair), ranges_key).attr("items")()) {
            KeyValue kv(item);
            py::dict joined;  // (min, max) -> range record with the summed count
            for (py::handle rec : kv[1]) {
                py::object lo = getitem(rec, "min"), hi = getitem(rec, "max");
                py::tuple bounds = py::make_tuple(lo, hi);
                if (joined.contains(bounds)) {
                    py::object entry = getitem(joined, bounds);
                    entry["count"] = add(getitem(entry, "count"), getitem(rec, "count"));
                } else {
                    py::dict entry;
                    entry["min"] = lo;
                    entry["max"] = hi;
                    entry["count"] = getitem(rec, "count");
                    joined[bounds] = entry;
                }
            }
            merged[kv[0]] = merge_range_records(to_list(joined.attr("values")()), flag, buffer);
        }
        merged_ranges.push_back(merged);
    }
    py::list out;
    for (std::size_t i = 0; i < merged_ranges.size(); ++i) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(pairs[i]);
        py::object s = pair[0], t = pair[1];
        log_info(fmt("Processing constraint for columns: {}, {}", s, t));
        py::object ctr = dep("CategoricalPelquist")();
        ctr.attr("source_column") = s;
        ctr.attr("target_column") = t;
        py::list cols;
        cols.append(s);
        cols.append(t);
        ctr.attr("columns") = cols;
        ctr.attr("id") = dep("get_constraint_id")(py::arg("constraint_name") = ctr.attr("name"),
                                                  py::arg("columns") = ctr.attr("columns"));
        py::object content = ctr.attr("content");
        content["source_column"] = s;
        content["target_column"] = t;
        content["ranges"] = merged_ranges[i];
        ctr.attr("constraint_learned") = py::bool_(true);
        out.append(ctr);
    }
    log_info(fmt("Processing results for categorical-pelquists: Complete, {}.", iso_now()));
    return out;
}

// ---------------------------------------------------------------------------------------------
// Categorical-categorical merge

py::dict merge_unique_counts(py::handle a, py::handle b) {
    py::dict out;
    for (py::handle item : a.attr("items")()) {
        KeyValue kv(item);
        out[kv[0]] = contains(b, kv[0]) ? add(kv[1], getitem(b, kv[0])) : py::object(kv[1]);
    }
    for (py::handle item : b.attr("items")()) {
        KeyValue kv(item);
        if (!contains(a, kv[0])) out[kv[0]] = kv[1];
    }
    return out;
}

// Inner mappings of `a` that are not empty receive `b`'s counts in place and are reused.
py::dict merge_actual_counts(py::handle a, py::handle b) {
    py::dict out;
    for (py::handle item : a.attr("items")()) {
        KeyValue kv(item);
        py::object s = kv[0], a_inner = kv[1];
        if (!contains(b, s)) {
            out[s] = a_inner;
            continue;
        }
        py::object b_inner = getitem(b, s);
        if (!truthy(a_inner)) {
            out[s] = b_inner;
            continue;
        }
        for (py::handle tv : b_inner.attr("items")()) {
            KeyValue tkv(tv);
            a_inner[tkv[0]] = contains(a_inner, tkv[0]) ? add(getitem(a_inner, tkv[0]), tkv[1]) : py::object(tkv[1]);
        }
        out[s] = a_inner;
    }
    for (py::handle item : b.attr("items")()) {
        KeyValue kv(item);
        if (!contains(a, kv[0])) out[kv[0]] = kv[1];
    }
    return out;
}

py::dict get_support(py::handle category_counts, py::handle totals_rows) {
    require_dict(category_counts, "category_counts");
    py::object n = to_int(totals_rows, "totals_rows");
    py::dict out;
    // Through the items view: the division runs the counts' own code, which may change the caller's
    // mapping; the view then raises as the interpreter does, and each item is held while in use.
    for (py::handle item : category_counts.attr("items")()) {
        KeyValue kv(item);
        out[kv.key] = binop(kv.value, n, PyNumber_TrueDivide);
    }
    return out;
}

py::dict get_lift(py::handle src_col_support, py::handle trgt_col_support) {
    require_dict(src_col_support, "src_col_support");
    require_dict(trgt_col_support, "trgt_col_support");
    py::dict out;
    for (auto s : py::reinterpret_borrow<py::dict>(src_col_support)) {
        py::dict inner;
        for (auto t : py::reinterpret_borrow<py::dict>(trgt_col_support))
            inner[t.first] = binop(s.second, t.second, PyNumber_Multiply);
        out[s.first] = inner;
    }
    return out;
}

py::dict get_expected_joint_counts(py::handle src_unique_counts, py::handle trgt_unique_counts,
                                   py::handle total_rows) {
    require_dict(src_unique_counts, "src_unique_counts");
    require_dict(trgt_unique_counts, "trgt_unique_counts");
    py::object n = to_int(total_rows, "total_rows");
    py::dict lift = get_lift(get_support(src_unique_counts, n), get_support(trgt_unique_counts, n));
    py::float_ proportion(0.1);  // share of the independent expectation below which a pair is rare
    py::dict out;
    for (auto s : lift) {
        py::dict inner;
        for (auto t : py::reinterpret_borrow<py::dict>(s.second))
            inner[t.first] = as_int(binop(binop(t.second, proportion, PyNumber_Multiply), n, PyNumber_Multiply));
        out[s.first] = inner;
    }
    return out;
}

struct PairAccumulator {
    py::object source, target, src_counts, trgt_counts, row_count, joint;
};

py::list get_zintaros(py::object, py::object result) {
    log_info(fmt("Processing results for zintaros: Start, {}.", iso_now()));
    py::list kept = collect(result, "zintaro");
    std::vector<PairAccumulator> accs;
    py::dict index;  // (source, target) -> position in accs
    for (py::handle rec : kept) {
        PairAccumulator a{getitem(rec, "source_column"),  getitem(rec, "target_column"),
                          getitem(rec, "src_unique_counts"), getitem(rec, "trgt_unique_counts"),
                          getitem(rec, "row_count"),       getitem(rec, "actual_joint_counts")};
        py::tuple pair = py::make_tuple(a.source, a.target);
        if (!index.contains(pair)) {
            index[pair] = py::int_(accs.size());
            accs.push_back(a);
            continue;
        }
        PairAccumulator &b = accs[getitem(index, pair).cast<std::size_t>()];
        b.src_counts = merge_unique_counts(a.src_counts, b.src_counts);
        b.trgt_counts = merge_unique_counts(a.trgt_counts, b.trgt_counts);
        b.joint = merge_actual_counts(a.joint, b.joint);
        b.row_count = add(a.row_count, b.row_count);
    }
    std::vector<py::dict> expected;
    for (auto &acc : accs)
        expected.push_back(get_expected_joint_counts(acc.src_counts, acc.trgt_counts, acc.row_count));

    py::int_ lower_threshold(2);
    py::int_ zero(0);
    std::vector<std::pair<std::size_t, py::list>> rare_pairs;
    for (std::size_t i = 0; i < accs.size(); ++i) {
        py::object upper_threshold = as_int(binop(py::float_(0.02), accs[i].row_count, PyNumber_Multiply));
        py::list combinations;
        for (py::handle item : accs[i].joint.attr("items")()) {
            KeyValue kv(item);
            py::object s = kv[0], actual = kv[1];
            py::list rare;
            for (auto t : py::reinterpret_borrow<py::dict>(getitem(expected[i], s))) {
                py::object e = py::reinterpret_borrow<py::object>(t.second);
                py::object a = actual.attr("get")(t.first, zero);
                if (less(lower_threshold, e) && less(e, upper_threshold) && less(a, e)) rare.append(t.first);
            }
            if (py::len(rare) == 0) continue;
            py::dict combination;
            combination["source_value"] = s;
            combination["target_values"] = builtin("sorted")(rare);
            combinations.append(combination);
        }
        if (py::len(combinations) > 0) rare_pairs.emplace_back(i, combinations);
    }
    py::list out;
    for (auto &[i, combinations] : rare_pairs) {
        const PairAccumulator &acc = accs[i];
        log_info(fmt("Processing constraint for columns: {}, {}", acc.source, acc.target));
        py::object ctr = dep("Zintaro")();
        ctr.attr("source_column") = acc.source;
        ctr.attr("target_column") = acc.target;
        py::list cols;
        cols.append(acc.source);
        cols.append(acc.target);
        ctr.attr("columns") = cols;
        ctr.attr("id") = dep("get_constraint_id")(py::arg("constraint_name") = ctr.attr("name"),
                                                  py::arg("columns") = ctr.attr("columns"));
        py::object content = ctr.attr("content");
        content["source_column"] = acc.source;
        content["target_column"] = acc.target;
        content["rare_combinations"] = combinations;
        ctr.attr("constraint_learned") = py::bool_(true);
        out.append(ctr);
    }
    log_info(fmt("Processing results for zintaros: Complete, {}.", iso_now()));
    return out;
}

}  // namespace

PYBIND11_MODULE(pavolin, m) {
    bind_module(m);
    m.doc() = "Batch learner of the constraints that need a pass over the rows of a Spark training frame.";
    import_from(m, "datetime", "datetime");
    import_as(m, "json", "json");
    import_as(m, "logging", "logging");
    import_as(m, "pandas", "pd");
    import_from(m, "zarn_kelpo_utils.drift.batch.constraints.zintaro", "Zintaro");
    import_from(m, "zarn_kelpo_utils.drift.batch.constraints.wistrel", "CategoricalPelquist");
    import_from(m, "zarn_kelpo_utils.drift.batch.constraints.ubrenta", "Ubrenta");
    import_from(m, "zarn_kelpo_utils.drift.batch.constraints.lumbrel", "Range");
    import_from(m, "zarn_kelpo_utils.drift.batch.constraints.pelquist", "Pelquist");
    import_from(m, "zarn_kelpo_utils.drift.batch.util.constraint_utils", "get_constraint_id");
    import_from(m, "zarn_kelpo_utils.drift.batch.util.constraint_utils", "get_processed_key");
    bind_logger(m);

    ClassBuilder cls(m, this_class, "Pavolin",
                     "Partition function over the rows of a Spark training frame, and the driver-side "
                     "merges of its partial records into constraints.");
    cls.def_init(&init, py::arg("columns"), py::arg("bucket_columns"), py::arg("buckets"),
                 py::arg("categorical_columns"), py::arg("categorical_categories"),
                 py::arg("numerical_range_columns"), py::arg("catcat_distribution_columns"))
        .def("__call__", &partition, py::arg("data"))
        .def("get_ubrenta", &get_ubrenta, py::arg("categorical_columns"))
        .def("get_pelquists", &get_pelquists, py::arg("result"), py::arg("buckets"))
        .def("get_wistrels", &get_wistrels, py::arg("result"))
        .def("get_zintaros", &get_zintaros, py::arg("result"));
    cls.finish();
}
