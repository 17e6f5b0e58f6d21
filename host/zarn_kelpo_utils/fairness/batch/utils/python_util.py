"""Small helpers of the batch fairness job."""

_MISSING = object()


def get(obj, path, default=None):
    """Return the value at a dotted ``path`` inside nested mappings and sequences.

    Each part of ``path`` (text such as ``"a.b.0"``) is looked up in turn: a key
    of a mapping, or a whole-number index of a list or tuple. When a part cannot
    be found (missing key, index out of range, a value that is neither), the
    result is ``default``. An empty or None ``path`` gives ``obj`` itself.

    Implementer's choice: parts are split at every "." (keys holding a dot
    cannot be reached), and negative indexes count from the end as in Python.
    """
    if not path:
        return obj
    current = obj
    for part in str(path).split("."):
        if isinstance(current, dict):
            current = current.get(part, _MISSING)
        elif isinstance(current, (list, tuple)):
            try:
                current = current[int(part)]
            except (ValueError, IndexError):
                current = _MISSING
        else:
            current = _MISSING
        if current is _MISSING:
            return default
    return current
