"""The README's Python blocks run as written: the example learns every kind the README lists and shows
what it caught, and the blocks after it give the same marks; the JSON road marks what the frame
marks on a real data set; the Spark road runs through to its record, drift model and archive."""
import ast
import contextlib
import io
import json
import pathlib
import re
import subprocess
import sys
import tarfile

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


# The subsections of the Spark road: their blocks need the SparkSession and run in the Spark test.
SPARK_ROAD = ("### Learning the constraints", "### The drift detection model and its archive")


def python_blocks(text):
    return re.findall(r"^```python\n(.*?)^```", text, flags=re.M | re.S)


def section(text, heading):
    """The README under `heading`, up to the next heading of its level or above (a comment line
    inside a code block is no heading)."""
    level = len(heading) - len(heading.lstrip("#"))
    lines = text[text.index(f"\n{heading}\n") + 1:].splitlines(keepends=True)
    in_code = False
    for end, line in enumerate(lines[1:], 1):
        in_code ^= line.startswith("```")
        if not in_code and re.match(rf"#{{1,{level}}} ", line):
            break
    else:
        end = len(lines)
    return "".join(lines[:end])


def pandas_blocks(text):
    for heading in SPARK_ROAD:
        text = text.replace(section(text, heading), "")
    return python_blocks(text)


@pytest.fixture(scope="module")
def example_output(tmp_path_factory):
    """The README's Python blocks that need no Spark run in order as one script, as a user pasting
    them would, with every warning an error: each block after the first goes on from the example's
    names."""
    text = README.read_text()
    blocks = pandas_blocks(text)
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


@pytest.fixture(scope="module")
def diabetes():
    """scikit-learn's load_diabetes split into training and scoring rows: scaled features of 16 to 18
    decimal places, which a JSON writer that rounds to decimal places changes."""
    from sklearn.datasets import load_diabetes

    frame = load_diabetes(as_frame=True).frame.sample(frac=1.0, random_state=0).reset_index(drop=True)
    return frame.iloc[:221], frame.iloc[221:].reset_index(drop=True)


@pytest.mark.parametrize("missing_share", [0.0, 0.1], ids=["as loaded", "missing values"])
def test_json_road_marks_what_the_frame_marks(diabetes, missing_share):
    import numpy as np
    import pandas as pd

    from service.core.constraints.entity import RallowenSet
    from service.core.constraints.learner import RallowenLearner

    training, scoring = diabetes
    scoring = scoring.mask(np.random.default_rng(5).random(scoring.shape) < missing_share)
    scoring.insert(0, "scoring_id", [f"s{i}" for i in range(len(scoring))])
    learned = RallowenLearner(training, list(training.columns), [], progress_bar=False).learn_constraints(
        enable_two_col_learner=True)
    stored = RallowenSet()
    stored.from_json(json.loads(json.dumps(learned.to_json())))
    direct = pd.DataFrame({"scoring_id": scoring["scoring_id"]})
    for constraint in stored.constraints.values():
        constraint.check_violations(scoring, direct)

    block = python_blocks(section(README.read_text(), "### Scoring rows sent as JSON"))[0]
    names = {"pd": pd, "io": io, "json": json, "scoring": scoring, "stored": stored}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(compile(block, "README.md", "exec"), names)
    pd.testing.assert_frame_equal(names["received"], scoring, check_exact=True)
    assert direct.notna().to_numpy()[:, 1:].any()
    pd.testing.assert_frame_equal(names["from_request"], direct)


def test_spark_road_runs_as_written(spark):
    """The Spark road's blocks in order, on the running session (their getOrCreate finds it)."""
    from zarn_kelpo_utils.drift.batch.constraints.entity import RallowenSet

    text = README.read_text()
    script = "\n".join(block for heading in SPARK_ROAD for block in python_blocks(section(text, heading)))
    names = {}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(compile(script, "README.md", "exec"), names)

    record = names["record"]
    assert record["version"] == "0.02_batch"
    assert [c["name"] for c in record["columns"]] == ["region", "plan", "items", "age", "price"]
    assert {c["name"] for c in record["constraints"]} == {
        "numeric_range", "categorical_numeric_range", "categorical_categorical_distribution", "categorical_distribution"}
    rare = [c["content"]["rare_combinations"] for c in record["constraints"]
            if c["name"] == "categorical_categorical_distribution"]
    assert rare == [[{"source_value": "north", "target_values": ["pro"]}]]
    restored = RallowenSet()
    restored.from_json(record)
    assert len(restored.constraints) == len(record["constraints"])

    drift_model = names["drift_model"]
    assert drift_model.ddm_model is not None
    assert 0 < drift_model.base_model_accuracy < 1 and 0 < drift_model.base_predicted_accuracy <= 1
    assert set(names["ddm_inputs"]) <= {"model_type", "feature_columns", "categorical_columns", "label_column",
                                        "prediction", "probability", "enable_tuning", "max_bins"}
    with tarfile.open(fileobj=io.BytesIO(names["archive"]), mode="r:gz") as tar:
        assert tar.getnames() == ["quarnet.pkl", "ddm_properties.json", "data_drift_constraints.json"]
