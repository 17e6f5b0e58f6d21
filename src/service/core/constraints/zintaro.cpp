// `Zintaro`: the categorical-categorical distribution constraint. It learns, for each value of a
// source column, the values of a target column that occur with it in clearly fewer rows than the
// two values' own frequencies predict, and marks the scoring rows that hold such a pair.
#include "pyhelp/pyhelp.hpp"

#include "glue/coding.hpp"
#include "glue/joint_counts.hpp"
#include "glue/check_rows.hpp"
#include "glue/records.hpp"
#include "glue/record_schema.hpp"
#include "glue/rare_pairs_learning.hpp"
#include "native/rare_pairs.hpp"
#include "service/core/constraints/zintaro_kind.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace pyhelp;

namespace {

ClassRef this_class;  // for super() in its methods

void init(py::object self) {
    this_class.super(self).attr("__init__")(dep("ConstraintName").attr("ZINTARO"), dep("ConstraintKind").attr("TWO_COLUMN"));
    self.attr("src_col_name") = py::none();
    self.attr("trgt_col_name") = py::none();
    self.attr("rare_combinations") = dep("OrderedDict")();
}

// ---------------------------------------------------------------------------------------------
// Private operations: supports, lifts and the full grid of expected joint counts

py::dict get_support(py::object, py::object category_counts, py::object totals_rows) {
    py::object total = to_int(totals_rows, "totals_rows");
    require_dict(category_counts, "category_counts");
    return glue::support(category_counts, total);
}

py::dict get_lift(py::object, py::object src_col_support, py::object trgt_col_support) {
    require_dict(src_col_support, "src_col_support");
    require_dict(trgt_col_support, "trgt_col_support");
    return glue::lift(src_col_support, trgt_col_support);
}

py::dict get_expected_joint_counts(py::object self, py::object src_unique_counts, py::object trgt_unique_counts,
                                   py::object total_rows) {
    py::object total = to_int(total_rows, "total_rows");
    require_dict(src_unique_counts, "src_unique_counts");
    require_dict(trgt_unique_counts, "trgt_unique_counts");
    py::object src_support = private_op(self, "Zintaro", "__get_support")(src_unique_counts, total);
    py::object trgt_support = private_op(self, "Zintaro", "__get_support")(trgt_unique_counts, total);
    py::object lifts = private_op(self, "Zintaro", "__get_lift")(src_support, trgt_support);
    return glue::expected_counts(lifts, dep("CATEGORY_PROPORTION_THRESHOLD"), total);
}

// ---------------------------------------------------------------------------------------------
// Learning

void learn_constraints(py::object self, py::object source_column, py::object target_column,
                       py::object training_data) {
    glue::OwnCoding coding;
    glue::learn_rare_pairs(zintaro_kind(this_module()), self, source_column, target_column, training_data, coding);
}

// ---------------------------------------------------------------------------------------------
// Check

using Pairs = std::vector<std::pair<py::object, py::object>>;

// Rows selected per pair with pandas equality, one pair at a time: for values that cannot be
// hashed, which no coding of the columns can look up. Texts compare as Python compares them, and a
// missing value equals nothing, as in the codes.
bool mark_pair_by_pair(py::object self, const Pairs &pairs, py::object payload, py::object result_df,
                       py::object src_name, py::object trgt_name) {
    std::vector<std::uint8_t> marked;
    for (const auto &[s, t] : pairs) {
        const auto equal = [&](py::handle name, py::handle value) -> py::object {
            return glue::ColumnCodes::bool_mask(
                glue::coding::compare_column(glue::compared_column(payload[name]), value, Py_EQ, true));
        };
        auto both = pyhelp::as_array<bool>(bit_and(equal(src_name, s), equal(trgt_name, t)));
        marked.resize(static_cast<std::size_t>(both.size()), 0);
        for (py::ssize_t i = 0; i < both.size(); ++i) marked[static_cast<std::size_t>(i)] |= both.data()[i];
    }
    glue::Positions rows;
    for (std::size_t i = 0; i < marked.size(); ++i)
        if (marked[i]) rows.push_back(static_cast<std::int64_t>(i));
    if (rows.empty()) return false;
    glue::mark_rows(self, payload, rows, result_df);
    return true;
}

py::object check_pairs(py::object self, const Pairs &pairs, py::object payload, py::object result_df);

// An iterator over the stored rare pairs; a value that cannot be iterated is no list of them.
py::object rare_pairs_iter(py::handle self, py::handle combinations) {
    PyObject *it = PyObject_GetIter(combinations.ptr());
    if (it) return steal(it);
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    glue::refuse_record(self, "'rare_combinations' must be a list of rare pairs", combinations);
}

py::object check_violations(py::object self, py::object payload, py::object result_df) {
    glue::require_column_name(self, "source_column", self.attr("src_col_name"));
    glue::require_column_name(self, "target_column", self.attr("trgt_col_name"));
    // A constraint restored from the record of one that learned nothing holds None here: it has
    // nothing to check. A malformed rare pair is refused before any pair is checked.
    py::object combinations = self.attr("rare_combinations");
    Pairs pairs;
    if (!combinations.is_none()) {
        py::object entries = rare_pairs_iter(self, combinations);
        while (PyObject *next = PyIter_Next(entries.ptr())) {
            py::object r = steal(next);
            if (!glue::is_mapping(r))
                glue::refuse_record(self, "a rare pair of 'rare_combinations' must be a mapping", r);
            py::object s = get_or_none(r, "source_value");
            glue::require_single_value(self, "a rare pair's 'source_value'", s);
            py::object targets = get_or_none(r, "target_values");
            if (targets.is_none()) continue;
            if (!PyList_Check(targets.ptr()))
                glue::refuse_record(self, "a rare pair's 'target_values' must be a list", targets);
            for (py::handle t : targets) {
                glue::require_single_value(self, "a value of a rare pair's 'target_values'", t);
                pairs.emplace_back(s, py::reinterpret_borrow<py::object>(t));
            }
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return pairs.empty() ? py::dict() : check_pairs(self, pairs, payload, result_df);
}

py::object check_pairs(py::object self, const Pairs &pairs, py::object payload, py::object result_df) {
    py::object src_name = self.attr("src_col_name");
    py::object trgt_name = self.attr("trgt_col_name");
    // A content column may differ from "columns", which the payload was checked for.
    glue::require_payload_column(self, payload, src_name, "source_column");
    glue::require_payload_column(self, payload, trgt_name, "target_column");
    py::object src_col = glue::compared_column(payload[src_name]);
    py::object trgt_col = glue::compared_column(payload[trgt_name]);
    glue::payload_column(self, payload, py::str("scoring_id"));  // the rows are marked through it: read first
    auto violation = [&]() { return self.attr("get_violation_info")(py::str("QVRDD9001E"), self.attr("columns")); };
    auto by_pair = [&]() -> py::object {
        if (!mark_pair_by_pair(self, pairs, payload, result_df, src_name, trgt_name)) return py::dict();
        return violation();
    };

    // A stored value that is no plain value or numpy number (only a record built in Python holds
    // one) compares by its own `==`, which the codes never call: pair by pair, as pandas does.
    py::module_ np = py::module_::import("numpy");
    py::object numpy_number = py::make_tuple(np.attr("number"), np.attr("bool_"));
    auto plain = [&](const py::object &value) {
        native::ValueKey key;
        return glue::coding::value_key(value.ptr(), key) || py::isinstance(value, numpy_number);
    };
    glue::ValueClasses src_classes, trgt_classes;
    std::vector<std::pair<int32_t, int32_t>> class_pairs;
    for (const auto &[s, t] : pairs) {
        if (!plain(s) || !plain(t)) return by_pair();
        int32_t cs = 0, ct = 0;
        if (!src_classes.assign(s, cs) || !trgt_classes.assign(t, ct)) return by_pair();
        class_pairs.emplace_back(cs, ct);
    }
    glue::ColumnCodes src(src_col), trgt(trgt_col);
    glue::ClassMatch src_match, trgt_match;
    if (!src_classes.match(src, src_match) || !trgt_classes.match(trgt, trgt_match)) return by_pair();

    // The pairs over the dense numbers of the matched codes.
    std::vector<std::pair<int32_t, int32_t>> code_pairs;
    for (const auto &[cs, ct] : class_pairs)
        for (int32_t s : src_match.ids[static_cast<std::size_t>(cs)])
            for (int32_t t : trgt_match.ids[static_cast<std::size_t>(ct)]) code_pairs.emplace_back(s, t);
    const native::PairTable table = native::pair_table(std::move(code_pairs), src_match.n_ids);

    const std::size_t n_rows = src.codes().size();
    if (trgt.codes().size() != n_rows) raise(PyExc_ValueError, "Source and target columns differ in length.");
    py::array_t<bool> mask(static_cast<py::ssize_t>(n_rows));
    uint8_t *out = reinterpret_cast<uint8_t *>(mask.mutable_data());
    std::size_t marked = 0;
    {
        // Safe without the GIL: the kernel reads the checked copies of the codes (each -1 or below
        // the size of its table) and the tables held above, and writes the new mask array, none of
        // which another thread can reach.
        py::gil_scoped_release release;
        marked = native::match_rare_pairs(src.codes().data(), src_match.compact.data(), trgt.codes().data(),
                                          trgt_match.compact.data(), n_rows, table.offsets, table.targets, out);
    }
    if (marked == 0) return py::dict();
    glue::Positions rows;
    rows.reserve(marked);
    for (std::size_t i = 0; i < n_rows; ++i)
        if (out[i]) rows.push_back(static_cast<std::int64_t>(i));
    glue::mark_rows(self, payload, rows, result_df);
    return violation();
}

// The check over the payload rows at `rows` (None: every row). The pairs are matched over whole
// columns, so a payload with missing values is narrowed to the rows looked at first, as ever.
py::object check_rows(py::object self, py::object payload, py::object rows, py::object result_df) {
    if (rows.is_none()) return check_violations(self, payload, result_df);
    glue::checked_rows(rows, static_cast<std::size_t>(py::len(payload)));  // positions in range, or refused
    return check_violations(self, payload.attr("take")(rows), result_df);
}

// ---------------------------------------------------------------------------------------------
// Records

py::dict to_json(py::object self) { return glue::constraint_record(self); }

void from_json(py::object self, py::object json_obj) {
    glue::schema::check_record(glue::schema::kZintaro, json_obj);
    this_class.super(self).attr("from_json")(json_obj);
    py::object content = self.attr("content");
    self.attr("src_col_name") = get_or_none(content, "source_column");
    self.attr("trgt_col_name") = get_or_none(content, "target_column");
    self.attr("rare_combinations") = get_or_none(content, "rare_combinations");
}

}  // namespace

ZK_MODULE(zintaro, m) {
    bind_module(m);
    m.doc() = "Categorical-categorical distribution constraint: rare value pairs of two columns.";
    import_from(m, "collections", "OrderedDict");
    import_as(m, "pandas", "pd");
    import_from(m, "service.core.constraints.column", "DataColumn");
    import_from(m, "service.core.constraints.constants", "ConstraintKind");
    import_from(m, "service.core.constraints.constants", "ConstraintName");
    py::object base = import_from(m, "service.core.constraints.rallowen", "Rallowen");
    m.attr("CATEGORY_PROPORTION_THRESHOLD") = py::float_(0.1);

    const std::string from_json_doc = glue::from_json_doc();
    ClassBuilder cls(m, this_class, "Zintaro", py::make_tuple(base),
                     "Rare value pairs of a source and a target column.\n\n"
                     "learn_constraints keeps, per source value, the target values that occur with it in "
                     "fewer rows than expected; a check marks the scoring rows that hold such a pair.");
        cls.def_init(&init)
        .def("learn_constraints", &learn_constraints, py::arg("source_column"), py::arg("target_column"),
             py::arg("training_data"))
        .def("to_json", &to_json, glue::kToJsonDoc)
        .def("_check_violations", &check_violations, py::arg("payload"), py::arg("result_df"))
        .def("_check_rows", &check_rows, py::arg("payload"), py::arg("rows"), py::arg("result_df"))
        .def("from_json", &from_json, py::arg("json_obj"), from_json_doc.c_str())
        .def_private("__get_support", &get_support, py::arg("category_counts"), py::arg("totals_rows"))
        .def_private("__get_lift", &get_lift, py::arg("src_col_support"), py::arg("trgt_col_support"))
        .def_private("__get_expected_joint_counts", &get_expected_joint_counts, py::arg("src_unique_counts"),
                     py::arg("trgt_unique_counts"), py::arg("total_rows"));
    cls.finish();
}
