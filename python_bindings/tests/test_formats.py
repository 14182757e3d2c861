"""Sponge, Mojang structure and MCEdit files through the module: every layout is
read by keyword and by detection with each block at its own position, the
readers' failures reach Python as RuntimeError with their texts, the MCEdit
reader prints its two kinds of lines, and saving to the NBT-based formats and
reading back keeps every block (real files from other tools included)."""

import gzip
import io
import logging
import pathlib
import re
import subprocess
import sys

import pytest

import nbt_builder as nb
import tessra
import trq_builder as tb

CORPUS = pathlib.Path(__file__).resolve().parents[3] / "shared" / "corpus"
needs_corpus = pytest.mark.skipif(not CORPUS.is_dir(), reason="the shared corpus of real files is not present")

AIR = {"minecraft:air", "minecraft:cave_air", "minecraft:void_air"}


# --- reading through the module --------------------------------------------


def canonical(name, properties):
    """The state's text with its properties sorted, so states that differ only
    in property order compare equal."""
    props = sorted(f"{k}={v}" for k, v in properties)
    return name + ("[" + ",".join(props) + "]" if props else "")


def key_text(text):
    """`canonical` of a state written as text (a palette key)."""
    text = "".join(text.split())
    if "[" not in text:
        return text
    name, rest = text.split("[", 1)
    body = rest[:-1]
    return canonical(name, [p.split("=", 1) for p in body.split(",")] if body else [])


def as_tuples(blocks):
    texts = {}  # by the state's own text, so each distinct state is sorted once
    out = []
    for b in blocks:
        state, p = b.state(), b.position()
        shown = str(state)
        text = texts.get(shown)
        if text is None:
            text = texts[shown] = canonical(state.name(), state.properties())
        out.append(((p.x(), p.y(), p.z()), text))
    return out


def source(data, kind=None):
    return tb.typed(data, kind) if kind else data


def contents(data, kind=None):
    """The boundary as (min corner, size) and the blocks in reading order."""
    with tessra.open(source(data, kind)) as reader:
        box = reader.boundary()
        blocks = as_tuples(reader.read_full())
    return ((box.min_x(), box.min_y(), box.min_z()), box.size()), blocks


def failure(data, kind=None):
    with tessra.open(source(data, kind)) as reader:
        with pytest.raises(RuntimeError) as info:
            reader.read_full()
    return str(info.value)


def saved(data, fmt, kind=None, **options):
    out = io.BytesIO()
    with tessra.open(source(data, kind)) as reader:
        assert reader.save(out, fmt, **options) is None
    return out.getvalue()


def walk_xyz_sorted(blocks):
    """Blocks in the readers' hand-out order: x slowest, then y, z fastest."""
    return sorted(blocks)


# The files' own content, read by a small NBT reader independent of the module.
parse_nbt = nb.parse


def decode_varints(data):
    out, value, shift = [], 0, 0
    for byte in data:
        value |= (byte & 0x7F) << shift
        if byte & 0x80:
            shift += 7
        else:
            out.append(value)
            value, shift = 0, 0
    assert shift == 0, "block data ends inside a VarInt"
    return out


