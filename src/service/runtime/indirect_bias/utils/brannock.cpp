// `Brannock`: the attributes co-related with a protected attribute of a pandas frame. A model that
// predicts the protected attribute from the other usable columns (logistic regression for a text
// attribute, linear regression otherwise) must predict well; its absolute coefficients, made to
// add up to 1, pick at most five attributes.
#include "pyhelp/pyhelp.hpp"

#include "glue/text_dtypes.hpp"

#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace pyhelp;

namespace {

ClassRef this_class;

// Reads the named threshold from indirect_bias_constants at each call, so a value changed on that
// module is seen by the next call.
py::object constant(const char *name) { return dep("indirect_bias_constants").attr(name); }

// `labels.remove(x)` when x is among them.
void remove_if_present(py::list &labels, py::handle x) {
    // list.remove drops only the first equal label; an absent label is left alone instead of
    // raising ValueError.
    if (contains(labels, x)) labels.attr("remove")(x);
}

py::tuple pre_processing_df(py::object cls, py::object dataset, py::object protected_attribute, py::object target) {
    (void)cls;
    (void)protected_attribute;
    // The returned headers are every column but target; list.remove raises ValueError when target
    // is no column of the frame.
    py::list headers = dataset.attr("columns").attr("values").attr("tolist")();
    headers.attr("remove")(target);
    // select_dtypes with one exact dtype name: int64 and float64 columns are kept, and numeric
    // columns of other dtypes, such as int32 or bool, land in none of the three frames.
    auto of_type = [&](const char *dtype) {
        py::list include;
        include.append(py::str(dtype));
        return dataset.attr("select_dtypes")(py::arg("include") = include).attr("copy")();
    };
    py::object int_df = of_type("int64");
    py::object float_df = of_type("float64");
    // The text columns: `object` and pandas' text dtypes (a text column is `str` on pandas 3),
    // picked by position in the frame's order, as `select_dtypes` picks them.
    py::list text_positions;
    Py_ssize_t column_position = 0;
    for (py::handle dtype : dataset.attr("dtypes")) {
        if (glue::text_dtype(dtype)) text_positions.append(column_position);
        ++column_position;
    }
    py::object all_rows = py::slice(py::none(), py::none(), py::none());
    // Selecting by position keeps text columns that share a label apart.
    py::object obj_df = getitem(dataset.attr("iloc"), py::make_tuple(all_rows, text_positions)).attr("copy")();
    py::list obj_df_headers = obj_df.attr("columns").attr("values").attr("tolist")();
    // Each column is replaced by position: `isetitem` never guesses chained assignment from how
    // many references the frame has, as item assignment does (and warns).
    Py_ssize_t position = 0;
    for (py::handle label : obj_df_headers) {
        // Each text column becomes its category codes: distinct values numbered in sorted order, a
        // missing value as -1; for example b, a, NaN, b becomes 1, 0, -1, 1.
        py::object codes = getitem(obj_df, label).attr("astype")(py::str("category")).attr("cat").attr("codes");
        obj_df.attr("isetitem")(position++, codes);
    }
    py::list frames;
    frames.append(int_df);
    frames.append(float_df);
    frames.append(obj_df);
    // The frame is rebuilt as int64, then float64, then text columns; this, not the input's order,
    // is the column order that the models and feature_columns see. Target and protected attribute
    // stay in it when their dtype is kept.
    py::object final_dataset = dep("pd").attr("concat")(frames, py::arg("axis") = 1);
    return py::make_tuple(final_dataset, headers, obj_df_headers);
}

py::str category_finder(py::object cls, py::object protected_attribute, py::object obj_df_headers) {
    (void)cls;
    // Continuous means only that the protected attribute is not among the text columns; a numeric
    // one gets linear regression.
    return py::str(contains(obj_df_headers, protected_attribute) ? "categorical" : "continuous");
}

py::list feature_columns(py::handle dataset, py::handle protected_attribute, py::handle target) {
    // Features follow the frame's column order, the order the model's coefficients come in, so
    // coefficient i belongs to features[i].
    py::list features = dataset.attr("columns").attr("values").attr("tolist")();
    remove_if_present(features, protected_attribute);
    remove_if_present(features, target);
    return features;
}

py::list absolute(py::handle coefficients) {
    py::list out;
    for (py::handle c : py::iter(coefficients)) out.append(steal(PyNumber_Absolute(c.ptr())));
    return out;
}

py::object find_correlation_coefficient(py::object cls, py::object dataset, py::object protected_attribute,
                                        py::object target, py::object pa_type) {
    (void)cls;
    py::list features = feature_columns(dataset, protected_attribute, target);
    py::object x = getitem(dataset, features);
    py::object y = getitem(dataset, protected_attribute);
    // With shuffle off, the split follows row order: the first 80 % train and the rest test; 10
    // rows give train rows 0 to 7 and test rows 8 and 9.
    py::tuple split = dep("train_test_split")(x, y, py::arg("test_size") = 0.2, py::arg("random_state") = 0,
                                               py::arg("shuffle") = false);
    py::object x_train = split[0], x_test = split[1], y_train = split[2], y_test = split[3];
    py::object metrics = dep("metrics");
    if (eq(pa_type, py::str("categorical"))) {
        py::object model = dep("LogisticRegression")();
        model.attr("fit")(x_train, y_train);
        // coef_ has one row per class, except in the binary case where it has a single row; row 0
        // is taken either way.
        py::list coefficients = absolute(getitem(model.attr("coef_"), Py_ssize_t{0}));
        py::object y_pred = model.attr("predict")(x_test);
        // Quality here is test accuracy, where higher is better.
        return py::make_tuple(coefficients, metrics.attr("accuracy_score")(y_test, y_pred));
    }
    if (eq(pa_type, py::str("continuous"))) {
        py::object model = dep("LinearRegression")();
        model.attr("fit")(x_train, y_train);
        py::list coefficients = absolute(model.attr("coef_"));
        py::object y_pred = model.attr("predict")(x_test);
        py::object rmse = dep("np").attr("sqrt")(metrics.attr("mean_squared_error")(y_test, y_pred));
        // Quality here is the test RMSE divided by the sample standard deviation of the test
        // labels, where lower is better; statistics.stdev needs at least two test rows.
        return py::make_tuple(coefficients, truediv(rmse, dep("statistics").attr("stdev")(y_test)));
    }
    return py::none();
}

py::list get_co_relation_information(py::object cls, py::object co_related_features) {
    (void)cls;
    py::list out;
    if (length(co_related_features) > 0) {
        // Each item becomes a feature/correlation_value dict, in the mapping's iteration order.
        for_items(co_related_features, [&](py::handle key, py::handle value) {
            py::dict entry;
            entry["feature"] = key;
            entry["correlation_value"] = value;
            out.append(entry);
        });
    } else if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return out;
}

py::list get_co_related_attributes_list(py::object cls, py::object correlations) {
    (void)cls;
    py::list out;
    for (py::handle entry : py::iter(correlations)) out.append(get_or_none(entry, "feature"));
    return out;
}

py::object co_related_attributes_identifier(py::object cls, py::object final_dataset, py::object headers,
                                            py::object obj_df_headers, py::object protected_attribute,
                                            py::object target) {
    (void)headers;
    // Every step is reached through cls, so a subclass that overrides one of them changes this
    // pipeline.
    py::object pa_type = cls.attr("category_finder")(protected_attribute, obj_df_headers);
    auto [coefficients, quality] =
        unpack2(cls.attr("find_correlation_coefficient")(final_dataset, protected_attribute, target, pa_type));
    // The model must be good enough: accuracy of at least MODEL_ACCURACY_THRESHOLD for a
    // categorical attribute, normalized RMSE of at most 1 otherwise; if not, no attribute is
    // returned.
    if (eq(pa_type, py::str("categorical"))) {
        if (lt(quality, constant("MODEL_ACCURACY_THRESHOLD"))) return py::list();
    } else if (gt(quality, py::int_(1))) {
        return py::list();
    }
    py::object total = builtin("sum")(coefficients);
    // Coefficients that are all 0 single out no attribute (and would divide by zero).
    if (eq(total, py::int_(0))) return py::list();
    py::list weights;
    // Weights are the absolute coefficients divided by their sum, so they add up to 1.
    for (py::handle c : py::iter(coefficients)) weights.append(truediv(as_float(c), total));
    py::list features = feature_columns(final_dataset, protected_attribute, target);

    py::object statistics = dep("statistics");
    py::object m = statistics.attr("mean")(weights);
    py::object s = statistics.attr("stdev")(weights);
    // The cut-off is the mean minus the stdev when that is positive, else the mean plus the stdev.
    // Weights 0.7, 0.2, 0.05, 0.05 give mean 0.25 and stdev about 0.308, so the difference is
    // negative, tau is about 0.558, and only 0.7 passes.
    py::object tau = gt(sub(m, s), py::int_(0)) ? sub(m, s) : add(m, s);

    py::dict candidates;
    // Pairs features with weights position by position, stopping at the shorter list.
    const std::size_t n = std::min(features.size(), weights.size());
    for (std::size_t i = 0; i < n; ++i)
        if (gt(weights[i], tau)) candidates[features[i]] = weights[i];
    py::object by_weight = py::module_::import("operator").attr("itemgetter")(1);
    // Highest weight first; Python's stable sort keeps frame order among ties. The first five are
    // kept, rounded to four decimals.
    py::list ranked = builtin("sorted")(candidates.attr("items")(), py::arg("key") = by_weight,
                                        py::arg("reverse") = true);
    py::dict top;
    for (std::size_t i = 0; i < ranked.size() && i < 5; ++i) {
        auto kv = unpack2(ranked[i]);
        top[kv.first] = builtin("round")(as_float(kv.second), 4);
    }
    py::dict chosen;
    // First try: every one of the top weights that reaches CO_RELATED_ATTR_COEFF_THRESHOLD.
    for_items(top, [&](py::handle k, py::handle w) {
        if (ge(w, constant("CO_RELATED_ATTR_COEFF_THRESHOLD"))) chosen[k] = w;
    });
    // Otherwise, weights are taken from the largest down until their running sum reaches
    // CUMULATIVE_CO_RELATION_COEFF_THRESHOLD, and the first is always taken. With that threshold
    // at 0.6 and weights 0.4, 0.3, 0.2, this takes 0.4 and then 0.3, for a sum of 0.7.
    if (chosen.size() == 0) {
        py::object running = py::int_(0);
        Py_ssize_t count = 0;
        for_items(top, [&](py::handle k, py::handle w) {
            if (count > 4 || (count > 0 && ge(running, constant("CUMULATIVE_CO_RELATION_COEFF_THRESHOLD")))) return;
            running = add(running, w);
            chosen[k] = w;
            ++count;
        });
        // If even every top weight together falls short of the cumulative threshold, nothing is
        // chosen.
        if (lt(running, constant("CUMULATIVE_CO_RELATION_COEFF_THRESHOLD"))) chosen = py::dict();
    }
    return cls.attr("get_co_relation_information")(chosen);
}

py::object find_co_related_attributes(py::object cls, py::object dataset, py::object protected_attribute,
                                      py::object target) {
    // The three parts are the prepared frame, the headers without target, and the text column
    // labels.
    std::vector<py::object> prepared = unpack(cls.attr("pre_processing_df")(dataset, protected_attribute, target), 3);
    return cls.attr("co_related_attributes_identifier")(prepared[0], prepared[1], prepared[2], protected_attribute,
                                                        target);
}

}  // namespace

