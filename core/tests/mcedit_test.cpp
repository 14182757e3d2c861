// MCEdit schematics give the blocks their legacy ids and data name, at the right positions, with
// the exact messages.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/block_state.hpp"
#include "common/observer.hpp"
#include "detect/any_reader.hpp"
#include "formats/mcedit/legacy_ids.hpp"
#include "formats/mcedit/mcedit_reader.hpp"
#include "io/byte_io.hpp"
#include "io/memory.hpp"
#include "nbt/decode.hpp"
#include "nbt/value.hpp"
#include "support/corpus.hpp"
#include "support/gzip.hpp"
#include "support/nbt_bytes.hpp"

namespace tessra {
namespace {

using nbt::Kind;
using testing::gzip;
using testing::gzip_chain_over;
using Bytes = std::vector<std::byte>;

// Builds a byte array from plain ints so tests can write unsigned byte values; each value is
// narrowed to int8_t, so 0xFF is stored with the same bits the reader is expected to see as 255.
nbt::ByteArray bytes(std::initializer_list<int> values) {
  nbt::ByteArray out;
  for (const int v : values) out.push_back(static_cast<std::int8_t>(v));
  return out;
}

// Builds the smallest root the reader accepts: three Short sizes, a Materials string and the two
// byte arrays. Array lengths are not checked against the sizes here, so failure cases can pass
// mismatched or empty arrays on purpose.
nbt::Compound schematic(std::int16_t w, std::int16_t h, std::int16_t l, nbt::ByteArray blocks,
                        nbt::ByteArray data) {
  nbt::Compound root;
  root.set("Width", nbt::Value::of_short(w));
  root.set("Height", nbt::Value::of_short(h));
  root.set("Length", nbt::Value::of_short(l));
  root.set("Materials", nbt::Value::of_string("Alpha"));
  root.set("Blocks", nbt::Value::of_byte_array(std::move(blocks)));
  root.set("Data", nbt::Value::of_byte_array(std::move(data)));
  return root;
}

// Encodes a root value under the root name "Schematic"; the Compound overload wraps the compound
// first and then defers to it.
Bytes encoded(const nbt::Value& root) { return testing::encoded(root, "Schematic"); }
Bytes encoded(nbt::Compound root) { return encoded(nbt::Value::of_compound(std::move(root))); }

// The reader owns the whole chain, a buffered reader over an in-memory source holding the document
// bytes.
MCEditSchematicInputStream reader_over(Bytes doc) {
  return MCEditSchematicInputStream(
      std::make_unique<BufferedReader>(std::make_unique<MemorySource>(std::move(doc))));
}

// Collects the notices of the work it watches.
class NoticeLog final : public Observer {
 public:
  // The line is copied into a std::string because the view is only known to be valid for the
  // duration of the call.
  void notice(Level level, std::string_view line) override {
    lines.emplace_back(level, std::string(line));
  }
  // Level and text of each notice, in the order the observer received them.
  std::vector<std::pair<Level, std::string>> lines;
};

// Runs `body` and returns the notices it gave, one line each.
template <class F>
std::string noticed_by(F&& body) {
  // The log must outlive the scope below, because ScopedObserver only holds on to it while
  // `watching` exists.
  NoticeLog log;
  {
    ScopedObserver watching(log);
    // Notices given after this scope closes are not collected, so anything the body triggers must
    // happen inside it.
    body();
  }
  // Levels are dropped here and every line ends in a newline, so an empty result means no notice
  // at all.
  std::string out;
  for (const auto& [level, line] : log.lines) out += line + "\n";
  return out;
}

// Calls read until it fails or returns an empty optional, which marks the end; each call appends
// at most `limit` blocks to `out`. On failure the test is marked failed and the blocks gathered so
// far are still returned.
std::vector<Block> read_all(SchematicInputStream& reader, std::size_t limit = kTransferBatch) {
  std::vector<Block> out;
  for (;;) {
    auto n = reader.read(out, limit);
    EXPECT_TRUE(n.has_value()) << n.error().message;
    if (!n || !n->has_value()) return out;
  }
}

// Pairs each block's position with its state text so whole results compare with one EXPECT_EQ.
std::vector<std::pair<BlockPosition, std::string>> texts(const std::vector<Block>& blocks) {
  std::vector<std::pair<BlockPosition, std::string>> out;
  for (const Block& b : blocks) out.emplace_back(b.position, b.state->to_string());
  return out;
}

// boundary() is what makes the reader parse the document, so this reports the first failure of a
// fresh reader, or a fixed marker when there is none.
std::string message_of(SchematicInputStream& reader) {
  auto box = reader.boundary();
  return box ? std::string("(no error)") : box.error().message;
}

// The state the legacy table gives a pair, or nothing when it has none.
std::optional<StateRef> table_state(std::uint32_t id, std::uint8_t data) {
  // Parses the legacy table's text for the pair and dereferences the result, so every text in the
  // table is expected to parse.
  if (auto found = legacy_state(id, data)) return *BlockState::from_string(found->text);
  return std::nullopt;
}

using Placed = std::vector<std::pair<BlockPosition, std::string>>;

// --- reading ----------------------------------------------------------------------

TEST(MCEditReader, SmallSchematicGivesTableStatesInWalkOrder) {
  // Entries are indexed x + z*w + y*w*l: index 0 (0,0,0) is 1/1, index 1 (1,0,0) is air, index 2
  // (0,0,1) is 4/0 and index 3 (1,0,1) is 35/14. Air is never handed out, and the rest comes out
  // with x outermost and z innermost.
  auto reader =
      reader_over(encoded(schematic(2, 1, 2, bytes({1, 0, 4, 35}), bytes({1, 0, 0, 14}))));
  std::vector<Block> blocks;
  const std::string out = noticed_by([&] {
    auto box = reader.boundary();
    ASSERT_TRUE(box.has_value()) << box.error().message;
    // The box matches the document's Width, Height and Length of 2, 1 and 2.
    EXPECT_EQ(**box, (Boundary{0, 0, 0, 2, 1, 2}));
    blocks = read_all(reader);
  });
  EXPECT_EQ(texts(blocks), (Placed{{{0, 0, 0}, "minecraft:granite"},
                                   {{0, 0, 1}, "minecraft:cobblestone"},
                                   {{1, 0, 1}, "minecraft:red_wool"}}));
  // Every pair here has its own entry in the table, so reading gives no notice.
  EXPECT_EQ(out, "");
}

// AddBlocks byte 0x21 gives entry 0 its low nibble 1, making 5 + 256 = 261, and gives entry 1 its
// high nibble 2, making 7 + 512 = 519.
TEST(MCEditReader, HighBitsComeFromAddBlocksLowNibbleFirst) {
  // Unmapped ids 261 and 519 are unknown: air, with one warning each.
  auto plain = reader_over([] {
    auto root = schematic(2, 1, 1, bytes({5, 7}), bytes({0, 0}));
    root.set("AddBlocks", nbt::Value::of_byte_array(bytes({0x21})));
    return encoded(std::move(root));
  }());
  std::vector<Block> blocks;
  std::string out = noticed_by([&] { blocks = read_all(plain); });
  // Unknown ids become air, and air positions are not handed out, so nothing is returned.
  EXPECT_TRUE(blocks.empty());
  // One warning per distinct pair, then a closing count of the positions that became air.
  EXPECT_EQ(out,
            "MCEdit: Warning - Unrecognized block ID 261 with data 0, treating as air\n"
            "MCEdit: Warning - Unrecognized block ID 519 with data 0, treating as air\n"
            "MCEdit: Warning - 2 positions of unrecognized block IDs treated as air\n");

  // Mapped, the same nibbles name distinct states; the third entry takes the
  // low nibble of the second byte.
  auto root = schematic(3, 1, 1, bytes({5, 7, 9}), bytes({0, 0, 0}));
  // Entry 2 reads byte 2/2 = 1; an even index takes the low nibble 3, so 9 + 3*256 = 777.
  root.set("AddBlocks", nbt::Value::of_byte_array(bytes({0x21, 0xF3})));
  // BlockIds maps a name to the decimal text of an id, which here makes all three high ids known.
  nbt::Compound ids;
  ids.set("minecraft:stone", nbt::Value::of_string("261"));
  ids.set("minecraft:dirt", nbt::Value::of_string("519"));
  ids.set("minecraft:gravel", nbt::Value::of_string("777"));
  root.set("BlockIds", nbt::Value::of_compound(std::move(ids)));
  auto mapped = reader_over(encoded(std::move(root)));
  out = noticed_by([&] { blocks = read_all(mapped); });
  EXPECT_EQ(texts(blocks), (Placed{{{0, 0, 0}, "minecraft:stone"},
                                   {{1, 0, 0}, "minecraft:dirt"},
                                   {{2, 0, 0}, "minecraft:gravel"}}));
  // Ids resolved through BlockIds give no notice.
  EXPECT_EQ(out, "");

  // An "AddBlocks" of another kind counts as absent.
  auto other = schematic(2, 1, 1, bytes({5, 7}), bytes({0, 0}));
  // Only a ByteArray counts as AddBlocks; with it ignored, ids 5 and 7 fall back to the table's
  // oak planks and bedrock.
  other.set("AddBlocks", nbt::Value::of_int_array({0x21}));
  auto ignored = reader_over(encoded(std::move(other)));
  EXPECT_EQ(texts(read_all(ignored)),
            (Placed{{{0, 0, 0}, "minecraft:oak_planks"}, {{1, 0, 0}, "minecraft:bedrock"}}));
}

TEST(MCEditReader, BytesAreUnsignedAndDataKeepsItsLowNibble) {
  // Block byte 0xFF must read as id 255 and not as -1; data byte 0x1F keeps only its low nibble
  // 15, so 35/15 is black wool.
  auto reader = reader_over(encoded(schematic(2, 1, 1, bytes({0xFF, 35}), bytes({0, 0x1F}))));
  const auto blocks = read_all(reader);
  EXPECT_EQ(texts(blocks), (Placed{{{0, 0, 0}, "minecraft:structure_block[mode=save]"},
                                   {{1, 0, 0}, "minecraft:black_wool"}}));
}

// Index is x + 4y, so entry 0 is (0,0,0) with 53/10. Data 0x12 masks to 2, making entries 5 and 7
// the same pair, and 253/0 appears twice but is warned once. Notices follow array order (253/0 at
// index 2 before 253/3 at index 4), not the walk order.
TEST(MCEditReader, EachPairIsResolvedAndPrintedOnce) {
  // 53/2 and 53/0 are stairs of their own; 53/10 is no value stairs had and
  // takes the state of 53/0, with a notice; 253 names no block.
  auto reader = reader_over(encoded(schematic(4, 2, 1, bytes({53, 53, 253, 53, 253, 53, 253, 53}),
                                              bytes({10, 0, 0, 10, 3, 0x12, 0, 2}))));
  std::vector<Block> blocks;
  const std::string out = noticed_by([&] { blocks = read_all(reader); });
  const std::string east =
      "minecraft:oak_stairs[facing=east,half=bottom,shape=straight,waterlogged=false]";
  const std::string south =
      "minecraft:oak_stairs[facing=south,half=bottom,shape=straight,waterlogged=false]";
  // Only 53/10 gets a conversion line; 53/0 and 53/2 have entries of their own in the table and
  // stay silent.
  EXPECT_EQ(out, "MCEdit: Converted legacy block ID 53 with data 10 to modern state " + east +
                     "\n"
                     "MCEdit: Warning - Unrecognized block ID 253 with data 0, treating as air\n"
                     "MCEdit: Warning - Unrecognized block ID 253 with data 3, treating as air\n"
                     "MCEdit: Warning - 3 positions of unrecognized block IDs treated as air\n");
  // Five stairs in total: 53 occupies indices 0, 1, 3, 5 and 7, and the three 253 entries become
  // air.
  ASSERT_EQ(blocks.size(), 5u);
  // Groups the blocks by state text, collecting the distinct object addresses in each group, to
  // check that resolved states are shared and not rebuilt per position.
  std::map<std::string, std::set<const BlockState*>> objects;
  for (const Block& b : blocks) objects[b.state->to_string()].insert(b.state.get());
  EXPECT_EQ(objects[east].size(), 1u) << "equal states of different pairs share one object";
  EXPECT_EQ(objects[south].size(), 1u);
  EXPECT_EQ(objects.size(), 2u);
  // Index 0 is 53/10, which takes the state of 53/0; its property list must be in this exact
  // order.
  EXPECT_EQ(blocks[0].position, (BlockPosition{0, 0, 0}));
  EXPECT_EQ(blocks[0].state->properties(),
            (std::vector<BlockState::Property>{{"facing", "east"},
                                               {"half", "bottom"},
                                               {"shape", "straight"},
                                               {"waterlogged", "false"}}));
}

TEST(MCEditReader, BlockIdsMapsAnIdWhateverItsData) {
  // Entries: 1/0, 1/5 and 3/0. BlockIds overrides id 1 whatever its data, and id 3 keeps the
  // table's dirt.
  auto root = schematic(3, 1, 1, bytes({1, 1, 3}), bytes({0, 5, 0}));
  nbt::Compound ids;
  ids.set("minecraft:dirt", nbt::Value::of_string("1"));
  // Only String values map an id, so this entry changes nothing.
  ids.set("minecraft:sand", nbt::Value::of_int(3));  // not a String: ignored
  ids.set("minecraft:air", nbt::Value::of_string("4"));
  root.set("BlockIds", nbt::Value::of_compound(std::move(ids)));
  auto reader = reader_over(encoded(std::move(root)));
  EXPECT_EQ(texts(read_all(reader)), (Placed{{{0, 0, 0}, "minecraft:dirt"},
                                             {{1, 0, 0}, "minecraft:dirt"},
                                             {{2, 0, 0}, "minecraft:dirt"}}));

  // A mapping to air hides its positions; one of another kind counts as absent.
  auto air = schematic(2, 1, 1, bytes({4, 1}), bytes({0, 0}));
  nbt::Compound to_air;
  to_air.set("minecraft:air", nbt::Value::of_string("4"));
  air.set("BlockIds", nbt::Value::of_compound(std::move(to_air)));
  auto hidden = reader_over(encoded(std::move(air)));
  // Id 4 maps to air, so index 0 is dropped, while id 1 keeps the table's stone.
  EXPECT_EQ(texts(read_all(hidden)), (Placed{{{1, 0, 0}, "minecraft:stone"}}));

  auto listed = schematic(1, 1, 1, bytes({1}), bytes({0}));
  // A BlockIds that is not a compound is ignored, so id 1 stays stone.
  listed.set("BlockIds", nbt::Value::of_string("minecraft:dirt"));
  auto ignored = reader_over(encoded(std::move(listed)));
  EXPECT_EQ(texts(read_all(ignored)), (Placed{{{0, 0, 0}, "minecraft:stone"}}));
}

TEST(MCEditReader, SchematicaMappingNamesTheFilesIds) {
  // File id -> name: a 1.12 name takes its variant from the data value, any
  // other name is taken as written; ids it leaves out keep the legacy table.
  auto root = schematic(9, 1, 1, bytes({5, 6, 7, 8, 9, 10, 1, 0, 253}),
                        bytes({14, 14, 3, 15, 1, 10, 1, 0, 0}));
  nbt::Compound mapping;
  // "minecraft:wool" takes its colour from data 14, while "minecraft:red_wool" at id 6 ignores its
  // data.
  mapping.set("minecraft:wool", nbt::Value::of_short(5));
  mapping.set("minecraft:red_wool", nbt::Value::of_short(6));
  mapping.set("dimdoors:transientDoor", nbt::Value::of_short(7));
  // An Int value is accepted here as well as a Short, and the 1.12 slab with data 15 becomes a top
  // quartz slab.
  mapping.set("minecraft:stone_slab", nbt::Value::of_int(8));
  mapping.set("minecraft:silver_glazed_terracotta", nbt::Value::of_short(9));
  mapping.set("minecraft:oak_stairs", nbt::Value::of_short(10));
  // Mapping id 0 has no effect: entry 7 (0/0) still produces no block.
  mapping.set("minecraft:stone", nbt::Value::of_short(0));      // id 0 stays empty
  // A String value is not a number here, so id 253 stays unknown and is warned.
  mapping.set("minecraft:dirt", nbt::Value::of_string("253"));  // not a number: ignored
  root.set("SchematicaMapping", nbt::Value::of_compound(std::move(mapping)));
  auto reader = reader_over(encoded(std::move(root)));
  std::vector<Block> blocks;
  const std::string out = noticed_by([&] { blocks = read_all(reader); });
  EXPECT_EQ(texts(blocks),
            (Placed{{{0, 0, 0}, "minecraft:red_wool"},
                    {{1, 0, 0}, "minecraft:red_wool"},
                    {{2, 0, 0}, "dimdoors:transientDoor"},
                    {{3, 0, 0}, "minecraft:quartz_slab[type=top,waterlogged=false]"},
                    {{4, 0, 0}, "minecraft:light_gray_glazed_terracotta[facing=west]"},
                    {{5, 0, 0},
                     "minecraft:oak_stairs[facing=east,half=bottom,shape=straight,"
                     "waterlogged=false]"},
                    {{6, 0, 0}, "minecraft:granite"}}));
  // A value the 1.12 block never had is reported under the file's own id.
  EXPECT_EQ(out,
            "MCEdit: Converted legacy block ID 10 with data 10 to modern state "
            "minecraft:oak_stairs[facing=east,half=bottom,shape=straight,waterlogged=false]\n"
            "MCEdit: Warning - Unrecognized block ID 253 with data 0, treating as air\n"
            "MCEdit: Warning - 1 position of unrecognized block IDs treated as air\n");
}

TEST(MCEditReader, PaletteListNamesTheEntriesByIndex) {
  // The entries are indices, 0 included; one past the list is unknown.
  const auto with_palette = [](nbt::List palette) {
    // Entries: 0/0, 1/14, 2/5 and 3/0. With a palette they are indices into the list, and index 3
    // lies past its three names.
    auto root = schematic(4, 1, 1, bytes({0, 1, 2, 3}), bytes({0, 14, 5, 0}));
    root.set("Palette", nbt::Value::of_list(std::move(palette)));
    // This BlockIds entry is only ignored while a palette of names is present.
    nbt::Compound ids;  // numbers of ids, which the entries are not
    ids.set("minecraft:dirt", nbt::Value::of_string("1"));
    root.set("BlockIds", nbt::Value::of_compound(std::move(ids)));
    return reader_over(encoded(std::move(root)));
  };
  nbt::List names{Kind::String, {}};
  for (const char* name : {"minecraft:sandstone", "minecraft:wool", "dimdoors:transientDoor"})
    names.values.push_back(nbt::Value::of_string(name));
  auto reader = with_palette(std::move(names));
  std::vector<Block> blocks;
  const std::string out = noticed_by([&] { blocks = read_all(reader); });
  // Index 0 names sandstone, not air; index 1 takes the wool colour from data 14; the unknown
  // namespace is taken as written and ignores data 5.
  EXPECT_EQ(texts(blocks), (Placed{{{0, 0, 0}, "minecraft:sandstone"},
                                   {{1, 0, 0}, "minecraft:red_wool"},
                                   {{2, 0, 0}, "dimdoors:transientDoor"}}));
  EXPECT_EQ(out,
            "MCEdit: Warning - Unrecognized block ID 3 with data 0, treating as air\n"
            "MCEdit: Warning - 1 position of unrecognized block IDs treated as air\n");

  // A list of anything but names is no palette: the entries are ids again.
  nbt::List numbers{Kind::Int, {}};
  // An Int list is not taken as a palette, so entries are ids again: 0 is air, 1 maps to dirt
  // through BlockIds, 2/5 is the table's grass block and 3 is the table's dirt.
  numbers.values.push_back(nbt::Value::of_int(4));
  auto ids = with_palette(std::move(numbers));
  noticed_by([&] { blocks = read_all(ids); });
  EXPECT_EQ(texts(blocks), (Placed{{{1, 0, 0}, "minecraft:dirt"},
                                   {{2, 0, 0}, "minecraft:grass_block[snowy=false]"},
                                   {{3, 0, 0}, "minecraft:dirt"}}));
}

TEST(MCEditReader, OnlyPlainSigned32BitDecimalsMapAnId) {
  struct Case {
    const char* text;
    bool maps;
  };
  // Accepted texts are one optional '+' followed by decimal digits, leading zeros allowed.
  // "4294967297" is 2^32 + 1, so truncating to 32 bits would wrongly map id 1. Each case only
  // checks whether id 1 gets mapped.
  const Case cases[] = {
      {"1", true},
      {"+1", true},
      {"0001", true},
      {"-1", false},
      {"", false},
      {"+", false},
      {"-", false},
      {"++1", false},
      {" 1", false},
      {"1 ", false},
      {"1.0", false},
      {"0x1", false},
      {"1e0", false},
      {"4294967297", false},
      {"2147483649", false},
      {"-2147483648", false},
      {"\xEF\xBC\x91", false},
  };
  // A fresh one-entry document is built for every case, so one case cannot leak into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    auto root = schematic(1, 1, 1, bytes({1}), bytes({0}));
    nbt::Compound ids;
    ids.set("minecraft:dirt", nbt::Value::of_string(c.text));
    root.set("BlockIds", nbt::Value::of_compound(std::move(ids)));
    auto reader = reader_over(encoded(std::move(root)));
    const auto blocks = read_all(reader);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].state->to_string(), c.maps ? "minecraft:dirt" : "minecraft:stone");
  }
}

