// Test-only bindings of the kernels in src/native: thin wrappers that validate every input the
// kernel would trust (lengths, dtypes, code ranges) so that a test can never crash the
// interpreter, then run the kernel without the GIL. Not part of the shipped package.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "pyhelp/arrays.hpp"
#include "native/category_buckets.hpp"
#include "native/distinct.hpp"
#include "glue/coding/decision.hpp"
#include "native/group_by_code.hpp"
#include "native/interval_codes.hpp"
#include "native/key_match.hpp"
#include "native/range_check.hpp"
#include "native/rare_pairs.hpp"
#include "native/word_ids.hpp"
#include "native/value_counts.hpp"
#include "native/value_label_counts.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace py = pybind11;

namespace {

// Every rejected input surfaces in Python as a ValueError. [[noreturn]] lets callers such as
// path_of end on this call without a return statement.
[[noreturn]] void fail(const std::string &message) { throw py::value_error(message); }

// A one-dimensional, C-contiguous array of exactly dtype T (no silent conversion: a test passing
// the wrong dtype should hear about it).
template <typename T>
py::array_t<T, py::array::c_style> vec(py::handle obj, const char *name) {
    // The isinstance test comes first because the reinterpret_borrow below assumes an ndarray.
    if (!py::isinstance<py::array>(obj)) fail(std::string(name) + ": expected a numpy array");
    py::array a = py::reinterpret_borrow<py::array>(obj);
    if (!a.dtype().equal(py::dtype::of<T>()))
        fail(std::string(name) + ": expected dtype " + std::string(py::str(py::dtype::of<T>())) + ", got " +
             std::string(py::str(a.dtype())));
    if (a.ndim() != 1) fail(std::string(name) + ": expected a one-dimensional array");
    return pyhelp::as_array<T, py::array::c_style>(a);
}

// Gives the element count as size_t, the type the kernels take for lengths.
template <typename T>
std::size_t size_of(const py::array_t<T, py::array::c_style> &a) {
    return static_cast<std::size_t>(a.size());
}

template <typename T>
py::array_t<T> to_array(const std::vector<T> &v) {
    py::array_t<T> out(static_cast<py::ssize_t>(v.size()));
    // memcpy is skipped for an empty vector, whose data() may be null. The copy gives the numpy
    // array its own buffer, independent of the vector.
    if (!v.empty()) std::memcpy(out.mutable_data(), v.data(), v.size() * sizeof(T));
    return out;
}

// Makes a fresh array of n flags that is not initialised. Callers hand it to a kernel as a uint8
// buffer, since a numpy bool is one byte.
py::array_t<bool> bool_array(std::size_t n) { return py::array_t<bool>(static_cast<py::ssize_t>(n)); }

// --- value_counts --------------------------------------------------------------------------

// Keys as the batch frame builds them: None, float, int (bool included), str (UTF-8 bytes).
py::tuple factorize_keys(py::sequence values) {
    py::list held(values);  // keeps every text alive while the GIL is released
    std::vector<native::ValueKey> keys(held.size());
    for (std::size_t r = 0; r < held.size(); ++r) {
        PyObject *v = held[r].ptr();
        if (v == Py_None) {
            keys[r] = native::ValueKey::null();
        } else if (PyFloat_Check(v)) {
            keys[r] = native::ValueKey::of_double(PyFloat_AS_DOUBLE(v));
        } else if (PyBool_Check(v)) {
            // Bool is tested before int because bool is an int subclass: True becomes the same key
            // as the int 1, and False the same key as 0.
            keys[r] = native::ValueKey::of_int(v == Py_True ? 1 : 0);
        } else if (PyLong_Check(v)) {
            // An int beyond int64 sets overflow and becomes a ValueError. A result of -1 with an
            // error pending means the conversion itself raised, and that Python error is rethrown
            // as it is.
            int overflow = 0;
            const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
            if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (overflow) fail("factorize_keys: an int outside int64");
            keys[r] = native::ValueKey::of_int(x);
        } else if (PyUnicode_Check(v)) {
            Py_ssize_t n = 0;
            // Encoding can fail, for example on a lone surrogate, and the pending Python error is
            // then rethrown.
            const char *s = PyUnicode_AsUTF8AndSize(v, &n);
            if (!s) throw py::error_already_set();
            keys[r] = native::ValueKey::of_str(s, static_cast<std::size_t>(n));
        } else {
            fail("factorize_keys: values must be None, float, int or str");
        }
    }
    std::vector<std::int32_t> codes;
    std::vector<std::size_t> first_rows;
    {
        py::gil_scoped_release release;
        native::factorize_keys(keys, codes, first_rows);
    }
    // First rows are converted to int64 so Python receives signed row indices, while the codes
    // stay int32.
    std::vector<std::int64_t> first(first_rows.begin(), first_rows.end());
    return py::make_tuple(to_array(codes), to_array(first));
}

// Copies the checked int32 array into a vector, so the kernel works on memory the wrapper owns.
std::vector<std::int32_t> code_vector(py::handle obj, const char *name) {
    auto a = vec<std::int32_t>(obj, name);
    return std::vector<std::int32_t>(a.data(), a.data() + a.size());
}

std::size_t code_count(std::int64_t n, const char *name) {
    // The pair kernel reports codes as int32; the count kernel allocates n entries.
    if (n < 0 || n > INT32_MAX) fail(std::string(name) + ": must lie in [0, 2**31)");
    return static_cast<std::size_t>(n);
}

// Counts the rows carrying each code in [0, n_codes). Both checks run before the GIL is released,
// so bad input raises in Python rather than inside the kernel.
py::array_t<std::int64_t> count_codes(py::handle codes_obj, std::int64_t n_codes) {
    std::vector<std::int32_t> codes = code_vector(codes_obj, "codes");
    const std::size_t n = code_count(n_codes, "n_codes");
    std::vector<std::int64_t> counts;
    {
        py::gil_scoped_release release;
        counts = native::count_codes(codes, n);
    }
    return to_array(counts);
}

// Counts each (a, b) code pair over the row-aligned arrays. The kernel's PairCount records are
// then split into three parallel arrays, xs, ys and counts, with one entry per record.
py::tuple count_code_pairs(py::handle a_obj, py::handle b_obj, std::int64_t na, std::int64_t nb) {
    std::vector<std::int32_t> a = code_vector(a_obj, "a"), b = code_vector(b_obj, "b");
    if (a.size() != b.size()) fail("count_code_pairs: a and b differ in length");
    const std::size_t ua = code_count(na, "na"), ub = code_count(nb, "nb");
    std::vector<native::PairCount> counted;
    {
        py::gil_scoped_release release;
        counted = native::count_code_pairs(a, b, ua, ub);
    }
    std::vector<std::int32_t> xs, ys;
    std::vector<std::int64_t> counts;
    for (const auto &p : counted) {
        xs.push_back(p.a);
        ys.push_back(p.b);
        counts.push_back(p.count);
    }
    return py::make_tuple(to_array(xs), to_array(ys), to_array(counts));
}

// --- distinct ------------------------------------------------------------------------------

// Any one-dimensional array of a kind the learner counts natively; strides (negative too) are
// passed through as a frame's column would be.
std::size_t count_distinct(py::handle obj, std::int64_t stop_at) {
    if (!py::isinstance<py::array>(obj)) fail("count_distinct: expected a numpy array");
    py::array a = py::reinterpret_borrow<py::array>(obj);
    if (a.ndim() != 1) fail("count_distinct: expected a one-dimensional array");
    // A negative stop_at is refused because the cast to size_t below would turn it into a huge
    // limit.
    if (stop_at < 0) fail("count_distinct: stop_at must not be negative");
    // The kernels read raw words, so a byte-swapped dtype such as ">f8" would be misread and is
    // refused.
    if (!a.dtype().attr("isnative").cast<bool>()) fail("count_distinct: expected native byte order");
    using Counter = std::size_t (*)(const void *, std::size_t, std::ptrdiff_t, std::size_t);
    Counter counter = nullptr;
    // Bool ("b"), datetime64 ("M") and timedelta64 ("m") are counted as integers of their width.
    // float16, complex, object or any other width leaves counter null and raises below.
    const char kind = a.dtype().kind();
    const auto itemsize = a.itemsize();
    if (kind == 'f') {
        if (itemsize == 8) counter = native::count_distinct_float64;
        if (itemsize == 4) counter = native::count_distinct_float32;
    } else if (kind == 'i' || kind == 'u' || kind == 'b' || kind == 'M' || kind == 'm') {
        if (itemsize == 8) counter = native::count_distinct_int64;
        if (itemsize == 4) counter = native::count_distinct_int32;
        if (itemsize == 2) counter = native::count_distinct_int16;
        if (itemsize == 1) counter = native::count_distinct_int8;
    }
    if (!counter) fail("count_distinct: unsupported dtype " + std::string(py::str(a.dtype())));
    const void *data = a.data();
    const auto n = static_cast<std::size_t>(a.shape(0));
    // data points at element 0 and the stride may be negative, so a reversed view such as a[::-1]
    // is counted without a copy.
    const std::ptrdiff_t stride = a.strides(0);
    const auto stop = static_cast<std::size_t>(stop_at);
    std::size_t result;
    {
        py::gil_scoped_release release;
        result = counter(data, n, stride, stop);
    }
    return result;
}

// --- group_by_code -------------------------------------------------------------------------

// (offsets, positions), or ValueError when the kernel finds a code at or above n_groups.
py::tuple group_positions_by_code(py::handle codes_obj, std::int64_t n_groups) {
    // Groups row positions by int64 code and returns offsets with n_groups + 1 entries, the last
    // holding the number of positions filled.
    auto codes = vec<std::int64_t>(codes_obj, "codes");
    // Capping n_groups at 2**24 keeps the offsets allocation bounded.
    if (n_groups < 0 || n_groups > (std::int64_t{1} << 24)) fail("group_positions_by_code: n_groups out of range");
    const std::size_t n = size_of(codes);
    py::array_t<std::int64_t> offsets(static_cast<py::ssize_t>(n_groups + 1));
    py::array_t<std::int64_t> positions(static_cast<py::ssize_t>(n));
    std::int64_t *off = offsets.mutable_data(), *pos = positions.mutable_data();
    const std::int64_t *data = codes.data();
    bool ok;
    {
        py::gil_scoped_release release;
        ok = native::group_positions_by_code_int64(data, n, n_groups, off, pos);
    }
    if (!ok) fail("group_positions_by_code: a code is not below n_groups");
    // positions has room for every row. The kernel's last offset says how many it filled, and only
    // that prefix is returned.
    const std::int64_t used = off[n_groups];
    return py::make_tuple(offsets, py::object(positions[py::slice(0, static_cast<py::ssize_t>(used), 1)]));
}

// --- key_match -----------------------------------------------------------------------------

py::array_t<bool> match_keys_i64(py::handle values_obj, py::handle keys_obj) {
    auto values = vec<std::int64_t>(values_obj, "values");
    auto keys_arr = vec<std::int64_t>(keys_obj, "keys");
    // The keys are copied into a vector before the GIL is released, while the values stay in the
    // numpy buffer held by the local array.
    std::vector<std::int64_t> keys(keys_arr.data(), keys_arr.data() + keys_arr.size());
    const std::size_t n = size_of(values);
    auto out = bool_array(n);
    // numpy bools are one byte each, so the kernel writes 0/1 bytes straight into the output.
    auto *o = reinterpret_cast<std::uint8_t *>(out.mutable_data());
    const std::int64_t *v = values.data();
    {
        py::gil_scoped_release release;
        native::match_keys_i64(v, n, keys, o);
    }
    return out;
}

py::array_t<bool> match_bits_f64(py::handle values_obj, py::handle bits_obj) {
    auto values = vec<double>(values_obj, "values");
    // Keys arrive as uint64 words, not doubles. double_bits, bound below, lets tests build them.
    auto bits_arr = vec<std::uint64_t>(bits_obj, "key_bits");
    std::vector<std::uint64_t> bits(bits_arr.data(), bits_arr.data() + bits_arr.size());
    const std::size_t n = size_of(values);
    auto out = bool_array(n);
    auto *o = reinterpret_cast<std::uint8_t *>(out.mutable_data());
    const double *v = values.data();
    {
        py::gil_scoped_release release;
        native::match_bits_f64(v, n, bits, o);
    }
    return out;
}

// --- rare_pairs ----------------------------------------------------------------------------

bool finite_non_negative(const double *x, std::size_t n) {
    // NaN and infinities fail std::isfinite, so they make this return false just as a negative
    // value does.
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(x[i]) || x[i] < 0) return false;
    return true;
}

