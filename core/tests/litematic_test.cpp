// Litematica schematics: regions land in world coordinates whatever the signs of their sizes,
// packed indices of every width are read (entries spanning two longs included), overlapping
// regions merge or fail as documented, malformed documents fail with their messages without
// reading past the data, the writer's documents hold what Litematica expects and read back to
// the same blocks, and the real files give the counts their own arrays hold.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/block_state.hpp"
#include "detect/any_reader.hpp"
#include "formats/litematica/litematic_reader.hpp"
#include "formats/litematica/litematic_writer.hpp"
#include "io/memory.hpp"
#include "nbt/decode.hpp"
#include "nbt/value.hpp"
#include "support/blocks.hpp"
#include "support/corpus.hpp"
#include "support/gzip.hpp"
#include "support/nbt_bytes.hpp"

namespace tessra {
namespace {

using Bytes = std::vector<std::byte>;
using nbt::Compound;
using nbt::Kind;
using nbt::Value;
using testing::describe;
using testing::gzip_chain_into;
using testing::gzip_chain_over;
using testing::read_all;
using testing::state;

// The ends of int32, used to put regions at the edges of the coordinate range and as starting
// values for the min and max in count_from_tree.
constexpr std::int32_t kIntMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kIntMin = std::numeric_limits<std::int32_t>::min();

// --- documents built in code ----------------------------------------------------

// The smallest width of at least 2 bits whose values reach every palette entry.
int bits_for(std::size_t palette_size) {
  // The loop doubles the reach until it covers the palette. 1 entry gives 2 bits, 17 gives 5 (16 <
  // 17), 1025 gives 11, and 32769 gives 16.
  int bits = 2;
  while ((std::uint64_t{1} << bits) < palette_size) ++bits;
  return bits;
}

// Bit by bit, from bit 0 of long 0 upward.
nbt::LongArray pack(const std::vector<std::uint32_t>& indices, int bits) {
  const std::uint64_t total = indices.size() * static_cast<std::uint64_t>(bits);
  // Rounded up to whole longs: 33 entries of 2 bits take 66 bits, so 2 longs.
  std::vector<std::uint64_t> longs((total + 63) / 64, 0);
  for (std::size_t i = 0; i < indices.size(); ++i) {
    for (int b = 0; b < bits; ++b) {
      if ((indices[i] >> b) & 1u) {
        const std::uint64_t at =
            i * static_cast<std::uint64_t>(bits) + static_cast<std::uint64_t>(b);
        // Bit b of entry i lands at overall bit i * bits + b. At 5 bits, entry 12 fills bits
        // 60..64 and so crosses into long 1.
        longs[at / 64] |= std::uint64_t{1} << (at % 64);
      }
    }
  }
  return nbt::LongArray(longs.begin(), longs.end());
}

// The Compound of Ints x, y, z that both "Position" and "Size" take.
Value xyz(std::int32_t x, std::int32_t y, std::int32_t z) {
  Compound c;
  c.set("x", Value::of_int(x));
  c.set("y", Value::of_int(y));
  c.set("z", Value::of_int(z));
  return Value::of_compound(std::move(c));
}

// An empty List of Compounds, used for the four lists a region carries that these tests leave
// empty.
Value empty_list() { return Value::of_list(nbt::List{Kind::Compound, {}}); }

// Palette entries from state texts: "Name", and "Properties" in the text's order.
Value palette_of(const std::vector<std::string>& texts) {
  nbt::List list{Kind::Compound, {}};
  for (const std::string& text : texts) {
    const StateRef s = state(text);
    Compound entry;
    entry.set("Name", Value::of_string(s->name()));
    // "Properties" is left out when the state has none, so an air entry holds only "Name".
    if (!s->properties().empty()) {
      Compound properties;
      for (const auto& [k, v] : s->properties()) properties.set(k, Value::of_string(v));
      entry.set("Properties", Value::of_compound(std::move(properties)));
    }
    list.values.push_back(Value::of_compound(std::move(entry)));
  }
  return Value::of_list(std::move(list));
}

// A region as the test writes it: the position and size are stored as given, and a size may be
// negative along any axis. The indices point into the palette.
struct RegionSpec {
  std::string name;
  std::array<std::int32_t, 3> position;
  std::array<std::int32_t, 3> size;
  std::vector<std::string> palette;
  std::vector<std::uint32_t> indices;  // in the packed order: x fastest, then z, then y
};

Compound region_of(const RegionSpec& r) {
  Compound c;
  c.set("Position", xyz(r.position[0], r.position[1], r.position[2]));
  c.set("Size", xyz(r.size[0], r.size[1], r.size[2]));
  c.set("BlockStatePalette", palette_of(r.palette));
  // The packed width follows the palette size through bits_for, which is the width the reader is
  // expected to derive.
  c.set("BlockStates", Value::of_long_array(pack(r.indices, bits_for(r.palette.size()))));
  for (const char* list : {"TileEntities", "Entities", "PendingBlockTicks", "PendingFluidTicks"})
    c.set(list, empty_list());
  return c;
}

// A root as these tests give it to the reader: data version 3465, format version 6, a Metadata
// compound with name and region count, and the regions keyed by their names.
Compound document(std::vector<std::pair<std::string, Compound>> regions) {
  Compound metadata;
  metadata.set("Name", Value::of_string("test"));
  metadata.set("RegionCount", Value::of_int(static_cast<std::int32_t>(regions.size())));
  Compound all;
  for (auto& [name, region] : regions) all.set(name, Value::of_compound(std::move(region)));
  Compound root;
  root.set("MinecraftDataVersion", Value::of_int(3465));
  root.set("Version", Value::of_int(6));
  root.set("Metadata", Value::of_compound(std::move(metadata)));
  root.set("Regions", Value::of_compound(std::move(all)));
  return root;
}

Compound document(const std::vector<RegionSpec>& specs) {
  std::vector<std::pair<std::string, Compound>> regions;
  for (const RegionSpec& r : specs) regions.emplace_back(r.name, region_of(r));
  return document(std::move(regions));
}

Bytes encoded(Compound root) { return testing::encoded(Value::of_compound(std::move(root))); }

// The reader sees the NBT bytes directly with no gzip layer. The writer and corpus tests wrap
// their files with gzip_chain_over instead.
std::unique_ptr<LitematicSchematicInputStream> reader_over(Bytes bytes) {
  return std::make_unique<LitematicSchematicInputStream>(
      std::make_unique<BufferedReader>(std::make_unique<MemorySource>(std::move(bytes))));
}

// The blocks a region spec holds, worked out from the format's description:
// entry i is at offset (i % |sx|, i / (|sx| |sz|), i / |sx| % |sz|) from the
// region's lowest corner.
std::vector<Block> blocks_of(const RegionSpec& r) {
  std::array<std::int64_t, 3> low{};
  std::array<std::int64_t, 3> extent{};
  for (std::size_t a = 0; a < 3; ++a) {
    extent[a] = r.size[a] < 0 ? -std::int64_t{r.size[a]} : r.size[a];
    // A negative size reaches down from the position, so the lowest corner is position + size + 1:
    // position 6 with size -2 gives 5, covering 5..6.
    low[a] = r.size[a] < 0 ? std::int64_t{r.position[a]} + r.size[a] + 1 : r.position[a];
  }
  std::vector<Block> out;
  for (std::size_t i = 0; i < r.indices.size(); ++i) {
    const StateRef s = state(r.palette[r.indices[i]]);
    // Air is skipped, since the reader hands out no block for it.
    if (s->is_air()) continue;
    const auto k = static_cast<std::int64_t>(i);
    // With extents (2, 1, 2), entry 3 gives x = 3 % 2 = 1, y = 3 / 4 = 0 and z = 3 / 2 % 2 = 1,
    // i.e. (1, 0, 1) from the low corner.
    out.push_back(Block{{static_cast<std::int32_t>(low[0] + k % extent[0]),
                         static_cast<std::int32_t>(low[1] + k / (extent[0] * extent[2])),
                         static_cast<std::int32_t>(low[2] + k / extent[0] % extent[2])},
                        s});
  }
  return out;
}

// Orders by x, then y, then z, the order the reader hands blocks out, so that describe texts
// compare directly.
void sort_xyz(std::vector<Block>& blocks) {
  std::sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) {
    return std::tie(a.position.x, a.position.y, a.position.z) <
           std::tie(b.position.x, b.position.y, b.position.z);
  });
}

