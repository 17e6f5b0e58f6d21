// What every in-memory check does beside its marks: the rows it looks at (those with no missing
// value in its columns), its payload columns read once, its numbers read as the floats the host's
// outlier tests compare, and its result column written once. Shared by the base's check entry, the
// kinds and (through the base's `_mark_rows`) the host's own kinds.
#pragma once

#include "pyhelp/pyhelp.hpp"
#include "pyhelp/arrays.hpp"

#include "glue/coding/columns.hpp"
#include "glue/records.hpp"
#include "native/outliers.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace glue {

namespace py = pybind11;

// ---------------------------------------------------------------------------------------------
// Payload columns

// A frame holding a column name twice gives a frame for it, not a column: refused by name, since
// every read of it (and every match of rows through scoring_id) would then mean something else.
[[noreturn]] inline void refuse_repeated_column(py::handle self, const char *frame, py::handle name,
                                                Py_ssize_t times) {
    py::object kind = kind_named(self);
    pyhelp::raise(PyExc_ValueError,
                  pyhelp::format("{} constraint {!r}: the {} holds the column {!r} {} times; a check reads one column "
                                 "of each name",
                                 kind, self.attr("id"), py::str(frame), name, times));
}

// How often `frame` (a DataFrame) holds the column `name`, when its columns are not unique.
inline Py_ssize_t column_count(py::handle frame, py::handle name) {
    py::object columns = frame.attr("columns");
    if (pyhelp::truthy(columns.attr("is_unique"))) return 1;
    py::object matches = pyhelp::steal(PyObject_RichCompare(columns.ptr(), name.ptr(), Py_EQ));
    return py::cast<Py_ssize_t>(matches.attr("sum")());
}

inline void require_single_column(py::handle self, const char *frame_role, py::handle frame, py::handle name) {
    const Py_ssize_t times = column_count(frame, name);
    if (times > 1) refuse_repeated_column(self, frame_role, name, times);
}

// `payload[name]`, refused by name when the payload holds it twice.
inline py::object payload_column(py::handle self, py::handle payload, py::handle name) {
    py::object column = pyhelp::getitem(payload, name);
    if (py::isinstance(column, py::module_::import("pandas").attr("DataFrame")))
        refuse_repeated_column(self, "payload", name, pyhelp::length(column.attr("columns")));
    return column;
}

// A buffer read from a column must hold as many values as the rows it stands for: a frame or
// column that tells another length than it holds is refused, never read past its end.
inline void require_length(py::ssize_t held, std::size_t rows, const char *what) {
    if (held < 0 || static_cast<std::size_t>(held) != rows)
        pyhelp::raise(PyExc_ValueError, pyhelp::format("{} holds {} values for {} rows", py::str(what),
                                                       py::int_(held), py::int_(rows)));
}

// ---------------------------------------------------------------------------------------------
// The rows a check looks at

// The payload rows a check looks at: every row, or those marked in `keep` (rows with a missing
// value in the constraint's columns are left out).
struct CheckedRows {
    std::size_t n = 0;
    std::vector<std::uint8_t> keep;  // empty: every row

    bool all() const { return keep.empty(); }
    bool kept(std::int64_t row) const { return keep.empty() || keep[static_cast<std::size_t>(row)]; }

    // The positions of the rows looked at, ascending.
    Positions positions() const {
        Positions out;
        out.reserve(n);
        for (std::size_t i = 0; i < n; ++i)
            if (kept(static_cast<std::int64_t>(i))) out.push_back(static_cast<std::int64_t>(i));
        return out;
    }

    // `rows` without the rows left out, in their order.
    Positions only_kept(const Positions &rows) const {
        if (all()) return rows;
        Positions out;
        out.reserve(rows.size());
        for (auto r : rows)
            if (kept(r)) out.push_back(r);
        return out;
    }
};

