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
        _, indices, _ = reader.read_array()
    # indices is indexed [x, y, z]; 0 is "no block".
    occupied = indices != 0
    d_y = occupied.shape[1]
    # The first occupied position from the top of each column.
    top = d_y - 1 - np.argmax(occupied[:, ::-1, :], axis=1)
    return np.where(occupied.any(axis=1), top, -1).astype(np.int64)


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
