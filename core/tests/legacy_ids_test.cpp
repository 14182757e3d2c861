// Legacy ids map to exactly the listed names; data-bit families give the right ordered properties.
#include "stream/legacy_ids.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tessra {
namespace {

constexpr std::array<const char*, 16> kColours = {
    "white",      "orange", "magenta", "light_blue", "yellow", "lime",  "pink", "gray",
    "light_gray", "cyan",   "purple",  "blue",       "brown",  "green", "red",  "black"};

// One id per line: the id, then the name for data 0, 1, 2, ... in order.
// "~suffix" is a colour family over data 0 to 15 of that id; "^suffix" a
// colour family over sixteen consecutive ids (data 0 only).
constexpr const char* kListing = R"(
0 air
1 stone granite polished_granite diorite polished_diorite andesite polished_andesite
2 grass_block
3 dirt coarse_dirt podzol
4 cobblestone
5 oak_planks spruce_planks birch_planks jungle_planks acacia_planks dark_oak_planks
6 oak_sapling spruce_sapling birch_sapling jungle_sapling acacia_sapling dark_oak_sapling
7 bedrock
8 water
9 water
10 lava
11 lava
12 sand red_sand
13 gravel
14 gold_ore
15 iron_ore
16 coal_ore
17 oak_log spruce_log birch_log jungle_log acacia_log dark_oak_log
18 oak_leaves spruce_leaves birch_leaves jungle_leaves acacia_leaves dark_oak_leaves
19 sponge wet_sponge
20 glass
21 lapis_ore
22 lapis_block
23 dispenser
24 sandstone chiseled_sandstone cut_sandstone
25 note_block
26 red_bed
27 powered_rail
28 detector_rail
29 sticky_piston
30 cobweb
31 short_grass short_grass fern
32 dead_bush
33 piston
34 piston_head
35 ~wool
37 dandelion
38 poppy blue_orchid allium azure_bluet red_tulip orange_tulip white_tulip pink_tulip oxeye_daisy
39 brown_mushroom
40 red_mushroom
41 gold_block
42 iron_block
43 smooth_stone sandstone oak_planks cobblestone bricks stone_bricks nether_bricks quartz_block
44 smooth_stone_slab sandstone_slab oak_slab cobblestone_slab brick_slab stone_brick_slab nether_brick_slab quartz_slab
45 bricks
46 tnt
47 bookshelf
48 mossy_cobblestone
49 obsidian
50 torch
51 fire
52 spawner
53 oak_stairs
54 chest
55 redstone_wire
56 diamond_ore
57 diamond_block
58 crafting_table
59 wheat
60 farmland
61 furnace
62 furnace
63 oak_sign
64 oak_door
65 ladder
66 rail
67 cobblestone_stairs
68 oak_wall_sign
69 lever
70 stone_pressure_plate
71 iron_door
72 oak_pressure_plate
73 redstone_ore
74 redstone_ore
75 redstone_torch
76 redstone_torch
77 stone_button
78 snow
79 ice
80 snow_block
81 cactus
82 clay
83 sugar_cane
84 jukebox
85 oak_fence
86 pumpkin
87 netherrack
88 soul_sand
89 glowstone
90 nether_portal
91 jack_o_lantern
92 cake
93 repeater
94 repeater
95 ~stained_glass
96 oak_trapdoor
97 infested_stone infested_cobblestone infested_stone_bricks infested_mossy_stone_bricks infested_cracked_stone_bricks infested_chiseled_stone_bricks
98 stone_bricks mossy_stone_bricks cracked_stone_bricks chiseled_stone_bricks
99 brown_mushroom_block
100 red_mushroom_block
101 iron_bars
102 glass_pane
103 melon
104 pumpkin_stem
105 melon_stem
106 vine
107 oak_fence_gate
108 brick_stairs
109 stone_brick_stairs
110 mycelium
111 lily_pad
112 nether_bricks
113 nether_brick_fence
114 nether_brick_stairs
115 nether_wart
116 enchanting_table
117 brewing_stand
118 cauldron
119 end_portal
120 end_portal_frame
121 end_stone
122 dragon_egg
123 redstone_lamp
124 redstone_lamp
125 oak_planks spruce_planks birch_planks jungle_planks acacia_planks dark_oak_planks
126 oak_slab spruce_slab birch_slab jungle_slab acacia_slab dark_oak_slab
127 cocoa
128 sandstone_stairs
129 emerald_ore
130 ender_chest
131 tripwire_hook
132 tripwire
133 emerald_block
134 spruce_stairs
135 birch_stairs
136 jungle_stairs
137 command_block
138 beacon
139 cobblestone_wall mossy_cobblestone_wall
140 flower_pot
141 carrots
142 potatoes
143 oak_button
144 skeleton_skull
145 anvil chipped_anvil damaged_anvil
146 trapped_chest
147 light_weighted_pressure_plate
148 heavy_weighted_pressure_plate
149 comparator
150 comparator
151 daylight_detector
152 redstone_block
153 nether_quartz_ore
154 hopper
155 quartz_block chiseled_quartz_block quartz_pillar
156 quartz_stairs
157 activator_rail
158 dropper
159 ~terracotta
160 ~stained_glass_pane
161 acacia_leaves dark_oak_leaves
162 acacia_log dark_oak_log
163 acacia_stairs
164 dark_oak_stairs
165 slime_block
166 barrier
167 iron_trapdoor
168 prismarine prismarine_bricks dark_prismarine
169 sea_lantern
170 hay_block
171 ~carpet
172 terracotta
173 coal_block
174 packed_ice
175 sunflower lilac tall_grass large_fern rose_bush peony
176 white_banner
177 white_wall_banner
178 daylight_detector
179 red_sandstone chiseled_red_sandstone cut_red_sandstone
180 red_sandstone_stairs
181 smooth_red_sandstone
182 red_sandstone_slab
183 spruce_fence_gate
184 birch_fence_gate
185 jungle_fence_gate
186 dark_oak_fence_gate
187 acacia_fence_gate
188 spruce_fence
189 birch_fence
190 jungle_fence
191 dark_oak_fence
192 acacia_fence
193 spruce_door
194 birch_door
195 jungle_door
196 acacia_door
197 dark_oak_door
198 end_rod
199 chorus_plant
200 chorus_flower
201 purpur_block
202 purpur_pillar
203 purpur_stairs
204 purpur_block
205 purpur_slab
206 end_stone_bricks
207 beetroots
208 dirt_path
209 end_gateway
210 repeating_command_block
211 chain_command_block
212 frosted_ice
213 magma_block
214 nether_wart_block
215 red_nether_bricks
216 bone_block
217 structure_void
218 observer
219 ^shulker_box
235 ^glazed_terracotta
251 ~concrete
252 ~concrete_powder
255 structure_block
)";

