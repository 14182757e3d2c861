"""Prints what survives `tessra.load` -> `Schematic.save` -> `tessra.load` for every file of the
shared corpus and every writable target (a markdown table of format x target x aspect), then,
for the files whose format tessra writes, how the NBT tree of a save to the same format differs
from the source's: every path (list indices folded) that is missing, added or changed, with
the number of files it occurs in.

It runs the checks of python_bindings/tests/test_schematic.py and reads trees with nbtlib:

    python scripts/schematic_round_trip.py
"""

import collections
import gzip
import io
import pathlib
import sys
import warnings

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python_bindings" / "tests"))

import nbtlib  # noqa: E402
import tessra  # noqa: E402
import test_schematic as checks  # noqa: E402 - found through the path above
from test_formats import corpus_files, corpus_id  # noqa: E402

ASPECTS = ["blocks", "block entities", "entities", "data version", "metadata", "biomes"]


def tree(data):
    return nbtlib.File.parse(io.BytesIO(gzip.decompress(data)))


def varints(data):
    values, value, shift = [], 0, 0
    for byte in bytes(int(b) & 0xFF for b in data):
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            values.append(value)
            value, shift = 0, 0
    return values


def state_text(entry):
    props = entry.get("Properties", {})
    inner = ",".join(f"{k}={props[k]}" for k in sorted(props))
    return str(entry["Name"]) + (f"[{inner}]" if inner else "")


def unpacked(longs, bits, count):
    """Litematica's packed indices (entries may span two longs)."""
    whole = 0
    for i, v in enumerate(longs):
        whole |= (int(v) & 0xFFFFFFFFFFFFFFFF) << (64 * i)
    mask = (1 << bits) - 1
    return [(whole >> (i * bits)) & mask for i in range(count)]


def canonical(value):
    """A text of an nbtlib value whose compounds list their entries in name order (the order of
    a compound's entries means nothing)."""
    if isinstance(value, dict):
        return "{" + ",".join(f"{k}:{canonical(value[k])}" for k in sorted(value)) + "}"
    if isinstance(value, list) and not hasattr(value, "dtype"):
        return f"{type(value).__name__}[" + ",".join(canonical(v) for v in value) + "]"
    return repr(value)


def normalised(root, fmt):
    """The tree with palette numbering replaced by the states at each position, so that a
    renumbered palette or a reordered block list is no difference."""
    root = dict(root)
    if fmt.startswith("sponge"):
        body = dict(root.get("Schematic", root))
        for holder_key, data_key, palette_key in [("Blocks", "Data", "Palette"), ("Biomes", "Data", "Palette"),
                                                  (None, "BlockData", "Palette"), (None, "BiomeData", "BiomePalette")]:
            holder = dict(body[holder_key]) if holder_key and holder_key in body else (body if not holder_key else None)
            if holder is None or data_key not in holder or palette_key not in holder:
                continue
            names = {int(v): k for k, v in holder[palette_key].items()}
            holder[data_key] = [names.get(i) for i in varints(holder[data_key])]
            del holder[palette_key]
            if holder_key:
                body[holder_key] = holder
        body.pop("PaletteMax", None)
        if "Schematic" in root:
            root["Schematic"] = body
        else:
            root = body
    elif fmt == "mojang":
        names = [state_text(e) for e in root.get("palette", [])]
        root["blocks"] = sorted(
            (tuple(int(v) for v in b["pos"]), names[int(b["state"])], canonical(b.get("nbt"))) for b in root.get("blocks", []))
        root.pop("palette", None)
    elif fmt == "litematic":
        regions = {}
        for name, region in root.get("Regions", {}).items():
            region = dict(region)
            palette = [state_text(e) for e in region.get("BlockStatePalette", [])]
            size = [abs(int(region["Size"][a])) for a in "xyz"]
            bits = max(2, (len(palette) - 1).bit_length())
            region["BlockStates"] = [palette[i] for i in unpacked(region["BlockStates"], bits, size[0] * size[1] * size[2])]
            del region["BlockStatePalette"]
            regions[name] = region
        root["Regions"] = regions
    return root


def differences(a, b, path=""):
    """(path, what) for every difference between two nbtlib trees."""
    if type(a) is not type(b):
        yield path, f"kind {type(a).__name__} -> {type(b).__name__}"
        return
    if isinstance(a, dict):
        for key in a:
            if key not in b:
                yield f"{path}.{key}", "missing"
            else:
                yield from differences(a[key], b[key], f"{path}.{key}")
        for key in b:
            if key not in a:
                yield f"{path}.{key}", "added"
        return
    if isinstance(a, list) and not hasattr(a, "dtype"):
        if len(a) != len(b):
            yield f"{path}[]", f"length {len(a)} -> {len(b)}"
            return
        for x, y in zip(a, b):
            yield from differences(x, y, f"{path}[]")
        return
    if hasattr(a, "tolist"):
        if a.tolist() != b.tolist():
            yield path, "values"
        return
    if a != b:
        yield path, "value"


def main():
    files = corpus_files("sponge", "structure", "mcedit", "litematic")
    if not files:
        print("The shared corpus is not present.")
        return 1
    warnings.simplefilter("ignore", UserWarning)
    table = collections.defaultdict(lambda: collections.Counter())  # (source format, target) -> aspect -> kept
    totals = collections.Counter()
    failures = []
    trees = collections.defaultdict(set)  # (format, path, what) -> files
    for path in files:
        name = corpus_id(path)
        source = tessra.load(path)
        if name in checks.UNWRITABLE:
            failures.append((name, "every target", "refused: a state no writer writes"))
            continue
        for target, version in checks.TARGETS:
            key = (source.format, f"{target}{version or ''}")
            if target == "mojang" and source.indices.size > checks.STRUCTURE_LIMIT:
                failures.append((name, key[1], "not run: a structure of every air position of the box"))
                continue
            result, _ = checks.survival(source, target, version)
            totals[key] += 1
            for aspect, kept in result.items():
                table[key][aspect] += bool(kept)
                if not kept:
                    failures.append((name, key[1], f"{aspect} differ"))
        # Trees are compared in plain Python: large boxes are left to the table above.
        if source.format in ("sponge", "mojang", "litematic") and source.indices.size <= checks.STRUCTURE_LIMIT:
            raw = path.read_bytes()
            original = tree(raw)
            version = None
            if source.format == "sponge":
                root = original.get("Schematic", original)
                version = int(root.get("Version", 1))
                if version == 1:
                    continue
            out = io.BytesIO()
            source.save(out, source.format, version=version)
            fmt = f"{source.format}{version or ''}"
            again = tree(out.getvalue())
            for where, what in differences(normalised(original, fmt), normalised(again, fmt)):
                trees[f"{source.format}{version or ''}", where, what].add(name)
    print("| source | target | files | " + " | ".join(ASPECTS) + " |")
    print("|---|---|---|" + "---|" * len(ASPECTS))
    for (fmt, target), n in sorted(totals.items()):
        cells = []
        for aspect in ASPECTS:
            kept = table[fmt, target][aspect]
            cells.append("—" if aspect not in table[fmt, target] else f"{kept}/{n}")
        print(f"| {fmt} | {target} | {n} | " + " | ".join(cells) + " |")
    print()
    for name, target, what in failures:
        print(f"- {name} -> {target}: {what}")
    print()
    print("| same-format save | NBT path | difference | files |")
    print("|---|---|---|---|")
    for (fmt, where, what), names in sorted(trees.items()):
        print(f"| {fmt} | `{where}` | {what} | {len(names)} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
