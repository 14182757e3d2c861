"""The installed `tessra` command: `info` names each file's real format and counts
its blocks, `convert` writes exactly the blocks it read in the format asked
for, a failed conversion never leaves a half-written or clobbered output, and
every failure is one stderr line naming the file, with exit status 1."""

import gzip
import io
import json
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig

import numpy as np
import pytest

import nbt_builder as nb
import tessra
import trq_builder as tb
from test_extras import sponge_v2
from test_formats import parse_nbt

CORPUS = pathlib.Path(__file__).resolve().parents[3] / "shared" / "corpus"

# A 3 x 2 x 4 box: 10 stone, 5 air, 6 logs, a chest, 2 air, in walk order.
CORNER, SIZE = (2, 0, 5), (3, 2, 4)
RUNS = [
    ("minecraft:stone", 10),
    ("minecraft:air", 5),
    ("minecraft:oak_log[axis=y]", 6),
    ("minecraft:chest[facing=north,waterlogged=false]", 1),
    ("minecraft:air", 2),
]
COUNTS = {"minecraft:stone": 10, "minecraft:oak_log": 6, "minecraft:chest": 1}

# MCEdit, 3 x 1 x 2: granite, nothing, stairs from a data value stairs never
# had (id 53, data 10, which prints a notice), cobblestone, red wool, granite.
MCEDIT = nb.mcedit(3, 1, 2, [1, 0, 53, 4, 35, 1], [1, 0, 10, 0, 14, 1])
MCEDIT_COUNTS = {"minecraft:granite": 2, "minecraft:oak_stairs": 1, "minecraft:cobblestone": 1, "minecraft:red_wool": 1}

EXTENSIONS = {"trq": ".trq", "sponge": ".schem", "mojang": ".nbt", "litematic": ".litematic"}


def _script():
    found = shutil.which("tessra") or os.path.join(sysconfig.get_path("scripts"), "tessra")
    if not os.path.exists(found):
        pytest.fail("the tessra command is not installed (pip install . installs it)")
    return found


def interruptible():
    """For Popen's preexec_fn: the command gets SIGINT as a terminal would give
    it, even when the tests run as a background job (which inherits it
    ignored, as the command then rightly keeps it)."""
    import signal

    signal.signal(signal.SIGINT, signal.SIG_DFL)


def run(*args, cwd=None, text=True):
    return subprocess.run([_script(), *map(str, args)], capture_output=True, text=text, cwd=cwd, timeout=120)


def error_lines(result):
    """The failure lines of stderr, without the indented lines explaining one."""
    return [line for line in result.stderr.splitlines() if line.strip() and not line.startswith("  ")]


def assert_one_error_naming(result, name):
    assert result.returncode == 1, result
    lines = error_lines(result)
    assert len(lines) == 1, result.stderr
    assert lines[0].startswith(f"tessra: {name}: "), lines[0]
    assert len(lines[0]) > len(f"tessra: {name}: ")


def write_format(path, kind):
    """The fixture box written by the module's own writer for `kind`."""
    if kind == "mcedit":
        path.write_bytes(MCEDIT)
        return path
    source = tb.trq_file(CORNER, SIZE, RUNS)
    if kind == "trq":
        path.write_bytes(source)
    else:
        with tessra.open(source) as reader:
            reader.save(str(path), kind)
    return path


def relative_blocks(path):
    """Every block as (position relative to the lowest corner of the blocks,
    name, properties), sorted: writers may move a box (structure files keep
    no corner), but not shuffle or lose its blocks."""
    with tessra.open(str(path)) as reader:
        blocks = [(block.position(), block.state()) for block in reader.read_full()]
    if not blocks:
        return []
    low = [min(getattr(p, axis)() for p, _ in blocks) for axis in "xyz"]
    return sorted(
        ((p.x() - low[0], p.y() - low[1], p.z() - low[2]), s.name(), sorted(s.properties())) for p, s in blocks
    )


def names(most_common):
    """{name: count} from info's most common states."""
    return {entry["state"].split("[")[0]: entry["count"] for entry in most_common}


BAD_INPUTS = {
    "not-gzip": b"plain bytes, not a schematic",
    "empty": b"",
    "gzip-garbage": gzip.compress(b"\x07" * 64),
    "cut-trq": tb.trq_file(CORNER, SIZE, RUNS)[:-12],
}


