// Group counts of the batch indirect-bias job on Spark: `Haldric` counts a majority or minority
// group's rows, and its favourable rows, per stored value or bin of each correlated attribute,
// and flattens the counts into distribution rows. Only one row per distinct value or bucket
// comes back to the driver.
#include "pyhelp/pyhelp.hpp"

#include "glue/indirect_bias.hpp"
#include "glue/text_dtypes.hpp"

#include <cmath>
#include <limits>

namespace py = pybind11;
using namespace pyhelp;

namespace {

ClassRef haldric_class;

// A count argument: a number converted as int() does; anything else (text, None) is refused.
py::object require_count(py::handle value, const char *arg) {
    if (PyLong_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    if (!PyNumber_Check(value.ptr()) || PyUnicode_Check(value.ptr()))
        raise(PyExc_TypeError, std::string("Argument '") + arg + "' must be a whole number, not " + type_name(value) + ".");
    return to_int(value, arg);
}

py::object row_percent(py::handle count, py::handle group_count) {
    if (!gt(group_count, py::int_(0))) return py::int_(0);
    return glue::round_to(mul(as_float(truediv(count, group_count)), py::int_(100)), 2);
}

// Value to row count, from one row per distinct value. Columns are read by position: an
// attribute named "count" shares its name with the count column. The missing text is None, the
// key a stored None matches.
py::dict value_counts(py::handle frame, py::handle name) {
    py::object counted = frame.attr("groupBy")(name).attr("count")().attr("toPandas")();
    py::object all_rows = py::slice(py::none(), py::none(), py::none());
    py::list values = glue::python_values(getitem(counted.attr("iloc"), py::make_tuple(all_rows, 0)));
    py::list counts = getitem(counted.attr("iloc"), py::make_tuple(all_rows, 1)).attr("tolist")();
    py::dict mapping;
    for (std::size_t i = 0; i < values.size(); ++i) mapping[values[i]] = counts[i];
    return mapping;
}

// Group count entries in stored order; values without rows are left out.
py::list count_entries(py::handle stored, py::handle key_of, const py::dict &counts, const py::dict &fav_counts,
                       py::handle group_count) {
    py::list entries;
    for (py::handle feature_value : stored) {
        py::object key = key_of.is_none() ? py::reinterpret_borrow<py::object>(feature_value) : key_of(feature_value);
        py::object count = counts.attr("get")(key, 0);
        if (!gt(count, py::int_(0))) continue;
        py::dict entry;
        entry["feature_value"] = feature_value;
        entry["fav_count"] = fav_counts.attr("get")(key, 0);
        entry["total_count"] = count;
        entry["row_percent"] = row_percent(count, group_count);
        entries.append(entry);
    }
    return entries;
}

py::list stored_values(py::handle correlated_attr_details) {
    py::list stored;
    for (py::handle value_entry : py::iter(get_or_none(correlated_attr_details, "values")))
        stored.append(getitem(value_entry, "feature_value"));
    return stored;
}

struct GroupAttribute {
    py::object name;
    py::list stored;
};

// The arguments both group counts check first, in this order (the counts become whole numbers),
// then the correlated attribute's name and stored values.
GroupAttribute checked_group_attribute(py::object &group_count, py::object &group_fav_count,
                                       py::handle correlated_attr_details) {
    group_count = require_count(group_count, "group_count");
    group_fav_count = require_count(group_fav_count, "group_fav_count");
    require_dict(correlated_attr_details, "correlated_attr_details");
    return {get_or_none(correlated_attr_details, "feature"), stored_values(correlated_attr_details)};
}

py::list cat_group_counts(py::object cls, py::object correlated_attr_details, py::object group_df,
                          py::object group_fav_df, py::object group_count, py::object group_fav_count) {
    (void)cls;
    const auto [name, stored] = checked_group_attribute(group_count, group_fav_count, correlated_attr_details);
    py::dict counts = value_counts(group_df, name);
    py::dict fav_counts;
    if (gt(group_fav_count, py::int_(0))) fav_counts = value_counts(group_fav_df, name);
    return count_entries(stored, py::none(), counts, fav_counts, group_count);
}

// Lower split of each bucket to its row count: bucketize, count per bucket, and name each bucket
// by its lower split.
py::dict bucket_counts(py::handle frame, py::handle bucketizer, py::handle name, py::handle bucket_column,
                       py::handle splits_dict) {
    py::list subset;
    subset.append(bucket_column);
    // The bucketizer orders -0.0 below 0.0, where comparison takes them as equal: adding 0.0 makes
    // every zero +0.0 (and leaves every other value, NaN and null as they are).
    py::object zeros_as_one = py::reinterpret_borrow<py::object>(frame);
    py::object type_name = builtin("dict")(frame.attr("dtypes")).attr("get")(name);
    if (eq(type_name, py::str("double")) || eq(type_name, py::str("float")))
        zeros_as_one = frame.attr("withColumn")(name, add(getitem(frame, name), global("F").attr("lit")(0.0)));
    py::list rows = bucketizer.attr("transform")(zeros_as_one)
                        .attr("groupBy")(bucket_column)
                        .attr("agg")(global("F").attr("count")(name).attr("alias")("count"))
                        .attr("replace")(py::arg("to_replace") = splits_dict, py::arg("subset") = subset)
                        .attr("collect")();
    py::dict counts;
    for (py::handle row : rows) counts[getitem(row, py::int_(0))] = getitem(row, py::int_(1));
    return counts;
}

// A bound as Spark's splits take it: a number becomes a decimal; anything else is left for the
// bucketizer to refuse.
py::object as_split(py::handle bound) {
    if (PyNumber_Check(bound.ptr()) && !PyUnicode_Check(bound.ptr())) return as_float(bound);
    return py::reinterpret_borrow<py::object>(bound);
}

py::list num_group_counts(py::object cls, py::object correlated_attr_details, py::object group_df,
                          py::object group_fav_df, py::object group_count, py::object group_fav_count) {
    (void)cls;
    const auto [name, stored] = checked_group_attribute(group_count, group_fav_count, correlated_attr_details);
    py::list lows, highs;
    for (py::handle bin : stored) {
        lows.append(getitem(bin, py::int_(0)));
        highs.append(getitem(bin, py::int_(1)));
    }
    py::list splits = builtin("sorted")(lows);
    py::object range_end = builtin("max")(highs);
    const bool widened = !gt(range_end, getitem(splits, py::int_(-1)));
    if (widened) range_end = add(getitem(splits, py::int_(-1)), py::float_(0.1));

    const double inf = std::numeric_limits<double>::infinity();
    py::list bucketizer_splits;
    bucketizer_splits.append(py::float_(-inf));
    for (py::handle split : splits) bucketizer_splits.append(as_split(split));
    // The top bin holds its upper bound: its end split is the next decimal above that bound.
    // A widened top bin [l, l + 0.1) stays half-open.
    py::object end_split = as_split(range_end);
    if (!widened && PyFloat_Check(end_split.ptr()))
        end_split = py::float_(std::nextafter(end_split.cast<double>(), inf));
    bucketizer_splits.append(end_split);
    bucketizer_splits.append(py::float_(inf));

    py::dict splits_dict;
    for (std::size_t i = 0; i < bucketizer_splits.size(); ++i)
        splits_dict[py::int_(i)] = bucketizer_splits[i];
    // The end split names the bucket above the top bin; it is no stored lower bound.
    py::object bucket_column = format("{}_buckets", name);
    py::object bucketizer = global("Bucketizer")(py::arg("splits") = bucketizer_splits, py::arg("inputCol") = name,
                                                 py::arg("outputCol") = bucket_column,
                                                 py::arg("handleInvalid") = "skip");

    py::dict counts = bucket_counts(group_df, bucketizer, name, bucket_column, splits_dict);
    py::dict fav_counts;
    if (gt(group_fav_count, py::int_(0)))
        fav_counts = bucket_counts(group_fav_df, bucketizer, name, bucket_column, splits_dict);
    py::object lower_bound = py::module_::import("operator").attr("itemgetter")(0);
    return count_entries(stored, lower_bound, counts, fav_counts, group_count);
}

py::dict get_correlated_attr_group_counts(py::object cls, py::object group_val, py::object group_correlations,
                                          py::object group_df, py::object group_fav_df, py::object group_count,
                                          py::object group_fav_count) {
    group_count = require_count(group_count, "group_count");
    group_fav_count = require_count(group_fav_count, "group_fav_count");
    require_list(group_correlations, "group_correlations");

    log_info(format("Calculating correlated attributes group counts for the protected attribute group {}", group_val));
    py::object start = glue::now_ms(dep("DateUtil"));
    py::dict types = builtin("dict")(group_df.attr("dtypes"));
    py::dict correlated_attr_group_counts;
    for (py::handle details : py::list(group_correlations)) {
        py::object name = get_or_none(details, "feature");
        py::object type_name = types.attr("get")(name);
        const bool categorical = eq(type_name, py::str("string")) || eq(type_name, py::str("boolean"));
        const char *counting =
            categorical ? "_get_group_counts_for_cat_correlated_attr" : "_get_group_counts_for_num_correlated_attr";
        correlated_attr_group_counts[name] =
            cls.attr(counting)(details, group_df, group_fav_df, group_count, group_fav_count);
    }
    log_info(format("Time taken to calculate correlated attributes group counts for the protected attribute group {} "
                    "is {} seconds.",
                    group_val, glue::seconds_since(dep("DateUtil"), start)));
    return correlated_attr_group_counts;
}

py::list get_correlated_attr_dist_values(py::object cls, py::object protected_attr, py::object protected_attr_group,
                                         py::object correlated_attr_counts, py::object protected_attr_group_type) {
    (void)cls;
    require_str(protected_attr, "protected_attr");
    require_dict(correlated_attr_counts, "correlated_attr_counts");
    require_str(protected_attr_group_type, "protected_attr_group_type");

    py::list dist_values;
    for_items(correlated_attr_counts, [&](py::handle name, py::handle entries) {
        for (py::handle entry : py::iter(entries)) {
            py::object total = get_or_none(entry, "total_count");
            py::object fav = get_or_none(entry, "fav_count");
            py::object unfavourable = sub(total, fav);
            py::list row;
            row.append(protected_attr);
            row.append(protected_attr_group);
            row.append(name);
            row.append(get_or_none(entry, "feature_value"));
            row.append(get_or_none(entry, "fav_count"));
            row.append(unfavourable);
            row.append(get_or_none(entry, "row_percent"));
            row.append(protected_attr_group_type);
            dist_values.append(row);
        }
    });
    return dist_values;
}

}  // namespace

ZK_MODULE(haldric, m) {
    bind_module(m);
    m.doc() = "Batch indirect-bias group counts on Spark: per correlated value or bin, and distribution rows.";

    // Spark is optional at load: numeric counting fails with NameError for a missing name.
    guarded_from(m, "pyspark.ml.feature", {"Bucketizer"}) && guarded_as(m, "pyspark.sql.functions", "F");

    import_as(m, "logging", "logging");
    import_from(m, "zarn_kelpo_utils.fairness.batch.utils.date_util", "DateUtil");
    import_from(m, "zarn_kelpo_utils.fairness.batch.utils.python_util", "get");
    bind_logger(m);

    ClassBuilder cls(m, haldric_class, "Haldric",
                     "Counts of a protected attribute group's rows per stored correlated value or bin.\n\n"
                     "Text and flag attributes are counted per value, numeric ones per stored bin (a value counts "
                     "in the bin with the largest lower bound at or below it; the top bin includes its upper "
                     "bound); values and bins without rows are left out.");
    cls.def_classmethod("get_correlated_attr_group_counts", &get_correlated_attr_group_counts, py::arg("group_val"), py::arg("group_correlations"), py::arg("group_df"),
                        py::arg("group_fav_df"), py::arg("group_count"), py::arg("group_fav_count"))
        .def_classmethod("_get_group_counts_for_cat_correlated_attr", &cat_group_counts, py::arg("correlated_attr_details"), py::arg("group_df"), py::arg("group_fav_df"),
                         py::arg("group_count"), py::arg("group_fav_count"))
        .def_classmethod("_get_group_counts_for_num_correlated_attr", &num_group_counts, py::arg("correlated_attr_details"), py::arg("group_df"), py::arg("group_fav_df"),
                         py::arg("group_count"), py::arg("group_fav_count"))
        .def_classmethod("get_correlated_attr_dist_values", &get_correlated_attr_dist_values, py::arg("protected_attr"), py::arg("protected_attr_group"), py::arg("correlated_attr_counts"),
                         py::arg("protected_attr_group_type"));
    cls.finish();
}
