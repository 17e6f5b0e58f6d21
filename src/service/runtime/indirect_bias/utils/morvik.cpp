// `Morvik`: the fairness runtime's indirect-bias information inside its fairness configuration:
// protected attributes, whether correlation information must be computed, its validation and
// carry-over, perturbation skipping, range texts, and the correlated attribute distribution of a
// majority or minority group.
#include "pyhelp/pyhelp.hpp"

#include "native/value_label_counts.hpp"
#include "range_codes.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace pyhelp;

namespace {

ClassRef this_class;

bool has_key(py::handle mapping, const char *key) { return contains(mapping, py::str(key)); }
Py_ssize_t length(py::handle obj) {
    const Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}
py::object get_key(py::handle mapping, const char *key) { return get_or_none(mapping, key); }
void setitem(py::handle mapping, py::handle key, py::handle value) {
    if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}
bool exactly_list(py::handle obj) { return Py_TYPE(obj.ptr()) == &PyList_Type; }

// ---------------------------------------------------------------------------------------------
// Protected attributes and the configuration

py::list get_protected_attributes(py::object cls, py::object fairness_config, py::object subscription) {
    (void)cls;
    py::list result;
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
    for (py::handle entry : py::iter(features))
        if (eq(getitem(entry, "feature"), attribute)) return py::reinterpret_borrow<py::object>(entry);
    return py::none();
}

bool is_protected_attr_config_modified(py::object cls, py::object existing_config, py::object new_config,
                                       py::object protected_attributes) {
    if (protected_attributes.is_none() || length(protected_attributes) == 0) {
        if (has_key(existing_config, "protected_attributes"))
            if (PyObject_DelItem(existing_config.ptr(), py::str("protected_attributes").ptr()) < 0)
                throw py::error_already_set();
        return false;
    }
    if (!has_key(existing_config, "protected_attributes")) return true;
    py::object stored = getitem(existing_config, "protected_attributes");
    if (length(stored) != length(protected_attributes)) return true;
    py::object set = builtin("set");
    if (ne(set(stored), set(protected_attributes))) return true;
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
    return format("{0}-{1}", getitem(range, Py_ssize_t{0}), getitem(range, Py_ssize_t{1}));
}

bool is_protected_attribute(py::object cls, py::object fairness_configuration, py::object fairness_attribute) {
    (void)cls;
    py::object parameters = getitem(fairness_configuration, "parameters");
    if (!has_key(parameters, "protected_attributes")) return false;
    return contains(getitem(parameters, "protected_attributes"), fairness_attribute);
}

bool co_related_attributes_exist(py::object cls, py::object fairness_configuration, py::object fairness_attribute,
                                 py::object feature_details) {
    if (!truthy(feature_details))
        feature_details = cls.attr("get_feature_details")(
            fairness_attribute, getitem(getitem(fairness_configuration, "parameters"), "features"));
    return !feature_details.is_none() && has_key(feature_details, "correlated_attributes") &&
           length(getitem(feature_details, "correlated_attributes")) > 0;
}

bool skip_perturbation(py::object cls, py::object fairness_configuration, py::object fairness_attribute,
                       py::object feature_details) {
    if (!truthy(cls.attr("is_protected_attribute")(fairness_configuration, fairness_attribute))) return false;
    return !truthy(cls.attr("co_related_attributes_exist")(fairness_configuration, fairness_attribute,
                                                           py::arg("feature_details") = feature_details));
}

// ---------------------------------------------------------------------------------------------
// Range texts

// The text up to the hyphen that ends the number starting at `from` (a leading sign and an
// exponent's sign belong to the number), and where the rest begins; no such hyphen: nothing.
std::optional<std::pair<std::string, std::size_t>> number_before_hyphen(const std::string &text, std::size_t from) {
    std::size_t i = from;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i < text.size() && text[i] == '-') ++i;
    for (; i < text.size(); ++i) {
        if (text[i] != '-') continue;
        const char before = text[i - 1];
        if (i > from && (before == 'e' || before == 'E')) continue;
        return std::make_pair(text.substr(from, i - from), i + 1);
    }
    return std::nullopt;
}

py::object get_numeric_value(py::object cls, py::object value) {
    (void)cls;
    py::object number = as_float(value);
    if (truthy(number.attr("is_integer")())) return as_int(number);
    return number;
}