# --- info ---------------------------------------------------------------------


@pytest.mark.parametrize("kind", ["trq", "sponge", "mojang", "litematic", "mcedit"])
def test_info_json_names_the_format_and_counts_blocks(tmp_path, kind):
    path = write_format(tmp_path / f"box.{kind}", kind)
    result = run("info", "--json", "--top", "10", path)
    assert result.returncode == 0, result.stderr
    (report,) = json.loads(result.stdout)
    assert report["file"] == str(path)
    assert report["format"] == kind
    expected = MCEDIT_COUNTS if kind == "mcedit" else COUNTS
    assert names(report["most_common"]) == expected
    assert report["blocks"] == sum(expected.values())
    assert report["distinct_states"] == len(expected)
    if kind == "mcedit":
        assert report["boundary"]["size"] == [3, 1, 2]
        assert result.stderr == ""  # notices only with -v
    else:
        assert all(got >= want for got, want in zip(report["boundary"]["size"], SIZE))
    if kind == "trq":
        assert report["boundary"] == {"min": list(CORNER), "size": list(SIZE)}


def test_info_text_output(tmp_path):
    path = write_format(tmp_path / "box.trq", "trq")
    result = run("info", "--top", "2", path)
    assert result.returncode == 0, result.stderr
    lines = [line.split() for line in result.stdout.splitlines()]
    assert ["format:", "trq"] in lines
    assert ["box:", "3", "x", "2", "x", "4", "from", "(2,", "0,", "5)"] in lines
    assert ["blocks:", "17", "non-air"] in lines
    assert ["states:", "3", "distinct"] in lines
    assert ["10", "minecraft:stone"] in lines and ["6", "minecraft:oak_log[axis=y]"] in lines
    assert not any("chest" in line for line in result.stdout.splitlines())  # --top 2
    assert result.stderr == ""


@pytest.mark.parametrize("bad", sorted(BAD_INPUTS))
def test_info_reports_a_broken_file_and_goes_on(tmp_path, bad):
    good = write_format(tmp_path / "good.trq", "trq")
    broken = tmp_path / f"{bad}.nbt"
    broken.write_bytes(BAD_INPUTS[bad])
    result = run("info", "--json", broken, good)
    assert_one_error_naming(result, broken)
    reports = json.loads(result.stdout)
    assert [r["file"] for r in reports] == [str(broken), str(good)]
    assert reports[0]["error"] and "format" not in reports[0]
    assert reports[1]["format"] == "trq" and reports[1]["blocks"] == 17


def test_info_says_why_each_named_reader_refused_a_file(tmp_path):
    doc = nb.document("", {"Width": nb.short(1), "Height": nb.short(1), "Length": nb.short(1), "Palette": nb.int_(3)})
    path = tmp_path / "odd.schem"
    path.write_bytes(doc)
    result = run("info", path)
    assert result.returncode == 1
    lines = result.stderr.splitlines()
    assert lines[0] == f"tessra: {path}: No matching format found"
    assert [line.split(":")[0] for line in lines[1:]] == ["  as TRQ", "  as Sponge", "  as Mojang structure", "  as Litematic"]
    assert lines[2] == "  as Sponge: Failed to process palette: Sponge: 'Palette' tag is not a Compound"
    assert lines[3] == "  as Mojang structure: Size not found in header"
    # The JSON report keeps the library's own message.
    (report,) = json.loads(run("info", "--json", path).stdout)
    assert report["error"] == "No matching format found"


@pytest.mark.parametrize("what", ["missing", "directory"])
def test_info_on_what_is_not_a_file(tmp_path, what):
    target = tmp_path / what
    if what == "directory":
        target.mkdir()
    result = run("info", target)
    assert_one_error_naming(result, target)
    assert result.stdout == ""


CORPUS_FORMATS = {"sponge": "sponge", "structure": "mojang", "mcedit": "mcedit", "litematic": "litematic"}


