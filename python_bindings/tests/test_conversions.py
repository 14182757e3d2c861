"""Conversions keep their meaning: a structure is written from its own corner and keeps where the
box lay, `save` and `save_array` agree on it, a structure's gaps stay gaps, Sponge offsets mean
the same in either version, and the data version written is that of the states written. Files
are read back independently (our own NBT parser, and nbtlib where it is installed)."""

import gzip
import io

import numpy as np
import pytest

import nbt_builder as nb
import tessra


def root_of(data):
    return nb.parse(gzip.decompress(data))


def converted(data, fmt, **options):
    out = io.BytesIO()
    with tessra.open(data) as reader:
        reader.save(out, fmt, **options)
    return out.getvalue()


def test_far_away_box_is_a_small_structure_whatever_writes_it():
    indices = np.ones((4, 4, 4), dtype=np.uint16)
    palette = ["minecraft:air", "minecraft:stone"]
    trq = io.BytesIO()
    tessra.save_array(trq, palette, indices, origin=(3000, 64, 3000), format="trq")
    direct = io.BytesIO()
    tessra.save_array(direct, palette, indices, origin=(3000, 64, 3000), format="mojang")
    via_reader = converted(trq.getvalue(), "mojang")
    assert via_reader == direct.getvalue()
    root = root_of(via_reader)
    assert root["size"] == [4, 4, 4]
    assert len(root["blocks"]) == 64
    assert root["tessra"] == {"Offset": [3000, 64, 3000]}
    # The corner comes back where a format can say it.
    assert root_of(converted(via_reader, "sponge", version=2))["Offset"] == [3000, 64, 3000]


def structure(entries):
    """A 2x1x2 structure of stone (0), air (1) and cave air (2) entries, the rest gaps."""
    names = ["minecraft:stone", "minecraft:air", "minecraft:cave_air"]
    blocks = [nb.compound({"pos": nb.list_(3, [nb.int_(v) for v in pos]), "state": nb.int_(s)}) for pos, s in entries]
    return nb.document(
        "",
        {
            "DataVersion": nb.int_(3465),
            "size": nb.list_(3, [nb.int_(2), nb.int_(1), nb.int_(2)]),
            "palette": nb.list_(10, [nb.compound({"Name": nb.string(n)}) for n in names]),
            "blocks": nb.list_(10, blocks),
            "entities": nb.list_(10),
        },
    )


def test_structure_gaps_stay_gaps_and_become_air_elsewhere():
    source = structure([((0, 0, 0), 0), ((1, 0, 0), 1), ((1, 0, 1), 2)])
    root = root_of(converted(source, "mojang"))
    names = [p["Name"] for p in root["palette"]]
    entries = {tuple(b["pos"]): names[b["state"]] for b in root["blocks"]}
    assert entries == {(0, 0, 0): "minecraft:stone", (1, 0, 0): "minecraft:air", (1, 0, 1): "minecraft:cave_air"}
    nbtlib = pytest.importorskip("nbtlib")
    again = nbtlib.File.parse(io.BytesIO(gzip.decompress(converted(source, "mojang"))))
    assert len(again["blocks"]) == 3
    for fmt in ("sponge", "litematic", "trq"):
        with tessra.open(converted(source, fmt)) as reader:
            assert [(x, y, z, str(s)) for x, y, z, s in reader.read_full()] == [(0, 0, 0, "minecraft:stone")]


def test_sponge_version_2_offset_becomes_version_3_placement():
    v2 = nb.document(
        "Schematic",
        {
            "Version": nb.int_(2),
            "DataVersion": nb.int_(3700),
            "Width": nb.short(1),
            "Height": nb.short(1),
            "Length": nb.short(1),
            "Offset": nb.int_array([100, 64, -20]),
            "Metadata": nb.compound(
                {"Date": nb.long_(1749804295702), "WEOffsetX": nb.int_(-1), "WEOffsetY": nb.int_(-2), "WEOffsetZ": nb.int_(-3)}
            ),
            "PaletteMax": nb.int_(1),
            "Palette": nb.compound({"minecraft:stone": nb.int_(0)}),
            "BlockData": nb.byte_array([0]),
        },
    )
    v3 = root_of(converted(v2, "sponge"))["Schematic"]
    assert v3["Offset"] == [-1, -2, -3]
    assert v3["Metadata"] == {"Date": 1749804295702, "WorldEdit": {"Origin": [101, 66, -17]}}
    back = root_of(converted(converted(v2, "sponge"), "sponge", version=2))
    assert back["Offset"] == [100, 64, -20]
    assert back["Metadata"] == {"Date": 1749804295702, "WEOffsetX": -1, "WEOffsetY": -2, "WEOffsetZ": -3}


def test_data_version_is_that_of_the_states():
    mcedit = nb.mcedit(1, 1, 1, [1], [0])
    v1 = nb.document(
        "Schematic",
        {
            "Version": nb.int_(1),
            "Width": nb.short(1),
            "Height": nb.short(1),
            "Length": nb.short(1),
            "PaletteMax": nb.int_(1),
            "Palette": nb.compound({"minecraft:stone": nb.int_(0)}),
            "BlockData": nb.byte_array([0]),
        },
    )
    for source, version in ((mcedit, 4189), (v1, 1631)):
        with tessra.open(source) as reader:
            assert reader.data_version() is None  # the file names none
        assert root_of(converted(source, "sponge"))["Schematic"]["DataVersion"] == version
        assert root_of(converted(source, "mojang"))["DataVersion"] == version
        assert root_of(converted(source, "litematic"))["MinecraftDataVersion"] == version
