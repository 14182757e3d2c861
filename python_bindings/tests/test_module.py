"""The module's public surface: its attributes, signatures and the classes Python may not construct."""

import gzip
import importlib
import inspect
import io

import pytest

import tessra
import trq_builder as tb


def test_module_attributes():
    public = {name for name in dir(tessra) if not name.startswith("_")}
    assert {"open", "save_array", "VoxelReader", "BlockArray", "inflate_backend"} <= public
    assert tessra.inflate_backend in {"isa-l", "zlib"}
    assert not public & {"PyBlock", "PyBlockState", "PyBlockPosition", "PyBoundary"}
    assert "with tessra.open(" in tessra.__doc__
    assert tessra.VoxelReader.__name__ == "VoxelReader"
    assert tessra.open.__module__ == "tessra" and tessra.VoxelReader.__module__ == "tessra"


def test_version_is_the_package_version():
    from importlib import metadata

    assert tessra.__version__ == metadata.version("tessra")


def test_save_array_signature():
    assert tessra.save_array.__text_signature__ == (
        '(output, palette, indices, origin=(0, 0, 0), format="trq", *, version=None, block_entities=None, '
        "entities=None, data_version=None, metadata=None, biomes=None, explicit_air=False, preview=True)")
    parameters = list(inspect.signature(tessra.save_array).parameters)
    assert parameters == ["output", "palette", "indices", "origin", "format", "version", "block_entities",
                          "entities", "data_version", "metadata", "biomes", "explicit_air", "preview"]
    assert "indices" in tessra.save_array.__doc__
    array = tessra.BlockArray(("p", "i", "o"))
    assert isinstance(array, tuple) and (array.palette, array.indices, array.origin) == ("p", "i", "o")


def test_open_signature():
    assert tessra.open.__text_signature__ == "(input, format=None)"
    parameters = inspect.signature(tessra.open).parameters
    assert list(parameters) == ["input", "format"] and parameters["format"].default is None
    assert "format" in tessra.open.__doc__


@pytest.mark.parametrize(
    "name, signature",
    [
        ("__enter__", "($self)"),
        ("__exit__", "($self, _exc_type, _exc_val, _exc_tb)"),
        ("iterate_blocks", "($self, callback)"),
        ("boundary", "($self)"),
        ("iter_bulks", "($self)"),
        ("pages", "($self)"),
        ("read_full", "($self)"),
        ("save", '($self, output, format="trq", *, version=None, preview=True)'),
        ("read_array", "($self, *, max_positions=4294967296, explicit_air=False)"),
        ("close", "($self)"),
        ("block_entities", "($self)"),
        ("entities", "($self)"),
        ("data_version", "($self)"),
        ("metadata", "($self)"),
        ("biomes", "($self)"),
        ("format", "($self)"),
    ],
)
def test_voxel_reader_method_signatures_and_docs(name, signature):
    method = getattr(tessra.VoxelReader, name)
    assert method.__text_signature__ == signature
    assert method.__doc__
    inspect.signature(method)  # parses


def test_help_describes_the_class():
    assert "with tessra.open(" in tessra.VoxelReader.__doc__


def test_save_default_format_is_trq():
    parameters = inspect.signature(tessra.VoxelReader.save).parameters
    assert parameters["format"].default == "trq"


def test_voxel_reader_cannot_be_constructed_or_changed():
    with pytest.raises(TypeError):
        tessra.VoxelReader()
    with pytest.raises(TypeError):
        tessra.VoxelReader.close = None


def test_str_is_constant():
    reader = tessra.open(tb.line(1))
    assert str(reader) == "tessra.read() block"
    reader.close()
    assert str(reader) == "tessra.read() block"


def test_reloading_the_module_keeps_working():
    module = importlib.reload(tessra)
    with module.open(tb.line(2)) as reader:
        assert len(reader.read_full()) == 2


def test_formats_lists_every_format_in_detection_order():
    formats = tessra.formats()
    assert isinstance(formats, tuple) and all(isinstance(f, tessra.FormatInfo) for f in formats)
    assert formats == (
        ("sponge", "Sponge", (".schem",), "Sponge: ", True, True, (3, 2)),
        ("mojang", "Mojang structure", (".nbt",), "Mojang: ", True, True, ()),
        ("mcedit", "MCEdit", (".schematic",), "MCEdit: ", False, False, ()),
        ("trq", "TRQ", (".trq",), "TRQ: ", True, True, ()),
        ("litematic", "Litematic", (".litematic",), "Litematic: ", True, True, ()),
    )
    sponge = formats[0]
    assert (sponge.keyword, sponge.label, sponge.extensions, sponge.message_prefix) == (
        "sponge", "Sponge", (".schem",), "Sponge: ")
    assert (sponge.readable_by_name, sponge.writable, sponge.versions) == (True, True, (3, 2))
    assert tessra.formats.__text_signature__ == "()" and "FormatInfo" in tessra.formats.__doc__


@pytest.mark.parametrize("info", tessra.formats(), ids=lambda f: f.keyword)
def test_formats_say_what_open_and_save_do(info):
    """Each entry agrees with what the module does with that keyword."""
    empty = gzip.compress(b"\x0a\x00\x00\x00")  # an NBT document with an empty root
    if info.readable_by_name:
        with pytest.raises(RuntimeError) as refused:
            with tessra.open(empty, format=info.keyword) as reader:
                reader.read_full()
        assert str(refused.value).startswith(info.message_prefix)
    else:
        with pytest.raises(ValueError, match="^Unknown type: "):
            tessra.open(empty, format=info.keyword)
    for version in (None, *info.versions):
        out = io.BytesIO()
        with tessra.open(tb.line(3)) as reader:
            if not info.writable:
                with pytest.raises(ValueError, match="^Unknown format: "):
                    reader.save(out, info.keyword, version=version)
                continue
            reader.save(out, info.keyword, version=version)
        with tessra.open(out.getvalue()) as written:
            assert len(written.read_full()) == 3
            assert written.format() == info.keyword
    if info.writable:
        with tessra.open(tb.line(3)) as reader:
            with pytest.raises(ValueError):
                reader.save(io.BytesIO(), info.keyword, version=max(info.versions, default=1) + 1)
