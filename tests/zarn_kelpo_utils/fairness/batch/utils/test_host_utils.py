"""Host modules of the batch fairness job: clock, model types, dotted getter and filters."""
import pytest

from zarn_kelpo_utils.fairness.batch.utils import constants
from zarn_kelpo_utils.fairness.batch.utils.date_util import DateUtil
from zarn_kelpo_utils.fairness.batch.utils.python_util import get
from zarn_kelpo_utils.fairness.batch.utils.sql_utils import SQLUtils


def test_clock_and_model_types():
    a = DateUtil.current_milli_time()
    b = DateUtil.current_milli_time()
    assert isinstance(a, int) and 0 <= b - a < 1000
    assert constants.CLASSIFICATION_MODEL_TYPE != constants.REGRESSION_MODEL_TYPE


@pytest.mark.parametrize("path, expected", [
    ("a.b", 1), ("a.c.1", "y"), ("a.c.-1", "y"), ("a.missing", "dflt"), ("a.c.9", "dflt"),
    ("a.b.x", "dflt"), ("", {"a": {"b": 1, "c": ["x", "y"]}}),
])
def test_get_walks_dotted_paths(path, expected):
    obj = {"a": {"b": 1, "c": ["x", "y"]}}
    assert get(obj, path, "dflt") == expected


@pytest.fixture(scope="module")
def people(spark):
    return spark.createDataFrame(
        [("F", 20, 1), ("M", 30, 2), (None, 40, 3), ("F", None, 4), ("M; DROP", 50, 5)],
        "`se.x` string, age int, id int")


@pytest.mark.parametrize("operator, values, ids", [
    ("==", ["F"], [1, 4]),
    ("==", ["F", "M"], [1, 2, 4]),
    ("==", [None], [3]),
    ("==", ["M; DROP"], [5]),          # a value is a literal, never SQL
    ("!=", ["F"], [2, 3, 5]),
    ("==", [], []),
])
def test_categorical_filter(people, operator, values, ids):
    condition = SQLUtils.get_cat_filter_query("se.x", operator, values)  # one column, not a field
    assert sorted(r.id for r in people.filter(condition).collect()) == ids


@pytest.mark.parametrize("ranges, ids", [
    ([[20, 30]], [1, 2]),              # both bounds included
    ([[20, 20], [40, 50]], [1, 3, 5]),
    ([[None, 25]], [1]),
    ([], []),
])
def test_numeric_filter(people, ranges, ids):
    condition = SQLUtils.get_num_filter_query("age", ranges)
    assert sorted(r.id for r in people.filter(condition).collect()) == ids


def test_filter_refuses_unknown_operator_and_non_text_column():
    with pytest.raises(ValueError):
        SQLUtils.get_cat_filter_query("a", "= 1 OR 1=1 --", ["x"])
    with pytest.raises(TypeError):
        SQLUtils.get_num_filter_query(None, [[1, 2]])
