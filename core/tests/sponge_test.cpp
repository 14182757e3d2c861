// Sponge schematics are read from both layouts with the exact messages, written as a version-3
// document, and read back to the same blocks.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/block_state.hpp"
#include "detect/any_reader.hpp"
#include "formats/sponge/sponge_reader.hpp"
#include "formats/sponge/sponge_writer.hpp"
#include "io/gzip.hpp"
#include "io/memory.hpp"
#include "io/varint.hpp"
#include "nbt/decode.hpp"
#include "nbt/value.hpp"
#include "support/blocks.hpp"
#include "support/corpus.hpp"
#include "support/fake_io.hpp"
#include "support/gzip.hpp"
#include "support/nbt_bytes.hpp"

namespace tessra {
namespace {

using nbt::Compound;
using nbt::Kind;
using nbt::Value;
using testing::describe;
using testing::encoded;
using testing::gzip_chain_into;
using testing::gzip_chain_over;
using testing::read_all;
using testing::state;
using Bytes = std::vector<std::byte>;

// Largest int32; used below as the NBT decoder's array-length limit and as the last x coordinate
// in the edge-of-coordinates writer test.
constexpr std::int32_t kIntMax = std::numeric_limits<std::int32_t>::max();

// --- documents built in code --------------------------------------------------

struct PaletteEntry {
  // The value is stored as given, of any NBT kind, so palettes with entries that are not Int can
  // be built for the failure cases.
  std::string key;
  Value value;
};

// Builds a palette compound from arbitrary values and keeps each value's kind, unlike ints_palette
// below.
Value palette_of(const std::vector<PaletteEntry>& entries) {
  Compound c;
  for (const auto& e : entries) c.set(e.key, e.value);
  return Value::of_compound(std::move(c));
}

// Maps each state key to an Int palette index, the shape the reader accepts.
Value ints_palette(const std::vector<std::pair<std::string, std::int32_t>>& entries) {
  Compound c;
  for (const auto& [key, index] : entries) c.set(key, Value::of_int(index));
  return Value::of_compound(std::move(c));
}

// Each int goes through uint8_t before int8_t, so values 0x80 to 0xFF are stored as that same raw
// byte; this lets the tests write hand-made VarInt bytes such as 0xAC, 0x02.
Value byte_array(const std::vector<int>& bytes) {
  nbt::ByteArray a;
  for (int b : bytes) a.push_back(static_cast<std::int8_t>(static_cast<std::uint8_t>(b)));
  return Value::of_byte_array(std::move(a));
}

// Encodes each index with append_var_int and stores the bytes as one ByteArray, so the data holds
// one VarInt per index; indices of 128 or more take more than one byte.
Value var_ints(const std::vector<std::int32_t>& indices) {
  Bytes raw;
  for (std::int32_t i : indices) append_var_int(raw, i);
  nbt::ByteArray a;
  for (std::byte b : raw) a.push_back(static_cast<std::int8_t>(b));
  return Value::of_byte_array(std::move(a));
}

// Sizes are stored as Shorts; the failure cases show an Int Width is refused.
void set_sizes(Compound& c, std::int16_t width, std::int16_t height, std::int16_t length) {
  c.set("Width", Value::of_short(width));
  c.set("Height", Value::of_short(height));
  c.set("Length", Value::of_short(length));
}

// Root holding the sizes, "Palette" and "BlockData".
Compound flat(std::int16_t w, std::int16_t h, std::int16_t l, Value palette, Value data) {
  Compound root;
  // The failure cases below show the reader also looks for "Schematic" and "Blocks" keys on a flat
  // root and follows them when present.
  root.set("Version", Value::of_int(2));
  set_sizes(root, w, h, l);
  root.set("Palette", std::move(palette));
  root.set("BlockData", std::move(data));
  return root;
}

// Root holding "Schematic", which holds the sizes and "Blocks" with "Palette" and "Data".
Compound nested(std::int16_t w, std::int16_t h, std::int16_t l, Value palette, Value data) {
  // In the nested layout the palette and data sit under "Blocks", and the data key is "Data"
  // rather than "BlockData".
  Compound blocks;
  blocks.set("Palette", std::move(palette));
  blocks.set("Data", std::move(data));
  Compound schematic;
  schematic.set("Version", Value::of_int(3));
  set_sizes(schematic, w, h, l);
  schematic.set("Blocks", Value::of_compound(std::move(blocks)));
  Compound root;
  root.set("Schematic", Value::of_compound(std::move(schematic)));
  return root;
}

// Wraps the compound so the shared encoded helper writes it as a whole NBT document.
Bytes encoded(Compound root) { return encoded(Value::of_compound(std::move(root))); }

// The reader sits over a BufferedReader over an in-memory source, with no gzip layer, so the bytes
// are plain NBT.
std::unique_ptr<SpongeSchematicInputStream> reader_over(Bytes bytes) {
  return std::make_unique<SpongeSchematicInputStream>(
      std::make_unique<BufferedReader>(std::make_unique<MemorySource>(std::move(bytes))));
}

// Reads every block and returns the error text, or the marker "(no error)" on success, so an
// unexpected success shows up as a message mismatch.
std::string first_error(const Bytes& bytes) {
  auto reader = reader_over(bytes);
  auto blocks = read_all(*reader);
  if (blocks) return "(no error)";
  return blocks.error().message;
}

// --- reading ----------------------------------------------------------------------

TEST(SpongeReader, FlatAndNestedLayoutsGiveTheSameBoxAndBlocks) {
  // A lambda, because each document takes its own palette Value by move.
  const auto palette = [] {
    return ints_palette({{"minecraft:air", 0},
                         {"minecraft:stone", 1},
                         {"minecraft:dirt", 2},
                         {"minecraft:oak_log[axis=x]", 3},
                         {"minecraft:glass", 4}});
  };
  // Entry k of the data is position (k % 2, 0, k / 2): x fastest, then z.
  const std::string expected =
      "BlockPosition { x: 0, y: 0, z: 0 } minecraft:stone\n"
      "BlockPosition { x: 0, y: 0, z: 1 } minecraft:oak_log[axis=x]\n"
      "BlockPosition { x: 1, y: 0, z: 0 } minecraft:dirt\n"
      "BlockPosition { x: 1, y: 0, z: 1 } minecraft:glass\n";
  // Both layouts carry the same sizes, palette and data, so any difference in the output can only
  // come from how the layout is read.
  for (Compound doc : {flat(2, 1, 2, palette(), byte_array({1, 2, 3, 4})),
                       nested(2, 1, 2, palette(), byte_array({1, 2, 3, 4}))}) {
    auto reader = reader_over(encoded(std::move(doc)));
    // boundary gives a result holding an optional box; both levels are checked before the box is
    // compared.
    auto box = reader->boundary();
    ASSERT_TRUE(box.has_value()) << box.error().message;
    ASSERT_TRUE(box->has_value());
    // The box is reported at the origin, with Width, Height and Length as its x, y and z sizes.
    EXPECT_EQ(**box, (Boundary{0, 0, 0, 2, 1, 2}));
    // The limit of 3 is below the four blocks, so they cannot all come back from a single call.
    auto blocks = read_all(*reader, 3);
    ASSERT_TRUE(blocks.has_value()) << blocks.error().message;
    // Output is ordered by x, then y, then z, while the data runs x fastest: entry 1 (dirt, at x =
    // 1) therefore comes after entry 2 (oak_log, at z = 1).
    EXPECT_EQ(describe(*blocks), expected);
  }
}

TEST(SpongeReader, SizesAreSignedShortsInWidthHeightLengthOrder) {
  struct Case {
    std::int16_t w, h, l;
  };
  // Negative and extreme sizes go into the box unchanged; each case has empty data, so the first
  // read already reports the end.
  for (const Case c : {Case{3, 2, 4}, Case{-1, 5, 5}, Case{32767, -32768, 1}, Case{0, 0, 0}}) {
    auto reader = reader_over(encoded(flat(c.w, c.h, c.l, ints_palette({}), byte_array({}))));
    auto box = reader->boundary();
    ASSERT_TRUE(box.has_value()) << box.error().message;
    EXPECT_EQ(**box, (Boundary{0, 0, 0, c.w, c.h, c.l}));
    std::vector<Block> out;
    auto n = reader->read(out, 10);
    ASSERT_TRUE(n.has_value()) << n.error().message;
    // An empty optional inside a successful result is the end mark.
    EXPECT_FALSE(n->has_value());
  }
}

TEST(SpongeReader, EveryMalformedDocumentFailsWithItsMessage) {
  // Prefixes put in front of the inner message when the palette step or the block step fails.
  const std::string palette = "Sponge: Failed to process palette: ";
  const std::string blocks = "Sponge: Failed to process blocks: ";
  const auto stone = [] { return ints_palette({{"minecraft:stone", 1}}); };
  // Copies a compound while leaving out one key, to build documents with a tag missing.
  const auto without = [](Compound c, std::string_view name) {
    Compound out;
    for (const auto& e : c) {
      if (e.name != name) out.set(e.name, e.value);
    }
    return out;
  };
  // Removes one key from the nested "Blocks" compound in place, through the references that find
  // returns.
  const auto nested_blocks_without = [&](std::string_view name) {
    Compound root = nested(1, 1, 1, stone(), byte_array({1}));
    Compound& schematic = root.find("Schematic")->as_compound();
    Compound& b = schematic.find("Blocks")->as_compound();
    b = without(b, name);
    return root;
  };
  // Adds or replaces one tag on a copy of the compound.
  const auto with = [](Compound c, std::string name, Value v) {
    c.set(std::move(name), std::move(v));
    return c;
  };
  // Taken from the parser itself, so the expected message follows whatever BlockState reports for
  // the unclosed bracket.
  const auto bad_key_message = [] {
    auto parsed = BlockState::from_string("minecraft:stone[");
    return parsed ? std::string("(parses)") : parsed.error().message;
  }();

  // Each case names itself and carries the complete document bytes and the exact message that both
  // first_error and boundary must return.
  struct Case {
    const char* what;
    Bytes bytes;
    std::string message;
  };
  // With both Width and Height removed the message names Height, so Height is checked before
  // Width. A flat root that also holds "Schematic" or "Blocks" is read through those keys, and
  // their wrong kinds fail. In "nested Data is a String" the expected message names 'BlockData'
  // for the nested key as well.
  const Case cases[] = {
      {"empty input", {}, "Sponge: Failed to read NBT data: unexpected end of data"},
      {"root is an Int", encoded(Value::of_int(3)), "Sponge: Root tag is not a Compound"},
      {"Schematic is an Int", encoded(with(flat(1, 1, 1, stone(), byte_array({1})), "Schematic", Value::of_int(1))),
       "Sponge: Missing or invalid 'Schematic' tag"},
      {"Width is an Int", encoded(with(flat(1, 1, 1, stone(), byte_array({1})), "Width", Value::of_int(1))),
       "Sponge: Missing or invalid 'Width' tag"},
      {"Height and Width missing", encoded(without(without(flat(1, 1, 1, stone(), byte_array({1})), "Width"), "Height")),
       "Sponge: Missing or invalid 'Height' tag"},
      {"Length missing", encoded(without(flat(1, 1, 1, stone(), byte_array({1})), "Length")),
       "Sponge: Missing or invalid 'Length' tag"},
      {"flat without Palette", encoded(without(flat(1, 1, 1, stone(), byte_array({1})), "Palette")),
       palette + "Sponge: Missing 'Palette' tag"},
      {"flat without BlockData", encoded(without(flat(1, 1, 1, stone(), byte_array({1})), "BlockData")),
       blocks + "Sponge: Missing 'BlockData' tag"},
      {"Blocks without Palette", encoded(nested_blocks_without("Palette")), palette + "Sponge: Missing 'Palette' tag"},
      {"Blocks without Data", encoded(nested_blocks_without("Data")), blocks + "Sponge: Missing 'Data' tag"},
      {"Blocks is a List", encoded(with(flat(1, 1, 1, stone(), byte_array({1})), "Blocks", Value::of_list({}))),
       palette + "Sponge: 'Blocks' tag is not a Compound"},
      {"Palette is a String", encoded(flat(1, 1, 1, Value::of_string("x"), byte_array({1}))),
       palette + "Sponge: 'Palette' tag is not a Compound"},
      {"palette value is a Short", encoded(flat(1, 1, 1, palette_of({{"minecraft:stone", Value::of_short(1)}}), byte_array({1}))),
       palette + "Sponge: Palette entry value is not an Int"},
      {"palette key does not parse", encoded(flat(1, 1, 1, ints_palette({{"minecraft:stone[", 1}}), byte_array({1}))),
       palette + bad_key_message},
      {"flat BlockData is an IntArray", encoded(flat(1, 1, 1, stone(), Value::of_int_array({1}))),
       blocks + "Sponge: 'BlockData' tag is not a ByteArray"},
      {"nested Data is a String", encoded(nested(1, 1, 1, stone(), Value::of_string("x"))),
       blocks + "Sponge: 'BlockData' tag is not a ByteArray"},
      {"last byte continues", encoded(flat(2, 1, 1, stone(), byte_array({1, 0x80}))),
       blocks + "Sponge: VarInt array ended unexpectedly"},
      {"fifth byte continues", encoded(flat(2, 1, 1, stone(), byte_array({0xFF, 0xFF, 0xFF, 0xFF, 0x8F}))),
       blocks + "Sponge: VarInt is too big"},
      {"index -1", encoded(flat(2, 1, 1, stone(), byte_array({1, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}))),
       blocks + "Sponge: Invalid block state index -1 in block data"},
      // Every VarInt is decoded before the first index is looked at.
      {"negative index before a cut VarInt", encoded(flat(2, 1, 1, stone(), byte_array({0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x80}))),
       blocks + "Sponge: VarInt array ended unexpectedly"},
      {"one entry too many", encoded(flat(2, 1, 1, stone(), byte_array({1, 1, 1}))),
       blocks + "Sponge: Block data has more entries than expected from boundary"},
      {"a negative size holds no entry", encoded(flat(-1, 1, 1, stone(), byte_array({1}))),
       blocks + "Sponge: Block data has more entries than expected from boundary"},
      // Declared data far beyond the bytes present.
      {"forged array length", [&] {
         // BlockData is empty, so the encoding ends with its four-byte array length followed by
         // the root's End byte.
         Bytes b = encoded(flat(1, 1, 1, stone(), byte_array({})));
         const std::size_t at = b.size() - 5;  // BlockData's length, then the root's End
         // Setting the first two of the four length bytes declares far more data than follows, so
         // the NBT decoder runs out of input before the reader's own checks are reached.
         b[at] = std::byte{0x7F};
         b[at + 1] = std::byte{0xFF};
         return b;
       }(),
       "Sponge: Failed to read NBT data: unexpected end of data"},
  };
  // VarInt bytes in the cases: 0x80 alone sets the continuation bit with nothing after it; a fifth
  // byte 0x8F still continues, beyond the five bytes a 32-bit VarInt may use; 0xFF 0xFF 0xFF 0xFF
  // 0x0F is the five-byte form of -1. A width of -1 gives no positions, so even a single entry is
  // one too many.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // first_error goes through read; boundary on a fresh reader must produce the same text.
    EXPECT_EQ(first_error(c.bytes), c.message);
    // `boundary` runs the same header.
    auto reader = reader_over(c.bytes);
    auto box = reader->boundary();
    ASSERT_FALSE(box.has_value());
    EXPECT_EQ(box.error().message, c.message);
  }
}

TEST(SpongeReader, IndicesUseVarIntsAndAnyPaletteNumbering) {
  // 300 takes two bytes; indices need not start at 0 or be contiguous.
  auto reader = reader_over(encoded(
      nested(3, 1, 1,
             ints_palette({{"minecraft:stone", 300}, {"minecraft:dirt", 7}, {"minecraft:air", 5}}),
             byte_array({0xAC, 0x02, 0x05, 0x07}))));
  // The data decodes as 0x2C + (0x02 << 7) = 44 + 256 = 300, then 5 and 7 as single bytes. Index 5
  // names air here, so x = 1 is skipped even though air is not at 0.
  auto blocks = read_all(*reader);
  ASSERT_TRUE(blocks.has_value()) << blocks.error().message;
  EXPECT_EQ(describe(*blocks),
            "BlockPosition { x: 0, y: 0, z: 0 } minecraft:stone\n"
            "BlockPosition { x: 2, y: 0, z: 0 } minecraft:dirt\n");
}

TEST(SpongeReader, AirOfEveryNameIsNeverHandedOut) {
  // Without any air entry index 0 is an ordinary block; cave and void air
  // are stored but skipped like plain air.
  auto reader = reader_over(encoded(flat(4, 1, 1,
                                         ints_palette({{"minecraft:stone", 0},
                                                       {"minecraft:cave_air", 1},
                                                       {"minecraft:void_air", 2},
                                                       {"minecraft:air", 3}}),
                                         byte_array({0, 1, 2, 3}))));
  auto blocks = read_all(*reader);
  ASSERT_TRUE(blocks.has_value()) << blocks.error().message;
  EXPECT_EQ(describe(*blocks), "BlockPosition { x: 0, y: 0, z: 0 } minecraft:stone\n");
}

TEST(SpongeReader, ShortDataLeavesTheRestEmptyInAHugeBox) {
  // A box of 32767^3 positions with three entries: the walk must not visit
  // the empty positions one by one.
  auto reader = reader_over(encoded(
      nested(32767, 32767, 32767, ints_palette({{"minecraft:air", 0}, {"minecraft:stone", 1}}),
             byte_array({1, 0, 1}))));
  // Limit 1 asks for each block separately; entries 0 and 2 are stone at x = 0 and x = 2, entry 1
  // is air, and nothing past entry 2 has data.
  auto blocks = read_all(*reader, 1);
  ASSERT_TRUE(blocks.has_value()) << blocks.error().message;
  EXPECT_EQ(describe(*blocks),
            "BlockPosition { x: 0, y: 0, z: 0 } minecraft:stone\n"
            "BlockPosition { x: 2, y: 0, z: 0 } minecraft:stone\n");
}

TEST(SpongeReader, ShortOrFullDataComesOutInXYZOrder) {
  // The data may end inside a layer and inside a row; runs of air are long
  // or short. Each x must get exactly the positions its entries reach.
  struct Case {
    std::int16_t w, h, l;
    int entries;
    unsigned blocks_per_100;
  };
  // First case: a 3 x 5 layer holds 15 entries, so 37 entries are two full layers plus 7, ending
  // inside a row of 3. The 5 x 5 x 5 case has blocks_per_100 = 0, so it is all air and must give
  // nothing.
  const Case cases[] = {
      {3, 4, 5, 2 * 3 * 5 + 7, 100}, {70, 3, 9, 70 * 9 * 2 + 150, 2}, {1, 1, 200, 130, 50},
      {130, 2, 1, 200, 10},          {9, 7, 300, 9 * 7 * 300, 1},     {5, 5, 5, 125, 0},
      {64, 2, 64, 64 * 64 + 63, 30},
  };
  // Palette indices 1 to 3 map to these states by position, as names[index - 1].
  const StateRef names[] = {state("minecraft:stone"), state("minecraft:dirt"),
                            state("minecraft:glass")};
  std::uint32_t seed = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + "x" + std::to_string(c.l));
    // Each case gets its own fixed seed, so the data is the same on every run.
    std::mt19937 rng(seed++);
    std::vector<std::int32_t> indices;
    for (int k = 0; k < c.entries; ++k)
      indices.push_back(rng() % 100 < c.blocks_per_100 ? 1 + rng() % 3 : 0);
    std::vector<Block> expected;
    // The expected list is built in x, y, z loop order, the order the reader hands blocks out.
    for (int x = 0; x < c.w; ++x) {
      for (int y = 0; y < c.h; ++y) {
        for (int z = 0; z < c.l; ++z) {
          // Data index of (x, y, z): x fastest, then z, then y. Positions with k at or past the
          // entry count have no data and stay empty.
          const int k = x + z * c.w + y * c.w * c.l;
          if (k < c.entries && indices[k] != 0)
            expected.push_back(Block{{x, y, z}, names[indices[k] - 1]});
        }
      }
    }
    // Limits of 1, 7 and 4096 cut the same walk at different points; every limit must give the
    // same blocks.
    for (std::size_t limit : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      auto reader = reader_over(encoded(flat(c.w, c.h, c.l,
                                             ints_palette({{"minecraft:air", 0},
                                                           {"minecraft:stone", 1},
                                                           {"minecraft:dirt", 2},
                                                           {"minecraft:glass", 3}}),
                                             var_ints(indices))));
      auto blocks = read_all(*reader, limit);
      ASSERT_TRUE(blocks.has_value()) << blocks.error().message;
      EXPECT_EQ(describe(*blocks), describe(expected)) << "limit " << limit;
    }
  }
}

