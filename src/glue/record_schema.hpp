// What the record of each in-memory kind holds (fields, types, shapes and the values its check can
// read), written down as data, and the one walker that checks a record against it. `from_json` runs
// it before it changes anything, so a record its check could not read is refused at the door,
// naming the kind, the constraint id and the field, instead of failing later inside pandas or the
// outlier tests, or checking nothing. The record's "name" is not read: the set picks the kind by
// it, and the fields the check reads tell the kinds apart.
#pragma once

#include "pyhelp/pyhelp.hpp"

#include "glue/records.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace glue::schema {

namespace py = pybind11;

enum class Type : std::uint8_t {
    Number,        // int or float (a flag is no number), numpy's too; NaN included
    Bound,         // a Number that the check compares as a float: no whole number beyond any float, no NaN
    Finite,        // a Number that a float holds, finite
    Count,         // a whole number that an int64 holds, not below 0
    Text,
    Column,        // one column name: a text or a number
    Value,         // one stored value: anything that is not list-like, and not a missing value
    Mapping,       // a mapping holding `fields` (further keys pass)
    Distribution,  // a Mapping of a fitted distribution, of a family the host's fitting writes
    Range,         // a Mapping of a range, its "min" at or below its "max"
    List,          // a list (or tuple) of `item`, of exactly `length` items when that is not 0
    Map,           // a mapping from category keys (single values, not missing) to `item`
};

struct Node;

struct Field {
    const char *key;
    const Node *node;
    bool required;
};

struct Node {
    Type type;
    const char *expected;  // "a number": the message's "must be <expected>"
    const Node *item = nullptr;
    const Field *fields = nullptr;
    std::size_t n_fields = 0;
    std::size_t length = 0;
};

// One in-memory kind: its name, the ConstraintKind value it writes, and the nodes of its
// "columns" and "content".
struct Kind {
    const char *name;
    const char *kind;
    const Node *columns;
    const Node *content;
};

template <std::size_t N>
constexpr Node mapping(const char *expected, const Field (&fields)[N], Type type = Type::Mapping) {
    return Node{type, expected, nullptr, fields, N, 0};
}

// ---------------------------------------------------------------------------------------------
// The shared pieces

inline constexpr Node kNumber{Type::Number, "a number"};
inline constexpr Node kBound{Type::Bound, "a number"};
inline constexpr Node kFinite{Type::Finite, "a number"};
inline constexpr Node kCount{Type::Count, "a whole number"};
inline constexpr Node kText{Type::Text, "a text"};
inline constexpr Node kColumn{Type::Column, "one column name (a text or number)"};
inline constexpr Node kValue{Type::Value, "a single value"};
inline constexpr Node kNumbers{Type::List, "a list of numbers", &kNumber};
inline constexpr Node kParameters{Type::List, "a list of numbers", &kFinite};
inline constexpr Node kOneColumn{Type::List, "a list of one column name", &kColumn, nullptr, 0, 1};
inline constexpr Node kTwoColumns{Type::List, "a list of two column names", &kColumn, nullptr, 0, 2};

// A fitted distribution; further keys (what a fit adds) pass unread.
inline constexpr Field kDistributionFields[] = {
    {"name", &kText, true},          {"parameters", &kParameters, true}, {"ks_statistic", &kNumber, false},
    {"bic", &kNumber, false},        {"count", &kCount, false},          {"frequent_values", &kNumbers, false},
};
inline constexpr Node kDistribution = mapping("a fitted distribution mapping", kDistributionFields, Type::Distribution);

inline constexpr Field kRangeFields[] = {{"min", &kBound, true}, {"max", &kBound, true}, {"count", &kCount, false}};
inline constexpr Node kRange = mapping("a range mapping", kRangeFields, Type::Range);
inline constexpr Node kRanges{Type::List, "a list of ranges", &kRange};

inline constexpr Node kValues{Type::List, "a list of single values", &kValue};
inline constexpr Field kRarePairFields[] = {{"source_value", &kValue, true}, {"target_values", &kValues, true}};
inline constexpr Node kRarePair = mapping("a rare pair mapping", kRarePairFields);

// ---------------------------------------------------------------------------------------------
// The kinds

inline constexpr Field kNumericDistributionContent[] = {{"distribution", &kDistribution, true}};
inline constexpr Node kNumericDistribution = mapping("a mapping", kNumericDistributionContent);
inline constexpr Kind kKestovin{"numeric_distribution", "single_column", &kOneColumn, &kNumericDistribution};

inline constexpr Node kCategoryDistributions{Type::Map, "a mapping of categories to distributions", &kDistribution};
inline constexpr Field kCategoricalDistributionContent[] = {
    {"source_column", &kColumn, true}, {"target_column", &kColumn, true}, {"distribution", &kCategoryDistributions, true}};
