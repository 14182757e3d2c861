"""Whole schematics as arrays: read_array holds exactly the blocks read_full
hands out (same state at every position, air elsewhere, the same failures),
with its palette in first-occurrence order; save_array writes any array in
every writable format and reads back the same array; bad arguments are
refused before anything is written; neither call leaks, and a long
read_array stops at Ctrl-C."""

import gc
import gzip
import io
import pathlib
import os
import random
import signal
import subprocess
import sys
import threading
import time
import weakref

import numpy as np
import pytest

import nbt_builder as nb
import tessra
import trq_builder as tb

CORPUS = pathlib.Path(__file__).resolve().parents[3] / "shared" / "corpus"
needs_corpus = pytest.mark.skipif(not CORPUS.is_dir(), reason="the shared corpus of real files is not present")

SEED = 1612


def canonical(state):
    """The canonical text form of a PyBlockState (properties sorted as whole texts)."""
    props = sorted(f"{k}={v}" for k, v in state.properties())
    return state.name() + ("[" + ",".join(props) + "]" if props else "")


class Typed(bytes):
    """Bytes that name their format."""

    type = "auto"


def typed(data, kind):
    b = Typed(data)
    b.type = kind
    return b


def rest(reader):
    """Every block not yet handed out, by read_full or, after iter_bulks, by iterating."""
    try:
        return reader.read_full()
    except RuntimeError as e:
        if str(e) != "Cannot read full after iterating":
            raise
    return [block for bulk in reader for block in bulk]


def assert_agrees(data, kind="auto", before=None):
    """read_array of `data` (after `before(reader)` took some blocks) holds
    exactly what read_full hands out after the same blocks."""
    with tessra.open(typed(data, kind)) as reader:
        if before:
            before(reader)
        try:
            blocks = rest(reader)
            error = None
        except RuntimeError as e:
            error = str(e)
    with tessra.open(typed(data, kind)) as reader:
        if before:
            before(reader)
        if error is not None:
            with pytest.raises(RuntimeError) as raised:
                reader.read_array()
            assert str(raised.value) == error
            return None
        result = reader.read_array()
        assert rest(reader) == []
    palette, indices, origin = result
    assert result.palette is palette and result.indices is indices and result.origin is origin
    assert isinstance(palette, tuple) and palette[0] == "minecraft:air"
    assert isinstance(origin, tuple) and len(origin) == 3 and all(type(v) is int for v in origin)
    assert indices.ndim == 3 and indices.flags.c_contiguous
    assert indices.dtype == (np.uint16 if len(palette) <= 65536 else np.uint32)

    position = {text: i for i, text in enumerate(palette)}
    assert len(position) == len(palette), "two entries of the same text"
    coords = np.array([(b.position().x(), b.position().y(), b.position().z()) for b in blocks], dtype=np.int64)
    coords = coords.reshape(-1, 3) - np.array(origin, dtype=np.int64)
    assert (coords >= 0).all() and (coords < np.array(indices.shape)).all(), "a block outside the array"
    expected = np.array([position[canonical(b.state())] for b in blocks], dtype=np.int64)
    flat = np.ravel_multi_index(coords.T, indices.shape) if len(blocks) else np.zeros(0, dtype=np.int64)
    assert (indices.ravel()[flat] == expected).all()
    assert np.count_nonzero(indices) == len(blocks)
    # Entries in the order of their first occurrence, x slowest and z fastest.
    nonzero = indices.ravel()[indices.ravel() != 0]
    values, first = np.unique(nonzero, return_index=True)
    assert list(values) == list(range(1, len(palette)))
    assert (np.diff(first) > 0).all()
    return result


def take_bulk(reader):
    """Hands out one bulk through iteration."""
    return next(reader.iter_bulks())


def take_callback_batch(reader):
    seen = []
    reader.iterate_blocks(seen.append)
    return seen