// Entry 0 is air and every other entry a distinct name, so index 0 yields no block and each other
// index a block of its own.
std::vector<std::string> numbered_palette(std::size_t n) {
  std::vector<std::string> out{"minecraft:air"};
  for (std::size_t i = 1; i < n; ++i) out.push_back("minecraft:block_" + std::to_string(i));
  return out;
}

// A copy of c without the named entry, used to build documents that lack one tag.
Compound without(const Compound& c, std::string_view name) {
  Compound out;
  for (const auto& e : c) {
    if (e.name != name) out.set(e.name, e.value);
  }
  return out;
}

// Reads every block and returns the failure's message, or "(no error)" when the whole read
// succeeds.
std::string first_error(const Bytes& bytes) {
  auto reader = reader_over(bytes);
  auto blocks = read_all(*reader);
  return blocks ? "(no error)" : blocks.error().message;
}

// --- reading ----------------------------------------------------------------------

TEST(LitematicReader, NegativeSizesReachFromThePositionTowardsLowerCoordinates) {
  // Position (6, 0, 7) with size (-2, 1, -2) covers x 5..6 and z 6..7; the
  // entries count from the lowest corner, x fastest.
  auto reader =
      reader_over(encoded(document({{"r",
                                     {6, 0, 7},
                                     {-2, 1, -2},
                                     {"minecraft:air", "minecraft:stone", "minecraft:dirt",
                                      "minecraft:glass", "minecraft:oak_log[axis=x]"},
                                     {1, 2, 3, 4}}})));
  // The box starts at the lowest corner (5, 0, 6) with extents 2, 1, 2. Since x runs fastest,
  // entry 2 (dirt) goes to (6, 0, 6) and entry 3 (glass) to (5, 0, 7).
  auto box = reader->boundary();
  ASSERT_TRUE(box.has_value()) << box.error().message;
  EXPECT_EQ(**box, (Boundary{5, 0, 6, 2, 1, 2}));
  auto blocks = read_all(*reader, 3);
  ASSERT_TRUE(blocks.has_value()) << blocks.error().message;
  EXPECT_EQ(describe(*blocks),
            "BlockPosition { x: 5, y: 0, z: 6 } minecraft:stone\n"
            "BlockPosition { x: 5, y: 0, z: 7 } minecraft:glass\n"
            "BlockPosition { x: 6, y: 0, z: 6 } minecraft:dirt\n"
            "BlockPosition { x: 6, y: 0, z: 7 } minecraft:oak_log[axis=x]\n");
  EXPECT_EQ(reader->data_version(), 3465);
}

TEST(LitematicReader, EveryBitWidthPutsEachIndexAtItsPosition) {
  // 5 and 11 bits make entries that span two longs; 2 and 16 divide 64.
  struct Case {
    std::size_t palette;
    int bits;
    std::array<std::int32_t, 3> position, size;
  };
  const Case cases[] = {
      {1, 2, {0, 0, 0}, {3, 2, 5}},          {3, 2, {-4, 10, 3}, {5, 3, -7}},
      {4, 2, {0, 0, 0}, {-1, -1, -1}},       {17, 5, {2, -4, 1}, {-5, 3, -7}},
      {1025, 11, {100, 0, -100}, {9, 4, 7}}, {32769, 16, {-7, -64, 20}, {6, -5, 4}},
  };
  // A fixed seed keeps the random indices, and so any failure, the same from run to run.
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.palette) + " entries");
    ASSERT_EQ(bits_for(c.palette), c.bits);
    RegionSpec r{"Unnamed", c.position, c.size, numbered_palette(c.palette), {}};
    const std::size_t volume =
        static_cast<std::size_t>(std::abs(c.size[0]) * std::abs(c.size[1]) * std::abs(c.size[2]));
    for (std::size_t i = 0; i < volume; ++i)
      r.indices.push_back(static_cast<std::uint32_t>(rng() % c.palette));
    // Forcing the highest index last and 0 first makes each width carry its largest value and its
    // smallest. With a volume of 1, as in the -1, -1, -1 case, only the highest is kept.
    r.indices.back() = static_cast<std::uint32_t>(c.palette - 1);  // the highest index
    if (volume > 1) r.indices.front() = 0;
    auto expected = blocks_of(r);
    sort_xyz(expected);
    auto reader = reader_over(encoded(document({r})));
    auto blocks = read_all(*reader, 7);
    ASSERT_TRUE(blocks.has_value()) << blocks.error().message;
    EXPECT_EQ(describe(*blocks), describe(expected));
  }
}

