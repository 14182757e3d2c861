"""Objects holding block states stay on their thread; plain values travel freely."""

import gc
import sys
import threading

import pytest

import tessra
import trq_builder as tb


def on_thread(fn):
    """Runs fn on a new thread; returns ("ok", value) or ("raised", exception)."""
    # Garbage of earlier tests (readers in exception cycles) is collected here,
    # not by a collection that the other thread's allocations happen to start.
    gc.collect()
    box = []

    def run():
        try:
            box.append(("ok", fn()))
        except BaseException as exc:  # the internal failure is not an Exception
            box.append(("raised", exc))

    t = threading.Thread(target=run)
    t.start()
    t.join()
    return box[0]


def sample():
    reader = tessra.open(tb.trq_file((1, 2, 3), (1, 1, 1), [("minecraft:oak_log[axis=y]", 1)]))
    reader.__enter__()
    boundary = reader.boundary()
    (block,) = reader.read_full()
    return reader, block, boundary


def assert_unsendable(outcome, name):
    kind, exc = outcome
    assert kind == "raised"
    assert type(exc).__name__ == "InternalFailure"
    assert issubclass(type(exc), BaseException) and not issubclass(type(exc), Exception)
    assert type(exc).__bases__ == (BaseException,)
    assert str(exc) == f"{name} is unsendable, but sent to another thread"


def test_thread_bound_objects_refuse_other_threads():
    reader, block, _ = sample()
    state = block.state
    for call in (lambda: block.state, block.position, lambda: str(block), lambda: repr(block), lambda: block.x,
                 lambda: tuple(block), lambda: block[0]):
        assert_unsendable(on_thread(call), "tessra::shared::PyBlock")
    for call in (state.name, state.id, state.properties, lambda: str(state), lambda: hash(state), state,
                 lambda: state == state):
        assert_unsendable(on_thread(call), "tessra::shared::PyBlockState")
    for call in (reader.boundary, reader.read_full, reader.close, lambda: str(reader), reader.iter_bulks,
                 lambda: reader.__exit__(None, None, None), lambda: next(reader)):
        assert_unsendable(on_thread(call), "tessra::reader::VoxelReader")
    # Nothing was touched: the objects still work on their own thread.
    assert str(block) == "Block at (1, 2, 3) with state minecraft:oak_log[axis=y]"
    assert reader.read_full() == []
    assert on_thread(lambda: iter(reader) is reader) == ("ok", True)  # __iter__ checks nothing
    reader.close()


def test_positions_and_boundaries_travel():
    _, block, boundary = sample()
    position = block.position()
    assert on_thread(lambda: (position.x(), position.y(), position.z(), str(position))) == ("ok", (1, 2, 3, "(1, 2, 3)"))
    assert on_thread(lambda: (str(boundary), boundary.size(), str(boundary.max()))) == (
        "ok", ("Boundary(min=(1, 2, 3), size=(1, 1, 1))", (1, 1, 1), "(1, 2, 3)"))
    kind, made = on_thread(lambda: type(boundary)(0, 0, 0, 2, 2, 2))
    assert kind == "ok" and made.size() == (2, 2, 2)


@pytest.mark.parametrize("which, name", [
    ("block", "tessra::shared::PyBlock"),
    ("state", "tessra::shared::PyBlockState"),
    ("reader", "tessra::reader::VoxelReader"),
])
def test_dropping_on_another_thread_is_reported(monkeypatch, which, name):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda args: reports.append(args.exc_value))
    reader, block, _ = sample()
    objects = {"block": block, "state": block.state, "reader": reader}
    holder = [objects.pop(which)]
    del reader, block
    objects.clear()
    gc.collect()
    outcome = on_thread(lambda: holder.clear())
    assert outcome == ("ok", None)
    assert len(reports) == 1
    assert type(reports[0]) is RuntimeError
    assert str(reports[0]) == f"{name} is unsendable, but is being dropped on another thread"


def test_dropping_on_the_own_thread_reports_nothing(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda args: reports.append(args.exc_value))
    reader, block, boundary = sample()
    state = block.state
    del reader, block, boundary, state
    gc.collect()
    assert reports == []
