"""What a record holds, written down as data, and the one walker that checks a record against it
(host module).

``from_json`` of the host kinds and of the set runs the check before it changes anything, so a
record that a check could not read is refused at the door, naming the kind, the constraint id
and the field (as ``['content']['min']``), instead of failing later inside pandas or checking
nothing. Unknown keys pass, and so does the record's "name": the set picks the kind by it, and a
kind's own restore does not read it. A missing field, or one of another type, is a
``TypeError``; a field of the right type and a value the check cannot read (another kind's
"kind", a list of the wrong length, a count below 0 or beyond any int64, a whole number beyond any
float where the check compares floats, a bound of NaN, which no value compares with, a range whose
"min" lies above its "max", which marks every row, a missing category key) a ``ValueError``.
"""

from __future__ import annotations

import math
from collections.abc import Mapping
from dataclasses import dataclass, field

import numpy as np
import pandas as pd

from service.core.constraints.constants import ColumnType


@dataclass(frozen=True)
class Node:
    """One part of a record: its ``type``, what the message says it must be, and its parts.

    Types: "number" (int or float, numpy's too; a flag is no number), "bound" (a number that the
    check compares as a float: no whole number beyond any float, no NaN), "count" (a whole number
    that an int64 holds, not below 0), "text", "flag", "column" (a text or number), "value"
    (anything not list-like), "mapping" (holding ``fields``: key -> (node, required)), "range" (a
    mapping whose "min" is at or below its "max"), "list" (of ``item``, of ``length``
    items when given), "row" (a list holding ``items`` in order), "map" (category keys, single
    values that are not missing, to ``item``), "choice" (a text among ``choices``). ``nullable``
    lets None stand for the value.
    """

    type: str
    expected: str
    item: Node | None = None
    fields: dict = field(default_factory=dict)
    items: tuple = ()
    length: int = 0
    choices: tuple = ()
    nullable: bool = False


NUMBER = Node("number", "a number")
BOUND = Node("bound", "a number")
COUNT = Node("count", "a whole number")
TEXT = Node("text", "a text")
COLUMN = Node("column", "one column name (a text or number)")


@dataclass(frozen=True)
class Kind:
    """An in-memory kind: its name, the ConstraintKind value it writes, its columns and content, and
    the content key that marks the batch family's record of the same name (``batch_key``)."""

    name: str
    kind: str
    columns: Node
    content: Node
    batch_key: str | None = None


ONE_COLUMN = Node("list", "a list of one column name", item=COLUMN, length=1)

#: numeric_range: the smallest and largest training value, and the rows counted.
NUMERIC_RANGE = Kind("numeric_range", "single_column", ONE_COLUMN, Node("range", "a mapping", fields={
    "min": (BOUND, True), "max": (BOUND, True), "count": (COUNT, False)}), batch_key="ranges")

#: categorical_distribution: the row count of each category.
CATEGORICAL_DISTRIBUTION = Kind("categorical_distribution", "single_column", ONE_COLUMN, Node(
    "mapping", "a mapping", fields={
        "frequency_distribution": (Node("map", "a mapping of categories to counts", item=COUNT), True)}))

_MAYBE_NUMBER = Node("number", "a number or None", nullable=True)

#: The column record of the in-memory set (``DataColumn.to_json``).
COLUMN_RECORD = Node("mapping", "a column record mapping", fields={
    "name": (COLUMN, True),
    "dtype": (Node("choice", "a column type", choices=tuple(t.value for t in ColumnType)), True),
    "count": (COUNT, False),
    "missing_count": (COUNT, False),
    "unique_count": (COUNT, False),
    "sparse": (Node("flag", "a flag"), False),
    "skip_learning": (Node("flag", "a flag"), False),
    "value_counts": (Node("list", "a list of [value, count] pairs or None", nullable=True, item=Node(
        "row", "a [value, count] pair", items=(Node("value", "a single value"), COUNT))), False),
    "min": (_MAYBE_NUMBER, False),
    "max": (_MAYBE_NUMBER, False),
    "mean": (_MAYBE_NUMBER, False),
    "std": (_MAYBE_NUMBER, False),
    "percentiles": (Node("list", "a list of numbers or None", item=NUMBER, nullable=True), False),
    "skip_learning_reason": (Node("text", "a text or None", nullable=True), False),
})

#: The constraint-set record; its constraint records are each kind's to check.
SET_RECORD = Node("mapping", "a constraint-set record mapping", fields={
    "id": (TEXT, True),
    "version": (TEXT, True),
    "columns": (Node("list", "a list of column records or None", item=COLUMN_RECORD, nullable=True), True),
    "constraints": (Node("list", "a list of constraint records or None", nullable=True,
                         item=Node("mapping", "a constraint record mapping")), True),
    "user_inputs": (Node("mapping", "a mapping or None", nullable=True), True),
})


class RecordError(Exception):
    """A refusal found by the walker: the error type, the field's path and what is wrong."""

    def __init__(self, error, path, what):
        super().__init__(what)
        self.error, self.path, self.what = error, path, what

    def raised(self, prefix, suffix=""):
        """The error to raise: ``{prefix}{field} {what}{suffix}.``"""
        field_text = "".join(f"[{_shown(step)}]" for step in self.path)
        return self.error(f"{prefix}{field_text} {self.what}{suffix}.")


def _shown(value):
    try:
        return repr(value)
    except Exception:  # noqa: BLE001  (a value whose own repr fails is shown by its type)
        return f"<{type(value).__name__}>"


