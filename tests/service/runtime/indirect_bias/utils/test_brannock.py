import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from service.runtime.indirect_bias.utils import indirect_bias_constants as constants
from service.runtime.indirect_bias.utils.brannock import Brannock


def with_weights(weights, quality=1.0, categorical=True):
    """A Brannock whose model gives these coefficients; the frame's columns f0, f1, ... are the features."""

    class Fixed(Brannock):
        @classmethod
        def find_correlation_coefficient(cls, dataset, protected_attribute, target, pa_type):
            return list(weights), quality

    columns = {f"f{i}": [0, 1] for i in range(len(weights))}
    columns.update({"pa": ["a", "b"], "y": [0, 1]})
    frame = pd.DataFrame(columns)
    return Fixed, frame, ["pa", "y"] if categorical else []


@pytest.fixture
def thresholds(monkeypatch):
    monkeypatch.setattr(constants, "MODEL_ACCURACY_THRESHOLD", 0.6)
    monkeypatch.setattr(constants, "CO_RELATED_ATTR_COEFF_THRESHOLD", 0.3)
    monkeypatch.setattr(constants, "CUMULATIVE_CO_RELATION_COEFF_THRESHOLD", 0.6)


@pytest.mark.parametrize("weights, expected", [
    ([0.5, 0.3, 0.15, 0.05], [("f0", 0.5), ("f1", 0.3)]),          # cut ~0.0542, single threshold decides
    ([0.9, 0.1], []),                                               # cut m + s above every weight
    ([0.25] * 4, []),                                               # no weight strictly above the mean
    ([0.2, 0.2, 0.2, 0.2, 0.2, 0.0], [("f0", 0.2), ("f1", 0.2), ("f2", 0.2)]),  # cumulative walk
    ([0.0, 0.0, 0.0], []),                                          # all zero: nothing, no division error
    ([0.11] * 5 + [0.09] * 5, []),                                  # the five candidates stay below 0.6
    ([0.29996, 0.2, 0.2, 0.1, 0.20004], [("f0", 0.3)]),                  # rounded weight meets the threshold
])
def test_selection(thresholds, weights, expected):
    cls, frame, _ = with_weights(weights)
    got = cls.find_co_related_attributes(frame, "pa", "y")
    assert [(e["feature"], e["correlation_value"]) for e in got] == expected
    assert all(type(e) is dict and list(e) == ["feature", "correlation_value"] for e in got)


def test_top_five_heaviest_first(thresholds, monkeypatch):
    monkeypatch.setattr(constants, "CO_RELATED_ATTR_COEFF_THRESHOLD", 0.01)
    cls, frame, _ = with_weights([0.01, 0.15, 0.15, 0.2, 0.1, 0.12, 0.13, 0.14])
    got = cls.find_co_related_attributes(frame, "pa", "y")
    assert [e["feature"] for e in got] == ["f3", "f1", "f2", "f7", "f6"]


@pytest.mark.parametrize("quality, categorical, passes", [
    (0.6, True, True), (0.59, True, False), (1.0, False, True), (1.0000001, False, False)])
def test_quality_gate(thresholds, quality, categorical, passes):
    cls, frame, _ = with_weights([0.5, 0.3, 0.15, 0.05], quality=quality)
    if not categorical:
        frame["pa"] = [1.0, 2.0]
    assert bool(cls.find_co_related_attributes(frame, "pa", "y")) is passes


def test_preprocessing_order_and_codes():
    df = pd.DataFrame({"o": ["b", "a"], "i": [1, 2], "f": [0.5, 1.5], "y": ["x", "z"], "i32": np.array([1, 2], "int32")})
    final, headers, obj = Brannock.pre_processing_df(df, "o", "y")
    assert list(final.columns) == ["i", "f", "o", "y"]
    assert headers == ["o", "i", "f", "i32"] and obj == ["o", "y"]
    assert final["o"].tolist() == [1, 0]
    assert df["o"].tolist() == ["b", "a"]


