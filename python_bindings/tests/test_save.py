"""save() writes the blocks not yet handed out as a TRQ file, byte for byte as the format prescribes."""

import gzip
import io
import sys

import pytest

import tessra
import trq_builder as tb


def blocks_of(data):
    with tessra.open(data) as reader:
        return reader.boundary().size(), [
            ((b.position().x(), b.position().y(), b.position().z()), str(b.state())) for b in reader.read_full()
        ]


def saved(data, fmt="trq"):
    out = io.BytesIO()
    with tessra.open(data) as reader:
        assert reader.save(out, fmt) is None
    return out.getvalue()


def test_saved_bytes_are_exactly_the_trq_layout():
    # A 1x1x4 box at the origin with stone at z = 1 and 2: the gap is covered
    # with air, stone is defined as a difference from air, position 3 is left out.
    source = tb.trq_file((0, 0, 0), (1, 1, 4), [("minecraft:air", 1), ("minecraft:stone", 2), ("minecraft:air", 1)])
    expected = bytes.fromhex("d49a998aa58a15" "01" "000000" "000003" "00")
    expected += b"\x00\x00\x0dminecraft:air" + b"\x02"
    expected += b"\x01\x02\x06:stone" + b"\x05\x02"
    assert gzip.decompress(saved(source)) == expected


def test_saved_bytes_with_negative_corner_and_property_difference():
    source = tb.trq_file(
        (-1, 64, -3), (1, 1, 3), [("minecraft:oak_log[axis=y]", 1), ("minecraft:oak_log[axis=x]", 2)]
    )
    expected = bytes.fromhex(
        "d49a998aa58a15" "01"
        "ffffffff0f" "40" "fdffffff0f"  # min x, y, z
        "ffffffff0f" "40" "ffffffff0f"  # max x, y, z
        "00"  # axis order XYZ
    )
    expected += b"\x00\x00\x19minecraft:oak_log[axis=y]" + b"\x02"
    expected += b"\x01\x02\x07+axis=x" + b"\x05\x02"
    assert gzip.decompress(saved(source)) == expected


def test_round_trip_through_a_path(tmp_path):
    runs = [("minecraft:stone", 7), ("minecraft:air", 5), ("minecraft:chest[facing=north,waterlogged=false]", 3),
            ("minecraft:oak_log[axis=z]", 9), ("minecraft:dirt", 40)]
    source = tb.trq_file((-7, 60, 12), (4, 4, 4), runs)
    target = tmp_path / "copy.trq"
    with tessra.open(source) as reader:
        reader.save(str(target))
    assert blocks_of(str(target)) == blocks_of(source)


def test_large_round_trip_keeps_every_block():
    source = tb.line(10000, ("minecraft:stone", "minecraft:dirt", "minecraft:oak_log[axis=y]"))
    assert blocks_of(saved(source)) == blocks_of(source)


def test_save_writes_only_what_was_not_handed_out():
    source = tb.typed(tb.line(10000), "trq")
    out = io.BytesIO()
    with tessra.open(source) as reader:
        first = next(reader.iter_bulks())
        reader.save(out)
        assert len(first) == 8192
        with pytest.raises(StopIteration):
            next(reader)  # the reader stays open at the end of its stream
    size, rest = blocks_of(out.getvalue())
    assert size == (1, 1, 10000)
    assert [pos[2] for pos, _ in rest] == list(range(8192, 10000))


@pytest.mark.parametrize("fmt", ["trq", "TRQ", "tRq"])
def test_format_keyword_is_case_insensitive(fmt):
    assert blocks_of(saved(tb.line(3), fmt)) == blocks_of(tb.line(3))


def test_format_by_keyword_and_default():
    out = io.BytesIO()
    with tessra.open(tb.line(3)) as reader:
        reader.save(output=out, format="trq")
    assert blocks_of(out.getvalue()) == blocks_of(tb.line(3))


@pytest.mark.parametrize(
    "fmt, message",
    [
        ("auto", "Must specify a concrete type when saving"),
        ("AuTo", "Must specify a concrete type when saving"),
        ("Sponge2", "Unknown format: Sponge2"),
        ("trq ", "Unknown format: trq "),
        ("", "Unknown format: "),
        ("tr\u00e9", "Unknown format: tr\u00e9"),
        ("mcedit", "Unknown format: mcedit"),  # read through detection only, never written
        ("MCEdit", "Unknown format: MCEdit"),
    ],
)
def test_unusable_formats_are_value_errors(fmt, message):
    out = io.BytesIO()
    with tessra.open(tb.line(3)) as reader:
        with pytest.raises(ValueError) as info:
            reader.save(out, fmt)
        assert str(info.value) == message
        assert len(reader.read_full()) == 3  # nothing was consumed


def test_format_must_be_a_str():
    with tessra.open(tb.line(3)) as reader:
        with pytest.raises(TypeError, match="format"):
            reader.save(io.BytesIO(), 5)
        with pytest.raises(TypeError, match="format"):
            reader.save(io.BytesIO(), format=b"trq")


def test_blocks_in_another_axis_order_are_refused():
    # Written in ZYX order (code 5): the XYZ writer meets them out of order.
    source = tb.trq_file((0, 0, 0), (2, 1, 2), [("minecraft:stone", 4)], axis_order=5)
    with tessra.open(source) as reader:
        with pytest.raises(RuntimeError) as info:
            reader.save(io.BytesIO())
    assert str(info.value) == "TRQ: Blocks out of order. Current cursor at 3, but received block at 1"


def test_save_keeps_no_reference_to_the_output():
    out = io.BytesIO()
    before = sys.getrefcount(out)
    with tessra.open(tb.line(100)) as reader:
        reader.save(out)
        assert sys.getrefcount(out) == before
        with pytest.raises(ValueError):
            reader.save(out, "nope")
        assert sys.getrefcount(out) == before
    assert not out.closed


def test_save_to_a_path_that_cannot_be_created(tmp_path):
    with tessra.open(tb.line(3)) as reader:
        with pytest.raises(FileNotFoundError):
            reader.save(str(tmp_path / "missing" / "out.trq"))
        with pytest.raises(IsADirectoryError):
            reader.save(str(tmp_path))
        with pytest.raises(NotImplementedError, match="^HTTP not linked$"):
            reader.save("https://example.invalid/out.trq")
        assert len(reader.read_full()) == 3