TEST(SpongeReader, LimitsAndTheEndMark) {
  auto reader = reader_over(
      encoded(flat(2, 1, 1, ints_palette({{"minecraft:stone", 1}}), byte_array({1, 1}))));
  std::vector<Block> out;
  // A limit of 0 returns a count of 0, not the end mark, and adds nothing.
  auto none = reader->read(out, 0);
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_EQ(*none, std::optional<std::size_t>(0));
  EXPECT_TRUE(out.empty());
  // Two stones, one per call with limit 1.
  for (std::size_t expected : {1, 1}) {
    auto n = reader->read(out, 1);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, std::optional<std::size_t>(expected));
  }
  // Once the data is used up, each further read returns the end mark again rather than failing.
  for (int again = 0; again < 2; ++again) {
    auto end = reader->read(out, 5);
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
  }
  // read appends to out, so both blocks are still there and the end reads added none.
  EXPECT_EQ(out.size(), 2u);

  // 2 x 2 x 2 box with only four air entries: the first read already returns the end mark.
  auto only_air = reader_over(
      encoded(flat(2, 2, 2, ints_palette({{"minecraft:air", 0}}), byte_array({0, 0, 0, 0}))));
  auto end = only_air->read(out, 5);
  ASSERT_TRUE(end.has_value()) << end.error().message;
  EXPECT_FALSE(end->has_value());
}

