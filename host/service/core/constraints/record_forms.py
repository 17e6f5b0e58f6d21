"""Record forms and key texts (host module).

How a value is written into a record (its record form, a JSON value), the text a record form
becomes as a JSON mapping key and how a stored key text is read back, and the order of values
of equal count.
"""

import datetime
import decimal
import math
import re
import sys

import numpy as np
import pandas as pd


_PLAIN_TYPES = (str, int, float, bool)


def plain_scalar(value):
    """Return ``value`` as Python's own scalar, decided by its type in one step.

    A value of a subclass of str, int or float becomes the built-in value it denotes, through the
    base type's own conversion (``str.__str__``, ``int.__index__``, ``float.__float__``), so that
    none of the subclass's own methods runs. numpy, nullable and Arrow scalars become the Python
    value they denote: a flag a bool, a whole number an int, a floating number of any width (long
    double included) a float, a ``numpy.str_`` a str, numpy's datetime64 and timedelta64 a
    ``Timestamp`` or ``Timedelta`` (kept as they are beyond pandas' range), an Arrow scalar what
    ``as_py()`` gives; pandas' ``NA`` and ``NaT`` and numpy's NaT become None. Any other value is
    returned unchanged.
    """
    if type(value) in _PLAIN_TYPES or value is None:
        return value
    if isinstance(value, str):
        return str.__str__(value)
    if isinstance(value, float):
        return float.__float__(value)
    if isinstance(value, int):  # bool has no subclasses: an exact bool returned above
        return int.__index__(value)
    if isinstance(value, np.generic):
        if isinstance(value, np.bool_):
            return bool(value)
        if isinstance(value, (np.datetime64, np.timedelta64)):
            if np.isnat(value):
                return None
            try:
                return (pd.Timestamp if isinstance(value, np.datetime64) else pd.Timedelta)(value)
            except (OverflowError, ValueError):  # beyond pandas' range
                return value
        if isinstance(value, np.integer):
            return int(value)
        if isinstance(value, np.floating):
            return float(value)
        if isinstance(value, np.str_):
            return str(value)
        return value.item()
    if value is pd.NA or value is pd.NaT:
        return None
    arrow = sys.modules.get("pyarrow")  # Arrow scalars exist only once pyarrow is loaded
    if arrow is not None and isinstance(value, arrow.Scalar):
        return value.as_py()
    return value


def to_primitive(value):
    """Return ``value`` as a record stores it (its record form): a JSON value.

    The plain scalar (``plain_scalar``) of a text, number, flag or missing value, a float NaN
    included and -0.0 as 0.0 (a record does not show which of two equal zeros came first); the
    float a ``Decimal`` denotes; the ISO 8601 text (``isoformat()``) of a date, datetime or
    ``Timestamp``; the ``str()`` of any other value (a ``Timedelta``, ``Period``, ``Interval``,
    bytes, a tuple, any object).
    """
    if type(value) not in _PLAIN_TYPES and value is not None:
        value = plain_scalar(value)
        if isinstance(value, decimal.Decimal):
            value = float(value)
    if type(value) is float:
        return value + 0.0  # -0.0 + 0.0 is 0.0
    if isinstance(value, (str, int)) or value is None:
        return value
    if isinstance(value, datetime.date):
        return value.isoformat()
    return str(value)


def key_text(form):
    """Return the text a record form becomes as a key of the record's JSON text.

    As ``json.dumps`` writes a mapping key: a text as it is, flags as "true" / "false",
    numbers in Python's shortest form ("NaN", "Infinity", "-Infinity" for the floats JSON has
    no number for), None as "null".
    """
    if isinstance(form, str):
        return str.__str__(form)
    if form is None:
        return "null"
    if isinstance(form, bool):
        return "true" if form else "false"
    if isinstance(form, float):
        number = float.__float__(form)  # the float itself: a subclass's own == or > is not asked
        if math.isnan(number):
            return "NaN"
        if math.isinf(number):
            return "Infinity" if number > 0 else "-Infinity"
        return float.__repr__(number)
    if isinstance(form, int):
        return int.__repr__(form)
    return str(form)