using Key = std::pair<std::uint32_t, std::uint32_t>;

std::map<Key, std::string> parse_listing() {
  std::map<Key, std::string> expected;
  std::istringstream lines(kListing);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    std::istringstream words(line);
    std::uint32_t id = 0;
    words >> id;
    std::string word;
    for (std::uint32_t data = 0; words >> word; ++data) {
      if (word[0] == '~' || word[0] == '^') {
        for (std::uint32_t i = 0; i < kColours.size(); ++i) {
          const Key key = word[0] == '~' ? Key{id, i} : Key{id + i, 0};
          expected[key] = std::string("minecraft:") + kColours[i] + "_" + word.substr(1);
        }
      } else {
        expected[{id, data}] = "minecraft:" + word;
      }
    }
  }
  return expected;
}

TEST(LegacyIds, TableMatchesListingExactly) {
  const auto expected = parse_listing();
  ASSERT_EQ(expected.size(), 448u);
  std::size_t id_alone = 0;
  for (const auto& [key, name] : expected) id_alone += key.second == 0;
  EXPECT_EQ(id_alone, 253u);

  // Every pair a caller could form, plus ids past the table and data past four bits.
  std::size_t found = 0;
  for (std::uint32_t id = 0; id < 4200; ++id) {
    for (std::uint32_t data = 0; data < 256; ++data) {
      const auto got = get_legacy_type(id, static_cast<std::uint8_t>(data));
      const auto it = expected.find({id, data});
      if (it == expected.end()) {
        EXPECT_FALSE(got.has_value()) << id << ":" << data << " -> " << *got;
      } else {
        ++found;
        ASSERT_TRUE(got.has_value()) << id << ":" << data << " missing";
        EXPECT_EQ(*got, it->second) << id << ":" << data;
      }
    }
  }
  EXPECT_EQ(found, expected.size());
  EXPECT_FALSE(get_legacy_type(0xFFFFFFFFu, 0).has_value());
  EXPECT_FALSE(get_legacy_type(256 + 1, 0).has_value());
}

