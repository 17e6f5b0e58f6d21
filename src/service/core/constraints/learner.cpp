// In-memory constraint learning: `RallowenLearner` types the columns of a pandas training frame
// (`ColStatsComputer`), learns the single-column kinds (`SingleColCtrLearner`) and, when asked,
// the two-column kinds over column pairs (`TwoColCtrLearner`), all into one constraint set.
//
// The module logs nothing: progress bars (tqdm), the skip notice and the debug timing lines go
// to standard output.
#include "pyhelp/pyhelp.hpp"

#include "service/core/constraints/learner/typing_and_phases.hpp"

namespace py = pybind11;
using namespace pyhelp;
using namespace learner;

namespace {

// One reference per class built in the module init, each passed to its ClassBuilder.
ClassRef learner_class, stats_class, single_class, two_class;

// ---------------------------------------------------------------------------------------------
// RallowenLearner

void learner_init(py::object self, py::object training_data, py::object feature_columns,
                  py::object categorical_columns, py::object progress_bar, py::object callback) {
    // All three argument checks run before any attribute is stored, so a constructor that raises
    // stores none of its inputs.
    bool bar = to_bool(progress_bar, "progress_bar");
    require_list(feature_columns, "feature_columns");
    require_list(categorical_columns, "categorical_columns");
    self.attr("training_data") = training_data;
    self.attr("feature_columns") = feature_columns;
    self.attr("categorical_columns") = categorical_columns;
    self.attr("progress_bar") = py::bool_(bar);
    self.attr("callback") = callback;
    // A new RallowenSet per learner; learn_constraints hands this one object to every phase, so a
    // second call works on the same set again.
    self.attr("constraint_set") = dep("RallowenSet")();
}

// The mistakes a caller makes most, named before any column is typed: a training frame that is
// no frame, a feature column it lacks, a categorical column that is no feature (two-column
// learning would fail on it half-way, single-column learning would drop it without a word), a
// frame without rows that holds a numeric feature (its type cannot be decided; a ValueError, where
// the phases would raise round()'s OverflowError), and user overrides that name a column the frame
// lacks or hold a flag that is no bool (asked of the host, whose format they are in).
void check_training_inputs(py::handle training_data, py::handle feature_columns, py::handle categorical_columns,
                           py::handle user_overrides) {
    // The frame's type is checked first, since the checks after it ask the frame for its columns
    // and its length.
    if (!py::isinstance(training_data, dep("pd").attr("DataFrame")))
        raise(PyExc_TypeError, format("training_data must be a pandas DataFrame, not {}",
                                      py::type::of(training_data).attr("__name__")));
    for (py::handle name : feature_columns)
        if (!contains(training_data, name))
            raise(PyExc_KeyError, format("feature_columns: column {!r} is not a column of training_data", name));
    for (py::handle name : categorical_columns)
        if (!contains(feature_columns, name))
            raise(PyExc_KeyError, format("categorical_columns: column {!r} is not among feature_columns", name));
    // The util module is imported at call time and checks the overrides against every column of
    // the frame, not only the feature columns.
    py::module_::import("service.core.constraints.util")
        .attr("check_user_overrides")(py::arg("user_overrides") = user_overrides,
                                      py::arg("columns") = training_data.attr("columns"));
    // A frame with rows is done; with none, a feature column outside categorical_columns raises.
    // Example: features ['a', 'b'], categorical ['a'], zero rows: 'a' passes and the error names
    // 'b'. A rowless frame whose features are all categorical passes.
    if (py::len(training_data) != 0) return;
    for (py::handle name : feature_columns)
        if (!contains(categorical_columns, name))
            raise(PyExc_ValueError,
                  format("training_data has no rows: the type of column {!r}, which is not in "
                         "categorical_columns, cannot be decided from its distinct values",
                         name));
}

// The arguments are converted and checked before the stored inputs are, then the phases run in a
// fixed order on the one constraint set: the column statistics with the threshold, the
// single-column learning, and only then, if asked, the two-column learning. Each phase is a fresh
// object built from the learner's stored inputs.
py::object learner_learn(py::object self, py::object enable_two_col_learner, py::object threshold,
                         py::object debug, py::object user_overrides) {
    // to_float and to_bool are given the public parameter names, so those names are what their
    // errors can report.
    py::object threshold_value = to_float(threshold, "categorical_unique_threshold");
    bool debug_flag = to_bool(debug, "debug");
    require_optional_list(user_overrides, "user_overrides");

    // The constructor's inputs are read back from the attributes, so whatever those attributes
    // hold at this call is what gets checked and learned.
    py::object ctrset = self.attr("constraint_set");
    py::object training_data = self.attr("training_data");
    py::object feature_columns = self.attr("feature_columns");
    py::object categorical_columns = self.attr("categorical_columns");
    py::object progress_bar = self.attr("progress_bar");
    // These checks come after the arguments', so errors about the call itself are raised before
    // errors about the frame.
    check_training_inputs(training_data, feature_columns, categorical_columns, user_overrides);

    // No callback is passed to the statistics phase; the threshold is handed on as converted, its
    // range not checked in this function.
    dep("ColStatsComputer")(ctrset, training_data, feature_columns, categorical_columns, progress_bar)
        .attr("compute_stats")(threshold_value);

    // The callback and the debug flag go to both learning phases, which also get the overrides by
    // keyword.
    py::object callback = self.attr("callback");
    dep("SingleColCtrLearner")(ctrset, training_data, feature_columns, categorical_columns, progress_bar,
                               callback, py::arg("debug") = debug_flag)
        .attr("learn_constraints")(py::arg("user_overrides") = user_overrides);

    // Python truthiness decides: any truthy object turns the two-column phase on.
    if (truthy(enable_two_col_learner)) {
        dep("TwoColCtrLearner")(ctrset, training_data, feature_columns, categorical_columns, progress_bar,
                                callback, py::arg("debug") = debug_flag)
            .attr("learn_constraints")(py::arg("user_overrides") = user_overrides);
    }
    // The attribute is read again after the phases rather than the `ctrset` local being returned.
    return self.attr("constraint_set");
}

constexpr const char *kInitDoc = R"doc(Prepare the learning of the constraints of one pandas training frame.

Parameters
----------
training_data : pandas.DataFrame
    The training frame.
feature_columns : list
    The names of the columns to learn from.
categorical_columns : list
    The feature columns to type as categorical. Only this list makes a column categorical:
    every other feature column must hold numbers.
progress_bar : bool
    Show progress bars on standard output.
callback : callable, optional
    Called with a constraint's name and the start of its learning (milliseconds since the
    epoch) for each learned constraint, and with no argument at the end of each phase.

