"""Real files converted by tessra and read back by other programs: every corpus
file is saved in each writable format, and the output is read by a peer library
(litemapy for Litematica, nbt-structure-utils for structures), by a decoder
written here from the formats' public descriptions (Sponge, structure,
Litematica) and, for TRQ, by tessra itself. Each reader must find the blocks
tessra's reader hands out for the source, and the decoders also the box, the
block entities and the entities."""

import collections
import functools
import gzip

import numpy as np
import pytest

import nbt_builder as nb
import tessra
from test_formats import AIR, as_tuples, canonical, corpus_files, corpus_id, key_text, needs_corpus

FILES = corpus_files("sponge", "structure", "mcedit", "litematic")

# Target label -> (format keyword, save options).
TARGETS = {
    "trq": ("trq", {}),
    "sponge2": ("sponge", {"version": 2}),
    "sponge3": ("sponge", {"version": 3}),
    "mojang": ("mojang", {}),
    "litematic": ("litematic", {}),
}
# Formats that keep the box's place in the world; in the others it starts at 0.
PLACED = {"trq", "litematic"}
EXTENSION = {f.keyword: f.extensions[0] for f in tessra.formats()}

# Largest box (in positions) each target or peer is given, to keep this file
# within a minute: a structure lists every position of its box, air included
# (the 256^3 box takes half a minute to write, and an entry ~15 us to write
# and decode here), and the peers walk positions in Python: nbt-structure-utils
# ~40 us a structure entry, litemapy ~3 us a Litematica position.
LIMITS = {"mojang": 1 << 18, "nbt-structure-utils": 1 << 16, "litemapy": 1 << 21}

# nbt-structure-utils deep-copies a block's NBT, and the int and long array
# tags of the nbt package it reads with hold a struct.Struct, which cannot be
# copied; and it reads item stacks only as stored before Minecraft 1.20.5.
ARRAY_TAGS = (
    "cannot pickle '_struct.Struct' object",
    "nbt-structure-utils cannot copy a block entity holding an int or long array",
)
NEW_ITEMS = (
    "'Tag Count does not exist'",
    "nbt-structure-utils wants an item's Count; items saved since 1.20.5 have count",
)

# Refusals that are right, with the reason: (corpus file, target or "*",
# reader) -> (part of the message, why).
KNOWN_REFUSALS = {
    ("mcedit/dimdoors_sandstonepillars_palettelist.schematic", "*", "tessra writer"): (
        "Invalid block state 'dimdoors:transientDoor': capital letters are not allowed in a block name",
        "the file's own palette names a block with capital letters, which no resource name may hold",
    ),
    ("sponge/msd_budha_statue_v2_biomes.schematic", "mojang", "nbt-structure-utils"): ARRAY_TAGS,  # a campfire
    ("structure/dimdoors_bastion_gateway.nbt", "mojang", "nbt-structure-utils"): ARRAY_TAGS,  # a rift
    ("sponge/skyeblock_olympus_v3.schem", "mojang", "nbt-structure-utils"): NEW_ITEMS,
    ("structure/endcityvaults_end_city_ship.nbt", "mojang", "nbt-structure-utils"): NEW_ITEMS,
    ("mcedit/msd_jumbo_smelter_biomes_tileticks.schematic", "mojang", "nbt-structure-utils"): (
        "argument of type 'int' is not iterable",
        "the furnaces hold items with numeric ids, kept as written (tessra flattens no item ids);"
        " nbt-structure-utils wants a text id",
    ),
}


# What a reader found: {position: canonical state text} without air, the box
# as (min corner, size), and the counts; None where the reader does not tell.
Read = collections.namedtuple("Read", "blocks box block_entities entities", defaults=(None, None, None))
Source = collections.namedtuple("Source", "box blocks block_entities entities")


@functools.lru_cache(maxsize=None)
def source(path):
    """tessra's reading of a corpus file, once per file (the largest takes seconds)."""
    with tessra.open(str(path)) as reader:
        box, blocks = corner_and_size(reader.boundary()), dict(as_tuples(reader.read_full()))
        return Source(box, blocks, len(reader.block_entities()), len(reader.entities()))


def corner_and_size(boundary):
    return (boundary.min_x(), boundary.min_y(), boundary.min_z()), boundary.size()


def too_slow(path, step):
    """Why `step` (a target or a reader) is not run on `path`, or None."""
    size = source(path).box[1]
    volume = size[0] * size[1] * size[2]
    if volume > LIMITS.get(step, volume):
        return f"{step} is too slow for a box of {volume} positions"
    return None


# --- the decoders ------------------------------------------------------------


def document(path):
    return nb.parse(gzip.decompress(path.read_bytes()))


def varints(data):
    """Sponge block data: unsigned LEB128 VarInts, low 7 bits first."""
    raw = np.frombuffer(data, np.uint8)
    ends = np.flatnonzero(raw < 0x80)
    assert raw.size == 0 or (ends.size and ends[-1] == raw.size - 1), "block data ends inside a VarInt"
    starts = np.concatenate(([0], ends[:-1] + 1)).astype(np.int64)
    lengths = ends - starts + 1
    values = np.zeros(ends.size, np.int64)
    for k in range(int(lengths.max(initial=0))):
        longer = lengths > k
        values[longer] |= (raw[starts[longer] + k] & 0x7F).astype(np.int64) << (7 * k)
    return values


