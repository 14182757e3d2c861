#!/usr/bin/env python3
"""Checks the core's include rules: drawn as a house, no include runs from a
lower floor to a higher one, and a format folder never includes another
format's folder (only the registry, above them, includes them all).

    python3 scripts/check_layout.py      # exits 1 and names each offending include
"""

import pathlib
import re
import sys

FLOORS = ["common", "io", "store", "nbt", "stream", "render", "formats", "detect"]
ROOT = pathlib.Path(__file__).resolve().parent.parent / "core" / "src"


def offences():
    for path in sorted(ROOT.rglob("*")):
        if path.suffix not in (".cpp", ".hpp", ".inc"):
            continue
        rel = path.relative_to(ROOT)
        floor = rel.parts[0]
        for included in re.findall(r'#include "([^"]+)"', path.read_text()):
            parts = included.split("/")
            if parts[0] not in FLOORS or floor not in FLOORS:
                continue
            if FLOORS.index(parts[0]) > FLOORS.index(floor):
                yield f"{rel}: includes {included}, a higher floor"
            elif floor == "formats" == parts[0] and len(rel.parts) > 2 and len(parts) > 2 and rel.parts[1] != parts[1]:
                yield f"{rel}: includes {included}, another format's folder"


def main():
    found = list(offences())
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
