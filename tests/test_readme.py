"""The README's example runs as written, learns every kind the README lists and shows what it caught."""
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


@pytest.fixture(scope="module")
def example_output(tmp_path_factory):
    text = README.read_text()
    blocks = re.findall(r"^```python\n(.*?)^```", text, flags=re.M | re.S)
    assert len(blocks) == 1, "the README holds one Python example"
    folder = tmp_path_factory.mktemp("readme")
    (folder / "example.py").write_text(blocks[0])
    run = subprocess.run([sys.executable, "example.py"], cwd=folder, capture_output=True, text=True)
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
    # The last line reads the result frame by row: as many marks as violation lines naming the row.
    assert ast.literal_eval(out.splitlines()[-1]) == lines_naming
