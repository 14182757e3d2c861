"""The whole schematic as one object: load everything a file holds, edit it, save it to any
writable format and read back everything the target can hold. Real files of every format go
through every target; small hand-made ones show the edits and the errors."""

import array
import io
import math
import warnings

import numpy as np
import pytest

import nbt_builder as nb
import tessra
from tessra import nbt
from test_formats import corpus_files, corpus_id, needs_corpus

AIRS = {"minecraft:air", "minecraft:cave_air", "minecraft:void_air"}

# (format, version): every writable target.
TARGETS = [("sponge", 3), ("sponge", 2), ("mojang", None), ("litematic", None), ("trq", None)]

# What each target holds of the metadata's common keys.
HELD_METADATA = {
    "sponge": {"name", "author", "created", "required_mods", "offset", "paste_offset"},
    "litematic": {"name", "author", "description", "created", "modified"},
    "mojang": {"author"},
    "trq": set(),
}

# Writing a structure lists every air position of a source without gaps: past this many
# positions the round trip is left to the benchmark.
STRUCTURE_LIMIT = 2_000_000


def kinds(value):
    """NBT with its kinds spelled out, so that a Byte 1 and an Int 1 differ."""
    if isinstance(value, dict):
        return {k: kinds(v) for k, v in value.items()}
    if isinstance(value, list):
        return (type(value).__name__, [kinds(v) for v in value])
    if isinstance(value, array.array):
        return (type(value).__name__, list(value))
    if isinstance(value, float) and math.isnan(value):
        return (type(value).__name__, "nan")
    return (type(value).__name__, value)


def blocks(s):
    """The state text at every position."""
    return np.asarray(s.palette, dtype=object)[s.indices]


def expected_blocks(source, target):
    """What a target can hold of the source's blocks: a gap is air where no gap can be
    written, and TRQ lists no air state."""
    texts = blocks(source)
    if target != "mojang":
        texts = np.where(texts == tessra.GAP, "minecraft:air", texts)
    if target == "trq":
        texts = np.where(np.isin(texts, list(AIRS)), "minecraft:air", texts)
    return texts


def relative(items, origin):
    return sorted(
        ((x - origin[0], y - origin[1], z - origin[2]), id_, repr(kinds(data)))
        for x, y, z, id_, data in items
    )


def survival(source, target, version):
    """Saves `source` to `target` and reads it back: {aspect: (kept?, detail)}."""
    out = io.BytesIO()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        source.save(out, target, version=version)
    back = tessra.load(out.getvalue())
    result = {}
    result["blocks"] = np.array_equal(blocks(back), expected_blocks(source, target))
    holds_extras = target != "trq"
    want_be = relative(source.block_entities, source.origin) if holds_extras else []
    result["block entities"] = relative(back.block_entities, back.origin) == want_be
    # An entity's own "Pos" is its position in the frame the format gives it (the world, the box,
    # the region): the position itself is compared below.
    def entity(id_, data):
        return id_, repr(kinds({k: v for k, v in data.items() if k != "Pos"}))

    want_e = [entity(id_, d) for _, _, _, id_, d in source.entities] if holds_extras else []
    got_e = [entity(id_, d) for _, _, _, id_, d in back.entities]
    positions_close = all(
        math.isclose(a - source.origin[i], b - back.origin[i], abs_tol=1e-9)
        for e, f in zip(source.entities, back.entities) for i, (a, b) in enumerate(zip(e[:3], f[:3]))
    )
    result["entities"] = sorted(got_e) == sorted(want_e) and positions_close
    want_dv = source.data_version if holds_extras else None
    result["data version"] = back.data_version == want_dv or (want_dv is None and back.data_version is not None)
    common = {k: v for k, v in source.metadata.items() if k in HELD_METADATA[target]}
    result["metadata"] = all(back.metadata.get(k) == v for k, v in common.items())
    if target == "sponge":
        want = source.biomes
        if want is None:
            result["biomes"] = back.biomes is None
        else:
            p, i = back.biomes
            wp, wi = want
            got = np.asarray(p, dtype=object)[i]
            exp = np.asarray(wp, dtype=object)[wi]
            if got.ndim == 3 and exp.ndim == 2:
                exp = np.broadcast_to(exp[:, None, :], got.shape)
            if got.ndim == 2 and exp.ndim == 3:
                exp = exp[:, 0, :] if (exp == exp[:, :1, :]).all() else None
            result["biomes"] = exp is not None and np.array_equal(got, exp)
    messages = [str(w.message) for w in caught]
    return result, messages


def corpus_cases():
    for path in corpus_files("sponge", "structure", "mcedit", "litematic"):
        for target, version in TARGETS:
            yield pytest.param(path, target, version, id=f"{corpus_id(path)}->{target}{version or ''}")


