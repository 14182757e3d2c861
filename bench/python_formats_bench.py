"""Speed and peak memory of the NBT-based formats through the Python module,
against the gzip floor measured in the same run.

Builds three TRQ sources by hand (runs of random length over a few hundred
states, about a quarter of the positions air): 256x256x256 for Sponge and
Litematica and 128x128x128 for the structure format. Then, each case in a
fresh Python process so that every peak RSS is its own:
  - writing: VoxelReader.save(path, "sponge" / "mojang" / "litematic") from the TRQ source,
    beside zlib.compress (gzip, level 6) of the written file's decompressed
    bytes and save(path, "trq") of the same source;
  - reading the written files: zlib.decompress of the file (the floor),
    read_full (list kept), the iter_bulks loop (bulks dropped), by keyword
    and by detection, and the iter_bulks loop over the TRQ source;
  - a process that only imports the module (the RSS baseline).
Prints milliseconds, nanoseconds per position and per non-air block, the
ratio to the zlib case of the same file, and peak RSS. Not run by the tests.

    python bench/python_formats_bench.py [--repeat N] [--sponge-edge N] [--structure-edge N]
                                         [--litematic-edge N] [--formats sponge,mojang,litematic]
"""

import argparse
import gc
import gzip
import json
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import zlib

SEED = 20240612
MAGIC = bytes([0xD4, 0x9A, 0x99, 0x8A, 0xA5, 0x8A, 0x15])


# --- building the sources ----------------------------------------------------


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


def states():
    """400 states, most with properties, so palette indices need two VarInt bytes."""
    names = ["stone", "oak_log", "spruce_planks", "glass", "oak_stairs", "redstone_wire", "dirt", "chest"]
    out = []
    for i in range(400):
        name = names[i % len(names)]
        if i < len(names):
            out.append(f"minecraft:{name}")
        else:
            facing = ("north", "south", "east", "west")[i % 4]
            out.append(f"minecraft:{name}[facing={facing},level={i // 8}]")
    return out


def build_trq(edge, rng):
    """A gzip-compressed TRQ stream covering an edge^3 box with runs of 1 to 64
    positions; about one run in four is air. Returns the bytes and the number
    of non-air blocks."""
    total = edge ** 3
    out = bytearray(MAGIC + varint(1))
    out += b"".join(varint(v) for v in (0, 0, 0, edge - 1, edge - 1, edge - 1)) + b"\x00"
    palette = states()
    ids = {}
    covered = blocks = 0
    while covered < total:
        state = "minecraft:air" if rng.random() < 0.25 else palette[rng.randrange(len(palette))]
        count = min(rng.randint(1, 64), total - covered)
        if state not in ids:
            ids[state] = 2 + 2 * len(ids)
            out += b"\x00\x00" + string(state)
        pid = ids[state]
        out += varint(pid) if count == 1 else varint(pid + 1) + varint(count)
        covered += count
        if state != "minecraft:air":
            blocks += count
    return gzip.compress(bytes(out), compresslevel=6, mtime=0), blocks


# --- the cases, each run in its own process ----------------------------------


def _read_all(path, kind, use_bulks, keep):
    import tessra

    source = path
    if kind:
        # A path that names its format, so the file is read as a path either way.
        source = type("TypedPath", (str,), {})(path)
        source.type = kind
    with tessra.open(source) as reader:
        if use_bulks:
            count = 0
            for bulk in reader.iter_bulks():
                count += len(bulk)
            return count, None
        result = reader.read_full()
        return len(result), (result if keep else None)


def case_read_full(path, kind):
    return _read_all(path, kind, use_bulks=False, keep=True)


def case_iter_bulks(path, kind):
    return _read_all(path, kind, use_bulks=True, keep=False)


def case_inflate(path, _kind):
    with open(path, "rb") as f:
        data = f.read()
    return len(zlib.decompress(data, wbits=31)), None


def case_save(path, fmt, out):
    import tessra

    with tessra.open(path) as reader:
        reader.save(out, fmt)
    return os.path.getsize(out), None


def case_deflate(raw_path, _):
    with open(raw_path, "rb") as f:
        raw = f.read()
    compressor = zlib.compressobj(6, zlib.DEFLATED, 31)
    return len(compressor.compress(raw) + compressor.flush()), None


def case_import(_path, _kind):
    import tessra  # noqa: F401

    return 0, None


CASES = {
    "read_full": case_read_full,
    "iter_bulks": case_iter_bulks,
    "inflate": case_inflate,
    "save": case_save,
    "deflate": case_deflate,
    "import": case_import,
}


