// Shared idioms for writing Python classes and modules in C++.
//
// Stateless and header-only: every extension module links its own copy (symbols are hidden),
// so the only per-module state is the module handle set once by `bind_module`.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace pyhelp {

namespace py = pybind11;

// ---------------------------------------------------------------------------------------------
// Module handle and late-bound names

// The module being defined. Kept for the life of the process (modules are never unloaded).
inline PyObject *g_module = nullptr;

inline void bind_module(py::module_ &m) {
    g_module = m.ptr();
    Py_INCREF(g_module);
}

inline py::module_ this_module() { return py::reinterpret_borrow<py::module_>(g_module); }

inline std::string module_name() { return this_module().attr("__name__").cast<std::string>(); }

// A name the module bound at load, looked up again at each use, so that a test or a deployment
// that replaces the module attribute is honoured.
inline py::object dep(const char *name) { return this_module().attr(name); }

// `import a.b.c` then bind attribute `attr` of it (or the module itself) under `as` in `m`.
inline py::object import_as(py::module_ &m, const char *module, const char *as) {
    py::object mod = py::module_::import(module);
    m.attr(as) = mod;
    return mod;
}

inline py::object import_from(py::module_ &m, const char *module, const char *name,
                              const char *as = nullptr) {
    py::object obj = py::module_::import(module).attr(name);
    m.attr(as ? as : name) = obj;
    return obj;
}

inline py::object builtin(const char *name) { return py::module_::import("builtins").attr(name); }

// `super(cls, self)`: what `super()` gives inside a method defined in class `cls`.
inline py::object super_of(py::handle cls, py::handle self) { return builtin("super")(cls, self); }

// One logger per module, named after its import path.
inline py::object logger() {
    return py::module_::import("logging").attr("getLogger")(module_name());
}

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

inline std::string type_name(py::handle obj) {
    return py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>();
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
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) {
        PyErr_Clear();
        raise(PyExc_TypeError, std::string("Argument '") + arg + "' must be a flag, not " + type_name(value) + ".");
    }
    return truth == 1;
}

// ---------------------------------------------------------------------------------------------
// Classes as real Python types with C++ methods

// Builds `type(name, bases, namespace)` and fills it with C++ functions. The result is an
// ordinary heap type: Python code can subclass it, its instances carry a `__dict__` (instance
// state lives there, in the order the constructor sets it), and instances pickle by reference
// to the class's dotted path.
class ClassBuilder {
public:
    ClassBuilder(py::module_ &m, const char *name, py::tuple bases, const char *doc = nullptr)
        : module_(m), name_(name) {
        py::dict ns;
        ns["__module__"] = m.attr("__name__");
        ns["__qualname__"] = py::str(name);
        ns["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
        cls_ = builtin("type")(py::str(name), bases, ns);
    }
    ClassBuilder(py::module_ &m, const char *name, const char *doc = nullptr)
        : ClassBuilder(m, name, py::make_tuple(builtin("object")), doc) {}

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
        std::string mangled = mangle(name);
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

    std::string mangle(const char *name) const { return mangled_name(name_, name); }

    // `__x` inside class `_Foo` becomes `_Foo__x`: leading underscores of the class are dropped.
    static std::string mangled_name(const std::string &cls, const char *name) {
        std::size_t i = 0;
        while (i < cls.size() && cls[i] == '_') ++i;
        return "_" + cls.substr(i) + name;
    }

private:
    py::module_ module_;
    std::string name_;
    py::object cls_;
};

// Calls a private operation of `cls_name` on `self` through attribute lookup, as Python code
// inside the class would (so a subclass that defines the same mangled name is honoured).
inline std::string private_name(const char *cls_name, const char *name) {
    return ClassBuilder::mangled_name(cls_name, name);
}

// ---------------------------------------------------------------------------------------------
// Small helpers for Python values

inline py::dict new_dict() { return py::dict(); }
inline py::list new_list() { return py::list(); }

// `obj.get(key)` for any mapping: None for a missing key.
inline py::object get_or_none(py::handle mapping, const char *key) {
    return mapping.attr("get")(py::str(key));
}

}  // namespace pyhelp