// The `rows` argument of a kind's `_check_rows`: None for every row of a payload of n rows, else
// the positions of the rows to look at (each in range; any order, repeats ignored).
inline CheckedRows checked_rows(py::handle rows, std::size_t n) {
    CheckedRows out;
    out.n = n;
    if (rows.is_none()) return out;
    // Positions, not a mask and not decimals: either would be read as other rows.
    py::array given = pyhelp::as_array(rows, 0);
    const char kind = given.dtype().kind();
    if (given.ndim() != 1 || (given.size() > 0 && kind != 'i' && kind != 'u'))
        pyhelp::raise(PyExc_TypeError, pyhelp::format("rows must be a flat array of whole row positions, not {} of {}",
                                                      py::str(given.ndim() == 1 ? "an array" : "an array of another shape"),
                                                      given.dtype()));
    if (kind == 'u' && given.itemsize() == 8) {
        auto wide = pyhelp::as_array<std::uint64_t>(given);
        for (py::ssize_t i = 0; i < wide.size(); ++i)
            if (wide.data()[i] >= n)
                pyhelp::raise(PyExc_IndexError, pyhelp::format("row position {} is outside a payload of {} rows",
                                                               py::int_(wide.data()[i]), py::int_(n)));
    }
    auto positions = pyhelp::as_array<std::int64_t>(given);
    out.keep.assign(n, 0);
    const std::int64_t *p = positions.data();
    for (py::ssize_t i = 0; i < positions.size(); ++i) {
        if (p[i] < 0 || static_cast<std::size_t>(p[i]) >= n)
            pyhelp::raise(PyExc_IndexError, pyhelp::format("row position {} is outside a payload of {} rows",
                                                           py::int_(p[i]), py::int_(n)));
        out.keep[static_cast<std::size_t>(p[i])] = 1;
    }
    return out;
}

// Marks the missing values of an object array whose values are all texts, whole numbers, flags,
// floats or None (None and a NaN float are missing, as pandas tells); false, marking nothing, when
// it holds a value of any other type.
inline bool plain_objects_missing(const py::array &objects, std::vector<std::uint8_t> &missing) {
    auto items = pyhelp::as_array<PyObject *, py::array::c_style>(objects);
    PyObject *const *v = items.data();
    const auto n = static_cast<std::size_t>(items.size());
    if (n != missing.size()) return false;
    for (std::size_t i = 0; i < n; ++i) {
        PyObject *o = v[i];
        if (PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || PyBool_Check(o)) continue;
        if (!PyFloat_CheckExact(o) && o != Py_None) return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        PyObject *o = v[i];
        missing[i] |= o == Py_None || (PyFloat_CheckExact(o) && std::isnan(PyFloat_AS_DOUBLE(o)));
    }
    return true;
}

// Which values of a column are missing, as pandas' `isna` tells (the rule `dropna` applies):
// floats read natively, whole numbers and flags never missing, any other column asked of pandas.
inline void mark_missing(py::handle column, std::vector<std::uint8_t> &missing) {
    py::object dtype_obj = column.attr("dtype");
    if (py::isinstance<py::dtype>(dtype_obj)) {
        py::dtype dtype = py::reinterpret_borrow<py::dtype>(dtype_obj);
        const char kind = dtype.kind();
        if (kind == 'i' || kind == 'u' || kind == 'b') return;
        if (kind == 'f' && (dtype.itemsize() == 8 || dtype.itemsize() == 4)) {
            py::array values = column.attr("to_numpy")();
            require_length(values.size(), missing.size(), "a payload column");
            if (dtype.itemsize() == 8) {
                auto a = pyhelp::as_array<double>(values);
                const double *v = a.data();
                for (std::size_t i = 0; i < missing.size(); ++i) missing[i] |= std::isnan(v[i]);
            } else {
                auto a = pyhelp::as_array<float>(values);
                const float *v = a.data();
                for (std::size_t i = 0; i < missing.size(); ++i) missing[i] |= std::isnan(v[i]);
            }
            return;
        }
        if (kind == 'O') {
            py::array objects = column.attr("to_numpy")();
            require_length(objects.size(), missing.size(), "a payload column");
            if (plain_objects_missing(objects, missing)) return;
            // pandas' own test of an object array (None, NaN, NaT, NA, a decimal NaN).
            auto na = pyhelp::as_array<bool>(py::module_::import("pandas").attr("isna")(objects));
            require_length(na.size(), missing.size(), "a payload column");
            const bool *v = na.data();
            for (std::size_t i = 0; i < missing.size(); ++i) missing[i] |= v[i];
            return;
        }
    }
    auto na = pyhelp::as_array<bool>(column.attr("isna")().attr("to_numpy")());
    require_length(na.size(), missing.size(), "a payload column");
    const bool *v = na.data();
    for (std::size_t i = 0; i < missing.size(); ++i) missing[i] |= v[i];
}

