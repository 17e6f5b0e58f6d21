// `Selvaran`: fits a Spark ML model that predicts a protected attribute from the monitored
// model's features and turns its normalised absolute coefficients into the correlated
// attributes list. The fits and evaluations run in Spark; the driver receives coefficients.
#include "pyhelp/pyhelp.hpp"

#include "glue/indirect_bias.hpp"
#include "zarn_kelpo_utils/fairness/batch/utils/indirect_bias/selvaran/correlation_and_mapping.hpp"

namespace selvaran {

using namespace pyhelp;

namespace {

py::list unique_list(py::handle items) {
    py::list out;
    for (py::handle item : py::iter(items))
        if (!contains(out, item)) out.append(item);
    return out;
}

py::object str_plus(py::handle name, const char *suffix) { return add(name, py::str(suffix)); }

// Python's `dict(frame.dtypes)`: column name to Spark type name.
py::dict dtype_map(py::handle frame) { return builtin("dict")(frame.attr("dtypes")); }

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

std::string repr_of(py::handle value) { return py::repr(value).cast<std::string>(); }

// A model needs rows: an empty frame would fail deep inside Spark's fit with a JVM trace. One
// small job (at most one row) before the model building's own jobs.
void require_rows(py::handle frame, const char *arg) {
    if (truthy(frame.attr("isEmpty")()))
        raise(PyExc_ValueError, std::string(arg) + " has no rows: a correlation model needs training rows");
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
        weights.append(glue::round_to(truediv(as_float(m), as_float(total)), 4));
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
    py::list ranked = glue::sorted_desc(candidates.attr("items")(), dep("itemgetter")(1));

    py::list top;
    for (std::size_t k = 0; k < ranked.size() && k < 5; ++k) {
        auto pair = unpack2(ranked[k]);
        top.append(py::make_tuple(pair.first, glue::round_to(pair.second, 4)));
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

// The train and test rows of the transformed frame's chosen columns: 80% and 20%, at random.
py::object split_train_test(py::handle frame) {
    py::list weights;
    weights.append(0.8);
    weights.append(0.2);
    return frame.attr("randomSplit")(weights);
}

// The classification model: a logistic regression of the encoded label, its accuracy on the test
// rows into `details`; its coefficients aggregated per feature over the classes (through the
// class's own `get_aggregate_coefficients`).
py::object fit_classifier(py::handle cls, py::handle data, py::handle transformed, py::handle label_column,
                          py::handle prediction_column, py::dict &details) {
    log_info(format("Building logistic regression model to identify correlated attributes for {}", label_column));
    py::object regression = global("LogisticRegression")(
        py::arg("featuresCol") = "features", py::arg("labelCol") = prediction_column, py::arg("regParam") = 0.01);
    py::list kept;
    kept.append(py::str("features"));
    kept.append(prediction_column);
    for (py::handle column : data.attr("columns")) kept.append(column);
    py::object splits = split_train_test(transformed.attr("select")(kept));
    py::object model = regression.attr("fit")(getitem(splits, py::int_(0)));
    details["accuracy"] = model.attr("evaluate")(getitem(splits, py::int_(1))).attr("accuracy");
    return cls.attr("get_aggregate_coefficients")(model.attr("coefficientMatrix").attr("toArray")());
}

// The regression model: a linear regression of the label, its root mean squared error on the test
// rows over their label's standard deviation into `details` (0 when they do not vary); its
// coefficients.
py::object fit_regressor(py::handle transformed, py::handle label_column, py::handle prediction_column,
                         py::dict &details) {
    log_info(format("Building linear regression model to identify correlated attributes for {}", label_column));
    py::object regression =
        global("LinearRegression")(py::arg("featuresCol") = "features", py::arg("labelCol") = prediction_column,
                                   py::arg("regParam") = 0.3, py::arg("elasticNetParam") = 0.8);
    py::object splits = split_train_test(transformed.attr("select")("features", label_column));
    py::object test = getitem(splits, py::int_(1));
    py::object model = regression.attr("fit")(getitem(splits, py::int_(0)));
    py::object rmse = model.attr("evaluate")(test).attr("rootMeanSquaredError");
    py::object deviation =
        getitem(test.attr("select")(global("F").attr("stddev")(label_column)).attr("first")(), py::int_(0));
    details["normalized_rmse"] = ne(deviation, py::int_(0)) ? truediv(rmse, deviation) : py::object(py::int_(0));
    return model.attr("coefficients");
}

}  // namespace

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

py::dict build_correlation_identification_model(py::object cls, py::object data, py::object features,
                                                py::object categorical_features, py::object label_column) {
    require_list(features, "features");
    require_list(categorical_features, "categorical_features");
    require_str(label_column, "label_column");
    if (py::len(features) == 0)
        raise(PyExc_ValueError, "features is empty: a correlation model needs at least one feature column");

    py::object start = glue::now_ms(dep("DateUtil"));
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
    require_rows(data, "data");
    py::object pipeline = global("Pipeline")(py::arg("stages") = stages);
    py::object transformed = pipeline.attr("fit")(data).attr("transform")(data);

    py::object coefficients =
        classification ? fit_classifier(cls, data, transformed, label_column, prediction_column, details)
                       : fit_regressor(transformed, label_column, prediction_column, details);

    py::list training_features;
    for (py::handle feature : categorical_features) training_features.append(feature);
    for (py::handle feature : numerical_features) training_features.append(feature);
    details["training_features"] = training_features;
    details["feature_coefficients"] = coefficients;

    log_info(format("Time taken to build correlation identification model for the protected attribute {} is {} seconds.",
                    label_column, glue::seconds_since(dep("DateUtil"), start)));
    return details;
}

py::list find_correlated_attributes(py::object cls, py::object training_data, py::object model_details,
                                    py::object protected_attribute) {
    require_dict(model_details, "model_details");
    require_str(protected_attribute, "protected_attribute");

    log_info(format("Identifying correlated attributes for {}", protected_attribute));
    py::object start = glue::now_ms(dep("DateUtil"));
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
    if (py::len(predictors) == 0)
        raise(PyExc_ValueError, "model_details['feature_columns'] names no feature column besides the protected "
                                "attribute " + repr_of(protected_attribute));
    // A categorical name must be one of the features: a misspelled one would otherwise leave a
    // column treated as numeric without a word.
    if (PyList_Check(categorical_features.ptr())) {
        py::list categorical;
        for (py::handle feature : unique_list(categorical_features)) {
            if (eq(feature, protected_attribute)) continue;
            if (!contains(predictors, feature))
                raise(PyExc_ValueError, "model_details['categorical_columns'] names " + repr_of(feature) +
                                            ", which is not among model_details['feature_columns']");
            categorical.append(feature);
        }
        categorical_features = categorical;
    }
    py::list columns = to_list(predictors);
    columns.append(protected_attribute);
    py::object data = training_data.attr("select")(columns);
    require_rows(data, "training_data");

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
                    protected_attribute, glue::seconds_since(dep("DateUtil"), start)));
    return correlated_attributes;
}

}  // namespace selvaran
