// The learning of the rare-pair kind (`Zintaro`) from the codes of its two columns. Shared by the
// kind, which codes the pair itself, and by the learner, which hands it the codes of columns
// it coded once for the whole learning. What the learning asks of the kind (its private
// operations, its proportion threshold) the kind names in a RarePairKind.
#pragma once

#include "pyhelp/pyhelp.hpp"

#include "glue/category_pooling.hpp"
#include "glue/coding.hpp"
#include "glue/records.hpp"
#include "native/rare_pairs.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace glue {

namespace py = pybind11;

// One column of a pair coded for the kind: per row a code into `uniques` (-1 for a missing
// value), the source by ascending value, the target by first appearance. The codes are `own`, or
// those of an array that `keep` holds (`kept`).
struct SideCoding {
    py::list uniques;
    std::vector<std::int64_t> own;
    py::object keep;
    const std::int64_t *kept = nullptr;
    std::size_t kept_size = 0;

    const std::int64_t *data() const { return kept ? kept : own.data(); }
    std::size_t size() const { return kept ? kept_size : own.size(); }
};

struct PairCoding {
    SideCoding src, trgt;
};

// Column `values` coded as the kind codes a side (`sort`: by ascending value).
inline SideCoding coded_side(py::handle /*name*/, py::handle values, bool sort) {
    coding::ValueCodes<std::int64_t> coded = code_by_value(values, sort);
    SideCoding out;
    out.uniques = coding::as_list(coded.uniques);
    out.own = std::move(coded.codes);
    return out;
}

// A column of a pair that the category rule pools (pools_categories), as the kind takes it:
// values pooled into one category are one value, keyed by the category's key, so that numbers of
// any type are ordered by value.
struct PooledSide {
    std::shared_ptr<const CategoryCodes> coded;
    std::vector<std::size_t> by_key;  // the categories by ascending key
};

// The pooled side of column `name` (`values`, counted by `column` as the learning's column object
// counts it), from its coding by `coder` (see learn_rare_pairs), or nothing where the rule does not
// pool. Keys that have no order among themselves (texts beside numbers) raise the sort's
// TypeError, naming the column.
template <typename Coder>
std::optional<PooledSide> pooled_side(Coder &coder, py::handle values, py::handle column, py::handle name) {
    if (!pools_categories(values, column.attr("value_counts"))) return std::nullopt;
    std::shared_ptr<const CategoryCodes> coded = coder.categories(name, values);
    std::vector<std::size_t> by_key = coded->by_key(name);
    return PooledSide{std::move(coded), std::move(by_key)};
}

// Each value's rows in ascending order of value: the pooled side's categories, else the column
// object's value counts.
inline py::object sorted_counts(py::handle column, const std::optional<PooledSide> &pooled) {
    if (!pooled) return column.attr("value_counts").attr("sort_index")().attr("to_dict")();
    py::dict counts;
    const std::vector<Category> &categories = pooled->coded->categories();
    for (const auto c : pooled->by_key) counts[categories[c].key] = py::int_(categories[c].rows);
    return counts;
}

// A pooled side coded as the kind codes a side: by ascending key (`sort`), else by first
// appearance (the categories' own numbering).
inline SideCoding pooled_codes(const PooledSide &pooled, bool sort) {
    const std::vector<Category> &categories = pooled.coded->categories();
    std::vector<std::int64_t> code(categories.size());
    SideCoding out;
    for (std::size_t i = 0; i < categories.size(); ++i) {
        const std::size_t c = sort ? pooled.by_key[i] : i;
        code[c] = static_cast<std::int64_t>(i);
        out.uniques.append(categories[c].key);
    }
    out.own = pooled.coded->row_codes(code);
    return out;
}

// The kind's own coding of a pair's columns, for this one learning: `side` codes a column as the
// kind codes a side, `categories` codes it in the category rule.
struct OwnCoding {
    SideCoding side(py::handle name, py::handle values, bool sort) { return coded_side(name, values, sort); }

    std::shared_ptr<const CategoryCodes> categories(py::handle /*name*/, py::handle values) {
        return std::make_shared<const CategoryCodes>(FormCodes(values));
    }
};