TEST(MCEditReader, BadMappedNameFailsOnlyWhereItsIdIsUsed) {
  // Builds a one-row box with all data zero, mapping id 2 to a name that does not parse as a
  // state.
  const auto with_bad_name = [](nbt::ByteArray blocks) {
    const std::size_t n = blocks.size();
    auto root =
        schematic(static_cast<std::int16_t>(n), 1, 1, std::move(blocks), nbt::ByteArray(n, 0));
    nbt::Compound ids;
    ids.set("minecraft:oak_log]axis=y", nbt::Value::of_string("2"));
    root.set("BlockIds", nbt::Value::of_compound(std::move(ids)));
    return reader_over(encoded(std::move(root)));
  };
  // The reader is expected to report the state parser's own message for this name.
  const auto parser = BlockState::from_string("minecraft:oak_log]axis=y");
  ASSERT_FALSE(parser.has_value());

  auto used = with_bad_name(bytes({1, 2, 3}));
  // The bad name fails at boundary(), because resolving the used pairs happens there.
  EXPECT_EQ(message_of(used), parser.error().message);
  // The failure comes after the header was consumed, so a second request reports that the header
  // is gone instead of retrying.
  EXPECT_EQ(message_of(used), "MCEdit: Blocks have already been read, cannot read NBT header");

  // Id 2 is absent, so the bad mapping is never resolved and ids 1 and 3 read from the table.
  auto unused = with_bad_name(bytes({1, 3}));
  EXPECT_EQ(texts(read_all(unused)),
            (Placed{{{0, 0, 0}, "minecraft:stone"}, {{1, 0, 0}, "minecraft:dirt"}}));
}