// Checks every index the rare-target kernel follows, then returns the kernel's result as (offsets,
// targets) arrays.
py::tuple find_rare_targets(py::handle source_group_obj, py::handle target_code_obj, std::int64_t n_groups,
                            std::int64_t stop_group, py::handle group_source_pos_obj, py::handle source_support_obj,
                            py::handle target_unique_pos_obj, py::handle target_support_obj, double proportion,
                            double total_rows, double lower, double upper, bool monotone) {
    auto source_group = vec<std::int64_t>(source_group_obj, "source_group");
    auto target_code = vec<std::int64_t>(target_code_obj, "target_code");
    auto group_source_pos = vec<std::int64_t>(group_source_pos_obj, "group_source_pos");
    auto source_support = vec<double>(source_support_obj, "source_support");
    auto target_unique_pos = vec<std::int64_t>(target_unique_pos_obj, "target_unique_pos");
    auto target_support = vec<double>(target_support_obj, "target_support");
    if (source_group.size() != target_code.size()) fail("find_rare_targets: row arrays differ in length");
    if (n_groups < 0) fail("find_rare_targets: n_groups must not be negative");
    // The kernel reads group_source_pos for the learned groups only.
    const std::int64_t learned = std::clamp<std::int64_t>(stop_group, 0, n_groups);
    // Example: stop_group 7 with n_groups 5 gives 5 learned groups, and stop_group -1 gives 0.
    // Only that many group_source_pos entries must exist and are checked.
    if (group_source_pos.size() < learned) fail("find_rare_targets: group_source_pos shorter than the learned groups");
    // Each learned group's position must index source_support, and each entry of target_unique_pos
    // must lie below target_support's length.
    for (std::int64_t g = 0; g < learned; ++g)
        if (group_source_pos.at(g) < 0 || group_source_pos.at(g) >= source_support.size())
            fail("find_rare_targets: group_source_pos out of range");
    for (py::ssize_t u = 0; u < target_unique_pos.size(); ++u)
        if (target_unique_pos.at(u) >= target_support.size())
            fail("find_rare_targets: target_unique_pos out of range");
    // The monotone mode needs the supports and the proportion to be finite and non-negative. NaN
    // is caught because it fails these tests.
    if (monotone && !(finite_non_negative(source_support.data(), size_of(source_support)) &&
                      finite_non_negative(target_support.data(), size_of(target_support)) &&
                      std::isfinite(proportion) && proportion >= 0))
        fail("find_rare_targets: monotone needs finite, non-negative supports and proportion");

    // The input holds raw pointers into the numpy arrays. The local array objects keep those
    // buffers alive while the kernel runs without the GIL.
    native::RareTargetsInput in;
    in.source_group = source_group.data();
    in.target_code = target_code.data();
    in.n_rows = size_of(source_group);
    in.n_groups = n_groups;
    in.stop_group = stop_group;
    in.group_source_pos = group_source_pos.data();
    in.source_support = source_support.data();
    in.n_target_uniques = static_cast<std::int64_t>(target_unique_pos.size());
    in.target_unique_pos = target_unique_pos.data();
    in.n_targets = static_cast<std::int64_t>(target_support.size());
    in.target_support = target_support.data();
    in.proportion = proportion;
    in.total_rows = total_rows;
    in.lower = lower;
    in.upper = upper;
    in.monotone = monotone;
    native::RareTargets found;
    {
        py::gil_scoped_release release;
        found = native::find_rare_targets(in);
    }
    return py::make_tuple(to_array(found.offsets), to_array(found.targets));
}