@pytest.mark.skipif(not CORPUS.is_dir(), reason="the shared corpus of real files is not present")
@pytest.mark.parametrize("folder", sorted(CORPUS_FORMATS))
def test_info_on_real_files_names_their_format_or_fails_cleanly(folder):
    # A file may be refused (some are degenerate), but never reported as
    # another format, and what info counts is what detection reads.
    for path in sorted((CORPUS / folder).iterdir()):
        result = run("info", "--json", path)
        if result.returncode != 0:
            assert_one_error_naming(result, path)
            continue
        (report,) = json.loads(result.stdout)
        assert report["format"] == CORPUS_FORMATS[folder], path
        with tessra.open(str(path)) as reader:
            read = [b for bulk in reader.iter_bulks() for b in bulk]
        solid = [b for b in read if b.state().name() not in ("minecraft:air", "minecraft:cave_air", "minecraft:void_air")]
        assert report["blocks"] == len(solid), path


# --- convert ------------------------------------------------------------------


@pytest.mark.parametrize("source_kind", ["trq", "mcedit"])
@pytest.mark.parametrize("target_kind", ["trq", "sponge", "mojang", "litematic"])
def test_convert_by_extension_keeps_every_block(tmp_path, source_kind, target_kind):
    source = write_format(tmp_path / "in.bin", source_kind)
    output = tmp_path / ("out" + EXTENSIONS[target_kind])
    result = run("convert", source, output)
    assert result.returncode == 0, result.stderr
    assert relative_blocks(output) == relative_blocks(source)
    (report,) = json.loads(run("info", "--json", output).stdout)
    assert report["format"] == target_kind
    assert sorted(os.listdir(tmp_path)) == sorted(["in.bin", output.name])
    if target_kind == "litematic":
        # Written through a temporary file, yet named after the output.
        assert list(nb.parse(gzip.decompress(output.read_bytes()))["Regions"]) == ["out"]


@pytest.mark.parametrize("name, to", [("out.data", "mojang"), ("out.TRQ", "trq"), ("out", "TRQ")])
def test_convert_to_names_the_format_of_an_unknown_extension(tmp_path, name, to):
    source = write_format(tmp_path / "in.trq", "trq")
    result = run("convert", "--to", to, source, tmp_path / name)
    assert result.returncode == 0, result.stderr
    (report,) = json.loads(run("info", "--json", tmp_path / name).stdout)
    assert report["format"] == to.lower()
    assert report["blocks"] == 17


def test_convert_replaces_an_existing_output_keeping_its_permissions(tmp_path):
    source = write_format(tmp_path / "in.trq", "trq")
    output = tmp_path / "out.nbt"
    output.write_bytes(b"old contents")
    output.chmod(0o640)
    assert run("convert", source, output).returncode == 0
    assert relative_blocks(output) == relative_blocks(source)
    assert output.stat().st_mode & 0o777 == 0o640


@pytest.mark.parametrize("spelling", ["same", "dotted", "hardlink", "symlink"])
def test_convert_refuses_to_overwrite_its_input(tmp_path, spelling):
    source = write_format(tmp_path / "box.trq", "trq")
    original = source.read_bytes()
    output = {
        "same": source,
        "dotted": tmp_path / "." / "box.trq",
        "hardlink": tmp_path / "link.trq",
        "symlink": tmp_path / "alias.trq",
    }[spelling]
    if spelling == "hardlink":
        os.link(source, output)
    elif spelling == "symlink":
        output.symlink_to(source)
    result = run("convert", "--to", "trq", source, output)
    assert_one_error_naming(result, output)
    assert source.read_bytes() == original


@pytest.mark.parametrize("name, to", [("out.trq", "sponge"), ("out.schem", "mojang"), ("out.NBT", "trq")])
def test_convert_refuses_an_extension_of_another_format(tmp_path, name, to):
    source = write_format(tmp_path / "in.trq", "trq")
    result = run("convert", "--to", to, source, tmp_path / name)
    assert_one_error_naming(result, tmp_path / name)
    assert f"names the {EXTENSION_FORMATS[name.split('.')[1].lower()]} format, not {to}" in result.stderr
    assert sorted(os.listdir(tmp_path)) == ["in.trq"]


EXTENSION_FORMATS = {"trq": "trq", "schem": "sponge", "nbt": "mojang"}


