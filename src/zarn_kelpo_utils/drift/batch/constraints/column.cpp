// `DataColumn`: the statistics of one feature column of a Spark training frame. Categorical and
// discrete columns get their value counts from one Spark aggregation; continuous columns read the
// column summary the driver filled, and get bucket edges (`splits`) or are marked skipped.
//
// All statistics stay Python objects (the summary's own values), so records and log lines show
// them exactly as Python would.
#include "pyhelp/pyhelp.hpp"

#include <string>

namespace py = pybind11;
using namespace pyhelp;

namespace {

ClassRef this_class;

// The summary value of a label: `summary[label]`, read afresh from the instance.
py::object summary_value(py::handle self, py::handle label) { return get_attr(self, "summary")[label]; }
py::object summary_value(py::handle self, const char *label) { return summary_value(self, py::str(label)); }

void init(py::object self, py::object name, py::object dtype) {
    require_str(name, "name");
    self.attr("name") = name;
    self.attr("dtype") = dtype;
    self.attr("sparse") = py::bool_(false);
    self.attr("skip_learning") = py::bool_(false);
    self.attr("summary") = py::none();
    self.attr("splits") = py::list();
    self.attr("is_integer") = py::bool_(false);
    self.attr("count") = py::int_(0);
    self.attr("approx_count_distinct") = py::int_(0);
    self.attr("is_tails_discarded") = py::bool_(false);
    self.attr("tail_thresholds") = py::none();
    self.attr("skip_learning_reason") = py::none();
}

// Marks a column skipped whose summary cannot give bucket edges (a non-positive bin width, or
// fewer than two edges on the decimal path), so the driver goes on with the other columns.
void skip_degenerate(py::object self, py::object reason) {
    self.attr("skip_learning") = py::bool_(true);
    self.attr("skip_learning_reason") = reason;
    log_info(reason);
    log_info(format("Not able to compute bins for column {}. Skipped learning.", get_attr(self, "name")));
}

// The summary's statistics as attributes, the sparse flag and the tail thresholds.
void store_summary(py::object self, py::handle tail_discard_threshold) {
    self.attr("count") = builtin("int")(summary_value(self, "count"));
    self.attr("min") = summary_value(self, "min");
    self.attr("max") = summary_value(self, "max");
    self.attr("mean") = summary_value(self, "mean");
    self.attr("std") = summary_value(self, "stddev");
    py::list percentiles;
    percentiles.append(summary_value(self, "25%"));
    percentiles.append(summary_value(self, "50%"));
    percentiles.append(summary_value(self, "75%"));
    self.attr("percentiles") = percentiles;

    // A plain flag, also when the summary holds numpy values.
    self.attr("sparse") = py::bool_(eq(summary_value(self, "25%"), summary_value(self, "75%")));

    py::dict tails;
    for (py::handle key : dep("get_tail_thresholds")(tail_discard_threshold)) tails[key] = summary_value(self, key);
    self.attr("tail_thresholds") = tails;
}

const char *const kBinsLine = "For column {}: bins = {}, min = {}, max = {}";

// Too many bins: the range between the tail thresholds instead, in bins of the summary's width.
// False when the learning is skipped (a degenerate width, or still too many bins).
bool discard_tails(py::object self, py::handle name, py::handle max_bins, py::handle tail_discard_threshold,
                   py::object &bins, py::object &minimum, py::object &maximum) {
    log_info(format("Discarding tails for column {} since {} bins > {} limit", name, bins, max_bins));
    py::object lower_keys = dep("get_tail_thresholds")(tail_discard_threshold);
    py::object upper_keys = dep("get_tail_thresholds")(tail_discard_threshold);
    minimum = summary_value(self, lower_keys[py::int_(0)]);
    maximum = summary_value(self, upper_keys[py::int_(1)]);
    py::object width = summary_value(self, "bin_width");
    if (!gt(width, py::int_(0))) {
        skip_degenerate(self, format("Degenerate column summary. bin_width[{}] is not positive.", width));
        return false;
    }
    bins = builtin("int")(dep("np").attr("ceil")(truediv(sub(maximum, minimum), width)));
    log_info(format(kBinsLine, name, bins, minimum, maximum));
    if (gt(bins, max_bins)) {
        py::object reason =
            format("Total bins[{}] are more than the specified limit[{}] even after discarding off tails. ", bins,
                   max_bins) +
            py::str("Please consider changing the tail_discard_threshold parameter.");
        self.attr("skip_learning") = py::bool_(true);
        self.attr("skip_learning_reason") = reason;
        log_info(reason);
        log_info(format("Not able to reduce bins for column {}. Skipped learning.", name));
        return false;
    }
    self.attr("is_tails_discarded") = py::bool_(true);
    return true;
}

// The bucket edges and width over [minimum, maximum]: whole steps of the summary's width for a
// whole-number column, `bins` equal steps otherwise. False when the learning is skipped.
bool set_splits(py::object self, py::handle bins, py::handle minimum, py::handle maximum) {
    py::object np = dep("np");
    if (truthy(get_attr(self, "is_integer"))) {
        py::object int_type = builtin("int");
        py::object bin_width =
            np.attr("ceil")(get_attr(self, "summary").attr("loc")[py::str("bin_width")]).attr("astype")(int_type);
        if (!gt(bin_width, py::int_(0))) {
            skip_degenerate(self, format("Degenerate column summary. bin_width[{}] is not positive.", bin_width));
            return false;
        }
        self.attr("bin_width") = bin_width;
        self.attr("splits") = np.attr("arange")(py::arg("start") = minimum, py::arg("stop") = add(maximum, bin_width),
                                                py::arg("step") = bin_width, py::arg("dtype") = int_type);
        return true;
    }
    if (lt(bins, py::int_(2))) {
        skip_degenerate(self, format("Degenerate column summary. Total bins[{}] give no bucket.", bins));
        return false;
    }
    py::tuple edges_and_step = np.attr("linspace")(minimum, maximum, bins, py::arg("retstep") = true);
    self.attr("splits") = edges_and_step[0];
    self.attr("bin_width") = edges_and_step[1];
    return true;
}

// A continuous column's statistics come from the summary the driver sets: without it, refused
// before any work with the labels it must hold (the tail labels follow the threshold).
void require_summary(py::handle self, py::handle tail_discard_threshold) {
    if (!get_attr(self, "summary").is_none()) return;
    py::list labels;
    for (const char *label : {"count", "min", "max", "mean", "stddev", "25%", "50%", "75%"}) labels.append(py::str(label));
    for (py::handle label : dep("get_tail_thresholds")(tail_discard_threshold)) labels.append(label);
    labels.append(py::str("bins"));
    labels.append(py::str("bin_width"));
    raise(PyExc_ValueError,
          format("DataColumn {!r} is continuous, and its `summary` is not set: set it before compute_stats to the "
                 "column's statistics by label ({}), as DataFrame.summary gives them, with the bin count and width.",
                 get_attr(self, "name"), py::str(", ").attr("join")(labels)));
}

void set_numeric_stats(py::object self, py::object max_bins_arg, py::object tail_arg) {
    py::object max_bins = to_int(max_bins_arg, "max_bins_for_range_constraint");
    py::object tail_discard_threshold = to_float(tail_arg, "tail_discard_threshold");
    require_summary(self, tail_discard_threshold);
    store_summary(self, tail_discard_threshold);

    py::object name = get_attr(self, "name");
    if (truthy(get_attr(self, "sparse"))) {
        self.attr("skip_learning") = py::bool_(true);
        self.attr("skip_learning_reason") = py::str("Sparse data. 25th and 75th percentiles are same.");
        log_info(format("{} is sparse. Skipping learning.", name));
        log_info(get_attr(self, "skip_learning_reason"));
        return;
    }
    if (truthy(get_attr(self, "skip_learning"))) return;

    py::object minimum = summary_value(self, "min");
    py::object maximum = summary_value(self, "max");
    py::object bins = builtin("int")(dep("np").attr("ceil")(summary_value(self, "bins")));
    log_info(format(kBinsLine, name, bins, minimum, maximum));
    if (gt(bins, max_bins) && !discard_tails(self, name, max_bins, tail_discard_threshold, bins, minimum, maximum))
        return;
    if (!set_splits(self, bins, minimum, maximum)) return;

    if (truthy(get_attr(self, "is_tails_discarded"))) {
        // The first and last buckets take in the discarded tails. An edge is added only beyond the
        // current ends, so the edges stay strictly increasing.
        py::list splits = get_attr(self, "splits").attr("tolist")();
        py::object overall_min = get_attr(self, "min");
        py::object overall_max = get_attr(self, "max");
        if (lt(overall_min, splits[0])) splits.insert(0, overall_min);
        if (gt(overall_max, splits[py::len(splits) - 1])) splits.append(overall_max);
        self.attr("splits") = splits;
    }
}

void compute_stats(py::object self, py::object training_data, py::object total_rows_arg, py::object max_bins_arg,
                   py::object tail_arg) {
    py::object total_rows = to_int(total_rows_arg, "total_rows");
    py::object max_bins = to_int(max_bins_arg, "max_bins_for_range_constraint");
    py::object tail_discard_threshold = to_float(tail_arg, "tail_discard_threshold");

    if (truthy(get_attr(self, "skip_learning"))) {
        self.attr("count") = total_rows;
        return;
    }
    py::object dtype = get_attr(self, "dtype");
    py::object column_type = dep("ColumnType");
    py::object name = get_attr(self, "name");
    if (eq(dtype, get_attr(column_type, "CATEGORICAL")) || eq(dtype, get_attr(column_type, "NUMERIC_DISCRETE"))) {
        // The row counts go under an alias other than the column's own name, so that a column
        // named "count" or "frequency" does not clash with them; the pandas series is then
        // named "frequency" as readers expect.
        py::str alias = py::str(name) + py::str("__frequency");
        py::object counted = training_data.attr("groupBy")(name).attr("count")();
        counted = counted.attr("toDF")(name, alias);
        counted = counted.attr("dropna")();
        counted = counted.attr("sort")(name);
        py::object frame = counted.attr("toPandas")();
        py::object value_counts = frame.attr("set_index")(name)[alias].attr("rename")("frequency");
        self.attr("value_counts") = value_counts;
        self.attr("count") = builtin("int")(value_counts.attr("sum")());
        return;
    }
    py::dict spark_types = builtin("dict")(training_data.attr("dtypes"));
    py::object type_name = spark_types[name];
    self.attr("is_integer") = py::bool_(truthy(type_name.attr("__contains__")(py::str("int"))));
    self.attr("set_numeric_stats")(max_bins, tail_discard_threshold);
}

py::dict to_json(py::object self) {
    py::object primitive = dep("get_primitive_value");
    py::dict record;
    record["name"] = get_attr(self, "name");
    record["dtype"] = get_attr(get_attr(self, "dtype"), "value");
    record["count"] = primitive(get_attr(self, "count"));
    record["approx_count_distinct"] = primitive(get_attr(self, "approx_count_distinct"));
    record["sparse"] = get_attr(self, "sparse");
    record["skip_learning"] = get_attr(self, "skip_learning");
    if (!truthy(get_attr(self, "skip_learning")) &&
        get_attr(self, "dtype").is(get_attr(dep("ColumnType"), "NUMERIC_CONTINUOUS"))) {
        record["min"] = primitive(get_attr(self, "min"));
        record["max"] = primitive(get_attr(self, "max"));
        record["mean"] = primitive(get_attr(self, "mean"));
        record["std"] = primitive(get_attr(self, "std"));
        py::list percentiles;
        for (py::handle value : get_attr(self, "percentiles")) percentiles.append(primitive(value));
        record["percentiles"] = percentiles;
        if (!truthy(get_attr(self, "sparse"))) record["bin_width"] = primitive(get_attr(self, "bin_width"));
        record["is_tails_discarded"] = get_attr(self, "is_tails_discarded");
        // JSON-ready like every other statistic of the record.
        py::object tails = get_attr(self, "tail_thresholds");
        if (tails.is_none()) {
            record["tail_thresholds"] = tails;
        } else {
            py::dict plain;
            for (py::handle key : tails) plain[key] = primitive(tails[key]);
            record["tail_thresholds"] = plain;
        }
    }
    py::object reason = get_attr(self, "skip_learning_reason");
    if (!reason.is_none()) record["skip_learning_reason"] = reason;
    return record;
}

void from_json(py::object self, py::object json_obj) {
    auto read = [&](const char *key) { return json_obj.attr("get")(py::str(key)); };
    auto holds = [&](const char *key) { return contains(json_obj, py::str(key)); };
    self.attr("count") = read("count");
    self.attr("sparse") = read("sparse");
    self.attr("skip_learning") = read("skip_learning");
    py::object dtype = get_attr(self, "dtype");
    py::object column_type = dep("ColumnType");
    if (eq(dtype, get_attr(column_type, "NUMERIC_CONTINUOUS")) ||
        eq(dtype, get_attr(column_type, "NUMERIC_DISCRETE"))) {
        for (const char *key : {"min", "max", "mean", "std", "percentiles", "count_actual"})
            self.attr(key) = read(key);
    }
    if (holds("bin_width")) self.attr("bin_width") = read("bin_width");
    if (holds("tail_thresholds")) self.attr("tail_thresholds") = read("tail_thresholds");
    self.attr("is_tails_discarded") = py::bool_(false);
    if (holds("is_tails_discarded")) self.attr("is_tails_discarded") = read("is_tails_discarded");
    self.attr("skip_learning_reason") = read("skip_learning_reason");
}

}  // namespace

