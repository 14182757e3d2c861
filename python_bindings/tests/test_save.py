"""save() writes the blocks not yet handed out as a TRQ file, byte for byte as the format prescribes."""

import gzip
import io
import os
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


PRECIOUS = b"a good file that a failed save must not touch"

REFUSED_SAVES = [
    (("schem",), {}, ValueError, "Unknown format: schem"),
    (("auto",), {}, ValueError, "Must specify a concrete type when saving"),
    (("sponge",), {"version": 5}, ValueError, None),
    (("trq",), {"version": 2}, ValueError, None),
    ((5,), {}, TypeError, None),
]


@pytest.mark.parametrize("args, kwargs, error, message", REFUSED_SAVES)
@pytest.mark.parametrize("as_path", [str, lambda p: p])
def test_refused_save_leaves_an_existing_file_as_it_was(tmp_path, args, kwargs, error, message, as_path):
    target = tmp_path / "precious.schem"
    target.write_bytes(PRECIOUS)
    with tessra.open(tb.line(3)) as reader:
        with pytest.raises(error) as info:
            reader.save(as_path(target), *args, **kwargs)
        assert len(reader.read_full()) == 3
    if message is not None:
        assert str(info.value) == message
    assert target.read_bytes() == PRECIOUS
    assert os.listdir(tmp_path) == ["precious.schem"]


@pytest.mark.parametrize("args, kwargs, error, message", REFUSED_SAVES)
def test_refused_save_writes_nothing_to_a_file_like_output(args, kwargs, error, message):
    out = io.BytesIO()
    with tessra.open(tb.line(3)) as reader:
        with pytest.raises(error):
            reader.save(out, *args, **kwargs)
    assert out.getvalue() == b""


class _Breaks:
    """A file-like input that raises `error` once `after` bytes were read."""

    def __init__(self, data, after, error):
        self._data, self._after, self._error, self._at = data, after, error, 0

    def read(self, size):
        if self._at >= self._after:
            raise self._error
        chunk = self._data[self._at:self._at + min(size, 4096)]
        self._at += len(chunk)
        return chunk


@pytest.mark.parametrize("error, raised", [(OSError("disk gone"), RuntimeError), (KeyboardInterrupt(), KeyboardInterrupt)])
def test_save_failing_part_way_leaves_the_old_file_and_no_temporary(tmp_path, error, raised):
    target = tmp_path / "out.trq"
    target.write_bytes(PRECIOUS)
    data = tb.trq_file((0, 0, 0), (64, 64, 64), [(f"minecraft:stone[n={i % 50}]", 7) for i in range(64**3 // 7)])
    with pytest.raises(raised):
        with tessra.open(_Breaks(data, len(data) // 2, error), format="trq") as reader:
            reader.save(target)
    assert target.read_bytes() == PRECIOUS
    assert os.listdir(tmp_path) == ["out.trq"]


def test_save_out_of_order_blocks_leaves_the_old_file(tmp_path):
    target = tmp_path / "out.trq"
    target.write_bytes(PRECIOUS)
    source = tb.trq_file((0, 0, 0), (2, 1, 2), [("minecraft:stone", 4)], axis_order=5)
    with tessra.open(source) as reader:
        with pytest.raises(RuntimeError, match="out of order"):
            reader.save(target)
    assert target.read_bytes() == PRECIOUS
    assert os.listdir(tmp_path) == ["out.trq"]


def test_save_replaces_a_file_keeping_its_mode_and_the_link_to_it(tmp_path):
    target = tmp_path / "real.trq"
    target.write_bytes(PRECIOUS)
    os.chmod(target, 0o640)
    link = tmp_path / "link.trq"
    link.symlink_to(target)
    with tessra.open(tb.line(3)) as reader:
        reader.save(str(link))
    assert link.is_symlink()
    assert os.stat(target).st_mode & 0o777 == 0o640
    assert len(blocks_of(target.read_bytes())[1]) == 3
    assert sorted(os.listdir(tmp_path)) == ["link.trq", "real.trq"]


def test_save_to_a_new_file_gets_the_usual_mode(tmp_path):
    mask = os.umask(0o022)
    try:
        with tessra.open(tb.line(3)) as reader:
            reader.save(tmp_path / "new.trq")
    finally:
        os.umask(mask)
    assert os.stat(tmp_path / "new.trq").st_mode & 0o777 == 0o644