def unpack(longs, bits, count):
    """Litematica block states: `bits`-bit entries from bit 0 of the first long
    upward, an entry running on into the next long where it does not fit."""
    assert len(longs) * 64 >= count * bits, f"{len(longs)} longs for {count} entries of {bits} bits"
    stream = np.unpackbits(np.array(longs, dtype="<i8").view(np.uint8), bitorder="little")
    stream = stream[: count * bits].reshape(count, bits)
    values = np.zeros(count, np.int64)
    for k in range(bits):
        values |= stream[:, k].astype(np.int64) << k
    return values


def layered(indices, palette, size, low=(0, 0, 0)):
    """The non-air blocks of a flat index array with x fastest, then z, then y."""
    w, h, l = size
    assert indices.size == w * h * l, f"{indices.size} entries for a box of {size}"
    solid = np.array([text not in AIR for text in palette] or [False])
    at = np.flatnonzero(solid[indices])  # an index past the palette raises here
    xs, ys, zs = (at % w + low[0]).tolist(), (at // (w * l) + low[1]).tolist(), (at // w % l + low[2]).tolist()
    return dict(zip(zip(xs, ys, zs), (palette[i] for i in indices[at].tolist())))


def read_sponge(version):
    def read(path):
        root = document(path)
        schematic = root["Schematic"] if version == 3 else root
        assert schematic["Version"] == version, f"Version {schematic['Version']}"
        blocks = schematic["Blocks"] if version == 3 else schematic
        size = tuple(schematic[k] & 0xFFFF for k in ("Width", "Height", "Length"))
        palette = [None] * (max(blocks["Palette"].values(), default=-1) + 1)  # a gap is no state
        for text, index in blocks["Palette"].items():
            palette[index] = key_text(text)
        data = blocks["Data" if version == 3 else "BlockData"]
        return Read(
            layered(varints(data), palette, size),
            ((0, 0, 0), size),
            len(blocks.get("BlockEntities", [])),
            len(schematic.get("Entities", [])),
        )

    return read


def read_structure(path):
    root = document(path)
    palette = [canonical(p["Name"], p.get("Properties", {}).items()) for p in root["palette"]]
    size = tuple(root["size"])
    at = {}
    for entry in root["blocks"]:
        pos = tuple(entry["pos"])
        assert pos not in at, f"{pos} listed twice"
        assert all(0 <= p < s for p, s in zip(pos, size)), f"{pos} outside a box of {size}"
        at[pos] = palette[entry["state"]]
    blocks = {pos: text for pos, text in at.items() if text not in AIR}  # a gap is no block either
    with_nbt = sum("nbt" in entry for entry in root["blocks"])
    return Read(blocks, ((0, 0, 0), size), with_nbt, len(root.get("entities", [])))


def read_litematic(path):
    blocks, corners, block_entities, entities = {}, [], 0, 0
    for region in document(path)["Regions"].values():
        position = [region["Position"][k] for k in "xyz"]
        size = [region["Size"][k] for k in "xyz"]
        # A negative size reaches from the position to lower coordinates.
        low = [p + s + 1 if s < 0 else p for p, s in zip(position, size)]
        dims = [abs(s) for s in size]
        palette = [canonical(p["Name"], p.get("Properties", {}).items()) for p in region["BlockStatePalette"]]
        bits = max(2, (len(palette) - 1).bit_length())
        indices = unpack(region["BlockStates"], bits, dims[0] * dims[1] * dims[2])
        blocks.update(layered(indices, palette, dims, low))
        corners += [low, [a + d for a, d in zip(low, dims)]]
        block_entities += len(region["TileEntities"])
        entities += len(region["Entities"])
    # The box encloses every region.
    low, high = [min(c[i] for c in corners) for i in range(3)], [max(c[i] for c in corners) for i in range(3)]
    return Read(blocks, (tuple(low), tuple(h - a for h, a in zip(high, low))), block_entities, entities)


def read_with_tessra(path):
    with tessra.open(str(path), "trq") as reader:
        return Read(dict(as_tuples(reader.read_full())), corner_and_size(reader.boundary()))


# --- the peers -----------------------------------------------------------------


def read_with_litemapy(path):
    import litemapy

    blocks, block_entities, entities = {}, 0, 0
    for region in litemapy.Schematic.load(str(path)).regions.values():
        palette = [canonical(state.id, state.properties()) for state in region.palette]
        # litemapy's own array of what it decoded, indexed from the region's
        # lowest corner: its public lookup costs a call per position, too slow
        # for the 16-million-position region.
        store = region._Region__blocks
        solid = np.array([text not in AIR for text in palette])
        xs, ys, zs = np.nonzero(solid[store])
        low = (region.x + region.min_x(), region.y + region.min_y(), region.z + region.min_z())
        states = (palette[i] for i in store[xs, ys, zs].tolist())
        blocks.update(zip(zip((xs + low[0]).tolist(), (ys + low[1]).tolist(), (zs + low[2]).tolist()), states))
        block_entities += len(region.tile_entities)
        entities += len(region.entities)
    return Read(blocks, None, block_entities, entities)


def read_with_nbt_structure_utils(path):
    from nbt_structure_utils import NBTStructure

    structure = NBTStructure(str(path))
    blocks = {}
    for entry in structure.blocks.values():
        state = structure.palette[entry.state]
        text = canonical(state.name, state.properties)
        if text not in AIR:
            blocks[(entry.pos.x, entry.pos.y, entry.pos.z)] = text
    # It keeps a block's compound as an inventory and the remaining tags.
    with_nbt = sum(e.inv is not None or e.other_nbt is not None for e in structure.blocks.values())
    return Read(blocks, None, with_nbt)


# Target -> (reader, module a peer needs, function); peers last, so that a
# missing peer skips only its own part.
READERS = {
    "trq": [("tessra", None, read_with_tessra)],
    "sponge2": [("own decoder", None, read_sponge(2))],
    "sponge3": [("own decoder", None, read_sponge(3))],
    "mojang": [
        ("own decoder", None, read_structure),
        ("nbt-structure-utils", "nbt_structure_utils", read_with_nbt_structure_utils),
    ],
    "litematic": [("own decoder", None, read_litematic), ("litemapy", "litemapy", read_with_litemapy)],
}


# --- comparing -----------------------------------------------------------------


def difference(expected, got):
    """What tells two {position: state} maps apart, or "" when they agree."""
    if got == expected:
        return ""
    parts = []
    for label, where, shown in (
        ("missing", sorted(expected.keys() - got.keys()), expected),
        ("extra", sorted(got.keys() - expected.keys()), got),
    ):
        if where:
            parts.append(f"{len(where)} {label}, first {where[0]} {shown[where[0]]}")
    changed = sorted(p for p in expected.keys() & got.keys() if expected[p] != got[p])
    if changed:
        parts.append(f"{len(changed)} changed, first {changed[0]} {expected[changed[0]]} -> {got[changed[0]]}")
    return "; ".join(parts)


def judge(read, src, target):
    """("agree", "") or ("differ", what differs) between a read-back and its source."""
    (ox, oy, oz), size = src.box
    if target in PLACED:
        blocks, box = src.blocks, src.box
    else:
        blocks = {(x - ox, y - oy, z - oz): text for (x, y, z), text in src.blocks.items()}
        box = ((0, 0, 0), size)
    parts = [difference(blocks, read.blocks)]
    for label, got, wanted in (
        ("box", read.box, box),
        ("block entities", read.block_entities, src.block_entities),
        ("entities", read.entities, src.entities),
    ):
        if got is not None and got != wanted:
            parts.append(f"{label} {got} instead of {wanted}")
    detail = "; ".join(p for p in parts if p)
    return ("differ", detail) if detail else ("agree", "")


def refused(error):
    return "refused", f"{type(error).__name__}: {error}"


def read_backs(path, target, folder):
    """Converts `path` into `target` in `folder`, then yields (reader, module
    it needs, outcome) for each reader, the outcome a call that reads and
    returns (outcome, detail): "agree", "differ" or "refused"."""
    keyword, options = TARGETS[target]
    src = source(path)
    out = folder / f"{path.stem}{EXTENSION[keyword]}"
    try:
        with tessra.open(str(path)) as reader:
            reader.save(out, keyword, **options)
    except Exception as error:  # noqa: BLE001 - the refusal is the outcome
        failed = refused(error)
        yield "tessra writer", None, lambda: failed
        return
    for name, module, read in READERS[target]:

        def outcome(read=read):
            try:
                result = read(out)
            except Exception as error:  # noqa: BLE001 - a reader's refusal, with its message
                return refused(error)
            return judge(result, src, target)

        yield name, module, outcome


def documented(name, target, reader):
    return KNOWN_REFUSALS.get((name, target, reader)) or KNOWN_REFUSALS.get((name, "*", reader))


@needs_corpus
@pytest.mark.filterwarnings("ignore:save. .* dropped:UserWarning")
@pytest.mark.parametrize("target", TARGETS)
@pytest.mark.parametrize("path", FILES, ids=corpus_id)
def test_converted_corpus_files_read_back_as_their_source(tmp_path, path, target):
    if too_slow(path, target):
        pytest.skip(too_slow(path, target))
    for reader, module, outcome in read_backs(path, target, tmp_path):
        if module:
            pytest.importorskip(module)
            if too_slow(path, reader):
                pytest.skip(too_slow(path, reader))  # the decoders have run
        verdict, detail = outcome()
        known = documented(corpus_id(path), target, reader)
        if known:
            assert verdict == "refused" and known[0] in detail, f"{reader} no longer refuses ({known[1]}): {detail}"
        else:
            assert verdict == "agree", f"{reader} {verdict}: {detail}"
