"""The whole schematic as one object: ``tessra.load`` reads everything a file
holds, ``Schematic.save`` writes everything the target format can hold."""

from __future__ import annotations

import operator
import os
import sys
import warnings
from typing import TYPE_CHECKING, Any, Iterable, NamedTuple, Sequence

from tessra import _tessra

if TYPE_CHECKING:
    import numpy as np

__all__ = ["BlockEntity", "Entity", "Biomes", "Schematic", "load", "GAP"]

AIR = "minecraft:air"
GAP = "minecraft:structure_void"
"""The state that marks a gap: a position a structure file lists nothing for,
which the game leaves as it is when placing the structure (the game itself
saves ``structure_void`` blocks as gaps)."""


class BlockEntity(NamedTuple):
    """A block entity: its position in the frame of the blocks, its id and the
    rest of its data (a dict of ``tessra.nbt`` values)."""

    x: int
    y: int
    z: int
    id: str
    data: dict[str, Any]


class Entity(NamedTuple):
    """An entity: its position (floats) in the frame of the blocks, its id and
    the rest of its data."""

    x: float
    y: float
    z: float
    id: str
    data: dict[str, Any]


class Biomes(NamedTuple):
    """Biome ids and an array of indices into them, of shape ``(d_x, d_z)``
    (one per column, Sponge version 2) or ``(d_x, d_y, d_z)`` (one per
    position, Sponge version 3)."""

    palette: tuple[str, ...]
    indices: np.ndarray


def _format_of_path(output: Any) -> str | None:
    try:
        name = os.fsdecode(os.fspath(output))
    except TypeError:
        name = getattr(output, "name", None)
        if not isinstance(name, (str, bytes)):
            return None
        name = os.fsdecode(name)
    name = name.lower()
    best: tuple[int, str] | None = None
    for info in _tessra.formats():
        if not info.writable:
            continue
        for ext in info.extensions:
            if name.endswith(ext) and (best is None or len(ext) > best[0]):
                best = (len(ext), info.keyword)
    return best[1] if best else None


