// The categorical-numeric pairs of the two-column learner from shared source codes: one pass per
// pair groups the rows with a target value by source code, and the quartiles of each category
// come from a selection on its values, not from a row selection and a percentile per category.
#include "pyhelp/pyhelp.hpp"

#include "service/core/constraints/learner/pair_codes.hpp"

#include "glue/catnum_learning.hpp"
#include "native/category_buckets.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace learner {

using namespace pyhelp;

namespace {

PairLearning *g_active = nullptr;  // this module's running two-column learning, innermost call

// A copy of the column's values that tells later whether it changed (object columns: the copy
// holds every value, so the pointers it compares cannot be reused), or None for a column whose
// values have no plain numpy form.
py::object snapshot_of(py::handle series) {
    if (!py::isinstance(series, dep("pd").attr("Series"))) return py::none();
    if (!py::isinstance<py::dtype>(series.attr("dtype"))) return py::none();
    return dep("np").attr("array")(series.attr("to_numpy")(), py::arg("copy") = true);
}

bool same_values(py::handle snapshot, py::handle series) {
    if (!py::isinstance(series, dep("pd").attr("Series")) || !py::isinstance<py::dtype>(series.attr("dtype")))
        return false;
    auto before = py::reinterpret_borrow<py::array>(snapshot);
    py::object now_obj = series.attr("to_numpy")();
    if (!py::isinstance<py::array>(now_obj)) return false;
    auto now = py::array::ensure(now_obj, py::array::c_style);
    if (!now) throw py::error_already_set();
    if (!now.dtype().is(before.dtype()) && !now.dtype().equal(before.dtype())) return false;
    if (now.ndim() != 1 || now.size() != before.size()) return false;
    return std::memcmp(now.data(), before.data(), static_cast<std::size_t>(before.nbytes())) == 0;
}

// Whether the class's `learn_constraints` is still the compiled one of the kind (not replaced): a
// bound native function of the kind's module under the kind's own name.
bool stock_learning(py::handle cls, const char *qualname) {
    PyObject *method = PyDict_GetItemString(reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict, "learn_constraints");
    if (!method) return false;
    if (std::strcmp(Py_TYPE(method)->tp_name, "pyhelp.native_function") != 0) return false;
    py::handle function(method);
    return py::str(function.attr("__qualname__")).equal(py::str(qualname)) &&
           function.attr("__module__").equal(cls.attr("__module__"));
}

enum class TargetForm { Float64, Int64, Other };

TargetForm target_form(py::handle target, std::size_t n) {
    if (!py::isinstance(target, dep("pd").attr("Series"))) return TargetForm::Other;
    py::object dtype_obj = target.attr("dtype");
    if (!py::isinstance<py::dtype>(dtype_obj)) return TargetForm::Other;
    py::dtype dtype = py::reinterpret_borrow<py::dtype>(dtype_obj);
    if (static_cast<std::size_t>(py::len(target)) != n || dtype.itemsize() != 8) return TargetForm::Other;
    if (dtype.kind() == 'f') return TargetForm::Float64;
    if (dtype.kind() == 'i') return TargetForm::Int64;
    return TargetForm::Other;
}

// The quartiles of the values at `rows` of `data`, as numpy.percentile gives them.
template <typename T, typename Percentiles>
py::object quartiles_at(const T *data, const glue::Positions &rows, std::vector<T> &scratch, Percentiles percentiles) {
    scratch.resize(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) scratch[i] = data[rows[i]];
    static const double qs[3] = {0.25, 0.5, 0.75};
    py::array_t<double> out(3);
    percentiles(scratch.data(), scratch.size(), qs, 3, out.mutable_data());
    return std::move(out);
}

}  // namespace

std::unique_ptr<glue::ColumnCodes> code_column(py::handle series) { return std::make_unique<glue::ColumnCodes>(series); }

const glue::ColumnCodes &SourceCodesCache::codes_of(py::handle name, py::handle series) {
    if (codes_ && !snapshot_.is_none() && name_.equal(name) && same_values(snapshot_, series)) return *codes_;
    codes_.reset();
    snapshot_ = snapshot_of(series);
    codes_ = code_column(series);
    name_ = py::reinterpret_borrow<py::object>(name);
    return *codes_;
}

PairLearning *active_learning(py::handle learner) {
    return g_active && g_active->learner.is(learner) ? g_active : nullptr;
}

ActiveLearning::ActiveLearning(PairLearning &learning) : previous_(g_active) { g_active = &learning; }
ActiveLearning::~ActiveLearning() { g_active = previous_; }

