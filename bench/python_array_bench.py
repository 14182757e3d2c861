"""read_array and save_array against the gzip floor, measured in the same run.

Builds a terrain-like 256x256x256 volume of more than 300 states in NumPy
(rolling ground of layered stone with ores and variants, dirt, grass, sand
and water, trees and plants above; about 55% air), writes it with save_array
as TRQ, Sponge, Litematica and structure files, and as an MCEdit file built by hand (its
"BlockIds" mapping names every state). The structure file lists only the
positions that hold a block: a file listing all 16.7 million positions would
pass the ten-million-element limit of NBT lists. Then, for each file:

  - floor: zlib.decompress of the file plus np.zeros of the result array;
  - read_array by keyword and by detection;
  - today's way: the iter_bulks loop over the same file (bulks dropped);
  - save_array of the array read back, beside zlib.compress (gzip, level 6)
    of the payload it wrote.

Times are the best of --repeat runs. Last, a fresh process reads the Sponge
file with read_array and reports its peak RSS against an import-only process,
beside the bound: decompressed document + result array + 32 MiB.

    python bench/python_array_bench.py [--repeat N] [--edge N]
"""

import argparse
import gzip
import json
import os
import subprocess
import sys
import tempfile
import time
import zlib

import numpy as np

import tessra

SEED = 20240916


class Typed(str):
    """A path that names its format."""

    type = "auto"


def typed(path, kind):
    p = Typed(path)
    p.type = kind
    return p


# --- the volume ------------------------------------------------------------------