TEST(LegacyIds, DataKeyNeverFallsBackToIdAlone) {
  EXPECT_EQ(get_legacy_type(1, 0), "minecraft:stone");
  EXPECT_EQ(get_legacy_type(1, 1), "minecraft:granite");
  EXPECT_FALSE(get_legacy_type(1, 7).has_value());
  EXPECT_FALSE(get_legacy_type(53, 2).has_value());
  EXPECT_FALSE(get_legacy_type(36, 0).has_value());
}

struct ConversionCase {
  std::uint32_t id;
  std::uint8_t data;
  const char* name;  // nullptr: no conversion
  std::vector<BlockState::Property> properties;
};

std::ostream& operator<<(std::ostream& os, const ConversionCase& c) {
  return os << c.id << ":" << static_cast<int>(c.data);
}

class LegacyConversionTest : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(LegacyConversionTest, GivesNameAndOrderedProperties) {
  const ConversionCase& c = GetParam();
  const auto got = legacy_conversion(c.id, c.data);
  const auto state = convert_legacy_data_to_modern_properties(c.id, c.data);
  if (c.name == nullptr) {
    EXPECT_FALSE(got.has_value()) << got->name;
    EXPECT_FALSE(state.has_value());
    return;
  }
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->name, c.name);
  EXPECT_EQ(got->properties, c.properties);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ((*state)->name(), c.name);
  EXPECT_EQ((*state)->properties(), c.properties);
}

