// The lazy id store reads back each stored id's real state, or the documented failure.

#include "store/lazy_palette.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/block_state.hpp"
#include "common/position.hpp"

namespace tessra {
namespace {

// Tests compare whole messages, so any change to the store's wording must be matched here. Reads
// outside the box fail with a shorter text, "Position out of bounds", not kNotResizable.
constexpr const char* kNotResizable = "Position out of bounds and store is not resizable";
constexpr const char* kNoPalette = "Can not access blocks if palette is not provided";
constexpr const char* kNotFound = "Temporary ID not found in actual palette";

// A state with no properties; name_at compares names only.
StateRef state(const std::string& name) { return BlockState::make(name, {}); }

// Folds the three outcomes of block_at into one string so that each check is a single comparison:
// the state's name, an empty string where no block is stored, or "error: " and the message.
std::string name_at(const LazyPaletteBlockStoreWrapper& store, BlockPosition p) {
  auto found = store.block_at(p);
  if (!found) return "error: " + found.error().message;
  return *found ? (**found)->name() : "";
}

// Before any palette is given, every read fails with kNoPalette, even for a position with no id,
// such as (0,0,0), or one outside the 4x4x4 box, such as (9,9,9).
TEST(LazyPaletteStore, TranslatesThroughTheLatestPalette) {
  auto store = LazyPaletteBlockStoreWrapper::empty_fixed_from_size(4, 4, 4);
  ASSERT_TRUE(store.set_unknown_block({1, 2, 3}, 5));
  EXPECT_EQ(name_at(store, {1, 2, 3}), std::string("error: ") + kNoPalette);
  EXPECT_EQ(name_at(store, {0, 0, 0}), std::string("error: ") + kNoPalette);
  EXPECT_EQ(name_at(store, {9, 9, 9}), std::string("error: ") + kNoPalette);

  store.set_actual_palette({{5, state("minecraft:stone")}});
  EXPECT_EQ(name_at(store, {1, 2, 3}), "minecraft:stone");
  EXPECT_EQ(name_at(store, {0, 0, 0}), "");
  EXPECT_EQ(name_at(store, {4, 0, 0}), "error: Position out of bounds");

  // The new palette replaces the old one rather than merging with it, so id 5 stored at (1,2,3) is
  // no longer found.
  store.set_actual_palette({{6, state("minecraft:dirt")}});
  EXPECT_EQ(name_at(store, {1, 2, 3}), std::string("error: ") + kNotFound);
  // Ids stored after the palette are translated as well.
  ASSERT_TRUE(store.set_unknown_block_at(0, 0, 0, 6));
  ASSERT_TRUE(store.set_unknown_block_at(1, 2, 3, 6));
  EXPECT_EQ(name_at(store, {0, 0, 0}), "minecraft:dirt");
  EXPECT_EQ(name_at(store, {1, 2, 3}), "minecraft:dirt");
}

// The ids cover zero, negatives, both ends of int32, and values on each side of 65535 and 65536.
// Each goes to its own x in a 16x1x1 row, and all nine must read back through a palette keyed by
// the same ids.
TEST(LazyPaletteStore, AnySignedIdRoundTrips) {
  const std::int32_t ids[] = {0,
                              1,
                              -3,
                              65535,
                              65536,
                              1000000,
                              std::numeric_limits<std::int32_t>::min(),
                              std::numeric_limits<std::int32_t>::max(),
                              -1};
  auto store = LazyPaletteBlockStoreWrapper::empty_fixed_from_size(16, 1, 1);
  std::unordered_map<std::int32_t, StateRef> palette;
  for (std::int32_t i = 0; i < 9; ++i) {
    ASSERT_TRUE(store.set_unknown_block_at(i, 0, 0, ids[i]));
    palette.emplace(ids[i], state("test:id" + std::to_string(ids[i])));
  }
  store.set_actual_palette(std::move(palette));
  for (std::int32_t i = 0; i < 9; ++i) {
    EXPECT_EQ(name_at(store, {i, 0, 0}), "test:id" + std::to_string(ids[i]));
  }
}

// With no palette, no id is found. After set_actual_palette, a separately made air state matches
// by content and gives -7. A state absent from the palette gives nothing.
TEST(LazyPaletteStore, StateToTempId) {
  auto store = LazyPaletteBlockStoreWrapper::empty_fixed_from_size(1, 1, 1);
  const StateRef air = BlockState::air();
  EXPECT_FALSE(store.state_to_temp_id(air));
  store.set_actual_palette(
      {{-7, BlockState::make("minecraft:air", {})}, {2, state("minecraft:stone")}});
  EXPECT_EQ(store.state_to_temp_id(air), std::optional<std::int32_t>(-7))
      << "equal content matches";
  EXPECT_FALSE(store.state_to_temp_id(state("minecraft:dirt")));
}

// The cases are a coordinate on the far face of each axis, a negative coordinate, int32 minimum,
// and boxes with a zero or negative extent. A fixed store cannot grow, so each must be refused
// with kNotResizable.
TEST(LazyPaletteStore, RefusesPositionsOutsideTheBox) {
  const struct {
    std::array<std::int32_t, 3> size;
    BlockPosition p;
  } cases[] = {{{4, 4, 4}, {4, 0, 0}},
               {{4, 4, 4}, {0, 4, 0}},
               {{4, 4, 4}, {0, 0, 4}},
               {{4, 4, 4}, {-1, 0, 0}},
               {{0, 4, 4}, {0, 0, 0}},
               {{-1, 4, 4}, {0, 0, 0}},
               {{4, 4, 4}, {std::numeric_limits<std::int32_t>::min(), 0, 0}}};
  for (const auto& c : cases) {
    auto store =
        LazyPaletteBlockStoreWrapper::empty_fixed_from_size(c.size[0], c.size[1], c.size[2]);
    auto set = store.set_unknown_block(c.p, 1);
    ASSERT_FALSE(set) << c.p.to_string();
    EXPECT_EQ(set.error().message, kNotResizable);
  }
  auto empty = LazyPaletteBlockStoreWrapper::empty_fixed_from_size(3, -2, 3);
  // A box with a negative extent yields a walk with no positions at all.
  EXPECT_FALSE(empty.iter(AxisOrder::XYZ)->next());
}

TEST(LazyPaletteStore, BatchStopsAtTheFirstBadEntryKeepingEarlierOnes) {
  auto store = LazyPaletteBlockStoreWrapper::empty_fixed_from_size(64, 64, 2);
  std::vector<BlockPosition> positions(kUnknownBlockBatch);
  std::vector<std::int32_t> ids(kUnknownBlockBatch);
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(kUnknownBlockBatch); ++i) {
    // Index i goes to (i % 64, i / 64), so index 4095, read below, is (63, 63) on z = 0.
    positions[i] = {i % 64, i / 64, 0};
    ids[i] = i % 3;
  }
  ASSERT_TRUE(
      store.set_unknown_blocks(std::span<const BlockPosition, kUnknownBlockBatch>(positions),
                               std::span<const std::int32_t, kUnknownBlockBatch>(ids)));
  for (auto& p : positions) p.z = 1;
  // Entry 100 lands at z = 2, outside the two-layer box, so the batch fails there. Entries 0..99
  // stay written and entries 101 onward are never stored.
  positions[100] = {0, 0, 2};
  auto failed =
      store.set_unknown_blocks(std::span<const BlockPosition, kUnknownBlockBatch>(positions),
                               std::span<const std::int32_t, kUnknownBlockBatch>(ids));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, kNotResizable);
  store.set_actual_palette({{0, state("test:a")}, {1, state("test:b")}, {2, state("test:c")}});
  // Index 99 has id 99 % 3 = 0 (test:a) and was kept. Index 101 was after the failure, so it reads
  // empty. Index 4095 (4095 % 3 = 0) is from the first batch on z = 0.
  EXPECT_EQ(name_at(store, {99 % 64, 99 / 64, 1}), "test:a");
  EXPECT_EQ(name_at(store, {101 % 64, 101 / 64, 1}), "");
  EXPECT_EQ(name_at(store, {4095 % 64, 4095 / 64, 0}), "test:a");
}

