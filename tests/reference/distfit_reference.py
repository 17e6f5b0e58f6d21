"""The distribution fitting as the host layer first wrote it: each candidate's generic scipy
`fit`, then `scipy.stats.kstest` (whose statistic alone is read).

The baseline that bench_learner.py times the host's fitting against, and that the fitting's
agreement tests compare with. The candidates are chosen by the host module's own selection
(thresholds, sampling, frequent values); only the fitting of each candidate differs.
Below it, the host's own logistic and log-normal searches as they were before they were
vectorised (`fit_candidates_stepwise`), which the host's fitting must reproduce.
"""
import math
import warnings

import numpy as np
from scipy import optimize, special, stats

import service.core.constraints.util as util
from service.core.constraints import families, fitting

from service.core.constraints.util import CANDIDATE_DISTRIBUTIONS


# Seeded draws of each candidate's family and of a gamma, which no candidate is.
DRAWS = {
    "norm": lambda rng, n: rng.normal(3.0, 2.0, n),
    "logistic": lambda rng, n: rng.logistic(-1.0, 0.5, n),
    "laplace": lambda rng, n: rng.laplace(10.0, 3.0, n),
    "uniform": lambda rng, n: rng.uniform(-2.0, 5.0, n),
    "expon": lambda rng, n: 1.0 + rng.exponential(2.0, n),
    "lognorm": lambda rng, n: 0.5 + np.exp(rng.normal(0.3, 0.6, n)),
    "gamma": lambda rng, n: rng.gamma(2.0, 3.0, n),
}


def candidates_reference(data):
    """{name: (parameters, log-likelihood, KS statistic)} of every candidate scipy could fit."""
    out = {}
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        for name in CANDIDATE_DISTRIBUTIONS:
            distribution = getattr(stats, name)
            try:
                parameters = tuple(float(p) for p in distribution.fit(data))
                if name == "uniform":    # the upper end holds the largest value, as the host's fit
                    loc, scale = parameters
                    while loc + scale < data.max():
                        scale = float(np.nextafter(scale, np.inf))
                    parameters = (loc, scale)
                log_likelihood = float(np.sum(distribution.logpdf(data, *parameters)))
                statistic = float(stats.kstest(data, distribution.cdf, args=parameters).statistic)
            except (ValueError, RuntimeError, FloatingPointError, OverflowError, stats.FitError):
                continue
            out[name] = (parameters, log_likelihood, statistic)
    return out


def get_best_distribution_reference(values):
    """`get_best_distribution` with scipy's generic fitting, as the host first fitted."""
    return fitting._best_distribution(values, candidates_reference)


def candidates_most_likely(data):
    """Of each family, the more likely of scipy's generic fit and the host's. A log-normal that the
    host does not offer counts as none where scipy's is no more likely than the normal, the
    log-normal's limit as its shape goes to 0: with no interior maximum, scipy's optimiser stops
    somewhere on the way to that limit."""
    out = candidates_reference(data)
    ours = families.fit_candidates(data)
    for name, fit in ours.items():
        if name not in out or fit[1] > out[name][1]:
            out[name] = fit
    if "lognorm" in out and "lognorm" not in ours and "norm" in out and out["lognorm"][1] <= out["norm"][1]:
        del out["lognorm"]
    return out


def get_best_distribution_most_likely(values):
    """`get_best_distribution` with the more likely fit of each family, scipy's or the host's."""
    return fitting._best_distribution(values, candidates_most_likely)


# --- the host's own fitting before its searches were vectorised -----------------------------
# The logistic and log-normal fits searched step by step: a Python-level slope function per
# Brent step (log-normal location) and one full evaluation per Newton step (logistic). Kept as
# the reference that the vectorised searches must agree with.

def _fit_norm_stepwise(data, ordered):
    loc = data.mean()
    scale = np.sqrt(((data - loc) ** 2).mean())
    z = (ordered - loc) / scale
    log_likelihood = -data.size * (0.5 * families._LOG_2PI + math.log(scale)) - 0.5 * float(z @ z)
    return (loc, scale), log_likelihood, special.ndtr(z)


def _fit_uniform_stepwise(data, ordered):
    loc, scale = ordered[0], ordered[-1] - ordered[0]
    while loc + scale < ordered[-1]:            # the upper end holds the largest value
        scale = np.nextafter(scale, np.inf)
    cdf = np.clip((ordered - loc) / scale, 0.0, 1.0)
    return (loc, scale), -data.size * math.log(scale), cdf


def _fit_expon_stepwise(data, ordered):
    loc = ordered[0]
    scale = data.mean() - loc
    z = (ordered - loc) / scale
    return (loc, scale), -data.size * math.log(scale) - float(z.sum()), -np.expm1(-z)


def _lognorm_at_stepwise(ordered, loc):
    logs = np.log(ordered - loc)
    scale = np.exp(logs.mean())
    centred = logs - np.log(scale)
    shape = np.sqrt((centred * centred).mean())
    log_likelihood = -0.5 * ordered.size * (1.0 + families._LOG_2PI) - ordered.size * math.log(shape) - float(logs.sum())
    return (shape, loc, scale), log_likelihood


def _ks_statistic_stepwise(cdf):
    n = cdf.size
    above = np.arange(1.0, n + 1) / n - cdf
    below = cdf - np.arange(0.0, n) / n
    return float(max(above.max(), below.max()))