// All three air names give no block. The chest keeps waterlogged before facing, the order of its
// palette entry.
TEST(LitematicReader, AirOfEveryNameIsLeftOutAndPropertyOrderIsKept) {
  auto reader = reader_over(
      encoded(document({{"r",
                         {0, 0, 0},
                         {5, 1, 1},
                         {"minecraft:stone", "minecraft:cave_air", "minecraft:void_air",
                          "minecraft:air", "minecraft:chest[waterlogged=false,facing=north]"},
                         {0, 1, 2, 3, 4}}})));
  auto blocks = read_all(*reader);
  ASSERT_TRUE(blocks.has_value()) << blocks.error().message;
  ASSERT_EQ(blocks->size(), 2u);
  EXPECT_EQ((*blocks)[0].state->name(), "minecraft:stone");
  EXPECT_EQ((*blocks)[1].state->properties(),
            (std::vector<BlockState::Property>{{"waterlogged", "false"}, {"facing", "north"}}));
}

TEST(LitematicReader, RegionsMergeInWorldCoordinatesInXYZOrder) {
  // Random boxes, some overlapping, some far apart, each filled from one
  // function of the position, so overlaps always agree: the blocks are the
  // union, each position once, in XYZ order.
  const std::vector<std::string> palette{"minecraft:air", "minecraft:stone", "minecraft:dirt",
                                         "minecraft:cave_air"};
  auto at = [](std::int64_t x, std::int64_t y, std::int64_t z) -> std::uint32_t {
    // C++ % can be negative for negative coordinates, so adding 4 and taking % again keeps the
    // value in 0..3. For example, at(-1, 0, 0) gives -7 % 4 = -3, then (1) % 4 = 1.
    return static_cast<std::uint32_t>(((x * 7 + y * 13 + z * 5) % 4 + 4) % 4);
  };
  for (std::uint32_t seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::vector<RegionSpec> specs;
    std::map<std::tuple<int, int, int>, std::string> expected;
    const int count = 1 + static_cast<int>(rng() % 6);
    for (int n = 0; n < count; ++n) {
      RegionSpec r{"region " + std::to_string(n), {}, {}, palette, {}};
      // One region in five is moved a million blocks along all three axes. Each size is 1..6 with
      // a random sign.
      const bool far = rng() % 5 == 0;
      for (std::size_t a = 0; a < 3; ++a) {
        r.position[a] = static_cast<std::int32_t>(rng() % 12) - 6 + (far ? 1000000 : 0);
        r.size[a] = static_cast<std::int32_t>(1 + rng() % 6) * (rng() % 2 ? 1 : -1);
      }
      // The positions of the entries, from the description, give each its value.
      std::array<std::int64_t, 3> low{};
      for (std::size_t a = 0; a < 3; ++a)
        low[a] = r.size[a] < 0 ? std::int64_t{r.position[a]} + r.size[a] + 1 : r.position[a];
      const std::int64_t ex = std::abs(r.size[0]), ez = std::abs(r.size[2]);
      const std::int64_t volume = ex * std::abs(r.size[1]) * ez;
      for (std::int64_t i = 0; i < volume; ++i) {
        const std::int64_t x = low[0] + i % ex, y = low[1] + i / (ex * ez),
                           z = low[2] + i / ex % ez;
        r.indices.push_back(at(x, y, z));
        // Only stone and dirt leave blocks. Since the value depends only on the position,
        // overlapping regions write the same text into the map, and the map's tuple order is x, y,
        // z like the reader's.
        if (at(x, y, z) == 1 || at(x, y, z) == 2)
          expected[{static_cast<int>(x), static_cast<int>(y), static_cast<int>(z)}] =
              palette[at(x, y, z)];
      }
      specs.push_back(std::move(r));
    }
    std::string want;
    for (const auto& [p, text] : expected) {
      want += BlockPosition{std::get<0>(p), std::get<1>(p), std::get<2>(p)}.to_string() + " " +
              text + "\n";
    }
    const Bytes doc = encoded(document(specs));
    auto reader = reader_over(doc);
    auto blocks = read_all(*reader, 1 + seed % 5);
    ASSERT_TRUE(blocks.has_value()) << blocks.error().message;
    EXPECT_EQ(describe(*blocks), want);

    // As a volume: the same blocks, from a fresh reader (the grids copied
    // region by region) and after a first read (the rest block by block).
    for (const std::size_t prefix : {std::size_t{0}, std::size_t{3}}) {
      SCOPED_TRACE("volume after " + std::to_string(prefix) + " blocks");
      auto volume_reader = reader_over(doc);
      std::vector<Block> handed;
      if (prefix > 0) {
        // The first `prefix` blocks are taken as ordinary blocks before the volume is asked for.
        ASSERT_TRUE(volume_reader->read(handed, prefix).has_value());
      }
      auto volume = volume_reader->read_volume();
      // Regions a million blocks apart make a box past the volume limit.
      const auto box = volume_reader->boundary();
      ASSERT_TRUE(box.has_value() && box->has_value());
      // When the box is over kDefaultMaxVolumePositions, read_volume must fail with a message
      // containing "exceeds the limit"; the far regions make such boxes.
      if ((*box)->volume() > kDefaultMaxVolumePositions) {
        ASSERT_FALSE(volume.has_value());
        EXPECT_NE(volume.error().message.find("exceeds the limit"), std::string::npos);
        continue;
      }
      ASSERT_TRUE(volume.has_value()) << volume.error().message;
      std::vector<Block> held;
      // visit hands over the grid in its element type. A value of 0 means no block, and any other
      // value indexes volume->palette(). position_of turns a grid index back into a world
      // position.
      volume->visit([&](const auto* grid) {
        for (std::uint64_t i = 0; i < volume->size(); ++i) {
          if (grid[i] != 0)
            held.push_back(Block{volume->position_of(i), volume->palette()[grid[i]]});
        }
      });
      // The blocks already handed out plus the grid's blocks must equal the full set exactly, so
      // the volume neither repeats the handed blocks nor loses any.
      std::vector<Block> all = handed;
      all.insert(all.end(), held.begin(), held.end());
      sort_xyz(all);
      EXPECT_EQ(describe(all), want);
    }
  }
}

