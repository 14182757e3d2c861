"""NBT values that keep their kind.

The game stores every number with a kind (a Byte is not an Int), and expects
the same kinds back: an item's ``Count`` and ``Slot`` are Bytes. Block entity
and entity data read by tessra come back as the classes below, which are
``int``, ``float``, ``list`` and ``array.array`` subclasses, so they still
compare and compute as plain values (arithmetic gives plain ints and floats).
Values written take the kind they carry; plain Python values take a default:

=====================  ==========================================
Python value           NBT kind written
=====================  ==========================================
``bool``               Byte (1 or 0)
``int``                Int (an int outside Int's range is refused)
``float``              Double
``str``                String
``list``, ``tuple``    List of its elements' kind (all alike)
``dict``               Compound (keys are str)
``bytes``              ByteArray
``array.array``        ByteArray ('b'), IntArray ('i'), LongArray ('q')
=====================  ==========================================

``parse_snbt`` reads the game's text form (what commands take, such as
``{Items:[{Slot:0b,id:"minecraft:diamond",Count:64b}]}``) and ``to_snbt``
prints one.
"""

from __future__ import annotations

import array as _array
import struct as _struct
from typing import Any, Iterable

__all__ = [
    "Byte",
    "Short",
    "Int",
    "Long",
    "Float",
    "Double",
    "ByteArray",
    "IntArray",
    "LongArray",
    "List",
    "parse_snbt",
    "to_snbt",
]


class _Integer(int):
    __slots__ = ()
    _bits = 0

    def __new__(cls, value: Any = 0) -> Any:
        self = super().__new__(cls, value)
        limit = 1 << (cls._bits - 1)
        if not -limit <= self < limit:
            raise ValueError(f"{int(self)} does not fit a {cls.__name__} ({-limit} to {limit - 1})")
        return self

    def __repr__(self) -> str:
        return f"{type(self).__name__}({int(self)})"


class Byte(_Integer):
    """An NBT Byte: an int from -128 to 127."""

    __slots__ = ()
    _bits = 8


class Short(_Integer):
    """An NBT Short: an int from -32768 to 32767."""

    __slots__ = ()
    _bits = 16


class Int(_Integer):
    """An NBT Int: a 32-bit int."""

    __slots__ = ()
    _bits = 32


class Long(_Integer):
    """An NBT Long: a 64-bit int."""

    __slots__ = ()
    _bits = 64


class Float(float):
    """An NBT Float: a float held to the 32 bits the file stores (so the value
    seen is the value written)."""

    __slots__ = ()

    def __new__(cls, value: Any = 0.0) -> Float:
        try:
            single = _struct.unpack("<f", _struct.pack("<f", float(value)))[0]
        except OverflowError:
            raise ValueError(f"{float(value)!r} does not fit a Float") from None
        return super().__new__(cls, single)

    def __repr__(self) -> str:
        return f"Float({float(self)!r})"


class Double(float):
    """An NBT Double: a 64-bit float."""

    __slots__ = ()

    def __repr__(self) -> str:
        return f"Double({float(self)!r})"


class _Array(_array.array):  # type: ignore[type-arg]
    _code = ""

    def __new__(cls, values: Iterable[int] = ()) -> Any:
        return super().__new__(cls, cls._code, values)

    def __reduce__(self) -> Any:
        return (type(self), (list(self),))

    def __repr__(self) -> str:
        return f"{type(self).__name__}({list(self)!r})"


class ByteArray(_Array):
    """An NBT ByteArray: an ``array.array`` of type 'b'."""

    _code = "b"


class IntArray(_Array):
    """An NBT IntArray: an ``array.array`` of type 'i'."""

    _code = "i"


class LongArray(_Array):
    """An NBT LongArray: an ``array.array`` of type 'q'."""

    _code = "q"


_KINDS = (
    "Byte",
    "Short",
    "Int",
    "Long",
    "Float",
    "Double",
    "ByteArray",
    "String",
    "List",
    "Compound",
    "IntArray",
    "LongArray",
)


class List(list):  # type: ignore[type-arg]
    """An NBT List, whose elements are all of one kind. ``kind`` ("Compound",
    "Byte", ...) is the element kind of an empty list, which keeps the kind
    it was read with (None: no kind); a list with elements takes theirs."""

    __slots__ = ("kind",)

    def __init__(self, values: Iterable[Any] = (), kind: str | None = None) -> None:
        super().__init__(values)
        if kind is not None and kind not in _KINDS:
            raise ValueError(f"unknown NBT kind {kind!r}; one of {', '.join(_KINDS)}")
        self.kind = kind

    def __repr__(self) -> str:
        if self.kind is None or len(self):
            return f"List({list(self)!r})"
        return f"List([], kind={self.kind!r})"


def parse_snbt(text: str) -> Any:
    """The value of an SNBT text, with kinds as the classes of this module
    (a compound is a dict, a string a str). Raises ValueError naming the
    offset of the first fault."""
    from tessra._tessra import _parse_snbt

    return _parse_snbt(text)


def to_snbt(value: Any) -> str:
    """The compact SNBT text of ``value`` (kinds as they would be written:
    see the table above). Raises ValueError for what SNBT cannot hold (NaN,
    infinities) and TypeError for values that are no NBT."""
    from tessra._tessra import _to_snbt

    return _to_snbt(value)
