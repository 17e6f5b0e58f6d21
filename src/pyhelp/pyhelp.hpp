// The one header every extension module includes first: the generic idioms for writing Python
// modules and classes in C++. Nothing here knows the constraints domain (that lives in glue/).
//
// Per-module state (the module handle) has internal linkage: each translation unit keeps its
// own, keyed by the module's import path that the build passes as ZK_MODULE_NAME. Modules stay
// apart whatever the symbol visibility, and a module built from several files finds itself in
// every one of them.
#pragma once

#include <pybind11/pybind11.h>

#include "pyhelp/binding.hpp"

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#ifndef ZK_MODULE_NAME
#error "ZK_MODULE_NAME (the module's import path) must be defined by the build"
#endif

namespace pyhelp {

namespace py = pybind11;

// ---------------------------------------------------------------------------------------------
// Owning results of the C API

// A new reference from the C API, or the pending Python exception when it is null.
inline py::object steal(PyObject *obj) {
    if (!obj) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(obj);
}

inline py::object builtin(const char *name) { return py::module_::import("builtins").attr(name); }

// ---------------------------------------------------------------------------------------------
// Exceptions: exact Python types and texts

// Makes `exc` (an exception instance; the reference is taken over) the pending exception as it
// is: its traceback, context and cause untouched, as a bare `raise` of a caught one leaves them.
inline void restore_raised(PyObject *exc) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc))), exc, PyException_GetTraceback(exc));
#endif
}

[[noreturn]] inline void raise(PyObject *type, const char *message);

// `raise exc` for an exception instance: linked to the exception being handled, as the
// statement links it.
[[noreturn]] inline void raise_object(py::handle exc) {
    if (!PyExceptionInstance_Check(exc.ptr())) raise(PyExc_TypeError, "exceptions must derive from BaseException");
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

// `raise type(message)`: the exception is made here with the message as its one argument, so
// that a tuple or None stays one argument (handed to PyErr_SetObject as a value, a tuple would
// be spread into the arguments and None would give none). The message is Python text (a py::str
// built with `format` may hold any text a caller gave, a lone surrogate or a NUL included) or any
// object, or UTF-8 from C++, taken whole.
[[noreturn]] inline void raise(PyObject *type, py::handle message) {
    raise_object(steal(PyObject_CallOneArg(type, message.ptr())));
}
[[noreturn]] inline void raise(PyObject *type, const std::string &message) {
    raise(type, steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()))));
}
[[noreturn]] inline void raise(PyObject *type, const char *message) { raise(type, std::string(message)); }
[[noreturn]] inline void raise(py::handle type, const std::string &message) { raise(type.ptr(), message); }
[[noreturn]] inline void raise(py::handle type, py::handle message) { raise(type.ptr(), message); }

// `raise type(message)` inside the handler of `caught`: the caught error becomes the new one's
// context, and only that (an exception the caller was handling is not spliced in).
[[noreturn]] inline void raise_while_handling(PyObject *type, py::handle message, py::error_already_set &caught) {
    py::object exc = steal(PyObject_CallOneArg(type, message.ptr()));
    py::object context = caught.value();
    PyException_SetContext(exc.ptr(), context.release().ptr());  // steals the reference
    restore_raised(exc.release().ptr());
    throw py::error_already_set();
}
[[noreturn]] inline void raise_while_handling(PyObject *type, const char *message, py::error_already_set &caught) {
    raise_while_handling(type, py::str(message), caught);
}

// The exception type alone, without a message (as `raise NotImplementedError`).
[[noreturn]] inline void raise_bare(PyObject *type) {
    PyErr_SetNone(type);
    throw py::error_already_set();
}

// The plain `Exception` type with a message.
[[noreturn]] inline void raise_plain(const std::string &message) { raise(PyExc_Exception, message); }
[[noreturn]] inline void raise_plain(py::handle message) { raise(PyExc_Exception, message); }

// `raise KeyError(key)`: the key itself, whatever it is, as a dict's look-up gives it.
[[noreturn]] inline void raise_key_error(py::handle key) { raise(PyExc_KeyError, key); }

