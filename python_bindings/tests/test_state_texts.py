"""Every block state tessra holds prints as text that reads back as itself:
names without a namespace are in "minecraft" in every format, parts a state's
text cannot hold are refused where they enter (a file or save_array), and no
writer writes what its own reader, or the game's, refuses."""

import gzip
import io

import numpy as np
import pytest

import nbt_builder as nb
import tessra
import trq_builder as tb

ALL_WRITERS = ("trq", "sponge", "mojang", "litematic")


def states(data, kind=None):
    with tessra.open(io.BytesIO(data), kind) as reader:
        return [str(block.state) for block in reader.read_full()]


def sponge(palette, data):
    """A version 2 Sponge file of one row, `palette` mapping texts to ids."""
    return nb.document("Schematic", {
        "Version": nb.int_(2), "DataVersion": nb.int_(3465),
        "Width": nb.short(len(data)), "Height": nb.short(1), "Length": nb.short(1),
        "PaletteMax": nb.int_(len(palette)),
        "Palette": nb.compound({k: nb.int_(v) for k, v in palette.items()}),
        "BlockData": nb.byte_array(data),
    })


def entry(name, properties=None):
    fields = {"Name": nb.string(name)}
    if properties:
        fields["Properties"] = nb.compound({k: nb.string(v) for k, v in properties.items()})
    return nb.compound(fields)


def structure(palette):
    """A structure file of one row, entry i of `palette` at x = i."""
    blocks = [nb.compound({"pos": nb.list_(3, [nb.int_(i), nb.int_(0), nb.int_(0)]), "state": nb.int_(i)})
              for i in range(len(palette))]
    return nb.document("", {
        "DataVersion": nb.int_(3465),
        "size": nb.list_(3, [nb.int_(len(palette)), nb.int_(1), nb.int_(1)]),
        "palette": nb.list_(10, [entry(*p) for p in palette]),
        "blocks": nb.list_(10, blocks),
        "entities": nb.list_(10),
    })