TEST(LitematicReader, OverlapsMergeUnlessBothHoldDifferentBlocks) {
  // Region "a" covers x 0..2, region "b" x 2..4 (one row each); they share x = 2.
  const std::vector<std::string> palette{"minecraft:air",
                                         "minecraft:stone",
                                         "minecraft:dirt",
                                         "minecraft:cave_air",
                                         "minecraft:chest[facing=north,waterlogged=false]",
                                         "minecraft:chest[waterlogged=false,facing=north]"};
  struct Case {
    const char* what;
    std::uint32_t a, b;    // the two entries at x = 2
    std::string expected;  // the block at x = 2, or the message
  };
  const Case cases[] = {
      {"same block", 1, 1, "minecraft:stone"},
      {"air under a block", 0, 2, "minecraft:dirt"},
      {"a block under air", 2, 0, "minecraft:dirt"},
      {"cave air under a block", 3, 1, "minecraft:stone"},
      {"both air", 0, 3, ""},
      {"properties in another order", 4, 5, "minecraft:chest[facing=north,waterlogged=false]"},
      {"different blocks", 1, 2,
       "Litematic: Regions 'a' and 'b' disagree at BlockPosition { x: 2, y: 0, z: 0 }: "
       "minecraft:stone against minecraft:dirt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Region "a" writes stone, stone, c.a at x 0..2. Region "b", at position 4 with size -3,
    // starts its entries at x = 2: c.b, then dirt at x 3 and 4.
    const Bytes doc = encoded(document({{"a", {0, 0, 0}, {3, 1, 1}, palette, {1, 1, c.a}},
                                        {"b", {4, 0, 0}, {-3, 1, 1}, palette, {c.b, 2, 2}}}));
    auto reader = reader_over(doc);
    auto blocks = read_all(*reader);
    // Cases whose expectation begins with "Litematic:" are failures, and the whole read must end
    // with that message.
    if (c.expected.starts_with("Litematic:")) {
      ASSERT_FALSE(blocks.has_value());
      EXPECT_EQ(blocks.error().message, c.expected);
      continue;
    }
    ASSERT_TRUE(blocks.has_value()) << blocks.error().message;
    std::string want =
        "BlockPosition { x: 0, y: 0, z: 0 } minecraft:stone\n"
        "BlockPosition { x: 1, y: 0, z: 0 } minecraft:stone\n";
    // Both air kinds leave x = 2 without a block, so the expected text skips it. With the chests
    // in two property orders, region a's entry text is the one kept.
    if (!c.expected.empty()) want += "BlockPosition { x: 2, y: 0, z: 0 } " + c.expected + "\n";
    want +=
        "BlockPosition { x: 3, y: 0, z: 0 } minecraft:dirt\n"
        "BlockPosition { x: 4, y: 0, z: 0 } minecraft:dirt\n";
    EXPECT_EQ(describe(*blocks), want);
  }
}

// With no regions, boundary succeeds without a box, and read succeeds without a count, the
// end-of-data answer.
TEST(LitematicReader, EmptyRegionsHoldNothingAndNoRegionGivesNoBox) {
  auto none = reader_over(encoded(document(std::vector<RegionSpec>{})));
  auto box = none->boundary();
  ASSERT_TRUE(box.has_value()) << box.error().message;
  EXPECT_FALSE(box->has_value());
  std::vector<Block> out;
  auto n = none->read(out, 10);
  ASSERT_TRUE(n.has_value());
  EXPECT_FALSE(n->has_value());

  // The "flat" region has a y size of 0, so it holds nothing and does not widen the box. The box
  // is that of "one" alone.
  auto some = reader_over(encoded(
      document({{"flat", {0, 0, 0}, {4, 0, 4}, {"minecraft:air"}, {}},
                {"one", {-3, 2, 1}, {1, 1, 1}, {"minecraft:air", "minecraft:stone"}, {1}}})));
  box = some->boundary();
  ASSERT_TRUE(box.has_value()) << box.error().message;
  EXPECT_EQ(**box, (Boundary{-3, 2, 1, 1, 1, 1}));
}

TEST(LitematicReader, EveryMalformedDocumentFailsWithItsMessage) {
  const std::vector<std::string> palette{"minecraft:air", "minecraft:stone", "minecraft:dirt"};
  const RegionSpec good{"r", {0, 0, 0}, {2, 1, 1}, palette, {1, 2}};
  // Both helpers start from a region that reads correctly and change one thing, so each case fails
  // for one reason only.
  auto with_region = [&](auto&& change) {
    Compound region = region_of(good);
    change(region);
    std::vector<std::pair<std::string, Compound>> regions;
    regions.emplace_back("r", std::move(region));
    return encoded(document(std::move(regions)));
  };
  auto with_root = [&](auto&& change) {
    Compound root = document({good});
    change(root);
    return encoded(std::move(root));
  };
  // Air first, then the entry under test, so the messages name entry 1.
  auto palette_entry = [](std::vector<nbt::Entry> entries) {
    Compound c;
    for (auto& e : entries) c.set(e.name, std::move(e.value));
    nbt::List list{Kind::Compound, {}};
    list.values.push_back(Value::of_compound(Compound{}));
    list.values.front().as_compound().set("Name", Value::of_string("minecraft:air"));
    list.values.push_back(Value::of_compound(std::move(c)));
    return Value::of_list(std::move(list));
  };
  const std::string r = "Litematic: Region 'r'";

  struct Case {
    const char* what;
    Bytes bytes;
    std::string message;
  };
  // At 2 bits, 33 positions need 66 bits, i.e. 2 longs, while the good region holds 1. The huge
  // size prints its extents in full, 2147483648 included, rather than a wrapped product. "past the
  // largest coordinate" puts two positions at int32 max, and the two far regions span from int32
  // min to int32 max.
  const Case cases[] = {
      {"empty input", {}, "Litematic: Failed to read NBT data: unexpected end of data"},
      {"root is an Int", testing::encoded(Value::of_int(3)),
       "Litematic: Root tag is not a Compound"},
      {"no Version", with_root([](Compound& c) { c = without(c, "Version"); }),
       "Litematic: Missing or invalid 'Version' tag"},
      {"Version is a Long", with_root([](Compound& c) { c.set("Version", Value::of_long(6)); }),
       "Litematic: Missing or invalid 'Version' tag"},
      {"data version is a String",
       with_root([](Compound& c) { c.set("MinecraftDataVersion", Value::of_string("3465")); }),
       "Litematic: 'MinecraftDataVersion' tag is not an Int"},
      {"Regions is a List", with_root([](Compound& c) { c.set("Regions", empty_list()); }),
       "Litematic: Missing or invalid 'Regions' tag"},
      {"a region is an Int",
       with_root([](Compound& c) { c.find("Regions")->as_compound().set("r", Value::of_int(1)); }),
       r + " is not a Compound"},
      {"Position lacks z", with_region([](Compound& c) {
         c.set("Position", [] {
           Compound p;
           p.set("x", Value::of_int(0));
           p.set("y", Value::of_int(0));
           return Value::of_compound(std::move(p));
         }());
       }),
       r + ": Missing or invalid 'Position' tag (a Compound of the Ints x, y, z)"},
      {"Size is an IntArray", with_region([](Compound& c) {
         // An IntArray of three values is refused; only the Compound form is read.
         c.set("Size", Value::of_int_array({1, 1, 1}));
       }),
       r + ": Missing or invalid 'Size' tag (a Compound of the Ints x, y, z)"},
      {"palette of Strings", with_region([](Compound& c) {
         c.set("BlockStatePalette",
               Value::of_list(nbt::List{Kind::String, {Value::of_string("minecraft:air")}}));
       }),
       r + ": Missing or invalid 'BlockStatePalette' tag (a List of Compounds)"},
      {"empty palette",
       with_region([](Compound& c) { c.set("BlockStatePalette", Value::of_list(nbt::List{})); }),
       r + ": Empty 'BlockStatePalette'"},
      {"entry without Name", with_region([&](Compound& c) {
         // The key is matched exactly, so lowercase "name" does not count as "Name".
         c.set("BlockStatePalette", palette_entry({{"name", Value::of_string("minecraft:stone")}}));
       }),
       r + ": Palette entry 1 has no 'Name' String"},
      {"Properties is a List", with_region([&](Compound& c) {
         c.set("BlockStatePalette", palette_entry({{"Name", Value::of_string("minecraft:stone")},
                                                   {"Properties", empty_list()}}));
       }),
       r + ": Palette entry 1: 'Properties' is not a Compound"},
      {"a property is a Byte", with_region([&](Compound& c) {
         Compound props;
         props.set("lit", Value::of_byte(1));
         c.set("BlockStatePalette",
               palette_entry({{"Name", Value::of_string("minecraft:furnace")},
                              {"Properties", Value::of_compound(std::move(props))}}));
       }),
       r + ": Palette entry 1: property 'lit' is not a String"},
      {"no BlockStates",
       with_region([](Compound& c) { c.set("BlockStates", Value::of_int_array({})); }),
       r + ": Missing or invalid 'BlockStates' tag (a LongArray)"},
      {"BlockStates too short", with_region([](Compound& c) { c.set("Size", xyz(33, 1, 1)); }),
       r + ": 'BlockStates' holds 1 longs, too few for 33 x 1 x 1 positions of 2 bits (2 needed)"},
      {"a huge size with one long",
       with_region([](Compound& c) { c.set("Size", xyz(kIntMax, kIntMin, kIntMax)); }),
       r + ": 'BlockStates' holds 1 longs, too few for 2147483647 x 2147483648 x 2147483647 "
           "positions of 2 bits"},
      {"an index past the palette", with_region([](Compound& c) {
         // Index 3 is entry 1, at x = 1, but the palette has only entries 0..2.
         c.set("BlockStates", Value::of_long_array(pack({1, 3}, 2)));
       }),
       r + ": Palette index 3 at BlockPosition { x: 1, y: 0, z: 0 } is outside the palette of 3 "
           "entries"},
      {"past the largest coordinate",
       with_region([](Compound& c) { c.set("Position", xyz(kIntMax, 0, 0)); }),
       r + " reaches beyond the 32-bit coordinate range along x"},
      {"below the smallest coordinate", with_region([](Compound& c) {
         // z starts at int32 min, and a size of -2 reaches down to one below it.
         c.set("Position", xyz(0, 0, kIntMin));
         c.set("Size", xyz(2, 1, -2));
       }),
       r + " reaches beyond the 32-bit coordinate range along z"},
      {"regions too far apart",
       encoded(document({{"low", {kIntMin, 0, 0}, {1, 1, 1}, palette, {1}},
                         {"high", {kIntMax, 0, 0}, {1, 1, 1}, palette, {1}}})),
       "Litematic: The regions span more than 2147483647 positions along x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(first_error(c.bytes), c.message);
    // `boundary` fails alike, and so does every request after a failure.
    auto reader = reader_over(c.bytes);
    // boundary is asked twice: the failure is remembered and given again, not replaced by another
    // error.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto box = reader->boundary();
      ASSERT_FALSE(box.has_value());
      EXPECT_EQ(box.error().message, c.message);
    }
    std::vector<Block> out;
    auto n = reader->read(out, 5);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().message, c.message);
  }
}

