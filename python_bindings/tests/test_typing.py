"""Type checkers find the installed package with no set-up: mypy checks a typed script that
uses the API, and refuses one that misuses it."""

import os
import pathlib
import subprocess
import sys

import pytest

pytest.importorskip("mypy", reason="mypy is installed by scripts/test.sh")

GOOD = '''
import tessra

def states(path: str) -> dict[str, int]:
    counts: dict[str, int] = {}
    with tessra.open(path, format="sponge") as reader:
        kind: str | None = reader.format()
        box = reader.boundary()
        low: int = box.min_x() + box.d_x()
        for bulk in reader.iter_bulks():
            for block in bulk:
                x: int = block.x
                text = str(block.state)
                counts[text] = counts.get(text, 0) + 1
                assert block.state().name() == block.state.name()
                for part in block:
                    print(part)
    with tessra.open(bytearray(b""), format=None) as reader:
        reader.iterate_blocks(lambda b: print(b.position().x()))
        reader.save("out.trq", "trq")
    return counts

def array_round_trip(path: str) -> int:
    with tessra.open(path) as reader:
        palette, indices, origin = reader.read_array(max_positions=1 << 20)
    first: str = palette[0]
    ox: int = origin[0]
    tessra.save_array("out.schem", palette, indices, origin, format="sponge", version=2)
    whole: tessra.BlockArray = tessra.BlockArray((palette, indices, origin))
    return int(indices.sum()) + ox + len(first) + len(whole.palette)

def writers() -> dict[str, tuple[int, ...]]:
    found: dict[str, tuple[int, ...]] = {}
    for info in tessra.formats():
        if info.writable and info.readable_by_name:
            found[info.keyword + info.label + info.message_prefix + info.extensions[0]] = info.versions
    return found

version: str = tessra.__version__
'''

BAD = '''
import tessra

with tessra.open(5) as reader:
    count: int = reader.format()
wrong: str = tessra.formats()[0].versions
'''


def mypy(tmp_path, source):
    script = tmp_path / "script.py"
    script.write_text(source)
    # Outside the source tree, so the installed package is what mypy finds.
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull, str(script)],
        capture_output=True, text=True, cwd=tmp_path, timeout=300,
    )


def test_mypy_accepts_a_typed_script(tmp_path):
    result = mypy(tmp_path, GOOD)
    assert result.returncode == 0, result.stdout + result.stderr


def guide_tour():
    guide = pathlib.Path(__file__).resolve().parents[2] / "docs" / "python.md"
    if not guide.exists():
        pytest.skip("docs/python.md is not beside the tests")
    text = guide.read_text(encoding="utf-8")
    start = text.index("# Python guide")
    return text[text.index("```python\n", start) + len("```python\n"):text.index("```\n", start + 20)]


def test_mypy_accepts_the_guide_tour(tmp_path):
    # Unpacking a block gives three ints and a state: `state.name()` type-checks.
    result = mypy(tmp_path, guide_tour())
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_refuses_misuse(tmp_path):
    result = mypy(tmp_path, BAD)
    assert result.returncode == 1, result.stdout + result.stderr
    assert 'Argument 1 to "open" has incompatible type "int"' in result.stdout
    assert "str | None" in result.stdout
    assert 'expression has type "tuple[int, ...]", variable has type "str"' in result.stdout
