"""Reads and writes Minecraft block schematics."""

from os import PathLike
from types import TracebackType
from typing import Any, Callable, Protocol, Sequence, final

import numpy as np
import numpy.typing as npt

from tessra import nbt as nbt
from tessra.schematic import GAP as GAP
from tessra.schematic import Biomes as Biomes
from tessra.schematic import BlockEntity as BlockEntity
from tessra.schematic import Entity as Entity
from tessra.schematic import Schematic as Schematic
from tessra.schematic import load as load
from tessra.rendering import render as render

__version__: str
inflate_backend: str
"""The library this build inflates gzip with when reading: "isa-l" or "zlib"."""

class _Readable(Protocol):
    def read(self, size: int, /) -> bytes: ...

class _Writable(Protocol):
    def write(self, data: bytes, /) -> int: ...
    def flush(self) -> Any: ...

def open(
    input: str | PathLike[str] | PathLike[bytes] | bytes | bytearray | memoryview | _Readable,
    format: str | None = None,
) -> VoxelReader:
    """Opens a gzip-compressed schematic from a path (str or os.PathLike), its
    bytes (bytes, bytearray, C-contiguous memoryview) or a file-like object.
    A str that is an http:// or https:// URL is refused. ``format`` ("trq",
    "sponge", "mojang", "litematic", "auto") names the format; without it an optional
    ``type`` attribute on the input does, else the format is detected.
    Nothing is read until the first reading call."""

@final
class FormatInfo(tuple[str, str, tuple[str, ...], str, bool, bool, tuple[int, ...]]):
    """What tessra knows of one format (a struct sequence, like ``BlockArray``)."""

    def __new__(
        cls, sequence: tuple[str, str, tuple[str, ...], str, bool, bool, tuple[int, ...]]
    ) -> FormatInfo: ...
    @property
    def keyword(self) -> str:
        """The name ``open``, ``save`` and ``VoxelReader.format()`` use, such as
        "sponge"."""
    @property
    def label(self) -> str:
        """How people call the format, such as "Mojang structure"."""
    @property
    def extensions(self) -> tuple[str, ...]:
        """Its usual file extensions, such as ``(".schem",)``; the first is the
        one written."""
    @property
    def message_prefix(self) -> str:
        """What its reader's error messages start with, such as "Sponge: "."""
    @property
    def readable_by_name(self) -> bool:
        """Whether ``open(..., format=keyword)`` reads it; MCEdit schematics
        are read only through detection."""
    @property
    def writable(self) -> bool:
        """Whether ``save`` and ``save_array`` write it."""
    @property
    def versions(self) -> tuple[int, ...]:
        """The versions its writer can be asked for with ``version=``, the
        default first (Sponge: ``(3, 2)``); empty where none can be chosen."""

def formats() -> tuple[FormatInfo, ...]:
    """Every format tessra knows, one ``FormatInfo`` each: "sponge", "mojang",
    "mcedit", "trq" and "litematic", in the order detection decides between
    them (a file two readers accept is named by the first)."""

_Indices = npt.NDArray[np.uint16] | npt.NDArray[np.uint32]

@final
class BlockArray(tuple[tuple[str, ...], _Indices, tuple[int, int, int]]):
    """A whole schematic as a palette and an array of indices into it; unpacks
    as ``palette, indices, origin = reader.read_array()`` (a struct sequence,
    made from one three-item sequence)."""

    def __new__(cls, sequence: tuple[tuple[str, ...], _Indices, tuple[int, int, int]]) -> BlockArray: ...
    @property
    def palette(self) -> tuple[str, ...]:
        """Block state texts in their canonical form. Entry 0 is always
        "minecraft:air"; every other entry occurs in ``indices``, in the order
        of first occurrence with x slowest and z fastest (so it does not depend
        on the file's palette order)."""
    @property
    def indices(self) -> _Indices:
        """C-contiguous, shape ``(d_x, d_y, d_z)``, indexed ``indices[x - ox,
        y - oy, z - oz]``; ``uint16`` when the palette has at most 65,536
        entries, else ``uint32``. 0 wherever there is no block (air, gaps,
        blocks already handed out)."""
    @property
    def origin(self) -> tuple[int, int, int]:
        """The minimum corner ``(ox, oy, oz)`` of the box."""

