// Entry points: C++ functions bound as Python callables that behave as a `def` does.
//
// A bound function is a small object of our own type, entered through the vectorcall protocol.
// Its arguments are bound by position and keyword as the interpreter binds a `def`'s (the same
// order of checks and the same TypeError texts), and handed to the C++ body as py::object /
// py::handle, with `*args` as py::args and `**kwargs` as py::kwargs. Nothing is converted at the
// entry: a value of the wrong type reaches the body, which raises the operation's own error.
//
// The object binds to an instance as a function does (`obj.method` is a bound method; the type
// is flagged as a method descriptor, so `obj.method(...)` calls it without making one), carries
// `__name__`, `__qualname__`, `__module__` and the docstring it was given (None without one), and
// gives `inspect.signature` (and so help()) its real parameters and default values. A C++
// exception leaving the body becomes a Python exception here, at the edge. Like a function, it
// can be weakly referenced, and the garbage collector sees what it holds (defaults, and the
// Python objects its body keeps, declared with `capture(...)`), so cycles through it are freed.
//
// Registration reads as pybind11's: `cls.def("name", &fn, py::arg("x"), py::arg("y") = py::none())`,
// with an optional docstring among the extras. A body that keeps Python objects declares them
// with `capture(a, b)` among the extras and takes them as its first parameters; a lambda's own
// captures are invisible to the garbage collector, so they should hold no Python object.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <exception>
#include <new>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <structmember.h>

namespace pyhelp {

namespace py = pybind11;

// Sets the pending Python exception from the C++ exception being handled. Called in a catch-all
// handler at every edge where C++ returns to the interpreter.
inline void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ error");
    }
}

namespace binding {

// The type-erased C++ body of a bound function, with the Python objects it keeps.
class Body {
public:
    virtual ~Body() = default;
    // `bound` holds one argument per named parameter (all present: defaults are filled in);
    // `varargs` and `varkwargs` are the `*args` tuple and `**kwargs` dict, or null.
    virtual PyObject *call(PyObject *const *bound, PyObject *varargs, PyObject *varkwargs) const = 0;

    int traverse(visitproc visit, void *arg) const {
        for (const py::object &o : captured) Py_VISIT(o.ptr());
        return 0;
    }

    std::vector<py::object> captured;
};

// The Python objects a body keeps, handed to it ahead of its parameters: `capture(a, b)`.
template <std::size_t N>
struct Captured {
    std::array<py::object, N> values;
};

// What a bound function knows of itself, owned by its object.
struct Params {
    std::vector<PyObject *> names;     // the named parameters, interned
    std::vector<PyObject *> defaults;  // one per named parameter; null where there is none
    std::size_t required = 0;          // the leading parameters without a default
    bool var_args = false, var_kwargs = false;
    Body *body = nullptr;

    ~Params() {
        for (PyObject *o : names) Py_XDECREF(o);
        for (PyObject *o : defaults) Py_XDECREF(o);
        delete body;
    }
};

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *signature;  // made on first use
    PyObject *weakrefs;
    Params *params;
};

// ---------------------------------------------------------------------------------------------
// Argument binding, with the interpreter's errors for a `def`

namespace detail {

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as the interpreter lists missing arguments.
inline PyObject *list_names(const std::vector<PyObject *> &names) {
    const std::size_t n = names.size();
    PyObject *text = PyUnicode_FromFormat("'%U'", names[0]);
    for (std::size_t i = 1; text && i < n; ++i) {
        const char *sep = i + 1 < n ? ", " : (n == 2 ? " and " : ", and ");
        PyObject *next = PyUnicode_FromFormat("%U%s'%U'", text, sep, names[i]);
        Py_DECREF(text);
        text = next;
    }
    return text;
}

inline void missing_arguments(const Function *f, const std::vector<PyObject *> &missing) {
    PyObject *listed = list_names(missing);
    if (!listed) return;
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U", f->qualname,
                 static_cast<Py_ssize_t>(missing.size()), missing.size() == 1 ? "" : "s", listed);
    Py_DECREF(listed);
}

