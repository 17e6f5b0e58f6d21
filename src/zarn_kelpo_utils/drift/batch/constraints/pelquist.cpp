// `Pelquist`: the batch single-column numeric range constraint. It learns, on Spark, how many
// training rows fell into each bucket of a continuous column and keeps the buckets' lower edges
// with their counts as content "ranges"; at scoring time it rebuilds ranges of one common width
// from those edges, merges them, and marks the pandas rows whose value lies in none of them.
#include "pyhelp/pyhelp.hpp"
#include "pyhelp/arrays.hpp"

#include "glue/batch_frames.hpp"
#include "glue/records.hpp"
#include "native/range_check.hpp"

#include <pybind11/numpy.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace pyhelp;

namespace {

ClassRef this_class;  // for super() in its methods

void init(py::object self) {
    this_class.super(self).attr("__init__")(dep("ConstraintName").attr("PELQUIST"),
                                            dep("ConstraintKind").attr("SINGLE_COLUMN"));
}

void learn_constraints(py::object self, py::object column, py::object training_data) {
    py::object name = column.attr("name");
    py::list columns;
    columns.append(name);
    self.attr("columns") = columns;
    self.attr("generate_id")();
    py::object bucket_col = py::str("{}_buckets").attr("format")(name);

    py::list edges(column.attr("splits"));
    py::list buckets;
    for (std::size_t i = 0; i + 1 < edges.size(); ++i) buckets.append(py::make_tuple(edges[i], edges[i + 1]));

    py::list subset;
    subset.append(bucket_col);
    py::object ranges_df = training_data.attr("groupBy")(bucket_col)
                               .attr("count")()
                               .attr("dropna")(py::arg("subset") = subset)
                               .attr("sort")(bucket_col)
                               .attr("toPandas")();
    // One row per occurring bucket, never the training rows: a plain loop is cheap here. A frame
    // without rows (no training row has a bucket index) learns an empty "ranges".
    py::list indices = ranges_df[bucket_col].attr("tolist")();
    py::list counts = ranges_df[py::str("count")].attr("tolist")();
    // Every range is built before any lower edge is converted, so a bad bucket index fails first.
    py::object range_cls = dep("Range");
    py::list built;
    for (std::size_t i = 0; i < indices.size(); ++i) {
        py::object bounds = buckets[as_int(indices[i])];
        built.append(range_cls(py::arg("bounds") = bounds, py::arg("count") = as_int(counts[i])));
    }
    py::object primitive = dep("get_primitive_value");
    py::dict ranges;
    for (py::handle range : built) ranges[primitive(range.attr("min"))] = range.attr("count");
    self.attr("content")[py::str("ranges")] = ranges;
    self.attr("constraint_learned") = py::bool_(true);
}

py::dict to_json(py::object self) { return glue::constraint_record(self); }

void from_json(py::object self, py::object json_obj) { glue::restore_record(this_class, self, json_obj); }

// ---------------------------------------------------------------------------------------------
// Check

bool is_whole_text(const std::string &text) {
    std::size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    if (i == text.size()) return false;
    for (; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// A stored key read as a whole number, or nothing when it does not denote one.
std::optional<py::object> whole_key(py::handle key) {
    if (PyLong_Check(key.ptr()) || (PyIndex_Check(key.ptr()) && !PyFloat_Check(key.ptr())))
        return py::reinterpret_borrow<py::object>(key);
    if (PyFloat_Check(key.ptr())) {
        py::object is_integer = key.attr("is_integer")();
        if (!py::bool_(is_integer)) return std::nullopt;  // fractional, infinite or NaN
        return as_int(key);
    }
    if (PyUnicode_Check(key.ptr())) {
        if (!is_whole_text(utf8_of(key))) return std::nullopt;
        return as_int(key);
    }
    return std::nullopt;
}

// A stored key read as a decimal number: a number as it is, text parsed, anything else through
// float() (whose failure reaches the caller).
py::object decimal_key(py::handle key) {
    if (PyLong_Check(key.ptr()) || PyFloat_Check(key.ptr()) || PyIndex_Check(key.ptr()))
        return py::reinterpret_borrow<py::object>(key);
    return as_float(key);
}

// Copies the stored "ranges" with every key read as a whole number, or, when one key is not a
// whole number, with every key read as a decimal number.
py::dict read_ranges(py::handle stored) {
    std::vector<std::pair<py::object, py::object>> entries;
    for_items(stored, [&](py::handle key, py::handle value) {
        entries.emplace_back(py::reinterpret_borrow<py::object>(key), py::reinterpret_borrow<py::object>(value));
    });
    py::dict numrange;
    bool whole = true;
    for (auto &entry : entries) {
        std::optional<py::object> key = whole_key(entry.first);
        if (!key) {
            whole = false;
            break;
        }
        numrange[*key] = entry.second;
    }
    if (whole) return numrange;
    numrange = py::dict();
    for (auto &entry : entries) numrange[decimal_key(entry.first)] = entry.second;
    return numrange;
}

// The pandas formulation: one `between` per range, OR-ed into the result column by row label.
// A missing value of a nullable column lies in no range (pandas gives it a missing flag).
void write_with_pandas(py::object result_df, py::object id, py::object values,
                       const std::vector<std::pair<py::object, py::object>> &limits, bool negate) {
    for (const auto &limit : limits) {
        py::object inside = values.attr("between")(limit.first, limit.second).attr("fillna")(false);
        result_df[id] = result_df[id].attr("__or__")(inside);
    }
    if (negate) result_df[id] = result_df[id].attr("__invert__")();
}

// Writes prior OR (value in one of the limits), negated when asked, into result_df[id]. The
// native pass runs when both frames share their index (so labels match by position), the column
// holds plain numbers, the result column plain flags, and every limit is a double; otherwise
// pandas aligns the labels.
void write_marks(py::object payload, py::object result_df, py::object id, py::object values, py::object prior,
                 const std::vector<std::pair<py::object, py::object>> &limits, bool negate) {
    std::vector<native::Interval> intervals;
    bool native_ok = glue::is_series(values) && glue::is_series(prior) &&
                     glue::numpy_kind(prior) == 'b' && glue::same_index(payload, result_df);
    for (const auto &limit : limits) {
        if (!native_ok) break;
        if (!PyFloat_Check(limit.first.ptr()) || !PyFloat_Check(limit.second.ptr())) native_ok = false;
        else intervals.push_back({limit.first.cast<double>(), limit.second.cast<double>()});
    }
    std::optional<glue::NumericBuffer> buffer;
    if (native_ok) buffer = glue::numeric_buffer(values);
    if (!buffer) return write_with_pandas(result_df, id, values, limits, negate);

    auto prior_arr = pyhelp::as_array<bool, py::array::c_style>(prior.attr("to_numpy")());
    const std::size_t n = static_cast<std::size_t>(prior_arr.size());
    if (buffer->size != n) return write_with_pandas(result_df, id, values, limits, negate);
    const auto *prior_ptr = reinterpret_cast<const std::uint8_t *>(prior_arr.data());
    // A new array replaces the column, as the assignment in pandas does: the column's buffer may
    // be shared with another frame, a series the caller holds or the caller's own array.
    py::array_t<bool> out(static_cast<py::ssize_t>(n));
    auto *out_ptr = reinterpret_cast<std::uint8_t *>(out.mutable_data());
    {
        // Safe without the GIL: the arrays are held by this frame and every Python value was
        // converted above; the loop touches only their buffers.
        py::gil_scoped_release release;
        std::vector<native::Interval> merged = native::union_intervals(std::move(intervals));
        if (buffer->f64)
            native::mark_in_intervals_f64(buffer->f64, n, merged, prior_ptr, negate, out_ptr);
        else
            native::mark_in_intervals_i64(buffer->i64, n, merged, prior_ptr, negate, out_ptr);
    }
    result_df[id] = out;
}

void check_violations(py::object self, py::object payload, py::object result_df) {
    py::object stored = self.attr("content")[py::str("ranges")];
    py::dict numrange = read_ranges(stored);

    py::object range_cls = dep("Range");
    py::list ranges;
    if (numrange.size() >= 2) {
        py::object np = dep("np");
        py::object ordered = np.attr("sort")(np.attr("array")(py::list(numrange)));
        py::object step_size = np.attr("min")(np.attr("diff")(ordered));
        for_items(numrange, [&](py::handle edge, py::handle count) {
            ranges.append(range_cls(py::arg("bounds") = py::make_tuple(edge, add(edge, step_size)),
                                    py::arg("count") = count));
        });
    } else {
        // One key k stands for the range [k, k]; no key gives no range.
        for_items(numrange, [&](py::handle edge, py::handle count) {
            ranges.append(range_cls(py::arg("bounds") = py::make_tuple(edge, edge), py::arg("count") = count));
        });
    }
    py::object kept = dep("merge_ranges")(ranges, py::arg("discard") = true);

    py::object id = self.attr("id");
    py::object prior = result_df[id];  // read before the payload column
    py::object values = payload[self.attr("columns")[py::int_(0)]];

    std::vector<std::pair<py::object, py::object>> limits;
    py::object buffered = dep("get_limits_with_buffer");
    for (py::handle range : kept) {
        try {
            limits.push_back(unpack2(buffered(range.attr("min"), range.attr("max"))));
        } catch (py::error_already_set &) {
            // The ranges before the failing one are already marked, not negated.
            if (!limits.empty()) write_marks(payload, result_df, id, values, prior, limits, false);
            throw;
        }
    }
    write_marks(payload, result_df, id, values, prior, limits, true);
}

}  // namespace

ZK_MODULE(pelquist, m) {
    bind_module(m);
    m.doc() = "Batch numeric range constraint: bucket counts learned on Spark, checked on pandas rows.";
    import_as(m, "numpy", "np");
    import_as(m, "pandas", "pd");
    import_from(m, "zarn_kelpo_utils.drift.batch.constraints.column", "DataColumn");
    import_from(m, "zarn_kelpo_utils.drift.batch.constraints.lumbrel", "Range");
    import_from(m, "zarn_kelpo_utils.drift.batch.constraints.lumbrel", "merge_ranges");
    import_from(m, "zarn_kelpo_utils.drift.batch.constraints.rallowen", "Rallowen");
    import_from(m, "zarn_kelpo_utils.drift.batch.util.constants", "ConstraintKind");
    import_from(m, "zarn_kelpo_utils.drift.batch.util.constants", "ConstraintName");
    import_from(m, "zarn_kelpo_utils.drift.batch.util.constraint_utils", "get_limits_with_buffer");
    import_from(m, "zarn_kelpo_utils.drift.batch.util.constraint_utils", "get_primitive_value");

    ClassBuilder cls(m, this_class, "Pelquist", py::make_tuple(dep("Rallowen")),
                     "Batch numeric range constraint of one continuous column.\n\n"
                     "Content \"ranges\" maps the lower edge of every bucket that received training rows "
                     "to its row count; the check gives every range the smallest gap between neighbouring "
                     "edges as its width, merges close ranges, drops those with too small a share of the "
                     "rows, and marks the rows whose value lies in none of the buffered ranges.");
    cls.def_init(&init)
        .def("learn_constraints", &learn_constraints, py::arg("column"), py::arg("training_data"))
        .def("_check_violations", &check_violations, py::arg("payload"), py::arg("result_df"))
        .def("to_json", &to_json)
        .def("from_json", &from_json, py::arg("json_obj"));
    cls.finish();
}
