"""Pictures of schematics, checked by what they show: colours where blocks
are, nothing where they are hidden or absent, lighting and height shading,
blending of glass, and the whole build inside the square however it is
shaped. Then every corpus file renders, and the render command writes PNG files."""

import importlib.util
import io
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import tessra

CORPUS = pathlib.Path(__file__).resolve().parents[3] / "shared" / "corpus"
AIR, STONE, RED, GLASS = "minecraft:air", "minecraft:stone", "minecraft:red_wool", "minecraft:glass"


def blocks(shape, placed, palette=(AIR, STONE, RED, GLASS)):
    """A block array of `shape` with palette[i] at each position of `placed`."""
    indices = np.zeros(shape, np.uint16)
    for position, text in placed.items():
        indices[position] = palette.index(text)
    return list(palette), indices


def drawn(image):
    return image[..., 3] > 0


def brightness(pixels):
    return pixels[..., :3].astype(float).sum(axis=-1)


def is_red(pixels):
    r, g, b = (pixels[..., i].astype(int) for i in range(3))
    return (r > 2 * g) & (r > 2 * b) & (r > 60)


def test_one_red_block_is_red_in_the_centre_and_nothing_else():
    image = tessra.render(blocks((1, 1, 1), {(0, 0, 0): RED}), size=64)
    assert image.shape == (64, 64, 4) and image.dtype == np.uint8
    assert drawn(image)[32, 32] and is_red(image[32, 32])
    assert is_red(image[drawn(image)]).all()
    assert (image[drawn(image)][:, 3] == 255).all()
    # The cube fills the square, centred.
    ys, xs = np.nonzero(drawn(image))
    assert (ys.min(), ys.max(), xs.min(), xs.max()) == (0, 63, 0, 63)


def test_top_face_is_lighter_than_both_side_faces():
    image = tessra.render(blocks((1, 1, 1), {(0, 0, 0): STONE}), size=64)
    top, left, right = image[8, 32], image[48, 16], image[48, 48]
    assert brightness(top) > brightness(left) > brightness(right) > 0
    assert len({tuple(p) for p in image[drawn(image)]}) == 3


def test_a_block_behind_another_is_not_seen():
    # The line of sight runs along (-1, -1, -1): (1, 1, 1) covers (0, 0, 0) whole.
    hidden = tessra.render(blocks((2, 2, 2), {(0, 0, 0): RED, (1, 1, 1): STONE}), size=64)
    assert drawn(hidden).any() and not is_red(hidden[drawn(hidden)]).any()
    # In front, the same block is seen.
    shown = tessra.render(blocks((2, 2, 2), {(1, 1, 1): RED, (0, 0, 0): STONE}), size=64)
    assert is_red(shown[32, 32])


def test_glass_in_front_of_stone_blends_with_it():
    stone = tessra.render(blocks((2, 2, 2), {(0, 0, 0): STONE}), size=64)
    glass = tessra.render(blocks((2, 2, 2), {(1, 1, 1): GLASS}), size=64)
    both = tessra.render(blocks((2, 2, 2), {(0, 0, 0): STONE, (1, 1, 1): GLASS}), size=64)
    centre = (32, 32)
    assert stone[centre][3] == 255 and 0 < glass[centre][3] < 255
    assert both[centre][3] == 255
    assert not np.array_equal(both[centre], stone[centre])
    # Lighter than stone alone: the glass is pale.
    assert brightness(both[centre]) > brightness(stone[centre])


