"""Constants of the batch fairness job.

Implementer's choice: the two model types are the texts "classification" and
"regression" (unequal, stored as they are in the correlation model details).
"""

CLASSIFICATION_MODEL_TYPE = "classification"
REGRESSION_MODEL_TYPE = "regression"