TEST(MCEditReader, ReadHonoursLimitsAndEnds) {
  // 3x2x2 entries alternate stone and air, so only even indices (x + 3z + 6y) are stone: for
  // example (1,0,1) is index 4 and (1,1,1) is index 10.
  auto reader = reader_over(encoded(
      schematic(3, 2, 2, bytes({1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0}), nbt::ByteArray(12, 0))));
  // A block is placed in the vector first, to check that read appends instead of clearing.
  std::vector<Block> blocks{Block{{9, 9, 9}, BlockState::air()}};
  // A zero limit returns a count of 0, not the end marker.
  auto n = reader.read(blocks, 0);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, std::optional<std::size_t>(0));
  std::vector<BlockPosition> order;
  for (;;) {
    n = reader.read(blocks, 2);
    ASSERT_TRUE(n.has_value()) << n.error().message;
    if (!n->has_value()) break;
    EXPECT_LE(**n, 2u);
  }
  ASSERT_EQ(blocks.size(), 7u);
  EXPECT_EQ(blocks[0].position, (BlockPosition{9, 9, 9}));
  for (std::size_t i = 1; i < blocks.size(); ++i) order.push_back(blocks[i].position);
  EXPECT_EQ(order, (std::vector<BlockPosition>{
                       {0, 0, 0}, {0, 1, 0}, {1, 0, 1}, {1, 1, 1}, {2, 0, 0}, {2, 1, 0}}));
  // Once the end is reached, further reads keep returning the end marker.
  n = reader.read(blocks, 5);
  ASSERT_TRUE(n.has_value());
  EXPECT_FALSE(n->has_value()) << "the end stays the end";

  // Every entry is air, so the first read already ends, even though the data bytes are non-zero.
  auto empty = reader_over(
      encoded(schematic(2, 2, 2, nbt::ByteArray(8, 0), bytes({1, 2, 3, 4, 5, 6, 7, 8}))));
  std::vector<Block> none;
  n = empty.read(none, 10);
  ASSERT_TRUE(n.has_value());
  EXPECT_FALSE(n->has_value());
}