inline void too_many_positional(const Function *f, Py_ssize_t given) {
    const Params &s = *f->params;
    const auto count = static_cast<Py_ssize_t>(s.names.size());
    const auto required = static_cast<Py_ssize_t>(s.required);
    const char *were = given == 1 ? "was" : "were";
    if (required < count)
        PyErr_Format(PyExc_TypeError, "%U() takes from %zd to %zd positional arguments but %zd %s given", f->qualname,
                     required, count, given, were);
    else
        PyErr_Format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd %s given", f->qualname, count,
                     count == 1 ? "" : "s", given, were);
}

// The index of the named parameter called `key`, -1 for none, -2 with an error set. By identity
// first (keyword names are interned), then by equality, as the interpreter looks them up.
inline Py_ssize_t find_parameter(const Params &s, PyObject *key) {
    const std::size_t n = s.names.size();
    for (std::size_t i = 0; i < n; ++i)
        if (s.names[i] == key) return static_cast<Py_ssize_t>(i);
    for (std::size_t i = 0; i < n; ++i) {
        const int same = PyObject_RichCompareBool(s.names[i], key, Py_EQ);
        if (same < 0) return -2;
        if (same) return static_cast<Py_ssize_t>(i);
    }
    return -1;
}

// Small argument arrays live on the stack.
constexpr std::size_t kStackParameters = 12;

// The argument arrays of the binding may allocate, and so throw, as the body may: nothing gets
// past the catch.
inline PyObject *vectorcall(PyObject *callable, PyObject *const *args, std::size_t nargsf, PyObject *kwnames) try {
    const auto *f = reinterpret_cast<const Function *>(callable);
    const Params &s = *f->params;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const std::size_t count = s.names.size();
    const auto positional = static_cast<std::size_t>(nargs);

    PyObject *stack[kStackParameters];
    std::vector<PyObject *> heap;
    PyObject **bound = stack;
    if (count > kStackParameters) {
        heap.resize(count);
        bound = heap.data();
    }
    const std::size_t copied = positional < count ? positional : count;
    for (std::size_t i = 0; i < copied; ++i) bound[i] = args[i];
    for (std::size_t i = copied; i < count; ++i) bound[i] = nullptr;

    PyObject *varkwargs = nullptr;  // owned
    if (s.var_kwargs && !(varkwargs = PyDict_New())) return nullptr;
    const py::object kw_holder = py::reinterpret_steal<py::object>(varkwargs);

    const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        PyObject *value = args[nargs + k];
        const Py_ssize_t i = find_parameter(s, key);
        if (i == -2) return nullptr;
        if (i == -1) {
            if (!varkwargs) {
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname, key);
                return nullptr;
            }
            if (PyDict_SetItem(varkwargs, key, value) < 0) return nullptr;
            continue;
        }
        if (bound[i]) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname, key);
            return nullptr;
        }
        bound[i] = value;
    }

    if (positional > count && !s.var_args) {
        too_many_positional(f, nargs);
        return nullptr;
    }
    if (copied < count) {
        std::vector<PyObject *> missing;
        for (std::size_t i = copied; i < s.required; ++i)
            if (!bound[i]) missing.push_back(s.names[i]);
        if (!missing.empty()) {
            missing_arguments(f, missing);
            return nullptr;
        }
        for (std::size_t i = copied; i < count; ++i)
            if (!bound[i]) bound[i] = s.defaults[i];
    }

    py::object varargs;
    if (s.var_args) {
        const Py_ssize_t extra = positional > count ? nargs - static_cast<Py_ssize_t>(count) : 0;
        varargs = py::reinterpret_steal<py::object>(PyTuple_New(extra));
        if (!varargs) return nullptr;
        for (Py_ssize_t j = 0; j < extra; ++j) {
            PyObject *item = args[static_cast<Py_ssize_t>(count) + j];
            Py_INCREF(item);
            PyTuple_SET_ITEM(varargs.ptr(), j, item);
        }
    }

    return s.body->call(bound, varargs.ptr(), varkwargs);
} catch (...) {
    set_error_from_current_exception();
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// The type of bound functions (one per module: module state has internal linkage)

inline int traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = reinterpret_cast<Function *>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->signature);
    if (const Params *s = f->params) {
        for (PyObject *d : s->defaults) Py_VISIT(d);
        if (s->body) return s->body->traverse(visit, arg);
    }
    return 0;
}

