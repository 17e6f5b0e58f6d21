"""Time and peak memory of the driver's rare-pair merge (`Pavolin.get_zintaros`).

The partial records of two partitions for one column pair with n source and n target categories
(skewed frequencies, about 60 observed targets per source value) are made from a seed; each
measured step runs in a fresh child process, which reports its peak resident memory (ru_maxrss)
after building the records and after the merge, so the merge's own growth is the difference, and a digest of the rare pairs found (equal
digests: equal results, pair for pair and in order).
Not a native-vs-pandas case, so not part of bench/run.py.

Usage: python bench/pavolin_merge_memory.py [--build DIR ...] [n ...]
  --build DIR: a folder of built modules, put first on the module path (repeatable: one row per
  folder, e.g. an older build and the current one). Default: the modules found on the path.
"""
import json
import os
import pathlib
import random
import subprocess
import sys

HOST = str(pathlib.Path(__file__).resolve().parent.parent / "host")


def make_records(n, seed=5, per_source=60, total=20_000_000):
    rng = random.Random(seed)
    weights = [1.0 / (i + 1) ** 1.1 for i in range(n)]
    scale = total / sum(weights)
    src = {f"s{i}": max(1, int(w * scale)) for i, w in enumerate(weights)}
    trgt = {f"t{i}": max(1, int(w * scale)) for i, w in enumerate(weights)}
    rows = sum(src.values())
    joint = {}
    for s, cs in src.items():
        inner = {}
        for _ in range(per_source):
            j = min(n - 1, int(rng.paretovariate(0.9)) - 1)
            t = f"t{j}"
            expected = cs * trgt[t] / rows
            # mostly near the independent expectation, sometimes far below it (a rare pair)
            inner[t] = int(expected * (rng.random() * 0.05 if rng.random() < 0.2 else rng.uniform(0.8, 1.2)))
        joint[s] = inner
    # two partitions: the counts split about evenly, so the merge has work to do
    half = lambda d: {k: v // 2 for k, v in d.items()}
    rest = lambda d: {k: v - v // 2 for k, v in d.items()}
    rec = lambda sc, tc, jc, r: {"zintaro": {"source_column": "s", "target_column": "t", "src_unique_counts": sc,
                                             "trgt_unique_counts": tc, "actual_joint_counts": jc, "row_count": r}}
    return [rec(half(src), half(trgt), {s: half(v) for s, v in joint.items()}, rows // 2),
            rec(rest(src), rest(trgt), {s: rest(v) for s, v in joint.items()}, rows - rows // 2)]


def child(n):
    import hashlib
    import resource
    import time

    from zarn_kelpo_utils.drift.batch.constraints.pavolin import Pavolin

    records = make_records(n)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start = time.perf_counter()
    out = Pavolin([], [], {}, [], {}, [], []).get_zintaros(records)
    seconds = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    pairs = sum(len(c["target_values"]) for ctr in out for c in ctr.content["rare_combinations"])
    digest = hashlib.sha256(json.dumps([c.content["rare_combinations"] for c in out]).encode()).hexdigest()[:12]
    print(json.dumps({"seconds": seconds, "input_mb": before / 1024, "peak_mb": after / 1024, "pairs": pairs,
                      "digest": digest}))


def main(argv):
    builds, sizes = [], []
    it = iter(argv)
    for a in it:
        if a == "--build":
            builds.append(str(pathlib.Path(next(it)).resolve()))
        else:
            sizes.append(int(a))
    builds = builds or [None]
    sizes = sizes or [2000, 4000]
    print(f"{'build':<40} {'n x n':>12} {'seconds':>8} {'input MB':>9} {'peak MB':>8} {'merge MB':>9} {'pairs':>7}  result digest")
    for n in sizes:
        for build in builds:
            env = dict(os.environ)
            if build:
                env["PYTHONPATH"] = os.pathsep.join([build, HOST, env.get("PYTHONPATH", "")])
            out = subprocess.run([sys.executable, __file__, "--child", str(n)], env=env, check=True,
                                 capture_output=True, text=True).stdout
            r = json.loads(out.strip().splitlines()[-1])
            print(f"{str(build or 'default')[-40:]:<40} {f'{n:,} x {n:,}':>12} {r['seconds']:>8.2f} "
                  f"{r['input_mb']:>9.0f} {r['peak_mb']:>8.0f} {r['peak_mb'] - r['input_mb']:>9.0f} {r['pairs']:>7}  {r['digest']}")


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        child(int(sys.argv[2]))
    else:
        main(sys.argv[1:])
