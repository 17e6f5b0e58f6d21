// The driver-side rare-pair merge of `Pavolin` (`get_zintaros`): the value counts, joint counts
// and rows of each column pair are summed over the partitions, and the pair's rare value pairs
// are found with the kernel of in-memory learning, from the supports of the shared formulation
// (glue/joint_counts.hpp).
#include "pyhelp/pyhelp.hpp"

#include "glue/joint_counts.hpp"
#include "native/rare_pairs.hpp"
#include "zarn_kelpo_utils/drift/batch/constraints/pavolin/pass_and_merges.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace pavolin {

using namespace pyhelp;

namespace {

py::dict merge_unique_counts(py::handle a, py::handle b) {
    py::dict out;
    for_items(a, [&](py::handle value, py::handle count) {
        out[value] = contains(b, value) ? add(count, getitem(b, value)) : py::reinterpret_borrow<py::object>(count);
    });
    for_items(b, [&](py::handle value, py::handle count) {
        if (!contains(a, value)) out[value] = count;
    });
    return out;
}

// Inner mappings of `a` that are not empty receive `b`'s counts in place and are reused.
py::dict merge_actual_counts(py::handle a, py::handle b) {
    py::dict out;
    for_items(a, [&](py::handle s, py::handle a_inner) {
        if (!contains(b, s)) {
            out[s] = a_inner;
            return;
        }
        py::object b_inner = getitem(b, s);
        if (!truthy(a_inner)) {
            out[s] = b_inner;
            return;
        }
        for_items(b_inner, [&](py::handle t, py::handle count) {
            a_inner[t] = contains(a_inner, t) ? add(getitem(a_inner, t), count) : py::reinterpret_borrow<py::object>(count);
        });
        out[s] = a_inner;
    });
    for_items(b, [&](py::handle s, py::handle inner) {
        if (!contains(a, s)) out[s] = inner;
    });
    return out;
}

struct PairAccumulator {
    py::object source, target, src_counts, trgt_counts, row_count, joint;
};

// The supports of one column pair, and how its rare pairs are found. E(s, t) = int(((support(s) *
// support(t)) * 0.1) * rows) and the test 2 < E < int(0.02 * rows), A(s, t) < E are decided on
// Python numbers. When every support is a float, the row total a whole number within int64 and
// the largest E finite, the kernel's double operations are the same IEEE operations in the same
// order (Python converts the whole number to the nearest double, as the kernel does), its trunc is
// int(), and its comparisons of whole-valued doubles with counts and thresholds within 2**53 are
// exact: it decides every pair as Python does. Otherwise the pair is scanned on Python numbers.
struct PairSupports {
    py::dict src, trgt;
    py::object total;
    double rows = 0;
    std::vector<double> src_values, trgt_values;
    py::list trgt_keys;
    bool exact = false;  // the kernel decides as Python does
    py::dict grid;       // the full grid of expected counts, for a pair scanned on Python numbers
    bool has_grid = false;
};

constexpr double kProportion = 0.1;  // share of the independent expectation below which a pair is rare
constexpr double kExactLimit = 9007199254740992.0;  // 2**53

bool as_doubles(py::handle supports, std::vector<double> &values, py::list *keys) {
    bool ok = true;
    for_items(supports, [&](py::handle key, py::handle value) {
        const bool is_float = PyFloat_CheckExact(value.ptr());
        const double v = is_float ? PyFloat_AS_DOUBLE(value.ptr()) : 0.0;
        ok = ok && is_float && std::isfinite(v) && v >= 0;
        values.push_back(v);
        if (keys) keys->append(key);
    });
    return ok;
}

void build_grid(PairSupports &p) {
    p.grid = glue::expected_counts(glue::lift(p.src, p.trgt), py::float_(kProportion), p.total);
    p.has_grid = true;
}

PairSupports supports_of(const PairAccumulator &acc) {
    require_dict(acc.src_counts, "src_unique_counts");
    require_dict(acc.trgt_counts, "trgt_unique_counts");
    PairSupports p;
    p.total = to_int(acc.row_count, "total_rows");
    p.src = glue::support(acc.src_counts, p.total);
    p.trgt = glue::support(acc.trgt_counts, p.total);
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(p.total.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    p.rows = static_cast<double>(n);
    // Not negative either, so that E grows with the target's support (the kernel's window search).
    bool exact = !overflow && n >= 0 && as_doubles(p.src, p.src_values, nullptr) &&
                 as_doubles(p.trgt, p.trgt_values, &p.trgt_keys);
    if (exact) {
        double src_max = 0, trgt_max = 0;
        for (double v : p.src_values) src_max = std::max(src_max, v);
        for (double v : p.trgt_values) trgt_max = std::max(trgt_max, v);
        exact = std::isfinite(((src_max * trgt_max) * kProportion) * p.rows);
    }
    p.exact = exact;
    // The grid raises what Python arithmetic raises (an infinite E, say) before any pair is scanned.
    if (!exact) build_grid(p);
    return p;
}

// The observed joint counts as the kernel's rows: one entry per (source, target) with a count,
// weighted by it. `sources` holds each source met, in order; with `missing`, its last is the
// first source without a count (where the scan stops, raising KeyError).
struct JointEntries {
    std::vector<py::object> sources;
    std::vector<int64_t> group_pos, entry_group, entry_target, entry_count;
    bool missing = false;
};

// False, having decided nothing, when a joint count or key is not a plain value that the kernel
// reads as Python would.
bool joint_entries(const PairAccumulator &acc, const PairSupports &p, JointEntries &out) {
    py::dict src_pos, trgt_pos;
    {
        Py_ssize_t i = 0;
        for (auto item : p.src) src_pos[item.first] = py::int_(i++);
        i = 0;
        for (py::handle key : p.trgt_keys) {
            if (!is_plain(key.ptr())) return false;
            trgt_pos[key] = py::int_(i++);
        }
    }
    bool plain = true;
    for_items(acc.joint, [&](py::handle s, py::handle actual) {
        if (out.missing || !plain) return;
        PyObject *pos = PyDict_GetItemWithError(src_pos.ptr(), s.ptr());
        if (!pos) {
            if (PyErr_Occurred()) throw py::error_already_set();
            out.sources.push_back(py::reinterpret_borrow<py::object>(s));  // the KeyError's key
            out.missing = true;
            return;
        }
        if (!PyDict_CheckExact(actual.ptr())) {
            plain = false;
            return;
        }
        const auto g = static_cast<int64_t>(out.group_pos.size());
        out.group_pos.push_back(PyLong_AsLongLong(pos));
        out.sources.push_back(py::reinterpret_borrow<py::object>(s));
        for_items(actual, [&](py::handle t, py::handle count) {
            if (!plain) return;
            int count_overflow = 0;
            const long long a = PyLong_CheckExact(count.ptr()) ? PyLong_AsLongLongAndOverflow(count.ptr(), &count_overflow) : 0;
            if (!is_plain(t.ptr()) || !PyLong_CheckExact(count.ptr()) || count_overflow ||
                std::fabs(static_cast<double>(a)) > kExactLimit) {
                plain = false;
                return;
            }
            PyObject *tp = PyDict_GetItemWithError(trgt_pos.ptr(), t.ptr());
            if (!tp) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return;  // a target without a count has no expectation: never rare
            }
            out.entry_group.push_back(g);
            out.entry_target.push_back(PyLong_AsLongLong(tp));
            out.entry_count.push_back(a);
        });
    });
    return plain;
}

// The rare targets of each source of `entries`, by the kernel.
native::RareTargets find_rare(const JointEntries &entries, const PairSupports &p, long long upper) {
    const std::size_t n_targets = p.trgt_values.size();
    std::vector<int64_t> identity(n_targets);
    for (std::size_t k = 0; k < n_targets; ++k) identity[k] = static_cast<int64_t>(k);
    native::RareTargetsInput in;
    in.source_group = entries.entry_group.data();
    in.target_code = entries.entry_target.data();
    in.row_weight = entries.entry_count.data();
    in.n_rows = entries.entry_group.size();
    in.n_groups = static_cast<int64_t>(entries.group_pos.size());
    in.stop_group = in.n_groups;
    in.group_source_pos = entries.group_pos.data();
    in.source_support = p.src_values.data();
    in.n_target_uniques = static_cast<int64_t>(n_targets);
    in.target_unique_pos = identity.data();
    in.n_targets = static_cast<int64_t>(n_targets);
    in.target_support = p.trgt_values.data();
    in.proportion = kProportion;
    in.total_rows = p.rows;
    in.lower = 2;
    in.upper = static_cast<double>(upper);
    in.monotone = true;  // supports finite and not negative (checked with the exactness)
    // The kernel indexes the supports by these positions: they must agree before it runs.
    if (p.src_values.size() != p.src.size() || n_targets != p.trgt_keys.size())
        raise(PyExc_RuntimeError, "supports and their keys differ in length");
    native::RareTargets found;
    {
        // Only vectors built above and owned here: no Python object is read.
        py::gil_scoped_release release;
        found = native::find_rare_targets(in);
    }
    return found;
}

// Rare pairs of one column pair through the kernel of in-memory learning: the observed joint
// counts are its rows, each weighted by its count, so memory follows the records, not sources x
// targets. Returns false, having decided nothing, when a joint count or key is not a plain value
// that the kernel reads as Python would.
bool rare_by_kernel(const PairAccumulator &acc, const PairSupports &p, py::handle upper, py::list &combinations) {
    int overflow = 0;  // `upper` is a whole number (int())
    const long long upper_value = PyLong_AsLongLongAndOverflow(upper.ptr(), &overflow);
    if (upper_value == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow || std::fabs(static_cast<double>(upper_value)) > kExactLimit) return false;
    JointEntries entries;
    if (!joint_entries(acc, p, entries)) return false;
    const native::RareTargets found = find_rare(entries, p, upper_value);

    py::object sorted = builtin("sorted");
    for (std::size_t g = 0; g < entries.group_pos.size(); ++g) {
        const auto first = static_cast<std::size_t>(found.offsets[g]), last = static_cast<std::size_t>(found.offsets[g + 1]);
        if (first == last) continue;
        py::list rare;  // in the order of the target counts, as the scan meets them
        for (std::size_t k = first; k < last; ++k) rare.append(p.trgt_keys[static_cast<std::size_t>(found.targets[k])]);
        py::dict combination;
        combination["source_value"] = entries.sources[g];
        combination["target_values"] = sorted(rare);
        combinations.append(combination);
    }
    // A source value without a count, as the scan meets it.
    if (entries.missing) raise_key_error(entries.sources.back());
    return true;
}

// The same decisions on Python numbers, over the full grid of expected counts.
void rare_by_scan(const PairAccumulator &acc, PairSupports &p, py::handle upper, py::list &combinations) {
    if (!p.has_grid) build_grid(p);
    py::int_ lower(2), zero(0);
    for_items(acc.joint, [&](py::handle s, py::handle actual) {
        py::list rare;
        for_items(getitem(p.grid, s), [&](py::handle t, py::handle e) {
            py::object a = actual.attr("get")(t, zero);
            if (lt(lower, e) && lt(e, upper) && lt(a, e)) rare.append(t);
        });
        if (rare.empty()) return;
        py::dict combination;
        combination["source_value"] = s;
        combination["target_values"] = builtin("sorted")(rare);
        combinations.append(combination);
    });
}

}  // namespace