// The positions of the payload rows with no missing value in `columns` (the rows `dropna(subset=
// columns)` keeps), or None when that is every row.
inline py::object rows_without_missing(py::handle self, py::handle payload, py::handle columns, std::size_t n,
                                       std::size_t &kept) {
    std::vector<std::uint8_t> missing(n, 0);
    for (py::handle name : columns) mark_missing(payload_column(self, payload, name), missing);
    Positions rows;
    rows.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        if (!missing[i]) rows.push_back(static_cast<std::int64_t>(i));
    kept = rows.size();
    if (kept == n) return py::none();
    return to_array(rows);
}

// ---------------------------------------------------------------------------------------------
// Numbers as the outlier tests compare them

// The values of a column of numbers as the floats the host's outlier tests compare them as, when
// every value of the rows looked at reads as one exactly: numpy and pandas whole numbers, flags and
// floats of up to 64 bits, and an object column of floats. Nothing for any other column (long
// doubles, decimals, texts), nor for one missing a value in a row looked at (the tests are handed
// it as it is): its values go to the tests one by one. Rows not looked at hold placeholders.
inline std::optional<py::array_t<double>> floats_of(py::handle column, const CheckedRows &looked_at) {
    py::object dtype_obj = column.attr("dtype");
    auto plain = [](py::dtype dtype) {
        const char kind = dtype.kind();
        return kind == 'i' || kind == 'u' || kind == 'b' || (kind == 'f' && dtype.itemsize() <= 8);
    };
    if (py::isinstance<py::dtype>(dtype_obj)) {
        py::dtype dtype = py::reinterpret_borrow<py::dtype>(dtype_obj);
        if (plain(dtype)) {
            auto out = pyhelp::as_array<double>(column.attr("to_numpy")());
            require_length(out.size(), looked_at.n, "a payload column");
            return out;
        }
        if (dtype.kind() != 'O') return std::nullopt;
        py::array objects = column.attr("to_numpy")();
        auto items = pyhelp::as_array<PyObject *, py::array::c_style>(objects);
        require_length(items.size(), looked_at.n, "a payload column");
        const std::size_t n = looked_at.n;
        py::array_t<double> out(static_cast<py::ssize_t>(n));
        double *o = out.mutable_data();
        PyObject *const *v = items.data();
        for (std::size_t i = 0; i < n; ++i) {
            if (PyFloat_CheckExact(v[i]))
                o[i] = PyFloat_AS_DOUBLE(v[i]);
            else if (v[i] == Py_None && !looked_at.kept(static_cast<std::int64_t>(i)))
                o[i] = std::nan("");
            else
                return std::nullopt;
        }
        return out;
    }
    // pandas' nullable and Arrow numbers: read in their own numpy type (a missing value as a
    // placeholder), then widened as numpy widens.
    py::object numpy_dtype = py::getattr(dtype_obj, "numpy_dtype", py::none());
    if (!py::isinstance<py::dtype>(numpy_dtype)) return std::nullopt;
    py::dtype dtype = py::reinterpret_borrow<py::dtype>(numpy_dtype);
    if (!plain(dtype)) return std::nullopt;
    auto na = pyhelp::as_array<bool>(column.attr("isna")().attr("to_numpy")());
    require_length(na.size(), looked_at.n, "a payload column");
    for (std::size_t i = 0; i < looked_at.n; ++i)
        if (na.data()[i] && looked_at.kept(static_cast<std::int64_t>(i))) return std::nullopt;
    py::object placeholder = dtype.kind() == 'f' ? py::object(py::float_(std::nan(""))) : py::object(py::int_(0));
    if (dtype.kind() == 'b') placeholder = py::bool_(false);
    auto out = pyhelp::as_array<double>(
        column.attr("to_numpy")(py::arg("dtype") = dtype, py::arg("na_value") = placeholder));
    require_length(out.size(), looked_at.n, "a payload column");
    return out;
}

