"""``Quarnet``: the service's in-memory drift detection model (host module).

The drift detection model learns, from a scored training frame, where the
monitored model errs: for each row it predicts whether the monitored model's
prediction is right (1) or wrong (0). A drop in the share of rows predicted
right signals a drop in the monitored model's accuracy.

Rules chosen here:

- ``score`` is the monitored model's scoring function: called with a pandas
  frame of the feature columns, it returns ``(probabilities, predictions)``,
  a 2-D array of class probabilities (one row per input row) and the predicted
  labels. It is called on batches of ``batch_size`` rows, in row order.
- Rows whose label is missing are left out: right or wrong cannot be told.
- The classifier is scikit-learn's ``HistGradientBoostingClassifier`` (it takes
  missing numbers as they are) over the feature columns and the monitored
  model's class probabilities sorted from the largest down (so it does not
  depend on the order of the classes). Categorical columns, and feature columns
  that are not numeric, are one-hot encoded from their text form; a category
  not seen in training encodes as all zeros.
- A seeded, stratified split keeps ``TEST_SHARE`` of the rows for the two
  accuracies: ``base_client_accuracy`` is the share of test rows on which the
  monitored model is right, ``base_predicted_accuracy`` the share of test rows
  that the drift detection model predicts right.
- ``optimise`` true tunes the classifier by a small cross-validated grid search
  (``PARAM_GRID``); false trains it with its fixed defaults.
- Training and prediction use at most ``TRAINING_THREADS`` OpenMP threads: the frames of a
  notebook are small, and on a shared machine the classifier's spinning
  threads otherwise slow it by orders of magnitude.
- ``callback``, when given, is called after each scored batch with the number
  of rows scored so far and the total; ``progress_bar`` shows a tqdm bar of the
  scoring on standard error.
- ``create_model_tar`` writes the drift archive (gzip-compressed tar, members
  "quarnet.pkl", "ddm_properties.json", "data_drift_constraints.json" as
  present) to ``os.path.join(path_prefix, file_name)``. It writes a temporary
  file beside the target (mode 0600, as ``tempfile.mkstemp`` makes it) and
  renames it over the target, so a failure never leaves a half-written
  archive; with neither model nor constraints it writes nothing and raises.
"""

import io
import json
import os
import pickle
import tarfile
import tempfile

import numpy as np
import pandas as pd
import sklearn
from sklearn.compose import ColumnTransformer
from sklearn.ensemble import HistGradientBoostingClassifier
from sklearn.model_selection import GridSearchCV, train_test_split
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import OneHotEncoder
from threadpoolctl import threadpool_limits
from tqdm import tqdm

SEED = 42
TEST_SHARE = 0.2
#: Fewer labelled rows than this cannot be split into training and test rows.
MIN_ROWS = 20
PARAM_GRID = {"classifier__learning_rate": [0.05, 0.1], "classifier__max_depth": [3, None]}
CV_FOLDS = 3
TRAINING_THREADS = 2

MODEL_MEMBER = "quarnet.pkl"
PROPERTIES_MEMBER = "ddm_properties.json"
CONSTRAINTS_MEMBER = "data_drift_constraints.json"


