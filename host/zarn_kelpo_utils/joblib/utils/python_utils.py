"""Small helpers of the job library."""

from collections.abc import Mapping

_MISSING = object()


def get(obj, path, default=None):
    """The value reached from ``obj`` by the keys of the dotted ``path``, or ``default``.

    A missing key, or a step that is not a mapping, gives ``default``.
    """
    value = obj
    for key in path.split("."):
        if not isinstance(value, Mapping):
            return default
        value = value.get(key, _MISSING)
        if value is _MISSING:
            return default
    return value