// Whether `fn` is the host's own function `name` of its module `module` (not one a deployment or a
// test put in its place): only then may a check compute what it answers without calling it.
inline bool own_host_function(py::handle fn, const char *module, const char *name) {
    PyObject *found = PyImport_GetModule(py::str(module).ptr());
    if (!found) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    py::object owner = pyhelp::steal(found);
    return py::getattr(owner, name, py::none()).is(fn);
}

// A payload column's numbers as a check reads them: `payload_numbers` of the host (looked up at
// each use), over the rows looked at. `floats()` gives them as the outlier tests compare them,
// when they all read exactly as floats; `object(row)` gives one as the per-value tests are handed
// it. Both are indexed by payload row; rows left out hold placeholders.
class PayloadNumbers {
public:
    PayloadNumbers(py::handle self, py::handle column, const CheckedRows &rows) : rows_(rows) {
        py::object util = py::module_::import("service.core.constraints.util");
        py::object read = util.attr("payload_numbers");
        if (own_host_function(read, "service.core.constraints.payload", "payload_numbers")) {
            // The host's reading hands back any column of numbers as it is.
            floats_ = floats_of(column, rows);
            if (floats_) {
                numbers_ = py::reinterpret_borrow<py::object>(column);
                whole_column_ = true;
                return;
            }
        }
        if (rows.all()) {
            numbers_ = read(column, self);
        } else {
            positions_ = rows.positions();
            numbers_ = read(column.attr("iloc")[to_array(positions_)], self);
        }
        if (!py::isinstance(numbers_, py::module_::import("pandas").attr("Series")))
            pyhelp::raise(PyExc_TypeError, pyhelp::format("payload_numbers must return a pandas Series, not {}",
                                                          py::type::of(numbers_).attr("__name__")));
        const std::size_t read_rows = rows.all() ? rows.n : positions_.size();
        require_length(pyhelp::length(numbers_), read_rows, "the column payload_numbers returned");
        floats_ = floats_of(numbers_, CheckedRows{read_rows, {}});
        if (floats_ && !rows.all()) floats_ = scatter(*floats_);
    }

    const double *floats() const { return floats_ ? floats_->data() : nullptr; }

    // Borrowed; valid while this object lives.
    PyObject *object(std::int64_t row) {
        if (!objects_) {
            py::list values = object_values(numbers_);
            if (!whole_column_ && !rows_.all()) {
                py::list spread(static_cast<py::ssize_t>(rows_.n));
                for (std::size_t i = 0; i < rows_.n; ++i) spread[i] = py::none();
                require_length(static_cast<py::ssize_t>(values.size()), positions_.size(),
                               "the column payload_numbers returned");
                for (std::size_t i = 0; i < positions_.size(); ++i) spread[static_cast<std::size_t>(positions_[i])] = values[i];
                values = spread;
            }
            require_length(static_cast<py::ssize_t>(values.size()), rows_.n, "a payload column");
            objects_ = values;
        }
        return PyList_GET_ITEM(objects_->ptr(), row);
    }

private:
    py::array_t<double> scatter(const py::array_t<double> &read) const {
        require_length(read.size(), positions_.size(), "the column payload_numbers returned");
        py::array_t<double> out(static_cast<py::ssize_t>(rows_.n));
        double *o = out.mutable_data();
        std::fill(o, o + rows_.n, std::nan(""));
        const double *r = read.data();
        for (std::size_t i = 0; i < positions_.size(); ++i) o[positions_[i]] = r[i];
        return out;
    }

