"""pyhelp's binder against Python's own `def`: the same calls bind the same values or raise the
same TypeError, word for word; signatures, names, docstrings and method binding as a def's; and a
complete object as a function is: weakly referenced, collected in cycles, freed without a trace."""
import gc
import inspect
import itertools
import os
import pickle
import pydoc
import sys
import weakref

import pytest


def f0():
    return ()


def f1(a):
    return (a,)


def f2(a, b=1):
    return (a, b)


def f3(a, b, c):
    return (a, b, c)


def fd(a=1, b=None, c={}):  # noqa: B006 (the default is shared, as the binder's is)
    return (a, b, c)


def fv(a, *args):
    return (a, args)


def fk(a, b=2, **kwargs):
    return (a, b, kwargs)


def fvk(*args, **kwargs):
    return (args, kwargs)


class Echo:
    def __init__(self, x, y=0):
        self.args = (x, y)

    def method(self, a, b=None):
        return (self, a, b)

    @classmethod
    def klass(cls, a):
        return (cls, a)

    @staticmethod
    def static(a, b=3):
        return (a, b)

    def __hidden(self, a):
        return (self, a)


FUNCTIONS = [f0, f1, f2, f3, fd, fv, fk, fvk]
ARGS = [(), (1,), (1, 2), (1, 2, 3), (1, 2, 3, 4)]
KWARGS = [{}, {"a": 9}, {"b": 9}, {"c": 9}, {"z": 9}, {"a": 9, "b": 8}, {"b": 8, "z": 7}, {"\udc80": 1}]
CALLS = list(itertools.product(ARGS, KWARGS))


def outcome(call, strip_first=False):
    try:
        result = call()
    except TypeError as exc:
        return ("TypeError", str(exc))
    return ("ok", result[1:] if strip_first else result)


@pytest.mark.parametrize("ref", FUNCTIONS, ids=lambda f: f.__name__)
def test_module_functions_bind_as_a_def(zb, ref):
    bound = getattr(zb, ref.__name__)
    for args, kwargs in CALLS:
        expected = outcome(lambda: ref(*args, **kwargs))
        assert outcome(lambda: bound(*args, **kwargs)) == expected, (args, kwargs)


@pytest.mark.parametrize("name, strip", [("method", True), ("klass", True), ("static", False), ("_Echo__hidden", True)])
@pytest.mark.parametrize("through", ["instance", "class"])
def test_methods_bind_as_a_def(zb, name, strip, through):
    ours = zb.Echo(0) if through == "instance" else zb.Echo
    theirs = Echo(0) if through == "instance" else Echo
    for args, kwargs in CALLS:
        expected = outcome(lambda: getattr(theirs, name)(*args, **kwargs), strip and through == "instance")
        got = outcome(lambda: getattr(ours, name)(*args, **kwargs), strip and through == "instance")
        if name == "klass" and expected[0] == "ok":  # the class itself comes first
            expected, got = ("ok", expected[1][1:]), ("ok", got[1][1:])
        if through == "class" and name in ("method", "_Echo__hidden") and expected[0] == "ok":
            expected, got = ("ok", expected[1][1:]), ("ok", got[1][1:])
        assert got == expected, (args, kwargs)


def test_the_constructor_binds_as_a_def(zb):
    for args, kwargs in CALLS:
        expected = outcome(lambda: Echo(*args, **kwargs).args)
        assert outcome(lambda: zb.Echo(*args, **kwargs).args) == expected, (args, kwargs)


def test_values_reach_the_body_as_given(zb):
    marker = object()
    assert zb.f2(marker)[0] is marker
    assert zb.fd()[2] is zb.fd()[2]  # one default object, as a def keeps
    assert zb.Echo(1).method(2)[0].args == (1, 0)
    assert zb.Echo.klass(5) == (zb.Echo, 5)


