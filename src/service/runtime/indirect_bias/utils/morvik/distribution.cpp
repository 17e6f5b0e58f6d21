// `Morvik`'s correlated attribute distribution of a majority or minority group: per correlated
// attribute value and label, the rows of the group. Counted natively in one pass over codes when
// the class keeps this module's formulation and the columns have such codes, else value by value
// through the class's own `get_attr_value_disribution`.
#include "pyhelp/pyhelp.hpp"

#include <pybind11/numpy.h>

#include "glue/coding.hpp"
#include "glue/text_dtypes.hpp"
#include "native/interval_codes.hpp"
#include "native/value_label_counts.hpp"
#include "service/runtime/indirect_bias/utils/morvik/config_and_distribution.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace morvik {

using namespace pyhelp;

namespace {

// The labels of a distribution, favourable ones first.
struct Labels {
    std::vector<py::object> labels;
    std::vector<bool> favourable;
};

// Rows of `df` whose `column` value v satisfies range[0] <= v <= range[1].
py::object rows_in_range(py::handle df, py::handle column, py::handle range) {
    py::object low = getitem(range, Py_ssize_t{0});
    py::object high = getitem(range, Py_ssize_t{1});
    py::object values = getitem(df, column);
    py::object mask = bit_and(glue::coding::compare_column(values, low, Py_GE),
                              glue::coding::compare_column(values, high, Py_LE));
    return getitem(df.attr("loc"), mask);
}

// The elementwise condition range[0] <= v <= range[1] over `values`.
py::object range_mask(py::handle values, py::handle range) {
    py::object low = getitem(range, Py_ssize_t{0});
    py::object high = getitem(range, Py_ssize_t{1});
    return bit_and(glue::coding::compare_column(values, low, Py_GE), glue::coding::compare_column(values, high, Py_LE));
}

py::object rows_equal(py::handle df, py::handle column, py::handle value) {
    py::object values = getitem(df, column);
    return getitem(df.attr("loc"), glue::coding::compare_column(values, value, Py_EQ));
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

// 100 times the share of the group's rows, the share rounded to 2 places first.
py::object total_rows_percent(Py_ssize_t value_rows, Py_ssize_t group_rows, py::handle round) {
    py::object share = as_float(truediv(py::int_(value_rows), py::int_(group_rows)));
    return mul(round(share, 2), py::int_(100));
}
py::object total_rows_percent(Py_ssize_t value_rows, Py_ssize_t group_rows) {
    return total_rows_percent(value_rows, group_rows, builtin("round"));
}

// Distribution entries with their keys made once for many entries.
struct EntryKeys {
    py::str value{"correlated_feature_value"}, count{"count"}, label{"label"}, percent{"total_rows_percent"},
        favourable{"is_favourable"};
    py::dict entry(py::handle attr_value, py::handle n, py::handle label_, py::handle total_rows_percent,
                   py::handle is_favourable) const {
        py::dict e;
        setitem(e, value, attr_value);
        setitem(e, count, n);
        setitem(e, label, label_);
        setitem(e, percent, total_rows_percent);
        setitem(e, favourable, is_favourable);
        return e;
    }
};

// The entries of one attribute, value by value, label by label, through the class's own
// `get_attr_value_disribution` (the formulation that a subclass may change).
py::list attribute_entries_plain(py::handle cls, py::handle group_rows, py::handle attribute, py::handle values,
                                 py::handle label_column, const Labels &labels, Py_ssize_t group_len) {
    py::list out;
    for (py::handle value_entry : py::iter(values)) {
        py::object value = get_or_none(value_entry, "feature_value");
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

constexpr std::size_t kMaxTableCells = std::size_t{1} << 25;

// The stored values of value entries that are all dicts (read without running Python code);
// nothing otherwise, so that the plain road meets a malformed entry in its own order.
std::optional<std::vector<py::object>> stored_values(const py::list &value_entries) {
    std::vector<py::object> out;
    for (py::handle entry : value_entries) {
        if (!PyDict_CheckExact(entry.ptr())) return std::nullopt;
        PyObject *value = PyDict_GetItemWithError(entry.ptr(), py::str("feature_value").ptr());
        if (!value && PyErr_Occurred()) throw py::error_already_set();
        out.push_back(value ? py::reinterpret_borrow<py::object>(value) : py::none());
    }
    return out;
}

// The codes of an attribute column for its stored values, as the plain road selects their rows:
// a numeric column by ranges ([low, high] lists) and points (`==`), any other by `==`.
std::optional<glue::coding::Codes> code_attribute(py::handle column, const std::vector<py::object> &values,
                                                  const bool *keep) {
    if (!numeric_dtype(column)) return glue::coding::code_values(column, values, keep);
    std::vector<std::pair<py::handle, py::handle>> ranges;
    for (const py::object &v : values) {
        if (!exactly_list(v)) {
            ranges.emplace_back(v, v);
            continue;
        }
        auto ends = glue::coding::bin_ends(v);
        if (!ends) return std::nullopt;  // the plain road fails on it, in its order
        ranges.push_back(*ends);
    }
    return glue::coding::code_ranges(column, ranges);
}

// The same entries as `attribute_entries_plain`, counted in one pass over the codes; nothing when
// the column, the stored values or the labels are not of kinds the codes stand for exactly. The
// group's rows are the rows of `frame` that `keep` keeps (all of them when null), read in place.
std::optional<py::list> attribute_entries_native(py::handle frame, const bool *keep, py::handle attribute,
                                                 const std::vector<py::object> &value_list, py::handle label_column,
                                                 const Labels &labels, Py_ssize_t group_len) {
    py::object column = getitem(frame, attribute);
    if (!py::isinstance(column, dep("pd").attr("Series"))) return std::nullopt;
    const auto n_rows = static_cast<std::size_t>(length(frame));
    std::optional<glue::coding::Codes> coded = code_attribute(column, value_list, keep);
    if (!coded || coded->codes.size() != n_rows) return std::nullopt;
    if (native::max_code(coded->codes.data(), n_rows) >= static_cast<std::int64_t>(coded->n_codes))
        return std::nullopt;
    std::vector<std::int64_t> hist(coded->n_codes, 0), value_rows(value_list.size(), 0);
    py::list out;
    if (labels.labels.empty()) return out;  // no label, no entry
    // The plain road reads the label column only for a value with rows: a frame without it, or a
    // name that is no plain value, is left to the plain road, which fails there or not.
    native::ValueKey name_key;
    if (!glue::coding::value_key(label_column.ptr(), name_key) || !contains(frame.attr("columns"), label_column))
        return std::nullopt;
    std::optional<glue::coding::LabelClasses> classes =
        glue::coding::code_labels(getitem(frame, label_column), labels.labels, keep);
    if (!classes || classes->codes.size() != n_rows) return std::nullopt;
    const std::size_t width = classes->members.size() + 1;
    if (coded->n_codes * width > kMaxTableCells) return std::nullopt;
    if (native::max_code(classes->codes.data(), n_rows) >= static_cast<std::int64_t>(classes->class_of_code.size()))
        return std::nullopt;
    std::vector<std::int64_t> table;
    {
        // Safe without the GIL: only C++ vectors owned by this call and the keep mask, held by the
        // caller, are touched.
        py::gil_scoped_release release;
        table = native::count_value_label(coded->codes.data(), classes->codes.data(), keep, n_rows, coded->n_codes,
                                          classes->class_of_code, classes->members.size());
        native::table_row_sums(table, coded->n_codes, width, hist.data());
    }
    native::sum_code_ranges(hist.data(), coded->n_codes, coded->first, coded->last, value_rows.data());
    const native::CodeRunSums runs(table, coded->n_codes, width);
    std::vector<std::int64_t> sums(width, 0);
    EntryKeys keys;
    py::object round = builtin("round");
    const py::object yes = py::bool_(true), no = py::bool_(false);
    for (std::size_t v = 0; v < value_list.size(); ++v) {
        if (value_rows[v] == 0) continue;
        py::object percent = total_rows_percent(static_cast<Py_ssize_t>(value_rows[v]), group_len, round);
        runs.sum(coded->first[v], coded->last[v], sums.data());
        for (std::size_t i = 0; i < labels.labels.size(); ++i) {
            std::int64_t count = 0;
            for (std::size_t k = 0; k + 1 < width; ++k)
                if (classes->members[k][i]) count += sums[k];
            if (count == 0) continue;
            out.append(keys.entry(value_list[v], py::int_(count), labels.labels[i], percent,
                                  labels.favourable[i] ? yes : no));
        }
    }
    return out;
}

// Whether `cls` counts label rows with this module's own formulation (not a subclass's).
bool own_value_distribution(py::handle cls) {
    py::object fn = cls.attr("get_attr_value_disribution");
    py::object mine = morvik_class.get().attr("get_attr_value_disribution");
    return eq(fn, mine) && py::hasattr(fn, "__func__") && fn.attr("__func__").is(mine.attr("__func__"));
}

}  // namespace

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
    else if (glue::pandas_text_dtype(column.attr("dtype")))
        values = glue::python_values(column.attr("unique")());  // a missing text is None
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

namespace {

// The group as the protected column holds its values: text for a text column (`object` or a
// pandas text dtype), the flag named "True" or "False" for a flag column, and the Python literal
// a text names for another column.
py::object typed_group(py::handle dtype, py::object maj_min) {
    if (glue::text_dtype(dtype)) return py::str(maj_min);
    if (eq(dtype, py::str("bool"))) {
        if (eq(maj_min, py::str("True"))) return py::bool_(true);
        if (eq(maj_min, py::str("False"))) return py::bool_(false);
        return maj_min;
    }
    if (PyUnicode_CheckExact(maj_min.ptr())) return dep("ast").attr("literal_eval")(maj_min);
    return maj_min;
}

// The group's mask read in place, where the rows of a plain frame can be counted through it: a
// flat boolean Series as long as the frame. `keep` then holds its buffer; null otherwise.
const bool *mask_in_place(py::handle data, py::handle mask, py::array &keep) {
    if (Py_TYPE(data.ptr()) != reinterpret_cast<PyTypeObject *>(dep("pd").attr("DataFrame").ptr()) ||
        !py::isinstance(mask, dep("pd").attr("Series")) || !eq(mask.attr("dtype"), py::dtype::of<bool>()))
        return nullptr;
    py::object raw = mask.attr("to_numpy")();
    if (!py::isinstance<py::array>(raw)) return nullptr;
    auto arr = py::reinterpret_borrow<py::array>(raw);
    if (arr.ndim() != 1 || arr.dtype().kind() != 'b' || arr.itemsize() != sizeof(bool) ||
        arr.shape(0) != length(data) || !(arr.flags() & py::array::c_style))
        return nullptr;
    keep = arr;
    return static_cast<const bool *>(keep.data());
}

// The favourable labels, then the unfavourable ones.
Labels labels_of(py::handle favourable, py::handle unfavourable) {
    Labels labels;
    for (py::handle label : py::iter(favourable)) {
        labels.labels.push_back(py::reinterpret_borrow<py::object>(label));
        labels.favourable.push_back(true);
    }
    for (py::handle label : py::iter(unfavourable)) {
        labels.labels.push_back(py::reinterpret_borrow<py::object>(label));
        labels.favourable.push_back(false);
    }
    return labels;
}

}  // namespace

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
    py::object group = typed_group(dtype, maj_min);
    py::object mask = (eq(dtype, np.attr("int64")) || eq(dtype, np.attr("float64")))
                          ? range_mask(protected_column, group)
                          : glue::coding::compare_column(protected_column, group, Py_EQ);
    const bool native_counts = own_value_distribution(cls);
    // With this module's counting the group's rows are read in place through the mask, and taken
    // out of the frame only for what sees them as a frame (distinct values, the plain road).
    py::array keep;  // holds the mask's buffer for the whole call
    const bool *keep_rows = native_counts ? mask_in_place(data, mask, keep) : nullptr;
    const bool in_place = keep_rows != nullptr;
    py::object taken;
    auto group_rows = [&]() -> py::object {
        if (!taken) taken = getitem(data.attr("loc"), mask);
        return taken;
    };
    Py_ssize_t group_len = 0;
    if (in_place) {
        const auto n = static_cast<std::size_t>(keep.size());
        std::size_t kept = 0;
        {
            // Safe without the GIL: `keep` holds the mask's buffer for the whole call.
            py::gil_scoped_release release;
            kept = native::count_kept(keep_rows, n);
        }
        group_len = static_cast<Py_ssize_t>(kept);
    } else {
        group_len = length(group_rows());
    }
    py::dict result;
    if (group_len == 0) return result;

    py::object entry = cls.attr("get_feature_details")(
        fairness_attribute, getitem(getitem(fairness_configuration, "parameters"), "features"));
    const char *key = majority ? "correlated_majority" : "correlated_minority";
    if (entry.is_none() || !has_key(entry, key)) return result;
    py::object correlations = cls.attr("get_correlations_for_maj_min_group")(getitem(entry, key), group);
    // A stored mapping without this group describes nothing for it.
    if (correlations.is_none()) return result;

    const Labels labels = labels_of(favourable, unfavourable);
    for (py::handle attribute_entry : py::iter(correlations)) {
        py::object attribute = get_or_none(attribute_entry, "feature");
        py::object values = get_or_none(attribute_entry, "values");
        if (values.is_none() || !truthy(values))
            values = cls.attr("get_distinct_attribute_values")(group_rows(), attribute);
        // Walked once: the plain road, when taken, walks the same entries.
        py::list value_entries = to_list(values);
        std::optional<std::vector<py::object>> stored;
        if (native_counts) stored = stored_values(value_entries);
        std::optional<py::list> entries;
        if (stored) {
            entries = in_place ? attribute_entries_native(data, keep_rows, attribute, *stored, label_column, labels,
                                                          group_len)
                               : attribute_entries_native(group_rows(), nullptr, attribute, *stored, label_column,
                                                          labels, group_len);
        }
        if (!entries)
            entries =
                attribute_entries_plain(cls, group_rows(), attribute, value_entries, label_column, labels, group_len);
        setitem(result, attribute, *entries);
    }
    return result;
}

}  // namespace morvik
