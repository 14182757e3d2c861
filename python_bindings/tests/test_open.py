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


def test_bytearray_and_memoryview_are_copied_like_bytes():
    mutable = bytearray(DATA)
    reader = tessra.open(mutable)
    mutable[:] = b"\0" * len(mutable)  # the reader holds its own copy
    assert positions(reader) == EXPECTED
    assert positions(tessra.open(memoryview(DATA))) == EXPECTED
    assert positions(tessra.open(memoryview(b"xx" + DATA)[2:])) == EXPECTED
    words = memoryview(bytearray(DATA + b"\0" * (-len(DATA) % 4))).cast("I")  # items of four bytes
    assert positions(tessra.open(words)) == EXPECTED
    with pytest.raises(BufferError):
        tessra.open(memoryview(DATA)[::2])  # not contiguous


@pytest.mark.parametrize("kind", ["trq", "TRQ", "auto"])
def test_the_format_argument_names_the_reader(kind):
    with tessra.open(DATA, format=kind) as reader:
        assert reader.format() == ("trq" if kind != "auto" else None)
        assert len(reader.read_full()) == 5
        assert reader.format() == "trq"
    # It wins over the "type" attribute, by keyword or by position.
    assert positions(tessra.open(TypedIO(DATA, "sponge"), format=kind)) == EXPECTED
    assert positions(tessra.open(TypedIO(DATA, "sponge"), kind)) == EXPECTED
    # None leaves the choice to the attribute.
    with tessra.open(TypedIO(DATA, "sponge"), format=None) as reader:
        assert reader.format() == "sponge"
        with pytest.raises(RuntimeError):
            reader.read_full()


def test_the_format_argument_is_checked_like_the_type_attribute():
    with pytest.raises(ValueError, match="^Unknown type: MCEDIT$"):
        tessra.open(DATA, format="mcedit")
    with pytest.raises(TypeError, match="argument 'format' must be str or None, not Formats"):
        tessra.open(DATA, format=Formats.TRQ)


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
        ("http://example.invalid/x.trq", NotImplementedError, "HTTP not linked"),
        ("HTTPS://example.invalid/x.trq", NotImplementedError, "HTTP not linked"),
    ],
)
def test_unusable_inputs(value, error, message):
    with pytest.raises(error) as info:
        tessra.open(value)
    assert str(info.value) == message


def test_only_urls_are_refused_as_http(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for name in ("httpdata.trq", "https", "http:data.trq"):
        (tmp_path / name).write_bytes(DATA)
        assert positions(tessra.open(name)) == EXPECTED
    with pytest.raises(NotImplementedError, match="^HTTP not linked$"):
        tessra.open("http://httpdata.trq")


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


def _sponge_without_blocks(with_chest):
    import nbt_builder as nb

    tiles = [nb.compound({"Id": nb.string("minecraft:chest"), "Pos": nb.int_array([1, 0, 1])})]
    return nb.document(
        "Schematic",
        {
            "Version": nb.int_(2),
            "DataVersion": nb.int_(1976),
            "Width": nb.short(2),
            "Height": nb.short(1),
            "Length": nb.short(2),
            "Palette": nb.compound({"minecraft:air": nb.int_(0)}),
            "BlockData": nb.byte_array([0, 0, 0, 0]),
            "BlockEntities": nb.list_(10, tiles if with_chest else []),
        },
    )


@pytest.mark.parametrize("with_chest", [False, True], ids=["empty", "air with a chest"])
@pytest.mark.parametrize("first", ["read_full", "iter_bulks", "boundary", "block_entities"])
def test_a_file_without_blocks_answers_alike_whatever_is_called_first(with_chest, first):
    data = _sponge_without_blocks(with_chest)

    def answers(reader):
        return (
            reader.format(),
            str(reader.boundary()),
            len(reader.block_entities()),
            reader.data_version(),
        )

    with tessra.open(data, format="sponge") as reader:
        expected = answers(reader)
    assert expected[0] == "sponge" and expected[2] == (1 if with_chest else 0)
    with tessra.open(data) as reader:
        if first == "iter_bulks":
            assert [b for bulk in reader.iter_bulks() for b in bulk] == []
        else:
            getattr(reader, first)()
        assert answers(reader) == expected
