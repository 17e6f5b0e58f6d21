"""The README's Python blocks run as written: the example learns every kind the README lists and shows
what it caught, and the blocks after it give the same marks."""
import ast
import pathlib
import re
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"

# Per drifted scoring row of the example, the kinds that must mark it; r1 is clean.
EXPECTED_MARKS = {
    "r2": {"categorical_distribution"},                      # a region never seen
    "r3": {"categorical_distribution"},                      # a count never seen
    "r4": {"categorical_categorical_distribution"},          # the rare pair (north, pro)
    "r5": {"numeric_range", "numeric_distribution"},         # an age far beyond training
    "r6": {"categorical_numeric_range"},                     # a "pro" price on a "basic" plan
}


def listed_kinds(text):
    """The in-memory kinds the README lists: the kind column of its constraint table and the
    host kinds named below it."""
    kinds = set(re.findall(r"^\|[^|\n]*\|[^|\n]*\|[^|\n]*\| `(\w+)`, (?:single|two) column", text, flags=re.M))
    kinds |= set(re.findall(r"host layer's numeric range \(`(\w+)`.*?categorical distribution \(`(\w+)`",
                            text, flags=re.S)[0])
    return kinds


def python_blocks(text):
    return re.findall(r"^```python\n(.*?)^```", text, flags=re.M | re.S)


@pytest.fixture(scope="module")
def example_output(tmp_path_factory):
    """The README's Python blocks run in order as one script, as a user pasting them would, with
    every warning an error: each block after the first goes on from the example's names."""
    text = README.read_text()
    blocks = python_blocks(text)
    assert blocks and "learn_constraints" in blocks[0], "the README's first Python block is the example"
    folder = tmp_path_factory.mktemp("readme")
    (folder / "example.py").write_text("\n".join(blocks))
    run = subprocess.run([sys.executable, "-W", "error", "example.py"], cwd=folder, capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    return text, run.stdout


def test_example_learns_every_listed_kind(example_output):
    text, out = example_output
    kinds = listed_kinds(text)
    assert len(kinds) == 6, kinds
    learned = ast.literal_eval(next(line for line in out.splitlines() if line.startswith("Learned: "))[9:])
    assert kinds <= set(learned), (kinds, learned)


def test_example_names_the_scoring_ids_each_violated_constraint_marked(example_output):
    _, out = example_output
    lines = re.findall(r"^(\w+) on (\[.*?\]) marked (\[.*?\]): (QVRDD\d{4}E) ", out, flags=re.M)
    assert lines, out
    marked_by = {}
    lines_naming = dict.fromkeys(["r1", *EXPECTED_MARKS], 0)
    for kind, columns, marked, _ in lines:
        ids = ast.literal_eval(marked)
        assert ids and set(ids) <= set(EXPECTED_MARKS), (kind, columns, ids)
        for scoring_id in ids:
            marked_by.setdefault(scoring_id, set()).add(kind)
            lines_naming[scoring_id] += 1
    for scoring_id, kinds in EXPECTED_MARKS.items():
        assert kinds <= marked_by.get(scoring_id, set()), (scoring_id, marked_by)
    # The example's last line reads the result frame by row: as many marks as violation lines
    # naming the row; the loop for many constraints and the JSON request give the same counts.
    per_row = re.findall(r"^(?:Marks per row[^:]*: )?(\{'r1': .*\})$", out, flags=re.M)
    assert len(per_row) == 3 and all(ast.literal_eval(line) == lines_naming for line in per_row), out


def test_batch_category_cast_matches_the_training_type(example_output):
    _, out = example_output
    assert re.findall(r"^tier as (\w+): unseen (\[.*\])$", out, flags=re.M) == [
        ("int64", "[True, True, True]"), ("float64", "[False, False, True]")], out


@pytest.fixture(scope="module")
def wide_set():
    """A set of more than 100 constraints, and scoring rows that every numeric one marks."""
    import numpy as np
    import pandas as pd

    from service.core.constraints.learner import RallowenLearner

    rng = np.random.default_rng(3)
    training = pd.DataFrame({"group": rng.choice(["a", "b"], 300),
                             **{f"x{i}": rng.normal(0, 1, 300) for i in range(30)}})
    learned = RallowenLearner(training, list(training.columns), ["group"], progress_bar=False)
    constraint_set = learned.learn_constraints(enable_two_col_learner=True)
    scoring = training.head(3).assign(scoring_id=["s1", "s2", "s3"], **{f"x{i}": 1e6 for i in range(30)})
    assert len(constraint_set.constraints) > 100
    return constraint_set, scoring


def test_many_constraints_loop_does_not_fragment_the_result(wide_set):
    import pandas as pd

    constraint_set, scoring = wide_set
    # The example's own loop, on one result frame, warns beyond 100 columns ...
    result = pd.DataFrame({"scoring_id": scoring["scoring_id"]})
    with pytest.warns(pd.errors.PerformanceWarning, match="highly fragmented"):
        for constraint in constraint_set.constraints.values():
            constraint.check_violations(scoring, result)
    # ... the README's loop for many constraints does not (warnings are errors here), and marks
    # the same.
    block = next(b for b in python_blocks(README.read_text()) if "pd.concat" in b)
    names = {"pd": pd, "stored": constraint_set, "scoring": scoring}
    exec(compile(block, "README.md", "exec"), names)
    assert names["wide"].shape[1] > 100
    assert names["wide"].fillna(0).equals(result.fillna(0)), (names["wide"], result)
