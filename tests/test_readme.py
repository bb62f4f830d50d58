"""The README's Python examples run as written: each ```python block in a
fresh interpreter, in an empty folder shared by the blocks in their order
(as a newcomer would run them), bounded in time. A block whose first line
is a comment starting "# not run by the tests:" (one that needs a batch
system) is only compiled; the README must give the reason there."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from cli_runner import child_env

README = Path(__file__).resolve().parent.parent / "README.md"
NOT_RUN = "# not run by the tests:"


def python_blocks():
    if not README.exists():  # a copy of the tests without the source tree
        return []
    text = README.read_text()
    return re.findall(r"^```python\n(.*?)^```", text, flags=re.S | re.M)


BLOCKS = python_blocks()
# the Dask example starts workers: marked as the cluster tests are
CASES = [pytest.param(k, marks=[pytest.mark.cluster] if "brellix.dask" in b else [],
                      id=f"block{k}") for k, b in enumerate(BLOCKS)]


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    return tmp_path_factory.mktemp("readme")


def test_the_readme_has_its_examples():
    if not README.exists():
        pytest.skip("no README.md beside these tests")
    assert len(BLOCKS) >= 4
    assert sum(block.startswith(NOT_RUN) for block in BLOCKS) == 1


@pytest.mark.parametrize("number", CASES)
def test_a_readme_example_runs_as_written(folder, number):
    block = BLOCKS[number]
    compile(block, f"README.md block {number}", "exec")
    if block.startswith(NOT_RUN):
        return
    if "brellix.torch" in block:  # torch is optional: its leg of the test command runs this
        pytest.importorskip("torch")
    done = subprocess.run([sys.executable, "-c", block], cwd=folder, capture_output=True,
                          text=True, timeout=600, env=child_env())
    assert done.returncode == 0, done.stderr[-3000:]
    # no index was written beside the data
    assert not [p for p in os.listdir(folder) if p.endswith(".frames.npz")]