TEST(LitematicReader, SurplusLongsAndOtherVersionsAreAccepted) {
  Compound root =
      document({{"r", {0, 0, 0}, {2, 1, 1}, {"minecraft:air", "minecraft:stone"}, {0, 1}}});
  root.set("Version", Value::of_int(7));
  Compound& region = root.find("Regions")->as_compound().find("r")->as_compound();
  region.set("BlockStates", Value::of_long_array({4, -1, -1}));
  auto reader = reader_over(encoded(std::move(root)));
  auto blocks = read_all(*reader);
  ASSERT_TRUE(blocks.has_value()) << blocks.error().message;
  EXPECT_EQ(describe(*blocks), "BlockPosition { x: 1, y: 0, z: 0 } minecraft:stone\n");
}

TEST(LitematicReader, DetectionFindsItAndNoOtherReaderTakesIt) {
  const RegionSpec r{
      "r", {-3, 0, 5}, {2, 2, 2}, {"minecraft:air", "minecraft:stone"}, {1, 0, 0, 1, 1, 0, 0, 1}};
  auto any = AnySchematicInputStream::new_from_known(
      gzip_chain_over(testing::gzip(encoded(document({r})))));
  auto box = any->boundary();
  ASSERT_TRUE(box.has_value()) << box.error().message;
  EXPECT_EQ(**box, (Boundary{-3, 0, 5, 2, 2, 2}));
  // Exactly one candidate reader accepted the gzip-compressed document.
  EXPECT_EQ(any->candidate_count(), 1u);
  auto blocks = read_all(*any);
  ASSERT_TRUE(blocks.has_value()) << blocks.error().message;
  auto expected = blocks_of(r);
  sort_xyz(expected);
  EXPECT_EQ(describe(*blocks), describe(expected));
}