// Checks a pair table laid out by class, in which pair_targets[pair_offsets[s]:pair_offsets[s+1]]
// are the targets of class s. It then returns the kernel's row flags together with its count of
// marked rows.
py::tuple match_rare_pairs(py::handle source_code_obj, py::handle source_class_obj, py::handle target_code_obj,
                           py::handle target_class_obj, py::handle pair_offsets_obj, py::handle pair_targets_obj) {
    auto source_code = vec<std::int64_t>(source_code_obj, "source_code");
    auto target_code = vec<std::int64_t>(target_code_obj, "target_code");
    auto source_class = vec<std::int32_t>(source_class_obj, "source_class_of_unique");
    auto target_class = vec<std::int32_t>(target_class_obj, "target_class_of_unique");
    auto offsets_arr = vec<std::int64_t>(pair_offsets_obj, "pair_offsets");
    auto targets_arr = vec<std::int32_t>(pair_targets_obj, "pair_targets");
    const std::size_t n = size_of(source_code);
    if (size_of(target_code) != n) fail("match_rare_pairs: code arrays differ in length");
    for (std::size_t r = 0; r < n; ++r) {
        if (source_code.at(r) >= source_class.size()) fail("match_rare_pairs: source code out of range");
        if (target_code.at(r) >= target_class.size()) fail("match_rare_pairs: target code out of range");
    }
    // The size test comes first so that at(0) is never read on an empty array.
    if (offsets_arr.size() < 1 || offsets_arr.at(0) != 0) fail("match_rare_pairs: pair_offsets must start at 0");
    const auto n_classes = offsets_arr.size() - 1;
    // Example: offsets [0, 2, 2, 5] describe three classes, where class 1 is empty and class 2
    // owns targets 2 to 4. Each run must stay inside pair_targets and be non-decreasing.
    for (py::ssize_t s = 0; s < n_classes; ++s) {
        const std::int64_t first = offsets_arr.at(s), last = offsets_arr.at(s + 1);
        if (last < first || last > targets_arr.size()) fail("match_rare_pairs: pair_offsets not ascending within pair_targets");
        for (std::int64_t q = first + 1; q < last; ++q)
            if (targets_arr.at(q - 1) > targets_arr.at(q)) fail("match_rare_pairs: pair targets of a class not sorted");
    }
    // The class id of each source value must name a run of pair_offsets. Codes were already
    // checked against the class arrays' lengths.
    for (py::ssize_t u = 0; u < source_class.size(); ++u)
        if (source_class.at(u) >= n_classes) fail("match_rare_pairs: source class out of range");
    std::vector<std::int64_t> offsets(offsets_arr.data(), offsets_arr.data() + offsets_arr.size());
    std::vector<std::int32_t> targets(targets_arr.data(), targets_arr.data() + targets_arr.size());
    auto out = bool_array(n);
    auto *o = reinterpret_cast<std::uint8_t *>(out.mutable_data());
    const std::int64_t *sc = source_code.data(), *tc = target_code.data();
    const std::int32_t *scl = source_class.data(), *tcl = target_class.data();
    std::size_t marked;
    {
        py::gil_scoped_release release;
        marked = native::match_rare_pairs(sc, scl, tc, tcl, n, offsets, targets, o);
    }
    return py::make_tuple(out, marked);
}