# Files holding a state no writer writes (the game itself refuses capital letters in a name): every
# save refuses them, naming the state, before anything is written.
UNWRITABLE = {"mcedit/dimdoors_sandstonepillars_palettelist.schematic": "'dimdoors:transientDoor'"}


@needs_corpus
@pytest.mark.parametrize("path, target, version", list(corpus_cases()))
def test_real_files_keep_what_every_target_holds(path, target, version):
    source = tessra.load(path)
    if corpus_id(path) in UNWRITABLE:
        with pytest.raises(ValueError, match="capital letters are not allowed") as caught:
            source.save(io.BytesIO(), target, version=version)
        assert UNWRITABLE[corpus_id(path)] in str(caught.value)
        return
    if target == "mojang" and source.indices.size > STRUCTURE_LIMIT:
        pytest.skip("a structure of every air position of a box this large: see the benchmark")
    result, messages = survival(source, target, version)
    assert all(result.values()), (result, messages)
    if target == "trq" and (source.block_entities or source.entities):
        assert any("dropped" in m for m in messages)


def house():
    """A 5x4x5 house built from nothing: floor, walls, a door gap, a chest with items."""
    s = tessra.Schematic.new((5, 4, 5), origin=(10, 64, -3))
    s.fill((10, 64, -3), (14, 64, 1), "stone_bricks")
    for x in (10, 14):
        s.fill((x, 65, -3), (x, 66, 1), "minecraft:oak_planks")
    for z in (-3, 1):
        s.fill((10, 65, z), (14, 66, z), "oak_planks")
    s[12, 65, 1] = "air"
    s[12, 66, 1] = "minecraft:air"
    s.fill((10, 67, -3), (14, 67, 1), "oak_slab[type=bottom]")
    s[11, 65, -2] = "chest[facing=east]"
    s.block_entities.append((11, 65, -2, "minecraft:chest", nbt.parse_snbt(
        '{Items:[{Slot:0b,id:"minecraft:diamond",Count:64b},{Slot:1b,id:"minecraft:torch",Count:16b}]}')))
    s.entities.append(tessra.Entity(12.5, 65.0, -1.5, "minecraft:cat", {"CatType": nbt.Int(2)}))
    s.metadata.update(name="House", author="tessra tests", created=1_700_000_000_000)
    s.data_version = 3953
    return s


def test_a_house_built_from_nothing_reads_back_from_every_format(tmp_path):
    s = house()
    assert s[11, 65, -2] == "minecraft:chest[facing=east]"
    assert s.count()["minecraft:oak_planks"] == 30
    assert s.palette[0] == "minecraft:air"
    for target, version in TARGETS:
        result, messages = survival(s, target, version)
        assert all(result.values()), (target, version, result, messages)
    # The format comes from the file name; its own metadata entries go to that format only.
    s.save(tmp_path / "house.litematic")
    back = tessra.load(tmp_path / "house.litematic")
    assert back.format == "litematic" and back.metadata["name"] == "House"
    assert back.metadata["author"] == "tessra tests"
    assert back[11, 65, -2] == "minecraft:chest[facing=east]"
    assert kinds(back.block_entities[0].data["Items"][0]["Count"]) == ("Byte", 64)


def test_load_edit_save_keeps_the_rest():
    s = house()
    out = io.BytesIO()
    s.save(out, "sponge")
    loaded = tessra.load(out.getvalue())
    # Bulk edits are NumPy on the index array.
    planks = loaded.palette.index("minecraft:oak_planks")
    loaded.indices[loaded.indices == planks] = loaded.index_of("minecraft:spruce_planks")
    again = io.BytesIO()
    loaded.save(again, "sponge")
    final = tessra.load(again.getvalue())
    assert "minecraft:oak_planks" not in final.count()
    assert final.count()["minecraft:spruce_planks"] == 30
    assert relative(final.block_entities, final.origin) == relative(s.block_entities, s.origin)
    assert final.metadata["name"] == "House" and final.data_version == 3953


def structure_with_gaps():
    """A 2x1x2 structure: stone, an air entry, a cave air entry and a gap."""
    names = ["minecraft:stone", "minecraft:air", "minecraft:cave_air"]
    entries = [((0, 0, 0), 0), ((1, 0, 0), 1), ((1, 0, 1), 2)]
    blocks_ = [nb.compound({"pos": nb.list_(3, [nb.int_(v) for v in pos]), "state": nb.int_(i)}) for pos, i in entries]
    return nb.document("", {
        "DataVersion": nb.int_(3465),
        "size": nb.list_(3, [nb.int_(2), nb.int_(1), nb.int_(2)]),
        "palette": nb.list_(10, [nb.compound({"Name": nb.string(n)}) for n in names]),
        "blocks": nb.list_(10, blocks_),
        "entities": nb.list_(10),
        "author": nb.string("someone"),
    })


