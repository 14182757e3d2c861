"""Builds TRQ byte streams by hand, so tests do not depend on the writer under test."""

import gzip

MAGIC = bytes([0xD4, 0x9A, 0x99, 0x8A, 0xA5, 0x8A, 0x15])


def varint(value: int) -> bytes:
    """A VarInt: the 32-bit two's complement pattern, 7 bits at a time."""
    value &= 0xFFFFFFFF
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def string(text: str) -> bytes:
    data = text.encode()
    return varint(len(data)) + data


def header(min_corner, size, axis_order=0) -> bytes:
    """Magic, version 1, min and inclusive max per axis, axis order byte."""
    maxima = [m + d - 1 for m, d in zip(min_corner, size)]
    return MAGIC + varint(1) + b"".join(varint(v) for v in (*min_corner, *maxima)) + bytes([axis_order])


def define(text: str) -> bytes:
    """Command 0: the next palette entry from a full state text."""
    return varint(0) + varint(0) + string(text)


def define_diff(reference_id: int, diff: str) -> bytes:
    """Command 1: the next palette entry as a difference from `reference_id`."""
    return varint(1) + varint(reference_id) + string(diff)


def cover(palette_id: int, count: int) -> bytes:
    """The command that covers `count` positions with entry `palette_id`."""
    if count == 1:
        return varint(palette_id)
    return varint(palette_id + 1) + varint(count)


def stream(min_corner, size, runs, axis_order=0) -> bytes:
    """A plain TRQ stream: each (state text, count) run in walk order, every
    state defined in full at its first use."""
    ids = {}
    body = bytearray()
    for text, count in runs:
        if text not in ids:
            ids[text] = 2 + 2 * len(ids)
            body += define(text)
        body += cover(ids[text], count)
    return header(min_corner, size, axis_order) + bytes(body)


def trq_file(min_corner, size, runs, axis_order=0) -> bytes:
    """The gzip-compressed stream, as a TRQ file holds it."""
    return gzip.compress(stream(min_corner, size, runs, axis_order))


def line(length: int, states=("minecraft:stone", "minecraft:dirt")) -> bytes:
    """A TRQ file of `length` blocks along z, alternating between `states`
    one position at a time, so every block is its own command."""
    runs = [(states[i % len(states)], 1) for i in range(length)]
    return trq_file((0, 0, 0), (1, 1, length), runs)


def walk_xyz(min_corner, size):
    """The positions of a box in XYZ order (z fastest)."""
    mx, my, mz = min_corner
    dx, dy, dz = size
    return [(mx + x, my + y, mz + z) for x in range(dx) for y in range(dy) for z in range(dz)]


class _Typed(bytes):
    pass


def typed(data: bytes, kind) -> bytes:
    """Bytes carrying a "type" attribute, so open() builds that reader instead
    of detecting the format (bulk sizes and error texts then depend on that
    reader alone)."""
    value = _Typed(data)
    value.type = kind
    return value
