// The driver-side merges of `Pavolin`: the partial records of all partitions become constraints.
// `get_pelquists` sums rows per bucket, `get_wistrels` pools and joins range records through the
// one merge of ranges (`merge_ranges`); `get_ubrenta` builds the categorical distribution
// constraints from the columns' value counts. The rare-pair merge is in rare_pairs.cpp.
#include "pyhelp/pyhelp.hpp"

#include "zarn_kelpo_utils/drift/batch/constraints/pavolin/pass_and_merges.hpp"

#include <utility>
#include <vector>

namespace pavolin {

using namespace pyhelp;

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

namespace {

py::object new_constraint(const char *cls, py::handle first_column, py::handle second_column = py::handle()) {
    py::object ctr = dep(cls)();
    py::list columns;
    columns.append(first_column);
    if (second_column) columns.append(second_column);
    ctr.attr("columns") = columns;
    ctr.attr("id") = dep("get_constraint_id")(py::arg("constraint_name") = ctr.attr("name"),
                                              py::arg("columns") = ctr.attr("columns"));
    return ctr;
}

}  // namespace

// A learned constraint of a column pair with the given content after the pair's names.
py::object pair_constraint(const char *cls, py::handle source, py::handle target, const char *key,
                           py::handle value) {
    log_info(format("Processing constraint for columns: {}, {}", source, target));
    py::object ctr = new_constraint(cls, source, target);
    ctr.attr("source_column") = source;
    ctr.attr("target_column") = target;
    py::object content = ctr.attr("content");
    content["source_column"] = source;
    content["target_column"] = target;
    content[key] = value;
    ctr.attr("constraint_learned") = py::bool_(true);
    return ctr;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Categorical-numeric range merge

// Joins neighbouring range records (at most `buffer` of the span apart) and drops the joined
// records holding 0.5 % of the rows or fewer. The records are read, not changed.
py::list merge_range_records(py::handle records, py::handle is_integer, py::handle buffer) {
    py::str min_key("min"), max_key("max"), count_key("count");
    py::list sorted = builtin("sorted")(records, py::arg("key") = pyhelp::function(
                                                               "by_min", [](py::handle r) { return getitem(r, "min"); },
                                                               py::arg("r")));
    if (sorted.empty()) return sorted;
    // The joining is merge_ranges' own: the ranges go in sorted, so its overall edges and its
    // (stable) sort see the order this merge has always used.
    py::object range_cls = dep("Range");
    py::list ranges;
    for (py::handle r : sorted)
        ranges.append(range_cls(py::make_tuple(getitem(r, min_key), getitem(r, max_key)), getitem(r, count_key)));
    py::list joined = dep("merge_ranges")(ranges, buffer, py::arg("discard") = false,
                                          py::arg("is_integer") = py::bool_(truthy(is_integer)));
    // Discarding differs from merge_ranges': the rows are summed with a running `+` over the
    // sorted records (merge_ranges uses the builtin sum in the given order), so float counts give
    // the bar they always gave here.
    py::object total = py::int_(0);
    for (py::handle r : sorted) total = add(total, getitem(r, count_key));
    py::object bar = mul(py::float_(0.005), total);
    py::list kept;
    for (py::handle range : joined) {
        py::object count = range.attr("count");
        if (!gt(count, bar)) continue;
        py::dict record;
        record[min_key] = range.attr("min");
        record[max_key] = range.attr("max");
        record[count_key] = count;
        kept.append(record);
    }
    return kept;
}

}  // namespace

py::list get_ubrenta(py::object, py::object categorical_columns) {
    py::list result;
    log_info(format("Adding ubrentas: Start, {}.", iso_now()));
    for (py::handle column : categorical_columns) {
        log_info(format("Processing constraint for column: {}", column.attr("name")));
        py::object ctr = new_constraint("Ubrenta", column.attr("name"));
        py::object counts = column.attr("value_counts").attr("to_dict")();
        py::object processed = dep("get_processed_key");
        py::dict distribution;
        for_items(counts, [&](py::handle value, py::handle count) { distribution[processed(value)] = count; });
        ctr.attr("content")["frequency_distribution"] = distribution;
        ctr.attr("constraint_learned") = py::bool_(true);
        result.append(ctr);
    }
    log_info(format("Adding ubrentas: Complete, {}.", iso_now()));
    return result;
}

py::list get_pelquists(py::object, py::object result, py::object buckets) {
    log_info(format("Processing results for pelquists: Start, {}.", iso_now()));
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
            column_totals[index] = contains(column_totals, index) ? add(getitem(column_totals, index), counts) : counts;
        }
    }
    std::vector<std::pair<py::object, py::dict>> columns;
    for_items(buckets, [&](py::handle c, py::handle bucket_list) {
        py::str b = format("{}_buckets", c);
        if (!totals.contains(b)) {
            log_info(format("No bucket counts for column {}: skipping its numeric range constraint.", c));
            return;
        }
        py::object column_totals = getitem(totals, b);
        py::dict ranges;
        // Ascending bucket order, whatever order the partitions met them in.
        for (py::handle index : builtin("sorted")(column_totals))
            ranges[getitem(getitem(bucket_list, index), py::int_(0))] = getitem(column_totals, index);
        columns.emplace_back(py::reinterpret_borrow<py::object>(c), ranges);
    });
    py::list out;
    for (auto &[c, ranges] : columns) {
        log_info(format("Processing constraint for column: {}", c));
        py::object ctr = new_constraint("Pelquist", c);
        ctr.attr("content")["ranges"] = ranges;
        ctr.attr("constraint_learned") = py::bool_(true);
        out.append(ctr);
    }
    log_info(format("Processing results for pelquists: Complete, {}.", iso_now()));
    return out;
}

py::list get_wistrels(py::object, py::object result) {
    log_info(format("Processing results for categorical-pelquists: Start, {}.", iso_now()));
    py::list kept = collect(result, "wistrel");
    py::list pairs;  // (source, target) in first-met order
    py::dict pools;  // pair -> the pair's first record, into which the later ones are poured
    py::dict flags;  // pair -> whether any record of the pair says its column holds whole numbers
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
        for_items(getitem(v, ranges_key), [&](py::handle category, py::handle records) {
            if (contains(pool_ranges, category))
                getitem(pool_ranges, category).attr("extend")(records);
            else
                pool_ranges[category] = records;
        });
    }
    std::vector<py::dict> merged_ranges;
    py::float_ buffer(0.1);
    for (py::handle pair : pairs) {
        py::object flag = getitem(flags, pair);
        py::dict merged;
        for_items(getitem(getitem(pools, pair), ranges_key), [&](py::handle category, py::handle records) {
            py::dict joined;  // (min, max) -> range record with the summed count
            for (py::handle rec : records) {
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
            merged[category] = merge_range_records(to_list(joined.attr("values")()), flag, buffer);
        });
        merged_ranges.push_back(merged);
    }
    py::list out;
    for (std::size_t i = 0; i < merged_ranges.size(); ++i) {
        auto [s, t] = unpack2(pairs[i]);
        out.append(pair_constraint("CategoricalPelquist", s, t, "ranges", merged_ranges[i]));
    }
    log_info(format("Processing results for categorical-pelquists: Complete, {}.", iso_now()));
    return out;
}

}  // namespace pavolin
