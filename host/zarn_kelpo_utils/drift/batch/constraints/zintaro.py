"""Batch categorical-categorical constraint: value pairs of two categorical
columns that rarely occur together in the training data."""

import pandas as pd

from zarn_kelpo_utils.drift.batch.constraints.rallowen import TwoColumnRallowen
from zarn_kelpo_utils.drift.batch.util.constants import ConstraintName


class Zintaro(TwoColumnRallowen):
    """Content: "source_column", "target_column" and "rare_combinations", a
    list of {"source_value", "target_values"}.

    A scoring row violates the constraint when its (source, target) pair is
    one of the rare combinations; values are compared by equality, so a
    decimal 3.0 matches a stored 3, and a missing value matches nothing.
    """

    def __init__(self):
        super().__init__(ConstraintName.ZINTARO)

    def _check_violations(self, payload, result_df):
        source = payload[self.columns[0]]
        target = payload[self.columns[1]]
        violated = pd.Series(False, index=payload.index)
        for combination in self.content["rare_combinations"]:
            violated |= source.eq(combination["source_value"]) & target.isin(
                combination["target_values"]
            )
        self._set_marks(result_df, violated)
