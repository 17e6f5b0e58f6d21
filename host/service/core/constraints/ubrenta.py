"""In-memory ``Ubrenta``: the single-column categorical distribution constraint (host module).

Learns the categories of a categorical or discrete column with their training
row counts; at scoring time marks every row whose value is a category never
seen in training, with the violation code "QVRDD9006E"
("The {0} feature value is unexpected.").

Content layout: ``{"frequency_distribution": {key: count, ...}}``, keys in the
order of the column's ``value_counts`` (most frequent first).

Key rule (chosen here): a category is stored under the *text key* of its record
form (``to_primitive``: a Timestamp's ISO text, a Decimal's float, a numpy scalar's
Python value), the same text whether the value comes from the training frame, from
a scoring frame or from a record read back from JSON text:

- flags: "true" / "false" (JSON's spelling);
- whole numbers, and decimal numbers with a whole value: the whole number's
  digits ("3" for 3 and for 3.0, so an integer column that pandas turned into
  decimals because it holds a missing value still matches);
- other decimal numbers: Python's shortest text ("2.5");
- texts: unchanged; anything else: the record form's text.

The check marks a scoring value as unseen unless its text key is a stored key, or
it is a number or flag equal to what a stored key text stands for (``read_key``:
"true" for True, 1 and 1.0; "3" for 3 and 3.0). Texts compare as they are (letter
case and spaces count); an empty or missing frequency distribution marks every
row. Training values that share a key (3, 3.0 and "3" in one object column) are
one category whose counts add up. The counts play no part in the check; they stay
in the record for its readers.
"""

import math
from collections import Counter

import numpy as np
import pandas as pd

from service.core.constraints import util
from service.core.constraints.constants import ConstraintKind, ConstraintName
from service.core.constraints.rallowen import Rallowen
from service.core.constraints.record_schema import CATEGORICAL_DISTRIBUTION, check_record
from service.core.constraints.util import constraint_record, read_key, to_primitive

VIOLATION_CODE = "QVRDD9006E"

_BUILT_IN = frozenset({str, int, float, bool})


def category_key(value):
    """Return the text key of one category value (rule in the module docstring)."""
    return _key_of_form(to_primitive(value), value)


def _key_of_form(form, value):
    """The text key of ``value`` from its record form ``form``."""
    if isinstance(form, str):
        return form
    if isinstance(form, bool):
        return "true" if form else "false"
    if isinstance(form, int):
        return str(form)
    if isinstance(form, float):
        if math.isfinite(form) and form.is_integer():
            return str(int(form))
        return repr(form)
    return str(value)  # a missing value


def _unseen(values, stored):
    """Per value, whether it is no stored category (see the module docstring)."""
    texts = {category_key(key) for key in stored}
    numbers = {number for text in texts if (number := read_key(text)) is not None}

    def unseen(value):
        form = to_primitive(value)  # once per value: the key and the number both come from it
        return _key_of_form(form, value) not in texts and (not isinstance(form, (int, float)) or form not in numbers)

    types = set(map(type, values))
    if not types <= _BUILT_IN:  # values of other types are asked row by row: no hash or == of theirs is called
        return np.fromiter(map(unseen, values), dtype=bool, count=len(values))
    # Each distinct value is judged once: by value alone where one type is held, else by type and
    # value (1, 1.0 and True are three values with keys of their own).
    keys = values if len(types) <= 1 else list(zip(map(type, values), values))
    verdicts = {key: unseen(key if len(types) <= 1 else key[1]) for key in set(keys)}
    return np.fromiter(map(verdicts.__getitem__, keys), dtype=bool, count=len(values))


def _keys_counted(values):
    """Each value's key (``category_key``) with its rows, in order of first appearance.

    Values of the built-in text, number and flag types are counted by type and value first (by
    those types' own hash and ==: 1, 1.0 and True stay three values), and each distinct one is keyed
    once; a column holding any other value is keyed row by row, so that no value's own hash or == is
    called.
    """
    if not set(map(type, values)) <= _BUILT_IN:
        return Counter(category_key(value) for value in values)
    counts = {}
    for (_, value), count in Counter(zip(map(type, values), values)).items():
        key = category_key(value)
        counts[key] = counts.get(key, 0) + count
    return counts


