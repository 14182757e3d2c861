"""Builds a NumPy height map of a schematic: for every column (x, z) of its
box, the height of the topmost block, counted from the box's floor (-1 for
an empty column).

    python examples/height_map.py examples/sample.schem [--save heights.npy]
"""

import argparse

import numpy as np

import tessra


def height_map(path):
    with tessra.open(path) as reader:
        min_x, min_y, min_z, d_x, _, d_z = reader.boundary().to_numpy().astype(np.int64)
        heights = np.full((d_x, d_z), -1, dtype=np.int64)
        for bulk in reader.iter_bulks():
            if not bulk:
                continue
            positions = np.array([(p.x(), p.y(), p.z()) for p in (block.position() for block in bulk)], dtype=np.int64)
            # Several blocks of one bulk may share a column: maximum.at keeps the highest.
            np.maximum.at(heights, (positions[:, 0] - min_x, positions[:, 2] - min_z), positions[:, 1] - min_y)
    return heights


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file")
    parser.add_argument("--save", metavar="NPY", help="also write the array to this .npy file")
    args = parser.parse_args()

    heights = height_map(args.file)
    # One row per z, one character per x: the height, or "." for an empty column.
    for row in heights.T:
        print("".join("." if h < 0 else "0123456789abcdefghijklmnopqrstuvwxyz"[min(h, 35)] for h in row))
    if args.save:
        np.save(args.save, heights)


if __name__ == "__main__":
    main()
