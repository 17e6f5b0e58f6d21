// In-memory constraint learning: `RallowenLearner` types the columns of a pandas training frame
// (`ColStatsComputer`), learns the single-column kinds (`SingleColCtrLearner`) and, when asked,
// the two-column kinds over column pairs (`TwoColCtrLearner`), all into one constraint set.
//
// The module logs nothing: progress bars (tqdm), the skip notice and the debug timing lines go
// to standard output.
#include "native/distinct.hpp"
#include "pyhelp/pyhelp.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <optional>

namespace py = pybind11;
using namespace pyhelp;

namespace {

ClassRef learner_class, stats_class, single_class, two_class;

const char *const kSkipNotice =
    "Skiping column '{}' from constraint learning process as it has large number of unique values. "
    "Please tweak 'categorical_unique_threshold' for more control on this.";

void require_optional_list(py::handle obj, const char *arg) {
    if (!obj.is_none()) require_list(obj, arg);
}

py::object stdout_now() { return dep("sys").attr("stdout"); }

// The wall clock in milliseconds since the epoch, a decimal number.
double now_ms() { return dep("time").attr("time")().cast<double>() * 1000; }

void print_line(const py::object &text) { py::print(text); }

py::object make_bar(py::kwargs options) { return dep("tqdm")(**options); }

// The bar of the learners: hidden without progress bars, and in debug mode.
py::object learner_bar(py::object self, py::object total, const char *desc) {
    bool disable = truthy(self.attr("progress_bar")) ? truthy(self.attr("debug")) : true;
    py::kwargs options;
    options["total"] = total;
    options["desc"] = desc;
    options["file"] = stdout_now();
    options["unit"] = "constraints";
    options["dynamic_ncols"] = true;
    options["disable"] = disable;
    return make_bar(options);
}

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

std::size_t count_distinct(const py::array &array, std::size_t stop_at) {
    Counter counter = counter_for(array.dtype().kind(), array.itemsize());
    const void *data = array.data();
    std::size_t n = static_cast<std::size_t>(array.shape(0));
    std::ptrdiff_t stride = array.strides(0);
    // Every Python object was read above; `array` keeps the buffer alive while the loop reads it.
    py::gil_scoped_release release;
    return counter(data, n, stride, stop_at);
}

// ---------------------------------------------------------------------------------------------
// RallowenLearner

void learner_init(py::object self, py::object training_data, py::object feature_columns,
                  py::object categorical_columns, py::object progress_bar, py::object callback) {
    bool bar = to_bool(progress_bar, "progress_bar");
    require_list(feature_columns, "feature_columns");
    require_list(categorical_columns, "categorical_columns");
    self.attr("training_data") = training_data;
    self.attr("feature_columns") = feature_columns;
    self.attr("categorical_columns") = categorical_columns;
    self.attr("progress_bar") = py::bool_(bar);
    self.attr("callback") = callback;
    self.attr("constraint_set") = dep("RallowenSet")();
}

py::object learner_learn(py::object self, py::object enable_two_col_learner, py::object threshold,
                         py::object debug, py::object user_overrides) {
    py::object threshold_value = to_float(threshold, "categorical_unique_threshold");
    bool debug_flag = to_bool(debug, "debug");
    require_optional_list(user_overrides, "user_overrides");

    py::object ctrset = self.attr("constraint_set");
    py::object training_data = self.attr("training_data");
    py::object feature_columns = self.attr("feature_columns");
    py::object categorical_columns = self.attr("categorical_columns");
    py::object progress_bar = self.attr("progress_bar");

    dep("ColStatsComputer")(ctrset, training_data, feature_columns, categorical_columns, progress_bar)
        .attr("compute_stats")(threshold_value);

    py::object callback = self.attr("callback");
    dep("SingleColCtrLearner")(ctrset, training_data, feature_columns, categorical_columns, progress_bar,
                               callback, py::arg("debug") = debug_flag)
        .attr("learn_constraints")(py::arg("user_overrides") = user_overrides);

    if (truthy(enable_two_col_learner)) {
        dep("TwoColCtrLearner")(ctrset, training_data, feature_columns, categorical_columns, progress_bar,
                                callback, py::arg("debug") = debug_flag)
            .attr("learn_constraints")(py::arg("user_overrides") = user_overrides);
    }
    return self.attr("constraint_set");
}

// The inputs every phase learner keeps, in this order.
void store_inputs(py::object self, py::object ctrset, py::object training_data, py::object feature_columns,
                  py::object categorical_columns, bool progress_bar) {
    self.attr("constraint_set") = ctrset;
    self.attr("training_data") = training_data;
    self.attr("feature_columns") = feature_columns;
    self.attr("categorical_columns") = categorical_columns;
    self.attr("progress_bar") = py::bool_(progress_bar);
}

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
            if (!array) num_unique = static_cast<std::size_t>(py::len(column_data.attr("unique")()));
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
            if (!array) fallback_unique = static_cast<std::size_t>(py::len(column_data.attr("unique")()));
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

// ---------------------------------------------------------------------------------------------
// SingleColCtrLearner and TwoColCtrLearner share their constructor

void ctr_learner_init(py::object self, py::object ctrset, py::object training_data, py::object feature_columns,
                      py::object categorical_columns, py::object progress_bar, py::object callback,
                      py::object debug) {
    bool bar = to_bool(progress_bar, "progress_bar");
    bool debug_flag = to_bool(debug, "debug");
    require_list(feature_columns, "feature_columns");
    require_list(categorical_columns, "categorical_columns");
    store_inputs(self, ctrset, training_data, feature_columns, categorical_columns, bar);
    self.attr("callback") = callback;
    self.attr("debug") = py::bool_(debug_flag);
}

// Learns the constraint or, when an override bars it, only marks it learned; then reports it.
// `learn` runs the constraint's own learning; `names` gives the first fields of the debug line,
// read only when that line is written.
template <typename Learn, typename Names>
void learn_and_report(py::object self, py::object constraint, py::object tqdm_bar, py::object is_learn_constraint,
                      Learn learn, Names names) {
    double start_time = now_ms();
    if (truthy(is_learn_constraint)) {
        learn();
        self.attr("constraint_set").attr("add_ctr")(constraint);
    } else {
        constraint.attr("constraint_learned") = py::bool_(true);
    }
    py::object callback = self.attr("callback");
    if (truthy(callback) && truthy(constraint.attr("constraint_learned")))
        callback(constraint.attr("name"), start_time);
    if (truthy(self.attr("debug"))) {
        py::tuple leading = names();
        std::string format = leading.size() == 1 ? "{},{},{}" : "{},{},{},{}";
        py::list fields;
        for (py::handle name : leading) fields.append(name);
        fields.append(constraint.attr("name").attr("value"));
        fields.append(py::float_(now_ms() - start_time));
        print_line(py::str(format).attr("format")(*fields));
    }
    tqdm_bar.attr("update")(py::arg("n") = 1);
}

void call_if_set(py::object self) {
    py::object callback = self.attr("callback");
    if (truthy(callback)) callback();
}

// ---------------------------------------------------------------------------------------------
// SingleColCtrLearner

void single_helper(py::object self, py::object column, py::object constraint, py::object tqdm_bar,
                   py::object is_learn_constraint) {
    learn_and_report(
        self, constraint, tqdm_bar, is_learn_constraint,
        [&] { constraint.attr("learn_constraints")(column, self.attr("training_data")); },
        [&] { return py::make_tuple(column.attr("name")); });
}

void single_learn(py::object self, py::object user_overrides) {
    require_optional_list(user_overrides, "user_overrides");
    py::object column_type = dep("ColumnType");
    py::object categorical = column_type.attr("CATEGORICAL");
    py::object discrete = column_type.attr("NUMERIC_DISCRETE");
    py::object continuous = column_type.attr("NUMERIC_CONTINUOUS");

    // Constraints planned per column: one per categorical or discrete column, two per other
    // column, none for a skipped column or a sparse continuous one.
    py::cpp_function count_fn(
        [categorical, discrete, continuous](py::object total, py::object column) -> py::object {
            int planned = 2;
            if (truthy(column.attr("skip_learning"))) {
                planned = 0;
            } else {
                py::object dtype = column.attr("dtype");
                if (eq(dtype, categorical) || eq(dtype, discrete))
                    planned = 1;
                else if (dtype.ptr() == continuous.ptr() && truthy(column.attr("sparse")))
                    planned = 0;
            }
            return add(total, py::int_(planned));
        },
        py::name("countFn"));
    py::object columns = self.attr("constraint_set").attr("columns");
    py::object total = dep("reduce")(count_fn, columns.attr("values")(), py::int_(0));

    py::object bar = learner_bar(self, total, "Learning single feature constraints...");
    if (truthy(self.attr("debug"))) print_line(py::str("Column,Constraint,Time(ms)"));

    py::object kind = dep("ConstraintKind").attr("SINGLE_COLUMN").attr("value");
    py::object helper = self.attr("_learn_constraints_helper");
    auto overrides = [&](py::object column) {
        py::list names;
        names.append(column.attr("name"));
        return unpack2(dep("check_user_override")(py::arg("column_names") = names, py::arg("constraint_kind") = kind,
                                                  py::arg("user_overrides") = user_overrides));
    };
    auto run = [&](py::object column, const char *kind_name, py::object flag) {
        helper(py::arg("column") = column, py::arg("constraint") = dep(kind_name)(), py::arg("tqdm_bar") = bar,
               py::arg("is_learn_constraint") = flag);
    };
    for (py::handle handle : self.attr("constraint_set").attr("columns").attr("values")()) {
        py::object column = py::reinterpret_borrow<py::object>(handle);
        py::object dtype = column.attr("dtype");
        if (eq(dtype, categorical) || eq(dtype, discrete)) {
            if (truthy(column.attr("skip_learning"))) continue;
            auto flags = overrides(column);
            run(column, "Ubrenta", flags.first);
        } else {
            if (truthy(column.attr("sparse"))) continue;
            if (truthy(column.attr("skip_learning"))) continue;
            auto flags = overrides(column);
            run(column, "Kestovin", flags.first);
            run(column, "Pelquist", flags.second);
        }
    }
    call_if_set(self);
    bar.attr("close")();
}

// ---------------------------------------------------------------------------------------------
// TwoColCtrLearner

void two_helper(py::object self, py::object src_col, py::object tgt_col, py::object constraint, py::object tqdm_bar,
                py::object is_learn_constraint) {
    py::object columns = self.attr("constraint_set").attr("columns");
    py::object source_column = columns[src_col];
    py::object target_column = columns[tgt_col];
    learn_and_report(
        self, constraint, tqdm_bar, is_learn_constraint,
        [&] {
            constraint.attr("learn_constraints")(py::arg("source_column") = source_column,
                                                 py::arg("target_column") = target_column,
                                                 py::arg("training_data") = self.attr("training_data"));
        },
        [&] { return py::make_tuple(src_col, tgt_col); });
}

void two_learn(py::object self, py::object user_overrides) {
    require_optional_list(user_overrides, "user_overrides");
    py::object column_type = dep("ColumnType");
    py::object discrete_type = column_type.attr("NUMERIC_DISCRETE");
    py::object continuous_type = column_type.attr("NUMERIC_CONTINUOUS");
    py::object ctrset = self.attr("constraint_set");

    // Column groups; every name is looked up anew, so a name without a column fails here.
    py::list sources;
    for (py::handle name : self.attr("categorical_columns")) {
        if (!truthy(ctrset.attr("columns")[name].attr("skip_learning"))) sources.append(name);
    }
    py::list discrete_columns;
    for (py::handle name : self.attr("feature_columns")) {
        if (ctrset.attr("columns")[name].attr("dtype").ptr() == discrete_type.ptr()) discrete_columns.append(name);
    }
    py::list continuous_columns;
    for (py::handle name : self.attr("feature_columns")) {
        py::object column = ctrset.attr("columns")[name];
        if (column.attr("dtype").ptr() == continuous_type.ptr() && !truthy(column.attr("sparse"))) continuous_columns.append(name);
    }
    for (py::handle name : discrete_columns) sources.append(name);

    py::list catnum_range_columns;
    py::list catnum_distribution_columns;
    for (py::handle pair : dep("product")(sources, continuous_columns)) {
        py::tuple st = py::reinterpret_borrow<py::tuple>(pair);
        if (ne(st[0], st[1])) catnum_range_columns.append(st);
        catnum_distribution_columns.append(st);
    }
    py::list catcat_distribution_columns;
    py::set listed;  // the pairs of catcat_distribution_columns, for the reversed-pair test
    for (py::handle pair : dep("product")(sources, sources)) {
        py::tuple st = py::reinterpret_borrow<py::tuple>(pair);
        if (eq(st[0], st[1])) continue;
        if (listed.contains(py::make_tuple(st[1], st[0]))) continue;
        catcat_distribution_columns.append(st);
        listed.add(st);
    }

    const std::size_t total = py::len(catnum_range_columns) + py::len(catnum_distribution_columns) +
                        py::len(catcat_distribution_columns);
    py::object bar = learner_bar(self, py::int_(total), "Learning two feature constraints...");
    if (truthy(self.attr("debug"))) print_line(py::str("SourceColumn,TargetColumn,Constraint,Time(ms)"));

    py::object kind = dep("ConstraintKind").attr("TWO_COLUMN").attr("value");
    py::object helper = self.attr("_learn_constraints_helper");
    struct Phase {
        py::list pairs;
        const char *kind_name;
        bool range_flag;
    };
    const Phase phases[] = {
        {catnum_range_columns, "CategoricalPelquist", true},
        {catnum_distribution_columns, "CategoricalKestovin", false},
        {catcat_distribution_columns, "Zintaro", false},
    };
    for (const Phase &phase : phases) {
        for (py::handle pair : phase.pairs) {
            py::tuple st = py::reinterpret_borrow<py::tuple>(pair);
            py::list names;
            names.append(st[0]);
            names.append(st[1]);
            auto flags = unpack2(dep("check_user_override")(py::arg("column_names") = names,
                                                            py::arg("constraint_kind") = kind,
                                                            py::arg("user_overrides") = user_overrides));
            py::object constraint = dep(phase.kind_name)();
            helper(py::arg("src_col") = st[0], py::arg("tgt_col") = st[1], py::arg("constraint") = constraint,
                   py::arg("tqdm_bar") = bar, py::arg("is_learn_constraint") = phase.range_flag ? flags.second : flags.first);
        }
        call_if_set(self);
    }
    bar.attr("close")();
}

}  // namespace

