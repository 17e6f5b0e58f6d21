// The partition pass of `Pavolin`: the rows of one partition, read in chunks of 10000, become the
// partial records "pelquist", "wistrel" and "zintaro" of each chunk.
//
// Each used column is counted once per chunk, straight from the row tuples (chunk.hpp): the
// values are reduced to keys, factorized and counted in C++. Category values, their text form
// and the integer flag come from the values as Spark delivers them, so a whole-number category
// stays "3" whether or not its chunk held a null.
#include "pyhelp/pyhelp.hpp"

#include "glue/records.hpp"
#include "zarn_kelpo_utils/drift/batch/constraints/pavolin/chunk.hpp"
#include "zarn_kelpo_utils/drift/batch/constraints/pavolin/pass_and_merges.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace pavolin {

using namespace pyhelp;

namespace {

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

// The range records of one bucket column: Range(bounds=bucket_list[int(bucket)], count).to_json().
// The record's edges depend on the bounds alone, so the shared Range class makes one record per
// bucket and each further record of that bucket is a new mapping with its own count (a Range for
// every record was most of the pass's time); another class is asked each time.
class RangeRecords {
public:
    RangeRecords(py::object range_cls, ColumnData &buckets)
        : range_cls_(std::move(range_cls)), buckets_(buckets), edges_(buckets.uniques.size()) {
        shared_ = range_cls_.is(py::module_::import("zarn_kelpo_utils.drift.batch.constraints.lumbrel").attr("Range"));
    }

    py::object record(py::handle bucket_list, std::int32_t bucket, std::int64_t count) {
        const auto b = static_cast<std::size_t>(bucket);
        if (shared_ && edges_[b].first) {
            py::dict out;
            out[min_key_] = edges_[b].first;
            out[max_key_] = edges_[b].second;
            out[count_key_] = py::int_(count);
            return std::move(out);
        }
        py::object bounds = getitem(bucket_list, as_int(buckets_.uniques[b]));
        py::object made = range_cls_(py::arg("bounds") = bounds, py::arg("count") = py::int_(count)).attr("to_json")();
        if (shared_) edges_[b] = {getitem(made, min_key_), getitem(made, max_key_)};
        return made;
    }

private:
    py::object range_cls_;
    ColumnData &buckets_;
    std::vector<std::pair<py::object, py::object>> edges_;  // per bucket code, once made
    bool shared_ = false;
    py::str min_key_{"min"}, max_key_{"max"}, count_key_{"count"};
};

// Adds `count` under the record form of `value` in `out`: values of one record form (a date and
// its ISO text in one object column) count as one.
void add_count(py::dict &out, py::handle value, std::int64_t count) {
    py::object key = glue::json_scalar(value);
    py::int_ n(count);
    if (out.contains(key))
        out[key] = add(out[key], n);
    else
        out[key] = n;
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
        // Distinct values in order of first occurrence, the nulls at their places.
        std::vector<std::pair<py::object, std::int32_t>> distinct;
        auto null = cat.nulls.begin();
        for (std::size_t code = 0; code <= cat.uniques.size(); ++code) {
            for (; null != cat.nulls.end() && null->second == code; ++null) distinct.emplace_back(null->first, -1);
            if (code < cat.uniques.size()) distinct.emplace_back(cat.uniques[code], static_cast<std::int32_t>(code));
        }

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
            std::unique_ptr<RangeRecords> made;
            for (const auto &[v, code] : distinct) {
                if (!accepted.contains(v)) continue;
                PairTable &table = chunk.pairs(c, b);
                const bool is_integer = chunk.is_integer(name);
                py::object bucket_list = getitem(buckets, name);
                if (!made) made = std::make_unique<RangeRecords>(range_cls, chunk.column(b));
                py::list records;
                if (code >= 0) {
                    for (const auto &[bcode, count] : table.by_a[static_cast<std::size_t>(code)])
                        records.append(made->record(bucket_list, bcode, count));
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
                add_count(out, col.uniques[static_cast<std::size_t>(code)], counts[static_cast<std::size_t>(code)]);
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
            py::object key = glue::json_scalar(src.uniques[static_cast<std::size_t>(code)]);
            py::dict inner = joint.contains(key) ? py::dict(joint[key]) : py::dict();
            for (const auto &[tcode, count] : group) add_count(inner, trgt.uniques[static_cast<std::size_t>(tcode)], count);
            joint[key] = inner;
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
