"""Blocks come out of a VoxelReader complete and in order: bulks, callback batches, read_full, boundary."""

import gzip
import io
import sys

import pytest

import nbt_builder
import tessra
import trq_builder as tb

STATES = ("minecraft:stone", "minecraft:oak_log[axis=y]", "minecraft:dirt")


def line_blocks(length):
    return [((0, 0, z), STATES[z % len(STATES)]) for z in range(length)]


def as_tuples(blocks):
    return [((b.position().x(), b.position().y(), b.position().z()), state_text(b)) for b in blocks]


def state_text(block):
    state = block.state()
    props = state.properties()
    return state.name() + ("[" + ",".join(f"{k}={v}" for k, v in props) + "]" if props else "")


def test_bulks_hold_at_most_8192_blocks_and_end_with_stop_iteration():
    length = 20000
    with tessra.open(tb.typed(tb.line(length, STATES), "trq")) as reader:
        bulks = []
        for bulk in reader.iter_bulks():
            assert isinstance(bulk, list)
            bulks.append(bulk)
        with pytest.raises(StopIteration) as info:
            next(reader)
        assert str(info.value) == "End of stream"
    assert [len(b) for b in bulks] == [8192, 8192, 3616]
    assert as_tuples([block for bulk in bulks for block in bulk]) == line_blocks(length)


def test_air_runs_are_skipped_and_positions_follow_the_walk():
    runs = [("minecraft:air", 2), ("minecraft:stone", 3), ("minecraft:cave_air", 1), ("minecraft:dirt", 2)]
    with tessra.open(tb.trq_file((5, -3, 7), (2, 2, 2), runs)) as reader:
        got = as_tuples(reader.read_full())
    walk = tb.walk_xyz((5, -3, 7), (2, 2, 2))
    expected = [(walk[i], "minecraft:stone") for i in (2, 3, 4)] + [(walk[i], "minecraft:dirt") for i in (6, 7)]
    assert got == expected


def test_iterate_blocks_hands_out_one_batch_of_1024_per_call():
    length = 3000
    seen = []
    with tessra.open(tb.typed(tb.line(length, STATES), "trq")) as reader:
        counts = []
        for _ in range(5):
            before = len(seen)
            assert reader.iterate_blocks(seen.append) is None
            counts.append(len(seen) - before)
    assert counts == [1024, 1024, 952, 0, 0]
    assert as_tuples(seen) == line_blocks(length)


def test_a_callback_exception_ends_the_batch_and_is_raised():
    calls = []

    def callback(block):
        calls.append(block)
        if len(calls) == 3:
            raise ZeroDivisionError("in the callback")

    with tessra.open(tb.typed(tb.line(1500), "trq")) as reader:
        with pytest.raises(ZeroDivisionError, match="in the callback"):
            reader.iterate_blocks(callback)
        assert len(calls) == 3
        # The reader goes on after the batch that was cut short.
        seen = []
        reader.iterate_blocks(seen.append)
        assert len(seen) == 1500 - 1024
        assert seen[0].position().z() == 1024


def test_iterate_blocks_keeps_no_references():
    kept = []

    def callback(block):
        kept.append(block)

    before = sys.getrefcount(callback)
    with tessra.open(tb.line(50)) as reader:
        reader.iterate_blocks(callback)
        reader.iterate_blocks(callback)
    assert sys.getrefcount(callback) == before
    assert len(kept) == 50
    # Each block is held by the list alone, like any object appended to it.
    kept.append(object())
    baseline = sys.getrefcount(kept[-1])
    assert [sys.getrefcount(kept[i]) for i in range(50)] == [baseline] * 50


def test_methods_called_from_inside_the_callback_are_refused():
    outcomes = []

    def callback(block):
        for attempt in (lambda: reader.read_full(), lambda: str(reader), lambda: reader.close()):
            try:
                attempt()
            except RuntimeError as exc:
                outcomes.append(str(exc))

    with tessra.open(tb.line(1)) as reader:
        reader.iterate_blocks(callback)
        assert outcomes == ["Already borrowed", "Already mutably borrowed", "Already borrowed"]
        assert reader.read_full() == []  # the reader survived and is usable again