inline constexpr Node kCategoricalDistribution = mapping("a mapping", kCategoricalDistributionContent);
inline constexpr Kind kYardovan{"categorical_numeric_distribution", "two_column", &kTwoColumns,
                                &kCategoricalDistribution};

inline constexpr Node kCategoryRanges{Type::Map, "a mapping of categories to lists of ranges", &kRanges};
inline constexpr Field kCategoricalRangeContent[] = {
    {"source_column", &kColumn, true}, {"target_column", &kColumn, true}, {"ranges", &kCategoryRanges, true}};
inline constexpr Node kCategoricalRange = mapping("a mapping", kCategoricalRangeContent);
inline constexpr Kind kWistrel{"categorical_numeric_range", "two_column", &kTwoColumns, &kCategoricalRange};

inline constexpr Node kRarePairs{Type::List, "a list of rare pairs", &kRarePair};
inline constexpr Field kRarePairContent[] = {
    {"source_column", &kColumn, true}, {"target_column", &kColumn, true}, {"rare_combinations", &kRarePairs, true}};
inline constexpr Node kRarePairRecord = mapping("a mapping", kRarePairContent);
inline constexpr Kind kZintaro{"categorical_categorical_distribution", "two_column", &kTwoColumns, &kRarePairRecord};

// ---------------------------------------------------------------------------------------------
// The walker

namespace detail {

inline bool is_number(PyObject *v) {
    if (PyBool_Check(v)) return false;
    if (PyLong_Check(v) || PyFloat_Check(v)) return true;
    py::module_ np = py::module_::import("numpy");
    return py::isinstance(v, np.attr("integer")) || py::isinstance(v, np.attr("floating"));
}

inline bool is_whole(PyObject *v) {
    if (PyBool_Check(v)) return false;
    return PyLong_Check(v) || py::isinstance(v, py::module_::import("numpy").attr("integer"));
}

inline bool is_list(PyObject *v) { return PyList_Check(v) || PyTuple_Check(v); }

// A missing value as pandas reads one (None, NaN, NaT, NA): rows holding one are never checked.
// Texts, whole numbers and floats are told by their type and value, never by their own methods.
inline bool is_missing(py::handle v) {
    PyObject *p = v.ptr();
    if (p == Py_None) return true;
    if (PyFloat_Check(p)) return std::isnan(PyFloat_AS_DOUBLE(p));
    if (PyUnicode_Check(p) || PyLong_Check(p)) return false;
    return pyhelp::truthy(py::module_::import("pandas").attr("isna")(v));
}

// A whole number that no float holds (a flag or numpy's whole numbers never are).
inline bool beyond_float(PyObject *v) {
    if (!PyLong_Check(v) || PyBool_Check(v)) return false;
    PyLong_AsDouble(v);
    if (!PyErr_Occurred()) return false;
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
    PyErr_Clear();
    return true;
}

inline bool list_like(py::handle v) {
    PyObject *p = v.ptr();
    if (PyUnicode_CheckExact(p) || PyLong_CheckExact(p) || PyFloat_CheckExact(p) || PyBool_Check(p) || p == Py_None)
        return false;
    return pyhelp::truthy(py::module_::import("pandas").attr("api").attr("types").attr("is_list_like")(v));
}

inline bool is_scalar(py::handle v) {
    return pyhelp::truthy(py::module_::import("pandas").attr("api").attr("types").attr("is_scalar")(v));
}

// repr() for a message; an object whose own repr fails is shown by its type.
inline py::str shown(py::handle v) {
    PyObject *r = PyObject_Repr(v.ptr());
    if (r) return pyhelp::steal(r);
    PyErr_Clear();
    return py::str("<" + pyhelp::type_name(v) + ">");
}

class Walker {
  public:
    Walker(const Kind &kind, py::handle record) : kind_(kind), record_(record) {}

    void record() {
        if (!is_mapping(record_))
            pyhelp::raise(PyExc_TypeError,
                          std::string(kind_.name) + " record: json_obj must be a constraint record, a mapping "
                                                    "(json.loads of the JSON text), not " +
                              pyhelp::type_name(record_) + ".");
        const Field fields[] = {{"id", &kText, true},
                                {"kind", &kText, true},
                                {"columns", kind_.columns, true},
                                {"content", kind_.content, true}};
        walk_fields(record_, fields, sizeof fields / sizeof fields[0]);
        require_equal("kind", kind_.kind);
        if (kind_.columns == &kTwoColumns) require_pair_columns();
    }

  private:
    const Kind &kind_;
    py::handle record_;
    std::vector<py::object> path_;  // keys and positions from the record down

    py::str refusal(py::handle what) {
        py::str field("");
        for (const auto &step : path_) field = py::str("{}[{}]").format(field, shown(step));
        py::object id = pyhelp::get_or_none(record_, "id");
        return py::str("{} record: {} {} (constraint id {}).").format(kind_.name, field, what, shown(id));
    }