def _objects_of_any_type(counts, training_data, name):
    """The present values of an object column of ``training_data`` whose counted values are not all
    texts, in row order; None for any other column (its counted values keep their record forms),
    and for a column whose values are all of one built-in type (each is then its own record form,
    and its value counts count them as keying each row would)."""
    if training_data is None or name not in getattr(training_data, "columns", ()):
        return None
    series = training_data[name]
    if series.dtype != object or all(isinstance(value, str) for value in counts.index):
        return None
    types = set(map(type, series.tolist())) - {type(None)}
    if len(types) == 1 and types < _BUILT_IN:
        return None
    return series[series.notna()].tolist()


class Ubrenta(Rallowen):
    """Categorical distribution constraint of one column (name ``ConstraintName.UBRENTA``)."""

    def __init__(self):
        Rallowen.__init__(self, ConstraintName.UBRENTA, ConstraintKind.SINGLE_COLUMN)
        self.frequency_distribution = {}

    def learn_constraints(self, column, training_data):
        """Learn the categories of ``column`` (a ``DataColumn``) from its ``value_counts``.

        ``columns`` is set first. The constraint counts as learned when the
        column has at least one non-missing value. When the column object has
        no ``value_counts``, they are counted from ``training_data``. An object
        column holding other values than texts is counted from the rows of
        ``training_data``, each by its own value's key. A category that no row holds (an
        unused category of a category column, counted 0) is not learned.
        """
        self.columns = [column.name]
        counts = getattr(column, "value_counts", None)
        if counts is None:
            counts = training_data[column.name].value_counts(dropna=True)
        values = _objects_of_any_type(counts, training_data, column.name)
        if values is not None:
            # Equal values of two record forms (1 and True, one instant in two time zones) are one
            # value to pandas, counted under the one it met first: each row is keyed by its own.
            counts = _keys_counted(values)
            keys = list(counts)
            counts = {keys[position]: counts[keys[position]]
                      for position in util.count_order([counts[key] for key in keys])}
        distribution = {}
        for value, count in counts.items():
            # A category column's unused categories (count 0) are no categories.
            if pd.isna(value) or count == 0:
                continue
            key = category_key(value)
            distribution[key] = distribution.get(key, 0) + int(count)
        if not distribution:
            return
        self.frequency_distribution = distribution
        self.content["frequency_distribution"] = distribution
        self.constraint_learned = True

    def to_json(self):
        """Return the constraint record (keys name, id, kind, columns, content)."""
        return constraint_record(self)

    def _check_violations(self, payload, result_df):
        """Mark the rows whose category was not seen in training; return the violation record or {}."""
        return self._check_rows(payload, None, result_df)

    def _check_rows(self, payload, rows, result_df):
        """``_check_violations`` over the payload rows at the positions ``rows`` (None: every row)."""
        stored = self.content.get("frequency_distribution") or {}
        column = payload[self.columns[0]]
        if rows is not None:
            column = column.iloc[rows]
        # The values as objects: on pandas 3 a mapped text column is Arrow-stored, which refuses a
        # lone surrogate and a set of keys mixing texts and numbers.
        unseen = _unseen(column.astype(object).tolist(), stored)
        if not unseen.any():
            return {}
        marked = np.flatnonzero(unseen)
        self._mark_rows(payload, marked if rows is None else np.asarray(rows)[marked], result_df)
        return self.get_violation_info(VIOLATION_CODE, self.columns)

    def from_json(self, json_obj):
        """Restore from a constraint record: the base's fields, then the content's frequency distribution.

        Raises
        ------
        TypeError
            The record is no mapping, or a field is missing or of another type: "id" and "kind"
            texts, "columns" a list of one column name, "content" a mapping whose
            "frequency_distribution" maps single values (texts, numbers, flags) to whole numbers.
        ValueError
            "kind" is another kind's, "columns" holds other than one name, a count is below 0 or
            beyond any int64, or a category key is a missing value (None, NaN), which checks
            nothing.

        The record is checked before anything changes; messages name the field and the id. Its
        "name" is not read: the name is the kind's own.
        """
        check_record(CATEGORICAL_DISTRIBUTION, json_obj)
        Rallowen.from_json(self, json_obj)
        self.frequency_distribution = self.content.get("frequency_distribution")