def test_gaps_and_air_entries_have_states_of_their_own():
    s = tessra.load(structure_with_gaps())
    assert [[s[x, 0, z] for z in range(2)] for x in range(2)] == [
        ["minecraft:stone", tessra.GAP], ["minecraft:air", "minecraft:cave_air"]]
    assert s.metadata == {"author": "someone"}
    # read_array itself is unchanged without the option.
    with tessra.open(structure_with_gaps()) as reader:
        assert reader.read_array().palette == ("minecraft:air", "minecraft:stone")
    expected = {"mojang": ["minecraft:stone", tessra.GAP, "minecraft:air", "minecraft:cave_air"],
                "sponge": ["minecraft:stone", "minecraft:air", "minecraft:air", "minecraft:cave_air"],
                "litematic": ["minecraft:stone", "minecraft:air", "minecraft:air", "minecraft:cave_air"],
                "trq": ["minecraft:stone", "minecraft:air", "minecraft:air", "minecraft:air"]}
    for target, want in expected.items():
        out = io.BytesIO()
        s.save(out, target)
        back = tessra.load(out.getvalue())
        assert [back[0, 0, 0], back[0, 0, 1], back[1, 0, 0], back[1, 0, 1]] == want, target


def test_biomes_and_metadata_of_a_sponge_file():
    s = tessra.Schematic.new((2, 3, 2))
    s[0, 0, 0] = "stone"
    s.biomes = tessra.Biomes(("minecraft:plains", "minecraft:desert"), np.array([[0, 1], [1, 1]]))
    s.metadata.update(name="n", required_mods=["worldedit"], offset=(100, 64, -20), paste_offset=(-1, -2, -3),
                      Extra=nbt.Short(7))
    for version in (3, 2):
        out = io.BytesIO()
        s.save(out, "sponge", version=version)
        back = tessra.load(out.getvalue())
        palette, indices = back.biomes
        grid = np.asarray(palette, dtype=object)[indices]
        if version == 3:
            assert grid.shape == (2, 3, 2) and (grid[:, 1, :] == grid[:, 0, :]).all()
            grid = grid[:, 0, :]
        assert grid.tolist() == [["minecraft:plains", "minecraft:desert"], ["minecraft:desert", "minecraft:desert"]]
        assert {k: back.metadata[k] for k in ("name", "required_mods", "offset", "paste_offset")} == {
            "name": "n", "required_mods": ["worldedit"], "offset": (100, 64, -20), "paste_offset": (-1, -2, -3)}
        assert kinds(back.metadata["Extra"]) == ("Short", 7)
    # Another format keeps the common keys it holds, drops the rest with one warning each.
    s.format = "sponge"
    out = io.BytesIO()
    with pytest.warns(UserWarning) as caught:
        s.save(out, "litematic")
    messages = [str(w.message) for w in caught]
    assert "save: biomes dropped; the litematic format cannot hold them" in messages
    assert any(m.startswith("save: metadata 'required_mods', 'offset', 'paste_offset' dropped") for m in messages)
    assert tessra.load(out.getvalue()).metadata["name"] == "n"


@pytest.mark.parametrize("call, error, fragment", [
    (lambda s: s[5, 0, 0], IndexError, "outside the box"),
    (lambda s: s.__setitem__((0, 0, 0), "Stone"), ValueError, "is not a block state"),
    (lambda s: s.__setitem__((0, 0), "stone"), TypeError, "position must be three ints"),
    (lambda s: s.save(io.BytesIO()), ValueError, "name a format"),
    (lambda s: s.save("house.txt"), ValueError, "name a format"),
    (lambda s: s.save(io.BytesIO(), "sponge", version=4), ValueError, ""),
    (lambda s: setattr(s, "biomes", (("minecraft:plains",), np.zeros((3, 3), dtype=int))) or s.save(io.BytesIO(), "sponge"),
     ValueError, "do not match the blocks' box"),
    (lambda s: s.block_entities.append((0, 0, 0, "minecraft:chest", {"Items": [1, "x"]})) or s.save(io.BytesIO(), "sponge"),
     ValueError, "block_entities[0].data['Items'][1]"),
    (lambda s: s.metadata.update(created="today") or s.save(io.BytesIO(), "sponge"), TypeError, "created"),
])
def test_bad_edits_are_refused_clearly(call, error, fragment):
    s = tessra.Schematic.new((2, 2, 2))
    with pytest.raises(error) as caught:
        call(s)
    assert fragment in str(caught.value)


def test_palette_grows_past_16_bits():
    s = tessra.Schematic.new((300, 1, 300))
    flat = s.indices.reshape(-1)
    assert s.indices.dtype == np.uint16
    for n in range(70_000):
        s.index_of(f"minecraft:note_block[note={n}]")
    assert s.indices.dtype == np.uint32 and len(s.palette) == 70_001
    s[299, 0, 299] = "minecraft:note_block[note=69999]"
    assert s[299, 0, 299] == "minecraft:note_block[note=69999]"
    assert not np.shares_memory(flat, s.indices)