TEST(SpongeReader, IndexWithoutPaletteEntryFailsWhereItIsReached) {
  // Entry 0 is stone; entry 1 uses index 9, which the palette does not hold.
  auto reader = reader_over(
      encoded(flat(1, 1, 3, ints_palette({{"minecraft:stone", 1}}), byte_array({1, 9, 1}))));
  auto box = reader->boundary();
  ASSERT_TRUE(box.has_value()) << box.error().message;
  std::vector<Block> out;
  // The missing index is only reported when the walk reaches it, so the stone before it still
  // comes out.
  auto first = reader->read(out, 1);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, std::optional<std::size_t>(1));
  // The same error comes back on each later read instead of moving past the bad entry.
  for (int again = 0; again < 2; ++again) {
    auto n = reader->read(out, 1);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().message, "Temporary ID not found in actual palette");
  }
}

TEST(SpongeReader, StoreFailuresNameTheBatchOrTheFinalPair) {
  // The store holds at most 65535 distinct ids; the next one fails. A full
  // batch names its last position, the final pairs the failing one.
  const std::int16_t w = 300, l = 300;
  // 300 x 300 = 90000 positions, so both data lists fit the box. 65536 distinct ids fill 16
  // batches of 4096, and the last id of the last batch is the 65536th distinct one. The palette is
  // empty, and the expected message is the "Palette is full" one, not a lookup error.
  std::vector<std::int32_t> in_batch;
  for (std::int32_t i = 1; i <= 65536; ++i) in_batch.push_back(i);  // 16 full batches
  std::vector<std::int32_t> in_tail;
  for (std::int32_t i = 1; i <= 65535; ++i) in_tail.push_back(i);
  // After the 65535 distinct ids, ones fill up to entry 65595 and 70000 sits at entry 65596 as the
  // 65536th distinct id; 65597 entries are 16 batches (65536) and 61 single pairs.
  in_tail.resize(65536 + 60, 1);
  in_tail.push_back(70000);  // entry 65596, in the pairs after the last batch
  const std::string prefix = "Sponge: Failed to process blocks: ";
  const std::string full = "Palette is full: at most 65535 distinct block ids per store";
  // The last position of the sixteenth batch is entry 65535 = 218 x 300 + 135, so x = 135, z =
  // 218.
  EXPECT_EQ(
      first_error(encoded(flat(w, 1, l, ints_palette({}), var_ints(in_batch)))),
      prefix +
          "Sponge: Failed to copy block batch at pos BlockPosition { x: 135, y: 0, z: 218 }: " +
          full);
  // Entry 65596 = 218 x 300 + 196, so x = 196, z = 218.
  EXPECT_EQ(first_error(encoded(flat(w, 1, l, ints_palette({}), var_ints(in_tail)))),
            prefix +
                "Sponge: Failed to copy final block batch at pos BlockPosition { x: 196, y: 0, z: "
                "218 }: " +
                full);
}

