// The parts of the `selvaran` module: `Selvaran`'s correlation identification (correlation.cpp)
// and `Fenwolds`' majority/minority mapping (mapping.cpp), bound as class methods in selvaran.cpp.
#pragma once

#include "pyhelp/pyhelp.hpp"

namespace selvaran {

namespace py = pybind11;

// Spark's text and flag columns are the categorical ones.
inline bool is_categorical_type(py::handle type_name) {
    return pyhelp::eq(type_name, py::str("string")) || pyhelp::eq(type_name, py::str("boolean"));
}

// Selvaran (correlation.cpp)
py::list get_aggregate_coefficients(py::object cls, py::object coefficient_matrix);
py::dict build_correlation_identification_model(py::object cls, py::object data, py::object features,
                                                py::object categorical_features, py::object label_column);
py::list find_correlated_attributes(py::object cls, py::object training_data, py::object model_details,
                                    py::object protected_attribute);

// Fenwolds (mapping.cpp)
py::list get_formatted_correlation_values(py::object cls, py::object correlation_info);
py::object get_mapping_for_categorical_corr_attr(py::object cls, py::object spark_df, py::object correlated_attribute);
py::object get_mapping_for_numerical_corr_attr(py::object cls, py::object spark_df, py::object correlated_attribute);
py::list find_maj_min_mapping(py::object cls, py::object data, py::object protected_attribute, py::object maj_min,
                              py::object correlated_attributes, py::object categorical_columns);
py::tuple find_correlated_maj_min(py::object cls, py::object training_data, py::object protected_attribute_details,
                                  py::object correlated_attributes);

}  // namespace selvaran
