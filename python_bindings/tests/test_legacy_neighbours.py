"""What a legacy MCEdit block cannot say in its id and data value, filled in
after the legacy table from the rest of the box: shapes from the neighbours,
the halves of doors and tall plants from each other, snowy ground, chest pairs,
and colours, kinds and contents from the block entities. Each case is a tiny
schematic; the expected states are those the game shows for the same build."""

import logging

import pytest

import nbt_builder as nb
import tessra


def schematic(size, blocks, tile_entities=()):
    """An MCEdit file of `size` (W, H, L) with {(x, y, z): (id, data)} placed
    and the rest air."""
    w, h, l = size
    ids, data = [0] * (w * h * l), [0] * (w * h * l)
    for (x, y, z), (id_, d) in blocks.items():
        ids[(y * l + z) * w + x], data[(y * l + z) * w + x] = id_, d
    return nb.document("Schematic", {
        "Width": nb.short(w), "Height": nb.short(h), "Length": nb.short(l),
        "Materials": nb.string("Alpha"),
        "Blocks": nb.byte_array(ids), "Data": nb.byte_array(data),
        "Entities": nb.list_(10),
        "TileEntities": nb.list_(10, [nb.compound(te) for te in tile_entities]),
    })


def tile(id_, x, y, z, **entries):
    return {"id": nb.string(id_), "x": nb.int_(x), "y": nb.int_(y), "z": nb.int_(z), **entries}


def read(doc):
    with tessra.open(doc) as reader:
        states = {(b.position().x(), b.position().y(), b.position().z()): str(b.state())
                  for b in reader.read_full()}
        return states, reader.block_entities()


STONE, GRASS, GLASS, OAK_STAIRS, CHEST, WIRE, DOOR, SNOW = 1, 2, 20, 53, 54, 55, 64, 78
FENCE, WALL, PANE, TALL_PLANT = 85, 139, 102, 175
BED, NOTE, POT, SKULL, WALL_BANNER = 26, 25, 140, 144, 177

S = "waterlogged=false"

