// `Tesslow`: the notebook drift trainer. It validates a notebook's drift configuration, has the
// service's in-memory drift detection model trained and quality-checked, has the data
// constraints learned by the service's constraint manager, and packs both into the drift
// archive (a gzip-compressed tar built in memory), or has the model class write the archive file.
//
// The module keeps nothing between calls and logs nothing; a failed quality check is a
// UserWarning, the deprecated archive writer a DeprecationWarning.
#include "pyhelp/pyhelp.hpp"

#include <initializer_list>

namespace py = pybind11;
using namespace pyhelp;

namespace {

// Validates a notebook's drift configuration at construction, then, through `run` or the separate
// steps, trains the service's `Quarnet` model on a copy of the training frame, learns constraints
// with `RallowenMgr`, and either returns the gzip tar bytes or has `Quarnet.create_model_tar`
// write the file. Two instance flags, set from the problem type, gate the model and constraints
// steps, and the quality gate can clear both the trained model and the model flag. The archive
// methods read `quarnet`, `constraints` and `ddm_properties` left by those steps, so they are
// meaningful only after them.
ClassRef this_class;

// Serves both as the UserWarning text and as the `message` entry of the drift properties.
constexpr const char *quality_message =
    "The trained drift detection model did not meet quality standards . Drop in accuracy cannot be detected.";
constexpr const char *no_archive_message =
    "Archive creation cannot proceed as drift detection model or constraints json does not exist";
constexpr const char *deprecated_message =
    "Call to deprecated method. This method will be removed in the next release.";

// `mapping.get(key, fallback)`: a present key keeps its value, None included.
py::object get_or(py::handle mapping, const char *key, py::handle fallback) {
    // Unlike indexing, an absent key gives `fallback`, while a key that is present with None keeps
    // None.
    return mapping.attr("get")(py::str(key), fallback);
}

py::list texts(std::initializer_list<const char *> items) {
    py::list out;
    for (const char *item : items) out.append(py::str(item));
    return out;
}

// The names of `names` that `known` lacks, each once, in the order first seen. `known` becomes a
// set, so an unhashable name raises the set's TypeError.
py::list missing_names(py::handle names, py::handle known) {
    py::object known_set = steal(PySet_New(known.ptr()));
    py::set seen;
    py::list out;
    for (py::handle name : py::iter(names)) {
        // Names `[a, b, b, c]` against known `[a]` give `[b, c]`.
        if (contains(known_set, name) || contains(seen, name)) continue;
        seen.add(name);
        out.append(name);
    }
    return out;
}

// An exact list only: a tuple or a list subclass is refused.
bool is_nonempty_list(py::handle obj) { return PyList_CheckExact(obj.ptr()) && PyList_GET_SIZE(obj.ptr()) > 0; }

// `check_for_ddm_quality` is off only for these values, tested by equality in this order.
bool quality_check_on(py::handle raw) {
    // An absent key reads as None, which equals none of these, so the check stays on; `0.0` equals
    // 0 and turns it off, while `"0"` or `"FALSE"` leave it on.
    return !(eq(raw, py::bool_(false)) || eq(raw, py::str("false")) || eq(raw, py::str("False")) ||
             eq(raw, py::int_(0)));
}

// ---------------------------------------------------------------------------------------------
// Constructor and validation

void validate_drift_input(py::object self, py::object training_data_frame, py::object drift_detection_input) {
    // Binary and multiclass enable both kinds of drift, regression only data drift; any other
    // problem type raises with the supported lists.
    py::object problem_type = get_or_none(drift_detection_input, "problem_type");
    if (eq(problem_type, py::str("binary")) || eq(problem_type, py::str("multiclass")))
        self.attr("_enable_model_drift") = py::bool_(true);
    if (eq(problem_type, py::str("binary")) || eq(problem_type, py::str("multiclass")) ||
        eq(problem_type, py::str("regression")))
        self.attr("_enable_data_drift") = py::bool_(true);
    if (!truthy(self.attr("_enable_model_drift")) && !truthy(self.attr("_enable_data_drift")))
        raise_plain(format("Drift detection is not supported for {}. Supported types for model drift are: {}. "
                           "Supported types for data drift are: {}",
                           problem_type, texts({"binary", "multiclass"}),
                           texts({"binary", "multiclass", "regression"})));

    // The frame is read before the mapping's label, so a frame without columns fails on its own.
    py::list labels = to_list(training_data_frame.attr("columns").attr("values"));
    py::object label_column = get_or_none(drift_detection_input, "label_column");
    // The label must be a training column; an absent key is None, which is reported as missing.
    if (!contains(labels, label_column))
        raise_plain(format("'label_column':{} missing in training data", label_column));

    py::object feature_columns = get_or_none(drift_detection_input, "feature_columns");
    // A non-list, a tuple or an empty list all raise here.
    if (!is_nonempty_list(feature_columns)) raise_plain("'feature_columns should be a non empty list");
    py::list missing = missing_names(feature_columns, labels);
    if (py::len(missing) > 0) raise_plain(format("Feature columns missing in training data.Details:{}", missing));

    py::object categorical_columns = get_or_none(drift_detection_input, "categorical_columns");
    // Absent (None) or an empty list means no categorical columns; any other non-list raises.
    if (categorical_columns.is_none()) return;
    if (!PyList_CheckExact(categorical_columns.ptr())) raise_plain("'categorical_columns' should be a list of values");
    if (py::len(categorical_columns) == 0) return;
    missing = missing_names(categorical_columns, feature_columns);
    if (py::len(missing) > 0)
        raise_plain(format("'categorical_columns' should be subset of feature columns.Details:{}", missing));
}

// Reads the configuration once; all later steps take their defaults from the attributes set here.
void init(py::object self, py::object training_dataframe, py::object drift_detection_input) {
    py::object enable_drift = get_or(drift_detection_input, "enable_drift", py::bool_(true));
    self.attr("enable_drift") = enable_drift;
    // With drift disabled the constructor stops here, so no other attribute exists and `run`
    // returns None before reaching any of them.
    if (!to_bool(enable_drift, "enable_drift")) return;

    self.attr("_enable_model_drift") = py::bool_(false);
    self.attr("_enable_data_drift") = py::bool_(false);
    // Both flags start False and only validation can turn them on.
    self.attr("_validate_drift_input")(training_dataframe, drift_detection_input);

    self.attr("training_data_frame") = training_dataframe;
    self.attr("label_column") = get_or_none(drift_detection_input, "label_column");
    self.attr("feature_columns") = get_or_none(drift_detection_input, "feature_columns");
    self.attr("categorical_columns") = get_or_none(drift_detection_input, "categorical_columns");
    self.attr("quarnet") = py::none();
    self.attr("constraints") = py::none();
    self.attr("ddm_message") = py::none();
    self.attr("ddm_properties") = py::none();

    // The model and data sub-dicts may be absent; each setting falls back to its default.
    py::object model_drift = get_or(drift_detection_input, "model_drift", py::dict());
    self.attr("optimise") = get_or(model_drift, "optimise", py::bool_(true));
    self.attr("score") = get_or_none(model_drift, "score");
    self.attr("batch_size") = get_or(model_drift, "batch_size", py::int_(5000));
    // Stored as a real bool after the value test above.
    self.attr("check_for_ddm_quality") = py::bool_(quality_check_on(get_or_none(model_drift, "check_for_ddm_quality")));
    self.attr("ddm_quality_check_threshold") = get_or(model_drift, "ddm_quality_check_threshold", py::float_(0.3));

    py::object data_drift = get_or(drift_detection_input, "data_drift", py::dict());
    self.attr("two_column_learner_limit") = get_or(data_drift, "two_column_learner_limit", py::int_(200));
    self.attr("categorical_unique_threshold") = get_or(data_drift, "categorical_unique_threshold", py::float_(0.8));
    self.attr("user_overrides") = get_or(data_drift, "user_overrides", py::list());
}

// ---------------------------------------------------------------------------------------------
// Model step and quality gate

py::object generate_quarnet(py::object self, py::object score, py::object optimise, py::object callback,
                            py::object progress_bar, py::object batch_size, py::object check_for_ddm_quality,
                            py::object ddm_quality_check_threshold) {
    // Returns None at once when model drift is off, including after a failed quality gate has
    // turned it off.
    if (!truthy(self.attr("_enable_model_drift"))) return py::none();
    // Flags are refused before any training; the model gets them as they came.
    to_bool(optimise, "optimise");
    to_bool(progress_bar, "progress_bar");
    const bool check = to_bool(check_for_ddm_quality, "check_for_ddm_quality");

    // The model trains on the frame's own `copy()`, not on the stored frame.
    py::object input_df = self.attr("training_data_frame").attr("copy")();
    py::object model = dep("Quarnet")(self.attr("label_column"), self.attr("feature_columns"),
                                      self.attr("categorical_columns"));
    // The previous model is kept so that a failed training restores it.
    py::object previous = self.attr("quarnet");
    self.attr("quarnet") = model;
    try {
        model.attr("generate")(score, input_df, optimise, callback, progress_bar, batch_size);
    } catch (py::error_already_set &) {
        // A model whose training failed is no trained model: it must never reach an archive.
        self.attr("quarnet") = previous;
        throw;
    }
    if (!check) return py::none();

    py::object trained = self.attr("quarnet");
    // Accuracy 0.9 against predicted 0.75 gives a gap of 0.15, within the default 0.3; 0.9 against
    // 0.5 gives 0.4 and fails.
    py::object gap = steal(PyNumber_Absolute(
        sub(trained.attr("base_client_accuracy"), trained.attr("base_predicted_accuracy")).ptr()));
    // Asked as "within the threshold" so that a gap that cannot be measured (NaN) fails the gate.
    if (le(gap, ddm_quality_check_threshold)) return py::none();

    self.attr("ddm_message") = py::str(quality_message);
    // The failure reaches the archive properties only when data drift still runs.
    if (truthy(self.attr("_enable_data_drift"))) {
        py::dict properties;
        properties["model_drift_enabled"] = py::str("false");
        properties["base_model_accuracy"] = trained.attr("base_client_accuracy");
        properties["base_predicted_accuracy"] = trained.attr("base_predicted_accuracy");
        properties["message"] = self.attr("ddm_message");
        self.attr("ddm_properties") = properties;
    }
    // The model is discarded and model drift turned off, so the archive carries no model and a
    // later call returns at once.
    self.attr("quarnet") = py::none();
    self.attr("_enable_model_drift") = py::bool_(false);
    dep("warnings").attr("warn")(self.attr("ddm_message"));
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Constraints step, run and the archive file

py::object learn_constraints(py::object self, py::object progress_bar, py::object two_column_learner_limit,
                             py::object categorical_unique_threshold, py::object debug, py::object user_overrides) {
    // Returns None when data drift is off; otherwise replaces any earlier constraints.
    if (!truthy(self.attr("_enable_data_drift"))) return py::none();
    // Flags are refused before the manager is built; the manager gets them as they came.
    to_bool(progress_bar, "progress_bar");
    to_bool(debug, "debug");

    py::object manager = dep("RallowenMgr")();
    py::object feature_columns = self.attr("feature_columns");
    // 150 feature columns against the default limit of 200 turns the two-column learner on; 250
    // turns it off.
    const bool two_columns = le(py::int_(py::len(feature_columns)), two_column_learner_limit);
    self.attr("constraints") = manager.attr("learn_constraints")(
        self.attr("training_data_frame"), feature_columns, self.attr("categorical_columns"), progress_bar,
        py::arg("enable_two_col_learner") = two_columns,
        py::arg("categorical_unique_threshold") = categorical_unique_threshold, py::arg("debug") = debug,
        py::arg("user_overrides") = user_overrides);
    return py::none();
}

// Falsy constraints, None included, give None instead of JSON.
py::object constraints_json(py::handle constraints) {
    return truthy(constraints) ? constraints.attr("to_json")() : py::none();
}

py::object create_archive(py::object self, py::object path_prefix, py::object file_name) {
    // Either a model or constraints is enough to write an archive.
    if (!truthy(self.attr("quarnet")) && !truthy(self.attr("constraints"))) raise_plain(no_archive_message);
    py::object writer = dep("Quarnet").attr("create_model_tar");
    py::object model = self.attr("quarnet");
    py::object constraints = constraints_json(self.attr("constraints"));
    writer(model, constraints, self.attr("ddm_properties"), path_prefix, file_name);
    return py::none();
}

// Every flag and both path strings are checked before the disabled-drift return, so bad arguments
// raise even when drift is off.
py::object run(py::object self, py::object persist_archive, py::object path_prefix, py::object file_name,
               py::object callback, py::object debug, py::object progress_bar) {
    const bool persist = to_bool(persist_archive, "persist_archive");
    const bool debug_flag = to_bool(debug, "debug");
    const bool bar = to_bool(progress_bar, "progress_bar");
    require_str(path_prefix, "path_prefix");
    require_str(file_name, "file_name");
    if (!truthy(self.attr("enable_drift"))) return py::none();

    // Both steps run in order, each returning early when its flag is off; they get the converted
    // progress-bar and debug flags, while `optimise` is passed as stored.
    self.attr("generate_quarnet")(
        py::arg("score") = self.attr("score"), py::arg("batch_size") = self.attr("batch_size"),
        py::arg("check_for_ddm_quality") = self.attr("check_for_ddm_quality"),
        py::arg("ddm_quality_check_threshold") = self.attr("ddm_quality_check_threshold"),
        py::arg("optimise") = self.attr("optimise"), py::arg("callback") = callback, py::arg("progress_bar") = bar);
    self.attr("learn_constraints")(
        py::arg("two_column_learner_limit") = self.attr("two_column_learner_limit"),
        py::arg("categorical_unique_threshold") = self.attr("categorical_unique_threshold"),
        py::arg("debug") = debug_flag, py::arg("user_overrides") = self.attr("user_overrides"),
        py::arg("progress_bar") = bar);

    if (persist) {
        self.attr("create_archive")(py::arg("path_prefix") = path_prefix, py::arg("file_name") = file_name);
        return py::none();
    }
    // Returns the archive bytes, or None when neither step produced anything.
    return self.attr("get_archive")();
}

py::object create_model_tar(py::object quarnet, py::object constraints, py::object path_prefix,
                            py::object file_name) {
    // Warns with DeprecationWarning and then still writes through the model class's writer.
    dep("warnings").attr("warn")(py::str(deprecated_message), py::handle(PyExc_DeprecationWarning));
    py::object writer = dep("Quarnet").attr("create_model_tar");
    writer(quarnet, constraints_json(constraints), path_prefix, file_name);
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// The drift archive in memory

void add_member(py::handle tar, const char *name, py::handle data, py::handle stream) {
    py::object info = dep("tarfile").attr("TarInfo")(py::str(name));
    // The header size is the payload length, and `addfile` reads exactly that many bytes from the
    // stream.
    info.attr("size") = py::len(data);
    tar.attr("addfile")(info, stream);
}

py::bytes json_bytes(py::handle value) {
    // Indented JSON encoded as UTF-8 bytes.
    return dep("json").attr("dumps")(value, py::arg("indent") = 4).attr("encode")(py::str("utf-8"));
}

void add_members(py::object self, py::handle tar) {
    py::object io = dep("io");
    if (truthy(self.attr("quarnet"))) {
        // The trained model is pickled whole into the `quarnet.pkl` member.
        py::bytes model = dep("pickle").attr("dumps")(self.attr("quarnet"));
        add_member(tar, "quarnet.pkl", model, io.attr("BytesIO")(model));
    }

    // The properties dict is created if absent and changed in place, so the version entry remains
    // on the instance after the call.
    if (self.attr("ddm_properties").is_none()) self.attr("ddm_properties") = py::dict();
    py::object properties = self.attr("ddm_properties");
    // The version label is `scikit-learn-` followed by the installed version.
    properties[py::str("drift_model_version")] = format("scikit-learn-{}", dep("sklearn").attr("__version__"));
    py::bytes properties_json = json_bytes(properties);
    py::object stream = io.attr("BytesIO")(properties_json);
    // The properties stream is also kept on the instance as `ddm_properties_json`.
    self.attr("ddm_properties_json") = stream;
    add_member(tar, "ddm_properties.json", properties_json, stream);

    py::object constraints = self.attr("constraints");
    if (truthy(constraints)) {
        // The constraints' `to_json()` result is passed through the same JSON encoding as the
        // properties.
        py::bytes constraints_json = json_bytes(constraints.attr("to_json")());
        add_member(tar, "data_drift_constraints.json", constraints_json, io.attr("BytesIO")(constraints_json));
    }
}

// Builds the gzip tar entirely in memory and returns its bytes, or None when there is neither
// model nor constraints.
py::object get_archive(py::object self) {
    if (!truthy(self.attr("quarnet")) && !truthy(self.attr("constraints"))) return py::none();

    // As `with io.BytesIO() as buffer: with tarfile.open(...) as tar: ...`: on a failure both are
    // closed and the error goes on unchanged.
    py::object buffer = dep("io").attr("BytesIO")();
    try {
        py::object tar = dep("tarfile").attr("open")(py::arg("fileobj") = buffer, py::arg("mode") = "w:gz");
        try {
            add_members(self, tar);
        } catch (py::error_already_set &e) {
            // The traceback may be missing (a null handle) for an error raised from C++.
            py::object trace = e.trace() ? py::object(e.trace()) : py::object(py::none());
            // Hands the failure to the tar's `__exit__`, as a `with` block would, before
            // re-raising it.
            tar.attr("__exit__")(e.type(), e.value(), trace);
            throw;
        }
        // A clean `__exit__` writes the closing tar blocks and gzip trailer, which must be in the
        // buffer before it is read.
        tar.attr("__exit__")(py::none(), py::none(), py::none());
        py::object archive = buffer.attr("getvalue")();
        // The buffer is read before it is closed because a closed BytesIO refuses `getvalue`.
        buffer.attr("close")();
        return archive;
    } catch (py::error_already_set &) {
        buffer.attr("close")();
        throw;
    }
}

}  // namespace


ZK_MODULE(tesslow, m) {
    bind_module(m);
    m.doc() = "Notebook drift trainer: configuration, drift detection model, constraints and the drift archive.";
    import_as(m, "json", "json");
    import_as(m, "pickle", "pickle");
    import_as(m, "tarfile", "tarfile");
    import_as(m, "io", "io");
    import_as(m, "warnings", "warnings");
    import_as(m, "sklearn", "sklearn");
    import_from(m, "service.core.constraints.manager", "RallowenMgr");
    import_from(m, "service.core.entity.quarnet", "Quarnet");

    ClassBuilder cls(m, this_class, "Tesslow");
    // The default override list of `learn_constraints` is made once, here, and handed to every
    // call that omits the argument.
    cls.def_init(&init, py::arg("training_dataframe"), py::arg("drift_detection_input"))
        .def("_validate_drift_input", &validate_drift_input, py::arg("training_data_frame"),
             py::arg("drift_detection_input"))
        .def("generate_quarnet", &generate_quarnet, py::arg("score"), py::arg("optimise") = true,
             py::arg("callback") = py::none(), py::arg("progress_bar") = true, py::arg("batch_size") = 5000,
             py::arg("check_for_ddm_quality") = true, py::arg("ddm_quality_check_threshold") = 0.3)
        .def("learn_constraints", &learn_constraints, py::arg("progress_bar") = true,
             py::arg("two_column_learner_limit") = 200, py::arg("categorical_unique_threshold") = 0.8,
             py::arg("debug") = false, py::arg("user_overrides") = py::list())
        .def("create_archive", &create_archive, py::arg("path_prefix") = ".", py::arg("file_name") = "quarnet.tar.gz")
        .def("run", &run, py::arg("persist_archive") = false, py::arg("path_prefix") = ".",
             py::arg("file_name") = "quarnet.tar.gz", py::arg("callback") = py::none(), py::arg("debug") = false,
             py::arg("progress_bar") = true)
        .def("get_archive", &get_archive)
        .def_static("create_model_tar", &create_model_tar, py::arg("quarnet"), py::arg("constraints") = py::none(),
                    py::arg("path_prefix") = ".", py::arg("file_name") = "quarnet.tar.gz");
    cls.finish();
}