py::list get_numerical_range(py::object cls, py::object range_str) {
    const std::string text = py::str(range_str).cast<std::string>();
    auto low = number_before_hyphen(text, 0);
    if (!low) raise(PyExc_IndexError, "list index out of range");
    // The second number ends at its own hyphen, if any; what follows is ignored.
    auto high = number_before_hyphen(text, low->second);
    const std::string high_text = high ? high->first : text.substr(low->second);
    py::list out;
    out.append(cls.attr("get_numeric_value")(py::str(low->first).attr("strip")()));
    out.append(cls.attr("get_numeric_value")(py::str(high_text).attr("strip")()));
    return out;
}

// ---------------------------------------------------------------------------------------------
// Whether correlation information must be computed, and its validation

bool process_indirect_bias(py::object cls, py::object fairness_config, py::object subscription) {
    py::object parameters = getitem(fairness_config, "parameters");
    if (has_key(parameters, "process_indirect_bias") &&
        py::str(getitem(parameters, "process_indirect_bias")).attr("lower")().equal(py::str("true")))
        return true;
    py::object protected_attributes = cls.attr("get_protected_attributes")(parameters, subscription);
    if (protected_attributes.is_none() || length(protected_attributes) == 0) return false;
    setitem(parameters, py::str("protected_attributes"), protected_attributes);
    for (py::handle name : py::iter(protected_attributes)) {
        py::object entry = cls.attr("get_feature_details")(name, getitem(parameters, "features"));
        setitem(entry, py::str("is_protected_attribute"), py::bool_(true));
        if (!truthy(cls.attr("does_correlation_information_exist")(entry))) return true;
    }
    return false;
}

bool does_correlation_information_exist(py::object cls, py::object attribute_details) {
    py::object correlated = get_key(attribute_details, "correlated_attributes");
    if (!truthy(cls.attr("validate_correlated_attributes")(correlated))) return false;
    if (length(correlated) == 0) return true;
    if (!truthy(cls.attr("validate_maj_min_mapping")(get_key(attribute_details, "correlated_majority"),
                                                    get_key(attribute_details, "majority"), correlated)))
        return false;
    return truthy(cls.attr("validate_maj_min_mapping")(get_key(attribute_details, "correlated_minority"),
                                                      get_key(attribute_details, "minority"), correlated));
}

bool validate_correlated_attributes(py::object cls, py::object correlated_attributes) {
    (void)cls;
    if (correlated_attributes.is_none()) return false;
    for (py::handle element : py::iter(correlated_attributes)) {
        if (Py_TYPE(element.ptr()) != &PyDict_Type) return false;
        if (get_key(element, "correlation_value").is_none()) return false;
    }
    return true;
}