@pytest.mark.parametrize("name", ["out.dat", "out.schematic", "out"])
def test_convert_refuses_to_guess_the_format(tmp_path, name):
    source = write_format(tmp_path / "in.trq", "trq")
    result = run("convert", source, tmp_path / name)
    assert_one_error_naming(result, tmp_path / name)
    assert "--to" in result.stderr
    assert sorted(os.listdir(tmp_path)) == ["in.trq"]


@pytest.mark.parametrize("bad", sorted(BAD_INPUTS))
@pytest.mark.parametrize("existing", [False, True])
def test_failed_conversion_leaves_no_trace(tmp_path, bad, existing):
    source = tmp_path / "broken.trq"
    source.write_bytes(BAD_INPUTS[bad])
    output = tmp_path / "out.schem"
    if existing:
        output.write_bytes(b"precious")
    result = run("convert", source, output)
    assert_one_error_naming(result, source)
    if existing:
        assert output.read_bytes() == b"precious"
    assert sorted(os.listdir(tmp_path)) == sorted(["broken.trq"] + (["out.schem"] if existing else []))


@pytest.mark.parametrize("case", ["missing input", "missing output folder", "output is a folder"])
def test_convert_names_the_file_it_cannot_use(tmp_path, case):
    source = write_format(tmp_path / "in.trq", "trq")
    if case == "missing input":
        source, output, named = tmp_path / "nope.trq", tmp_path / "out.trq", tmp_path / "nope.trq"
    elif case == "missing output folder":
        output = named = tmp_path / "no" / "out.trq"
    else:
        output = named = tmp_path / "folder.trq"
        output.mkdir()
    assert_one_error_naming(run("convert", source, output), named)


def test_progress_shows_only_when_asked_or_on_a_terminal(tmp_path):
    source = write_format(tmp_path / "in.trq", "trq")
    piped = run("convert", source, tmp_path / "a.nbt")
    assert piped.returncode == 0 and piped.stderr == ""
    forced = run("convert", "--progress", source, tmp_path / "b.nbt", text=False)
    assert forced.returncode == 0
    assert b"\r\x1b[Kin.trq  [" in forced.stderr and b"% " in forced.stderr and b" read" in forced.stderr
    assert forced.stderr.endswith(b"\r\x1b[K")  # the line is cleared when done
    assert relative_blocks(tmp_path / "b.nbt") == relative_blocks(source)


DROPPED = "save: 1 block entity and 1 entity dropped; the trq format cannot hold them"


def test_convert_names_what_the_output_cannot_hold_in_one_line(tmp_path):
    source = tmp_path / "chest.schem"
    source.write_bytes(sponge_v2())
    result = run("convert", source, tmp_path / "out.trq")
    assert result.returncode == 0
    assert error_lines(result) == [f"tessra: {source}: {DROPPED}"]
    for name in ("out.nbt", "out.litematic"):
        kept = run("convert", source, tmp_path / name)
        assert kept.returncode == 0 and kept.stderr == "", name
        with tessra.open(str(tmp_path / name)) as reader:
            assert [be[3] for be in reader.block_entities()] == ["minecraft:chest"], name


@pytest.mark.parametrize("version, expected", [(None, 3), ("2", 2), ("3", 3)])
def test_convert_writes_the_sponge_version_asked_for(tmp_path, version, expected):
    source = write_format(tmp_path / "in.trq", "trq")
    output = tmp_path / "out.schem"
    result = run("convert", *(["--sponge-version", version] if version else []), source, output)
    assert result.returncode == 0, result.stderr
    root = parse_nbt(gzip.decompress(output.read_bytes()))
    assert root.get("Schematic", root)["Version"] == expected
    assert relative_blocks(output) == relative_blocks(source)


@pytest.mark.parametrize(
    "option, output, message",
    [
        (["--sponge-version", "2"], "out.nbt", "--sponge-version: applies to sponge output only, not mojang"),
        (["--no-preview"], "out.schem", "--no-preview: applies to litematic output only, not sponge"),
    ],
)
def test_writer_options_for_another_format_are_refused(tmp_path, option, output, message):
    source = write_format(tmp_path / "in.trq", "trq")
    result = run("convert", *option, source, tmp_path / output)
    assert result.returncode == 1
    assert error_lines(result) == [f"tessra: {message}"]
    assert os.listdir(tmp_path) == ["in.trq"]


