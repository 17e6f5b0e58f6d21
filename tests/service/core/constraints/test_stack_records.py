"""Records learned from real data sets equal the ones learned on the pinned stack (pandas 2).

Each data set bundled with scikit-learn is learned whole and its record, ids left out, is compared
exactly (key order and every float digit) with the record stored in `stack_records/`, which was
learned on the pinned stack. The current stack's job thus shows that a change of stack is no change
of constraints.

When a change of the library changes what is learned, learn the stored records again on the
pinned stack, from the clone's root:

    PYTHONPATH=build/dev/python:host .venv/bin/python tests/service/core/constraints/test_stack_records.py --write

Values of equal count are ordered as pandas 2 orders them, by numpy's quicksort, whose order
depends on the processor's vector units. The order of equal counts on the writing machine is
stored beside the records (`tie_order.json`). The records' values are compared on every machine;
their mappings' key order only where the quicksort orders ties as on the writing machine, and
elsewhere that test is skipped with its reason.
"""
import functools
import json
import pathlib
import sys

import numpy as np
import pandas as pd
import pytest
from sklearn import datasets

from service.core.constraints.learner import RallowenLearner
from service.core.constraints.util import count_order

STORED = pathlib.Path(__file__).resolve().parent / "stack_records"
DIGIT_NAMES = ["zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"]
# Pixels of the digit images, discrete (0 to 16), with many counts shared by several values.
DIGIT_PIXELS = ["pixel_1_2", "pixel_2_5", "pixel_3_3", "pixel_4_4", "pixel_5_2", "pixel_6_5"]


def _diabetes():
    frame = datasets.load_diabetes(as_frame=True, scaled=False).frame
    # scikit-learn's releases ship this column with other float noise (4.803999999999999 beside
    # 4.804); the file holds four decimals, so both stacks learn the same values.
    frame["s5"] = frame["s5"].round(4)
    return frame, ["sex"]


def _digits():
    # A text category (pandas 3 stores it as `str`, pandas 2 as objects) of ten values, several
    # of equal count, beside discrete pixels and one continuous column.
    loaded = datasets.load_digits(as_frame=True)
    frame = loaded.frame[DIGIT_PIXELS].copy()
    frame["ink"] = loaded.data.to_numpy().sum(axis=1) / 64.0
    frame["digit"] = [DIGIT_NAMES[target] for target in loaded.target]
    return frame, ["digit"]


DATA_SETS = {
    "iris": lambda: (datasets.load_iris(as_frame=True).frame, ["target"]),
    "wine": lambda: (datasets.load_wine(as_frame=True).frame, ["target"]),
    "diabetes": _diabetes,
    "digits": _digits,
}


@functools.cache
def _learned_text(name):
    frame, categorical = DATA_SETS[name]()
    learner = RallowenLearner(frame, list(frame.columns), categorical, progress_bar=False)
    record = learner.learn_constraints(enable_two_col_learner=True).to_json()
    record.pop("id")
    for constraint in record["constraints"]:
        constraint.pop("id")
    return json.dumps(record)


def learned_record(name):
    """The set's record learned from the data set `name`, the random ids left out."""
    return json.loads(_learned_text(name))


# Counts with many ties: the order numpy's quicksort leaves them in tells the vector units it ran on.
TIE_PROBE = np.random.default_rng(0).integers(1, 4, 64)


def tie_order():
    return count_order(TIE_PROBE).tolist()


def differences(learned, stored, path="", key_order=True):
    """Where two JSON values differ (key order, unless told not to, and float digits count)."""
    if type(learned) is not type(stored):
        return [f"{path}: {learned!r} != {stored!r}"]
    if isinstance(learned, dict):
        if (list(learned) if key_order else sorted(learned)) != (list(stored) if key_order else sorted(stored)):
            return [f"{path}: keys {list(learned)} != {list(stored)}"]
        return [line for key in learned
                for line in differences(learned[key], stored[key], f"{path}/{key}", key_order)]
    if isinstance(learned, list):
        if len(learned) != len(stored):
            return [f"{path}: {len(learned)} items != {len(stored)}"]
        return [line for i, pair in enumerate(zip(learned, stored))
                for line in differences(*pair, f"{path}[{i}]", key_order)]
    # repr: NaN equals NaN, and -0.0 differs from 0.0.
    return [] if repr(learned) == repr(stored) else [f"{path}: {learned!r} != {stored!r}"]


def stored_record(name):
    return json.loads((STORED / f"{name}.json").read_text())


@pytest.mark.parametrize("name", list(DATA_SETS))
def test_record_equals_the_pinned_stacks(name):
    found = differences(learned_record(name), stored_record(name), key_order=False)
    assert not found, f"{name}: {len(found)} differences, first: " + "; ".join(found[:5])


@pytest.mark.parametrize("name", list(DATA_SETS))
def test_record_key_order_equals_the_pinned_stacks(name):
    stored_ties = json.loads((STORED / "tie_order.json").read_text())
    if tie_order() != stored_ties:
        pytest.skip("key order not compared: numpy's quicksort orders values of equal count otherwise on "
                    "this machine than on the one that wrote the stored records (its vector units differ)")
    found = differences(learned_record(name), stored_record(name))
    assert not found, f"{name}: {len(found)} differences, first: " + "; ".join(found[:5])


def write_records():
    if not pd.__version__.startswith("2."):
        sys.exit(f"the stored records are learned on the pinned stack (pandas 2), not on pandas {pd.__version__}")
    STORED.mkdir(exist_ok=True)
    (STORED / "tie_order.json").write_text(json.dumps(tie_order()) + "\n")
    for name in DATA_SETS:
        path = STORED / f"{name}.json"
        path.write_text(json.dumps(learned_record(name), indent=1) + "\n")
        print("wrote", path, f"(pandas {pd.__version__}, numpy {np.__version__})")


if __name__ == "__main__":
    if sys.argv[1:] != ["--write"]:
        sys.exit(f"usage: {sys.argv[0]} --write   (on the pinned stack; the test itself runs under pytest)")
    write_records()
