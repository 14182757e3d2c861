"""Failures of Python file-like objects become RuntimeError text and never leak as Python
exceptions, except KeyboardInterrupt and SystemExit, which reach the caller as themselves."""

import gzip
import io

import pytest

import tessra
import trq_builder as tb

DATA = tb.line(20)


class Reads:
    """A file-like source whose read returns whatever `answer(n, chunk)` gives.
    It names its format: detection would hide the source's error behind its own."""

    type = "trq"

    def __init__(self, data, answer):
        self.data = data
        self.pos = 0
        self.answer = answer
        self.sizes = []

    def read(self, n):
        self.sizes.append(n)
        chunk = self.data[self.pos:self.pos + n]
        self.pos += len(chunk)
        return self.answer(n, chunk)


class StrRaisingError(Exception):
    def __str__(self):
        raise RuntimeError("cannot print")


def raise_(exc):
    raise exc


@pytest.mark.parametrize(
    "answer, message",
    [
        (lambda n, chunk: chunk.decode("latin-1"), "read() returned str, expected bytes"),
        (lambda n, chunk: bytearray(chunk), "read() returned bytearray, expected bytes"),
        (lambda n, chunk: memoryview(chunk), "read() returned memoryview, expected bytes"),
        (lambda n, chunk: None, "read() returned NoneType, expected bytes"),
        (lambda n, chunk: chunk + bytes(n + 1 - len(chunk)), "read() returned 8193 bytes, more than the 8192 asked"),
        (lambda n, chunk: raise_(ValueError("closed")), "ValueError: closed"),
        (lambda n, chunk: raise_(StrRaisingError()), "StrRaisingError: <exception str() failed>"),
        (lambda n, chunk: raise_(GeneratorExit()), "GeneratorExit: "),
    ],
)
def test_read_failures_become_the_error_text(answer, message):
    source = Reads(DATA, answer)
    with tessra.open(source) as reader:
        with pytest.raises(RuntimeError) as info:
            reader.read_full()
    assert message in str(info.value)
    # The Python exception was consumed, not chained to the RuntimeError.
    assert info.value.__context__ is None and info.value.__cause__ is None


def test_a_closed_file_like_reports_its_value_error():
    source = io.BytesIO(DATA)
    source.type = "trq"
    reader = tessra.open(source)
    source.close()
    with reader:
        with pytest.raises(RuntimeError, match="ValueError: I/O operation on closed file"):
            reader.read_full()


def test_read_asks_for_8192_bytes():
    source = Reads(DATA, lambda n, chunk: chunk)
    with tessra.open(source) as reader:
        assert len(reader.read_full()) == 20
    assert source.sizes and set(source.sizes) == {8192}


@pytest.mark.parametrize("kind", ["trq", "sponge", "mojang"])
def test_every_reader_names_the_fault_of_a_read(kind):
    class Oversized:
        type = kind

        def read(self, n):
            return bytes(n + 5)

    with tessra.open(Oversized()) as reader:
        with pytest.raises(RuntimeError) as info:
            reader.read_full()
    assert "read() returned 8197 bytes, more than the 8192 asked" in str(info.value)


class Interrupting:
    """A source (or sink) that raises `exception` at its `at`-th call."""

    def __init__(self, exception, at=1, data=DATA, type=None):
        self.exception = exception
        self.at = at
        self.calls = 0
        self.inner = io.BytesIO(data)
        if type:
            self.type = type

    def _call(self):
        self.calls += 1
        if self.calls == self.at:
            raise self.exception

    def read(self, n):
        self._call()
        return self.inner.read(n)

    def write(self, data):
        self._call()
        return len(data)

    def flush(self):
        pass