def sponge_blocks(root):
    """Every non-air block of a Sponge document (flat or nested layout)."""
    s = root.get("Schematic", root)
    w, l = s["Width"], s["Length"]
    container = s.get("Blocks", s)
    palette = {v: key_text(k) for k, v in container["Palette"].items()}
    data = container["Data"] if "Blocks" in s else s["BlockData"]
    air_ids = {i for i, text in palette.items() if text in AIR}
    if max(data, default=0) < 0x80:
        # One byte per index: find the non-air entries without a Python loop
        # over every position (real files hold millions of mostly air ones).
        marks = data.translate(bytes(0 if i in air_ids else 1 for i in range(256)))
        indices, entries = data, []
        at = marks.find(1)
        while at != -1:
            entries.append(at)
            at = marks.find(1, at + 1)
    else:
        indices = decode_varints(data)
        entries = [i for i, index in enumerate(indices) if index not in air_ids]
    return {((i % w, i // (w * l), (i // w) % l), palette[indices[i]]) for i in entries}


def structure_blocks(root):
    """Every non-air block of a structure document (the last entry at a position wins)."""
    palette = [canonical(p["Name"], p.get("Properties", {}).items()) for p in root["palette"]]
    at = {tuple(b["pos"]): palette[b["state"]] for b in root["blocks"]}
    return {(p, text) for p, text in at.items() if text not in AIR}


# --- Sponge -----------------------------------------------------------------

SPONGE_PALETTE = {
    "minecraft:stone": 0,
    "minecraft:air": 5,
    "minecraft:oak_log[axis=y]": 200,  # two-byte VarInt
    "minecraft:cave_air": 3,  # stored, then skipped as air
    "minecraft:chest[facing=north,waterlogged=false]": 130,
    "minecraft:dirt": 7,
}


def sponge_doc(size, palette, data, layout):
    """A gzip-compressed Sponge document; `data` is the raw block data bytes."""
    w, h, l = size
    dims = {"Width": nb.short(w), "Height": nb.short(h), "Length": nb.short(l)}
    pal = nb.compound({k: nb.int_(v) for k, v in palette.items()})
    if layout == "v3":
        blocks = nb.compound({"Palette": pal, "Data": nb.byte_array(data), "BlockEntities": nb.list_(10)})
        inner = {"Version": nb.int_(3), "DataVersion": nb.int_(3465), **dims, "Blocks": blocks}
        return nb.document("", {"Schematic": nb.compound(inner)})
    version = 1 if layout == "v1" else 2
    entries = {"Version": nb.int_(version), **dims, "PaletteMax": nb.int_(len(palette)), "Palette": pal}
    return nb.document("Schematic", {**entries, "BlockData": nb.byte_array(data)})


def sponge_indices(size, palette):
    values = list(palette.values())
    volume = size[0] * size[1] * size[2]
    return [values[(i * 7 + i // 5) % len(values)] for i in range(volume)]


def expected_sponge(size, palette, indices):
    w, _, l = size
    text = {v: k for k, v in palette.items()}
    return walk_xyz_sorted(
        ((i % w, i // (w * l), (i // w) % l), key_text(text[index]))
        for i, index in enumerate(indices)
        if text[index] not in AIR
    )


@pytest.mark.parametrize("layout", ["v1", "v2", "v3"])
@pytest.mark.parametrize("kind", [None, "sponge", "SPONGE"])
def test_sponge_layouts_put_every_index_at_its_position(layout, kind):
    size = (3, 2, 4)
    indices = sponge_indices(size, SPONGE_PALETTE)
    data = b"".join(tb.varint(i) for i in indices)
    box, blocks = contents(sponge_doc(size, SPONGE_PALETTE, data, layout), kind)
    assert box == ((0, 0, 0), size)
    assert blocks == expected_sponge(size, SPONGE_PALETTE, indices)
    assert any(state.startswith("minecraft:oak_log") for _, state in blocks)


def _flat(**over):
    entries = {"Width": nb.short(1), "Height": nb.short(1), "Length": nb.short(2)}
    entries["Palette"] = nb.compound({"minecraft:stone": nb.int_(0)})
    entries["BlockData"] = nb.byte_array([0, 0])
    for key, value in over.items():
        if value is None:
            entries.pop(key)
        else:
            entries[key] = value
    return nb.document("Schematic", entries)


BLOCKS = "Sponge: Failed to process blocks: "
SPONGE_FAILURES = [
    ("missing palette", _flat(Palette=None), "Sponge: Failed to process palette: Sponge: Missing 'Palette' tag"),
    ("schematic is an int", _flat(Schematic=nb.int_(1)), "Sponge: Missing or invalid 'Schematic' tag"),
    ("width is an int", _flat(Width=nb.int_(1)), "Sponge: Missing or invalid 'Width' tag"),
    ("height named first", _flat(Width=None, Height=None), "Sponge: Missing or invalid 'Height' tag"),
    (
        "palette value is a short",
        _flat(Palette=nb.compound({"minecraft:stone": nb.short(0)})),
        "Sponge: Failed to process palette: Sponge: Palette entry value is not an Int",
    ),
    (
        "negative index",
        _flat(BlockData=nb.byte_array([0xFF, 0xFF, 0xFF, 0xFF, 0x0F])),
        BLOCKS + "Sponge: Invalid block state index -1 in block data",
    ),
    ("six-byte VarInt", _flat(BlockData=nb.byte_array([0xFF] * 5 + [0x01])), BLOCKS + "Sponge: VarInt is too big"),
    ("cut VarInt", _flat(BlockData=nb.byte_array([0, 0x80])), BLOCKS + "Sponge: VarInt array ended unexpectedly"),
    (
        "one entry too many",
        _flat(BlockData=nb.byte_array([0, 0, 0])),
        BLOCKS + "Sponge: Block data has more entries than expected from boundary",
    ),
    (
        "nested layout with an Int as Data",
        nb.document("", {"Schematic": nb.compound({
            "Width": nb.short(1), "Height": nb.short(1), "Length": nb.short(1),
            "Blocks": nb.compound({"Palette": nb.compound({"minecraft:stone": nb.int_(0)}), "Data": nb.int_(0)}),
        })}),
        BLOCKS + "Sponge: 'BlockData' tag is not a ByteArray",
    ),
]


@pytest.mark.parametrize("doc, message", [c[1:] for c in SPONGE_FAILURES], ids=[c[0] for c in SPONGE_FAILURES])
def test_sponge_reader_messages_reach_python_unchanged(doc, message):
    assert failure(doc, "sponge") == message
    # Detection drops the failing reader with the others and says so.
    assert failure(doc) == "No matching format found"


def test_sponge_index_without_palette_entry_fails_where_it_is_read():
    doc = _flat(BlockData=nb.byte_array([0, 9]))
    with tessra.open(tb.typed(doc, "sponge")) as reader:
        assert reader.boundary().size() == (1, 1, 2)
        for _ in range(2):
            with pytest.raises(RuntimeError) as info:
                reader.read_full()
            assert str(info.value) == "Temporary ID not found in actual palette"


SAVE_RUNS = [
    ("minecraft:stone", 3), ("minecraft:air", 4), ("minecraft:oak_log[axis=z]", 2),
    ("minecraft:chest[facing=west,type=single,waterlogged=false]", 1), ("minecraft:cave_air", 2),
    ("minecraft:dirt", 6), ("minecraft:air", 2), ("minecraft:stone", 4),
]


@pytest.mark.parametrize("kind", [None, "sponge"])
def test_sponge_save_then_reopen_gives_the_same_blocks_from_the_origin(kind):
    corner, size = (-2, 60, 5), (3, 2, 4)
    trq = tb.trq_file(corner, size, SAVE_RUNS)
    _, original = contents(trq)
    written = saved(trq, "sponge")
    box, blocks = contents(written, kind)
    # The box starts at the origin; its corner is kept as WorldEdit's paste origin, the box
    # pasted from that corner.
    assert box == ((0, 0, 0), size)
    shift = [(tuple(c - m for c, m in zip(p, corner)), s) for p, s in original]
    assert blocks == shift
    schematic = parse_nbt(gzip.decompress(written))["Schematic"]
    assert (schematic["Version"], schematic["Offset"]) == (3, [0, 0, 0])
    assert schematic["Metadata"]["WorldEdit"] == {"Origin": list(corner)}
    assert schematic["Blocks"]["Palette"]["minecraft:air"] == 0


def test_sponge_save_keeps_hundreds_of_states():
    # More than 128 states, so indices take two VarInt bytes.
    size = (10, 3, 10)
    palette = {f"minecraft:block_{i}": i for i in range(300)}
    palette["minecraft:air"] = 300
    indices = [(i * 37) % 301 for i in range(300)]
    doc = sponge_doc(size, palette, b"".join(tb.varint(i) for i in indices), "v2")
    expected = expected_sponge(size, palette, indices)
    assert contents(saved(doc, "sponge"))[1] == expected
    assert len({s for _, s in expected}) > 250


@pytest.mark.parametrize("size", [(32768, 1, 1), (1, 32768, 1), (1, 1, 40000)])
def test_sponge_save_refuses_a_size_beyond_a_short(size):
    volume = size[0] * size[1] * size[2]
    trq = tb.trq_file((0, 0, 0), size, [("minecraft:stone", 1), ("minecraft:air", volume - 2), ("minecraft:dirt", 1)])
    out = io.BytesIO()
    with tessra.open(trq) as reader:
        with pytest.raises(RuntimeError) as info:
            reader.save(out, "sponge")
    message = str(info.value)
    assert message.startswith("Sponge: ") and "32767" in message
    # Whatever reached the output does not read as a schematic.
    with tessra.open(tb.typed(out.getvalue(), "sponge")) as reader:
        with pytest.raises(RuntimeError):
            reader.read_full()


def test_sponge_save_takes_the_largest_short_size():
    size = (32767, 1, 1)
    trq = tb.trq_file((0, 0, 0), size, [("minecraft:stone", 1), ("minecraft:air", 32765), ("minecraft:dirt", 1)])
    box, blocks = contents(saved(trq, "sponge"))
    assert box == ((0, 0, 0), size)
    assert blocks == [((0, 0, 0), "minecraft:stone"), ((32766, 0, 0), "minecraft:dirt")]


# --- Mojang structure -------------------------------------------------------

STRUCTURE_PALETTE = [
    ("minecraft:stone", {}),
    ("minecraft:air", {}),
    ("minecraft:oak_log", {"axis": "x"}),
    ("minecraft:chest", {"facing": "north", "type": "single", "waterlogged": "false"}),
    ("minecraft:cave_air", {}),
]


def structure_doc(size, palette, blocks, order="pos_first", names=("size", "palette", "blocks")):
    """A gzip-compressed structure file. `blocks` holds (pos, state, with_nbt);
    `order` puts "state" before "pos" in every block ("state_first") or in
    every other block ("mixed")."""
    size_name, palette_name, blocks_name = names
    pal = []
    for name, props in palette:
        entry = {"Name": nb.string(name)}
        if props:
            entry["Properties"] = nb.compound({k: nb.string(v) for k, v in props.items()})
        pal.append(nb.compound(entry))
    entries = []
    for n, (p, state, with_nbt) in enumerate(blocks):
        pos_entry = ("pos", nb.list_(3, [nb.int_(c) for c in p]))
        state_entry = ("state", nb.int_(state))
        first_state = order == "state_first" or (order == "mixed" and n % 2)
        pairs = [state_entry, pos_entry] if first_state else [pos_entry, state_entry]
        if with_nbt:
            # Block entity data holding its own three-Int list and "state" Int,
            # neither of which belongs to the block.
            items = nb.list_(10, [nb.compound({"Slot": nb.byte(0), "id": nb.string("minecraft:stick")})])
            pairs.append(("nbt", nb.compound({
                "Items": items, "Pos": nb.list_(3, [nb.int_(9), nb.int_(9), nb.int_(9)]), "state": nb.int_(0),
            })))
        entries.append(nb.compound(dict(pairs)))
    return nb.document("", {
        "DataVersion": nb.int_(3465),
        size_name: nb.list_(3, [nb.int_(c) for c in size]),
        palette_name: nb.list_(10, pal),
        blocks_name: nb.list_(10, entries),
        "entities": nb.list_(10),
    })


def structure_case():
    size = (3, 2, 2)
    blocks = []
    for n, p in enumerate((x, y, z) for z in range(2) for y in range(2) for x in range(3)):
        state = n % len(STRUCTURE_PALETTE)
        blocks.append((p, state, STRUCTURE_PALETTE[state][0] == "minecraft:chest"))
    texts = [canonical(name, props.items()) for name, props in STRUCTURE_PALETTE]
    expected = walk_xyz_sorted((p, texts[s]) for p, s, _ in blocks if texts[s] not in AIR)
    return size, blocks, expected


@pytest.mark.parametrize("order", ["pos_first", "state_first", "mixed"])
@pytest.mark.parametrize("kind", [None, "mojang", "Mojang"])
def test_structure_blocks_land_at_their_own_positions(order, kind):
    size, blocks, expected = structure_case()
    box, read = contents(structure_doc(size, STRUCTURE_PALETTE, blocks, order), kind)
    assert box == ((0, 0, 0), size)
    assert read == expected


def test_structure_list_names_in_other_letter_cases():
    size, blocks, expected = structure_case()
    doc = structure_doc(size, STRUCTURE_PALETTE, blocks, names=("Size", "PALETTE", "Blocks"))
    assert contents(doc)[1] == expected


MOJANG_FAILURES = [
    ("no size and no blocks", ("sizes", "palette", "block"), "Mojang: Size not found in header"),
    ("no palette", ("size", "palettes", "blocks"), "Mojang: Palette not found in header"),
    ("no blocks", ("size", "palette", "block"), "Mojang: Blocks not found in header"),
]


@pytest.mark.parametrize("names, message", [c[1:] for c in MOJANG_FAILURES], ids=[c[0] for c in MOJANG_FAILURES])
def test_structure_reader_messages_reach_python_unchanged(names, message):
    size, blocks, _ = structure_case()
    doc = structure_doc(size, STRUCTURE_PALETTE, blocks, names=names)
    assert failure(doc, "mojang") == message
    assert failure(doc) == "No matching format found"


def test_structure_block_outside_its_size_is_refused():
    doc = structure_doc((2, 1, 1), STRUCTURE_PALETTE, [((0, 0, 0), 0, False), ((2, 0, 0), 0, False)])
    assert failure(doc, "mojang") == "Position out of bounds and store is not resizable"


def mojang_shift(corner, size, blocks):
    """Where the writer puts blocks: the source's box (which holds them all),
    written from its own minimum corner. Returns that corner, the box's size
    and the shifted blocks."""
    return list(corner), tuple(size), [(tuple(c - m for c, m in zip(p, corner)), s) for p, s in blocks]


@pytest.mark.parametrize(
    "corner, size",
    [((0, 0, 0), (3, 2, 4)), ((-3, 64, -2), (4, 2, 3)), ((-5, -6, -7), (2, 3, 4)), ((4, -2, 1), (2, 4, 3))],
    ids=["origin", "negative x and z", "all negative", "negative y only"],
)
def test_mojang_save_round_trip_shifts_by_the_minimum_corner(corner, size):
    trq = tb.trq_file(corner, size, SAVE_RUNS)
    _, original = contents(trq)
    low, reach, expected = mojang_shift(corner, size, original)
    written = saved(trq, "mojang")
    for kind in (None, "mojang"):
        box, blocks = contents(written, kind)
        assert blocks == walk_xyz_sorted(expected)
        assert box == ((0, 0, 0), reach)
    root = parse_nbt(gzip.decompress(written))
    assert all(0 <= c < d for b in root["blocks"] for c, d in zip(b["pos"], root["size"]))
    # Where the corner lay is kept in our own entry, unless it is the origin.
    assert root.get("tessra") == (None if corner == (0, 0, 0) else {"Offset": list(corner)})
    if corner == (0, 0, 0):
        assert low == [0, 0, 0] and blocks == original


# --- MCEdit -----------------------------------------------------------------


def mcedit_doc(size, blocks, data, add=None, block_ids=None):
    w, h, l = size
    entries = {
        "Width": nb.short(w), "Height": nb.short(h), "Length": nb.short(l), "Materials": nb.string("Alpha"),
        "Blocks": nb.byte_array(blocks), "Data": nb.byte_array(data),
    }
    if add is not None:
        entries["AddBlocks"] = nb.byte_array(add)
    if block_ids is not None:
        entries["BlockIds"] = nb.compound(block_ids)
    return nb.document("Schematic", entries)


def converted(id_, data, state):
    return f"MCEdit: Converted legacy block ID {id_} with data {data} to modern state {state}"


def unrecognized(id_, data):
    return f"MCEdit: Warning - Unrecognized block ID {id_} with data {data}, treating as air"


def made_air(n):
    return f"MCEdit: Warning - {n} position{'' if n == 1 else 's'} of unrecognized block IDs treated as air"


STAIRS_SOUTH = "minecraft:oak_stairs[facing=south,half=bottom,shape=straight,waterlogged=false]"
STAIRS_EAST = "minecraft:oak_stairs[facing=east,half=bottom,shape=straight,waterlogged=false]"
MCEDIT_CASES = [
    (
        "legacy ids and data values",
        mcedit_doc((2, 1, 2), [1, 0, 4, 35], [1, 0, 0, 14]),
        [((0, 0, 0), "minecraft:granite"), ((0, 0, 1), "minecraft:cobblestone"), ((1, 0, 1), "minecraft:red_wool")],
        [],
    ),
    (
        "AddBlocks high bits, unknown ids",
        mcedit_doc((2, 1, 1), [5, 7], [0, 0], add=[0x21]),
        [],
        [unrecognized(261, 0), unrecognized(519, 0), made_air(2)],
    ),
    (
        "unsigned id byte, high data bits ignored",
        mcedit_doc((2, 1, 1), [0xFF, 35], [0, 0x1F]),
        [((0, 0, 0), "minecraft:structure_block[mode=save]"), ((1, 0, 0), "minecraft:black_wool")],
        [],
    ),
    (
        # 53/2 is a stair of its own; 53/10 is no value stairs had, so it takes
        # the state of 53/0 and says so, once. The south stair then turns the
        # corners of the east stairs in front of and behind it.
        "data values the id never had printed once per pair",
        mcedit_doc((4, 1, 1), [53, 53, 53, 53], [10, 2, 10, 10]),
        [((0, 0, 0), STAIRS_EAST.replace("straight", "outer_right")), ((1, 0, 0), STAIRS_SOUTH),
         ((2, 0, 0), STAIRS_EAST.replace("straight", "inner_right")), ((3, 0, 0), STAIRS_EAST)],
        [converted(53, 10, STAIRS_EAST),
         "MCEdit: Filled in 2 blocks from neighbours and block entities: 2 stairs"],
    ),
    (
        "unknown id once per data value",
        mcedit_doc((2, 1, 2), [253, 253, 253, 253], [0, 3, 0, 3]),
        [],
        [unrecognized(253, 0), unrecognized(253, 3), made_air(4)],
    ),
    (
        "the file's own id mapping",
        mcedit_doc((3, 1, 1), [1, 1, 4], [0, 3, 0],
                   block_ids={"minecraft:dirt": nb.string("1"), "minecraft:stone": nb.int_(4)}),
        [((0, 0, 0), "minecraft:dirt"), ((1, 0, 0), "minecraft:dirt"), ((2, 0, 0), "minecraft:cobblestone")],
        [],
    ),
]


def logged(caplog):
    """The notices logged to "tessra" since the last call, as (level, line)."""
    records = [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "tessra"]
    caplog.clear()
    return records


@pytest.mark.parametrize("doc, blocks, lines", [c[1:] for c in MCEDIT_CASES], ids=[c[0] for c in MCEDIT_CASES])
def test_mcedit_files_are_detected_converted_and_reported(capfd, caplog, doc, blocks, lines):
    caplog.set_level(logging.INFO, logger="tessra")
    capfd.readouterr()
    box, read = contents(doc)
    assert read == blocks
    assert box[0] == (0, 0, 0)
    # Through logging, at INFO for a conversion and WARNING for an unknown pair;
    # nothing reaches the process's own output.
    assert logged(caplog) == [("WARNING" if "Warning" in line else "INFO", line) for line in lines]
    assert capfd.readouterr() == ("", "")


def test_mcedit_file_of_empty_ids_ends_without_blocks_or_lines(caplog):
    caplog.set_level(logging.INFO, logger="tessra")
    with tessra.open(mcedit_doc((2, 1, 1), [0, 0], [0, 5])) as reader:
        assert reader.read_full() == []
    assert logged(caplog) == []


def test_mcedit_notices_can_be_silenced_or_stop_the_read(caplog):
    doc = mcedit_doc((2, 1, 1), [253, 53], [0, 10])
    caplog.set_level(logging.ERROR, logger="tessra")
    assert contents(doc)[1] == [((1, 0, 0), STAIRS_EAST)]
    assert logged(caplog) == []

    class Refuse(logging.Filter):
        def filter(self, record):
            raise LookupError("a broken handler")

    logger = logging.getLogger("tessra")
    refuse = Refuse()
    logger.addFilter(refuse)
    caplog.set_level(logging.INFO, logger="tessra")
    try:
        reader = tessra.open(doc)
        with pytest.raises(LookupError, match="a broken handler"):
            with reader:
                reader.read_full()
    finally:
        logger.removeFilter(refuse)


def test_mcedit_notices_stay_silent_where_logging_was_never_configured(tmp_path):
    # A fresh interpreter, as an application that never set up logging: the
    # warning of an unknown id must not reach stderr through the last resort.
    path = tmp_path / "mod.schematic"
    path.write_bytes(mcedit_doc((2, 1, 1), [253, 1], [0, 0]))
    code = f"import tessra\nwith tessra.open({str(path)!r}) as r:\n    print(len(r.read_full()))\n"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout, result.stderr) == (0, "1\n", "")


@pytest.mark.parametrize("kind, prefix", [("sponge", "Sponge: "), ("mojang", "Mojang: "), ("trq", "TRQ: ")])
def test_mcedit_file_is_refused_by_every_keyword(kind, prefix):
    doc = mcedit_doc((2, 1, 2), [1, 0, 4, 35], [1, 0, 0, 14])
    assert failure(doc, kind).startswith(prefix)


MCEDIT_REFUSED = [
    ("AddBlocks too short", mcedit_doc((2, 2, 2), [1] * 8, [0] * 8, add=[0, 0, 0])),
    ("zero width", mcedit_doc((0, 1, 1), [], [])),
    ("arrays of different lengths", mcedit_doc((2, 1, 2), [1, 1, 1], [0, 0, 0, 0])),
    ("arrays shorter than the box", mcedit_doc((2, 2, 2), [1] * 6, [0] * 6)),
    ("mapped name is no state", mcedit_doc((2, 1, 1), [1, 2], [0, 0], block_ids={"minecraft:x]": nb.string("2")})),
]


@pytest.mark.parametrize("doc", [c[1] for c in MCEDIT_REFUSED], ids=[c[0] for c in MCEDIT_REFUSED])
def test_broken_mcedit_files_fail_without_blocks(doc):
    # MCEdit is reached only through detection, which reports its own text
    # once every reader has failed.
    with tessra.open(doc) as reader:
        for _ in range(2):
            with pytest.raises(RuntimeError) as info:
                reader.boundary()
            assert str(info.value) == "No matching format found"


# --- real files from other tools -------------------------------------------

# Refused for a documented reason: a 1x1x1 box with empty arrays; a file that
# is not gzip-compressed.
REFUSED = {
    "mcedit/fawe_mcedit_empty.mce": (None, "No matching format found"),
    "not-gzipped/scbuild_mentrance.schematic": (None, ""),
}


def corpus_files(*folders):
    """The files that open, refused ones left to their own test."""
    if not CORPUS.is_dir():
        return []
    return [p for f in folders for p in sorted((CORPUS / f).iterdir()) if corpus_id(p) not in REFUSED]


def corpus_id(path):
    return f"{path.parent.name}/{path.name}"


@needs_corpus
@pytest.mark.parametrize("name", sorted(REFUSED))
def test_corpus_files_refused_for_a_known_reason(name):
    kind, prefix = REFUSED[name]
    raw = (CORPUS / name).read_bytes()
    with tessra.open(str(CORPUS / name)) as reader:
        with pytest.raises(RuntimeError) as info:
            reader.read_full()
    assert str(info.value) == "No matching format found"
    # Each format's own reason is a note of its own.
    assert all(note.startswith("as ") for note in info.value.__notes__)
    if kind:
        assert failure(raw, kind).startswith(prefix)


@needs_corpus
@pytest.mark.parametrize("path", corpus_files("sponge", "structure"), ids=corpus_id)
def test_corpus_sponge_and_structure_files_read_as_their_own_data(path):
    root = parse_nbt(gzip.decompress(path.read_bytes()))
    expected = sponge_blocks(root) if path.parent.name == "sponge" else structure_blocks(root)
    box, blocks = contents(str(path))
    assert box[0] == (0, 0, 0)
    assert len(blocks) == len(expected) and set(blocks) == expected
    assert blocks == walk_xyz_sorted(blocks)


@needs_corpus
@pytest.mark.parametrize("path", corpus_files("mcedit"), ids=corpus_id)
def test_corpus_mcedit_block_count_matches_its_arrays(caplog, path):
    root = parse_nbt(gzip.decompress(path.read_bytes()))
    ids, data, add = root["Blocks"], root["Data"], root.get("AddBlocks")
    caplog.set_level(logging.INFO, logger="tessra")
    box, blocks = contents(str(path))
    out = [line for _, line in logged(caplog)]
    assert box == ((0, 0, 0), (root["Width"], root["Height"], root["Length"]))
    warned = set()
    made = [line for line in out if line.endswith(" of unrecognized block IDs treated as air")]
    out = [line for line in out if line not in made]
    # At most one line, the last, counts what the neighbours and block entities filled in.
    filled = [line for line in out if line.startswith("MCEdit: Filled in ")]
    assert len(filled) <= 1 and out[len(out) - len(filled):] == filled
    assert all(re.fullmatch(r"MCEdit: Filled in \d+ blocks? from neighbours and block entities: "
                            r"\d+ [a-z ]+(, \d+ [a-z ]+)*", line) for line in filled)
    out = [line for line in out if line not in filled]
    for line in out:
        assert line.startswith(("MCEdit: Converted legacy block ID ", "MCEdit: Warning - Unrecognized block ID "))
        if "Unrecognized" in line:
            words = line.split()
            warned.add((int(words[6]), int(words[9].rstrip(","))))
    assert len(out) == len(set(out)), "a pair was reported twice"
    # Every vanilla id converts; only mod ids (past 255) are unknown.
    assert all(id_ > 255 for id_, _ in warned), sorted(warned)
    count = unknown = 0
    for i, low in enumerate(ids):
        high = 0 if add is None else (add[i // 2] >> (4 * (i % 2))) & 0xF
        id_ = low + 256 * high
        if (id_, data[i] & 0xF) in warned:
            unknown += 1
        elif id_ != 0:
            count += 1
    assert len(blocks) == count
    # The positions the unknown pairs took are counted once, after them.
    assert made == ([made_air(unknown)] if unknown else [])


@needs_corpus
@pytest.mark.filterwarnings("ignore:save. .* dropped:UserWarning")
@pytest.mark.parametrize("path", corpus_files("sponge", "structure"), ids=corpus_id)
def test_corpus_conversions_keep_every_block(path):
    box, original = contents(str(path))
    as_trq = saved(str(path), "trq")
    assert set(contents(as_trq, "trq")[1]) == set(original)
    as_mojang = saved(as_trq, "mojang", "trq")
    # Real boxes start at the origin, so the structure writer moves nothing,
    # and it keeps the source's box, empty margins (and empty boxes) included.
    assert contents(as_mojang, "mojang") == (box, original)
    as_sponge = saved(as_mojang, "sponge", "mojang")
    # Modded namespaces with properties included.
    assert set(contents(as_sponge, "sponge")[1]) == set(original)
    # Version 2, back to 3 and to TRQ: the same blocks all along (one structure
    # step is enough: a large box makes a structure file slow to write).
    as_v2 = saved(as_sponge, "sponge", "sponge", version=2)
    assert parse_nbt(gzip.decompress(as_v2))["Version"] == 2
    assert contents(as_v2, "sponge") == (box, original)
    as_v3 = saved(as_v2, "sponge", "sponge", version=3)
    assert contents(as_v3, "sponge") == (box, original)
    assert contents(saved(as_v3, "trq", "sponge"), "trq") == (box, original)