TEST(SpongeReader, BatchesAndFinalPairsStoreEveryBlock) {
  // 5000 blocks: one batch of 4096 and 904 pairs stored one by one.
  std::vector<std::int32_t> indices(5000);
  // 100 x 50 = 5000 positions; each entry's state follows from its own data index, cycling through
  // seven states.
  for (std::size_t i = 0; i < indices.size(); ++i)
    indices[i] = 1 + static_cast<std::int32_t>(i % 7);
  auto reader = reader_over(encoded(flat(100, 1, 50,
                                         ints_palette({{"a:b1", 1},
                                                       {"a:b2", 2},
                                                       {"a:b3", 3},
                                                       {"a:b4", 4},
                                                       {"a:b5", 5},
                                                       {"a:b6", 6},
                                                       {"a:b7", 7}}),
                                         var_ints(indices))));
  auto blocks = read_all(*reader);
  ASSERT_TRUE(blocks.has_value()) << blocks.error().message;
  ASSERT_EQ(blocks->size(), 5000u);
  for (const Block& b : *blocks) {
    // With height 1 the data index is x + z x 100, so the state must be a:b(1 + k % 7).
    const std::size_t k = static_cast<std::size_t>(b.position.x + b.position.z * 100);
    ASSERT_EQ(b.state->to_string(), "a:b" + std::to_string(1 + k % 7)) << b.position.to_string();
  }
}

// Reports its end once and breaks on every read after that.
class EndsOnce final : public ByteSource {
 public:
  explicit EndsOnce(Bytes data) : inner_(std::move(data), std::vector<std::size_t>{7}) {}
  Result<std::size_t> read(std::span<std::byte> out) override {
    // Any read after a zero-length read fails, so a second pass over an ended source shows up as
    // an error.
    if (ended_) return fail("source broke");
    TESSRA_TRY_ASSIGN(std::size_t n, inner_.read(out));
    // Only a read of zero bytes counts as the end.
    ended_ = n == 0;
    return n;
  }

 private:
  testing::ChunkedSource inner_;
  bool ended_ = false;
};

TEST(SpongeReader, HeaderReadsTheSourceOnce) {
  // `boundary` reads the document and on to the end of the source; reading
  // blocks after it must not touch the source again.
  const Bytes doc =
      encoded(nested(2, 1, 1, ints_palette({{"minecraft:stone", 1}}), byte_array({1, 1})));
  // EndsOnce is the only source under the buffer, with no gzip layer.
  auto reader = std::make_unique<SpongeSchematicInputStream>(
      std::make_unique<BufferedReader>(std::make_unique<EndsOnce>(doc)));
  // boundary must consume the document and see the source's end; read_all afterwards would fail
  // with "source broke" if it touched the source again.
  auto box = reader->boundary();
  ASSERT_TRUE(box.has_value()) << box.error().message;
  auto blocks = read_all(*reader);
  ASSERT_TRUE(blocks.has_value()) << blocks.error().message;
  EXPECT_EQ(blocks->size(), 2u);
}

