// Structure files are read into the right blocks whatever their key order, fail with the documented
// messages, and are written as the exact document.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/block_state.hpp"
#include "detect/any_reader.hpp"
#include "formats/structure/structure_reader.hpp"
#include "formats/structure/structure_writer.hpp"
#include "io/memory.hpp"
#include "nbt/decode.hpp"
#include "nbt/value.hpp"
#include "support/blocks.hpp"
#include "support/corpus.hpp"
#include "support/fake_io.hpp"
#include "support/gzip.hpp"
#include "support/nbt_bytes.hpp"

namespace tessra {
namespace {

using Bytes = std::vector<std::byte>;
using nbt::Kind;
using nbt::Value;
using testing::describe;
using testing::encoded;
using testing::gzip_chain_into;
using testing::gzip_chain_over;
using testing::read_all;
using testing::state;

// The largest 32-bit coordinate. It builds boxes whose position count no single list can hold, and
// it places blocks at the far corner of the largest possible box.
constexpr std::int32_t kIntMax = std::numeric_limits<std::int32_t>::max();

// ---------------------------------------------------------------------------
// Documents built in code

Value i32(std::int32_t v) { return Value::of_int(v); }
Value str(std::string s) { return Value::of_string(std::move(s)); }
// The element kind is passed apart from the values, so an empty list can carry any kind (End, Int
// or Compound). The empty-list cases rely on this.
Value list(Kind kind, std::vector<Value> values) {
  return Value::of_list(nbt::List{kind, std::move(values)});
}
// Three Ints as a List of kind Int, the shape the format uses for both "size" and "pos". For
// example, ints(2, 2, 2) becomes a three-element Int list.
Value ints(std::int32_t x, std::int32_t y, std::int32_t z) {
  return list(Kind::Int, {i32(x), i32(y), i32(z)});
}
// Entries go in through set in the order given. The key-order cases and block_texts' exact key
// comparison rely on that order appearing in the encoded document.
Value compound(std::vector<nbt::Entry> entries) {
  nbt::Compound c;
  for (auto& e : entries) c.set(std::move(e.name), std::move(e.value));
  return Value::of_compound(std::move(c));
}

// One palette entry: a "Name" String, then a "Properties" compound of Strings only when properties
// are given. For example, entry("minecraft:oak_log", {{"axis", "y"}}) gives Name, then
// Properties{axis: "y"}; with no properties there is no Properties key at all.
Value entry(std::string name, std::vector<std::pair<std::string, std::string>> properties = {}) {
  std::vector<nbt::Entry> props;
  for (auto& [k, v] : properties) props.push_back({k, str(v)});
  std::vector<nbt::Entry> e{{"Name", str(std::move(name))}};
  if (!props.empty()) e.push_back({"Properties", compound(std::move(props))});
  return compound(std::move(e));
}

// Which of "pos" and "state" comes first inside a block compound, so both orders of the reader's
// block scan are exercised.
enum class KeyOrder { PosFirst, StateFirst };

// One element of the blocks list. `state` is a palette index, not a state text. `extra` entries,
// such as an "nbt" compound, are appended after pos and state whatever the order.
Value block(std::int32_t x, std::int32_t y, std::int32_t z, std::int32_t state,
            KeyOrder order = KeyOrder::PosFirst, std::vector<nbt::Entry> extra = {}) {
  std::vector<nbt::Entry> e;
  if (order == KeyOrder::PosFirst) {
    e = {{"pos", ints(x, y, z)}, {"state", i32(state)}};
  } else {
    e = {{"state", i32(state)}, {"pos", ints(x, y, z)}};
  }
  // Named x2 because x is already the coordinate parameter.
  for (auto& x2 : extra) e.push_back(std::move(x2));
  return compound(std::move(e));
}

// Key names for the three header lists, so cases can spell them in other letter cases and still
// expect the same blocks.
struct Names {
  std::string size = "size", palette = "palette", blocks = "blocks";
};

Value structure(std::array<std::int32_t, 3> size, std::vector<Value> palette,
                std::vector<Value> blocks, const Names& names = {}) {
  // An empty blocks list gets kind End, as writers give empty lists. EmptyListsOfAnyKindAreFound
  // covers reading that shape back.
  const Kind blocks_kind = blocks.empty() ? Kind::End : Kind::Compound;
  // Root entries in the order DataVersion, size, palette, blocks, entities. The trailing empty
  // "entities" list means the reader must find the end of blocks rather than simply running out of
  // input. 3465 is the same DataVersion the writer tests expect to see written.
  return compound({{"DataVersion", i32(3465)},
                   {names.size, ints(size[0], size[1], size[2])},
                   {names.palette, list(Kind::Compound, std::move(palette))},
                   {names.blocks, list(blocks_kind, std::move(blocks))},
                   {"entities", list(Kind::End, {})}});
}

// Raw bytes, for documents no encoder would produce.
struct Raw {
  // The bytes so far. Each method appends big-endian data and returns *this so calls chain.
  Bytes b;
  // Appends only the low eight bits of v.
  Raw& u8(int v) {
    b.push_back(static_cast<std::byte>(v));
    return *this;
  }
  // Two bytes, high first. For example, 0x0102 gives 01 02.
  Raw& i16(int v) { return u8((v >> 8) & 0xFF).u8(v & 0xFF); }
  // Takes a 64-bit value so counts such as kIntMax or nbt::kMaxLength + 1 fit the parameter. Four
  // bytes are written from shift 24 down to 0; for example, 9'999'999 (0x0098967F) gives 00 98 96
  // 7F.
  Raw& i32(std::int64_t v) {
    for (int s = 24; s >= 0; s -= 8) u8(static_cast<int>((v >> s) & 0xFF));
    return *this;
  }
  // A two-byte length prefix, then the characters' bytes with no conversion.
  Raw& str(std::string_view s) {
    i16(static_cast<int>(s.size()));
    for (char c : s) u8(static_cast<unsigned char>(c));
    return *this;
  }
  // A named tag header: the kind id byte, then the name as a length-prefixed string.
  Raw& tag(Kind k, std::string_view name) { return u8(static_cast<int>(k)).str(name); }
  // Element kind, then a four-byte count. Nothing checks the count against what follows, which is
  // how cases forge oversized or cut lists.
  Raw& list_header(Kind element, std::int64_t count) {
    return u8(static_cast<int>(element)).i32(count);
  }
  // One block compound as a list element: "pos", then "state".
  Raw& raw_block(std::int32_t x, std::int32_t y, std::int32_t z, std::int32_t state) {
    // Writes pos as a three-Int list, then state, then an End byte (the final u8(0)) closing this
    // one block compound.
    tag(Kind::List, "pos").list_header(Kind::Int, 3).i32(x).i32(y).i32(z);
    return tag(Kind::Int, "state").i32(state).u8(0);
  }
};

// The size and palette of a 2x2x2 structure as raw entries inside an open root.
Raw root_with_size_and_palette() {
  Raw r;
  // Opens the unnamed root compound, which is left open for callers to append to, then writes a
  // 2x2x2 size.
  r.tag(Kind::Compound, "").tag(Kind::List, "size").list_header(Kind::Int, 3).i32(2).i32(2).i32(2);
  // A one-entry palette whose only compound holds Name stone. The trailing u8(0) closes that
  // palette compound, not the root.
  r.tag(Kind::List, "palette")
      .list_header(Kind::Compound, 1)
      .tag(Kind::String, "Name")
      .str("minecraft:stone")
      .u8(0);
  return r;
}

// ---------------------------------------------------------------------------
// Reading helpers

std::unique_ptr<MojangSchematicInputStream> reader_over(Bytes bytes) {
  // A structure reader straight over memory with no decompression, so both raw and encoded bytes
  // are read exactly as built.
  return std::make_unique<MojangSchematicInputStream>(
      std::make_unique<BufferedReader>(std::make_unique<MemorySource>(std::move(bytes))));
}

std::string line(std::int32_t x, std::int32_t y, std::int32_t z, std::string_view state) {
  // One description line per block: position text, a space, the state text and a newline. The
  // expected strings are sums of these.
  return BlockPosition{x, y, z}.to_string() + " " + std::string(state) + "\n";
}

std::string read_description(Bytes bytes, std::size_t limit = kTransferBatch) {
  auto reader = reader_over(std::move(bytes));
  // Reads in batches of at most `limit` blocks. A failure becomes "error: " plus its message, so a
  // single string comparison covers both success and failure.
  auto blocks = read_all(*reader, limit);
  if (!blocks) return "error: " + blocks.error().message;
  return describe(*blocks);
}

// The first failure of a fresh reader, whether `boundary` or `read` comes first.
std::string first_error(const Bytes& bytes, bool boundary_first) {
  // A fresh reader each time, so the only difference between the two calls is whether boundary
  // runs before the first read.
  auto reader = reader_over(bytes);
  if (boundary_first) {
    auto b = reader->boundary();
    // A boundary failure returns at once. Otherwise the outcome of read_all decides between its
    // message and "no error".
    if (!b) return b.error().message;
  }
  auto blocks = read_all(*reader);
  return blocks ? "no error" : blocks.error().message;
}

// ---------------------------------------------------------------------------
// Writing helpers

std::unique_ptr<BufferedWriter> plain_into(Bytes& out) {
  // An uncompressed sink appending to `out`, so written bytes can be decoded directly by
  // decode_plain.
  return std::make_unique<BufferedWriter>(std::make_unique<VectorSink>(out));
}

Bytes write_plain(const std::vector<Block>& blocks) {
  Bytes out;
  // All blocks go in one write call, then complete. Both results are checked with EXPECT, so the
  // bytes are returned even after a failure.
  MojangSchematicOutputStream writer(plain_into(out));
  EXPECT_TRUE(writer.write(blocks).has_value());
  auto done = writer.complete();
  EXPECT_TRUE(done.has_value()) << done.error().message;
  return out;
}

nbt::NamedValue decode_plain(const Bytes& bytes) {
  BufferedReader in(std::make_unique<MemorySource>(bytes));
  // Decodes one named root tag. On failure the test is marked failed and a default NamedValue is
  // returned.
  auto root = nbt::decode_named(in);
  EXPECT_TRUE(root.has_value()) << root.error().message;
  return root ? std::move(*root) : nbt::NamedValue{};
}

// Names in the compound's iteration order; used to check both which keys exist and their order.
std::vector<std::string> keys(const nbt::Compound& c) {
  std::vector<std::string> out;
  for (const auto& e : c) out.push_back(e.name);
  return out;
}

std::vector<std::int32_t> int_list(const Value* v) {
  std::vector<std::int32_t> out;
  // Empty for a null pointer or a non-list value.
  if (v == nullptr || !v->is(Kind::List)) return out;
  // A non-Int element becomes -999 rather than being skipped, so a wrongly typed list still fails
  // the comparison. For example, a list of three Shorts gives {-999, -999, -999}.
  for (const Value& e : v->as_list()) out.push_back(e.is(Kind::Int) ? e.as_int() : -999);
  return out;
}

// The palette of a written document as "name" or "name[k=v,...]" texts, and
// its blocks as "x,y,z=index" texts in list order.
std::vector<std::string> palette_texts(const nbt::Compound& root) {
  std::vector<std::string> out;
  // Turns each palette compound into "Name[k=v,...]". For example, Name oak_log with
  // Properties{axis: y} gives "minecraft:oak_log[axis=y]". Properties keep their stored order, and
  // a missing Name shows as "?".
  for (const Value& e : root.get<Kind::List>("palette")->values) {
    const nbt::Compound& c = e.as_compound();
    std::string text = c.get<Kind::String>("Name") ? *c.get<Kind::String>("Name") : "?";
    if (const auto* props = c.get<Kind::Compound>("Properties")) {
      std::string inner;
      for (const auto& p : *props)
        inner += (inner.empty() ? "" : ",") + p.name + "=" + p.value.as_string();
      text += "[" + inner + "]";
    }
    out.push_back(text);
  }
  return out;
}

std::vector<std::string> block_texts(const nbt::Compound& root) {
  std::vector<std::string> out;
  for (const Value& e : root.get<Kind::List>("blocks")->values) {
    const nbt::Compound& c = e.as_compound();
    const auto pos = int_list(c.find("pos"));
    const auto* s = c.get<Kind::Int>("state");
    // An entry counts as well formed only if pos is three Ints, state is an Int, and the keys are
    // exactly pos then state. Any extra key, other order or other kind gives "malformed".
    if (pos.size() != 3 || s == nullptr || keys(c) != std::vector<std::string>{"pos", "state"}) {
      out.push_back("malformed");
      continue;
    }
    // For example, pos (1, 0, 1) with state 2 gives "1,0,1=2".
    out.push_back(std::to_string(pos[0]) + "," + std::to_string(pos[1]) + "," +
                  std::to_string(pos[2]) + "=" + std::to_string(*s));
  }
  return out;
}

// ===========================================================================
// Reader

struct KeyOrderCase {
  // Also the instance name shown by the test runner.
  const char* label;
  KeyOrder order;
  // Header key spellings to use in the document.
  Names names;
};

// Parameterised over block key order and header names.
class MojangReaderKeys : public ::testing::TestWithParam<KeyOrderCase> {};

// A chest whose "nbt" holds an item list, a list of three Ints and an Int
// named "state" must disturb neither its own block nor the ones after it.
TEST_P(MojangReaderKeys, BlocksLandAtTheirOwnPositions) {
  const KeyOrder o = GetParam().order;
  // The chest's "nbt" holds a list of three Ints ("exit") and an Int named "state". Either could
  // be taken for the block's own pos or state if the reader matched by shape, or by name at any
  // depth.
  std::vector<nbt::Entry> chest_nbt{
      {"nbt",
       compound({{"Items", list(Kind::Compound, {compound({{"Slot", Value::of_byte(0)},
                                                           {"id", str("minecraft:apple")}})})},
                 {"exit", ints(7, 7, 7)},
                 {"state", i32(0)}})}};
  // Six blocks in scrambled order in a 2x2x2 box. (0, 1, 0) uses index 1, which is air, so five
  // lines are expected. The chest at (0, 0, 1) still resolves to index 3.
  const Bytes doc = encoded(
      structure({2, 2, 2},
                {entry("minecraft:stone"), entry("minecraft:air"),
                 entry("minecraft:oak_log", {{"axis", "y"}}),
                 entry("minecraft:chest", {{"facing", "north"}})},
                {block(1, 1, 1, 2, o), block(0, 0, 0, 0, o), block(0, 0, 1, 3, o, chest_nbt),
                 block(0, 1, 0, 1, o), block(1, 0, 1, 0, o), block(1, 0, 0, 2, o)},
                GetParam().names));
  // Blocks come out in XYZ order (x slowest, z fastest), air left out.
  const std::string expected =
      line(0, 0, 0, "minecraft:stone") + line(0, 0, 1, "minecraft:chest[facing=north]") +
      line(1, 0, 0, "minecraft:oak_log[axis=y]") + line(1, 0, 1, "minecraft:stone") +
      line(1, 1, 1, "minecraft:oak_log[axis=y]");
  // Limits of 1, 2 and the default batch split the walk across several calls. The description must
  // not change.
  for (std::size_t limit : {std::size_t{1}, std::size_t{2}, kTransferBatch}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(read_description(doc, limit), expected);
  }
  // A fresh reader reports the whole declared size from the origin as its boundary.
  auto reader = reader_over(doc);
  auto b = reader->boundary();
  ASSERT_TRUE(b.has_value()) << b.error().message;
  EXPECT_EQ(*b, (Boundary{0, 0, 0, 2, 2, 2}));
}

// Both key orders with the default names, then two sets of header names in other letter cases. All
// four are expected to give the same blocks.
INSTANTIATE_TEST_SUITE_P(
    Mojang, MojangReaderKeys,
    ::testing::Values(
        KeyOrderCase{"pos_first", KeyOrder::PosFirst, {}},
        KeyOrderCase{"state_first", KeyOrder::StateFirst, {}},
        KeyOrderCase{"other_cases", KeyOrder::StateFirst, {"Size", "PALETTE", "Blocks"}},
        // The Kelvin sign lower-cases to 'k'.
        KeyOrderCase{"kelvin_sign", KeyOrder::PosFirst, {"SIZE", "Palette", "BLOC\xE2\x84\xAAS"}}),
    [](const auto& info) { return std::string(info.param.label); });

// "Name", "Properties", "state", "pos" and "nbt" are read by name; any
// other entry, however it looks, is passed over.
TEST(MojangReader, EntriesAreReadByTheirNames) {
  // The first entry also carries "NAme" with another block. Only the exact "Name" counts, so index
  // 0 stays stone. The second entry's "Extra" compound looks like properties but is ignored,
  // leaving only type=top.
  std::vector<Value> palette{
      compound({{"Name", str("minecraft:stone")}, {"NAme", str("minecraft:oak_log")}}),
      compound({{"Name", str("minecraft:oak_slab")},
                {"Properties", compound({{"type", str("top")}})},
                {"Extra", compound({{"waterlogged", str("true")}})}}),
  };
  // Decoys per block: a three-Int "size" ahead of the real pos; "State" 0 ahead of "state" 1, so
  // index 1 (oak_slab) is used; and an "NBT" Int beside the real "nbt" compound.
  std::vector<Value> blocks{
      // A list of three Ints under another name is no position.
      compound({{"size", ints(0, 0, 3)}, {"state", i32(0)}, {"pos", ints(0, 0, 0)}}),
      compound({{"pos", ints(0, 0, 1)}, {"State", i32(0)}, {"state", i32(1)}}),
      compound({{"pos", ints(0, 0, 2)},
                {"state", i32(0)},
                {"nbt", compound({{"id", str("minecraft:chest")}})},
                {"NBT", Value::of_int(3)}}),
  };
  auto reader = std::make_unique<MojangSchematicInputStream>(std::make_unique<BufferedReader>(
      MemorySource::from(encoded(structure({1, 1, 4}, std::move(palette), std::move(blocks))))));
  // Collects every block into one vector in a single call.
  auto got = reader->read_to_end_into_vec();
  ASSERT_TRUE(got.has_value()) << got.error().message;
  std::string text;
  for (const Block& b : *got)
    text += line(b.position.x, b.position.y, b.position.z, b.state->to_string());
  EXPECT_EQ(text, line(0, 0, 0, "minecraft:stone") + line(0, 0, 1, "minecraft:oak_slab[type=top]") +
                      line(0, 0, 2, "minecraft:stone"));
  // Only the third block's "nbt" compound becomes a block entity, at that block's own position (0,
  // 0, 2). The "NBT" Int adds none.
  auto extras = reader->extras();
  ASSERT_TRUE(extras.has_value());
  ASSERT_EQ((*extras)->block_entities.size(), 1u);
  EXPECT_EQ((*extras)->block_entities[0].position, (BlockPosition{0, 0, 2}));
}

// An entry lacking what the format requires, or holding it in another kind,
// refuses the file naming the entry; through the token path and the flat one
// (a block of Ints and Int lists alone) alike.
TEST(MojangReader, EntriesMissingOrOfTheWrongKindAreRefused) {
  struct Case {
    const char* label;
    std::vector<Value> palette;
    std::vector<Value> blocks;
    std::string message;
  };
  // stone() and good() make entry 0 and block 0 valid, so every failure lands on index 1, matching
  // the "entry 1" and "Block 1" prefixes.
  const auto stone = [] { return entry("minecraft:stone"); };
  const auto good = [] { return block(0, 0, 0, 0); };
  // The exact message text is part of what is checked, including the "Mojang: " prefix.
  const std::string p1 = "Mojang: Palette entry 1 ";
  const std::string b1 = "Mojang: Block 1 of the blocks list ";
  std::vector<Case> cases;
  cases.push_back({"no Name",
                   {stone(), compound({{"name", str("minecraft:dirt")}})},
                   {good()},
                   p1 + "has no 'Name' String"});
  cases.push_back({"no Name, Properties only",
                   {stone(), compound({{"Properties", compound({{"lit", str("true")}})}})},
                   {good()},
                   p1 + "has no 'Name' String"});
  cases.push_back({"Name an Int",
                   {stone(), compound({{"Name", i32(1)}})},
                   {good()},
                   p1 + "has a 'Name' that is not a String"});
  cases.push_back({"Name a compound",
                   {stone(), compound({{"Name", compound({})}})},
                   {good()},
                   p1 + "has a 'Name' that is not a String"});
  cases.push_back({"Properties a String",
                   {stone(), compound({{"Name", str("minecraft:dirt")}, {"Properties", str("a")}})},
                   {good()},
                   p1 + "has 'Properties' that are not a Compound"});
  cases.push_back({"Properties a list",
                   {stone(), compound({{"Name", str("minecraft:dirt")},
                                       {"Properties", list(Kind::String, {str("a")})}})},
                   {good()},
                   p1 + "has 'Properties' that are not a Compound"});
  cases.push_back({"property a Byte",
                   {stone(), compound({{"Name", str("minecraft:furnace")},
                                       {"Properties", compound({{"level", Value::of_byte(3)}})}})},
                   {good()},
                   p1 + "has a property 'level' that is not a String"});
  cases.push_back({"property a compound",
                   {stone(), compound({{"Name", str("minecraft:furnace")},
                                       {"Properties", compound({{"lit", compound({})}})}})},
                   {good()},
                   p1 + "has a property 'lit' that is not a String"});
  cases.push_back({"state misspelt",
                   {stone()},
                   {good(), compound({{"pos", ints(0, 0, 1)}, {"State", i32(0)}})},
                   b1 + "has no 'state' Int"});
  cases.push_back({"state a Short",
                   {stone()},
                   {good(), compound({{"pos", ints(0, 0, 1)}, {"state", Value::of_short(0)}})},
                   b1 + "has a 'state' that is not an Int"});
  // An empty LongArray still has the wrong kind. Emptiness does not excuse it.
  cases.push_back(
      {"state an empty LongArray",
       {stone()},
       {good(), compound({{"pos", ints(0, 0, 1)}, {"state", Value::of_long_array({})}})},
       b1 + "has a 'state' that is not an Int"});
  cases.push_back({"state a list",
                   {stone()},
                   {good(), compound({{"pos", ints(0, 0, 1)}, {"state", ints(0, 0, 0)}})},
                   b1 + "has a 'state' that is not an Int"});
  // A three-Int list named "size" has the shape of a position but not its name, so the block
  // counts as having a state and no position.
  cases.push_back({"position under another name",
                   {stone()},
                   {good(), compound({{"size", ints(0, 0, 1)}, {"state", i32(0)}})},
                   b1 + "has a state but no position"});
  cases.push_back(
      {"pos of two Ints",
       {stone()},
       {good(), compound({{"pos", list(Kind::Int, {i32(0), i32(0)})}, {"state", i32(0)}})},
       b1 + "has a 'pos' that is not a List of three Ints"});
  cases.push_back({"pos an Int",
                   {stone()},
                   {good(), compound({{"pos", i32(0)}, {"state", i32(0)}})},
                   b1 + "has a 'pos' that is not a List of three Ints"});
  cases.push_back({"pos an IntArray",
                   {stone()},
                   {good(), compound({{"pos", Value::of_int_array({0, 0, 1})}, {"state", i32(0)}})},
                   b1 + "has a 'pos' that is not a List of three Ints"});
  cases.push_back(
      {"nbt a String",
       {stone()},
       {good(), compound({{"pos", ints(0, 0, 1)}, {"state", i32(0)}, {"nbt", str("x")}})},
       b1 + "has an 'nbt' that is not a Compound"});
  cases.push_back({"nbt a list",
                   {stone()},
                   {good(), compound({{"pos", ints(0, 0, 1)},
                                      {"state", i32(0)},
                                      {"nbt", list(Kind::Compound, {compound({})})}})},
                   b1 + "has an 'nbt' that is not a Compound"});
  // When both state and a valid pos are absent or present only as nbt, the missing state is what
  // gets reported.
  cases.push_back({"no state, nbt only",
                   {stone()},
                   {good(), compound({{"pos", ints(0, 0, 1)},
                                      {"nbt", compound({{"id", str("minecraft:chest")}})}})},
                   b1 + "has no 'state' Int"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    // boundary runs the header pass, where these palette and block entries are checked, so the
    // failure must already appear there.
    const Bytes doc = encoded(structure({2, 2, 2}, std::move(c.palette), std::move(c.blocks)));
    auto reader = std::make_unique<MojangSchematicInputStream>(
        std::make_unique<BufferedReader>(MemorySource::from(doc)));
    auto b = reader->boundary();
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().message, c.message);
    // Detection refuses it too, rather than reading another state.
    auto any = AnySchematicInputStream::new_from_known(MemorySource::from(doc));
    EXPECT_FALSE(any->read_to_end_into_vec().has_value());
  }
}

// read returns an optional count: a number while the walk goes on (0 when the call passed only air
// or empty positions) and empty at the end.
TEST(MojangReader, WalkEndsWithZeroOnlyWhenAirFollowsTheLastBlock) {
  struct Case {
    const char* label;
    std::vector<Value> blocks;
    std::vector<std::string> outcomes;  // each `read(…, 1)` until the end
  };
  std::vector<Case> cases;
  // Stone, then stored air, then an empty position: the call that passes them appends nothing.
  cases.push_back({"air tail", {block(0, 0, 0, 0), block(0, 0, 1, 1)}, {"1", "0", "end"}});
  // The last block sits on the last position: nothing is left after it.
  cases.push_back({"block at the end", {block(0, 0, 2, 0)}, {"1", "end"}});
  // Nothing but air: one call passes the whole box.
  cases.push_back({"only air", {block(0, 0, 1, 1)}, {"0", "end"}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A 1x1x3 box whose palette has stone at index 0 and air at index 1.
    auto reader = reader_over(encoded(
        structure({1, 1, 3}, {entry("minecraft:stone"), entry("minecraft:air")}, c.blocks)));
    std::vector<std::string> seen;
    std::vector<Block> out;
    // At most five calls, so a reader that never reports the end cannot loop forever here.
    for (int i = 0; i < 5; ++i) {
      auto n = reader->read(out, 1);
      ASSERT_TRUE(n.has_value()) << n.error().message;
      // "end" records an empty optional, which also ends the loop.
      seen.push_back(*n ? std::to_string(**n) : "end");
      if (!*n) break;
    }
    EXPECT_EQ(seen, c.outcomes);
  }
}

TEST(MojangReader, ZeroSizeGivesNoBoundaryAndEndsAtOnce) {
  // A size with a zero on x. boundary succeeds but holds no box, and the first read reports the
  // end at once, even though the palette has a block.
  auto reader =
      reader_over(encoded(compound({{"size", ints(0, 5, 5)},
                                    {"palette", list(Kind::Compound, {entry("minecraft:stone")})},
                                    {"blocks", list(Kind::Compound, {})}})));
  auto b = reader->boundary();
  ASSERT_TRUE(b.has_value()) << b.error().message;
  EXPECT_FALSE(b->has_value());
  std::vector<Block> out;
  auto n = reader->read(out, 10);
  ASSERT_TRUE(n.has_value()) << n.error().message;
  EXPECT_FALSE(n->has_value());
}

// Huge sizes cost nothing: only the few occupied parts of the box are walked.
TEST(MojangReader, HugeSparseBoxIsWalkedQuickly) {
  // A kIntMax box on every axis with four blocks. Index 1 is dirt. The expected lines follow XYZ
  // order: x = 5 twice (y 3 before y 1,000,000), then x = 1,000,000,000, then x = kIntMax - 1.
  const Bytes doc = encoded(
      structure({kIntMax, kIntMax, kIntMax}, {entry("minecraft:stone"), entry("minecraft:dirt")},
                {block(kIntMax - 1, kIntMax - 1, kIntMax - 1, 1), block(5, 1'000'000, 17, 0),
                 block(5, 3, 2'000'000'000, 0), block(1'000'000'000, 0, 0, 1)}));
  EXPECT_EQ(read_description(doc, 1),
            line(5, 3, 2'000'000'000, "minecraft:stone") +
                line(5, 1'000'000, 17, "minecraft:stone") +
                line(1'000'000'000, 0, 0, "minecraft:dirt") +
                line(kIntMax - 1, kIntMax - 1, kIntMax - 1, "minecraft:dirt"));
}

// The walk over occupied cells gives the same order as a plain walk of the box.
TEST(MojangReader, DenseRandomBoxComesOutInWalkOrder) {
  // A fixed seed, so the same document is built on every run.
  std::mt19937 rng(20240611);
  const std::array<std::int32_t, 3> size{37, 18, 33};  // cut cells on every axis
  // Indices 0 and 3 are air kinds and give no line. 1 and 2 are the only visible states.
  std::vector<Value> palette{entry("minecraft:air"), entry("minecraft:stone"),
                             entry("minecraft:dirt"), entry("minecraft:cave_air")};
  std::vector<Value> blocks;
  std::map<std::array<std::int32_t, 3>, int> expected_by_pos;
  // 3000 random blocks, alternating the key order by the parity of i. Repeated positions are
  // likely in a 37x18x33 box.
  for (int i = 0; i < 3000; ++i) {
    const std::array<std::int32_t, 3> p{static_cast<std::int32_t>(rng() % size[0]),
                                        static_cast<std::int32_t>(rng() % size[1]),
                                        static_cast<std::int32_t>(rng() % size[2])};
    const int s = static_cast<int>(rng() % 4);
    blocks.push_back(
        block(p[0], p[1], p[2], s, (i & 1) ? KeyOrder::StateFirst : KeyOrder::PosFirst));
    expected_by_pos[p] = s;  // a later block at the same position wins
  }
  std::string expected;
  // The empty names for the two air indices are never used, because only states 1 and 2 add lines.
  const char* names[] = {"", "minecraft:stone", "minecraft:dirt", ""};
  // A std::map over coordinate arrays iterates by x, then y, then z, which is the XYZ walk order
  // the reader uses.
  for (const auto& [p, s] : expected_by_pos) {
    if (s == 1 || s == 2) expected += line(p[0], p[1], p[2], names[s]);
  }
  const Bytes doc = encoded(structure(size, std::move(palette), std::move(blocks)));
  // A batch limit of 7, and the default batch, must give the same text.
  EXPECT_EQ(read_description(doc, 7), expected);
  EXPECT_EQ(read_description(doc), expected);
}

// A long palette resolves its far indices.
TEST(MojangReader, LargePaletteResolvesFarIndices) {
  // 200,000 entries. Indices 199,999 and 100,000 lie past 65,535, but only three distinct indices
  // are used in the blocks.
  constexpr std::int32_t kEntries = 200'000;
  Raw r;
  r.tag(Kind::Compound, "").tag(Kind::List, "size").list_header(Kind::Int, 3).i32(1).i32(1).i32(3);
  r.tag(Kind::List, "palette").list_header(Kind::Compound, kEntries);
  // Every entry but the last is a bare Name String plus an End byte closing the compound. The
  // last, at index 199,999, is gold_block.
  for (std::int32_t i = 0; i < kEntries - 1; ++i)
    r.tag(Kind::String, "Name").str("minecraft:stone").u8(0);
  r.tag(Kind::String, "Name").str("minecraft:gold_block").u8(0);
  r.tag(Kind::List, "blocks").list_header(Kind::Compound, 3);
  // Three blocks using the last, a middle and the first index. The final u8(0) closes the root
  // compound.
  r.raw_block(0, 0, 0, kEntries - 1).raw_block(0, 0, 1, 100'000).raw_block(0, 0, 2, 0).u8(0);
  EXPECT_EQ(read_description(r.b), line(0, 0, 0, "minecraft:gold_block") +
                                       line(0, 0, 1, "minecraft:stone") +
                                       line(0, 0, 2, "minecraft:stone"));
}

// One bad document and the exact message it must produce.
struct ErrorCase {
  const char* label;
  Bytes doc;
  std::string message;
  // When false, the failure only shows up as the walk reaches a block.
  bool header = true;  // fails the header pass (else `boundary` succeeds and `read` fails)
};

std::vector<ErrorCase> error_cases() {
  // A one-entry palette.
  const auto stone = [] { return list(Kind::Compound, {entry("minecraft:stone")}); };
  const auto one_block = [] { return list(Kind::Compound, {block(0, 0, 0, 0)}); };
  // Without a size the store has no room, so these hold no block.
  const auto no_block = [] { return list(Kind::Compound, {}); };
  // Store message for a position outside the box, or for a store with no box set.
  const std::string out_of_box = "Position out of bounds and store is not resizable";
  std::vector<ErrorCase> cases;
  cases.push_back({"no size", encoded(compound({{"palette", stone()}, {"blocks", no_block()}})),
                   "Mojang: Size not found in header"});
  cases.push_back({"neither size nor blocks", encoded(compound({{"palette", stone()}})),
                   "Mojang: Size not found in header"});
  // Only a List of exactly three Ints counts as the size. Four Ints, or three Shorts, give "not
  // found" rather than a kind error.
  cases.push_back({"size of four",
                   encoded(compound({{"size", list(Kind::Int, {i32(1), i32(1), i32(1), i32(1)})},
                                     {"palette", stone()},
                                     {"blocks", no_block()}})),
                   "Mojang: Size not found in header"});
  cases.push_back(
      {"size of Shorts",
       encoded(compound({{"size", list(Kind::Short, {Value::of_short(1), Value::of_short(1),
                                                     Value::of_short(1)})},
                         {"palette", stone()},
                         {"blocks", no_block()}})),
       "Mojang: Size not found in header"});
  // A list of palettes under "palettes" is not taken as "palette".
  cases.push_back({"several palettes under another name",
                   encoded(compound({{"size", ints(1, 1, 1)},
                                     {"palettes", list(Kind::List, {stone(), stone()})},
                                     {"blocks", one_block()}})),
                   "Mojang: Palette not found in header"});
  cases.push_back({"no blocks", encoded(compound({{"size", ints(1, 1, 1)}, {"palette", stone()}})),
                   "Mojang: Blocks not found in header"});
  // A blocks list of Ints with an element is not taken as the blocks list.
  cases.push_back(
      {"blocks list of Ints",
       encoded(compound(
           {{"size", ints(1, 1, 1)}, {"palette", stone()}, {"blocks", list(Kind::Int, {i32(0)})}})),
       "Mojang: Blocks not found in header"});
  // The same three entries as a valid document, but with palette ahead of size, and the out-of-box
  // store message is expected.
  cases.push_back(
      {"palette before size",
       encoded(compound({{"palette", stone()}, {"size", ints(2, 2, 2)}, {"blocks", one_block()}})),
       out_of_box});
  // y = 2 equals the size, one past the last valid index of 1.
  cases.push_back({"position past the size",
                   encoded(structure({2, 2, 2}, {entry("minecraft:stone")}, {block(0, 2, 0, 0)})),
                   out_of_box});
  // z = -1, written state-first, so the position check holds in that key order too.
  cases.push_back({"negative position",
                   encoded(structure({2, 2, 2}, {entry("minecraft:stone")},
                                     {block(1, 1, -1, 0, KeyOrder::StateFirst)})),
                   out_of_box});
  cases.push_back({"state without position",
                   encoded(structure({2, 2, 2}, {entry("minecraft:stone")},
                                     {block(0, 0, 0, 0), compound({{"state", i32(0)}})})),
                   "Mojang: Block 1 of the blocks list has a state but no position"});
  cases.push_back(
      {"position of two Ints",
       encoded(
           structure({2, 2, 2}, {entry("minecraft:stone")},
                     {compound({{"pos", list(Kind::Int, {i32(0), i32(0)})}, {"state", i32(0)}})})),
       "Mojang: Block 0 of the blocks list has a 'pos' that is not a List of three Ints"});
  // A three-Int list inside "nbt" is not the block's own position.
  cases.push_back({"three Ints only inside nbt",
                   encoded(structure(
                       {2, 2, 2}, {entry("minecraft:stone")},
                       {compound({{"nbt", compound({{"p", ints(1, 1, 1)}})}, {"state", i32(0)}})})),
                   "Mojang: Block 0 of the blocks list has a state but no position"});

  Raw corrupt = root_with_size_and_palette();
  // After one valid block, byte 13 sits where the root's next tag id is expected. The message
  // carries the "NBT Stream Error: " prefix.
  corrupt.tag(Kind::List, "blocks").list_header(Kind::Compound, 1).raw_block(0, 0, 0, 0).u8(13);
  cases.push_back(
      {"unknown tag outside the lists", corrupt.b, "NBT Stream Error: unknown tag id 13"});

  Raw cut_blocks = root_with_size_and_palette();
  // The list declares five blocks, but the bytes end after the first.
  cut_blocks.tag(Kind::List, "blocks").list_header(Kind::Compound, 5).raw_block(0, 0, 0, 0);
  cases.push_back({"cut inside blocks", cut_blocks.b, "unexpected end of data"});

  Raw forged = root_with_size_and_palette();
  // A count of 9,999,999 with one block present. It fails only when the bytes run out, the same
  // way as the honest cut above.
  forged.tag(Kind::List, "blocks").list_header(Kind::Compound, 9'999'999).raw_block(0, 0, 0, 0);
  cases.push_back({"forged blocks count", forged.b, "unexpected end of data"});

  // A box's every position has an entry, so the blocks list may declare any count: it costs
  // nothing until its entries arrive.
  Raw too_long = root_with_size_and_palette();
  // Nothing follows the count of kIntMax.
  too_long.tag(Kind::List, "blocks").list_header(Kind::Compound, kIntMax);
  // The count is bounded by the bytes present, not by a list cap.
  cases.push_back({"blocks count at the 32-bit maximum", too_long.b, "unexpected end of data"});
  Raw too_long_elsewhere = root_with_size_and_palette();
  // The same count under another name. The list is not treated as blocks, and "not found" is
  // reported instead of the end of data.
  too_long_elsewhere.tag(Kind::List, "other").list_header(Kind::Compound, kIntMax);
  cases.push_back(
      {"another list that long", too_long_elsewhere.b, "Mojang: Blocks not found in header"});

  Raw cut_size;
  // Only one of the three size Ints is present.
  cut_size.tag(Kind::Compound, "").tag(Kind::List, "size").list_header(Kind::Int, 3).i32(2);
  cases.push_back({"cut inside size", cut_size.b, "unexpected end of data"});

  Raw cut_palette;
  // The palette declares two entries, but only one follows.
  cut_palette.tag(Kind::Compound, "")
      .tag(Kind::List, "palette")
      .list_header(Kind::Compound, 2)
      .tag(Kind::String, "Name")
      .str("minecraft:stone")
      .u8(0);
  cases.push_back({"cut inside palette", cut_palette.b, "unexpected end of data"});

  Raw deep_outside;
  deep_outside.tag(Kind::Compound, "");
  // 600 nested compounds outside the lists, beyond the 512 levels named in the message.
  for (int i = 0; i < 600; ++i) deep_outside.tag(Kind::Compound, "c");
  cases.push_back({"deep nesting outside the lists", deep_outside.b,
                   "NBT Stream Error: nesting too deep (more than 512 levels)"});

  Raw deep_inside = root_with_size_and_palette();
  deep_inside.tag(Kind::List, "blocks").list_header(Kind::Compound, 1);
  // 600 nested lists inside one block. The message comes back without the "NBT Stream Error: "
  // prefix.
  for (int i = 0; i < 600; ++i) deep_inside.tag(Kind::List, "l").list_header(Kind::Compound, 1);
  cases.push_back(
      {"deep nesting inside blocks", deep_inside.b, "nesting too deep (more than 512 levels)"});

  // Met only when the walk reaches the block, not by the header pass.
  cases.push_back({"index without palette entry",
                   encoded(structure({1, 1, 2}, {entry("minecraft:stone")},
                                     {block(0, 0, 0, 0), block(0, 0, 1, 5)})),
                   "Temporary ID not found in actual palette", false});
  // A negative index fails the same way as one past the palette's end.
  cases.push_back({"negative index",
                   encoded(structure({1, 1, 2}, {entry("minecraft:stone")}, {block(0, 0, 1, -3)})),
                   "Temporary ID not found in actual palette", false});
  return cases;
}

TEST(MojangReader, EveryFailureHasItsMessage) {
  for (const ErrorCase& c : error_cases()) {
    SCOPED_TRACE(c.label);
    // Read first. boundary's part is checked on a second fresh reader below.
    EXPECT_EQ(first_error(c.doc, false), c.message);
    auto reader = reader_over(c.doc);
    auto b = reader->boundary();
    // A header failure must show up in boundary with the same text. Otherwise boundary succeeds
    // and a read after it must fail.
    if (c.header) {
      ASSERT_FALSE(b.has_value());
      EXPECT_EQ(b.error().message, c.message);
    } else {
      EXPECT_TRUE(b.has_value()) << b.error().message;
      EXPECT_EQ(first_error(c.doc, true), c.message);
    }
  }
}

TEST(MojangReader, ReadFailsWhereTheWalkMeetsAMissingPaletteEntryAndRepeats) {
  // Stone at (0, 0, 0), then index 5 against a one-entry palette at (0, 0, 1).
  auto reader = reader_over(encoded(
      structure({1, 1, 2}, {entry("minecraft:stone")}, {block(0, 0, 0, 0), block(0, 0, 1, 5)})));
  std::vector<Block> out;
  auto first = reader->read(out, 1);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(**first, 1u);
  // After the first failure, each later read fails again with the same message rather than ending
  // or skipping the block.
  for (int i = 0; i < 2; ++i) {
    auto next = reader->read(out, 1);
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().message, "Temporary ID not found in actual palette");
  }
}

// The header pass runs once: after a failure later calls see what it left.
TEST(MojangReader, FailedHeaderPassLeavesWhatItRead) {
  Raw late = root_with_size_and_palette();
  // One block at (1, 0, 1), then byte 13 in place of the root's next tag.
  late.tag(Kind::List, "blocks").list_header(Kind::Compound, 1).raw_block(1, 0, 1, 0).u8(13);
  auto reader = reader_over(late.b);
  std::vector<Block> out;
  auto first = reader->read(out, 10);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message, "NBT Stream Error: unknown tag id 13");
  // Although the header pass failed, the size and the one block it had read stay. boundary
  // succeeds and the block still comes out.
  auto b = reader->boundary();
  ASSERT_TRUE(b.has_value()) << b.error().message;
  EXPECT_EQ(*b, (Boundary{0, 0, 0, 2, 2, 2}));
  auto rest = read_all(*reader);
  ASSERT_TRUE(rest.has_value()) << rest.error().message;
  EXPECT_EQ(describe(*rest), line(1, 0, 1, "minecraft:stone"));

  Raw early;
  // The failure comes straight after the root opens, before any size.
  early.tag(Kind::Compound, "").u8(13);
  auto bare = reader_over(early.b);
  auto failed = bare->boundary();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "NBT Stream Error: unknown tag id 13");
  // A second boundary call gives no box rather than repeating the error, and read reports that the
  // blocks were never set up.
  auto none = bare->boundary();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto blocks = bare->read(out, 10);
  ASSERT_FALSE(blocks.has_value());
  EXPECT_EQ(blocks.error().message, "Blocks not initialized");
}

TEST(MojangReader, InputCutAfterTheListsIsAccepted) {
  Raw r = root_with_size_and_palette();
  r.tag(Kind::List, "blocks").list_header(Kind::Compound, 1).raw_block(0, 1, 0, 0);
  // An "entities" list claims four compounds, but input ends inside the first. The one block is
  // still returned.
  r.tag(Kind::List, "entities").list_header(Kind::Compound, 4).tag(Kind::String, "id");
  EXPECT_EQ(read_description(r.b), line(0, 1, 0, "minecraft:stone"));
}

// The writer fills a list with an entry per position up to the 32-bit maximum,
// so a blocks list past the tree decoder's default cap must read back, by
// name and by detection (whose tree readers fail on it and drop out).
TEST(MojangReader, BlocksListPastTheDefaultListCapReadsBack) {
  // One past the tree decoder's default list cap.
  const std::int64_t count = nbt::kMaxLength + 1;
  Raw r = root_with_size_and_palette();
  r.tag(Kind::List, "blocks").list_header(Kind::Compound, count);
  // Every entry a whole block (an entry without one refuses the file), all
  // at the one position.
  Raw one;
  one.raw_block(1, 1, 1, 0);
  // Reserves the whole repeated buffer once before appending every copy.
  r.b.reserve(r.b.size() + one.b.size() * static_cast<std::size_t>(count) + 1);
  // Each copy writes the same stone at (1, 1, 1), so the read gives a single line.
  for (std::int64_t i = 0; i < count; ++i) r.b.insert(r.b.end(), one.b.begin(), one.b.end());
  r.u8(0);
  EXPECT_EQ(read_description(r.b), line(1, 1, 1, "minecraft:stone"));
  // Detection over the same bytes must also end at the structure reader and give the same block.
  auto any =
      AnySchematicInputStream::new_from_known(std::make_unique<MemorySource>(std::move(r.b)));
  auto back = read_all(*any);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(describe(*back), line(1, 1, 1, "minecraft:stone"));
}

TEST(MojangReader, SourceFailureIsWrappedOutsideTheScansOnly) {
  const Bytes doc = encoded(structure({2, 2, 2}, {entry("minecraft:stone")}, {block(0, 0, 0, 0)}));
  struct Case {
    std::size_t fail_at;
    std::string message;
  };
  // The scripted source fails with "disk gone" at byte fail_at. Inside the entities list the
  // message gains the "NBT Stream Error: " prefix; inside the blocks list it passes through as is.
  const Case cases[] = {
      {doc.size() - 2, "NBT Stream Error: disk gone"},  // inside the entities list
      {doc.size() - 20, "disk gone"}};                  // inside the blocks list
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail_at);
    MojangSchematicInputStream reader(
        std::make_unique<BufferedReader>(std::make_unique<testing::ChunkedSource>(
            doc, std::vector<std::size_t>{3}, c.fail_at, "disk gone")));
    auto b = reader.boundary();
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().message, c.message);
  }
}

