"""Reading speed of the Python module against the gzip floor.

Builds a gzip-compressed TRQ file of about 10.5 million non-air blocks (a few
hundred states, runs of random length), then times, in one run:
  - zlib inflating the same file (the floor: every reader must do this),
  - VoxelReader.read_full (all blocks in one list),
  - iterating VoxelReader.iter_bulks (bulks of 8192, freed as the loop goes),
and prints nanoseconds per block for each. Then, on the same blocks saved as a
Sponge file, the loop that takes every block apart,
  [(x, y, z, str(s)) for bulk in r.iter_bulks() for x, y, z, s in bulk],
against the loop that only counts them, in CPU time of this process (on a
shared machine, wall time measures the neighbours); beside them, the same list
built from bulks of plain tuples already in memory: what Python's tuples and
lists cost whatever the blocks are. Not run by the tests.

    python bench/python_read_bench.py [--repeat N] [--keep PATH]
"""

import argparse
import gc
import gzip
import os
import random
import sys
import tempfile
import time
import zlib

import tessra

# The tests' hand-built TRQ byte writer: the file is made without the module it measures.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python_bindings", "tests"))
import trq_builder  # noqa: E402

SIZE = (256, 160, 256)  # 10,485,760 positions, all non-air
SEED = 20240611


def states():
    names = ["stone", "oak_log", "spruce_planks", "glass", "oak_stairs", "redstone_wire", "dirt", "chest"]
    out = []
    for i in range(300):
        name = names[i % len(names)]
        if i < len(names):
            out.append(f"minecraft:{name}")
        else:
            out.append(f"minecraft:{name}[facing={('north', 'south', 'east', 'west')[i % 4]},level={i // 8}]")
    return out


def build_trq(rng):
    """A plain TRQ stream covering every position with runs of 1 to 64 positions."""
    total = SIZE[0] * SIZE[1] * SIZE[2]
    palette = states()
    runs = []
    covered = 0
    while covered < total:
        state = palette[rng.randrange(len(palette))]
        count = min(rng.randint(1, 64), total - covered)
        runs.append((state, count))
        covered += count
    return trq_builder.stream((0, 0, 0), SIZE, runs), total


def best_of(repeat, fn):
    times = []
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter_ns()
        fn()
        times.append(time.perf_counter_ns() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--keep", help="also write the generated file here")
    args = parser.parse_args()

    rng = random.Random(SEED)
    raw, blocks = build_trq(rng)
    data = gzip.compress(raw, compresslevel=6, mtime=0)
    folder = tempfile.mkdtemp()
    path = args.keep or os.path.join(folder, "bench.trq")
    with open(path, "wb") as f:
        f.write(data)
    print(f"file: {len(data):,} bytes gzip, {len(raw):,} bytes TRQ, {blocks:,} blocks")

    def inflate():
        with open(path, "rb") as f:
            zlib.decompress(f.read(), wbits=31)

    def read_full():
        with tessra.open(path) as reader:
            result = reader.read_full()
        assert len(result) == blocks
        return result

    held = []

    def read_full_only():
        held.append(read_full())

    def read_full_and_free():
        read_full()

    def iter_bulks():
        count = 0
        with tessra.open(path) as reader:
            for bulk in reader.iter_bulks():
                count += len(bulk)
        assert count == blocks

    results = []
    results.append(("zlib.decompress (floor)", best_of(args.repeat, inflate)))

    def timed_read_full():
        held.clear()
        gc.collect()
        start = time.perf_counter_ns()
        read_full_only()
        return time.perf_counter_ns() - start

    full = []
    for _ in range(args.repeat):
        full.append(timed_read_full())
        held.clear()
    results.append(("read_full (list kept)", min(full)))
    results.append(("read_full + freeing the list", best_of(args.repeat, read_full_and_free)))
    results.append(("iter_bulks loop", best_of(args.repeat, iter_bulks)))

    floor = results[0][1]
    print(f"{'operation':32} {'ms':>9} {'ns/block':>9} {'x floor':>8}")
    for name, ns in results:
        print(f"{name:32} {ns / 1e6:9.1f} {ns / blocks:9.1f} {ns / floor:8.2f}")

    sponge = os.path.join(folder, "bench.schem")
    with tessra.open(path) as reader:
        reader.save(sponge, "sponge")

    def counting():
        count = 0
        with tessra.open(sponge) as reader:
            for bulk in reader.iter_bulks():
                count += len(bulk)
        assert count == blocks

    def unpacking():
        with tessra.open(sponge) as reader:
            rows = [(x, y, z, str(s)) for bulk in reader.iter_bulks() for x, y, z, s in bulk]
        assert len(rows) == blocks

    with tessra.open(sponge) as reader:
        tuples = [[(b.x, b.y, b.z, b.state) for b in bulk] for bulk in reader.iter_bulks()]

    def from_tuples():
        rows = [(x, y, z, str(s)) for bulk in tuples for x, y, z, s in bulk]
        assert len(rows) == blocks

    def cpu_best_of(fn):
        times = []
        for _ in range(args.repeat):
            gc.collect()
            start = time.process_time_ns()
            fn()
            times.append(time.process_time_ns() - start)
        return min(times)

    count_ns = cpu_best_of(counting)
    unpack_ns = cpu_best_of(unpacking)
    tuples_ns = cpu_best_of(from_tuples)
    del tuples
    print()
    print(f"{'Sponge file, CPU time':32} {'ms':>9} {'ns/block':>9} {'x count':>8}")
    for name, ns in (("iter_bulks, counting", count_ns), ("iter_bulks, x, y, z, str(s)", unpack_ns),
                     ("the same list from tuples", tuples_ns)):
        print(f"{name:32} {ns / 1e6:9.1f} {ns / blocks:9.1f} {ns / count_ns:8.2f}")
    os.remove(sponge)
    if not args.keep:
        os.remove(path)
        os.rmdir(folder)


if __name__ == "__main__":
    main()