// --- range_check ---------------------------------------------------------------------------

std::vector<native::Interval> intervals_of(py::handle lo_obj, py::handle hi_obj) {
    // Pairs lo[i] with hi[i] to make one interval each. Only the lengths are compared here; order
    // and lo <= hi are left to the callers.
    auto lo = vec<double>(lo_obj, "lo");
    auto hi = vec<double>(hi_obj, "hi");
    if (lo.size() != hi.size()) fail("lo and hi differ in length");
    std::vector<native::Interval> out(size_of(lo));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = {lo.at(i), hi.at(i)};
    return out;
}

py::tuple union_intervals(py::handle lo_obj, py::handle hi_obj) {
    std::vector<native::Interval> intervals = intervals_of(lo_obj, hi_obj);
    {
        py::gil_scoped_release release;
        // The interval vector is moved into the kernel and replaced by the union it returns, then
        // split back into lo and hi arrays.
        intervals = native::union_intervals(std::move(intervals));
    }
    std::vector<double> lo, hi;
    for (const auto &iv : intervals) {
        lo.push_back(iv.lo);
        hi.push_back(iv.hi);
    }
    return py::make_tuple(to_array(lo), to_array(hi));
}

// Maps the path argument to a kernel strategy, and any other name raises ValueError.
native::RangePath path_of(const std::string &name) {
    if (name == "auto") return native::RangePath::Auto;
    if (name == "vector") return native::RangePath::Vector;
    if (name == "grid") return native::RangePath::Grid;
    if (name == "exact") return native::RangePath::Exact;
    fail("path must be 'auto', 'vector', 'grid' or 'exact'");
}

