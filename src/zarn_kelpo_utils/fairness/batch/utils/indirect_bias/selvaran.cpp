// Batch indirect-bias correlation on Spark. `Selvaran` fits a Spark ML model that predicts a
// protected attribute from the monitored model's features and turns its normalised absolute
// coefficients into the correlated attributes list; `Fenwolds` maps the protected attribute's
// majority and minority groups onto value shares and quantile bins of those attributes.
//
// Every per-row step runs in Spark (pipeline fits, model fits, evaluations, group counts and
// aggregations); the driver receives coefficients, one row per distinct categorical value and
// one row per quantile bucket.
#include "pyhelp/pyhelp.hpp"

#include "zarn_kelpo_utils/fairness/batch/utils/indirect_bias/bias_common.hpp"

namespace py = pybind11;
using namespace pyhelp;
using bias::global;

namespace {

ClassRef selvaran_class, fenwolds_class;

py::list unique_list(py::handle items) {
    py::list out;
    for (py::handle item : py::iter(items))
        if (!contains(out, item)) out.append(item);
    return out;
}

py::object str_plus(py::handle name, const char *suffix) { return add(name, py::str(suffix)); }

// Python's `dict(frame.dtypes)`: column name to Spark type name.
py::dict dtype_map(py::handle frame) { return builtin("dict")(frame.attr("dtypes")); }

bool is_categorical_type(py::handle type_name) {
    return eq(type_name, py::str("string")) || eq(type_name, py::str("boolean"));
}

// ---------------------------------------------------------------------------------------------
// Selvaran

py::list get_aggregate_coefficients(py::object cls, py::object coefficient_matrix) {
    (void)cls;
    py::object first_row = getitem(coefficient_matrix, py::int_(0));
    const auto width = static_cast<py::ssize_t>(py::len(first_row));
    py::list aggregate;
    for (py::ssize_t i = 0; i < width; ++i) aggregate.append(py::int_(0));
    for (py::handle row : py::iter(coefficient_matrix)) {
        const auto n = static_cast<py::ssize_t>(py::len(row));
        for (py::ssize_t i = 0; i < n; ++i) {
            py::object magnitude = steal(PyNumber_Absolute(getitem(row, i).ptr()));
            aggregate[static_cast<std::size_t>(i)] = add(getitem(aggregate, i), magnitude);
        }
    }
    return aggregate;
}

// Boolean columns reach the string indexers as text: Spark's indexer takes only text and numbers.
py::object booleans_as_text(py::object data, const py::dict &dtypes, const py::list &indexed) {
    py::list booleans;
    for (py::handle name : indexed)
        if (eq(dtypes.attr("get")(name), py::str("boolean"))) booleans.append(name);
    if (py::len(booleans) == 0) return data;
    py::list columns;
    for (py::handle name : data.attr("columns")) {
        py::object column = data.attr("__getitem__")(name);
        if (contains(booleans, name)) column = column.attr("cast")("string").attr("alias")(name);
        columns.append(column);
    }
    return data.attr("select")(columns);
}

py::dict build_correlation_identification_model(py::object cls, py::object data, py::object features,
                                                py::object categorical_features, py::object label_column) {
    (void)cls;
    require_list(features, "features");
    require_list(categorical_features, "categorical_features");
    require_str(label_column, "label_column");

    py::object start = bias::now_ms();
    log_info(format("Started building correlation identification model for the protected attribute {}", label_column));

    py::dict details;
    py::list stages;
    py::object prediction_column = label_column;
    py::list indexed;
    for (py::handle feature : categorical_features) {
        stages.append(global("StringIndexer")(py::arg("inputCol") = feature,
                                              py::arg("outputCol") = str_plus(feature, "Index")));
        indexed.append(feature);
    }

    py::dict dtypes = dtype_map(data);
    const bool classification = is_categorical_type(dtypes.attr("get")(label_column));
    py::object model_type;
    if (classification) {
        model_type = dep("constants").attr("CLASSIFICATION_MODEL_TYPE");
        prediction_column = py::str("encoded_label");
        stages.append(global("StringIndexer")(py::arg("inputCol") = label_column,
                                              py::arg("outputCol") = prediction_column));
        indexed.append(label_column);
    } else {
        model_type = dep("constants").attr("REGRESSION_MODEL_TYPE");
    }
    details["model_type"] = model_type;

    // Features in their given order, each once (any order that keeps the assembler, the
    // training features and the coefficients lined up will do; the given one is reproducible).
    py::set categorical_set(categorical_features);
    py::list numerical_features;
    for (py::handle feature : features)
        if (!categorical_set.contains(feature) && !contains(numerical_features, feature))
            numerical_features.append(feature);

    py::list assembler_inputs;
    for (py::handle feature : categorical_features) assembler_inputs.append(str_plus(feature, "Index"));
    for (py::handle feature : numerical_features) assembler_inputs.append(feature);
    stages.append(global("VectorAssembler")(py::arg("inputCols") = assembler_inputs,
                                            py::arg("outputCol") = "vectorized_features"));
    stages.append(global("StandardScaler")(py::arg("inputCol") = "vectorized_features", py::arg("outputCol") = "features"));

    data = booleans_as_text(data, dtypes, indexed);
    py::object pipeline = global("Pipeline")(py::arg("stages") = stages);
    py::object transformed = pipeline.attr("fit")(data).attr("transform")(data);

    py::list weights;
    weights.append(0.8);
    weights.append(0.2);
    py::object coefficients;
    if (classification) {
        log_info(format("Building logistic regression model to identify correlated attributes for {}", label_column));
        py::object regression = global("LogisticRegression")(
            py::arg("featuresCol") = "features", py::arg("labelCol") = prediction_column, py::arg("regParam") = 0.01);
        py::list kept;
        kept.append(py::str("features"));
        kept.append(prediction_column);
        for (py::handle column : data.attr("columns")) kept.append(column);
        py::object splits = transformed.attr("select")(kept).attr("randomSplit")(weights);
        py::object model = regression.attr("fit")(getitem(splits, py::int_(0)));
        details["accuracy"] = model.attr("evaluate")(getitem(splits, py::int_(1))).attr("accuracy");
        coefficients = cls.attr("get_aggregate_coefficients")(model.attr("coefficientMatrix").attr("toArray")());
    } else {
        log_info(format("Building linear regression model to identify correlated attributes for {}", label_column));
        py::object regression =
            global("LinearRegression")(py::arg("featuresCol") = "features", py::arg("labelCol") = prediction_column,
                                       py::arg("regParam") = 0.3, py::arg("elasticNetParam") = 0.8);
        py::object splits = transformed.attr("select")("features", label_column).attr("randomSplit")(weights);
        py::object test = getitem(splits, py::int_(1));
        py::object model = regression.attr("fit")(getitem(splits, py::int_(0)));
        py::object rmse = model.attr("evaluate")(test).attr("rootMeanSquaredError");
        py::object deviation =
            getitem(test.attr("select")(global("F").attr("stddev")(label_column)).attr("first")(), py::int_(0));
        details["normalized_rmse"] = ne(deviation, py::int_(0)) ? truediv(rmse, deviation) : py::object(py::int_(0));
        coefficients = model.attr("coefficients");
    }

    py::list training_features;
    for (py::handle feature : categorical_features) training_features.append(feature);
    for (py::handle feature : numerical_features) training_features.append(feature);
    details["training_features"] = training_features;
    details["feature_coefficients"] = coefficients;

    log_info(format("Time taken to build correlation identification model for the protected attribute {} is {} seconds.",
                    label_column, bias::seconds_since(start)));
    return details;
}

bool fails_quality_check(py::handle details) {
    py::object model_type = getitem(details, "model_type");
    py::object constants = dep("constants");
    if (eq(model_type, constants.attr("CLASSIFICATION_MODEL_TYPE")) &&
        lt(getitem(details, "accuracy"), global("MODEL_ACCURACY_THRESHOLD")))
        return true;
    return eq(model_type, constants.attr("REGRESSION_MODEL_TYPE")) &&
           gt(getitem(details, "normalized_rmse"), py::int_(1));
}

// The chosen (name, weight) pairs of the correlation model details: the heaviest candidates above
// the cut that reach the threshold on their own, else all five when together they reach the
// cumulative one.
py::list choose_correlated(py::handle details) {
    py::list magnitudes;
    for (py::handle c : py::iter(getitem(details, "feature_coefficients")))
        magnitudes.append(steal(PyNumber_Absolute(c.ptr())));
    py::list chosen;
    py::object total = builtin("sum")(magnitudes);
    // Every coefficient 0: nothing is correlated (no weights can be formed).
    if (py::len(magnitudes) > 0 && eq(total, py::int_(0))) return chosen;

    py::list weights;
    for (py::handle m : magnitudes)
        weights.append(bias::round_to(truediv(as_float(m), as_float(total)), 4));
    py::object statistics = dep("statistics");
    py::object mean = statistics.attr("mean")(weights);
    py::object deviation = statistics.attr("stdev")(weights);
    py::object tau = gt(mean, deviation) ? sub(mean, deviation) : add(mean, deviation);

    py::dict candidates;
    Py_ssize_t i = 0;
    for (py::handle name : py::iter(getitem(details, "training_features"))) {
        py::object weight = getitem(weights, i++);
        if (gt(weight, tau)) candidates[name] = weight;
    }
    py::list ranked = bias::sorted_desc(candidates.attr("items")(), dep("itemgetter")(1));

    py::list top;
    for (std::size_t k = 0; k < ranked.size() && k < 5; ++k) {
        auto pair = unpack2(ranked[k]);
        top.append(py::make_tuple(pair.first, bias::round_to(pair.second, 4)));
    }
    for (py::handle entry : top)
        if (ge(getitem(entry, py::int_(1)), global("CORRELATION_COEFFICIENT_THRESHOLD"))) chosen.append(entry);

    if (py::len(chosen) == 0) {
        py::list top_weights;
        for (py::handle entry : top) top_weights.append(getitem(entry, py::int_(1)));
        if (ge(builtin("sum")(top_weights), global("CUMULATIVE_CORRELATION_COEFFICIENT_THRESHOLD"))) {
            py::object total_coef = py::int_(0);
            for (py::handle entry : top) {
                total_coef = add(total_coef, getitem(entry, py::int_(1)));
                chosen.append(entry);
                if (ge(total_coef, global("CUMULATIVE_CORRELATION_COEFFICIENT_THRESHOLD"))) break;
            }
        }
    }
    return chosen;
}

py::list find_correlated_attributes(py::object cls, py::object training_data, py::object model_details,
                                    py::object protected_attribute) {
    require_dict(model_details, "model_details");
    require_str(protected_attribute, "protected_attribute");

    log_info(format("Identifying correlated attributes for {}", protected_attribute));
    py::object start = bias::now_ms();
    py::list correlated_attributes;

    py::object features = get_or_none(model_details, "feature_columns");
    py::object categorical_features = get_or_none(model_details, "categorical_columns");

    // The protected attribute is never one of its own predictors, and a column is selected once.
    py::list protected_only;
    protected_only.append(protected_attribute);
    add(features, protected_only);  // the interpreter's error for a feature list that is not a list
    py::list predictors;
    for (py::handle feature : unique_list(features))
        if (!eq(feature, protected_attribute)) predictors.append(feature);
    if (PyList_Check(categorical_features.ptr())) {
        py::list categorical;
        for (py::handle feature : unique_list(categorical_features))
            if (contains(predictors, feature)) categorical.append(feature);
        categorical_features = categorical;
    }
    py::list columns = to_list(predictors);
    columns.append(protected_attribute);
    py::object data = training_data.attr("select")(columns);

    py::object details = cls.attr("build_correlation_identification_model")(data, predictors, categorical_features,
                                                                          protected_attribute);
    if (fails_quality_check(details)) {
        log_info(format("The quality of the generated correlation identification model is below threshold. Hence "
                        "returning empty correlations for the protected attribute {}",
                        protected_attribute));
        return correlated_attributes;
    }

    py::list chosen = choose_correlated(details);
    for (py::handle entry : chosen) {
        py::dict record;
        record["feature"] = getitem(entry, py::int_(0));
        record["correlation_value"] = getitem(entry, py::int_(1));
        correlated_attributes.append(record);
    }
    if (py::len(chosen) == 0)
        log_info(format("There are no correlated attributes for protected attribute '{}'", protected_attribute));

    log_info(format("Time taken to find correlated attributes for the protected attribute {} is {} seconds.",
                    protected_attribute, bias::seconds_since(start)));
    return correlated_attributes;
}

// ---------------------------------------------------------------------------------------------
// Fenwolds

py::list get_formatted_correlation_values(py::object cls, py::object correlation_info) {
    (void)cls;
    require_dict(correlation_info, "correlation_info");
    py::list values;
    for_items(correlation_info, [&](py::handle value, py::handle weight) {
        py::dict entry;
        entry["feature_value"] = value;
        entry["relative_weight"] = weight;
        values.append(entry);
    });
    return values;
}

py::object get_mapping_for_categorical_corr_attr(py::object cls, py::object spark_df, py::object correlated_attribute) {
    require_str(correlated_attribute, "correlated_attribute");
    // One row per distinct value (null included), read by position: an attribute named "count"
    // shares its name with the count column.
    py::object counted = spark_df.attr("groupBy")(correlated_attribute).attr("count")().attr("toPandas")();
    py::object iloc = counted.attr("iloc");
    py::list values = getitem(iloc, py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)).attr("tolist")();
    py::list counts = getitem(iloc, py::make_tuple(py::slice(py::none(), py::none(), py::none()), 1)).attr("tolist")();

