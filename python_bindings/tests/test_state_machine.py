"""VoxelReader's state machine: every transition and the message that guards it."""

import io
import os

import pytest

import tessra
import trq_builder as tb

DATA = tb.line(3)


def act(reader, action):
    if action == "enter":
        return reader.__enter__()
    if action == "exit":
        return reader.__exit__(None, None, None)
    if action == "iter_bulks":
        return reader.iter_bulks()
    if action == "pages":
        return reader.pages()
    if action == "close":
        return reader.close()
    if action == "next":
        return next(reader)
    if action == "iterate_blocks":
        return reader.iterate_blocks(lambda block: None)
    if action == "read_full":
        return reader.read_full()
    if action == "boundary":
        return reader.boundary()
    if action == "save":
        return reader.save(io.BytesIO())
    raise AssertionError(action)


OK = None

TRANSITIONS = [
    # (actions before, call, expected message or OK)
    ([], "enter", OK),
    (["enter"], "enter", "Cannot enter context multiple times"),
    (["enter", "exit"], "enter", "Cannot enter context multiple times"),
    (["close"], "enter", "Reader is already closed"),
    (["iter_bulks"], "enter", "Cannot enter context again after iterating"),
    (["pages"], "enter", "Cannot enter context again after iterating"),
    ([], "iter_bulks", OK),
    ([], "pages", OK),
    (["iter_bulks"], "iter_bulks", "Iterator already called"),
    (["iter_bulks"], "pages", "Iterator already called"),
    (["pages"], "iter_bulks", "Iterator already called"),
    (["close"], "iter_bulks", "Reader is closed"),
    (["close"], "pages", "Reader is closed"),
    (["enter", "iterate_blocks"], "iter_bulks", OK),
    (["enter"], "exit", OK),
    ([], "exit", "Cannot exit context without entering"),
    (["close"], "exit", "Cannot exit context without entering"),
    (["enter", "close"], "exit", OK),
    (["enter", "exit"], "exit", OK),
    (["enter", "close", "close"], "exit", OK),
    ([], "close", OK),
    (["close"], "close", OK),
    (["enter", "exit"], "close", OK),
    ([], "next", "Cannot iterate without entering context"),
    (["iter_bulks"], "next", "Cannot iterate without entering context"),
    (["enter"], "next", "Iterator not initialized, call iter_bulks() first"),
    (["enter", "iter_bulks", "close"], "next", "Reader is closed"),
    (["enter", "iter_bulks"], "next", OK),
    (["enter", "pages"], "next", OK),
    ([], "iterate_blocks", "Cannot iterate without entering context"),
    (["enter", "close"], "iterate_blocks", "Reader is closed"),
    (["enter", "iter_bulks"], "iterate_blocks", "Iterator already called"),
    (["enter"], "iterate_blocks", OK),
    ([], "read_full", "Cannot read without entering context"),
    (["enter", "close"], "read_full", "Reader is closed"),
    (["enter", "iter_bulks"], "read_full", "Cannot read full after iterating"),
    (["enter", "read_full"], "read_full", OK),
    ([], "boundary", "Cannot get boundary without entering context"),
    (["enter", "close"], "boundary", "Reader is closed"),
    (["enter", "iter_bulks"], "boundary", OK),
    ([], "save", "Cannot get boundary without entering context"),
    (["close"], "save", "Reader is closed"),
    (["enter", "close"], "save", "Reader is closed"),
    (["enter", "iter_bulks"], "save", OK),
]


@pytest.mark.parametrize("before, call, expected", TRANSITIONS)
def test_transition(before, call, expected):
    reader = tessra.open(DATA)
    for action in before:
        act(reader, action)
    if expected is OK:
        act(reader, call)
    else:
        with pytest.raises(RuntimeError) as info:
            act(reader, call)
        assert str(info.value) == expected
    assert str(reader) == "tessra.read() block"


def test_failed_check_changes_nothing():
    reader = tessra.open(DATA)
    with pytest.raises(RuntimeError, match="^Cannot exit context without entering$"):
        reader.__exit__(None, None, None)
    with pytest.raises(RuntimeError, match="^Cannot read without entering context$"):
        reader.read_full()
    with reader:
        assert len(reader.read_full()) == 3


def test_enter_returns_self_and_exit_returns_none():
    reader = tessra.open(DATA)
    assert reader.__enter__() is reader
    assert reader.__exit__(None, None, None) is None


def test_exit_lets_the_exception_of_the_block_through():
    reader = tessra.open(DATA)
    with pytest.raises(KeyError):
        with reader:
            raise KeyError("inside")
    with pytest.raises(RuntimeError, match="^Reader is closed$"):
        reader.boundary()


def test_close_inside_with_lets_the_block_end_quietly():
    with tessra.open(DATA) as reader:
        assert len(reader.read_full()) == 3
        reader.close()
        reader.close()
    with pytest.raises(RuntimeError, match="^Reader is closed$"):
        reader.boundary()
    # The exception of the block still comes out as itself.
    with pytest.raises(KeyError):
        with tessra.open(DATA) as reader:
            reader.close()
            raise KeyError("inside")


def test_exit_arguments_by_keyword_and_required():
    reader = tessra.open(DATA)
    reader.__enter__()
    with pytest.raises(TypeError):
        reader.__exit__(None, None)
    assert reader.__exit__(_exc_type=None, _exc_val=None, _exc_tb=None) is None


def test_iter_bulks_and_iter_return_self_without_checks():
    reader = tessra.open(DATA)
    reader.close()
    assert iter(reader) is reader  # no check at all
    fresh = tessra.open(DATA)
    assert fresh.iter_bulks() is fresh


def test_for_loop_without_iter_bulks_fails():
    with tessra.open(DATA) as reader:
        with pytest.raises(RuntimeError, match=r"^Iterator not initialized, call iter_bulks\(\) first$"):
            for _ in reader:
                pass


def test_save_outside_with_leaves_the_file_alone(tmp_path):
    target = tmp_path / "out.trq"
    target.write_bytes(b"previous content")
    reader = tessra.open(DATA)
    with pytest.raises(RuntimeError, match="^Cannot get boundary without entering context$"):
        reader.save(str(target))
    assert target.read_bytes() == b"previous content"
    assert os.listdir(tmp_path) == ["out.trq"]