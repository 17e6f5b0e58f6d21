"""The host's distribution fitting against the generic scipy fitting it replaced
(tests/reference/distfit_reference.py), on seeded samples of each candidate's family and of a
gamma, 10 to 10,000 values: time over all samples, and the same distribution chosen for at least
95 % of them.
Then against its own step-by-step searches (one Python-level evaluation per Brent or Newton
step), which must choose the same distribution for every sample.
"""
import sys

import numpy as np

from harness import Case
from reference.distfit_reference import DRAWS, get_best_distribution_reference, get_best_distribution_stepwise

from service.core.constraints.util import get_best_distribution

SEEDS = 3
SIZES = (10, 15, 20, 30, 50, 100, 200, 500, 1000, 2000, 5000, 10000)


def samples():
    out = []
    for seed in range(SEEDS):
        rng = np.random.default_rng(100 + seed)
        for n in SIZES:
            out.extend((kind, n, draw(rng, n)) for kind, draw in DRAWS.items())
    return out


def choices(fit, data):
    return [(kind, n, (fitted or {}).get("name")) for kind, n, fitted in ((k, n, fit(v)) for k, n, v in data)]


def same_choices(ours, theirs, least=0.95):
    differ = [(a[0], a[1], a[2], b[2]) for a, b in zip(ours, theirs) if a[2] != b[2]]
    for kind, n, mine, before in differ:
        print(f"    differs: {n} values drawn from {kind}: host {mine}, baseline {before}", file=sys.stderr)
    print(f"  distribution fitting: same choice for {len(ours) - len(differ)}/{len(ours)} samples",
          file=sys.stderr)
    return len(differ) <= (1.0 - least) * len(ours)


def cases():
    data = samples()
    yield Case("distribution fitting (best of 6)", f"{len(data)} samples, 10-10,000 values",
               native=lambda: choices(get_best_distribution, data),
               pandas=lambda: choices(get_best_distribution_reference, data),
               same=same_choices, repeat=1, note="host fitting vs generic scipy fit + kstest")
    yield Case("distribution fitting: vectorised searches", f"{len(data)} samples, 10-10,000 values",
               native=lambda: choices(get_best_distribution, data),
               pandas=lambda: choices(get_best_distribution_stepwise, data),
               same=lambda ours, theirs: same_choices(ours, theirs, least=1.0), repeat=3,
               note="host fitting vs its step-by-step searches; same choice for every sample")