// What may lead back to the function is let go. The defaults and captured objects a call reads
// become None, not null: a finalizer of the same garbage may still call it, and finds objects.
inline int clear(PyObject *self) {
    auto *f = reinterpret_cast<Function *>(self);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->signature);
    if (Params *s = f->params) {
        for (PyObject *&d : s->defaults)
            if (d) Py_SETREF(d, Py_NewRef(Py_None));
        if (s->body)
            for (py::object &o : s->body->captured) o = py::none();
    }
    return 0;
}

inline void dealloc(PyObject *self) {
    auto *f = reinterpret_cast<Function *>(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    Py_XDECREF(f->name);
    Py_XDECREF(f->qualname);
    Py_XDECREF(f->module);
    Py_XDECREF(f->doc);
    Py_XDECREF(f->signature);
    delete f->params;
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);  // instances of a heap type hold a reference to it
}

// `__module__` is the function's own, writable as a def's; the type's (in its dict) is text.
inline bool is_module_attribute(PyObject *name) {
    return PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__module__") == 0;
}

inline PyObject *getattro(PyObject *self, PyObject *name) {
    if (!is_module_attribute(name)) return PyObject_GenericGetAttr(self, name);
    PyObject *module = reinterpret_cast<Function *>(self)->module;
    module = module ? module : Py_None;
    Py_INCREF(module);
    return module;
}

inline int setattro(PyObject *self, PyObject *name, PyObject *value) {
    if (!is_module_attribute(name)) return PyObject_GenericSetAttr(self, name, value);
    Py_XINCREF(value);
    Py_XSETREF(reinterpret_cast<Function *>(self)->module, value);
    return 0;
}

// `obj.method` gives a bound method, `Class.method` the function itself, as for a `def`.
inline PyObject *descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

inline PyObject *repr(PyObject *self) {
    return PyUnicode_FromFormat("<built-in function %U>", reinterpret_cast<Function *>(self)->qualname);
}

// inspect.Signature of the parameters, with the real default values.
inline PyObject *make_signature(const Function *f) {
    const Params &s = *f->params;
    py::module_ inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::list parameters;
    for (std::size_t i = 0; i < s.names.size(); ++i) {
        py::handle name(s.names[i]);
        py::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
        if (s.defaults[i])
            parameters.append(parameter(name, kind, py::arg("default") = py::handle(s.defaults[i])));
        else
            parameters.append(parameter(name, kind));
    }
    if (s.var_args) parameters.append(parameter("args", parameter.attr("VAR_POSITIONAL")));
    if (s.var_kwargs) parameters.append(parameter("kwargs", parameter.attr("VAR_KEYWORD")));
    return inspect.attr("Signature")(parameters).release().ptr();
}

inline PyObject *get_signature(PyObject *self, void *) {
    auto *f = reinterpret_cast<Function *>(self);
    if (!f->signature) {
        PyObject *made;
        try {
            made = make_signature(f);
        } catch (...) {
            set_error_from_current_exception();
            return nullptr;
        }
        // Making it runs Python code, which may let another thread make and store one first.
        if (f->signature)
            Py_DECREF(made);
        else
            f->signature = made;
    }
    Py_INCREF(f->signature);
    return f->signature;
}

// Pickled by reference, as a module-level function or a class attribute is.
inline PyObject *reduce(PyObject *self, PyObject *) {
    PyObject *qualname = reinterpret_cast<Function *>(self)->qualname;
    Py_INCREF(qualname);
    return qualname;
}