class Quarnet:
    """Drift detection model of one monitored model (trained in memory)."""

    def __init__(self, label_column, feature_columns, categorical_columns):
        self.label_column = label_column
        self.feature_columns = list(feature_columns)
        self.categorical_columns = list(categorical_columns or [])
        self.model = None
        self.encoded_columns = None
        self.probability_count = None
        self.base_client_accuracy = None
        self.base_predicted_accuracy = None

    # --- training -------------------------------------------------------------

    def generate(self, score, input_df, optimise=True, callback=None, progress_bar=True, batch_size=5000):
        """Score ``input_df`` with ``score``, train the classifier and compute the two accuracies."""
        if not callable(score):
            raise TypeError("score must be the monitored model's scoring function, not "
                            f"{type(score).__name__}")
        if isinstance(batch_size, bool) or not isinstance(batch_size, int) or batch_size < 1:
            raise ValueError(f"batch_size must be a whole number of at least 1, not {batch_size!r}")
        missing = [c for c in [self.label_column, *self.feature_columns] if c not in input_df.columns]
        if missing:
            raise ValueError(f"Columns missing in the input frame: {missing}")

        frame = input_df[input_df[self.label_column].notna()]
        if len(frame) < MIN_ROWS:
            raise ValueError(f"At least {MIN_ROWS} rows with a label are needed, got {len(frame)}")
        features = frame[self.feature_columns]
        probabilities, predictions = self._score(score, features, batch_size, callback, progress_bar)

        labels = frame[self.label_column].to_numpy()
        right = (pd.Series(predictions, copy=False).to_numpy() == labels).astype(np.int64)
        if right.min() == right.max():
            what = "right" if right[0] else "wrong"
            raise ValueError(f"The monitored model is {what} on every training row: "
                             "a drift detection model needs rows of both outcomes")

        self.probability_count = probabilities.shape[1]
        self.encoded_columns = [i for i, c in enumerate(self.feature_columns)
                                if c in self.categorical_columns
                                or not pd.api.types.is_numeric_dtype(features[c])]
        x = self._design(features, probabilities)
        stratify = right if np.bincount(right).min() >= 2 else None
        x_train, x_test, y_train, y_test = train_test_split(
            x, right, test_size=TEST_SHARE, random_state=SEED, stratify=stratify)

        with threadpool_limits(limits=TRAINING_THREADS, user_api="openmp"):
            pipeline = self._train(x_train, y_train, x.shape[1], optimise)
            predicted_right = pipeline.predict(x_test)
        self.model = pipeline
        self.base_client_accuracy = float(np.mean(y_test))
        self.base_predicted_accuracy = float(np.mean(predicted_right))

    def _train(self, x_train, y_train, width, optimise):
        pipeline = self._pipeline(width)
        if optimise:
            folds = int(min(CV_FOLDS, np.bincount(y_train, minlength=2).min()))
            if folds >= 2:
                search = GridSearchCV(pipeline, PARAM_GRID, cv=folds, scoring="balanced_accuracy")
                return search.fit(x_train, y_train).best_estimator_
        return pipeline.fit(x_train, y_train)

    def predict(self, input_df, probabilities):
        """Predict, per row, whether the monitored model is right (1) or wrong (0).

        ``probabilities`` are the monitored model's class probabilities of the
        rows of ``input_df``, as its scoring function returned them.
        """
        if self.model is None:
            raise ValueError("The drift detection model is not trained")
        probabilities = self._probability_matrix(probabilities, len(input_df))
        if probabilities.shape[1] != self.probability_count:
            raise ValueError(f"Expected {self.probability_count} class probabilities per row, "
                             f"got {probabilities.shape[1]}")
        x = self._design(input_df[self.feature_columns], probabilities)
        with threadpool_limits(limits=TRAINING_THREADS, user_api="openmp"):
            return self.model.predict(x)

    def _score(self, score, features, batch_size, callback, progress_bar):
        total = len(features)
        probability_parts, prediction_parts = [], []
        with tqdm(total=total, desc="Scoring", unit="rows", disable=not progress_bar) as bar:
            for start in range(0, total, batch_size):
                batch = features.iloc[start:start + batch_size]
                result = score(batch)
                if not isinstance(result, tuple) or len(result) != 2:
                    raise ValueError("score must return (probabilities, predictions)")
                probabilities = self._probability_matrix(result[0], len(batch))
                predictions = np.asarray(result[1])
                if predictions.shape != (len(batch),):
                    raise ValueError(f"score returned {predictions.shape} predictions for {len(batch)} rows")
                probability_parts.append(probabilities)
                prediction_parts.append(predictions)
                bar.update(len(batch))
                if callback is not None:
                    callback(min(start + batch_size, total), total)
        widths = {p.shape[1] for p in probability_parts}
        if len(widths) != 1:
            raise ValueError("score returned a different number of class probabilities per batch")
        return np.vstack(probability_parts), np.concatenate(prediction_parts)

    @staticmethod
    def _probability_matrix(probabilities, rows):
        matrix = np.asarray(probabilities, dtype=float)
        if matrix.ndim != 2 or matrix.shape[0] != rows or matrix.shape[1] < 1:
            raise ValueError(f"Expected class probabilities of shape ({rows}, classes), got {matrix.shape}")
        return matrix

    def _design(self, features, probabilities):
        """Features and sorted probabilities side by side, under positional column names."""
        x = features.copy()
        x.columns = range(len(self.feature_columns))
        for i in self.encoded_columns:
            x[i] = x[i].astype(str)
        ranked = -np.sort(-probabilities, axis=1)
        width = len(self.feature_columns)
        for j in range(ranked.shape[1]):
            x[width + j] = ranked[:, j]
        return x

    def _pipeline(self, width):
        numeric = [i for i in range(width) if i not in self.encoded_columns]
        encode = ColumnTransformer(
            [("categories", OneHotEncoder(handle_unknown="ignore", sparse_output=False), self.encoded_columns),
             ("numbers", "passthrough", numeric)])
        return Pipeline([("encode", encode),
                         ("classifier", HistGradientBoostingClassifier(random_state=SEED))])

    # --- archive file ---------------------------------------------------------

    @staticmethod
    def create_model_tar(*args):
        """Write the drift archive file; return its path.

        Two forms: ``(model, constraints, properties, path_prefix, file_name)``
        and, without properties, ``(model, constraints, path_prefix, file_name)``.
        ``constraints`` is the constraint-set record (a mapping) or None. The
        properties are copied and completed with "drift_model_version"; the
        caller's mapping is not changed.
        """
        if len(args) == 5:
            model, constraints, properties, path_prefix, file_name = args
        elif len(args) == 4:
            model, constraints, path_prefix, file_name = args
            properties = None
        else:
            raise TypeError(f"create_model_tar takes 4 or 5 positional arguments ({len(args)} given)")
        if not model and not constraints:
            raise ValueError("Nothing to archive: neither a drift detection model nor constraints")
        for name, value in (("path_prefix", path_prefix), ("file_name", file_name)):
            if not isinstance(value, (str, os.PathLike)):
                raise TypeError(f"{name} must be a path, not {type(value).__name__}")

        properties = dict(properties or {})
        properties["drift_model_version"] = f"scikit-learn-{sklearn.__version__}"
        members = []
        if model:
            members.append((MODEL_MEMBER, pickle.dumps(model)))
        members.append((PROPERTIES_MEMBER, _json_bytes(properties)))
        if constraints:
            members.append((CONSTRAINTS_MEMBER, _json_bytes(constraints)))

        target = os.path.join(path_prefix, file_name)
        directory, base = os.path.split(os.path.abspath(target))
        fd, temporary = tempfile.mkstemp(prefix=f".{base}.", suffix=".tmp", dir=directory)
        try:
            with os.fdopen(fd, "wb") as out:
                with tarfile.open(fileobj=out, mode="w:gz") as tar:
                    for name, data in members:
                        info = tarfile.TarInfo(name)
                        info.size = len(data)
                        tar.addfile(info, io.BytesIO(data))
                out.flush()
                os.fsync(out.fileno())
            os.replace(temporary, target)
        except BaseException:
            try:
                os.unlink(temporary)
            except FileNotFoundError:
                pass
            raise
        return target


def _json_bytes(value):
    return json.dumps(value, indent=4).encode("utf-8")