    const CheckedRows &rows_;
    bool whole_column_ = false;  // numbers_ is the payload's column itself, every row of it
    Positions positions_;
    py::object numbers_;
    std::optional<py::array_t<double>> floats_;
    std::optional<py::list> objects_;
};

// A record's frequent values as doubles that equal a float exactly when the value does: floats,
// flags and whole numbers that a double holds (any other whole number equals no float). Nothing
// when the record holds anything else there.
inline std::optional<std::vector<double>> exempt_values(py::handle distribution) {
    PyObject *held = PyDict_GetItemWithError(distribution.ptr(), py::str("frequent_values").ptr());
    if (!held) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return std::vector<double>();
    }
    if (!PyList_CheckExact(held) && !PyTuple_CheckExact(held)) return std::nullopt;
    py::object items = py::reinterpret_borrow<py::object>(held);
    std::vector<double> out;
    for (py::handle v : items) {
        PyObject *p = v.ptr();
        if (PyFloat_CheckExact(p)) {
            out.push_back(PyFloat_AS_DOUBLE(p));
        } else if (PyBool_Check(p)) {
            out.push_back(p == Py_True ? 1.0 : 0.0);
        } else if (PyLong_CheckExact(p)) {
            const double d = PyLong_AsDouble(p);
            if (d == -1.0 && PyErr_Occurred()) {
                if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
                PyErr_Clear();
                continue;  // beyond every float: none equals it
            }
            // Only a float that is that very number equals it (Python compares them exactly).
            if (pyhelp::eq(py::float_(d), v)) out.push_back(d);
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// The rows among `rows` whose number is an outlier of the fitted `distribution`, as the outlier test
// of the kind's module (`is_distribution_outlier`, looked up at each use) answers. Where that is
// the host's own test and the numbers read as floats, the fit's interval is asked of the host once
// (`outlier_interval`) and the numbers are compared natively; otherwise the test is called per row.
inline Positions distribution_outliers(py::handle is_outlier, py::handle distribution, const Positions &rows,
                                       PayloadNumbers &numbers) {
    Positions out;
    if (rows.empty()) return out;
    const bool plain_record = distribution.is_none() || PyDict_CheckExact(distribution.ptr());
    if (plain_record && numbers.floats() &&
        own_host_function(is_outlier, "service.core.constraints.families", "is_distribution_outlier")) {
        std::optional<std::vector<double>> exempt =
            distribution.is_none() ? std::vector<double>() : exempt_values(distribution);
        if (exempt) {
            py::object interval =
                py::module_::import("service.core.constraints.util").attr("outlier_interval")(distribution);
            if (interval.is_none()) return out;
            auto [low, high] = pyhelp::unpack2(interval);
            native::outside_interval_f64(numbers.floats(), rows.data(), rows.size(), low.cast<double>(),
                                         high.cast<double>(), std::move(*exempt), out);
            return out;
        }
    }
    for (auto row : rows) {
        PyObject *args[] = {numbers.object(row), distribution.ptr()};
        if (pyhelp::truthy(pyhelp::steal(PyObject_Vectorcall(is_outlier.ptr(), args, 2, nullptr)))) out.push_back(row);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// The result column

// Writes 1 into the column of `result_df` named by the constraint's id, in every row whose
// "scoring_id" is among those of the payload rows at `positions` (matched by value, as pandas'
// `isin` matches them, so a repeated scoring_id marks every row that carries it). Rows left
// unmarked keep what they held; a new column holds missing values there, as floats.
inline void mark_rows(py::handle self, py::handle payload, const Positions &positions, py::handle result_df) {
    py::object payload_ids = payload_column(self, payload, py::str("scoring_id"));
    py::object result_ids = pyhelp::getitem(result_df, "scoring_id");
    if (py::isinstance(result_ids, py::module_::import("pandas").attr("DataFrame")))
        refuse_repeated_column(self, "result_df", py::str("scoring_id"), pyhelp::length(result_ids.attr("columns")));
    const std::size_t n_result = static_cast<std::size_t>(pyhelp::length(result_ids));
    py::array_t<bool> hit(static_cast<py::ssize_t>(n_result));
    bool *h = hit.mutable_data();

    auto int64_ids = [](py::handle ids) -> std::optional<py::array_t<std::int64_t>> {
        py::object dtype = ids.attr("dtype");
        if (!py::isinstance<py::dtype>(dtype)) return std::nullopt;
        py::dtype d = py::reinterpret_borrow<py::dtype>(dtype);
        if (d.kind() != 'i' || d.itemsize() != 8) return std::nullopt;
        return pyhelp::as_array<std::int64_t>(ids.attr("to_numpy")());
    };
    const auto n_payload = static_cast<std::int64_t>(pyhelp::length(payload_ids));
    for (auto p : positions)
        if (p < 0 || p >= n_payload) pyhelp::raise(PyExc_ValueError, "the payload's columns differ in length");
    auto from = int64_ids(payload_ids);
    auto to = from ? int64_ids(result_ids) : std::nullopt;
    if (from) require_length(from->size(), static_cast<std::size_t>(n_payload), "the payload's scoring_id");
    if (to) require_length(to->size(), n_result, "the result frame's scoring_id");
    if (from && to) {
        native::mark_members_i64(from->data(), positions.data(), positions.size(), to->data(), n_result,
                                 reinterpret_cast<std::uint8_t *>(h));
    } else {
        py::object violating = payload_ids.attr("iloc")[to_array(positions)];
        auto found = pyhelp::as_array<bool>(result_ids.attr("isin")(violating).attr("to_numpy")());
        require_length(found.size(), n_result, "the result frame's scoring_id");
        std::copy(found.data(), found.data() + n_result, h);
    }

    py::object id = self.attr("id");
    py::object columns = result_df.attr("columns");
    const bool plain_columns = !py::isinstance(columns, py::module_::import("pandas").attr("MultiIndex"));
    // A text id names one new column; any other id is left to pandas' own reading of it.
    if (plain_columns && PyUnicode_Check(id.ptr()) && !pyhelp::contains(columns, id)) {
        // A new column: what `.loc[rows, id] = 1` makes of it, written once.
        py::array_t<double> column(static_cast<py::ssize_t>(n_result));
        double *c = column.mutable_data();
        for (std::size_t i = 0; i < n_result; ++i) c[i] = h[i] ? 1.0 : std::nan("");
        pyhelp::setitem(result_df, id, column);
        return;
    }
    result_df.attr("loc")[py::make_tuple(hit, id)] = py::int_(1);
}

// Marks violating payload rows as a check finds them, category after category, and writes them
// once; on a failure the marks found before it are written, then the error goes on.
class PendingMarks {
public:
    PendingMarks(py::handle self, py::handle payload, py::handle result_df)
        : self_(self), payload_(payload), result_df_(result_df) {}

    void add(const Positions &positions) { rows_.insert(rows_.end(), positions.begin(), positions.end()); }
    bool any() const { return !rows_.empty(); }

    void flush() {
        if (rows_.empty()) return;
        Positions rows;
        rows.swap(rows_);
        std::sort(rows.begin(), rows.end());
        mark_rows(self_, payload_, rows, result_df_);
    }

    void flush_after_error() noexcept {
        try {
            flush();
        } catch (...) {
        }
    }

private:
    py::handle self_, payload_, result_df_;
    Positions rows_;
};

}  // namespace glue