// --- writing --------------------------------------------------------------------------

Compound decoded_tree(const Bytes& file) {
  // On a decode failure this records the test failure and returns an empty compound, so the later
  // lookups find nothing.
  auto tree = nbt::decode(*gzip_chain_over(file));
  EXPECT_TRUE(tree.has_value()) << tree.error().message;
  return tree ? tree->as_compound() : Compound{};
}

TEST(LitematicWriter, PalettesOfEveryWidthReadBackFromNegativeOrigins) {
  // A palette of n entries (air and n - 1 states) needs max(2, bits of n - 1) bits.
  const Boundary boxes[] = {Boundary{-20, -64, -9, 17, 3, 11}, Boundary{-40, -5, -33, 20, 16, 14}};
  std::mt19937 rng(5);
  // The widths tested are 2 bits for 1..4 entries, then 5 for 17, 9 for 300 and 13 for 4097. The
  // first box holds 17 * 3 * 11 = 561 positions, too few for 4096 states, so 4097 uses the second
  // box of 20 * 16 * 14 = 4480.
  for (const std::size_t n : {1u, 2u, 3u, 4u, 17u, 300u, 4097u}) {
    const Boundary box = n > 500 ? boxes[1] : boxes[0];
    SCOPED_TRACE(std::to_string(n) + " entries in " + box.to_string());
    std::vector<StateRef> states;
    for (std::size_t i = 1; i < n; ++i)
      states.push_back(
          BlockState::make("minecraft:s" + std::to_string(i), {{"n", std::to_string(i % 7)}}));
    std::vector<Block> blocks;
    std::size_t next = 0;
    BoundaryIterator walk = box.walk(AxisOrder::XYZ);
    for (auto p = walk.next(); p; p = walk.next()) {
      // Every state at least once, then some air and random states.
      if (states.empty() || (next >= states.size() && rng() % 4 == 0)) continue;
      const StateRef& s = next < states.size() ? states[next++] : states[rng() % states.size()];
      blocks.push_back(Block{*p, s});
    }
    ASSERT_EQ(next, states.size());
    std::vector<Block> shuffled = blocks;
    // The writer gets the blocks shuffled, yet must read back in the XYZ order in which blocks was
    // built.
    std::shuffle(shuffled.begin(), shuffled.end(), rng);

    Bytes file;
    LitematicSchematicOutputStream writer(gzip_chain_into(file), box, "house");
    testing::write_in_batches(writer, shuffled, 1000);

    const Compound root = decoded_tree(file);
    const auto* regions = root.get<Kind::Compound>("Regions");
    ASSERT_NE(regions, nullptr);
    const auto* region = regions->get<Kind::Compound>("house");
    ASSERT_NE(region, nullptr);
    const auto* palette = region->get<Kind::List>("BlockStatePalette");
    ASSERT_NE(palette, nullptr);
    ASSERT_EQ(palette->size(), n);
    EXPECT_EQ(*(*palette)[0].as_compound().get<Kind::String>("Name"), "minecraft:air");
    EXPECT_EQ((*palette)[0].as_compound().size(), 1u);
    const auto* longs = region->get<Kind::LongArray>("BlockStates");
    ASSERT_NE(longs, nullptr);
    // ceil(volume * bits / 64): the array holds no more longs than the packed entries need.
    EXPECT_EQ(longs->size(), (box.volume() * static_cast<std::uint64_t>(bits_for(n)) + 63) / 64);

    LitematicSchematicInputStream reader(gzip_chain_over(file));
    auto back = read_all(reader);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    auto box_back = reader.boundary();
    ASSERT_TRUE(box_back.has_value());
    EXPECT_EQ(**box_back, box);
    EXPECT_EQ(describe(*back), describe(blocks));
  }
}

