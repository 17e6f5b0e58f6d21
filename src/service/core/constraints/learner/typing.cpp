// Column typing: `ColStatsComputer` gives each feature column its type, counting distinct values
// natively for the numeric dtypes and categoricals.
#include "pyhelp/pyhelp.hpp"

#include "native/distinct.hpp"
#include "service/core/constraints/learner/typing_and_phases.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <optional>

namespace learner {

using namespace pyhelp;

namespace {

const char *const kSkipNotice =
    "Skiping column '{}' from constraint learning process as it has large number of unique values. "
    "Please tweak 'categorical_unique_threshold' for more control on this.";

// ---------------------------------------------------------------------------------------------
// Distinct values of a column (the native path covers the numeric dtypes and categoricals)

using Counter = std::size_t (*)(const void *, std::size_t, std::ptrdiff_t, std::size_t);

Counter counter_for(char kind, py::ssize_t itemsize) {
    switch (kind) {
        case 'f':
            if (itemsize == 8) return native::count_distinct_float64;
            if (itemsize == 4) return native::count_distinct_float32;
            return nullptr;
        case 'i':
        case 'u':
        case 'b':
        case 'M':  // datetimes and durations: one int64 per value, NaT a single value
        case 'm':
            // Distinct integers of one width are distinct bit patterns, signed or not.
            if (itemsize == 8) return native::count_distinct_int64;
            if (itemsize == 4) return native::count_distinct_int32;
            if (itemsize == 2) return native::count_distinct_int16;
            if (itemsize == 1) return native::count_distinct_int8;
            return nullptr;
        default:
            return nullptr;
    }
}

// The values whose distinct count equals `len(column.unique())`, as a one-dimensional numpy
// array of native byte order, or nothing when the column has no such form (object columns and
// other extension types go through pandas).
std::optional<py::array> native_values(const py::object &column) {
    py::object pd = dep("pd");
    if (!py::isinstance(column, pd.attr("Series"))) return std::nullopt;
    py::object dtype = column.attr("dtype");
    py::object values;
    if (py::isinstance(dtype, pd.attr("CategoricalDtype"))) {
        // Codes, -1 for a missing value: one code per used category and one for missing.
        values = column.attr("cat").attr("codes").attr("to_numpy")();
    } else if (py::isinstance(dtype, dep("np").attr("dtype"))) {
        values = column.attr("to_numpy")();
    } else {
        return std::nullopt;
    }
    if (!py::isinstance<py::array>(values)) return std::nullopt;
    py::array array = py::reinterpret_borrow<py::array>(values);
    if (array.ndim() != 1 || !array.dtype().attr("isnative").cast<bool>()) return std::nullopt;
    if (array.strides(0) % array.itemsize() != 0) return std::nullopt;
    if (!counter_for(array.dtype().kind(), array.itemsize())) return std::nullopt;
    return array;
}

// `len(column.unique())`. Values that cannot be counted (lists, dicts: pandas hashes every value)
// are refused naming the column, as values that are no numbers are.
std::size_t count_unique(py::handle name, const py::object &column) {
    try {
        return static_cast<std::size_t>(py::len(column.attr("unique")()));
    } catch (py::error_already_set &unhashable) {
        if (!unhashable.matches(PyExc_TypeError)) throw;
        raise_while_handling(PyExc_TypeError,
                             format("Column {!r} holds values that cannot be counted as categories or numbers ({}): "
                                    "convert them to texts or numbers first, or leave the column out of "
                                    "feature_columns.",
                                    name, py::str(unhashable.value())),
                             unhashable);
    }
}

std::size_t count_distinct(const py::array &array, std::size_t stop_at) {
    Counter counter = counter_for(array.dtype().kind(), array.itemsize());
    const void *data = array.data();
    std::size_t n = static_cast<std::size_t>(array.shape(0));
    std::ptrdiff_t stride = array.strides(0);
    // Every Python object was read above; `array` keeps the buffer alive while the loop reads it.
    py::gil_scoped_release release;
    return counter(data, n, stride, stop_at);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ColStatsComputer

void stats_init(py::object self, py::object ctrset, py::object training_data, py::object feature_columns,
                py::object categorical_columns, py::object progress_bar) {
    bool bar = to_bool(progress_bar, "progress_bar");
    require_list(feature_columns, "feature_columns");
    require_list(categorical_columns, "categorical_columns");
    store_inputs(self, ctrset, training_data, feature_columns, categorical_columns, bar);
}

void compute_stats(py::object self, py::object threshold) {
    double t = to_double(threshold, "categorical_unique_threshold");
    if (t <= 0 || t > 1) raise_plain("Value of 'categorical_unique_threshold' should be be between 0 and 1.");

    py::object training_data = self.attr("training_data");
    py::object categorical_columns = self.attr("categorical_columns");
    py::object column_type = dep("ColumnType");

    py::kwargs options;
    options["desc"] = "Computing feature stats...";
    options["file"] = stdout_now();
    options["unit"] = "features";
    options["dynamic_ncols"] = true;
    options["disable"] = !truthy(self.attr("progress_bar"));
    py::object bar = dep("tqdm")(self.attr("feature_columns"), **options);

    for (py::handle col_handle : bar) {
        py::object col = py::reinterpret_borrow<py::object>(col_handle);
        py::object column_data = training_data[col];
        bool skip_learning = false;
        py::object dtype;
        int is_categorical = PySequence_Contains(categorical_columns.ptr(), col.ptr());
        if (is_categorical < 0) throw py::error_already_set();
        if (is_categorical) {
            // Only "more distinct values than threshold x rows" matters: count one past that.
            std::optional<py::array> array = native_values(column_data);
            std::size_t num_unique = 0;
            if (!array) num_unique = count_unique(col, column_data);
            std::size_t rows = static_cast<std::size_t>(py::len(column_data));
            double bound = t * static_cast<double>(rows);
            // A NaN bound or one at or above the row count can never be exceeded: nothing to count.
            if (array && bound < static_cast<double>(rows))
                num_unique = count_distinct(*array, static_cast<std::size_t>(std::floor(bound)) + 1);
            if (bound < static_cast<double>(num_unique)) {
                print_line(py::str(kSkipNotice).attr("format")(col));
                skip_learning = true;
            }
            dtype = column_type.attr("CATEGORICAL");
        } else {
            std::optional<py::array> array = native_values(column_data);
            std::size_t fallback_unique = 0;
            if (!array) fallback_unique = count_unique(col, column_data);
            const std::size_t rows = py::len(column_data);
            // 5 x round(log2(rows)); a frame without rows fails here with round()'s OverflowError.
            py::object log2 = dep("np").attr("log2")(rows);
            long long limit = 5 * builtin("round")(log2).cast<long long>();
            std::size_t num_unique =
                array ? count_distinct(*array, limit < 0 ? 0 : static_cast<std::size_t>(limit) + 1) : fallback_unique;
            bool discrete = limit >= 0 && num_unique <= static_cast<std::size_t>(limit);
            dtype = column_type.attr(discrete ? "NUMERIC_DISCRETE" : "NUMERIC_CONTINUOUS");
        }
        py::object column = dep("DataColumn")(col, dtype);
        column.attr("skip_learning") = py::bool_(skip_learning);
        column.attr("compute_stats")(training_data);
        self.attr("constraint_set").attr("add_cl")(column);
    }
}

}  // namespace learner