def many_states(n):
    out = []
    for i in range(n):
        if i % 3 == 0:
            out.append(f"minecraft:stone_{i}")
        else:
            out.append(f"minecraft:oak_stairs[facing={('north', 'south')[i % 2]},level={i}]")
    return out


def random_runs(volume, states, rng, air_share=3):
    """(text, count) runs covering `volume` positions; about 1 in `air_share` is air."""
    runs = []
    left = volume
    while left:
        n = min(left, rng.randint(1, 40))
        runs.append(("minecraft:air" if rng.randrange(air_share) == 0 else rng.choice(states), n))
        left -= n
    return runs


def trq_file(corner, size, order, states, seed, cover=1.0):
    rng = random.Random(seed)
    volume = size[0] * size[1] * size[2]
    runs = random_runs(int(volume * cover), states, rng)
    return _gz(tb.stream(corner, size, runs, order))


def _gz(raw):
    return gzip.compress(raw)


def saved(data, fmt):
    """`data` written in `fmt` by VoxelReader.save."""
    out = io.BytesIO()
    with tessra.open(data) as reader:
        reader.save(out, fmt)
    return out.getvalue()


# --- agreement with read_full -------------------------------------------------


@pytest.mark.parametrize("order", range(6))
@pytest.mark.parametrize("corner", [(0, 0, 0), (-13, -70, 1_000_000)], ids=["origin", "negative"])
def test_trq_in_every_axis_order_and_corner(order, corner):
    data = trq_file(corner, (21, 9, 13), order, many_states(30), SEED + order)
    assert_agrees(data, "trq")
    assert_agrees(data, "auto")
    assert_agrees(data, "trq", before=take_callback_batch)


def test_gaps_an_early_end_and_many_states_in_every_format():
    states = many_states(600)
    data = trq_file((-4, 60, -9), (40, 20, 30), 0, states, SEED, cover=0.8)
    result = assert_agrees(data, "trq")
    assert len(result.palette) > 300
    for fmt in ("sponge", "mojang", "litematic"):
        other = saved(data, fmt)
        for kind in (fmt, "auto"):
            assert_agrees(other, kind)
            assert_agrees(other, kind, before=take_bulk)


def test_mcedit_by_detection():
    blocks = [(i * 7) % 60 for i in range(5 * 3 * 4)]
    data = nb.mcedit(5, 3, 4, blocks, [i % 16 for i in range(60)])
    assert_agrees(data, "auto")
    assert_agrees(data, "auto", before=take_callback_batch)


@needs_corpus
@pytest.mark.parametrize(
    "path",
    sorted(p for p in CORPUS.rglob("*") if p.is_file() and p.suffix != ".md") if CORPUS.is_dir() else [],
    ids=lambda p: f"{p.parent.name}/{p.name}",
)
def test_corpus_files(path):
    data = path.read_bytes()
    kinds = {"sponge": ["sponge"], "structure": ["mojang"], "litematic": ["litematic"]}.get(
        path.parent.name, []
    )
    for kind in ["auto", *kinds]:
        assert_agrees(data, kind)


def test_every_block_already_handed_out_leaves_zeros_of_the_same_shape():
    data = trq_file((1, 2, 3), (4, 5, 6), 0, many_states(5), SEED)
    with tessra.open(data) as reader:
        first = reader.read_array()
        second = reader.read_array()
    assert second.palette == ("minecraft:air",)
    assert second.indices.shape == first.indices.shape == (4, 5, 6) and not second.indices.any()
    assert second.origin == first.origin == (1, 2, 3)


def test_a_structure_without_a_box_gives_an_empty_array():
    data = nb.document(
        "",
        {
            "size": nb.list_(3, [nb.int_(0), nb.int_(5), nb.int_(5)]),
            "palette": nb.list_(10, [nb.compound({"Name": nb.string("minecraft:stone")})]),
            "blocks": nb.list_(10, []),
        },
    )
    with tessra.open(typed(data, "mojang")) as reader:
        palette, indices, origin = reader.read_array()
    assert palette == ("minecraft:air",) and indices.shape == (0, 0, 0) and origin == (0, 0, 0)