def peak_rss_mb():
    """This process's own peak RSS. VmHWM belongs to the address space made at
    exec, whereas ru_maxrss keeps the parent's peak from before the fork."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def child(args):
    """Runs one case `repeat` times and prints its best time and the process's peak RSS."""
    fn = CASES[args.case]
    extra = (args.out,) if args.case == "save" else ()
    times = []
    count = 0
    for _ in range(args.repeat):
        gc.collect()
        start = time.perf_counter_ns()
        count, held = fn(args.path, args.kind, *extra)
        times.append(time.perf_counter_ns() - start)
        del held
    print(json.dumps({"ns": min(times), "count": count, "peak_mb": peak_rss_mb()}))


def run(case, path, kind="", repeat=3, out=""):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", case, "--path", path, "--repeat", str(repeat)]
    if kind:
        cmd += ["--kind", kind]
    if out:
        cmd += ["--out", out]
    done = subprocess.run(cmd, check=True, capture_output=True, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


# --- the parent ----------------------------------------------------------------


def report(title, positions, blocks, rows, floor_name):
    floor = dict((name, r) for name, r in rows)[floor_name]["ns"]
    print(f"\n{title}: {positions:,} positions, {blocks:,} non-air blocks")
    print(f"{'case':38} {'ms':>9} {'ns/pos':>8} {'ns/block':>9} {'x zlib':>7} {'peak MB':>8}")
    for name, r in rows:
        ns = r["ns"]
        per = f"{ns / positions:8.1f} {ns / blocks:9.1f}"
        print(f"{name:38} {ns / 1e6:9.1f} {per} {ns / floor:7.2f} {r['peak_mb']:8.1f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--sponge-edge", type=int, default=256)
    parser.add_argument("--structure-edge", type=int, default=128)
    parser.add_argument("--litematic-edge", type=int, default=256)
    parser.add_argument("--formats", default="sponge,mojang,litematic")
    parser.add_argument("--child", dest="case")
    parser.add_argument("--path")
    parser.add_argument("--kind", default="")
    parser.add_argument("--out", default="")
    args = parser.parse_args()
    if args.case:
        child(args)
        return

    import tessra

    print(f"tessra from {tessra.__file__}")
    rng = random.Random(SEED)
    folder = tempfile.mkdtemp(prefix="tessra_formats_bench_")
    try:
        base = run("import", "", repeat=1)
        print(f"baseline (interpreter + import tessra): peak {base['peak_mb']:.1f} MB")
        edges = {"sponge": args.sponge_edge, "mojang": args.structure_edge, "litematic": args.litematic_edge}
        for fmt in args.formats.split(","):
            edge = edges[fmt]
            data, blocks = build_trq(edge, rng)
            trq = os.path.join(folder, f"{fmt}_source.trq")
            with open(trq, "wb") as f:
                f.write(data)
            out = os.path.join(folder, f"written.{fmt}")
            again = os.path.join(folder, f"written_again.{fmt}")
            rows = [("save " + fmt, run("save", trq, fmt, args.repeat, out))]
            raw = os.path.join(folder, f"written.{fmt}.raw")
            with open(out, "rb") as f:
                decoded = gzip.decompress(f.read())
            with open(raw, "wb") as f:
                f.write(decoded)
            rows.append(("zlib.compress of its bytes (level 6)", run("deflate", raw, repeat=args.repeat)))
            rows.append(("save trq (same source, reference)", run("save", trq, "trq", args.repeat, again)))
            positions = edge ** 3
            report(f"writing {fmt} ({os.path.getsize(out):,} bytes gzip, {len(decoded):,} decoded)",
                   positions, blocks, rows, "zlib.compress of its bytes (level 6)")
            os.remove(raw)

            rows = [("zlib.decompress (floor)", run("inflate", out, repeat=args.repeat))]
            rows.append((f"read_full ({fmt}, list kept)", run("read_full", out, fmt, args.repeat)))
            rows.append((f"iter_bulks ({fmt})", run("iter_bulks", out, fmt, args.repeat)))
            rows.append(("iter_bulks (detection)", run("iter_bulks", out, "", args.repeat)))
            # The same blocks from the TRQ source: the cost of handing blocks
            # to Python without any NBT work.
            rows.append(("iter_bulks (TRQ source, reference)", run("iter_bulks", trq, "trq", args.repeat)))
            for name, r in rows[1:]:
                assert r["count"] == blocks, (name, r["count"], blocks)
            report(f"reading {fmt}", positions, blocks, rows, "zlib.decompress (floor)")
            print(f"decoded document {len(decoded) / 2**20:.1f} MB; peak above baseline: "
                  + ", ".join(f"{n} {r['peak_mb'] - base['peak_mb']:.1f} MB" for n, r in rows))
            del decoded
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