// Writes into `out` (a new array when None; it may be `prior` itself) and returns it.
py::object mark_in_intervals(py::handle values_obj, py::handle lo_obj, py::handle hi_obj, py::handle prior_obj,
                             bool negate, const std::string &path_name, py::object out_obj) {
    const native::RangePath path = path_of(path_name);
    std::vector<native::Interval> intervals = intervals_of(lo_obj, hi_obj);
    for (std::size_t i = 0; i < intervals.size(); ++i) {
        // lo <= hi is false when either end is NaN, so NaN intervals are refused by the same test.
        if (!(intervals[i].lo <= intervals[i].hi)) fail("intervals: each needs lo <= hi, no NaN");
        // Neighbouring intervals must not touch: [0, 1] followed by [1, 2] fails because 1 < 1 is
        // false.
        if (i > 0 && !(intervals[i - 1].hi < intervals[i].lo)) fail("intervals: must be sorted and disjoint");
    }
    if (!py::isinstance<py::array>(values_obj)) fail("values: expected a numpy array");
    py::array values = py::reinterpret_borrow<py::array>(values_obj);
    const bool is_f64 = values.dtype().equal(py::dtype::of<double>());
    if (!is_f64 && !values.dtype().equal(py::dtype::of<std::int64_t>())) fail("values: expected float64 or int64");
    // Passing the array through vec again yields a C-contiguous array of the matched dtype for the
    // kernel's raw pointer.
    py::array values_c = is_f64 ? py::array(vec<double>(values, "values")) : py::array(vec<std::int64_t>(values, "values"));
    auto prior = vec<bool>(prior_obj, "prior");
    const auto n = static_cast<std::size_t>(values_c.size());
    if (size_of(prior) != n) fail("prior: length differs from values");
    // With out as None, a fresh array is made here and then goes through the same checks as a
    // passed one.
    if (out_obj.is_none()) out_obj = bool_array(n);
    if (!py::isinstance<py::array>(out_obj)) fail("out: expected a numpy array");
    py::array out = py::reinterpret_borrow<py::array>(out_obj);
    if (!out.dtype().equal(py::dtype::of<bool>()) || out.ndim() != 1 || static_cast<std::size_t>(out.size()) != n ||
        !(out.flags() & py::array::c_style) || !out.writeable())
        fail("out: expected a writeable, contiguous bool array as long as values");
    const auto *pr = reinterpret_cast<const std::uint8_t *>(prior.data());
    // A bool array's bytes can hold values other than 0 and 1, for example when written through a
    // uint8 view. Each flag is therefore checked before the kernel reads the flags as bytes.
    for (std::size_t i = 0; i < n; ++i)
        if (pr[i] > 1) fail("prior: flags must be 0 or 1");
    // `prior` may be a fresh contiguous copy; aliasing holds only when the caller passed `out` itself.
    auto *o = static_cast<std::uint8_t *>(out.mutable_data());
    const void *v = values_c.data();
    bool ok;
    {
        py::gil_scoped_release release;
        ok = is_f64 ? native::mark_in_intervals_f64(static_cast<const double *>(v), n, intervals, pr, negate, o, path)
                    : native::mark_in_intervals_i64(static_cast<const std::int64_t *>(v), n, intervals, pr, negate,
                                                    o, path);
    }
    // The kernel reports false rather than throwing, so the wrapper turns that result into a
    // ValueError.
    if (!ok) fail("mark_in_intervals: the vector path cannot run here (CPU, or too many intervals)");
    return out;
}

// Rows grouped by code (NaN values left out when values are given): (offsets, positions).
py::tuple group_present_rows(py::handle codes_obj, py::handle values_obj, std::int64_t n_codes) {
    auto codes = vec<std::int64_t>(codes_obj, "codes");
    const auto n = static_cast<std::size_t>(codes.size());
    if (n_codes < 0) fail("n_codes: must not be negative");
    // offsets has n_codes + 1 entries and positions has room for every row. Only the filled
    // prefix, offsets[n_codes] long, is returned.
    py::array_t<std::int64_t> offsets(n_codes + 1), positions(static_cast<py::ssize_t>(n));
    py::array_t<double, py::array::c_style> values;
    if (!values_obj.is_none()) {
        values = vec<double>(values_obj, "values");
        if (static_cast<std::size_t>(values.size()) != n) fail("values: length differs from codes");
    }
    // A null pointer selects group_rows, which takes no values.
    const double *v = values_obj.is_none() ? nullptr : values.data();
    {
        py::gil_scoped_release release;
        if (v)
            native::group_present_rows_f64(codes.data(), v, n, n_codes, offsets.mutable_data(), positions.mutable_data());
        else
            native::group_rows(codes.data(), n, n_codes, offsets.mutable_data(), positions.mutable_data());
    }
    const auto used = offsets.at(n_codes);
    return py::make_tuple(offsets, positions[py::slice(0, used, 1)]);
}

// numpy.percentile(values, 100 * qs) of float64 or int64 values (no NaN), from a copy.
py::array_t<double> linear_percentiles(py::handle values_obj, py::handle qs_obj) {
    auto qs = vec<double>(qs_obj, "qs");
    // NaN fails both comparisons, so it is refused together with values outside [0, 1].
    for (py::ssize_t i = 0; i < qs.size(); ++i)
        if (!(qs.at(i) >= 0 && qs.at(i) <= 1)) fail("qs: each must lie in [0, 1]");
    if (!py::isinstance<py::array>(values_obj)) fail("values: expected a numpy array");
    py::array values = py::reinterpret_borrow<py::array>(values_obj);
    if (values.size() == 0) fail("values: at least one value");
    py::array_t<double> out(qs.size());
    const auto n = static_cast<std::size_t>(values.size());
    if (values.dtype().equal(py::dtype::of<double>())) {
        auto v = vec<double>(values, "values");
        // The kernel receives a writable pointer, so it works on a copy and the caller's array is
        // left untouched. This path runs with the GIL held.
        std::vector<double> copy(v.data(), v.data() + n);
        for (double x : copy)
            if (std::isnan(x)) fail("values: no NaN");
        native::linear_percentiles_f64(copy.data(), n, qs.data(), static_cast<std::size_t>(qs.size()), out.mutable_data());
    } else {
        // Any dtype other than float64 lands here, where vec accepts only int64. Integers need no
        // NaN check.
        auto v = vec<std::int64_t>(values, "values");
        std::vector<std::int64_t> copy(v.data(), v.data() + n);
        native::linear_percentiles_i64(copy.data(), n, qs.data(), static_cast<std::size_t>(qs.size()), out.mutable_data());
    }
    return out;
}

// --- word_ids ------------------------------------------------------------------------------

// Rows as ids of their distinct 64-bit words: (ids, distinct words, first rows), or None when
// there are more than max_distinct.
py::object word_ids(py::handle words_obj, std::size_t max_distinct) {
    auto words = vec<std::uint64_t>(words_obj, "words");
    const std::size_t n = size_of(words);
    // Ids are written as uint16, one per row, into a vector sized before the kernel runs.
    std::vector<std::uint16_t> ids(n);
    std::vector<std::uint64_t> distinct;
    std::vector<std::size_t> first_rows;
    bool ok;
    {
        py::gil_scoped_release release;
        ok = native::word_ids_u64(words.data(), n, max_distinct, ids.data(), distinct, first_rows);
    }
    if (!ok) return py::none();
    std::vector<std::int64_t> first(first_rows.begin(), first_rows.end());
    return py::make_tuple(to_array(ids), to_array(distinct), to_array(first));
}

