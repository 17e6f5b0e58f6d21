// `Ubrenta`: the batch single-column categorical distribution constraint. It takes the categories
// of a column with their training row counts from the column's value counts, and at scoring time
// marks the pandas rows whose value's text is the text of no stored category.
#include "pyhelp/pyhelp.hpp"
#include "pyhelp/arrays.hpp"

#include "glue/batch_frames.hpp"
#include "glue/records.hpp"
#include "native/key_match.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace pyhelp;

namespace {

ClassRef this_class;  // for super() in its methods

void init(py::object self) {
    this_class.super(self).attr("__init__")(dep("ConstraintName").attr("UBRENTA"),
                                            dep("ConstraintKind").attr("SINGLE_COLUMN"));
}

void learn_constraints(py::object self, py::object column, py::object training_data) {
    (void)training_data;
    py::list columns;
    columns.append(column.attr("name"));
    self.attr("columns") = columns;
    self.attr("generate_id")();
    self.attr("constraint_learned") = py::bool_(true);
    py::object counts = column.attr("value_counts").attr("to_dict")();
    py::object processed = dep("get_processed_key");
    py::dict distribution;
    for_items(counts, [&](py::handle key, py::handle count) { distribution[processed(key)] = count; });
    self.attr("content")[py::str("frequency_distribution")] = distribution;
}

py::dict to_json(py::object self) { return glue::constraint_record(self); }

void from_json(py::object self, py::object json_obj) { glue::restore_record(this_class, self, json_obj); }

// ---------------------------------------------------------------------------------------------
// Check. A value matches when its text (pandas' text conversion) equals a stored key's text, or
// when it is a whole-valued decimal whose whole number's text does, or a flag whose JSON text does;
// a missing value never matches.

// The whole number a key text spells in Python's own form ("3", "-12"; not "03", "+3", "3.0").
std::optional<py::object> canonical_whole(py::handle text) {
    try {
        py::object n = as_int(text);
        if (py::str(n).equal(text)) return n;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    return std::nullopt;
}

// Bit patterns of the doubles that a whole-number key stands for: the double of the same value
// when it is exact, and -0.0 beside 0.0.
void add_whole_bits(py::handle n, std::vector<std::uint64_t> &bits) {
    double d;
    try {
        d = as_float(n).cast<double>();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OverflowError)) throw;
        return;
    }
    if (!as_int(py::float_(d)).equal(n)) return;
    bits.push_back(native::double_bits(d));
    if (d == 0.0) bits.push_back(native::double_bits(-0.0));
}

// Bit patterns of the doubles whose text is exactly `text` (Python's repr of a float).
void add_text_bits(py::handle text, std::vector<std::uint64_t> &bits) {
    py::object x;
    try {
        x = as_float(text);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return;
    }
    if (!py::repr(x).equal(text)) return;
    const double d = x.cast<double>();
    if (!std::isnan(d)) bits.push_back(native::double_bits(d));
}

struct KeyTexts {
    py::list texts;  // str() of every stored key, in stored order
    py::set text_set;
};

// Matches of a float64 column: text form or whole-number form; NaN never matches.
py::array_t<bool> match_f64(const double *values, std::size_t n, const KeyTexts &keys, bool with_texts) {
    std::vector<std::uint64_t> bits;
    for (py::handle text : keys.texts) {
        if (with_texts) add_text_bits(text, bits);
        if (auto whole = canonical_whole(text)) add_whole_bits(*whole, bits);
    }
    py::array_t<bool> out(static_cast<py::ssize_t>(n));
    auto *out_ptr = reinterpret_cast<std::uint8_t *>(out.mutable_data());
    {
        // Safe without the GIL: the keys are plain bit patterns and the buffers are held by the caller.
        py::gil_scoped_release release;
        native::match_bits_f64(values, n, bits, out_ptr);
    }
    return out;
}

// Matches of a whole-number column: its text is the number's decimal form, so only keys spelling
// a whole number in that form can match.
py::array_t<bool> match_i64(const std::int64_t *values, std::size_t n, const KeyTexts &keys) {
    std::vector<std::int64_t> wholes;
    for (py::handle text : keys.texts) {
        auto whole = canonical_whole(text);
        if (!whole) continue;
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(whole->ptr(), &overflow);
        if (overflow == 0) wholes.push_back(static_cast<std::int64_t>(v));
    }
    py::array_t<bool> out(static_cast<py::ssize_t>(n));
    auto *out_ptr = reinterpret_cast<std::uint8_t *>(out.mutable_data());
    {
        // Safe without the GIL: only C++ vectors and buffers held by the caller are touched.
        py::gil_scoped_release release;
        native::match_keys_i64(values, n, wholes, out_ptr);
    }
    return out;
}

bool as_whole_text_matches(py::handle value, const KeyTexts &keys) {
    double d;
    if (PyFloat_Check(value.ptr())) d = PyFloat_AsDouble(value.ptr());
    else if (py::isinstance(value, dep("np").attr("floating"))) d = as_float(value).cast<double>();
    else return false;
    if (!std::isfinite(d) || d != std::floor(d)) return false;
    return keys.text_set.contains(py::str(as_int(py::float_(d))));
}

