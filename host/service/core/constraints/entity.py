"""In-memory ``RallowenSet``: the constraint set of one training frame (host module).

Holds the typed columns (``DataColumn``) and the learned constraints of one
pandas training frame, in insertion order, and writes them as one
constraint-set record:

    {"id": set id, "version": "0.02", "columns": [column records],
     "constraints": [constraint records], "user_inputs": {}}

The layout is the batch family's; the in-memory version text is "0.02" (the
batch family writes "0.02_batch").

Rules chosen here:

- ``add_ctr`` keeps a constraint only when its ``constraint_learned`` is true;
  an unlearned one (a column with no usable value, no fitted distribution) is
  dropped silently. The learners hand over every constraint they tried to
  learn, so the set is where unlearned ones are filtered out.
- A column or constraint received again under the same key (column name,
  constraint id) replaces the old entry in place.
"""

from __future__ import annotations

import importlib
import uuid
from collections import Counter
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

from service.core.constraints.column import DataColumn
from service.core.constraints.constants import ConstraintKind, ConstraintName
from service.core.constraints.record_schema import SET_RECORD, RecordError, walk
from zarn_kelpo_utils.drift.batch.util.constraint_utils import fills_an_instance

if TYPE_CHECKING:
    from service.core.constraints.rallowen import Rallowen

VERSION = "0.02"

#: The keys of the constraint-set record, in the order ``to_json`` writes them.
RECORD_KEYS = ("id", "version", "columns", "constraints", "user_inputs")

#: Where ``from_json`` finds the kind of a stored constraint (imported on use).
KIND_CLASSES = {
    ConstraintName.KESTOVIN: ("service.core.constraints.kestovin", "Kestovin"),
    ConstraintName.YARDOVAN: ("service.core.constraints.yardovan", "CategoricalKestovin"),
    ConstraintName.WISTREL: ("service.core.constraints.wistrel", "CategoricalPelquist"),
    ConstraintName.ZINTARO: ("service.core.constraints.zintaro", "Zintaro"),
    ConstraintName.UBRENTA: ("service.core.constraints.ubrenta", "Ubrenta"),
    ConstraintName.PELQUIST: ("service.core.constraints.pelquist", "Pelquist"),
}


