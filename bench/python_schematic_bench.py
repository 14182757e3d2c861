"""tessra.load and Schematic.save against read_array and save_array, measured in the same run.

Builds the terrain-like 256x256x256 volume of python_array_bench.py, writes it as TRQ, Sponge,
structure (blocks only, the rest gaps) and Litematica files, then for each file:

  - read_array of the file against tessra.load (blocks with explicit air and gaps, block
    entities, entities, metadata, biomes);
  - save_array of the array against Schematic.save of the loaded schematic, to the same format.

Times are the best of --repeat runs. Last, a fresh process loads the Sponge file and reports its
peak RSS against an import-only process, beside the bound: decompressed document + array +
32 MiB.

    python bench/python_schematic_bench.py [--repeat N] [--edge N]
"""

import argparse
import os
import sys
import tempfile
import zlib

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import python_array_bench as arrays  # noqa: E402 - beside this file
import tessra  # noqa: E402

PEAK = """
import json, sys
import numpy, tessra
if sys.argv[2] == "read":
    s = tessra.load(sys.argv[1], "sponge")
    assert s.indices.size
with open("/proc/self/status") as f:
    peak = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
print(json.dumps({"maxrss_kib": peak}))
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--edge", type=int, default=256)
    args = parser.parse_args()

    rng = np.random.default_rng(arrays.SEED)
    palette, indices = arrays.terrain(args.edge, rng)
    print(f"volume {indices.shape}, {len(palette)} palette entries, {int(np.count_nonzero(indices))} blocks")
    with tempfile.TemporaryDirectory() as folder:
        files = {}
        for fmt in ("trq", "sponge", "litematic"):
            files[fmt] = os.path.join(folder, f"terrain.{fmt}")
            tessra.save_array(files[fmt], palette, indices, format=fmt)
        files["mojang"] = os.path.join(folder, "terrain.nbt")
        with open(files["mojang"], "wb") as f:
            f.write(arrays.structure_file(palette, indices))

        print()
        print(f"{'file':9} | {'read_array ms':>13} | {'load ms':>8} {'x':>5} | {'save_array ms':>13} | "
              f"{'save ms':>8} {'x':>5}")
        for fmt in ("trq", "sponge", "mojang", "litematic"):
            path = files[fmt]
            t_read = arrays.best(lambda: arrays.read_array(path, fmt), args.repeat)
            t_load = arrays.best(lambda: tessra.load(path, fmt), args.repeat)
            array = arrays.read_array(path, fmt)
            schematic = tessra.load(path, fmt)
            out = os.path.join(folder, f"out.{fmt}")
            t_save_array = arrays.best(
                lambda: tessra.save_array(out, array.palette, array.indices, array.origin, format=fmt), args.repeat)
            t_save = arrays.best(lambda: schematic.save(out, fmt), args.repeat)
            print(f"{fmt:9} | {t_read * 1e3:13.1f} | {t_load * 1e3:8.1f} {t_load / t_read:5.2f} | "
                  f"{t_save_array * 1e3:13.1f} | {t_save * 1e3:8.1f} {t_save / t_save_array:5.2f}")

        sponge = files["sponge"]
        with open(sponge, "rb") as f:
            document = len(zlib.decompress(f.read(), 31))
        loading = arrays.peak_process(PEAK, sponge, "read")
        only = arrays.peak_process(PEAK, sponge, "import-only")
        grown = (loading["maxrss_kib"] - only["maxrss_kib"]) * 1024
        bound = document + indices.size * 2 + 32 * 2**20
        print()
        print(f"load peak over import: {grown / 2**20:.1f} MiB; bound (document {document / 2**20:.1f} MiB "
              f"+ array {indices.size * 2 / 2**20:.1f} MiB + 32 MiB) {bound / 2**20:.1f} MiB: "
              f"{'within' if grown <= bound else 'OVER'}")


if __name__ == "__main__":
    main()
