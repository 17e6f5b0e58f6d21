"""Reading numbers (host module): the numbers a check reads from a payload column, and those
learning reads from a training column, one way.

Every kind that checks numbers reads a payload column through ``payload_numbers``, so that one
value is read one way by all of them. A numeric or flag column is compared as it is. Any other
column (objects, texts, categories) is read value by value into floats, as the checks compare
numbers: each number as the float it rounds to, so that a range learned from values rounded to
floats holds those values, and a whole number beyond any float as an infinity of its sign (marked,
never an ``OverflowError``); learning reads a training column's numbers alike
(``training_numbers``), so a learned bound is a value the check compares. Texts in number form
are the numbers they denote, so that a client that writes "40.5" for 40.5 is checked alike by
every kind. Bytes are neither texts nor numbers.
"""

import decimal
import math
import numbers

import numpy as np
import pandas as pd

from service.core.constraints.record_forms import plain_scalar


def as_numbers(series):
    """Return a pandas series of numbers for ``series``: flags become 0/1, texts are parsed.

    Values that are not numbers raise pandas' ``ValueError``/``TypeError``.
    """
    if not pd.api.types.is_numeric_dtype(series.dtype):
        series = pd.to_numeric(series)
    if pd.api.types.is_bool_dtype(series.dtype):
        series = series.astype(int)
    return series


#: Value types that an object column of plain numbers holds: read at once, unless a whole number
#: exceeds the floats.
_PLAIN_NUMBERS = frozenset({float, int, bool, type(None)})
_FLOATS = frozenset({float, type(None)})


def payload_numbers(series, constraint):
    """Return the payload column ``series`` as ``constraint``'s check reads numbers from it.

    A numeric or flag column (complex numbers aside), and an object column of floats alone, are
    returned unchanged. Any other column is returned as a float series of the same index and
    name: a number as the float it rounds to (a whole number beyond any float is an infinity of
    its sign), a flag as 1.0 or 0.0, a ``Decimal`` as its float, a text by Python's own number
    syntax ("40", " -2.5 ", "1e3", "inf"; a whole number of any length), a missing value as NaN.
    A value of a subclass of text or number is read as the built-in value it denotes, none of its
    own methods asked. Any other value (a text of no number, bytes, a date, a complex number)
    raises ``ValueError`` naming the constraint and the column.
    """
    if pd.api.types.is_numeric_dtype(series.dtype) and series.dtype.kind != "c":
        return series
    values = series.tolist()
    read = None
    types = set(map(type, values))
    if types <= _FLOATS:  # already what is read: kept as they are
        return series
    if types <= _PLAIN_NUMBERS:
        try:
            read = np.array(values, dtype=float)
        except OverflowError:  # a whole number beyond the floats: read one by one
            pass
    if read is None:
        read = np.fromiter((_number_of(value, series.name, constraint) for value in values), dtype=float,
                           count=len(values))
    return pd.Series(read, index=series.index, name=series.name, dtype=float)


def _number_of(value, column, constraint):
    try:
        return _float_of(value)
    except ValueError as error:
        raise _no_number(constraint, column, str(error)) from None


def _float_of(value):
    """The float that ``value`` reads as (NaN for a missing value): a number as the float it rounds
    to, a whole number beyond any float an infinity of its sign. Any other value raises
    ``ValueError`` saying what it is."""
    value = plain_scalar(value)  # the built-in value: a subclass's own conversions are not asked
    if value is None:
        return math.nan
    if isinstance(value, float):
        return value
    if isinstance(value, int):  # flags included
        try:
            return float(value)
        except OverflowError:
            return math.inf if value > 0 else -math.inf
    if isinstance(value, str):
        try:
            return float(value)  # a whole number's text too: float() rounds it as float(int()) does
        except ValueError:
            raise ValueError(f"the text {value!r}, which is no number") from None
    if isinstance(value, decimal.Decimal):
        return math.nan if value.is_nan() else float(value)
    if isinstance(value, (bytes, bytearray)):
        raise ValueError(f"the bytes {bytes(value)!r}, which are neither a text nor a number")
    if isinstance(value, numbers.Real):
        try:
            return float(value)
        except OverflowError:
            return math.inf if value > 0 else -math.inf
    raise ValueError(f"a value of type {type(value).__name__}, which is no number")


def _no_number(constraint, column, what):
    kind = getattr(constraint.name, "value", constraint.name)
    return ValueError(f"{kind} constraint {constraint.id!r}: the payload column {column!r} holds {what}.")


def as_floats(values):
    """Return ``values`` (a pandas series, list or array of numbers) as a flat float array, read as
    ``training_numbers`` reads a series of the same values (missing ones left out): a whole number
    beyond any float is an infinity of its sign, in a list as in a series."""
    if isinstance(values, np.ndarray) and values.dtype.kind in "iufb":
        return values.astype(float).ravel()
    if not isinstance(values, pd.Series):
        values = pd.Series(np.ravel(values) if isinstance(values, np.ndarray) else list(values), dtype=object)
    return np.asarray(training_numbers(values), dtype=float)


def _finite_floats(values):
    # Not used here: scripts outside the library reach it through util.
    array = as_floats(values)
    return array[np.isfinite(array)]


def _refuse_unread(series):
    """Raise ``ValueError`` for the first value of the object series ``series`` that pandas' own
    reading would take though the payload reading refuses it (bytes, complex numbers)."""
    for kind in set(map(type, series.tolist())):
        if issubclass(kind, (bytes, bytearray)) or (issubclass(kind, numbers.Complex) and
                                                    not issubclass(kind, numbers.Real)):
            value = next(value for value in series if type(value) is kind)
            try:
                _float_of(value)
            except ValueError as error:
                raise ValueError(f"The column {series.name!r} holds {error}.") from None


def training_numbers(series):
    """Return the numbers of the pandas series ``series`` as learning reads them: a numpy array.

    Missing values (and texts that read as NaN) are left out. Flags read as 0 and 1, texts of
    numbers as those numbers. A numeric column keeps its dtype; an object column of whole numbers
    that numpy's integers hold reads as those integers, and one that holds a whole number beyond
    them reads as floats, each the float the number rounds to, a whole number beyond any float
    being infinite (on every pandas version alike). A value that is no number raises
    ``ValueError`` or ``TypeError``: bytes and complex numbers too, as the payload reading
    refuses them.
    """
    if isinstance(series.dtype, np.dtype) and series.dtype.kind in "iuf":  # no copy where none is missing
        values = series.to_numpy()
        missing = np.isnan(values) if values.dtype.kind == "f" else None
        return values[~missing] if missing is not None and missing.any() else values
    series = series.dropna()
    if series.dtype.kind == "c":
        raise ValueError(f"The column {series.name!r} holds complex numbers, which are no numbers the checks read.")
    if pd.api.types.is_numeric_dtype(series.dtype):
        values = as_numbers(series).to_numpy()
        if values.dtype != object:
            return values
        # Arrow decimals, which numpy holds as Decimal objects: the floats they denote.
        return np.fromiter((_float_of(value) for value in values), dtype=float, count=len(values))
    _refuse_unread(series)
    try:
        numbers = as_numbers(series)
    except (OverflowError, ValueError):  # whole numbers beyond any float, or beyond pandas' integers
        numbers = None
    if numbers is not None and numbers.dtype != object:
        values = numbers.to_numpy()
    else:
        values = np.fromiter((_float_of(value) for value in series), dtype=float, count=len(series))
    return values[~np.isnan(values)] if values.dtype.kind == "f" else values  # texts may read "nan"
