"""The scripts in examples/ do what the Python guide says of them, for every format."""

import pathlib
import subprocess
import sys

import pytest

import tessra
import trq_builder as tb

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def blocks_of(path):
    with tessra.open(path) as reader:
        return [(b.x, b.y, b.z, str(b.state)) for b in reader.read_full()]


@pytest.mark.skipif(not EXAMPLES.is_dir(), reason="examples/ is not beside the tests")
@pytest.mark.parametrize("source, target", [("litematic", "trq"), ("trq", "litematic")])
def test_convert_folder_reads_and_writes_every_format(tmp_path, source, target):
    folder = tmp_path / "in"
    folder.mkdir()
    with tessra.open(tb.line(5)) as reader:
        reader.save(folder / f"row{'.litematic' if source == 'litematic' else '.trq'}", source)
    result = subprocess.run(
        [sys.executable, EXAMPLES / "convert_folder.py", folder, tmp_path / "out", "--to", target],
        capture_output=True, text=True, timeout=120,
    )
    assert result.returncode == 0, result.stderr
    (written,) = (tmp_path / "out").iterdir()
    assert written.suffix == (".litematic" if target == "litematic" else ".trq")
    assert blocks_of(written) == blocks_of(next(folder.iterdir()))


@pytest.mark.skipif(not EXAMPLES.is_dir(), reason="examples/ is not beside the tests")
def test_convert_folder_says_when_there_is_nothing_to_convert(tmp_path):
    (tmp_path / "notes.txt").write_text("no schematic here")
    result = subprocess.run(
        [sys.executable, EXAMPLES / "convert_folder.py", tmp_path, tmp_path / "out"],
        capture_output=True, text=True, timeout=120,
    )
    assert result.returncode == 1
    assert "no schematics" in result.stderr