def _is_number(value):
    return isinstance(value, (int, float, np.integer, np.floating)) and not isinstance(value, (bool, np.bool_))


def _is_whole(value):
    return isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_))


def _is_list(value):
    return isinstance(value, (list, tuple))


def _is_missing(value):
    """A missing value as pandas reads one; texts and numbers by their type and value alone."""
    if value is None:
        return True
    if isinstance(value, float):
        return math.isnan(float.__float__(value))
    if isinstance(value, (str, int)):
        return False
    return bool(pd.isna(value))


def _beyond_float(value):
    """A whole number that no float holds: compared as a float, it raises OverflowError."""
    if not isinstance(value, int) or isinstance(value, bool):
        return False
    try:
        float(int.__int__(value))
    except OverflowError:
        return True
    return False


def _is_nan(value):
    """A float NaN, told by its value (a whole number never is one)."""
    if isinstance(value, float):
        return math.isnan(float.__float__(value))
    return isinstance(value, np.floating) and bool(np.isnan(value))


_NEVER_CHECKED = "which checks nothing: rows with a missing value are never checked"
_MARKS_ALL = "which marks every row"
_INT64_MAX = 2**63 - 1

_TYPE_TESTS = {
    "number": _is_number,
    "bound": _is_number,
    "count": _is_whole,
    "text": lambda v: isinstance(v, str),
    "flag": lambda v: isinstance(v, (bool, np.bool_)),
    "column": lambda v: isinstance(v, str) or _is_number(v),
    "value": lambda v: not pd.api.types.is_list_like(v),
    "mapping": lambda v: isinstance(v, Mapping),
    "range": lambda v: isinstance(v, Mapping),
    "map": lambda v: isinstance(v, Mapping),
    "list": _is_list,
    "row": _is_list,
    "choice": lambda v: isinstance(v, str),
}


def walk(node, value, path=()):
    """Check ``value`` against ``node``; raise ``RecordError`` at the first part that differs."""
    if value is None and node.nullable:
        return
    if not _TYPE_TESTS[node.type](value):
        raise RecordError(TypeError, path, f"must be {node.expected}, not {type(value).__name__}")
    if node.type == "bound" and _beyond_float(value):
        raise RecordError(ValueError, path, "is a whole number beyond any float")
    if node.type == "bound" and _is_nan(value):
        # Every comparison with NaN is false: such a bound marks nothing.
        raise RecordError(ValueError, path, "is NaN, a bound that checks nothing")
    if node.type == "count" and value < 0:
        raise RecordError(ValueError, path, f"must not be below 0, not {value!r}")
    if node.type == "count" and value > _INT64_MAX:
        # Counts are read into int64 columns.
        raise RecordError(ValueError, path, f"must be at most {_INT64_MAX} (an int64), not {value!r}")
    if node.type == "choice" and value not in node.choices:
        raise RecordError(ValueError, path, f"must be {node.expected} ({', '.join(node.choices)}), not {value!r}")
    if node.type in ("mapping", "range"):
        for key, (part, required) in node.fields.items():
            if key in value:
                walk(part, value[key], (*path, key))
            elif required:
                raise RecordError(TypeError, (*path, key), f"is missing: it must be {part.expected}")
        if node.type == "range" and value["min"] > value["max"]:
            raise RecordError(ValueError, path, f"is a range whose 'min' {value['min']!r} lies above its 'max' "
                                                f"{value['max']!r}, {_MARKS_ALL}")
    elif node.type == "map":
        for key, part in value.items():
            if not pd.api.types.is_scalar(key):
                raise RecordError(TypeError, (*path, key),
                                  f"is a category key that must be a text, number or flag, not {type(key).__name__}")
            if _is_missing(key):
                raise RecordError(ValueError, (*path, key), f"is a missing category key, {_NEVER_CHECKED}")
            walk(node.item, part, (*path, key))
    elif node.type in ("list", "row"):
        wanted = len(node.items) if node.type == "row" else node.length
        if wanted and len(value) != wanted:
            raise RecordError(ValueError, path, f"must be {node.expected}, not {len(value)} items")
        for position, part in enumerate(value):
            walk(node.items[position] if node.type == "row" else node.item, part, (*path, position))


def check_record(kind, json_obj):
    """Refuse (``TypeError``/``ValueError``) a record of ``kind`` that its check could not read."""
    if not isinstance(json_obj, Mapping):
        raise TypeError(f"{kind.name} record: json_obj must be a constraint record, a mapping (json.loads of the "
                        f"JSON text), not {type(json_obj).__name__}.")
    record = Node("mapping", "a constraint record", fields={
        "id": (TEXT, True), "kind": (TEXT, True),
        "columns": (kind.columns, True), "content": (kind.content, True)})
    try:
        content = json_obj.get("content")
        # The batch family writes a histogram there: read as this kind's content, it checks nothing.
        if kind.batch_key and isinstance(content, Mapping) and kind.batch_key in content:
            raise RecordError(ValueError, ("content", kind.batch_key),
                              "is the batch family's histogram: a batch record, which this family cannot check")
        walk(record, json_obj)
        if json_obj["kind"] != kind.kind:
            raise RecordError(ValueError, ("kind",), f"must be {kind.kind!r}, not {json_obj['kind']!r}")
    except RecordError as refusal:
        raise refusal.raised(f"{kind.name} record: ", f" (constraint id {_shown(json_obj.get('id'))})") from None