CASES = {
    # Stairs data: 0 east, 1 west, 2 south, 3 north. An L: the corner stair
    # faces north, one in front of it faces east (outer), one behind it in the
    # other L faces east (inner).
    "stairs corners": (
        (3, 1, 5),
        {(1, 0, 1): (OAK_STAIRS, 3), (1, 0, 0): (OAK_STAIRS, 0),
         (1, 0, 3): (OAK_STAIRS, 3), (1, 0, 4): (OAK_STAIRS, 0)},
        (),
        {(1, 0, 1): f"minecraft:oak_stairs[facing=north,half=bottom,shape=outer_right,{S}]",
         (1, 0, 0): f"minecraft:oak_stairs[facing=east,half=bottom,shape=straight,{S}]",
         (1, 0, 3): f"minecraft:oak_stairs[facing=north,half=bottom,shape=inner_right,{S}]",
         (1, 0, 4): f"minecraft:oak_stairs[facing=east,half=bottom,shape=straight,{S}]"},
    ),
    "stairs of other halves stay straight": (
        (3, 1, 2),
        {(1, 0, 1): (OAK_STAIRS, 3), (1, 0, 0): (OAK_STAIRS, 4)},
        (),
        {(1, 0, 1): f"minecraft:oak_stairs[facing=north,half=bottom,shape=straight,{S}]",
         (1, 0, 0): f"minecraft:oak_stairs[facing=east,half=top,shape=straight,{S}]"},
    ),
    "fence between two fences and a stone": (
        (3, 1, 2),
        {(0, 0, 1): (FENCE, 0), (1, 0, 1): (FENCE, 0), (2, 0, 1): (FENCE, 0), (1, 0, 0): (STONE, 0)},
        (),
        {(1, 0, 1): f"minecraft:oak_fence[east=true,north=true,south=false,{S},west=true]",
         (0, 0, 1): f"minecraft:oak_fence[east=true,north=false,south=false,{S},west=false]"},
    ),
    "panes against glass": (
        (3, 1, 1),
        {(0, 0, 0): (GLASS, 0), (1, 0, 0): (PANE, 0), (2, 0, 0): (PANE, 0)},
        (),
        {(1, 0, 0): f"minecraft:glass_pane[east=true,north=false,south=false,{S},west=true]",
         (2, 0, 0): f"minecraft:glass_pane[east=false,north=false,south=false,{S},west=true]"},
    ),
    # A T, then a straight run: posts at the ends and the junction only.
    "wall with a post": (
        (4, 1, 2),
        {(0, 0, 0): (WALL, 0), (1, 0, 0): (WALL, 0), (2, 0, 0): (WALL, 0), (3, 0, 0): (WALL, 0),
         (1, 0, 1): (WALL, 0)},
        (),
        {(1, 0, 0): f"minecraft:cobblestone_wall[east=low,north=none,south=low,up=true,{S},west=low]",
         (2, 0, 0): f"minecraft:cobblestone_wall[east=low,north=none,south=none,up=false,{S},west=low]",
         (3, 0, 0): f"minecraft:cobblestone_wall[east=none,north=none,south=none,up=true,{S},west=low]"},
    ),
    "wall under a block is tall": (
        (3, 2, 1),
        {(0, 0, 0): (WALL, 0), (1, 0, 0): (WALL, 0), (2, 0, 0): (WALL, 0), (1, 1, 0): (STONE, 0)},
        (),
        {(1, 0, 0): f"minecraft:cobblestone_wall[east=tall,north=none,south=none,up=false,{S},west=tall]"},
    ),
    # Along x at z=0, turning south at x=1, then up onto the stone at x=2.
    "redstone turning a corner and climbing a block": (
        (3, 2, 2),
        {(0, 0, 0): (WIRE, 15), (1, 0, 0): (WIRE, 14), (1, 0, 1): (WIRE, 13), (2, 0, 1): (STONE, 0),
         (2, 1, 1): (WIRE, 12)},
        (),
        {(0, 0, 0): "minecraft:redstone_wire[east=side,north=none,power=15,south=none,west=none]",
         (1, 0, 0): "minecraft:redstone_wire[east=none,north=none,power=14,south=side,west=side]",
         (1, 0, 1): "minecraft:redstone_wire[east=up,north=side,power=13,south=none,west=none]",
         (2, 1, 1): "minecraft:redstone_wire[east=none,north=none,power=12,south=none,west=side]"},
    ),
    # Lower data: facing (0 east, 1 south, 2 west, 3 north) + 4 when open;
    # upper data: 8 + hinge (0 left, 1 right) + 2 when powered.
    "a door of each hinge": (
        (2, 2, 1),
        {(0, 0, 0): (DOOR, 3), (0, 1, 0): (DOOR, 8), (1, 0, 0): (DOOR, 5), (1, 1, 0): (DOOR, 11)},
        (),
        {(0, 0, 0): "minecraft:oak_door[facing=north,half=lower,hinge=left,open=false,powered=false]",
         (0, 1, 0): "minecraft:oak_door[facing=north,half=upper,hinge=left,open=false,powered=false]",
         (1, 0, 0): "minecraft:oak_door[facing=south,half=lower,hinge=right,open=true,powered=true]",
         (1, 1, 0): "minecraft:oak_door[facing=south,half=upper,hinge=right,open=true,powered=true]"},
    ),
    # The upper half's data only says "upper" (often 10, the tall grass value).
    "a sunflower": (
        (1, 2, 1),
        {(0, 0, 0): (TALL_PLANT, 0), (0, 1, 0): (TALL_PLANT, 10)},
        (),
        {(0, 0, 0): "minecraft:sunflower[half=lower]", (0, 1, 0): "minecraft:sunflower[half=upper]"},
    ),
    # Fully grown stems (data 7) take the first fruit of north, east, south, west.
    "stems facing their fruit": (
        (3, 1, 3),
        {(1, 0, 1): (104, 7), (1, 0, 2): (86, 0), (2, 0, 1): (86, 0), (0, 0, 0): (105, 7), (1, 0, 0): (103, 0),
         (2, 0, 2): (104, 6)},
        (),
        {(1, 0, 1): "minecraft:attached_pumpkin_stem[facing=east]",
         (0, 0, 0): "minecraft:attached_melon_stem[facing=east]",
         (2, 0, 2): "minecraft:pumpkin_stem[age=6]"},
    ),
    "snow on grass": (
        (2, 2, 1),
        {(0, 0, 0): (GRASS, 0), (0, 1, 0): (SNOW, 0), (1, 0, 0): (GRASS, 0)},
        (),
        {(0, 0, 0): "minecraft:grass_block[snowy=true]", (1, 0, 0): "minecraft:grass_block[snowy=false]"},
    ),
    # Chest data: 2 north, 3 south. "left" has its other half clockwise of its facing.
    "a double chest both ways": (
        (3, 1, 3),
        {(0, 0, 0): (CHEST, 2), (1, 0, 0): (CHEST, 2), (0, 0, 2): (CHEST, 3), (1, 0, 2): (CHEST, 3),
         (2, 0, 0): (CHEST, 3)},
        (),
        {(0, 0, 0): f"minecraft:chest[facing=north,type=left,{S}]",
         (1, 0, 0): f"minecraft:chest[facing=north,type=right,{S}]",
         (0, 0, 2): f"minecraft:chest[facing=south,type=right,{S}]",
         (1, 0, 2): f"minecraft:chest[facing=south,type=left,{S}]",
         (2, 0, 0): f"minecraft:chest[facing=south,type=single,{S}]"},
    ),
    # Beds before 1.12 have no entity and are red.
    "beds by their colour": (
        (3, 1, 1),
        {(0, 0, 0): (BED, 0), (1, 0, 0): (BED, 0), (2, 0, 0): (BED, 0)},
        [tile("minecraft:bed", 0, 0, 0, color=nb.int_(14)), tile("minecraft:bed", 1, 0, 0, color=nb.int_(11))],
        {(0, 0, 0): "minecraft:red_bed[facing=south,occupied=false,part=foot]",
         (1, 0, 0): "minecraft:blue_bed[facing=south,occupied=false,part=foot]",
         (2, 0, 0): "minecraft:red_bed[facing=south,occupied=false,part=foot]"},
    ),
    "a wither skull at rotation 5": (
        (2, 1, 1),
        {(0, 0, 0): (SKULL, 1), (1, 0, 0): (SKULL, 3)},
        [tile("Skull", 0, 0, 0, SkullType=nb.byte(1), Rot=nb.byte(5)),
         tile("Skull", 1, 0, 0, SkullType=nb.byte(4), Rot=nb.byte(9))],
        {(0, 0, 0): "minecraft:wither_skeleton_skull[powered=false,rotation=5]",
         (1, 0, 0): "minecraft:creeper_wall_head[facing=south,powered=false]"},
    ),
    "a pot with a cactus": (
        (3, 1, 1),
        {(0, 0, 0): (POT, 0), (1, 0, 0): (POT, 0), (2, 0, 0): (POT, 0)},
        [tile("FlowerPot", 0, 0, 0, Item=nb.string("minecraft:cactus"), Data=nb.int_(0)),
         tile("FlowerPot", 1, 0, 0, Item=nb.int_(38), Data=nb.int_(2)),
         tile("FlowerPot", 2, 0, 0, Item=nb.string(""), Data=nb.int_(0))],
        {(0, 0, 0): "minecraft:potted_cactus", (1, 0, 0): "minecraft:potted_allium",
         (2, 0, 0): "minecraft:flower_pot"},
    ),
    # Legacy banners store the dye number: 4 is lapis, blue.
    "a blue wall banner": (
        (1, 1, 1),
        {(0, 0, 0): (WALL_BANNER, 2)},
        [tile("Banner", 0, 0, 0, Base=nb.int_(4))],
        {(0, 0, 0): "minecraft:blue_wall_banner[facing=north]"},
    ),
    "a note block at pitch 12": (
        (1, 1, 1),
        {(0, 0, 0): (NOTE, 0)},
        [tile("Music", 0, 0, 0, note=nb.byte(12))],
        {(0, 0, 0): "minecraft:note_block[instrument=harp,note=12,powered=false]"},
    ),
}


