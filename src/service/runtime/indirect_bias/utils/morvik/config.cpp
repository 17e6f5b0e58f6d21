// `Morvik`'s configuration side: protected attributes, whether correlation information must be
// computed, its validation and carry-over, perturbation skipping and range texts.
#include "pyhelp/pyhelp.hpp"

#include "service/runtime/indirect_bias/utils/morvik/config_and_distribution.hpp"

namespace morvik {

using namespace pyhelp;

// ---------------------------------------------------------------------------------------------
// Protected attributes and the configuration

py::list get_protected_attributes(py::object cls, py::object fairness_config, py::object subscription) {
    (void)cls;
    py::list result;
    // Each configured feature becomes protected only when a schema field of the same name has
    // metadata whose modeling_role is "meta-field"; features with no such field, or with no
    // metadata on the first matching field, are left out.
    py::object features = getitem(fairness_config, "features");
    py::object fields = getitem(
        getitem(getitem(getitem(subscription, "entity"), "asset_properties"), "output_data_schema"), "fields");
    for (py::handle feature : py::iter(features)) {
        py::object name = getitem(feature, "feature");
        for (py::handle field : py::iter(fields)) {
            if (!eq(getitem(field, "name"), name)) continue;
            // The first field of the name alone decides.
            if (has_key(field, "metadata")) {
                py::object metadata = getitem(field, "metadata");
                if (has_key(metadata, "modeling_role") && eq(getitem(metadata, "modeling_role"), py::str("meta-field")))
                    result.append(name);
            }
            break;
        }
    }
    return result;
}

py::object get_feature_details(py::object cls, py::object attribute, py::object features) {
    (void)cls;
    // The first entry whose "feature" equals the attribute wins; with no match the result is None.
    for (py::handle entry : py::iter(features))
        if (eq(getitem(entry, "feature"), attribute)) return py::reinterpret_borrow<py::object>(entry);
    return py::none();
}

bool is_protected_attr_config_modified(py::object cls, py::object existing_config, py::object new_config,
                                       py::object protected_attributes) {
    // With no protected attributes, any stored list is deleted from the existing configuration in
    // place, and the result is "unchanged".
    if (protected_attributes.is_none() || length(protected_attributes) == 0) {
        if (has_key(existing_config, "protected_attributes"))
            if (PyObject_DelItem(existing_config.ptr(), py::str("protected_attributes").ptr()) < 0)
                throw py::error_already_set();
        return false;
    }
    if (!has_key(existing_config, "protected_attributes")) return true;
    py::object stored = getitem(existing_config, "protected_attributes");
    // Length is checked before the set, so duplicates matter only through the count: ["a","a","b"]
    // against ["a","b","b"] has the same length and the same set and passes both checks.
    if (length(stored) != length(protected_attributes)) return true;
    py::object set = builtin("set");
    if (ne(set(stored), set(protected_attributes))) return true;
    // Attributes are handled in order, and each unchanged one gets its old keys copied in before
    // the next is compared, so a later change returns true after earlier entries have already been
    // updated.
    for (py::handle name : py::iter(protected_attributes)) {
        py::object old_entry = cls.attr("get_feature_details")(name, getitem(existing_config, "features"));
        py::object new_entry = cls.attr("get_feature_details")(name, getitem(new_config, "features"));
        for (const char *key : {"majority", "minority"})
            if (ne(getitem(new_entry, key), getitem(old_entry, key))) return true;
        // The stored information of an unchanged attribute reaches the new entry.
        for (py::handle key : to_list(old_entry.attr("keys")()))
            if (!contains(new_entry, key)) setitem(new_entry, key, getitem(old_entry, key));
    }
    return false;
}

py::str get_formatted_range(py::object cls, py::object range) {
    (void)cls;
    // A range such as [18, 25] becomes "18-25".
    return format("{0}-{1}", getitem(range, Py_ssize_t{0}), getitem(range, Py_ssize_t{1}));
}

bool is_protected_attribute(py::object cls, py::object fairness_configuration, py::object fairness_attribute) {
    (void)cls;
    py::object parameters = getitem(fairness_configuration, "parameters");
    // With no protected_attributes key in the parameters, nothing counts as protected.
    if (!has_key(parameters, "protected_attributes")) return false;
    return contains(getitem(parameters, "protected_attributes"), fairness_attribute);
}

bool co_related_attributes_exist(py::object cls, py::object fairness_configuration, py::object fairness_attribute,
                                 py::object feature_details) {
    // A falsy value, None or an empty dict, triggers a lookup in the configuration's parameters
    // through the class.
    if (!truthy(feature_details))
        feature_details = cls.attr("get_feature_details")(
            fairness_attribute, getitem(getitem(fairness_configuration, "parameters"), "features"));
    // True only when the details exist and list at least one correlated attribute.
    return !feature_details.is_none() && has_key(feature_details, "correlated_attributes") &&
           length(getitem(feature_details, "correlated_attributes")) > 0;
}

bool skip_perturbation(py::object cls, py::object fairness_configuration, py::object fairness_attribute,
                       py::object feature_details) {
    // Perturbation is skipped only for a protected attribute that has no correlated attributes;
    // both checks go through the class, so subclass overrides apply.
    if (!truthy(cls.attr("is_protected_attribute")(fairness_configuration, fairness_attribute))) return false;
    return !truthy(cls.attr("co_related_attributes_exist")(fairness_configuration, fairness_attribute,
                                                           py::arg("feature_details") = feature_details));
}

// ---------------------------------------------------------------------------------------------
// Range texts

namespace {

// Where the number that starts at `from` ends: at the next hyphen that is neither its leading
// sign nor the sign of its exponent (an "e" after a digit or point), or -1 when none follows.
Py_ssize_t hyphen_after_number(const py::str &text, Py_ssize_t from) {
    PyObject *s = text.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    auto at = [&](Py_ssize_t i) { return PyUnicode_READ(kind, data, i); };
    Py_ssize_t i = from;
    while (i < n && Py_UNICODE_ISSPACE(at(i))) ++i;
    // A leading minus is the number's sign, so "-5-10" splits at index 2.
    if (i < n && at(i) == '-') ++i;
    for (; i < n; ++i) {
        if (at(i) != '-') continue;
        // The look-back must stay inside the current number: in "1e-5-10" the hyphen at 2 follows
        // "e" and the digit "1" and is skipped, so the split is at 4.
        const bool exponent_sign = i - 2 >= from && (at(i - 1) == 'e' || at(i - 1) == 'E') &&
                                   (Py_UNICODE_ISDECIMAL(at(i - 2)) || at(i - 2) == '.');
        if (!exponent_sign) return i;
    }
    return -1;
}

py::str slice(const py::str &text, Py_ssize_t from, Py_ssize_t to) {
    // A negative end, the "no hyphen" result, takes the rest of the text.
    return steal(PyUnicode_Substring(text.ptr(), from, to < 0 ? PyUnicode_GET_LENGTH(text.ptr()) : to));
}

}  // namespace

py::object get_numeric_value(py::object cls, py::object value) {
    (void)cls;
    py::object number = as_float(value);
    // "25.0" gives 25 and "2.5" gives 2.5; a text that is not a number fails in the float
    // conversion.
    if (truthy(number.attr("is_integer")())) return as_int(number);
    return number;
}

py::list get_numerical_range(py::object cls, py::object range_str) {
    const py::str text = steal(PyObject_Str(range_str.ptr()));  // str(): a str subclass's own __str__ too
    // The low end is converted before the high end is looked for: a text that is no number
    // fails on it even without a hyphen.
    const Py_ssize_t low_end = hyphen_after_number(text, 0);
    py::list out;
    // With no hyphen, low_end is -1 and the whole text is converted.
    out.append(cls.attr("get_numeric_value")(slice(text, 0, low_end).attr("strip")()));
    if (low_end < 0) raise(PyExc_IndexError, "list index out of range");
    // The second number ends at its own hyphen, if any; what follows is ignored.
    const Py_ssize_t high_end = hyphen_after_number(text, low_end + 1);
    // In "-5--1" the first split is at 2; the scan from 3 treats that minus as the sign of -1, so
    // the result is [-5, -1].
    out.append(cls.attr("get_numeric_value")(slice(text, low_end + 1, high_end).attr("strip")()));
    return out;
}

// ---------------------------------------------------------------------------------------------
// Whether correlation information must be computed, and its validation

bool process_indirect_bias(py::object cls, py::object fairness_config, py::object subscription) {
    py::object parameters = getitem(fairness_config, "parameters");
    // The flag is compared through str().lower(), so True, "True" and "true" all enable it.
    if (has_key(parameters, "process_indirect_bias") &&
        py::str(getitem(parameters, "process_indirect_bias")).attr("lower")().equal(py::str("true")))
        return true;
    // The parameters are passed as the configuration, and get_protected_attributes reads
    // "features" from them.
    py::object protected_attributes = cls.attr("get_protected_attributes")(parameters, subscription);
    if (protected_attributes.is_none() || length(protected_attributes) == 0) return false;
    // The derived list is written back into the parameters, and each entry is marked protected in
    // place.
    setitem(parameters, py::str("protected_attributes"), protected_attributes);
    for (py::handle name : py::iter(protected_attributes)) {
        py::object entry = cls.attr("get_feature_details")(name, getitem(parameters, "features"));
        setitem(entry, py::str("is_protected_attribute"), py::bool_(true));
        // The first attribute that lacks valid correlation information ends the loop, so
        // attributes after it stay unmarked.
        if (!truthy(cls.attr("does_correlation_information_exist")(entry))) return true;
    }
    return false;
}

bool does_correlation_information_exist(py::object cls, py::object attribute_details) {
    py::object correlated = get_or_none(attribute_details, "correlated_attributes");
    if (!truthy(cls.attr("validate_correlated_attributes")(correlated))) return false;
    // An empty, valid list counts as existing, and the majority and minority mappings are not
    // checked.
    if (length(correlated) == 0) return true;
    if (!truthy(cls.attr("validate_maj_min_mapping")(get_or_none(attribute_details, "correlated_majority"),
                                                    get_or_none(attribute_details, "majority"), correlated)))
        return false;
    return truthy(cls.attr("validate_maj_min_mapping")(get_or_none(attribute_details, "correlated_minority"),
                                                      get_or_none(attribute_details, "minority"), correlated));
}

bool validate_correlated_attributes(py::object cls, py::object correlated_attributes) {
    (void)cls;
    if (correlated_attributes.is_none()) return false;
    for (py::handle element : py::iter(correlated_attributes)) {
        // Only exact dicts pass; a dict subclass fails, and so does an element whose
        // correlation_value is missing or None.
        if (Py_TYPE(element.ptr()) != &PyDict_Type) return false;
        if (get_or_none(element, "correlation_value").is_none()) return false;
    }
    return true;
}

bool validate_maj_min_mapping(py::object cls, py::object correlated_maj_min, py::object maj_min,
                              py::object correlated_attributes) {
    if (correlated_maj_min.is_none()) return false;
    if (length(correlated_maj_min) != length(maj_min)) return false;
    for (py::handle group : py::iter(maj_min)) {
        py::object correlations = cls.attr("get_correlations_for_maj_min_group")(correlated_maj_min, group);
        if (correlations.is_none()) return false;
        // Read per group: with no group, the correlated attributes are never looked at.
        const Py_ssize_t expected = length(correlated_attributes);
        if (length(correlations) != expected) return false;
        // count is the number of correlated attributes found among the correlations, so attributes
        // [a, b] with correlations [a, a] give 1 and fail even though the lengths match.
        Py_ssize_t count = 0;
        for (py::handle attribute : py::iter(correlated_attributes)) {
            py::object feature = get_or_none(attribute, "feature");
            for (py::handle entry : py::iter(correlations))
                if (eq(feature, get_or_none(entry, "feature"))) {
                    ++count;
                    break;
                }
        }
        if (count != expected) return false;
    }
    return true;
}

py::object get_correlations_for_maj_min_group(py::object cls, py::object correlated_maj_min,
                                              py::object maj_min_group) {
    (void)cls;
    if (correlated_maj_min.is_none()) return py::none();
    for (py::handle entry : py::iter(correlated_maj_min))
        if (eq(maj_min_group, get_or_none(entry, "feature_value"))) return get_or_none(entry, "correlations");
    return py::none();
}

}  // namespace morvik
