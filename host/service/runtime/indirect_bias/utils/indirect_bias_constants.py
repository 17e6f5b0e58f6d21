"""Thresholds of the fairness runtime's co-related attribute search (host module).

The three numbers are read by attribute at each comparison, so a deployment (or a test) may
change them on this module at any time. The values are ours to pick:

- ``MODEL_ACCURACY_THRESHOLD``: the classification model that predicts a categorical protected
  attribute must be right on at least 60% of the held-out rows before its coefficients are used.
- ``CO_RELATED_ATTR_COEFF_THRESHOLD``: a normalised weight of at least 0.3 makes an attribute
  co-related on its own.
- ``CUMULATIVE_CO_RELATION_COEFF_THRESHOLD``: otherwise the heaviest attributes are taken until
  their weights add up to at least 0.6.
"""

MODEL_ACCURACY_THRESHOLD = 0.6
CO_RELATED_ATTR_COEFF_THRESHOLD = 0.3
CUMULATIVE_CO_RELATION_COEFF_THRESHOLD = 0.6