// ===========================================================================
// Writer

Block at(std::int32_t x, std::int32_t y, std::int32_t z, std::string_view text) {
  // A block at the position with a state parsed from text such as "minecraft:oak_log[axis=y]".
  return Block{{x, y, z}, state(text)};
}

struct WriterCase {
  const char* label;
  // Written as given, in that order.
  std::vector<Block> blocks;
  // Expected "size" Ints.
  std::vector<std::int32_t> size;
  // Expected palette texts, in index order.
  std::vector<std::string> palette;
  // Expected block texts as "x,y,z=index", in list order.
  std::vector<std::string> entries;
  std::vector<std::int32_t> corner = {};  // kept under "tessra" when not the origin
};

TEST(MojangWriter, WritesTheDocumentAsLaidOut) {
  // In each case the air entry comes last in the palette, and positions no block covers get its
  // index. With negative coordinates, for example, x from -2 to 1 gives a width of 4: (1, 1, 0)
  // dirt lands at (3, 1, 0) = 1, and six empty positions hold air index 2.
  const WriterCase cases[] = {
      {"nothing written", {}, {0, 0, 0}, {"minecraft:air"}, {}},
      {"one stone, the box from its own corner",
       {at(2, 0, 1, "minecraft:stone")},
       {1, 1, 1},
       {"minecraft:stone", "minecraft:air"},
       {"0,0,0=0"},
       {2, 0, 1}},
      {"air keeps its place, cave air its own entry",
       {at(0, 0, 0, "minecraft:stone"), at(1, 0, 0, "minecraft:air"),
        at(0, 0, 1, "minecraft:cave_air")},
       {2, 1, 2},
       {"minecraft:stone", "minecraft:air", "minecraft:cave_air"},
       {"0,0,0=0", "0,0,1=2", "1,0,0=1", "1,0,1=1"}},
      {"second block at a position wins",
       {at(0, 0, 0, "minecraft:stone"), at(0, 0, 0, "minecraft:dirt")},
       {1, 1, 1},
       {"minecraft:stone", "minecraft:dirt", "minecraft:air"},
       {"0,0,0=1"}},
      {"properties",
       {at(0, 0, 0, "minecraft:oak_log[axis=y]"), at(0, 1, 0, "minecraft:stone")},
       {1, 2, 1},
       {"minecraft:oak_log[axis=y]", "minecraft:stone", "minecraft:air"},
       {"0,0,0=0", "0,1,0=1"}},
      {"negative coordinates shift to the minimum corner",
       {at(-2, 0, 0, "minecraft:stone"), at(1, 1, 0, "minecraft:dirt")},
       {4, 2, 1},
       {"minecraft:stone", "minecraft:dirt", "minecraft:air"},
       {"0,0,0=0", "0,1,0=2", "1,0,0=2", "1,1,0=2", "2,0,0=2", "2,1,0=2", "3,0,0=2", "3,1,0=1"},
       {-2, 0, 0}},
  };
  for (const WriterCase& c : cases) {
    SCOPED_TRACE(c.label);
    const nbt::NamedValue doc = decode_plain(write_plain(c.blocks));
    // The root is unnamed. Its keys come in a fixed order, with "tessra" after entities only when
    // the corner is not the origin.
    EXPECT_EQ(doc.name, "");
    ASSERT_TRUE(doc.value.is(Kind::Compound));
    const nbt::Compound& root = doc.value.as_compound();
    std::vector<std::string> want_keys{"DataVersion", "size", "palette", "blocks", "entities"};
    if (!c.corner.empty()) {
      want_keys.push_back("tessra");
      const auto* kept = root.get<Kind::Compound>("tessra");
      ASSERT_NE(kept, nullptr);
      // The corner is kept as an IntArray named "Offset" inside "tessra".
      const auto* offset = kept->get<Kind::IntArray>("Offset");
      ASSERT_NE(offset, nullptr);
      EXPECT_EQ(*offset, c.corner);
    }
    ASSERT_EQ(keys(root), want_keys);
    ASSERT_NE(root.get<Kind::Int>("DataVersion"), nullptr);
    EXPECT_EQ(*root.get<Kind::Int>("DataVersion"), 3465);
    EXPECT_EQ(root.get<Kind::List>("size")->element_kind, Kind::Int);
    EXPECT_EQ(int_list(root.find("size")), c.size);
    EXPECT_EQ(palette_texts(root), c.palette);
    for (std::size_t i = 0; i < c.palette.size(); ++i) {
      // "Properties" only where there are properties, and after "Name".
      const bool with_properties = c.palette[i].find('[') != std::string::npos;
      const auto& entry_keys = keys(root.get<Kind::List>("palette")->values.at(i).as_compound());
      const std::vector<std::string> expected_keys =
          with_properties ? std::vector<std::string>{"Name", "Properties"}
                          : std::vector<std::string>{"Name"};
      EXPECT_EQ(entry_keys, expected_keys);
    }
    const nbt::List* blocks = root.get<Kind::List>("blocks");
    ASSERT_NE(blocks, nullptr);
    // No entries means a blocks list of kind End.
    EXPECT_EQ(blocks->element_kind, c.entries.empty() ? Kind::End : Kind::Compound);
    EXPECT_EQ(block_texts(root), c.entries);
  }
}

