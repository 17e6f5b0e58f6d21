"""Constraints learned on real data, checked on held-out rows of the same data: how many clean values
they mark, whether each fitted distribution holds on its own training values, and how much of a
shifted copy they still mark.

Each data set is split in two halves (per seed, SEEDS seeds); a set is learned from one half and
checks the other. Printed per data set and in total:

- range kinds (`numeric_range`, `categorical_numeric_range`): clean values marked inside the
  learned span (between a category's smallest and largest learned bound: in a gap between two of
  its ranges) and beyond it, as a count and per 1,000 values checked;
- distribution kinds (`numeric_distribution`, `categorical_numeric_distribution`): clean values
  marked, likewise;
- fits over their allowance: the share of fitted distributions (whole column and per category)
  that mark more than one, or 0.5 %, whichever is more, of their group's training values (the
  check run on the training half itself);
- drift: per numeric column, the share of rows of a copy whose column is shifted by 3 of its
  standard deviations that the column's constraints mark, and that share net of the share of the
  clean rows they mark; the mean over columns.

The data sets come bundled with scikit-learn and statsmodels. statsmodels is no dependency of the
library: install it for this script alone (`pip install statsmodels`); a data set whose package
cannot be imported is skipped.

Usage: python bench/real_data.py [--vs OLD_PYTHONPATH] [data set ...]
  With --vs, each build runs in a child process of its own: the build this interpreter imports
  (its PYTHONPATH) and the one OLD_PYTHONPATH points to (e.g.
  /work/old/build/dev/python:/work/old/host), and the two are printed side by side.
  REAL_DATA_SEEDS (default 3) seeds.
Not a native-vs-pandas case, so not part of bench/run.py.
"""
import json
import os
import subprocess
import sys
import time

import numpy as np
import pandas as pd

SEEDS = int(os.environ.get("REAL_DATA_SEEDS", 3))
RANGE_KINDS = ("numeric_range", "categorical_numeric_range")
DISTRIBUTION_KINDS = ("numeric_distribution", "categorical_numeric_distribution")
SHIFT = 3.0
ALLOWANCE_SHARE = 0.005


def _sklearn(name, categorical):
    def load():
        from sklearn import datasets
        frame = getattr(datasets, name)(as_frame=True).frame
        return frame, categorical
    return load


def _statsmodels(name, categorical, drop=()):
    def load():
        from statsmodels import datasets
        frame = getattr(datasets, name).load_pandas().data.drop(columns=list(drop))
        return frame, categorical
    return load


# (label: loader of (frame, categorical columns))
DATA_SETS = {
    "iris": _sklearn("load_iris", ["target"]),
    "wine": _sklearn("load_wine", ["target"]),
    "breast_cancer": _sklearn("load_breast_cancer", ["target"]),
    "diabetes": _sklearn("load_diabetes", ["sex"]),
    "randhie": _statsmodels("randhie", ["idp", "hlthg", "hlthf", "hlthp"]),
    "fair": _statsmodels("fair", ["rate_marriage", "religious", "occupation"]),
    "anes96": _statsmodels("anes96", ["vote", "PID", "educ"]),
    "star98": _statsmodels("star98", []),
    "grunfeld": _statsmodels("grunfeld", ["firm"]),
    "modechoice": _statsmodels("modechoice", ["mode", "choice"], drop=["individual"]),
    "macrodata": _statsmodels("macrodata", ["quarter"]),
    "engel": _statsmodels("engel", []),
    "sunspots": _statsmodels("sunspots", []),
    "co2": _statsmodels("co2", []),
}


def _key(value):
    """A category value or record key, compared by the number it denotes or else by its text."""
    try:
        return float(value)
    except (TypeError, ValueError):
        return str(value)


def _marks(constraint, payload):
    """Rows of ``payload`` (positions) that ``constraint`` marks."""
    payload = payload.assign(scoring_id=np.arange(len(payload)))
    result = pd.DataFrame({"scoring_id": payload["scoring_id"]})
    constraint.check_violations(payload, result)
    if constraint.id not in result:
        return np.zeros(len(payload), dtype=bool)
    return result[constraint.id].notna().to_numpy()


def _groups(constraint, frame, records):
    """{record key: rows of ``frame`` of its group, with a target value} of a per-category kind."""
    content = constraint.content
    source, target = frame[content["source_column"]], frame[content["target_column"]]
    keys = source.map(_key)
    present = target.notna().to_numpy()
    return {key: (keys == _key(key)).to_numpy() & present for key in records}


