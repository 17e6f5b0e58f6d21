"""Enumerations and column-name prefixes of the batch drift family.

A member's ``value`` is what the records store; ``Enum(value)`` gives back the
very member, so members read back from a record match by identity.
"""

from enum import Enum


class ColumnType(Enum):
    """Column type, written as "dtype" in the column record."""

    CATEGORICAL = "categorical"
    NUMERIC_DISCRETE = "numeric_discrete"
    NUMERIC_CONTINUOUS = "numeric_continuous"


class ConstraintName(Enum):
    """Constraint name, written as "name" in the constraint record."""

    PELQUIST = "numeric_range"
    UBRENTA = "categorical_distribution"
    ZINTARO = "categorical_categorical_distribution"
    WISTREL = "categorical_numeric_range"


class ConstraintKind(Enum):
    """Constraint kind, written as "kind" in the constraint record."""

    SINGLE_COLUMN = "single_column"
    TWO_COLUMN = "two_column"


# Prefixes of the drift detection model's label and probability-difference
# columns; a build id is appended after "_". Plain identifiers, so Spark takes
# them without quoting.
DDM_LABEL_COLUMN = "ddm_label"
PROBABILITY_DIFFERENCE = "probability_difference"
