"""The example in docs/python.md runs and prints what the page shows."""

import os
import re
import subprocess
import sys

from conftest import LIBRARY, REPO


def test_the_guides_example_prints_its_documented_output(sim, tmp_path):
    page = (REPO / "docs" / "python.md").read_text()
    example = re.search(r"## Example\n\n```python\n(.*?)```", page, re.S).group(1)
    shown = re.search(r"Its output on the simulated scanner.*?```text\n(.*?)```", page, re.S).group(1)
    (tmp_path / "example.py").write_text(example)
    env = {k: v for k, v in os.environ.items() if not k.startswith("MORVA_SIM_")}
    env.update(ZEL32_LIBRARY=str(LIBRARY), PYTHONPATH=str(REPO / "python"), PYTHONDONTWRITEBYTECODE="1")
    out = subprocess.run([sys.executable, "example.py"], cwd=tmp_path, env=env, check=True,
                         capture_output=True, text=True).stdout
    assert out == shown
    assert (tmp_path / "steady.bmp").stat().st_size == 1078 + 256 * 255