def litematic(palette):
    """A Litematica file of one row, entry i + 1 of `palette` at x = i (entry 0 is air)."""
    count = len(palette)
    bits = max(2, count.bit_length())
    packed = sum(i << ((i - 1) * bits) for i in range(1, count + 1))
    longs = [(packed >> (64 * k)) & (2**64 - 1) for k in range((count * bits + 63) // 64)]
    xyz = lambda x, y, z: nb.compound({"x": nb.int_(x), "y": nb.int_(y), "z": nb.int_(z)})
    region = nb.compound({
        "Position": xyz(0, 0, 0), "Size": xyz(count, 1, 1),
        "BlockStatePalette": nb.list_(10, [entry("minecraft:air")] + [entry(*p) for p in palette]),
        "BlockStates": nb.long_array([v - 2**64 if v >= 2**63 else v for v in longs]),
        "TileEntities": nb.list_(10), "Entities": nb.list_(10),
        "PendingBlockTicks": nb.list_(10), "PendingFluidTicks": nb.list_(10),
    })
    return nb.document("", {"MinecraftDataVersion": nb.int_(3465), "Version": nb.int_(6),
                            "Regions": nb.compound({"r": region})})


def trq(texts):
    return gzip.compress(tb.stream((0, 0, 0), (len(texts), 1, 1), [(t, 1) for t in texts]))


# --- names without a namespace -------------------------------------------------


@pytest.mark.parametrize("make", [
    lambda: sponge({"glass": 0, "minecraft:glass": 1, "oak_log[axis=x]": 2}, [0, 1, 2]),
    lambda: structure([("glass",), ("minecraft:glass",), ("oak_log", {"axis": "x"})]),
    lambda: litematic([("glass",), ("minecraft:glass",), ("oak_log", {"axis": "x"})]),
    lambda: trq(["glass", "minecraft:glass", "oak_log[axis=x]"]),
], ids=["sponge", "structure", "litematic", "trq"])
def test_names_without_namespace_are_minecraft(make):
    expected = ["minecraft:glass", "minecraft:glass", "minecraft:oak_log[axis=x]"]
    data = make()
    assert states(data) == expected
    with tessra.open(io.BytesIO(data)) as reader:
        assert reader.read_array().palette.count("minecraft:glass") == 1
    # What was read is written so that every reader takes it back.
    for kind in ALL_WRITERS:
        out = io.BytesIO()
        with tessra.open(io.BytesIO(data)) as reader:
            reader.save(out, kind)
        assert states(out.getvalue(), kind) == expected, kind


# --- parts a state's text cannot hold -----------------------------------------


@pytest.mark.parametrize("kind, data, reason", [
    ("litematic", litematic([("minecraft:chest", {"water=logged": "true"})]),
     "Litematic: Region 'r': Palette entry 1: Invalid block state 'minecraft:chest[water=logged=true]': "
     "character '=' is not allowed in property key 'water=logged'"),
    ("mojang", structure([("minecraft:chest", {"facing": "north,waterlogged=true"})]),
     "character ',' is not allowed in property value 'north,waterlogged=true'"),
    ("mojang", structure([("minecraft:chest[facing=north]",)]), "character '[' is not allowed in a block name"),
    ("mojang", structure([("minecraft:",)]), "the type name is empty"),
    ("litematic", litematic([("a:b:c",)]), "the name holds more than one ':'"),
    ("sponge", sponge({"minecraft:stone[a=b=c]": 0}, [0]), "property 'a=b=c' holds more than one '='"),
    ("sponge", sponge({"minecraft:stone[a=b,a=c]": 0}, [0]), "property 'a' is repeated"),
    ("trq", trq(["minecraft:stone[a=b,a=c]"]), "property 'a' is repeated"),
    # A difference may not make a value that prints as another state.
    ("trq", gzip.compress(tb.header((0, 0, 0), (1, 1, 1)) + tb.define("minecraft:stone[a=b]")
                          + tb.define_diff(2, "+a=b=c") + tb.cover(4, 1)),
     "TRQ: Invalid block state 'minecraft:stone[a=b=c]': character '=' is not allowed in property value 'b=c'"),
], ids=["litematic-key", "structure-value", "structure-name", "structure-empty-type",
        "litematic-colons", "sponge-second-equals", "sponge-repeated", "trq-repeated", "trq-difference"])
def test_parts_that_would_not_read_back_are_refused(kind, data, reason):
    with pytest.raises(RuntimeError) as caught:
        states(data, kind)
    message = str(caught.value)
    assert message.endswith(reason), message


# --- save_array palettes --------------------------------------------------------


@pytest.mark.parametrize("text, reason", [
    ("Stone Block!", "character '!' is not allowed in a block name"),
    ("STONE", "capital letters are not allowed in a block name"),
    ("minecraft:", "the type name is empty"),
    ("minecraft:stone[a=b,a=c]", "property 'a' is repeated"),
    ("minecraft:stone[a=b=c]", "property 'a=b=c' holds more than one '='"),
])
@pytest.mark.parametrize("kind", ALL_WRITERS)
def test_save_array_refuses_entries_that_are_not_block_states(text, reason, kind):
    out = io.BytesIO()
    with pytest.raises(ValueError) as caught:
        tessra.save_array(out, ["minecraft:air", text], np.ones((1, 1, 1), np.uint8), format=kind)
    message = str(caught.value)
    assert message.startswith(f"palette entry 1 ({text!r}) is not a block state: "), message
    assert message.endswith(reason), message
    assert out.getvalue() == b""


@pytest.mark.parametrize("kind", ALL_WRITERS)
def test_save_array_reads_unprefixed_names_as_minecraft(kind):
    out = io.BytesIO()
    tessra.save_array(out, ["minecraft:air", "stone", "oak_log[axis=x]"], np.array([[[1, 2]]], np.uint8),
                      format=kind)
    assert states(out.getvalue(), kind) == ["minecraft:stone", "minecraft:oak_log[axis=x]"]


# --- what writers refuse -----------------------------------------------------------


@pytest.mark.parametrize("kind", ALL_WRITERS)
def test_capital_letters_are_read_as_written_and_refused_by_every_writer(kind):
    data = structure([("dimdoors:transientDoor",), ("minecraft:stone",)])
    assert states(data) == ["dimdoors:transientDoor", "minecraft:stone"]
    with tessra.open(io.BytesIO(data)) as reader, pytest.raises(RuntimeError) as caught:
        reader.save(io.BytesIO(), kind)
    assert "Invalid block state 'dimdoors:transientDoor': capital letters are not allowed in a block name" \
        in str(caught.value)


@pytest.mark.parametrize("kind, refused", [("trq", True), ("sponge", True), ("mojang", False), ("litematic", False)])
def test_formats_of_texts_refuse_what_their_parser_refuses(kind, refused):
    # A type with '-' and properties: NBT formats hold it, the text form does not read back.
    data = structure([("create:some-block", {"facing": "north"})])
    with tessra.open(io.BytesIO(data)) as reader:
        out = io.BytesIO()
        if refused:
            with pytest.raises(RuntimeError, match="a type name with properties may hold only a-z, 0-9, '_' and '/'"):
                reader.save(out, kind)
        else:
            reader.save(out, kind)
            assert states(out.getvalue(), kind) == ["create:some-block[facing=north]"]


def test_sponge_refuses_more_states_than_its_reader_takes():
    count = 65536
    palette = [f"minecraft:s{i}" for i in range(count)]
    indices = np.arange(count, dtype=np.uint32).reshape(256, 1, 256)
    out = io.BytesIO()
    with pytest.raises(RuntimeError, match="Sponge: Too many distinct block states: the blocks use 65536, "
                                           "at most 65535 can be read back"):
        tessra.save_array(out, palette, indices, format="sponge")
    assert gzip.decompress(out.getvalue()) == b""  # no document
    # One fewer is written, and read back.
    indices[255, 0, 255] = 0
    tessra.save_array(out, palette, indices, format="sponge")
    with tessra.open(io.BytesIO(out.getvalue()), "sponge") as reader:
        assert len(set(reader.read_array().palette) - {"minecraft:air"}) == count - 1