TEST(SpongeReader, AFailedHeaderIsRunAgainOnWhatFollows) {
  // The first document stores a full batch and then fails; the second, read
  // by the next request, must not see those blocks.
  Bytes bytes = encoded(flat(4096, 1, 1, ints_palette({{"minecraft:stone", 1}}),
                             var_ints(std::vector<std::int32_t>(4097, 1))));
  // The first document is 4096 wide with 4097 entries: one full batch of 4096 is stored, then the
  // extra entry fails. The second document follows directly in the same byte stream.
  const Bytes second = encoded(flat(
      2, 1, 1, ints_palette({{"minecraft:air", 0}, {"minecraft:dirt", 1}}), byte_array({0, 1})));
  bytes.insert(bytes.end(), second.begin(), second.end());
  auto reader = reader_over(bytes);
  std::vector<Block> out;
  // This read fails on the first document.
  auto failed = reader->read(out, 10);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message,
            "Sponge: Failed to process blocks: Sponge: Block data has more entries than expected "
            "from boundary");
  // The next read starts a fresh header on the second document; only its dirt at x = 1 comes out,
  // none of the first document's stone.
  auto blocks = read_all(*reader);
  ASSERT_TRUE(blocks.has_value()) << blocks.error().message;
  EXPECT_EQ(describe(*blocks), "BlockPosition { x: 1, y: 0, z: 0 } minecraft:dirt\n");
}

// --- writing ------------------------------------------------------------------------

struct Written {
  // Declared before writer, so it exists when the sink is built over it and, being destroyed after
  // the writer, outlives it.
  Bytes bytes;
  std::unique_ptr<SpongeSchematicOutputStream> writer;

  // The version defaults to 3, the nested layout.
  explicit Written(const Boundary& b, int version = 3)
      : writer(std::make_unique<SpongeSchematicOutputStream>(
            std::make_unique<BufferedWriter>(std::make_unique<VectorSink>(bytes)), b, version)) {}
};

Value decode_all(const Bytes& bytes, std::string* root_name = nullptr) {
  BufferedReader in(std::make_unique<MemorySource>(bytes));
  // The array-length limit is raised to kIntMax so large Data arrays decode.
  auto doc = nbt::decode_named(in, nbt::DecodeLimits{.max_array_length = kIntMax});
  EXPECT_TRUE(doc.has_value()) << doc.error().message;
  // After the failed expectation an empty compound is returned.
  if (!doc) return Value::of_compound({});
  if (root_name != nullptr) *root_name = doc->name;
  return std::move(doc->value);
}

// Goes straight to Schematic and Blocks, so it fits only version-3 documents.
const Compound& blocks_of(const Value& doc) {
  return doc.as_compound().find("Schematic")->as_compound().find("Blocks")->as_compound();
}

// Bytes come back as 0 to 255, so VarInt bytes compare as written in the tests.
std::vector<int> data_of(const Value& doc) {
  std::vector<int> out;
  for (std::int8_t b : blocks_of(doc).find("Data")->as_byte_array())
    out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

TEST(SpongeWriter, DocumentLayoutOfASmallBox) {
  // Box corner (5, 64, 5), size 2 x 1 x 2; the single stone sits at the corner, which is data
  // index 0.
  Written w(Boundary{5, 64, 5, 2, 1, 2});
  ASSERT_TRUE(
      w.writer->write(std::vector<Block>{Block{{5, 64, 5}, state("minecraft:stone")}}).has_value());
  auto done = w.writer->complete();
  ASSERT_TRUE(done.has_value()) << done.error().message;

  Compound palette;
  palette.set("minecraft:air", Value::of_int(0));
  palette.set("minecraft:stone", Value::of_int(1));
  Compound blocks;
  blocks.set("Palette", Value::of_compound(std::move(palette)));
  // Index 0 of the data holds the stone; the other three positions are air, 0.
  blocks.set("Data", byte_array({1, 0, 0, 0}));
  // An empty list of kind End, for the absent block entities.
  blocks.set("BlockEntities", Value::of_list(nbt::List{Kind::End, {}}));
  // The box's corner lies away from the origin: version 3 keeps it as WorldEdit's paste origin,
  // the box pasted from that corner.
  Compound worldedit;
  worldedit.set("Origin", Value::of_int_array({5, 64, 5}));
  Compound metadata;
  metadata.set("Date", Value::of_long(0));
  metadata.set("WorldEdit", Value::of_compound(std::move(worldedit)));
  Compound schematic;
  schematic.set("Version", Value::of_int(3));
  schematic.set("DataVersion", Value::of_int(3129));
  set_sizes(schematic, 2, 1, 2);
  schematic.set("Offset", Value::of_int_array({0, 0, 0}));
  schematic.set("Blocks", Value::of_compound(std::move(blocks)));
  schematic.set("Metadata", Value::of_compound(std::move(metadata)));
  Compound root;
  root.set("Schematic", Value::of_compound(std::move(schematic)));

  std::string name = "(unset)";
  // decode_all also returns the root's name; version 3 writes it empty.
  const Value doc = decode_all(w.bytes, &name);
  EXPECT_EQ(name, "");
  EXPECT_EQ(doc, Value::of_compound(std::move(root)));
  // The document is all there is.
  EXPECT_EQ(encoded(doc), w.bytes);
}

// Version 2 is the flat layout, under a root named "Schematic", with "PaletteMax".
TEST(SpongeWriter, DocumentLayoutOfASmallBoxInVersion2) {
  // The log at (6, 64, 6) is (1, 0, 1) inside the box, data index 1 + 1 x 2 = 3, hence BlockData
  // {0, 0, 0, 1}.
  Written w(Boundary{5, 64, 5, 2, 1, 2}, 2);
  ASSERT_TRUE(
      w.writer->write(std::vector<Block>{Block{{6, 64, 6}, state("minecraft:oak_log[axis=z]")}})
          .has_value());
  auto done = w.writer->complete();
  ASSERT_TRUE(done.has_value()) << done.error().message;

  Compound palette;
  palette.set("minecraft:air", Value::of_int(0));
  palette.set("minecraft:oak_log[axis=z]", Value::of_int(1));
  // Version 2 keeps the box's corner as "Offset", and always has WorldEdit's offsets.
  Compound metadata;
  metadata.set("Date", Value::of_long(0));
  metadata.set("WEOffsetX", Value::of_int(0));
  metadata.set("WEOffsetY", Value::of_int(0));
  metadata.set("WEOffsetZ", Value::of_int(0));
  Compound schematic;
  schematic.set("Version", Value::of_int(2));
  schematic.set("DataVersion", Value::of_int(3129));
  set_sizes(schematic, 2, 1, 2);
  schematic.set("Offset", Value::of_int_array({5, 64, 5}));
  // PaletteMax equals the two palette entries here, air and the log.
  schematic.set("PaletteMax", Value::of_int(2));
  schematic.set("Palette", Value::of_compound(std::move(palette)));
  schematic.set("BlockData", byte_array({0, 0, 0, 1}));
  schematic.set("BlockEntities", Value::of_list(nbt::List{Kind::End, {}}));
  schematic.set("Metadata", Value::of_compound(std::move(metadata)));
  // Compared as bytes, so the root name, key order and every value must match what the writer
  // produces.
  EXPECT_EQ(w.bytes, encoded(Value::of_compound(std::move(schematic)), "Schematic"));
}

TEST(SpongeWriter, PaletteIndicesAndVarIntData) {
  {
    // A full box still lists air under 0.
    Written w(Boundary{0, 0, 0, 3, 2, 1});
    // y outer, x inner: six oak logs filling the whole 3 x 2 x 1 box.
    std::vector<Block> all;
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 3; ++x)
        all.push_back(Block{{x, y, 0}, state("minecraft:oak_log[axis=y]")});
    }
    ASSERT_TRUE(w.writer->write(all).has_value());
    ASSERT_TRUE(w.writer->complete().has_value());
    const Value doc = decode_all(w.bytes);
    const Compound& palette = blocks_of(doc).find("Palette")->as_compound();
    ASSERT_EQ(palette.size(), 2u);
    EXPECT_EQ(*palette.get<Kind::Int>("minecraft:air"), 0);
    EXPECT_EQ(*palette.get<Kind::Int>("minecraft:oak_log[axis=y]"), 1);
    // Every position holds index 1; air is listed but no entry uses it.
    EXPECT_EQ(data_of(doc), std::vector<int>(6, 1));
  }
  {
    // 129 distinct states along x: the last index, 128, takes two bytes.
    Written w(Boundary{0, 0, 0, 129, 1, 1});
    // States test:s0 to test:s128 get indices 1 to 129 in row order; 1 to 127 take one byte each.
    std::vector<Block> row;
    for (int x = 0; x < 129; ++x)
      row.push_back(Block{{x, 0, 0}, state("test:s" + std::to_string(x))});
    ASSERT_TRUE(w.writer->write(row).has_value());
    ASSERT_TRUE(w.writer->complete().has_value());
    const Value doc = decode_all(w.bytes);
    std::vector<int> expected;
    for (int i = 1; i <= 127; ++i) expected.push_back(i);
    // 128 is 0x80 0x01 (0 + (1 << 7)) and 129 is 0x81 0x01.
    expected.insert(expected.end(), {0x80, 0x01});
    // Air holds 0, so the 128th state gets 128 and the 129th 129.
    expected.insert(expected.end(), {0x81, 0x01});
    EXPECT_EQ(data_of(doc), expected);
    EXPECT_EQ(*blocks_of(doc).find("Palette")->as_compound().get<Kind::Int>("test:s127"), 128);
  }
}

