// `Morvik`: the fairness runtime's indirect-bias information inside its fairness configuration:
// protected attributes, whether correlation information must be computed, its validation and
// carry-over, perturbation skipping, range texts, and the correlated attribute distribution of a
// majority or minority group.
//
// The methods live in morvik/ (config.cpp, distribution.cpp); this file binds them.
#include "pyhelp/pyhelp.hpp"

#include "service/runtime/indirect_bias/utils/morvik/config_and_distribution.hpp"

namespace py = pybind11;
using namespace pyhelp;
using namespace morvik;

namespace morvik {
// Class handle in namespace morvik rather than an anonymous namespace. It therefore has external
// linkage, and other translation units can name it.
ClassRef morvik_class;
}  // namespace morvik

// Module init for Morvik. Fenwold's module init names this module in import_from to get Morvik, so
// both modules depend on this init completing.
ZK_MODULE(morvik, m) {
    bind_module(m);
    m.doc() = "Indirect-bias information of the fairness configuration: protected attributes, validation, "
              "carry-over, perturbation skipping and the correlated attribute distribution.";
    // Each import registers its module under the alias given as the last argument. Together they
    // are the Python dependencies this module exposes to the functions it binds: ast, numpy as np,
    // general_utils and pandas as pd.
    import_as(m, "ast", "ast");
    import_as(m, "numpy", "np");
    import_as(m, "service.runtime.utils.general_utils", "general_utils");  // from service.runtime.utils import general_utils
    import_as(m, "pandas", "pd");

    // morvik_class is handed to the builder, in the same way fenwold's this_class is. The class
    // docstring and name "Morvik" are what Python callers and fenwold see.
    ClassBuilder cls(m, morvik_class, "Morvik",
                     "Utility for the indirect-bias information that the fairness runtime keeps in its fairness "
                     "configuration.");
    // Every function here is bound as a classmethod taking the class first. The py::arg names form
    // the keyword interface, so renaming one breaks callers that pass it by keyword. The defaults
    // are set here and not in the C++ functions: feature_details is None and is_majority is False.
    // The Python attribute names are the strings exactly as written, get_attr_value_disribution
    // included, and callers must use them as spelled. The order of def_classmethod calls does not
    // affect lookups, because each name is attached separately to the same class.
    cls.def_classmethod("get_protected_attributes", &get_protected_attributes, py::arg("fairness_config"),
                        py::arg("subscription"),
                        R"doc(Return the names of the protected attributes.

An attribute is protected when its field in the subscription's output data schema has the
"modeling_role" "meta-field".

Parameters
----------
fairness_config : dict
    The "parameters" mapping of the fairness configuration.
subscription : dict
    The subscription record.

Returns
-------
list
    The names, in the order of the configuration's "features".
)doc")
        .def_classmethod("get_feature_details", &get_feature_details, py::arg("attribute"), py::arg("features"),
                        R"doc(Return the feature entry of an attribute.

Parameters
----------
attribute : str
    The attribute's name.
features : list of dict
    The feature entries of the fairness configuration.

Returns
-------
dict or None
    The first entry whose "feature" equals ``attribute`` (not a copy), or None.
)doc")
        .def_classmethod("is_protected_attr_config_modified", &is_protected_attr_config_modified, py::arg("existing_config"), py::arg("new_config"), py::arg("protected_attributes"),
                        R"doc(Tell whether the protected attributes or their groups changed, carrying over what still holds.

For each unchanged protected attribute, the keys of its old entry that the new entry lacks
(the stored correlation information among them) are copied into the new entry.

Parameters
----------
existing_config, new_config : dict
    The old and the new "parameters" mappings; both are changed in place.
protected_attributes : list or None
    The names of the protected attributes now.

Returns
-------
bool
    True when the protected attributes, or the majority or minority groups of one of them,
    differ.
)doc")
        .def_classmethod("get_formatted_range", &get_formatted_range, py::arg("range"),
                        R"doc(Return the text "low-high" of a range.

Parameters
----------
range : sequence
    [low, high].

Returns
-------
str
)doc")
        .def_classmethod("is_protected_attribute", &is_protected_attribute, py::arg("fairness_configuration"),
                         py::arg("fairness_attribute"),
                        R"doc(Tell whether an attribute is among the configuration's protected attributes.

Parameters
----------
fairness_configuration : dict
    The whole fairness configuration.
fairness_attribute : str
    The attribute's name.

Returns
-------
bool
)doc")
        .def_classmethod("co_related_attributes_exist", &co_related_attributes_exist, py::arg("fairness_configuration"), py::arg("fairness_attribute"),
                         py::arg("feature_details") = py::none(),
                        R"doc(Tell whether an attribute has stored co-related attributes.

Parameters
----------
fairness_configuration : dict
    The whole fairness configuration.
fairness_attribute : str
    The attribute's name.
feature_details : dict, optional
    The attribute's feature entry; looked up in the configuration when not given.

Returns
-------
bool
    True when the entry's "correlated_attributes" is a non-empty list.
)doc")
        .def_classmethod("skip_perturbation", &skip_perturbation, py::arg("fairness_configuration"),
                         py::arg("fairness_attribute"), py::arg("feature_details") = py::none(),
                        R"doc(Tell whether perturbation is skipped for an attribute.

Parameters
----------
fairness_configuration : dict
    The whole fairness configuration.
fairness_attribute : str
    The attribute's name.
feature_details : dict, optional
    The attribute's feature entry; looked up in the configuration when not given.

Returns
-------
bool
    True for a protected attribute without co-related attributes.
)doc")
        .def_classmethod("compute_correlated_attr_distribution", &compute_correlated_attr_distribution, py::arg("data"), py::arg("fairness_configuration"), py::arg("inputs"),
                         py::arg("fairness_attribute"), py::arg("maj_min"), py::arg("is_majority") = false,
                        R"doc(Count one group's rows per stored value of each correlated attribute and per label.

Parameters
----------
data : pandas.DataFrame
    Rows with the protected attribute, the correlated attributes and the label column.
fairness_configuration : dict
    The whole fairness configuration, holding the stored majority/minority mapping.
inputs : dict
    Label settings: "class_label", "favourable_class" and "unfavourable_class".
fairness_attribute : str
    The protected attribute's name.
maj_min : object
    One majority or minority group: a value, or [low, high] for a numeric attribute.
is_majority : bool, default False
    Read the stored majority mapping, else the minority one.

Returns
-------
dict
    Correlated attribute name -> list of {"correlated_feature_value", "count", "label",
    "total_rows_percent", "is_favourable"}; an empty dict when the group has no rows or no
    stored entry.

Raises
------
KeyError
    ``inputs`` lacks one of its three keys.
)doc")
        .def_classmethod("get_attr_value_disribution", &get_attr_value_disribution, py::arg("df"),
                         py::arg("attr_value"), py::arg("label"), py::arg("label_column"), py::arg("is_favourable"),
                         py::arg("total_rows_percent"),
                        R"doc(Return the distribution entry of one value (or bin) and one label.

Parameters
----------
df : pandas.DataFrame
    The group's rows that hold the value.
attr_value : object
    The value, or the [low, high] bin.
label : object
    A label, or [low, high] for a range of numeric labels.
label_column : str
    The label column's name.
is_favourable : bool
    Whether ``label`` is favourable.
total_rows_percent : float
    The value's share of the group's rows, in percent.

Returns
-------
dict or None
    {"correlated_feature_value", "count", "label", "total_rows_percent", "is_favourable"},
    or None when no row has the label.
)doc")
        .def_classmethod("get_numerical_range", &get_numerical_range, py::arg("range_str"),
                        R"doc(Read a range text "low-high" back into [low, high].

Parameters
----------
range_str : str
    The text, as ``get_formatted_range`` writes it.

Returns
-------
list
    [low, high], each a whole number when integral, else a float.
)doc")
        .def_classmethod("get_numeric_value", &get_numeric_value, py::arg("value"),
                        R"doc(Return a number as a whole number when it is integral.

Parameters
----------
value : object
    A number or its text.

Returns
-------
int or float

Raises
------
ValueError, TypeError
    ``value`` does not convert with ``float()``.
)doc")
        .def_classmethod("process_indirect_bias", &process_indirect_bias, py::arg("fairness_config"),
                         py::arg("subscription"),
                        R"doc(Tell whether the correlation information must be computed, and record the protected attributes.

Stores the protected attributes under "protected_attributes" of the configuration's
"parameters" and marks their feature entries with "is_protected_attribute".

Parameters
----------
fairness_config : dict
    The whole fairness configuration; changed in place.
subscription : dict
    The subscription record.

Returns
-------
bool
    True when "process_indirect_bias" is set to true, or when a protected attribute lacks
    valid correlation information.
)doc")
        .def_classmethod("does_correlation_information_exist", &does_correlation_information_exist, py::arg("attribute_details"),
                        R"doc(Tell whether a feature entry holds valid correlation information.

Parameters
----------
attribute_details : dict
    The feature entry.

Returns
-------
bool
    True when its co-related attributes and, unless there are none, its majority and
    minority mappings are valid.
)doc")
        .def_classmethod("validate_correlated_attributes", &validate_correlated_attributes, py::arg("correlated_attributes"),
                        R"doc(Tell whether a stored correlated attributes list is valid.

Parameters
----------
correlated_attributes : list or None
    The stored list.

Returns
-------
bool
    False for None, or when an element is no dict or lacks "correlation_value".
)doc")
        .def_classmethod("validate_maj_min_mapping", &validate_maj_min_mapping, py::arg("correlated_maj_min"),
                         py::arg("maj_min"), py::arg("correlated_attributes"),
                        R"doc(Tell whether a stored majority/minority mapping matches the groups and attributes.

Parameters
----------
correlated_maj_min : list or None
    The stored mapping.
maj_min : list
    The majority (or minority) groups.
correlated_attributes : list of dict
    The stored correlated attributes list.

Returns
-------
bool
    True when every group has an entry that covers every correlated attribute.
)doc")
        .def_classmethod("get_correlations_for_maj_min_group", &get_correlations_for_maj_min_group, py::arg("correlated_maj_min"), py::arg("maj_min_group"),
                        R"doc(Return the stored attribute entries of one group.

Parameters
----------
correlated_maj_min : list or None
    The stored majority/minority mapping.
maj_min_group : object
    The group: a value, or [low, high].

Returns
-------
list or None
    The "correlations" of the first entry whose "feature_value" equals the group (not a
    copy), or None.
)doc")
        .def_classmethod("get_distinct_attribute_values", &get_distinct_attribute_values, py::arg("df"),
                         py::arg("attribute"),
                        R"doc(Return the value list of an attribute that has no stored values.

Parameters
----------
df : pandas.DataFrame
    The group's rows.
attribute : str
    The attribute's name.

Returns
-------
list of dict
    One {"feature_value": value} per numeric bin of an int64 or float64 column of 5 rows or
    more, else per distinct value (in order of first appearance).
)doc");
    // Called once, after the whole chain of def_classmethod calls has attached every method.
    cls.finish();
}
