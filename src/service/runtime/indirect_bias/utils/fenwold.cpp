// `Fenwold`: the runtime majority/minority mapping. For each majority and minority group of a
// protected attribute it describes every co-related attribute inside the group's rows: a numeric
// column by the share of rows per bin, any other column by its ten largest value shares.
#include "pyhelp/pyhelp.hpp"
#include "pyhelp/arrays.hpp"

#include "glue/indirect_bias.hpp"
#include "glue/coding.hpp"
#include "glue/tie_order.hpp"
#include "native/interval_codes.hpp"

#include <cmath>
#include <optional>
#include <vector>

namespace py = pybind11;
using namespace pyhelp;

namespace {

// Class handle given to the ClassBuilder at module init and used nowhere else in this file.
ClassRef this_class;

// Only exactly int64 and float64 count as numeric. An int32, float32 or nullable integer column is
// treated like text and described by value shares, not bins.
bool numeric_dtype(py::handle column) {
    py::object np = dep("np");
    py::object dtype = column.attr("dtype");
    return eq(dtype, np.attr("int64")) || eq(dtype, np.attr("float64"));
}

// Calls Python's own round, so halves go to even and the float's binary value decides. The result
// type follows the argument's __round__.
py::object round_to(py::handle x, int places) { return builtin("round")(x, places); }

// Row count of each bin [low, high] of a numeric column, from one pass over the column's codes;
// nothing when a bin is not a list or tuple of two numbers whose comparisons the codes reproduce
// exactly (the frame library's own comparison then decides, bin by bin).
std::optional<std::vector<std::int64_t>> bin_counts_native(py::handle column,
                                                         const std::vector<std::pair<py::handle, py::handle>> &ranges) {
    // code_ranges returns nothing for bins it cannot code exactly. The caller then counts every
    // bin through pandas instead.
    auto coded = glue::coding::code_ranges(column, ranges);
    if (!coded) return std::nullopt;
    // Value-initialised vectors start at zero, which histogram_codes and sum_code_ranges rely on
    // as their starting totals. hist has one slot per code and counts one slot per bin, in bin
    // order.
    std::vector<std::int64_t> hist(coded->n_codes), counts(ranges.size());
    {
        // Safe without the GIL: only C++ vectors owned by this call are touched.
        py::gil_scoped_release release;
        // One pass tallies the rows per code. Each bin's count is then summed from the tallies
        // between its first and last code, so the column is not masked once per bin.
        native::histogram_codes(coded->codes.data(), coded->codes.size(), coded->n_codes, hist.data());
        native::sum_code_ranges(hist.data(), coded->n_codes, coded->first, coded->last, counts.data());
    }
    return counts;
}

// Fallback count for one bin. It re-reads the column, selects through .loc the rows that
// glue::between_mask marks for low and high, and returns their number.
Py_ssize_t bin_count_plain(py::handle dataset, py::handle attribute, py::handle low, py::handle high) {
    py::object values = getitem(dataset, attribute);
    return length(getitem(dataset.attr("loc"), glue::between_mask(values, low, high)));
}

// Builds the per-bin share list. It is reached through cls.attr from
// get_mapping_for_co_related_attributes, so an override on a subclass takes its place there.
py::list get_bins_mapping(py::object cls, py::object dataset, py::object attribute, py::object bins,
                          py::object bins_count) {
    (void)cls;
    py::list out;
    const Py_ssize_t rows = length(dataset);
    // Too few rows gives an empty list before any bin is read. For example, 3 rows with the
    // default bins_count of 4 returns [].
    if (lt(py::int_(rows), bins_count)) return out;
    // Missing bins come from general_utils.get_numerical_bins on these rows, not from this class's
    // natural-breaks get_numerical_bins. Each group's rows can therefore get different bins.
    if (bins.is_none()) bins = dep("general_utils").attr("get_numerical_bins")(dataset, attribute);
    py::list bin_list = to_list(bins);
    // An empty bin list yields an empty result, so no column read happens.
    if (bin_list.empty()) return out;
    // Counted natively only when every bin's ends can be read without running Python code, so
    // that reading the column first changes no error; otherwise each bin is read, counted and
    // converted before the next one is read.
    std::vector<std::pair<py::handle, py::handle>> ranges;
    for (py::handle bin : bin_list) {
        auto ends = glue::coding::bin_ends(bin);
        // The first bin whose ends cannot be read stops the scan. ranges is then shorter than
        // bin_list, which turns the native path off for all bins.
        if (!ends) break;
        ranges.push_back(*ends);
    }
    std::optional<std::vector<std::int64_t>> counts;
    // The native path also needs the selected column to be a pandas Series. A duplicated column
    // label selects a DataFrame and falls back to per-bin counting.
    if (ranges.size() == bin_list.size()) {
        py::object column = getitem(dataset, attribute);
        if (py::isinstance(column, dep("pd").attr("Series"))) counts = bin_counts_native(column, ranges);
    }
    // The dtype is read once, on the first bin and after that bin is counted. This keeps the same
    // order of column reads as the per-bin path.
    std::optional<bool> whole;
    for (std::size_t i = 0; i < bin_list.size(); ++i) {
        py::handle bin = bin_list[i];
        py::object low = getitem(bin, Py_ssize_t{0});
        py::object high = getitem(bin, Py_ssize_t{1});
        const Py_ssize_t count =
            counts ? static_cast<Py_ssize_t>((*counts)[i]) : bin_count_plain(dataset, attribute, low, high);
        if (!whole) whole = eq(getitem(dataset, attribute).attr("dtype"), dep("np").attr("int64"));
        // Share of all rows, rounded to 4 places. For example, 3 of 7 rows gives 0.428571… and
        // becomes 0.4286.
        py::object share = round_to(truediv(py::int_(count), py::int_(rows)), 4);
        // Bins whose rounded share is zero are dropped. For example, 1 row of 30000 gives
        // 0.0000333, which rounds to 0.0, so that bin gets no entry.
        if (!gt(share, py::int_(0))) continue;
        py::list value;
        // int64 columns report the bin ends as ints. Other columns report them as floats rounded
        // to 2 places, so 3.14159 is shown as 3.14.
        if (*whole) {
            value.append(as_int(low));
            value.append(as_int(high));
        } else {
            value.append(round_to(as_float(low), 2));
            value.append(round_to(as_float(high), 2));
        }
        py::dict entry;
        entry["feature_value"] = value;
        entry["relative_weight"] = share;
        out.append(entry);
    }
    return out;
}

py::list get_formatted_correlation_values(py::object cls, py::object correlation_values) {
    (void)cls;
    return glue::formatted_correlation_values(correlation_values);
}

py::dict get_correlated_maj_min(py::object cls, py::object maj_min_value, py::object correlations) {
    (void)cls;
    py::dict entry;
    entry["feature_value"] = maj_min_value;
    entry["correlations"] = correlations;
    return entry;
}

// Builds one entry per attribute in iteration order. An empty dataset still yields an entry for
// each attribute, with an empty "values" list.
py::list get_mapping_for_co_related_attributes(py::object cls, py::object dataset, py::object co_related_attributes,
                                               py::object numerical_bins_map) {
    py::list out;
    for (py::handle attribute : py::iter(co_related_attributes)) {
        py::object values = py::list();
        const Py_ssize_t rows = length(dataset);
        if (rows > 0) {
            py::object column = getitem(dataset, attribute);
            if (numeric_dtype(column)) {
                py::object bins = py::none();
                // A bins map entry overrides the default binning for that attribute only.
                // Attributes absent from the map pass None, and get_bins_mapping then resolves
                // their bins.
                if (!numerical_bins_map.is_none() && contains(numerical_bins_map, attribute))
                    bins = getitem(numerical_bins_map, attribute);
                // Only bins is passed, so bins_count keeps its default of 4 and groups under 4
                // rows get no numeric values.
                values = cls.attr("get_bins_mapping")(dataset, attribute, py::arg("bins") = bins);
            } else {
                // Each value's count is divided by the rows of this dataset, so the shares are
                // fractions of the group's rows.
                py::object shares = truediv(glue::value_counts_in_pandas2_order(column, dep("np")), py::int_(rows)).attr("to_dict")();
                py::list items = to_list(shares.attr("items")());
                // Stable: equal shares keep the order of the value counts.
                py::object by_share = py::module_::import("operator").attr("itemgetter")(1);
                // Python's sorted stays stable even with reverse=True. That is what keeps equal
                // shares in value-count order.
                py::list sorted_items = builtin("sorted")(items, py::arg("key") = by_share, py::arg("reverse") = true);
                py::dict kept;
                Py_ssize_t taken = 0;
                for (py::handle item : sorted_items) {
                    // Only the first ten sorted items are looked at. An item among them that
                    // rounds to zero is dropped and not replaced, so fewer than ten may remain.
                    if (taken++ == 10) break;
                    auto kv = unpack2(item);
                    py::object share = round_to(as_float(kv.second), 4);
                    // Shares are rounded to 4 places. A value at 0.00004 rounds to 0.0 and is left
                    // out.
                    if (gt(share, py::int_(0))) kept[kv.first] = share;
                }
                // Formatting goes through the classmethod, so a subclass override applies here
                // too.
                values = cls.attr("get_formatted_correlation_values")(kept);
            }
        }
        py::dict entry;
        entry["feature"] = attribute;
        entry["values"] = values;
        out.append(entry);
    }
    return out;
}

// Shared body of the two public group mappings. numerical picks the range mask over the equality
// mask.
py::tuple group_mapping(py::object cls, py::object dataset, py::object protected_attribute,
                        py::object co_related_attributes, py::object majority, py::object minority, bool numerical) {
    py::list columns;
    columns.append(protected_attribute);
    // Keeps only the protected column and the co-related columns. The + is Python list addition,
    // so co_related_attributes must be a list.
    py::object frame = getitem(dataset, add(columns, co_related_attributes));
    auto map_groups = [&](py::object groups) {
        py::list mapping;
        for (py::handle group : py::iter(groups)) {
            // The protected column is re-read from the narrowed frame for each group.
            py::object values = getitem(frame, protected_attribute);
            py::object mask;
            if (numerical) {
                // `(values >= g[0]) & (values <= g[1])`: the upper end is read once the lower
                // comparison is made.
                py::object at_least =
                    steal(PyObject_RichCompare(values.ptr(), getitem(group, Py_ssize_t{0}).ptr(), Py_GE));
                py::object at_most =
                    steal(PyObject_RichCompare(values.ptr(), getitem(group, Py_ssize_t{1}).ptr(), Py_LE));
                // Both ends are inclusive. For example, group [18, 30] keeps the rows whose value
                // v satisfies 18 <= v <= 30.
                mask = bit_and(at_least, at_most);
            } else {
                // Element-wise equality. A NaN group therefore matches no row, because NaN never
                // compares equal.
                mask = steal(PyObject_RichCompare(values.ptr(), group.ptr(), Py_EQ));
            }
            py::object rows = getitem(frame.attr("loc"), mask);
            // No numerical_bins_map is passed, so numeric co-related attributes are binned from
            // each group's own rows.
            py::object correlations = cls.attr("get_mapping_for_co_related_attributes")(rows, co_related_attributes);
            mapping.append(cls.attr("get_correlated_maj_min")(group, correlations));
        }
        return mapping;
    };
    // Every majority group is mapped before any minority group. Each side keeps the order of its
    // input.
    py::list maj = map_groups(majority);
    py::list min = map_groups(minority);
    return py::make_tuple(maj, min);
}

py::tuple get_indirect_majority_minority_for_categorical_attr(py::object cls, py::object dataset,
                                                              py::object protected_attribute,
                                                              py::object co_related_attributes, py::object majority,
                                                              py::object minority) {
    // Categorical groups are single values matched by equality.
    return group_mapping(cls, dataset, protected_attribute, co_related_attributes, majority, minority, false);
}

py::tuple get_indirect_majority_minority_for_numerical_attr(py::object cls, py::object dataset,
                                                            py::object protected_attribute,
                                                            py::object co_related_attributes, py::object majority,
                                                            py::object minority) {
    // Numeric groups are [low, high] pairs matched inclusively.
    return group_mapping(cls, dataset, protected_attribute, co_related_attributes, majority, minority, true);
}

// jenkspy sums the squares of the values in doubles; a value's exponent at most this keeps the sums
// of up to 2^32 squares, times the number of classes, finite (beyond, jenkspy reads past its tables).
constexpr int kLargestExponent = 448;

// jenkspy's breaks of a column, also of decimals too large to square: scaling every value by one
// power of two scales each of jenkspy's sums, squares and quotients exactly, so it picks the same
// classes, and its breaks, which are values of the column, scale back exactly. A column with a
// value that is no finite number goes to jenkspy as it is, which refuses it.
py::list natural_breaks(py::object column, py::object bins_count) {
    py::object jenks_breaks = dep("jenkspy").attr("jenks_breaks");
    int shift = 0;
    // Only float64 columns are checked for scaling. Other dtypes go to jenkspy as they are.
    if (eq(column.attr("dtype"), dep("np").attr("float64"))) {
        auto values = pyhelp::as_array<double>(column.attr("to_numpy")());
        double largest = 0.0;
        bool finite = true;
        // The scan stops at the first NaN or infinity. shift then stays 0 and the column goes
        // unscaled.
        for (py::ssize_t i = 0; i < values.size() && finite; ++i) {
            const double v = values.data()[i];
            finite = std::isfinite(v);
            largest = std::fmax(largest, std::fabs(v));
        }
        // An all-zero or empty column leaves largest at 0.0 and needs no scaling.
        if (finite && largest > 0.0) {
            int exponent = 0;
            std::frexp(largest, &exponent);
            // frexp gives largest = m·2^exponent with m in [0.5, 1). For example, 1e200 gives
            // exponent 665, so shift is 217 and the scaled largest value lies below 2^448.
            shift = exponent - kLargestExponent;
        }
    }
    // Columns already within range go straight to jenkspy.
    if (shift <= 0) return to_list(jenks_breaks(column, py::arg("n_classes") = bins_count));
    // Both factors are exact powers of two, so multiplying by them changes only the exponent of
    // normal values.
    const py::float_ down(std::ldexp(1.0, -shift)), up(std::ldexp(1.0, shift));
    py::object scaled = mul(column, down);
    py::object same = steal(PyObject_RichCompare(mul(scaled, up).ptr(), column.ptr(), Py_EQ));
    // Scaling down can push tiny values below the smallest double, which loses their bits. For
    // example, 1e-300 times 2^-217 becomes 0.0 and does not scale back. The round trip is compared
    // for every element, and the function raises instead of returning other breaks.
    if (!truthy(same.attr("all")())) raise(PyExc_ValueError, "The values span too wide a range for natural breaks.");
    py::list breaks;
    // Each break is scaled back by the same power of two and comes out as a float.
    for (py::handle b : py::iter(jenks_breaks(scaled, py::arg("n_classes") = bins_count))) breaks.append(mul(b, up));
    return breaks;
}

// Builds natural-breaks bins for each int64 or float64 co-related attribute. Other attributes are
// left out of the dict, and a repeated attribute keeps its last bins.
py::dict get_numerical_bins(py::object cls, py::object dataset, py::object co_related_attributes,
                            py::object bins_count) {
    (void)cls;
    py::dict out;
    py::object np = dep("np");
    for (py::handle attribute : py::iter(co_related_attributes)) {
        py::object column = getitem(dataset, attribute);
        if (!numeric_dtype(column)) continue;
        py::list breaks = natural_breaks(column, bins_count);
        py::list bins;
        const auto n = static_cast<Py_ssize_t>(breaks.size());
        // n breaks make n - 1 adjacent bins. Fewer than two breaks gives an empty bin list.
        for (Py_ssize_t i = 0; i + 1 < n; ++i) {
            py::object low = breaks[static_cast<std::size_t>(i)];
            // No value is lost: the first bin starts at the smallest value, and a later bin of
            // whole-number breaks starts one above the previous bin's end.
            const bool whole_break = (PyLong_Check(low.ptr()) || py::isinstance(low, np.attr("integer"))) &&
                                     !PyBool_Check(low.ptr());
            // For example, whole breaks [1, 5, 9] become [1, 5] and [6, 9]. Float breaks [0.5,
            // 2.0, 3.7] become [0.5, 2.0] and [2.0, 3.7], which share their ends.
            if (i > 0 && whole_break) low = add(low, py::int_(1));
            py::list bin;
            bin.append(low);
            bin.append(breaks[static_cast<std::size_t>(i + 1)]);
            bins.append(bin);
        }
        out[attribute] = bins;
    }
    return out;
}

}  // namespace

