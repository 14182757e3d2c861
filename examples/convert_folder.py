"""Converts every schematic in a folder into another folder and format.

One file after the other, from Python; the `tessra convert -o DIR` command
does the same on several cores.

    python examples/convert_folder.py IN_DIR OUT_DIR [--to trq|sponge|mojang|litematic]
"""

import argparse
import pathlib
import sys

import tessra

# Every format the module writes, with the extension it is written with, and
# every extension it reads: formats() lists them, so none is left out.
SUFFIXES = {f.keyword: f.extensions[0] for f in tessra.formats() if f.writable}
INPUTS = {ext for f in tessra.formats() for ext in f.extensions} | {".mce"}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("source", type=pathlib.Path)
    parser.add_argument("target", type=pathlib.Path)
    parser.add_argument("--to", choices=SUFFIXES, default="trq")
    args = parser.parse_args()

    args.target.mkdir(parents=True, exist_ok=True)
    failed = 0
    written = set()
    inputs = [path for path in sorted(args.source.iterdir()) if path.suffix.lower() in INPUTS]
    if not inputs:
        print(f"{args.source}: no schematics ({', '.join(sorted(INPUTS))}) to convert", file=sys.stderr)
        return 1
    for path in inputs:
        output = args.target / (path.stem + SUFFIXES[args.to])
        if output in written:
            print(f"{path}: skipped, {output} was already written from another file", file=sys.stderr)
            failed += 1
            continue
        written.add(output)
        try:
            # open and save take pathlib paths as well as str.
            with tessra.open(path) as reader:
                reader.save(output, args.to)
        except (RuntimeError, OSError) as error:
            # A failed save leaves no output (nor touches an older one).
            print(f"{path}: {error}", file=sys.stderr)
            failed += 1
        else:
            print(f"{path} -> {output}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