def save_array(
    output: str | PathLike[str] | PathLike[bytes] | _Writable,
    palette: Sequence[str],
    indices: npt.ArrayLike,
    origin: Sequence[int] = (0, 0, 0),
    format: str = "trq",
    *,
    version: int | None = None,
    block_entities: Sequence[tuple[int, int, int, str, dict[str, Any]]] | None = None,
    entities: Sequence[tuple[float, float, float, str, dict[str, Any]]] | None = None,
    data_version: int | None = None,
    metadata: dict[str, Any] | None = None,
    biomes: tuple[Sequence[str], npt.ArrayLike] | None = None,
    explicit_air: bool = False,
    preview: bool = True,
) -> None:
    """Writes a block array to ``output`` through the writers, output kinds
    and gzip settings of ``VoxelReader.save``: ``palette`` holds block state
    texts (parsed as ``open`` parses them: a name without a namespace is in
    ``minecraft``; entries that are an air state hold no block), ``indices`` is a 3-D array of any integer dtype indexed
    ``[x - ox, y - oy, z - oz]`` into the palette, and ``origin`` the minimum
    corner. The result of ``read_array`` can be passed back as it is:
    ``save_array(out, *array)``. Bad arguments raise ValueError or TypeError
    naming the problem before anything is opened or written: a palette entry
    that is not a block state a writer may write (a character a name, key or
    value cannot hold, a repeated key, capital letters in the name), an index
    outside the palette or negative, a non-3-D array, a non-integer dtype, or a
    box the format cannot hold. A path is replaced only once the array is
    written whole, as by ``save``. The
    GIL is released while the array is checked, encoded and compressed.

    The keyword arguments after ``version`` give what a schematic keeps
    beside its blocks, written where the format holds it (one
    ``UserWarning`` per kind of thing names what it cannot hold):
    ``block_entities`` and ``entities`` as ``VoxelReader.block_entities()``
    and ``entities()`` give them (``data`` a dict whose values take the NBT
    kinds of ``tessra.nbt``), ``data_version``, ``metadata`` as
    ``VoxelReader.metadata()`` gives it (its keys other than the common ones
    are written as entries of the format's own metadata), and ``biomes`` as
    ``VoxelReader.biomes()`` gives them (shape ``(d_x, d_z)`` or the box's).
    ``explicit_air`` reads the palette as ``read_array(explicit_air=True)``
    gives it: "minecraft:structure_void" marks a gap (no entry in a
    structure file, air elsewhere) and the air states are air entries in a
    structure file and kept as they are (cave air, void air) by Sponge and
    Litematica files; without it every air state and gap is no block.
    ``preview`` is as for ``VoxelReader.save``."""