class Schematic:
    """A schematic held as plain Python and NumPy values, all of which may be
    changed: ``palette`` (a list of block state texts; entry 0 is
    "minecraft:air"), ``indices`` (a 3-D array into it, indexed
    ``[x - ox, y - oy, z - oz]``), ``origin`` (``(ox, oy, oz)``),
    ``block_entities`` and ``entities`` (lists of ``BlockEntity`` and
    ``Entity``; plain 5-tuples are accepted), ``data_version``, ``metadata``
    (a dict), ``biomes`` (``Biomes`` or None) and ``format`` (the keyword of
    the format it was read from; None for a new one).

    Positions are in the frame of the blocks, as the positions of block
    entities are: ``s[x, y, z]`` is ``palette[indices[x - ox, y - oy, z - oz]]``.
    A gap (a position a structure file lists nothing for) is
    "minecraft:structure_void"; an air entry of a structure file keeps its air
    state (air, cave_air, void_air)."""

    def __init__(
        self,
        palette: Sequence[str],
        indices: Any,
        origin: Sequence[int] = (0, 0, 0),
        *,
        block_entities: Iterable[Any] = (),
        entities: Iterable[Any] = (),
        data_version: int | None = None,
        metadata: dict[str, Any] | None = None,
        biomes: Any = None,
        format: str | None = None,
    ) -> None:
        import numpy as np

        self.palette: list[str] = list(palette)
        self.indices: np.ndarray = np.asarray(indices)
        if self.indices.ndim != 3:
            raise ValueError(f"indices must be a 3-D array, not {self.indices.ndim}-D")
        if not np.issubdtype(self.indices.dtype, np.integer):
            raise TypeError(f"indices must have an integer dtype, not {self.indices.dtype}")
        self.origin: tuple[int, int, int] = _triple(origin, "origin")
        self.block_entities: list[BlockEntity] = [BlockEntity(*b) for b in block_entities]
        self.entities: list[Entity] = [Entity(*e) for e in entities]
        self.data_version = data_version
        self.metadata: dict[str, Any] = dict(metadata or {})
        self.biomes: Biomes | None = None if biomes is None else Biomes(*biomes)
        self.format = format
        self._index: dict[str, int] | None = None
        self._indexed = 0

    # -- making one --------------------------------------------------------

    @classmethod
    def new(cls, size: Sequence[int], origin: Sequence[int] = (0, 0, 0)) -> Schematic:
        """A schematic of ``size`` ``(d_x, d_y, d_z)`` full of air."""
        import numpy as np

        shape = _triple(size, "size")
        if min(shape) < 0:
            raise ValueError(f"size must not be negative, not {shape}")
        return cls([AIR], np.zeros(shape, dtype=np.uint16), origin)

    @classmethod
    def load(cls, input: Any, format: str | None = None) -> Schematic:
        """Reads everything of a schematic (as ``tessra.load``)."""
        with _tessra.open(input, format) as reader:
            array = reader.read_array(explicit_air=True)
            version = reader.data_version()
            if version is None:
                version = reader._assumed_data_version()
            return cls(
                array.palette,
                array.indices,
                array.origin,
                block_entities=reader.block_entities(),
                entities=reader.entities(),
                data_version=version,
                metadata=reader.metadata(),
                biomes=reader.biomes(),
                format=reader.format(),
            )

    # -- blocks ------------------------------------------------------------

    @property
    def size(self) -> tuple[int, int, int]:
        """``(d_x, d_y, d_z)``."""
        d_x, d_y, d_z = self.indices.shape
        return (int(d_x), int(d_y), int(d_z))

    def _slot(self, position: Any) -> tuple[int, int, int]:
        x, y, z = _triple(position, "position")
        ox, oy, oz = self.origin
        slot = (x - ox, y - oy, z - oz)
        if not all(0 <= s < d for s, d in zip(slot, self.indices.shape)):
            raise IndexError(
                f"position {(x, y, z)} is outside the box at {self.origin} of size {self.size}"
            )
        return slot

    def index_of(self, state: str) -> int:
        """The palette index of ``state`` (any text ``open`` reads, such as
        "stone" or "minecraft:oak_log[axis=x]"), added to the palette when it
        is not there yet; past 65,536 entries ``indices`` becomes uint32."""
        import numpy as np

        text = _tessra._state_text(state)
        for attempt in range(2):
            if self._index is None or attempt or self._indexed != len(self.palette):
                self._index = {}
                for i, entry in enumerate(self.palette):
                    self._index.setdefault(entry, i)
                self._indexed = len(self.palette)
            found = self._index.get(text)
            if found is None or self.palette[found] == text:
                break
        if found is not None:
            return found
        self.palette.append(text)
        found = len(self.palette) - 1
        self._index[text] = found
        self._indexed = len(self.palette)
        if found > np.iinfo(self.indices.dtype).max:
            self.indices = self.indices.astype(np.uint32)
        return found

    def __getitem__(self, position: Any) -> str:
        return self.palette[int(self.indices[self._slot(position)])]

    def __setitem__(self, position: Any, state: str) -> None:
        slot = self._slot(position)
        self.indices[slot] = self.index_of(state)

    def fill(self, first: Sequence[int], last: Sequence[int], state: str) -> None:
        """Sets every position of the box between two corners (both included,
        as the game's ``/fill``) to ``state``."""
        a = self._slot(first)
        b = self._slot(last)
        low = [min(p, q) for p, q in zip(a, b)]
        high = [max(p, q) + 1 for p, q in zip(a, b)]
        self.indices[low[0] : high[0], low[1] : high[1], low[2] : high[2]] = self.index_of(state)

    def count(self) -> dict[str, int]:
        """How many positions hold each state, most common first (air and gaps
        included; states of the palette that no position holds left out)."""
        import numpy as np

        counts = np.bincount(self.indices.ravel(), minlength=len(self.palette))
        totals: dict[str, int] = {}
        for i in np.flatnonzero(counts):
            text = self.palette[int(i)]
            totals[text] = totals.get(text, 0) + int(counts[i])
        return dict(sorted(totals.items(), key=lambda item: -item[1]))

    # -- writing -----------------------------------------------------------

    def save(
        self, output: Any, format: str | None = None, *, version: int | None = None, preview: bool = True
    ) -> None:
        """Writes the schematic: blocks, block entities, entities, data
        version, metadata and biomes, each where ``format`` holds it (one
        ``UserWarning`` names what it cannot). ``format`` defaults to the one
        the output's file name names by its extension ("house.schem":
        "sponge"); ValueError when neither names one. Output kinds and the
        replacing of an existing file are those of ``save_array``.

        Gaps ("minecraft:structure_void") are no entry in a structure file
        and air in every other format; air states are air entries in a
        structure file. The format's own metadata entries (those not among
        the common keys) are written only to the format they were read
        from. A Litematica file gets a picture of the build unless
        ``preview`` is False; one read from a Litematica source
        (``metadata["PreviewImageData"]``) is written as it is: delete it
        to draw the edited build instead."""
        if format is None:
            format = _format_of_path(output)
            if format is None:
                raise ValueError(
                    "save: name a format (format=...) or give the output a file name with the "
                    "extension of one"
                )
        keyword = format.lower()
        metadata = self.metadata
        if self.format is not None and keyword != self.format:
            metadata = {k: v for k, v in metadata.items() if k in _COMMON_METADATA}
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            self._save(output, format, version, metadata, preview)
        for w in caught:  # as the caller's own line's warnings
            warnings.warn_explicit(w.message, w.category, *_caller())

    def render(self, view: str = "iso", size: int = 512) -> np.ndarray:
        """A picture of the blocks as ``tessra.render`` makes it: a
        ``(size, size, 4)`` ``uint8`` RGBA array, ``view`` "iso" or "top"."""
        from tessra.rendering import render

        return render(self, view, size)

    def _save(
        self, output: Any, format: str, version: int | None, metadata: dict[str, Any], preview: bool
    ) -> None:
        _tessra.save_array(
            output,
            self.palette,
            self.indices,
            self.origin,
            format,
            version=version,
            block_entities=self.block_entities,
            entities=self.entities,
            data_version=self.data_version,
            metadata=metadata,
            biomes=self.biomes,
            explicit_air=True,
            preview=preview,
        )

    def __repr__(self) -> str:
        return (
            f"<Schematic {self.size[0]}x{self.size[1]}x{self.size[2]} at {self.origin}, "
            f"{len(self.palette)} states, {len(self.block_entities)} block entities, "
            f"{len(self.entities)} entities, format {self.format!r}>"
        )


_COMMON_METADATA = frozenset(
    ["name", "author", "description", "created", "modified", "required_mods", "offset", "paste_offset"]
)


def _caller() -> tuple[str, int]:
    frame = sys._getframe(2)
    return frame.f_code.co_filename, frame.f_lineno


def _triple(value: Any, what: str) -> tuple[int, int, int]:
    try:
        x, y, z = (operator.index(v) for v in value)
    except (TypeError, ValueError):
        raise TypeError(f"{what} must be three ints, not {value!r}") from None
    return (x, y, z)


def load(input: Any, format: str | None = None) -> Schematic:
    """Reads everything a schematic holds into a ``Schematic``: ``input`` as
    ``open`` takes it (a path, bytes or a file-like object), ``format`` as
    ``open`` names it (detected when None)."""
    return Schematic.load(input, format)