    py::object total = builtin("sum")(counts);
    if (eq(total, py::int_(0))) return py::list();

    py::list shares;
    for (std::size_t i = 0; i < values.size(); ++i)
        shares.append(py::make_tuple(values[i], bias::round_to(truediv(counts[i], total), 4)));
    py::list ranked = bias::sorted_desc(shares, dep("itemgetter")(1));

    py::dict kept;
    for (std::size_t i = 0; i < ranked.size() && i < 10; ++i) {
        auto pair = unpack2(ranked[i]);
        if (gt(pair.second, py::int_(0))) kept[pair.first] = pair.second;
    }
    return cls.attr("get_formatted_correlation_values")(kept);
}

py::object get_mapping_for_numerical_corr_attr(py::object cls, py::object spark_df, py::object correlated_attribute) {
    (void)cls;
    require_str(correlated_attribute, "correlated_attribute");
    py::object bucket_column = format("{}_buckets", correlated_attribute);
    py::object discretizer_type = global("QuantileDiscretizer");
    py::list values;
    // Spark cannot fit quantiles on no values: a group without a value of the attribute
    // (no rows, or only missing ones) has no bins.
    if (truthy(spark_df.attr("select")(correlated_attribute).attr("dropna")().attr("isEmpty")())) return values;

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
    py::list ranked = bias::sorted_desc(buckets, dep("itemgetter")("count"));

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
    if (eq(total, py::int_(0))) return values;
    for (std::size_t i = 0; i < bins.size(); ++i) {
        py::object share = truediv(counts[i], total);
        if (!gt(share, py::int_(0))) continue;
        py::dict entry;
        entry["feature_value"] = bins[i];
        entry["relative_weight"] = bias::round_to(as_float(share), 4);
        values.append(entry);
    }
    return values;
}

