"""Block entities, entities and the data version through the module: they come
out as plain Python values with the types of their NBT kinds, asking for them
does not disturb block reading, saving carries them to the formats that hold
them, and a target that cannot hold them drops them with one UserWarning."""

import array
import gzip
import io
import pathlib
import warnings

import pytest

import nbt_builder as nb
import tessra
import trq_builder as tb
from test_formats import CORPUS, needs_corpus, parse_nbt

CHEST_ITEMS = {
    "Items": nb.list_(10, [nb.compound({"Slot": nb.byte(3), "id": nb.string("minecraft:apple"), "Count": nb.byte(5)})]),
    "Levels": nb.long_array([1, -2]),
    "Bytes": nb.byte_array([-1, 7]),
    "Depth": nb.short(-4),
    "Light": nb.int_(70000),
    "Ticks": nb.long_(1 << 40),
}


def pig_entries(x, y, z):
    return {
        "Pos": nb.list_(6, [nb.double(x), nb.double(y), nb.double(z)]),
        "Health": nb.float_(10.5),
        "UUID": nb.int_array([1, 2, 3, -4]),
    }


def sponge_v2(block_entities=None, entities=None, data_version=3465):
    """A 2x2x2 Sponge v2 schematic with a chest at (1, 0, 0) and a pig whose
    world position lies 1.5 blocks into the box placed at (10, 64, -20)."""
    chest = nb.compound({"Pos": nb.int_array([1, 0, 0]), "Id": nb.string("minecraft:chest"), **CHEST_ITEMS})
    pig = nb.compound({"Id": nb.string("minecraft:pig"), **pig_entries(10.5, 65.0, -19.25)})
    return nb.document(
        "Schematic",
        {
            "Version": nb.int_(2),
            **({} if data_version is None else {"DataVersion": nb.int_(data_version)}),
            "Width": nb.short(2),
            "Height": nb.short(2),
            "Length": nb.short(2),
            "Offset": nb.int_array([10, 64, -20]),
            "PaletteMax": nb.int_(2),
            "Palette": nb.compound({"minecraft:air": nb.int_(0), "minecraft:chest": nb.int_(1)}),
            "BlockData": nb.byte_array([0, 1, 0, 0, 0, 0, 0, 0]),
            "BlockEntities": nb.list_(10, [chest] if block_entities is None else block_entities),
            "Entities": nb.list_(10, [pig] if entities is None else entities),
        },
    )


EXPECTED_CHEST = (
    1,
    0,
    0,
    "minecraft:chest",
    {
        "Items": [{"Slot": 3, "id": "minecraft:apple", "Count": 5}],
        "Levels": array.array("q", [1, -2]),
        "Bytes": array.array("b", [-1, 7]),
        "Depth": -4,
        "Light": 70000,
        "Ticks": 1 << 40,
    },
)
EXPECTED_PIG = (
    0.5,
    1.0,
    0.75,
    "minecraft:pig",
    {"Pos": [10.5, 65.0, -19.25], "Health": 10.5, "UUID": array.array("i", [1, 2, 3, -4])},
)


def extras(data, kind=None):
    with tessra.open(tb.typed(data, kind) if kind else data) as reader:
        return reader.block_entities(), reader.entities(), reader.data_version()


def test_values_come_out_as_plain_python_values_of_their_kinds():
    block_entities, entities, version = extras(sponge_v2())
    assert block_entities == [EXPECTED_CHEST]
    assert entities == [EXPECTED_PIG]
    assert version == 3465
    x, y, z, _, data = block_entities[0]
    assert all(type(v) is int for v in (x, y, z))
    assert [data[k].typecode for k in ("Levels", "Bytes")] == ["q", "b"]
    assert all(type(v) is float for v in entities[0][:3])
    assert entities[0][4]["UUID"].typecode == "i"


