"""What a user meets of every module's entry points: real signatures in inspect and help(), no
binding internals, argument errors worded as Python's own, the documented docstrings, an import
that fails with the error of the failed import, and a new import that gives the loaded module back
(`del sys.modules[...]`, then import: a notebook's auto-reload, a test's isolation)."""
import importlib
import inspect
import json
import pathlib
import pydoc
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

_SRC = pathlib.Path(__file__).resolve().parents[1] / "src"


def _module_names():
    names = []
    for package in ("service", "zarn_kelpo_utils"):
        for path in sorted((_SRC / package).rglob("*.cpp")):
            if path.parent.with_suffix(".cpp").exists():
                continue  # a part of the module beside its folder
            names.append(".".join(path.relative_to(_SRC).with_suffix("").parts))
    return names


MODULES = _module_names()


def _routines(module):
    for name, value in vars(module).items():
        if inspect.isclass(value) and value.__module__ == module.__name__:
            for attr, member in vars(value).items():
                if isinstance(member, (classmethod, staticmethod)):
                    yield f"{name}.{attr}", getattr(value, attr)
                elif isinstance(member, property):
                    yield f"{name}.{attr}.fget", member.fget
                elif inspect.isroutine(member) and attr not in ("__init_subclass__", "__subclasshook__"):
                    yield f"{name}.{attr}", getattr(value, attr)
            yield name, value
        elif inspect.isroutine(value) and getattr(value, "__module__", None) == module.__name__:
            yield name, value


def test_every_module_is_found():
    assert len(MODULES) == 23


@pytest.mark.parametrize("name", MODULES)
def test_help_and_signatures(name):
    try:
        module = importlib.import_module(name)
    except ModuleNotFoundError as exc:  # pyspark is an extra
        pytest.skip(str(exc))
    text = pydoc.render_doc(module, renderer=pydoc.plaintext)
    assert "pybind11" not in text
    for qualname, routine in _routines(module):
        inspect.signature(routine)  # raises for a callable without one
        assert "pybind11" not in pydoc.render_doc(routine, renderer=pydoc.plaintext), qualname


@pytest.mark.parametrize("path, signature", [
    ("service.core.constraints.learner:RallowenLearner.learn_constraints",
     "(self, enable_two_col_learner, categorical_unique_threshold=0.8, debug=False, user_overrides=[])"),
    ("service.core.constraints.learner:RallowenLearner",
     "(training_data, feature_columns, categorical_columns, progress_bar, callback=None)"),
    ("service.core.constraints.rallowen:Rallowen.learn_constraints", "(self, *args, **kwargs)"),
    ("service.core.constraints.zintaro:Zintaro._Zintaro__get_lift", "(self, src_col_support, trgt_col_support)"),
    ("service.runtime.indirect_bias.utils.morvik:Morvik.get_numerical_range", "(range_str)"),
    ("service.runtime.indirect_bias.utils.fenwold:Fenwold.get_bins_mapping",
     "(dataset, attribute, bins=None, bins_count=4)"),
    ("zarn_kelpo_utils.drift.batch.constraints.lumbrel:merge_ranges",
     "(ranges, buffer=0.1, discard=False, is_integer=False)"),
    ("zarn_kelpo_utils.drift.tesslow:Tesslow.create_model_tar",
     "(quarnet, constraints=None, path_prefix='.', file_name='quarnet.tar.gz')"),
    ("zarn_kelpo_utils.common.security.authenticator:Authenticator", "(bearer_token, verify_exp=True, audience=None)"),
    ("zarn_kelpo_utils.common.security.authenticator:get_cloud_pubkey", "(access_token, iam_public_keys_url)"),
])
def test_real_parameters_and_defaults(path, signature):
    module, qualname = path.split(":")
    obj = importlib.import_module(module)
    for part in qualname.split("."):
        obj = getattr(obj, part)
    assert str(inspect.signature(obj)) == signature


