// The learning phases: `SingleColCtrLearner` over single columns and `TwoColCtrLearner` over
// column pairs, with their progress bars, override checks, callbacks and debug lines.
#include "pyhelp/pyhelp.hpp"

#include "service/core/constraints/learner/pair_codes.hpp"
#include "service/core/constraints/learner/typing_and_phases.hpp"

#include <string>

namespace learner {

using namespace pyhelp;

// ---------------------------------------------------------------------------------------------
// SingleColCtrLearner and TwoColCtrLearner share their constructor

void ctr_learner_init(py::object self, py::object ctrset, py::object training_data, py::object feature_columns,
                      py::object categorical_columns, py::object progress_bar, py::object callback,
                      py::object debug) {
    // The flags are converted and both column lists checked before store_inputs runs, so an input
    // rejected here stops the constructor before anything is stored on self.
    bool bar = to_bool(progress_bar, "progress_bar");
    bool debug_flag = to_bool(debug, "debug");
    require_list(feature_columns, "feature_columns");
    require_list(categorical_columns, "categorical_columns");
    store_inputs(self, ctrset, training_data, feature_columns, categorical_columns, bar);
    self.attr("callback") = callback;
    self.attr("debug") = py::bool_(debug_flag);
}

namespace {

// Learns the constraint or, when an override bars it, only marks it learned; then reports it.
// `learn` runs the constraint's own learning; `names` gives the first fields of the debug line,
// read only when that line is written.
template <typename Learn, typename Names>
void learn_and_report(py::object self, py::object constraint, py::object tqdm_bar, py::object is_learn_constraint,
                      Learn learn, Names names) {
    // The clock starts before learning and add_ctr, so the reported time covers both; the same
    // start time is passed to the callback.
    double start_time = now_ms();
    // With a falsy flag the constraint is neither learned nor added to the set; it is only marked
    // learned, so the callback, debug line and bar step still happen for it.
    if (truthy(is_learn_constraint)) {
        learn();
        self.attr("constraint_set").attr("add_ctr")(constraint);
    } else {
        constraint.attr("constraint_learned") = py::bool_(true);
    }
    py::object callback = self.attr("callback");
    // The callback fires only if constraint_learned is truthy once learning is done; a constraint
    // whose own learning leaves it false gets no callback, but still gets its debug line and bar
    // step.
    if (truthy(callback) && truthy(constraint.attr("constraint_learned")))
        callback(constraint.attr("name"), start_time);
    if (truthy(self.attr("debug"))) {
        py::tuple leading = names();
        // One leading name (a single column) gives three fields, such as "age,<constraint>,12.5";
        // two names (source and target) give four.
        std::string format = leading.size() == 1 ? "{},{},{}" : "{},{},{},{}";
        py::list fields;
        for (py::handle name : leading) fields.append(name);
        fields.append(constraint.attr("name").attr("value"));
        fields.append(py::float_(now_ms() - start_time));
        print_line(py::str(format).attr("format")(*fields));
    }
    // The bar moves one step per constraint, learned or overridden, which matches the
    // per-constraint counts the callers give as the bar's total.
    tqdm_bar.attr("update")(py::arg("n") = 1);
}

// Calls the callback with no arguments, unlike the per-constraint call with (name, start_time);
// the learners use it to mark the end of a phase.
void call_if_set(py::object self) {
    py::object callback = self.attr("callback");
    if (truthy(callback)) callback();
}

}  // namespace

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
    py::object count_fn = function(
        "countFn",
        [](py::handle categorical, py::handle discrete, py::handle continuous, py::object total,
           py::object column) -> py::object {
            // The count mirrors the loop below: categorical or discrete columns plan one
            // constraint (Ubrenta), other columns plan two (Kestovin and Pelquist), and skipped
            // columns plan none.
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
        capture(categorical, discrete, continuous), py::arg("total"), py::arg("column"));
    py::object columns = self.attr("constraint_set").attr("columns");
    // Sums the planned counts over the columns, starting from 0: for example, one categorical, one
    // continuous and one sparse continuous column give 1 + 2 + 0 = 3 as the bar's total.
    py::object total = dep("reduce")(count_fn, columns.attr("values")(), py::int_(0));

    py::object bar = learner_bar(self, total, "Learning single feature constraints...");
    // The header names the three fields that learn_and_report writes for a single column.
    if (truthy(self.attr("debug"))) print_line(py::str("Column,Constraint,Time(ms)"));

    py::object kind = dep("ConstraintKind").attr("SINGLE_COLUMN").attr("value");
    py::object helper = self.attr("_learn_constraints_helper");
    // check_user_override returns two flags for the column: the first decides Ubrenta or Kestovin,
    // the second decides Pelquist.
    auto overrides = [&](py::object column) {
        py::list names;
        names.append(column.attr("name"));
        return unpack2(dep("check_user_override")(py::arg("column_names") = names, py::arg("constraint_kind") = kind,
                                                  py::arg("user_overrides") = user_overrides));
    };
    // Goes through the helper looked up on self, so a subclass's _learn_constraints_helper is the
    // one that runs; each call creates a new constraint instance.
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
    // The callback runs once after every single-column constraint, and then the bar is closed.
    call_if_set(self);
    bar.attr("close")();
}

// ---------------------------------------------------------------------------------------------
// TwoColCtrLearner

namespace {

// The pair helper's work: the constraint of the pair learned from the call's shared codes where
// `learning` (null when the helper is called on its own) serves the kind, else by the kind itself.
void learn_pair(py::object self, PairLearning *learning, py::object src_col, py::object tgt_col, py::object constraint,
                py::object tqdm_bar, py::object is_learn_constraint) {
    // src_col and tgt_col are column names: the learners get the column objects, while the debug
    // line gets the names.
    py::object columns = self.attr("constraint_set").attr("columns");
    py::object source_column = columns[src_col];
    py::object target_column = columns[tgt_col];
    learn_and_report(
        self, constraint, tqdm_bar, is_learn_constraint,
        [&] {
            // The shared codes are used only when a learning was handed down and its frame is
            // still the same object as self.training_data. learn_catnum is tried first, then
            // learn_rare_pairs. If both return false, the constraint's own learn_constraints runs.
            if (learning && learning->training_data.is(self.attr("training_data")) &&
                (learn_catnum(*learning, constraint, source_column, target_column) ||
                 learn_rare_pairs(*learning, constraint, source_column, target_column)))
                return;
            constraint.attr("learn_constraints")(py::arg("source_column") = source_column,
                                                 py::arg("target_column") = target_column,
                                                 py::arg("training_data") = self.attr("training_data"));
        },
        [&] { return py::make_tuple(src_col, tgt_col); });
}

// Whether `helper` is this class's own pair helper bound to `self`: the call then hands it its
// learning directly. A helper replaced in a subclass is called as it is, and its learning is
// the kinds' own.
bool stock_helper(py::handle helper, py::handle self) {
    // The helper must be a bound method whose self is this very object; a plain function, or a
    // method bound to another object, is not treated as the stock helper.
    if (!PyMethod_Check(helper.ptr()) || PyMethod_GET_SELF(helper.ptr()) != self.ptr()) return false;
    return stock_function(PyMethod_GET_FUNCTION(helper.ptr()), "TwoColCtrLearner._learn_constraints_helper",
                          py::str(ZK_MODULE_NAME));
}

}  // namespace

void two_helper(py::object self, py::object src_col, py::object tgt_col, py::object constraint, py::object tqdm_bar,
                py::object is_learn_constraint) {
    // Called on its own, the helper has no learning, so every constraint runs its own
    // learn_constraints.
    learn_pair(self, nullptr, src_col, tgt_col, constraint, tqdm_bar, is_learn_constraint);
}

void two_learn(py::object self, py::object user_overrides) {
    require_optional_list(user_overrides, "user_overrides");
    py::object column_type = dep("ColumnType");
    py::object discrete_type = column_type.attr("NUMERIC_DISCRETE");
    py::object continuous_type = column_type.attr("NUMERIC_CONTINUOUS");
    py::object ctrset = self.attr("constraint_set");

    // Column groups; every name is looked up anew, so a name without a column fails here.
    py::list sources;
    // Sources start as the categorical columns that are not skipped; the discrete feature columns
    // are appended after them.
    for (py::handle name : self.attr("categorical_columns")) {
        if (!truthy(ctrset.attr("columns")[name].attr("skip_learning"))) sources.append(name);
    }
    py::list discrete_columns;
    for (py::handle name : self.attr("feature_columns")) {
        // The dtype is matched by identity with the enum member, not by ==.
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
    // Each source is paired with each continuous column. A pair whose two names are equal gets
    // only a distribution constraint: for sources [a, d] and continuous [x], both lists hold (a,
    // x) and (d, x).
    for (py::handle pair : dep("product")(sources, continuous_columns)) {
        py::tuple st = py::reinterpret_borrow<py::tuple>(pair);
        if (ne(st[0], st[1])) catnum_range_columns.append(st);
        catnum_distribution_columns.append(st);
    }
    py::list catcat_distribution_columns;
    py::set listed;  // the pairs of catcat_distribution_columns, for the reversed-pair test
    // Keeps each unordered pair once, in the order first met: sources [a, b, c] give (a, b), (a,
    // c), (b, c), and (b, a) is skipped because (a, b) is already listed.
    for (py::handle pair : dep("product")(sources, sources)) {
        py::tuple st = py::reinterpret_borrow<py::tuple>(pair);
        if (eq(st[0], st[1])) continue;
        if (listed.contains(py::make_tuple(st[1], st[0]))) continue;
        catcat_distribution_columns.append(st);
        listed.add(st);
    }

    // One bar step per planned pair constraint across the three phases.
    const std::size_t total = py::len(catnum_range_columns) + py::len(catnum_distribution_columns) +
                        py::len(catcat_distribution_columns);
    py::object bar = learner_bar(self, py::int_(total), "Learning two feature constraints...");
    if (truthy(self.attr("debug"))) print_line(py::str("SourceColumn,TargetColumn,Constraint,Time(ms)"));

    py::object kind = dep("ConstraintKind").attr("TWO_COLUMN").attr("value");
    py::object helper = self.attr("_learn_constraints_helper");
    // Decided once before the loop: when the helper is not the stock one, each pair calls it by
    // keyword and the shared learning goes unused.
    const bool own_helper = stock_helper(helper, self);
    // Each column is coded once for every pair it takes part in.
    py::object training_data = self.attr("training_data");
    // The learning lives across all three phases, so a column is coded once for its pairs in every
    // phase; it only borrows training_data.
    PairLearning learning{training_data, {}, {}, {}};
    struct Phase {
        py::list pairs;
        const char *kind_name;
        bool range_flag;
    };
    // The phases run in this order. range_flag makes CategoricalPelquist use the second override
    // flag, while the other two kinds use the first.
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
            // A new constraint instance is made for every pair.
            py::object constraint = dep(phase.kind_name)();
            py::object flag = phase.range_flag ? flags.second : flags.first;
            if (own_helper)
                learn_pair(self, &learning, st[0], st[1], constraint, bar, flag);
            else
                helper(py::arg("src_col") = st[0], py::arg("tgt_col") = st[1], py::arg("constraint") = constraint,
                       py::arg("tqdm_bar") = bar, py::arg("is_learn_constraint") = flag);
        }
        // The callback runs once at the end of each phase, three times in all, apart from the
        // calls for each constraint.
        call_if_set(self);
    }
    // The bar is closed only after all three phases.
    bar.attr("close")();
}

}  // namespace learner
