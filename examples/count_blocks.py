"""Counts the blocks of a schematic by state, most common first.

    python examples/count_blocks.py examples/sample.schem [--top N]
"""

import argparse
import collections

import tessra


def text(state):
    """minecraft:oak_log[axis=y], or the bare name of a state without properties."""
    properties = ",".join(f"{key}={value}" for key, value in state.properties())
    return f"{state.name()}[{properties}]" if properties else state.name()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file")
    parser.add_argument("--top", type=int, default=10)
    args = parser.parse_args()

    counts = collections.Counter()
    with tessra.open(args.file) as reader:
        print(reader.boundary())
        # Bulks of up to 8192 blocks keep memory flat however large the file.
        for bulk in reader.iter_bulks():
            counts.update(text(block.state()) for block in bulk)

    print(f"{sum(counts.values())} blocks, {len(counts)} states")
    for state, count in counts.most_common(args.top):
        print(f"{count:8}  {state}")


if __name__ == "__main__":
    main()