class RallowenSet:
    """Columns and learned constraints of one training frame.

    ``RallowenLearner.learn_constraints`` returns one, filled. ``constraints`` maps each
    constraint's id to the constraint, in the order learned; a constraint's id is also the name
    of the result column its ``check_violations`` marks. ``to_json`` gives the constraint-set
    record; ``from_json`` fills a new set from a parsed record.

    Attributes
    ----------
    id : str
        The set's id, a random UUID text.
    version : str
        "0.02", the version of the record.
    columns : dict
        Column name -> ``DataColumn``, the typed feature columns.
    constraints : dict
        Constraint id -> learned constraint.
    user_inputs : dict
        Stored with the record as given.
    """

    def __init__(self) -> None:
        self.id: str = str(uuid.uuid4())
        self.version: str = VERSION
        self.columns: dict[str, DataColumn] = {}
        self.constraints: dict[str, Rallowen] = {}
        self.user_inputs: dict[str, Any] = {}

    def __repr__(self) -> str:
        """``<RallowenSet id=3f2a9c1e, 3 constraints: categorical_distribution=2, numeric_range=1>``."""
        counts = Counter(str(getattr(c.name, "value", c.name)) for c in self.constraints.values())
        by_kind = ", ".join(f"{name}={count}" for name, count in counts.items())
        total = len(self.constraints)
        return (f"<RallowenSet id={str(self.id)[:8]}, {total} constraint{'' if total == 1 else 's'}"
                f"{': ' + by_kind if by_kind else ''}>")

    def add_cl(self, column: DataColumn) -> None:
        """Store ``column`` under its name."""
        self.columns[column.name] = column

    def add_ctr(self, constraint: Rallowen) -> None:
        """Store ``constraint`` under its id when it is learned; drop it otherwise."""
        if constraint.constraint_learned:
            self.constraints[constraint.id] = constraint

    def single_column_constraints(self) -> dict[str, Rallowen]:
        """Return a new mapping id -> constraint of the single-column constraints."""
        return {k: c for k, c in self.constraints.items() if c.kind is ConstraintKind.SINGLE_COLUMN}

    def two_column_constraints(self) -> dict[str, Rallowen]:
        """Return a new mapping id -> constraint of the two-column constraints."""
        return {k: c for k, c in self.constraints.items() if c.kind is ConstraintKind.TWO_COLUMN}

    def get_constraints_for_column(self, column: str) -> dict[str, Rallowen]:
        """Return a new mapping id -> constraint of the constraints over ``column``."""
        return {k: c for k, c in self.constraints.items() if column in (c.columns or [])}

    def to_json(self) -> dict[str, Any]:
        """Return the constraint-set record.

        Returns
        -------
        dict
            A new JSON-ready mapping ``{"id", "version", "columns", "constraints",
            "user_inputs"}``: the column records and constraint records in the set's order.
            ``json.dumps`` makes it JSON text.
        """
        return {
            "id": self.id,
            "version": self.version,
            "columns": [column.to_json() for column in self.columns.values()],
            "constraints": [constraint.to_json() for constraint in self.constraints.values()],
            "user_inputs": self.user_inputs,
        }

    @fills_an_instance
    def from_json(self, json_obj: Mapping[str, Any]) -> None:
        """Fill this set from a constraint-set record (the parsed mapping, not JSON text).

        Columns are rebuilt as ``DataColumn``; each constraint is rebuilt by
        constructing the kind named by its "name" (module imported on use) and
        calling its ``from_json``. Entries are added to what the set holds.
        The whole record is checked first: its keys, each column record and each
        constraint record (by its kind's ``from_json``, on a new constraint); a
        refused record leaves the set as it was.

        Parameters
        ----------
        json_obj : Mapping
            A record as ``to_json`` writes it, already parsed (``json.loads``), not JSON text.

        Raises
        ------
        TypeError
            ``json_obj`` is not a mapping (JSON text, for one), or the method was called on
            the class (``RallowenSet.from_json(record)``): it fills an instance,
            ``RallowenSet().from_json(record)``. A part of the record is missing or of another
            type: "id" and "version" texts, "columns" and "constraints" lists (or None) of
            mappings, "user_inputs" a mapping (or None), a column record's fields, or a
            constraint record its kind refuses (the message names the kind, the constraint
            id and the field).
        ValueError
            ``json_obj`` lacks a key of the constraint-set record ("id", "version",
            "columns", "constraints", "user_inputs"; the first missing one is named), a
            constraint record names no known kind, or a part holds a wrong value (a column
            type that is none, a count below 0, a constraint record of another kind's
            shape or of the batch family's form).
        Exception
            The record is the batch family's (its version, in any letter case and with any
            spaces around it, ends in "batch"), with "This version of constraints json -
            <version> - is not supported.", as the batch set refuses an in-memory record.
        """
        # Refused rather than read as an empty set: every check of an empty set passes.
        if not isinstance(json_obj, Mapping):
            raise TypeError(
                f"json_obj must be the parsed constraint-set record, a mapping (json.loads of the JSON text), "
                f"not {type(json_obj).__name__}"
            )
        for key in RECORD_KEYS:
            if key not in json_obj:
                raise ValueError(f"json_obj is no constraint-set record: it has no {key!r} key")
        # The batch family's record holds other contents under the same kind names (a histogram
        # where the in-memory range holds min and max): read here, it would check nothing.
        version = json_obj["version"]
        if isinstance(version, str) and version.strip().casefold().endswith("batch"):
            raise Exception(f"This version of constraints json - {version} - is not supported.")
        try:
            walk(SET_RECORD, json_obj)
        except RecordError as refusal:
            raise refusal.raised("constraint-set record: json_obj") from None
        # Everything is built before anything is taken, so a refused record changes nothing.
        columns = [DataColumn.from_record(record) for record in json_obj["columns"] or []]
        constraints = [_constraint_of(record, position)
                       for position, record in enumerate(json_obj["constraints"] or [])]
        self.id = json_obj["id"]
        self.version = json_obj["version"]
        self.user_inputs = json_obj["user_inputs"] or {}
        for column in columns:
            self.add_cl(column)
        for constraint in constraints:
            self.add_ctr(constraint)


def _constraint_of(record: Mapping[str, Any], position: int) -> Rallowen:
    """A new constraint of the kind the record names, restored from it."""
    name = record.get("name")
    try:
        module_name, class_name = KIND_CLASSES[ConstraintName(name)]
    except (ValueError, TypeError):
        known = ", ".join(member.value for member in KIND_CLASSES)
        raise ValueError(f"constraint-set record: json_obj['constraints'][{position}]['name'] must name an "
                         f"in-memory kind ({known}), not {name!r} (constraint id {record.get('id')!r}).") from None
    constraint = getattr(importlib.import_module(module_name), class_name)()
    constraint.from_json(record)
    return constraint