def measure(label, frame, categorical, seed):
    from service.core.constraints.learner import RallowenLearner

    order = np.random.default_rng(seed).permutation(len(frame))
    half = len(frame) // 2
    train = frame.iloc[order[:half]].reset_index(drop=True)
    test = frame.iloc[order[half:]].reset_index(drop=True)
    started = time.perf_counter()
    learned = RallowenLearner(train, list(frame.columns), categorical, progress_bar=False).learn_constraints(
        enable_two_col_learner=True)
    seconds = time.perf_counter() - started
    out = {"range_inside": 0, "range_beyond": 0, "range_checked": 0, "dist_marked": 0, "dist_checked": 0,
           "fits": 0, "fits_over": 0, "drift": [], "seconds": seconds}
    constraints = list(learned.constraints.values())
    clean_marks = {}
    for constraint in constraints:
        kind = constraint.name.value
        if kind not in RANGE_KINDS + DISTRIBUTION_KINDS:
            continue
        marked = clean_marks[constraint.id] = _marks(constraint, test)
        column = constraint.content.get("target_column", constraint.columns[0])
        checked = int(test[column].notna().sum())
        if kind == "numeric_range":
            out["range_beyond"] += int(marked.sum())
            out["range_checked"] += checked
        elif kind == "categorical_numeric_range":
            ranges = constraint.content["ranges"]
            values = test[column].to_numpy(dtype=float, na_value=np.nan)
            for key, rows in _groups(constraint, test, ranges).items():
                low, high = ranges[key][0]["min"], ranges[key][-1]["max"]
                inside = (values >= low) & (values <= high)
                out["range_inside"] += int((marked & rows & inside).sum())
                out["range_beyond"] += int((marked & rows & ~inside).sum())
                out["range_checked"] += int(rows.sum())
        else:
            out["dist_marked"] += int(marked.sum())
            out["dist_checked"] += checked
            own = _marks(constraint, train)
            if kind == "numeric_distribution":
                groups = {None: train[column].notna().to_numpy()}
            else:
                groups = _groups(constraint, train, constraint.content["distribution"])
            for rows in groups.values():
                size = int(rows.sum())
                out["fits"] += 1
                out["fits_over"] += int((own & rows).sum() > max(1.0, ALLOWANCE_SHARE * size))
    for column in frame.columns:
        if column in categorical or not pd.api.types.is_numeric_dtype(frame[column]):
            continue
        on_column = [c for c in constraints if column in c.columns and c.id in clean_marks]
        if not on_column:
            continue
        std = float(train[column].std())
        if not std > 0:
            continue
        shifted = test.assign(**{column: test[column] + SHIFT * std})
        moved = np.logical_or.reduce([_marks(c, shifted) for c in on_column])
        clean = np.logical_or.reduce([clean_marks[c.id] for c in on_column])
        out["drift"].append([float(moved.mean()), float(clean.mean())])
    return out


def child(names):
    """Measure this interpreter's build; print one JSON mapping {data set: summed measures}."""
    import warnings
    warnings.simplefilter("ignore")
    results = {}
    for name in names:
        try:
            frame, categorical = DATA_SETS[name]()
        except ImportError as error:
            print(f"skipped {name}: {error}", file=sys.stderr)
            continue
        total = None
        for seed in range(SEEDS):
            one = measure(name, frame, categorical, seed)
            if total is None:
                total = one
            else:
                for key, value in one.items():
                    total[key] += value
        results[name] = total
    print(json.dumps(results))


def run_build(pythonpath, names):
    env = dict(os.environ, PYTHONPATH=pythonpath)
    done = subprocess.run([sys.executable, __file__, "--child", *names], env=env, check=True,
                          stdout=subprocess.PIPE, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def _per_thousand(count, checked):
    return f"{count} ({1000.0 * count / checked:.1f}‰)" if checked else f"{count}"


def _drift(pairs):
    if not pairs:
        return "-", "-"
    moved = np.array(pairs)
    return f"{moved[:, 0].mean():.1%}", f"{(moved[:, 0] - moved[:, 1]).mean():.1%}"


def _cells(result):
    moved, net = _drift(result["drift"])
    fits = f"{result['fits_over']}/{result['fits']}" if result["fits"] else "0/0"
    share = f" ({result['fits_over'] / result['fits']:.0%})" if result["fits"] else ""
    return [_per_thousand(result["range_inside"], result["range_checked"]),
            _per_thousand(result["range_beyond"], result["range_checked"]),
            _per_thousand(result["dist_marked"], result["dist_checked"]),
            fits + share, moved, net]


def _total(results):
    total = {}
    for result in results.values():
        for key, value in result.items():
            total[key] = total.get(key, 0) + value if key != "drift" else total.get(key, []) + value
    return total


HEADERS = ["in a gap", "beyond the span", "distribution kinds", "fits over allowance", "shifted marked",
           "shifted, net of clean"]


def print_tables(builds):
    """One table per measure, the builds side by side."""
    names = [n for n in DATA_SETS if all(n in results for results in builds.values())]
    totals = {build: _total({n: results[n] for n in names}) for build, results in builds.items()}
    print(f"Held-out clean values marked (count and per 1,000 checked), fits over their allowance, and drift "
          f"caught ({SEEDS} seeds, half learned, half checked)")
    for position, header in enumerate(HEADERS):
        print(f"\n{header}\n")
        print("| data set | " + " | ".join(builds) + " |")
        print("|---|" + "---:|" * len(builds))
        for name in names:
            print(f"| {name} | " + " | ".join(_cells(builds[b][name])[position] for b in builds) + " |")
        print("| **total** | " + " | ".join(_cells(totals[b])[position] for b in builds) + " |")
    print("\nlearning seconds: " + ", ".join(f"{b} {totals[b]['seconds']:.1f}" for b in builds))


def main(argv):
    if argv and argv[0] == "--child":
        child(argv[1:] or list(DATA_SETS))
        return
    builds = {}
    if argv[:1] == ["--vs"]:
        old, argv = argv[1], argv[2:]
        names = argv or list(DATA_SETS)
        builds["old"] = run_build(old, names)
        builds["new"] = run_build(os.environ.get("PYTHONPATH", ""), names)
    else:
        names = argv or list(DATA_SETS)
        builds["this build"] = run_build(os.environ.get("PYTHONPATH", ""), names)
    print_tables(builds)


if __name__ == "__main__":
    main(sys.argv[1:])