TEST(LitematicWriter, DocumentHoldsWhatLitematicaExpects) {
  const Boundary box{3, -2, -7, 4, 2, 3};
  const std::vector<Block> blocks{
      {{3, -2, -7}, state("minecraft:stone")},
      {{4, -2, -7}, state("minecraft:cave_air")},  // written, but not counted as a block
      {{5, -1, -5}, state("minecraft:oak_log[axis=x]")},
      {{6, -1, -5}, state("minecraft:dirt")},
      {{6, -1, -5}, state("minecraft:air")},  // air replaces the dirt
      {{3, -1, -7},
       BlockState::make("minecraft:chest", {{"waterlogged", "false"}, {"facing", "north"}})},
      {{4, -1, -7},
       BlockState::make("minecraft:chest", {{"facing", "north"}, {"waterlogged", "false"}})},
  };
  // Milliseconds since the epoch, taken just before and after writing, bound the two timestamps in
  // Metadata.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  Bytes file;
  LitematicSchematicOutputStream writer(gzip_chain_into(file), box, "my build", 2586);
  testing::write_in_batches(writer, blocks, 3);
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();

  const Compound root = decoded_tree(file);
  std::vector<std::string> keys;
  for (const auto& e : root) keys.push_back(e.name);
  // The root's keys must appear in this order.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"MinecraftDataVersion", "Version", "Metadata", "Regions"}));
  EXPECT_EQ(*root.get<Kind::Int>("MinecraftDataVersion"), 2586);
  EXPECT_EQ(*root.get<Kind::Int>("Version"), 6);

  const Compound& meta = *root.get<Kind::Compound>("Metadata");
  EXPECT_EQ(*meta.get<Kind::String>("Name"), "my build");
  EXPECT_EQ(*meta.get<Kind::Int>("RegionCount"), 1);
  EXPECT_EQ(*meta.get<Kind::Int>("TotalBlocks"), 4);  // stone, oak log, two chests
  EXPECT_EQ(*meta.get<Kind::Int>("TotalVolume"), 24);
  const Compound& enclosing = *meta.get<Kind::Compound>("EnclosingSize");
  EXPECT_EQ(*enclosing.get<Kind::Int>("x"), 4);
  EXPECT_EQ(*enclosing.get<Kind::Int>("y"), 2);
  EXPECT_EQ(*enclosing.get<Kind::Int>("z"), 3);
  for (const char* time : {"TimeCreated", "TimeModified"}) {
    ASSERT_NE(meta.get<Kind::Long>(time), nullptr) << time;
    EXPECT_GE(*meta.get<Kind::Long>(time), before);
    EXPECT_LE(*meta.get<Kind::Long>(time), after);
  }

  const Compound& regions = *root.get<Kind::Compound>("Regions");
  ASSERT_EQ(regions.size(), 1u);
  const Compound& region = *regions.get<Kind::Compound>("my build");
  const Compound& position = *region.get<Kind::Compound>("Position");
  EXPECT_EQ(*position.get<Kind::Int>("x"), 3);
  EXPECT_EQ(*position.get<Kind::Int>("y"), -2);
  EXPECT_EQ(*position.get<Kind::Int>("z"), -7);
  for (const char* list : {"TileEntities", "Entities", "PendingBlockTicks", "PendingFluidTicks"}) {
    ASSERT_NE(region.get<Kind::List>(list), nullptr) << list;
    EXPECT_TRUE(region.get<Kind::List>(list)->empty()) << list;
  }
  // Air, then the states in the order first written; both chests make one entry.
  std::vector<std::string> names;
  for (const Value& v : *region.get<Kind::List>("BlockStatePalette"))
    names.push_back(*v.as_compound().get<Kind::String>("Name"));
  EXPECT_EQ(names,
            (std::vector<std::string>{"minecraft:air", "minecraft:stone", "minecraft:cave_air",
                                      "minecraft:oak_log", "minecraft:dirt", "minecraft:chest"}));
  // Entry i of 3 bits: x fastest, then z, then y.
  const nbt::LongArray& longs = *region.get<Kind::LongArray>("BlockStates");
  // 24 positions of 3 bits (6 palette entries) take 72 bits, so 2 longs.
  ASSERT_EQ(longs.size(), 2u);
  // Reads the 3 bits starting at bit 3i, one bit at a time. Entry 21 starts at bit 63 and so spans
  // both longs.
  auto entry = [&](int i) {
    const std::uint64_t at = static_cast<std::uint64_t>(i) * 3;
    std::uint64_t v = 0;
    for (int b = 0; b < 3; ++b)
      v |= ((static_cast<std::uint64_t>(longs[(at + b) / 64]) >> ((at + b) % 64)) & 1) << b;
    return v;
  };
  std::vector<std::uint64_t> entries;
  for (int i = 0; i < 24; ++i) entries.push_back(entry(i));
  // The index is (x - 3) + (z + 7) * 4 + (y + 2) * 12. Stone at (3, -2, -7) is 0, cave air at (4,
  // -2, -7) is 1, the chests at (3, -1, -7) and (4, -1, -7) are 12 and 13, the oak log at (5, -1,
  // -5) is 22, and (6, -1, -5) is 23, left as air, although dirt stays in the palette.
  EXPECT_EQ(entries, (std::vector<std::uint64_t>{1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                                 5, 5, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0}));
}

TEST(LitematicWriter, RefusesBlocksOutsideItsBoxAndBoxesBeyondAnInt) {
  Bytes file;
  LitematicSchematicOutputStream writer(gzip_chain_into(file), Boundary{0, 0, 0, 2, 2, 2}, "r");
  // The box's extents end before coordinate 2, so x = 2 lies outside it.
  const std::vector<Block> blocks{{{1, 1, 1}, state("minecraft:stone")},
                                  {{2, 0, 0}, state("minecraft:stone")}};
  auto written = writer.write(blocks);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message,
            "Litematic: Block at BlockPosition { x: 2, y: 0, z: 0 } lies outside the boundary "
            "Boundary { min_x: 0, min_y: 0, min_z: 0, d_x: 2, d_y: 2, d_z: 2 }");

  Bytes big_file;
  // 2048 * 2048 * 512 = 2^31 = 2147483648 positions, one past what an Int counts.
  const Boundary big{0, 0, 0, 2048, 2048, 512};
  LitematicSchematicOutputStream big_writer(gzip_chain_into(big_file), big, "r");
  const std::string message =
      "Litematic: Boundary " + big.to_string() +
      " holds 2147483648 positions, more than the 2147483647 a region can hold";
  auto refused = big_writer.write(std::vector<Block>{{{0, 0, 0}, state("minecraft:stone")}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, message);
  auto done = big_writer.complete();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message, message);
  // Both write and complete are refused, and nothing reaches the file.
  EXPECT_TRUE(big_file.empty());
}

