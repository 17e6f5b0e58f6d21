// `Fenwolds`: maps the protected attribute's majority and minority groups onto value shares and
// quantile bins of its correlated attributes. Group counts and aggregations run in Spark; the
// driver receives one row per distinct categorical value and one per quantile bucket.
#include "pyhelp/pyhelp.hpp"

#include "glue/indirect_bias.hpp"
#include "glue/text_dtypes.hpp"
#include "zarn_kelpo_utils/fairness/batch/utils/indirect_bias/selvaran/correlation_and_mapping.hpp"

namespace selvaran {

using namespace pyhelp;

// Only checks that correlation_info is a dict and hands it to glue::formatted_correlation_values.
// cls is ignored, so this can bind as a class method that get_mapping_for_categorical_corr_attr
// reaches through cls.
py::list get_formatted_correlation_values(py::object cls, py::object correlation_info) {
    (void)cls;
    require_dict(correlation_info, "correlation_info");
    return glue::formatted_correlation_values(correlation_info);
}

// Describes one group's text or flag column as value shares. Spark counts the rows per distinct
// value, and the driver turns the counts into shares of the total, ranks them and keeps at most
// ten. For counts a:6, b:3 and None:1 the total is 10, so the shares are 0.6, 0.3 and 0.1.
py::object get_mapping_for_categorical_corr_attr(py::object cls, py::object spark_df, py::object correlated_attribute) {
    require_str(correlated_attribute, "correlated_attribute");
    // One row per distinct value (null included), read by position: an attribute named "count"
    // shares its name with the count column. The missing text is None (a JSON null).
    py::object counted = spark_df.attr("groupBy")(correlated_attribute).attr("count")().attr("toPandas")();
    py::object iloc = counted.attr("iloc");
    py::list values = glue::python_values(getitem(iloc, py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)));
    py::list counts = getitem(iloc, py::make_tuple(py::slice(py::none(), py::none(), py::none()), 1)).attr("tolist")();

    py::object total = builtin("sum")(counts);
    // A group frame with no rows gives no count rows, so the total is 0 and an empty list is
    // returned before any division.
    if (eq(total, py::int_(0))) return py::list();

    py::list shares;
    for (std::size_t i = 0; i < values.size(); ++i)
        shares.append(py::make_tuple(values[i], glue::round_to(truediv(counts[i], total), 4)));
    py::list ranked = glue::sorted_desc(shares, dep("itemgetter")(1));

    py::dict kept;
    // Shares are rounded to four places before this cut. A value with 1 row out of 30000
    // (0.0000333) becomes 0.0 and is dropped even when it ranks in the top ten.
    for (std::size_t i = 0; i < ranked.size() && i < 10; ++i) {
        auto pair = unpack2(ranked[i]);
        if (gt(pair.second, py::int_(0))) kept[pair.first] = pair.second;
    }
    // The call goes through cls, so a subclass that overrides get_formatted_correlation_values
    // also shapes this result.
    return cls.attr("get_formatted_correlation_values")(kept);
}

// Describes one group's numeric column as quantile bins. QuantileDiscretizer gives each row a
// bucket, and Spark aggregates count, min and max per bucket. Each bucket becomes a [min, max]
// pair weighted by its share of the counted values. The pair is the range actually seen in the
// bucket, not the split edges, so neighbouring bins can leave gaps.
py::object get_mapping_for_numerical_corr_attr(py::object cls, py::object spark_df, py::object correlated_attribute) {
    (void)cls;
    require_str(correlated_attribute, "correlated_attribute");
    py::object bucket_column = format("{}_buckets", correlated_attribute);
    py::object discretizer_type = global("QuantileDiscretizer");
    py::list values;
    // Spark cannot fit quantiles on no values: a group without a value of the attribute
    // (no rows, or only missing ones) has no bins.
    if (truthy(spark_df.attr("select")(correlated_attribute).attr("dropna")().attr("isEmpty")())) return values;

    // relativeError 0.01 lets Spark approximate the quantiles. handleInvalid "skip" filters out
    // rows with invalid values instead of failing the fit.
    py::object discretizer = discretizer_type(
        py::arg("numBuckets") = global("BINS_COUNT"), py::arg("inputCol") = correlated_attribute,
        py::arg("outputCol") = bucket_column, py::arg("relativeError") = 0.01, py::arg("handleInvalid") = "skip");
    py::object bucketed = discretizer.attr("fit")(spark_df).attr("transform")(spark_df);
    py::object F = global("F");
    py::list rows = bucketed.attr("groupBy")(bucket_column)
                        .attr("agg")(F.attr("count")(correlated_attribute).attr("alias")("count"),
                                     F.attr("min")(correlated_attribute).attr("alias")("min"),
                                     F.attr("max")(correlated_attribute).attr("alias")("max"))
                        .attr("collect")();
    py::list buckets;
    for (py::handle row : rows) buckets.append(row.attr("asDict")());
    // Buckets are ordered by count, largest first, so the output follows bucket size rather than
    // value range: counts 20, 50 and 30 come out as weights 0.5, 0.3 and 0.2.
    py::list ranked = glue::sorted_desc(buckets, dep("itemgetter")("count"));

    py::list bins, counts;
    py::object total = py::int_(0);
    for (py::handle bucket : ranked) {
        py::list bin;
        bin.append(getitem(bucket, "min"));
        bin.append(getitem(bucket, "max"));
        bins.append(bin);
        py::object count = getitem(bucket, "count");
        counts.append(count);
        total = add(total, count);
    }
    // Guards the division below when every bucket counted zero values.
    if (eq(total, py::int_(0))) return values;
    for (std::size_t i = 0; i < bins.size(); ++i) {
        py::object share = truediv(counts[i], total);
        // Only zero shares are skipped, and rounding happens afterwards, so a tiny positive share
        // can still be listed with weight 0.0, unlike on the categorical path.
        if (!gt(share, py::int_(0))) continue;
        py::dict entry;
        entry["feature_value"] = bins[i];
        entry["relative_weight"] = glue::round_to(as_float(share), 4);
        values.append(entry);
    }
    return values;
}