def test_top_view_shades_by_height_against_the_north():
    # Along z (south): heights rising 1..4, flat at 4, falling to 2.
    heights = [1, 2, 3, 4, 4, 4, 3, 2]
    indices = np.zeros((len(heights), 4, len(heights)), np.uint8)
    for z, h in enumerate(heights):
        indices[:, :h, z] = 1
    image = tessra.render(([AIR, STONE], indices), view="top", size=64)
    assert drawn(image).all() and (image[..., 3] == 255).all()
    row = brightness(image[:, 32])  # down the image is south
    step = 64 // len(heights)
    at = [row[z * step + step // 2] for z in range(len(heights))]
    rising, flat, falling = at[1:4], at[4:6], at[6:8]
    assert min(rising) > max(flat) > 0 and min(flat) > max(falling)


def test_top_view_shows_the_highest_block():
    palette, indices = blocks((1, 3, 1), {(0, 0, 0): STONE, (0, 2, 0): RED})
    image = tessra.render((palette, indices), view="top", size=16)
    assert drawn(image).all() and is_red(image).all()


@pytest.mark.parametrize("view", ["iso", "top"])
@pytest.mark.parametrize("shape", [(3, 4, 5), (0, 0, 0), (0, 4, 2)])
def test_an_empty_schematic_gives_a_transparent_picture(view, shape):
    image = tessra.render(([AIR, "minecraft:cave_air", "minecraft:barrier"], np.ones(shape, np.uint8)), view, 32)
    assert image.shape == (32, 32, 4) and not image.any()


@pytest.mark.parametrize(
    "shape",
    [(64, 1, 64), (1, 300, 1), (500, 1, 1), (1, 1, 500), (3, 2, 2000), (700, 3, 700)],
    ids=["flat", "tall", "long-x", "long-z", "very-long", "sampled"],
)
@pytest.mark.parametrize("view", ["iso", "top"])
def test_the_whole_build_fits_the_square(shape, view):
    # Red at the two far corners: both must show, whatever the shape.
    palette = [AIR, STONE, RED]
    indices = np.ones(shape, np.uint8)
    indices[0, :, 0] = indices[-1, -1, -1] = 2
    indices[-1, :, -1] = 2
    size = 96
    image = tessra.render((palette, indices), view, size)
    assert image.shape == (size, size, 4)
    ys, xs = np.nonzero(drawn(image))
    # Fitted: the longer side of the picture fills at least half the square.
    assert max(ys.max() - ys.min(), xs.max() - xs.min()) >= size // 2
    assert is_red(image).any(), "the far corners are cut off"


def test_shapes_that_are_not_cubes_are_smaller_and_slab_halves_differ():
    def area(text):
        return drawn(tessra.render(([AIR, text], np.ones((1, 1, 1), np.uint8)), size=64)).sum()

    cube = area(STONE)
    for text in ["minecraft:stone_slab[type=bottom]", "minecraft:oak_fence", "minecraft:torch",
                 "minecraft:red_carpet", "minecraft:poppy", "minecraft:rail"]:
        assert 0 < area(text) < cube, text
    assert area("minecraft:stone_slab[type=double]") == cube
    low = tessra.render(([AIR, "minecraft:stone_slab[type=bottom]"], np.ones((1, 1, 1), np.uint8)), size=64)
    high = tessra.render(([AIR, "minecraft:stone_slab[type=top]"], np.ones((1, 1, 1), np.uint8)), size=64)
    assert np.nonzero(drawn(high))[0].min() < np.nonzero(drawn(low))[0].min()


def test_unknown_blocks_get_a_stable_colour_of_their_own():
    def colour(text):
        image = tessra.render(([AIR, text], np.ones((1, 1, 1), np.uint8)), size=16)
        return tuple(image[2, 8])

    first = colour("somemod:copper_gear")
    assert first[3] == 255 and first == colour("somemod:copper_gear[facing=up]")
    assert first != colour("somemod:iron_gear")
    # Without a namespace, a name is minecraft's.
    assert colour("red_wool") == colour(RED)


def test_every_source_kind_gives_the_same_picture(tmp_path):
    palette, indices = blocks((3, 2, 4), {(0, 0, 0): RED, (2, 1, 3): STONE, (1, 0, 2): GLASS})
    path = tmp_path / "small.schem"
    tessra.save_array(str(path), palette, indices, format="sponge")
    expected = tessra.render((palette, indices), "iso", 48)
    with tessra.open(str(path)) as reader:
        array = reader.read_array()
    schematic = tessra.load(str(path))
    wide = (palette, indices.astype(np.int64))
    for source in [str(path), path, path.read_bytes(), io.BytesIO(path.read_bytes()), array, schematic, wide]:
        assert np.array_equal(tessra.render(source, "iso", 48), expected), type(source)
    assert np.array_equal(schematic.render(size=48), expected)
    assert np.array_equal(schematic.render("top", 48), tessra.render(array, "top", 48))


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        (dict(view="side"), ValueError, "view must be 'iso' or 'top'"),
        (dict(size=8), ValueError, "size must be between 16 and 8192, not 8"),
        (dict(size=10000), ValueError, "size must be between"),
        (dict(source=([AIR], np.ones((1, 1, 1), np.uint16))), ValueError, "index 1 is outside the palette of 1"),
        (dict(source=([AIR, STONE], -np.ones((1, 1, 1), np.int32))), ValueError, "must not be negative"),
        (dict(source=([AIR, STONE], np.ones((1, 1, 1), np.int64) * 5)), ValueError, "outside the palette"),
        (dict(source=([AIR, STONE], np.ones((1, 1, 1)))), TypeError, "integer dtype"),
        (dict(source=([AIR, STONE], np.ones((1, 1), np.uint8))), ValueError, "3-D"),
        (dict(source=([AIR, 5], np.ones((1, 1, 1), np.uint8))), TypeError, "palette entry 1 must be str"),
    ],
)
def test_bad_arguments(arguments, error, message):
    call = dict(source=([AIR, STONE], np.ones((2, 2, 2), np.uint8)), view="iso", size=64)
    call.update(arguments)
    with pytest.raises(error, match=message):
        tessra.render(**call)