@pytest.mark.parametrize("name", CASES)
def test_the_state_the_game_shows(name):
    size, blocks, tiles, expected = CASES[name]
    got, _ = read(schematic(size, blocks, tiles))
    assert {p: got.get(p) for p in expected} == expected


def test_block_entities_take_their_modern_shape():
    pattern = nb.compound({"Pattern": nb.string("bs"), "Color": nb.int_(1)})
    doc = schematic((5, 1, 1), {(x, 0, 0): (i, d) for x, (i, d) in enumerate(
        [(BED, 0), (WALL_BANNER, 2), (SKULL, 1), (POT, 0), (NOTE, 0)])}, [
        tile("minecraft:bed", 0, 0, 0, color=nb.int_(3)),
        tile("Banner", 1, 0, 0, Base=nb.int_(15), Patterns=nb.list_(10, [pattern])),
        tile("Skull", 2, 0, 0, SkullType=nb.byte(3), Rot=nb.byte(2), ExtraType=nb.string("someone")),
        tile("FlowerPot", 3, 0, 0, Item=nb.string("minecraft:cactus"), Data=nb.int_(0)),
        tile("Music", 4, 0, 0, note=nb.byte(3)),
    ])
    got, entities = read(doc)
    assert got[1, 0, 0] == "minecraft:white_wall_banner[facing=north]"
    assert got[2, 0, 0] == "minecraft:player_head[powered=false,rotation=2]"
    assert [(x, id_, dict(data)) for x, _, _, id_, data in entities] == [
        (0, "minecraft:bed", {}),
        (1, "minecraft:banner", {"patterns": [{"color": "red", "pattern": "minecraft:stripe_bottom"}]}),
        (2, "minecraft:skull", {"ExtraType": "someone"}),
    ]