@final
class VoxelReader:
    """A schematic reader; use it inside a ``with`` block. Bound to the thread
    that opened it."""

    def __enter__(self) -> VoxelReader: ...
    def __exit__(
        self,
        _exc_type: type[BaseException] | None,
        _exc_val: BaseException | None,
        _exc_tb: TracebackType | None,
    ) -> None: ...
    def __iter__(self) -> VoxelReader: ...
    def __next__(self) -> list[PyBlock]:
        """The next bulk of at most 8192 blocks (possibly empty)."""
    def iter_bulks(self) -> VoxelReader: ...
    def pages(self) -> VoxelReader: ...
    def iterate_blocks(self, callback: Callable[[PyBlock], Any]) -> None:
        """Calls ``callback`` for each block of the next batch of at most 1024;
        an exception raised by the callback ends the batch and is raised."""
    def read_full(self) -> list[PyBlock]: ...
    def read_array(self, *, max_positions: int = 4294967296, explicit_air: bool = False) -> BlockArray:
        """Every block not yet handed out as one ``BlockArray`` over the
        reader's box (or, when it has none, the box of the blocks read; an empty
        schematic gives a ``(0, 0, 0)``-shaped array). Follows the rules of
        ``read_full`` (inside ``with``, with the same RuntimeError texts for bad
        input) but may also come after iteration. A box of more than
        ``max_positions`` positions (by default 2**32, an 8 GiB array) is
        refused with RuntimeError before anything is allocated. The GIL is
        released while the file is inflated and decoded, and Ctrl-C stops it.

        With ``explicit_air`` a structure file's air entries keep their state
        (air, cave air, void air) and its gaps (positions it lists nothing
        for) are "minecraft:structure_void"; these entries come after the
        others in the palette. Other sources read as without it."""
    def boundary(self) -> PyBoundary: ...
    def save(
        self,
        output: str | PathLike[str] | PathLike[bytes] | _Writable,
        format: str = "trq",
        *,
        version: int | None = None,
        preview: bool = True,
    ) -> None:
        """Writes every block not yet handed out to ``output`` (a path, or a
        file-like object with ``write`` and ``flush``),
        gzip-compressed, as "trq", "sponge", "mojang" or "litematic" (whose one
        region is named after the output's file name without its extension),
        with the block
        entities, entities and data version where the format holds them.
        ``version`` chooses the Sponge version: 3 (the default) or 2. What the
        format cannot hold (TRQ holds neither block entities nor entities) is
        dropped with one ``UserWarning`` naming the counts. Every argument is
        checked before the output is opened; a path is written to a temporary
        file beside it, renamed over it once the save succeeded, so a failed
        save leaves an existing file as it was. A Litematica file gets a
        picture of the build in its metadata ("PreviewImageData", shown by
        Litematica's file browser) unless ``preview`` is False; a Litematica
        source's own picture is kept."""
    def block_entities(self) -> list[tuple[int, int, int, str, dict[str, Any]]]:
        """The block entities (chest contents, sign text, ...) as ``(x, y, z,
        id, data)``: the position in the frame of the blocks, and ``data`` the
        rest of the stored compound, each value of the class of its kind
        (compound -> dict, list -> ``tessra.nbt.List``, string -> str,
        ``tessra.nbt.Byte``, ``Short``, ``Int``, ``Long`` (int subclasses),
        ``Float``, ``Double`` (float subclasses), ``ByteArray``, ``IntArray``,
        ``LongArray`` (``array.array`` subclasses of type 'b', 'i', 'q')).
        Callable any time after ``__enter__`` without disturbing block reading:
        the Sponge, structure, MCEdit and Litematica readers read their whole
        document at the first request for it (as for ``boundary()``); a TRQ
        file holds none. A Litematica block entity stored without an id has
        the id ``""``. Raises RuntimeError when the list is malformed."""
    def entities(self) -> list[tuple[float, float, float, str, dict[str, Any]]]:
        """The entities as ``(x, y, z, id, data)``, like ``block_entities``;
        the position is three floats in the frame of the blocks, while an
        entity's own "Pos" entry in ``data`` (where the format keeps one) is
        its position in the world it was saved from (in a Litematica file:
        in its region, from the region's "Position")."""
    def metadata(self) -> dict[str, Any]:
        """The source's metadata: "name", "author", "description", "created"
        and "modified" (milliseconds since 1970), "required_mods" (a list of
        str) where the format has them; "offset" (the box's minimum corner in
        the world) and "paste_offset" (relative to where it is pasted) for
        Sponge and MCEdit sources; then the format's own metadata entries by
        their stored names, as ``tessra.nbt`` values."""
    def biomes(self) -> tuple[tuple[str, ...], npt.NDArray[np.uint16] | npt.NDArray[np.uint32]] | None:
        """The biomes of a Sponge source as ``(palette, indices)``: biome ids
        and an array of indices into them, of shape ``(d_x, d_z)`` (version 2,
        one per column) or ``(d_x, d_y, d_z)`` (version 3); None when the
        source has none."""
    def _assumed_data_version(self) -> int | None: ...
    def data_version(self) -> int | None:
        """The game data version the source was saved by, or None. A source
        without one is written with the version its states are taken to be in
        (MCEdit: 4189; Sponge version 1: 1631)."""
    def close(self) -> None:
        """Closes the reader now; calling it again, or leaving the ``with``
        block after it, does nothing."""
    def format(self) -> str | None:
        """The keyword of the format being read; None while detection has not
        decided."""

# The classes below are not attributes of the module; their objects come from
# VoxelReader (PyBoundary can also be made from type(reader.boundary())).

# Typed as the tuple it unpacks like, so that ``x, y, z, state = block`` gives
# each name its own type; at run time it is no tuple, and of a tuple's methods
# offers len(), indexing and iteration.
@final
class PyBlock(tuple[int, int, int, PyBlockState]):
    """One block; unpacks as ``x, y, z, state = block``."""

    @property
    def x(self) -> int: ...
    @property
    def y(self) -> int: ...
    @property
    def z(self) -> int: ...
    @property
    def state(self) -> PyBlockState: ...
    def position(self) -> PyBlockPosition: ...

@final
class PyBlockState:
    """A block state; ``str()`` is its canonical text form. Compares and hashes
    by value."""

    def name(self) -> str: ...
    def id(self) -> str: ...
    def properties(self) -> list[tuple[str, str]]: ...
    def __call__(self) -> PyBlockState:
        """The state itself, so that ``block.state()`` keeps working."""
    def __eq__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

@final
class PyBlockPosition:
    def x(self) -> int: ...
    def y(self) -> int: ...
    def z(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

@final
class PyBoundary:
    def __init__(self, min_x: int, min_y: int, min_z: int, d_x: int, d_y: int, d_z: int) -> None: ...
    def min_x(self) -> int: ...
    def min_y(self) -> int: ...
    def min_z(self) -> int: ...
    def d_x(self) -> int: ...
    def d_y(self) -> int: ...
    def d_z(self) -> int: ...
    def min(self) -> PyBlockPosition: ...
    def max(self) -> PyBlockPosition: ...
    def size(self) -> tuple[int, int, int]: ...
    def to_numpy(self) -> npt.NDArray[np.float64]: ...
    def __eq__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
