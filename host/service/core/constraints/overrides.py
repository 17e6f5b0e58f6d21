"""User overrides (host module): which constraints of which columns the learner may learn.
"""

from collections.abc import Mapping

import numpy as np

from service.core.constraints.constants import ConstraintKind


def _features_match(features, column_names, kind):
    if features is None:
        return True
    if isinstance(features, str):
        features = [features]
    if kind is ConstraintKind.SINGLE_COLUMN:
        return column_names[0] in features
    pair = set(column_names)
    for feature in features:
        if isinstance(feature, str):
            if feature in pair:
                return True
        elif isinstance(feature, (list, tuple)) and len(feature) == 2:
            if set(feature) == pair and len(column_names) == 2:
                return True
    return False


#: The flags an override may hold: each must be a bool, so that a flag written as the text "false"
#: (which is true) is refused rather than taken.
_FLAGS = ("learn_distribution_constraint", "learn_range_constraint")


def _named_columns(features):
    """The column names that an override's "features" (not None) names, with where each stands."""
    if isinstance(features, str) or not isinstance(features, (list, tuple)):
        return [("", features)]
    named = []
    for position, feature in enumerate(features):
        if isinstance(feature, (list, tuple)):
            named += [(f"[{position}][{inner}]", name) for inner, name in enumerate(feature)]
        else:
            named.append((f"[{position}]", feature))
    return named


def _checked_flags(position, override):
    for flag in _FLAGS:
        if flag in override and not isinstance(override[flag], (bool, np.bool_)):
            raise TypeError(f"user override {position}: {flag!r} must be a flag (True or False), "
                            f"not {override[flag]!r}")


def check_user_overrides(*, user_overrides, columns):
    """Refuse, before anything is learned, ``user_overrides`` that would bar nothing it means to.

    Every column name that an override's "features" names must be among ``columns`` (the
    training frame's columns): a misspelt name otherwise bars nothing, without a word
    (``KeyError`` naming the override and the column). A flag must be a bool: the text "false" is
    true (``TypeError``). The overrides' format is that of ``check_user_override``, whose errors
    an override that is no mapping or of no known "constraint_type" gets.
    """
    if user_overrides is None:
        return
    if not isinstance(user_overrides, list):
        raise TypeError(f"user_overrides must be a list or None, not {type(user_overrides).__name__}")
    known = list(columns)
    for position, override in enumerate(user_overrides):
        if not isinstance(override, Mapping):
            raise TypeError(f"user override {position} must be a mapping, not {type(override).__name__}")
        _checked_flags(position, override)
        features = override.get("features")
        if features is None:
            continue
        for where, name in _named_columns(features):
            if name not in known:
                raise KeyError(f"user override {position}: 'features'{where} names the column {name!r}, "
                               f"which is not a column of training_data")


def check_user_override(*, column_names, constraint_kind, user_overrides):
    """Tell whether the distribution and the range constraint of some columns may be learned.

    Returns ``(learn_distribution_constraint, learn_range_constraint)``, two flags.

    Format of ``user_overrides`` (chosen here): ``None`` or a list of mappings

        {"constraint_type": "single_column" | "two_column",   # a ConstraintKind value
         "features": [...],                                    # optional, see below
         "learn_distribution_constraint": bool,                # optional
         "learn_range_constraint": bool}                       # optional

    An override applies to ``column_names`` when its "constraint_type" equals
    ``constraint_kind`` (a ``ConstraintKind`` value or member) and its
    "features" match:

    - "features" missing or None: every column (pair) of that kind matches;
      a single text counts as a one-element list;
    - single-column kind: the column's name is an element of "features";
    - two-column kind: an element is either a column name, which matches every
      pair holding that column, or a two-element list of names, which matches
      that pair in either order.

    Names are compared exactly. Each flag starts true; every applicable override
    that holds the flag's key with a false value turns it false (overrides are
    combined with AND, so an override can only bar learning). With no override
    applying (``None`` or an empty list included) the result is ``(True, True)``.

    A "constraint_type" that is no ``ConstraintKind`` value raises ``ValueError``;
    an override that is no mapping, a flag that is no bool, or a ``user_overrides``
    that is neither None nor a list, raises ``TypeError``.
    """
    kind = constraint_kind if isinstance(constraint_kind, ConstraintKind) else ConstraintKind(constraint_kind)
    if user_overrides is None:
        return True, True
    if not isinstance(user_overrides, list):
        raise TypeError(f"user_overrides must be a list or None, not {type(user_overrides).__name__}")
    names = list(column_names)
    learn_distribution = True
    learn_range = True
    for position, override in enumerate(user_overrides):
        if not isinstance(override, Mapping):
            raise TypeError(f"user override {position} must be a mapping, not {type(override).__name__}")
        try:
            override_kind = ConstraintKind(override.get("constraint_type"))
        except ValueError:
            allowed = [member.value for member in ConstraintKind]
            raise ValueError(
                f"user override {position}: 'constraint_type' must be one of {allowed}, "
                f"not {override.get('constraint_type')!r}"
            ) from None
        _checked_flags(position, override)
        if override_kind is not kind or not _features_match(override.get("features"), names, kind):
            continue
        if "learn_distribution_constraint" in override and not override["learn_distribution_constraint"]:
            learn_distribution = False
        if "learn_range_constraint" in override and not override["learn_range_constraint"]:
            learn_range = False
    return learn_distribution, learn_range
