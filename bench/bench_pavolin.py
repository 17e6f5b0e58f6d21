"""The partition pass of `Pavolin` against its plain pandas formulation
(tests/reference/pavolin_pandas.py).

1,000,000 rows as Spark delivers them (tuples of Python values, every value its own object):
10 numeric columns with their bucket-index columns, 5 categorical columns of 8 categories each;
10 bucket columns, 5 x 5 categorical-numeric pairs and the 10 categorical pairs. Both sides
read the rows through the same chunked reader; the records are compared before any time counts.
"""
import itertools
import json
import pathlib
import random
import sys
from types import SimpleNamespace

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from harness import Case  # noqa: E402
from reference import pavolin_pandas  # noqa: E402

from zarn_kelpo_utils.drift.batch.constraints.pavolin import Pavolin  # noqa: E402

N_NUM, N_CAT, N_BUCKETS, N_CATEGORIES = 10, 5, 20, 8


def make_rows(n, seed=3):
    rng = random.Random(seed)
    rows = []
    for _ in range(n):
        nums = [rng.uniform(0, 100) for _ in range(N_NUM)]
        # float(int) and a fresh text per value: distinct objects, as Spark's deserializer makes them
        row = nums + [float(int(v // (100 / N_BUCKETS))) for v in nums]
        row += ["k" + str(rng.randrange(N_CATEGORIES)) for _ in range(N_CAT)]
        rows.append(tuple(row))
    return rows


def make_learner():
    nums = [f"n{i}" for i in range(N_NUM)]
    cats = [f"c{i}" for i in range(N_CAT)]
    columns = nums + [n + "_buckets" for n in nums] + cats
    width = 100 / N_BUCKETS
    buckets = {n: [[i * width, (i + 1) * width] for i in range(N_BUCKETS)] for n in nums}
    categories = {c: ["k" + str(i) for i in range(N_CATEGORIES)] for c in cats}
    return Pavolin(columns, [n + "_buckets" for n in nums], buckets, cats, categories,
                   [SimpleNamespace(name=n) for n in nums[:N_CAT]], [list(p) for p in itertools.combinations(cats, 2)])


def normalized(records):
    out = []
    for r in records:
        if "pelquist" in r:
            out.append(("pelquist", json.loads(r["pelquist"])))
        elif "zintaro" in r:
            z = r["zintaro"]
            out.append(("zintaro", [(k, list(v.items()) if k != "actual_joint_counts" else
                                     [(s, dict(inner)) for s, inner in v.items()]) if isinstance(v, dict) else (k, v)
                                    for k, v in z.items()]))
        else:
            out.append(("wistrel", list(r["wistrel"].items()), list(r["wistrel"]["ranges"].items())))
    return out


def cases():
    p = make_learner()
    for n in (100_000, 1_000_000):
        rows = make_rows(n)
        yield Case("Pavolin partition pass", f"{n:,} rows, 25 columns",
                   native=lambda rows=rows: p(iter(rows)),
                   pandas=lambda rows=rows: pavolin_pandas.partition(p, iter(rows), object_frame=False),
                   same=lambda a, b: normalized(a) == normalized(b), repeat=1 if n > 100_000 else 3,
                   note="10 bucket cols, 5x5 cat-num, 10 cat pairs")
