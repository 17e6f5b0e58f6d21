"""Checks run from several threads at once on shared frames and constraints.

The native passes release the GIL around their kernels, so threads really overlap there. Every
thread must get exactly the serial result, and nothing may crash.
"""
import random
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd
import pytest

from service.core.constraints.column import DataColumn
from service.core.constraints.constants import ColumnType
from service.core.constraints.learner import RallowenLearner
from service.core.constraints.wistrel import CategoricalPelquist
from service.core.constraints.yardovan import CategoricalKestovin
from service.core.constraints.zintaro import Zintaro
from service.runtime.indirect_bias.utils.fenwold import Fenwold
from service.runtime.indirect_bias.utils.morvik import Morvik
from zarn_kelpo_utils.drift.batch.constraints.pelquist import Pelquist
from zarn_kelpo_utils.drift.batch.constraints.ubrenta import Ubrenta

N_ROWS = 20000


def column(frame, name, kind):
    c = DataColumn(name, kind)
    c.compute_stats(frame)
    return c


@pytest.fixture(scope="module")
def frames():
    rng = np.random.default_rng(11)
    cats = np.array(["a", "b", "c", "d", 1, 2.5, True], dtype=object)
    pair_src = [f"s{i}" for i in range(60)]
    pair_trg = [f"t{i}" for i in range(80)]
    # Each source value mostly goes with a few target values: the other pairs are rare.
    si = np.minimum(rng.geometric(0.08, N_ROWS), 59)
    ti = (si * 13 + rng.geometric(0.3, N_ROWS)) % 80
    train = pd.DataFrame({
        "c": cats[rng.integers(0, 4, N_ROWS)].astype(str),
        "x": rng.normal(0, 1, N_ROWS) * 3,
        "s": np.array(pair_src, dtype=object)[si],
        "t": np.array(pair_trg, dtype=object)[ti],
    })
    payload = train.sample(frac=1.0, random_state=5, ignore_index=True)
    payload["x"] += rng.normal(0, 4, N_ROWS)
    mixed = rng.random(N_ROWS) < 0.3  # unlikely pairs, some of them rare ones
    payload.loc[mixed, "t"] = rng.permutation(payload.loc[mixed, "t"].to_numpy())
    payload.loc[rng.random(N_ROWS) < 0.02, "x"] = np.nan
    payload["scoring_id"] = np.arange(N_ROWS)
    payload["n"] = rng.integers(-50, 400, N_ROWS)
    payload["f"] = rng.uniform(-50, 400, N_ROWS)
    payload.loc[rng.random(N_ROWS) < 0.02, "f"] = np.nan
    payload["k"] = rng.choice([1.0, 2.0, 2.5, 3.0, np.nan, 7.0], N_ROWS)
    return train, payload


def learned_pair_kinds(train):
    out = []
    for cls in (CategoricalKestovin, CategoricalPelquist):
        constraint = cls()
        constraint.learn_constraints(column(train, "c", ColumnType.CATEGORICAL),
                                     column(train, "x", ColumnType.NUMERIC_CONTINUOUS), train)
        out.append(constraint)
    return out


def batch_constraint(cls, column_name, content):
    constraint = cls()
    constraint.from_json({"name": "x", "id": f"{cls.__name__}-{column_name}", "kind": "single_column",
                          "columns": [column_name], "content": content})
    return constraint


def jobs(train, payload):
    """(name, callable) pairs; each call returns a comparable text of its outcome."""
    def in_memory(constraint):
        def run():
            result = pd.DataFrame({"scoring_id": np.arange(N_ROWS)})
            info = constraint.check_violations(payload, result)
            return repr((info, result.to_dict("list")))
        return run

    def batch(constraint, col):
        def run():
            result = pd.DataFrame(index=payload.index)
            constraint.check_violations(payload[[col]], result)
            return repr(result.to_dict("list"))
        return run

    def learn_pairs():
        z = Zintaro()
        z.learn_constraints(source_column=column(train, "s", ColumnType.CATEGORICAL),
                            target_column=column(train, "t", ColumnType.CATEGORICAL), training_data=train)
        return repr(z.rare_combinations)

    zintaro = Zintaro()
    zintaro.learn_constraints(source_column=column(train, "s", ColumnType.CATEGORICAL),
                              target_column=column(train, "t", ColumnType.CATEGORICAL), training_data=train)
    assert zintaro.rare_combinations, "the pair frame should hold rare combinations"
    # Lower edges one apart in pairs: short ranges with gaps, within the vector path's limit or beyond.
    few = {str(30 * k + d): 1 for k in range(5) for d in (0, 1)}
    many = {str(10 * k + d): 1 for k in range(40) for d in (0, 1)}
    out = [("zintaro-learn", learn_pairs), ("zintaro-check", in_memory(zintaro))]
    out += [(type(c).__name__, in_memory(c)) for c in learned_pair_kinds(train)]
    for col in ("n", "f"):
        for name, ranges in (("few", few), ("many", many)):
            out.append((f"pelquist-{col}-{name}", batch(batch_constraint(Pelquist, col, {"ranges": ranges}), col)))
    keys = {"frequency_distribution": {"1": 3, "2.5": 1, "7": 2, "a": 1}}
    for col in ("n", "k"):
        out.append((f"ubrenta-{col}", batch(batch_constraint(Ubrenta, col, keys), col)))
    out += runtime_bias_jobs(payload)
    return out


