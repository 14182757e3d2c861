"""Litematica schematics through the module: regions are read by keyword and by
detection at their world positions, the reader's failures reach Python with
their texts, `save(..., "litematic")` names its one region after the output,
and conversions between Litematica, Sponge, structure and TRQ files keep every
(position, state) pair, real files included."""

import gzip
import io
import pathlib

import pytest

import nbt_builder as nb
import tessra
from test_formats import AIR, CORPUS, contents, failure, needs_corpus, saved, source, walk_xyz_sorted

# --- documents built by hand ------------------------------------------------


def pack(indices, bits):
    """Entries of `bits` bits from bit 0 of long 0 upward, as signed longs."""
    total = 0
    for i, index in enumerate(indices):
        total |= index << (i * bits)
    count = (len(indices) * bits + 63) // 64
    longs = [(total >> (64 * k)) & (2**64 - 1) for k in range(count)]
    return [v - 2**64 if v >= 2**63 else v for v in longs]


def bits_for(size):
    return max(2, (size - 1).bit_length())


def palette_entry(text):
    if "[" not in text:
        return nb.compound({"Name": nb.string(text)})
    name, rest = text[:-1].split("[", 1)
    props = dict(p.split("=", 1) for p in rest.split(","))
    return nb.compound({"Name": nb.string(name), "Properties": nb.compound({k: nb.string(v) for k, v in props.items()})})


def xyz(x, y, z):
    return nb.compound({"x": nb.int_(x), "y": nb.int_(y), "z": nb.int_(z)})


def region(position, size, palette, indices):
    return nb.compound(
        {
            "Position": xyz(*position),
            "Size": xyz(*size),
            "BlockStatePalette": nb.list_(10, [palette_entry(p) for p in palette]),
            "BlockStates": nb.long_array(pack(indices, bits_for(len(palette)))),
            "TileEntities": nb.list_(10),
            "Entities": nb.list_(10),
            "PendingBlockTicks": nb.list_(10),
            "PendingFluidTicks": nb.list_(10),
        }
    )


def litematic(regions, **root):
    entries = {"MinecraftDataVersion": nb.int_(3465), "Version": nb.int_(6), **root}
    return nb.document("", {**entries, "Regions": nb.compound(regions)})