def test_read_full_returns_everything_then_nothing():
    with tessra.open(tb.line(9000, STATES)) as reader:
        first = reader.read_full()
        assert as_tuples(first) == line_blocks(9000)
        assert reader.read_full() == []


def test_read_full_after_a_bulk_returns_the_rest():
    with tessra.open(tb.line(100)) as reader:
        reader.iterate_blocks(lambda b: None)
        assert reader.read_full() == []
    with tessra.open(tb.typed(tb.line(2000), "trq")) as reader:
        reader.iterate_blocks(lambda b: None)
        rest = reader.read_full()
        assert [b.position().z() for b in rest] == list(range(1024, 2000))


@pytest.mark.parametrize(
    "min_corner, size",
    [((0, 0, 0), (1, 1, 1)), ((-5, 64, -2_000_000_000), (16, 3, 4)), ((2**31 - 10, 0, 0), (10, 1, 1))],
)
def test_boundary_is_the_header_box(min_corner, size):
    with tessra.open(tb.trq_file(min_corner, size, [])) as reader:
        b = reader.boundary()
        assert (b.min_x(), b.min_y(), b.min_z()) == min_corner
        assert b.size() == size
        assert reader.read_full() == []


def test_boundary_after_reading_keeps_the_stream_position():
    with tessra.open(tb.line(10)) as reader:
        assert reader.boundary().size() == (1, 1, 10)
        assert len(reader.read_full()) == 10
        assert reader.boundary().size() == (1, 1, 10)


@pytest.mark.parametrize(
    "data, message",
    [
        (gzip.compress(tb.header((0, 0, 0), (1, 1, 1)) + tb.define("minecraft:stone") + tb.varint(6)),
         "TRQ: Unknown Palette ID 6"),
        (gzip.compress(tb.header((0, 0, 0), (1, 1, 1)) + tb.define("minecraft:stone") + tb.cover(2, 2)),
         "TRQ: Ran out of positions in boundary after reading 1 blocks"),
        (gzip.compress(b"\x00" + tb.MAGIC[1:]), None),
    ],
)
def test_content_errors_surface_as_runtime_error_with_the_core_text(data, message):
    for read in (lambda r: r.read_full(), lambda r: next(r.iter_bulks()), lambda r: r.iterate_blocks(print)):
        reader = tessra.open(tb.typed(data, "trq"))
        with reader:
            with pytest.raises(RuntimeError) as info:
                read(reader)
        if message is None:
            assert str(info.value).startswith("TRQ: Invalid magic number. Expected 0x545251464D54, got 0x")
        else:
            assert str(info.value) == message


def test_input_that_is_not_gzip_fails_at_the_first_read():
    reader = tessra.open(b"plain bytes, not gzip")
    with reader:
        with pytest.raises(RuntimeError):
            reader.read_full()


def test_a_stream_split_across_gzip_members_is_read_whole():
    stream = tb.stream((0, 0, 0), (1, 1, 20), [("minecraft:stone", 7), ("minecraft:dirt", 1), ("minecraft:stone", 12)])
    whole = gzip.compress(stream)
    for split in (1, 9, len(stream) // 2, len(stream) - 1):
        members = gzip.compress(stream[:split]) + gzip.compress(stream[split:])
        assert gzip.decompress(members) == stream
        for data in (members, tb.typed(members, "trq")):
            with tessra.open(data) as reader, tessra.open(whole) as reference:
                assert as_tuples(reader.read_full()) == as_tuples(reference.read_full())


@pytest.mark.parametrize("fmt", ["sponge", "mojang", "mcedit"])
def test_an_nbt_file_missing_the_end_of_its_gzip_member_is_refused(fmt):
    if fmt == "mcedit":
        file = nbt_builder.mcedit(2, 1, 1, [1, 3], [0, 0])
    else:
        out = io.BytesIO()
        with tessra.open(tb.line(20)) as reader:
            reader.save(out, fmt)
        file = out.getvalue()
    with tessra.open(file) as reader:
        assert reader.read_full()
    for cut in range(1, 13):
        # MCEdit files are read only through detection.
        for data in (file[:-cut],) if fmt == "mcedit" else (file[:-cut], tb.typed(file[:-cut], fmt)):
            with tessra.open(data) as reader:
                with pytest.raises(RuntimeError):
                    reader.read_full()
