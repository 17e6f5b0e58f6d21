"""The host's distribution fitting against the generic scipy fitting it replaced
(tests/reference/distfit_reference.py), on seeded samples of each candidate's family and of a
gamma, 10 to 10,000 values: time over all samples, and the choice the host's rule makes from the
more likely of the two fits of each family, for every sample.
Both sides pick by that rule, which keeps the narrowest interval among the fits the data prefer
alike, so a fit short of its maximum can win by a hair. scipy's optimiser stops short on the
log-normal: where the likelihood grows towards the normal limit, less likely than the normal, and
the host offers no log-normal; elsewhere, less likely than the host's. A choice may differ from
scipy's only where, given the more likely fits, the rule chooses as the host: a fit of the host's
less likely than scipy's, or a family the host misses, shows as a difference the check refuses.
Then against its own step-by-step searches (one Python-level evaluation per Brent or Newton
step), which must choose the same distribution for every sample.
"""
import sys

import numpy as np

from harness import Case
from reference.distfit_reference import (
    DRAWS,
    get_best_distribution_reference,
    get_best_distribution_most_likely,
    get_best_distribution_stepwise,
)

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


def _differ(ours, theirs):
    return [(position, a[0], a[1], a[2], b[2]) for position, (a, b) in enumerate(zip(ours, theirs)) if a[2] != b[2]]


def same_as_scipy(ours, theirs, data):
    """Every choice as scipy's, or as the rule's from the more likely fit of each family."""
    differ = _differ(ours, theirs)
    unexplained = []
    for position, kind, n, mine, before in differ:
        likely = (get_best_distribution_most_likely(data[position][2]) or {}).get("name")
        if likely != mine:
            unexplained.append((kind, n, mine, before, likely))
            print(f"    differs: {n} values drawn from {kind}: host {mine}, baseline {before}, "
                  f"from the more likely fits {likely}", file=sys.stderr)
    print(f"  distribution fitting: same choice for {len(ours) - len(differ)}/{len(ours)} samples; "
          f"{len(differ) - len(unexplained)} where scipy's fit is short of its maximum and the more likely fits "
          f"give the host's choice; {len(unexplained)} unexplained", file=sys.stderr)
    return not unexplained


def same_choices(ours, theirs):
    differ = _differ(ours, theirs)
    for _, kind, n, mine, before in differ:
        print(f"    differs: {n} values drawn from {kind}: host {mine}, step by step {before}", file=sys.stderr)
    return not differ


def cases():
    data = samples()
    yield Case("distribution fitting (best of 6)", f"{len(data)} samples, 10-10,000 values",
               native=lambda: choices(get_best_distribution, data),
               pandas=lambda: choices(get_best_distribution_reference, data),
               same=lambda ours, theirs: same_as_scipy(ours, theirs, data), repeat=1,
               note="host fitting vs generic scipy fit + kstest")
    yield Case("distribution fitting: vectorised searches", f"{len(data)} samples, 10-10,000 values",
               native=lambda: choices(get_best_distribution, data),
               pandas=lambda: choices(get_best_distribution_stepwise, data),
               same=same_choices, repeat=3,
               note="host fitting vs its step-by-step searches; same choice for every sample")