inline PyMemberDef members[] = {
    {"__name__", T_OBJECT, offsetof(Function, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(Function, qualname), READONLY, nullptr},
    {"__doc__", T_OBJECT, offsetof(Function, doc), 0, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Function, vectorcall), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(Function, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

inline PyGetSetDef getset[] = {
    {"__signature__", &get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

inline PyMethodDef methods[] = {
    {"__reduce__", &reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace detail

namespace {

// A heap type made from `spec` into `slot` on first use and held for the life of the process.
// Filled under the GIL without a C++ static-initialisation guard: making the type may run Python
// code (a collection, a finaliser) that lets another thread in, which would then block on the
// guard while holding the GIL. Two threads that both make one keep the first.
inline PyTypeObject *type_once(PyTypeObject *&slot, PyType_Spec &spec) {
    if (slot) return slot;
    PyObject *made = PyType_FromSpec(&spec);
    if (!made) throw py::error_already_set();
    if (slot)
        Py_DECREF(made);
    else
        slot = reinterpret_cast<PyTypeObject *>(made);
    return slot;
}

// This module's type of bound functions (see type_once).
inline PyTypeObject *function_type() {
    static PyTypeObject *type = nullptr;
    if (type) return type;
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(&detail::dealloc)},
        {Py_tp_traverse, reinterpret_cast<void *>(&detail::traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(&detail::clear)},
        {Py_tp_getattro, reinterpret_cast<void *>(&detail::getattro)},
        {Py_tp_setattro, reinterpret_cast<void *>(&detail::setattro)},
        {Py_tp_call, reinterpret_cast<void *>(&PyVectorcall_Call)},
        {Py_tp_descr_get, reinterpret_cast<void *>(&detail::descr_get)},
        {Py_tp_repr, reinterpret_cast<void *>(&detail::repr)},
        {Py_tp_members, detail::members},
        {Py_tp_getset, detail::getset},
        {Py_tp_methods, detail::methods},
        {0, nullptr},
    };
    PyType_Spec type_def{"pyhelp.native_function", static_cast<int>(sizeof(Function)), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                             Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
                             Py_TPFLAGS_DISALLOW_INSTANTIATION,
                         slots};
    return type_once(type, type_def);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// From a C++ callable to a body: the parameters it takes, and the call

namespace detail {

template <typename T>
using bare = std::remove_cv_t<std::remove_reference_t<T>>;

template <typename T>
constexpr bool is_varargs = std::is_same_v<bare<T>, py::args>;
template <typename T>
constexpr bool is_varkwargs = std::is_same_v<bare<T>, py::kwargs>;
template <typename T>
constexpr bool is_named = !is_varargs<T> && !is_varkwargs<T>;

template <typename T>
constexpr bool is_accepted = std::is_same_v<bare<T>, py::object> || std::is_same_v<bare<T>, py::handle> ||
                             is_varargs<T> || is_varkwargs<T>;

// The signature of a plain function, a function pointer or a lambda (its call operator).
template <typename F>
struct traits : traits<decltype(&F::operator())> {};
template <typename R, typename... A>
struct traits<R (*)(A...)> {
    using result = R;
    using args = std::tuple<A...>;
};
template <typename R, typename... A>
struct traits<R(A...)> : traits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct traits<R (C::*)(A...) const> : traits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct traits<R (C::*)(A...)> : traits<R (*)(A...)> {};

template <typename T>
decltype(auto) argument(PyObject *const *bound, std::size_t named_index, PyObject *varargs, PyObject *varkwargs) {
    if constexpr (is_varargs<T>) {
        return py::reinterpret_borrow<py::args>(varargs);
    } else if constexpr (is_varkwargs<T>) {
        return py::reinterpret_borrow<py::kwargs>(varkwargs);
    } else if constexpr (std::is_same_v<bare<T>, py::handle>) {
        return py::handle(bound[named_index]);
    } else {
        return py::reinterpret_borrow<py::object>(bound[named_index]);
    }
}

// The position of argument J among the named parameters.
template <typename Tuple, std::size_t J, std::size_t... I>
constexpr std::size_t named_before(std::index_sequence<I...>) {
    return (std::size_t{0} + ... + ((I < J && is_named<std::tuple_element_t<I, Tuple>>) ? 1 : 0));
}

template <typename R>
PyObject *to_python(R &&result) {
    if constexpr (std::is_base_of_v<py::handle, bare<R>>) {
        PyObject *ptr = result.ptr();
        if (!ptr) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "bound function returned no object");
            return nullptr;
        }
        Py_INCREF(ptr);
        return ptr;
    } else if constexpr (std::is_convertible_v<R, py::object>) {  // an attribute or item accessor
        return py::object(std::forward<R>(result)).release().ptr();
    } else {
        return py::cast(std::forward<R>(result)).release().ptr();
    }
}

// Calls `f` with its first `Kept` parameters from the captured objects, the others bound.
template <typename F, std::size_t Kept>
class Callable final : public Body {
    using Traits = traits<std::remove_pointer_t<F>>;
    using Args = typename Traits::args;
    using R = typename Traits::result;

public:
    explicit Callable(F f) : f_(std::move(f)) {}

    PyObject *call(PyObject *const *bound, PyObject *varargs, PyObject *varkwargs) const override {
        return invoke(bound, varargs, varkwargs, std::make_index_sequence<std::tuple_size_v<Args>>{});
    }

private:
    template <std::size_t J>
    decltype(auto) parameter(PyObject *const *bound, PyObject *varargs, PyObject *varkwargs) const {
        using T = std::tuple_element_t<J, Args>;
        if constexpr (J < Kept) {
            if constexpr (std::is_same_v<bare<T>, py::handle>)
                return py::handle(captured[J]);
            else
                return py::object(captured[J]);
        } else {
            constexpr std::size_t n = std::tuple_size_v<Args>;
            return argument<T>(bound, named_before<Args, J>(std::make_index_sequence<n>{}) - Kept, varargs, varkwargs);
        }
    }

    template <std::size_t... J>
    PyObject *invoke(PyObject *const *bound, PyObject *varargs, PyObject *varkwargs, std::index_sequence<J...>) const {
        if constexpr (std::is_void_v<R>) {
            f_(parameter<J>(bound, varargs, varkwargs)...);
            Py_RETURN_NONE;
        } else {
            return to_python(f_(parameter<J>(bound, varargs, varkwargs)...));
        }
    }

    F f_;
};

template <typename Tuple, std::size_t... I>
constexpr bool all_accepted(std::index_sequence<I...>) {
    return (true && ... && is_accepted<std::tuple_element_t<I, Tuple>>);
}
template <typename Tuple, std::size_t... I>
constexpr std::size_t count_named(std::index_sequence<I...>) {
    return (std::size_t{0} + ... + (is_named<std::tuple_element_t<I, Tuple>> ? 1 : 0));
}
template <typename Tuple, std::size_t... I>
constexpr std::size_t count_varargs(std::index_sequence<I...>) {
    return (std::size_t{0} + ... + (is_varargs<std::tuple_element_t<I, Tuple>> ? 1 : 0));
}
template <typename Tuple, std::size_t... I>
constexpr std::size_t count_varkwargs(std::index_sequence<I...>) {
    return (std::size_t{0} + ... + (is_varkwargs<std::tuple_element_t<I, Tuple>> ? 1 : 0));
}
// `*args` after the named parameters, `**kwargs` last.
template <typename Tuple, std::size_t... I>
constexpr bool well_ordered(std::index_sequence<I...>) {
    constexpr std::size_t n = sizeof...(I);
    constexpr bool named[] = {false, is_named<std::tuple_element_t<I, Tuple>>...};
    constexpr bool varkw[] = {false, is_varkwargs<std::tuple_element_t<I, Tuple>>...};
    bool seen_var = false;
    for (std::size_t i = 1; i <= n; ++i) {
        if (named[i] && seen_var) return false;
        if (varkw[i] && i != n) return false;
        seen_var = seen_var || !named[i];
    }
    return true;
}

// The extras of a registration: parameter names (py::arg), defaults (py::arg_v), a docstring and
// the captured objects.
template <typename T>
constexpr bool is_parameter = std::is_same_v<T, py::arg> || std::is_same_v<T, py::arg_v>;

template <typename T>
struct captured_count : std::integral_constant<std::size_t, 0> {};
template <std::size_t N>
struct captured_count<Captured<N>> : std::integral_constant<std::size_t, N> {};

template <typename... Extra>
constexpr bool defaults_trail() {
    constexpr bool is_default[] = {false, std::is_same_v<Extra, py::arg_v>...};
    constexpr bool is_required[] = {false, std::is_same_v<Extra, py::arg>...};
    bool seen_default = false;
    for (std::size_t i = 0; i < sizeof...(Extra) + 1; ++i) {
        if (is_required[i] && seen_default) return false;
        seen_default = seen_default || is_default[i];
    }
    return true;
}

inline PyObject *intern(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s) throw py::error_already_set();
    return s;
}

struct Collected {
    Params *params;
    const char *doc = nullptr;
    std::vector<py::object> captured{};
    void add(const py::arg &a) {
        params->names.push_back(intern(a.name));
        params->defaults.push_back(nullptr);
        ++params->required;
    }
    void add(const py::arg_v &a) {
        if (!a.value) throw py::error_already_set();  // the default could not be made
        params->names.push_back(intern(a.name));
        params->defaults.push_back(a.value.inc_ref().ptr());
    }
    void add(const char *text) { doc = text; }
    template <std::size_t N>
    void add(const Captured<N> &c) {
        captured.assign(c.values.begin(), c.values.end());
    }
};

}  // namespace detail

// How the first parameter is named, for methods and class methods.
enum class Implicit { none, self, cls };

struct Naming {
    const char *name;
    std::string qualname;
    py::object module;  // its __name__
};

// A bound function: `f` takes py::object / py::handle for each named parameter, then optionally
// py::args and py::kwargs; `extra` names the parameters after the implicit one (py::arg, with
// `= default`) and may hold a docstring.
template <Implicit implicit, typename F, typename... Extra>
py::object make_function(const Naming &naming, F &&f, const Extra &...extra) {
    using Fn = std::decay_t<F>;
    using Args = typename detail::traits<std::remove_pointer_t<Fn>>::args;
    constexpr auto all = std::make_index_sequence<std::tuple_size_v<Args>>{};
    static_assert(detail::all_accepted<Args>(all),
                  "entry points take py::object or py::handle (and py::args, py::kwargs): convert in the body");
    static_assert(detail::well_ordered<Args>(all), "*args after the named parameters, **kwargs last");
    static_assert(detail::count_varargs<Args>(all) <= 1 && detail::count_varkwargs<Args>(all) <= 1,
                  "one *args and one **kwargs at most");
    constexpr std::size_t declared = (std::size_t{0} + ... + (detail::is_parameter<Extra> ? 1 : 0));
    constexpr std::size_t kept = (std::size_t{0} + ... + detail::captured_count<Extra>::value);
    static_assert((std::size_t{0} + ... + (detail::captured_count<Extra>::value > 0 ? 1 : 0)) <= 1,
                  "one capture(...) at most");
    static_assert(detail::count_named<Args>(all) == kept + declared + (implicit == Implicit::none ? 0 : 1),
                  "the captured objects, then one py::arg per parameter (self and cls are implicit)");
    static_assert(detail::defaults_trail<Extra...>(), "parameters with a default come last");

    PyTypeObject *type = function_type();
    auto *params = new Params();
    py::object holder;
    try {
        detail::Collected collected{params};
        if (implicit != Implicit::none) {
            params->names.push_back(detail::intern(implicit == Implicit::self ? "self" : "cls"));
            params->defaults.push_back(nullptr);
            ++params->required;
        }
        (collected.add(extra), ...);
        params->var_args = detail::count_varargs<Args>(all) == 1;
        params->var_kwargs = detail::count_varkwargs<Args>(all) == 1;
        params->body = new detail::Callable<Fn, kept>(std::forward<F>(f));
        params->body->captured = std::move(collected.captured);

        auto *obj = PyObject_GC_New(Function, type);
        if (!obj) throw py::error_already_set();
        obj->vectorcall = &detail::vectorcall;
        obj->name = obj->qualname = obj->module = obj->doc = obj->signature = obj->weakrefs = nullptr;
        obj->params = params;
        params = nullptr;
        holder = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(obj));
        obj->name = py::str(naming.name).release().ptr();
        obj->qualname = py::str(naming.qualname).release().ptr();
        obj->module = naming.module.inc_ref().ptr();
        obj->doc = collected.doc ? py::str(collected.doc).release().ptr() : py::none().release().ptr();
        PyObject_GC_Track(obj);
    } catch (...) {
        delete params;
        throw;
    }
    return holder;
}

}  // namespace binding

// The Python objects a body keeps: `capture(a, b)` among a registration's extras, taken by the
// C++ callable as its first parameters (py::object or py::handle).
template <typename... Objects>
binding::Captured<sizeof...(Objects)> capture(const Objects &...objects) {
    return {{py::reinterpret_borrow<py::object>(py::handle(objects))...}};
}

// A module-level function `name` of `m`.
template <typename F, typename... Extra>
py::object def(py::module_ &m, const char *name, F &&f, const Extra &...extra) {
    py::object fn =
        binding::make_function<binding::Implicit::none>({name, name, m.attr("__name__")}, std::forward<F>(f), extra...);
    m.attr(name) = fn;
    return fn;
}

// A callable handed to Python code (a key function, a callback), not bound anywhere.
template <typename F, typename... Extra>
py::object function(const char *name, F &&f, const Extra &...extra) {
    return binding::make_function<binding::Implicit::none>({name, name, py::str(ZK_MODULE_NAME)}, std::forward<F>(f),
                                                           extra...);
}

}  // namespace pyhelp
