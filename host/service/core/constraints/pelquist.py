"""In-memory ``Pelquist``: the single-column numeric range constraint (host module).

Learns the smallest and largest training value of a numeric column; at scoring
time marks every row whose value lies outside [min, max] (both ends inside, no
buffer), with the violation code "QVRDD9003E"
("The {0} feature values are typically between the range of {1}.").

Content layout: ``{"min": number, "max": number, "count": rows with a value}``,
plain Python numbers.

Violation parameters (chosen here): the code's text has two placeholders, so
the parameters are ``[column name, "<min> and <max>"]`` (for example
``["age", "18 and 90"]``), while the record's "columns" is the constraint's
own ``columns`` list.
"""

import numpy as np

from service.core.constraints import util
from service.core.constraints.constants import ConstraintKind, ConstraintName
from service.core.constraints.rallowen import Rallowen
from service.core.constraints.record_schema import NUMERIC_RANGE, check_record
from service.core.constraints.util import (as_numbers, constraint_record, is_min_max_outlier, training_numbers,
                                          to_primitive)

VIOLATION_CODE = "QVRDD9003E"


class Pelquist(Rallowen):
    """Numeric range constraint of one column (name ``ConstraintName.PELQUIST``)."""

    def __init__(self):
        Rallowen.__init__(self, ConstraintName.PELQUIST, ConstraintKind.SINGLE_COLUMN)
        self.col_min = None
        self.col_max = None

    def learn_constraints(self, column, training_data):
        """Learn min and max of ``column`` (a ``DataColumn``) from ``training_data``.

        ``columns`` is set first. The constraint counts as learned when the
        column has at least one non-missing value. The values are read as
        ``training_numbers`` reads them (flags as 0 and 1, texts as the numbers they
        denote); values that are not numbers raise ``ValueError`` or ``TypeError``.
        """
        self.columns = [column.name]
        values = training_numbers(training_data[column.name])
        if values.size == 0:
            return
        self.col_min = to_primitive(values.min())
        self.col_max = to_primitive(values.max())
        self.content["min"] = self.col_min
        self.content["max"] = self.col_max
        self.content["count"] = int(values.size)
        self.constraint_learned = True

    def to_json(self):
        """Return the constraint record (keys name, id, kind, columns, content)."""
        return constraint_record(self)

    def _check_violations(self, payload, result_df):
        """Mark the rows outside [min, max]; return the violation record or {}.

        A column sent as texts is read as ``payload_numbers`` reads it, as every kind reads it.
        """
        return self._check_rows(payload, None, result_df)

    def _check_rows(self, payload, rows, result_df):
        """``_check_violations`` over the payload rows at the positions ``rows`` (None: every row)."""
        col_min = self.content.get("min")
        col_max = self.content.get("max")
        column = payload[self.columns[0]]
        if rows is not None:
            column = column.iloc[rows]
        values = as_numbers(util.payload_numbers(column, self))
        if isinstance(values.dtype, np.dtype):  # numpy compares whole arrays at a fraction of a series' cost
            values = values.to_numpy()
        outside = np.asarray(is_min_max_outlier(values, col_min=col_min, col_max=col_max), dtype=bool)
        if not outside.any():
            return {}
        marked = np.flatnonzero(outside)
        self._mark_rows(payload, marked if rows is None else np.asarray(rows)[marked], result_df)
        return self.get_violation_info(VIOLATION_CODE, [self.columns[0], f"{col_min} and {col_max}"])

    def from_json(self, json_obj):
        """Restore from a constraint record: the base's fields, then min and max from the content.

        Raises
        ------
        TypeError
            The record is no mapping, or a field is missing or of another type: "id" and "kind"
            texts, "columns" a list of one column name, "content" a mapping whose "min" and "max"
            are numbers (a flag is no number) and whose optional "count" is a whole number.
        ValueError
            "kind" is another kind's, "columns" holds other than one name, "count" is below 0 or
            beyond any int64, "min" or "max" is NaN (which checks nothing) or a whole number beyond
            any float, "min" lies above "max" (which marks every row), or the content is the batch
            family's histogram ("ranges").

        The record is checked before anything changes; messages name the field and the id. Its
        "name" is not read: the name is the kind's own.
        """
        check_record(NUMERIC_RANGE, json_obj)
        Rallowen.from_json(self, json_obj)
        self.col_min = self.content.get("min")
        self.col_max = self.content.get("max")
