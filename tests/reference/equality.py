"""How the library compares a column with one value where pandas' own answer is not the values'."""
import numpy as np
import pandas as pd


def compared(column, value=None):
    """The column as the library compares it with `value`: texts of Python storage as objects
    (pandas compares them by their C string), and flags and Arrow columns as objects against a
    whole number beyond int64 (pandas makes it a C long and fails)."""
    dtype = column.dtype
    if isinstance(dtype, pd.StringDtype) and dtype.storage == "python":
        return column.astype(object)
    if type(value) is int and not -(2**63) <= value < 2**63:
        numeric = dtype.kind in "iufc"
        if not ((isinstance(dtype, np.dtype) and (numeric or dtype.kind == "O"))
                or (numeric and not isinstance(dtype, pd.ArrowDtype))):
            return column.astype(object)
    return column


def texts_as_objects(column):
    """A column of texts of any text dtype as the object column of its texts; any other as it is."""
    dtype = column.dtype
    if isinstance(dtype, pd.StringDtype) or (isinstance(dtype, pd.ArrowDtype) and dtype.kind == "U"):
        return column.astype(object)
    return column


class RaisingEq:
    """A number-like value (pandas takes it for a scalar) whose == raises: only a record built in
    Python holds one."""

    def __float__(self):
        return 0.5

    def __hash__(self):
        return 5

    def __eq__(self, other):
        raise ZeroDivisionError("eq")

    def __repr__(self):
        return "RaisingEq()"
