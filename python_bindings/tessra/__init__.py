"""Reads and writes Minecraft block schematics: TRQ, Sponge, Mojang structure and
Litematica files, and MCEdit schematics for reading (``formats()`` lists them).

    import tessra

    with tessra.open("house.schem") as reader:
        print(reader.format(), reader.boundary())
        for bulk in reader.iter_bulks():
            for x, y, z, state in bulk:
                print(x, y, z, state)

Blocks come in bulks of at most 8192 (``iter_bulks``), all at once
(``read_full``) or through a callback (``iterate_blocks``); ``save`` copies what
is left into a file of another format. ``read_array`` gives the whole schematic
as a palette and a NumPy array of indices, and ``save_array`` writes one.
``load`` reads everything a file holds into a ``Schematic`` (blocks, block
entities, entities, data version, metadata, biomes), which can be changed and
saved to any writable format; ``render`` makes a picture of a schematic (an
RGBA array; ``tessra render`` saves it as PNG); ``tessra.nbt`` holds the NBT kinds and SNBT. Notices of the MCEdit reader go to the
``logging`` logger "tessra" (INFO for converted legacy blocks, WARNING for
unknown ones). The ``tessra`` command (``python -m tessra``) is the package
``tessra.cli``.
"""

import logging as _logging

from tessra._tessra import *  # noqa: F401,F403  (open, VoxelReader and whatever the build adds)
from tessra._tessra import __version__  # noqa: F401
from tessra import nbt  # noqa: F401
from tessra.schematic import GAP, Biomes, BlockEntity, Entity, Schematic, load  # noqa: F401
from tessra.rendering import render  # noqa: F401

# An application that never configured logging hears nothing of the notices,
# rather than Python's last-resort handler printing the warnings on stderr.
_logging.getLogger("tessra").addHandler(_logging.NullHandler())