// Every family row at least once; the property order is part of each expectation.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Families, LegacyConversionTest,
    ::testing::Values(
        ConversionCase{6, 13, "minecraft:dark_oak_sapling", {{"stage", "1"}}},
        ConversionCase{6, 7, "minecraft:oak_sapling", {{"stage", "0"}}},
        ConversionCase{9, 7, "minecraft:water", {{"level", "7"}}},
        ConversionCase{11, 15, "minecraft:lava", {{"level", "15"}}},
        ConversionCase{17, 9, "minecraft:spruce_log", {{"axis", "z"}}},
        ConversionCase{17, 15, "minecraft:jungle_log", {{"axis", "none"}}},
        ConversionCase{18, 6, "minecraft:birch_leaves", {{"decayable", "false"}, {"check_decay", "true"}}},
        ConversionCase{18, 9, "minecraft:spruce_leaves", {{"decayable", "true"}, {"check_decay", "false"}}},
        ConversionCase{23, 13, "minecraft:dispenser", {{"facing", "east"}, {"triggered", "true"}}},
        ConversionCase{158, 1, "minecraft:dropper", {{"facing", "up"}, {"triggered", "false"}}},
        ConversionCase{23, 6, nullptr, {}},
        ConversionCase{158, 15, nullptr, {}},
        ConversionCase{26, 10, "minecraft:red_bed", {{"facing", "north"}, {"part", "head"}}},
        ConversionCase{26, 1, "minecraft:red_bed", {{"facing", "west"}, {"part", "foot"}}},
        ConversionCase{27, 5, "minecraft:powered_rail", {{"shape", "ascending_south"}}},
        ConversionCase{66, 15, "minecraft:rail", {{"shape", "south_west"}}},
        ConversionCase{29, 11, "minecraft:sticky_piston", {{"facing", "south"}, {"extended", "true"}}},
        ConversionCase{33, 5, "minecraft:piston", {{"facing", "east"}, {"extended", "false"}}},
        ConversionCase{33, 15, nullptr, {}},
        ConversionCase{34, 9, "minecraft:piston_head", {{"facing", "up"}, {"sticky", "true"}}},
        ConversionCase{34, 7, nullptr, {}},
        ConversionCase{43, 2, "minecraft:double_wooden_slab", {}},
        ConversionCase{43, 13, "minecraft:double_smooth_stone_slab", {}},
        ConversionCase{44, 10, "minecraft:wooden_slab", {{"half", "top"}}},
        ConversionCase{44, 7, "minecraft:quartz_slab", {{"half", "bottom"}}},
        ConversionCase{50, 3, "minecraft:wall_torch", {{"facing", "south"}, {"lit", "true"}}},
        ConversionCase{50, 5, "minecraft:torch", {{"facing", "up"}, {"lit", "true"}}},
        ConversionCase{75, 9, "minecraft:redstone_torch", {{"facing", "up"}, {"lit", "false"}}},
        ConversionCase{75, 1, "minecraft:redstone_wall_torch", {{"facing", "east"}, {"lit", "false"}}},
        ConversionCase{76, 4, "minecraft:redstone_wall_torch", {{"facing", "north"}, {"lit", "true"}}},
        ConversionCase{51, 12, "minecraft:fire", {{"age", "12"}}},
        ConversionCase{53, 6, "minecraft:oak_stairs", {{"facing", "south"}, {"half", "top"}, {"shape", "straight"}}},
        ConversionCase{53, 2, "minecraft:oak_stairs", {{"facing", "south"}, {"half", "bottom"}, {"shape", "straight"}}},
        ConversionCase{180, 11, "minecraft:red_sandstone_stairs", {{"facing", "north"}, {"half", "bottom"}, {"shape", "straight"}}},
        ConversionCase{54, 3, "minecraft:chest", {{"facing", "south"}}},
        ConversionCase{61, 4, "minecraft:furnace", {{"facing", "west"}}},
        ConversionCase{146, 5, "minecraft:trapped_chest", {{"facing", "east"}}},
        ConversionCase{68, 2, "minecraft:oak_wall_sign", {{"facing", "north"}}},
        ConversionCase{55, 15, "minecraft:redstone_wire", {{"power", "15"}}},
        ConversionCase{59, 13, "minecraft:wheat", {{"age", "5"}}},
        ConversionCase{63, 2, "minecraft:oak_sign", {{"facing", "north"}}},
        ConversionCase{63, 4, "minecraft:oak_sign", {{"facing", "south"}}},
        ConversionCase{64, 9, "minecraft:oak_door", {{"half", "top"}, {"facing", "south"}, {"open", "false"}, {"hinge", "right"}, {"powered", "false"}}},
        ConversionCase{64, 5, "minecraft:oak_door", {{"half", "bottom"}, {"facing", "north"}, {"open", "true"}, {"hinge", "none"}, {"powered", "false"}}},
        ConversionCase{197, 14, "minecraft:dark_oak_door", {{"half", "top"}, {"facing", "north"}, {"open", "true"}, {"hinge", "left"}, {"powered", "true"}}},
        ConversionCase{71, 2, "minecraft:iron_door", {{"half", "bottom"}, {"facing", "west"}, {"open", "false"}, {"hinge", "none"}, {"powered", "false"}}},
        ConversionCase{69, 13, "minecraft:lever", {{"facing", "up"}, {"powered", "true"}, {"face", "ceiling"}}},
        ConversionCase{69, 7, "minecraft:lever", {{"facing", "up"}, {"powered", "false"}, {"face", "wall"}}},
        ConversionCase{69, 8, "minecraft:lever", {{"facing", "down"}, {"powered", "true"}, {"face", "floor"}}},
        ConversionCase{77, 5, "minecraft:stone_button", {{"facing", "north"}, {"powered", "false"}, {"face", "floor"}}},
        ConversionCase{143, 11, "minecraft:oak_button", {{"facing", "south"}, {"powered", "true"}, {"face", "wall"}}},
        ConversionCase{143, 8, "minecraft:oak_button", {{"facing", "north"}, {"powered", "true"}, {"face", "ceiling"}}},
        ConversionCase{78, 0, "minecraft:snow", {{"layers", "0"}}},
        ConversionCase{78, 13, "minecraft:snow", {{"layers", "5"}}},
        ConversionCase{85, 5, "minecraft:oak_fence", {{"north", "true"}, {"east", "false"}, {"south", "true"}, {"west", "false"}}},
        ConversionCase{155, 3, "minecraft:quartz_block", {{"north", "true"}, {"east", "true"}, {"south", "false"}, {"west", "false"}}},
        ConversionCase{192, 8, "minecraft:acacia_fence", {{"north", "false"}, {"east", "false"}, {"south", "false"}, {"west", "true"}}},
        ConversionCase{86, 3, "minecraft:pumpkin", {{"facing", "east"}}},
        ConversionCase{177, 12, "minecraft:white_wall_banner", {{"facing", "north"}}},
        ConversionCase{92, 12, "minecraft:cake", {{"bites", "4"}}},
        ConversionCase{93, 14, "minecraft:repeater", {{"facing", "west"}, {"delay", "4"}, {"powered", "false"}}},
        ConversionCase{94, 1, "minecraft:repeater", {{"facing", "south"}, {"delay", "1"}, {"powered", "true"}}},
        ConversionCase{96, 12, "minecraft:oak_trapdoor", {{"facing", "north"}, {"half", "top"}, {"open", "true"}}},
        ConversionCase{167, 3, "minecraft:iron_trapdoor", {{"facing", "east"}, {"half", "bottom"}, {"open", "false"}}},
        ConversionCase{117, 5, "minecraft:brewing_stand", {{"has_bottle_0", "true"}, {"has_bottle_1", "false"}, {"has_bottle_2", "true"}}},
        ConversionCase{120, 10, "minecraft:end_portal_frame", {{"facing", "west"}, {"eye", "true"}}},
        ConversionCase{120, 6, "minecraft:end_portal_frame", {{"facing", "north"}, {"eye", "false"}}},
        ConversionCase{126, 11, "minecraft:jungle_slab", {{"half", "top"}}},
        ConversionCase{126, 7, "minecraft:oak_slab", {{"half", "bottom"}}},
        ConversionCase{145, 9, "minecraft:damaged_anvil", {{"facing", "west"}}},
        ConversionCase{145, 3, "minecraft:anvil", {{"facing", "east"}}},
        ConversionCase{149, 9, "minecraft:comparator", {{"facing", "south"}, {"mode", "subtract"}, {"powered", "false"}}},
        ConversionCase{150, 2, "minecraft:comparator", {{"facing", "west"}, {"mode", "compare"}, {"powered", "true"}}},
        ConversionCase{154, 2, "minecraft:hopper", {{"facing", "north"}, {"enabled", "true"}}},
        ConversionCase{154, 13, "minecraft:hopper", {{"facing", "east"}, {"enabled", "false"}}},
        ConversionCase{154, 9, "minecraft:hopper", {{"facing", "down"}, {"enabled", "false"}}},
        ConversionCase{162, 5, "minecraft:dark_oak_log", {{"axis", "x"}}},
        ConversionCase{162, 14, "minecraft:acacia_log", {{"axis", "none"}}},
        ConversionCase{170, 13, "minecraft:hay_block", {{"axis", "y"}}},
        ConversionCase{170, 8, "minecraft:hay_block", {{"axis", "z"}}},
        ConversionCase{175, 13, "minecraft:peony", {{"half", "upper"}}},
        ConversionCase{175, 7, "minecraft:sunflower", {{"half", "lower"}}},
        ConversionCase{182, 8, "minecraft:red_sandstone_slab", {{"half", "top"}}},
        ConversionCase{205, 3, "minecraft:purpur_slab", {{"half", "bottom"}}},
        ConversionCase{183, 13, "minecraft:spruce_fence_gate", {{"facing", "south"}, {"open", "true"}, {"powered", "true"}}},
        ConversionCase{198, 6, "minecraft:end_rod", {{"facing", "up"}}},
        ConversionCase{198, 4, "minecraft:end_rod", {{"facing", "west"}}},
        ConversionCase{218, 15, "minecraft:observer", {{"facing", "up"}, {"powered", "true"}}},
        ConversionCase{218, 2, "minecraft:observer", {{"facing", "north"}, {"powered", "false"}}},
        // Everything else: the id-alone name without properties, or nothing.
        ConversionCase{1, 7, "minecraft:stone", {}},
        ConversionCase{35, 14, "minecraft:white_wool", {}},
        ConversionCase{0, 3, "minecraft:air", {}},
        ConversionCase{36, 0, nullptr, {}},
        ConversionCase{253, 4, nullptr, {}},
        ConversionCase{254, 0, nullptr, {}},
        ConversionCase{300, 0, nullptr, {}},
        // Ids past 255 must not alias onto a family by their low byte.
        ConversionCase{256 + 53, 2, nullptr, {}},
        ConversionCase{256 + 17, 4, nullptr, {}},
        // Data beyond four bits has no legacy meaning.
        ConversionCase{17, 200, nullptr, {}},
        ConversionCase{1, 16, nullptr, {}}));
