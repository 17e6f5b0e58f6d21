// The one header every extension module includes first: the generic idioms for writing Python
// modules and classes in C++. Nothing here knows the constraints domain (that lives in glue/).
//
// Per-module state (the module handle) has internal linkage: each translation unit keeps its
// own, keyed by the module's import path that the build passes as ZK_MODULE_NAME. Modules stay
// apart whatever the symbol visibility, and a module built from several files finds itself in
// every one of them.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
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

[[noreturn]] inline void raise(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

[[noreturn]] inline void raise(py::handle type, const std::string &message) { raise(type.ptr(), message); }

// The exception type alone, without a message (as `raise NotImplementedError`).
[[noreturn]] inline void raise_bare(PyObject *type) {
    PyErr_SetNone(type);
    throw py::error_already_set();
}

// The plain `Exception` type with a message.
[[noreturn]] inline void raise_plain(const std::string &message) { raise(PyExc_Exception, message); }

// `raise KeyError(key)`.
[[noreturn]] inline void raise_key_error(py::handle key) {
    PyErr_SetObject(PyExc_KeyError, key.ptr());
    throw py::error_already_set();
}

inline std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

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
        raise(PyExc_TypeError, std::string("Argument '") + arg + "' must be " + what + ", not " +
                                   type_name(value) + " " + py::repr(value).cast<std::string>() + ".");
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
// As Python's bool(): by truth value.
inline bool to_bool(py::handle value, const char *arg) {
    const int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) {
        PyErr_Clear();
        raise(PyExc_TypeError, std::string("Argument '") + arg + "' must be a flag, not " + type_name(value) + ".");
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
// modules and their classes are never unloaded, and a static py::object would be released after
// the interpreter is gone.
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

    // Instance method: the C++ callable takes `py::object self` first.
    template <typename F, typename... Extra>
    ClassBuilder &def(const char *name, F &&f, const Extra &...extra) {
        py::cpp_function fn(std::forward<F>(f), py::name(name), py::is_method(cls_), extra...);
        py::setattr(cls_, name, fn);
        return *this;
    }

    // pybind11 treats a function named `__init__` as its own placement-new constructor, so the
    // constructor is bound under the class's name (which reads well in signatures and argument
    // errors) and then installed as `__init__`.
    template <typename F, typename... Extra>
    ClassBuilder &def_init(F &&f, const Extra &...extra) {
        py::cpp_function fn(std::forward<F>(f), py::name(name_.c_str()), py::is_method(cls_), extra...);
        py::setattr(cls_, "__init__", fn);
        return *this;
    }

    // A private operation `__name`, stored under its mangled name `_Class__name` as the
    // interpreter would store it.
    template <typename F, typename... Extra>
    ClassBuilder &def_private(const char *name, F &&f, const Extra &...extra) {
        const std::string mangled = mangled_name(name_.c_str(), name);
        py::cpp_function fn(std::forward<F>(f), py::name(mangled.c_str()), py::is_method(cls_), extra...);
        py::setattr(cls_, mangled.c_str(), fn);
        return *this;
    }

    // Class method: the C++ callable takes `py::object cls` first.
    template <typename F, typename... Extra>
    ClassBuilder &def_classmethod(const char *name, F &&f, const Extra &...extra) {
        py::cpp_function fn(std::forward<F>(f), py::name(name), extra...);
        py::setattr(cls_, name, builtin("classmethod")(fn));
        return *this;
    }

    template <typename F, typename... Extra>
    ClassBuilder &def_static(const char *name, F &&f, const Extra &...extra) {
        py::cpp_function fn(std::forward<F>(f), py::name(name), extra...);
        py::setattr(cls_, name, builtin("staticmethod")(fn));
        return *this;
    }

    ClassBuilder &attr(const char *name, py::object value) {
        py::setattr(cls_, name, std::move(value));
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
    py::module_ module_;
    std::string name_;
    py::object cls_;
};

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
        // Looked up, never imported: a part of the module running before the module is loaded
        // must not start a second load of it.
        PyObject *found = PyImport_GetModule(py::str(ZK_MODULE_NAME).ptr());
        if (!found) {
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_ImportError, "module " ZK_MODULE_NAME " is not loaded yet");
            throw py::error_already_set();
        }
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

// `logger = logging.getLogger(__name__)` bound in `m`; `logger()` reads it back at each use.
inline void bind_logger(py::module_ &m) {
    m.attr("logger") = py::module_::import("logging").attr("getLogger")(py::str(ZK_MODULE_NAME));
}
inline py::object logger() { return dep("logger"); }
inline void log_info(py::handle message) { logger().attr("info")(message); }
inline void log_debug(py::handle message) { logger().attr("debug")(message); }

}  // namespace

}  // namespace pyhelp