namespace rare_pairs_detail {

// The mapping's values as doubles, in its order, and its keys. Returns whether every value is a
// float, so that double arithmetic on them is Python's own.
inline bool supports_as_doubles(py::handle supports, std::vector<double> &values, py::list &keys) {
    bool all_float = true;
    pyhelp::for_items(supports, [&](py::handle key, py::handle value) {
        all_float = all_float && PyFloat_Check(value.ptr());
        double v = PyFloat_AsDouble(value.ptr());
        if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        values.push_back(v);
        keys.append(key);
    });
    return all_float;
}

inline bool finite_non_negative(const std::vector<double> &values, double &largest) {
    largest = 0;
    for (double v : values) {
        if (!std::isfinite(v) || v < 0) return false;
        largest = std::max(largest, v);
    }
    return true;
}

// Position of each key of `keys` in a new mapping key -> position.
inline py::dict positions(const py::list &keys) {
    py::dict out;
    for (std::size_t i = 0; i < keys.size(); ++i) out[keys[i]] = py::int_(i);
    return out;
}

inline std::int64_t position_or_missing(const py::dict &pos, py::handle key) {
    PyObject *found = PyDict_GetItemWithError(pos.ptr(), key.ptr());
    if (!found) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return -1;
    }
    return PyLong_AsLongLong(found);
}

}  // namespace rare_pairs_detail

// What the learning asks of its kind, named by the kind: the private operations it calls on the
// instance (looked up there at each call, so a subclass's own are used) and the proportion
// threshold, looked up in the kind's module at each use.
struct RarePairKind {
    py::handle module;
    const char *cls;              // the class whose private operations these are
    const char *support;          // (value counts, total rows) -> supports
    const char *expected_counts;  // (source counts, target counts, total rows) -> the grid
    const char *proportion;       // the threshold's name in `module`
};

namespace rare_pairs_detail {

// The supports of both columns' values, as the kind computes them, and whether the search may stop
// at the first target too frequent (the kernel's `monotone`).
struct Supports {
    std::vector<double> src, trgt;
    py::list src_keys, trgt_keys;
    double proportion = 0;
    bool monotone = false;
};

inline Supports pair_supports(const RarePairKind &kind, py::handle self, py::object src_counts,
                              py::object trgt_counts, std::size_t n_rows) {
    py::int_ total_rows(n_rows);
    pyhelp::require_dict(src_counts, "src_unique_counts");
    pyhelp::require_dict(trgt_counts, "trgt_unique_counts");

    // Supports come from the same Python division as the grid's; the grid itself is not built.
    Supports out;
    const auto support = [&](py::handle counts) {
        return pyhelp::private_op(self, kind.cls, kind.support)(counts, total_rows);
    };
    bool floats = supports_as_doubles(support(src_counts), out.src, out.src_keys);
    floats = supports_as_doubles(support(trgt_counts), out.trgt, out.trgt_keys) && floats;
    py::object proportion_obj = kind.module.attr(kind.proportion);
    floats = floats && PyFloat_Check(proportion_obj.ptr());
    out.proportion = floats ? pyhelp::to_double(proportion_obj, kind.proportion) : 0.0;
    const double n = static_cast<double>(n_rows);
    double src_max = 0, trgt_max = 0;
    out.monotone = floats && finite_non_negative(out.src, src_max) && finite_non_negative(out.trgt, trgt_max) &&
                   std::isfinite(out.proportion) && out.proportion >= 0 &&
                   std::isfinite(((src_max * trgt_max) * out.proportion) * n);
    if (!out.monotone) {
        // Unusual counts or proportion (not floats, or not finite and non-negative): the grid
        // raises what Python arithmetic raises, and every target is then scanned.
        pyhelp::private_op(self, kind.cls, kind.expected_counts)(src_counts, trgt_counts, total_rows);
        if (!floats) out.proportion = pyhelp::to_double(kind.module.attr(kind.proportion), kind.proportion);
    }
    return out;
}

// The rare targets of each group of the coded pair, by the kernel: `group_pos` gets the source
// position of each group up to the first group without a count.
inline native::RareTargets find_rare(const PairCoding &coded, const Supports &supports, std::size_t n_rows,
                                     std::vector<std::int64_t> &group_pos) {
    py::dict src_pos = positions(supports.src_keys);
    group_pos.reserve(coded.src.uniques.size());
    for (py::handle key : coded.src.uniques) {
        std::int64_t p = position_or_missing(src_pos, key);
        if (p < 0) break;
        group_pos.push_back(p);
    }
    py::dict trgt_pos = positions(supports.trgt_keys);
    std::vector<std::int64_t> unique_pos;
    unique_pos.reserve(coded.trgt.uniques.size());
    for (py::handle key : coded.trgt.uniques) unique_pos.push_back(position_or_missing(trgt_pos, key));

    const double n = static_cast<double>(n_rows);
    native::RareTargetsInput in;
    in.source_group = coded.src.data();
    in.target_code = coded.trgt.data();
    in.n_rows = n_rows;
    in.n_groups = static_cast<std::int64_t>(coded.src.uniques.size());
    in.stop_group = static_cast<std::int64_t>(group_pos.size());
    in.group_source_pos = group_pos.data();
    in.source_support = supports.src.data();
    in.n_target_uniques = static_cast<std::int64_t>(unique_pos.size());
    in.target_unique_pos = unique_pos.data();
    in.n_targets = static_cast<std::int64_t>(supports.trgt.size());
    in.target_support = supports.trgt.data();
    in.proportion = supports.proportion;
    in.total_rows = n;
    in.lower = 2;
    in.upper = std::trunc(0.02 * n);
    in.monotone = supports.monotone;
    native::RareTargets found;
    {
        // Safe without the GIL: the kernel reads the codes (held by `coded`; it checks each code
        // as it reads it) and the vectors above, and touches no Python object.
        py::gil_scoped_release release;
        found = native::find_rare_targets(in);
    }
    return found;
}

}  // namespace rare_pairs_detail