@pytest.mark.parametrize("exception", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("kind", ["trq", None])  # by keyword, and through detection
def test_interrupts_of_a_source_propagate_as_themselves(exception, kind):
    source = Interrupting(exception("from the source"), type=kind)
    reader = tessra.open(source)
    with pytest.raises(exception, match="from the source"):
        with reader:
            reader.read_full()
    # The read stopped there: the source was not asked again; the reader is closed.
    assert source.calls == 1
    with pytest.raises(RuntimeError, match="^Reader is closed$"):
        reader.boundary()


@pytest.mark.parametrize("exception", [KeyboardInterrupt, SystemExit])
def test_interrupts_of_an_output_propagate_as_themselves(exception):
    sink = Interrupting(exception("from the output"))
    with tessra.open(tb.line(5000)) as reader:
        with pytest.raises(exception, match="from the output"):
            reader.save(sink)
        with pytest.raises(RuntimeError, match="^Reader is closed$"):
            reader.read_full()


def test_a_file_like_that_only_has_read_works():
    class OnlyRead:
        def __init__(self):
            self.inner = io.BytesIO(DATA)

        def read(self, n):
            return self.inner.read(n)

    with tessra.open(OnlyRead()) as reader:
        assert len(reader.read_full()) == 20


class Sink:
    """A file-like output; `write_answer(data)` gives write's return value."""

    def __init__(self, write_answer=len):
        self.chunks = []
        self.write_answer = write_answer
        self.flushes = 0

    def write(self, data):
        assert type(data) is bytes
        self.chunks.append(data)
        return self.write_answer(data)

    def flush(self):
        self.flushes += 1

    def getvalue(self):
        return b"".join(self.chunks)


def save_to(output, data=DATA, fmt="trq"):
    with tessra.open(data) as reader:
        reader.save(output, fmt)


def reopened(data):
    with tessra.open(data) as reader:
        return [(b.position().z(), str(b.state())) for b in reader.read_full()]


def test_a_file_like_output_receives_the_whole_stream():
    sink = Sink()
    save_to(sink)
    assert sink.flushes >= 1
    assert reopened(sink.getvalue()) == reopened(DATA)


@pytest.mark.parametrize(
    "answer, message",
    [
        (lambda data: None, "Failed to extract written length"),
        (lambda data: -1, "Failed to extract written length"),
        (lambda data: 2**32, "Failed to extract written length"),
        (lambda data: "12", "Failed to extract written length"),
        (lambda data: raise_(OSError("disk full")), "OSError: disk full"),
    ],
)
def test_write_failures_become_the_error_text(answer, message):
    with pytest.raises(RuntimeError) as info:
        save_to(Sink(answer))
    assert message in str(info.value)
    assert info.value.__context__ is None


def test_a_write_that_takes_nothing_fails():
    with pytest.raises(RuntimeError):
        save_to(Sink(lambda data: 0))


def test_a_write_that_claims_more_than_it_got_loses_nothing():
    sink = Sink(lambda data: len(data) + 1000)
    save_to(sink)
    assert reopened(sink.getvalue()) == reopened(DATA)


def test_partial_writes_are_continued():
    class Partial(Sink):
        def write(self, data):
            data = data[:7]
            self.chunks.append(data)
            return len(data)

    sink = Partial()
    save_to(sink)
    assert reopened(sink.getvalue()) == reopened(DATA)


def test_output_without_flush_fails_with_the_attribute_error_text():
    class NoFlush:
        def __init__(self):
            self.chunks = []

        def write(self, data):
            self.chunks.append(data)
            return len(data)

    with pytest.raises(RuntimeError) as info:
        save_to(NoFlush())
    assert str(info.value) == "AttributeError: 'NoFlush' object has no attribute 'flush'"


@pytest.mark.parametrize(
    "output, error, message",
    [
        (b"bytes are no output", TypeError, "Input must be a path, URL, or file-like object"),
        (5, TypeError, "Input must be a path, URL, or file-like object"),
        ("http://example.invalid/out.trq", NotImplementedError, "HTTP not linked"),
    ],
)
def test_unusable_outputs(output, error, message):
    with pytest.raises(error) as info:
        save_to(output)
    assert str(info.value) == message


def test_failure_while_finishing_the_gzip_stream_is_reported():
    """The last write carries the gzip trailer; its failure must not pass as success."""
    counting = Sink()
    save_to(counting)
    total = len(counting.chunks)

    class FailsLast(Sink):
        def write(self, data):
            if len(self.chunks) == total - 1:
                raise OSError("no space left")
            return super().write(data)

    with pytest.raises(RuntimeError, match="OSError: no space left"):
        save_to(FailsLast())


def test_failing_flush_is_reported():
    class BadFlush(Sink):
        def flush(self):
            raise OSError("flush failed")

    with pytest.raises(RuntimeError, match="OSError: flush failed"):
        save_to(BadFlush())


def test_a_saved_stream_is_one_complete_gzip_member():
    sink = Sink()
    save_to(sink)
    raw = sink.getvalue()
    assert gzip.decompress(raw).startswith(tb.MAGIC)
    assert raw[4:8] == b"\x00\x00\x00\x00"  # modification time 0


class FailsNearTheEnd:
    """Hands out `data` in small pieces, then answers `failure` once `at`
    bytes are out: raises, returns str, or returns more than asked."""

    def __init__(self, data, at, failure):
        self.data, self.at, self.failure, self.pos = data, at, failure, 0

    def read(self, n=-1):
        if self.pos >= self.at:
            if self.failure == "raises":
                raise OSError("disk gone")
            if self.failure == "str":
                return "text"
            return b"x" * (n + 1)
        n = min(n, 97, self.at - self.pos)
        chunk = self.data[self.pos : self.pos + n]
        self.pos += len(chunk)
        return chunk


def test_a_read_failing_near_the_end_fails_or_finishes_within_a_second():
    # The document's decode on its own thread could end before the tail of
    # the stream came in; the tail was then awaited from a source nobody read.
    import random
    import threading
    import time

    import nbt_builder as nb

    rng = random.Random(5)
    data = nb.document(
        "Schematic",
        {
            "Version": nb.int_(2),
            "Width": nb.short(1),
            "Height": nb.short(1),
            "Length": nb.short(1),
            "Palette": nb.compound({"minecraft:stone": nb.int_(0)}),
            "BlockData": nb.byte_array([0]),
            "Padding": nb.byte_array([rng.randrange(-128, 128) for _ in range(20000)]),
        },
    )
    messages = {"raises": "disk gone", "str": "expected bytes", "more": "more than the"}
    for failure, expected in messages.items():
        for at in range(len(data) - 12, len(data) + 1):
            for call in ("boundary", "block_entities", "boundary"):
                outcome = []

                def run():
                    try:
                        with tessra.open(FailsNearTheEnd(data, at, failure)) as reader:
                            getattr(reader, call)()
                        outcome.append("finished")
                    except RuntimeError as error:
                        outcome.append(" ".join([str(error), *getattr(error, "__notes__", [])]))

                start = time.monotonic()
                worker = threading.Thread(target=run, daemon=True)
                worker.start()
                worker.join(5)
                assert outcome, f"{failure} at {at}: {call}() still waiting after 5 s"
                assert time.monotonic() - start < 1, (failure, at, call)
                # Detection names the read() error in its notes where Python has them.
                notes = hasattr(BaseException, "add_note")
                assert outcome[0] == "finished" or expected in outcome[0] or (
                    not notes and outcome[0].startswith("No matching format found")
                ), outcome[0]