// A record read back from JSON text holds a flag key as "true" or "false": a flag value also
// matches its JSON text.
bool json_flag_matches(py::handle value, const KeyTexts &keys) {
    if (!PyBool_Check(value.ptr()) && !py::isinstance(value, dep("np").attr("bool_"))) return false;
    return keys.text_set.contains(py::str(pyhelp::truthy(value) ? "true" : "false"));
}

// Other columns: pandas' text conversion and membership test, then the whole-valued decimals and
// the flags by their JSON text.
py::object match_general(py::object values, const KeyTexts &keys) {
    py::object matched = values.attr("astype")(builtin("str")).attr("isin")(keys.texts);
    if (glue::is_series(values)) {
        const char kind = glue::numpy_kind(values);
        py::object dtype_kind = values.attr("dtype").attr("kind");
        if (kind == 'b' || (kind == 0 && dtype_kind.equal(py::str("b")))) {
            py::list flags;
            if (keys.text_set.contains(py::str("true"))) flags.append(py::bool_(true));
            if (keys.text_set.contains(py::str("false"))) flags.append(py::bool_(false));
            if (!flags.empty()) matched = matched.attr("__or__")(values.attr("isin")(flags));
        } else if (kind == 'f' || (kind == 0 && dtype_kind.equal(py::str("f")))) {
            // Decimals of other widths, or with pandas' missing marker: their doubles are exact.
            py::object np = dep("np");
            auto arr = pyhelp::as_array<double>(values.attr("to_numpy")(
                py::arg("dtype") = np.attr("float64"), py::arg("na_value") = np.attr("nan")));
            matched = matched.attr("__or__")(match_f64(arr.data(), static_cast<std::size_t>(arr.size()), keys, false));
        } else if (kind == 'O' || (kind == 0 && dtype_kind.equal(py::str("O")))) {
            // Python objects, or pandas dtypes holding them (categories among them).
            py::list objects = values.attr("tolist")();
            py::array_t<bool> whole(static_cast<py::ssize_t>(objects.size()));
            bool *w = whole.mutable_data();
            for (std::size_t i = 0; i < objects.size(); ++i)
                w[i] = as_whole_text_matches(objects[i], keys) || json_flag_matches(objects[i], keys);
            matched = matched.attr("__or__")(whole);
        }
    }
    return matched.attr("__and__")(values.attr("notna")());
}

void check_violations(py::object self, py::object payload, py::object result_df) {
    py::object distribution = self.attr("content")[py::str("frequency_distribution")];
    KeyTexts keys;
    for (py::handle key : distribution.attr("keys")()) {
        py::str text(key);
        keys.texts.append(text);
        keys.text_set.add(text);
    }
    py::object values = payload[self.attr("columns")[py::int_(0)]];
    py::object id = self.attr("id");

    py::object matched;
    if (glue::is_series(values)) {
        if (auto buffer = glue::numeric_buffer(values)) {
            matched = buffer->f64 ? match_f64(buffer->f64, buffer->size, keys, true)
                                  : match_i64(buffer->i64, buffer->size, keys);
        }
    }
    if (!matched) matched = match_general(values, keys);

    py::object violated = matched.attr("__invert__")();
    if (glue::same_index(payload, result_df)) {
        result_df[id] = violated;
        return;
    }
    // Rows are matched by label; a result row whose label payload lacks is violating.
    if (!glue::is_series(violated))
        violated = dep("pd").attr("Series")(violated, py::arg("index") = payload.attr("index"));
    result_df[id] = violated.attr("reindex")(result_df.attr("index"), py::arg("fill_value") = true);
}

}  // namespace

ZK_MODULE(ubrenta, m) {
    bind_module(m);
    m.doc() = "Batch categorical distribution constraint: categories from the column statistics, checked on pandas rows.";
    import_as(m, "numpy", "np");
    import_as(m, "pandas", "pd");
    import_from(m, "zarn_kelpo_utils.drift.batch.constraints.column", "DataColumn");
    import_from(m, "zarn_kelpo_utils.drift.batch.constraints.rallowen", "Rallowen");
    import_from(m, "zarn_kelpo_utils.drift.batch.util.constants", "ConstraintKind");
    import_from(m, "zarn_kelpo_utils.drift.batch.util.constants", "ConstraintName");
    import_from(m, "zarn_kelpo_utils.drift.batch.util.constraint_utils", "get_processed_key");

    ClassBuilder cls(m, this_class, "Ubrenta", py::make_tuple(dep("Rallowen")),
                     "Batch categorical distribution constraint of one categorical or discrete column.\n\n"
                     "Content \"frequency_distribution\" maps every training category's key to its row "
                     "count; the check marks the rows whose value's text is the text of no stored key "
                     "(a whole-valued decimal also matches the key of its whole number; a missing value "
                     "never matches).");
    cls.def_init(&init)
        .def("learn_constraints", &learn_constraints, py::arg("column"), py::arg("training_data"))
        .def("_check_violations", &check_violations, py::arg("payload"), py::arg("result_df"))
        .def("to_json", &to_json)
        .def("from_json", &from_json, py::arg("json_obj"));
    cls.finish();
}
