"""Helpers of the service's in-memory drift constraints (host module): the face the kinds call.

The kinds and the library's C++ modules look these names up here, so a deployment (or a test)
that replaces one replaces it for every caller. Each concern lives in a module of its own, with
its constants beside its code:

- ``record_forms``: a value's record form, key texts and how stored keys are read, the order of
  values of equal count;
- ``payload``: the numbers a check reads from a payload column;
- ``overrides``: the user overrides of what the learner learns;
- ``families``: the candidate families' fits, the outlier test of a fitted distribution and what
  a stored distribution record may name;
- ``fitting``: the rule that picks a fit (frequent values, the allowance, widening);
- ``ranges``: the numbers learning reads from a column, its ranges split at gaps, and the min/max test.

Every value these helpers put into a record is a plain Python scalar, list or mapping, so records
can be written with ``json.dumps`` as they are.
"""

from service.core.constraints.families import (CANDIDATE_DISTRIBUTIONS, LOGISTIC_MAX_STEPS, LOGNORM_GRID,
                                               LOGNORM_SCAN_VALUES, OUTLIER_LOWER_PROBABILITY,
                                               OUTLIER_UPPER_PROBABILITY, distribution_parameter_count,
                                               distribution_takes, fit_candidates, is_distribution_outlier,
                                               outlier_interval)
from service.core.constraints.fitting import (BIC_MARGIN, FIT_ALLOWANCE_MIN, FIT_ALLOWANCE_SHARE,
                                              FREQUENT_VALUE_MIN_COUNT, FREQUENT_VALUE_SHARE, IQR_FENCE_FACTOR,
                                              KS_CEILING, KS_CRITICAL_FACTOR, KS_FLOOR, MAX_VALUES_TO_FIT,
                                              MIN_VALUES_TO_FIT, SAMPLE_SEED, frequent_values, get_best_distribution,
                                              ks_screen, remove_outliers)
from service.core.constraints.overrides import check_user_override
from service.core.constraints.payload import as_numbers, payload_numbers, training_numbers
from service.core.constraints.ranges import (MAX_RANGES, RANGE_GAP_FEWEST_NEIGHBOURS, RANGE_GAP_NEIGHBOURS,
                                             RANGE_GAP_SIGNIFICANCE, RANGE_GAP_SPAN_FRACTION, get_numeric_ranges,
                                             is_min_max_outlier)
from service.core.constraints.record_forms import (FLAG_TEXTS, constraint_record, count_order, key_alias, key_text,
                                                   plain_scalar, read_key, to_primitive)

# Helpers that callers outside the kinds (scripts, notebooks) reached through this face.
from service.core.constraints.families import _LOG_2PI, _central_interval  # noqa: E402,F401
from service.core.constraints.fitting import _best_distribution, _core, _widened  # noqa: E402,F401
from service.core.constraints.payload import _finite_floats  # noqa: E402,F401
from service.core.constraints.ranges import _sorted_ranges  # noqa: E402,F401

__all__ = [
    "BIC_MARGIN", "CANDIDATE_DISTRIBUTIONS", "FIT_ALLOWANCE_MIN", "FIT_ALLOWANCE_SHARE", "FLAG_TEXTS",
    "FREQUENT_VALUE_MIN_COUNT", "FREQUENT_VALUE_SHARE", "IQR_FENCE_FACTOR", "KS_CEILING", "KS_CRITICAL_FACTOR",
    "KS_FLOOR", "LOGISTIC_MAX_STEPS", "LOGNORM_GRID", "LOGNORM_SCAN_VALUES", "MAX_RANGES", "MAX_VALUES_TO_FIT",
    "MIN_VALUES_TO_FIT", "OUTLIER_LOWER_PROBABILITY", "OUTLIER_UPPER_PROBABILITY", "RANGE_GAP_FEWEST_NEIGHBOURS",
    "RANGE_GAP_NEIGHBOURS", "RANGE_GAP_SIGNIFICANCE", "RANGE_GAP_SPAN_FRACTION", "SAMPLE_SEED",
    "as_numbers", "check_user_override", "constraint_record", "count_order", "distribution_parameter_count",
    "distribution_takes", "fit_candidates", "frequent_values", "get_best_distribution", "get_numeric_ranges",
    "is_distribution_outlier", "is_min_max_outlier", "key_alias", "key_text", "ks_screen", "outlier_interval",
    "payload_numbers", "plain_scalar", "read_key", "remove_outliers", "to_primitive", "training_numbers",
]