// --- corpus ---------------------------------------------------------------------------------

// Counted from the tree alone: every region's entries unpacked bit by bit,
// by the text of their palette entries (properties sorted), air left out.
struct Expected {
  // The box and the per-state block counts worked out from the decoded tree, without the reader.
  Boundary box;
  std::map<std::string, std::size_t> counts;
};

Expected count_from_tree(const Compound& root) {
  Expected out;
  std::array<std::int64_t, 3> low{kIntMax, kIntMax, kIntMax};
  std::array<std::int64_t, 3> high{kIntMin, kIntMin, kIntMin};
  for (const auto& [name, value] : *root.get<Kind::Compound>("Regions")) {
    const Compound& region = value.as_compound();
    std::vector<std::string> texts;
    for (const Value& e : *region.get<Kind::List>("BlockStatePalette")) {
      std::string text = *e.as_compound().get<Kind::String>("Name");
      if (const auto* props = e.as_compound().get<Kind::Compound>("Properties")) {
        std::vector<std::string> kv;
        for (const auto& p : *props) kv.push_back(p.name + "=" + p.value.as_string());
        std::sort(kv.begin(), kv.end());
        std::string joined;
        for (const auto& s : kv) joined += (joined.empty() ? "" : ",") + s;
        text += "[" + joined + "]";
      }
      texts.push_back(text);
    }
    std::uint64_t volume = 1;
    for (std::size_t a = 0; a < 3; ++a) {
      const char* axis = a == 0 ? "x" : a == 1 ? "y" : "z";
      const std::int64_t p = *region.get<Kind::Compound>("Position")->get<Kind::Int>(axis);
      const std::int64_t s = *region.get<Kind::Compound>("Size")->get<Kind::Int>(axis);
      // A negative size reaches down from the position, as in blocks_of. The high end is the low
      // corner plus the extent, one past the last position.
      const std::int64_t from = s < 0 ? p + s + 1 : p;
      low[a] = std::min(low[a], from);
      high[a] = std::max(high[a], from + std::abs(s));
      volume *= static_cast<std::uint64_t>(std::abs(s));
    }
    const int bits = bits_for(texts.size());
    const nbt::LongArray& longs = *region.get<Kind::LongArray>("BlockStates");
    std::vector<std::size_t> per_index(texts.size(), 0);
    // Two neighbouring longs as one 128-bit little-endian window.
    __extension__ using u128 = unsigned __int128;
    for (std::uint64_t i = 0; i < volume; ++i) {
      const std::uint64_t at = i * static_cast<std::uint64_t>(bits);
      const std::size_t w = at / 64;
      u128 window = static_cast<std::uint64_t>(longs[w]);
      if (w + 1 < longs.size()) window |= u128{static_cast<std::uint64_t>(longs[w + 1])} << 64;
      // The mask (1 << bits) - 1 keeps only this entry's bits.
      ++per_index[static_cast<std::size_t>((window >> (at % 64)) & ((u128{1} << bits) - 1))];
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const std::string name = texts[i].substr(0, texts[i].find('['));
      // Entries no position uses, and the three air names, add nothing to the counts.
      if (per_index[i] == 0 || name == "minecraft:air" || name == "minecraft:cave_air" ||
          name == "minecraft:void_air")
        continue;
      out.counts[texts[i]] += per_index[i];
    }
  }
  out.box = Boundary{
      static_cast<std::int32_t>(low[0]),           static_cast<std::int32_t>(low[1]),
      static_cast<std::int32_t>(low[2]),           static_cast<std::int32_t>(high[0] - low[0]),
      static_cast<std::int32_t>(high[1] - low[1]), static_cast<std::int32_t>(high[2] - low[2])};
  return out;
}

TEST(LitematicCorpus, RealFilesGiveTheBoxAndStatesTheirArraysHold) {
  const std::filesystem::path dir = testing::corpus_path("litematic");
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no corpus at " << dir;
  int files = 0;
  for (const auto& file : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(file.path().filename().string());
    ++files;
    const Bytes bytes = testing::read_file(file.path());
    auto tree =
        nbt::decode(*gzip_chain_over(bytes), nbt::DecodeLimits{.max_array_length = kIntMax});
    ASSERT_TRUE(tree.has_value()) << tree.error().message;
    const Expected expected = count_from_tree(tree->as_compound());

    std::vector<std::unique_ptr<SchematicInputStream>> readers;
    readers.push_back(std::make_unique<LitematicSchematicInputStream>(gzip_chain_over(bytes)));
    // The same file goes through both the Litematic reader and format detection, and both must
    // agree with the tree.
    readers.push_back(AnySchematicInputStream::new_from_known(gzip_chain_over(bytes)));
    for (auto& reader : readers) {
      auto box = reader->boundary();
      ASSERT_TRUE(box.has_value()) << box.error().message;
      EXPECT_EQ(**box, expected.box);
      std::map<std::string, std::size_t> counts;
      std::vector<Block> bulk;
      for (;;) {
        bulk.clear();
        auto n = reader->read(bulk, kTransferBatch);
        ASSERT_TRUE(n.has_value()) << n.error().message;
        // A successful read without a count marks the end of the blocks.
        if (!n->has_value()) break;
        for (const Block& b : bulk) {
          ASSERT_TRUE(expected.box.contains(b.position)) << b.position.to_string();
          ++counts[b.state->to_string()];
        }
      }
      EXPECT_EQ(counts, expected.counts);
    }
  }
  // The corpus directory is expected to hold exactly three files.
  EXPECT_EQ(files, 3);
}

}  // namespace
}  // namespace tessra
