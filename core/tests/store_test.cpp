// The paged store reads back the last write everywhere, interns states once, refuses clearly.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "common/block_state.hpp"
#include "common/position.hpp"
#include "store/blockstore.hpp"
#include "store/paging.hpp"

namespace tessra {
namespace {

// The refusal message that set_block_at, remove_block_at and insert return for a position outside
// the box of a store that cannot grow; block_at reports the shorter "Position out of bounds"
// instead.
constexpr const char* kNotResizable = "Position out of bounds and store is not resizable";

// Builds a state with the given name and no properties, so two calls with the same name give equal
// content in separate objects.
StateRef state(const std::string& name) { return BlockState::make(name, {}); }

// Folds block_at's three outcomes into one comparable string: a failure becomes "error: " plus its
// message, an empty slot becomes "", and a stored state becomes its name.
std::string name_at(const BlockStore& store, BlockPosition p) {
  auto found = store.block_at(p);
  if (!found) return "error: " + found.error().message;
  // found holds an optional state, so *found tests whether the slot is filled and **found is the
  // StateRef itself.
  return *found ? (**found)->name() : "";
}

// The table fixes the extent thresholds: sizes below 72 give 8, below 136 give 16, below 264 give
// 32, and larger ones give 64; 0, 1 and -1 give 8, while -8, -100 and INT32_MAX give 64.
TEST(PagedBlockStore, PageExtentFollowsBoxSize) {
  const struct {
    std::int32_t size;
    std::int32_t extent;
  } cases[] = {{0, 8},    {1, 8},    {71, 8},    {72, 16},        {135, 16},
               {136, 32}, {263, 32}, {264, 64},  {300, 64},       {100000, 64},
               {-1, 8},   {-8, 64},  {-100, 64}, {2147483647, 64}};
  for (const auto& c : cases) {
    EXPECT_EQ(page_extent_for_size(c.size), c.extent) << "size " << c.size;
  }
  using Extents = std::array<std::int32_t, 3>;
  // Extents are picked per axis from that axis's size, so a 16-cube box uses 8 on every axis.
  EXPECT_EQ(PagedBlockStore::new_for_boundary({0, 0, 0, 16, 16, 16})->page_size(),
            (Extents{8, 8, 8}));
  // Sizes 100, 200 and 5 fall in the 16, 32 and 8 bands respectively.
  EXPECT_EQ(PagedBlockStore::new_for_fixed_boundary({0, 0, 0, 100, 200, 5})->page_size(),
            (Extents{16, 32, 8}));
  EXPECT_EQ(PagedBlockStore::new_for_boundary({0, 0, 0, 300, 1, 300})->page_size(),
            (Extents{64, 8, 64}));
}

TEST(PagedBlockStore, MatchesAModelUnderRandomWritesAndRemovals) {
  // Negative corner and sizes that cross page -1/0 on every axis.
  const Boundary box{-20, -64, -20, 40, 80, 37};
  auto store = PagedBlockStore::new_for_boundary(box);
  // The model check relies on out-of-box writes being refused, which only holds when the store
  // cannot grow.
  ASSERT_FALSE(store->resizable());
  // A fixed seed makes every failure reproducible, and each assertion prints it.
  const std::uint32_t seed = 20240611;
  std::mt19937 rng(seed);
  // An absent key stands for an empty slot, matching name_at's "".
  std::map<std::tuple<int, int, int>, std::string> model;
  const std::vector<StateRef> states = {state("minecraft:stone"), state("minecraft:dirt"),
                                        state("minecraft:oak_log"), BlockState::air()};
  auto random_pos = [&] {
    // rng() % d_x gives an offset in [0, d_x); on y, for example, -64 + [0, 80) covers -64 through
    // 15.
    return BlockPosition{box.min_x + static_cast<std::int32_t>(rng() % box.d_x),
                         box.min_y + static_cast<std::int32_t>(rng() % box.d_y),
                         box.min_z + static_cast<std::int32_t>(rng() % box.d_z)};
  };
  for (int i = 0; i < 20000; ++i) {
    const BlockPosition p = random_pos();
    const auto key = std::make_tuple(p.x, p.y, p.z);
    // About one step in five removes a block; the rest write one.
    if (rng() % 5 == 0) {
      const auto removed = store->remove_block_at(p);
      // A removal must succeed when the model held a block there; otherwise the store may either
      // succeed, as it does where no page exists yet, or report the empty-slot message.
      if (model.erase(key)) {
        ASSERT_TRUE(removed) << removed.error().message;
      } else if (!removed) {
        ASSERT_EQ(removed.error().message, "No block to erase at given coordinates");
      }
    } else {
      // A fresh object with equal content must land on the same palette entry.
      const StateRef& s = states[rng() % states.size()];
      // Half the writes pass a freshly made state, so interning must compare content rather than
      // object identity.
      const StateRef written = rng() % 2 ? s : BlockState::make(s->name(), {});
      ASSERT_TRUE(store->set_block_at(p, written));
      model[key] = s->name();
    }
  }
  // Air counts as one of the four states, and removals never shrink the palette, so exactly four
  // entries remain.
  ASSERT_EQ(store->palette().size(), states.size()) << "seed " << seed;
  // Every position in the box is compared against the model, not only the written ones.
  auto walk = box.walk(AxisOrder::XYZ);
  while (auto p = walk.next()) {
    const auto it = model.find({p->x, p->y, p->z});
    ASSERT_EQ(name_at(*store, *p), it == model.end() ? "" : it->second)
        << p->to_string() << " seed " << seed;
  }
}

TEST(PagedBlockStore, OutOfBoxAndEmptySlotFailures) {
  const Boundary box{0, 0, 0, 16, 16, 16};
  auto store = PagedBlockStore::new_for_boundary(box);
  EXPECT_EQ(name_at(*store, {3, 3, 3}), "");
  // The box spans 0 through 15, so 16 is the first coordinate outside it.
  EXPECT_EQ(name_at(*store, {16, 0, 0}), "error: Position out of bounds");
  EXPECT_EQ(name_at(*store, {0, -1, 0}), "error: Position out of bounds");

  // One past the maximum corner: refused and nothing enters the palette.
  auto set = store->set_block_at({16, 16, 16}, state("minecraft:stone"));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message, kNotResizable);
  // The refusal comes before interning and before any page is made, so neither the palette nor the
  // page count changes.
  EXPECT_TRUE(store->palette().empty());
  EXPECT_EQ(store->page_count(), 0u);