def test_state_rules_and_messages():
    data = trq_file((0, 0, 0), (3, 3, 3), 0, many_states(3), SEED)
    reader = tessra.open(data)
    with pytest.raises(RuntimeError, match="^Cannot read without entering context$"):
        reader.read_array()
    with reader:
        bulks = reader.iter_bulks()
        next(bulks)
        # After iteration the rest is still there to take: nothing here.
        assert not reader.read_array().indices.any()
    with pytest.raises(RuntimeError, match="^Reader is closed$"):
        reader.read_array()
    assert tessra.VoxelReader.read_array.__text_signature__ == "($self, *, max_positions=4294967296, explicit_air=False)"


def test_box_limit():
    # A Sponge box of 32767^3 whose block data is cut off fails with the
    # reader's own message, having allocated nothing.
    full = nb.document(
        "Schematic",
        {
            "Width": nb.short(32767),
            "Height": nb.short(32767),
            "Length": nb.short(32767),
            "Palette": nb.compound({"minecraft:stone": nb.int_(1)}),
            "BlockData": nb.byte_array([1] * 100),
        },
    )
    raw = gzip.decompress(full)
    truncated = gzip.compress(raw[:-60])
    with tessra.open(typed(truncated, "sponge")) as reader:
        with pytest.raises(RuntimeError, match="^Sponge: Failed to read NBT data: "):
            reader.read_array()
    with tessra.open(typed(full, "sponge")) as reader:
        with pytest.raises(RuntimeError) as raised:
            reader.read_array()
    assert str(raised.value) == (
        "Array of 32767 x 32767 x 32767 = 35181150961663 positions exceeds the limit of 4294967296 positions"
        " (raise it with max_positions)"
    )
    small = trq_file((0, 0, 0), (10, 10, 10), 0, many_states(3), SEED)
    with tessra.open(small) as reader:
        with pytest.raises(RuntimeError, match="exceeds the limit of 999 positions"):
            reader.read_array(max_positions=999)
    with tessra.open(small) as reader:
        assert reader.read_array(max_positions=1000).indices.shape == (10, 10, 10)
    with tessra.open(small) as reader:
        with pytest.raises(ValueError, match="max_positions must not be negative"):
            reader.read_array(max_positions=-1)
        with pytest.raises(TypeError):
            reader.read_array(1000)


def test_the_limit_is_checked_before_the_blocks_are_decoded():
    # An MCEdit file whose one id is mapped to a name that does not parse:
    # decoding its blocks fails, so only a check made first gives the limit.
    document = nb.document("Schematic", {
        "Width": nb.short(10), "Height": nb.short(10), "Length": nb.short(10),
        "Materials": nb.string("Alpha"),
        "Blocks": nb.byte_array([1] * 1000), "Data": nb.byte_array([0] * 1000),
        "BlockIds": nb.compound({"minecraft:stone[": nb.string("1")}),  # name: id
    })
    with tessra.open(document) as reader:  # found by detection only
        with pytest.raises(RuntimeError, match="exceeds the limit of 999 positions"):
            reader.read_array(max_positions=999)
    # Without a limit to meet first, its blocks fail to decode and no format is left.
    with tessra.open(document) as reader:  # found by detection only
        with pytest.raises(RuntimeError, match="^No matching format found"):
            reader.read_array()


# --- save_array ------------------------------------------------------------------


def texts_of(palette, indices):
    """The canonical text at every position ("minecraft:air" where no block)."""
    return np.array(palette, dtype=object)[indices]


def random_array(shape, palette_size, seed):
    rng = np.random.default_rng(seed)
    return rng.integers(0, palette_size, size=shape)


