"""The committed block colour table (core/src/render/block_colours.inc) is well
formed and its colours and classes are plausible for blocks everyone knows."""

import pathlib
import re

import pytest

TABLE = pathlib.Path(__file__).resolve().parents[2] / "core" / "src" / "render" / "block_colours.inc"
ENTRY = re.compile(
    r'\{"([^"]+)", 0x([0-9A-F]{8}) /\*top\*/, 0x([0-9A-F]{8}) /\*side\*/, (\w+), (\w+), (\d+)\},'
)


def parse():
    text = TABLE.read_text()
    enums = dict(re.findall(r"^// (transparency|shape): (.*)\.$", text, re.M))
    kinds = {key: value.split(", ") for key, value in enums.items()}
    rows = []
    for line in text.splitlines():
        if line.startswith("//") or not line:
            continue
        match = ENTRY.fullmatch(line)
        assert match, f"not an entry: {line!r}"
        name, top, side, transparency, shape, height = match.groups()
        rows.append((name, int(top, 16), int(side, 16), transparency, shape, int(height)))
    return kinds, rows


KINDS, ROWS = parse()
BY_NAME = {row[0]: row for row in ROWS}


def rgba(value):
    return value >> 24, (value >> 16) & 255, (value >> 8) & 255, value & 255


def test_entries_are_sorted_unique_and_well_formed():
    assert set(KINDS) == {"transparency", "shape"}
    names = [row[0] for row in ROWS]
    assert names == sorted(names)
    assert len(names) == len(set(names))
    assert len(ROWS) > 900
    for name, top, side, transparency, shape, height in ROWS:
        assert re.fullmatch(r"minecraft:[a-z0-9_]+", name), name
        assert transparency in KINDS["transparency"], name
        assert shape in KINDS["shape"], name
        assert 1 <= height <= 16, name
        # Something must show: a colour with no alpha would draw nothing.
        assert rgba(top)[3] > 0 and rgba(side)[3] > 0, name
    assert "minecraft:air" not in BY_NAME


def greyish(r, g, b):
    return max(r, g, b) - min(r, g, b) < 16 and 60 < r < 200


def greenish(r, g, b):
    return g > r + 15 and g > b + 15


def blueish(r, g, b):
    return b > r + 40 and b > g + 20


def reddish(r, g, b):
    return r > 2 * g and r > 2 * b


@pytest.mark.parametrize(
    "name, face, looks, transparency, shape",
    [
        ("stone", "top", greyish, "Opaque", "Full"),
        ("stone", "side", greyish, "Opaque", "Full"),
        # Grass is grey in its texture; only the biome tint makes it green.
        ("grass_block", "top", greenish, "Opaque", "Full"),
        ("water", "top", blueish, "Translucent", "Full"),
        ("glass", "side", None, "Translucent", "Full"),
        ("oak_leaves", "top", greenish, "Cutout", "Full"),
        ("spruce_leaves", "top", greenish, "Cutout", "Full"),
        ("red_wool", "side", reddish, "Opaque", "Full"),
        ("red_bed", "top", reddish, "Opaque", "Partial"),
        ("short_grass", "side", greenish, "Cutout", "Cross"),
        ("oak_slab", "top", None, "Opaque", "Slab"),
        ("oak_stairs", "top", None, "Opaque", "Stairs"),
        ("white_carpet", "top", None, "Opaque", "Thin"),
        ("oak_fence", "top", None, "Opaque", "Post"),
        ("torch", "side", None, "Cutout", "Torch"),
        ("rail", "top", None, "Cutout", "Rail"),
    ],
)
def test_known_blocks(name, face, looks, transparency, shape):
    _, top, side, got_transparency, got_shape, _ = BY_NAME["minecraft:" + name]
    colour = rgba(top if face == "top" else side)
    if looks is not None:
        assert looks(*colour[:3]), f"{name} {face} is #{colour[0]:02X}{colour[1]:02X}{colour[2]:02X}"
    assert (got_transparency, got_shape) == (transparency, shape)


def test_alpha_and_height_follow_the_block():
    # Translucent water lets light through; a leaf's cutout covers only part of
    # the face; stone covers all of it.
    assert rgba(BY_NAME["minecraft:water"][1])[3] < 255
    assert rgba(BY_NAME["minecraft:oak_leaves"][1])[3] < 255
    assert rgba(BY_NAME["minecraft:stone"][1])[3] == 255
    heights = {name: BY_NAME["minecraft:" + name][5] for name in ("stone", "oak_slab", "white_carpet", "snow")}
    assert heights == {"stone": 16, "oak_slab": 8, "white_carpet": 1, "snow": 2}
