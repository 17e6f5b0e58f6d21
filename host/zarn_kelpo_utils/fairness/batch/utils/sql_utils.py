"""Filter conditions of the batch fairness job, as Spark column expressions.

Implementer's choices:

- Conditions are column expressions, never SQL text: a column name is one
  quoted identifier (a name holding dots, spaces or backticks names that very
  column, not a nested field or an expression) and values are literals.
- A categorical condition with several values keeps the rows that match any
  of them; "==" compares null-safely, so a None value selects the rows whose
  column is null, and "!=" keeps the rows that match none of the values (a
  null matches None only).
- A numeric range [low, high] includes both bounds; a None bound leaves that
  side open. Several ranges keep the rows in any of them.
- An empty value list keeps no row.

pyspark is imported when a condition is built, so this module loads without it.
"""


def _column(name):
    from pyspark.sql import functions as F

    if not isinstance(name, str):
        raise TypeError(f"Column name must be text, not {type(name).__name__}.")
    return F.col("`" + name.replace("`", "``") + "`")


def _any(conditions):
    from pyspark.sql import functions as F

    result = F.lit(False)
    for condition in conditions:
        result = result | condition
    return result


class SQLUtils:
    """Builders of the conditions that ``DataFrame.filter`` takes."""

    OPERATORS = ("==", "!=")

    @classmethod
    def get_cat_filter_query(cls, column, operator, values):
        """Condition keeping the rows whose ``column`` equals one of ``values``
        (``operator`` "=="), or none of them (``operator`` "!=")."""
        from pyspark.sql import functions as F

        if operator not in cls.OPERATORS:
            raise ValueError(f"Unsupported operator {operator!r}; expected one of {cls.OPERATORS}.")
        col = _column(column)
        matched = _any(col.eqNullSafe(F.lit(value)) for value in values)
        return matched if operator == "==" else ~matched

    @classmethod
    def get_num_filter_query(cls, column, ranges):
        """Condition keeping the rows whose ``column`` lies in one of the
        ``ranges``, each a two-item [low, high] with both bounds included."""
        from pyspark.sql import functions as F

        col = _column(column)
        conditions = []
        for bounds in ranges:
            low, high = bounds
            condition = F.lit(True)
            if low is not None:
                condition = condition & (col >= F.lit(low))
            if high is not None:
                condition = condition & (col <= F.lit(high))
            conditions.append(condition & col.isNotNull())
        return _any(conditions)
