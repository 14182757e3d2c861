/*
 * Maps legacy numeric block ids with four-bit data values to namespaced block names and modern
 * state properties. A constexpr entry list, checked at compile time, is spread into a 256 by 16
 * grid that get_legacy_type reads directly. legacy_conversion decodes the data bits of known id
 * families into property pairs, using the grid's id-alone name for most families and building the
 * name from fixed word lists for the rest; other ids fall back to the grid.
 * convert_legacy_data_to_modern_properties wraps that result in a BlockState.
 */
#include "stream/legacy_ids.hpp"

#include <array>
#include <cstddef>
#include <utility>

namespace tessra {
namespace {

// One table row: a legacy id, its data value and the namespaced name it maps to.
struct LegacyEntry {
  std::uint16_t id;
  std::uint8_t data;  // 0 stands for the id alone
  std::string_view name;
};

// Ascending by id, each id-alone entry before the entries of that id with data.
constexpr LegacyEntry kLegacyEntries[] = {
    {0, 0, "minecraft:air"},
    {1, 0, "minecraft:stone"},
    {1, 1, "minecraft:granite"},
    {1, 2, "minecraft:polished_granite"},
    {1, 3, "minecraft:diorite"},
    {1, 4, "minecraft:polished_diorite"},
    {1, 5, "minecraft:andesite"},
    {1, 6, "minecraft:polished_andesite"},
    {2, 0, "minecraft:grass_block"},
    {3, 0, "minecraft:dirt"},
    {3, 1, "minecraft:coarse_dirt"},
    {3, 2, "minecraft:podzol"},
    {4, 0, "minecraft:cobblestone"},
    {5, 0, "minecraft:oak_planks"},
    {5, 1, "minecraft:spruce_planks"},
    {5, 2, "minecraft:birch_planks"},
    {5, 3, "minecraft:jungle_planks"},
    {5, 4, "minecraft:acacia_planks"},
    {5, 5, "minecraft:dark_oak_planks"},
    {6, 0, "minecraft:oak_sapling"},
    {6, 1, "minecraft:spruce_sapling"},
    {6, 2, "minecraft:birch_sapling"},
    {6, 3, "minecraft:jungle_sapling"},
    {6, 4, "minecraft:acacia_sapling"},
    {6, 5, "minecraft:dark_oak_sapling"},
    {7, 0, "minecraft:bedrock"},
    {8, 0, "minecraft:water"},
    {9, 0, "minecraft:water"},
    {10, 0, "minecraft:lava"},
    {11, 0, "minecraft:lava"},
    {12, 0, "minecraft:sand"},
    {12, 1, "minecraft:red_sand"},
    {13, 0, "minecraft:gravel"},
    {14, 0, "minecraft:gold_ore"},
    {15, 0, "minecraft:iron_ore"},
    {16, 0, "minecraft:coal_ore"},
    {17, 0, "minecraft:oak_log"},
    {17, 1, "minecraft:spruce_log"},
    {17, 2, "minecraft:birch_log"},
    {17, 3, "minecraft:jungle_log"},
    {17, 4, "minecraft:acacia_log"},
    {17, 5, "minecraft:dark_oak_log"},
    {18, 0, "minecraft:oak_leaves"},
    {18, 1, "minecraft:spruce_leaves"},
    {18, 2, "minecraft:birch_leaves"},
    {18, 3, "minecraft:jungle_leaves"},
    {18, 4, "minecraft:acacia_leaves"},
    {18, 5, "minecraft:dark_oak_leaves"},
    {19, 0, "minecraft:sponge"},
    {19, 1, "minecraft:wet_sponge"},
    {20, 0, "minecraft:glass"},
    {21, 0, "minecraft:lapis_ore"},
    {22, 0, "minecraft:lapis_block"},
    {23, 0, "minecraft:dispenser"},
    {24, 0, "minecraft:sandstone"},
    {24, 1, "minecraft:chiseled_sandstone"},
    {24, 2, "minecraft:cut_sandstone"},
    {25, 0, "minecraft:note_block"},
    {26, 0, "minecraft:red_bed"},
    {27, 0, "minecraft:powered_rail"},
    {28, 0, "minecraft:detector_rail"},
    {29, 0, "minecraft:sticky_piston"},
    {30, 0, "minecraft:cobweb"},
    {31, 0, "minecraft:short_grass"},
    {31, 1, "minecraft:short_grass"},
    {31, 2, "minecraft:fern"},
    {32, 0, "minecraft:dead_bush"},
    {33, 0, "minecraft:piston"},
    {34, 0, "minecraft:piston_head"},
    {35, 0, "minecraft:white_wool"},
    {35, 1, "minecraft:orange_wool"},
    {35, 2, "minecraft:magenta_wool"},
    {35, 3, "minecraft:light_blue_wool"},
    {35, 4, "minecraft:yellow_wool"},
    {35, 5, "minecraft:lime_wool"},
    {35, 6, "minecraft:pink_wool"},
    {35, 7, "minecraft:gray_wool"},
    {35, 8, "minecraft:light_gray_wool"},
    {35, 9, "minecraft:cyan_wool"},
    {35, 10, "minecraft:purple_wool"},
    {35, 11, "minecraft:blue_wool"},
    {35, 12, "minecraft:brown_wool"},
    {35, 13, "minecraft:green_wool"},
    {35, 14, "minecraft:red_wool"},
    {35, 15, "minecraft:black_wool"},
    {37, 0, "minecraft:dandelion"},
    {38, 0, "minecraft:poppy"},
    {38, 1, "minecraft:blue_orchid"},
    {38, 2, "minecraft:allium"},
    {38, 3, "minecraft:azure_bluet"},
    {38, 4, "minecraft:red_tulip"},
    {38, 5, "minecraft:orange_tulip"},
    {38, 6, "minecraft:white_tulip"},
    {38, 7, "minecraft:pink_tulip"},
    {38, 8, "minecraft:oxeye_daisy"},
    {39, 0, "minecraft:brown_mushroom"},
    {40, 0, "minecraft:red_mushroom"},
    {41, 0, "minecraft:gold_block"},
    {42, 0, "minecraft:iron_block"},
    {43, 0, "minecraft:smooth_stone"},
    {43, 1, "minecraft:sandstone"},
    {43, 2, "minecraft:oak_planks"},
    {43, 3, "minecraft:cobblestone"},
    {43, 4, "minecraft:bricks"},
    {43, 5, "minecraft:stone_bricks"},
    {43, 6, "minecraft:nether_bricks"},
    {43, 7, "minecraft:quartz_block"},
    {44, 0, "minecraft:smooth_stone_slab"},
    {44, 1, "minecraft:sandstone_slab"},
    {44, 2, "minecraft:oak_slab"},
    {44, 3, "minecraft:cobblestone_slab"},
    {44, 4, "minecraft:brick_slab"},
    {44, 5, "minecraft:stone_brick_slab"},
    {44, 6, "minecraft:nether_brick_slab"},
    {44, 7, "minecraft:quartz_slab"},
    {45, 0, "minecraft:bricks"},
    {46, 0, "minecraft:tnt"},
    {47, 0, "minecraft:bookshelf"},
    {48, 0, "minecraft:mossy_cobblestone"},
    {49, 0, "minecraft:obsidian"},
    {50, 0, "minecraft:torch"},
    {51, 0, "minecraft:fire"},
    {52, 0, "minecraft:spawner"},
    {53, 0, "minecraft:oak_stairs"},
    {54, 0, "minecraft:chest"},
    {55, 0, "minecraft:redstone_wire"},
    {56, 0, "minecraft:diamond_ore"},
    {57, 0, "minecraft:diamond_block"},
    {58, 0, "minecraft:crafting_table"},
    {59, 0, "minecraft:wheat"},
    {60, 0, "minecraft:farmland"},
    {61, 0, "minecraft:furnace"},
    {62, 0, "minecraft:furnace"},
    {63, 0, "minecraft:oak_sign"},
    {64, 0, "minecraft:oak_door"},
    {65, 0, "minecraft:ladder"},
    {66, 0, "minecraft:rail"},
    {67, 0, "minecraft:cobblestone_stairs"},
    {68, 0, "minecraft:oak_wall_sign"},
    {69, 0, "minecraft:lever"},
    {70, 0, "minecraft:stone_pressure_plate"},
    {71, 0, "minecraft:iron_door"},
    {72, 0, "minecraft:oak_pressure_plate"},
    {73, 0, "minecraft:redstone_ore"},
    {74, 0, "minecraft:redstone_ore"},
    {75, 0, "minecraft:redstone_torch"},
    {76, 0, "minecraft:redstone_torch"},
    {77, 0, "minecraft:stone_button"},
    {78, 0, "minecraft:snow"},
    {79, 0, "minecraft:ice"},
    {80, 0, "minecraft:snow_block"},
    {81, 0, "minecraft:cactus"},
    {82, 0, "minecraft:clay"},
    {83, 0, "minecraft:sugar_cane"},
    {84, 0, "minecraft:jukebox"},
    {85, 0, "minecraft:oak_fence"},
    {86, 0, "minecraft:pumpkin"},
    {87, 0, "minecraft:netherrack"},
    {88, 0, "minecraft:soul_sand"},
    {89, 0, "minecraft:glowstone"},
    {90, 0, "minecraft:nether_portal"},
    {91, 0, "minecraft:jack_o_lantern"},
    {92, 0, "minecraft:cake"},
    {93, 0, "minecraft:repeater"},
    {94, 0, "minecraft:repeater"},
    {95, 0, "minecraft:white_stained_glass"},
    {95, 1, "minecraft:orange_stained_glass"},
    {95, 2, "minecraft:magenta_stained_glass"},
    {95, 3, "minecraft:light_blue_stained_glass"},
    {95, 4, "minecraft:yellow_stained_glass"},
    {95, 5, "minecraft:lime_stained_glass"},
    {95, 6, "minecraft:pink_stained_glass"},
    {95, 7, "minecraft:gray_stained_glass"},
    {95, 8, "minecraft:light_gray_stained_glass"},
    {95, 9, "minecraft:cyan_stained_glass"},
    {95, 10, "minecraft:purple_stained_glass"},
    {95, 11, "minecraft:blue_stained_glass"},
    {95, 12, "minecraft:brown_stained_glass"},
    {95, 13, "minecraft:green_stained_glass"},
    {95, 14, "minecraft:red_stained_glass"},
    {95, 15, "minecraft:black_stained_glass"},
    {96, 0, "minecraft:oak_trapdoor"},
    {97, 0, "minecraft:infested_stone"},
    {97, 1, "minecraft:infested_cobblestone"},
    {97, 2, "minecraft:infested_stone_bricks"},
    {97, 3, "minecraft:infested_mossy_stone_bricks"},
    {97, 4, "minecraft:infested_cracked_stone_bricks"},
    {97, 5, "minecraft:infested_chiseled_stone_bricks"},
    {98, 0, "minecraft:stone_bricks"},
    {98, 1, "minecraft:mossy_stone_bricks"},
    {98, 2, "minecraft:cracked_stone_bricks"},
    {98, 3, "minecraft:chiseled_stone_bricks"},
    {99, 0, "minecraft:brown_mushroom_block"},
    {100, 0, "minecraft:red_mushroom_block"},
    {101, 0, "minecraft:iron_bars"},
    {102, 0, "minecraft:glass_pane"},
    {103, 0, "minecraft:melon"},
    {104, 0, "minecraft:pumpkin_stem"},
    {105, 0, "minecraft:melon_stem"},
    {106, 0, "minecraft:vine"},
    {107, 0, "minecraft:oak_fence_gate"},
    {108, 0, "minecraft:brick_stairs"},
    {109, 0, "minecraft:stone_brick_stairs"},
    {110, 0, "minecraft:mycelium"},
    {111, 0, "minecraft:lily_pad"},
    {112, 0, "minecraft:nether_bricks"},
    {113, 0, "minecraft:nether_brick_fence"},
    {114, 0, "minecraft:nether_brick_stairs"},
    {115, 0, "minecraft:nether_wart"},
    {116, 0, "minecraft:enchanting_table"},
    {117, 0, "minecraft:brewing_stand"},
    {118, 0, "minecraft:cauldron"},
    {119, 0, "minecraft:end_portal"},
    {120, 0, "minecraft:end_portal_frame"},
    {121, 0, "minecraft:end_stone"},
    {122, 0, "minecraft:dragon_egg"},
    {123, 0, "minecraft:redstone_lamp"},
    {124, 0, "minecraft:redstone_lamp"},
    {125, 0, "minecraft:oak_planks"},
    {125, 1, "minecraft:spruce_planks"},
    {125, 2, "minecraft:birch_planks"},
    {125, 3, "minecraft:jungle_planks"},
    {125, 4, "minecraft:acacia_planks"},
    {125, 5, "minecraft:dark_oak_planks"},
    {126, 0, "minecraft:oak_slab"},
    {126, 1, "minecraft:spruce_slab"},
    {126, 2, "minecraft:birch_slab"},
    {126, 3, "minecraft:jungle_slab"},
    {126, 4, "minecraft:acacia_slab"},
    {126, 5, "minecraft:dark_oak_slab"},
    {127, 0, "minecraft:cocoa"},
    {128, 0, "minecraft:sandstone_stairs"},
    {129, 0, "minecraft:emerald_ore"},
    {130, 0, "minecraft:ender_chest"},
    {131, 0, "minecraft:tripwire_hook"},
    {132, 0, "minecraft:tripwire"},
    {133, 0, "minecraft:emerald_block"},
    {134, 0, "minecraft:spruce_stairs"},
    {135, 0, "minecraft:birch_stairs"},
    {136, 0, "minecraft:jungle_stairs"},
    {137, 0, "minecraft:command_block"},
    {138, 0, "minecraft:beacon"},
    {139, 0, "minecraft:cobblestone_wall"},
    {139, 1, "minecraft:mossy_cobblestone_wall"},
    {140, 0, "minecraft:flower_pot"},
    {141, 0, "minecraft:carrots"},
    {142, 0, "minecraft:potatoes"},
    {143, 0, "minecraft:oak_button"},
    {144, 0, "minecraft:skeleton_skull"},
    {145, 0, "minecraft:anvil"},
    {145, 1, "minecraft:chipped_anvil"},
    {145, 2, "minecraft:damaged_anvil"},
    {146, 0, "minecraft:trapped_chest"},
    {147, 0, "minecraft:light_weighted_pressure_plate"},
    {148, 0, "minecraft:heavy_weighted_pressure_plate"},
    {149, 0, "minecraft:comparator"},
    {150, 0, "minecraft:comparator"},
    {151, 0, "minecraft:daylight_detector"},
    {152, 0, "minecraft:redstone_block"},
    {153, 0, "minecraft:nether_quartz_ore"},
    {154, 0, "minecraft:hopper"},
    {155, 0, "minecraft:quartz_block"},
    {155, 1, "minecraft:chiseled_quartz_block"},
    {155, 2, "minecraft:quartz_pillar"},
    {156, 0, "minecraft:quartz_stairs"},
    {157, 0, "minecraft:activator_rail"},
    {158, 0, "minecraft:dropper"},
    {159, 0, "minecraft:white_terracotta"},
    {159, 1, "minecraft:orange_terracotta"},
    {159, 2, "minecraft:magenta_terracotta"},
    {159, 3, "minecraft:light_blue_terracotta"},
    {159, 4, "minecraft:yellow_terracotta"},
    {159, 5, "minecraft:lime_terracotta"},
    {159, 6, "minecraft:pink_terracotta"},
    {159, 7, "minecraft:gray_terracotta"},
    {159, 8, "minecraft:light_gray_terracotta"},
    {159, 9, "minecraft:cyan_terracotta"},
    {159, 10, "minecraft:purple_terracotta"},
    {159, 11, "minecraft:blue_terracotta"},
    {159, 12, "minecraft:brown_terracotta"},
    {159, 13, "minecraft:green_terracotta"},
    {159, 14, "minecraft:red_terracotta"},
    {159, 15, "minecraft:black_terracotta"},
    {160, 0, "minecraft:white_stained_glass_pane"},
    {160, 1, "minecraft:orange_stained_glass_pane"},
    {160, 2, "minecraft:magenta_stained_glass_pane"},
    {160, 3, "minecraft:light_blue_stained_glass_pane"},
    {160, 4, "minecraft:yellow_stained_glass_pane"},
    {160, 5, "minecraft:lime_stained_glass_pane"},
    {160, 6, "minecraft:pink_stained_glass_pane"},
    {160, 7, "minecraft:gray_stained_glass_pane"},
    {160, 8, "minecraft:light_gray_stained_glass_pane"},
    {160, 9, "minecraft:cyan_stained_glass_pane"},
    {160, 10, "minecraft:purple_stained_glass_pane"},
    {160, 11, "minecraft:blue_stained_glass_pane"},
    {160, 12, "minecraft:brown_stained_glass_pane"},
    {160, 13, "minecraft:green_stained_glass_pane"},
    {160, 14, "minecraft:red_stained_glass_pane"},
    {160, 15, "minecraft:black_stained_glass_pane"},
    {161, 0, "minecraft:acacia_leaves"},
    {161, 1, "minecraft:dark_oak_leaves"},
    {162, 0, "minecraft:acacia_log"},
    {162, 1, "minecraft:dark_oak_log"},
    {163, 0, "minecraft:acacia_stairs"},
    {164, 0, "minecraft:dark_oak_stairs"},
    {165, 0, "minecraft:slime_block"},
    {166, 0, "minecraft:barrier"},
    {167, 0, "minecraft:iron_trapdoor"},
    {168, 0, "minecraft:prismarine"},
    {168, 1, "minecraft:prismarine_bricks"},
    {168, 2, "minecraft:dark_prismarine"},
    {169, 0, "minecraft:sea_lantern"},
    {170, 0, "minecraft:hay_block"},
    {171, 0, "minecraft:white_carpet"},
    {171, 1, "minecraft:orange_carpet"},
    {171, 2, "minecraft:magenta_carpet"},
    {171, 3, "minecraft:light_blue_carpet"},
    {171, 4, "minecraft:yellow_carpet"},
    {171, 5, "minecraft:lime_carpet"},
    {171, 6, "minecraft:pink_carpet"},
    {171, 7, "minecraft:gray_carpet"},
    {171, 8, "minecraft:light_gray_carpet"},
    {171, 9, "minecraft:cyan_carpet"},
    {171, 10, "minecraft:purple_carpet"},
    {171, 11, "minecraft:blue_carpet"},
    {171, 12, "minecraft:brown_carpet"},
    {171, 13, "minecraft:green_carpet"},
    {171, 14, "minecraft:red_carpet"},
    {171, 15, "minecraft:black_carpet"},
    {172, 0, "minecraft:terracotta"},
    {173, 0, "minecraft:coal_block"},
    {174, 0, "minecraft:packed_ice"},
    {175, 0, "minecraft:sunflower"},
    {175, 1, "minecraft:lilac"},
    {175, 2, "minecraft:tall_grass"},
    {175, 3, "minecraft:large_fern"},
    {175, 4, "minecraft:rose_bush"},
    {175, 5, "minecraft:peony"},
    {176, 0, "minecraft:white_banner"},
    {177, 0, "minecraft:white_wall_banner"},
    {178, 0, "minecraft:daylight_detector"},
    {179, 0, "minecraft:red_sandstone"},
    {179, 1, "minecraft:chiseled_red_sandstone"},
    {179, 2, "minecraft:cut_red_sandstone"},
    {180, 0, "minecraft:red_sandstone_stairs"},
    {181, 0, "minecraft:smooth_red_sandstone"},
    {182, 0, "minecraft:red_sandstone_slab"},
    {183, 0, "minecraft:spruce_fence_gate"},
    {184, 0, "minecraft:birch_fence_gate"},
    {185, 0, "minecraft:jungle_fence_gate"},
    {186, 0, "minecraft:dark_oak_fence_gate"},
    {187, 0, "minecraft:acacia_fence_gate"},
    {188, 0, "minecraft:spruce_fence"},
    {189, 0, "minecraft:birch_fence"},
    {190, 0, "minecraft:jungle_fence"},
    {191, 0, "minecraft:dark_oak_fence"},
    {192, 0, "minecraft:acacia_fence"},
    {193, 0, "minecraft:spruce_door"},
    {194, 0, "minecraft:birch_door"},
    {195, 0, "minecraft:jungle_door"},
    {196, 0, "minecraft:acacia_door"},
    {197, 0, "minecraft:dark_oak_door"},
    {198, 0, "minecraft:end_rod"},
    {199, 0, "minecraft:chorus_plant"},
    {200, 0, "minecraft:chorus_flower"},
    {201, 0, "minecraft:purpur_block"},
    {202, 0, "minecraft:purpur_pillar"},
    {203, 0, "minecraft:purpur_stairs"},
    {204, 0, "minecraft:purpur_block"},
    {205, 0, "minecraft:purpur_slab"},
    {206, 0, "minecraft:end_stone_bricks"},
    {207, 0, "minecraft:beetroots"},
    {208, 0, "minecraft:dirt_path"},
    {209, 0, "minecraft:end_gateway"},
    {210, 0, "minecraft:repeating_command_block"},
    {211, 0, "minecraft:chain_command_block"},
    {212, 0, "minecraft:frosted_ice"},
    {213, 0, "minecraft:magma_block"},
    {214, 0, "minecraft:nether_wart_block"},
    {215, 0, "minecraft:red_nether_bricks"},
    {216, 0, "minecraft:bone_block"},
    {217, 0, "minecraft:structure_void"},
    {218, 0, "minecraft:observer"},
    {219, 0, "minecraft:white_shulker_box"},
    {220, 0, "minecraft:orange_shulker_box"},
    {221, 0, "minecraft:magenta_shulker_box"},
    {222, 0, "minecraft:light_blue_shulker_box"},
    {223, 0, "minecraft:yellow_shulker_box"},
    {224, 0, "minecraft:lime_shulker_box"},
    {225, 0, "minecraft:pink_shulker_box"},
    {226, 0, "minecraft:gray_shulker_box"},
    {227, 0, "minecraft:light_gray_shulker_box"},
    {228, 0, "minecraft:cyan_shulker_box"},
    {229, 0, "minecraft:purple_shulker_box"},
    {230, 0, "minecraft:blue_shulker_box"},
    {231, 0, "minecraft:brown_shulker_box"},
    {232, 0, "minecraft:green_shulker_box"},
    {233, 0, "minecraft:red_shulker_box"},
    {234, 0, "minecraft:black_shulker_box"},
    {235, 0, "minecraft:white_glazed_terracotta"},
    {236, 0, "minecraft:orange_glazed_terracotta"},
    {237, 0, "minecraft:magenta_glazed_terracotta"},
    {238, 0, "minecraft:light_blue_glazed_terracotta"},
    {239, 0, "minecraft:yellow_glazed_terracotta"},
    {240, 0, "minecraft:lime_glazed_terracotta"},
    {241, 0, "minecraft:pink_glazed_terracotta"},
    {242, 0, "minecraft:gray_glazed_terracotta"},
    {243, 0, "minecraft:light_gray_glazed_terracotta"},
    {244, 0, "minecraft:cyan_glazed_terracotta"},
    {245, 0, "minecraft:purple_glazed_terracotta"},
    {246, 0, "minecraft:blue_glazed_terracotta"},
    {247, 0, "minecraft:brown_glazed_terracotta"},
    {248, 0, "minecraft:green_glazed_terracotta"},
    {249, 0, "minecraft:red_glazed_terracotta"},
    {250, 0, "minecraft:black_glazed_terracotta"},
    {251, 0, "minecraft:white_concrete"},
    {251, 1, "minecraft:orange_concrete"},
    {251, 2, "minecraft:magenta_concrete"},
    {251, 3, "minecraft:light_blue_concrete"},
    {251, 4, "minecraft:yellow_concrete"},
    {251, 5, "minecraft:lime_concrete"},
    {251, 6, "minecraft:pink_concrete"},
    {251, 7, "minecraft:gray_concrete"},
    {251, 8, "minecraft:light_gray_concrete"},
    {251, 9, "minecraft:cyan_concrete"},
    {251, 10, "minecraft:purple_concrete"},
    {251, 11, "minecraft:blue_concrete"},
    {251, 12, "minecraft:brown_concrete"},
    {251, 13, "minecraft:green_concrete"},
    {251, 14, "minecraft:red_concrete"},
    {251, 15, "minecraft:black_concrete"},
    {252, 0, "minecraft:white_concrete_powder"},
    {252, 1, "minecraft:orange_concrete_powder"},
    {252, 2, "minecraft:magenta_concrete_powder"},
    {252, 3, "minecraft:light_blue_concrete_powder"},
    {252, 4, "minecraft:yellow_concrete_powder"},
    {252, 5, "minecraft:lime_concrete_powder"},
    {252, 6, "minecraft:pink_concrete_powder"},
    {252, 7, "minecraft:gray_concrete_powder"},
    {252, 8, "minecraft:light_gray_concrete_powder"},
    {252, 9, "minecraft:cyan_concrete_powder"},
    {252, 10, "minecraft:purple_concrete_powder"},
    {252, 11, "minecraft:blue_concrete_powder"},
    {252, 12, "minecraft:brown_concrete_powder"},
    {252, 13, "minecraft:green_concrete_powder"},
    {252, 14, "minecraft:red_concrete_powder"},
    {252, 15, "minecraft:black_concrete_powder"},
    {255, 0, "minecraft:structure_block"},
};

// The grid's bounds: ids 0..255 and data 0..15; an entry outside them fails the compile-time
// check.
constexpr std::size_t kIdCount = 256;
constexpr std::size_t kDataCount = 16;
using LegacyGrid = std::array<std::array<std::string_view, kDataCount>, kIdCount>;

// Runs at compile time over every entry: in range, no (id, data) pair twice, a name that starts
// with the namespace and has text after it, and an id-alone entry already seen before any data
// entry of that id.
constexpr bool table_is_well_formed() {
  LegacyGrid seen{};
  std::size_t id_alone = 0;
  for (const auto& e : kLegacyEntries) {
    // A slot that already holds a name means the same (id, data) pair was listed twice.
    if (e.id >= kIdCount || e.data >= kDataCount || !seen[e.id][e.data].empty()) return false;
    // substr(0, 10) takes the ten characters of "minecraft:"; a name of exactly ten characters has
    // nothing after the colon.
    if (e.name.substr(0, 10) != "minecraft:" || e.name.size() == 10) return false;
    // A data entry without its id-alone entry would never be reached by the families.
    if (e.data != 0 && seen[e.id][0].empty()) return false;
    seen[e.id][e.data] = e.name;
    // The bool adds 1 for an id-alone entry and 0 otherwise.
    id_alone += e.data == 0;
  }
  // Pinning both counts makes the build fail when a row is added or removed without updating them.
  return id_alone == 253;
}
static_assert(std::size(kLegacyEntries) == 448);
static_assert(table_is_well_formed());

// Constant-initialised, so concurrent first uses need no guard.
constexpr LegacyGrid kLegacyGrid = [] {
  // Slots with no entry stay empty views, which get_legacy_type reports as absent.
  LegacyGrid grid{};
  for (const auto& e : kLegacyEntries) grid[e.id][e.data] = e.name;
  return grid;
}();

// Indexed by the low three data bits; values 6 and 7 are handled by each family before indexing.
constexpr std::string_view kSixWayFacing[] = {"down", "up", "north", "south", "west", "east"};
// Indexed by a two-bit value 0..3, or by three bits only after a check that they are below 4.
constexpr std::string_view kFacingN[] = {"north", "south", "west", "east"};
// Indexed by data & 3, and for signs by data below 4.
constexpr std::string_view kFacingS[] = {"south", "west", "north", "east"};
// Stair facing, indexed by data & 3.
constexpr std::string_view kStairFacing[] = {"east", "west", "south", "north"};
// Six woods; families reading two data bits reach only the first four, those reading three bits
// map 6 and 7 to oak.
constexpr std::string_view kWoods[] = {"oak", "spruce", "birch", "jungle", "acacia", "dark_oak"};
// Eight entries, so data & 7 always lands inside.
constexpr std::string_view kSlabMaterials[] = {"stone",        "sandstone", "wooden",
                                               "cobblestone",  "brick",     "smooth_stone",
                                               "nether_brick", "quartz"};
// Eight entries, so data & 7 always lands inside.
constexpr std::string_view kRailShapes[] = {"north_south",    "east_west",       "ascending_east",
                                            "ascending_west", "ascending_north", "ascending_south",
                                            "south_east",     "south_west"};
constexpr std::string_view kDoublePlants[] = {"sunflower",  "lilac",     "tall_grass",
                                              "large_fern", "rose_bush", "peony"};
// Indexed by data >> 2, which is 0..3 for four-bit data.
constexpr std::string_view kLogAxes[] = {"y", "x", "z", "none"};
// Indexed by data - 1, only for data 1..4.
constexpr std::string_view kTorchFacing[] = {"east", "west", "south", "north"};

struct FacingFace {
  std::string_view facing;
  std::string_view face;
};
// Eight placements, so data & 7 always lands inside; facing and face come as one pair.
constexpr FacingFace kLeverPlacement[] = {{"down", "floor"}, {"east", "wall"},  {"west", "wall"},
                                          {"south", "wall"}, {"north", "wall"}, {"up", "ceiling"},
                                          {"up", "wall"},    {"up", "wall"}};
// Same layout as the lever placements, read for both button ids.
constexpr FacingFace kButtonPlacement[] = {
    {"north", "ceiling"}, {"east", "wall"},   {"west", "wall"},  {"south", "wall"},
    {"north", "wall"},    {"north", "floor"}, {"north", "wall"}, {"north", "wall"}};

// Concatenates up to three parts after the namespace: ("double_", "stone", "_slab") gives
// "minecraft:double_stone_slab"; the reserve covers the ten prefix characters.
std::string minecraft(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
  std::string s;
  s.reserve(10 + a.size() + b.size() + c.size());
  s.append("minecraft:").append(a).append(b).append(c);
  return s;
}

// Every family that uses it has an id-alone entry; an empty name is refused below.
std::string_view table_name(std::uint32_t id) {
  // The returned view points into the constexpr grid, so it stays valid after the call.
  return get_legacy_type(id, 0).value_or(std::string_view{});
}

}  // namespace

std::optional<std::string_view> get_legacy_type(std::uint32_t id, std::uint8_t data) noexcept {
  // Both bounds are checked before indexing the fixed grid; (1, 1) yields granite, while (1, 7)
  // finds an empty slot and yields nothing.
  if (id >= kIdCount || data >= kDataCount) return std::nullopt;
  const std::string_view name = kLegacyGrid[id][data];
  if (name.empty()) return std::nullopt;
  return name;
}

// Picks the family by id, reads the data bits that family uses and adds properties in a fixed
// order; an id outside every family takes the default branch, and an empty name at the end yields
// nothing.
std::optional<LegacyConversion> legacy_conversion(std::uint32_t id, std::uint8_t data) {
  // Legacy data values are four bits wide; wider values would index past the
  // value lists below.
  if (data >= kDataCount) return std::nullopt;
  const unsigned d = data;
  // The named bit as "true" or "false": for d = 9, bit(0) and bit(3) are "true", bit(1) is
  // "false".
  const auto bit = [d](unsigned n) -> std::string_view {
    return ((d >> n) & 1u) != 0 ? "true" : "false";
  };
  // The named bit as "top" when set, "bottom" when clear.
  const auto half_bit = [d](unsigned n) -> std::string_view {
    return ((d >> n) & 1u) != 0 ? "top" : "bottom";
  };
  const auto num = [](unsigned v) { return std::to_string(v); };
  // The low three bits 0..3 pick from kFacingN; 4..7 fall back to "north".
  const auto facing_n_or_north = [d]() -> std::string_view {
    return (d & 7u) < 4 ? kFacingN[d & 7u] : "north";
  };

  LegacyConversion out;
  auto& props = out.properties;
  // Copies key and value into owned strings, since several values are temporaries built by num().
  const auto add = [&props](std::string_view key, std::string_view value) {
    props.emplace_back(std::string(key), std::string(value));
  };

  switch (id) {
    // Low three bits choose the wood, with 6 and 7 falling back to oak; bit 3 is the stage, so d =
    // 9 gives spruce_sapling stage 1.
    case 6:
      out.name = minecraft((d & 7u) <= 5 ? kWoods[d & 7u] : "oak", "_sapling");
      add("stage", num(d >> 3));
      break;
    // Both ids of each liquid share the table's name; the level is the whole four-bit value.
    case 8:
    case 9:
    case 10:
    case 11:
      out.name = table_name(id);
      add("level", num(d));
      break;
    // d & 3 picks one of the first four woods and d >> 2 the axis: d = 6 gives birch_log with axis
    // x.
    case 17:
      out.name = minecraft(kWoods[d & 3u], "_log");
      add("axis", kLogAxes[d >> 2]);
      break;
    // Both flags read inverted: a set bit 2 gives decayable "false", a set bit 3 gives check_decay
    // "false".
    case 18:
      out.name = minecraft(kWoods[d & 3u], "_leaves");
      add("decayable", ((d >> 2) & 1u) == 0 ? "true" : "false");
      add("check_decay", ((d >> 3) & 1u) == 0 ? "true" : "false");
      break;
    // Facings 6 and 7 have no six-way meaning, so those values are refused; bit 3 is triggered.
    case 23:
    case 158:
      if ((d & 7u) >= 6) return std::nullopt;
      out.name = table_name(id);
      add("facing", kSixWayFacing[d & 7u]);
      add("triggered", bit(3));
      break;
    // d & 3 picks the facing and bit 3 the part: d = 8 gives facing south, part head.
    case 26:
      out.name = table_name(id);
      add("facing", kFacingS[d & 3u]);
      add("part", ((d >> 3) & 1u) != 0 ? "head" : "foot");
      break;
    // The rail families read only the shape, from the low three bits.
    case 27:
    case 28:
    case 66:
    case 157:
      out.name = table_name(id);
      add("shape", kRailShapes[d & 7u]);
      break;
    // Facings 6 and 7 are refused; bit 3 is "sticky" for the piston head and "extended" for both
    // pistons.
    case 29:
    case 33:
    case 34:
      if ((d & 7u) >= 6) return std::nullopt;
      out.name = table_name(id);
      add("facing", kSixWayFacing[d & 7u]);
      add(id == 34 ? "sticky" : "extended", bit(3));
      break;
    // The name is built from the slab material list rather than read from the table, with no
    // properties: d = 0 gives minecraft:double_stone_slab.
    case 43:
      out.name = minecraft("double_", kSlabMaterials[d & 7u], "_slab");
      break;
    // The material comes from the low three bits and the half from bit 3, so d = 12 gives
    // brick_slab, half top.
    case 44:
      out.name = minecraft(kSlabMaterials[d & 7u], "_slab");
      add("half", half_bit(3));
      break;
    // Values 1..4 make a wall torch facing kTorchFacing[d - 1]; any other value makes a standing
    // torch facing up. Id 75 is unlit, the others lit: id 76 with d = 3 gives redstone_wall_torch,
    // facing south, lit true.
    case 50:
    case 75:
    case 76: {
      const bool on_wall = d >= 1 && d <= 4;
      const std::string_view base = id == 50 ? "" : "redstone_";
      out.name = minecraft(base, on_wall ? "wall_torch" : "torch");
      add("facing", on_wall ? kTorchFacing[d - 1] : "up");
      add("lit", id == 75 ? "false" : "true");
      break;
    }
    // The age is the whole four-bit value.
    case 51:
      out.name = table_name(id);
      add("age", num(d));
      break;
    // Low two bits pick the facing and bit 2 the half; shape is always "straight", since the
    // legacy data holds no shape.
    case 53:
    case 67:
    case 108:
    case 109:
    case 114:
    case 128:
    case 134:
    case 135:
    case 136:
    case 156:
    case 163:
    case 164:
    case 180:
      out.name = table_name(id);
      add("facing", kStairFacing[d & 3u]);
      add("half", half_bit(2));
      add("shape", "straight");
      break;
    // Only 3, 4 and 5 name south, west and east; every other value, 2 included, gives north.
    case 54:
    case 61:
    case 62:
    case 65:
    case 68:
    case 130:
    case 146:
      out.name = table_name(id);
      add("facing", d == 3 ? "south" : d == 4 ? "west" : d == 5 ? "east" : "north");
      break;
    // The power is the whole four-bit value, 0..15.
    case 55:
      out.name = table_name(id);
      add("power", num(d));
      break;
    // Only the low three bits are read, giving an age of 0..7.
    case 59:
    case 60:
      out.name = table_name(id);
      add("age", num(d & 7u));
      break;
    // Values 0..3 index kFacingS; 4..15 all give south.
    case 63:
      out.name = table_name(id);
      add("facing", d < 4 ? kFacingS[d] : "south");
      break;
    // Bit 3 marks the upper half; hinge reads bit 0 and powered bit 1 only in the upper half,
    // while the lower half gets hinge "none" and powered "false". Facing and open come from the
    // same data in both halves: d = 9 gives half top, facing south, open false, hinge right,
    // powered false.
    case 64:
    case 71:
    case 193:
    case 194:
    case 195:
    case 196:
    case 197: {
      const bool upper = ((d >> 3) & 1u) != 0;
      out.name = table_name(id);
      add("half", half_bit(3));
      add("facing", facing_n_or_north());
      add("open", bit(2));
      add("hinge", !upper ? "none" : (d & 1u) != 0 ? "right" : "left");
      add("powered", upper ? bit(1) : "false");
      break;
    }
    // The low three bits pick a facing-and-face pair from the lever or button list, and bit 3 is
    // powered.
    case 69:
    case 77:
    case 143: {
      const FacingFace& placement = id == 69 ? kLeverPlacement[d & 7u] : kButtonPlacement[d & 7u];
      out.name = table_name(id);
      add("facing", placement.facing);
      add("powered", bit(3));
      add("face", placement.face);
      break;
    }
    // The name is fixed rather than read from the table; layers are the low three bits, so d = 0
    // gives layers 0.
    case 78:
      out.name = "minecraft:snow";
      add("layers", num(d & 7u));
      break;
    // Each of bits 0..3 is one side's connection: d = 5 sets north and south to true, east and
    // west to false.
    case 85:
    case 101:
    case 102:
    case 106:
    case 139:
    case 140:
    case 141:
    case 142:
    case 155:
    case 160:
    case 188:
    case 189:
    case 190:
    case 191:
    case 192:
      out.name = table_name(id);
      add("north", bit(0));
      add("east", bit(1));
      add("south", bit(2));
      add("west", bit(3));
      break;
    // Facing comes from the low three bits, values 4..7 giving north.
    case 86:
    case 103:
    case 176:
    case 177:
      out.name = table_name(id);
      add("facing", facing_n_or_north());
      break;
    // Bites are the low three bits.
    case 92:
      out.name = table_name(id);
      add("bites", num(d & 7u));
      break;
    // Delay is (d >> 2) + 1, so 1..4: d = 13 gives facing south and delay 4; id 94 is the powered
    // one.
    case 93:
    case 94:
      out.name = table_name(id);
      add("facing", kFacingN[d & 3u]);
      add("delay", num((d >> 2) + 1));
      add("powered", id == 94 ? "true" : "false");
      break;
    // Low two bits are the facing, bit 2 the half and bit 3 open.
    case 96:
    case 167:
      out.name = table_name(id);
      add("facing", kFacingN[d & 3u]);
      add("half", half_bit(2));
      add("open", bit(3));
      break;
    // Bits 0, 1 and 2 each mark one bottle slot.
    case 117:
      out.name = table_name(id);
      add("has_bottle_0", bit(0));
      add("has_bottle_1", bit(1));
      add("has_bottle_2", bit(2));
      break;
    // Bit 3 marks the eye; the facing falls back to north for low bits 4..7.
    case 120:
      out.name = table_name(id);
      add("facing", facing_n_or_north());
      add("eye", bit(3));
      break;
    // Low three bits pick the wood, 6 and 7 giving oak; bit 3 is the half.
    case 126:
      out.name = minecraft((d & 7u) <= 5 ? kWoods[d & 7u] : "oak", "_slab");
      add("half", half_bit(3));
      break;
    // Bit 3 alone picks damaged_anvil; bit 2 is not read, so chipped_anvil never comes from here.
    case 145:
      out.name = ((d >> 3) & 1u) != 0 ? "minecraft:damaged_anvil" : "minecraft:anvil";
      add("facing", kFacingS[d & 3u]);
      break;
    // Bit 3 picks subtract over compare; id 150 is the powered one.
    case 149:
    case 150:
      out.name = table_name(id);
      add("facing", kFacingN[d & 3u]);
      add("mode", ((d >> 3) & 1u) != 0 ? "subtract" : "compare");
      add("powered", id == 150 ? "true" : "false");
      break;
    // Low three bits 2..5 map to kFacingN[f - 2], every other value to down; a set bit 3 gives
    // enabled "false".
    case 154: {
      const unsigned f = d & 7u;
      out.name = table_name(id);
      add("facing", f >= 2 && f <= 5 ? kFacingN[f - 2] : "down");
      add("enabled", ((d >> 3) & 1u) == 0 ? "true" : "false");
      break;
    }
    // d & 3 equal to 1 gives dark_oak, any other value acacia; the axis comes from d >> 2 as for
    // id 17.
    case 162:
      out.name = minecraft((d & 3u) == 1 ? "dark_oak" : "acacia", "_log");
      add("axis", kLogAxes[d >> 2]);
      break;
    // Axis value 3 maps back to y, so all four values of d >> 2 are covered.
    case 170: {
      constexpr std::string_view kHayAxes[] = {"y", "x", "z", "y"};
      out.name = table_name(id);
      add("axis", kHayAxes[d >> 2]);
      break;
    }
    // Low three bits pick the plant, 6 and 7 giving sunflower; bit 3 picks the upper half.
    case 175:
      out.name = minecraft((d & 7u) <= 5 ? kDoublePlants[d & 7u] : "sunflower");
      add("half", ((d >> 3) & 1u) != 0 ? "upper" : "lower");
      break;
    // Only bit 3 is read, as the half.
    case 182:
    case 205:
      out.name = table_name(id);
      add("half", half_bit(3));
      break;
    // Low two bits are the facing, bit 2 open and bit 3 powered.
    case 183:
    case 184:
    case 185:
    case 186:
    case 187:
      out.name = table_name(id);
      add("facing", kFacingN[d & 3u]);
      add("open", bit(2));
      add("powered", bit(3));
      break;
    // Low three bits pick a six-way facing, 6 and 7 giving up; only the observer also reads
    // powered from bit 3.
    case 198:
    case 218:
      out.name = table_name(id);
      add("facing", (d & 7u) < 6 ? kSixWayFacing[d & 7u] : "up");
      if (id == 218) add("powered", bit(3));
      break;
    default: {
      // The id-alone entry is tried first, then the exact (id, data) entry; an id with neither
      // yields nothing.
      auto name = get_legacy_type(id, 0);
      if (!name) name = get_legacy_type(id, data);
      if (!name) return std::nullopt;
      out.name = *name;
      break;
    }
  }
  // A family whose id has no id-alone entry gets an empty name from table_name and ends here with
  // nothing.
  if (out.name.empty()) return std::nullopt;
  return out;
}

// Moves the converted name and properties into BlockState::make; ids or data with no conversion
// give nullopt.
std::optional<StateRef> convert_legacy_data_to_modern_properties(std::uint32_t id,
                                                                 std::uint8_t data) {
  auto converted = legacy_conversion(id, data);
  if (!converted) return std::nullopt;
  return BlockState::make(std::move(converted->name), std::move(converted->properties));
}

}  // namespace tessra