def region_blocks(position, size, palette, indices):
    """The (position, state) pairs of a region from the format's description."""
    low = [p + s + 1 if s < 0 else p for p, s in zip(position, size)]
    sx, _, sz = (abs(s) for s in size)
    out = []
    for i, index in enumerate(indices):
        state = palette[index]
        if state.split("[")[0] not in AIR:
            out.append(((low[0] + i % sx, low[1] + i // (sx * sz), low[2] + i // sx % sz), state))
    return out


PALETTE = [
    "minecraft:air",
    "minecraft:stone",
    "minecraft:oak_log[axis=x]",
    "minecraft:cave_air",
    "minecraft:chest[facing=north,waterlogged=false]",
] + [f"minecraft:wool_{i}" for i in range(20)]  # 25 entries: 5 bits, entries span longs

SMALL = ((5, -3, -2), (-4, 3, 5))  # position, size: x 2..5, y -3..-1, z -2..2


def small_indices():
    volume = 4 * 3 * 5
    return [(i * 7 + i // 3) % len(PALETTE) for i in range(volume)]


# --- reading ----------------------------------------------------------------


@pytest.mark.parametrize("kind", [None, "litematic", "LITEMATIC"])
def test_regions_are_read_at_their_world_positions(kind):
    position, size = SMALL
    indices = small_indices()
    second = ((-100, 0, 0), (1, 1, 2), ["minecraft:air", "minecraft:dirt"], [1, 0])
    doc = litematic({"house": region(position, size, PALETTE, indices), "far": region(*second)})
    box, blocks = contents(doc, kind)
    assert box == ((-100, -3, -2), (106, 4, 5))
    expected = region_blocks(position, size, PALETTE, indices) + region_blocks(*second)
    assert blocks == walk_xyz_sorted(expected)
    assert any(state.startswith("minecraft:oak_log") for _, state in blocks)


@pytest.mark.parametrize(
    "doc, message",
    [
        (nb.document("", {"Version": nb.int_(6)}), "Litematic: Missing or invalid 'Regions' tag"),
        (
            litematic({"r": region((0, 0, 0), (40, 1, 1), ["minecraft:air", "minecraft:stone"], [1])}),
            "Litematic: Region 'r': 'BlockStates' holds 1 longs, too few for 40 x 1 x 1 positions of 2 bits (2 needed)",
        ),
        (
            litematic({"r": region((0, 0, 0), (2, 1, 1), ["minecraft:air", "minecraft:stone", "x:y"], [1, 3])}),
            "Litematic: Region 'r': Palette index 3 at BlockPosition { x: 1, y: 0, z: 0 } "
            "is outside the palette of 3 entries",
        ),
    ],
)
def test_reader_messages_reach_python_unchanged(doc, message):
    assert failure(doc, "litematic") == message


def test_a_huge_declared_region_fails_at_once():
    doc = litematic({"r": region((0, 0, 0), (2**31 - 1, 2**31 - 1, -(2**31)), ["minecraft:stone"], [0])})
    assert failure(doc, "litematic").endswith(
        "too few for 2147483647 x 2147483647 x 2147483648 positions of 2 bits"
    )


# --- writing ------------------------------------------------------------------


def written_document(output):
    data = output.getvalue() if isinstance(output, io.BytesIO) else pathlib.Path(output).read_bytes()
    return nb.parse(gzip.decompress(data))


class Named(io.BytesIO):
    name = "/somewhere/tower.v2.litematic"


@pytest.mark.parametrize(
    "make_output, region_name",
    [
        (lambda tmp: str(tmp / "my house.litematic"), "my house"),
        (lambda tmp: tmp / "castle.litematic", "castle"),
        (lambda tmp: str(tmp / ".hidden"), ".hidden"),
        (lambda tmp: io.BytesIO(), "Unnamed"),
        (lambda tmp: Named(), "tower.v2"),
    ],
)
def test_save_names_the_region_after_the_output(tmp_path, make_output, region_name):
    position, size = SMALL
    doc = litematic({"house": region(position, size, PALETTE, small_indices())})
    output = make_output(tmp_path)
    with tessra.open(source(doc, "litematic")) as reader:
        reader.save(output, "litematic")
    root = written_document(output)
    assert list(root["Regions"]) == [region_name]
    assert root["Metadata"]["Name"] == region_name
    written = root["Regions"][region_name]
    assert written["Position"] == {"x": 2, "y": -3, "z": -2}
    assert written["Size"] == {"x": 4, "y": 3, "z": 5}
    data = output.getvalue() if isinstance(output, io.BytesIO) else pathlib.Path(output).read_bytes()
    assert contents(data) == contents(doc)


# --- conversions ----------------------------------------------------------------


def relative(blocks):
    """Blocks moved so that their lowest corner is the origin: the Sponge and
    structure writers keep no corner below it."""
    if not blocks:
        return set()
    low = [min(p[axis] for p, _ in blocks) for axis in range(3)]
    return {((p[0] - low[0], p[1] - low[1], p[2] - low[2]), s) for p, s in blocks}


def round_trips(data, kind):
    """The blocks after each conversion path that starts and ends at Litematica."""
    out = {}
    for via in ("trq", "sponge", "mojang"):
        there = saved(data, via, kind)
        back = saved(there, "litematic", via)
        out[via] = (contents(there, via)[1], contents(back, "litematic")[1])
    return out


def test_conversions_keep_every_block_of_a_box_below_the_origin():
    position, size = SMALL
    doc = litematic({"house": region(position, size, PALETTE, small_indices())})
    _, original = contents(doc)
    for via, (there, back) in round_trips(doc, "litematic").items():
        if via == "trq":
            assert set(there) == set(original) and set(back) == set(original)
        else:
            assert relative(there) == relative(original), via
            assert relative(back) == relative(original), via


def corpus_litematic():
    return sorted((CORPUS / "litematic").iterdir()) if CORPUS.is_dir() else []


@needs_corpus
@pytest.mark.parametrize("path", corpus_litematic(), ids=lambda p: p.name)
def test_corpus_files_keep_every_block_through_every_format(path):
    box, original = contents(str(path))
    assert box[0] == (0, 0, 0)
    assert contents(path.read_bytes(), "litematic") == (box, original)
    assert original == walk_xyz_sorted(original)
    as_trq = saved(str(path), "trq")
    assert set(contents(as_trq, "trq")[1]) == set(original)
    assert set(contents(saved(as_trq, "litematic", "trq"), "litematic")[1]) == set(original)
    as_sponge = saved(str(path), "sponge")
    assert set(contents(as_sponge, "sponge")[1]) == set(original)
    assert set(contents(saved(as_sponge, "litematic", "sponge"), "litematic")[1]) == set(original)
    if box[1][0] * box[1][1] * box[1][2] <= 1 << 20:
        # A structure file lists every position of its box; the 256^3 file
        # would take half a gigabyte that way.
        as_structure = saved(str(path), "mojang")
        assert set(contents(as_structure, "mojang")[1]) == set(original)
        assert set(contents(saved(as_structure, "litematic", "mojang"), "litematic")[1]) == set(original)


@needs_corpus
@pytest.mark.parametrize("folder", ["sponge", "structure"])
def test_corpus_sponge_and_structure_files_become_litematica_files(folder):
    converted = 0
    for path in sorted((CORPUS / folder).iterdir()):
        try:
            _, original = contents(str(path))
        except RuntimeError:
            continue  # refused for a reason of its own (test_formats)
        as_litematic = saved(str(path), "litematic")
        assert set(contents(as_litematic, "litematic")[1]) == set(original), path.name
        converted += 1
    assert converted > 0



@pytest.mark.skipif(not hasattr(BaseException, "add_note"), reason="notes need Python 3.11")
def test_detection_keeps_its_message_and_notes_why_each_format_refused():
    # Two regions that disagree at one position: only the named reader says so.
    air_stone = ["minecraft:air", "minecraft:stone"]
    air_dirt = ["minecraft:air", "minecraft:dirt"]
    data = litematic(
        {
            "a": region((0, 0, 0), (1, 1, 1), air_stone, [1]),
            "b": region((0, 0, 0), (1, 1, 1), air_dirt, [1]),
        }
    )
    with pytest.raises(RuntimeError) as named:
        with tessra.open(data, format="litematic") as reader:
            reader.boundary()
    precise = str(named.value)
    assert "disagree" in precise
    for call in ("boundary", "read_full", "read_array", "block_entities"):
        with pytest.raises(RuntimeError) as detected:
            with tessra.open(data) as reader:
                getattr(reader, call)()
        assert str(detected.value) == "No matching format found"
        notes = detected.value.__notes__
        # One per format open() can name, in the order of tessra.formats().
        named = [f.label for f in tessra.formats() if f.readable_by_name]
        assert [n.split(":")[0] for n in notes] == [f"as {label}" for label in named]
        assert f"as Litematic: {precise.removeprefix('Litematic: ')}" in notes


# --- the picture Litematica's file browser shows ----------------------------


def preview_of(path):
    """The "PreviewImageData" Ints of a written file as (A, R, G, B) rows, or None."""
    import nbtlib

    meta = nbtlib.load(path)["Metadata"]
    if "PreviewImageData" not in meta:
        return None
    ints = [int(v) & 0xFFFFFFFF for v in meta["PreviewImageData"]]
    side = int(len(ints) ** 0.5)
    assert side * side == len(ints)
    return [[(v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255) for v in ints[r * side:(r + 1) * side]]
            for r in range(side)]


def red_tower(tmp_path, name="tower.litematic", **options):
    import numpy as np

    indices = np.zeros((3, 6, 3), np.uint16)
    indices[1, :, 1] = 1
    path = tmp_path / name
    options.setdefault("format", "litematic")
    tessra.save_array(path, ["minecraft:air", "minecraft:red_wool"], indices, **options)
    return path


def test_a_written_file_carries_a_picture_of_the_build(tmp_path):
    rows = preview_of(red_tower(tmp_path))
    assert len(rows) == 140
    seen = [px for row in rows for px in row if px[0] > 0]
    # A thin tower, fitted to the square: some pixels, all of them red, none in the corners.
    assert 0 < len(seen) < 140 * 140 // 2
    assert all(r > 2 * g and r > 2 * b for _, r, g, b in seen)
    assert rows[0][0][0] == rows[-1][-1][0] == 0
    # A peer reads the same square.
    import litemapy

    assert len(litemapy.Schematic.load(str(red_tower(tmp_path, "again.litematic"))).preview) == 140 * 140


def test_no_picture_when_asked_or_when_the_build_is_empty(tmp_path):
    import numpy as np

    assert preview_of(red_tower(tmp_path, preview=False)) is None
    empty = tmp_path / "empty.litematic"
    tessra.save_array(empty, ["minecraft:air"], np.zeros((2, 2, 2), np.uint16), format="litematic")
    assert preview_of(empty) is None
    # The stream path too, and both writing paths draw the same picture.
    with tessra.open(red_tower(tmp_path)) as reader:
        reader.save(tmp_path / "streamed.litematic", "litematic")
    assert preview_of(tmp_path / "streamed.litematic") == preview_of(red_tower(tmp_path))
    red_tower(tmp_path, "tower.schem", format="sponge")
    with tessra.open(tmp_path / "tower.schem") as reader:
        reader.save(tmp_path / "bare.litematic", "litematic", preview=False)
    assert preview_of(tmp_path / "bare.litematic") is None


def test_a_litematica_sources_own_picture_is_kept(tmp_path):
    from tessra.nbt import IntArray

    own = [-1, 0, 0x7F00FF00, 123]
    path = red_tower(tmp_path, metadata={"PreviewImageData": IntArray(own)})
    assert [int(v) for v in tessra.load(path).metadata["PreviewImageData"]] == own
    with tessra.open(path) as reader:
        reader.save(tmp_path / "copy.litematic", "litematic")
    rows = preview_of(tmp_path / "copy.litematic")
    assert [((a << 24 | r << 16 | g << 8 | b) ^ 0x80000000) - 0x80000000 for row in rows for a, r, g, b in row] == own
    # Another format's entries are not carried over: a Sponge source's picture is drawn.
    tessra.save_array(tmp_path / "s.schem", ["minecraft:air", "minecraft:red_wool"], [[[1]]], format="sponge")
    with tessra.open(tmp_path / "s.schem") as reader:
        reader.save(tmp_path / "from_sponge.litematic", "litematic")
    assert len(preview_of(tmp_path / "from_sponge.litematic")) == 140
