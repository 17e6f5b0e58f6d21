"""What a user meets of every module's entry points: real signatures in inspect and help(), no
binding internals, argument errors worded as Python's own, the documented docstrings, and an
import that fails with the error of the failed import."""
import importlib
import inspect
import pathlib
import pydoc
import subprocess
import sys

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


_BLOCK = """
import importlib.abc, sys
class Block(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path, target=None):
        if name == "{blocked}" or name.startswith("{blocked}."):
            raise ModuleNotFoundError(f"No module named {{name!r}}", name=name)
sys.meta_path.insert(0, Block())
try:
    import {module}
except BaseException as exc:
    print(type(exc).__name__, exc, sep=": ")
"""


@pytest.mark.parametrize("module, blocked, printed", [
    ("zarn_kelpo_utils.drift.batch.quarnet", "pyspark", "ModuleNotFoundError: No module named 'pyspark'"),
    ("service.runtime.indirect_bias.utils.brannock", "sklearn", "ModuleNotFoundError: No module named 'sklearn'"),
])
def test_a_failed_import_raises_what_the_import_raised(module, blocked, printed):
    script = _BLOCK.format(blocked=blocked, module=module)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    assert out.strip() == printed
