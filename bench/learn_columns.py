"""The whole in-memory learning of a frame of category columns of whole numbers, held as int64 or
as Python objects (as a frame built from JSON rows holds them), for timing one process against
another (old build beside new). Prints the learning's own seconds on stderr.

Usage: python bench/learn_columns.py COLUMNS DTYPE [ROWS [REPEAT]]  (DTYPE: int64 or object)
"""
import contextlib
import io
import json
import sys
import time

import numpy as np
import pandas as pd


def make_frame(n_columns, rows, dtype, seed=0):
    """`n_columns` category columns of 4 to 19 whole numbers each (a column's values from 1000 on,
    beyond the small ints Python shares, so that each row of an object column is its own object)."""
    rng = np.random.default_rng(seed)
    data = {}
    for i in range(n_columns):
        k = 4 + i % 16
        values = rng.integers(1000, 1000 + k, rows)
        if dtype == "object":
            # As JSON rows hold them: one int object per row.
            data[f"c{i}"] = pd.Series(json.loads(json.dumps(values.tolist())), dtype=object)
        else:
            data[f"c{i}"] = pd.Series(values, dtype=dtype)
    frame = pd.DataFrame(data)
    return frame, list(frame.columns)


def learn(frame, columns):
    from service.core.constraints.learner import RallowenLearner
    with contextlib.redirect_stdout(io.StringIO()):
        return RallowenLearner(frame, columns, columns, False).learn_constraints(True)


def main(argv):
    n_columns, dtype = int(argv[0]), argv[1]
    rows = int(argv[2]) if len(argv) > 2 else 50_000
    repeat = int(argv[3]) if len(argv) > 3 else 1
    frame, columns = make_frame(n_columns, rows, dtype)
    start = time.perf_counter()
    for _ in range(repeat):
        learn(frame, columns)
    print(f"{n_columns} {dtype} columns x {rows:,} rows: {(time.perf_counter() - start) / repeat:.3f} s per learning",
          file=sys.stderr)


if __name__ == "__main__":
    main(sys.argv[1:])