py::list find_maj_min_mapping(py::object cls, py::object data, py::object protected_attribute, py::object maj_min,
                              py::object correlated_attributes, py::object categorical_columns) {
    require_str(protected_attribute, "protected_attribute");
    require_list(maj_min, "maj_min");
    require_list(correlated_attributes, "correlated_attributes");
    require_list(categorical_columns, "categorical_columns");

    const bool categorical_protected = contains(categorical_columns, protected_attribute);
    py::list mapping;
    for (py::handle group : py::list(maj_min)) {
        py::list one_group;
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

py::tuple find_correlated_maj_min(py::object cls, py::object training_data, py::object protected_attribute_details,
                                  py::object correlated_attributes) {
    require_dict(protected_attribute_details, "protected_attribute_details");
    require_list(correlated_attributes, "correlated_attributes");

    py::object start = bias::now_ms();
    py::object protected_attribute = get_or_none(protected_attribute_details, "feature");
    py::object majority = get_or_none(protected_attribute_details, "majority");
    py::object minority = get_or_none(protected_attribute_details, "minority");
    log_info(format("Started finding correlated majority/minority for the protected attribute {}", protected_attribute));

    py::list columns;
    columns.append(protected_attribute);
    for (py::handle name : correlated_attributes) columns.append(name);
    py::object data = training_data.attr("select")(columns);

    py::list categorical_columns;
    for (py::handle pair : py::iter(data.attr("dtypes"))) {
        auto name_type = unpack2(pair);
        if (is_categorical_type(name_type.second)) categorical_columns.append(name_type.first);
    }

    py::object majority_mapping = cls.attr("find_maj_min_mapping")(data, protected_attribute, majority,
                                                                   correlated_attributes, categorical_columns);
    py::object minority_mapping = cls.attr("find_maj_min_mapping")(data, protected_attribute, minority,
                                                                   correlated_attributes, categorical_columns);

    log_info(format("Time taken to find correlated majority/minority for the protected attribute {} is {} seconds.",
                    protected_attribute, bias::seconds_since(start)));
    return py::make_tuple(majority_mapping, minority_mapping);
}

}  // namespace

PYBIND11_MODULE(selvaran, m) {
    bind_module(m);
    m.doc() = "Batch indirect-bias correlation on Spark: correlated attributes and the majority/minority mapping.";

    // Spark is optional at load: an operation that needs a missing name fails with NameError.
    bias::guarded_from(m, "pyspark.ml.classification", {"LogisticRegression"}) &&
        bias::guarded_from(m, "pyspark.ml.feature",
                           {"OneHotEncoder", "StringIndexer", "IndexToString", "VectorAssembler", "StandardScaler",
                            "QuantileDiscretizer"}) &&
        bias::guarded_from(m, "pyspark.ml.regression", {"LinearRegression"}) &&
        bias::guarded_from(m, "pyspark.ml", {"Pipeline"}) && bias::guarded_as(m, "pyspark.sql.functions", "F");

    import_as(m, "logging", "logging");
    import_as(m, "numpy", "np");
    import_as(m, "statistics", "statistics");
    import_from(m, "operator", "itemgetter");
    import_as(m, "zarn_kelpo_utils.fairness.batch.utils.constants", "constants");
    import_from(m, "zarn_kelpo_utils.fairness.batch.utils.date_util", "DateUtil");
    import_from(m, "zarn_kelpo_utils.fairness.batch.utils.python_util", "get");
    import_from(m, "zarn_kelpo_utils.fairness.batch.utils.sql_utils", "SQLUtils");
    bind_logger(m);

    m.attr("MODEL_ACCURACY_THRESHOLD") = 0.75;
    m.attr("CORRELATION_COEFFICIENT_THRESHOLD") = 0.15;
    m.attr("CUMULATIVE_CORRELATION_COEFFICIENT_THRESHOLD") = 0.6;
    m.attr("BINS_COUNT") = 10;

    ClassBuilder selvaran(m, selvaran_class, "Selvaran",
                          "Correlated attributes of a protected attribute, from a Spark ML model that predicts it.\n\n"
                          "A logistic regression (text or flag label) or a linear regression (any other label) is "
                          "fitted on the scaled features; when its quality passes, the heaviest normalised absolute "
                          "coefficients give at most five {\"feature\", \"correlation_value\"} entries.");
    selvaran
        .def_classmethod("find_correlated_attributes", &find_correlated_attributes, py::arg("cls"), py::arg("training_data"),
                         py::arg("model_details"), py::arg("protected_attribute"))
        .def_classmethod("build_correlation_identification_model", &build_correlation_identification_model, py::arg("cls"),
                         py::arg("data"), py::arg("features"), py::arg("categorical_features"),
                         py::arg("label_column"))
        .def_classmethod("get_aggregate_coefficients", &get_aggregate_coefficients, py::arg("cls"), py::arg("coefficient_matrix"));
    selvaran.finish();

    ClassBuilder fenwolds(m, fenwolds_class, "Fenwolds",
                          "Majority/minority mapping of a protected attribute onto its correlated attributes.\n\n"
                          "For every group, the group's rows give per correlated attribute the shares of its values "
                          "(text or flag attributes, at most 10) or of its quantile bins (numeric attributes, at most "
                          "BINS_COUNT), heaviest first.");
    fenwolds
        .def_classmethod("find_correlated_maj_min", &find_correlated_maj_min, py::arg("cls"), py::arg("training_data"),
                         py::arg("protected_attribute_details"), py::arg("correlated_attributes"))
        .def_classmethod("find_maj_min_mapping", &find_maj_min_mapping, py::arg("cls"), py::arg("data"), py::arg("protected_attribute"),
                         py::arg("maj_min"), py::arg("correlated_attributes"), py::arg("categorical_columns"))
        .def_classmethod("get_mapping_for_categorical_corr_attr", &get_mapping_for_categorical_corr_attr, py::arg("cls"),
                         py::arg("spark_df"), py::arg("correlated_attribute"))
        .def_classmethod("get_mapping_for_numerical_corr_attr", &get_mapping_for_numerical_corr_attr, py::arg("cls"),
                         py::arg("spark_df"), py::arg("correlated_attribute"))
        .def_classmethod("get_formatted_correlation_values", &get_formatted_correlation_values, py::arg("cls"),
                         py::arg("correlation_info"));
    fenwolds.finish();
}