TEST(MCEditReader, RandomBoxMatchesEntriesAtTheirPositions) {
  // A fixed seed keeps the generated box, and the notices expected from it, the same on every run.
  std::mt19937 rng(20240611);
  const std::int16_t w = 7, h = 5, l = 9;
  const std::size_t n = static_cast<std::size_t>(w) * h * l;
  // Zero appears three times so air is common; the other values mix stone, slabs, stairs, doors
  // and ids the table lacks.
  const int pool[] = {0, 0, 0, 1, 2, 5, 17, 35, 36, 44, 53, 64, 95, 253, 255};
  // One AddBlocks byte serves two entries, so 315 entries need (315 + 1) / 2 = 158 bytes.
  nbt::ByteArray blocks(n), data(n), add((n + 1) / 2);
  for (std::size_t i = 0; i < n; ++i) {
    blocks[i] = static_cast<std::int8_t>(pool[rng() % std::size(pool)]);
    data[i] = static_cast<std::int8_t>(rng() & 0xFF);
  }
  // A few high nibbles, mostly unknown ids, one of them mapped.
  for (std::size_t k = 0; k < 10; ++k)
    add[rng() % add.size()] = static_cast<std::int8_t>(rng() & 0xFF);
  auto root = schematic(w, h, l, blocks, data);
  root.set("AddBlocks", nbt::Value::of_byte_array(add));
  nbt::Compound ids;
  ids.set("minecraft:sponge", nbt::Value::of_string("257"));
  root.set("BlockIds", nbt::Value::of_compound(std::move(ids)));

  // Same rule as the reader's: an even index takes the low nibble of byte i/2, an odd index the
  // high nibble; each nibble adds 256 per unit.
  const auto id_at = [&](std::size_t i) {
    const auto hi = static_cast<std::uint8_t>(add[i / 2]);
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(blocks[i])) +
           256u * ((i % 2 == 0 ? hi : hi >> 4) & 15u);
  };
  Placed expected;
  for (std::int32_t x = 0; x < w; ++x) {
    for (std::int32_t y = 0; y < h; ++y) {
      for (std::int32_t z = 0; z < l; ++z) {
        // The index formula matches the reader's layout, while these loops follow its walk order,
        // x outermost.
        const std::size_t i = static_cast<std::size_t>(x + z * w + y * w * l);
        const std::uint32_t id = id_at(i);
        const auto d = static_cast<std::uint8_t>(data[i] & 15);
        // Id 257 is the one mapped through BlockIds; every other id goes through the table, and
        // table states that are air are not handed out.
        if (id == 0) continue;
        if (id == 257) {
          expected.emplace_back(BlockPosition{x, y, z}, "minecraft:sponge");
          continue;
        }
        const auto state = table_state(id, d);
        if (state && !(*state)->is_air())
          expected.emplace_back(BlockPosition{x, y, z}, (*state)->to_string());
      }
    }
  }
  // Lines in the order the entries first show each pair.
  std::string lines;
  std::set<std::uint32_t> seen;
  std::size_t unknown = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t id = id_at(i);
    const auto d = static_cast<std::uint8_t>(data[i] & 15);
    // Unknown positions are counted on every occurrence, but a line is printed only for the first
    // occurrence of each pair.
    if (id != 0 && id != 257 && !legacy_state(id, d)) ++unknown;
    // id*16 + d is unique per pair because d is already masked to 0..15.
    if (id == 0 || id == 257 || !seen.insert(id * 16 + d).second) continue;
    const auto found = legacy_state(id, d);
    // Pairs listed in the table are silent; a pair the table resolves without listing gets a
    // conversion line.
    if (found && found->listed) continue;
    if (found) {
      lines += "MCEdit: Converted legacy block ID " + std::to_string(id) + " with data " +
               std::to_string(d) + " to modern state " +
               (*BlockState::from_string(found->text))->to_string() + "\n";
    } else {
      lines += "MCEdit: Warning - Unrecognized block ID " + std::to_string(id) + " with data " +
               std::to_string(d) + ", treating as air\n";
    }
  }

  auto reader = reader_over(encoded(std::move(root)));
  // The table's states, each pair alone (stairs and doors here lie beside
  // random neighbours).
  reader.set_legacy_neighbours(false);
  std::vector<Block> got;
  // A batch limit of 7 makes the reads cross many batch boundaries.
  const std::string out = noticed_by([&] { got = read_all(reader, 7); });
  EXPECT_EQ(texts(got), expected);
  // Then how many positions the unknown pairs took.
  if (unknown != 0) {
    lines += "MCEdit: Warning - " + std::to_string(unknown) +
             (unknown == 1 ? " position" : " positions") +
             " of unrecognized block IDs treated as air\n";
  }
  EXPECT_EQ(out, lines);
}