bool words_unchanged(py::handle words_obj, py::handle ids_obj, py::handle distinct_obj) {
    auto words = vec<std::uint64_t>(words_obj, "words");
    auto ids = vec<std::uint16_t>(ids_obj, "ids");
    auto distinct = vec<std::uint64_t>(distinct_obj, "distinct");
    // Only the length of ids is compared with words, and the comparison runs with the GIL held.
    if (size_of(ids) != size_of(words)) fail("words_unchanged: ids and words differ in length");
    return native::words_unchanged_u64(words.data(), ids.data(), size_of(words), distinct.data(), size_of(distinct));
}

py::array_t<std::int64_t> expand_ids(py::handle ids_obj, py::handle map_obj) {
    auto ids = vec<std::uint16_t>(ids_obj, "ids");
    auto map = vec<std::int64_t>(map_obj, "map");
    // Every id must lie below the map's length before the kernel runs.
    for (std::size_t r = 0; r < size_of(ids); ++r)
        if (ids.at(static_cast<py::ssize_t>(r)) >= size_of(map)) fail("expand_ids: id outside the map");
    py::array_t<std::int64_t> out(ids.size());
    native::expand_ids_i64(ids.data(), size_of(ids), map.data(), out.mutable_data());
    return out;
}

// --- interval_codes ------------------------------------------------------------------------

// Ends as the kernels require them: sorted, distinct, free of NaN.
template <typename T>
std::vector<T> sorted_ends(py::handle obj) {
    auto a = vec<T>(obj, "ends");
    std::vector<T> ends(a.data(), a.data() + a.size());
    // The NaN test is compiled only for floating types, through if constexpr. Ends [1, 1, 2] fail
    // the strict ordering, so duplicate ends are refused too.
    for (std::size_t i = 0; i < ends.size(); ++i) {
        if constexpr (std::is_floating_point_v<T>)
            if (std::isnan(ends[i])) fail("ends: NaN");
        if (i > 0 && !(ends[i - 1] < ends[i])) fail("ends: must be sorted and distinct");
    }
    return ends;
}

py::array_t<std::int32_t> segment_codes(py::handle values_obj, py::handle ends_obj) {
    // Lists of ends longer than 2**29 are refused on every path.
    const std::int64_t limit = std::int64_t{1} << 29;
    // Integer values take one of two i64 kernels, chosen by whether the ends are integers too. Any
    // other values must be float64.
    if (py::isinstance<py::array>(values_obj) && py::reinterpret_borrow<py::array>(values_obj).dtype().kind() == 'i') {
        auto values = vec<std::int64_t>(values_obj, "values");
        const std::size_t n = size_of(values);
        py::array_t<std::int32_t> out(static_cast<py::ssize_t>(n));
        std::int32_t *o = out.mutable_data();
        const std::int64_t *v = values.data();
        auto ends_arr = py::reinterpret_borrow<py::array>(ends_obj);
        if (py::isinstance<py::array>(ends_obj) && ends_arr.dtype().kind() == 'i') {
            auto ends = sorted_ends<std::int64_t>(ends_obj);
            if (static_cast<std::int64_t>(ends.size()) > limit) fail("ends: too many");
            // The release lasts until the end of this block, so the GIL is held again before out
            // is returned.
            py::gil_scoped_release release;
            native::segment_codes_i64_whole(v, n, ends, o);
        } else {
            // Non-integer ends go through sorted_ends<double>, which refuses any dtype except
            // float64.
            auto ends = sorted_ends<double>(ends_obj);
            if (static_cast<std::int64_t>(ends.size()) > limit) fail("ends: too many");
            py::gil_scoped_release release;
            native::segment_codes_i64(v, n, ends, o);
        }
        return out;
    }
    auto values = vec<double>(values_obj, "values");
    auto ends = sorted_ends<double>(ends_obj);
    if (static_cast<std::int64_t>(ends.size()) > limit) fail("ends: too many");
    const std::size_t n = size_of(values);
    py::array_t<std::int32_t> out(static_cast<py::ssize_t>(n));
    std::int32_t *o = out.mutable_data();
    const double *v = values.data();
    {
        py::gil_scoped_release release;
        native::segment_codes_f64(v, n, ends, o);
    }
    return out;
}

py::array_t<std::int32_t> offset_codes_i64(py::handle values_obj, std::int64_t base) {
    auto values = vec<std::int64_t>(values_obj, "values");
    const std::size_t n = size_of(values);
    const std::int64_t *v = values.data();
    // Every value must lie in [base, base + 2**31), the range of the int32 output, and width_i64
    // measures the distance. For example, base 10 with value 10 + 2**31 is refused.
    for (std::size_t i = 0; i < n; ++i)
        if (v[i] < base || native::width_i64(base, v[i]) >= (std::uint64_t{1} << 31))
            fail("offset_codes_i64: a value outside [base, base + 2**31)");
    py::array_t<std::int32_t> out(static_cast<py::ssize_t>(n));
    std::int32_t *o = out.mutable_data();
    {
        py::gil_scoped_release release;
        native::offset_codes_i64(v, n, base, o);
    }
    return out;
}