// Filled in the file order (x fastest, then z, then y) and read back in
// another; the sizes leave partial pages at the far side of each axis.
TEST(LazyPaletteStore, DenseBoxesRoundTripInAnyOrder) {
  const std::array<std::int32_t, 3> sizes[] = {{19, 7, 23}, {72, 3, 9}, {265, 2, 3}, {1, 1, 1}};
  for (const auto& s : sizes) {
    auto store = LazyPaletteBlockStoreWrapper::empty_fixed_from_size(s[0], s[1], s[2]);
    // Coordinates are never negative here, so % 11 gives 0..10 and the ids span -4..6, every one
    // covered by the palette built below.
    auto id_of = [](BlockPosition p) { return (p.x * 7 + p.y * 13 + p.z * 3) % 11 - 4; };
    auto fill = store.iter(AxisOrder::YZX);
    while (auto p = fill->next()) ASSERT_TRUE(store.set_unknown_block(*p, id_of(*p)));
    std::unordered_map<std::int32_t, StateRef> palette;
    for (std::int32_t id = -4; id <= 6; ++id)
      palette.emplace(id, state("test:" + std::to_string(id)));
    store.set_actual_palette(std::move(palette));
    auto read = store.iter(AxisOrder::XYZ);
    std::size_t visited = 0;
    while (auto p = read->next()) {
      ASSERT_EQ(name_at(store, *p), "test:" + std::to_string(id_of(*p))) << p->to_string();
      ++visited;
    }
    // Checks that the XYZ walk yields exactly as many positions as the box holds.
    EXPECT_EQ(visited, static_cast<std::size_t>(s[0]) * s[1] * s[2]);
  }
}

TEST(LazyPaletteStore, RefusesTheId65536InsteadOfWrappingTheSlot) {
  auto store = LazyPaletteBlockStoreWrapper::empty_fixed_from_size(256, 256, 2);
  // Large ids take the hashed path, small ones the direct table: use both.
  auto id_for = [](std::int32_t i) { return i % 2 ? i : -i - 100000; };
  // The z = 0 layer takes 65535 distinct ids: odd i as is, even i as -i - 100000.
  for (std::int32_t i = 0; i < 65535; ++i) {
    ASSERT_TRUE(store.set_unknown_block_at(i % 256, i / 256, 0, id_for(i)));
  }
  auto refused = store.set_unknown_block_at(255, 255, 0, 7777777);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Palette is full: at most 65535 distinct block ids per store");
  ASSERT_TRUE(store.set_unknown_block_at(0, 0, 1, id_for(65534)));
  store.set_actual_palette({{id_for(65534), state("test:last")}, {7777777, state("test:never")}});
  EXPECT_EQ(name_at(store, {0, 0, 1}), "test:last");
  // (254, 255, 0) is i = 65534 (254 + 255 * 256), so it holds id_for(65534), the last id accepted.
  EXPECT_EQ(name_at(store, {254, 255, 0}), "test:last");
  EXPECT_EQ(name_at(store, {255, 255, 0}), "");
  // (0,0,0) holds id_for(0) = -100000, which this palette lacks.
  EXPECT_EQ(name_at(store, {0, 0, 0}), std::string("error: ") + kNotFound);
}

}  // namespace
}  // namespace tessra