// --- failures ---------------------------------------------------------------------

struct FailureCase {
  // Label shown in the trace when a case fails.
  const char* name;
  // Builds the bytes anew for each reader, so both readers in a case get an identical document.
  std::function<Bytes()> document;
  // Exact text expected from both boundary() and read().
  std::string message;
};

// Rebuilds the compound from every entry whose name is not listed.
nbt::Compound without(nbt::Compound root, std::initializer_list<const char*> names) {
  nbt::Compound out;
  for (const nbt::Entry& e : root) {
    bool drop = false;
    for (const char* n : names) drop = drop || e.name == n;
    if (!drop) out.set(e.name, e.value);
  }
  return out;
}

// Sets or replaces one entry, leaving the rest unchanged.
nbt::Compound with(nbt::Compound root, const char* name, nbt::Value value) {
  root.set(name, std::move(value));
  return root;
}

TEST(MCEditFailures, EachFaultHasItsMessage) {
  // A valid document that each case breaks in exactly one way.
  const auto good = [] { return schematic(2, 1, 2, bytes({1, 0, 4, 35}), bytes({1, 0, 0, 14})); };
  const std::vector<FailureCase> cases = {
      {"root of another kind", [] { return encoded(nbt::Value::of_int(7)); },
       "MCEdit: Root NBT tag is not a compound"},
      {"Width and Height missing",
       [&] {
         // With both missing, Width is the one reported, so Width is checked before Height.
         return encoded(without(good(), {"Width", "Height"}));
       },
       "MCEdit: Missing or invalid 'Width' tag"},
      {"Width an Int", [&] { return encoded(with(good(), "Width", nbt::Value::of_int(2))); },
       "MCEdit: Missing or invalid 'Width' tag"},
      {"Height missing", [&] { return encoded(without(good(), {"Height"})); },
       "MCEdit: Missing or invalid 'Height' tag"},
      {"Length a Byte", [&] { return encoded(with(good(), "Length", nbt::Value::of_byte(2))); },
       "MCEdit: Missing or invalid 'Length' tag"},
      {"Blocks an IntArray",
       [&] {
         // The arrays must be ByteArrays; an IntArray with the same values is rejected.
         return encoded(with(good(), "Blocks", nbt::Value::of_int_array({1, 0, 4, 35})));
       },
       "MCEdit: Missing or invalid 'Blocks' tag"},
      {"Data missing", [&] { return encoded(without(good(), {"Data"})); },
       "MCEdit: Missing or invalid 'Data' tag"},
      {"Width 0", [] { return encoded(schematic(0, 1, 2, {}, {})); },
       "MCEdit: Boundary volume is zero, cannot read blocks"},
      {"volume wrapping to 0", [] { return encoded(schematic(2048, 2048, 1024, {}, {})); },
       "MCEdit: Boundary volume is zero, cannot read blocks"},
      {"arrays of different lengths",
       [] {
         // The length mismatch between the two arrays is reported before either is compared with
         // the volume.
         return encoded(schematic(2, 1, 2, bytes({1, 1, 1}), bytes({0, 0, 0, 0})));
       },
       "MCEdit: 'Blocks' and 'Data' arrays must be the same length"},
      {"arrays shorter than the box",
       [] { return encoded(schematic(2, 2, 2, nbt::ByteArray(6), nbt::ByteArray(6))); },
       "MCEdit: 'Blocks' array length 6 does not match expected volume 8"},
      {"largest sizes with small arrays",
       [] { return encoded(schematic(32767, 32767, 32767, nbt::ByteArray(8), nbt::ByteArray(8))); },
       "MCEdit: 'Blocks' array length 8 does not match expected volume 1073840127"},
      {"negative volume",
       [] { return encoded(schematic(-2, 1, 2, nbt::ByteArray(4), nbt::ByteArray(4))); },
       "MCEdit: 'Blocks' array length 4 does not match expected volume 4294967292"},
      {"two negative sizes", [] { return encoded(schematic(-1, -1, 1, bytes({1}), bytes({0}))); },
       "MCEdit: Negative size -1 x -1 x 1, cannot read blocks"},
      {"AddBlocks one byte short",
       [&] {
         // Five entries need three AddBlocks bytes; two bytes cover entries 0 to 3, so entry 4 has
         // no nibble.
         return encoded(with(schematic(5, 1, 1, nbt::ByteArray(5, 1), nbt::ByteArray(5)),
                             "AddBlocks", nbt::Value::of_byte_array(bytes({0, 0}))));
       },
       "MCEdit: 'AddBlocks' array length 2 is too short for 5 blocks (entry 4 has no high bits)"},
      {"AddBlocks empty",
       [&] { return encoded(with(good(), "AddBlocks", nbt::Value::of_byte_array({}))); },
       "MCEdit: 'AddBlocks' array length 0 is too short for 4 blocks (entry 0 has no high bits)"},
      // 5 x 26420 x 32513 is 2^32 + 4 positions, so the wrapped volume is 4.
      {"volume past 32 bits",
       [] {
         // The wrapped volume 4 equals the array lengths, so the length checks pass, and the first
         // index past the arrays (4, at x = 4) is what fails.
         return encoded(schematic(5, 26420, 32513, bytes({1, 2, 3, 4}), nbt::ByteArray(4)));
       },
       "MCEdit: Not enough block data for position BlockPosition { x: 4, y: 0, z: 0 } at index 4"},
  };
  // Each fault is tried through a fresh reader for boundary() and another for read(), so both
  // entry points must report it.
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = reader_over(c.document());
    EXPECT_EQ(message_of(first), c.message);
    auto second = reader_over(c.document());
    std::vector<Block> blocks;
    auto n = second.read(blocks, 10);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().message, c.message);
  }
}

