"""Mutated files yield blocks or RuntimeError through open(), never another exception, a crash or a hang."""

import faulthandler
import gzip
import io
import os
import random
import struct

import pytest

import tessra
import trq_builder as tb

# Reading stops after this many blocks: a mutated run length can announce
# billions of them, which is valid output, not a fault.
MAX_BLOCKS = 50_000
AIR = {"minecraft:air", "minecraft:cave_air", "minecraft:void_air"}


def valid_files():
    """(format, gzip bytes) of small files in every written format, made from
    a hand-built TRQ stream by the module's own save."""
    runs = [
        ("minecraft:stone", 5),
        ("minecraft:air", 3),
        ("minecraft:oak_log[axis=y]", 2),
        ("minecraft:oak_log[axis=x]", 1),
        ("minecraft:oak_stairs[facing=east,half=top,shape=straight,waterlogged=false]", 4),
        ("minecraft:cave_air", 2),
        ("minecraft:chest[facing=north,type=single,waterlogged=false]", 3),
        ("minecraft:redstone_wire[east=side,north=none,power=15,south=up,west=none]", 7),
    ]
    source = tb.trq_file((-2, 60, 3), (3, 3, 3), runs)
    files = [("trq", source)]
    for fmt in ("trq", "sponge", "mojang", "litematic"):
        out = io.BytesIO()
        with tessra.open(source) as reader:
            reader.save(out, fmt)
        files.append((fmt, out.getvalue()))
    return files


def mutate(rng, data):
    """One random damage to `data`: flipped bits, a cut, an inflated length or
    count field, an inserted, removed or repeated piece."""
    data = bytearray(data)
    kind = rng.randrange(6)
    if kind == 0 or not data:
        for _ in range(rng.randint(1, 4)):
            if data:
                i = rng.randrange(len(data))
                data[i] ^= 1 << rng.randrange(8)
    elif kind == 1:
        del data[rng.randrange(len(data)) :]
    elif kind == 2:
        # A big number where a length may sit: NBT big-endian or a VarInt.
        i = rng.randrange(len(data))
        field = rng.choice([struct.pack(">i", rng.choice([0x7FFFFFFF, -1, 10_000_001, 65535])),
                            b"\xff\xff\xff\xff\x07", b"\xff\xff\xff\xff\x0f", b"\xff\xff"])
        data[i : i + len(field)] = field
    elif kind == 3:
        i = rng.randrange(len(data) + 1)
        data[i:i] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
    elif kind == 4:
        i = rng.randrange(len(data))
        del data[i : i + rng.randint(1, 16)]
    else:
        i = rng.randrange(len(data))
        piece = data[i : i + rng.randint(1, 64)]
        j = rng.randrange(len(data) + 1)
        data[j:j] = piece * rng.randint(1, 4)
    return bytes(data)


def read_everything(data):
    """Blocks read before the end or a RuntimeError; nothing else may come out."""
    count = 0
    try:
        with tessra.open(data) as reader:
            for bulk in reader.iter_bulks():
                for block in bulk:
                    assert block.state().name() not in AIR
                count += len(bulk)
                if count >= MAX_BLOCKS:
                    break
    except RuntimeError:
        pass
    return count


@pytest.fixture
def seed():
    value = int(os.environ.get("TESSRA_HOSTILE_SEED", random.randrange(2**32)))
    print(f"hostile input seed: {value} (repeat with TESSRA_HOSTILE_SEED={value})")
    return value


def test_mutated_files_give_blocks_or_runtime_error(seed):
    rng = random.Random(seed)
    files = valid_files()
    # The damage starts from files that read completely: 27 positions, 5 of them air.
    assert [read_everything(packed) for _, packed in files] == [22] * len(files)
    # A hang inside the extension never returns to Python, so a watchdog
    # thread ends the process with every thread's traceback instead.
    faulthandler.dump_traceback_later(120, exit=True)
    try:
        for i in range(3000):
            fmt, packed = files[i % len(files)]
            if i % 4 == 3:
                # Damage to the gzip layer itself.
                damaged = mutate(rng, packed)
            else:
                damaged = gzip.compress(mutate(rng, gzip.decompress(packed)), mtime=0)
            if i % 3 == 2:
                damaged = tb.typed(damaged, fmt)
            try:
                read_everything(damaged)
            except Exception as error:  # noqa: BLE001 - any other type is the fault looked for
                pytest.fail(f"seed {seed}, input {i} ({fmt}): {type(error).__name__}: {error}\n"
                            f"bytes: {bytes(damaged).hex()}")
    finally:
        faulthandler.cancel_dump_traceback_later()



# --- memory bounded by the input ----------------------------------------------

_BOUNDED_CHILD = r"""
import resource, sys
limit = int(sys.argv[2])
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
import tessra
try:
    with tessra.open(sys.argv[1]) as reader:
        for _ in reader.iter_bulks():
            pass
    print("read")
except RuntimeError as error:
    print("refused:", error)
"""


def _empty_compounds(count):
    # A root holding a list of `count` empty compounds, one byte each, under a
    # key the tree readers keep.
    body = b"\x0a\x00\x00" + b"\x09\x00\x08Entities" + b"\x0a" + struct.pack(">i", count) + b"\x00" * count + b"\x00"
    return gzip.compress(body, compresslevel=1)


def test_a_tree_of_empty_compounds_is_refused_within_its_memory_bound(tmp_path):
    # 10 MB of empty compounds took about 80 times their size as a tree; the
    # decoder now refuses a tree past 8 times its input plus 64 MiB, so every
    # reader gives up well inside an address space of that bound plus the
    # interpreter and module.
    import subprocess
    import sys

    path = tmp_path / "empties.nbt"
    path.write_bytes(_empty_compounds(10_000_000))
    baseline = 256 << 20  # the interpreter, the module and its libraries
    limit = baseline + 8 * 10_000_000 + (64 << 20)
    done = subprocess.run([sys.executable, "-c", _BOUNDED_CHILD, str(path), str(limit)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("refused: No matching format found"), done.stdout


def _one_layer_sponge(width, height, length):
    # A Sponge file whose block data covers only the bottom layer of a tall box:
    # valid (positions past the data hold nothing), one byte a position read.
    def tag(kind, name, payload):
        return bytes([kind]) + struct.pack(">H", len(name)) + name.encode() + payload

    layer = width * length
    body = (
        tag(3, "Version", struct.pack(">i", 2))
        + tag(2, "Width", struct.pack(">h", width))
        + tag(2, "Height", struct.pack(">h", height))
        + tag(2, "Length", struct.pack(">h", length))
        + tag(10, "Palette", tag(3, "minecraft:stone", struct.pack(">i", 0)) + b"\x00")
        + tag(7, "BlockData", struct.pack(">i", layer) + bytes(layer))
    )
    return gzip.compress(tag(10, "Schematic", body + b"\x00"), compresslevel=1), layer


def test_a_sponge_layer_in_a_tall_box_is_read_within_its_memory_bound(tmp_path):
    # The bottom layer of a 4096 x 64 x 4096 box: 16 MB of block data. Kept in
    # 16-high pages it took 32 times that; the bound is 8 times the input plus
    # 64 MiB beside the interpreter.
    import subprocess
    import sys

    data, size = _one_layer_sponge(4096, 64, 4096)
    path = tmp_path / "layer.schem"
    path.write_bytes(data)
    baseline = 256 << 20
    limit = baseline + 8 * size + (64 << 20)
    done = subprocess.run([sys.executable, "-c", _BOUNDED_CHILD, str(path), str(limit)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "read\n", done.stdout

