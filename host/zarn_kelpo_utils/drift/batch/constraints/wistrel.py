"""Batch categorical-numeric range constraint: the value ranges of a numeric
column for each category of a categorical column."""

import pandas as pd

from zarn_kelpo_utils.drift.batch.constraints.rallowen import TwoColumnRallowen
from zarn_kelpo_utils.drift.batch.util.constants import ConstraintName


class CategoricalPelquist(TwoColumnRallowen):
    """Content: "source_column", "target_column" and "ranges", a mapping from
    the text form of a category to its list of range records
    {"min", "max", "count"}.

    A scoring row violates the constraint when the text of its source value
    is a stored category and its target value lies in none of that
    category's ranges (bounds included); a category with an empty list
    accepts no value. Rows of other categories, and rows with a missing
    source or target value, do not violate it.
    """

    def __init__(self):
        super().__init__(ConstraintName.WISTREL)

    def _check_violations(self, payload, result_df):
        source = payload[self.columns[0]]
        target = payload[self.columns[1]]
        source_text = source.astype(str)
        checkable = source.notna() & target.notna()
        violated = pd.Series(False, index=payload.index)
        for category, ranges in self.content["ranges"].items():
            inside = pd.Series(False, index=payload.index)
            for value_range in ranges:
                inside |= target.between(value_range["min"], value_range["max"])
            violated |= source_text.eq(category) & checkable & ~inside
        self._set_marks(result_df, violated)
