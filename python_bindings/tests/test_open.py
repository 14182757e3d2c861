"""open() accepts paths, bytes and file-like objects and picks the reader from their "type" attribute."""

import enum
import io
import os

import pytest

import tessra
import trq_builder as tb

DATA = tb.line(5)


def positions(reader):
    with reader:
        return [(b.position().x(), b.position().y(), b.position().z()) for b in reader.read_full()]


EXPECTED = [(0, 0, z) for z in range(5)]


class TypedIO(io.BytesIO):
    """A file-like object with a "type" attribute."""

    def __init__(self, data, kind):
        super().__init__(data)
        self.type = kind


class Formats(enum.Enum):
    TRQ = 1
    FOO = 2


class RaisingType(io.BytesIO):
    @property
    def type(self):
        raise KeyError("no type here")


class Named:
    def __init__(self, name):
        self.name = name


class RaisingName:
    @property
    def name(self):
        raise ValueError("boom")


def test_path_bytes_and_file_like_read_the_same(tmp_path):
    path = tmp_path / "line.trq"
    path.write_bytes(DATA)
    assert positions(tessra.open(str(path))) == EXPECTED
    assert positions(tessra.open(DATA)) == EXPECTED
    assert positions(tessra.open(io.BytesIO(DATA))) == EXPECTED
    assert positions(tessra.open(input=DATA)) == EXPECTED


@pytest.mark.parametrize(
    "kind",
    ["trq", "Trq", "TRQ", "auto", "Auto", Formats.TRQ, 5, None, Named(7), RaisingName(), Named("auto")],
    ids=repr,
)
def test_type_attributes_that_select_a_reader(kind):
    assert positions(tessra.open(TypedIO(DATA, kind))) == EXPECTED


def test_a_raising_type_property_falls_back_to_detection():
    assert positions(tessra.open(RaisingType(DATA))) == EXPECTED


@pytest.mark.parametrize(
    "kind, shown",
    [
        ("mcedit", "MCEDIT"),
        ("", ""),
        ("trq2", "TRQ2"),
        ("tr\u00e9q", "TR\u00e9Q"),  # only a to z are upper-cased
        ("a\x00b", "A\x00B"),
        (Formats.FOO, "FOO"),
        (Named("zip"), "ZIP"),
    ],
    ids=repr,
)
def test_unknown_type_is_a_value_error(kind, shown):
    with pytest.raises(ValueError) as info:
        tessra.open(TypedIO(DATA, kind))
    assert str(info.value) == "Unknown type: " + shown


def test_unknown_type_closes_the_file_it_opened(tmp_path):
    class TypedPath(str):
        type = "nope"

    path = tmp_path / "line.trq"
    path.write_bytes(DATA)
    fds_before = len(os.listdir("/proc/self/fd"))
    for _ in range(20):
        with pytest.raises(ValueError, match="^Unknown type: NOPE$"):
            tessra.open(TypedPath(str(path)))
    assert len(os.listdir("/proc/self/fd")) == fds_before


def test_input_errors_come_before_the_type_check(tmp_path):
    class TypedPath(str):
        type = "nope"

    with pytest.raises(FileNotFoundError):
        tessra.open(TypedPath(str(tmp_path / "missing.trq")))


@pytest.mark.parametrize(
    "value, error, message",
    [
        (5, TypeError, "Input must be a path, URL, bytes, or file-like object"),
        (bytearray(DATA), TypeError, "Input must be a path, URL, bytes, or file-like object"),
        ("http://example.invalid/x.trq", NotImplementedError, "HTTP not linked"),
        ("https", NotImplementedError, "HTTP not linked"),
    ],
)
def test_unusable_inputs(value, error, message):
    with pytest.raises(error) as info:
        tessra.open(value)
    assert str(info.value) == message


def test_http_prefix_is_refused_even_for_a_local_file(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "httpdata.trq").write_bytes(DATA)
    (tmp_path / "HTTPDATA.trq").write_bytes(DATA)
    with pytest.raises(NotImplementedError, match="^HTTP not linked$"):
        tessra.open("httpdata.trq")
    assert positions(tessra.open("HTTPDATA.trq")) == EXPECTED  # the test is case-sensitive
    with pytest.raises(FileNotFoundError):  # fewer than four bytes: an ordinary path
        tessra.open("htt")


def test_paths_that_cannot_be_opened(tmp_path):
    with pytest.raises(FileNotFoundError) as info:
        tessra.open(str(tmp_path / "missing.trq"))
    assert info.value.filename == str(tmp_path / "missing.trq")
    with pytest.raises(IsADirectoryError):
        tessra.open(str(tmp_path))
    with pytest.raises(UnicodeEncodeError):
        tessra.open("bad\udcffname")
    with pytest.raises(ValueError, match="embedded null byte"):
        tessra.open(str(tmp_path / "a\x00b"))


def test_argument_errors():
    with pytest.raises(TypeError):
        tessra.open()
    with pytest.raises(TypeError):
        tessra.open(DATA, DATA)
    with pytest.raises(TypeError):
        tessra.open(data=DATA)


def test_a_raising_read_lookup_propagates():
    class Broken:
        @property
        def read(self):
            raise LookupError("lookup failed")

    with pytest.raises(LookupError, match="lookup failed"):
        tessra.open(Broken())


def test_open_reads_nothing():
    source = io.BytesIO(b"not a schematic at all")
    tessra.open(source)
    assert source.tell() == 0


def test_closing_the_reader_leaves_the_file_like_open_and_releases_it():
    import sys

    source = io.BytesIO(DATA)
    before = sys.getrefcount(source)
    reader = tessra.open(source)
    assert sys.getrefcount(source) == before + 1
    with reader:
        reader.read_full()
    assert not source.closed
    assert sys.getrefcount(source) == before
    del reader
    assert sys.getrefcount(source) == before


def test_a_reader_referenced_by_its_own_source_is_collected():
    import gc

    class Holder(io.BytesIO):
        pass

    source = Holder(DATA)
    source.reader = tessra.open(source)
    flag = []
    source.marker = type("Marker", (), {"__del__": lambda self: flag.append(1)})()
    del source
    gc.collect()
    assert flag == [1]