  auto removed = store->remove_block_at({-1, 0, 0});
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message, kNotResizable);
  // Removing where no page has been made reports success.
  EXPECT_TRUE(store->remove_block_at({12, 12, 12})) << "no page there yet";

  ASSERT_TRUE(store->set_block_at({1, 1, 1}, state("minecraft:stone")));
  // With an extent of 8, (1,1,1) and (2,2,2) share a page, so this reaches the empty-slot check
  // inside an existing page.
  removed = store->remove_block_at({2, 2, 2});  // same page, empty slot
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message, "No block to erase at given coordinates");
  ASSERT_TRUE(store->remove_block_at({1, 1, 1}));
  EXPECT_EQ(name_at(*store, {1, 1, 1}), "");
  EXPECT_EQ(store->palette().size(), 1u) << "removal keeps the palette";
}

TEST(PagedBlockStore, AirIsStoredButNotIterated) {
  auto store = PagedBlockStore::new_for_boundary({0, 0, 0, 2, 2, 2});
  ASSERT_TRUE(store->set_block_at({0, 1, 0}, BlockState::air()));
  ASSERT_TRUE(store->set_block_at({1, 1, 1}, state("minecraft:stone")));
  ASSERT_TRUE(store->set_block_at({0, 0, 0}, state("minecraft:stone")));
  // Air is a real stored state and reads back by name, unlike an empty slot.
  EXPECT_EQ(name_at(*store, {0, 1, 0}), "minecraft:air");
  EXPECT_EQ(store->palette().size(), 2u);

  // The iterator skips air, so only the two stone blocks appear, and (0,0,0) comes before (1,1,1).
  auto it = store->block_iterator(AxisOrder::YZX);
  std::vector<BlockPosition> seen;
  while (auto item = it->next()) {
    ASSERT_TRUE(item->second);
    EXPECT_EQ(item->second->name(), "minecraft:stone");
    seen.push_back(item->first);
  }
  EXPECT_EQ(seen, (std::vector<BlockPosition>{{0, 0, 0}, {1, 1, 1}}));
}