TEST(SpongeWriter, StatesOfTheSameTextShareOneEntry) {
  Written w(Boundary{0, 0, 0, 3, 1, 1});
  // The same two properties, given in opposite order.
  const StateRef ab = BlockState::make("minecraft:fence", {{"east", "true"}, {"west", "false"}});
  const StateRef ba = BlockState::make("minecraft:fence", {{"west", "false"}, {"east", "true"}});
  // Their text is identical, so a palette keyed on that text gives both one entry.
  ASSERT_EQ(ab->to_string(), ba->to_string());
  ASSERT_TRUE(w.writer
                  ->write(std::vector<Block>{Block{{0, 0, 0}, ab}, Block{{1, 0, 0}, ba},
                                             Block{{2, 0, 0}, ab}})
                  .has_value());
  ASSERT_TRUE(w.writer->complete().has_value());
  const Value doc = decode_all(w.bytes);
  const Compound& palette = blocks_of(doc).find("Palette")->as_compound();
  ASSERT_EQ(palette.size(), 2u);
  EXPECT_EQ(*palette.get<Kind::Int>("minecraft:fence[east=true,west=false]"), 1);
  // All three positions get index 1, and air keeps 0.
  EXPECT_EQ(data_of(doc), (std::vector<int>{1, 1, 1}));
}

TEST(SpongeWriter, BlockOutsideTheBoxFailsAndKeepsTheBatchBeforeIt) {
  Written w(Boundary{0, 0, 0, 2, 1, 1});
  // Stone fits; (5, 0, 0) lies outside the 2 x 1 x 1 box, and the glass after it is not stored.
  auto refused = w.writer->write(std::vector<Block>{Block{{0, 0, 0}, state("minecraft:stone")},
                                                    Block{{5, 0, 0}, state("minecraft:dirt")},
                                                    Block{{1, 0, 0}, state("minecraft:glass")}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().message.empty());
  // complete still succeeds after the refused write, keeping only the stone.
  ASSERT_TRUE(w.writer->complete().has_value());
  EXPECT_EQ(data_of(decode_all(w.bytes)), (std::vector<int>{1, 0}));
}

TEST(SpongeWriter, BoxesThatDoNotFitAreRefusedBeforeAnythingIsWritten) {
  const Boundary boxes[] = {
      {0, 0, 0, 40000, 1, 1},      // would be written as Width -25536
      {0, 0, 0, 1, -3, 1},         // a negative size
      {0, 0, 0, 32767, 32767, 3},  // more positions than a byte array holds
  };
  // 32767 x 32767 x 3 = 3221028867 positions, above the int32 maximum. For each box the first
  // write fails with a message beginning "Sponge: Boundary <box>"; complete repeats that message,
  // and no byte reaches the sink.
  for (const Boundary& b : boxes) {
    SCOPED_TRACE(b.to_string());
    Written w(b);
    auto stored = w.writer->write(std::vector<Block>{Block{{0, 0, 0}, state("minecraft:stone")}});
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error().message.rfind("Sponge: Boundary " + b.to_string(), 0), 0u)
        << stored.error().message;
    auto done = w.writer->complete();
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message, stored.error().message);
    EXPECT_TRUE(w.bytes.empty());
  }
  // complete alone, with no write before it, gives the full message.
  Written too_wide(Boundary{0, 0, 0, 40000, 1, 1});
  EXPECT_EQ(too_wide.writer->complete().error().message,
            "Sponge: Boundary Boundary { min_x: 0, min_y: 0, min_z: 0, d_x: 40000, d_y: 1, d_z: 1 "
            "} does not fit a "
            "schematic: every size must be between 0 and 32767");
}

TEST(SpongeWriter, EncodingFailureWritesNothing) {
  Written w(Boundary{0, 0, 0, 1, 1, 1});
  // A name of 70005 characters, more than the 65535 bytes an NBT string length can hold.
  const StateRef long_name = BlockState::make("test:" + std::string(70000, 'x'), {});
  // The write succeeds; the name only fails when complete encodes the document.
  ASSERT_TRUE(w.writer->write(std::vector<Block>{Block{{0, 0, 0}, long_name}}).has_value());
  auto done = w.writer->complete();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message.rfind("Sponge: NBT encoding error: string too long", 0), 0u)
      << done.error().message;
  // Encoding fails before any byte reaches the sink.
  EXPECT_TRUE(w.bytes.empty());
}

TEST(SpongeWriter, SinkFailuresAreReportedUnchanged) {
  // Either a scripted sink write fails or the sink's finish fails; in both, complete must pass on
  // the sink's own message.
  for (const bool at_finish : {false, true}) {
    testing::SinkLog log;
    testing::SinkScript script;
    if (at_finish) {
      script.fail_finish = true;
    } else {
      script.failing_writes = {0};
    }
    SpongeSchematicOutputStream writer(
        std::make_unique<BufferedWriter>(std::make_unique<testing::ScriptedSink>(log, script), 16),
        Boundary{0, 0, 0, 2, 2, 2});
    auto done = writer.complete();
    ASSERT_FALSE(done.has_value()) << "at_finish " << at_finish;
    EXPECT_EQ(done.error().message, "sink broke");
    if (at_finish) {
      // finish is reached exactly once even when it fails.
      EXPECT_EQ(log.finishes, 1);
    }
  }
}