def test_help_of_a_method_read_from_an_instance():
    from zarn_kelpo_utils.drift.batch.constraints.lumbrel import Range

    text = pydoc.render_doc(Range([1, 2], 3).has, renderer=pydoc.plaintext)
    assert "has(value, threshold=1) method of zarn_kelpo_utils.drift.batch.constraints.lumbrel.Range instance" in text


@pytest.mark.parametrize("call, message", [
    (lambda c: c.RallowenLearner.learn_constraints(object()),
     "RallowenLearner.learn_constraints() missing 1 required positional argument: 'enable_two_col_learner'"),
    (lambda c: c.RallowenLearner.learn_constraints(object(), 1, 2, 3, 4, 5),
     "RallowenLearner.learn_constraints() takes from 2 to 5 positional arguments but 6 were given"),
    (lambda c: c.RallowenLearner.learn_constraints(object(), 1, x=2),
     "RallowenLearner.learn_constraints() got an unexpected keyword argument 'x'"),
    (lambda c: c.RallowenLearner.learn_constraints(object(), 1, enable_two_col_learner=2),
     "RallowenLearner.learn_constraints() got multiple values for argument 'enable_two_col_learner'"),
])
def test_argument_errors_read_as_pythons(call, message):
    from service.core.constraints import learner

    with pytest.raises(TypeError) as info:
        call(learner)
    assert str(info.value) == message


def test_brannock_docstrings():
    from service.runtime.indirect_bias.utils.brannock import Brannock

    assert Brannock.__doc__ == ("\n    Class for utility methods related to finding co-related attributes of a given "
                                "protected attribute\n    ")
    assert Brannock.find_correlation_coefficient.__doc__ == (
        "\n        Builds logistic regression for categorical protected_attribute and linear regression for "
        "numerical protected_attribute and returns co-relation coefficients of all the features\n        ")
    assert Brannock.co_related_attributes_identifier.__doc__ == (
        "\n        A model is built to identify co-related attributes for given protected attribute, with all the "
        "attributes as features and protected attribute as the label column\n        Co-related attributes based "
        "on their co_relation coefficient in the model built.\n        ")
    for name in ("pre_processing_df", "category_finder", "get_co_relation_information",
                 "get_co_related_attributes_list", "find_co_related_attributes"):
        assert getattr(Brannock, name).__doc__ is None, name


_KINDS = [("service.core.constraints.kestovin", "Kestovin"), ("service.core.constraints.wistrel", "CategoricalPelquist"),
          ("service.core.constraints.yardovan", "CategoricalKestovin"), ("service.core.constraints.zintaro", "Zintaro")]
_INDIRECT_BIAS = [("service.runtime.indirect_bias.utils.morvik", "Morvik"),
                  ("service.runtime.indirect_bias.utils.fenwold", "Fenwold")]
DOCUMENTED = (
    [("service.core.constraints.learner", f"RallowenLearner.{op}") for op in ("__init__", "learn_constraints")]
    + [("service.core.constraints.rallowen", f"Rallowen.{op}")
       for op in ("check_violations", "from_json", "get_violation_info")]
    + [(module, f"{cls}.{op}") for module, cls in _KINDS for op in ("check_violations", "to_json", "from_json")]
    + [("service.core.constraints.entity", f"RallowenSet.{op}") for op in ("to_json", "from_json")]
    + [(module, f"{cls}.{op}") for module, cls in _INDIRECT_BIAS
       for op in vars(getattr(importlib.import_module(module), cls)) if not op.startswith("_")]
    + [("zarn_kelpo_utils.common.security.authenticator", f"Authenticator.{op}") for op in ("__init__", "authenticate")]
    + [("zarn_kelpo_utils.common.security.jomvar", f"Jomvar.{op}")
       for op in ("__init__", "get_apikey", "get_apikey_async")]
    + [("zarn_kelpo_utils.common.security.gavrosh", f"Gavrosh.{op}") for op in ("__init__", "get_entitlement")]
)


