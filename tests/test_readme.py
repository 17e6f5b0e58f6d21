"""The README's example runs as written."""
import ast
import pathlib
import re
import subprocess
import sys

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def test_readme_example_runs_as_written(tmp_path):
    blocks = re.findall(r"^```python\n(.*?)^```", README.read_text(), flags=re.M | re.S)
    assert len(blocks) == 1, "the README holds one Python example"
    script = tmp_path / "example.py"
    script.write_text(blocks[0])
    run = subprocess.run([sys.executable, script.name], cwd=tmp_path, capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    # The unseen region and the age far out of range are caught and explained; the clean row is not.
    assert "QVRDD9006E The region feature value is unexpected." in run.stdout, run.stdout
    marks = ast.literal_eval(run.stdout.splitlines()[-1])
    assert marks["r1"] == 0 and marks["r2"] > 0 and marks["r3"] > 0, marks