def test_no_preview_leaves_the_picture_out(tmp_path):
    from test_litematic import preview_of

    source = write_format(tmp_path / "in.trq", "trq")
    assert run("convert", source, tmp_path / "with.litematic").returncode == 0
    assert run("convert", "--no-preview", source, tmp_path / "without.litematic").returncode == 0
    assert len(preview_of(tmp_path / "with.litematic")) == 140
    assert preview_of(tmp_path / "without.litematic") is None


# --- convert into a folder ------------------------------------------------------


@pytest.mark.parametrize("jobs", ["1", "3"])
def test_folder_conversion_goes_on_past_a_broken_file(tmp_path, jobs):
    inputs = tmp_path / "in"
    inputs.mkdir()
    good = [
        write_format(inputs / "a.trq", "trq"),
        write_format(inputs / "b.nbt", "mojang"),
        write_format(inputs / "c.schematic", "mcedit"),
    ]
    broken = inputs / "d.trq"
    broken.write_bytes(BAD_INPUTS["cut-trq"])
    out = tmp_path / "out"
    result = run("convert", "-o", out, "--to", "sponge", "-j", jobs, *good[:2], broken, good[2])
    assert result.returncode == 1
    # The broken file's line and the count; no notices without -v.
    lines = error_lines(result)
    assert len(lines) == 2 and lines[0].startswith(f"tessra: {broken}: ")
    assert lines[1] == "tessra: 1 of 4 conversions failed"
    assert sorted(os.listdir(out)) == ["a.schem", "b.schem", "c.schem"]
    for source in good:
        assert relative_blocks(out / (source.stem + ".schem")) == relative_blocks(source)


@pytest.mark.parametrize("jobs", ["1", "2"])
def test_folder_conversion_notes_what_each_output_cannot_hold(tmp_path, jobs):
    sources = [tmp_path / "a.schem", tmp_path / "b.schem"]
    for source in sources:
        source.write_bytes(sponge_v2())
    result = run("convert", "-o", tmp_path / "out", "--to", "trq", "-j", jobs, *sources)
    assert result.returncode == 0
    assert sorted(error_lines(result)) == [f"tessra: {source}: {DROPPED}" for source in sources]


def test_folder_conversion_refuses_two_inputs_with_one_output_name(tmp_path):
    (tmp_path / "x").mkdir()
    (tmp_path / "y").mkdir()
    first = write_format(tmp_path / "x" / "house.trq", "trq")
    second = write_format(tmp_path / "y" / "house.nbt", "mojang")
    out = tmp_path / "out"
    result = run("convert", "-o", out, "--to", "trq", first, second)
    assert result.returncode == 1
    assert error_lines(result)[0].startswith(f"tessra: {second}: ")
    assert os.listdir(out) == ["house.trq"]
    assert relative_blocks(out / "house.trq") == relative_blocks(first)


# --- usage ----------------------------------------------------------------------


@pytest.mark.parametrize("command", [[], ["info"], ["convert"]])
def test_every_command_has_help(command):
    result = run(*command, "--help")
    assert result.returncode == 0
    assert result.stdout.startswith("usage: tessra")


@pytest.mark.parametrize(
    "args",
    [[], ["info"], ["convert", "a.trq"], ["convert", "a", "b", "c"], ["convert", "-o", "d", "a.trq"],
     ["convert", "--to", "mcedit", "a", "b.trq"], ["convert", "-j", "0", "-o", "d", "--to", "trq", "a"],
     ["convert", "--sponge-version", "4", "a", "b.schem"]],
)
def test_usage_errors_exit_2_without_touching_files(tmp_path, args):
    result = run(*args, cwd=tmp_path)
    assert result.returncode == 2
    assert "usage: tessra" in result.stderr
    assert os.listdir(tmp_path) == []


# --- notices, --from, --version ---------------------------------------------------

NOTICE = ("MCEdit: Converted legacy block ID 53 with data 10 to modern state "
          "minecraft:oak_stairs[facing=east,half=bottom,shape=straight,waterlogged=false]")


