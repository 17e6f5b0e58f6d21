// The parts of the `morvik` module: the configuration and its validation (config.cpp) and the
// correlated attribute distribution (distribution.cpp), bound as class methods of `Morvik` in
// morvik.cpp.
#pragma once

#include "pyhelp/pyhelp.hpp"

#include <vector>

namespace morvik {

namespace py = pybind11;

// `Morvik` itself (morvik.cpp): the distribution checks that a subclass keeps its formulation.
extern pyhelp::ClassRef morvik_class;

// Membership goes through pyhelp::contains with a str key; for a dict this is a key test.
inline bool has_key(py::handle mapping, const char *key) { return pyhelp::contains(mapping, py::str(key)); }
using pyhelp::length;
using pyhelp::setitem;
// The type must be list exactly; a tuple or a list subclass is treated as a single value and not
// as a [low, high] pair.
inline bool exactly_list(py::handle obj) { return Py_TYPE(obj.ptr()) == &PyList_Type; }

namespace {
// Internal linkage, as the module state it reads.
inline bool numeric_dtype(py::handle column) {
    // Only int64 and float64 count as numeric; int32, float32 and bool columns do not.
    py::object np = pyhelp::dep("np");
    py::object dtype = column.attr("dtype");
    return pyhelp::eq(dtype, np.attr("int64")) || pyhelp::eq(dtype, np.attr("float64"));
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Configuration and validation (config.cpp)

py::list get_protected_attributes(py::object cls, py::object fairness_config, py::object subscription);
// Each function takes the class first, and those that call their siblings do so through it, so a
// subclass's override of a sibling is the one that runs.
py::object get_feature_details(py::object cls, py::object attribute, py::object features);
bool is_protected_attr_config_modified(py::object cls, py::object existing_config, py::object new_config,
                                       py::object protected_attributes);
// Writes [low, high] as "low-high", the form that get_numerical_range reads back into two numbers.
py::str get_formatted_range(py::object cls, py::object range);
bool is_protected_attribute(py::object cls, py::object fairness_configuration, py::object fairness_attribute);
bool co_related_attributes_exist(py::object cls, py::object fairness_configuration, py::object fairness_attribute,
                                 py::object feature_details);
bool skip_perturbation(py::object cls, py::object fairness_configuration, py::object fairness_attribute,
                       py::object feature_details);
py::object get_numeric_value(py::object cls, py::object value);
py::list get_numerical_range(py::object cls, py::object range_str);
// This may change the configuration in place: it stores protected_attributes and marks feature
// entries before it returns.
bool process_indirect_bias(py::object cls, py::object fairness_config, py::object subscription);
bool does_correlation_information_exist(py::object cls, py::object attribute_details);
bool validate_correlated_attributes(py::object cls, py::object correlated_attributes);
bool validate_maj_min_mapping(py::object cls, py::object correlated_maj_min, py::object maj_min,
                              py::object correlated_attributes);
py::object get_correlations_for_maj_min_group(py::object cls, py::object correlated_maj_min,
                                              py::object maj_min_group);

// ---------------------------------------------------------------------------------------------
// Correlated attribute distribution (distribution.cpp)

py::object get_attr_value_disribution(py::object cls, py::object df, py::object attr_value, py::object label,
                                      py::object label_column, py::object is_favourable,
                                      py::object total_rows_percent);
py::list get_distinct_attribute_values(py::object cls, py::object df, py::object attribute);
// Takes the data, the configuration and the attribute with its majority or minority groups, and
// returns a dict.
py::dict compute_correlated_attr_distribution(py::object cls, py::object data, py::object fairness_configuration,
                                              py::object inputs, py::object fairness_attribute, py::object maj_min,
                                              py::object is_majority);

}  // namespace morvik