// clang-format on

TEST(LegacyIds, EveryTableIdConvertsUnlessTheFamilyRefuses) {
  // Only the six-way families refuse, and only for d & 7 of 6 or 7.
  for (std::uint32_t id = 0; id < 256; ++id) {
    for (std::uint8_t d = 0; d < 16; ++d) {
      const bool in_table = get_legacy_type(id, 0).has_value();
      const bool refused =
          (id == 23 || id == 158 || id == 29 || id == 33 || id == 34) && (d & 7) >= 6;
      const auto got = legacy_conversion(id, d);
      EXPECT_EQ(got.has_value(), in_table && !refused) << id << ":" << int(d);
      if (got) {
        EXPECT_EQ(got->name.rfind("minecraft:", 0), 0u) << id << ":" << int(d);
        EXPECT_GT(got->name.size(), 10u) << id << ":" << int(d);
      }
    }
  }
}

TEST(LegacyIds, ConcurrentFirstUseSeesTheSameData) {
  struct Seen {
    std::vector<const char*> names;  // addresses: both threads read one table
    std::vector<std::string> converted;
  };
  const auto collect = [](Seen& out) {
    for (std::uint32_t id = 0; id < 256; ++id) {
      for (std::uint8_t d = 0; d < 16; ++d) {
        const auto name = get_legacy_type(id, d);
        out.names.push_back(name ? name->data() : nullptr);
        const auto state = convert_legacy_data_to_modern_properties(id, d);
        out.converted.push_back(state ? (*state)->to_string() : std::string("-"));
      }
    }
  };
  Seen a;
  Seen b;
  std::thread ta(collect, std::ref(a));
  std::thread tb(collect, std::ref(b));
  ta.join();
  tb.join();
  EXPECT_EQ(a.names, b.names);
  EXPECT_EQ(a.converted, b.converted);
  EXPECT_EQ(
      std::count_if(a.names.begin(), a.names.end(), [](const char* p) { return p != nullptr; }),
      448);
}

}  // namespace
}  // namespace tessra