@pytest.mark.parametrize("dtype", [object, "str", "string", pd.StringDtype("pyarrow"), pd.ArrowDtype(pa.string())],
                         ids=["object", "str", "string", "string-arrow", "arrow"])
def test_preprocessing_codes_text_columns_of_every_text_dtype(dtype):
    df = pd.DataFrame({"o": pd.Series(["b", "a", None, "b"], dtype=dtype), "i": [1, 2, 3, 4],
                       "y": pd.Series(["u", "v", "u", "v"], dtype=dtype), "flag": [True, False, True, True]})
    final, headers, obj = Brannock.pre_processing_df(df, "o", "y")
    assert obj == ["o", "y"] and headers == ["o", "i", "flag"]
    assert final.to_dict("list") == {"i": [1, 2, 3, 4], "o": [1, 0, -1, 1], "y": [0, 1, 0, 1]}


def test_preprocessing_does_not_depend_on_reference_counts(monkeypatch):
    # pandas guesses chained assignment from the frame's reference count; an interpreter that
    # counts references otherwise must not change what the coded frame is, nor warn.
    monkeypatch.setattr("sys.getrefcount", lambda obj: 1)
    df = pd.DataFrame({"o": ["b", "a", "b"], "p": ["x", "x", "y"], "i": [1, 2, 3], "y": ["u", "v", "u"]})
    final, _, obj = Brannock.pre_processing_df(df, "o", "y")
    assert obj == ["o", "p", "y"]
    assert final.to_dict("list") == {"i": [1, 2, 3], "o": [1, 0, 1], "p": [0, 0, 1], "y": [0, 1, 0]}


def test_split_keeps_row_order(monkeypatch):
    seen = {}

    class Spy(Brannock):
        pass

    import service.runtime.indirect_bias.utils.brannock as module
    real = module.train_test_split

    def spy(*a, **k):
        out = real(*a, **k)
        seen["train"], seen["test"] = list(out[0].index), list(out[1].index)
        return out

    monkeypatch.setattr(module, "train_test_split", spy)
    df = pd.DataFrame({"a": np.arange(11.0), "b": np.arange(11.0) ** 2, "pa": np.arange(11.0) * 3})
    Spy.find_correlation_coefficient(df, "pa", "y", "continuous")
    assert seen == {"train": list(range(8)), "test": [8, 9, 10]}
    assert Brannock.find_correlation_coefficient(df, "pa", "y", "other") is None


@pytest.mark.parametrize("frame, protected, target, error", [
    (pd.DataFrame({"a": [1, 2], "pa": ["x", "y"]}), "pa", "nope", ValueError),
    (pd.DataFrame({"a": [1, 2], "pa": [True, False], "y": [0, 1]}), "pa", "y", KeyError),
])
def test_misuse(frame, protected, target, error):
    with pytest.raises(error):
        Brannock.find_co_related_attributes(frame, protected, target)


def test_known_correlated_attribute_is_found(thresholds):
    rng = np.random.default_rng(7)
    n = 1000
    sex = rng.choice(["male", "female"], n)
    df = pd.DataFrame({"age": rng.integers(18, 70, n),
                       "height": (np.where(sex == "male", 178, 165) + rng.normal(0, 4, n)).round(1),
                       "city": rng.choice(["a", "b", "c"], n), "sex": sex, "label": rng.integers(0, 2, n)})
    before = df.copy()
    got = Brannock.find_co_related_attributes(df, "sex", "label")
    assert [e["feature"] for e in got] == ["height"]
    pd.testing.assert_frame_equal(df, before)


def test_helpers():
    assert Brannock.get_co_related_attributes_list([{"feature": "a"}, {}]) == ["a", None]
    assert Brannock.get_co_relation_information({}) == []
    assert Brannock.category_finder("x", ["x"]) == "categorical"
    assert Brannock.category_finder("x", []) == "continuous"
