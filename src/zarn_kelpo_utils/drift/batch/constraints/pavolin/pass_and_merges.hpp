// The parts of the `pavolin` module: the partition pass (partition.cpp) and the driver-side
// merges (merges.cpp, rare_pairs.cpp), bound as methods of `Pavolin` in pavolin.cpp.
#pragma once

#include "pyhelp/pyhelp.hpp"

namespace pavolin {

namespace py = pybind11;

namespace {
// `datetime.now().isoformat()`, through the module's own `datetime` (the log lines carry it).
// Internal linkage, as the module state it reads.
inline py::str iso_now() { return py::str(pyhelp::dep("datetime").attr("now")().attr("isoformat")()); }
}  // namespace

// Values whose equality runs no code and agrees with their hash: None, texts, whole numbers,
// decimals and flags of the builtin types.
inline bool is_plain(PyObject *v) {
    return v == Py_None || PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) ||
           PyBool_Check(v);
}

// Pavolin.__call__: the partial records of one partition.
py::list partition(py::object self, py::object data);

py::list get_ubrenta(py::object self, py::object categorical_columns);
py::list get_pelquists(py::object self, py::object result, py::object buckets);
py::list get_wistrels(py::object self, py::object result);
py::list get_zintaros(py::object self, py::object result);

// Shared by the merges (merges.cpp).
// The truthy values under `key` of the elements of `result`, in order.
py::list collect(py::handle result, const char *key);
// A learned constraint of class `cls` (a module name) for the column pair, whose content holds
// the two names and then `key`.
py::object pair_constraint(const char *cls, py::handle source, py::handle target, const char *key,
                           py::handle value);

}  // namespace pavolin