// Each import registers a module or name under the alias that dep() looks it up by: "np", "pd",
// "jenkspy" and "general_utils".
ZK_MODULE(fenwold, m) {
    bind_module(m);
    m.doc() = "Runtime majority/minority mapping of a protected attribute onto value shares and numeric bins.";
    import_as(m, "jenkspy", "jenkspy");
    import_as(m, "numpy", "np");
    import_as(m, "service.runtime.indirect_bias.utils.indirect_bias_constants", "indirect_bias_constants");
    import_from(m, "service.runtime.indirect_bias.utils.morvik", "Morvik");
    import_as(m, "service.runtime.utils.general_utils", "general_utils");
    import_as(m, "pandas", "pd");

    // Classmethods receive the Python class as cls. Because the functions call one another through
    // cls.attr, overriding one of them on a subclass changes the results of the group mappings.
    ClassBuilder cls(m, this_class, "Fenwold",
                     "Operations that compute the indirect majority/minority of the co-related attributes from the "
                     "majority/minority of the protected attribute.");
    cls.def_classmethod("get_indirect_majority_minority_for_categorical_attr",
                        &get_indirect_majority_minority_for_categorical_attr, py::arg("dataset"),
                        py::arg("protected_attribute"), py::arg("co_related_attributes"), py::arg("majority"),
                        py::arg("minority"), R"doc(Map each group of a categorical protected attribute onto the co-related attributes.

Selects each majority and minority group's rows (protected value equal to the group) and
describes each co-related attribute inside them, as
``get_mapping_for_co_related_attributes`` does.

Parameters
----------
dataset : pandas.DataFrame
    The data.
protected_attribute : str
    The protected attribute's column.
co_related_attributes : list of str
    The co-related attributes' columns.
majority, minority : list
    The groups: values of the protected attribute.

Returns
-------
tuple of list
    (majority mapping, minority mapping): per group, {"feature_value": group,
    "correlations": attribute entries}.
)doc")
        .def_classmethod("get_indirect_majority_minority_for_numerical_attr",
                         &get_indirect_majority_minority_for_numerical_attr, py::arg("dataset"),
                         py::arg("protected_attribute"), py::arg("co_related_attributes"), py::arg("majority"),
                         py::arg("minority"), R"doc(Map each group of a numeric protected attribute onto the co-related attributes.

Selects each majority and minority group's rows (low <= protected value <= high) and
describes each co-related attribute inside them, as
``get_mapping_for_co_related_attributes`` does.

Parameters
----------
dataset : pandas.DataFrame
    The data.
protected_attribute : str
    The protected attribute's column.
co_related_attributes : list of str
    The co-related attributes' columns.
majority, minority : list
    The groups: [low, high] ranges of the protected attribute.

Returns
-------
tuple of list
    (majority mapping, minority mapping): per group, {"feature_value": group,
    "correlations": attribute entries}.
)doc")
        .def_classmethod("get_mapping_for_co_related_attributes", &get_mapping_for_co_related_attributes,
                         py::arg("dataset"), py::arg("co_related_attributes"),
                         py::arg("numerical_bins_map") = py::none(), R"doc(Describe each co-related attribute by the shares of its values.

An int64 or float64 column is described by the share of rows in each of its bins, any other
by its ten largest value shares; shares are rounded to 4 places and zero shares dropped.

Parameters
----------
dataset : pandas.DataFrame
    The rows to describe (one group's rows).
co_related_attributes : iterable of str
    The attributes' columns.
numerical_bins_map : dict, optional
    Attribute -> list of [low, high] bins to use; other numeric attributes get bins from the
    service's numeric binning.

Returns
-------
list of dict
    One {"feature": attribute, "values": [{"feature_value", "relative_weight"}, ...]} per
    attribute, in order.
)doc")
        .def_classmethod("get_bins_mapping", &get_bins_mapping, py::arg("dataset"),
                         py::arg("attribute"), py::arg("bins") = py::none(), py::arg("bins_count") = 4,
                         R"doc(Return the share of rows in each bin of a numeric attribute.

Parameters
----------
dataset : pandas.DataFrame
    The rows.
attribute : str
    The attribute's column.
bins : list, optional
    [low, high] bins, inclusive; the service's numeric binning when not given.
bins_count : int, default 4
    Fewest rows for which bins are described.

Returns
-------
list of dict
    {"feature_value": [low, high], "relative_weight": share} per bin with a share, in bin
    order; empty for fewer than ``bins_count`` rows.
)doc")
        .def_classmethod("get_numerical_bins", &get_numerical_bins, py::arg("dataset"),
                         py::arg("co_related_attributes"), py::arg("bins_count") = 10,
                         R"doc(Return natural-breaks bins of the numeric co-related attributes.

Parameters
----------
dataset : pandas.DataFrame
    The data.
co_related_attributes : iterable of str
    The attributes' columns; only int64 and float64 columns get bins.
bins_count : int, default 10
    The number of natural-breaks classes.

Returns
-------
dict
    Attribute -> list of [low, high] bins, to pass as ``numerical_bins_map``.
)doc")
        .def_classmethod("get_formatted_correlation_values", &get_formatted_correlation_values,
                         py::arg("correlation_values"), R"doc(Turn a value -> weight mapping into value entries.

Parameters
----------
correlation_values : dict
    Value -> relative weight.

Returns
-------
list of dict
    {"feature_value": value, "relative_weight": weight} per item, in the mapping's order.
)doc")
        .def_classmethod("get_correlated_maj_min", &get_correlated_maj_min, py::arg("maj_min_value"),
                         py::arg("correlations"), R"doc(Return the group entry of one group.

Parameters
----------
maj_min_value : object
    The group.
correlations : list
    Its attribute entries.

Returns
-------
dict
    {"feature_value": maj_min_value, "correlations": correlations}.
)doc");
    // Called after every classmethod has been attached to the class.
    cls.finish();
}
