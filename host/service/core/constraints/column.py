"""In-memory ``DataColumn``: statistics of one feature column of a pandas training frame (host module).

The learner builds one ``DataColumn(name, column_type)`` per feature column, may
set ``skip_learning``, and calls ``compute_stats(training_data)``. The
constraint kinds read ``name``, ``dtype``, ``skip_learning``, ``sparse``,
``value_counts`` and ``percentiles``. ``to_json``/``from_json`` write and read
the column record.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import pandas as pd

from service.core.constraints import util
from service.core.constraints.constants import ColumnType
from service.core.constraints.record_forms import values_column
from service.core.constraints.util import training_numbers, to_primitive

#: Reason recorded for a sparse continuous column.
SPARSE_REASON = "Sparse data. 25th and 75th percentiles are same."

#: What ``pandas.api.types.infer_dtype`` says of a column of numbers held as Python objects.
_NUMBER_KINDS = frozenset({"integer", "floating", "mixed-integer-float", "decimal", "boolean", "empty"})


def _value_counts(column: pd.Series) -> pd.Series:
    """``column.value_counts(dropna=True)`` in pandas 2's order, an object column's values kept as they are.

    pandas 2 infers a datetime, timedelta or number index from such objects (and warns that it
    will stop); pandas 3 keeps the objects. Counting the factorized codes gives pandas 3's values
    on both. Texts alone are counted as they are: pandas infers nothing from them, and its
    factorize of texts alone would take "a" and "a\0" for one value. The counts are taken in
    order of first appearance (of the categories, for a category column) and ordered by
    ``count_order`` for the column's dtype, so that values of equal count come in pandas 2's order
    on both stacks.
    """
    if column.dtype != object or pd.api.types.infer_dtype(column, skipna=True) in ("string", "empty"):
        counts = column.value_counts(sort=False, dropna=True)
    else:
        codes, uniques = pd.factorize(column.to_numpy(dtype=object))
        counts = pd.Series(np.bincount(codes[codes >= 0], minlength=len(uniques)),
                           index=pd.Index(uniques, dtype=object, name=column.name), name="count")
    # Asked of util at each use, as the glue asks it: one replacement there reaches both.
    return counts.iloc[util.count_order(counts.to_numpy(dtype=np.int64), column.dtype)]


class DataColumn:
    """Statistics of one feature column.

    Attributes after ``compute_stats``:

    - ``count``: rows with a value; ``missing_count``: rows without one;
      ``unique_count``: distinct non-missing values.
    - Categorical and discrete columns: ``value_counts``, a pandas series from
      category value to row count, missing values left out, most frequent
      first; values of equal count in the order pandas 2's ``value_counts`` gives
      them for the column's dtype, on every pandas version (``count_order``).
    - Numeric discrete and continuous columns: ``min``, ``max``, ``mean``,
      ``std`` (sample standard deviation, None below two values) and
      ``percentiles``, the list of the 25th, 50th and 75th percentiles (numpy
      linear interpolation) of the non-missing values; all None when the
      column has no value. Flags count as 0 and 1.
    - Continuous columns: ``sparse``. Rule: a continuous column is sparse when
      its 25th and 75th percentiles are equal (half of its values sit on one
      value, e.g. mostly zeros), as the batch family decides; such a column
      gets no numeric distribution or range constraint. A sparse column also
      gets ``skip_learning_reason`` but ``skip_learning`` is left as the caller
      set it. A column without values is not sparse.

    A discrete or continuous column whose values are not numbers (datetimes,
    durations, texts, texts of digits included, mixed objects) raises
    ``TypeError`` from ``compute_stats``, naming the column and its dtype: list
    it among the categorical columns, or convert it to numbers.
    """

    def __init__(self, name: str, column_type: ColumnType) -> None:
        self.name = name
        self.dtype = column_type
        self.skip_learning = False
        self.skip_learning_reason: str | None = None
        self.sparse = False
        self.count = 0
        self.missing_count = 0
        self.unique_count = 0
        self.value_counts: pd.Series[int] | None = None
        self.min: Any = None
        self.max: Any = None
        self.mean: float | None = None
        self.std: float | None = None
        self.percentiles: list[Any] | None = None

    def __repr__(self) -> str:
        return f"DataColumn(name={self.name!r}, dtype={self.dtype}, skip_learning={self.skip_learning})"

    def compute_stats(self, training_data: pd.DataFrame) -> None:
        """Compute the column's statistics from the pandas training frame."""
        column = values_column(training_data[self.name])
        present = column.dropna()
        self.count = int(present.size)
        self.missing_count = int(column.size - present.size)
        self.unique_count = int(present.nunique())
        if self.dtype == ColumnType.CATEGORICAL or self.dtype == ColumnType.NUMERIC_DISCRETE:
            self.value_counts = _value_counts(column)
        if self.dtype == ColumnType.CATEGORICAL:
            return
        numbers = self._as_numbers(present)
        if numbers.size == 0:
            return
        self.min = to_primitive(numbers.min())
        self.max = to_primitive(numbers.max())
        as_float = numbers.astype(float)
        # Infinite values (whole numbers beyond any float among them) and values near the float
        # limits give infinite or NaN statistics, without a warning.
        with np.errstate(invalid="ignore", over="ignore"):
            self.mean = float(as_float.mean())
            self.std = float(as_float.std(ddof=1)) if as_float.size > 1 else None
            self.percentiles = [float(p) for p in np.percentile(as_float, [25, 50, 75])]
        if self.dtype == ColumnType.NUMERIC_CONTINUOUS:
            self.sparse = self.percentiles[0] == self.percentiles[2]
            if self.sparse:
                self.skip_learning_reason = SPARSE_REASON

    def _as_numbers(self, present):
        # Refused here, by what the values are: pandas would turn datetimes and durations into
        # nanoseconds and texts of digits into numbers, and the learners then fail far from here.
        values = present.astype(object) if isinstance(present.dtype, pd.CategoricalDtype) else present
        if not pd.api.types.is_numeric_dtype(values.dtype):
            if pd.api.types.infer_dtype(values, skipna=True) not in _NUMBER_KINDS:
                self._not_numbers(present)
        try:
            return training_numbers(values)
        except (ValueError, TypeError):
            self._not_numbers(present)

    def _not_numbers(self, present):
        raise TypeError(
            f"Column {self.name!r} is not in categorical_columns, so it is typed {self.dtype.value}, but its "
            f"values are not numbers (dtype {present.dtype}): list it in categorical_columns, or convert it "
            f"to numbers first."
        ) from None

    def to_json(self) -> dict[str, Any]:
        """Return the column record, a JSON-ready mapping.

        Keys: "name", "dtype" (the ColumnType value), "count", "missing_count",
        "unique_count", "sparse", "skip_learning"; then "value_counts" as a list
        of [value, count] pairs (pairs, not a mapping, so values keep their type
        through JSON) for categorical and discrete columns; then "min", "max",
        "mean", "std", "percentiles" for numeric columns; and
        "skip_learning_reason" when one is set.
        """
        record = {
            "name": self.name,
            "dtype": self.dtype.value,
            "count": self.count,
            "missing_count": self.missing_count,
            "unique_count": self.unique_count,
            "sparse": bool(self.sparse),
            "skip_learning": bool(self.skip_learning),
        }
        if self.value_counts is not None:
            # Each value in its record form (to_primitive): the series keeps the values learned.
            record["value_counts"] = [[to_primitive(value), int(count)] for value, count in self.value_counts.items()]
        if self.dtype != ColumnType.CATEGORICAL:
            record["min"] = self.min
            record["max"] = self.max
            record["mean"] = self.mean
            record["std"] = self.std
            record["percentiles"] = None if self.percentiles is None else list(self.percentiles)
        if self.skip_learning_reason is not None:
            record["skip_learning_reason"] = self.skip_learning_reason
        return record

    def from_json(self, json_obj: dict[str, Any]) -> None:
        """Restore the statistics from a column record into this column (built with its name and type)."""
        self.count = json_obj.get("count", 0)
        self.missing_count = json_obj.get("missing_count", 0)
        self.unique_count = json_obj.get("unique_count", 0)
        self.sparse = bool(json_obj.get("sparse", False))
        self.skip_learning = bool(json_obj.get("skip_learning", False))
        self.skip_learning_reason = json_obj.get("skip_learning_reason")
        pairs = json_obj.get("value_counts")
        if pairs is not None:
            # The values as the record holds them: an inferred index would turn texts into pandas 3's
            # Arrow-stored `str`, which refuses a text with a lone surrogate.
            self.value_counts = pd.Series(
                [count for _, count in pairs],
                index=pd.Index([value for value, _ in pairs], dtype=object, name=self.name),
                name="count",
                dtype="int64",
            )
        for key in ("min", "max", "mean", "std", "percentiles"):
            if key in json_obj:
                setattr(self, key, json_obj[key])

    @classmethod
    def from_record(cls, json_obj: dict[str, Any]) -> DataColumn:
        """Build a column from its record (name and type from "name" and "dtype")."""
        column = cls(json_obj["name"], ColumnType(json_obj["dtype"]))
        column.from_json(json_obj)
        return column