// Learns the kind's rare combinations into `self`. `coder` codes the columns of the pair: its
// `side(name, values, sort)` one column as the kind codes a side, its `categories(name, values)`
// one column in the category rule (OwnCoding, or the same codes from columns coded once for a
// learning).
template <typename Coder>
void learn_rare_pairs(const RarePairKind &kind, py::object self, py::object source_column, py::object target_column,
                      py::object training_data, Coder &coder) {
    using namespace rare_pairs_detail;
    py::object src_name = source_column.attr("name");
    self.attr("src_col_name") = src_name;
    py::object trgt_name = target_column.attr("name");
    self.attr("trgt_col_name") = trgt_name;
    self.attr("columns") = pair_columns(src_name, trgt_name);

    const std::size_t n_rows = py::len(training_data);
    py::object src_values = values_column(training_data[src_name]);
    py::object trgt_values = values_column(training_data[trgt_name]);
    // Each column counted by the category rule before it is ordered: where it pools values, its
    // counts and codes are its categories'.
    std::optional<PooledSide> src_pooled = pooled_side(coder, src_values, source_column, src_name);
    std::optional<PooledSide> trgt_pooled = pooled_side(coder, trgt_values, target_column, trgt_name);
    py::object src_counts = sorted_counts(source_column, src_pooled);
    py::object trgt_counts = sorted_counts(target_column, trgt_pooled);
    const Supports supports = pair_supports(kind, self, src_counts, trgt_counts, n_rows);

    // Groups of the present source values in ascending order, as pandas groupby forms them; the
    // pair of columns is read row by row, without label alignment.
    PairCoding coded;
    coded.src = src_pooled ? pooled_codes(*src_pooled, true) : coder.side(src_name, src_values, true);
    coded.trgt = trgt_pooled ? pooled_codes(*trgt_pooled, false) : coder.side(trgt_name, trgt_values, false);
    const py::list &groups = coded.src.uniques;
    if (coded.src.size() != n_rows || coded.trgt.size() != n_rows)
        pyhelp::raise(PyExc_ValueError, "Source and target columns differ in length.");

    py::list rare_combinations;
    self.attr("rare_combinations") = rare_combinations;
    std::vector<std::int64_t> group_pos;
    const native::RareTargets found = find_rare(coded, supports, n_rows, group_pos);

    py::object sorted = pyhelp::builtin("sorted");
    for (std::size_t g = 0; g < group_pos.size(); ++g) {
        const auto first = static_cast<std::size_t>(found.offsets[g]);
        const auto last = static_cast<std::size_t>(found.offsets[g + 1]);
        if (first == last) continue;
        py::list targets;
        for (std::size_t k = first; k < last; ++k)
            targets.append(json_scalar(supports.trgt_keys[static_cast<std::size_t>(found.targets[k])]));
        py::dict combination;
        combination["source_value"] = json_scalar(groups[g]);
        combination["target_values"] = sorted(targets);
        rare_combinations.append(combination);
    }
    if (group_pos.size() < groups.size()) {
        // A present source value without a count: the lookup raises KeyError for that value.
        pyhelp::getitem(positions(supports.src_keys), groups[group_pos.size()]);
    }

    if (rare_combinations.size() == 0) return;
    self.attr("constraint_learned") = py::bool_(true);
    py::object content = self.attr("content");
    content[py::str("source_column")] = src_name;
    content[py::str("target_column")] = trgt_name;
    py::object by_source =
        pyhelp::function("by_source", [](py::object r) { return pyhelp::getitem(r, "source_value"); }, py::arg("r"));
    content[py::str("rare_combinations")] = sorted(rare_combinations, py::arg("key") = by_source);
}

}  // namespace glue