def test_strided_and_big_endian_indices_render_as_their_copies():
    palette, indices = blocks((4, 3, 5), {(0, 0, 0): RED, (3, 2, 4): STONE, (2, 1, 1): GLASS})
    expected = tessra.render((palette, indices), size=32)
    big = np.zeros((8, 3, 5), np.dtype(">u2"))
    big[::2] = indices
    assert np.array_equal(tessra.render((palette, big[::2]), size=32), expected)


CORPUS_FILES = sorted(p for p in CORPUS.rglob("*") if p.is_file() and p.suffix != ".md") if CORPUS.is_dir() else []


UNDRAWN = {"minecraft:air", "minecraft:cave_air", "minecraft:void_air", "minecraft:structure_void",
           "minecraft:barrier", "minecraft:light"}


@pytest.mark.skipif(not CORPUS.is_dir(), reason="the shared corpus of real files is not present")
def test_every_corpus_file_renders():
    rendered = 0
    for path in CORPUS_FILES:
        try:
            with tessra.open(str(path)) as reader:
                array = reader.read_array()
        except RuntimeError as error:
            # A file no reader takes fails to render with the reading's error.
            with pytest.raises(RuntimeError, match=str(error).splitlines()[0]):
                tessra.render(str(path), size=32)
            continue
        shown = [tessra.render(array, view, 32)[..., 3].any() for view in ("iso", "top")]
        drawable = {array.palette[i].split("[")[0] for i in np.unique(array.indices)} - UNDRAWN
        assert shown == [bool(drawable)] * 2, path.name
        rendered += 1
    assert rendered >= len(CORPUS_FILES) - 2


# --- the command -----------------------------------------------------------------

needs_pillow = pytest.mark.skipif(importlib.util.find_spec("PIL") is None, reason="Pillow is installed by scripts/test.sh")


def run(*arguments, cwd=None):
    return subprocess.run([sys.executable, "-m", "tessra", "render", *map(str, arguments)],
                          capture_output=True, text=True, cwd=cwd)


def read_png(path):
    from PIL import Image

    with Image.open(path) as image:
        assert image.mode == "RGBA"
        return np.asarray(image)


@needs_pillow
def test_command_writes_one_png_per_file_beside_it_into_a_folder_or_as_named(tmp_path):
    palette, indices = blocks((2, 3, 2), {(0, 0, 0): RED, (1, 2, 1): STONE})
    house = tmp_path / "house.schem"
    tessra.save_array(str(house), palette, indices, format="sponge")
    barn = tmp_path / "barn.nbt"
    tessra.save_array(str(barn), palette, indices, format="mojang")

    done = run(house, "--size", 40)
    assert done.returncode == 0, done.stderr
    assert np.array_equal(read_png(tmp_path / "house.png"), tessra.render(str(house), size=40))

    done = run(house, "-o", tmp_path / "named.png", "--view", "top", "--size", 32)
    assert done.returncode == 0, done.stderr
    assert np.array_equal(read_png(tmp_path / "named.png"), tessra.render(str(house), "top", 32))

    broken = tmp_path / "broken.schem"
    broken.write_bytes(b"not a schematic")
    out = tmp_path / "pictures"
    done = run(house, barn, broken, tmp_path / "missing.trq", "-d", out, "-j", 2, "--size", 16)
    assert done.returncode == 1
    assert sorted(os.listdir(out)) == ["barn.png", "house.png"]
    lines = done.stderr.splitlines()
    assert any(line.startswith(f"tessra: {broken}: ") for line in lines), lines
    assert any(line.startswith(f"tessra: {tmp_path / 'missing.trq'}: ") for line in lines), lines
    assert lines[-1] == "tessra: 2 of 4 pictures failed"


def test_command_names_the_package_when_pillow_is_missing(tmp_path):
    palette, indices = blocks((1, 1, 1), {(0, 0, 0): RED})
    house = tmp_path / "house.schem"
    tessra.save_array(str(house), palette, indices, format="sponge")
    # Pillow hidden: None in sys.modules makes its import fail.
    code = "import sys; sys.modules['PIL'] = None; from tessra.cli.main import main; sys.exit(main(sys.argv[1:]))"
    done = subprocess.run([sys.executable, "-c", code, "render", str(house)], capture_output=True, text=True)
    assert done.returncode == 1
    assert "pip install 'tessra[render]'" in done.stderr
    assert not (tmp_path / "house.png").exists()