def terrain(edge, rng):
    """Palette (entry 0 air) and uint16 indices of a terrain-like box."""
    palette = ["minecraft:air"]

    def add(text):
        palette.append(text)
        return len(palette) - 1

    stone = add("minecraft:stone")
    deep = [add(f"minecraft:{n}") for n in ("deepslate", "tuff", "granite", "diorite", "andesite", "gravel")]
    ores = [add(f"minecraft:{n}_ore") for n in ("coal", "iron", "copper", "gold", "redstone", "lapis", "diamond", "emerald")]
    dirt, grass, sand, water = add("minecraft:dirt"), add("minecraft:grass_block[snowy=false]"), add("minecraft:sand"), add(
        "minecraft:water[level=0]"
    )
    logs = [add(f"minecraft:{w}_log[axis=y]") for w in ("oak", "birch", "spruce", "jungle")]
    leaves = [
        add(f"minecraft:{w}_leaves[distance={d},persistent=false,waterlogged=false]")
        for w in ("oak", "birch", "spruce", "jungle")
        for d in range(1, 8)
    ]
    plants = [add(f"minecraft:{p}") for p in ("grass", "dandelion", "poppy", "fern", "dead_bush")]
    # Builder's leftovers: stairs, slabs and walls in every facing and half.
    variants = []
    for material in (
        "oak", "spruce", "birch", "stone_brick", "cobblestone", "mossy_cobblestone",
        "sandstone", "red_sandstone", "brick", "andesite", "granite", "diorite",
    ):
        for facing in ("north", "south", "east", "west"):
            for half in ("top", "bottom"):
                for shape in ("straight", "inner_left", "outer_right"):
                    variants.append(
                        add(f"minecraft:{material}_stairs[facing={facing},half={half},shape={shape},waterlogged=false]")
                    )
    palette_array = palette

    x = np.arange(edge, dtype=np.float64)[:, None]
    z = np.arange(edge, dtype=np.float64)[None, :]
    height = (
        edge * 0.45
        + edge * 0.08 * np.sin(x / 23.0) * np.cos(z / 31.0)
        + edge * 0.04 * np.sin((x + 2 * z) / 11.0)
        + rng.normal(0, 0.6, (edge, edge))
    ).astype(np.int64)
    height = np.clip(height, 4, edge - 20)
    y = np.arange(edge)[None, :, None]
    h = height[:, None, :]

    indices = np.zeros((edge, edge, edge), dtype=np.uint16)
    below = y < h - 4
    indices[below] = stone
    # Deep variety and ores: blobs of the same state, as generated terrain has.
    blob = rng.integers(0, 1 << 16, size=(edge // 4 + 1, edge // 4 + 1, edge // 4 + 1))
    coarse = blob[np.arange(edge)[:, None, None] // 4, np.arange(edge)[None, :, None] // 4, np.arange(edge)[None, None, :] // 4]
    variety = np.array(deep + ores, dtype=np.uint16)
    pick = coarse % 64
    layered = below & (pick < len(variety))
    indices[layered] = variety[pick[layered]]
    indices[(y >= h - 4) & (y < h)] = dirt
    surface = y == h
    low = (height < edge * 0.42)[:, None, :]
    indices[surface & ~low] = grass
    indices[surface & low] = sand
    indices[(y > h) & (y <= int(edge * 0.42)) & low] = water
    # Trees, plants and scattered builds on the grass.
    spots = rng.random((edge, edge))
    for (tx, tz) in zip(*np.nonzero((spots < 0.004) & (height >= edge * 0.42))):
        top = height[tx, tz] + 1
        kind = rng.integers(0, 4)
        indices[tx, top : top + 6, tz] = logs[kind]
        x0, x1, z0, z1 = max(tx - 2, 0), min(tx + 3, edge), max(tz - 2, 0), min(tz + 3, edge)
        crown = indices[x0:x1, top + 4 : top + 8, z0:z1]
        crown[crown == 0] = leaves[kind * 7 + int(rng.integers(0, 7))]
    for (px, pz) in zip(*np.nonzero((spots > 0.9) & (height >= edge * 0.42))):
        if indices[px, height[px, pz] + 1, pz] == 0:
            indices[px, height[px, pz] + 1, pz] = plants[int(rng.integers(0, len(plants)))]
    for (bx, bz) in zip(*np.nonzero(spots[: edge - 8, : edge - 8] < 0.0015)):
        base = height[bx, bz] + 1
        block = rng.choice(variants, size=(4, 3, 4))
        indices[bx : bx + 4, base : base + 3, bz : bz + 4] = block
    return palette_array, indices


# --- files -----------------------------------------------------------------------


def be_name(text):
    data = text.encode()
    return len(data).to_bytes(2, "big") + data


def mcedit_file(palette, indices):
    """An MCEdit schematic whose ids are palette positions, named by "BlockIds"."""
    d_x, d_y, d_z = indices.shape
    yzx = np.ascontiguousarray(indices.transpose(1, 2, 0)).ravel()
    low = (yzx & 0xFF).astype(np.uint8)
    high = (yzx >> 8).astype(np.uint8)
    if len(high) % 2:
        high = np.append(high, 0)
    add = (high[0::2] | (high[1::2] << 4)).astype(np.uint8)

    def tag(kind, name, payload):
        return bytes([kind]) + be_name(name) + payload

    ids = b"".join(tag(8, text, be_name(str(i))) for i, text in enumerate(palette) if i) + b"\x00"
    body = (
        tag(2, "Width", d_x.to_bytes(2, "big"))
        + tag(2, "Height", d_y.to_bytes(2, "big"))
        + tag(2, "Length", d_z.to_bytes(2, "big"))
        + tag(8, "Materials", be_name("Alpha"))
        + tag(7, "Blocks", len(low).to_bytes(4, "big") + low.tobytes())
        + tag(7, "Data", len(low).to_bytes(4, "big") + bytes(len(low)))
        + tag(7, "AddBlocks", len(add).to_bytes(4, "big") + add.tobytes())
        + tag(10, "BlockIds", ids)
    )
    return gzip.compress(b"\x0a" + be_name("Schematic") + body + b"\x00", 6)


def structure_file(palette, indices):
    """A structure file listing the positions that hold a block."""
    x, y, z = np.nonzero(indices)
    state = indices[x, y, z].astype(np.int64) - 1
    record = np.dtype(
        [
            ("pos_head", "S7"),
            ("x", ">i4"),
            ("y", ">i4"),
            ("z", ">i4"),
            ("state_head", "S8"),
            ("state", ">i4"),
            ("end", "u1"),
        ]
    )
    blocks = np.zeros(len(x), dtype=record)
    blocks["pos_head"] = b"\x09" + be_name("pos") + b"\x03"  # list of Int ...
    blocks["x"], blocks["y"], blocks["z"] = x, y, z
    blocks["state_head"] = b"\x03" + be_name("state")
    blocks["state"] = state
    # The count of the pos list sits between its element kind and the values.
    raw = blocks.tobytes()
    n = len(x)
    per = record.itemsize
    out = np.frombuffer(raw, dtype=np.uint8).reshape(n, per)
    with_count = np.empty((n, per + 4), dtype=np.uint8)
    with_count[:, :7] = out[:, :7]
    with_count[:, 7:11] = np.frombuffer((3).to_bytes(4, "big"), dtype=np.uint8)
    with_count[:, 11:] = out[:, 7:]

    def compound(text):
        name = text.split("[")[0]
        props = text[len(name) + 1 : -1].split(",") if "[" in text else []
        body = b"\x08" + be_name("Name") + be_name(name)
        if props:
            body += b"\x0a" + be_name("Properties")
            for p in props:
                k, v = p.split("=")
                body += b"\x08" + be_name(k) + be_name(v)
            body += b"\x00"
        return body + b"\x00"

    entries = palette[1:]
    doc = (
        b"\x0a" + be_name("")
        + b"\x03" + be_name("DataVersion") + (3465).to_bytes(4, "big")
        + b"\x09" + be_name("size") + b"\x03" + (3).to_bytes(4, "big")
        + b"".join(v.to_bytes(4, "big") for v in indices.shape)
        + b"\x09" + be_name("palette") + b"\x0a" + len(entries).to_bytes(4, "big")
        + b"".join(compound(t) for t in entries)
        + b"\x09" + be_name("blocks") + b"\x0a" + n.to_bytes(4, "big")
        + with_count.tobytes()
        + b"\x09" + be_name("entities") + b"\x00" + (0).to_bytes(4, "big")
        + b"\x00"
    )
    return gzip.compress(doc, 6)


# --- timing ----------------------------------------------------------------------


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def read_array(path, kind):
    with tessra.open(typed(path, kind)) as reader:
        return reader.read_array()


def bulk_loop(path, kind):
    with tessra.open(typed(path, kind)) as reader:
        for _ in reader.iter_bulks():
            pass


def peak_process(code, *argv):
    """Runs `code` in a fresh interpreter; it prints its peak RSS as JSON."""
    out = subprocess.run([sys.executable, "-c", code, *argv], check=True, capture_output=True, text=True).stdout
    return json.loads(out)


PEAK = """
import json, sys
import numpy, tessra
if sys.argv[2] == "read":
    class T(str):
        type = "sponge"
    with tessra.open(T(sys.argv[1])) as r:
        a = r.read_array()
    assert a.indices.size
# VmHWM belongs to this process image alone; ru_maxrss would carry the
# parent's peak over fork and exec.
with open("/proc/self/status") as f:
    peak = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
print(json.dumps({"maxrss_kib": peak}))
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--edge", type=int, default=256)
    args = parser.parse_args()

    rng = np.random.default_rng(SEED)
    palette, indices = terrain(args.edge, rng)
    used = len(np.unique(indices))
    blocks = int(np.count_nonzero(indices))
    print(f"volume {indices.shape}, {used} states in use (air included), {blocks} blocks, {len(palette)} palette entries")

    with tempfile.TemporaryDirectory() as folder:
        files = {}
        save_times = {}
        for fmt, kind in (("trq", "trq"), ("sponge", "sponge"), ("litematic", "litematic"), ("mojang", None)):
            path = os.path.join(folder, f"terrain.{fmt}")
            if kind:
                save_times[fmt] = best(lambda: tessra.save_array(path, palette, indices, format=fmt), args.repeat)
            files[fmt] = path
        with open(files["mojang"], "wb") as f:
            f.write(structure_file(palette, indices))
        files["mcedit"] = os.path.join(folder, "terrain.schematic")
        with open(files["mcedit"], "wb") as f:
            f.write(mcedit_file(palette, indices))

        print()
        print(
            f"{'file':8} {'MB gz':>6} {'MB raw':>7} | {'floor ms':>8} | {'keyword ms':>10} {'x floor':>7} | "
            f"{'detect ms':>9} {'x floor':>7} | {'iter_bulks ms':>13} {'x array':>7}"
        )
        for fmt, kind in (
            ("trq", "trq"),
            ("sponge", "sponge"),
            ("mcedit", "auto"),
            ("mojang", "mojang"),
            ("litematic", "litematic"),
        ):
            path = files[fmt]
            with open(path, "rb") as f:
                data = f.read()
            raw_size = len(zlib.decompress(data, 31))
            check = read_array(path, kind)
            assert (np.asarray(check.palette, dtype=object)[check.indices] == np.asarray(palette, dtype=object)[indices]).all()
            shape, dtype = check.indices.shape, check.indices.dtype
            del check

            def floor():
                zlib.decompress(data, 31)
                np.zeros(shape, dtype=dtype)

            t_floor = best(floor, args.repeat)
            t_key = best(lambda: read_array(path, kind), args.repeat)
            t_auto = best(lambda: read_array(path, "auto"), args.repeat)
            t_loop = best(lambda: bulk_loop(path, kind), max(1, args.repeat // 2))
            print(
                f"{fmt:8} {len(data) / 1e6:6.2f} {raw_size / 1e6:7.1f} | {t_floor * 1e3:8.1f} | "
                f"{t_key * 1e3:10.1f} {t_key / t_floor:7.2f} | {t_auto * 1e3:9.1f} {t_auto / t_floor:7.2f} | "
                f"{t_loop * 1e3:13.1f} {t_loop / t_key:7.1f}"
            )

        print()
        print(f"{'save_array':8} {'MB gz':>6} | {'deflate-6 ms':>12} | {'save_array ms':>13} {'x deflate':>9}")
        for fmt in ("trq", "sponge", "mojang", "litematic"):
            path = os.path.join(folder, f"out.{fmt}")
            t_save = best(lambda: tessra.save_array(path, palette, indices, format=fmt), args.repeat)
            with open(path, "rb") as f:
                payload = zlib.decompress(f.read(), 31)

            def deflate():
                c = zlib.compressobj(6, zlib.DEFLATED, 31)
                c.compress(payload)
                c.flush()

            t_deflate = best(deflate, args.repeat)
            print(f"{fmt:8} {os.path.getsize(path) / 1e6:6.2f} | {t_deflate * 1e3:12.1f} | {t_save * 1e3:13.1f} {t_save / t_deflate:9.2f}")

        sponge = files["sponge"]
        with open(sponge, "rb") as f:
            document = len(zlib.decompress(f.read(), 31))
        reading = peak_process(PEAK, sponge, "read")
        only = peak_process(PEAK, sponge, "import-only")
        array_bytes = indices.size * 2
        grown = (reading["maxrss_kib"] - only["maxrss_kib"]) * 1024
        bound = document + array_bytes + (32 << 20)
        print()
        print(
            f"peak memory of read_array on the Sponge file: {grown / 2**20:.1f} MiB above an import-only process "
            f"({reading['maxrss_kib'] / 1024:.1f} vs {only['maxrss_kib'] / 1024:.1f} MiB); "
            f"bound {bound / 2**20:.1f} MiB (document {document / 2**20:.1f} + array {array_bytes / 2**20:.1f} + 32)"
        )


if __name__ == "__main__":
    main()
