"""Drivers that run a part of a module under test alone and give its answer in the form of the
plain formulation beside it. Not oracles: they call the modules they drive.
"""
import contextlib
import io

import service.core.constraints.learner as learner_mod
from service.core.constraints.entity import RallowenSet


class _TypeOnly(learner_mod.DataColumn):
    """The learner's column without its statistics, so that its typing runs alone."""

    def compute_stats(self, training_data):
        pass


def learner_typing(frame, features, categorical, threshold=0.8):
    """The learner's own typing, in the form of `learner_pandas.plain_typing`."""
    original = learner_mod.DataColumn
    learner_mod.DataColumn = _TypeOnly
    try:
        ctrset = RallowenSet()
        with contextlib.redirect_stdout(io.StringIO()):
            learner_mod.ColStatsComputer(ctrset, frame, features, categorical, False).compute_stats(threshold)
    finally:
        learner_mod.DataColumn = original
    return {name: (c.dtype, c.skip_learning) for name, c in ctrset.columns.items()}


def marks_by_constraint(ctrset, payload):
    """Per constraint of a set (its name and columns), the scoring ids its check marks."""
    import pandas as pd

    marks = {}
    for constraint in ctrset.constraints.values():
        result = pd.DataFrame({"scoring_id": payload["scoring_id"]})
        constraint.check_violations(payload, result)
        marked = result[constraint.id] == 1 if constraint.id in result else pd.Series(False, index=result.index)
        marks[(constraint.name.value, tuple(constraint.columns))] = result["scoring_id"][marked].tolist()
    return marks


def scalars_of(record):
    """The types of every mapping key and scalar a record holds."""
    if isinstance(record, dict):
        return {type(k) for k in record} | {t for v in record.values() for t in scalars_of(v)}
    if isinstance(record, list):
        return {t for v in record for t in scalars_of(v)}
    return {type(record)}
