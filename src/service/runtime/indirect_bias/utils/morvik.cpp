// `Morvik`: the fairness runtime's indirect-bias information inside its fairness configuration:
// protected attributes, whether correlation information must be computed, its validation and
// carry-over, perturbation skipping, range texts, and the correlated attribute distribution of a
// majority or minority group.
//
// The methods live in morvik/ (config.cpp, distribution.cpp, codes.cpp); this file binds them.
#include "pyhelp/pyhelp.hpp"

#include "service/runtime/indirect_bias/utils/morvik/config_and_distribution.hpp"

namespace py = pybind11;
using namespace pyhelp;
using namespace morvik;

namespace morvik {
ClassRef morvik_class;
}  // namespace morvik

ZK_MODULE(morvik, m) {
    bind_module(m);
    m.doc() = "Indirect-bias information of the fairness configuration: protected attributes, validation, "
              "carry-over, perturbation skipping and the correlated attribute distribution.";
    import_as(m, "ast", "ast");
    import_as(m, "numpy", "np");
    import_as(m, "service.runtime.utils.general_utils", "general_utils");  // from service.runtime.utils import general_utils
    import_as(m, "pandas", "pd");

    ClassBuilder cls(m, morvik_class, "Morvik",
                     "Utility for the indirect-bias information that the fairness runtime keeps in its fairness "
                     "configuration.");
    cls.def_classmethod("get_protected_attributes", &get_protected_attributes, py::arg("fairness_config"),
                        py::arg("subscription"))
        .def_classmethod("get_feature_details", &get_feature_details, py::arg("attribute"), py::arg("features"))
        .def_classmethod("is_protected_attr_config_modified", &is_protected_attr_config_modified, py::arg("existing_config"), py::arg("new_config"), py::arg("protected_attributes"))
        .def_classmethod("get_formatted_range", &get_formatted_range, py::arg("range"))
        .def_classmethod("is_protected_attribute", &is_protected_attribute, py::arg("fairness_configuration"),
                         py::arg("fairness_attribute"))
        .def_classmethod("co_related_attributes_exist", &co_related_attributes_exist, py::arg("fairness_configuration"), py::arg("fairness_attribute"),
                         py::arg("feature_details") = py::none())
        .def_classmethod("skip_perturbation", &skip_perturbation, py::arg("fairness_configuration"),
                         py::arg("fairness_attribute"), py::arg("feature_details") = py::none())
        .def_classmethod("compute_correlated_attr_distribution", &compute_correlated_attr_distribution, py::arg("data"), py::arg("fairness_configuration"), py::arg("inputs"),
                         py::arg("fairness_attribute"), py::arg("maj_min"), py::arg("is_majority") = false)
        .def_classmethod("get_attr_value_disribution", &get_attr_value_disribution, py::arg("df"),
                         py::arg("attr_value"), py::arg("label"), py::arg("label_column"), py::arg("is_favourable"),
                         py::arg("total_rows_percent"))
        .def_classmethod("get_numerical_range", &get_numerical_range, py::arg("range_str"))
        .def_classmethod("get_numeric_value", &get_numeric_value, py::arg("value"))
        .def_classmethod("process_indirect_bias", &process_indirect_bias, py::arg("fairness_config"),
                         py::arg("subscription"))
        .def_classmethod("does_correlation_information_exist", &does_correlation_information_exist, py::arg("attribute_details"))
        .def_classmethod("validate_correlated_attributes", &validate_correlated_attributes, py::arg("correlated_attributes"))
        .def_classmethod("validate_maj_min_mapping", &validate_maj_min_mapping, py::arg("correlated_maj_min"),
                         py::arg("maj_min"), py::arg("correlated_attributes"))
        .def_classmethod("get_correlations_for_maj_min_group", &get_correlations_for_maj_min_group, py::arg("correlated_maj_min"), py::arg("maj_min_group"))
        .def_classmethod("get_distinct_attribute_values", &get_distinct_attribute_values, py::arg("df"),
                         py::arg("attribute"));
    cls.finish();
}
