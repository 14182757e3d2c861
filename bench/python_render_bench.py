"""tessra.render against read_array of the same file, measured in the same run.

Builds the terrain of python_array_bench.py (256^3 by default, about 55% air,
trees, water and scattered stairs), saves it as TRQ and Sponge, and for each
file times:

  - read_array of the file (the reference);
  - render of the array already read (the renderer alone), both views;
  - render of the file (reading included), iso;

then renders N copies of the Sponge file's array on N threads at once, to show
the work runs beside other threads with the GIL released. Times are the best
of --repeat runs; the ratio is to read_array of the same file.

    python bench/python_render_bench.py [--repeat N] [--edge N] [--size PIXELS]
"""

import argparse
import os
import pathlib
import sys
import tempfile
import threading
import time

import numpy as np

import tessra

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from python_array_bench import SEED, best, read_array, terrain  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--edge", type=int, default=256)
    parser.add_argument("--size", type=int, default=512)
    args = parser.parse_args()

    palette, indices = terrain(args.edge, np.random.default_rng(SEED))
    print(f"volume {indices.shape}, {len(palette)} palette entries, picture {args.size} x {args.size}")
    with tempfile.TemporaryDirectory() as folder:
        print()
        print(
            f"{'file':8} | {'read_array ms':>13} | {'iso (array) ms':>14} {'x read':>6} | "
            f"{'top (array) ms':>14} {'x read':>6} | {'iso (file) ms':>13} {'x read':>6}"
        )
        arrays = {}
        for fmt in ("trq", "sponge"):
            path = os.path.join(folder, f"terrain.{fmt}")
            tessra.save_array(path, palette, indices, format=fmt)
            t_read = best(lambda: read_array(path, fmt), args.repeat)
            array = arrays[fmt] = read_array(path, fmt)
            t_iso = best(lambda: tessra.render(array, "iso", args.size), args.repeat)
            t_top = best(lambda: tessra.render(array, "top", args.size), args.repeat)
            t_file = best(lambda: tessra.render(path, "iso", args.size), args.repeat)
            print(
                f"{fmt:8} | {t_read * 1e3:13.1f} | {t_iso * 1e3:14.1f} {t_iso / t_read:6.2f} | "
                f"{t_top * 1e3:14.1f} {t_top / t_read:6.2f} | {t_file * 1e3:13.1f} {t_file / t_read:6.2f}"
            )

    array = arrays["sponge"]
    threads = os.cpu_count() or 1
    one = best(lambda: tessra.render(array, "iso", args.size), args.repeat)

    def many():
        workers = [threading.Thread(target=tessra.render, args=(array, "iso", args.size)) for _ in range(threads)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()

    together = best(many, args.repeat)
    print()
    print(
        f"{threads} renders on {threads} threads: {together * 1e3:.1f} ms, one alone {one * 1e3:.1f} ms "
        f"(x{together / one:.2f}; {threads}.00 would mean no overlap)"
    )
    start = time.perf_counter()
    tessra.render(array, "iso", 2048)
    print(f"iso at 2048 x 2048: {(time.perf_counter() - start) * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
