"""Cataloguing a folder of 10,000 small and 20 large schematics: files per
second with local processes (-j 2) and with a two-worker Dask LocalCluster,
beside the time of only reading the same files' bytes, and the client's peak
memory (its own resident set, not its workers').

    python bench/catalog_bench.py [--small 10000] [--large 20] [--jobs 2] [--keep DIR]

Needs the catalog extra (pyarrow, Dask). Each measurement runs in a fresh
process, so that its peak memory is its own; the page cache is warm (the
folder was just written), as it is for a second look at a collection.
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

FORMATS = ("sponge", "mojang", "litematic", "trq")
EXTENSIONS = {"sponge": ".schem", "mojang": ".nbt", "litematic": ".litematic", "trq": ".trq"}
PALETTE = ["minecraft:air"] + [
    f"minecraft:{name}"
    for name in (
        "stone", "dirt", "oak_planks", "glass", "cobblestone", "oak_log[axis=y]", "spruce_planks", "bricks",
        "white_wool", "torch", "sandstone", "quartz_block", "beacon", "chest[facing=north,waterlogged=false]",
    )
]  # fmt: skip
SHARDS = 4  # the small files are spread over this many folders


def _generate_part(arguments):
    import numpy as np

    import tessra

    folder, numbers, size, seed = arguments
    rng = np.random.default_rng(seed)
    for number in numbers:
        kind = FORMATS[number % len(FORMATS)]
        shape = tuple(int(d) for d in rng.integers(size // 2, size + 1, 3))
        # Mostly air, a few kinds of block: a small build.
        indices = rng.choice(len(PALETTE), size=shape, p=_weights(len(PALETTE))).astype(np.uint8)
        path = os.path.join(folder, f"{number:05}{EXTENSIONS[kind]}")
        tessra.save_array(path, PALETTE, indices, format=kind)
    return len(numbers)


def _weights(n):
    weights = [0.6] + [0.4 / (n - 1)] * (n - 1)
    return weights


def generate(root, small, large, jobs):
    from concurrent.futures import ProcessPoolExecutor

    parts = []
    for shard in range(SHARDS):
        folder = os.path.join(root, f"small{shard}")
        os.makedirs(folder, exist_ok=True)
        numbers = list(range(shard, small, SHARDS))
        for start in range(0, len(numbers), 250):
            parts.append((folder, numbers[start : start + 250], 12, len(parts)))
    folder = os.path.join(root, "large")
    os.makedirs(folder, exist_ok=True)
    parts += [(folder, [n], 160, 1000 + n) for n in range(large)]
    with ProcessPoolExecutor(jobs) as pool:
        return sum(pool.map(_generate_part, parts))


def _measure(mode, output, paths, jobs):
    """One measurement in this process: its time and peak memory. "again"
    catalogues into the tables an earlier "local" run wrote."""
    started = time.perf_counter()
    files = 0
    if mode == "bytes":
        from tessra.cataloguing import walk

        for path in walk(paths):
            with open(path, "rb") as stream:
                while stream.read(1 << 20):
                    pass
            files += 1
        startup = 0.0
    else:
        from tessra import cataloguing

        client = None
        startup = 0.0
        if mode == "cluster":
            client = cataloguing.connect("local", jobs)
            startup = time.perf_counter() - started
        stats = cataloguing.write(paths, output, states_output=output + ".states", client=client, jobs=jobs)
        files = stats["files"]
        if mode == "again":
            assert stats["kept"] == files, stats
        if client is not None:
            cataloguing.disconnect(client)
    elapsed = time.perf_counter() - started - startup
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024  # KiB on Linux
    print(json.dumps({"files": files, "seconds": elapsed, "startup": startup, "peak_mib": peak}))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--small", type=int, default=10_000)
    parser.add_argument("--large", type=int, default=20)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--keep", metavar="DIR", help="generate into DIR (reused when it holds the files)")
    parser.add_argument("--measure", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure:
        mode, output, *paths = args.measure
        return _measure(mode, output, paths, args.jobs)

    root = args.keep or tempfile.mkdtemp(prefix="tessra-catalog-bench-")
    marker = os.path.join(root, "generated.json")
    wanted = {"small": args.small, "large": args.large}
    if not (os.path.exists(marker) and json.load(open(marker)) == wanted):
        started = time.perf_counter()
        count = generate(root, args.small, args.large, args.jobs)
        json.dump(wanted, open(marker, "w"))
        print(f"generated {count} files in {time.perf_counter() - started:.0f} s into {root}", file=sys.stderr)
    total = sum(os.path.getsize(os.path.join(d, f)) for d, _, names in os.walk(root) for f in names)
    everything = [os.path.join(root, name) for name in sorted(os.listdir(root)) if name != "generated.json"]
    quarter = [os.path.join(root, "small0")]

    tables = tempfile.mkdtemp(prefix="tessra-catalog-tables-")

    def run(mode, paths, name="catalog.parquet"):
        output = os.path.join(tables, name)
        command = [sys.executable, __file__, "--jobs", str(args.jobs), "--measure", mode, output, *paths]
        return json.loads(subprocess.run(command, check=True, capture_output=True, text=True).stdout.splitlines()[-1])

    rows = [
        ("only reading the bytes (1 process)", run("bytes", everything)),
        (f"catalog -j {args.jobs}", run("local", everything)),
        (f"catalog -j {args.jobs}, again, nothing changed", run("again", everything)),
        (f"catalog -j {args.jobs}, a quarter of the small files", run("local", quarter, "quarter.parquet")),
        (f"catalog on a {args.jobs}-worker LocalCluster", run("cluster", everything, "cluster.parquet")),
    ]
    print(f"{args.small} small files (6-12 blocks a side) and {args.large} large (80-160 a side), {total / 2**20:.1f} MiB, {os.cpu_count()} cores\n")
    print("| run | files | seconds | files/s | client peak RSS (MiB) |")
    print("|---|---:|---:|---:|---:|")
    for label, result in rows:
        extra = f" (+{result['startup']:.1f} s to start it)" if result["startup"] else ""
        rate = result["files"] / result["seconds"]
        print(f"| {label} | {result['files']} | {result['seconds']:.1f}{extra} | {rate:,.0f} | {result['peak_mib']:.0f} |")


if __name__ == "__main__":
    main()