@pytest.mark.parametrize("module, qualname", DOCUMENTED, ids=[q for _, q in DOCUMENTED])
def test_public_operations_document_every_parameter_and_the_result(module, qualname):
    """help() shows a summary, every parameter under "Parameters" and what comes back: a parameter
    added or renamed without its docstring is caught here."""
    owner, _, name = qualname.partition(".")
    obj = getattr(getattr(importlib.import_module(module), owner), name)
    doc = inspect.getdoc(obj)
    assert doc and doc.splitlines()[0].endswith("."), doc
    documented = {p.strip() for line in doc.splitlines() if " : " in line and not line.startswith(" ")
                  for p in line.partition(" : ")[0].split(",")}
    parameters = [p for p in inspect.signature(obj).parameters if p not in ("self", "cls")]
    assert set(parameters) <= documented, (parameters, documented)
    assert name in ("__init__", "from_json") or "\nReturns\n-------\n" in doc  # those two fill in place
    assert doc.splitlines()[0] in pydoc.render_doc(getattr(importlib.import_module(module), owner),
                                                   renderer=pydoc.plaintext)


def test_learning_docstring_states_how_columns_are_typed():
    from service.core.constraints.learner import RallowenLearner

    doc = inspect.getdoc(RallowenLearner.learn_constraints)
    assert "Only this list makes a column categorical" in inspect.getdoc(RallowenLearner.__init__)
    assert "at most 5 x round(log2(rows)) distinct values is discrete" in " ".join(doc.split())


@pytest.mark.parametrize("path", [
    "zarn_kelpo_utils.common.security.user:User.is_service_id",
    "zarn_kelpo_utils.common.security.authenticator:Authenticator.access_token",
    "zarn_kelpo_utils.common.security.authenticator:Authenticator.iam_public_keys_url",
])
def test_a_property_is_named_in_its_errors_as_in_a_class_statement(path):
    module, qualname = path.split(":")
    class_name, attr = qualname.split(".")
    cls = getattr(importlib.import_module(module), class_name)
    plain = type(class_name, (), {attr: property(lambda self: None, lambda self, value: None)})
    messages = []
    for obj in (cls.__new__(cls), plain()):
        with pytest.raises(AttributeError) as info:
            delattr(obj, attr)
        messages.append(str(info.value))
    assert messages[0] == messages[1] == f"property {attr!r} of {class_name!r} object has no deleter"


# A module (and its submodules) that cannot be found, as where it is not installed.
_HIDE = """
import importlib.abc, sys
class Block(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path, target=None):
        if name == "{blocked}" or name.startswith("{blocked}."):
            raise ModuleNotFoundError(f"No module named {{name!r}}", name=name)
sys.meta_path.insert(0, Block())
"""
_BLOCK = _HIDE + """
try:
    import {module}
except BaseException as exc:
    print(type(exc).__name__, exc, sep=": ")
"""


def test_a_failed_import_raises_what_the_import_raised():
    script = _BLOCK.format(blocked="sklearn", module="service.runtime.indirect_bias.utils.brannock")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "ModuleNotFoundError: No module named 'sklearn'"


_HIDE_PYSPARK = {
    "finder": _HIDE.format(blocked="pyspark"),
    "sys.modules": "import sys\nsys.modules['pyspark'] = None\n",
}
_IMPORT = """
import json
try:
    import {module}
    print(json.dumps(None))
except ModuleNotFoundError as exc:
    print(json.dumps([exc.name, str(exc)]))
"""
_EXTRA = ": the Spark modules need the `spark` extra (pip install 'zarn-drift[spark]')"