TEST(MCEditFailures, DecoderFailureCarriesItsText) {
  // Cutting the last three bytes leaves a document the decoder cannot finish.
  Bytes doc = encoded(schematic(2, 1, 2, bytes({1, 0, 4, 35}), bytes({1, 0, 0, 14})));
  doc.resize(doc.size() - 3);
  // Decoding the same bytes directly gives the decoder's own message, which the reader must carry
  // after its prefix.
  BufferedReader direct(std::make_unique<MemorySource>(doc));
  auto decoded = nbt::decode(direct);
  ASSERT_FALSE(decoded.has_value());
  auto reader = reader_over(doc);
  EXPECT_EQ(message_of(reader), "MCEdit: Failed to read NBT data: " + decoded.error().message);
}

TEST(MCEditFailures, LateFailureSticksButEarlyFailureRetriesTheRest) {
  // A zero volume is only found after the header is read, so this failure sticks: later calls,
  // read() included, report that the header is gone.
  auto zero = reader_over(encoded(schematic(0, 4, 4, {}, {})));
  EXPECT_EQ(message_of(zero), "MCEdit: Boundary volume is zero, cannot read blocks");
  EXPECT_EQ(message_of(zero), "MCEdit: Blocks have already been read, cannot read NBT header");
  std::vector<Block> blocks;
  auto n = zero.read(blocks, 1);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message, "MCEdit: Blocks have already been read, cannot read NBT header");

  // Nothing is kept from a failure before the box is known: the next request
  // reads the next document from the source.
  Bytes two = encoded(nbt::Value::of_int(1));
  const Bytes second = encoded(schematic(1, 1, 1, bytes({4}), bytes({0})));
  two.insert(two.end(), second.begin(), second.end());
  auto retry = reader_over(two);
  EXPECT_EQ(message_of(retry), "MCEdit: Root NBT tag is not a compound");
  auto box = retry.boundary();
  ASSERT_TRUE(box.has_value()) << box.error().message;
  EXPECT_EQ(**box, (Boundary{0, 0, 0, 1, 1, 1}));
  // The second document's single entry 4/0 reads as cobblestone.
  EXPECT_EQ(texts(read_all(retry)), (Placed{{{0, 0, 0}, "minecraft:cobblestone"}}));
}