def _fit_laplace_stepwise(data, ordered):
    loc = np.median(data)
    scale = np.sum(np.abs(data - loc)) / data.size
    z = (ordered - loc) / scale
    log_likelihood = -data.size * math.log(2.0 * scale) - float(np.abs(z).sum())
    cdf = np.where(z > 0, 1.0 - 0.5 * np.exp(-z), 0.5 * np.exp(z))
    return (loc, scale), log_likelihood, cdf


def _logistic_at_stepwise(ordered, loc, scale):
    c = (ordered - loc) / scale
    e = np.exp(-np.abs(c))
    cdf = np.where(c >= 0, 1.0 / (1.0 + e), e / (1.0 + e))
    log_likelihood = -float(np.abs(c).sum() + 2.0 * np.log1p(e).sum()) - ordered.size * math.log(scale)
    return c, cdf, log_likelihood


def _fit_logistic_stepwise(data, ordered):
    n = data.size
    loc, scale = data.mean(), data.std() * math.sqrt(3.0) / math.pi
    c, p, log_likelihood = _logistic_at_stepwise(ordered, loc, scale)
    for _ in range(util.LOGISTIC_MAX_STEPS):
        slope = 1.0 - 2.0 * p
        curve = -2.0 * p * (1.0 - p)
        s1, s1c, curve_c = slope.sum(), float(slope @ c), float(curve @ c)
        grad = np.array([-s1, -s1c - n]) / scale
        hess = np.array([[curve.sum(), s1 + curve_c],
                         [s1 + curve_c, 2.0 * s1c + float((curve * c) @ c) + n]]) / scale**2
        if hess[0, 0] < 0 and np.linalg.det(hess) > 0:
            step = -np.linalg.solve(hess, grad)
        else:
            step = grad * scale**2 / n
        if abs(step[0]) <= 1e-10 * scale and abs(step[1]) <= 1e-10 * scale:
            loc, scale = loc + step[0], scale + step[1]
            c, p, log_likelihood = _logistic_at_stepwise(ordered, loc, scale)
            return (loc, scale), log_likelihood, p
        for _ in range(60):
            if scale + step[1] > 0:
                new = _logistic_at_stepwise(ordered, loc + step[0], scale + step[1])
                if new[2] >= log_likelihood - 1e-12 * abs(log_likelihood):
                    break
            step = step / 2.0
        else:
            return None
        loc, scale = loc + step[0], scale + step[1]
        c, p, log_likelihood = new
    return None


def lognorm_slope_stepwise(offsets, threshold):
    """Derivative in the location of the log-normal profile log-likelihood, at threshold(s) t."""
    y = offsets + threshold
    logs = np.log(y)
    centred = logs - logs.mean(axis=-1, keepdims=True)
    variance = (centred * centred).mean(axis=-1)
    inverse = 1.0 / y
    return inverse.sum(axis=-1) + (centred * inverse).sum(axis=-1) / variance


def _fit_lognorm_stepwise(data, ordered):
    low = ordered[0]
    offsets = ordered - low
    scan = offsets
    if ordered.size > util.LOGNORM_SCAN_VALUES:
        scan = offsets[np.unique(np.linspace(0, ordered.size - 1, util.LOGNORM_SCAN_VALUES).round().astype(int))]
    thresholds = offsets[-1] * np.asarray(util.LOGNORM_GRID)
    slopes = lognorm_slope_stepwise(scan[None, :], thresholds[:, None])
    grows = np.flatnonzero(slopes < 0)
    if not grows.size:
        return None
    stops = np.flatnonzero(slopes[grows[0]:] >= 0)
    if not stops.size:
        return None
    top = grows[0] + stops[0]
    lower, upper = math.log(thresholds[max(top - 2, 0)]), math.log(thresholds[min(top + 1, thresholds.size - 1)])

    def slope_at(u):
        return float(lognorm_slope_stepwise(offsets, math.exp(u)))

    if not slope_at(lower) < 0 <= slope_at(upper):
        return None
    loc = low - math.exp(optimize.brentq(slope_at, lower, upper, xtol=1e-12))
    (shape, loc, scale), log_likelihood = _lognorm_at_stepwise(ordered, loc)
    return (shape, loc, scale), log_likelihood, special.ndtr(np.log((ordered - loc) / scale) / shape)


def fit_candidates_stepwise(data):
    """`fit_candidates` with the step-by-step logistic and log-normal searches."""
    fits = {"norm": _fit_norm_stepwise, "logistic": _fit_logistic_stepwise, "laplace": _fit_laplace_stepwise,
            "uniform": _fit_uniform_stepwise, "expon": _fit_expon_stepwise, "lognorm": _fit_lognorm_stepwise}
    ordered = np.sort(data)
    out = {}
    with np.errstate(all="ignore"):
        for name in CANDIDATE_DISTRIBUTIONS:
            try:
                fitted = fits[name](data, ordered)
            except (ValueError, ArithmeticError, RuntimeError):
                continue
            if fitted is not None:
                parameters, log_likelihood, cdf = fitted
                out[name] = (tuple(float(p) + 0.0 for p in parameters), float(log_likelihood),
                             _ks_statistic_stepwise(cdf))
    return out


def get_best_distribution_stepwise(values):
    """`get_best_distribution` with the step-by-step searches."""
    return fitting._best_distribution(values, fit_candidates_stepwise)