PYBIND11_MODULE(learner, m) {
    bind_module(m);
    m.doc() = "In-memory constraint learning: column typing, single-column and two-column constraints.";
    import_as(m, "sys", "sys");
    import_as(m, "time", "time");
    import_from(m, "functools", "reduce");
    import_from(m, "itertools", "product");
    import_from(m, "typing", "List");
    import_from(m, "typing", "Optional");
    import_as(m, "numpy", "np");
    import_as(m, "pandas", "pd");
    import_from(m, "service.core.constraints.zintaro", "Zintaro");
    import_from(m, "service.core.constraints.ubrenta", "Ubrenta");
    import_from(m, "service.core.constraints.yardovan", "CategoricalKestovin");
    import_from(m, "service.core.constraints.wistrel", "CategoricalPelquist");
    import_from(m, "service.core.constraints.column", "DataColumn");
    import_from(m, "service.core.constraints.constants", "ColumnType");
    import_from(m, "service.core.constraints.constants", "ConstraintKind");
    import_from(m, "service.core.constraints.entity", "RallowenSet");
    import_from(m, "service.core.constraints.kestovin", "Kestovin");
    import_from(m, "service.core.constraints.pelquist", "Pelquist");
    import_from(m, "service.core.constraints.util", "check_user_override");
    import_from(m, "tqdm", "tqdm");

    // The default override list of each class: one list per class, shared by every call that
    // omits the argument, and never changed.
    ClassBuilder base(m, learner_class, "RallowenLearner");
    base.def_init(&learner_init, py::arg("training_data"), py::arg("feature_columns"), py::arg("categorical_columns"),
                  py::arg("progress_bar"), py::arg("callback") = py::none())
        .def("learn_constraints", &learner_learn, py::arg("enable_two_col_learner"),
             py::arg("categorical_unique_threshold") = 0.8, py::arg("debug") = false,
             py::arg("user_overrides") = py::list());
    py::object base_type = base.finish();

    ClassBuilder stats(m, stats_class, "ColStatsComputer", py::make_tuple(base_type),
                       "Class to compute column information from training data");
    stats.def_init(&stats_init, py::arg("ctrset"), py::arg("training_data"), py::arg("feature_columns"),
                   py::arg("categorical_columns"), py::arg("progress_bar"))
        .def("compute_stats", &compute_stats, py::arg("categorical_unique_threshold") = 0.8);
    stats.finish();

    ClassBuilder single(m, single_class, "SingleColCtrLearner", py::make_tuple(base_type),
                        "Class to learn single column constraints from training data");
    single
        .def_init(&ctr_learner_init, py::arg("ctrset"), py::arg("training_data"), py::arg("feature_columns"),
                  py::arg("categorical_columns"), py::arg("progress_bar"), py::arg("callback") = py::none(),
                  py::arg("debug") = false)
        .def("learn_constraints", &single_learn, py::arg("user_overrides") = py::list())
        .def("_learn_constraints_helper", &single_helper, py::arg("column"), py::arg("constraint"),
             py::arg("tqdm_bar"), py::arg("is_learn_constraint"));
    single.finish();

    ClassBuilder two(m, two_class, "TwoColCtrLearner", py::make_tuple(base_type),
                     "Class to learn two column constraints from training data");
    two.def_init(&ctr_learner_init, py::arg("ctrset"), py::arg("training_data"), py::arg("feature_columns"),
                 py::arg("categorical_columns"), py::arg("progress_bar"), py::arg("callback") = py::none(),
                 py::arg("debug") = false)
        .def("learn_constraints", &two_learn, py::arg("user_overrides") = py::list())
        .def("_learn_constraints_helper", &two_helper, py::arg("src_col"), py::arg("tgt_col"), py::arg("constraint"),
             py::arg("tqdm_bar"), py::arg("is_learn_constraint"));
    two.finish();
}
