"""The type stubs beside the modules describe what the modules define, no more and no less, and a
user's type checker sees them, with the host layer's types, where the modules are imported from."""
import ast
import importlib
import inspect
import os
import pathlib
import re
import subprocess
import sys
import types

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
STUBS = sorted(SRC.rglob("*.pyi"))

# A user's script: every module imported, and the road learn -> store -> check typed end to end.
USER_SCRIPT = """
import json
from typing import Any, assert_type

import pandas as pd

from service.core.constraints.constants import ConstraintKind, ConstraintName
from service.core.constraints.entity import RallowenSet
from service.core.constraints.learner import RallowenLearner
from service.core.constraints.manager import RallowenMgr
from service.core.constraints.rallowen import Rallowen
from zarn_kelpo_utils.drift.tesslow import Tesslow
{imports}

training = pd.DataFrame({{"region": ["north", "south"] * 50, "price": [float(i) for i in range(100)]}})
learned = RallowenLearner(training, ["region", "price"], ["region"], False).learn_constraints(True)
assert_type(learned, RallowenSet)
assert_type(RallowenMgr().learn_constraints(training, ["region", "price"], None), RallowenSet)
stored = RallowenSet()
stored.from_json(json.loads(json.dumps(learned.to_json())))
result = pd.DataFrame({{"scoring_id": ["a"]}})
for constraint in stored.constraints.values():
    assert_type(constraint, Rallowen)
    assert_type(constraint.name, ConstraintName)
    assert_type(constraint.kind, ConstraintKind)
    record: dict[str, Any] = constraint.check_violations(training.assign(scoring_id="a"), result)
    for constraint_id, violation in constraint.check_violations(training.assign(scoring_id="a"), result).items():
        assert_type(violation["code"], str)
        assert_type(violation["message"], str)
        assert_type(violation["columns"], list[Any])


def archives(trainer: Tesslow, persist: bool) -> None:
    assert_type(trainer.run(progress_bar=False), bytes)
    assert_type(trainer.run(persist_archive=False), bytes)
    assert_type(trainer.run(True, "."), None)
    assert_type(trainer.run(persist_archive=persist), bytes | None)
    assert_type(trainer.get_archive(), bytes)
"""

# Calls a type checker refuses, one a line, each with the error code mypy gives it.
WRONG_CALLS = """
import pandas as pd

from service.core.constraints.learner import RallowenLearner
from zarn_kelpo_utils.common.security.authenticator import Authenticator

training = pd.DataFrame({"region": ["north", "south"]})
learner = RallowenLearner(training, ["region"], ["region"], progress_bar="no")  # arg-type
learner.learn_constraints(enable_two_col_learner="yes")  # arg-type
learner.learn_constraints(True, debug=1)  # arg-type
Authenticator("Bearer x", verify_exp="false")  # arg-type
for constraint in learner.learn_constraints(True).constraints.values():
    constraint.check_violations(training, training)["id"]["cause"]  # typeddict-item
"""


def _import_path(stub):
    return ".".join(stub.relative_to(SRC).with_suffix("").parts)


def _stub_names(stub):
    """Names the stub defines: {name: set of member names for a class, None otherwise}.

    Annotated class-level names are instance attributes set by the constructor, so only the
    methods of a class are compared with the runtime class.
    """
    names = {}
    for node in ast.parse(stub.read_text()).body:
        if isinstance(node, ast.ClassDef) and _typing_only(node):
            continue
        if isinstance(node, ast.ClassDef):
            names[node.name] = {n.name for n in node.body if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef))}
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            names[node.name] = None
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names[node.target.id] = None
        elif isinstance(node, ast.Assign):
            names.update({t.id: None for t in node.targets if isinstance(t, ast.Name)})
    return names


def _typing_only(node):
    """A private TypedDict of a stub: a type for type checkers that the module does not hold."""
    return node.name.startswith("_") and any(getattr(b, "id", None) == "TypedDict" for b in node.bases)


def _defined_here(module, obj):
    """True for what the module itself defines; False for what it binds from an import at load."""
    if isinstance(obj, types.ModuleType):
        return False
    owner = getattr(obj, "__module__", None)
    if owner is not None and (inspect.isclass(obj) or callable(obj)):
        return owner == module.__name__
    return not callable(obj)


def _runtime_members(cls):
    return {name for name, value in vars(cls).items()
            if callable(value) or isinstance(value, (staticmethod, classmethod, property))}


@pytest.mark.parametrize("stub", STUBS, ids=_import_path)
def test_stub_matches_module(stub):
    module = importlib.import_module(_import_path(stub))
    declared = _stub_names(stub)

    missing = sorted(name for name in declared if not hasattr(module, name))
    assert not missing, f"in the stub, not in the module: {missing}"
    public = {name for name in vars(module)
              if not name.startswith("_") and _defined_here(module, getattr(module, name))}
    undeclared = sorted(public - set(declared))
    assert not undeclared, f"in the module, not in the stub: {undeclared}"

    for name, members in declared.items():
        if members is None:
            continue
        cls = getattr(module, name)
        assert inspect.isclass(cls), f"{name} is a class in the stub, a {type(cls).__name__} at run time"
        absent = sorted(m for m in members if not hasattr(cls, m))
        assert not absent, f"{name}: methods in the stub, not on the class: {absent}"
        unstubbed = sorted(m for m in _runtime_members(cls) - members if not m.startswith("_"))
        assert not unstubbed, f"{name}: public methods of the class, not in the stub: {unstubbed}"


