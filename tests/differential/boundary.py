"""Seeded small frames over the values where a native path and its plain formulation part ways.

Every draw comes from one `random.Random(seed)`, so a seed alone rebuilds a case. A column takes
its values from a few members of one pool, so that equal values, near-equal values (2^53 and
2^53 + 1, "a" and "a\\x00"), missing values and values of other types meet in one column.
"""
import math
import random
from decimal import Decimal

import numpy as np
import pandas as pd
import pyarrow as pa

from reference.equality import RaisingEq  # noqa: F401  (drawn by the differential)

INT64_MAX, INT64_MIN = 2**63 - 1, -(2**63)
WHOLE = [0, 1, -1, 2, 3, 7, 2**53 - 1, 2**53, 2**53 + 1, -(2**53 - 1), -(2**53), -(2**53 + 1),
         INT64_MAX, INT64_MAX - 1, INT64_MIN, INT64_MIN + 1]
DECIMAL = [0.0, -0.0, 1.0, 1.5, -2.5, 3.0, math.nan, math.inf, -math.inf, 1e300, -1e300, 9.5e299,
           2.0**53, 2.0**53 + 2, 0.1, 7.0]
TEXT = ["a", "b", "a\x00", "a\x00b", "yes", "yes\x00no", "\ud800", "x\udfff", "", "1", "3", "True", "nan"]
UTF8 = [t for t in TEXT if not any("\ud800" <= c <= "\udfff" for c in t)]  # what Arrow can hold
MIXED = [1, 3, 1.0, 3.0, 2.5, True, False, "a", "a\x00", "\ud800", "1", None, math.nan, -0.0, 0, 2**53 + 1]
# Whole numbers beyond int64: an unsigned column holds the first two, no column the last.
BIG = [2**64 - 1, 2**63, -(2**63) - 1]
UNSIGNED = [0, 1, 7, 2**53 + 1, 2**63, 2**64 - 1]
# numpy numbers beside a database driver's Decimals: equal one way, while Decimal's own == raises.
DECIMALS = [np.int64(3), Decimal("3"), Decimal("2.5"), np.float64(2.5), 3, Decimal("-0"), "a", None]


# pandas' other text dtypes: `str` (NaN for a missing text; pandas 3's default for texts) on Python
# and Arrow storage, `string` on Arrow, and Arrow's own string types. Arrow holds UTF-8 alone, so
# no lone surrogate there.
TEXT_DTYPES = {
    "str": pd.StringDtype("python", na_value=np.nan),
    "str[pyarrow]": pd.StringDtype("pyarrow", na_value=np.nan),
    "string[pyarrow]": pd.StringDtype("pyarrow"),
    "large_string[pyarrow]": pd.ArrowDtype(pa.large_string()),
    "arrow": "convert_dtypes",  # what convert_dtypes(dtype_backend="pyarrow") makes of texts
}
# Unsigned, Arrow-stored numbers and flags, and object columns of mixed numbers.
WIDE_KINDS = ["uint64", "uint64[pyarrow]", "int64[pyarrow]", "bool[pyarrow]", "decimals"]
KINDS = ["int64", "float64", "float32", "bool", "Int64", "category", "string", "object", "text", *TEXT_DTYPES]
NUMERIC_KINDS = ["int64", "float64"]
# Texts of Arrow storage (pandas 3's `str`), which hold no lone surrogate; drawn where an operation asks for it.
ARROW_TEXT = "string[pyarrow]"


def pool_of(kind):
    return {"int64": WHOLE, "Int64": WHOLE + [pd.NA], "float64": DECIMAL, "float32": DECIMAL + [3.4e38, 16777217.0],
            "bool": [True, False], "category": TEXT[:6] + [None], "string": TEXT + [None],
            "object": MIXED, "text": TEXT + [None],
            "uint64": UNSIGNED, "uint64[pyarrow]": UNSIGNED + [None], "int64[pyarrow]": WHOLE + [None],
            "bool[pyarrow]": [True, False, None], "decimals": DECIMALS,
            **{k: (TEXT + [None] if k == "str" else UTF8 + [None]) for k in TEXT_DTYPES}}[kind]


def column(rng, kind, n, codes=None):
    """n values of one kind: a pandas Series of the kind's dtype. With `codes` (n whole numbers),
    rows of one code hold one value."""
    pool = pool_of(kind)
    chosen = rng.sample(pool, rng.randint(1, min(4, len(pool))))
    if codes is None:
        values = [rng.choice(chosen) for _ in range(n)]
    else:
        values = [chosen[c % len(chosen)] for c in codes]
    if kind in ("int64", "float64", "float32", "bool", "uint64"):
        with np.errstate(over="ignore"):  # 1e300 as float32 is inf
            return pd.Series(np.array(values, dtype=kind if kind != "bool" else bool), dtype=kind)
    if kind in ("object", "text", "decimals"):
        return pd.Series(values, dtype=object)
    if kind == "Int64":
        return pd.Series(values, dtype="Int64")
    if kind == "string":
        return pd.Series(values, dtype="string[python]")  # pandas 3 would store it in Arrow
    if kind == "arrow":
        converted = pd.Series(values, dtype=object).convert_dtypes(dtype_backend="pyarrow")
        if isinstance(converted.dtype, pd.ArrowDtype) and pa.types.is_string(converted.dtype.pyarrow_dtype):
            return converted
        return converted.astype(pd.ArrowDtype(pa.string()))  # no text: Arrow's null type, or objects
    return pd.Series(values, dtype=TEXT_DTYPES.get(kind, kind))


def value(rng, kind):
    """A value to look up in a column of `kind`: mostly one its pool holds, sometimes another
    kind's (a text for a whole-number column, a decimal for a text column)."""
    if rng.random() < 0.8:
        v = rng.choice(pool_of(kind))
        return None if v is pd.NA else v
    return rng.choice(MIXED + WHOLE[:8] + DECIMAL[:8] + BIG)


def bound(rng):
    """A bin or range bound: Python and numpy numbers, boundary values, now and then no number."""
    v = rng.choice(WHOLE + DECIMAL + [np.int64(3), np.float64(-0.0), np.int32(2), 2.0**53 + 2])
    if rng.random() < 0.03:
        return rng.choice(["3", None])
    return v


def bins(rng, k):
    """k [low, high] lists; about one in five reversed or degenerate."""
    out = []
    for _ in range(k):
        low, high = bound(rng), bound(rng)
        try:
            if rng.random() < 0.8 and low > high:
                low, high = high, low
        except TypeError:
            pass
        out.append([low, high])
    return out


def related_codes(rng, n, follow=0.9):
    """Two lists of n codes in 0..3, the second equal to the first in about `follow` of the rows
    (so that some pairs are rare)."""
    first = [min(int(rng.expovariate(1.0)), 3) for _ in range(n)]
    second = [c if rng.random() < follow else rng.randint(0, 3) for c in first]
    return first, second


def frame(rng, kinds, n=None):
    """A frame with one column per (name, kind) and n rows (0 to 12 when not given)."""
    n = rng.randint(0, 12) if n is None else n
    return pd.DataFrame({name: column(rng, kind, n) for name, kind in kinds.items()}, index=index(rng, n))


def index(rng, n):
    """A range index mostly, else labels with repeats."""
    if rng.random() < 0.7:
        return pd.RangeIndex(n)
    return pd.Index([rng.randint(0, max(n // 2, 1)) for _ in range(n)])
