// Legacy pairs convert to complete states of the target version; 1.12 names find their ids.
#include "formats/mcedit/legacy_ids.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/block_state.hpp"

namespace tessra {
namespace {

// Walks every id 0..255 with every data value 0..15. Each pair with a state must give text that
// parses and prints back unchanged. The listed flags must add up to 1682.
TEST(LegacyIds, EveryIdOfABlockHasAStateForEveryDataValue) {
  std::size_t listed = 0;
  for (std::uint32_t id = 0; id < 256; ++id) {
    for (std::uint8_t d = 0; d < 16; ++d) {
      SCOPED_TRACE(std::to_string(id) + ":" + std::to_string(d));
      const auto found = legacy_state(id, d);
      // 253 and 254 never named a block.
      ASSERT_EQ(found.has_value(), id != 253 && id != 254);
      if (!found) continue;
      listed += found->listed;
      // Each text is a state our parser reads back to the same text, keys in order.
      const auto state = BlockState::from_string(found->text);
      ASSERT_TRUE(state.has_value()) << state.error().message;
      EXPECT_EQ((*state)->to_string(), found->text);
      // rfind from position 0 tests only a prefix: each text starts with "minecraft:".
      EXPECT_EQ(found->text.rfind("minecraft:", 0), 0u);
    }
  }
  EXPECT_EQ(listed, 1682u) << "the pairs the flattening lists";
  // Out-of-range inputs give nothing rather than being reduced. Id 256 and 309, whose low byte 53
  // is a real id, fail, as do the largest uint32 and data values 16 and 200.
  EXPECT_FALSE(legacy_state(256, 0).has_value());
  EXPECT_FALSE(legacy_state(256 + 53, 2).has_value()) << "no aliasing by the low byte";
  EXPECT_FALSE(legacy_state(0xFFFFFFFFu, 0).has_value());
  EXPECT_FALSE(legacy_state(1, 16).has_value());
  EXPECT_FALSE(legacy_state(17, 200).has_value());
  // The states are texts of this one target version.
  EXPECT_EQ(legacy_target_version(), "1.21.4");
}

// One expected conversion: the legacy id and data value, the exact state text, and whether the
// pair is listed. In rows with listed false, an unlisted data value falls back to a state; for
// example, 53:10 gives the same stairs as 53:0, and 1:7 gives plain stone.
struct StateCase {
  std::uint32_t id;
  std::uint8_t data;
  const char* text;
  bool listed;
};

// The pairs the old table got wrong, each rename, and the unlisted-value rule.
// clang-format off
constexpr StateCase kStateCases[] = {
    {155, 3, "minecraft:quartz_pillar[axis=x]", true},
    {155, 5, "minecraft:quartz_block", false},
    {44, 15, "minecraft:quartz_slab[type=top,waterlogged=false]", true},
    {44, 0, "minecraft:smooth_stone_slab[type=bottom,waterlogged=false]", true},
    {43, 0, "minecraft:smooth_stone_slab[type=double,waterlogged=false]", true},
    {43, 8, "minecraft:smooth_stone", true},
    {63, 8, "minecraft:oak_sign[rotation=8,waterlogged=false]", true},
    {68, 3, "minecraft:oak_wall_sign[facing=south,waterlogged=false]", true},
    {64, 1, "minecraft:oak_door[facing=south,half=lower,hinge=right,open=false,powered=false]", true},
    {71, 3, "minecraft:iron_door[facing=north,half=lower,hinge=right,open=false,powered=false]", true},
    {64, 8, "minecraft:oak_door[facing=east,half=upper,hinge=left,open=false,powered=false]", true},
    {78, 1, "minecraft:snow[layers=2]", true},
    {78, 8, "minecraft:snow[layers=1]", false},
    {99, 5, "minecraft:brown_mushroom_block[down=false,east=false,north=false,south=false,up=true,west=false]", true},
    {100, 15, "minecraft:mushroom_stem[down=true,east=true,north=true,south=true,up=true,west=true]", true},
    {115, 2, "minecraft:nether_wart[age=2]", true},
    {31, 0, "minecraft:dead_bush", true},
    {31, 1, "minecraft:short_grass", true},
    {208, 0, "minecraft:dirt_path", true},
    {118, 0, "minecraft:cauldron", true},
    {118, 2, "minecraft:water_cauldron[level=2]", true},
    {139, 1, "minecraft:mossy_cobblestone_wall[east=none,north=none,south=none,up=false,waterlogged=false,west=none]", true},
    {53, 0, "minecraft:oak_stairs[facing=east,half=bottom,shape=straight,waterlogged=false]", true},
    {53, 10, "minecraft:oak_stairs[facing=east,half=bottom,shape=straight,waterlogged=false]", false},
    {36, 3, "minecraft:moving_piston[facing=south,type=normal]", true},
    {50, 5, "minecraft:torch", true},
    {50, 0, "minecraft:wall_torch[facing=east]", false},
    {1, 7, "minecraft:stone", false},
    {0, 5, "minecraft:air", false},
    {2, 0, "minecraft:grass_block[snowy=false]", true},
    {18, 4, "minecraft:oak_leaves[distance=1,persistent=true,waterlogged=false]", true},
};
// clang-format on

TEST(LegacyIds, StatesAreTheFlattenedOnesUnderTodaysNames) {
  for (const StateCase& c : kStateCases) {
    SCOPED_TRACE(std::to_string(c.id) + ":" + std::to_string(c.data));
    // Each row must exist and match both its text and its listed flag exactly.
    const auto found = legacy_state(c.id, c.data);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->text, c.text);
    EXPECT_EQ(found->listed, c.listed);
  }
}

// Lookup is by exact text. A missing namespace, other letter case, a trailing space, an empty name
// or a bare namespace find nothing. Both the silver and light_gray shulker box names give 227.
TEST(LegacyIds, NamesOfThe1_12RegistryFindTheirIds) {
  struct Case {
    const char* name;
    std::optional<std::uint8_t> id;
  };
  const Case cases[] = {
      {"minecraft:wool", 35},
      {"minecraft:air", 0},
      {"minecraft:grass", 2},  // the grass block then, not today's short grass
      {"minecraft:stone_slab", 44},
      {"minecraft:structure_block", 255},
      {"minecraft:silver_shulker_box", 227},
      {"minecraft:light_gray_shulker_box", 227},
      {"minecraft:silver_glazed_terracotta", 243},
      {"minecraft:red_wool", std::nullopt},  // a name of today only
      {"wool", std::nullopt},
      {"minecraft:Wool", std::nullopt},
      {"minecraft:wool ", std::nullopt},
      {"", std::nullopt},
      {"minecraft:", std::nullopt},
      {"~", std::nullopt},  // past every name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing optionals checks both that an id is found and which id it is.
    EXPECT_EQ(legacy_id_of_name(c.name), c.id);
  }
}

}  // namespace
}  // namespace tessra
