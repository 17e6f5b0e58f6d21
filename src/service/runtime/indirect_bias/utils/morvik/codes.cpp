// The codes that `Morvik`'s native counting runs on: per row of an attribute column a code with,
// per stored value, its run of codes; per row of the label column a class of the labels it matches.
#include "pyhelp/pyhelp.hpp"

#include "glue/range_codes.hpp"
#include "native/interval_codes.hpp"
#include "service/runtime/indirect_bias/utils/morvik/parts.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace morvik {

using namespace pyhelp;

namespace {

bool plain_scalar(py::handle v) {
    PyObject *o = v.ptr();
    return PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyBool_Check(o);
}

}  // namespace

std::optional<ValueCodes> code_numeric(py::handle column, const std::vector<py::object> &values) {
    std::vector<glue::Range> ranges;
    for (const py::object &v : values) {
        if (exactly_list(v)) {
            auto lo = glue::bound_of(getitem(v, Py_ssize_t{0}));
            auto hi = glue::bound_of(getitem(v, Py_ssize_t{1}));
            if (!lo || !hi) return std::nullopt;
            ranges.push_back({*lo, *hi});
        } else {
            if (PyBool_Check(v.ptr())) return std::nullopt;
            auto p = glue::bound_of(v);
            if (!p) return std::nullopt;
            ranges.push_back({*p, *p});
        }
    }
    auto coded = glue::code_column(column, ranges);
    if (!coded) return std::nullopt;
    return ValueCodes{std::move(coded->codes), coded->n_codes, std::move(coded->first), std::move(coded->last)};
}

// Any other column: factorized; a stored value matches the code of the equal distinct value.
// Only for text, whole, decimal and flag values on both sides, whose equality is that of their
// hash lookup.
std::optional<ValueCodes> code_factorized(py::handle column, const std::vector<py::object> &values) {
    py::object np = dep("np");
    py::object dtype = column.attr("dtype");
    if (!eq(dtype, py::str("object")) && !eq(dtype, py::str("bool"))) return std::nullopt;
    for (const py::object &v : values)
        if (!plain_scalar(v) && !v.is_none()) return std::nullopt;
    py::tuple fact = dep("pd").attr("factorize")(column);
    auto codes_arr = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(fact[0]);
    py::list uniques = fact[1].attr("tolist")();
    if (!codes_arr) throw py::error_already_set();
    py::dict index;
    for (Py_ssize_t u = 0; u < static_cast<Py_ssize_t>(uniques.size()); ++u) {
        py::handle key = uniques[static_cast<std::size_t>(u)];
        if (!plain_scalar(key)) return std::nullopt;
        index[key] = py::int_(u);
    }
    ValueCodes out;
    out.n_codes = uniques.size();
    const auto n = static_cast<std::size_t>(codes_arr.size());
    out.codes.resize(n);
    const std::int64_t *c = codes_arr.data();
    for (std::size_t i = 0; i < n; ++i) out.codes[i] = static_cast<std::int32_t>(c[i]);
    for (const py::object &v : values) {
        py::object code = v.is_none() ? py::object(py::none()) : index.attr("get")(v);
        std::int64_t first = 1, last = 0;
        // A NaN stored value finds no distinct value (factorize leaves missing values out).
        if (!code.is_none()) first = last = code.cast<std::int64_t>();
        out.first.push_back(first);
        out.last.push_back(last);
    }
    return out;
}

