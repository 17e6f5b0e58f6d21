"""Enumerations of the service's in-memory drift constraints (host module).

``ConstraintName``, ``ConstraintKind`` and ``ColumnType`` are plain ``enum.Enum``
classes: a member's ``value`` is the text that the records store, and
``Enum(value)`` gives back the very member object (so members read back from a
record match by identity) and raises ``ValueError`` for any other value.

Chosen values: readable snake-case texts without whitespace. The names shared
with the batch family (``zarn_kelpo_utils.drift.batch.util.constants``) carry the
same texts there, so a record reads the same whichever family wrote it.
"""

from enum import Enum


class ConstraintName(Enum):
    """Readable name of a constraint kind, written as "name" in its record."""

    KESTOVIN = "numeric_distribution"
    YARDOVAN = "categorical_numeric_distribution"
    WISTREL = "categorical_numeric_range"
    ZINTARO = "categorical_categorical_distribution"
    UBRENTA = "categorical_distribution"
    PELQUIST = "numeric_range"


class ConstraintKind(Enum):
    """Single-column or two-column constraint, written as "kind" in its record."""

    SINGLE_COLUMN = "single_column"
    TWO_COLUMN = "two_column"


class ColumnType(Enum):
    """Type of a feature column, written as "dtype" in the column record."""

    CATEGORICAL = "categorical"
    NUMERIC_DISCRETE = "numeric_discrete"
    NUMERIC_CONTINUOUS = "numeric_continuous"
