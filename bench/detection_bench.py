"""Reading by detection against reading by keyword, through the Python module.

Makes four files with the project's own writers from one generated TRQ source
(python_formats_bench's runs of 1 to 64 positions over 400 states): a structure
file of an edge^3 box (default 128), and a Sponge version 2 file, a Litematica
file and a TRQ file of a larger box (default 256). Each file is then read with
the iter_bulks loop (bulks dropped) by keyword and by detection, once given as
a file-like object (the format named by its `type` attribute, "auto" for
detection) and once as a path (`open(path, format)`, no format for detection),
each run in a fresh process so that every peak RSS is its own; the best of
--repeat runs is kept. Prints seconds, peak RSS and the ratios detected / by
keyword, which come from the same run (the machine may be loaded: compare
ratios, not times). MCEdit has no keyword, so nothing to compare it with.
Not run by the tests.

    python bench/detection_bench.py [--repeat N] [--structure-edge N] [--edge N]
"""

import argparse
import json
import os
import random
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from python_formats_bench import SEED, build_trq  # noqa: E402

CHILD = r"""
import resource, sys, time
import tessra
path, kind = sys.argv[1], sys.argv[2]
class Typed:
    # The format is named by a "type" attribute on a file-like input; both
    # ways read through the same wrapper.
    def __init__(self, raw, kind):
        self._raw, self.type = raw, kind
    def read(self, size):
        return self._raw.read(size)
start = time.perf_counter()
n = 0
if sys.argv[3] == "path":
    with tessra.open(path, None if kind == "auto" else kind) as reader:
        for bulk in reader.iter_bulks():
            n += len(bulk)
else:
    with open(path, "rb") as raw, tessra.open(Typed(raw, kind)) as reader:
        for bulk in reader.iter_bulks():
            n += len(bulk)
elapsed = time.perf_counter() - start
# VmHWM belongs to this process image alone; ru_maxrss would carry the
# parent's peak from before the fork.
with open("/proc/self/status") as status:
    peak = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
print(elapsed, peak / 1024, n)
"""


def run(path, kind, given):
    out = subprocess.run([sys.executable, "-c", CHILD, path, kind, given], check=True, capture_output=True, text=True)
    seconds, rss, blocks = out.stdout.split()
    return float(seconds), float(rss), int(blocks)


def make_files(folder, structure_edge, edge):
    import tessra

    rng = random.Random(SEED)
    small, _ = build_trq(structure_edge, rng)
    large, _ = build_trq(edge, rng)
    files = {}
    with tessra.open(small) as reader:
        files["mojang"] = os.path.join(folder, "box.nbt")
        reader.save(files["mojang"], "mojang")
    with tessra.open(large) as reader:
        files["sponge"] = os.path.join(folder, "box.schem")
        reader.save(files["sponge"], "sponge", version=2)
    with tessra.open(large) as reader:
        files["litematic"] = os.path.join(folder, "box.litematic")
        reader.save(files["litematic"], "litematic")
    files["trq"] = os.path.join(folder, "box.trq")
    with open(files["trq"], "wb") as out:
        out.write(large)
    return files


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--structure-edge", type=int, default=128)
    parser.add_argument("--edge", type=int, default=256)
    parser.add_argument("--json", action="store_true")
    args = parser.parse_args()
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        files = make_files(folder, args.structure_edge, args.edge)
        for kind, path in files.items():
            for given in ("file", "path"):
                best = {}
                for how in (kind, "auto"):
                    runs = [run(path, how, given) for _ in range(args.repeat)]
                    best[how] = (min(r[0] for r in runs), min(r[1] for r in runs), runs[0][2])
                (ks, kr, kb), (ds, dr, db) = best[kind], best["auto"]
                assert kb == db, (kind, kb, db)
                rows.append({"format": kind, "input": given, "MB": os.path.getsize(path) / 1e6, "blocks": kb,
                             "keyword_s": ks, "keyword_MiB": kr, "detected_s": ds, "detected_MiB": dr,
                             "time_ratio": ds / ks, "memory_ratio": dr / kr})
    if args.json:
        print(json.dumps(rows, indent=2))
        return
    print(f"{'format':9} {'input':5} {'file MB':>8} {'blocks':>9} {'keyword':>18} {'detected':>18} {'time x':>7} {'mem x':>6}")
    for r in rows:
        print(f"{r['format']:9} {r['input']:5} {r['MB']:8.1f} {r['blocks']:9} {r['keyword_s']:7.2f} s {r['keyword_MiB']:6.0f} MiB "
              f"{r['detected_s']:7.2f} s {r['detected_MiB']:6.0f} MiB {r['time_ratio']:7.2f} {r['memory_ratio']:6.2f}")


if __name__ == "__main__":
    main()