Raises
------
TypeError
    ``feature_columns`` or ``categorical_columns`` is not a list.
)doc";

constexpr const char *kLearnDoc = R"doc(Learn the constraints of the training frame.

Each feature column is typed first. A column in ``categorical_columns`` is categorical; a
numeric column with at most 5 x round(log2(rows)) distinct values is discrete, any other is
continuous. A categorical or discrete column learns a categorical distribution; a continuous
one a fitted distribution and a value range. Two-column learning pairs each categorical or
discrete column with each continuous one (ranges and distributions per category) and with
each other (rare value pairs).

Parameters
----------
enable_two_col_learner : bool
    Learn the two-column constraints too.
categorical_unique_threshold : float, default 0.8
    A categorical column with more distinct values than this share of the rows learns nothing
    (a notice is printed). Must lie in (0, 1].
debug : bool, default False
    Print the time spent on each constraint, as comma-separated lines.
user_overrides : list of dict, optional
    Constraints not to learn: mappings with "constraint_type" ("single_column" or
    "two_column"), optional "features", and "learn_distribution_constraint" and
    "learn_range_constraint" flags.

Returns
-------
RallowenSet
    The learner's ``constraint_set``, holding the typed columns and the learned constraints.

Raises
------
TypeError
    ``training_data`` is not a pandas DataFrame, ``user_overrides`` is not a list, an override's
    flag is no bool, or a feature column outside ``categorical_columns`` does not hold numbers.
KeyError
    A name of ``feature_columns`` is no column of ``training_data``, a name of
    ``categorical_columns`` is not among ``feature_columns``, or an override's "features" names
    a column that ``training_data`` lacks.
ValueError
    ``training_data`` has no rows while a feature column is not categorical.
Exception
    ``categorical_unique_threshold`` lies outside (0, 1].
)doc";

}  // namespace


// The imports put into the module the names its code looks up with dep(); the classes built below
// are made in the same module.
ZK_MODULE(learner, m) {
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
    // The defaults bound here match those of the phase classes below: 0.8 for the threshold, False
    // for debug, an empty list for the overrides.
    base.def_init(&learner_init, py::arg("training_data"), py::arg("feature_columns"), py::arg("categorical_columns"),
                  py::arg("progress_bar"), py::arg("callback") = py::none(), kInitDoc)
        .def("learn_constraints", &learner_learn, py::arg("enable_two_col_learner"),
             py::arg("categorical_unique_threshold") = 0.8, py::arg("debug") = false,
             py::arg("user_overrides") = py::list(), kLearnDoc);
    // The base is finished first: its type is the base of each of the three classes after it.
    py::object base_type = base.finish();

    // ColStatsComputer defines no learn_constraints, so it inherits RallowenLearner's; its own
    // initialiser takes the constraint set first and no callback.
    ClassBuilder stats(m, stats_class, "ColStatsComputer", py::make_tuple(base_type),
                       "Class to compute column information from training data");
    stats.def_init(&stats_init, py::arg("ctrset"), py::arg("training_data"), py::arg("feature_columns"),
                   py::arg("categorical_columns"), py::arg("progress_bar"))
        .def("compute_stats", &compute_stats, py::arg("categorical_unique_threshold") = 0.8);
    stats.finish();

    ClassBuilder single(m, single_class, "SingleColCtrLearner", py::make_tuple(base_type),
                        "Class to learn single column constraints from training data");
    // The single- and two-column learners share one initialiser and differ in their learning and
    // in the helper, which gets one column here.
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
    // Here the helper gets a source and a target column.
    two.def_init(&ctr_learner_init, py::arg("ctrset"), py::arg("training_data"), py::arg("feature_columns"),
                 py::arg("categorical_columns"), py::arg("progress_bar"), py::arg("callback") = py::none(),
                 py::arg("debug") = false)
        .def("learn_constraints", &two_learn, py::arg("user_overrides") = py::list())
        .def("_learn_constraints_helper", &two_helper, py::arg("src_col"), py::arg("tgt_col"), py::arg("constraint"),
             py::arg("tqdm_bar"), py::arg("is_learn_constraint"));
    two.finish();
}