TEST(PagedBlockStore, PagesAreMadeOnlyWhereWritten) {
  // The box is 2,000,000 wide on x and z, so each axis uses an extent of 64.
  auto store = PagedBlockStore::new_for_boundary({-1000000, -64, -1000000, 2000000, 384, 2000000});
  const BlockPosition far[] = {
      {-1000000, -64, -1000000}, {999999, 319, 999999}, {-1, -1, -1}, {0, 0, 0}};
  for (const BlockPosition& p : far) ASSERT_TRUE(store->set_block_at(p, state("minecraft:stone")));
  // Each of the four writes lands in its own page, so pages exist only where something was
  // written.
  EXPECT_EQ(store->page_count(), 4u);
  for (const BlockPosition& p : far) EXPECT_EQ(name_at(*store, p), "minecraft:stone");
  // A neighbour of a written block still reads as empty.
  EXPECT_EQ(name_at(*store, {-2, -1, -1}), "");
}

TEST(PagedBlockStore, ShrunkBoundaryHidesBlocksOutsideIt) {
  auto store = PagedBlockStore::new_for_boundary({0, 0, 0, 8, 8, 8});
  ASSERT_TRUE(store->set_block_at({7, 7, 7}, state("minecraft:stone")));
  // Shrinking the box hides the block but does not delete it, as restoring the box shows.
  store->set_boundary({0, 0, 0, 4, 4, 4});
  EXPECT_EQ(store->boundary(), (Boundary{0, 0, 0, 4, 4, 4}));
  EXPECT_EQ(name_at(*store, {7, 7, 7}), "error: Position out of bounds");
  store->set_boundary({0, 0, 0, 8, 8, 8});
  EXPECT_EQ(name_at(*store, {7, 7, 7}), "minecraft:stone");
}