// Builds one entry per value in maj_min. The rows with that protected-attribute value are filtered
// out, and each correlated attribute is described on that subset. The categorical or the numerical
// mapping is chosen by whether the attribute's name is in categorical_columns, so each pairing of
// group and attribute runs its own Spark jobs.
py::list find_maj_min_mapping(py::object cls, py::object data, py::object protected_attribute, py::object maj_min,
                              py::object correlated_attributes, py::object categorical_columns) {
    require_str(protected_attribute, "protected_attribute");
    require_list(maj_min, "maj_min");
    require_list(correlated_attributes, "correlated_attributes");
    require_list(categorical_columns, "categorical_columns");

    // The protected attribute's own kind picks the filter builder: text and flag columns compare
    // with "==", and numbers go through get_num_filter_query.
    const bool categorical_protected = contains(categorical_columns, protected_attribute);
    py::list mapping;
    for (py::handle group : py::list(maj_min)) {
        py::list one_group;
        // Both query builders take a list of values, so each group is wrapped in a one-item list.
        one_group.append(group);
        py::object sql_utils = dep("SQLUtils");
        py::object condition =
            categorical_protected
                ? sql_utils.attr("get_cat_filter_query")(protected_attribute, "==", one_group)
                : sql_utils.attr("get_num_filter_query")(protected_attribute, one_group);
        py::object group_frame = data.attr("filter")(condition);

        py::list correlations;
        for (py::handle name : py::list(correlated_attributes)) {
            py::object values =
                contains(categorical_columns, name)
                    ? cls.attr("get_mapping_for_categorical_corr_attr")(group_frame, name)
                    : cls.attr("get_mapping_for_numerical_corr_attr")(group_frame, name);
            py::dict entry;
            entry["feature"] = name;
            entry["values"] = values;
            correlations.append(entry);
        }
        py::dict group_entry;
        group_entry["feature_value"] = group;
        group_entry["correlations"] = correlations;
        mapping.append(group_entry);
    }
    return mapping;
}

// Reads the feature, majority and minority keys, and a missing key becomes None. It narrows the
// training data to the protected and correlated columns, classifies those columns by Spark type,
// then maps the majority groups before the minority groups. It logs the elapsed seconds and
// returns the two mappings as a (majority, minority) tuple.
py::tuple find_correlated_maj_min(py::object cls, py::object training_data, py::object protected_attribute_details,
                                  py::object correlated_attributes) {
    require_dict(protected_attribute_details, "protected_attribute_details");
    require_list(correlated_attributes, "correlated_attributes");

    py::object start = glue::now_ms(dep("DateUtil"));
    py::object protected_attribute = get_or_none(protected_attribute_details, "feature");
    py::object majority = get_or_none(protected_attribute_details, "majority");
    py::object minority = get_or_none(protected_attribute_details, "minority");
    log_info(format("Started finding correlated majority/minority for the protected attribute {}", protected_attribute));

    py::list columns;
    columns.append(protected_attribute);
    for (py::handle name : correlated_attributes) columns.append(name);
    py::object data = training_data.attr("select")(columns);

    py::list categorical_columns;
    // Only string and boolean columns count as categorical, so a numeric column holding category
    // ids is binned as numbers.
    for (py::handle pair : py::iter(data.attr("dtypes"))) {
        auto name_type = unpack2(pair);
        if (is_categorical_type(name_type.second)) categorical_columns.append(name_type.first);
    }

    py::object majority_mapping = cls.attr("find_maj_min_mapping")(data, protected_attribute, majority,
                                                                   correlated_attributes, categorical_columns);
    py::object minority_mapping = cls.attr("find_maj_min_mapping")(data, protected_attribute, minority,
                                                                   correlated_attributes, categorical_columns);

    log_info(format("Time taken to find correlated majority/minority for the protected attribute {} is {} seconds.",
                    protected_attribute, glue::seconds_since(dep("DateUtil"), start)));
    return py::make_tuple(majority_mapping, minority_mapping);
}

}  // namespace selvaran