def test_the_edge_of_the_box_is_air():
    # Stairs whose corner partner lies outside, a fence at the edge, a door's lone half.
    got, _ = read(schematic((1, 1, 2), {(0, 0, 0): (FENCE, 0), (0, 0, 1): (FENCE, 0)}))
    assert got[0, 0, 0] == f"minecraft:oak_fence[east=false,north=false,south=true,{S},west=false]"
    got, _ = read(schematic((1, 1, 1), {(0, 0, 0): (DOOR, 9)}))
    assert got[0, 0, 0] == "minecraft:oak_door[facing=east,half=upper,hinge=right,open=false,powered=false]"


def test_one_notice_counts_the_changes_by_kind(caplog):
    size, blocks, tiles, _ = CASES["fence between two fences and a stone"]
    caplog.set_level(logging.INFO, logger="tessra")
    read(schematic(size, blocks, tiles))
    read(schematic((1, 1, 1), {(0, 0, 0): (FENCE, 0)}))
    assert [r.getMessage() for r in caplog.records if r.name == "tessra"] == [
        "MCEdit: Filled in 3 blocks from neighbours and block entities: 3 fences"]


def test_read_and_array_agree():
    pytest.importorskip("numpy")
    size, blocks, tiles, expected = CASES["stairs corners"]
    with tessra.open(schematic(size, blocks, tiles)) as reader:
        palette, indices, _ = reader.read_array()
    assert {p: palette[indices[p]] for p in expected} == expected


def test_states_a_file_maps_itself_are_left_as_written():
    # The stair of id 53 comes from the file's own mapping, the other from the
    # table: in the L of "stairs corners" the mapped one would turn a corner.
    mapped = "minecraft:oak_stairs[facing=north,half=bottom,shape=straight,waterlogged=false]"
    doc = nb.document("Schematic", {
        "Width": nb.short(3), "Height": nb.short(1), "Length": nb.short(2),
        "Blocks": nb.byte_array([0, 67, 0, 0, OAK_STAIRS, 0]), "Data": nb.byte_array([0, 0, 0, 0, 0, 0]),
        "BlockIds": nb.compound({mapped: nb.string(str(OAK_STAIRS))}),
    })
    got, _ = read(doc)
    assert got == {(1, 0, 1): mapped,
                   (1, 0, 0): f"minecraft:cobblestone_stairs[facing=east,half=bottom,shape=straight,{S}]"}
