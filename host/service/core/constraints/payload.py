"""Payload reading (host module): the numbers a constraint's check reads from a payload column.
"""

import numpy as np
import pandas as pd


def as_numbers(series):
    """Return a pandas series of numbers for ``series``: flags become 0/1, texts are parsed.

    Values that are not numbers raise pandas' ``ValueError``/``TypeError``.
    """
    if not pd.api.types.is_numeric_dtype(series.dtype):
        series = pd.to_numeric(series)
    if pd.api.types.is_bool_dtype(series.dtype):
        series = series.astype(int)
    return series


#: What ``pandas.api.types.infer_dtype`` answers for object values among which a text may be.
_MAY_HOLD_TEXTS = frozenset({"string", "mixed", "mixed-integer"})


def payload_numbers(series, constraint):
    """Return the payload column ``series`` as ``constraint``'s check reads numbers from it.

    A column sent as texts (a client that writes "40.5" for 40.5) reads as the numbers its
    texts denote, by Python's own number syntax: a whole number as an int (exact at any size),
    any other as a float ("1e3", " -2.5 ", "inf"). Values that are no texts are kept as they are,
    and a numeric or flag column is returned unchanged. A text that is no number raises
    ``ValueError`` naming the constraint and the column.
    """
    if pd.api.types.is_numeric_dtype(series.dtype):
        return series
    # An object column of no texts (numbers, Decimals, missing values) is told in one pass.
    if series.dtype == object and pd.api.types.infer_dtype(series, skipna=True) not in _MAY_HOLD_TEXTS:
        return series
    values = series.tolist()
    read = None
    for position, value in enumerate(values):
        if isinstance(value, str):
            if read is None:
                read = list(values)
            read[position] = _number_of_text(str.__str__(value), series.name, constraint)
    if read is None:
        return series
    return pd.Series(read, index=series.index, name=series.name, dtype=object)


def _number_of_text(text, column, constraint):
    # The text itself (str.__str__ above): a subclass's own int() or float() is not asked.
    try:
        return int(text)
    except ValueError:
        pass
    try:
        return float(text)
    except ValueError:
        kind = getattr(constraint.name, "value", constraint.name)
        raise ValueError(f"{kind} constraint {constraint.id!r}: the payload column {column!r} holds the text "
                         f"{text!r}, which is no number.") from None


def _as_floats(values):
    if isinstance(values, pd.Series):
        values = as_numbers(values).to_numpy(dtype=float, na_value=np.nan)
    return np.asarray(values, dtype=float).ravel()


def _finite_floats(values):
    array = _as_floats(values)
    return array[np.isfinite(array)]