@pytest.mark.parametrize("fmt", ["trq", "sponge", "mojang", "litematic"])
@pytest.mark.parametrize("origin", [(0, 0, 0), (-7, -64, 30_000_000)], ids=["origin", "negative"])
def test_save_array_round_trips(fmt, origin):
    states = many_states(310)
    # Not canonical: stone first, air last, one entry twice, one never used,
    # cave air holding no block.
    palette = ["minecraft:stone", *states, "minecraft:stone", "minecraft:unused", "minecraft:cave_air", "minecraft:air"]
    indices = random_array((6, 7, 8), len(palette) - 1, SEED)
    indices[0, 0, :3] = len(palette) - 1
    indices[1, 2, 3] = len(palette) - 2
    out = io.BytesIO()
    tessra.save_array(out, palette, indices, origin, format=fmt)
    with tessra.open(typed(out.getvalue(), fmt)) as reader:
        back = reader.read_array()
    assert back.indices.shape == indices.shape
    assert back.origin == (origin if fmt in ("trq", "litematic") else (0, 0, 0))
    want = texts_of([("minecraft:air" if t.endswith("air") else t) for t in palette], indices)
    assert (texts_of(back.palette, back.indices) == want).all()
    # A canonical array comes back unchanged.
    out = io.BytesIO()
    tessra.save_array(out, *back[:2], origin=back.origin, format=fmt)
    with tessra.open(typed(out.getvalue(), fmt)) as reader:
        again = reader.read_array()
    assert again.palette == back.palette and (again.indices == back.indices).all()


@pytest.mark.parametrize(
    "indices",
    [
        np.array([[[0, 1], [2, 0]]], dtype=np.int64),
        np.array([[[0, 1], [2, 0]]], dtype=np.uint8),
        np.array([[[0, 2], [1, 0]]], dtype=">i4").transpose(0, 2, 1),
        [[[0, 1], [2, 0]]],
    ],
    ids=["int64", "uint8", "big-endian transposed", "list"],
)
def test_save_array_takes_any_integer_array(indices):
    out = io.BytesIO()
    tessra.save_array(out, ["minecraft:air", "minecraft:stone", "minecraft:dirt"], indices)
    with tessra.open(out.getvalue()) as reader:
        back = reader.read_array()
    assert back.palette == ("minecraft:air", "minecraft:stone", "minecraft:dirt")
    assert back.indices.tolist() == [[[0, 1], [2, 0]]]


def test_save_array_writes_what_save_writes(tmp_path):
    data = trq_file((0, 0, 0), (9, 8, 7), 0, many_states(200), SEED, cover=0.7)
    for fmt in ("sponge", "trq", "mojang"):
        with tessra.open(data) as reader:
            array = reader.read_array()
        target = tmp_path / f"a.{fmt}"
        tessra.save_array(target, *array, format=fmt)  # a path-like object
        tessra.save_array(str(target) + "2", *array, format=fmt)
        assert target.read_bytes() == pathlib.Path(str(target) + "2").read_bytes()
        assert target.read_bytes()[:2] == b"\x1f\x8b"
        assert target.read_bytes() == saved(data, fmt)
        if fmt == "sponge":
            # The same version keyword as save, into a file-like object.
            out = io.BytesIO()
            tessra.save_array(out, *array, format="sponge", version=2)
            with tessra.open(data) as reader:
                expected = io.BytesIO()
                reader.save(expected, "sponge", version=2)
            assert out.getvalue() == expected.getvalue()


