"""The distribution fitting as the host layer first wrote it: each candidate's generic scipy
`fit`, then `scipy.stats.kstest` (whose statistic alone is read).

The baseline that bench_learner.py times the host's fitting against, and that the fitting's
agreement tests compare with. Same candidates, thresholds and sampling as the host module.
"""
import math
import warnings

import numpy as np
from scipy import stats

from service.core.constraints.util import (
    CANDIDATE_DISTRIBUTIONS,
    MAX_KS_STATISTIC,
    MAX_VALUES_TO_FIT,
    MIN_VALUES_TO_FIT,
    SAMPLE_SEED,
    _finite_floats,
)


def candidates_reference(data):
    """{name: (parameters, log-likelihood, KS statistic)} of every candidate scipy could fit."""
    out = {}
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        for name in CANDIDATE_DISTRIBUTIONS:
            distribution = getattr(stats, name)
            try:
                parameters = tuple(float(p) for p in distribution.fit(data))
                log_likelihood = float(np.sum(distribution.logpdf(data, *parameters)))
                statistic = float(stats.kstest(data, distribution.cdf, args=parameters).statistic)
            except (ValueError, RuntimeError, FloatingPointError, OverflowError, stats.FitError):
                continue
            out[name] = (parameters, log_likelihood, statistic)
    return out


def get_best_distribution_reference(values):
    """What `get_best_distribution` returned before the fitting was rewritten."""
    data = _finite_floats(values)
    if data.size < MIN_VALUES_TO_FIT or data.min() == data.max():
        return None
    if data.size > MAX_VALUES_TO_FIT:
        data = np.random.default_rng(SAMPLE_SEED).choice(data, MAX_VALUES_TO_FIT, replace=False)
    best = None
    for name, (parameters, log_likelihood, statistic) in candidates_reference(data).items():
        if not all(math.isfinite(p) for p in parameters) or parameters[-1] <= 0:
            continue
        if not (math.isfinite(log_likelihood) and statistic <= MAX_KS_STATISTIC):
            continue
        bic = len(parameters) * math.log(data.size) - 2.0 * log_likelihood
        if best is None or bic < best["bic"]:
            best = {"name": name, "parameters": list(parameters), "ks_statistic": statistic,
                    "bic": bic, "count": int(data.size)}
    return best
