"""Helpers of the batch drift constraints: JSON-ready scalars, tail-threshold
summary labels, buffered range limits, category keys and constraint ids, and
the guard of the methods that fill an instance (shared with the in-memory set)."""

import datetime
import functools
import uuid
from decimal import Decimal
from typing import Callable, ParamSpec, TypeVar

from service.core.constraints.util import to_primitive

P = ParamSpec("P")
R = TypeVar("R")

# Share of a range's width added below its lower and above its upper bound.
LIMIT_BUFFER_SHARE = 0.05


def get_primitive_value(value):
    """Return ``value`` as a plain Python scalar.

    A numpy scalar becomes the equal plain ``int``, ``float`` or ``bool``
    (``np.int64(3)`` -> ``3``, ``np.float64(2.5)`` -> ``2.5``), an Arrow scalar
    its Python value, pandas' ``NA`` and ``NaT`` None; any other value is
    returned unchanged, so plain numbers stay what they are. The in-memory
    helpers' conversion, one rule for both families.
    """
    return to_primitive(value)


def _percent_label(percent):
    # Shortest plain decimal text, never an exponent: 1 -> "1%", 0.5 -> "0.5%".
    return format(percent.normalize(), "f") + "%"


def get_tail_thresholds(tail_discard_threshold):
    """Return the summary labels of the lower and the upper tail, in this order.

    The share ``t`` maps to the percentile labels ``"{100*t}%"`` and
    ``"{100 - 100*t}%"``, written in the shortest decimal form of the share
    (0.01 -> ``("1%", "99%")``, 0.005 -> ``("0.5%", "99.5%")``). These are the
    labels under which Spark's ``DataFrame.summary(*labels)`` reports those
    percentiles, so a driver fills the column summary with exactly them.
    The share must lie in [0, 0.5), so that the lower label stands below the
    upper one (Spark refuses a summary that names one label twice); any other
    value is a ``ValueError``.
    """
    share = float(tail_discard_threshold)
    if not 0.0 <= share < 0.5:
        raise ValueError(
            "tail_discard_threshold must lie in [0, 0.5), got {!r}".format(
                tail_discard_threshold
            )
        )
    # Decimal of the shortest repr, so 0.07 gives "7%" and not "7.000000000000001%".
    lower = Decimal(repr(share)) * 100
    return (_percent_label(lower), _percent_label(100 - lower))


def get_limits_with_buffer(min, max):
    """Return ``(lower, upper)``: the range widened by 5 % of its width on each side.

    For [0, 10] that is (-0.5, 10.5). A range of zero width (``min == max``)
    gets no buffer and stands for exactly that one value.
    """
    buffer = (max - min) * LIMIT_BUFFER_SHARE
    return (min - buffer, max + buffer)


def get_processed_key(key):
    """Return the key under which a category's count is stored.

    A numpy scalar becomes the equal plain scalar (``np.int64(3)`` -> ``3``,
    ``np.bool_(True)`` -> ``True``); texts, numbers and flags stay as they
    are. A whole-valued decimal stays a decimal (``3.0``): its text form
    "3.0" is the one a decimal scoring column produces, and text form is what
    the check matches on. For the same reason a ``Decimal``, a date, datetime
    or ``Timestamp`` is stored as its own text (``"3"``, ``"2024-01-01
    12:30:00"``), the text form of such a scoring value; any other value as
    ``get_primitive_value`` gives it.
    """
    if isinstance(key, (Decimal, datetime.date)):
        return str(key)
    return get_primitive_value(key)


def get_constraint_id(*, constraint_name, columns):
    """Return a new constraint id: the text of a random version-4 UUID.

    The name and the columns do not shape the id, so two constraints of one
    kind over the same columns still get distinct ids (and distinct result
    columns).
    """
    return str(uuid.uuid4())


def fills_an_instance(method: Callable[P, R]) -> Callable[P, R]:
    """Wrap ``method``, which fills an instance, so that a call on the class itself says so.

    ``RallowenSet.from_json(record)`` takes the record for the instance; Python then names a
    missing argument, which does not tell what went wrong. The wrapper raises ``TypeError``
    with the call to write (``RallowenSet().from_json(record)``) when its first argument is no
    instance of a class that has this method; any other call goes to ``method`` as it is.
    """
    owner, _, name = method.__qualname__.rpartition(".")

    @functools.wraps(method)
    def fill(*args: P.args, **kwargs: P.kwargs) -> R:
        if not args or not any(vars(cls).get(name) is fill for cls in type(args[0]).__mro__):
            raise TypeError(f"{owner}.{name} fills an instance: call it on one, as {owner}().{name}(record)")
        return method(*args, **kwargs)

    return fill
