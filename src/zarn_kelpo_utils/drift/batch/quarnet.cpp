// `Quarnet`: the Spark drift detection model builder. From a scored training frame it learns a
// gradient-boosted-tree classifier of whether the monitored model's prediction was right.
//
// Every per-row step is a Spark column expression or aggregation built through pyspark's own
// Python API; only distinct label and prediction values, one row of the frame, the label counts
// and single-row aggregates travel to the driver.
#include "pyhelp/pyhelp.hpp"

#include <string>
#include <utility>

namespace py = pybind11;
using namespace pyhelp;

namespace {

// Learns, inside Spark, a classifier of whether a scored model's prediction for each row was
// right. Construction stores the inputs and checks them in a fixed chain: the input keys, then the
// probability column's type and vector length, then the distinct labels against the predictions.
// `generate_quarnet` narrows the frame, adds the right/wrong label, per-class probability columns
// and top-two margin, drops incomplete rows, splits 80/20, oversamples the smaller label in the
// training part, and fits the indexer, assembler and GBT pipeline with or without
// cross-validation. Every derived column name carries the instance's build id, and each step
// replaces `spark_df` on the instance, so the steps depend on this order.
ClassRef this_class;
// An owned reference made once at module setup and never released; `init` binds it to each new
// instance as a method.
PyObject *index_col_function = nullptr;  // `ddm_cat_index_col` before it is bound to an instance

// Looks up `F` among the module's imports at each call and builds an unresolved column reference
// by name.
py::object col(py::handle name) { return dep("F").attr("col")(name); }

// Python's `set`, so duplicates collapse and the order of the input is lost.
py::object set_of(py::handle iterable) { return builtin("set")(iterable); }

// `list(set(a) - set(b))`
py::list set_difference(py::handle a, py::handle b) { return to_list(sub(set_of(a), set_of(b))); }

// ---------------------------------------------------------------------------------------------
// Construction and validation

py::str build_id_text() { return py::str(dep("uuid").attr("uuid4")().attr("hex")); }

// The index column name of a categorical column; reads `build_id` at each call.
py::str cat_index_col(py::object self, py::object column) {
    // For column `city` and build id `ab12` this yields `city_index_ab12`, a name that cannot
    // collide with the indexer's input column.
    return format("{}_index_{}", column, get_attr(self, "build_id"));
}

// Gives every attribute that later steps read a value (None where nothing is known yet) before
// validation, which runs last and raises out of the constructor on any problem.
void init(py::object self, py::object spark_df, py::object ddm_inputs) {
    require_dict(ddm_inputs, "ddm_inputs");
    for (const char *name : {"feature_columns", "categorical_columns", "label_column", "prediction", "probability"})
        set_attr(self, name, py::none());
    set_attr(self, "spark_df", spark_df);
    set_attr(self, "class_labels", py::none());
    set_attr(self, "missing_labels", py::none());
    set_attr(self, "ddm_model", py::none());
    set_attr(self, "base_model_accuracy", py::none());
    set_attr(self, "base_predicted_accuracy", py::none());
    py::object enable_tuning = get_or_none(ddm_inputs, "enable_tuning");
    // The caller's value is kept only when it converts to true; any value that converts to false
    // is stored as False.
    set_attr(self, "enable_ddm_tuning", to_bool(enable_tuning, "enable_tuning") ? enable_tuning : py::bool_(false));
    set_attr(self, "max_bins", get_or_none(ddm_inputs, "max_bins"));
    set_attr(self, "ddm_features", py::none());
    // A fresh uuid4 hex per instance, so two builders on the same frame produce distinct derived
    // column names.
    set_attr(self, "build_id", build_id_text());
    // A method object rather than a closure over `self`: the collector sees through it, so the
    // instance and its function do not keep each other alive.
    set_attr(self, "ddm_cat_index_col",
             py::module_::import("types").attr("MethodType")(py::handle(index_col_function), self));
    py::object build_id = get_attr(self, "build_id");
    // The DDM label, features, prediction and margin column names all end in `_<build_id>`.
    set_attr(self, "ddm_label_col", format("{}_{}", dep("DDM_LABEL_COLUMN"), build_id));
    set_attr(self, "ddm_features_col", format("features_{}", build_id));
    set_attr(self, "ddm_prediction_col", format("prediction_{}", build_id));
    set_attr(self, "ddm_probability_diff_col", format("{}_{}", dep("PROBABILITY_DIFFERENCE"), build_id));
    // Validation chains into the output-column and prediction checks, so a returned constructor
    // means all three passed.
    private_op(self, "Quarnet", "__validate_inputs")(ddm_inputs);
}

// Gathers every input problem into one dict before raising, so the caller sees all of them
// together; `model_type` is stored here and is read only by the vector-size check.
void validate_inputs(py::object self, py::object ddm_inputs) {
    for (const char *key : {"model_type", "feature_columns", "categorical_columns", "label_column", "prediction",
                            "probability"})
        set_attr(self, key, get_or_none(ddm_inputs, key));

    py::object spark_df = get_attr(self, "spark_df");
    py::object columns = get_attr(spark_df, "columns");
    py::object dtypes = builtin("dict")(get_attr(spark_df, "dtypes"));

    py::dict problems;
    // Set-based, so the order of the reported names is arbitrary; for features `['a','b']` and
    // columns `['a']` the entry is `['b']`.
    py::list missing_features = set_difference(get_attr(self, "feature_columns"), columns);
    if (!missing_features.empty()) problems["missing_feature_columns"] = missing_features;
    // Categorical columns must be a subset of the feature columns.
    py::list unknown_categoricals =
        set_difference(get_attr(self, "categorical_columns"), get_attr(self, "feature_columns"));
    if (!unknown_categoricals.empty()) problems["unknown_categorical_columns"] = unknown_categoricals;
    const std::pair<const char *, const char *> named_columns[] = {
        {"label_column", "missing_label_column"},
        {"prediction", "missing_prediction_column"},
        {"probability", "missing_probability_column"}};
    for (const auto &[name, key] : named_columns) {
        py::object value = get_attr(self, name);
        // An absent key leaves the attribute None, which no column name equals, so it is reported
        // with the value None.
        if (!contains(columns, value)) problems[key] = value;
    }
    // `dtypes.get` yields None for a missing column, so if both columns are missing the types
    // compare equal and only the missing-column entries appear.
    if (ne(dtypes.attr("get")(get_attr(self, "label_column")), dtypes.attr("get")(get_attr(self, "prediction"))))
        problems["label_prediction_dtype_mismatch"] = py::str("true");

    // The whole problems dict goes into the message as JSON.
    if (!problems.empty())
        raise_plain(format("Validation failure  Reason:{}", dep("json").attr("dumps")(problems)));

    // The output checks read a row and distinct values from the frame, so they run only once the
    // column names are known to exist.
    private_op(self, "Quarnet", "__verify_output_columns")();
    log_info(py::str("Validation and setting of the ddm arguments is completed"));
}

// The probability column must hold arrays of numbers: the vector length is read from a row and
// every class column is taken by position. A text column would otherwise be measured in
// characters, and a vector or number column fail far from its cause.
void require_numeric_array(py::handle spark_df, py::handle probability) {
    // Spark's dtype text, for example `array<double>`; a missing column gives None, which is not a
    // string and falls straight to the TypeError.
    py::object type_text = builtin("dict")(get_attr(spark_df, "dtypes")).attr("get")(probability);
    if (py::isinstance<py::str>(type_text)) {
        const std::string text = utf8_of(type_text);
        static const char *const numeric[] = {"tinyint", "smallint", "int", "bigint", "float", "double"};
        // For `array<double>` (13 characters) this takes `substr(6, 6)`, giving `double`; text
        // without the `array<...>` wrapper gives an empty string that matches nothing.
        const std::string inner = text.rfind("array<", 0) == 0 && text.back() == '>'
                                      ? text.substr(6, text.size() - 7) : std::string();
        for (const char *t : numeric)
            if (inner == t) return;
        // Any decimal precision, such as `decimal(10,2)`, is accepted by its prefix alone.
        if (inner.rfind("decimal(", 0) == 0) return;
    }
    raise(PyExc_TypeError, format("Probability column '{}' should be an array of numbers, not {}", probability,
                                  type_text));
}

void verify_output_columns(py::object self) {
    py::object spark_df = get_attr(self, "spark_df");
    py::object probability = get_attr(self, "probability");
    require_numeric_array(spark_df, probability);
    // The first row that has a probability array: rows without one are dropped before training,
    // so they say nothing about the vector length (an empty result is an empty frame's error).
    py::object rows = spark_df.attr("filter")(col(probability).attr("isNotNull")()).attr("limit")(1).attr("collect")();
    // Only the first non-null probability row is brought to the driver.
    py::object row = getitem(rows, Py_ssize_t{0}).attr("asDict")();
    log_info(format("Fetched a single row from training data to determine length of probability array. Row: {}", row));
    py::object vector = row.attr("get")(probability, py::list());
    // `n` is the number of classes the monitored model scores.
    py::int_ n(py::len(vector));
    // Only the binary model type fixes the size; any other type accepts whatever length the row
    // has.
    if (eq(get_attr(self, "model_type"), py::str("binary")) && ne(n, py::int_(2)))
        raise_plain("Probability column should be a vector of size 2 for binary model type");
    private_op(self, "Quarnet", "__verify_predictions")(n);
    log_info(py::str("Validation and setting of output columns is completed"));
}

// Collects every distinct value of the column to the driver; it runs on the unfiltered frame, so a
// null in the column is one of the returned values.
py::list get_unique_values(py::object self, py::object col_name) {
    py::object rows = get_attr(self, "spark_df").attr("select")(col_name).attr("distinct")().attr("collect")();
    py::list values;
    for (py::handle row : rows) values.append(getitem(row, col_name));
    return values;
}

// The distinct label count must equal the probability vector length: labels {0,1} with a length-3
// vector raise.
void verify_predictions(py::object self, py::object count_arg) {
    py::object unique_label_count = to_int(count_arg, "unique_label_count");
    py::object get_unique = private_op(self, "Quarnet", "__get_unique_values");
    set_attr(self, "class_labels", get_unique(get_attr(self, "label_column")));
    py::int_ label_count(py::len(get_attr(self, "class_labels")));
    if (ne(label_count, unique_label_count))
        raise_plain(format("The unique label count:{} does not match probability vector shape:{}", label_count,
                           unique_label_count));
    // Every distinct prediction must also be a distinct label; the difference is set-based, so its
    // order is arbitrary.
    set_attr(self, "predicted_labels", get_unique(get_attr(self, "prediction")));
    set_attr(self, "missing_labels",
             set_difference(get_attr(self, "predicted_labels"), get_attr(self, "class_labels")));
    if (truthy(get_attr(self, "missing_labels")))
        raise_plain(format("The model predictions '{}' are not present in class labels '{}' in the training data.",
                           get_attr(self, "missing_labels"), get_attr(self, "class_labels")));
    log_info(py::str("Validation and setting of prediction is completed"));
}

// ---------------------------------------------------------------------------------------------
// Derived columns and the build driver

void add_probability_columns(py::object self) {
    // Adds one column per class, `<probability>_<build_id>_<i>`, holding entry i of the
    // probability array, then a margin column.
    py::object probability = get_attr(self, "probability");
    py::object build_id = get_attr(self, "build_id");
    // The class count comes from `class_labels`, which `__verify_predictions` made equal to the
    // vector length.
    const py::ssize_t n = static_cast<py::ssize_t>(py::len(get_attr(self, "class_labels")));
    for (py::ssize_t i = 0; i < n; ++i) {
        py::object column = col(probability).attr("getItem")(i);
        set_attr(self, "spark_df", get_attr(self, "spark_df").attr("withColumn")(format("{}_{}_{}", probability, build_id, i), column));
    }
    py::object F = dep("F");
    // Sorting ascending and reversing gives descending order: `[0.2, 0.7, 0.1]` becomes `[0.7,
    // 0.2, 0.1]`, so the margin is 0.7 − 0.2 = 0.5.
    py::object descending = F.attr("reverse")(F.attr("array_sort")(col(probability)));
    py::object difference = sub(descending.attr("getItem")(0), descending.attr("getItem")(1));
    set_attr(self, "spark_df", get_attr(self, "spark_df").attr("withColumn")(get_attr(self, "ddm_probability_diff_col"), difference));
}

// Rows without a label, a prediction or a probability array teach nothing about whether the
// model was right: they are dropped. The three columns have left the frame by now; Spark still
// resolves a filter on them through the projection, and pushes it down to the scan.
void filter_missing_values(py::object self) {
    py::object missing = col(get_attr(self, "label_column")).attr("isNull")();
    missing = missing.attr("__or__")(col(get_attr(self, "prediction")).attr("isNull")());
    missing = missing.attr("__or__")(col(get_attr(self, "probability")).attr("isNull")());
    py::object spark_df = get_attr(self, "spark_df");
    // A separate Spark job over the frame, used only for the log line.
    py::object dropped = spark_df.attr("filter")(missing).attr("count")();
    set_attr(self, "spark_df", spark_df.attr("filter")(missing.attr("__invert__")()));
    log_info(format("Dropped {} rows with a missing label, prediction or probability", dropped));
}

// Oversamples the label with fewer training rows toward the size of the other by drawing extra
// copies of its rows without replacement.
py::object balance_data(py::object self, py::object ddm_train) {
    py::object label_col = get_attr(self, "ddm_label_col");
    py::list label_counts;
    for (py::handle row : ddm_train.attr("groupBy")(label_col).attr("count")().attr("collect")())
        label_counts.append(row.attr("asDict")());
    log_info(format("The DDM Label counts: {}", label_counts));

    py::dict label_dict;
    // Both labels start at zero so that a label missing from the training split still has a count
    // to test below.
    label_dict[py::int_(0)] = py::int_(0);
    label_dict[py::int_(1)] = py::int_(0);
    for (py::handle row : label_counts) label_dict[as_int(getitem(row, label_col))] = getitem(row, "count");

    py::object prediction = get_attr(self, "prediction");
    py::object label_column = get_attr(self, "label_column");
    py::object zeros = label_dict[py::int_(0)];
    py::object ones = label_dict[py::int_(1)];
    if (eq(zeros, py::int_(0)))
        raise_plain(format("There are no incorrect predictions in the training data. Please retry this configuration "
                           "after adding more rows where {} is not same as {}.", prediction, label_column));
    if (eq(ones, py::int_(0)))
        raise_plain(format("There are no correct predictions in the training data. Please retry this configuration "
                           "after adding more rows where {} is same as {}.", prediction, label_column));

    // Worked case: zeros=100, ones=400 gives `num_sample` 300, minority label 0, fraction 3.0
    // capped to 1.0; all 100 rows are drawn, the limit of 300 keeps them, and the log shows 600.
    py::object num_sample = builtin("abs")(sub(zeros, ones));
    const bool zeros_fewer = lt(zeros, ones);
    // On equal counts the minority is label 1 and `num_sample` is 0, so no rows are added.
    py::int_ minority(zeros_fewer ? 0 : 1);
    py::object supp_set = ddm_train.attr("filter")(col(label_col).attr("__eq__")(minority));
    // The minority class's row count is already known from the label counts of the same frame,
    // so the sampling fraction needs no further pass over it.
    py::object minority_count = zeros_fewer ? zeros : ones;
    py::object fraction = truediv(num_sample, minority_count);
    if (gt(fraction, py::int_(1))) fraction = py::float_(1.0);
    // Seeded from the class `RANDOM_SEED`; without replacement, so the minority can at most
    // double.
    py::object new_rows = supp_set.attr("sample")(false, fraction, py::arg("seed") = get_attr(self, "RANDOM_SEED"))
                              .attr("limit")(num_sample);
    py::object new_ddm_train = ddm_train.attr("union")(new_rows);
    // The training rows were just counted per label. A sample of the whole fraction keeps every
    // row of the smaller class, and the cut keeps them all (the difference is not smaller), so
    // only a partial sample has to be counted.
    py::object added = ge(fraction, py::int_(1)) ? minority_count : new_rows.attr("count")();
    // A partial case: zeros=300, ones=400 gives fraction 1/3, about 100 sampled rows cut to at
    // most 100, which are counted here.
    log_info(format("Balanced data size: {}", add(add(zeros, ones), added)));
    // Prints to standard output, not to the logger.
    new_ddm_train.attr("printSchema")();
    return new_ddm_train;
}

// Attaches the traceback held by the C++ error when the exception object has none, so `exc_info`
// logging shows where it came from.
void log_error_with_traceback(py::error_already_set &e) {
    py::object exc = e.value();
    if (get_attr(exc, "__traceback__").is_none() && e.trace()) set_attr(exc, "__traceback__", e.trace());
    logger().attr("error")(py::str(exc), py::arg("exc_info") = exc);
}

void generate_quarnet(py::object self) {
    py::list extra_columns;
    // The three scored columns are kept only long enough to build the DDM label and the
    // probability columns.
    for (const char *name : {"label_column", "prediction", "probability"}) extra_columns.append(get_attr(self, name));
    py::list selected = to_list(get_attr(self, "feature_columns"));
    for (py::handle name : extra_columns) selected.append(name);
    // The frame is narrowed to the features plus the label, prediction and probability columns.
    set_attr(self, "spark_df", get_attr(self, "spark_df").attr("select")(selected));

    py::object label_col = col(get_attr(self, "label_column"));
    // 1 where label equals prediction, otherwise 0; a null comparison also falls to 0, and those
    // rows are dropped in the filter step.
    py::object right = dep("F").attr("when")(label_col.attr("__eq__")(col(get_attr(self, "prediction"))), 1).attr("otherwise")(0);
    set_attr(self, "spark_df", get_attr(self, "spark_df").attr("withColumn")(get_attr(self, "ddm_label_col"), right));
    private_op(self, "Quarnet", "__add_probability_columns")();
    log_info(format("Dropping {} columns from spark_df", extra_columns));
    // Dropping them keeps the raw label and prediction out of the assembled features.
    set_attr(self, "spark_df", get_attr(self, "spark_df").attr("drop")(*extra_columns));
    private_op(self, "Quarnet", "__filter_missing_values")();
    get_attr(self, "spark_df").attr("printSchema")();

    py::list weights;
    weights.append(0.8);
    weights.append(0.2);
    // Seeded 80/20 split; only the training part is balanced, and the test part keeps its natural
    // label mix.
    auto split = unpack2(get_attr(self, "spark_df").attr("randomSplit")(weights, py::arg("seed") = get_attr(self, "RANDOM_SEED")));
    py::object ddm_train = private_op(self, "Quarnet", "__balance_data")(split.first);
    py::object ddm_test = split.second;

    // The features are every remaining training column except the DDM label: the inputs, each
    // per-class probability column and the margin.
    py::list ddm_features = to_list(get_attr(ddm_train, "columns"));
    ddm_features.attr("remove")(get_attr(self, "ddm_label_col"));
    set_attr(self, "ddm_features", ddm_features);
    auto stages_gbt = unpack2(private_op(self, "Quarnet", "__get_ddm_stages")(get_attr(self, "ddm_features")));

    try {
        if (truthy(get_attr(self, "enable_ddm_tuning"))) {
            log_info(py::str("Drift Model tuning is enabled."));
            private_op(self, "Quarnet", "__train_ddm_with_tuning")(stages_gbt.first, stages_gbt.second, ddm_train, ddm_test);
        } else {
            log_info(py::str("Drift Model tuning is disabled."));
            private_op(self, "Quarnet", "__train_ddm_without_tuning")(stages_gbt.first, ddm_train, ddm_test);
        }
    } catch (py::error_already_set &e) {
        // Only Spark's IllegalArgumentException is handled; any other error propagates unchanged.
        if (!e.matches(dep("IllegalArgumentException"))) throw;
        py::str text(e.value());
        // An "already exists" message leaves as a plain Exception; every other
        // IllegalArgumentException is logged with its traceback and re-raised as is.
        if (contains(text, py::str("already exists"))) {
            // The plain exception type with the same text, the Spark error kept as its context.
            raise_while_handling(PyExc_Exception, text, e);
        }
        log_error_with_traceback(e);
        throw;
    }
}

// ---------------------------------------------------------------------------------------------
// Stages and training

py::tuple get_ddm_stages(py::object self, py::object ddm_features) {
    py::object categorical_columns = get_attr(self, "categorical_columns");
    py::object index_col = get_attr(self, "ddm_cat_index_col");
    py::list stages;
    // One indexer per categorical column; `keep` gives unseen or invalid values their own extra
    // index instead of failing.
    for (py::handle cat_col : py::iter(categorical_columns))
        stages.append(dep("StringIndexer")(py::arg("inputCol") = cat_col, py::arg("outputCol") = index_col(cat_col),
                                           py::arg("handleInvalid") = "keep"));

    py::list ddm_input_cols;
    for (py::handle name : py::iter(ddm_features))
        ddm_input_cols.append(contains(categorical_columns, name) ? index_col(name) : py::reinterpret_borrow<py::object>(name));
    py::object ddm_assembler = dep("VectorAssembler")(py::arg("inputCols") = ddm_input_cols,
                                                      py::arg("outputCol") = get_attr(self, "ddm_features_col"),
                                                      py::arg("handleInvalid") = "keep");

    // Chooses maxBins: 32 when there are no categorical columns, even if a value was given; a
    // positive given value otherwise; else twice the largest approximate distinct count.
    py::object max_bins = get_attr(self, "max_bins");
    if (!truthy(categorical_columns)) {
        log_info(py::str("There are no categorical columns specified. Setting maxBins to default 32."));
        set_attr(self, "max_bins", py::int_(32));
    } else if (max_bins.is_none() || !gt(max_bins, py::int_(0))) {
        log_info(py::str("max_bins not supplied as an argument. Finding approximate distinct counts."));
        py::object F = dep("F");
        py::list aggregates;
        for (py::handle c : py::iter(categorical_columns))
            aggregates.append(F.attr("approx_count_distinct")(c).attr("alias")(c));
        // One aggregate row, each categorical column aliased to its own name, brought to the
        // driver as a pandas frame.
        py::object counts = get_attr(self, "spark_df").attr("agg")(*aggregates).attr("toPandas")();
        py::object tabulate = py::module_::import("tabulate").attr("tabulate");
        log_info(format("Approximate distinct counts for categorical variables: \n{}", tabulate(get_attr(counts, "T"))));
        // Counts of 15 and 40 distinct values give 2 × 40 = 80 bins.
        py::object bins = mul(py::int_(2), dep("np").attr("max")(get_attr(counts, "values")));
        // Spark needs at least two bins; a column without any value would otherwise give 0.
        set_attr(self, "max_bins", lt(bins, py::int_(2)) ? py::object(py::int_(32)) : bins);
    }
    log_info(format("Using {} as maxBins argument for GBTClassifier.", get_attr(self, "max_bins")));

    // Ten boosting rounds, seeded from the class seed; its label, features and prediction columns
    // are this build's derived names.
    py::object gbt = dep("GBTClassifier")(py::arg("labelCol") = get_attr(self, "ddm_label_col"),
                                          py::arg("maxBins") = get_attr(self, "max_bins"), py::arg("maxIter") = 10,
                                          py::arg("featuresCol") = get_attr(self, "ddm_features_col"),
                                          py::arg("predictionCol") = get_attr(self, "ddm_prediction_col"),
                                          py::arg("seed") = get_attr(self, "RANDOM_SEED"));
    // Indexers first, then the assembler that reads their outputs, then the classifier that reads
    // the assembled vector.
    stages.append(ddm_assembler);
    stages.append(gbt);
    return py::make_tuple(stages, gbt);
}

// Two shares of the test rows: `original` where the monitored model was right, `predicted` where
// the drift model predicts right.
struct Shares {
    py::object original;
    py::object predicted;
};

// Both shares from one aggregation over the test predictions: the rows (the stages keep every
// test row), those the model predicts right and those that were right.
Shares accuracy_shares(py::object self, py::object predictions) {
    py::object F = dep("F");
    // `when` without `otherwise` leaves non-matching rows null, and `count` skips nulls, so this
    // counts the rows equal to 1.
    auto is_one = [&](const char *name) {
        return F.attr("count")(F.attr("when")(col(get_attr(self, name)).attr("__eq__")(1), 1));
    };
    py::object row = predictions.attr("agg")(F.attr("count")(F.attr("lit")(1)), is_one("ddm_prediction_col"),
                                             is_one("ddm_label_col")).attr("first")();
    py::object rows = getitem(row, Py_ssize_t{0});
    // Index 0 is the row total, 1 the predicted-right count, 2 the labelled-right count: 200 rows
    // with 150 and 160 give original 0.8 and predicted 0.75.
    Shares shares{truediv(getitem(row, 2), rows), truediv(getitem(row, 1), rows)};
    log_info(format("original_accuracy:{} predicted_accuracy:{}", shares.original, shares.predicted));
    return shares;
}

void keep_results(py::object self, py::object model, const Shares &shares) {
    set_attr(self, "ddm_model", model);
    set_attr(self, "base_model_accuracy", shares.original);
    set_attr(self, "base_predicted_accuracy", shares.predicted);
}

// Formats the value times 100 through `%`: 0.8734 with `%3.2f%%` becomes `87.34%`.
py::object percent_line(const char *text, py::object accuracy) {
    return py::str(text).attr("__mod__")(mul(accuracy, py::int_(100)));
}

// Cross-validates the full pipeline on the balanced training split and scores the best model on
// the test split.
void train_with_tuning(py::object self, py::object stages, py::object gbt, py::object ddm_train, py::object ddm_test) {
    py::object ddm_pipeline = dep("Pipeline")(py::arg("stages") = stages);
    py::object grid = dep("ParamGridBuilder")();
    py::list depths, steps, strategies, rates;
    for (int d : {2, 4, 6}) depths.append(d);
    for (double s : {0.1, 0.15, 0.2}) steps.append(s);
    strategies.append("log2");
    strategies.append("sqrt");
    rates.append(0.7);
    rates.append(0.9);
    // The grid holds 3 depths × 3 step sizes × 2 strategies × 2 rates = 36 settings, each fitted
    // on 3 folds.
    grid = grid.attr("addGrid")(get_attr(gbt, "maxDepth"), depths).attr("addGrid")(get_attr(gbt, "stepSize"), steps);
    grid = grid.attr("addGrid")(get_attr(gbt, "featureSubsetStrategy"), strategies)
               .attr("addGrid")(get_attr(gbt, "subsamplingRate"), rates);
    py::object param_grid = grid.attr("build")();

    // BinaryClassificationEvaluator's default metric is area under the ROC curve, which is the
    // value logged as accuracy.
    py::object evaluator = dep("BinaryClassificationEvaluator")(py::arg("labelCol") = get_attr(self, "ddm_label_col"));
    py::object cv = dep("CrossValidator")(py::arg("estimator") = ddm_pipeline, py::arg("estimatorParamMaps") = param_grid,
                                          py::arg("evaluator") = evaluator, py::arg("numFolds") = 3);
    py::object cv_model = cv.attr("fit")(ddm_train);
    py::object best_model = get_attr(cv_model, "bestModel");
    // The cross-validator's model transforms with its best pipeline.
    py::object predictions = cv_model.attr("transform")(ddm_test);
    py::object ddm_accuracy = evaluator.attr("evaluate")(predictions);
    log_info(percent_line("Tuned Model Accuracy = %3.2f%%", ddm_accuracy));
    keep_results(self, best_model, accuracy_shares(self, predictions));
}

void train_without_tuning(py::object self, py::object stages, py::object ddm_train, py::object ddm_test) {
    // A single fit with the classifier's fixed settings.
    py::object ddm_model = dep("Pipeline")(py::arg("stages") = stages).attr("fit")(ddm_train);
    py::object predictions = ddm_model.attr("transform")(ddm_test);
    py::object evaluator = dep("BinaryClassificationEvaluator")(py::arg("labelCol") = get_attr(self, "ddm_label_col"));
    py::object ddm_accuracy = evaluator.attr("evaluate")(predictions);
    log_info(percent_line("Model Accuracy = %3.2f%%", ddm_accuracy));
    keep_results(self, ddm_model, accuracy_shares(self, predictions));
}

}  // namespace

