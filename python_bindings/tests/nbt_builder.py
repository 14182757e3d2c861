"""Builds NBT documents by hand (big-endian, named root compound), so tests can
make files of formats the module only reads, and reads them back (`parse`)
independently of the module."""

import gzip
import struct


class Tag:
    def __init__(self, kind, payload):
        self.kind = kind
        self.payload = payload


def _name(text):
    data = text.encode()
    return struct.pack(">H", len(data)) + data


def byte(v):
    return Tag(1, struct.pack(">b", v))


def short(v):
    return Tag(2, struct.pack(">h", v))


def int_(v):
    return Tag(3, struct.pack(">i", v))


def long_(v):
    return Tag(4, struct.pack(">q", v))


def float_(v):
    return Tag(5, struct.pack(">f", v))


def double(v):
    return Tag(6, struct.pack(">d", v))


def int_array(values):
    return Tag(11, struct.pack(">i%di" % len(values), len(values), *values))


def long_array(values):
    return Tag(12, struct.pack(">i%dq" % len(values), len(values), *values))


def byte_array(values):
    data = bytes(v & 0xFF for v in values)
    return Tag(7, struct.pack(">i", len(data)) + data)


def string(text):
    return Tag(8, _name(text))


def list_(kind, items=()):
    items = list(items)
    return Tag(9, struct.pack(">bi", kind, len(items)) + b"".join(i.payload for i in items))


def compound(entries):
    body = b"".join(bytes([t.kind]) + _name(k) + t.payload for k, t in entries.items())
    return Tag(10, body + b"\x00")


def document(root_name, entries):
    """A gzip-compressed document whose root compound holds `entries`."""
    return gzip.compress(bytes([10]) + _name(root_name) + compound(entries).payload)


def mcedit(width, height, length, blocks, data):
    """An MCEdit schematic; entry i lies at x = i % W, z = (i // W) % L, y = i // (W * L)."""
    return document(
        "Schematic",
        {
            "Width": short(width),
            "Height": short(height),
            "Length": short(length),
            "Materials": string("Alpha"),
            "Blocks": byte_array(blocks),
            "Data": byte_array(data),
            "Entities": list_(10),
            "TileEntities": list_(10),
        },
    )


def parse(raw):
    """The root compound of an uncompressed NBT document as Python values:
    compounds as dicts, lists and int/long arrays as lists, byte arrays as bytes."""
    pos = 0

    def take(fmt):
        nonlocal pos
        values = struct.unpack_from(fmt, raw, pos)
        pos += struct.calcsize(fmt)
        return values[0]

    def string():
        nonlocal pos
        n = take(">H")
        text = raw[pos : pos + n].decode("utf-8", "surrogateescape")
        pos += n
        return text

    def payload(kind):
        nonlocal pos
        if kind in (1, 2, 3, 4, 5, 6):
            return take(">" + "bhiqfd"[kind - 1])
        if kind == 7:
            n = take(">i")
            data = raw[pos : pos + n]
            pos += n
            return data
        if kind == 8:
            return string()
        if kind == 9:
            element, n = take(">b"), take(">i")
            return [payload(element) for _ in range(n)]
        if kind == 10:
            out = {}
            while (tag := take(">b")) != 0:
                name = string()
                out[name] = payload(tag)
            return out
        if kind in (11, 12):
            n = take(">i")
            fmt = ">%d%s" % (n, "i" if kind == 11 else "q")
            values = list(struct.unpack_from(fmt, raw, pos))
            pos += struct.calcsize(fmt)
            return values
        raise ValueError(f"tag kind {kind}")

    assert raw[0] == 10, "root is not a compound"
    pos = 1
    string()
    return payload(10)