ZK_MODULE(brannock, m) {
    bind_module(m);
    m.doc() = "Co-related attributes of a protected attribute, found with scikit-learn models over pandas frames.";
    import_as(m, "pandas", "pd");
    import_as(m, "statistics", "statistics");
    import_as(m, "os", "os");
    import_as(m, "numpy", "np");
    import_as(m, "datetime", "datetime");
    import_as(m, "time", "time");
    import_as(m, "service.runtime.indirect_bias.utils.indirect_bias_constants", "indirect_bias_constants");
    import_from(m, "sklearn.linear_model", "LogisticRegression");
    import_from(m, "sklearn.linear_model", "LinearRegression");
    import_from(m, "sklearn.model_selection", "train_test_split");
    import_as(m, "sklearn.metrics", "metrics");

    ClassBuilder cls(m, this_class, "Brannock",
                     "\n    Class for utility methods related to finding co-related attributes of a given protected "
                     "attribute\n    ");
    cls.def_classmethod("pre_processing_df", &pre_processing_df, py::arg("dataset"),
                        py::arg("protected_attribute"), py::arg("target"))
        .def_classmethod("category_finder", &category_finder, py::arg("protected_attribute"),
                         py::arg("obj_df_headers"))
        .def_classmethod("find_correlation_coefficient", &find_correlation_coefficient, py::arg("dataset"), py::arg("protected_attribute"), py::arg("target"), py::arg("pa_type"),
                         "\n        Builds logistic regression for categorical protected_attribute and linear "
                         "regression for numerical protected_attribute and returns co-relation coefficients of all "
                         "the features\n        ")
        .def_classmethod("co_related_attributes_identifier", &co_related_attributes_identifier, py::arg("final_dataset"), py::arg("headers"), py::arg("obj_df_headers"),
                         py::arg("protected_attribute"), py::arg("target"),
                         "\n        A model is built to identify co-related attributes for given protected "
                         "attribute, with all the attributes as features and protected attribute as the label "
                         "column\n        Co-related attributes based on their co_relation coefficient in the model "
                         "built.\n        ")
        .def_classmethod("get_co_relation_information", &get_co_relation_information, py::arg("co_related_features"))
        .def_classmethod("get_co_related_attributes_list", &get_co_related_attributes_list, py::arg("correlations"))
        .def_classmethod("find_co_related_attributes", &find_co_related_attributes, py::arg("dataset"), py::arg("protected_attribute"), py::arg("target"));
    cls.finish();
}