namespace {

// Equality of two exact texts, as `==` decides it: same length, same width, same code points.
inline bool same_text(PyObject *a, PyObject *b) {
    if (a == b) return true;
    const Py_ssize_t len = PyUnicode_GET_LENGTH(a);
    if (len != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
    const auto bytes = static_cast<std::size_t>(len) * static_cast<std::size_t>(PyUnicode_KIND(a));
    const auto *pa = static_cast<const unsigned char *>(PyUnicode_DATA(a));
    const auto *pb = static_cast<const unsigned char *>(PyUnicode_DATA(b));
    if (bytes > 16) return std::memcmp(pa, pb, bytes) == 0;
    // Short texts, the usual category: a byte loop beats the call.
    for (std::size_t i = 0; i < bytes; ++i)
        if (pa[i] != pb[i]) return false;
    return true;
}

// A text's hash, read from its cache once computed.
inline Py_hash_t text_hash(PyObject *t) {
    const Py_hash_t cached = reinterpret_cast<PyASCIIObject *>(t)->hash;
    return cached != -1 ? cached : PyObject_Hash(t);
}

}  // namespace

std::optional<ValueCodes> code_text(py::handle column, const std::vector<py::object> &values, const bool *keep) {
    if (!eq(column.attr("dtype"), py::str("object"))) return std::nullopt;
    for (const py::object &v : values)
        if (!PyUnicode_CheckExact(v.ptr()) && !v.is_none()) return std::nullopt;
    py::object raw = column.attr("to_numpy")();
    if (!py::isinstance<py::array>(raw)) return std::nullopt;
    auto arr = py::reinterpret_borrow<py::array>(raw);
    if (arr.ndim() != 1 || arr.dtype().kind() != 'O' || arr.itemsize() != sizeof(PyObject *)) return std::nullopt;
    // Open addressing over the distinct stored texts, keyed by their (cached) hashes.
    struct Slot {
        Py_hash_t hash;
        PyObject *text;
        std::int32_t code;
    };
    std::size_t cap = 16;
    while (cap < 2 * values.size() + 2) cap *= 2;
    std::vector<Slot> slots(cap, Slot{0, nullptr, -1});
    const std::size_t slot_mask = cap - 1;
    auto find = [&](PyObject *t, Py_hash_t h) -> Slot & {
        std::size_t i = static_cast<std::size_t>(h) & slot_mask;
        while (slots[i].text && !(slots[i].hash == h && same_text(slots[i].text, t))) i = (i + 1) & slot_mask;
        return slots[i];
    };
    ValueCodes out;
    for (const py::object &v : values) {
        std::int64_t code = -1;
        if (!v.is_none()) {
            if (PyUnicode_READY(v.ptr()) < 0) throw py::error_already_set();
            const Py_hash_t h = PyObject_Hash(v.ptr());
            if (h == -1) throw py::error_already_set();
            Slot &s = find(v.ptr(), h);
            if (!s.text) s = Slot{h, v.ptr(), static_cast<std::int32_t>(out.n_codes++)};
            code = s.code;
        }
        // None equals no row of the column; an empty run.
        out.first.push_back(code >= 0 ? code : 1);
        out.last.push_back(code >= 0 ? code : 0);
    }
    const auto n = static_cast<std::size_t>(arr.shape(0));
    const Py_ssize_t stride = arr.strides(0);
    const char *base = static_cast<const char *>(arr.data());
    out.codes.assign(n, -1);
    for (std::size_t i = 0; i < n; ++i) {
        if (keep && !keep[i]) continue;
        PyObject *o = *reinterpret_cast<PyObject *const *>(base + static_cast<Py_ssize_t>(i) * stride);
        // Each row is its own object somewhere in memory: fetch a few rows ahead.
        if (i + 8 < n)
            __builtin_prefetch(*reinterpret_cast<PyObject *const *>(base + static_cast<Py_ssize_t>(i + 8) * stride));
        if (PyUnicode_CheckExact(o)) {
            if (PyUnicode_READY(o) < 0) throw py::error_already_set();
            const Py_hash_t h = text_hash(o);
            if (h == -1) throw py::error_already_set();
            out.codes[i] = find(o, h).code;
        } else if (!(o == Py_None || PyFloat_CheckExact(o) || PyLong_CheckExact(o) || PyBool_Check(o))) {
            // Only these never equal a text; any other object decides its own equality.
            return std::nullopt;
        }
    }
    return out;
}

std::optional<LabelClasses> label_classes(py::handle label_values, const Labels &labels) {
    py::object pd = dep("pd");
    py::object np = dep("np");
    LabelClasses out;
    py::object uniques;
    bool coded = false;
    // A narrow whole-number label column: one code per whole number of its range, no hashing.
    if (py::isinstance(label_values, pd.attr("Series")) && eq(label_values.attr("dtype"), np.attr("int64")) &&
        length(label_values) > 0) {
        auto v = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(
            label_values.attr("to_numpy")());
        if (!v) throw py::error_already_set();
        const auto n = static_cast<std::size_t>(v.size());
        std::int64_t lo = 0, hi = 0;
        native::min_max_i64(v.data(), n, lo, hi);
        const auto span = static_cast<std::uint64_t>(hi - lo) + 1;
        if (hi - lo >= 0 && span <= std::max<std::uint64_t>(4 * n, 1u << 16) && span < (1u << 30)) {
            out.codes.resize(n);
            {
                // Safe without the GIL: plain buffers, held by `v` and `out`.
                py::gil_scoped_release release;
                native::offset_codes_i64(v.data(), n, lo, out.codes.data());
            }
            uniques = pd.attr("Series")(np.attr("arange")(lo, hi + 1, py::arg("dtype") = "int64"));
            coded = true;
        }
    }
    if (!coded) {
        py::tuple fact = pd.attr("factorize")(label_values);
        auto codes_arr = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(fact[0]);
        if (!codes_arr) throw py::error_already_set();
        const auto n = static_cast<std::size_t>(codes_arr.size());
        out.codes.resize(n);
        const std::int64_t *c = codes_arr.data();
        for (std::size_t i = 0; i < n; ++i) out.codes[i] = static_cast<std::int32_t>(c[i]);
        uniques = pd.attr("Series")(fact[1]);
    }
    const auto n_uniques = static_cast<std::size_t>(length(uniques));
    std::vector<std::vector<bool>> match(labels.labels.size());
    for (std::size_t i = 0; i < labels.labels.size(); ++i) {
        const py::object &label = labels.labels[i];
        py::object mask;
        if (exactly_list(label)) {
            py::object low = getitem(label, Py_ssize_t{0}), high = getitem(label, Py_ssize_t{1});
            mask = bit_and(steal(PyObject_RichCompare(uniques.ptr(), low.ptr(), Py_GE)),
                           steal(PyObject_RichCompare(uniques.ptr(), high.ptr(), Py_LE)));
        } else {
            mask = steal(PyObject_RichCompare(uniques.ptr(), label.ptr(), Py_EQ));
        }
        auto m = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(mask.attr("to_numpy")(py::arg("dtype") = "bool"));
        if (!m || static_cast<std::size_t>(m.size()) != n_uniques) return std::nullopt;
        match[i].assign(m.data(), m.data() + n_uniques);
    }
    out.class_of_code.assign(n_uniques, -1);
    std::map<std::vector<bool>, std::int32_t> ids;
    for (std::size_t u = 0; u < n_uniques; ++u) {
        std::vector<bool> key(labels.labels.size());
        bool any = false;
        for (std::size_t i = 0; i < key.size(); ++i) any |= (key[i] = match[i][u]);
        if (!any) continue;
        auto it = ids.find(key);
        if (it == ids.end()) {
            it = ids.emplace(key, static_cast<std::int32_t>(out.members.size())).first;
            out.members.push_back(key);
        }
        out.class_of_code[u] = it->second;
    }
    return out;
}

}  // namespace morvik
