// Test-only module `_zk_binding`: functions and a class bound with pyhelp's binder, each echoing
// the arguments it was bound (so a test can compare the binding with a Python `def`), bodies that
// throw C++ exceptions, and one small body bound three ways for bench/binding_calls.py: by the
// binder, by pybind11's own dispatch, and as a bare METH_FASTCALL method; and the glue's category
// rule, for the table that holds it to the host's. Not part of the package.
#include "pyhelp/pyhelp.hpp"
#include "glue/category_rule.hpp"
#include "glue/tie_order.hpp"

#include <new>
#include <stdexcept>

namespace py = pybind11;
using namespace pyhelp;

namespace {

ClassRef echo_class;
ClassRef bench_class;

py::tuple echo(py::args values) { return values; }

// The body timed by the benchmark: `value <= threshold`, as `Range.has` compares.
py::object at_most(py::handle, py::handle value, py::handle threshold) { return py::bool_(le(value, threshold)); }

// The same body as a bare vectorcall method, binding its own arguments positionally.
PyObject *at_most_fastcall(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    if (kwnames || nargs < 1 || nargs > 2) {
        PyErr_SetString(PyExc_TypeError, "at_most_fastcall() takes 1 or 2 positional arguments");
        return nullptr;
    }
    const int r = PyObject_RichCompareBool(args[0], nargs == 2 ? args[1] : py::int_(1).ptr(), Py_LE);
    if (r < 0) return nullptr;
    return PyBool_FromLong(r);
}

PyMethodDef at_most_fastcall_def{"at_most_fastcall",
                                 reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&at_most_fastcall)),
                                 METH_FASTCALL | METH_KEYWORDS, nullptr};

void throw_cpp(py::handle kind) {
    const std::string k = py::str(kind);
    if (k == "runtime") throw std::runtime_error("runtime failure");
    if (k == "bad_alloc") throw std::bad_alloc();
    if (k == "value") throw py::value_error("pybind11 value error");
    if (k == "int") throw 42;
    raise(PyExc_KeyError, kind);
}

}  // namespace

ZK_MODULE(_zk_binding, m) {
    bind_module(m);
    m.doc() = "Test-only bindings of pyhelp's binder.";

    def(m, "f0", [] { return py::make_tuple(); });
    def(m, "f1", [](py::object a) { return py::make_tuple(a); }, py::arg("a"));
    def(m, "f2", [](py::object a, py::object b) { return py::make_tuple(a, b); }, py::arg("a"), py::arg("b") = 1);
    def(m, "f3", [](py::object a, py::object b, py::object c) { return py::make_tuple(a, b, c); }, py::arg("a"),
        py::arg("b"), py::arg("c"));
    def(m, "fd", [](py::object a, py::object b, py::object c) { return py::make_tuple(a, b, c); }, py::arg("a") = 1,
        py::arg("b") = py::none(), py::arg("c") = py::dict());
    def(m, "fv", [](py::object a, py::args rest) { return py::make_tuple(a, rest); }, py::arg("a"));
    def(m, "fk", [](py::object a, py::object b, py::kwargs rest) { return py::make_tuple(a, b, rest); }, py::arg("a"),
        py::arg("b") = 2);
    def(m, "fvk", [](py::args rest, py::kwargs kw) { return py::make_tuple(rest, kw); });
    def(m, "documented", [] {}, "documented(text)\n\nThe docstring, exactly.");
    def(m, "throw_cpp", &throw_cpp, py::arg("kind"));
    def(m, "raise_text", [](py::handle text) { raise(PyExc_ValueError, text); }, py::arg("text"));
    def(m, "raise_utf8", [](py::handle) { raise(PyExc_ValueError, std::string("a\0b", 3)); }, py::arg("unused"));
    def(m, "raise_key", [](py::handle key) { raise_key_error(key); }, py::arg("key"));
    def(m, "to_flag", [](py::handle value) { return to_bool(value, "flag"); }, py::arg("value"));
    def(m, "echo", &echo);
    // The glue's category rule, held to the host's by one table of cases.
    def(m, "record_form", [](py::handle value) { return glue::json_scalar(value); }, py::arg("value"));
    def(m, "key_text", [](py::handle form) { return glue::key_text(form); }, py::arg("form"));
    def(m, "read_key", [](py::handle key) { return glue::read_key(key).value_or(py::none()); }, py::arg("key"));
    def(m, "key_alias", [](py::handle text) { return glue::key_alias(text).value_or(py::none()); }, py::arg("text"));
    // The glue's order of equal counts, held to the host's by one table of cases.
    def(m, "value_counts_in_pandas2_order",
        [](py::handle column) { return glue::value_counts_in_pandas2_order(column, py::module_::import("numpy")); },
        py::arg("column"));
    // A function made at run time, keeping `kept` and defaulting its parameter to `fallback`.
    def(m, "make_closure",
        [](py::object kept, py::object fallback) {
            return function("closure", [](py::object k, py::object x) { return py::make_tuple(k, x); }, capture(kept),
                            py::arg("x") = fallback);
        },
        py::arg("kept"), py::arg("fallback") = py::none());

    ClassBuilder cls(m, echo_class, "Echo", "An echo of its arguments.");
    cls.def_init([](py::object self, py::object x, py::object y) { self.attr("args") = py::make_tuple(x, y); },
                 py::arg("x"), py::arg("y") = 0)
        .def("method", [](py::object self, py::object a, py::object b) { return py::make_tuple(self, a, b); },
             py::arg("a"), py::arg("b") = py::none())
        .def_classmethod("klass", [](py::object cls, py::object a) { return py::make_tuple(cls, a); }, py::arg("a"))
        .def_static("static", [](py::object a, py::object b) { return py::make_tuple(a, b); }, py::arg("a"),
                    py::arg("b") = 3)
        .def_private("__hidden", [](py::object self, py::object a) { return py::make_tuple(self, a); }, py::arg("a"))
        .def("call_hidden", [](py::object self, py::object a) { return private_op(self, "Echo", "__hidden")(a); },
             py::arg("a"))
        .def_property(
            "value", [](py::object self) { return self.attr("_value"); },
            [](py::object self, py::object v) { self.attr("_value") = v; }, "v")
        .attr("readonly", builtin("property")(function("readonly", [](py::object self) { return self.attr("args"); },
                                                       py::arg("self"))));
    cls.finish();

    ClassBuilder bench(m, bench_class, "Bench");
    bench.def("at_most", &at_most, py::arg("value"), py::arg("threshold") = 1)
        .attr("at_most_fastcall",
              steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(bench.type().ptr()), &at_most_fastcall_def)));
    py::cpp_function pybind11_version(&at_most, py::name("at_most_pybind11"), py::is_method(bench.type()),
                                      py::arg("value"), py::arg("threshold") = 1);
    bench.attr("at_most_pybind11", pybind11_version);
    bench.finish();
}
