"""The module's public surface: its attributes, signatures and the classes Python may not construct."""

import importlib
import inspect

import pytest

import tessra
import trq_builder as tb


def test_module_attributes():
    public = {name for name in dir(tessra) if not name.startswith("__")}
    assert public == {"open", "VoxelReader", "inflate_backend"}
    assert tessra.inflate_backend in {"isa-l", "zlib"}
    assert tessra.__doc__ == ""
    assert tessra.VoxelReader.__name__ == "VoxelReader"


def test_open_signature():
    assert tessra.open.__text_signature__ == "(input)"
    assert list(inspect.signature(tessra.open).parameters) == ["input"]
    assert not tessra.open.__doc__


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
        ("save", '($self, output, format="trq")'),
        ("close", "($self)"),
    ],
)
def test_voxel_reader_method_signatures(name, signature):
    method = getattr(tessra.VoxelReader, name)
    assert method.__text_signature__ == signature
    assert not method.__doc__
    inspect.signature(method)  # parses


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
