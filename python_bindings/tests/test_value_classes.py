"""PyBlock, PyBlockState, PyBlockPosition and PyBoundary: texts, values, construction and to_numpy."""

import subprocess
import sys

import pytest

import tessra
import trq_builder as tb


def single_block(text, position=(1, -2, 3)):
    with tessra.open(tb.trq_file(position, (1, 1, 1), [(text, 1)])) as reader:
        (block,) = reader.read_full()
    return block


def boundary_type():
    with tessra.open(tb.trq_file((0, 0, 0), (1, 1, 1), [])) as reader:
        return type(reader.boundary())


PyBoundary = boundary_type()


def test_block_text_and_accessors():
    block = single_block("minecraft:oak_log[axis=y]")
    assert str(block) == repr(block) == "Block at (1, -2, 3) with state minecraft:oak_log[axis=y]"
    pos = block.position()
    assert (pos.x(), pos.y(), pos.z()) == (1, -2, 3)
    assert str(pos) == repr(pos) == "(1, -2, 3)"
    state = block.state
    assert block.state() is state  # the attribute, called, gives itself: the old method still works
    assert state.name() == state.id() == "minecraft:oak_log"
    assert state.properties() == [("axis", "y")]
    assert str(state) == "minecraft:oak_log[axis=y]"
    assert repr(state) == "PyBlockState('minecraft:oak_log[axis=y]')"
    with pytest.raises(TypeError):
        state(1)


def test_a_block_unpacks_as_x_y_z_state():
    block = single_block("minecraft:stone", (7, -8, 2**31 - 1))
    x, y, z, state = block
    assert (x, y, z) == (block.x, block.y, block.z) == (7, -8, 2**31 - 1)
    assert state is block.state
    assert len(block) == 4 and list(block) == [7, -8, 2**31 - 1, state]
    assert (block[0], block[-1]) == (7, state)
    with pytest.raises(IndexError):
        block[4]
    for name in ("x", "y", "z", "state"):
        with pytest.raises(AttributeError):
            setattr(block, name, 0)


@pytest.mark.parametrize(
    "written, shown",
    [
        # The canonical text: properties sorted as whole key=value texts, no blanks.
        ("minecraft:chest[waterlogged=false,facing=north]", "minecraft:chest[facing=north,waterlogged=false]"),
        ("minecraft:stone", "minecraft:stone"),
        ("minecraft:stone[]", "minecraft:stone"),
        ("minecraft:x[a_b=2,a=1,a-b=0]", "minecraft:x[a-b=0,a=1,a_b=2]"),
        ("minecraft:note_block[note=1,instrument=harp]", "minecraft:note_block[instrument=harp,note=1]"),
    ],
)
def test_state_text_is_the_canonical_form(written, shown):
    block = single_block(written)
    assert str(block.state) == shown
    assert repr(block.state) == f"PyBlockState({shown!r})"
    assert str(block) == f"Block at (1, -2, 3) with state {shown}"


def test_state_keeps_its_own_property_order():
    state = single_block("minecraft:chest[waterlogged=false,facing=north]").state
    assert state.properties() == [("waterlogged", "false"), ("facing", "north")]
    assert single_block("minecraft:stone").state.properties() == []


def test_blocks_of_one_state_share_one_state_object_and_text():
    runs = [("minecraft:oak_log[axis=x]", 2), ("minecraft:stone", 1), ("minecraft:oak_log[axis=x]", 2)]
    with tessra.open(tb.trq_file((0, 0, 0), (1, 1, 5), runs)) as reader:
        a, b = reader.read_full()[:2]
    assert a.state is b.state and a.state() is b.state()
    assert str(a.state) is str(b.state)  # made once


def test_one_reader_gives_one_object_per_state_across_calls():
    runs = [("minecraft:oak_log[axis=x]", 1), ("minecraft:stone", 1), ("minecraft:oak_log[axis=x]", 1)]
    seen = []
    with tessra.open(tb.trq_file((0, 0, 0), (1, 1, 3), runs)) as reader:
        reader.iterate_blocks(seen.append)
    assert seen[0].state is seen[2].state
    assert seen[0].state is not seen[1].state


def value_pair(kind):
    """Two distinct objects of `kind` holding equal values, and one holding another value."""
    if kind == "state":
        texts = ("minecraft:oak_log[axis=y]", "minecraft:oak_log[axis=y]", "minecraft:oak_log[axis=x]")
        a, b, c = (single_block(t).state for t in texts)
    elif kind == "position":
        a, b, c = (single_block("minecraft:stone", p).position() for p in ((1, 2, 3), (1, 2, 3), (1, 2, 4)))
    else:
        a, b, c = PyBoundary(0, 1, 2, 3, 4, 5), PyBoundary(0, 1, 2, 3, 4, 5), PyBoundary(0, 1, 2, 3, 4, 6)
    return a, b, c


@pytest.mark.parametrize("kind", ["state", "position", "boundary"])
def test_value_classes_compare_and_hash_by_value(kind):
    a, b, c = value_pair(kind)
    assert a is not b
    assert a == b and not (a != b) and hash(a) == hash(b)
    assert a != c and not (a == c)
    assert len({a, b, c}) == 2
    assert {a: 1}[b] == 1
    assert a != str(a) and a != (1, 2, 3)
    with pytest.raises(TypeError):
        a < b


def test_states_with_properties_in_another_order_differ():
    a = single_block("minecraft:chest[waterlogged=false,facing=north]").state
    b = single_block("minecraft:chest[facing=north,waterlogged=false]").state
    assert str(a) == str(b)
    assert a != b