ZK_MODULE(column, m) {
    bind_module(m);
    m.doc() = "Statistics and bucket edges of one column of a Spark training frame.";
    import_as(m, "numpy", "np");
    import_from(m, "zarn_kelpo_utils.drift.batch.util.constants", "ColumnType");
    import_from(m, "zarn_kelpo_utils.drift.batch.util.constraint_utils", "get_primitive_value");
    import_from(m, "zarn_kelpo_utils.drift.batch.util.constraint_utils", "get_tail_thresholds");
    bind_logger(m);

    ClassBuilder cls(m, this_class, "DataColumn",
                     "Statistics of one feature column of a Spark training frame.\n\n"
                     "The driver sets `summary` (continuous columns) and `approx_count_distinct`, may set "
                     "`skip_learning`, then calls `compute_stats`.");
    cls.def_init(&init, py::arg("name"), py::arg("dtype"))
        .def("compute_stats", &compute_stats, py::arg("training_data"), py::arg("total_rows"),
             py::arg("max_bins_for_range_constraint"), py::arg("tail_discard_threshold") = 0.01)
        .def("set_numeric_stats", &set_numeric_stats, py::arg("max_bins_for_range_constraint"),
             py::arg("tail_discard_threshold"))
        .def("to_json", &to_json)
        .def("from_json", &from_json, py::arg("json_obj"));
    cls.finish();
}