@pytest.mark.parametrize("command", ["info", "convert"])
def test_notices_show_with_v_after_the_file_name(tmp_path, command):
    path = write_format(tmp_path / "box.schematic", "mcedit")
    args = ["info", "--json"] if command == "info" else ["convert", "--to", "trq"]
    tail = [path] if command == "info" else [path, tmp_path / "out.trq"]
    plain, verbose, quiet = (run(*args, *flags, *tail) for flags in ([], ["-v"], ["-q"]))
    for result in (plain, verbose, quiet):
        assert result.returncode == 0, result.stderr
    assert plain.stderr == quiet.stderr == ""
    assert verbose.stderr.splitlines() == [f"tessra: {path}: {NOTICE}"]
    if command == "info":
        assert json.loads(verbose.stdout)[0]["format"] == "mcedit"  # stdout stays the report alone


def test_folder_conversion_shows_notices_from_its_workers(tmp_path):
    source = write_format(tmp_path / "a.schematic", "mcedit")
    other = write_format(tmp_path / "b.trq", "trq")
    result = run("convert", "-v", "-j", "2", "--to", "sponge", "-o", tmp_path / "out", source, other)
    assert result.returncode == 0, result.stderr
    assert error_lines(result) == [f"tessra: {source}: {NOTICE}"]


# MCEdit, 2 x 1 x 2: ids 253 and 254 name no block, so three positions become air.
MCEDIT_UNKNOWN = nb.mcedit(2, 1, 2, [253, 1, 253, 254], [0, 0, 3, 0])


def test_info_counts_positions_made_air_and_the_extras(tmp_path):
    path = tmp_path / "mod.schematic"
    path.write_bytes(MCEDIT_UNKNOWN)
    sponge = tmp_path / "chest.schem"
    sponge.write_bytes(sponge_v2())
    plain, verbose = run("info", path, sponge), run("info", "-v", path, sponge)
    assert plain.returncode == verbose.returncode == 0, plain.stderr + verbose.stderr
    lines = [line.split() for line in plain.stdout.splitlines()]
    assert ["unknown", "ids:", "3", "positions", "became", "air"] in lines
    assert ["blocks:", "1", "non-air"] in lines
    # The Sponge file has no unknown ids, a chest, a pig and a data version.
    sponge_part = [line.split() for line in plain.stdout.split("\n\n")[1].splitlines()]
    assert not any(line[:2] == ["unknown", "ids:"] for line in sponge_part)
    for expected in (["block", "entities:", "1"], ["entities:", "1"], ["data", "version:", "3465"]):
        assert expected in sponge_part
    assert ["data", "version:", "none"] in lines and ["block", "entities:", "0"] in lines
    # -v names the ids, in the report and in the reader's own lines on stderr.
    assert "  unknown ids:    3 positions became air: ids 253, 254" in verbose.stdout.splitlines()
    assert f"tessra: {path}: MCEdit: Warning - 3 positions of unrecognized block IDs treated as air" in verbose.stderr
    (report, other) = json.loads(run("info", "--json", path, sponge).stdout)
    assert (report["unknown_as_air"], report["unknown_ids"]) == (3, [253, 254])
    assert (report["block_entities"], report["entities"], report["data_version"]) == (0, 0, None)
    assert (other["unknown_as_air"], other["block_entities"], other["entities"], other["data_version"]) == (0, 1, 1, 3465)


@pytest.mark.parametrize("folder", [False, True])
def test_convert_says_how_many_positions_became_air(tmp_path, folder):
    path = tmp_path / "mod.schematic"
    path.write_bytes(MCEDIT_UNKNOWN)
    if folder:
        result = run("convert", "-j", "2", "--to", "trq", "-o", tmp_path / "out", path, write_format(tmp_path / "b.trq", "trq"))
    else:
        result = run("convert", path, tmp_path / "out.trq")
    assert result.returncode == 0, result.stderr
    assert error_lines(result) == [f"tessra: {path}: 3 positions became air: unknown block ids 253, 254"]


def test_from_names_the_input_format(tmp_path):
    source = write_format(tmp_path / "box.bin", "sponge")
    result = run("info", "--json", "--from", "SPONGE", source)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout)[0]["format"] == "sponge"
    wrong = run("info", "--from", "trq", source)
    assert_one_error_naming(wrong, source)
    assert "TRQ" in wrong.stderr
    converted = run("convert", "--from", "sponge", source, tmp_path / "out.trq")
    assert converted.returncode == 0, converted.stderr
    assert relative_blocks(tmp_path / "out.trq") == relative_blocks(source)
    refused = run("convert", "--from", "mojang", source, tmp_path / "out.nbt")
    assert_one_error_naming(refused, source)
    assert not (tmp_path / "out.nbt").exists()