inline std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

// ---------------------------------------------------------------------------------------------
// Texts a caller gave, as bytes: any str converts (a lone surrogate passes as its own three bytes,
// where a strict conversion would fail), and `text_of` reads such bytes back to the very same str.

inline std::string utf8_of(py::handle text) {
    py::object bytes = steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

inline py::str text_of(const std::string &utf8) {
    return py::reinterpret_steal<py::str>(
        steal(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass")).release());
}

// ---------------------------------------------------------------------------------------------
// Python operations, with the interpreter's own semantics and errors

// `bool(x)`.
inline bool truthy(py::handle obj) {
    const int truth = PyObject_IsTrue(obj.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
}

namespace detail {
inline bool compare(py::handle a, py::handle b, int op) {
    return truthy(steal(PyObject_RichCompare(a.ptr(), b.ptr(), op)));
}
}  // namespace detail

// `bool(a == b)`, `bool(a != b)`, `bool(a < b)`, ...: as an `if` statement decides them, with no
// identity shortcut (a NaN never equals itself; `contains` and dict lookups do take the shortcut).
inline bool eq(py::handle a, py::handle b) { return detail::compare(a, b, Py_EQ); }
inline bool ne(py::handle a, py::handle b) { return detail::compare(a, b, Py_NE); }
inline bool lt(py::handle a, py::handle b) { return detail::compare(a, b, Py_LT); }
inline bool le(py::handle a, py::handle b) { return detail::compare(a, b, Py_LE); }
inline bool gt(py::handle a, py::handle b) { return detail::compare(a, b, Py_GT); }
inline bool ge(py::handle a, py::handle b) { return detail::compare(a, b, Py_GE); }

// `item in container`.
inline bool contains(py::handle container, py::handle item) {
    const int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `container[key]` through the mapping protocol (KeyError, IndexError or TypeError as Python gives).
inline py::object getitem(py::handle container, py::handle key) {
    return steal(PyObject_GetItem(container.ptr(), key.ptr()));
}
inline py::object getitem(py::handle container, const char *key) { return getitem(container, py::str(key)); }
inline py::object getitem(py::handle container, Py_ssize_t index) {
    return getitem(container, py::int_(index));
}

// `container[key] = value`.
inline void setitem(py::handle container, py::handle key, py::handle value) {
    if (PyObject_SetItem(container.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// `len(obj)`, with the interpreter's error for an object without a length.
inline Py_ssize_t length(py::handle obj) {
    const Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

// `container.get(key)`: None for a missing key.
inline py::object get_or_none(py::handle mapping, const char *key) {
    return mapping.attr("get")(py::str(key));
}

// Arithmetic on Python numbers, as the operators do.
inline py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
inline py::object sub(py::handle a, py::handle b) { return steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
inline py::object mul(py::handle a, py::handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
inline py::object truediv(py::handle a, py::handle b) { return steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
inline py::object bit_and(py::handle a, py::handle b) { return steal(PyNumber_And(a.ptr(), b.ptr())); }

// `int(x)` and `float(x)`, without looking the builtins up.
inline py::object as_int(py::handle x) { return steal(PyNumber_Long(x.ptr())); }
inline py::object as_float(py::handle x) { return steal(PyNumber_Float(x.ptr())); }

// `list(iterable)`: a new list.
inline py::list to_list(py::handle iterable) {
    return py::reinterpret_steal<py::list>(steal(PySequence_List(iterable.ptr())).release());
}

// `a, b, ... = value` into `n` names, with the interpreter's errors for a value that does not
// hold exactly `n` items.
inline std::vector<py::object> unpack(py::handle value, std::size_t n) {
    PyObject *it = PyObject_GetIter(value.ptr());
    if (!it) {
        // The interpreter rewords the error only for a type that is no iterable at all.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(value.ptr())->tp_iter == nullptr &&
            !PySequence_Check(value.ptr())) {
            PyErr_Clear();
            raise(PyExc_TypeError, "cannot unpack non-iterable " + type_name(value) + " object");
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> items;
    items.reserve(n);
    while (items.size() < n) {
        PyObject *item = PyIter_Next(iter.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                        std::to_string(items.size()) + ")");
        }
        items.push_back(py::reinterpret_steal<py::object>(item));
    }
    PyObject *extra = PyIter_Next(iter.ptr());
    if (extra) {
        Py_DECREF(extra);
        raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return items;
}

// `a, b = value`. A tuple (as a mapping's items view yields) is read directly: its iteration
// gives its items, so the result and errors are the same.
inline std::pair<py::object, py::object> unpack2(py::handle value) {
    if (PyTuple_CheckExact(value.ptr()) && PyTuple_GET_SIZE(value.ptr()) == 2)
        return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(value.ptr(), 0)),
                py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(value.ptr(), 1))};
    std::vector<py::object> items = unpack(value, 2);
    return {std::move(items[0]), std::move(items[1])};
}

// `for key, value in mapping.items(): f(key, value)`. Through the items view, so a mapping
// changed while it is read (by a value's own code, or another thread) raises as the interpreter
// does, and each item is held while in use.
template <typename F>
void for_items(py::handle mapping, F &&f) {
    py::object items = mapping.attr("items")();
    for (py::handle item : py::iter(items)) {
        auto kv = unpack2(item);
        f(kv.first, kv.second);
    }
}

// `text.format(*args)`: Python's own formatting, so text forms of values are Python's.
template <typename... Args>
py::str format(const char *text, Args &&...args) {
    return py::str(text).format(std::forward<Args>(args)...);
}

// ---------------------------------------------------------------------------------------------
// Calls out on a per-request path: interned names, and calls by vectorcall

// An interned str, held for the life of the process (modules are never unloaded).
inline PyObject *interned(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s) throw py::error_already_set();
    return s;
}

// A tuple of interned keyword names, held for the life of the process.
template <typename... Names>
PyObject *keyword_names(Names... names) {
    return steal(PyTuple_Pack(sizeof...(Names), interned(names)...)).release().ptr();
}

// `callable(*args, **dict(zip(kwnames, keyword values)))`: the keyword values follow the positional
// ones in `args`.
template <std::size_t N>
py::object vectorcall(py::handle callable, const std::array<PyObject *, N> &args, std::size_t positional,
                      PyObject *kwnames = nullptr) {
    return steal(PyObject_Vectorcall(callable.ptr(), args.data(), positional, kwnames));
}

// Attributes: `get_attr(obj, name)` reads the value once, now, and gives it as a py::object: use
// it for a value kept or used more than once, and on per-request paths with an interned name.
// pybind11's `obj.attr("name")` is an accessor that looks the name up again at each use: use it
// for one immediate use (a call `obj.attr("name")(...)`, an assignment `obj.attr("name") = v`).
// A private attribute `__name` of class `Cls` is spelled `mangled_name("Cls", "__name")`.

// `obj.name()`, `obj.name` and `obj.name = value` for an interned name.
inline py::object call_method(py::handle obj, PyObject *name) {
    return steal(PyObject_CallMethodNoArgs(obj.ptr(), name));
}
inline py::object get_attr(py::handle obj, PyObject *name) { return steal(PyObject_GetAttr(obj.ptr(), name)); }
inline void set_attr(py::handle obj, PyObject *name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}
// The same by a name given as text: the value read now (py::object::attr would read it again at
// each use of its accessor).
inline py::object get_attr(py::handle obj, const char *name) { return steal(PyObject_GetAttrString(obj.ptr(), name)); }
inline void set_attr(py::handle obj, const char *name, py::handle value) {
    if (PyObject_SetAttrString(obj.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

// ---------------------------------------------------------------------------------------------
// Argument checks and conversions

// "Exactly of this type": a subclass is refused, and so is None.
inline void require_exact(py::handle obj, PyTypeObject *expected, const char *arg) {
    if (Py_TYPE(obj.ptr()) == expected) return;
    raise(PyExc_TypeError, std::string("Argument '") + arg + "' must be of type " + expected->tp_name +
                               ", not " + type_name(obj) + ".");
}

inline void require_str(py::handle obj, const char *arg) { require_exact(obj, &PyUnicode_Type, arg); }
inline void require_list(py::handle obj, const char *arg) { require_exact(obj, &PyList_Type, arg); }
inline void require_dict(py::handle obj, const char *arg) { require_exact(obj, &PyDict_Type, arg); }

namespace detail {
// Calls a builtin converter; a value it cannot convert is a type error naming the argument.
inline py::object convert(const char *builtin_name, const char *what, py::handle value, const char *arg) {
    try {
        return builtin(builtin_name)(value);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_OverflowError))
            throw;
        raise(PyExc_TypeError, format("Argument '{}' must be {}, not {} {!r}.", arg, what, type_name(value), value));
    }
}
}  // namespace detail

// As Python's int(): 3.7 -> 3, "4" -> 4, True -> 1.
inline py::object to_int(py::handle value, const char *arg) {
    return detail::convert("int", "a whole number", value, arg);
}
// As Python's float().
inline py::object to_float(py::handle value, const char *arg) {
    return detail::convert("float", "a decimal number", value, arg);
}
inline double to_double(py::handle value, const char *arg) { return to_float(value, arg).cast<double>(); }
// As Python's bool(): by truth value. A truth test that fails with an ordinary error is refused
// as no flag, naming the argument (the failure is its context); an interrupt (KeyboardInterrupt,
// SystemExit: no `Exception`) and MemoryError pass as they are, as they pass through an `if`.
inline bool to_bool(py::handle value, const char *arg) {
    const int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) {
        if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError))
            throw py::error_already_set();
        py::error_already_set failed;
        raise_while_handling(PyExc_TypeError,
                             py::str(std::string("Argument '") + arg + "' must be a flag, not " + type_name(value) + "."),
                             failed);
    }
    return truth == 1;
}

// ---------------------------------------------------------------------------------------------
// Classes as real Python types with C++ methods

// `__x` inside class `_Foo` becomes `_Foo__x`: leading underscores of the class are dropped.
inline std::string mangled_name(const char *cls, const char *name) {
    std::string c(cls);
    std::size_t i = 0;
    while (i < c.size() && c[i] == '_') ++i;
    return "_" + c.substr(i) + name;
}

// A class made by ClassBuilder, reachable from its C++ methods (for `super()`). One per class, at
// namespace scope in the module's own file. It holds its reference for the life of the process:
// a module is loaded once per process (see create_module) and never unloaded, and a static
// py::object would be released after the interpreter is gone.
class ClassRef {
public:
    py::object get() const { return py::reinterpret_borrow<py::object>(cls_); }
    // `super()` inside a method of this class: `super(cls, self)`.
    py::object super(py::handle self) const { return builtin("super")(get(), self); }
    void set(py::handle cls) {
        Py_XDECREF(cls_);
        cls_ = cls.inc_ref().ptr();
    }

private:
    PyObject *cls_ = nullptr;
};

// Builds `type(name, bases, namespace)` and fills it with C++ functions. The result is an
// ordinary heap type: Python code can subclass it, its instances carry a `__dict__` (instance
// state lives there, in the order the constructor sets it), and instances pickle by reference
// to the class's dotted path.
class ClassBuilder {
public:
    ClassBuilder(py::module_ &m, ClassRef &ref, const char *name, py::tuple bases, const char *doc = nullptr)
        : module_(m), name_(name) {
        py::dict ns;
        ns["__module__"] = m.attr("__name__");
        ns["__qualname__"] = py::str(name);
        ns["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
        cls_ = builtin("type")(py::str(name), bases, ns);
        ref.set(cls_);
    }
    ClassBuilder(py::module_ &m, ClassRef &ref, const char *name, const char *doc = nullptr)
        : ClassBuilder(m, ref, name, py::make_tuple(builtin("object")), doc) {}

    py::object type() const { return cls_; }

    // Entry points, bound by pyhelp/binding.hpp. `extra` names the parameters after `self` or
    // `cls` (py::arg("x"), py::arg("y") = default) and may hold the docstring.

    // Instance method: the C++ callable takes `self` first.
    template <typename F, typename... Extra>
    ClassBuilder &def(const char *name, F &&f, const Extra &...extra) {
        return attr(name, binding::make_function<binding::Implicit::self>(naming(name), std::forward<F>(f), extra...));
    }

    // The constructor, `__init__`.
    template <typename F, typename... Extra>
    ClassBuilder &def_init(F &&f, const Extra &...extra) {
        return def("__init__", std::forward<F>(f), extra...);
    }

    // A private operation `__name`, stored under its mangled name `_Class__name` as the
    // interpreter would store it (its `__name__` stays `__name`, as a `def`'s does).
    template <typename F, typename... Extra>
    ClassBuilder &def_private(const char *name, F &&f, const Extra &...extra) {
        return attr(mangled_name(name_.c_str(), name).c_str(),
                    binding::make_function<binding::Implicit::self>(naming(name), std::forward<F>(f), extra...));
    }

    // Class method: the C++ callable takes `cls` first.
    template <typename F, typename... Extra>
    ClassBuilder &def_classmethod(const char *name, F &&f, const Extra &...extra) {
        py::object fn = binding::make_function<binding::Implicit::cls>(naming(name), std::forward<F>(f), extra...);
        return attr(name, builtin("classmethod")(fn));
    }

    template <typename F, typename... Extra>
    ClassBuilder &def_static(const char *name, F &&f, const Extra &...extra) {
        py::object fn = binding::make_function<binding::Implicit::none>(naming(name), std::forward<F>(f), extra...);
        return attr(name, builtin("staticmethod")(fn));
    }

    // A property: `get(self)` and `set(self, value)`, the setter's parameter named `value_name`.
    template <typename G, typename S>
    ClassBuilder &def_property(const char *name, G &&get, S &&set, const char *value_name = "value") {
        py::object getter = binding::make_function<binding::Implicit::self>(naming(name), std::forward<G>(get));
        py::object setter =
            binding::make_function<binding::Implicit::self>(naming(name), std::forward<S>(set), py::arg(value_name));
        return attr(name, builtin("property")(getter, setter));
    }

    // An attribute of the class body: as a class statement does, an object whose type defines
    // `__set_name__` is told its owner and name (a property names itself in its errors).
    ClassBuilder &attr(const char *name, py::object value) {
        py::str key(name);
        py::setattr(cls_, key, value);
        py::object set_name = py::getattr(py::type::handle_of(value), "__set_name__", py::none());
        if (!set_name.is_none()) set_name(value, cls_, key);
        return *this;
    }

    // Binds the finished class in its module. Methods were added after the class was created,
    // so an abstract base's list of abstract methods is worked out again, and a class that
    // defines `__eq__` becomes unhashable, as a class statement would make it.
    py::object finish() {
        py::dict own = cls_.attr("__dict__").attr("copy")();
        if (own.contains("__eq__") && !own.contains("__hash__")) py::setattr(cls_, "__hash__", py::none());
        py::module_::import("abc").attr("update_abstractmethods")(cls_);
        module_.attr(name_.c_str()) = cls_;
        return cls_;
    }

private:
    binding::Naming naming(const char *name) const { return {name, name_ + "." + name, module_.attr("__name__")}; }

    py::module_ module_;
    std::string name_;
    py::object cls_;
};

// `vars(cls).get(name)`: what the class itself defines under `name`, not what it inherits; null
// when it defines nothing there, or `cls` is no class.
inline py::object own_class_attr(py::handle cls, const char *name) {
    if (!PyType_Check(cls.ptr())) return py::object();
#if PY_VERSION_HEX >= 0x030C0000
    py::object dict = steal(PyType_GetDict(reinterpret_cast<PyTypeObject *>(cls.ptr())));
#else
    auto dict = py::reinterpret_borrow<py::object>(reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict);
#endif
    PyObject *found = PyDict_GetItemWithError(dict.ptr(), py::str(name).ptr());  // borrowed
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(found);
}

// A private operation `__name` of class `cls` looked up on `obj` (so a subclass or a test can
// replace it): `private_op(self, "Quarnet", "__balance_data")(ddm_train)`.
inline py::object private_op(py::handle obj, const char *cls, const char *name) {
    return obj.attr(mangled_name(cls, name).c_str());
}

// ---------------------------------------------------------------------------------------------
// The module itself: handle and late-bound names. Internal linkage (see the top of this file).

namespace {

// This translation unit's handle on its module; set at load by `bind_module` in the file that
// defines the module, found through `sys.modules` by the module's other files.
PyObject *module_handle = nullptr;

inline void bind_module(py::module_ &m) {
    Py_XDECREF(module_handle);
    module_handle = m.inc_ref().ptr();  // held for the life of the process
}

inline py::module_ this_module() {
    if (!module_handle) {
        // A part of the module runs only once its load has begun, so the module is in
        // `sys.modules`, unless a caller removed it since (auto-reload, test isolation): a new
        // import then gives the same module back (see create_module) and puts it there again.
        PyObject *found = PyImport_GetModule(py::str(ZK_MODULE_NAME).ptr());
        if (!found && !PyErr_Occurred()) found = PyImport_ImportModule(ZK_MODULE_NAME);
        if (!found) throw py::error_already_set();
        // Finding it may run Python code, so another thread may have stored it meanwhile.
        if (module_handle)
            Py_DECREF(found);
        else
            module_handle = found;  // the new reference is held for the life of the process
    }
    return py::reinterpret_borrow<py::module_>(module_handle);
}

// A name the module bound at load, looked up again at each use, so that a test or a deployment
// that replaces the module attribute is honoured.
inline py::object dep(const char *name) { return this_module().attr(name); }

// `import module` bound as `as` in `m`; `from module import name [as as]` bound in `m`.
inline py::object import_as(py::module_ &m, const char *module, const char *as) {
    py::object mod = py::module_::import(module);
    m.attr(as) = mod;
    return mod;
}
inline py::object import_from(py::module_ &m, const char *module, const char *name, const char *as = nullptr) {
    py::object obj = py::module_::import(module).attr(name);
    m.attr(as ? as : name) = obj;
    return obj;
}

// A module global read at its use, as Python code reads it: a name that the module never bound
// (a Spark import that failed at load) is the interpreter's NameError for that name.
inline py::object global(const char *name) {
    PyObject *globals = PyModule_GetDict(this_module().ptr());  // borrowed
    PyObject *value = PyDict_GetItemString(globals, name);       // borrowed, sets no error
    if (!value) raise_object(builtin("NameError")(format("name '{}' is not defined", name), py::arg("name") = name));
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
        import_as(m, module, as);
        return true;
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_ImportError)) return false;
        throw;
    }
}

// `from module import *` into `m`: the module's `__all__`, or else every name without a leading
// underscore.
inline void import_all(py::module_ &m, const char *module) {
    py::module_ source = py::module_::import(module);
    py::object names;
    if (PyObject_HasAttrString(source.ptr(), "__all__")) {
        names = source.attr("__all__");
    } else {
        py::list publics;
        for (py::handle name : source.attr("__dict__"))
            if (PyUnicode_READ_CHAR(name.ptr(), 0) != '_') publics.append(name);
        names = publics;
    }
    for (py::handle name : py::iter(names)) py::setattr(m, name, source.attr(name));
}

// `logger = logging.getLogger(__name__)` bound in `m`; `logger()` reads it back at each use.
inline void bind_logger(py::module_ &m) {
    m.attr("logger") = py::module_::import("logging").attr("getLogger")(py::str(ZK_MODULE_NAME));
}
inline py::object logger() { return dep("logger"); }
inline void log_info(py::handle message) { logger().attr("info")(message); }
inline void log_debug(py::handle message) { logger().attr("debug")(message); }

// ---------------------------------------------------------------------------------------------
// Loading: once per process

// A load that failed for want of pyspark says how to get it: the same ModuleNotFoundError (its
// `name` and traceback kept), its message extended.
inline void hint_missing_extra() noexcept {
    if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) return;
#if PY_VERSION_HEX >= 0x030C0000
    PyObject *value = PyErr_GetRaisedException();
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
#endif
    try {
        py::handle exc(value);
        py::object name = py::getattr(exc, "name", py::none());
        if (py::isinstance<py::str>(name) &&
            (name.equal(py::str("pyspark")) || truthy(name.attr("startswith")("pyspark.")))) {
            py::str message = format("{}: the Spark modules need the `spark` extra (pip install 'zarn-drift[spark]')",
                                     py::str(exc));
            exc.attr("msg") = message;
            exc.attr("args") = py::make_tuple(message);
        }
    } catch (...) {
        PyErr_Clear();  // the hint is a courtesy: the load's own error goes on as it was
    }
    restore_raised(value);
}

// The module, made and initialised once per process. A new import of it (after
// `del sys.modules[...]`: a notebook's auto-reload, a test's isolation) gets this same module
// back, so its classes stay the ones that instances, `super()` in its methods (ClassRef) and its
// other files (this_module) know. A load that failed is not kept: the next import runs it again
// (a file of the module that reached the failed module while it loaded would keep it; no load
// does that: the other files' parts are registered on the module they are handed).
PyObject *loaded_module = nullptr;

inline PyObject *create_module(PyObject *found, PyModuleDef *) {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError, "module " ZK_MODULE_NAME " does not support loading in subinterpreters");
        return nullptr;
    }
    // The interpreter drops the module's (empty) state block when it is given back: a few bytes
    // per new import, never the module or its objects.
    if (loaded_module) return Py_NewRef(loaded_module);
    PyObject *name = PyObject_GetAttrString(found, "name");  // the finder's record of the module
    if (!name) return nullptr;
    PyObject *module = PyModule_NewObject(name);
    Py_DECREF(name);
    return module;
}

template <void (*Init)(py::module_ &)>
int exec_module(PyObject *module) noexcept {
    if (module == loaded_module) return 0;  // given back by create_module, or reloaded
    try {
        auto m = py::reinterpret_borrow<py::module_>(module);
        Init(m);
        loaded_module = Py_NewRef(module);  // held for the life of the process
        return 0;
    } catch (...) {
        set_error_from_current_exception();
        hint_missing_extra();
        return -1;
    }
}

template <void (*Init)(py::module_ &)>
std::array<PyModuleDef_Slot, 4> module_slots() {
    return {{
        {Py_mod_create, reinterpret_cast<void *>(&create_module)},
        {Py_mod_exec, reinterpret_cast<void *>(&exec_module<Init>)},
#ifdef Py_mod_multiple_interpreters
        {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
        {0, nullptr},
#endif
        {0, nullptr},
    }};
}

}  // namespace

}  // namespace pyhelp

// The entry point of an extension module, as PYBIND11_MODULE declares it, except that the module
// is made once per process (see create_module) and an error raised while it loads is raised by
// the import as it is (a missing dependency gives ModuleNotFoundError naming it, as a Python
// module's import would). Public API only: pybind11's internals are made on first use by what
// needs them, and its module cache is replaced by create_module.
#define ZK_MODULE(name, variable)                                                                        \
    static void zk_module_init_##name(::pybind11::module_ &);                                            \
    extern "C" PYBIND11_EXPORT PyObject *PyInit_##name() {                                               \
        PYBIND11_CHECK_PYTHON_VERSION                                                                    \
        static auto slots = ::pyhelp::module_slots<&zk_module_init_##name>();                            \
        static PyModuleDef def{PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr, slots.data(),         \
                               nullptr, nullptr, nullptr};                                               \
        return PyModuleDef_Init(&def);                                                                   \
    }                                                                                                    \
    void zk_module_init_##name(::pybind11::module_ &variable)