// --- detection and real files ------------------------------------------------------

TEST(MCEditDetection, GzippedSchematicIsReadByTheMCEditReader) {
  // The same document as the first reading test, so the same three blocks are expected through
  // detection.
  auto root = schematic(2, 1, 2, bytes({1, 0, 4, 35}), bytes({1, 0, 0, 14}));
  auto any =
      AnySchematicInputStream::new_from_known(gzip_chain_over(gzip(encoded(std::move(root)))));
  auto box = any->boundary();
  ASSERT_TRUE(box.has_value()) << box.error().message;
  ASSERT_TRUE(box->has_value());
  EXPECT_EQ(**box, (Boundary{0, 0, 0, 2, 1, 2}));
  // Exactly one format accepts the document.
  EXPECT_EQ(any->candidate_count(), 1u);
  EXPECT_EQ(texts(read_all(*any)), (Placed{{{0, 0, 0}, "minecraft:granite"},
                                           {{0, 0, 1}, "minecraft:cobblestone"},
                                           {{1, 0, 1}, "minecraft:red_wool"}}));
}

// Every handed-out block, in order, from the document's own arrays.
Placed expected_from_arrays(const nbt::Compound& root) {
  // The required tags are dereferenced without checks, so each file is expected to have them;
  // AddBlocks is optional and read through a pointer.
  const auto w = *root.get<Kind::Short>("Width");
  const auto h = *root.get<Kind::Short>("Height");
  const auto l = *root.get<Kind::Short>("Length");
  const auto& blocks = *root.get<Kind::ByteArray>("Blocks");
  const auto& data = *root.get<Kind::ByteArray>("Data");
  const auto* add = root.get<Kind::ByteArray>("AddBlocks");
  Placed out;
  for (std::int32_t x = 0; x < w; ++x) {
    for (std::int32_t y = 0; y < h; ++y) {
      for (std::int32_t z = 0; z < l; ++z) {
        // Same index layout and nibble rule as the reader's; only the table is consulted, with no
        // BlockIds or neighbours.
        const std::size_t i = static_cast<std::size_t>(x + z * w + y * w * l);
        std::uint32_t id = static_cast<std::uint8_t>(blocks[i]);
        if (add != nullptr) {
          const auto hi = static_cast<std::uint8_t>((*add)[i / 2]);
          id += 256u * ((i % 2 == 0 ? hi : hi >> 4) & 15u);
        }
        if (id == 0) continue;
        const auto state = table_state(id, static_cast<std::uint8_t>(data[i] & 15));
        if (state && !(*state)->is_air())
          out.emplace_back(BlockPosition{x, y, z}, (*state)->to_string());
      }
    }
  }
  return out;
}