def test_formats_without_them_give_empty_lists_and_no_version():
    trq = tb.trq_file((0, 0, 0), (1, 1, 1), [("minecraft:stone", 1)])
    assert extras(trq) == ([], [], None)
    assert extras(trq, "trq") == ([], [], None)
    assert extras(sponge_v2(block_entities=[], entities=[], data_version=None)) == ([], [], None)


def test_asking_does_not_disturb_block_reading():
    with tessra.open(sponge_v2()) as reader:
        assert reader.block_entities() == [EXPECTED_CHEST]
        bulks = list(reader.iter_bulks())
        assert reader.entities() == [EXPECTED_PIG]
        assert reader.block_entities() == [EXPECTED_CHEST]
    assert [(b.position().x(), b.position().y(), b.position().z()) for bulk in bulks for b in bulk] == [(1, 0, 0)]


@pytest.mark.parametrize("method", ["block_entities", "entities", "data_version"])
def test_calls_out_of_order_are_refused(method):
    reader = tessra.open(sponge_v2())
    with pytest.raises(RuntimeError, match="without entering context"):
        getattr(reader, method)()
    with reader:
        pass
    with pytest.raises(RuntimeError, match="^Reader is closed$"):
        getattr(reader, method)()


def test_a_malformed_list_fails_those_calls_but_not_the_blocks():
    broken = sponge_v2(block_entities=[nb.compound({"Id": nb.string("minecraft:chest")})])
    with tessra.open(broken) as reader:
        with pytest.raises(RuntimeError, match=r"^Sponge: Block entity 0 has no position \('Pos', an IntArray of three\)$"):
            reader.block_entities()
        assert len(reader.read_full()) == 1
    with tessra.open(broken) as reader:
        with pytest.raises(RuntimeError, match="^Sponge: Block entity 0 has no position"):
            reader.save(io.BytesIO(), "sponge")


def save(data, fmt, **options):
    out = io.BytesIO()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with tessra.open(data) as reader:
            assert reader.save(out, fmt, **options) is None
    return out.getvalue(), [(w.category, str(w.message)) for w in caught]


@pytest.mark.parametrize("fmt, version", [("sponge", None), ("sponge", 2), ("sponge", 3), ("mojang", None)])
def test_saving_to_a_format_that_holds_them_keeps_them(fmt, version):
    options = {} if version is None else {"version": version}
    written, caught = save(sponge_v2(), fmt, **options)
    assert caught == []
    pig = EXPECTED_PIG
    if fmt == "sponge" and version != 2:
        # Version 3 gives the entity's own "Pos" the position beside it.
        pig = (*EXPECTED_PIG[:4], {**EXPECTED_PIG[4], "Pos": [0.5, 1.0, 0.75]})
    assert extras(written) == ([EXPECTED_CHEST], [pig], 3465)


def test_saving_to_litematic_keeps_them_without_a_warning():
    written, caught = save(sponge_v2(), "litematic")
    assert caught == []
    # Litematica stores an entity's position in its region as the entity's own "Pos".
    pig = (*EXPECTED_PIG[:4], {**EXPECTED_PIG[4], "Pos": [0.5, 1.0, 0.75]})
    assert extras(written) == ([EXPECTED_CHEST], [pig], 3465)
    # The data version is the source's, not the writer's own.
    assert extras(save(sponge_v2(data_version=2586), "litematic")[0])[2] == 2586


def test_saving_to_trq_drops_them_with_one_warning():
    written, caught = save(sponge_v2(), "trq")
    assert caught == [(UserWarning, "save: 1 block entity and 1 entity dropped; the trq format cannot hold them")]
    assert extras(written) == ([], [], None)
    _, caught = save(sponge_v2(entities=[]), "trq")
    assert caught == [(UserWarning, "save: 1 block entity and 0 entities dropped; the trq format cannot hold them")]
    _, caught = save(sponge_v2(block_entities=[], entities=[]), "trq")
    assert caught == []


