"""Every Python block of the documentation's getting-started page runs as written."""

import pathlib
import re
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
PAGE = ROOT / "docs" / "getting-started.md"


def blocks():
    if not PAGE.exists():
        return []
    return re.findall(r"^```python\n(.*?)^```$", PAGE.read_text(encoding="utf-8"), re.M | re.S)


@pytest.mark.skipif(not PAGE.exists(), reason="docs/ is not beside the tests")
def test_the_page_has_python_blocks():
    assert len(blocks()) >= 3


@pytest.mark.parametrize("index", range(len(blocks())))
def test_block_runs(tmp_path, index):
    # In a folder of its own holding the example the page reads, as a reader
    # would run it from a checkout; each block stands alone.
    (tmp_path / "examples").mkdir()
    shutil.copy(ROOT / "examples" / "sample.schem", tmp_path / "examples")
    result = subprocess.run(
        [sys.executable, "-c", blocks()[index]], cwd=tmp_path, capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip(), "the block printed nothing"