bool validate_maj_min_mapping(py::object cls, py::object correlated_maj_min, py::object maj_min,
                              py::object correlated_attributes) {
    if (correlated_maj_min.is_none()) return false;
    if (length(correlated_maj_min) != length(maj_min)) return false;
    const Py_ssize_t expected = length(correlated_attributes);
    for (py::handle group : py::iter(maj_min)) {
        py::object correlations = cls.attr("get_correlations_for_maj_min_group")(correlated_maj_min, group);
        if (correlations.is_none() || length(correlations) != expected) return false;
        Py_ssize_t count = 0;
        for (py::handle attribute : py::iter(correlated_attributes)) {
            py::object feature = get_key(attribute, "feature");
            for (py::handle entry : py::iter(correlations))
                if (eq(feature, get_key(entry, "feature"))) {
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
        if (eq(maj_min_group, get_key(entry, "feature_value"))) return get_key(entry, "correlations");
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Correlated attribute distribution

bool numeric_dtype(py::handle column) {
    py::object np = dep("np");
    py::object dtype = column.attr("dtype");
    return eq(dtype, np.attr("int64")) || eq(dtype, np.attr("float64"));
}

// Rows of `df` whose `column` value v satisfies range[0] <= v <= range[1].
py::object rows_in_range(py::handle df, py::handle column, py::handle range) {
    py::object low = getitem(range, Py_ssize_t{0});
    py::object high = getitem(range, Py_ssize_t{1});
    py::object values = getitem(df, column);
    py::object mask = bit_and(steal(PyObject_RichCompare(values.ptr(), low.ptr(), Py_GE)),
                              steal(PyObject_RichCompare(values.ptr(), high.ptr(), Py_LE)));
    return getitem(df.attr("loc"), mask);
}

py::object rows_equal(py::handle df, py::handle column, py::handle value) {
    py::object values = getitem(df, column);
    return getitem(df.attr("loc"), steal(PyObject_RichCompare(values.ptr(), value.ptr(), Py_EQ)));
}

py::dict distribution_entry(py::handle attr_value, py::object count, py::handle label, py::handle total_rows_percent,
                            py::handle is_favourable) {
    py::dict entry;
    entry["correlated_feature_value"] = attr_value;
    entry["count"] = count;
    entry["label"] = label;
    entry["total_rows_percent"] = total_rows_percent;
    entry["is_favourable"] = is_favourable;
    return entry;
}

py::object get_attr_value_disribution(py::object cls, py::object df, py::object attr_value, py::object label,
                                      py::object label_column, py::object is_favourable,
                                      py::object total_rows_percent) {
    (void)cls;
    py::object rows = exactly_list(label) ? rows_in_range(df, label_column, label) : rows_equal(df, label_column, label);
    const Py_ssize_t count = length(rows);
    if (count == 0) return py::none();
    return distribution_entry(attr_value, py::int_(count), label, total_rows_percent, is_favourable);
}

py::list get_distinct_attribute_values(py::object cls, py::object df, py::object attribute) {
    (void)cls;
    py::object column = getitem(df, attribute);
    py::object values;
    if (numeric_dtype(column) && length(df) > 4)
        values = dep("general_utils").attr("get_numerical_bins")(df, attribute);
    else
        values = column.attr("unique")();
    py::list out;
    for (py::handle value : py::iter(values)) {
        py::dict entry;
        entry["feature_value"] = value;
        out.append(entry);
    }
    return out;
}

// 100 times the share of the group's rows, the share rounded to 2 places first.
py::object total_rows_percent(Py_ssize_t value_rows, Py_ssize_t group_rows) {
    py::object share = as_float(truediv(py::int_(value_rows), py::int_(group_rows)));
    return mul(builtin("round")(share, 2), py::int_(100));
}

struct Labels {
    std::vector<py::object> labels;
    std::vector<bool> favourable;
};

// The entries of one attribute, value by value, label by label, through the class's own
// `get_attr_value_disribution` (the formulation that a subclass may change).
py::list attribute_entries_plain(py::handle cls, py::handle group_rows, py::handle attribute, py::handle values,
                                 py::handle label_column, const Labels &labels, Py_ssize_t group_len) {
    py::list out;
    for (py::handle value_entry : py::iter(values)) {
        py::object value = get_key(value_entry, "feature_value");
        py::object column = getitem(group_rows, attribute);
        py::object rows = numeric_dtype(column) && exactly_list(value) ? rows_in_range(group_rows, attribute, value)
                                                                        : rows_equal(group_rows, attribute, value);
        const Py_ssize_t n = length(rows);
        if (n == 0) continue;
        py::object percent = total_rows_percent(n, group_len);
        for (std::size_t i = 0; i < labels.labels.size(); ++i) {
            py::object entry = cls.attr("get_attr_value_disribution")(rows, value, labels.labels[i], label_column,
                                                                      py::bool_(labels.favourable[i]), percent);
            if (!entry.is_none()) out.append(entry);
        }
    }
    return out;
}

// Codes of a column for the native counting: per row a code, per value entry a run of codes.
struct ValueCodes {
    std::vector<std::int32_t> codes;
    std::size_t n_codes = 0;
    std::vector<std::int64_t> first, last;
};

bool plain_scalar(py::handle v) {
    PyObject *o = v.ptr();
    return PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyBool_Check(o);
}

// A numeric column: every stored value is a [low, high] list of numbers or a number (a point
// range), as the frame library's comparisons would treat them.
std::optional<ValueCodes> code_numeric(py::handle column, const std::vector<py::object> &values) {
    std::vector<range_codes::Range> ranges;
    for (const py::object &v : values) {
        if (exactly_list(v)) {
            auto lo = range_codes::bound_of(getitem(v, Py_ssize_t{0}));
            auto hi = range_codes::bound_of(getitem(v, Py_ssize_t{1}));
            if (!lo || !hi) return std::nullopt;
            ranges.push_back({*lo, *hi});
        } else {
            if (PyBool_Check(v.ptr())) return std::nullopt;
            auto p = range_codes::bound_of(v);
            if (!p) return std::nullopt;
            ranges.push_back({*p, *p});
        }
    }
    auto coded = range_codes::code_column(column, ranges);
    if (!coded) return std::nullopt;
    return ValueCodes{std::move(coded->codes), coded->n_codes, std::move(coded->first), std::move(coded->last)};
}

// Any other column: factorized; a stored value matches the code of the equal distinct value.
// Only for text, whole, decimal and flag values on both sides, whose equality is that of their
// hash lookup.
std::optional<ValueCodes> code_factorized(py::handle column, const std::vector<py::object> &values) {
    py::object np = dep("np");
    py::object dtype = column.attr("dtype");
    if (!eq(dtype, py::str("object")) && !eq(dtype, py::str("bool"))) return std::nullopt;
    for (const py::object &v : values)
        if (!plain_scalar(v) && !v.is_none()) return std::nullopt;
    py::tuple fact = dep("pd").attr("factorize")(column);
    auto codes_arr = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(fact[0]);
    py::list uniques = fact[1].attr("tolist")();
    if (!codes_arr) throw py::error_already_set();
    py::dict index;
    for (Py_ssize_t u = 0; u < static_cast<Py_ssize_t>(uniques.size()); ++u) {
        py::handle key = uniques[static_cast<std::size_t>(u)];
        if (!plain_scalar(key)) return std::nullopt;
        index[key] = py::int_(u);
    }
    ValueCodes out;
    out.n_codes = uniques.size();
    const auto n = static_cast<std::size_t>(codes_arr.size());
    out.codes.resize(n);
    const std::int64_t *c = codes_arr.data();
    for (std::size_t i = 0; i < n; ++i) out.codes[i] = static_cast<std::int32_t>(c[i]);
    for (const py::object &v : values) {
        py::object code = v.is_none() ? py::object(py::none()) : index.attr("get")(v);
        std::int64_t first = 1, last = 0;
        // A NaN stored value finds no distinct value (factorize leaves missing values out).
        if (!code.is_none()) first = last = code.cast<std::int64_t>();
        out.first.push_back(first);
        out.last.push_back(last);
    }
    return out;
}

// Label classes: which of the labels each distinct label value matches, as the elementwise
// comparisons of the frame library decide on the distinct values. A distinct value matching
// several labels gets a class of its own; class ids index `members`.
struct LabelClasses {
    std::vector<std::int32_t> codes;             // per row
    std::vector<std::int32_t> class_of_code;     // per distinct label value
    std::vector<std::vector<bool>> members;      // per class: the labels it matches
};

std::optional<LabelClasses> label_classes(py::handle label_values, const Labels &labels) {
    py::object pd = dep("pd");
    py::object np = dep("np");
    LabelClasses out;
    py::object uniques;
    bool coded = false;
    // A narrow whole-number label column: one code per whole number of its range, no hashing.
    if (py::isinstance(label_values, pd.attr("Series")) && eq(label_values.attr("dtype"), np.attr("int64")) &&
        length(label_values) > 0) {
        auto v = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(
            label_values.attr("to_numpy")());
        if (!v) throw py::error_already_set();
        const auto n = static_cast<std::size_t>(v.size());
        std::int64_t lo = 0, hi = 0;
        native::min_max_i64(v.data(), n, lo, hi);
        const auto span = static_cast<std::uint64_t>(hi - lo) + 1;
        if (hi - lo >= 0 && span <= std::max<std::uint64_t>(4 * n, 1u << 16) && span < (1u << 30)) {
            out.codes.resize(n);
            {
                // Safe without the GIL: plain buffers, held by `v` and `out`.
                py::gil_scoped_release release;
                native::offset_codes_i64(v.data(), n, lo, out.codes.data());
            }
            uniques = pd.attr("Series")(np.attr("arange")(lo, hi + 1, py::arg("dtype") = "int64"));
            coded = true;
        }
    }
    if (!coded) {
        py::tuple fact = pd.attr("factorize")(label_values);
        auto codes_arr = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(fact[0]);
        if (!codes_arr) throw py::error_already_set();
        const auto n = static_cast<std::size_t>(codes_arr.size());
        out.codes.resize(n);
        const std::int64_t *c = codes_arr.data();
        for (std::size_t i = 0; i < n; ++i) out.codes[i] = static_cast<std::int32_t>(c[i]);
        uniques = pd.attr("Series")(fact[1]);
    }
    const auto n_uniques = static_cast<std::size_t>(length(uniques));
    std::vector<std::vector<bool>> match(labels.labels.size());
    for (std::size_t i = 0; i < labels.labels.size(); ++i) {
        const py::object &label = labels.labels[i];
        py::object mask;
        if (exactly_list(label)) {
            py::object low = getitem(label, Py_ssize_t{0}), high = getitem(label, Py_ssize_t{1});
            mask = bit_and(steal(PyObject_RichCompare(uniques.ptr(), low.ptr(), Py_GE)),
                           steal(PyObject_RichCompare(uniques.ptr(), high.ptr(), Py_LE)));
        } else {
            mask = steal(PyObject_RichCompare(uniques.ptr(), label.ptr(), Py_EQ));
        }
        auto m = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(mask.attr("to_numpy")(py::arg("dtype") = "bool"));
        if (!m || static_cast<std::size_t>(m.size()) != n_uniques) return std::nullopt;
        match[i].assign(m.data(), m.data() + n_uniques);
    }
    out.class_of_code.assign(n_uniques, -1);
    std::map<std::vector<bool>, std::int32_t> ids;
    for (std::size_t u = 0; u < n_uniques; ++u) {
        std::vector<bool> key(labels.labels.size());
        bool any = false;
        for (std::size_t i = 0; i < key.size(); ++i) any |= (key[i] = match[i][u]);
        if (!any) continue;
        auto it = ids.find(key);
        if (it == ids.end()) {
            it = ids.emplace(key, static_cast<std::int32_t>(out.members.size())).first;
            out.members.push_back(key);
        }
        out.class_of_code[u] = it->second;
    }
    return out;
}

constexpr std::size_t kMaxTableCells = std::size_t{1} << 25;

// The same entries as `attribute_entries_plain`, counted in one pass over the codes; nothing when
// the column or the stored values are not of the kinds the codes stand for exactly.
std::optional<py::list> attribute_entries_native(py::handle group_rows, py::handle attribute, py::handle values,
                                                 py::handle label_column, const Labels &labels,
                                                 Py_ssize_t group_len) {
    py::object column = getitem(group_rows, attribute);
    if (!py::isinstance(column, dep("pd").attr("Series"))) return std::nullopt;
    std::vector<py::object> value_list;
    for (py::handle value_entry : py::iter(values)) value_list.push_back(get_key(value_entry, "feature_value"));
    std::optional<ValueCodes> coded =
        numeric_dtype(column) ? code_numeric(column, value_list) : code_factorized(column, value_list);
    if (!coded || coded->codes.size() != static_cast<std::size_t>(group_len)) return std::nullopt;
    std::optional<LabelClasses> classes;
    std::vector<std::int64_t> table;
    std::size_t width = 1;
    std::vector<std::int64_t> sums;
    auto ensure_counts = [&]() -> bool {
        if (classes) return true;
        // The label column is read only once a value has rows, as the plain road reads it.
        classes = label_classes(getitem(group_rows, label_column), labels);
        if (!classes || classes->codes.size() != coded->codes.size()) return false;
        width = classes->members.size() + 1;
        if (coded->n_codes * width > kMaxTableCells) return false;
        for (std::int32_t c : classes->codes)
            if (c >= static_cast<std::int32_t>(classes->class_of_code.size())) return false;
        for (std::int32_t c : coded->codes)
            if (c >= static_cast<std::int32_t>(coded->n_codes)) return false;
        {
            // Safe without the GIL: only C++ vectors owned by this call are touched.
            py::gil_scoped_release release;
            table = native::count_value_label(coded->codes.data(), classes->codes.data(), coded->codes.size(),
                                              coded->n_codes, classes->class_of_code, classes->members.size());
        }
        return true;
    };
    // Rows per value come from the same table; the code histogram alone serves when no value has
    // a label to count.
    std::vector<std::int64_t> hist(coded->n_codes, 0);
    native::histogram_codes(coded->codes.data(), coded->codes.size(), coded->n_codes, hist.data());
    std::vector<std::int64_t> value_rows(value_list.size(), 0);
    native::sum_code_ranges(hist.data(), coded->n_codes, coded->first, coded->last, value_rows.data());
    std::optional<native::CodeRunSums> runs;
    py::list out;
    for (std::size_t v = 0; v < value_list.size(); ++v) {
        if (value_rows[v] == 0) continue;
        py::object percent = total_rows_percent(static_cast<Py_ssize_t>(value_rows[v]), group_len);
        if (labels.labels.empty()) continue;
        if (!ensure_counts()) return std::nullopt;
        if (!runs) runs.emplace(table, coded->n_codes, width);
        sums.assign(width, 0);
        runs->sum(coded->first[v], coded->last[v], sums.data());
        for (std::size_t i = 0; i < labels.labels.size(); ++i) {
            std::int64_t count = 0;
            for (std::size_t k = 0; k + 1 < width; ++k)
                if (classes->members[k][i]) count += sums[k];
            if (count == 0) continue;
            out.append(distribution_entry(value_list[v], py::int_(count), labels.labels[i], percent,
                                          py::bool_(labels.favourable[i])));
        }
    }
    return out;
}

// Whether `cls` counts label rows with this module's own formulation (not a subclass's).
bool own_value_distribution(py::handle cls) {
    py::object fn = cls.attr("get_attr_value_disribution");
    py::object mine = this_class.get().attr("get_attr_value_disribution");
    return eq(fn, mine) && py::hasattr(fn, "__func__") && fn.attr("__func__").is(mine.attr("__func__"));
}

py::dict compute_correlated_attr_distribution(py::object cls, py::object data, py::object fairness_configuration,
                                              py::object inputs, py::object fairness_attribute, py::object maj_min,
                                              py::object is_majority) {
    const bool majority = to_bool(is_majority, "is_majority");
    py::object label_column = getitem(inputs, "class_label");
    py::object favourable = getitem(inputs, "favourable_class");
    py::object unfavourable = getitem(inputs, "unfavourable_class");
    py::object np = dep("np");

    py::object protected_column = getitem(data, fairness_attribute);
    py::object dtype = protected_column.attr("dtype");
    py::object group = maj_min;
    if (eq(dtype, py::str("object"))) {
        group = py::str(maj_min);
    } else if (eq(dtype, py::str("bool"))) {
        if (eq(maj_min, py::str("True")))
            group = py::bool_(true);
        else if (eq(maj_min, py::str("False")))
            group = py::bool_(false);
    } else if (PyUnicode_CheckExact(maj_min.ptr())) {
        group = dep("ast").attr("literal_eval")(maj_min);
    }

    py::object group_rows = (eq(dtype, np.attr("int64")) || eq(dtype, np.attr("float64")))
                                ? rows_in_range(data, fairness_attribute, group)
                                : rows_equal(data, fairness_attribute, group);
    const Py_ssize_t group_len = length(group_rows);
    py::dict result;
    if (group_len == 0) return result;

    py::object entry = cls.attr("get_feature_details")(
        fairness_attribute, getitem(getitem(fairness_configuration, "parameters"), "features"));
    const char *key = majority ? "correlated_majority" : "correlated_minority";
    if (entry.is_none() || !has_key(entry, key)) return result;
    py::object correlations = cls.attr("get_correlations_for_maj_min_group")(getitem(entry, key), group);
    // A stored mapping without this group describes nothing for it.
    if (correlations.is_none()) return result;

    Labels labels;
    for (py::handle label : py::iter(favourable)) {
        labels.labels.push_back(py::reinterpret_borrow<py::object>(label));
        labels.favourable.push_back(true);
    }
    for (py::handle label : py::iter(unfavourable)) {
        labels.labels.push_back(py::reinterpret_borrow<py::object>(label));
        labels.favourable.push_back(false);
    }
    const bool native_counts = own_value_distribution(cls);

    for (py::handle attribute_entry : py::iter(correlations)) {
        py::object attribute = get_key(attribute_entry, "feature");
        py::object values = get_key(attribute_entry, "values");
        if (values.is_none() || !truthy(values))
            values = cls.attr("get_distinct_attribute_values")(group_rows, attribute);
        std::optional<py::list> entries;
        if (native_counts)
            entries = attribute_entries_native(group_rows, attribute, values, label_column, labels, group_len);
        if (!entries)
            entries = attribute_entries_plain(cls, group_rows, attribute, values, label_column, labels, group_len);
        setitem(result, attribute, *entries);
    }
    return result;
}

}  // namespace

PYBIND11_MODULE(morvik, m) {
    bind_module(m);
    m.doc() = "Indirect-bias information of the fairness configuration: protected attributes, validation, "
              "carry-over, perturbation skipping and the correlated attribute distribution.";
    import_as(m, "ast", "ast");
    import_as(m, "numpy", "np");
    import_as(m, "service.runtime.utils.general_utils", "general_utils");  // from service.runtime.utils import general_utils
    import_as(m, "pandas", "pd");

    ClassBuilder cls(m, this_class, "Morvik",
                     "Utility for the indirect-bias information that the fairness runtime keeps in its fairness "
                     "configuration.");
    cls.def_classmethod("get_protected_attributes", &get_protected_attributes, py::arg("cls"), py::arg("fairness_config"),
                        py::arg("subscription"))
        .def_classmethod("get_feature_details", &get_feature_details, py::arg("cls"), py::arg("attribute"), py::arg("features"))
        .def_classmethod("is_protected_attr_config_modified", &is_protected_attr_config_modified, py::arg("cls"),
                         py::arg("existing_config"), py::arg("new_config"), py::arg("protected_attributes"))
        .def_classmethod("get_formatted_range", &get_formatted_range, py::arg("cls"), py::arg("range"))
        .def_classmethod("is_protected_attribute", &is_protected_attribute, py::arg("cls"), py::arg("fairness_configuration"),
                         py::arg("fairness_attribute"))
        .def_classmethod("co_related_attributes_exist", &co_related_attributes_exist, py::arg("cls"),
                         py::arg("fairness_configuration"), py::arg("fairness_attribute"),
                         py::arg("feature_details") = py::none())
        .def_classmethod("skip_perturbation", &skip_perturbation, py::arg("cls"), py::arg("fairness_configuration"),
                         py::arg("fairness_attribute"), py::arg("feature_details") = py::none())
        .def_classmethod("compute_correlated_attr_distribution", &compute_correlated_attr_distribution, py::arg("cls"),
                         py::arg("data"), py::arg("fairness_configuration"), py::arg("inputs"),
                         py::arg("fairness_attribute"), py::arg("maj_min"), py::arg("is_majority") = false)
        .def_classmethod("get_attr_value_disribution", &get_attr_value_disribution, py::arg("cls"), py::arg("df"),
                         py::arg("attr_value"), py::arg("label"), py::arg("label_column"), py::arg("is_favourable"),
                         py::arg("total_rows_percent"))
        .def_classmethod("get_numerical_range", &get_numerical_range, py::arg("cls"), py::arg("range_str"))
        .def_classmethod("get_numeric_value", &get_numeric_value, py::arg("cls"), py::arg("value"))
        .def_classmethod("process_indirect_bias", &process_indirect_bias, py::arg("cls"), py::arg("fairness_config"),
                         py::arg("subscription"))
        .def_classmethod("does_correlation_information_exist", &does_correlation_information_exist, py::arg("cls"),
                         py::arg("attribute_details"))
        .def_classmethod("validate_correlated_attributes", &validate_correlated_attributes, py::arg("cls"),
                         py::arg("correlated_attributes"))
        .def_classmethod("validate_maj_min_mapping", &validate_maj_min_mapping, py::arg("cls"), py::arg("correlated_maj_min"),
                         py::arg("maj_min"), py::arg("correlated_attributes"))
        .def_classmethod("get_correlations_for_maj_min_group", &get_correlations_for_maj_min_group, py::arg("cls"),
                         py::arg("correlated_maj_min"), py::arg("maj_min_group"))
        .def_classmethod("get_distinct_attribute_values", &get_distinct_attribute_values, py::arg("cls"), py::arg("df"),
                         py::arg("attribute"));
    cls.finish();
}