def test_warnings_made_errors_raise_after_the_file_is_written():
    out = io.BytesIO()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with tessra.open(sponge_v2()) as reader:
            with pytest.raises(UserWarning, match="^save: 1 block entity and 1 entity dropped"):
                reader.save(out, "trq")
    assert len(tessra.open(out.getvalue()).__enter__().read_full()) == 1


def test_sponge_version_2_writes_the_flat_layout():
    written, _ = save(sponge_v2(), "sponge", version=2)
    root = parse_nbt(gzip.decompress(written))
    assert "Schematic" not in root and "Blocks" not in root
    assert (root["Version"], root["DataVersion"], root["PaletteMax"], root["Offset"]) == (2, 3465, 2, [10, 64, -20])
    assert (root["Width"], root["Height"], root["Length"]) == (2, 2, 2)
    assert [e["Pos"] for e in root["Entities"]] == [[10.5, 65.0, -19.25]]
    default, _ = save(sponge_v2(), "sponge")
    assert parse_nbt(gzip.decompress(default))["Schematic"]["Version"] == 3


@pytest.mark.parametrize(
    "fmt, version, error, message",
    [
        ("sponge", 4, ValueError, r"^Unsupported Sponge version 4 \(2 or 3\)$"),
        ("sponge", 1 << 70, ValueError, r"^Unsupported Sponge version 1180591620717411303424 \(2 or 3\)$"),
        ("sponge", "2", TypeError, r"^save\(\) argument 'version' must be int or None, not str$"),
        ("sponge", True, TypeError, r"^save\(\) argument 'version' must be int or None, not bool$"),
        ("trq", 2, ValueError, r"^A version can be chosen only for the sponge format$"),
        ("litematic", 3, ValueError, r"^A version can be chosen only for the sponge format$"),
        ("mcedit", 2, ValueError, r"^Unknown format: mcedit$"),  # no writer: the format is refused first
    ],
)
def test_bad_versions_are_refused(tmp_path, fmt, version, error, message):
    target = tmp_path / "out"
    with tessra.open(sponge_v2()) as reader:
        with pytest.raises(error, match=message):
            reader.save(str(target), fmt, version=version)
        # Refused before anything was read: every block is still there to save.
        reader.save(io.BytesIO(), "sponge", version=None)


def test_version_is_keyword_only():
    with tessra.open(sponge_v2()) as reader:
        with pytest.raises(TypeError):
            reader.save(io.BytesIO(), "sponge", 2)


@needs_corpus
def test_real_files_carry_their_block_entities_and_entities():
    spawn = str(CORPUS / "sponge" / "uskyblock_spawn_v2.schem")
    block_entities, entities, version = extras(spawn)
    assert version == 1976 and entities == []
    assert sorted(set(be[3] for be in block_entities)) == ["minecraft:chest", "minecraft:sign"]
    assert [be[3] for be in block_entities].count("minecraft:sign") == 22
    _, caught = save(spawn, "trq")
    assert caught == [(UserWarning, "save: 24 block entities and 0 entities dropped; the trq format cannot hold them")]

    # MCEdit: entity positions from the world back into the box, legacy-free ids kept.
    nether = str(CORPUS / "mcedit" / "askyblock_nether.schematic")
    block_entities, entities, version = extras(nether)
    assert (len(block_entities), len(entities), version) == (15, 6, None)  # MCEdit files name none
    assert {be[3] for be in block_entities} == {"minecraft:chest", "minecraft:spawner"}
    assert all(0 <= x < 45 and 0 <= y < 46 and 0 <= z < 45 for x, y, z, _, _ in entities)
    written, caught = save(nether, "sponge")
    assert caught == []
    back = extras(written)
    assert sorted(back[0], key=lambda be: be[:4]) == sorted(block_entities, key=lambda be: be[:4])
    # The data's own "Pos" is written where the entity now lies, as the outer one.
    assert [(x, y, z, id_, {**data, "Pos": [x, y, z]}) for x, y, z, id_, data in entities] == back[1]