TEST(MCEditCorpus, RealFilesReadByDetectionWithTheirOwnBlocks) {
  const std::filesystem::path dir = testing::corpus_path("mcedit");
  // Without the corpus directory the test is skipped instead of failed.
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no corpus at " << dir;
  int files = 0;
  for (const auto& file : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(file.path().filename().string());
    ++files;
    const Bytes raw = testing::read_file(file.path());
    // The tree is decoded independently of the reader, so the expectations come from the file's
    // own arrays.
    auto tree = nbt::decode(*gzip_chain_over(raw));
    ASSERT_TRUE(tree.has_value()) << tree.error().message;
    const nbt::Compound& root = tree->as_compound();

    auto any = AnySchematicInputStream::new_from_known(gzip_chain_over(raw));
    // This file has a 1 x 1 x 1 box with empty arrays, so detection finds no format, and the
    // direct reader reports a zero-length Blocks array against volume 1.
    if (file.path().filename() == "fawe_mcedit_empty.mce") {
      // A 1 x 1 x 1 box with empty arrays: no reader takes it.
      auto box = any->boundary();
      ASSERT_FALSE(box.has_value());
      EXPECT_EQ(box.error().message, "No matching format found");
      auto direct = MCEditSchematicInputStream(gzip_chain_over(raw));
      EXPECT_EQ(message_of(direct),
                "MCEdit: 'Blocks' array length 0 does not match expected volume 1");
      continue;
    }
    // Files naming their own ids are checked against those names by the
    // Python tests, with an independent data set.
    const bool mapped = root.contains("SchematicaMapping") || root.contains("Palette");
    const Placed expected = mapped ? Placed{} : expected_from_arrays(root);
    std::vector<Block> got;
    noticed_by([&] {
      auto box = any->boundary();
      ASSERT_TRUE(box.has_value()) << box.error().message;
      ASSERT_TRUE(box->has_value());
      EXPECT_EQ(**box,
                (Boundary{0, 0, 0, *root.get<Kind::Short>("Width"),
                          *root.get<Kind::Short>("Height"), *root.get<Kind::Short>("Length")}));
      got = read_all(*any);
    });
    if (mapped) {
      EXPECT_FALSE(got.empty());
      continue;
    }
    // Detection gives the blocks at the same positions; their states, before
    // the neighbours complete them, are the table's.
    EXPECT_EQ(got.size(), expected.size());
    Placed at_positions = texts(got);
    for (std::size_t i = 0; i < at_positions.size() && i < expected.size(); ++i)
      if (at_positions[i].first == expected[i].first) at_positions[i].second = expected[i].second;
    EXPECT_EQ(at_positions, expected);
    auto direct = MCEditSchematicInputStream(gzip_chain_over(raw));
    // With neighbour completion off, the direct reader must give exactly the table's states.
    direct.set_legacy_neighbours(false);
    std::vector<Block> alone;
    noticed_by([&] { alone = read_all(direct); });
    EXPECT_EQ(texts(alone), expected);
  }
  // Guards against a corpus that is present but nearly empty.
  EXPECT_GE(files, 10);
}

TEST(MCEditCorpus, UncompressedFileIsNotAcceptedThroughTheGzipChain) {
  const std::filesystem::path file =
      testing::corpus_path("not-gzipped") / "scbuild_mentrance.schematic";
  if (!std::filesystem::exists(file)) GTEST_SKIP() << "no corpus file " << file;
  const Bytes raw = testing::read_file(file);

  // The gzip chain refuses bytes that are not compressed, so no format is found.
  auto any = AnySchematicInputStream::new_from_known(gzip_chain_over(raw));
  std::vector<Block> blocks;
  auto n = any->read(blocks, kTransferBatch);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message, "No matching format found");

  // The document itself is sound: only its missing compression refuses it.
  auto direct = reader_over(raw);
  direct.set_legacy_neighbours(false);  // the table's states, as the arrays give them
  std::vector<Block> got;
  noticed_by([&] { got = read_all(direct); });
  // An independent decode gives the arrays the expectations are built from.
  BufferedReader tree_in(std::make_unique<MemorySource>(raw));
  auto tree = nbt::decode(tree_in);
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(texts(got), expected_from_arrays(tree->as_compound()));
  EXPECT_FALSE(got.empty());
}

TEST(MCEditOutput, NoticesCarryTheirLevelAndNothingIsPrintedWithoutAnObserver) {
  // 53/10 is converted (information), 253/4 is unknown (a warning).
  const Bytes doc = encoded(schematic(2, 1, 1, bytes({53, 253}), bytes({10, 4})));
  auto watched = reader_over(doc);
  NoticeLog log;
  {
    ScopedObserver watching(log);
    // All three notices arrive during boundary(), inside the observer scope.
    ASSERT_TRUE(watched.boundary().has_value());
  }
  using Level = Observer::Level;
  EXPECT_EQ(log.lines,
            (std::vector<std::pair<Level, std::string>>{
                {Level::kInfo,
                 "MCEdit: Converted legacy block ID 53 with data 10 to modern state "
                 "minecraft:oak_stairs[facing=east,half=bottom,shape=straight,waterlogged=false]"},
                {Level::kWarning,
                 "MCEdit: Warning - Unrecognized block ID 253 with data 4, treating as air"},
                {Level::kWarning,
                 "MCEdit: Warning - 1 position of unrecognized block IDs treated as air"}}));

  auto unwatched = reader_over(doc);
  // Flushing first keeps earlier buffered output out of the capture.
  std::fflush(stdout);
  ::testing::internal::CaptureStdout();
  std::vector<Block> blocks = read_all(unwatched);
  // With no observer installed, notices are not printed to stdout.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // Only the stairs remain; the unknown id becomes air.
  EXPECT_EQ(blocks.size(), 1u);
}

}  // namespace
}  // namespace tessra
