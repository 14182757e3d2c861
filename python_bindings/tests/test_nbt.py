"""NBT values keep their kind through Python (tessra.nbt), plain values take documented default
kinds, SNBT reads and prints as the game's commands write it, and hostile values give clear
errors rather than crashes."""

import array
import io
import math

import numpy as np
import pytest

import tessra
from tessra import nbt


def kinds(value):
    """A value with its kinds spelled out, so that equal numbers of different kinds differ."""
    if isinstance(value, dict):
        return {k: kinds(v) for k, v in value.items()}
    if isinstance(value, list):
        return (type(value).__name__, getattr(value, "kind", None), [kinds(v) for v in value])
    if isinstance(value, array.array):
        return (type(value).__name__, value.typecode, list(value))
    if isinstance(value, float) and math.isnan(value):
        return (type(value).__name__, "nan")
    return (type(value).__name__, value)


def written_and_read(data):
    """`data` as the data of a block entity written to a Sponge file and read back."""
    out = io.BytesIO()
    palette = ["minecraft:air", "minecraft:chest"]
    tessra.save_array(out, palette, np.ones((1, 1, 1), np.uint8), format="sponge",
                      block_entities=[(0, 0, 0, "minecraft:chest", data)])
    with tessra.open(out.getvalue()) as reader:
        ((_, _, _, _, back),) = reader.block_entities()
    return back


EVERY_KIND = {
    "b": nbt.Byte(-128), "s": nbt.Short(32767), "i": nbt.Int(-(2**31)), "l": nbt.Long(2**63 - 1),
    "f": nbt.Float(0.1), "d": nbt.Double(1e308), "str": "snow ☃ \x00 end",
    "ba": nbt.ByteArray([1, -2]), "ia": nbt.IntArray([2**31 - 1]), "la": nbt.LongArray([-(2**63)]),
    "list": nbt.List([nbt.Short(1), nbt.Short(2)]), "empty": nbt.List([], kind="Compound"),
    "c": {"nested": {"deeper": nbt.List([{"Count": nbt.Byte(64)}])}},
}


def test_every_kind_survives_a_file_and_snbt():
    assert kinds(written_and_read(EVERY_KIND)) == kinds(EVERY_KIND)
    # An empty list prints as [] and reads back without a kind.
    text = nbt.to_snbt(EVERY_KIND)
    back = nbt.parse_snbt(text)
    assert kinds({k: v for k, v in back.items() if k != "empty"}) == kinds(
        {k: v for k, v in EVERY_KIND.items() if k != "empty"})
    assert back["empty"] == [] and back["empty"].kind is None


def test_plain_values_take_the_default_kinds():
    data = {"int": 5, "float": 0.5, "bool": True, "str": "x", "list": [1, 2], "tuple": (1.5,),
            "dict": {"a": 1}, "bytes": b"\x01\xff", "q": array.array("q", [7]), "np": np.int64(3),
            "npf": np.float32(0.25)}
    back = written_and_read(data)
    assert kinds(back) == kinds({
        "int": nbt.Int(5), "float": nbt.Double(0.5), "bool": nbt.Byte(1), "str": "x",
        "list": nbt.List([nbt.Int(1), nbt.Int(2)]),
        "tuple": nbt.List([nbt.Double(1.5)]), "dict": {"a": nbt.Int(1)},
        "bytes": nbt.ByteArray([1, -1]), "q": nbt.LongArray([7]), "np": nbt.Int(3),
        "npf": nbt.Double(0.25)})
    # The classes are the numbers they hold.
    assert back["int"] + 1 == 6 and type(back["int"] + 1) is int
    assert nbt.Float(0.1) != 0.1 and nbt.Float(0.1) == np.float32(0.1)


