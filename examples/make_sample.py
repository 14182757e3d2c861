"""Makes examples/sample.schem, the small schematic the README and the documentation use.

A little house (stone brick floor, plank walls on log corners, a door, two
windows, a slab roof with a chimney, a chest and a lantern inside) is
written by hand as a TRQ stream, then saved through tessra in the format the
output's extension names (.schem Sponge, .nbt Mojang structure, .trq TRQ).
The writers produce the same bytes on every run.

    python examples/make_sample.py [OUT]
"""

import gzip
import os
import sys

import tessra

FORMATS = {".schem": "sponge", ".nbt": "mojang", ".trq": "trq"}
MIN_CORNER = (100, 64, -20)
SIZE = (7, 6, 7)

DOOR = "minecraft:oak_door[facing=south,half={},hinge=left,open=false,powered=false]"


def state_at(x, y, z):
    """The house, in coordinates relative to its corner."""
    edge_x, edge_z = x in (0, 6), z in (0, 6)
    if y == 0:
        return "minecraft:stone_bricks"
    if 1 <= y <= 3:
        if edge_x and edge_z:
            return "minecraft:oak_log[axis=y]"
        if (x, z) == (3, 0) and y <= 2:
            return DOOR.format("lower" if y == 1 else "upper")
        if y == 2 and z == 3 and edge_x:
            return "minecraft:glass_pane[east=false,north=true,south=true,waterlogged=false,west=false]"
        if edge_x or edge_z:
            return "minecraft:oak_planks"
        if (x, y, z) == (1, 1, 5):
            return "minecraft:chest[facing=south,type=single,waterlogged=false]"
        if (x, y, z) == (3, 3, 3):
            return "minecraft:lantern[hanging=true,waterlogged=false]"
        return "minecraft:air"
    if y == 4:
        return "minecraft:oak_slab[type=bottom,waterlogged=false]"
    return "minecraft:bricks" if (x, z) == (5, 5) else "minecraft:air"


def varint(value):
    value &= 0xFFFFFFFF
    out = bytearray()
    while True:
        byte, value = value & 0x7F, value >> 7
        out.append(byte | 0x80 if value else byte)
        if not value:
            return bytes(out)


def string(text):
    data = text.encode()
    return varint(len(data)) + data


def house_trq():
    """A gzip-compressed TRQ stream: magic, version 1, the box as minimum and
    inclusive maximum, axis order XYZ (z fastest), then each state defined in
    full at its first use and one palette id per position."""
    maxima = [m + d - 1 for m, d in zip(MIN_CORNER, SIZE)]
    out = bytearray(bytes([0xD4, 0x9A, 0x99, 0x8A, 0xA5, 0x8A, 0x15]) + varint(1))
    out += b"".join(varint(v) for v in (*MIN_CORNER, *maxima)) + bytes([0])
    ids = {}
    for x in range(SIZE[0]):
        for y in range(SIZE[1]):
            for z in range(SIZE[2]):
                state = state_at(x, y, z)
                if state not in ids:
                    ids[state] = 2 + 2 * len(ids)
                    out += varint(0) + varint(0) + string(state)
                out += varint(ids[state])
    return gzip.compress(bytes(out), mtime=0)


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    output = argv[1] if len(argv) > 1 else os.path.join(here, "sample.schem")
    kind = FORMATS.get(os.path.splitext(output)[1].lower())
    if kind is None:
        print(f"make_sample: name the output .schem, .nbt or .trq, not {output}", file=sys.stderr)
        return 2
    with tessra.open(house_trq()) as reader:
        reader.save(output, kind)
    with tessra.open(output) as reader:
        blocks = len(reader.read_full())
    print(f"wrote {output}: {kind}, {blocks} blocks, {os.path.getsize(output)} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