SAVE_REFUSALS = [
    (dict(palette=["minecraft:stone["]), ValueError, r"^palette entry 0 \('minecraft:stone\['\) is not a block state: "),
    (dict(palette="minecraft:air"), TypeError, "^palette must be a sequence of block state texts, not str$"),
    (dict(palette=["minecraft:air", 3]), TypeError, "^palette entry 1 must be str, not int$"),
    (dict(indices=np.full((1, 1, 2), 5)), ValueError, r"^indices\[0, 0, 0\] is 5, outside the palette of 2 entries$"),
    (dict(indices=np.array([[[0, -1]]])), ValueError, r"^indices\[0, 0, 1\] is -1: indices must not be negative$"),
    (dict(indices=np.zeros((2, 2))), ValueError, "^indices must be a 3-D array, not 2-D$"),
    (dict(indices=np.zeros((1, 1, 1))), TypeError, "^indices must have an integer dtype, not float64$"),
    (dict(indices=np.zeros((1, 1, 1), dtype=bool)), TypeError, "^indices must have an integer dtype, not bool$"),
    (dict(origin=(1, 2)), TypeError, "^origin must be a sequence of three ints, not tuple$"),
    (dict(origin=(0, 2**31, 0)), ValueError, "^origin coordinate 2147483648 is outside the 32-bit range$"),
    (dict(origin=(0, 0, 2**31 - 1)), ValueError, r"^an array of shape \(1, 1, 2\) at origin"),
    (dict(format="auto"), ValueError, "^Must specify a concrete type when saving$"),
    (dict(format="Litematic?"), ValueError, r"^Unknown format: Litematic\?$"),
    (dict(format="MCEdit"), ValueError, "^Unknown format: MCEdit$"),
    (dict(format=3), TypeError, "^save_array\\(\\) argument 'format' must be str, not int$"),
    (dict(indices=np.zeros((1, 1, 40000), dtype=np.uint8), format="sponge"), ValueError, "^Sponge: Boundary .* every size must be between 0 and 32767$"),
    (dict(indices=np.zeros((2048, 1024, 1024), dtype=np.uint8), format="trq"), ValueError, "^TRQ: Boundary .* a TRQ stream can hold$"),
    (dict(indices=np.zeros((2048, 1024, 1024), dtype=np.uint8), format="litematic"), ValueError, "^Litematic: Boundary .* a region can hold$"),
    (dict(version=2), ValueError, "^A version can be chosen only for the sponge format$"),
    (dict(format="sponge", version=4), ValueError, r"^Unsupported Sponge version 4 \(2 or 3\)$"),
    (dict(format="sponge", version="3"), TypeError, r"^save_array\(\) argument 'version' must be int or None, not str$"),
]


@pytest.mark.parametrize("change,error,message", SAVE_REFUSALS, ids=[m for _, _, m in SAVE_REFUSALS])
def test_save_array_refuses_bad_arguments_before_writing(tmp_path, change, error, message):
    args = dict(palette=["minecraft:air", "minecraft:stone"], indices=np.zeros((1, 1, 2), dtype=np.uint16))
    args.update(change)
    target = tmp_path / "never.trq"
    with pytest.raises(error, match=message):
        tessra.save_array(str(target), **args)
    assert not target.exists()


# --- leaks, threads, interruption ----------------------------------------------


def rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4


def test_no_reference_or_memory_leaks_over_a_thousand_cycles():
    data = trq_file((0, 0, 0), (16, 16, 16), 0, many_states(50), SEED)
    palette = ["minecraft:air", *many_states(50)]
    indices = random_array((16, 16, 16), len(palette), SEED).astype(np.uint16)
    out = io.BytesIO()

    def cycle():
        with tessra.open(data) as reader:
            result = reader.read_array()
        out.seek(0)
        tessra.save_array(out, palette, indices, (1, 2, 3), "sponge")
        return result

    probe = weakref.ref(cycle().indices)
    gc.collect()
    assert probe() is None, "the indices outlive their array"
    counts = lambda: (sys.getrefcount(data), sys.getrefcount(palette), sys.getrefcount(indices), sys.getrefcount(out))
    for _ in range(100):
        cycle()
    gc.collect()
    before, rss = counts(), rss_kib()
    for _ in range(1000):
        cycle()
    gc.collect()
    assert counts() == before
    assert rss_kib() - rss < 8 * 1024, "memory grows with every cycle"