TEST(SpongeWriter, EveryRowKeepsItsWidthAtTheEdgeOfTheCoordinates) {
  // x = 2^31 - 1 is the last coordinate; the two after it hold nothing but
  // still take their entries, so z = 1 starts where Width says.
  Written w(Boundary{kIntMax - 1, 0, 0, 4, 1, 2});
  // Stone is at relative (1, 0, 0), data index 1; dirt is at relative (0, 0, 1), data index 4,
  // because row z = 1 starts after Width = 4 entries.
  ASSERT_TRUE(w.writer
                  ->write(std::vector<Block>{Block{{kIntMax, 0, 0}, state("minecraft:stone")},
                                             Block{{kIntMax - 1, 0, 1}, state("minecraft:dirt")}})
                  .has_value());
  ASSERT_TRUE(w.writer->complete().has_value());
  auto blocks = read_all(*reader_over(w.bytes));
  ASSERT_TRUE(blocks.has_value()) << blocks.error().message;
  // Read back at the origin and ordered by x first, so dirt at x = 0 comes before stone.
  EXPECT_EQ(describe(*blocks),
            "BlockPosition { x: 0, y: 0, z: 1 } minecraft:dirt\n"
            "BlockPosition { x: 1, y: 0, z: 0 } minecraft:stone\n");
}

TEST(SpongeWriter, SparseBoxesGiveEveryPositionItsEntry) {
  // Few blocks over many pages, some at page edges and at the box's faces,
  // with a minimum corner off the page grid: whole empty pages are passed in
  // one step, and the data must still be one entry per position in order.
  const Boundary box{-77, 3, 9, 300, 3, 130};
  const StateRef stone = state("minecraft:stone");
  const StateRef log = state("minecraft:oak_log[axis=x]");
  // Blocks at the box's two extreme corners (-77, 3, 9) and (222, 5, 138), and in pairs straddling
  // x = -1/0 and x = 63/64.
  const std::vector<Block> blocks{Block{{-77, 3, 9}, log},    Block{{222, 5, 138}, stone},
                                  Block{{-1, 4, 63}, stone},  Block{{0, 4, 63}, log},
                                  Block{{63, 3, 64}, stone},  Block{{64, 3, 64}, log},
                                  Block{{-77, 5, 138}, stone}};
  Written w(box);
  ASSERT_TRUE(w.writer->write(blocks).has_value());
  ASSERT_TRUE(w.writer->complete().has_value());

  std::map<std::tuple<int, int, int>, int> index;  // log is met first in data order
  for (const Block& b : blocks)
    index[{b.position.x, b.position.y, b.position.z}] = b.state.get() == log.get() ? 1 : 2;
  std::vector<int> expected;
  // Data order is y outer, then z, then x fastest, one entry for each of the 300 x 3 x 130
  // positions.
  for (int y = box.min_y; y < box.min_y + box.d_y; ++y) {
    for (int z = box.min_z; z < box.min_z + box.d_z; ++z) {
      for (int x = box.min_x; x < box.min_x + box.d_x; ++x) {
        const auto found = index.find({x, y, z});
        expected.push_back(found == index.end() ? 0 : found->second);
      }
    }
  }
  const Value doc = decode_all(w.bytes);
  EXPECT_EQ(data_of(doc), expected);
  // Stone gets 2 because the log at the minimum corner is the very first entry.
  EXPECT_EQ(*blocks_of(doc).find("Palette")->as_compound().get<Kind::Int>("minecraft:stone"), 2);
}

// --- round trips and detection ---------------------------------------------------------

