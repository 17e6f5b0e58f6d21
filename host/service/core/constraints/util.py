"""Helpers of the service's in-memory drift constraints (host module): the face the kinds call.

The kinds, the column statistics and the library's C++ modules take these names from here, in
one of two ways, so that a deployment (or a test) that replaces a name where its callers take it
replaces it for all of them:

- asked here at each use, by every caller: ``payload_numbers`` (the reading of payload numbers),
  ``count_order`` (the order of equal counts), the door's two questions,
  ``distribution_parameter_count`` and ``distribution_takes``, and ``check_user_overrides`` (the
  learner's refusal of overrides that name a column the frame lacks). Replace them on this module;
- imported at load by the kinds, which look each up again on their own module at each use:
  ``get_best_distribution``, ``is_distribution_outlier``, ``remove_outliers``,
  ``get_numeric_ranges``, ``is_min_max_outlier``, ``check_user_override`` (the library's kinds and
  learner), ``training_numbers``, ``as_numbers``, ``to_primitive``, ``read_key`` and
  ``constraint_record`` (the host's kinds and column statistics). Replace them on the module that
  imported them (``service.core.constraints.kestovin.get_best_distribution``).

Each concern lives in a module of its own, with its constants beside its code:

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
from service.core.constraints.overrides import check_user_override, check_user_overrides
from service.core.constraints.payload import as_numbers, payload_numbers, training_numbers
from service.core.constraints.ranges import (MAX_RANGES, RANGE_GAP_FEWEST_NEIGHBOURS, RANGE_GAP_NEIGHBOURS,
                                             RANGE_GAP_SIGNIFICANCE, RANGE_GAP_SPAN_FRACTION, get_numeric_ranges,
                                             is_min_max_outlier, min_max_bounds)
from service.core.constraints.record_forms import (FLAG_TEXTS, constraint_record, count_order, key_alias, key_text,
                                                   plain_scalar, read_key, to_primitive)

# Private names that scripts outside the library reach here (``_central_interval`` is the old name
# of ``families.central_interval``); nothing in the library uses them.
from service.core.constraints.families import central_interval as _central_interval  # noqa: E402,F401
from service.core.constraints.fitting import _widened  # noqa: E402,F401
from service.core.constraints.payload import _finite_floats  # noqa: E402,F401

__all__ = [
    "BIC_MARGIN", "CANDIDATE_DISTRIBUTIONS", "FIT_ALLOWANCE_MIN", "FIT_ALLOWANCE_SHARE", "FLAG_TEXTS",
    "FREQUENT_VALUE_MIN_COUNT", "FREQUENT_VALUE_SHARE", "IQR_FENCE_FACTOR", "KS_CEILING", "KS_CRITICAL_FACTOR",
    "KS_FLOOR", "LOGISTIC_MAX_STEPS", "LOGNORM_GRID", "LOGNORM_SCAN_VALUES", "MAX_RANGES", "MAX_VALUES_TO_FIT",
    "MIN_VALUES_TO_FIT", "OUTLIER_LOWER_PROBABILITY", "OUTLIER_UPPER_PROBABILITY", "RANGE_GAP_FEWEST_NEIGHBOURS",
    "RANGE_GAP_NEIGHBOURS", "RANGE_GAP_SIGNIFICANCE", "RANGE_GAP_SPAN_FRACTION", "SAMPLE_SEED",
    "as_numbers", "check_user_override", "check_user_overrides", "constraint_record", "count_order",
    "distribution_parameter_count", "distribution_takes", "fit_candidates", "frequent_values",
    "get_best_distribution", "get_numeric_ranges", "is_distribution_outlier", "is_min_max_outlier", "key_alias",
    "key_text", "ks_screen", "min_max_bounds", "outlier_interval", "payload_numbers", "plain_scalar", "read_key",
    "remove_outliers", "to_primitive", "training_numbers",
]