def runtime_bias_jobs(payload):
    """Fenwold's bin shares and Morvik's distribution (text, whole-number and decimal attributes)."""
    bins = {"n": [[-50, 0], [1, 99.5], [100, 400], [7, 7]], "f": [[-50.0, 0.0], [0.0, 120.5], [120.5, 400]]}

    def bin_shares():
        return repr(Fenwold.get_mapping_for_co_related_attributes(payload, ["n", "f", "t"], bins))

    values = {"t": [{"feature_value": f"t{i}"} for i in range(0, 80, 3)],
              "n": [{"feature_value": b} for b in bins["n"]] + [{"feature_value": 5}],
              "f": [{"feature_value": b} for b in bins["f"]]}
    config = {"parameters": {"features": [{"feature": "c", "correlated_minority": [{
        "feature_value": "b", "correlations": [{"feature": a, "values": v} for a, v in values.items()]}]}]}}
    inputs = {"class_label": "s", "favourable_class": ["s1", "s2", "s3"], "unfavourable_class": ["s0"]}

    def distribution():
        return repr(Morvik.compute_correlated_attr_distribution(payload, config, inputs, "c", "b"))

    return [("fenwold-bins", bin_shares), ("morvik-distribution", distribution)]


def test_checks_from_many_threads_equal_serial(frames):
    train, payload = frames
    train_before, payload_before = train.copy(), payload.copy()
    work = jobs(train, payload)
    serial = {name: run() for name, run in work}
    tasks = [w for w in work for _ in range(4)]
    random.Random(0).shuffle(tasks)
    with ThreadPoolExecutor(max_workers=8) as pool:
        futures = [(name, pool.submit(run)) for name, run in tasks]
        results = [(name, f.result()) for name, f in futures]
    for name, got in results:
        assert got == serial[name], name
    # The shared frames are read only.
    pd.testing.assert_frame_equal(train, train_before)
    pd.testing.assert_frame_equal(payload, payload_before)


def learning_frame(seed, rows=3000):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({
        "c": rng.choice(np.array(["a", "b", "c", None], dtype=object), rows),
        "d": rng.choice(np.array([f"v{i}" for i in range(12)], dtype=object), rows),
        "k": rng.integers(0, 5, rows),
        "x": pd.Series(rng.normal(seed, 1, rows)).where(rng.random(rows) > 0.1),
        "y": rng.exponential(2 + seed, rows),
    })


def learned_set(frame, callback=None):
    # No progress bar; what else the learning prints, pytest captures (redirect_stdout is not
    # for threads).
    ctrset = RallowenLearner(frame, list(frame.columns), ["c", "d"], False, callback).learn_constraints(True)
    record = ctrset.to_json()
    record.pop("id")
    for constraint in record["constraints"]:
        constraint.pop("id")
    return repr(record)


def test_learnings_overlapping_in_threads_equal_serial():
    # A, B and C start their two-column learnings in this order and A, B end in this order while
    # C still learns pairs: the learnings overlap without nesting, each in its own thread with
    # its own learner. The callbacks between the phases and after the pairs hold each thread.
    frames = [learning_frame(seed) for seed in range(3)]
    serial = [learned_set(frame) for frame in frames]
    n = len(frames)
    started = [threading.Event() for _ in range(n)]
    ended = [threading.Event() for _ in range(n)]
    results = [None] * n

    def learn(i):
        phases_done = 0
        held = False

        def callback(*args):
            nonlocal phases_done, held
            if not args:
                phases_done += 1
                if phases_done == 1 and i > 0:  # single-column phase done: the previous one first
                    assert started[i - 1].wait(60)
            elif phases_done >= 1 and not held:  # the first pair learned
                held = True
                started[i].set()
                if i + 1 < n:
                    assert started[i + 1].wait(60)
                if i > 0:
                    assert ended[i - 1].wait(60)
        try:
            results[i] = learned_set(frames[i], callback)
        finally:
            started[i].set()
            ended[i].set()

    threads = [threading.Thread(target=learn, args=(i,)) for i in range(n)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    assert results == serial