def test_value_classes_are_not_module_attributes_nor_constructible():
    block = single_block("minecraft:stone")
    for cls, name in [(type(block), "PyBlock"), (type(block.state), "PyBlockState"),
                      (type(block.position()), "PyBlockPosition")]:
        assert cls.__name__ == name
        assert not hasattr(tessra, name)
        with pytest.raises(TypeError):
            cls()
    assert PyBoundary.__name__ == "PyBoundary" and not hasattr(tessra, "PyBoundary")


def test_method_signatures_and_docs():
    block = single_block("minecraft:stone")
    for obj, names in [
        (block, ["position"]),
        (block.state, ["name", "id", "properties"]),
        (block.position(), ["x", "y", "z"]),
        (PyBoundary(0, 0, 0, 1, 1, 1),
         ["min_x", "min_y", "min_z", "d_x", "d_y", "d_z", "min", "max", "size", "to_numpy"]),
    ]:
        assert type(obj).__doc__
        for name in names:
            method = getattr(type(obj), name)
            assert method.__text_signature__ == "($self)", name
            assert method.__doc__, name
    for name in ("x", "y", "z", "state"):
        assert getattr(type(block), name).__doc__
    assert PyBoundary.__text_signature__ == "(min_x, min_y, min_z, d_x, d_y, d_z)"


def test_boundary_example():
    b = PyBoundary(0, 64, -3, 16, 16, 16)
    assert str(b) == repr(b) == "Boundary(min=(0, 64, -3), size=(16, 16, 16))"
    assert [b.min_x(), b.min_y(), b.min_z(), b.d_x(), b.d_y(), b.d_z()] == [0, 64, -3, 16, 16, 16]
    assert str(b.min()) == "(0, 64, -3)"
    mx = b.max()
    assert (mx.x(), mx.y(), mx.z()) == (15, 79, 12)
    assert b.size() == (16, 16, 16)


def test_boundary_by_keyword_and_limits():
    b = PyBoundary(min_x=-(2**31), min_y=2**31 - 1, min_z=0, d_x=4294967295, d_y=0, d_z=1)
    assert str(b) == "Boundary(min=(-2147483648, 2147483647, 0), size=(4294967295, 0, 1))"
    mx = b.max()
    # min + d - 1 in wrapping 32-bit arithmetic; a size of 0 gives min - 1.
    assert (mx.x(), mx.y(), mx.z()) == (2147483646, 2147483646, 0)


@pytest.mark.parametrize(
    "args, error, name",
    [
        ((0, 0, 0, -1, 1, 1), OverflowError, "d_x"),
        ((0, 0, 0, 1, 1, 2**32), OverflowError, "d_z"),
        ((2**31, 0, 0, 1, 1, 1), OverflowError, "min_x"),
        ((0, -(2**31) - 1, 0, 1, 1, 1), OverflowError, "min_y"),
        ((0, 0, 10**30, 1, 1, 1), OverflowError, "min_z"),
        ((0, 0, 0, 1, -(10**30), 1), OverflowError, "d_y"),
        (("0", 0, 0, 1, 1, 1), TypeError, "min_x"),
        ((0, 0, 0, 1.0, 1, 1), TypeError, "d_x"),
        ((0, 0, 0, 1, 1, None), TypeError, "d_z"),
    ],
)
def test_boundary_argument_errors_name_the_argument(args, error, name):
    with pytest.raises(error) as info:
        PyBoundary(*args)
    assert f"'{name}'" in str(info.value)


def test_boundary_first_bad_argument_wins():
    with pytest.raises(TypeError, match="'min_y'"):
        PyBoundary(0, "y", 0, -1, 1, 1)


def test_boundary_argument_count():
    with pytest.raises(TypeError):
        PyBoundary(0, 0, 0, 1, 1)
    with pytest.raises(TypeError):
        PyBoundary(0, 0, 0, 1, 1, 1, 1)
    with pytest.raises(TypeError):
        PyBoundary(0, 0, 0, 1, 1, 1, d_x=1)


def test_to_numpy_is_a_fresh_writable_float64_array():
    np = pytest.importorskip("numpy")
    b = PyBoundary(0, 64, -3, 16, 16, 4294967295)
    a = b.to_numpy()
    assert a.dtype == np.float64 and a.shape == (6,)
    assert a.tolist() == [0.0, 64.0, -3.0, 16.0, 16.0, 4294967295.0]
    assert a.flags.writeable and a.flags.c_contiguous
    a[0] = 99
    assert b.min_x() == 0 and b.to_numpy()[0] == 0.0
    del b
    assert a.sum() == 99 + 64 - 3 + 16 + 16 + 4294967295  # the array owns its data


def test_to_numpy_without_numpy_raises_the_internal_failure():
    code = """
import sys
sys.modules['numpy'] = None
sys.path[:0] = {path!r}
import tessra, trq_builder as tb
with tessra.open(tb.trq_file((0, 0, 0), (1, 1, 1), [])) as reader:
    b = reader.boundary()
try:
    b.to_numpy()
except Exception as exc:
    print('Exception', exc)
except BaseException as exc:
    print(type(exc).__name__, issubclass(type(exc), Exception), exc)
"""
    result = subprocess.run([sys.executable, "-c", code.format(path=sys.path)], capture_output=True, text=True)
    assert result.stdout.strip() == "InternalFailure False Failed to access NumPy array API capsule", result.stderr