@pytest.mark.parametrize("hidden_by", sorted(_HIDE_PYSPARK))
@pytest.mark.parametrize("module, fails", [
    ("zarn_kelpo_utils.drift.batch.quarnet", True),
    # Spark is optional at their load: an operation that needs it fails with NameError.
    ("zarn_kelpo_utils.fairness.batch.utils.indirect_bias.haldric", False),
    ("zarn_kelpo_utils.fairness.batch.utils.indirect_bias.selvaran", False),
])
def test_a_spark_module_without_pyspark_names_the_extra(module, fails, hidden_by):
    script = _HIDE_PYSPARK[hidden_by] + _IMPORT.format(module=module)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    raised = json.loads(out)
    assert (raised is not None) == fails
    if not fails:
        return
    name, message = raised
    assert name == "pyspark" or name.startswith("pyspark.")
    assert message.startswith(f"No module named '{name}'") and message.endswith(_EXTRA)
    if hidden_by == "finder":
        assert message == "No module named 'pyspark'" + _EXTRA


# ---------------------------------------------------------------------------------------------
# A new import: instances made before keep working, `super()` in the module's methods and its
# other files see the same classes, and names patched on the module are honoured.

def reimport(monkeypatch, name):
    monkeypatch.delitem(sys.modules, name)
    return importlib.import_module(name)


@pytest.mark.parametrize("name", MODULES)
def test_a_new_import_gives_the_loaded_module_back(monkeypatch, name):
    module = importlib.import_module(name)
    classes = {k: v for k, v in vars(module).items() if isinstance(v, type) and v.__module__ == name}
    again = reimport(monkeypatch, name)
    assert again is module and sys.modules[name] is module
    assert {k: getattr(again, k) for k in classes} == classes
    assert importlib.reload(again) is module


def test_super_calls_of_old_and_new_instances_after_a_new_import(monkeypatch):
    from service.core.constraints.kestovin import Kestovin

    old = Kestovin()
    old.columns = ["x"]
    old.distribution = {"name": "norm", "parameters": [0.0, 1.0]}
    old.content["distribution"] = old.distribution
    record = json.loads(json.dumps(old.to_json()))
    kestovin = reimport(monkeypatch, "service.core.constraints.kestovin")
    for instance in (old, kestovin.Kestovin()):
        instance.from_json(record)  # super().from_json, then its own
        assert (instance.id, instance.distribution) == (old.id, record["content"]["distribution"])
        assert isinstance(instance, kestovin.Kestovin)


def test_a_module_of_several_files_honours_names_patched_after_a_new_import(monkeypatch):
    from service.core.constraints.learner import RallowenLearner

    frame = pd.DataFrame({"a": ["p", "q"] * 20, "x": np.arange(40.0)})
    old = RallowenLearner(frame, ["a", "x"], ["a"], False)
    learner = reimport(monkeypatch, "service.core.constraints.learner")
    checked = []
    real = learner.check_user_override

    def recording(**kwargs):  # read by the learning phases, in another file of the module
        checked.append(tuple(kwargs["column_names"]))
        return real(**kwargs)

    monkeypatch.setattr(sys.modules["service.core.constraints.learner"], "check_user_override", recording)
    for instance in (old, learner.RallowenLearner(frame, ["a", "x"], ["a"], False)):
        checked.clear()
        constraints = instance.learn_constraints(True).constraints
        assert checked[:2] == [("a",), ("x",)] and ("a", "x") in checked
        assert constraints


def test_a_module_of_several_files_works_while_removed_from_sys_modules():
    # Its other files first reach the module after it left `sys.modules`.
    script = """
import sys
import pandas as pd
from service.core.constraints.learner import RallowenLearner
module = sys.modules.pop("service.core.constraints.learner")
frame = pd.DataFrame({"a": ["p", "q"] * 20, "x": [float(i) for i in range(40)]})
learned = RallowenLearner(frame, ["a", "x"], ["a"], False).learn_constraints(True)
print(len(learned.constraints) > 0, sys.modules["service.core.constraints.learner"] is module)
"""
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert run.stdout.split() == ["True", "True"], run.stderr