@pytest.mark.parametrize("ref", FUNCTIONS, ids=lambda f: f.__name__)
def test_module_function_signatures(zb, ref):
    bound = getattr(zb, ref.__name__)
    assert inspect.signature(bound) == inspect.signature(ref)
    assert (bound.__name__, bound.__qualname__, bound.__module__) == (ref.__name__, ref.__name__, "_zk_binding")


@pytest.mark.parametrize("path", ["method", "klass", "static", "_Echo__hidden", "__init__"])
def test_method_signatures_from_class_and_instance(zb, path):
    assert inspect.signature(getattr(zb.Echo, path)) == inspect.signature(getattr(Echo, path))
    assert inspect.signature(getattr(zb.Echo(0), path)) == inspect.signature(getattr(Echo(0), path))
    assert getattr(zb.Echo, path).__qualname__ == getattr(Echo, path).__qualname__


def test_class_signature_and_names(zb):
    assert inspect.signature(zb.Echo) == inspect.signature(Echo)
    assert (zb.Echo.__name__, zb.Echo.__qualname__, zb.Echo.__module__) == ("Echo", "Echo", "_zk_binding")
    assert zb.Echo.__doc__ == "An echo of its arguments."


def test_docstrings_exactly_as_given_and_none_without_one(zb):
    assert zb.documented.__doc__ == "documented(text)\n\nThe docstring, exactly."
    assert zb.f1.__doc__ is None
    assert zb.Echo.method.__doc__ is None


def test_help_shows_parameters_and_bound_methods(zb):
    text = pydoc.render_doc(zb.Echo, renderer=pydoc.plaintext)
    assert "method(self, a, b=None)" in text
    assert "klass(a) from builtins.type" in text or "klass(a)" in text
    assert "pybind11" not in pydoc.render_doc(zb.Echo(0).method, renderer=pydoc.plaintext)
    assert "method of _zk_binding.Echo instance" in pydoc.render_doc(zb.Echo(0).method, renderer=pydoc.plaintext)


def test_classes_stay_python_types(zb):
    class Sub(zb.Echo):
        def method(self, a, b=None):
            return ("sub",) + super().method(a, b)[1:]

    sub = Sub(1)
    assert sub.method(2) == ("sub", 2, None)
    assert sub.args == (1, 0)
    assert sub.call_hidden(4) == (sub, 4)
    assert pickle.loads(pickle.dumps(zb.Echo)) is zb.Echo
    assert pickle.loads(pickle.dumps(zb.f2)) is zb.f2
    assert pickle.loads(pickle.dumps(zb.Echo.method)) is zb.Echo.method
    assert zb.Echo.method.__get__(sub, Sub)(7) == (sub, 7, None)


def test_properties(zb):
    echo = zb.Echo(0)
    echo.value = 5
    assert echo.value == 5 and echo._value == 5
    assert inspect.signature(zb.Echo.value.fset) == inspect.signature(lambda self, v: None)


class PlainEcho:
    value = property(lambda self: None, lambda self, v: None)
    readonly = property(lambda self: None)


@pytest.mark.parametrize("statement", ["del echo.value", "echo.readonly = 1", "del echo.readonly"])
def test_properties_are_named_in_their_errors_as_in_a_class_statement(zb, statement):
    def error(echo):
        with pytest.raises(AttributeError) as info:
            exec(statement)
        return str(info.value)

    assert error(zb.Echo(0)) == error(PlainEcho()).replace("PlainEcho", "Echo")


# ---------------------------------------------------------------------------------------------
# The function object

class Box:
    pass


def test_weak_references(zb):
    assert weakref.ref(zb.f1)() is zb.f1
    assert weakref.ref(zb.Echo.method)() is zb.Echo.method
    echo = zb.Echo(0)
    method = weakref.WeakMethod(echo.method)
    assert method() == echo.method
    del echo
    gc.collect()
    assert method() is None
    closure = zb.make_closure(1)
    dead = weakref.ref(closure)
    del closure
    assert dead() is None


