// Batch indirect-bias correlation on Spark. `Selvaran` fits a Spark ML model that predicts a
// protected attribute from the monitored model's features and turns its normalised absolute
// coefficients into the correlated attributes list; `Fenwolds` maps the protected attribute's
// majority and minority groups onto value shares and quantile bins of those attributes.
//
// Every per-row step runs in Spark (pipeline fits, model fits, evaluations, group counts and
// aggregations); the driver receives coefficients, one row per distinct categorical value and
// one row per quantile bucket.
//
// The classes live in selvaran/ (correlation.cpp for Selvaran, mapping.cpp for Fenwolds); this
// file binds them.
#include "pyhelp/pyhelp.hpp"

#include "zarn_kelpo_utils/fairness/batch/utils/indirect_bias/selvaran/correlation_and_mapping.hpp"

namespace py = pybind11;
using namespace pyhelp;
using namespace selvaran;

namespace {

ClassRef selvaran_class, fenwolds_class;

}  // namespace

ZK_MODULE(selvaran, m) {
    bind_module(m);
    m.doc() = "Batch indirect-bias correlation on Spark: correlated attributes and the majority/minority mapping.";

    // Spark is optional at load: an operation that needs a missing name fails with NameError.
    guarded_from(m, "pyspark.ml.classification", {"LogisticRegression"}) &&
        guarded_from(m, "pyspark.ml.feature",
                           {"OneHotEncoder", "StringIndexer", "IndexToString", "VectorAssembler", "StandardScaler",
                            "QuantileDiscretizer"}) &&
        guarded_from(m, "pyspark.ml.regression", {"LinearRegression"}) &&
        guarded_from(m, "pyspark.ml", {"Pipeline"}) && guarded_as(m, "pyspark.sql.functions", "F");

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
        .def_classmethod("find_correlated_attributes", &find_correlated_attributes, py::arg("training_data"),
                         py::arg("model_details"), py::arg("protected_attribute"))
        .def_classmethod("build_correlation_identification_model", &build_correlation_identification_model, py::arg("data"), py::arg("features"), py::arg("categorical_features"),
                         py::arg("label_column"))
        .def_classmethod("get_aggregate_coefficients", &get_aggregate_coefficients, py::arg("coefficient_matrix"));
    selvaran.finish();

    ClassBuilder fenwolds(m, fenwolds_class, "Fenwolds",
                          "Majority/minority mapping of a protected attribute onto its correlated attributes.\n\n"
                          "For every group, the group's rows give per correlated attribute the shares of its values "
                          "(text or flag attributes, at most 10) or of its quantile bins (numeric attributes, at most "
                          "BINS_COUNT), heaviest first.");
    fenwolds
        .def_classmethod("find_correlated_maj_min", &find_correlated_maj_min, py::arg("training_data"),
                         py::arg("protected_attribute_details"), py::arg("correlated_attributes"))
        .def_classmethod("find_maj_min_mapping", &find_maj_min_mapping, py::arg("data"), py::arg("protected_attribute"),
                         py::arg("maj_min"), py::arg("correlated_attributes"), py::arg("categorical_columns"))
        .def_classmethod("get_mapping_for_categorical_corr_attr", &get_mapping_for_categorical_corr_attr, py::arg("spark_df"), py::arg("correlated_attribute"))
        .def_classmethod("get_mapping_for_numerical_corr_attr", &get_mapping_for_numerical_corr_attr, py::arg("spark_df"), py::arg("correlated_attribute"))
        .def_classmethod("get_formatted_correlation_values", &get_formatted_correlation_values, py::arg("correlation_info"));
    fenwolds.finish();
}
