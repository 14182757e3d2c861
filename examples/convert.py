"""Writes a small TRQ file with tessra and reads it back.

The module saves what it reads, so the input is a tiny TRQ stream built by
hand below: a 4 x 3 x 4 box with a stone floor, oak log corners and a chest.
"""

import gzip
import os
import sys
import tempfile

import tessra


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


def small_schematic():
    """A gzip-compressed TRQ stream (header, then palette definitions and
    positions in XYZ order, z fastest) and its number of non-air blocks."""
    min_corner, size = (10, 64, -5), (4, 3, 4)
    maxima = [m + d - 1 for m, d in zip(min_corner, size)]
    header = bytes([0xD4, 0x9A, 0x99, 0x8A, 0xA5, 0x8A, 0x15]) + varint(1)
    header += b"".join(varint(v) for v in (*min_corner, *maxima)) + bytes([0])  # axis order XYZ

    palette = {}
    body = bytearray()
    solid = 0
    for x in range(size[0]):
        for y in range(size[1]):
            for z in range(size[2]):
                corner = x in (0, size[0] - 1) and z in (0, size[2] - 1)
                if y == 0:
                    state = "minecraft:stone"
                elif corner:
                    state = "minecraft:oak_log[axis=y]"
                elif (x, y, z) == (1, 1, 1):
                    state = "minecraft:chest[facing=north,waterlogged=false]"
                else:
                    state = "minecraft:air"
                if state not in palette:
                    palette[state] = 2 + 2 * len(palette)
                    body += varint(0) + varint(0) + string(state)  # define by full text
                body += varint(palette[state])  # one position
                solid += state != "minecraft:air"
    return gzip.compress(header + bytes(body)), solid


def main():
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "small.trq")
        data, expected = small_schematic()
        with tessra.open(data) as reader:
            reader.save(path, "trq")
        print(f"wrote {path} ({os.path.getsize(path)} bytes)")

        with tessra.open(path) as reader:
            boundary = reader.boundary()
            blocks = reader.read_full()
        print("boundary:", boundary)
        print("blocks:", len(blocks))
        for block in blocks[:3]:
            print(" ", block)
    return 0 if len(blocks) == expected else 1


if __name__ == "__main__":
    sys.exit(main())