FLAG_TEXTS = {"true": True, "True": True, "false": False, "False": False}
_JSON_NUMBER = re.compile(r"-?(?:0|[1-9][0-9]*)(?P<fraction>\.[0-9]+)?(?P<exponent>[eE][+-]?[0-9]+)?")


def read_key(key):
    """Return what a stored key text stands for, read by JSON's scalar forms alone.

    The flag texts "true"/"True" and "false"/"False" are bools; a JSON number (and the NaN,
    Infinity and -Infinity that Python's JSON writes) is an int, or a float when it has a
    fraction or an exponent. Any other text, and a key that is no text, gives None: no key is
    parsed as a JSON document.
    """
    if not isinstance(key, str):
        return None
    key = str.__str__(key)  # the text itself: a subclass's own hash, ==, int() or float() is not asked
    if key in FLAG_TEXTS:
        return FLAG_TEXTS[key]
    if key in ("NaN", "Infinity", "-Infinity"):
        return float(key)
    match = _JSON_NUMBER.fullmatch(key)
    if match is None:
        return None
    if match["fraction"] is None and match["exponent"] is None:
        try:
            return int(key)
        except ValueError:  # beyond the digits int() takes
            return None
    return float(key)


def key_alias(text):
    """Return the flag or number whose key text ``text`` is ("true", "3", "2.5"), or None."""
    read = read_key(text)
    # The texts' own comparison: a subclass's == is not asked.
    return read if read is not None and str.__eq__(key_text(read), text) is True else None


def constraint_record(constraint):
    """The constraint record of a kind: name, id, kind, columns and content, in this order."""
    return {
        "name": constraint.name.value,
        "id": constraint.id,
        "kind": constraint.kind.value,
        "columns": constraint.columns,
        "content": constraint.content,
    }


def values_column(series):
    """``series`` as the column of its values: a dictionary-encoded Arrow column (a Parquet file's
    categorical column read with pandas' pyarrow backend) decoded, since pandas cannot sort it and
    does not tell its texts as texts; any other column as it is."""
    dtype = series.dtype
    if isinstance(dtype, pd.ArrowDtype):
        import pyarrow  # an Arrow dtype is only made with pyarrow loaded

        if pyarrow.types.is_dictionary(dtype.pyarrow_dtype):
            return series.astype(pd.ArrowDtype(dtype.pyarrow_dtype.value_type))
    return series


def count_order(counts, dtype=None):
    """Positions of ``counts`` (listed in order of first appearance), most frequent first.

    Equal counts keep the order that pandas 2's ``value_counts`` gives a column of ``dtype`` (by
    default a numpy-backed one). For numpy-backed and masked columns that is its descending
    quicksort over the counts (the reversed counts sorted ascending, then reversed), which is not
    stable; Arrow-backed columns (``ties_kept_in_first_appearance``) it sorts stably, so equal
    counts keep their order of first appearance. pandas 3 sorts every dtype stably, so taking
    ``value_counts(sort=False)`` and this order gives one record on both stacks, equal to the one
    stored records learned on pandas 2 hold. numpy picks its quicksort by the processor's vector
    units, as it did for pandas 2.
    """
    counts = np.asarray(counts, dtype=np.int64)
    last = counts.size - 1
    kind = "stable" if dtype is not None and ties_kept_in_first_appearance(dtype) else "quicksort"
    return (last - np.argsort(counts[::-1], kind=kind))[::-1]


def ties_kept_in_first_appearance(dtype):
    """Whether pandas 2 orders equal counts of a column of ``dtype`` by first appearance.

    It does for Arrow-backed columns (an ``ArrowDtype``, and ``string`` of pyarrow storage), whose
    counts it sorts with Arrow's stable sort. pandas 3's default text dtype (``str``, missing
    values NaN) stands for pandas 2's ``object``, whose counts numpy's quicksort orders.
    """
    if isinstance(dtype, pd.ArrowDtype):
        return True
    return isinstance(dtype, pd.StringDtype) and dtype.storage == "pyarrow" and dtype.na_value is pd.NA
