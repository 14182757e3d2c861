"""Boxes and palettes at the limits of the formats: saved in memory that does not grow with the box,
or refused with a clear error by the writer or the reader, never accepted by one and refused by the other."""

import gzip
import io
import os
import struct
import subprocess
import sys
import textwrap
import zlib

import pytest

import nbt_builder as nb
import tessra
import trq_builder as tb

LARGEST = (32767, 32767, 2)  # the most positions a Sponge byte array can hold


def run_limited(code, address_space):
    """Runs `code` in a fresh interpreter whose address space is capped."""
    prelude = f"import resource\nresource.setrlimit(resource.RLIMIT_AS, ({address_space}, {address_space}))\n"
    return subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=600)


def sponge_document(width, height, length, palette, data_length, corner=None):
    """The uncompressed document the Sponge writer produces, cut where its
    block data goes: (bytes before, bytes after). A box away from the origin
    has its corner in WorldEdit's "Origin", the paste position."""
    mark = b"<block data>"
    blocks = nb.compound({
        "Palette": nb.compound({text: nb.int_(i) for i, text in enumerate(palette)}),
        "Data": nb.Tag(7, struct.pack(">i", data_length) + mark),
        "BlockEntities": nb.list_(0),
    })
    schematic = nb.compound({
        "Version": nb.int_(3),
        "DataVersion": nb.int_(3129),
        "Width": nb.short(width),
        "Height": nb.short(height),
        "Length": nb.short(length),
        "Offset": nb.Tag(11, struct.pack(">iiii", 3, 0, 0, 0)),
        "Blocks": blocks,
        "Metadata": nb.compound({"Date": nb.Tag(4, struct.pack(">q", 0))} | ({} if corner is None else {
            "WorldEdit": nb.compound({"Origin": nb.Tag(11, struct.pack(">iiii", 3, *corner))})})),
    })
    whole = bytes([10]) + nb._name("") + nb.compound({"Schematic": schematic}).payload
    before, after = whole.split(mark)
    return before, after


def test_sponge_save_of_the_largest_box_streams_its_block_data(tmp_path):
    # Two blocks at opposite corners: the block data is 2 GiB of one-byte
    # indices, twice the address space the saving process may use.
    positions = LARGEST[0] * LARGEST[1] * LARGEST[2]
    source = tmp_path / "two_blocks.trq"
    source.write_bytes(tb.trq_file((0, 0, 0), LARGEST, [
        ("minecraft:stone", 1), ("minecraft:air", positions - 2), ("minecraft:oak_log[axis=x]", 1)]))
    target = tmp_path / "two_blocks.schem"
    done = run_limited(f"""
        import tessra
        with tessra.open({str(source)!r}) as reader:
            reader.save({str(target)!r}, "sponge")
    """, 1 << 30)
    assert done.returncode == 0, done.stderr

    # The gzip trailer holds the CRC-32 and length of everything written, so
    # the whole document is checked against its model without inflating it.
    written = target.read_bytes()
    before, after = sponge_document(*LARGEST, ["minecraft:air", "minecraft:stone", "minecraft:oak_log[axis=x]"],
                                    positions)
    crc = zlib.crc32(before + b"\x01")
    zeros = bytes(1 << 24)
    left = positions - 2
    while left:
        n = min(left, len(zeros))
        crc = zlib.crc32(zeros[:n] if n < len(zeros) else zeros, crc)
        left -= n
    crc = zlib.crc32(b"\x02" + after, crc)
    assert struct.unpack("<II", written[-8:]) == (crc, (len(before) + positions + len(after)) & 0xFFFFFFFF)
    # and it starts as laid out.
    assert zlib.decompressobj(31).decompress(written, len(before) + 8) == before + b"\x01" + bytes(7)


def test_sponge_save_of_a_small_box_matches_the_same_model():
    data = bytes([1, 0, 0, 0, 0, 2])
    source = tb.trq_file((4, 5, 6), (2, 3, 1), [("minecraft:stone", 1), ("minecraft:air", 4),
                                                ("minecraft:oak_log[axis=x]", 1)])
    out = io.BytesIO()
    with tessra.open(source) as reader:
        reader.save(out, "sponge")
    before, after = sponge_document(2, 3, 1, ["minecraft:air", "minecraft:stone", "minecraft:oak_log[axis=x]"],
                                    len(data), corner=(4, 5, 6))
    # XYZ walk of a 2x3x1 box: stone at its first position, the log at its
    # last; "Data" runs x fastest, then z, then y.
    assert gzip.decompress(out.getvalue()) == before + data + after


def endless_run(size):
    """The TRQ file of a box of `size` filled by one endless run of stone."""
    return gzip.compress(tb.header((0, 0, 0), size) + tb.define("minecraft:stone") + tb.varint(3) + tb.varint(-1))


@pytest.mark.parametrize("size, count", [
    ((2**31 - 1,) * 3, (2**31 - 1) ** 3),
    ((2048, 1024, 1024), 2**31),
])
def test_trq_boxes_the_writer_refuses_are_refused_by_the_reader(size, count):
    data = endless_run(size)
    if size[0] == 2**31 - 1:
        assert len(data) < 80  # a few dozen bytes that used to hand out blocks without end
    message = (f"TRQ: Boundary Boundary {{ min_x: 0, min_y: 0, min_z: 0, d_x: {size[0]}, d_y: {size[1]}, "
               f"d_z: {size[2]} }} holds {count} positions, more than the 2147483647 a TRQ stream can hold")
    for read in (lambda r: r.read_full(), lambda r: next(r.iter_bulks()), lambda r: r.boundary()):
        with tessra.open(tb.typed(data, "trq")) as reader:
            with pytest.raises(RuntimeError) as info:
                read(reader)
        assert str(info.value) == message
    # By detection no reader takes it.
    with tessra.open(data) as reader:
        with pytest.raises(RuntimeError):
            reader.read_full()


def distinct_states(count):
    """A TRQ file of `count` blocks in a row, each of its own state."""
    return tb.trq_file((0, 0, 0), (count, 1, 1), [(f"test:s{i}", 1) for i in range(count)])


def test_structure_save_refuses_more_distinct_states_than_its_reader_takes(tmp_path):
    out = io.BytesIO()
    with tessra.open(distinct_states(65536)) as reader:
        with pytest.raises(RuntimeError) as info:
            reader.save(out, "mojang")
    assert str(info.value) == ("Mojang: Too many distinct block states: the blocks use 65536, "
                               "at most 65535 can be read back")
    assert gzip.decompress(out.getvalue()) == b""  # refused before any of the document
    # The most that can be read back: 65535 states filling the box, no air.
    path = tmp_path / "most.nbt"
    with tessra.open(distinct_states(65535)) as reader:
        reader.save(path, "mojang")
    with tessra.open(os.fspath(path)) as reader:
        assert sum(len(bulk) for bulk in reader.iter_bulks()) == 65535