py::list get_zintaros(py::object, py::object result) {
    log_info(format("Processing results for zintaros: Start, {}.", iso_now()));
    py::list kept = collect(result, "zintaro");
    std::vector<PairAccumulator> accs;
    py::dict index;  // (source, target) -> position in accs
    for (py::handle rec : kept) {
        PairAccumulator a{getitem(rec, "source_column"),     getitem(rec, "target_column"),
                          getitem(rec, "src_unique_counts"), getitem(rec, "trgt_unique_counts"),
                          getitem(rec, "row_count"),         getitem(rec, "actual_joint_counts")};
        py::tuple pair = py::make_tuple(a.source, a.target);
        if (!index.contains(pair)) {
            index[pair] = py::int_(accs.size());
            accs.push_back(a);
            continue;
        }
        PairAccumulator &b = accs[getitem(index, pair).cast<std::size_t>()];
        b.src_counts = merge_unique_counts(a.src_counts, b.src_counts);
        b.trgt_counts = merge_unique_counts(a.trgt_counts, b.trgt_counts);
        b.joint = merge_actual_counts(a.joint, b.joint);
        b.row_count = add(a.row_count, b.row_count);
    }
    // Every pair's supports first: their errors come before any pair is scanned.
    std::vector<PairSupports> supports;
    for (const auto &acc : accs) supports.push_back(supports_of(acc));

    std::vector<std::pair<std::size_t, py::list>> rare_pairs;
    for (std::size_t i = 0; i < accs.size(); ++i) {
        py::object upper = as_int(mul(py::float_(0.02), accs[i].row_count));
        py::list combinations;
        if (!supports[i].exact || !rare_by_kernel(accs[i], supports[i], upper, combinations))
            rare_by_scan(accs[i], supports[i], upper, combinations);
        if (!combinations.empty()) rare_pairs.emplace_back(i, combinations);
    }
    py::list out;
    for (auto &[i, combinations] : rare_pairs)
        out.append(pair_constraint("Zintaro", accs[i].source, accs[i].target, "rare_combinations", combinations));
    log_info(format("Processing results for zintaros: Complete, {}.", iso_now()));
    return out;
}
}  // namespace pavolin
