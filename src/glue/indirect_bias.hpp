// Shared by the batch indirect-bias modules: the Spark names that may be missing, the job's clock,
// Python's rounding and its stable sort. Included after pyhelp.hpp.
#pragma once

#include "pyhelp/pyhelp.hpp"

#include <initializer_list>
#include <string>

namespace glue {

namespace py = pybind11;

// Internal linkage, as the module state they read.
namespace {

// A module global read at its use, as Python code reads it: a name that the module never bound
// (a Spark import that failed at load) is the interpreter's NameError for that name.
inline py::object global(const char *name) {
    PyObject *globals = PyModule_GetDict(pyhelp::this_module().ptr());  // borrowed
    PyObject *value = PyDict_GetItemString(globals, name);               // borrowed, sets no error
    if (!value) {
        py::object error = pyhelp::builtin("NameError")(pyhelp::format("name '{}' is not defined", name),
                                                        py::arg("name") = py::str(name));
        pyhelp::raise(PyExc_NameError, error);
    }
    return py::reinterpret_borrow<py::object>(value);
}

// `from module import a, b` inside a guarded block: binds the names one by one and reports
// whether all were bound. A missing module or name ends the block; other errors fail the load.
inline bool guarded_from(py::module_ &m, const char *module, std::initializer_list<const char *> names) {
    try {
        py::object mod = py::module_::import(module);
        for (const char *name : names) m.attr(name) = mod.attr(name);
        return true;
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_ImportError) || e.matches(PyExc_AttributeError)) return false;
        throw;
    }
}

// `import module as name` inside a guarded block.
inline bool guarded_as(py::module_ &m, const char *module, const char *as) {
    try {
        pyhelp::import_as(m, module, as);
        return true;
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_ImportError)) return false;
        throw;
    }
}

// The job's clock in milliseconds: `date_util.current_milli_time()` (the caller passes its module's
// own binding of `DateUtil`, looked up at each use).
inline py::object now_ms(py::handle date_util) { return date_util.attr("current_milli_time")(); }

// (now - start) / 1000: the seconds of a timing line.
inline py::object seconds_since(py::handle date_util, py::handle start) {
    return pyhelp::truediv(pyhelp::sub(now_ms(date_util), start), py::int_(1000));
}

// The interpreter's `round(x, digits)`.
// The elementwise condition low <= v <= high over `values`, as `(values >= low) & (values <= high)`
// evaluates it: the lower comparison first, so that its error is the one raised.
inline py::object between_mask(py::handle values, py::handle low, py::handle high) {
    py::object at_least = pyhelp::steal(PyObject_RichCompare(values.ptr(), low.ptr(), Py_GE));
    py::object at_most = pyhelp::steal(PyObject_RichCompare(values.ptr(), high.ptr(), Py_LE));
    return pyhelp::bit_and(at_least, at_most);
}

inline py::object round_to(py::handle x, int digits) { return pyhelp::builtin("round")(x, digits); }

// `sorted(items, key=getter, reverse=True)`: Python's stable sort, so ties keep their
// input order.
inline py::list sorted_desc(py::handle items, py::handle getter) {
    return pyhelp::builtin("sorted")(items, py::arg("key") = getter, py::arg("reverse") = true);
}

}  // namespace

// The value entries of an attribute entry, batch and runtime alike: one
// {"feature_value": value, "relative_weight": weight} per item of the mapping, in its order.
inline py::list formatted_correlation_values(py::handle correlation_values) {
    py::list out;
    pyhelp::for_items(correlation_values, [&](py::handle value, py::handle weight) {
        py::dict entry;
        entry["feature_value"] = value;
        entry["relative_weight"] = weight;
        out.append(entry);
    });
    return out;
}

}  // namespace glue