@pytest.mark.parametrize("data, error, fragment", [
    ({"n": 2**31}, ValueError, "['n']: 2147483648 does not fit an Int (a plain int is stored as an Int; use tessra.nbt.Long)"),
    ({"n": [1, "a"]}, ValueError, "['n'][1]: is a String in a list of Int"),
    ({1: 2}, TypeError, "has a key that is no str: 1"),
    ({"o": object()}, TypeError, "['o']: cannot be stored as NBT: a object"),
    ({"u": array.array("H", [1])}, TypeError, "has no NBT kind"),
    ({"s": "\ud800"}, ValueError, "['s']"),
])
def test_values_that_are_no_nbt_are_refused_naming_where(data, error, fragment):
    with pytest.raises(error) as caught:
        written_and_read(data)
    assert str(caught.value).startswith("block_entities[0].data")
    assert fragment in str(caught.value)


def test_kind_classes_refuse_what_they_cannot_hold():
    for cls, bad in [(nbt.Byte, 128), (nbt.Short, -32769), (nbt.Int, 2**31), (nbt.Long, 2**63), (nbt.Float, 1e39)]:
        with pytest.raises(ValueError, match=f"does not fit a {cls.__name__}"):
            cls(bad)
    with pytest.raises(ValueError, match="unknown NBT kind"):
        nbt.List([], kind="Bytes")


def test_hostile_values_give_errors_not_crashes():
    deep = []
    for _ in range(100_000):
        deep = [deep]
    with pytest.raises((ValueError, RecursionError), match="nested deeper|recursion"):
        written_and_read({"deep": deep})
    cycle = {}
    cycle["self"] = cycle
    with pytest.raises((ValueError, RecursionError)):
        written_and_read(cycle)
    with pytest.raises((ValueError, RecursionError)):
        nbt.to_snbt(deep)


@pytest.mark.parametrize("text, expected", [
    ('{Items:[{Slot:0b,id:"minecraft:diamond",Count:64b}]}',
     {"Items": nbt.List([{"Slot": nbt.Byte(0), "id": "minecraft:diamond", "Count": nbt.Byte(64)}])}),
    ("[B;1b,-2b]", nbt.ByteArray([1, -2])),
    ("[I;1,2]", nbt.IntArray([1, 2])),
    ("[L;1L,2L]", nbt.LongArray([1, 2])),
    ("{a:1s,b:2L,c:1.5f,d:1.5,e:true,f:'it''s'}".replace("''", "\\'"),
     {"a": nbt.Short(1), "b": nbt.Long(2), "c": nbt.Float(1.5), "d": nbt.Double(1.5), "e": nbt.Byte(1), "f": "it's"}),
    ('  {"quoted key": unquoted_string}  ', {"quoted key": "unquoted_string"}),
])
def test_snbt_reads_what_commands_take(text, expected):
    assert kinds(nbt.parse_snbt(text)) == kinds(expected)


def test_snbt_prints_compactly_and_reads_back():
    value = {"Items": [{"Slot": nbt.Byte(0), "id": "minecraft:diamond", "Count": nbt.Byte(64)}],
             "weird key": 'say "hi"', "f": nbt.Float(0.1), "d": -0.0}
    text = nbt.to_snbt(value)
    assert text.startswith('{Items:[{Slot:0b,id:"minecraft:diamond",Count:64b}],"weird key":')
    assert kinds(nbt.parse_snbt(text)) == kinds(nbt.parse_snbt(nbt.to_snbt(nbt.parse_snbt(text))))
    assert math.copysign(1, nbt.parse_snbt(text)["d"]) == -1


@pytest.mark.parametrize("text, fragment", [
    ("{Count:300b}", "300b does not fit a Byte"),
    ("{a:1,a:2}", "a"),
    ("[1,2b]", "offset"),
    ("{a:1", "offset"),
    ("{a:1} trailing", "offset"),
    ("[" * 100_000, "deep"),
    ("", "offset"),
])
def test_snbt_faults_are_clear(text, fragment):
    with pytest.raises(ValueError) as caught:
        nbt.parse_snbt(text)
    assert fragment in str(caught.value)
    assert str(caught.value).startswith("SNBT")


def test_snbt_has_no_form_for_nan_or_infinity():
    for bad in (math.nan, math.inf):
        with pytest.raises(ValueError):
            nbt.to_snbt({"x": bad})
    with pytest.raises(TypeError):
        nbt.parse_snbt(b"{}")