bool learn_catnum(PairLearning &learning, py::object constraint, py::object source_column, py::object target_column) {
    py::handle cls = reinterpret_cast<PyObject *>(Py_TYPE(constraint.ptr()));
    py::module_ module = py::module_::import("service.core.constraints.wistrel");
    bool ranges_kind = cls.is(module.attr("CategoricalPelquist"));
    if (!ranges_kind) {
        module = py::module_::import("service.core.constraints.yardovan");
        if (!cls.is(module.attr("CategoricalKestovin"))) return false;
    }
    if (!stock_learning(cls, ranges_kind ? "CategoricalPelquist.learn_constraints"
                                         : "CategoricalKestovin.learn_constraints"))
        return false;
    py::object self = constraint;
    py::object training_data = py::reinterpret_borrow<py::object>(learning.training_data);

    // The kinds' learning header: names first, then the frequent categories.
    py::object source = source_column.attr("name");
    self.attr("source_column") = source;
    py::object target = target_column.attr("name");
    self.attr("target_column") = target;
    py::list columns;
    columns.append(source);
    columns.append(target);
    self.attr("columns") = columns;
    py::object content = self.attr("content");
    content[py::str("source_column")] = source;
    content[py::str("target_column")] = target;

    py::float_ threshold(static_cast<double>(py::len(training_data)) * 0.02);
    py::object counts = source_column.attr("value_counts");
    py::object at_least = steal(PyObject_RichCompare(counts.ptr(), threshold.ptr(), Py_GE));
    py::list categories = to_list(counts[at_least].attr("index"));

    py::dict stored;
    auto learn_values = [&](py::handle category, py::object values, py::object quartiles) {
        if (ranges_kind)
            glue::learn_category_ranges(module, self, stored, category, values);
        else
            glue::learn_category_distribution(module, self, stored, category, values,
                                              quartiles.is_none() ? glue::quartiles_of(module, values) : quartiles);
    };
    if (!categories.empty()) {
        py::object source_values = training_data[source];
        const glue::ColumnCodes &codes = learning.sources.codes_of(source, source_values);
        py::object target_values = training_data[target];
        const std::size_t n = codes.codes().size();
        const TargetForm form = codes.usable() ? target_form(target_values, n) : TargetForm::Other;

        // Rows by source code, those without a target value left out (numeric targets).
        const std::int64_t n_codes = codes.usable() ? codes.n_uniques() : 0;
        std::vector<std::int64_t> offsets(static_cast<std::size_t>(n_codes) + 1, 0), positions(n);
        py::array target_array;
        if (form != TargetForm::Other) target_array = py::array::ensure(target_values.attr("to_numpy")(), py::array::c_style);
        if (form != TargetForm::Other && !target_array) throw py::error_already_set();
        if (codes.usable()) {
            const std::int64_t *c = codes.codes().data();
            const double *v = form == TargetForm::Float64 ? static_cast<const double *>(target_array.data()) : nullptr;
            // Safe without the GIL: the codes are the cache's own checked copy, the values a buffer held
            // by `target_array`, and the outputs our vectors.
            py::gil_scoped_release release;
            if (v)
                native::group_present_rows_f64(c, v, n, n_codes, offsets.data(), positions.data());
            else
                native::group_rows(c, n, n_codes, offsets.data(), positions.data());
        }
        std::vector<double> scratch_f;
        std::vector<std::int64_t> scratch_i;
        for (py::handle category : categories) {
            glue::Positions rows;
            if (!codes.answers(category)) {
                rows = codes.rows_compared_whole(category);
            } else {
                const auto of = codes.codes_equal_to(category);
                for (const auto code : of) {
                    const auto k = static_cast<std::size_t>(code);
                    rows.insert(rows.end(), positions.begin() + offsets[k], positions.begin() + offsets[k + 1]);
                }
                if (of.size() > 1) std::sort(rows.begin(), rows.end());
                if (form != TargetForm::Other) {
                    // The rows hold a target value: the selection is the category's values as they are.
                    if (rows.empty()) continue;
                    py::object values = target_values.attr("iloc")[glue::to_array(rows)];
                    py::object quartiles = py::none();
                    if (!ranges_kind && form == TargetForm::Float64)
                        quartiles = quartiles_at(static_cast<const double *>(target_array.data()), rows, scratch_f,
                                                 native::linear_percentiles_f64);
                    else if (!ranges_kind)
                        quartiles = quartiles_at(static_cast<const std::int64_t *>(target_array.data()), rows,
                                                 scratch_i, native::linear_percentiles_i64);
                    learn_values(category, values, quartiles);
                    continue;
                }
            }
            py::object values = target_values.attr("iloc")[glue::to_array(rows)].attr("dropna")();
            if (py::len(values) == 0) continue;
            learn_values(category, values, py::none());
        }
    }
    self.attr("content")[py::str(ranges_kind ? "ranges" : "distribution")] = stored;
    return true;
}

}  // namespace learner
