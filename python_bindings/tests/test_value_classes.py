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
    state = block.state()
    assert state.name() == state.id() == "minecraft:oak_log"
    assert state.properties() == [("axis", "y")]
    assert str(state) == "minecraft:oak_log[axis=y]"
    assert repr(state).startswith("<") and "PyBlockState object at" in repr(state)


def test_state_text_keeps_the_state_own_property_order():
    state = single_block("minecraft:chest[waterlogged=false,facing=north]").state()
    assert state.properties() == [("waterlogged", "false"), ("facing", "north")]
    assert str(state) == "minecraft:chest[waterlogged=false, facing=north]"


def test_state_without_properties():
    block = single_block("minecraft:stone")
    assert str(block.state()) == "minecraft:stone[]"
    assert block.state().properties() == []
    assert str(block) == "Block at (1, -2, 3) with state minecraft:stone[]"


def test_blocks_of_one_state_share_its_text():
    with tessra.open(tb.trq_file((0, 0, 0), (1, 1, 2), [("minecraft:oak_log[axis=x]", 2)])) as reader:
        a, b = reader.read_full()
    assert str(a.state()) == str(b.state()) == "minecraft:oak_log[axis=x]"
    assert a.state() is not b.state()  # a new PyBlockState per call


def test_value_classes_are_not_module_attributes_nor_constructible():
    block = single_block("minecraft:stone")
    for cls, name in [(type(block), "PyBlock"), (type(block.state()), "PyBlockState"),
                      (type(block.position()), "PyBlockPosition")]:
        assert cls.__name__ == name
        assert not hasattr(tessra, name)
        with pytest.raises(TypeError):
            cls()
    assert PyBoundary.__name__ == "PyBoundary" and not hasattr(tessra, "PyBoundary")


def test_method_signatures_and_empty_docs():
    block = single_block("minecraft:stone")
    for obj, names in [
        (block, ["state", "position"]),
        (block.state(), ["name", "id", "properties"]),
        (block.position(), ["x", "y", "z"]),
        (PyBoundary(0, 0, 0, 1, 1, 1),
         ["min_x", "min_y", "min_z", "d_x", "d_y", "d_z", "min", "max", "size", "to_numpy"]),
    ]:
        for name in names:
            method = getattr(type(obj), name)
            assert method.__text_signature__ == "($self)", name
            assert not method.__doc__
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
