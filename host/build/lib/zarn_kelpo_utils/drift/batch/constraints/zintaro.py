"""Batch categorical-categorical constraint: value pairs of two categorical
columns that rarely occur together in the training data."""

import pandas as pd

from zarn_kelpo_utils.drift.batch.constraints.rallowen import Rallowen
from zarn_kelpo_utils.drift.batch.util.constants import ConstraintKind, ConstraintName


class Zintaro(Rallowen):
    """Content: "source_column", "target_column" and "rare_combinations", a
    list of {"source_value", "target_values"}.

    A scoring row violates the constraint when its (source, target) pair is
    one of the rare combinations; values are compared by equality, so a
    decimal 3.0 matches a stored 3, and a missing value matches nothing.
    """

    def __init__(self):
        super().__init__(ConstraintName.ZINTARO, ConstraintKind.TWO_COLUMN)
        self.source_column = None
        self.target_column = None

    def to_json(self):
        """Return the constraint record, or None while nothing is learned."""
        if not self.constraint_learned:
            return None
        return super().to_json()

    def from_json(self, json_obj):
        super().from_json(json_obj)
        self.source_column, self.target_column = self.columns

    def _check_violations(self, payload, result_df):
        source = payload[self.columns[0]]
        target = payload[self.columns[1]]
        violated = pd.Series(False, index=payload.index)
        for combination in self.content["rare_combinations"]:
            violated |= source.eq(combination["source_value"]) & target.isin(
                combination["target_values"]
            )
        result_df[self.id] = violated
        # Rows of result_df that payload lacks got no value: they count as violating.
        marks = result_df[self.id]
        result_df[self.id] = marks.isna() | marks.eq(True)