def test_version():
    result = run("--version")
    assert result.returncode == 0
    assert result.stdout.strip() == f"tessra {tessra.__version__} (inflate: {tessra.inflate_backend})"


def python_m_tessra(*args, cwd):
    return subprocess.run([sys.executable, "-m", "tessra", *map(str, args)], capture_output=True, text=True,
                          cwd=cwd, timeout=120)


def test_python_m_tessra_is_the_command(tmp_path):
    path = write_format(tmp_path / "box.trq", "trq")
    # Run from a folder of its own, so the installed package is the one found.
    (report,) = json.loads(python_m_tessra("info", "--json", path, cwd=tmp_path).stdout)
    assert report["format"] == "trq" and names(report["most_common"]) == COUNTS
    for args in (["--help"], ["convert", "--help"], ["info", "--from", "mcedit", path]):
        module, script = python_m_tessra(*args, cwd=tmp_path), run(*args)
        assert (module.returncode, module.stdout, module.stderr) == (script.returncode, script.stdout, script.stderr)
        assert module.stdout or module.stderr


# --- outputs that are not regular files; interrupts ----------------------------------


def test_convert_writes_into_a_device_in_place(tmp_path):
    import stat

    device = tmp_path / "null"
    try:
        os.mknod(device, stat.S_IFCHR | 0o666, os.makedev(1, 3))  # the numbers of /dev/null
    except PermissionError:
        pytest.skip("making a device node needs root")
    source = write_format(tmp_path / "in.trq", "trq")
    result = run("convert", "--to", "sponge", source, device)
    assert result.returncode == 0, result.stderr
    assert stat.S_ISCHR(os.stat(device).st_mode)
    assert sorted(os.listdir(tmp_path)) == ["in.trq", "null"]


def big_trq(path, seed=1):
    """About four million blocks in runs of random states: seconds to convert."""
    import random

    rng = random.Random(seed)
    palette = [f"minecraft:stone[n={i}]" for i in range(64)]
    size = (256, 64, 256)
    total, runs = size[0] * size[1] * size[2], []
    while total:
        n = min(rng.randint(1, 40), total)
        runs.append((palette[rng.randrange(len(palette))], n))
        total -= n
    path.write_bytes(tb.trq_file((0, 0, 0), size, runs))
    return path


def wait_for_temporary(folder, process, timeout=120):
    """Waits until a conversion into `folder` has started writing."""
    import time

    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if any(name.endswith(".part") for name in os.listdir(folder)):
            time.sleep(0.2)  # well inside the library's work
            return
        assert process.poll() is None, process.communicate()
        time.sleep(0.01)
    pytest.fail("the conversion never started")