    [[noreturn]] void refuse(PyObject *type, py::handle what) { pyhelp::raise(type, refusal(what)); }

    // The refusal, with the error that told it as its context.
    [[noreturn]] void refuse_while_handling(py::error_already_set &caught, PyObject *type, py::handle what) {
        pyhelp::raise_while_handling(type, refusal(what), caught);
    }

    static constexpr const char *kNeverChecked = "which checks nothing: rows with a missing value are never checked";

    // A distribution whose fields have their types: its family is one the host's fitting writes
    // (asked of the host, which alone knows them), with as many parameters as the family takes and
    // a scale (the last) above 0, and shapes the family takes (asked of the host too). Anything
    // else raises inside the outlier test or marks nothing.
    //
    // Every path here returns or raises a Python exception. Nothing we do could mend a C++
    // exception thrown below the host's Python code (scipy's quantile code of some families
    // throws one): it unwinds through the interpreter's frames before it reaches us and leaves
    // them damaged. So the host evaluates only the families it fits, whose quantiles throw none,
    // and an error that its evaluation raises is a refusal.
    void judge_distribution(py::handle distribution) {
        py::object name, parameters;
        item_of(distribution, py::str("name"), name);
        item_of(distribution, py::str("parameters"), parameters);
        py::module_ util = py::module_::import("service.core.constraints.util");
        py::object count = util.attr("distribution_parameter_count")(name);
        path_.push_back(py::str("name"));
        if (count.is_none())
            refuse(PyExc_ValueError,
                   py::str("must be a distribution family that the fitting writes, not {}").format(shown(name)));
        path_.back() = py::str("parameters");
        py::tuple items = py::reinterpret_steal<py::tuple>(pyhelp::steal(PySequence_Tuple(parameters.ptr())).release());
        if (!count.equal(py::int_(items.size())))
            refuse(PyExc_ValueError, py::str("must hold the {} parameters of the family {}, not {}")
                                         .format(count, shown(name), items.size()));
        if (items.size() == 0) {  // no scale to judge (a family always takes one)
            path_.pop_back();
            return;
        }
        // Finite numbers by now, each read as a float: compared by value, not by its own `>`.
        py::object scale = items[items.size() - 1];
        const double value = PyFloat_AsDouble(scale.ptr());
        if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        if (!(value > 0.0)) {
            path_.push_back(py::int_(items.size() - 1));
            refuse(PyExc_ValueError, py::str("is the scale, which must be above 0, not {}").format(shown(scale)));
        }
        py::object takes = util.attr("distribution_takes");
        py::object taken;
        try {
            taken = takes(name, items);
        } catch (py::error_already_set &error) {
            if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_ArithmeticError) &&
                !error.matches(PyExc_RuntimeError))
                throw;
            refuse_while_handling(error, PyExc_ValueError, not_taken(name, parameters));
        }
        if (!pyhelp::truthy(taken)) refuse(PyExc_ValueError, not_taken(name, parameters));
        path_.pop_back();
    }

    // Numbers by now, compared by value as Python compares them: the check marks what lies below
    // "min" or above "max", so an inverted range marks every row.
    void judge_range(py::handle range) {
        py::object low = range[py::str("min")], high = range[py::str("max")];
        if (pyhelp::lt(high, low))
            refuse(PyExc_ValueError, py::str("is a range whose 'min' {} lies above its 'max' {}, which marks every row")
                                         .format(shown(low), shown(high)));
    }

    static py::str not_taken(py::handle name, py::handle parameters) {
        return py::str("must be parameters that the family {} takes, not {}").format(shown(name), shown(parameters));
    }

    [[noreturn]] void refuse_type(const Node &node, py::handle value) {
        refuse(PyExc_TypeError, py::str("must be {}, not {}").format(node.expected, pyhelp::type_name(value)));
    }

    // A pair's "columns" are its content's source and target: the check reads the content's, its
    // messages name the record's.
    void require_pair_columns() {
        py::object columns = record_[py::str("columns")], content = record_[py::str("content")];
        py::list pair;
        pair.append(content[py::str("source_column")]);
        pair.append(content[py::str("target_column")]);
        py::list held = py::reinterpret_steal<py::list>(pyhelp::steal(PySequence_List(columns.ptr())).release());
        if (held.equal(pair)) return;
        path_.assign(1, py::str("columns"));
        refuse(PyExc_ValueError, py::str("must be the content's source and target columns {}, not {}")
                                     .format(shown(pair), shown(columns)));
    }

    void require_equal(const char *key, const char *expected) {
        py::object value = pyhelp::get_or_none(record_, key);
        if (value.equal(py::str(expected))) return;
        path_.assign(1, py::str(key));
        refuse(PyExc_ValueError, py::str("must be {!r}, not {}").format(expected, shown(value)));
    }

    // The item of `container` under `key`; false when it holds none.
    static bool item_of(py::handle container, py::handle key, py::object &out) {
        if (PyDict_Check(container.ptr())) {
            PyObject *found = PyDict_GetItemWithError(container.ptr(), key.ptr());
            if (!found && PyErr_Occurred()) throw py::error_already_set();
            if (!found) return false;
            out = py::reinterpret_borrow<py::object>(found);
            return true;
        }
        if (!pyhelp::contains(container, key)) return false;
        out = container[key];
        return true;
    }

    void walk_fields(py::handle mapping, const Field *fields, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            const Field &field = fields[i];
            py::str key(field.key);
            path_.push_back(key);
            py::object value;
            if (item_of(mapping, key, value))
                walk(*field.node, value);
            else if (field.required)
                refuse(PyExc_TypeError, py::str("is missing: it must be {}").format(field.node->expected));
            path_.pop_back();
        }
    }

    void walk(const Node &node, py::handle value) {
        PyObject *v = value.ptr();
        switch (node.type) {
        case Type::Number:
            if (!is_number(v)) refuse_type(node, value);
            return;
        case Type::Bound:
        case Type::Finite: {
            if (!is_number(v)) refuse_type(node, value);
            // Compared as a float, a whole number beyond any float raises OverflowError.
            if (beyond_float(v)) refuse(PyExc_ValueError, py::str("is a whole number beyond any float"));
            const double number = PyFloat_AsDouble(v);
            if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            if (node.type == Type::Finite && !std::isfinite(number))
                refuse(PyExc_ValueError, py::str("must be a finite number, not {}").format(shown(value)));
            // Every comparison with NaN is false: a bound of NaN marks nothing.
            if (std::isnan(number)) refuse(PyExc_ValueError, py::str("is NaN, a bound that checks nothing"));
            return;
        }
        case Type::Count:
            if (!is_whole(v)) refuse_type(node, value);
            if (pyhelp::lt(value, py::int_(0)))
                refuse(PyExc_ValueError, py::str("must not be below 0, not {}").format(shown(value)));
            // Counts are read into int64 columns.
            if (pyhelp::lt(py::int_(INT64_MAX), value))
                refuse(PyExc_ValueError,
                       py::str("must be at most {} (an int64), not {}").format(py::int_(INT64_MAX), shown(value)));
            return;
        case Type::Text:
            if (!PyUnicode_Check(v)) refuse_type(node, value);
            return;
        case Type::Column:
            if (!PyUnicode_Check(v) && !is_number(v)) refuse_type(node, value);
            return;
        case Type::Value:
            if (list_like(value)) refuse_type(node, value);
            if (is_missing(value)) refuse(PyExc_ValueError, py::str("is a missing value, {}").format(kNeverChecked));
            return;
        case Type::Mapping:
        case Type::Distribution:
        case Type::Range:
            if (!is_mapping(value)) refuse_type(node, value);
            walk_fields(value, node.fields, node.n_fields);
            if (node.type == Type::Distribution) judge_distribution(value);
            if (node.type == Type::Range) judge_range(value);
            return;
        case Type::List: {
            if (!is_list(v)) refuse_type(node, value);
            // The items as they are now: walking an item runs Python code (a mapping's own
            // lookup) that may change the list under us.
            py::tuple items = py::reinterpret_steal<py::tuple>(pyhelp::steal(PySequence_Tuple(v)).release());
            const auto n = static_cast<std::size_t>(items.size());
            if (node.length && n != node.length)
                refuse(PyExc_ValueError, py::str("must be {}, not {} items").format(node.expected, n));
            for (std::size_t i = 0; i < n; ++i) {
                path_.push_back(py::int_(i));
                walk(*node.item, items[i]);
                path_.pop_back();
            }
            return;
        }
        case Type::Map:
            if (!is_mapping(value)) refuse_type(node, value);
            for (py::handle pair : value.attr("items")()) {
                py::object key = pair[py::int_(0)];
                path_.push_back(key);
                if (!is_scalar(key))
                    refuse(PyExc_TypeError, py::str("is a category key that must be a text, number or flag, not {}")
                                                .format(pyhelp::type_name(key)));
                if (is_missing(key))
                    refuse(PyExc_ValueError, py::str("is a missing category key, {}").format(kNeverChecked));
                walk(*node.item, pair[py::int_(1)]);
                path_.pop_back();
            }
            return;
        }
    }
};

}  // namespace detail

// Refuses (TypeError or ValueError) a record of `kind` that its check could not read: no
// mapping, a field missing or of another type or shape. Unknown keys pass.
inline void check_record(const Kind &kind, py::handle record) { detail::Walker(kind, record).record(); }

}  // namespace glue::schema
