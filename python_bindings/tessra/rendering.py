"""Pictures of schematics: ``render`` (re-exported as ``tessra.render``)."""

from __future__ import annotations

import operator
from typing import TYPE_CHECKING, Any

from tessra import _tessra

if TYPE_CHECKING:
    import numpy as np

VIEWS = ("iso", "top")
MIN_SIZE, MAX_SIZE = 16, 8192


def _blocks_of(source: Any) -> tuple[Any, Any]:
    """The palette and indices of ``source``: a ``Schematic``, a
    ``(palette, indices[, origin])`` block array, or anything ``open`` takes."""
    from tessra.schematic import Schematic

    if isinstance(source, Schematic):
        return source.palette, source.indices
    if isinstance(source, tuple) and len(source) in (2, 3) and hasattr(source[1], "__array__"):
        return source[0], source[1]
    with _tessra.open(source) as reader:
        palette, indices, _ = reader.read_array()
    return palette, indices


def render(source: Any, view: str = "iso", size: int = 512) -> np.ndarray:
    """A picture of a schematic as a ``(size, size, 4)`` ``uint8`` RGBA array.

    ``source`` is anything ``open`` takes (a path, bytes, a file object), a
    ``Schematic``, or a block array: ``(palette, indices)`` or the result of
    ``read_array``. ``view`` is ``"iso"``, an isometric view from the
    south-east corner above (top faces lit, the south and east faces shaded,
    translucent blocks such as glass, water, leaves and ice blended over what
    lies behind them), or ``"top"``, a map seen from above in which each
    column shows its highest block, lighter where it stands higher than the
    block to its north and darker where lower, as the game's maps shade.

    The whole build is fitted into the square, centred, at a whole number of
    pixels per block (blocks are sampled in cubes when even one pixel a block
    is too large); what it does not cover is transparent. ``size`` is between
    16 and 8192. Rendering runs in native code with the GIL released.
    Raises ValueError for a bad view, size or index, and TypeError for
    indices that are not integers."""
    import numpy as np

    if view not in VIEWS:
        raise ValueError(f"view must be 'iso' or 'top', not {view!r}")
    size = operator.index(size)
    if not MIN_SIZE <= size <= MAX_SIZE:
        raise ValueError(f"size must be between {MIN_SIZE} and {MAX_SIZE}, not {size}")
    palette, indices = _blocks_of(source)
    indices = np.asarray(indices)
    if indices.ndim != 3:
        raise ValueError(f"indices must be a 3-D array, not {indices.ndim}-D")
    if not np.issubdtype(indices.dtype, np.integer):
        raise TypeError(f"indices must have an integer dtype, not {indices.dtype}")
    if indices.dtype not in (np.uint8, np.uint16, np.uint32):
        if indices.size and indices.min() < 0:
            raise ValueError("indices must not be negative")
        if indices.size and indices.max() >= len(palette):
            raise ValueError(f"render: index {indices.max()} is outside the palette of {len(palette)} entries")
        indices = indices.astype(np.uint32)
    indices = np.ascontiguousarray(indices)
    width, height, pixels = _tessra._render(list(palette), indices, view, size)
    return np.frombuffer(pixels, dtype=np.uint8).reshape(height, width, 4)