TEST(PagedBlockStore, RefusesTheState65536InsteadOfWrappingTheSlot) {
  // The box has 131072 slots, so the palette fills long before space runs out.
  auto store = PagedBlockStore::new_for_boundary({0, 0, 0, 256, 256, 2});
  for (std::int32_t i = 0; i < 65535; ++i) {
    // Index i goes to x = i % 256 and y = i / 256, so states 0 through 65534 fill all of z = 0
    // except (255,255,0).
    ASSERT_TRUE(store->set_block_at({i % 256, i / 256, 0}, state("test:s" + std::to_string(i))));
  }
  ASSERT_EQ(store->palette().size(), 65535u);
  const BlockPosition last{255, 255, 0};  // still empty
  // The 65536th distinct state is refused, leaving the slot empty and the palette unchanged.
  auto refused = store->set_block_at(last, state("test:one_too_many"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Palette is full: at most 65535 distinct block states per store");
  EXPECT_EQ(name_at(*store, last), "");
  EXPECT_EQ(store->palette().size(), 65535u);
  // Known states, the last one included, still go in.
  ASSERT_TRUE(store->set_block_at(last, state("test:s65534")));
  ASSERT_TRUE(store->set_block_at({0, 0, 1}, state("test:s0")));
  EXPECT_EQ(name_at(*store, last), "test:s65534");
  EXPECT_EQ(name_at(*store, {0, 0, 1}), "test:s0");
}

TEST(PagedBlockStore, InsertStopsAtTheFirstFailureAndKeepsEarlierBlocks) {
  auto store = PagedBlockStore::new_for_boundary({0, 0, 0, 4, 4, 4});
  const std::vector<Block> blocks = {{{9, 9, 9}, state("minecraft:dirt")},
                                     {{0, 0, 0}, state("minecraft:stone")},
                                     {{1, 0, 0}, state("minecraft:stone")},
                                     {{4, 0, 0}, state("minecraft:stone")},
                                     {{2, 0, 0}, state("minecraft:stone")}};
  // insert takes a start and a count, so this writes the blocks at indices 1 and 2.
  ASSERT_TRUE(store->insert(blocks, 1, 2));
  // Indices 1 through 4 are tried; index 3 at (4,0,0) lies outside the box, so the run stops there
  // and index 4 is never written.
  auto failed = store->insert(blocks, 1, 4);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, kNotResizable);
  EXPECT_EQ(name_at(*store, {1, 0, 0}), "minecraft:stone");
  EXPECT_EQ(name_at(*store, {2, 0, 0}), "");
  // The dirt at index 0 was never inserted, so stone is the only palette entry.
  EXPECT_EQ(store->palette().size(), 1u);
  // A range past the list's end is refused before anything is written.
  auto past = store->insert(blocks, 4, 2);
  ASSERT_FALSE(past);
  EXPECT_EQ(name_at(*store, {2, 0, 0}), "");
  // An empty range that starts exactly at the end is accepted.
  EXPECT_TRUE(store->insert(blocks, 5, 0));
}

TEST(ArrayPage, SlotsCountsAndRefusals) {
  // Built without a layout argument, the page uses ZYX.
  ArrayPage page(8, 4, 2);
  EXPECT_EQ(page.layout(), AxisOrder::ZYX);
  EXPECT_FALSE(page.load(0, 0, 0));
  // Index 0 is a valid value, distinct from an empty slot.
  ASSERT_TRUE(page.store(7, 3, 1, 0));
  ASSERT_TRUE(page.store(7, 3, 1, 65534));  // overwrite keeps the count
  ASSERT_TRUE(page.store(0, 1, 0, 5));
  EXPECT_EQ(page.count(), 2u);
  EXPECT_EQ(page.load(7, 3, 1), std::optional<std::uint16_t>(65534));
  EXPECT_EQ(page.load(0, 1, 0), std::optional<std::uint16_t>(5));

  // (-1, 2, 0) and (8, 0, 0) would alias slots 15 and 8 if only the linear
  // index were checked; both must be refused.
  const std::array<std::int32_t, 3> outside[] = {
      {8, 0, 0}, {-1, 2, 0}, {0, 4, 0}, {0, 0, 2}, {0, -1, 1}};
  for (const auto& [x, y, z] : outside) {
    const std::string expected = "Out of bounds: (" + std::to_string(x) + ", " + std::to_string(y) +
                                 ", " + std::to_string(z) + ")";
    auto stored = page.store(x, y, z, 1);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().message, expected);
    auto erased = page.erase(x, y, z);
    ASSERT_FALSE(erased);
    EXPECT_EQ(erased.error().message, expected);
    EXPECT_FALSE(page.load(x, y, z));
  }
  // (7,1,0) maps to slot 15, the same slot (-1,2,0) would have aliased.
  EXPECT_FALSE(page.load(7, 1, 0)) << "slot 15 must be untouched";
  // 65535 is refused as a slot value.
  EXPECT_FALSE(page.store(1, 1, 1, 65535)) << "65535 + 1 would read back as an empty slot";

  auto erased = page.erase(1, 1, 1);
  ASSERT_FALSE(erased);
  EXPECT_EQ(erased.error().message, "No block to erase at given coordinates");
  ASSERT_TRUE(page.erase(0, 1, 0));
  EXPECT_FALSE(page.load(0, 1, 0));
  EXPECT_EQ(page.count(), 1u);
}

TEST(ArrayPage, EveryLayoutGivesEachPositionItsOwnSlot) {
  const AxisOrder layouts[] = {AxisOrder::XYZ, AxisOrder::XZY, AxisOrder::YXZ,
                               AxisOrder::YZX, AxisOrder::ZXY, AxisOrder::ZYX};
  for (const AxisOrder layout : layouts) {
    ArrayPage page(3, 4, 5, layout);
    auto value = [](int x, int y, int z) {
      // Each coordinate becomes its own decimal digit, so any two positions sharing a slot would
      // read back a wrong value.
      return static_cast<std::uint16_t>(x * 100 + y * 10 + z);
    };
    for (int x = 0; x < 3; ++x)
      for (int y = 0; y < 4; ++y)
        for (int z = 0; z < 5; ++z) ASSERT_TRUE(page.store(x, y, z, value(x, y, z)));
    // 3 × 4 × 5 = 60 distinct slots were filled, so no two positions collided.
    EXPECT_EQ(page.count(), 60u);
    for (int x = 0; x < 3; ++x)
      for (int y = 0; y < 4; ++y)
        for (int z = 0; z < 5; ++z)
          ASSERT_EQ(page.load(x, y, z), std::optional<std::uint16_t>(value(x, y, z)))
              << static_cast<int>(layout) << ": " << x << " " << y << " " << z;
  }
}

}  // namespace
}  // namespace tessra