def test_two_threads_convert_two_files_at_once():
    files = [trq_file((0, 0, 0), (40, 30, 20), 0, many_states(40), SEED + i) for i in range(2)]
    expected = []
    for data in files:
        with tessra.open(data) as reader:
            expected.append(reader.read_array())
    results = [None, None]

    def work(i):
        with tessra.open(files[i]) as reader:
            array = reader.read_array()
        out = io.BytesIO()
        tessra.save_array(out, *array, format="sponge")
        with tessra.open(out.getvalue()) as reader:
            results[i] = reader.read_array()

    threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got, want in zip(results, expected):
        assert got.palette == want.palette and (got.indices == want.indices).all()


def test_ctrl_c_stops_a_long_read_array(sigint_raises):
    # One run of 2^27 positions filled along x (stride d_y * d_z): about four
    # seconds of work on an idle machine, stopped by a SIGINT sent a tenth of a
    # second in. Timed from the sending, so a late timer thread on a busy
    # machine does not count.
    edge = 512
    data = _gz(tb.header((0, 0, 0), (edge, edge, edge), 5) + tb.define("minecraft:stone") + tb.cover(2, edge**3))
    sent = []

    def interrupt():
        sent.append(time.monotonic())
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    timer = threading.Timer(0.1, interrupt)
    with tessra.open(data) as reader:
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            reader.read_array()
        stopped = time.monotonic()
    timer.join()
    assert stopped - sent[0] < 1.0


NUMPY_INTERRUPTED = """
import importlib.abc, os, signal, sys
sys.path.insert(0, {here!r})
signal.signal(signal.SIGINT, signal.default_int_handler)
import tessra
import trq_builder as tb
assert "numpy" not in sys.modules

class InterruptInsideNumpy(importlib.abc.MetaPathFinder):
    fired = False

    def find_spec(self, name, path, target=None):
        if name.startswith("numpy.") and not self.fired:
            self.fired = True
            os.kill(os.getpid(), signal.SIGINT)  # handled at NumPy's next step
        return None

sys.meta_path.insert(0, InterruptInsideNumpy())
data = tb.trq_file((0, 0, 0), (2, 1, 1), [("minecraft:stone", 2)])
try:
    with tessra.open(data) as reader:
        reader.read_array()
    print("not interrupted")
except KeyboardInterrupt:
    print("KeyboardInterrupt")
except BaseException as error:
    print(type(error).__name__, error)
with tessra.open(data) as reader:
    print(reader.read_array().palette)
import numpy
print(numpy.zeros(2).sum())
"""


def test_ctrl_c_during_the_first_numpy_import_is_an_interrupt_and_harms_nothing():
    here = str(pathlib.Path(__file__).resolve().parent)
    result = subprocess.run([sys.executable, "-c", NUMPY_INTERRUPTED.format(here=here)],
                            capture_output=True, text=True, timeout=120)
    assert result.stdout.splitlines() == [
        "KeyboardInterrupt", "('minecraft:air', 'minecraft:stone')", "0.0"], result.stderr


def test_save_array_stopped_part_way_leaves_the_old_file(tmp_path, sigint_raises):
    target = tmp_path / "precious.schem"
    target.write_bytes(b"a good file")
    rng = np.random.default_rng(7)
    palette = ["minecraft:air"] + [f"minecraft:stone[n={i}]" for i in range(999)]
    indices = rng.integers(0, len(palette), size=(256, 256, 256), dtype=np.uint16)
    timer = threading.Timer(0.2, lambda: signal.pthread_kill(threading.main_thread().ident, signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            tessra.save_array(target, palette, indices, format="sponge")
    finally:
        timer.cancel()
        timer.join()
    assert target.read_bytes() == b"a good file"
    assert os.listdir(tmp_path) == ["precious.schem"]