std::vector<Block> random_blocks(const Boundary& b, std::uint32_t seed) {
  std::mt19937 rng(seed);
  // Two of the six states are air, cave_air and air_rc, so written air must be dropped on reading.
  const StateRef states[] = {
      state("minecraft:stone"),    state("minecraft:oak_log[axis=z]"),
      state("minecraft:cave_air"), state("minecraft:chest[facing=north,type=left]"),
      state("minecraft:glass"),    BlockState::air_rc()};
  std::vector<Block> out;
  for (int x = 0; x < b.d_x; ++x) {
    for (int y = 0; y < b.d_y; ++y) {
      for (int z = 0; z < b.d_z; ++z) {
        // About a third of the positions are left without any block.
        if (rng() % 3 == 0) continue;
        out.push_back(
            Block{{b.min_x + x, b.min_y + y, b.min_z + z}, states[rng() % std::size(states)]});
      }
    }
  }
  // Shuffled, so the writer receives the blocks out of position order.
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

// What reading back gives: the blocks that are not air, moved to the origin, in XYZ order.
std::vector<Block> expected_back(std::vector<Block> blocks, const Boundary& b) {
  std::vector<Block> out;
  for (Block& blk : blocks) {
    // Air states, cave_air included, are dropped because the reader hands none out.
    if (blk.state->is_air()) continue;
    out.push_back(Block{
        {blk.position.x - b.min_x, blk.position.y - b.min_y, blk.position.z - b.min_z}, blk.state});
  }
  // Sorted by x, then y, then z, the order read_all returns.
  std::sort(out.begin(), out.end(), [](const Block& a, const Block& c) {
    return std::tie(a.position.x, a.position.y, a.position.z) <
           std::tie(c.position.x, c.position.y, c.position.z);
  });
  return out;
}

Bytes write_gzipped(const Boundary& b, const std::vector<Block>& blocks) {
  Bytes out;
  // The writer goes through a gzip chain into out, fed in batches of 97.
  SpongeSchematicOutputStream writer(gzip_chain_into(out), b);
  testing::write_in_batches(writer, blocks, 97);
  return out;
}

TEST(SpongeRoundTrip, BothVersionsReadBackToTheSameBlocks) {
  // The minimum corner is off the origin; reading back must place the box at the origin.
  const Boundary b{-3, 10, 7, 13, 5, 9};
  const std::vector<Block> blocks = random_blocks(b, 7);
  std::string first;
  for (const int version : {2, 3}) {
    SCOPED_TRACE(version);
    Written w(b, version);
    // Batches of 50, so the writer sees many separate write calls.
    testing::write_in_batches(*w.writer, blocks, 50);
    auto reader = reader_over(w.bytes);
    auto box = reader->boundary();
    ASSERT_TRUE(box.has_value()) << box.error().message;
    EXPECT_EQ(**box, (Boundary{0, 0, 0, 13, 5, 9}));
    auto back = read_all(*reader);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(describe(*back), describe(expected_back(blocks, b)));
  }
}

TEST(SpongeRoundTrip, ThroughGzipTheBlocksComeBackAtTheOrigin) {
  const Boundary boxes[] = {
      {-5, 60, 3, 20, 7, 13}, {0, 0, 0, 1, 1, 1}, {100, -64, -100, 17, 33, 2}};
  std::uint32_t seed = 1;
  for (const Boundary& b : boxes) {
    SCOPED_TRACE(b.to_string());
    const std::vector<Block> blocks = random_blocks(b, seed++);
    const Bytes file = write_gzipped(b, blocks);
    ASSERT_GE(file.size(), 2u);
    // A gzip stream begins with the byte 0x1F.
    EXPECT_EQ(file[0], std::byte{0x1F});

    SpongeSchematicInputStream reader(gzip_chain_over(file));
    auto box = reader.boundary();
    ASSERT_TRUE(box.has_value()) << box.error().message;
    EXPECT_EQ(**box, (Boundary{0, 0, 0, b.d_x, b.d_y, b.d_z}));
    // Limit 61, so the blocks arrive over several reads.
    auto back = read_all(reader, 61);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(describe(*back), describe(expected_back(blocks, b)));
  }
}

TEST(SpongeRoundTrip, DetectionChoosesSpongeAndTransfersBack) {
  const Boundary b{3, 4, 5, 9, 6, 11};
  const std::vector<Block> blocks = random_blocks(b, 42);
  const Bytes file = write_gzipped(b, blocks);

  // Detection runs over a gzip source built here by hand rather than through gzip_chain_over.
  auto any = AnySchematicInputStream::new_from_known(std::make_unique<GzipSource>(
      std::make_unique<BufferedReader>(std::make_unique<MemorySource>(file))));
  auto box = any->boundary();
  ASSERT_TRUE(box.has_value()) << box.error().message;
  // An empty optional means detection is still undecided between formats.
  ASSERT_TRUE(box->has_value()) << "more than one format still matches";
  EXPECT_EQ(any->candidate_count(), 1u);
  EXPECT_EQ(**box, (Boundary{0, 0, 0, 9, 6, 11}));

  // Copy the detected stream into a second file and read that one.
  Bytes copy;
  // The output box is the detected one, already at the origin, so comparing with expected_back
  // against b still applies.
  auto transfer = any->transfer_into(
      std::make_unique<SpongeSchematicOutputStream>(gzip_chain_into(copy), **box));
  ASSERT_TRUE(transfer.has_value()) << transfer.error().message;
  SpongeSchematicInputStream reader(gzip_chain_over(copy));
  auto back = read_all(reader);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(describe(*back), describe(expected_back(blocks, b)));
}

// --- corpus ---------------------------------------------------------------------------------

bool is_air_key(const std::string& key) {
  // Drops any properties after '['; without '[' find returns npos and the whole key is kept.
  const std::string name = key.substr(0, key.find('['));
  return name == "minecraft:air" || name == "minecraft:cave_air" || name == "minecraft:void_air";
}

// Counted from the tree alone: entries whose palette key names no air.
struct Expected {
  // Sizes only, at the origin, as the reader reports the box.
  Boundary box;
  // Data entries whose palette key is not an air name.
  std::size_t non_air = 0;
  // The first key, in the palette's order, that is no valid block state.
  std::string refused_key;
};

Expected count_from_tree(const Compound& root) {
  // A "Schematic" compound marks the nested layout; otherwise the root itself is the flat
  // schematic.
  const Compound* schematic = root.get<Kind::Compound>("Schematic");
  if (schematic == nullptr) schematic = &root;
  // A "Blocks" compound selects the nested key "Data"; otherwise "BlockData" on the schematic is
  // used.
  const Compound* container = schematic->get<Kind::Compound>("Blocks");
  const Compound& holder = container != nullptr ? *container : *schematic;
  const nbt::ByteArray& data =
      *holder.get<Kind::ByteArray>(container != nullptr ? "Data" : "BlockData");
  // Per index: 0 no entry, 1 air, 2 a block.
  std::vector<std::uint8_t> kind;
  std::string refused_key;
  for (const auto& e : *holder.get<Kind::Compound>("Palette")) {
    if (e.value.as_int() < 0) continue;  // no data entry can name it
    const auto i = static_cast<std::size_t>(e.value.as_int());
    // Grows the table so index i fits; gaps between palette indices stay 0.
    if (i >= kind.size()) kind.resize(i + 1, 0);
    kind[i] = is_air_key(e.name) ? 1 : 2;
    // Keeps only the first key, in palette order, that fails to parse.
    if (refused_key.empty() && !BlockState::from_string(e.name)) refused_key = e.name;
  }
  Expected out;
  out.refused_key = refused_key;
  out.box = Boundary{0,
                     0,
                     0,
                     *schematic->get<Kind::Short>("Width"),
                     *schematic->get<Kind::Short>("Height"),
                     *schematic->get<Kind::Short>("Length")};
  // VarInt decoding: 7 low bits per byte, lowest group first, with bit 0x80 meaning another byte
  // follows.
  std::uint32_t value = 0;
  int shift = 0;
  std::size_t unnamed = 0;
  for (std::int8_t raw : data) {
    const auto b = static_cast<std::uint8_t>(raw);
    value |= static_cast<std::uint32_t>(b & 0x7F) << shift;
    shift += 7;
    if (b & 0x80) continue;
    // Indices past the table or in its gaps count as entries without a key.
    const std::uint8_t k = value < kind.size() ? kind[value] : 0;
    unnamed += k == 0 ? 1 : 0;
    out.non_air += k == 2 ? 1 : 0;
    value = 0;
    shift = 0;
  }
  // The corpus files are expected to have a palette key for every entry.
  EXPECT_EQ(unnamed, 0u) << "entries without a palette key";
  return out;
}

TEST(SpongeCorpus, RealFilesReadByDetectionWithTheirOwnBlockCount) {
  const std::filesystem::path dir = testing::corpus_path("sponge");
  // Skipped when the corpus directory is absent.
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no corpus at " << dir;
  int files = 0;
  int refused = 0;
  for (const auto& file : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(file.path().filename().string());
    ++files;
    const Bytes bytes = testing::read_file(file.path());
    // The tree is decoded directly, so the expected counts do not depend on the reader under test.
    auto tree =
        nbt::decode(*gzip_chain_over(bytes), nbt::DecodeLimits{.max_array_length = kIntMax});
    ASSERT_TRUE(tree.has_value()) << tree.error().message;
    const Expected expected = count_from_tree(tree->as_compound());

    if (!expected.refused_key.empty()) {
      // Modded keys with properties are outside what block states accept:
      // the file is refused with the parser's own message, not misread.
      auto parsed = BlockState::from_string(expected.refused_key);
      ASSERT_FALSE(parsed.has_value());
      // Read without detection, so the message is the Sponge reader's own.
      SpongeSchematicInputStream direct(gzip_chain_over(bytes));
      auto b = direct.boundary();
      ASSERT_FALSE(b.has_value());
      EXPECT_EQ(b.error().message, "Sponge: Failed to process palette: " + parsed.error().message);
      ++refused;
      continue;
    }
    auto any = AnySchematicInputStream::new_from_known(gzip_chain_over(bytes));
    auto box = any->boundary();
    ASSERT_TRUE(box.has_value()) << box.error().message;
    ASSERT_TRUE(box->has_value());
    EXPECT_EQ(**box, expected.box);
    std::size_t count = 0;
    std::vector<Block> bulk;
    for (;;) {
      bulk.clear();
      // read appends, so bulk is cleared each round and only this call's blocks are counted.
      auto n = any->read(bulk, kTransferBatch);
      ASSERT_TRUE(n.has_value()) << n.error().message;
      if (!n->has_value()) break;
      for (const Block& blk : bulk) {
        ASSERT_FALSE(blk.state->is_air());
        ASSERT_TRUE(expected.box.contains(blk.position)) << blk.position.to_string();
      }
      count += bulk.size();
    }
    EXPECT_EQ(count, expected.non_air);
  }
  // At least one file must be read through rather than refused.
  EXPECT_GT(files, refused);
}

}  // namespace
}  // namespace tessra
