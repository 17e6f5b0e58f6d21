"""``RallowenMgr``: the service's constraint manager (host module).

A notebook hands it a pandas training frame; it learns the frame's data
constraints with the in-memory learner (``RallowenLearner`` of
``service.core.constraints.learner``) and keeps the learned constraint set.

Rules chosen here:

- ``categorical_columns`` None means "not stated": the feature columns that
  pandas does not hold as numbers are taken as the categorical ones (the
  learner takes only a list, and refuses a text column typed as numeric).
- The arguments reach the learner unchanged otherwise: the frame itself (not a
  copy), the flags as received (the learner converts them and refuses a flag
  whose truth test fails) and the ``user_overrides`` list without a copy.
- Each call learns a new set and replaces the one kept before; a failing call
  leaves the kept set as it was.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import pandas as pd

from service.core.constraints.learner import RallowenLearner

if TYPE_CHECKING:
    from service.core.constraints.entity import RallowenSet


class RallowenMgr:
    """Learns and keeps the constraint set of one training frame."""

    def __init__(self) -> None:
        self.constraint_set: RallowenSet | None = None

    def learn_constraints(self, training_data: pd.DataFrame, feature_columns: list[str],
                          categorical_columns: list[str] | None, progress_bar: bool = True, *,
                          enable_two_col_learner: bool = True, categorical_unique_threshold: float = 0.8,
                          debug: bool = False, user_overrides: list[dict[str, Any]] | None = None) -> RallowenSet:
        """Learn the constraints of ``training_data`` and return the constraint set.

        The set is a ``RallowenSet``: it is true by its truth value and its
        ``to_json()`` gives the JSON-ready constraint-set record.
        """
        if categorical_columns is None:
            categorical_columns = [c for c in feature_columns
                                   if not pd.api.types.is_numeric_dtype(training_data[c])]
        learner = RallowenLearner(training_data, feature_columns, categorical_columns, progress_bar)
        constraint_set = learner.learn_constraints(
            enable_two_col_learner,
            categorical_unique_threshold=categorical_unique_threshold,
            debug=debug,
            user_overrides=user_overrides,
        )
        self.constraint_set = constraint_set
        return constraint_set
