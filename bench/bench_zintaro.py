"""Zintaro learning and check against the plain pandas formulation.

Learning: the plain formulation builds the nested-dict grid of expected joint counts for every
source x target pair, then groups the rows by source value and counts each group's targets.
Check: the plain formulation selects the rows of each rare pair with two element-wise masks.

Peak memory of learning is measured in a fresh subprocess per run: the note gives, in MB, the
peak RSS of that process (VmHWM of /proc/self/status: getrusage's ru_maxrss would report the
parent's high-water mark, which a child inherits across fork and exec) and its growth over the
resident size just before learning started (the frame and its column statistics already built).

Usage beside bench/run.py: python bench/bench_zintaro.py --rss {native,pandas} N_SRC N_TRGT
"""
import json
import pathlib
import re
import resource
import subprocess
import sys

import numpy as np
import pandas as pd

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from harness import Case  # noqa: E402
from reference.zintaro_pandas import categorical_columns, plain_learn  # noqa: E402

from service.core.constraints.zintaro import Zintaro  # noqa: E402

N = 1_000_000


def training_frame(n, n_src, n_trgt, seed=0):
    """Skewed source values; the target follows the source most of the time, so rare pairs exist."""
    rng = np.random.default_rng(seed)
    w = 1.0 / np.arange(1, n_src + 1)
    s = rng.choice(n_src, size=n, p=w / w.sum())
    follow = rng.random(n) < 0.9
    w = 1.0 / np.arange(1, n_trgt + 1)
    t = np.where(follow, (s * 7) % n_trgt, rng.choice(n_trgt, size=n, p=w / w.sum()))
    return pd.DataFrame({"s": s, "t": t})


def native_learn(df, cs, ct):
    z = Zintaro()
    z.learn_constraints(cs, ct, df)
    return z.rare_combinations


def typed(value):
    return json.dumps(value) + repr([type(r["source_value"]) for r in value])


def peak_rss(side, n_src, n_trgt):
    """(peak RSS, its growth over the resident size before learning), in MB, in a fresh interpreter."""
    out = subprocess.run([sys.executable, __file__, "--rss", side, str(n_src), str(n_trgt)],
                         capture_output=True, text=True, check=True)
    peak, growth = out.stdout.split()[-2:]
    return f"{float(peak):.0f} (+{float(growth):.0f})"


def rss_main(side, n_src, n_trgt):
    df = training_frame(N, n_src, n_trgt)
    cs, ct = categorical_columns(df)
    with open("/proc/self/statm") as f:
        resident_kb = int(f.read().split()[1]) * resource.getpagesize() / 1024.0
    (native_learn if side == "native" else plain_learn)(df, cs, ct)
    with open("/proc/self/status") as status:
        peak_kb = int(re.search(r"^VmHWM:\s+(\d+) kB", status.read(), re.M).group(1))
    print(peak_kb / 1024.0, (peak_kb - resident_kb) / 1024.0)


def check_case(n, n_pairs, text, dtype=None):
    rng = np.random.default_rng(1)
    n_src, n_trgt = 1000, 1000
    s = rng.integers(0, n_src, n)
    t = rng.integers(0, n_trgt, n)
    rare = {}
    for i in range(n_pairs):
        rare.setdefault(int(i % 50), []).append(int((i * 37) % n_trgt))
    conv = (lambda v: f"v{v}") if text else (lambda v: v)
    record = {"id": "c", "kind": "two_column", "columns": ["s", "t"], "content": {
        "source_column": "s", "target_column": "t",
        "rare_combinations": [{"source_value": conv(k), "target_values": sorted(conv(v) for v in vs)}
                              for k, vs in sorted(rare.items())]}}
    z = Zintaro()
    z.from_json(record)
    if text:
        payload = pd.DataFrame({"scoring_id": np.arange(n), "s": [f"v{v}" for v in s], "t": [f"v{v}" for v in t]})
    else:
        payload = pd.DataFrame({"scoring_id": np.arange(n), "s": s, "t": t})
    if dtype:
        payload = payload.astype({"s": dtype, "t": dtype})
    result = pd.DataFrame({"scoring_id": np.arange(n)})

    def native():
        r = result.copy()
        return z.check_violations(payload, r), r

    def plain():
        r = result.copy()
        p = payload.dropna(subset=["s", "t"])
        violations = []
        for c in z.rare_combinations:
            for v in c["target_values"]:
                ids = p[(p["s"] == c["source_value"]) & (p["t"] == v)]["scoring_id"].copy()
                if len(ids):
                    r.loc[r["scoring_id"].isin(ids), z.id] = 1
                    violations.extend(ids)
        return (z.get_violation_info("QVRDD9001E", z.columns) if violations else {}), r

    def same(a, b):
        return a[0] == b[0] and a[1].equals(b[1])

    kind = ("text" if text else "int") + (f" {dtype}" if dtype else "")
    return Case("zintaro check", f"{n:,} rows {kind}, {n_pairs} rare pairs", native, plain, same, repeat=2)


def cases():
    for n_src, n_trgt in ((200, 200), (2000, 2000)):
        df = training_frame(N, n_src, n_trgt)
        cs, ct = categorical_columns(df)
        note = ""
        if n_src == 2000:
            native_mb = [peak_rss("native", k, k) for k in (2000, 20000)]
            pandas_mb = [peak_rss("pandas", k, k) for k in (500, 2000)]
            note = (f"peak RSS MB (+growth): native 2000x2000 {native_mb[0]}, 20000x20000 {native_mb[1]}; "
                    f"pandas 500x500 {pandas_mb[0]}, 2000x2000 {pandas_mb[1]}")
        yield Case("zintaro learn", f"{N:,} rows, {n_src}x{n_trgt}",
                   lambda df=df, cs=cs, ct=ct: native_learn(df, cs, ct),
                   lambda df=df, cs=cs, ct=ct: plain_learn(df, cs, ct),
                   lambda a, b: a == b and typed(a) == typed(b) and len(a) > 0, repeat=2, note=note)
    yield check_case(N, 500, text=False)
    yield check_case(200_000, 500, text=True)
    yield check_case(200_000, 500, text=True, dtype="category")
    yield check_case(200_000, 500, text=True, dtype="string")


if __name__ == "__main__" and len(sys.argv) == 5 and sys.argv[1] == "--rss":
    rss_main(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