py::object min_max(py::handle values_obj) {
    // Integer input raises when empty. Float input leaves the decision to the kernel, whose false
    // result comes back as None.
    if (py::isinstance<py::array>(values_obj) && py::reinterpret_borrow<py::array>(values_obj).dtype().kind() == 'i') {
        auto values = vec<std::int64_t>(values_obj, "values");
        if (values.size() == 0) fail("min_max: no values");
        std::int64_t lo = 0, hi = 0;
        native::min_max_i64(values.data(), size_of(values), lo, hi);
        return py::make_tuple(lo, hi);
    }
    auto values = vec<double>(values_obj, "values");
    double lo = 0, hi = 0;
    if (!native::min_max_f64(values.data(), size_of(values), lo, hi)) return py::none();
    return py::make_tuple(lo, hi);
}

std::size_t code_bound(std::int64_t n, const char *name) {
    // Code counts are capped at 2**26 so the tables sized from them stay bounded.
    if (n < 0 || n > (std::int64_t{1} << 26)) fail(std::string(name) + ": must lie in [0, 2**26]");
    return static_cast<std::size_t>(n);
}

// held receives the checked array, so the pointer returned into its data stays valid after this
// call. None means no filter and yields nullptr.
const bool *keep_of(py::handle keep_obj, std::size_t n, py::array_t<bool, py::array::c_style> &held) {
    if (keep_obj.is_none()) return nullptr;
    held = vec<bool>(keep_obj, "keep");
    if (size_of(held) != n) fail("keep: must have one flag per row");
    return held.data();
}

// Codes must be below their bound for the kernels that trust them.
void check_codes(const std::vector<std::int32_t> &codes, std::size_t bound, const char *name) {
    // Negative codes pass; only codes at or past the bound are refused.
    for (std::int32_t c : codes)
        if (c >= 0 && static_cast<std::size_t>(c) >= bound) fail(std::string(name) + ": a code past its bound");
}

py::array_t<std::int64_t> histogram_codes(py::handle codes_obj, std::int64_t n_codes, py::handle keep_obj) {
    std::vector<std::int32_t> codes = code_vector(codes_obj, "codes");
    const std::size_t k = code_bound(n_codes, "n_codes");
    py::array_t<bool, py::array::c_style> held;
    const bool *keep = keep_of(keep_obj, codes.size(), held);
    // Produces one count per code in [0, n_codes), and a keep mask switches to the kernel that
    // counts only kept rows.
    std::vector<std::int64_t> out(k);
    {
        py::gil_scoped_release release;
        if (keep)
            native::histogram_kept_codes(codes.data(), keep, codes.size(), k, out.data());
        else
            native::histogram_codes(codes.data(), codes.size(), k, out.data());
    }
    return to_array(out);
}

py::array_t<std::int64_t> sum_code_ranges(py::handle hist_obj, py::handle first_obj, py::handle last_obj) {
    auto hist = vec<std::int64_t>(hist_obj, "hist");
    auto first_arr = vec<std::int64_t>(first_obj, "first"), last_arr = vec<std::int64_t>(last_obj, "last");
    if (first_arr.size() != last_arr.size()) fail("sum_code_ranges: first and last differ in length");
    std::vector<std::int64_t> first(first_arr.data(), first_arr.data() + first_arr.size());
    std::vector<std::int64_t> last(last_arr.data(), last_arr.data() + last_arr.size());
    std::vector<std::int64_t> out(first.size());
    // Runs with the GIL held and gives one sum for each (first, last) pair.
    native::sum_code_ranges(hist.data(), size_of(hist), first, last, out.data());
    return to_array(out);
}

// --- value_label_counts --------------------------------------------------------------------

py::array_t<std::int64_t> count_value_label(py::handle value_codes_obj, py::handle label_codes_obj, py::handle keep_obj,
                                            std::int64_t n_codes, py::handle class_of_code_obj, std::int64_t n_classes) {
    std::vector<std::int32_t> values = code_vector(value_codes_obj, "value_codes");
    std::vector<std::int32_t> labels = code_vector(label_codes_obj, "label_codes");
    std::vector<std::int32_t> class_of_code = code_vector(class_of_code_obj, "class_of_code");
    if (values.size() != labels.size()) fail("count_value_label: value and label codes differ in length");
    const std::size_t k = code_bound(n_codes, "n_codes"), c = code_bound(n_classes, "n_classes");
    // The table is capped at 2**26 cells. n_codes 8191 with n_classes 8191 gives 8192 * 8192 =
    // 2**26, which still passes.
    if ((k + 1) * (c + 1) > (std::size_t{1} << 26)) fail("count_value_label: table too large");
    check_codes(values, k, "value_codes");
    // Label codes index class_of_code, and each entry of class_of_code must be a class id below
    // n_classes.
    check_codes(labels, class_of_code.size(), "label_codes");
    check_codes(class_of_code, c, "class_of_code");
    py::array_t<bool, py::array::c_style> held;
    const bool *keep = keep_of(keep_obj, values.size(), held);
    std::vector<std::int64_t> table;
    {
        py::gil_scoped_release release;
        table = native::count_value_label(values.data(), labels.data(), keep, values.size(), k, class_of_code, c);
    }
    py::array_t<std::int64_t> out = to_array(table);
    // The flat table is returned with n_codes rows of n_classes + 1 columns.
    return out.attr("reshape")(static_cast<py::ssize_t>(k), static_cast<py::ssize_t>(c + 1));
}

std::int32_t max_code(py::handle codes_obj) {
    std::vector<std::int32_t> codes = code_vector(codes_obj, "codes");
    return native::max_code(codes.data(), codes.size());
}

std::size_t count_kept(py::handle keep_obj) {
    auto keep = vec<bool>(keep_obj, "keep");
    return native::count_kept(keep.data(), size_of(keep));
}

