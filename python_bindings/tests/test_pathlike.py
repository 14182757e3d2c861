"""open() and save() take os.PathLike objects (pathlib paths, str or bytes
__fspath__) as local file paths, while str, bytes and file-like inputs keep
their own behaviour."""

import io
import os
import pathlib

import pytest

import tessra
import trq_builder as tb

SOURCE = tb.trq_file((1, 2, 3), (2, 2, 2), [("minecraft:stone", 3), ("minecraft:air", 2), ("minecraft:dirt", 3)])


def contents(input):
    with tessra.open(input) as reader:
        return str(reader.boundary()), [str(b) for b in reader.read_full()]


class FsPath:
    """A path-like object whose __fspath__ returns `value`."""

    def __init__(self, value):
        self.value = value

    def __fspath__(self):
        if isinstance(self.value, Exception):
            raise self.value
        return self.value


@pytest.fixture
def stored(tmp_path):
    path = tmp_path / "box.trq"
    path.write_bytes(SOURCE)
    return path


@pytest.mark.parametrize("wrap", [pathlib.Path, lambda p: FsPath(str(p)), lambda p: FsPath(os.fsencode(p))])
def test_open_and_save_take_path_like_objects(tmp_path, stored, wrap):
    assert contents(wrap(stored)) == contents(SOURCE)
    target = tmp_path / "copy.trq"
    with tessra.open(wrap(stored)) as reader:
        reader.save(wrap(target), "trq")
    assert contents(str(target)) == contents(SOURCE)


def test_a_path_like_name_beginning_with_http_is_a_local_file(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    pathlib.Path("http_box.trq").write_bytes(SOURCE)
    assert contents(pathlib.Path("http_box.trq")) == contents(SOURCE)
    assert contents("http_box.trq") == contents(SOURCE)  # only URLs are refused


def test_path_like_open_failures_are_os_errors(tmp_path):
    with pytest.raises(FileNotFoundError) as missing:
        tessra.open(tmp_path / "missing.trq")
    assert missing.value.filename == tmp_path / "missing.trq"
    with pytest.raises(IsADirectoryError):
        tessra.open(tmp_path)
    with tessra.open(SOURCE) as reader, pytest.raises(FileNotFoundError):
        reader.save(tmp_path / "no" / "such" / "folder.trq")


@pytest.mark.parametrize(
    "value, error",
    [(3, TypeError), (None, TypeError), (b"a\0b", ValueError), ("a\0b", ValueError), (RuntimeError("boom"), RuntimeError)],
)
def test_unusable_fspath_results_raise_and_create_nothing(tmp_path, monkeypatch, value, error):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error):
        tessra.open(FsPath(value))
    with tessra.open(SOURCE) as reader, pytest.raises(error):
        reader.save(FsPath(value))
    assert os.listdir(tmp_path) == []


def test_file_like_objects_stay_file_like_even_with_fspath(tmp_path):
    class Both(io.BytesIO):
        def __fspath__(self):
            return str(tmp_path / "never-opened.trq")

    assert contents(Both(SOURCE)) == contents(SOURCE)
    sink = Both()
    with tessra.open(SOURCE) as reader:
        reader.save(sink, "trq")
    assert contents(sink.getvalue()) == contents(SOURCE)
    assert os.listdir(tmp_path) == []


def test_other_inputs_keep_their_type_errors():
    with pytest.raises(TypeError, match="Input must be a path, URL, bytes, or file-like object"):
        tessra.open(3)
    with tessra.open(SOURCE) as reader, pytest.raises(TypeError, match="Input must be a path, URL, or file-like object"):
        reader.save(SOURCE)
