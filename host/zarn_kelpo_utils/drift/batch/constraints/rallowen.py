"""Base type of the batch drift constraints: common attributes, constraint
record and the public violation check."""

import uuid

from zarn_kelpo_utils.drift.batch.util.constants import ConstraintKind


class Rallowen:
    """Base of the batch constraint kinds.

    ``id`` is None until the constraint is learned (``generate_id`` or an id
    handed in by the learner) or restored from a record.
    """

    def __init__(self, name, kind):
        self.name = name
        self.kind = kind
        self.id = None
        self.columns = []
        self.content = {}
        self.constraint_learned = False

    def __repr__(self):
        """``<Ubrenta categorical_distribution columns=['region'] id=3f2a9c1e>``."""
        name = getattr(self, "name", None)
        record_id = getattr(self, "id", None)
        shown_id = record_id[:8] if isinstance(record_id, str) else repr(record_id)
        return (f"<{type(self).__name__} {getattr(name, 'value', name)} "
                f"columns={getattr(self, 'columns', None)!r} id={shown_id}>")

    def generate_id(self):
        """Give the constraint a new id, the text of a random version-4 UUID."""
        self.id = str(uuid.uuid4())

    def learn_constraints(self, *args, **kwargs):
        raise NotImplementedError

    def to_json(self):
        """Return the constraint record; ``columns`` and ``content`` are the
        object's own list and mapping, not copies."""
        return {
            "name": self.name.value,
            "id": self.id,
            "kind": self.kind.value,
            "columns": self.columns,
            "content": self.content,
        }

    def from_json(self, json_obj):
        """Restore id, kind, columns and content from a constraint record.

        A missing key reads as None (for "kind" that fails the enumeration).
        The record's "name" is not read: ``name`` is the kind's own. The id
        must be text: it names the result column a check writes, where pandas
        takes a tuple or range as several columns or a slice.
        """
        record_id = json_obj.get("id")
        if not isinstance(record_id, str):
            raise TypeError(f"Constraint record 'id' must be text, not {type(record_id).__name__}.")
        self.id = record_id
        self.kind = ConstraintKind(json_obj.get("kind"))
        self.columns = json_obj.get("columns")
        self.content = json_obj.get("content")
        self.constraint_learned = True

    def _check_violations(self, payload, result_df):
        raise NotImplementedError

    def check_violations(self, payload, result_df):
        """Mark the violating rows of ``payload`` in ``result_df[self.id]``.

        The column starts false on every row; the kind then sets it, aligned
        with ``payload`` by row index label.
        """
        result_df[self.id] = False
        self._check_violations(payload, result_df)


class TwoColumnRallowen(Rallowen):
    """Base of the batch kinds over a pair of columns: the source and target
    column names, restored from the record's "columns"; no record while
    nothing is learned."""

    def __init__(self, name):
        super().__init__(name, ConstraintKind.TWO_COLUMN)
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

    def _set_marks(self, result_df, violated):
        """Write ``violated`` (aligned by row index label) to ``result_df[self.id]``."""
        result_df[self.id] = violated
        # Rows of result_df that payload lacks got no value: they count as violating.
        marks = result_df[self.id]
        result_df[self.id] = marks.isna() | marks.eq(True)