@pytest.mark.parametrize("through", ["kept", "fallback"])
def test_a_cycle_through_what_a_function_holds_is_collected(zb, through):
    box = Box()
    held = (box, None) if through == "kept" else (None, box)
    box.fn = zb.make_closure(*held)
    assert box.fn() == held
    gone = weakref.ref(box)
    del box, held
    gc.collect()
    assert gone() is None


def test_module_names_are_text(zb):
    fn = zb.make_closure(1)
    assert isinstance(type(fn).__module__, str)
    assert (fn.__module__, zb.Echo.method.__module__) == ("_zk_binding", "_zk_binding")
    fn.__module__ = "elsewhere"  # writable, as a def's
    assert fn.__module__ == "elsewhere"


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_functions_made_at_run_time_leave_nothing_behind(zb):
    kind = type(zb.make_closure(0))
    payload = list(range(50))
    for _ in range(10_000):  # the allocator's pools reach their steady size
        zb.make_closure(payload, payload)
    gc.collect()
    refs, rss = sys.getrefcount(kind), resident_bytes()
    for _ in range(100_000):
        zb.make_closure(payload, payload)(payload)
    gc.collect()
    assert sys.getrefcount(kind) == refs
    # AddressSanitizer holds freed blocks back (its quarantine), so the resident size says nothing
    # there; the other builds check it.
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        assert resident_bytes() - rss < 4 << 20  # a function leaked per call would add over 20 MB


@pytest.mark.parametrize("kind, error, text", [
    ("runtime", RuntimeError, "runtime failure"),
    ("bad_alloc", MemoryError, ""),
    ("value", ValueError, "pybind11 value error"),
    ("int", RuntimeError, "unknown C++ error"),
    ("missing", KeyError, "'missing'"),
])
def test_cpp_exceptions_become_python_exceptions(zb, kind, error, text):
    with pytest.raises(error) as info:
        zb.throw_cpp(kind)
    assert str(info.value) == text


# A message or key that is no text stays the exception's one argument: a tuple is not spread
# into the arguments, None is not dropped.
ODD_VALUES = [("x", "y"), (), None, 0, ["l"], KeyError("inner")]


@pytest.mark.parametrize("text", ["a\x00b", "lone \udc80 surrogate", "plain"] + ODD_VALUES)
def test_messages_are_python_text(zb, text):
    with pytest.raises(ValueError) as info:
        zb.raise_text(text)
    assert info.value.args == (text,)


@pytest.mark.parametrize("key", ["k", 1] + ODD_VALUES[:-2])
def test_a_key_error_carries_its_key_as_a_dict_gives_it(zb, key):
    with pytest.raises(KeyError) as ours:
        zb.raise_key(key)
    with pytest.raises(KeyError) as plain:
        {}[key]
    assert ours.value.args == plain.value.args == (key,)
    assert str(ours.value) == str(plain.value)


class Truth:
    def __init__(self, error):
        self.error = error

    def __bool__(self):
        raise self.error


@pytest.mark.parametrize("error, refused", [
    (ValueError("v"), True),
    (ZeroDivisionError(), True),
    (KeyboardInterrupt(), False),
    (SystemExit(3), False),
    (MemoryError(), False),
])
def test_a_flag_whose_truth_test_fails(zb, error, refused):
    # An ordinary error is no flag; an interrupt and MemoryError pass as they pass through an `if`.
    with pytest.raises(TypeError if refused else type(error)) as info:
        zb.to_flag(Truth(error))
    if refused:
        assert str(info.value) == "Argument 'flag' must be a flag, not Truth."
        assert info.value.__context__ is error
    else:
        assert info.value is error


def test_messages_from_cpp_keep_their_nul(zb):
    with pytest.raises(ValueError) as info:
        zb.raise_utf8(None)
    assert info.value.args == ("a\x00b",)
