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