// Row sums and run sums of a (n_codes x width) table.
py::tuple table_sums(py::handle table_obj, py::handle first_obj, py::handle last_obj) {
    if (!py::isinstance<py::array>(table_obj)) fail("table: expected a numpy array");
    auto table2d = py::reinterpret_borrow<py::array>(table_obj);
    // Table rows are codes and columns are its width. ravel flattens the table in C order, so vec
    // can take it as one-dimensional int64.
    if (table2d.ndim() != 2 || !table2d.dtype().equal(py::dtype::of<std::int64_t>())) fail("table: expected 2-d int64");
    auto flat = vec<std::int64_t>(table2d.attr("ravel")(), "table");
    const auto n_codes = static_cast<std::size_t>(table2d.shape(0)), width = static_cast<std::size_t>(table2d.shape(1));
    // A zero width is refused before the run sums are built.
    if (width == 0) fail("table: needs a column");
    std::vector<std::int64_t> table(flat.data(), flat.data() + flat.size());
    std::vector<std::int64_t> rows(n_codes);
    native::table_row_sums(table, n_codes, width, rows.data());
    auto first = vec<std::int64_t>(first_obj, "first"), last = vec<std::int64_t>(last_obj, "last");
    if (first.size() != last.size()) fail("table_sums: first and last differ in length");
    const native::CodeRunSums runs(table, n_codes, width);
    py::array_t<std::int64_t> sums({static_cast<py::ssize_t>(first.size()), static_cast<py::ssize_t>(width)});
    // CodeRunSums is built once, and each (first, last) pair writes width sums into row r of the
    // result.
    for (py::ssize_t r = 0; r < first.size(); ++r) runs.sum(first.data()[r], last.data()[r], sums.mutable_data(r, 0));
    return py::make_tuple(to_array(rows), sums);
}

}  // namespace

// Registers each wrapper under its Python name. mark_in_intervals defaults to negate False, path
// "auto" and a new out array, and histogram_codes defaults to no keep mask. count_value_label has
// no default, so keep must be passed, with None allowed.
PYBIND11_MODULE(_zk_kernels, m) {
    m.doc() = "Test bindings of the native kernels (not shipped).";
    m.def("factorize_keys", &factorize_keys, py::arg("values"));
    m.def("count_codes", &count_codes, py::arg("codes"), py::arg("n_codes"));
    m.def("count_code_pairs", &count_code_pairs, py::arg("a"), py::arg("b"), py::arg("na"), py::arg("nb"));
    m.def("count_distinct", &count_distinct, py::arg("values"), py::arg("stop_at"));
    m.def("group_positions_by_code", &group_positions_by_code, py::arg("codes"), py::arg("n_groups"));
    m.def("group_present_rows", &group_present_rows, py::arg("codes"), py::arg("values"), py::arg("n_codes"));
    m.def("linear_percentiles", &linear_percentiles, py::arg("values"), py::arg("qs"));
    m.def("match_keys_i64", &match_keys_i64, py::arg("values"), py::arg("keys"));
    m.def("match_bits_f64", &match_bits_f64, py::arg("values"), py::arg("key_bits"));
    // double_bits, range_vector_supported and plain_road_forced are bound directly from their
    // libraries, without a wrapper.
    m.def("double_bits", &native::double_bits, py::arg("value"));
    m.def("find_rare_targets", &find_rare_targets, py::arg("source_group"), py::arg("target_code"),
          py::arg("n_groups"), py::arg("stop_group"), py::arg("group_source_pos"), py::arg("source_support"),
          py::arg("target_unique_pos"), py::arg("target_support"), py::arg("proportion"), py::arg("total_rows"),
          py::arg("lower"), py::arg("upper"), py::arg("monotone"));
    m.def("match_rare_pairs", &match_rare_pairs, py::arg("source_code"), py::arg("source_class_of_unique"),
          py::arg("target_code"), py::arg("target_class_of_unique"), py::arg("pair_offsets"), py::arg("pair_targets"));
    m.def("union_intervals", &union_intervals, py::arg("lo"), py::arg("hi"));
    m.def("mark_in_intervals", &mark_in_intervals, py::arg("values"), py::arg("lo"), py::arg("hi"), py::arg("prior"),
          py::arg("negate") = false, py::arg("path") = "auto", py::arg("out") = py::none());
    m.def("range_vector_supported", &native::range_vector_supported);
    m.def("word_ids", &word_ids, py::arg("words"), py::arg("max_distinct"));
    m.def("words_unchanged", &words_unchanged, py::arg("words"), py::arg("ids"), py::arg("distinct"));
    m.def("expand_ids", &expand_ids, py::arg("ids"), py::arg("map"));
    m.attr("MAX_WORD_IDS") = native::kMaxWordIds;
    m.attr("RANGE_VECTOR_MAX_INTERVALS") = native::kRangeVectorMaxIntervals;
    m.def("segment_codes", &segment_codes, py::arg("values"), py::arg("ends"));
    m.def("offset_codes_i64", &offset_codes_i64, py::arg("values"), py::arg("base"));
    m.def("min_max", &min_max, py::arg("values"));
    m.def("histogram_codes", &histogram_codes, py::arg("codes"), py::arg("n_codes"), py::arg("keep") = py::none());
    m.def("sum_code_ranges", &sum_code_ranges, py::arg("hist"), py::arg("first"), py::arg("last"));
    m.def("count_value_label", &count_value_label, py::arg("value_codes"), py::arg("label_codes"), py::arg("keep"),
          py::arg("n_codes"), py::arg("class_of_code"), py::arg("n_classes"));
    m.def("max_code", &max_code, py::arg("codes"));
    m.def("count_kept", &count_kept, py::arg("keep"));
    m.def("table_sums", &table_sums, py::arg("table"), py::arg("first"), py::arg("last"));
    m.def("plain_road_forced", &glue::coding::plain_road_forced);
}