@pytest.mark.parametrize("signal_name, status", [("SIGINT", 130), ("SIGTERM", -15)])
def test_an_interrupted_conversion_leaves_nothing_behind(tmp_path, signal_name, status):
    import signal

    source = big_trq(tmp_path / "big.trq")
    out = tmp_path / "out"
    out.mkdir()
    process = subprocess.Popen([_script(), "convert", source, out / "big.nbt"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, preexec_fn=interruptible)
    wait_for_temporary(out, process)
    process.send_signal(getattr(signal, signal_name))
    _, err = process.communicate(timeout=60)
    assert process.returncode == status, err
    assert os.listdir(out) == []
    if signal_name == "SIGINT":
        assert err.strip() == "tessra: interrupted"


def _writing_worker(pid):
    """The worker process of command `pid` that has a temporary output open."""
    children = pathlib.Path(f"/proc/{pid}/task/{pid}/children").read_text().split()
    for child in map(int, children):
        try:
            fds = os.listdir(f"/proc/{child}/fd")
            if any(os.readlink(f"/proc/{child}/fd/{fd}").endswith(".part") for fd in fds):
                return child
        except OSError:
            continue  # gone, or not ours to look into
    return None


def test_a_worker_stopped_alone_fails_its_file_by_name(tmp_path):
    import signal
    import time

    inputs = [big_trq(tmp_path / f"in{i}.trq", seed=i) for i in range(3)]
    out = tmp_path / "out"
    out.mkdir()
    process = subprocess.Popen([_script(), "convert", "-j", "2", "--to", "mojang", "-o", out, *inputs],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    wait_for_temporary(out, process)
    end = time.monotonic() + 60
    while (worker := _writing_worker(process.pid)) is None:
        assert time.monotonic() < end and process.poll() is None
        time.sleep(0.01)
    os.kill(worker, signal.SIGTERM)
    _, err = process.communicate(timeout=300)
    assert process.returncode == 1, err
    failed = [line for line in err.splitlines() if line.endswith(": the conversion was stopped by SIGTERM")]
    assert len(failed) == 1, err
    # Every other input is converted; nothing is missing in silence.
    converted = sorted(os.listdir(out))
    stopped = next(p for p in inputs if failed[0].startswith(f"tessra: {p}:"))
    assert converted == sorted(p.stem + ".nbt" for p in inputs if p != stopped), err
    assert err.splitlines()[-1] == "tessra: 1 of 3 conversions failed"


def test_a_folder_conversion_keeps_an_inherited_ignored_sigint(tmp_path):
    import signal

    inputs = [big_trq(tmp_path / f"in{i}.trq", seed=i) for i in range(3)]
    out = tmp_path / "out"
    out.mkdir()
    # As a shell starts `tessra ... &`: SIGINT ignored; then the whole group is interrupted.
    process = subprocess.Popen([_script(), "convert", "-j", "2", "--to", "mojang", "-o", out, *inputs],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
                               preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
    wait_for_temporary(out, process)
    os.killpg(process.pid, signal.SIGINT)
    _, err = process.communicate(timeout=300)
    assert (process.returncode, err) == (0, "")
    assert sorted(os.listdir(out)) == ["in0.nbt", "in1.nbt", "in2.nbt"]


def test_an_interrupted_folder_conversion_starts_no_further_file(tmp_path):
    import signal

    inputs = [big_trq(tmp_path / f"in{i}.trq", seed=i) for i in range(4)]
    out = tmp_path / "out"
    out.mkdir()
    # Only the main process is told, as by kill: it must stop its workers itself.
    process = subprocess.Popen([_script(), "convert", "-j", "2", "--to", "mojang", "-o", out, *inputs],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=interruptible)
    wait_for_temporary(out, process)
    process.send_signal(signal.SIGINT)
    _, err = process.communicate(timeout=60)
    assert process.returncode == 130, err
    assert os.listdir(out) == []


class _Shown:
    """A display that is always due and keeps what it was asked to draw."""

    enabled = True

    def __init__(self):
        self.lines = []

    def due(self):
        return True

    def draw(self, text, label=""):
        self.lines.append(text)

    def clear(self):
        pass


def test_progress_of_a_structure_output_counts_its_entries():
    from tessra.cli.progress import ByteProgress

    out = io.BytesIO()
    # 6 x 5 x 7 = 210 entries.
    palette = ["minecraft:air", "minecraft:stone", "minecraft:oak_log[axis=y]"]
    indices = np.fromfunction(lambda x, y, z: (x + y + z) % 3, (6, 5, 7), dtype=np.int64)
    tessra.save_array(out, palette, indices, format="mojang")
    shown = _Shown()
    progress = ByteProgress(shown, "x.nbt", 0, "mojang")
    data = out.getvalue()
    seen = []
    for start in range(0, len(data), 7):  # entry headers split across chunks
        progress.wrote(data[start : start + 7])
        progress.tick()
        seen.append(shown.lines[-1])
    assert seen[-1].startswith("[########################] 100%  210 of 210 entries written, ")
    counted = [line for line in seen if "entries written" in line]
    done = [int(line.split("%  ")[1].split(" of ")[0]) for line in counted]
    assert done == sorted(done) and done[0] < 210 and len(set(done)) > 10
    # Other formats keep the count of bytes.
    other = _Shown()
    bytes_only = ByteProgress(other, "x.trq", 0, "trq")
    bytes_only.wrote(data)
    bytes_only.tick()
    assert "entries" not in other.lines[-1]