ZK_MODULE(quarnet, m) {
    bind_module(m);
    m.doc() = "Spark drift detection model: a classifier of where the monitored model's predictions are right.";
    import_as(m, "json", "json");
    import_as(m, "logging", "logging");
    import_as(m, "uuid", "uuid");
    import_as(m, "numpy", "np");
    import_as(m, "pyspark.sql.functions", "F");
    import_from(m, "pyspark.ml", "Pipeline");
    import_from(m, "pyspark.ml.classification", "GBTClassifier");
    import_from(m, "pyspark.ml.evaluation", "BinaryClassificationEvaluator");
    import_from(m, "pyspark.ml.feature", "StringIndexer");
    import_from(m, "pyspark.ml.feature", "VectorAssembler");
    import_from(m, "pyspark.ml.tuning", "CrossValidator");
    import_from(m, "pyspark.ml.tuning", "ParamGridBuilder");
    import_from(m, "pyspark.sql.utils", "IllegalArgumentException");
    import_from(m, "zarn_kelpo_utils.drift.batch.util.constants", "DDM_LABEL_COLUMN");
    import_from(m, "zarn_kelpo_utils.drift.batch.util.constants", "PROBABILITY_DIFFERENCE");
    bind_logger(m);
    // The function object is released into a raw pointer that the module holds for the life of the
    // process.
    index_col_function = function("ddm_cat_index_col", &cat_index_col, py::arg("self"), py::arg("col"))
                             .release()
                             .ptr();  // held for the life of the process, as the class is

    ClassBuilder cls(m, this_class, "Quarnet",
                     "Spark drift detection model builder.\n\n"
                     "Built from a scored Spark training frame and its `ddm_inputs` (validated at "
                     "construction); `generate_quarnet` labels each row by whether the monitored model "
                     "was right, derives the probability columns, balances the training split and trains "
                     "a gradient-boosted-tree pipeline, leaving `ddm_model`, `base_model_accuracy` and "
                     "`base_predicted_accuracy` on the instance.");
    // `RANDOM_SEED` is a class attribute read through `self` by the split, the oversample and the
    // classifier.
    cls.attr("RANDOM_SEED", py::int_(272))
        .def_init(&init, py::arg("spark_df"), py::arg("ddm_inputs"))
        .def_private("__validate_inputs", &validate_inputs, py::arg("ddm_inputs"))
        .def_private("__verify_output_columns", &verify_output_columns)
        .def_private("__get_unique_values", &get_unique_values, py::arg("col_name"))
        .def_private("__verify_predictions", &verify_predictions, py::arg("unique_label_count"))
        .def_private("__add_probability_columns", &add_probability_columns)
        .def_private("__filter_missing_values", &filter_missing_values)
        .def_private("__balance_data", &balance_data, py::arg("ddm_train"))
        .def("generate_quarnet", &generate_quarnet)
        .def_private("__get_ddm_stages", &get_ddm_stages, py::arg("ddm_features"))
        .def_private("__train_ddm_with_tuning", &train_with_tuning, py::arg("stages"), py::arg("gbt"),
                     py::arg("ddm_train"), py::arg("ddm_test"))
        .def_private("__train_ddm_without_tuning", &train_without_tuning, py::arg("stages"), py::arg("ddm_train"),
                     py::arg("ddm_test"));
    cls.finish();
}