// Writers give empty lists the element kind End; an empty list counts whatever its kind, so an
// empty box reads back (a size with a 0 still gives no boundary).
TEST(MojangReader, EmptyListsOfAnyKindAreFound) {
  struct Case {
    const char* label;
    Bytes doc;
    // std::nullopt where the size has a zero on some axis.
    std::optional<Boundary> box;
  };
  const Case cases[] = {
      {"what the writer writes for no block", write_plain({}), std::nullopt},
      {"palette and blocks of kind End",
       encoded(compound({{"size", ints(2, 1, 3)},
                         {"palette", list(Kind::End, {})},
                         {"blocks", list(Kind::End, {})}})),
       Boundary{0, 0, 0, 2, 1, 3}},
      {"empty lists of Ints",
       encoded(compound({{"size", ints(1, 1, 1)},
                         {"palette", list(Kind::Int, {})},
                         {"blocks", list(Kind::Int, {})}})),
       Boundary{0, 0, 0, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto reader = reader_over(c.doc);
    auto b = reader->boundary();
    ASSERT_TRUE(b.has_value()) << b.error().message;
    EXPECT_EQ(*b, c.box);
    auto blocks = read_all(*reader);
    ASSERT_TRUE(blocks.has_value()) << blocks.error().message;
    EXPECT_TRUE(blocks->empty());
  }
}

TEST(MojangWriter, EveryPropertyOfAStateIsWritten) {
  const nbt::NamedValue doc = decode_plain(
      write_plain({at(0, 0, 0, "minecraft:chest[facing=north,type=left,waterlogged=false]")}));
  const auto& first =
      doc.value.as_compound().get<Kind::List>("palette")->values.at(0).as_compound();
  const auto* props = first.get<Kind::Compound>("Properties");
  ASSERT_NE(props, nullptr);
  std::map<std::string, std::string> seen;
  for (const auto& p : *props) seen[p.name] = p.value.as_string();
  EXPECT_EQ(seen, (std::map<std::string, std::string>{
                      {"facing", "north"}, {"type", "left"}, {"waterlogged", "false"}}));
}

TEST(MojangWriter, FailuresOfEncodingAndFinishingAreReported) {
  struct Case {
    const char* label;
    bool long_name;
    bool fail_finish;
    std::string prefix;
  };
  const Case cases[] = {
      {"finish fails", false, true, "Failed to flush NBT: sink broke"},
      {"name too long", true, false, "Failed to serialize NBT: string too long"},
      {"both: the flush message wins", true, true, "Failed to flush NBT: sink broke"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::SinkLog log;
    // fail_finish makes the sink's finish step fail. The expected message shows its text as "sink
    // broke".
    testing::SinkScript script;
    script.fail_finish = c.fail_finish;
    MojangSchematicOutputStream writer(
        std::make_unique<BufferedWriter>(std::make_unique<testing::ScriptedSink>(log, script)));
    // 70,010 bytes of name, more than a two-byte length prefix can state, so encoding fails.
    const std::string name =
        c.long_name ? "minecraft:" + std::string(70000, 'a') : "minecraft:stone";
    ASSERT_TRUE(
        writer.write(std::vector<Block>{Block{{0, 0, 0}, BlockState::make(name, {})}}).has_value());
    auto done = writer.complete();
    ASSERT_FALSE(done.has_value());
    // rfind(prefix, 0) is 0 only when the message starts with the prefix.
    EXPECT_EQ(done.error().message.rfind(c.prefix, 0), 0u) << done.error().message;
    EXPECT_EQ(log.finishes, 1);  // finished even after an encoding failure
  }
}

// The source's box is kept as the size (from the origin, as the blocks' is), so its empty
// margins stay; too large for one list, it gives way to the blocks' box.
TEST(MojangWriter, TheSourcesBoxIsKeptAsTheSize) {
  struct Case {
    const char* label;
    Boundary known;
    std::vector<Block> blocks;
    std::vector<std::int32_t> size;
    std::string first_entry;
  };
  // "Margins kept": a 5x6x7 box holds 210 entries, and the stone at (1, 1, 1) takes index 0, so
  // the first entry, at (0, 0, 0), is air at index 1. 50000 cubed is 125,000,000,000,000
  // positions, so the blocks' 1x1x1 box is used instead.
  const Case cases[] = {
      {"margins kept", {0, 0, 0, 5, 6, 7}, {at(1, 1, 1, "minecraft:stone")}, {5, 6, 7}, "0,0,0=1"},
      {"negative blocks still shift everything",
       {0, 0, 0, 3, 3, 3},
       {at(-1, 0, 0, "minecraft:stone")},
       {4, 3, 3},
       "0,0,0=0"},
      {"a box away from the origin is written from its own corner",
       {10, 0, 0, 2, 2, 2},
       {at(10, 0, 0, "minecraft:stone")},
       {2, 2, 2},
       "0,0,0=0"},
      {"too large for a list",
       {0, 0, 0, 50000, 50000, 50000},
       {at(1, 1, 1, "minecraft:stone")},
       {1, 1, 1},
       "0,0,0=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Bytes out;
    MojangSchematicOutputStream writer(plain_into(out), c.known);
    ASSERT_TRUE(writer.write(c.blocks).has_value());
    ASSERT_TRUE(writer.complete().has_value());
    const nbt::NamedValue doc = decode_plain(out);
    EXPECT_EQ(int_list(doc.value.as_compound().find("size")), c.size);
    const auto entries = block_texts(doc.value.as_compound());
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.front(), c.first_entry);
    // One entry per position of the written size. For example, 5 * 6 * 7 = 210.
    EXPECT_EQ(entries.size(), static_cast<std::size_t>(c.size[0] * c.size[1] * c.size[2]));
  }
}

// A structure file has no position of its own: a far-away box is written from its own corner
// (not stretched to the origin), that corner is kept in our entry and read back as the offset,
// and writing the same box from a volume gives the same document.
TEST(MojangWriter, FarAwayBoxIsWrittenFromItsOwnCornerAndKeepsIt) {
  const Boundary box{3000, 64, 3000, 4, 4, 4};
  std::vector<Block> blocks;
  // Visits every position of the 4x4x4 box, 64 in all.
  BoundaryIterator walk = box.walk(AxisOrder::XYZ);
  for (auto p = walk.next(); p; p = walk.next())
    blocks.push_back(at(p->x, p->y, p->z, p->y == 64 ? "minecraft:stone" : "minecraft:glass"));
  Bytes out;
  MojangSchematicOutputStream writer(plain_into(out), box);
  ASSERT_TRUE(writer.write(blocks).has_value());
  ASSERT_TRUE(writer.complete().has_value());
  const nbt::NamedValue doc = decode_plain(out);
  const nbt::Compound& root = doc.value.as_compound();
  EXPECT_EQ(int_list(root.find("size")), (std::vector<std::int32_t>{4, 4, 4}));
  EXPECT_EQ(root.get<Kind::List>("blocks")->size(), 64u);

  auto reader = reader_over(out);
  auto extras = reader->extras();
  ASSERT_TRUE(extras.has_value()) << extras.error().message;
  // The kept corner is read back as the offset. No we_offset is set.
  EXPECT_EQ((*extras)->offset, (std::array<std::int32_t, 3>{3000, 64, 3000}));
  EXPECT_FALSE((*extras)->we_offset.has_value());
  auto volume = reader->read_volume();
  ASSERT_TRUE(volume.has_value()) << volume.error().message;

  // The volume read back lies at the origin; with the reader's offset it lands at the same corner
  // (its empty positions are air, as an array's are).
  auto placed = std::make_shared<SchematicExtras>(**extras);
  placed->air_entries.reset();
  Bytes again;
  MojangSchematicOutputStream from_volume(plain_into(again), volume->box());
  from_volume.set_extras(placed);
  ASSERT_TRUE(from_volume.write_volume(*volume, {}).has_value());
  // The volume path, with the offset restored, must write exactly the same bytes as the block
  // path.
  EXPECT_EQ(again, out);
}

// The game leaves a position without an entry as it is and clears one with an air entry:
// a structure written from a structure lists exactly the source's entries, air of every kind
// included, and no other target turns a gap into a block.
TEST(MojangConversion, GapsStayGapsAndAirEntriesStay) {
  // Palette indices: 0 stone, 1 air, 2 cave air, 3 oak_log[axis=x]. A 3x2x2 box has 12 positions,
  // but only six are ever given an entry.
  const Bytes source = encoded(
      structure({3, 2, 2},
                {entry("minecraft:stone"), entry("minecraft:air"), entry("minecraft:cave_air"),
                 entry("minecraft:oak_log", {{"axis", "x"}})},
                {block(0, 0, 0, 0), block(1, 0, 0, 1), block(2, 1, 1, 2), block(0, 1, 1, 3),
                 // Repeated positions: the later entry counts.
                 block(2, 0, 0, 0), block(2, 0, 0, 1), block(1, 1, 0, 1), block(1, 1, 0, 3)}));
  // Maps each "x,y,z" entry to its palette text, so the comparison ignores list order and index
  // numbering.
  auto entries_of = [](const Bytes& file) {
    const nbt::Compound root = decode_plain(file).value.as_compound();
    const std::vector<std::string> palette = palette_texts(root);
    std::map<std::string, std::string> out;
    for (const std::string& e : block_texts(root)) {
      const auto eq = e.find('=');
      out[e.substr(0, eq)] = palette.at(std::stoul(e.substr(eq + 1)));
    }
    return out;
  };
  const std::map<std::string, std::string> want{
      {"0,0,0", "minecraft:stone"},    {"1,0,0", "minecraft:air"},
      {"2,1,1", "minecraft:cave_air"}, {"0,1,1", "minecraft:oak_log[axis=x]"},
      {"2,0,0", "minecraft:air"},      {"1,1,0", "minecraft:oak_log[axis=x]"}};
  Bytes out;
  auto reader = reader_over(source);
  auto box = reader->boundary();
  ASSERT_TRUE(box.has_value() && box->has_value());
  // A writer given the source's box. The expected map holds exactly the six entries: (2, 0, 0)
  // ends as air, (1, 1, 0) as oak_log, and the other six positions stay without entries.
  ASSERT_TRUE(
      reader->transfer_into(std::make_unique<MojangSchematicOutputStream>(plain_into(out), **box))
          .has_value());
  EXPECT_EQ(entries_of(out), want);
  // Nothing of ours is added to a structure at the origin.
  EXPECT_EQ(decode_plain(out).value.as_compound().find("tessra"), nullptr);
  // And once more, from what was written.
  Bytes twice;
  // Converting the converted file again must give the same entries.
  ASSERT_TRUE(
      reader_over(out)
          ->transfer_into(std::make_unique<MojangSchematicOutputStream>(plain_into(twice), **box))
          .has_value());
  EXPECT_EQ(entries_of(twice), want);

  // Every other target: the blocks alone, gaps and air entries holding none.
  auto again = read_all(*reader_over(out));
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(describe(*again), line(0, 0, 0, "minecraft:stone") +
                                  line(0, 1, 1, "minecraft:oak_log[axis=x]") +
                                  line(1, 1, 0, "minecraft:oak_log[axis=x]"));
}

TEST(MojangWriter, BoxTooLargeForOneListIsRefusedAtOnce) {
  Bytes out;
  MojangSchematicOutputStream writer(plain_into(out));
  // Blocks at (0, 0, 0) and (kIntMax - 1, kIntMax - 1, 0) make a box of 2147483647 * 2147483647 *
  // 1 = 4611686014132420609 positions.
  ASSERT_TRUE(writer
                  .write(std::vector<Block>{at(0, 0, 0, "minecraft:stone"),
                                            at(kIntMax - 1, kIntMax - 1, 0, "minecraft:stone")})
                  .has_value());
  auto done = writer.complete();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message,
            "Failed to serialize NBT: a box of 4611686014132420609 positions needs more block "
            "entries than a list "
            "can hold");
  // The refusal comes before any byte reaches the sink.
  EXPECT_TRUE(out.empty());
}

TEST(MojangWriter, MoreDistinctStatesThanAReaderStoresAreRefusedAtOnce) {
  // A reader keeps each distinct index of the blocks list in a 16-bit slot:
  // 65535 are read back, and anything the writer would write past that is
  // refused before a byte is written. Only indices some position shows count.
  constexpr int kMost = 65535;
  struct Case {
    const char* label;
    int states;      // distinct states, one per position along x from 0
    bool gap;        // the states start at x = 1, leaving x = 0 to air
    bool overwrite;  // the last state replaces the first one at x = 0
    int distinct;    // what the reader would have to store; 0: accepted
  };
  // "Full box": states at x = 0..65534 fill every position, so air never shows. "Gap": states at x
  // = 1..65535 leave x = 0 to air, giving 65536 distinct. "Overwrite": 65536 states, but the last
  // replaces state 0 at x = 0, so 65535 remain.
  const Case cases[] = {
      {"full box of the most states, air unused", kMost, false, false, 0},
      {"one state more", kMost + 1, false, false, kMost + 1},
      {"the most states and a position of air", kMost, true, false, kMost + 1},
      {"a state no position shows any more", kMost + 1, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<Block> blocks;
    for (int i = 0; i < c.states; ++i) {
      // With overwrite, the last block goes to x = 0. With a gap, every block is shifted one step
      // along x.
      const int x = c.overwrite && i == c.states - 1 ? 0 : i + (c.gap ? 1 : 0);
      blocks.push_back(Block{{x, 0, 0}, BlockState::make("test:s" + std::to_string(i), {})});
    }
    Bytes out;
    // The box of the source reaches x = 0, where no block is.
    MojangSchematicOutputStream writer(plain_into(out), Boundary{0, 0, 0, 1, 1, 1});
    ASSERT_TRUE(writer.write(blocks).has_value());
    auto done = writer.complete();
    if (c.distinct != 0) {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error().message, "Mojang: Too many distinct block states: the blocks use " +
                                          std::to_string(c.distinct) +
                                          ", at most 65535 can be read back");
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_TRUE(done.has_value()) << done.error().message;
    auto back = read_all(*reader_over(out));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    // With overwrite, one state is no longer shown, so one block fewer comes back.
    EXPECT_EQ(back->size(), static_cast<std::size_t>(c.overwrite ? c.states - 1 : c.states));
  }
}

TEST(MojangWriter, PaletteIndicesCountFromZeroInOrderOfFirstSight) {
  Bytes out;
  MojangSchematicOutputStream writer(plain_into(out));
  // Indices are handed out in order of first sight. States equal in content share an index even as
  // separate objects; a different property value gets a new one.
  EXPECT_EQ(writer.palette_idx_from_state(state("minecraft:stone")), 0u);
  EXPECT_EQ(writer.palette_idx_from_state(state("minecraft:oak_log[axis=x]")), 1u);
  EXPECT_EQ(writer.palette_idx_from_state(state("minecraft:stone")),
            0u);  // equal content, other object
  EXPECT_EQ(writer.palette_idx_from_state(state("minecraft:oak_log[axis=z]")), 2u);
}

// ===========================================================================
// Round trips and detection

// Random blocks, later ones replacing earlier ones at the same position.
std::vector<Block> random_blocks(std::uint32_t seed, std::int32_t offset) {
  // x is shifted by offset and z by -offset. With offset -9, x runs from -9 to 9 and z from 9 to
  // 31.
  std::mt19937 rng(seed);
  const std::vector<StateRef> states{
      state("minecraft:stone"),           state("minecraft:air"),
      state("minecraft:oak_log[axis=y]"), state("minecraft:oak_log[axis=z]"),
      state("minecraft:cave_air"),        state("minecraft:chest[facing=east,type=single]")};
  std::vector<Block> blocks;
  for (int i = 0; i < 2500; ++i) {
    const BlockPosition p{static_cast<std::int32_t>(rng() % 19) + offset,
                          static_cast<std::int32_t>(rng() % 11),
                          static_cast<std::int32_t>(rng() % 23) - offset};
    blocks.push_back(Block{p, states[rng() % states.size()]});
  }
  return blocks;
}

// What a reader gives back: the last block at each position, moved by the
// written box's minimum corner (the blocks' own), air left out, in XYZ order.
std::string expected_read_back(const std::vector<Block>& blocks) {
  // The minimum corner over all blocks. `blocks` must not be empty, since front() seeds it.
  BlockPosition min = blocks.front().position;
  for (const Block& b : blocks) {
    min = {std::min(min.x, b.position.x), std::min(min.y, b.position.y),
           std::min(min.z, b.position.z)};
  }
  std::map<std::array<std::int32_t, 3>, StateRef> last;
  // A later block at the same shifted position replaces the earlier one.
  for (const Block& b : blocks)
    last[{b.position.x - min.x, b.position.y - min.y, b.position.z - min.z}] = b.state;
  std::string out;
  for (const auto& [p, s] : last) {
    if (!s->is_air()) out += line(p[0], p[1], p[2], s->to_string());
  }
  return out;
}

Bytes write_gzip(const std::vector<Block>& blocks) {
  Bytes out;
  MojangSchematicOutputStream writer(gzip_chain_into(out));
  // Written in batches of 700 through the gzip chain.
  testing::write_in_batches(writer, blocks, 700);
  return out;
}

TEST(MojangRoundTrip, BlocksSurviveTheGzipChain) {
  for (const std::int32_t offset : {0, -9}) {
    SCOPED_TRACE(offset);
    // Seed 7 for offset 0, and 16 for offset -9.
    const auto blocks = random_blocks(7 + static_cast<std::uint32_t>(-offset), offset);
    const Bytes file = write_gzip(blocks);
    MojangSchematicInputStream reader(gzip_chain_over(file));
    // Read back through the gzip chain in batches of 333.
    auto back = read_all(reader, 333);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(describe(*back), expected_read_back(blocks));
  }
}

TEST(MojangRoundTrip, DetectionChoosesTheStructureReader) {
  const auto blocks = random_blocks(11, 0);
  const Bytes file = write_gzip(blocks);
  auto any = AnySchematicInputStream::new_from_known(gzip_chain_over(file));
  auto b = any->boundary();
  ASSERT_TRUE(b.has_value()) << b.error().message;
  ASSERT_TRUE(b->has_value());
  // A box of 19x11x23 from the origin, the ranges of rng() % 19, % 11 and % 23. candidate_count of
  // 1 means only one reader remained after detection.
  EXPECT_EQ(**b, (Boundary{0, 0, 0, 19, 11, 23}));
  EXPECT_EQ(any->candidate_count(), 1u);
  auto back = read_all(*any);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(describe(*back), expected_read_back(blocks));
}

// ===========================================================================
// Real files

// The non-air blocks of a structure document, found from its decoded tree:
// each block compound's own "pos" and "state", whatever their order.
std::string blocks_from_tree(const nbt::Compound& root, Boundary& size) {
  // The size is written to `size` only when the list has three entries.
  const auto dims = int_list(root.find("size"));
  EXPECT_EQ(dims.size(), 3u);
  if (dims.size() == 3) size = Boundary{0, 0, 0, dims[0], dims[1], dims[2]};
  std::vector<StateRef> palette;
  for (const Value& e : root.get<Kind::List>("palette")->values) {
    const nbt::Compound& c = e.as_compound();
    BlockState::PropertyMap props;
    if (const auto* p = c.get<Kind::Compound>("Properties")) {
      for (const auto& kv : *p) {
        // Property values that are not Strings are left out.
        if (kv.value.is(Kind::String)) props[kv.name] = kv.value.as_string();
      }
    }
    palette.push_back(BlockState::from_name_and_properties(*c.get<Kind::String>("Name"), props));
  }
  std::map<std::array<std::int32_t, 3>, StateRef> at_pos;
  for (const Value& e : root.get<Kind::List>("blocks")->values) {
    const nbt::Compound& c = e.as_compound();
    const auto pos = int_list(c.find("pos"));
    // A negative index turns into a very large size_t and fails the bound check below.
    const auto index = static_cast<std::size_t>(*c.get<Kind::Int>("state"));
    EXPECT_EQ(pos.size(), 3u);
    EXPECT_LT(index, palette.size());
    // A block without a three-Int pos or with an out-of-range index is recorded as a failure and
    // skipped. A later block at the same position replaces an earlier one.
    if (pos.size() == 3 && index < palette.size())
      at_pos[{pos[0], pos[1], pos[2]}] = palette[index];
  }
  std::string out;
  for (const auto& [p, s] : at_pos) {
    if (!s->is_air()) out += line(p[0], p[1], p[2], s->to_string());
  }
  return out;
}

TEST(MojangCorpus, RealStructuresReadByDetectionMatchTheirTree) {
  const std::filesystem::path dir = testing::corpus_path("structure");
  // Skips rather than fails when the corpus directory does not exist.
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no corpus at " << dir;
  int files = 0;
  for (const auto& file : std::filesystem::directory_iterator(dir)) {
    if (file.path().extension() != ".nbt") continue;
    SCOPED_TRACE(file.path().filename().string());
    ++files;
    const Bytes bytes = testing::read_file(file.path());
    // The whole tree is decoded through the gzip chain, independent of the structure reader.
    auto tree = nbt::decode(*gzip_chain_over(bytes));
    ASSERT_TRUE(tree.has_value()) << tree.error().message;
    Boundary size;
    const std::string expected = blocks_from_tree(tree->as_compound(), size);
    EXPECT_FALSE(expected.empty());

    auto any = AnySchematicInputStream::new_from_known(gzip_chain_over(bytes));
    auto b = any->boundary();
    ASSERT_TRUE(b.has_value()) << b.error().message;
    ASSERT_TRUE(b->has_value());
    // Detection's boundary must equal the tree's size from the origin.
    EXPECT_EQ(**b, size);
    auto blocks = read_all(*any);
    ASSERT_TRUE(blocks.has_value()) << blocks.error().message;
    EXPECT_EQ(describe(*blocks), expected);
  }
  // At least one .nbt file must be present when the directory exists.
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace tessra