def _stub_parameters(node):
    """[(name, kind, has_default)] of a stub's `def`, as inspect names the kinds."""
    a = node.args
    P = inspect.Parameter
    params = [(arg.arg, P.POSITIONAL_ONLY) for arg in a.posonlyargs]
    params += [(arg.arg, P.POSITIONAL_OR_KEYWORD) for arg in a.args]
    if a.vararg:
        params.append((a.vararg.arg, P.VAR_POSITIONAL))
    params += [(arg.arg, P.KEYWORD_ONLY) for arg in a.kwonlyargs]
    if a.kwarg:
        params.append((a.kwarg.arg, P.VAR_KEYWORD))
    positional_defaults = [False] * (len(a.posonlyargs) + len(a.args) - len(a.defaults)) + [True] * len(a.defaults)
    defaults = positional_defaults + ([] if a.vararg is None else [False])
    defaults += [d is not None for d in a.kw_defaults] + ([] if a.kwarg is None else [False])
    return [(name, kind, has) for (name, kind), has in zip(params, defaults)]


def _runtime_parameters(obj):
    return [(p.name, p.kind, p.default is not inspect.Parameter.empty)
            for p in inspect.signature(obj).parameters.values()]


def _stub_callables(stub):
    """(qualified name, stub def node) of every function and method the stub declares, properties
    aside. Of an overloaded method, its last overload: the general form, which spells the
    parameters and defaults the method takes."""
    for node in ast.parse(stub.read_text()).body:
        if isinstance(node, ast.FunctionDef):
            yield node.name, node
        elif isinstance(node, ast.ClassDef):
            general = {}
            for member in node.body:
                decorators = {getattr(d, "id", getattr(d, "attr", None)) for d in member.decorator_list} \
                    if isinstance(member, ast.FunctionDef) else set()
                if isinstance(member, ast.FunctionDef) and "overload" in decorators:
                    general[member.name] = member
                elif isinstance(member, ast.FunctionDef) and not decorators & {"property", "setter"}:
                    yield f"{node.name}.{member.name}", member
            yield from ((f"{node.name}.{name}", member) for name, member in general.items())


@pytest.mark.parametrize("stub", STUBS, ids=_import_path)
def test_stub_signatures_match_the_module(stub):
    """Every function and method takes the parameters its stub declares: names, kinds and which
    have defaults, as `inspect.signature` and `help()` show them to a user."""
    module = importlib.import_module(_import_path(stub))
    differ = []
    for qualname, node in _stub_callables(stub):
        owner_name, _, member = qualname.rpartition(".")
        owner = getattr(module, owner_name) if owner_name else module
        if member not in vars(owner) and owner_name:
            continue  # inherited: checked on the class that defines it
        declared = _stub_parameters(node)
        if not owner_name:
            shown = getattr(module, member)
        elif member == "__init__":
            shown, declared = owner, declared[1:]  # what a user inspects: the class, without self
        else:
            shown = getattr(owner, member)  # a classmethod comes bound to its class, without cls
            if isinstance(vars(owner)[member], classmethod):
                declared = declared[1:]
        runtime = _runtime_parameters(shown)
        if runtime != declared:
            differ.append(f"{qualname}: stub {declared} != runtime {runtime}")
    assert not differ, "\n".join(differ)


def test_stubs_type_check():
    """mypy accepts the stubs, the host modules they import included."""
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", str(ROOT / "pyproject.toml"), "--cache-dir", os.devnull,
         *map(str, STUBS)],
        cwd=ROOT, capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr


def test_user_code_type_checks_against_the_packages_as_imported(tmp_path):
    """mypy, run as a user runs it (strict, outside the clone, no configuration), finds the stubs,
    the py.typed markers and the host layer's annotations where the interpreter imports the
    modules from: an installed wheel, or the build folder of `make devtest`."""
    imports = "\n".join(f"import {_import_path(stub)}" for stub in STUBS)
    script = tmp_path / "user_script.py"
    script.write_text(USER_SCRIPT.format(imports=imports))
    (tmp_path / "mypy.ini").write_text("[mypy]\nstrict = True\n")
    run = subprocess.run([sys.executable, "-m", "mypy", "--cache-dir", os.devnull, script.name],
                         cwd=tmp_path, capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr


def test_user_code_with_wrong_argument_types_is_refused(tmp_path):
    """A flag given as text, or a key that the violation record lacks, is a type error in the
    user's script, on the very line that holds it."""
    script = tmp_path / "user_script.py"
    script.write_text(WRONG_CALLS)
    (tmp_path / "mypy.ini").write_text("[mypy]\nstrict = True\n")
    run = subprocess.run([sys.executable, "-m", "mypy", "--cache-dir", os.devnull, script.name],
                         cwd=tmp_path, capture_output=True, text=True)
    expected = {(number, line.rpartition("# ")[2]) for number, line in enumerate(WRONG_CALLS.splitlines(), 1)
                if "  # " in line}
    found = {(int(m.group(1)), m.group(2))
             for m in re.finditer(r"^user_script\.py:(\d+): error: .*\[([a-z-]+)\]$", run.stdout, re.MULTILINE)}
    assert found == expected, run.stdout + run.stderr
