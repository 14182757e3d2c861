// Block entities, entities, the data version, the Sponge offsets, metadata and biomes are read
// from every NBT format in its own shape, written back by the Sponge, structure and Litematica
// writers with positions moved like the blocks, reported as dropped where a format cannot hold
// them, and survive conversions of real files as NBT trees with their kinds; cave and void air
// listed by a structure keep their state in Sponge and Litematica files.

#include "stream/extras.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "detect/any_reader.hpp"
#include "formats/litematica/litematic_reader.hpp"
#include "formats/litematica/litematic_writer.hpp"
#include "formats/mcedit/mcedit_extras.hpp"
#include "formats/mcedit/mcedit_reader.hpp"
#include "formats/sponge/sponge_reader.hpp"
#include "formats/sponge/sponge_writer.hpp"
#include "formats/structure/structure_reader.hpp"
#include "formats/structure/structure_writer.hpp"
#include "formats/trq/trq_reader.hpp"
#include "formats/trq/trq_writer.hpp"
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
using testing::encoded;
using testing::read_all;
using testing::state;

// ---------------------------------------------------------------------------
// Trees built in code

Value i8(std::int8_t v) { return Value::of_byte(v); }
Value i16(std::int16_t v) { return Value::of_short(v); }
Value i32(std::int32_t v) { return Value::of_int(v); }
Value f32(float v) { return Value::of_float(v); }
Value str(std::string s) { return Value::of_string(std::move(s)); }
Value list(Kind kind, std::vector<Value> values) {
  return Value::of_list(nbt::List{kind, std::move(values)});
}
Value doubles(double x, double y, double z) {
  return list(Kind::Double, {Value::of_double(x), Value::of_double(y), Value::of_double(z)});
}
Value ints(std::int32_t x, std::int32_t y, std::int32_t z) {
  return list(Kind::Int, {i32(x), i32(y), i32(z)});
}
Compound compound(std::vector<nbt::Entry> entries) {
  Compound c;
  for (auto& e : entries) c.set(std::move(e.name), std::move(e.value));
  return c;
}
Value tree(std::vector<nbt::Entry> entries) {
  return Value::of_compound(compound(std::move(entries)));
}
Value bytes_of(std::vector<std::int8_t> v) { return Value::of_byte_array(std::move(v)); }

// A chest's contents: a list of item compounds with kinds of their own.
Compound chest_items() {
  return compound(
      {{"Items", list(Kind::Compound,
                      {tree({{"Slot", i8(3)}, {"id", str("minecraft:apple")}, {"Count", i8(5)}})})},
       {"Lock", str("")},
       {"Levels", Value::of_long_array({1, -2})}});
}

// A pig's own entries, its world position among them.
Compound pig(double x, double y, double z) {
  return compound({{"Pos", doubles(x, y, z)},
                   {"Health", f32(10.0f)},
                   {"Age", i16(-3)},
                   {"UUID", Value::of_int_array({1, 2, 3, 4})}});
}

// Order of entries does not matter in a compound; kinds and values do.
bool same_tree(const Value& a, const Value& b);
bool same_compound(const Compound& a, const Compound& b) {
  if (a.size() != b.size()) return false;
  for (const nbt::Entry& e : a) {
    const Value* other = b.find(e.name);
    if (other == nullptr || !same_tree(e.value, *other)) return false;
  }
  return true;
}
bool same_tree(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.is(Kind::Compound)) return same_compound(a.as_compound(), b.as_compound());
  if (a.is(Kind::List)) {
    const nbt::List& x = a.as_list();
    const nbt::List& y = b.as_list();
    if (x.size() != y.size() || (x.element_kind != y.element_kind && !x.empty())) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!same_tree(x[i], y[i])) return false;
    return true;
  }
  return a == b;
}

// One line per object, sorted, so two sets of extras compare as sets and a mismatch shows
// where. Positions print exactly (as hexadecimal doubles).
std::string describe(const SchematicExtras& x) {
  auto data_text = [](const Compound& c) {
    // Entries in name order, so the text does not depend on their order.
    std::vector<std::string> names;
    for (const nbt::Entry& e : c) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string& n : names)
      out += n + ":" + std::string(nbt::kind_name(c.find(n)->kind())) + " ";
    return out;
  };
  std::vector<std::string> lines;
  for (const BlockEntity& be : x.block_entities)
    lines.push_back("block entity " + be.position.to_string() + " " + be.id + " {" +
                    data_text(be.data) + "}");
  for (const Entity& e : x.entities) {
    char pos[128];
    std::snprintf(pos, sizeof pos, "%a %a %a", e.position[0], e.position[1], e.position[2]);
    lines.push_back("entity " + std::string(pos) + " " + e.id + " {" + data_text(e.data) + "}");
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  if (x.data_version) out += "data version " + std::to_string(*x.data_version) + "\n";
  if (x.assumed_data_version)
    out += "assumed data version " + std::to_string(*x.assumed_data_version) + "\n";
  if (x.offset)
    out += "offset " + std::to_string((*x.offset)[0]) + " " + std::to_string((*x.offset)[1]) + " " +
           std::to_string((*x.offset)[2]) + "\n";
  if (x.we_offset)
    out += "we offset " + std::to_string((*x.we_offset)[0]) + " " +
           std::to_string((*x.we_offset)[1]) + " " + std::to_string((*x.we_offset)[2]) + "\n";
  if (x.metadata.created) out += "created " + std::to_string(*x.metadata.created) + "\n";
  if (x.air_entries) {
    std::vector<std::string> groups;
    for (const AirEntries::Group& g : x.air_entries->groups)
      groups.push_back(g.name + ":" + std::to_string(g.positions.size()));
    std::sort(groups.begin(), groups.end());
    out += "air entries";
    for (const std::string& g : groups) out += " " + g;
    out += "\n";
  }
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// The same objects with the same trees, whatever their order in the lists and compounds.
void expect_same(const SchematicExtras& got, const SchematicExtras& want) {
  EXPECT_EQ(describe(got), describe(want));
  ASSERT_EQ(got.block_entities.size(), want.block_entities.size());
  ASSERT_EQ(got.entities.size(), want.entities.size());
  for (const BlockEntity& w : want.block_entities) {
    const bool found = std::any_of(
        got.block_entities.begin(), got.block_entities.end(), [&](const BlockEntity& g) {
          return g.position == w.position && g.id == w.id && same_compound(g.data, w.data);
        });
    EXPECT_TRUE(found) << "block entity " << w.id << " at " << w.position.to_string();
  }
  for (const Entity& w : want.entities) {
    const bool found = std::any_of(got.entities.begin(), got.entities.end(), [&](const Entity& g) {
      return g.position == w.position && g.id == w.id && same_compound(g.data, w.data);
    });
    EXPECT_TRUE(found) << "entity " << w.id;
  }
}

// ---------------------------------------------------------------------------
// Readers

enum class Format { Sponge, Mojang, MCEdit, Litematic };

std::unique_ptr<SchematicInputStream> reader_over(Format f, Bytes bytes) {
  auto source = std::make_unique<BufferedReader>(std::make_unique<MemorySource>(std::move(bytes)));
  switch (f) {
    case Format::Sponge:
      return std::make_unique<SpongeSchematicInputStream>(std::move(source));
    case Format::Mojang:
      return std::make_unique<MojangSchematicInputStream>(std::move(source));
    case Format::Litematic:
      return std::make_unique<LitematicSchematicInputStream>(std::move(source));
    case Format::MCEdit:
      break;
  }
  return std::make_unique<MCEditSchematicInputStream>(std::move(source));
}

Result<SchematicExtras> extras_of(SchematicInputStream& reader) {
  TESSRA_TRY_ASSIGN(SharedExtras x, reader.extras());
  return *x;
}

// A 2x2x2 box with a chest at (1, 0, 0), in each format's own shape.
Compound sponge_v2() {
  return compound(
      {{"Version", i32(2)},
       {"DataVersion", i32(3465)},
       {"Width", i16(2)},
       {"Height", i16(2)},
       {"Length", i16(2)},
       {"Offset", Value::of_int_array({10, 64, -20})},
       {"Metadata", tree({{"WEOffsetX", i32(-1)}, {"WEOffsetY", i32(0)}, {"WEOffsetZ", i32(2)}})},
       {"PaletteMax", i32(2)},
       {"Palette", tree({{"minecraft:air", i32(0)}, {"minecraft:chest", i32(1)}})},
       {"BlockData", bytes_of({0, 1, 0, 0, 0, 0, 0, 0})}});
}

Value sponge_v2_chest() {
  Compound c = compound({{"Pos", Value::of_int_array({1, 0, 0})}, {"Id", str("minecraft:chest")}});
  for (const nbt::Entry& e : chest_items()) c.set(e.name, e.value);
  return Value::of_compound(std::move(c));
}

Value sponge_v2_pig() {
  Compound c = pig(10.5, 65.0, -19.25);
  c.set("Id", str("minecraft:pig"));
  return Value::of_compound(std::move(c));
}

Compound sponge_v3(std::vector<Value> block_entities, std::vector<Value> entities) {
  Compound blocks =
      compound({{"Palette", tree({{"minecraft:air", i32(0)}, {"minecraft:chest", i32(1)}})},
                {"Data", bytes_of({0, 1, 0, 0, 0, 0, 0, 0})},
                {"BlockEntities", list(Kind::Compound, std::move(block_entities))}});
  Compound schematic = compound({{"Version", i32(3)},
                                 {"DataVersion", i32(4189)},
                                 {"Width", i16(2)},
                                 {"Height", i16(2)},
                                 {"Length", i16(2)},
                                 {"Offset", Value::of_int_array({-6, -6, -4})},
                                 {"Blocks", Value::of_compound(std::move(blocks))}});
  if (!entities.empty()) schematic.set("Entities", list(Kind::Compound, std::move(entities)));
  return compound({{"Schematic", Value::of_compound(std::move(schematic))}});
}

Value with_id(const char* id, Compound data) {
  Compound c = compound({{"id", str(id)}});
  for (const nbt::Entry& e : data) c.set(e.name, e.value);
  return Value::of_compound(std::move(c));
}

// The chest and a pig as Sponge version 3 lists them.
Value v3_chest() {
  return tree({{"Pos", Value::of_int_array({1, 0, 0})},
               {"Id", str("minecraft:chest")},
               {"Data", with_id("minecraft:chest", chest_items())}});
}

Value v3_pig(Value pos, Compound data) {
  return tree({{"Pos", std::move(pos)},
               {"Id", str("minecraft:pig")},
               {"Data", with_id("minecraft:pig", std::move(data))}});
}

Compound structure(std::vector<Value> entities, Value chest_nbt) {
  return compound(
      {{"DataVersion", i32(3700)},
       {"size", ints(2, 2, 2)},
       {"palette", list(Kind::Compound, {tree({{"Name", str("minecraft:chest")}})})},
       {"blocks",
        list(Kind::Compound,
             {tree({{"pos", ints(1, 0, 0)}, {"state", i32(0)}, {"nbt", std::move(chest_nbt)}})})},
       {"entities", list(Kind::Compound, std::move(entities))}});
}

Value structure_pig() {
  return tree({{"pos", doubles(0.5, 1.0, 0.75)},
               {"blockPos", ints(0, 1, 0)},
               {"nbt", with_id("minecraft:pig", pig(10.5, 65.0, -19.25))}});
}

Compound mcedit(std::vector<Value> tiles, std::vector<Value> entities) {
  return compound({{"Width", i16(2)},
                   {"Height", i16(2)},
                   {"Length", i16(2)},
                   {"Materials", str("Alpha")},
                   {"Blocks", bytes_of({0, 54, 0, 0, 0, 0, 0, 0})},
                   {"Data", bytes_of({0, 0, 0, 0, 0, 0, 0, 0})},
                   {"TileEntities", list(Kind::Compound, std::move(tiles))},
                   {"Entities", list(Kind::Compound, std::move(entities))},
                   {"WEOriginX", i32(10)},
                   {"WEOriginY", i32(64)},
                   {"WEOriginZ", i32(-20)},
                   {"WEOffsetX", i32(-1)},
                   {"WEOffsetY", i32(0)},
                   {"WEOffsetZ", i32(2)}});
}

Value mcedit_chest() {
  Compound c = compound({{"x", i32(1)}, {"y", i32(0)}, {"z", i32(0)}, {"id", str("Chest")}});
  for (const nbt::Entry& e : chest_items()) c.set(e.name, e.value);
  return Value::of_compound(std::move(c));
}

Value mcedit_pig() { return with_id("Pig", pig(10.5, 65.0, -19.25)); }

Value xyz(std::int32_t x, std::int32_t y, std::int32_t z) {
  return tree({{"x", i32(x)}, {"y", i32(y)}, {"z", i32(z)}});
}

// One region whose sizes are negative: it reaches from "Position" (1, 1, 1) down to (0, 0, 0).
// Block entities count from that lowest corner, entities from "Position".
Compound litematic(std::vector<Value> tiles, std::vector<Value> entities) {
  Compound region = compound(
      {{"Position", xyz(1, 1, 1)},
       {"Size", xyz(-2, -2, -2)},
       {"BlockStatePalette", list(Kind::Compound, {tree({{"Name", str("minecraft:air")}}),
                                                   tree({{"Name", str("minecraft:chest")}})})},
       // Two bits each, x fastest: index 1 at (1, 0, 0).
       {"BlockStates", Value::of_long_array({4})},
       {"TileEntities", list(Kind::Compound, std::move(tiles))},
       {"Entities", list(Kind::Compound, std::move(entities))},
       {"PendingBlockTicks", list(Kind::Compound, {})},
       {"PendingFluidTicks", list(Kind::Compound, {})}});
  return compound({{"MinecraftDataVersion", i32(3120)},
                   {"Version", i32(6)},
                   {"Metadata", tree({{"Name", str("r")}})},
                   {"Regions", tree({{"r", Value::of_compound(std::move(region))}})}});
}

Value litematic_chest() {
  Compound c = compound({{"x", i32(1)}, {"y", i32(0)}, {"z", i32(0)}});
  for (const nbt::Entry& e : chest_items()) c.set(e.name, e.value);
  c.set("id", str("minecraft:chest"));
  return Value::of_compound(std::move(c));
}

// Its "Pos" is where the entity lies from the region's "Position", and stays in its data.
Value litematic_pig() { return with_id("minecraft:pig", pig(-0.5, 0.0, -0.25)); }

// What every reader should find: the chest and the pig, 1.5 blocks in from the box's corner.
SchematicExtras expected(std::optional<std::int32_t> version, std::string pig_id,
                         bool pig_has_world_pos = true) {
  SchematicExtras x;
  x.block_entities.push_back(BlockEntity{{1, 0, 0}, "minecraft:chest", chest_items()});
  Compound data = pig(10.5, 65.0, -19.25);
  if (!pig_has_world_pos) (void)data.take("Pos");
  x.entities.push_back(Entity{{0.5, 1.0, 0.75}, std::move(pig_id), std::move(data)});
  x.data_version = version;
  return x;
}

TEST(ExtrasReading, EveryFormatFillsBlockEntitiesEntitiesAndItsVersion) {
  struct Case {
    const char* label;
    Format format;
    Compound doc;
    SchematicExtras want;
  };
  std::vector<Case> cases;
  {
    Compound doc = sponge_v2();
    doc.set("BlockEntities", list(Kind::Compound, {sponge_v2_chest()}));
    doc.set("Entities", list(Kind::Compound, {sponge_v2_pig()}));
    SchematicExtras want = expected(3465, "minecraft:pig");
    want.offset = {10, 64, -20};
    want.we_offset = {-1, 0, 2};
    cases.push_back({"Sponge version 2", Format::Sponge, std::move(doc), std::move(want)});
  }
  {
    // Version 1 as some writers made it: chunk-style "x", "y", "z" and "id".
    Compound doc = sponge_v2();
    (void)doc.take("DataVersion");
    (void)doc.take("Metadata");
    doc.set("Version", i32(1));
    doc.set("Offset", Value::of_int_array({0, 0, 0}));
    Compound chest =
        compound({{"x", i32(1)}, {"y", i32(0)}, {"z", i32(0)}, {"id", str("minecraft:chest")}});
    for (const nbt::Entry& e : chest_items()) chest.set(e.name, e.value);
    doc.set("TileEntities", list(Kind::Compound, {Value::of_compound(std::move(chest))}));
    SchematicExtras want;
    want.block_entities.push_back(BlockEntity{{1, 0, 0}, "minecraft:chest", chest_items()});
    want.offset = {0, 0, 0};
    // No data version of its own; taken to hold the names of 1.13.2.
    want.assumed_data_version = 1631;
    cases.push_back({"Sponge version 1", Format::Sponge, std::move(doc), std::move(want)});
  }
  {
    Value chest = v3_chest();
    Value pig_entry = v3_pig(doubles(0.5, 1.0, 0.75), pig(10.5, 65.0, -19.25));
    SchematicExtras want = expected(4189, "minecraft:pig");
    // Relative to the paste position; without WorldEdit's "Origin" the world is not known.
    want.we_offset = {-6, -6, -4};
    cases.push_back(
        {"Sponge version 3", Format::Sponge, sponge_v3({chest}, {pig_entry}), std::move(want)});
  }
  {
    // No air entries, yet a structure: its positions without an entry are gaps.
    SchematicExtras want = expected(3700, "minecraft:pig");
    want.air_entries = std::make_shared<const AirEntries>();
    cases.push_back({"structure", Format::Mojang,
                     structure({structure_pig()}, with_id("minecraft:chest", chest_items())),
                     std::move(want)});
  }
  {
    // Legacy block entity ids become modern; entity ids and item data stay as written.
    // No data version of its own; the states handed out are those of the
    // legacy table's target version.
    SchematicExtras want = expected(std::nullopt, "Pig");
    want.assumed_data_version = 4189;
    want.offset = {10, 64, -20};
    want.we_offset = {-1, 0, 2};
    cases.push_back(
        {"MCEdit", Format::MCEdit, mcedit({mcedit_chest()}, {mcedit_pig()}), std::move(want)});
  }
  {
    SchematicExtras want = expected(3120, "minecraft:pig");
    want.entities[0].data.set("Pos", doubles(-0.5, 0.0, -0.25));
    cases.push_back({"Litematica", Format::Litematic,
                     litematic({litematic_chest()}, {litematic_pig()}), std::move(want)});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Bytes doc = encoded(Value::of_compound(std::move(c.doc)));
    auto reader = reader_over(c.format, doc);
    auto got = extras_of(*reader);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    expect_same(*got, c.want);
    // Asking did not move the walk: the chest still comes out.
    auto blocks = read_all(*reader);
    ASSERT_TRUE(blocks.has_value()) << blocks.error().message;
    // The legacy id table gives the MCEdit chest its full state.
    const std::string chest = c.format == Format::MCEdit
                                  ? "minecraft:chest[facing=north,type=single,waterlogged=false]"
                                  : "minecraft:chest";
    EXPECT_EQ(testing::describe(*blocks), "BlockPosition { x: 1, y: 0, z: 0 } " + chest + "\n");
    // Detection answers with the reader it decides on.
    auto any = AnySchematicInputStream::new_from_known(std::make_unique<MemorySource>(doc));
    auto detected = extras_of(*any);
    ASSERT_TRUE(detected.has_value()) << detected.error().message;
    expect_same(*detected, c.want);
  }
}

TEST(ExtrasReading, LegacyBlockEntityIdsAreModernised) {
  const std::pair<const char*, const char*> cases[] = {
      {"Chest", "minecraft:chest"},
      {"Sign", "minecraft:sign"},
      {"Trap", "minecraft:dispenser"},
      {"MobSpawner", "minecraft:spawner"},
      {"minecraft:mob_spawner", "minecraft:spawner"},
      {"Cauldron", "minecraft:brewing_stand"},
      {"minecraft:chest", "minecraft:chest"},
      {"TileEntityDimDoor", "TileEntityDimDoor"},
      {"chest", "chest"}};
  for (const auto& [legacy, modern] : cases)
    EXPECT_EQ(modern_block_entity_id(legacy), modern) << legacy;
}

// Some writers of Litematica files store a block entity's position in smaller integer kinds and
// no id: it is kept with an empty id, and written back without one.
TEST(ExtrasReading, LitematicaBlockEntitiesWithoutAnIdAreKept) {
  const Value comparator =
      tree({{"z", i8(0)}, {"x", i8(1)}, {"OutputSignal", i8(0)}, {"y", i16(0)}});
  auto reader =
      reader_over(Format::Litematic, encoded(Value::of_compound(litematic({comparator}, {}))));
  auto got = extras_of(*reader);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  SchematicExtras want;
  want.block_entities.push_back(BlockEntity{{1, 0, 0}, "", compound({{"OutputSignal", i8(0)}})});
  want.data_version = 3120;
  expect_same(*got, want);

  Bytes out;
  auto writer = std::make_unique<LitematicSchematicOutputStream>(
      std::make_unique<BufferedWriter>(std::make_unique<VectorSink>(out)),
      Boundary{0, 0, 0, 2, 2, 2}, "r");
  writer->set_extras(std::make_shared<const SchematicExtras>(want));
  ASSERT_TRUE(writer->complete().has_value());
  auto written =
      nbt::decode(*std::make_unique<BufferedReader>(std::make_unique<MemorySource>(out)));
  ASSERT_TRUE(written.has_value()) << written.error().message;
  const auto& region =
      written->as_compound().get<Kind::Compound>("Regions")->get<Kind::Compound>("r");
  ASSERT_NE(region, nullptr);
  const auto* tiles = region->get<Kind::List>("TileEntities");
  ASSERT_NE(tiles, nullptr);
  ASSERT_EQ(tiles->size(), 1u);
  EXPECT_TRUE(same_tree(
      (*tiles)[0], tree({{"x", i32(1)}, {"y", i32(0)}, {"z", i32(0)}, {"OutputSignal", i8(0)}})));
}

// A malformed list fails `extras` alone, with a message naming the entry; the blocks stay
// readable, since nothing about them is wrong.
TEST(ExtrasReading, MalformedEntriesFailWithTheirMessage) {
  struct Case {
    const char* label;
    Format format;
    Compound doc;
    std::string message;
  };
  auto v2_with = [](const char* list_name, Value element) {
    Compound doc = sponge_v2();
    doc.set(list_name, list(Kind::Compound, {std::move(element)}));
    return doc;
  };
  auto v2_chest_with = [](const char* name, Value v) {
    Value chest = sponge_v2_chest();
    chest.as_compound().set(name, std::move(v));
    return chest;
  };
  std::vector<Case> cases;
  {
    Compound doc = sponge_v2();
    doc.set("BlockEntities", i32(3));
    cases.push_back({"list of another kind", Format::Sponge, std::move(doc),
                     "Sponge: 'BlockEntities' is not a list of compounds"});
  }
  cases.push_back({"no position", Format::Sponge,
                   v2_with("BlockEntities", tree({{"Id", str("minecraft:chest")}})),
                   "Sponge: Block entity 0 has no position ('Pos', an IntArray of three)"});
  cases.push_back({"position of the wrong kind", Format::Sponge,
                   v2_with("BlockEntities", v2_chest_with("Pos", ints(1, 0, 0))),
                   "Sponge: Block entity 0 has no position ('Pos', an IntArray of three)"});
  cases.push_back({"position of two", Format::Sponge,
                   v2_with("BlockEntities", v2_chest_with("Pos", Value::of_int_array({1, 0}))),
                   "Sponge: Block entity 0 has no position ('Pos', an IntArray of three)"});
  cases.push_back({"id of the wrong kind", Format::Sponge,
                   v2_with("BlockEntities", v2_chest_with("Id", i32(54))),
                   "Sponge: Block entity 0 has no 'Id' String"});
  cases.push_back(
      {"entity position of Floats", Format::Sponge,
       v2_with("Entities", tree({{"Id", str("minecraft:pig")},
                                 {"Pos", list(Kind::Float, {f32(0), f32(0), f32(0)})}})),
       "Sponge: Entity 0 has no position ('Pos', a List of three Doubles)"});
  cases.push_back({"version 3 data of the wrong kind", Format::Sponge,
                   sponge_v3({tree({{"Pos", Value::of_int_array({1, 0, 0})},
                                    {"Id", str("minecraft:chest")},
                                    {"Data", i32(1)}})},
                             {}),
                   "Sponge: Block entity 0 has a 'Data' entry that is not a Compound"});
  cases.push_back(
      {"structure nbt without id", Format::Mojang, structure({}, Value::of_compound(chest_items())),
       "Mojang: Block 0 of the blocks list has an 'nbt' compound without an 'id' String"});
  cases.push_back({"structure entity without nbt", Format::Mojang,
                   structure({tree({{"pos", doubles(0, 0, 0)}})}, with_id("minecraft:chest", {})),
                   "Mojang: Entity 0 has no 'nbt' Compound"});
  cases.push_back(
      {"structure entity position of Ints", Format::Mojang,
       structure({tree({{"pos", ints(0, 0, 0)}, {"nbt", with_id("minecraft:pig", {})}})},
                 with_id("minecraft:chest", {})),
       "Mojang: Entity 0 has no 'pos' (a List of three Doubles)"});
  cases.push_back({"tile entity without z", Format::MCEdit,
                   mcedit({tree({{"x", i32(0)}, {"y", i32(0)}, {"id", str("Chest")}})}, {}),
                   "MCEdit: Tile entity 0 has no position ('x', 'y' and 'z' Ints)"});
  cases.push_back({"entity without id", Format::MCEdit,
                   mcedit({}, {tree({{"Pos", doubles(0, 0, 0)}})}),
                   "MCEdit: Entity 0 has no 'id' String"});
  {
    Compound doc = litematic({}, {});
    doc.find("Regions")->as_compound().find("r")->as_compound().set("Entities", i32(0));
    cases.push_back({"Litematica list of another kind", Format::Litematic, std::move(doc),
                     "Litematic: Region 'r': 'Entities' is not a List of Compounds"});
  }
  cases.push_back({"Litematica tile entity with a Long y", Format::Litematic,
                   litematic({tree({{"x", i32(0)}, {"y", Value::of_long(0)}, {"z", i32(0)}})}, {}),
                   "Litematic: Region 'r': Tile entity 0 has no position ('x', 'y' and 'z' Ints)"});
  cases.push_back({"Litematica tile entity id of the wrong kind", Format::Litematic,
                   litematic({litematic_chest(),
                              tree({{"x", i32(0)}, {"y", i32(0)}, {"z", i32(0)}, {"id", i32(54)}})},
                             {}),
                   "Litematic: Region 'r': Tile entity 1 has an 'id' that is not a String"});
  {
    // The region's lowest corner at z = 1.
    Compound doc = litematic(
        {tree(
            {{"x", i32(0)}, {"y", i32(0)}, {"z", i32(std::numeric_limits<std::int32_t>::max())}})},
        {});
    doc.find("Regions")->as_compound().find("r")->as_compound().set("Position", xyz(1, 1, 2));
    cases.push_back({"Litematica tile entity beyond an Int", Format::Litematic, std::move(doc),
                     "Litematic: Region 'r': Tile entity 0 at (0, 0, 2147483647) from the "
                     "region's corner lies beyond the 32-bit coordinate range"});
  }
  cases.push_back({"Litematica entity position of Floats", Format::Litematic,
                   litematic({}, {tree({{"id", str("minecraft:pig")},
                                        {"Pos", list(Kind::Float, {f32(0), f32(0), f32(0)})}})}),
                   "Litematic: Region 'r': Entity 0 has no position ('Pos', a List of three "
                   "Doubles)"});
  cases.push_back({"Litematica entity without id", Format::Litematic,
                   litematic({}, {tree({{"Pos", doubles(0, 0, 0)}})}),
                   "Litematic: Region 'r': Entity 0 has no 'id' String"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto reader = reader_over(c.format, encoded(Value::of_compound(std::move(c.doc))));
    auto got = extras_of(*reader);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.message);
    auto blocks = read_all(*reader);
    ASSERT_TRUE(blocks.has_value()) << blocks.error().message;
    EXPECT_EQ(blocks->size(), 1u);
    // Asked again, the same answer.
    auto again = extras_of(*reader);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message, c.message);
  }
}

// Positions outside the box are kept: the data is the source's, and the Sponge writer can hold
// them; only the structure writer, whose block entities sit on block entries, drops them.
TEST(ExtrasReading, PositionsOutsideTheBoxAreKept) {
  Compound doc = sponge_v2();
  Value far = sponge_v2_chest();
  far.as_compound().set("Pos", Value::of_int_array({-5, 300, 2}));
  doc.set("BlockEntities", list(Kind::Compound, {std::move(far)}));
  auto reader = reader_over(Format::Sponge, encoded(Value::of_compound(std::move(doc))));
  auto got = extras_of(*reader);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  ASSERT_EQ(got->block_entities.size(), 1u);
  EXPECT_EQ(got->block_entities[0].position, (BlockPosition{-5, 300, 2}));
}

// Raw documents: a list of `count` empty compounds named `list_name` inside a valid root.
Bytes with_empty_compounds(Format format, const char* list_name, std::int32_t count) {
  Compound doc =
      format == Format::Sponge ? sponge_v2() : structure({}, with_id("minecraft:chest", {}));
  (void)doc.take(list_name);
  Bytes out = encoded(Value::of_compound(std::move(doc)));
  out.pop_back();  // the root's End
  auto u8 = [&](int v) { out.push_back(static_cast<std::byte>(v)); };
  u8(static_cast<int>(Kind::List));
  const std::string name(list_name);
  u8(0);
  u8(static_cast<int>(name.size()));
  for (char ch : name) u8(static_cast<unsigned char>(ch));
  u8(static_cast<int>(Kind::Compound));
  for (int s = 24; s >= 0; s -= 8) u8((count >> s) & 0xFF);
  out.insert(out.end(), static_cast<std::size_t>(count), std::byte{0});
  u8(0);
  return out;
}

// Two million empty compounds: the structure reader streams its lists and
// fails at the first entry, keeping the blocks readable; the Sponge reader's
// tree would take about 64 times their bytes, so the whole document is refused
// before memory follows.
TEST(ExtrasReading, MillionsOfEmptyCompoundsFailAtTheFirst) {
  struct Case {
    Format format;
    const char* list_name;
    std::string message;
  };
  const std::string too_large = "Sponge: Failed to read NBT data: document too large: ";
  const Case cases[] = {
      {Format::Sponge, "BlockEntities", too_large},
      {Format::Sponge, "Entities", too_large},
      {Format::Mojang, "entities", "Mojang: Entity 0 has no 'pos' (a List of three Doubles)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list_name);
    auto reader = reader_over(c.format, with_empty_compounds(c.format, c.list_name, 2'000'000));
    auto got = extras_of(*reader);
    ASSERT_FALSE(got.has_value());
    auto blocks = read_all(*reader);
    if (c.format == Format::Sponge) {
      EXPECT_TRUE(got.error().message.starts_with(c.message)) << got.error().message;
      EXPECT_FALSE(blocks.has_value());
      continue;
    }
    EXPECT_EQ(got.error().message, c.message);
    ASSERT_TRUE(blocks.has_value()) << blocks.error().message;
    EXPECT_EQ(blocks->size(), 1u);
  }
}

// ---------------------------------------------------------------------------
// Writers

// Air entries at every position of `box` but `block`.
std::shared_ptr<const AirEntries> air_around(const Boundary& box, BlockPosition block) {
  auto air = std::make_shared<AirEntries>();
  PositionSet& positions = air->of("minecraft:air", {});
  BoundaryIterator walk = box.walk(AxisOrder::XYZ);
  for (auto p = walk.next(); p; p = walk.next())
    if (*p != block) positions.insert(*p);
  return air;
}

std::shared_ptr<const SchematicExtras> handmade() {
  auto x = std::make_shared<SchematicExtras>();
  x->block_entities.push_back(BlockEntity{{6, 64, 5}, "minecraft:chest", chest_items()});
  x->entities.push_back(Entity{{5.5, 64.0, 5.25}, "minecraft:pig", pig(105.5, 128.0, 5.25)});
  x->data_version = 3700;
  x->offset = std::array<std::int32_t, 3>{100, 64, 0};
  x->we_offset = std::array<std::int32_t, 3>{-1, -2, -3};
  return x;
}

const Boundary kBox{5, 64, 5, 2, 1, 2};

Bytes write_plain(std::unique_ptr<SchematicOutputStream> (*make)(std::unique_ptr<BufferedWriter>),
                  Bytes& out, SharedExtras extras) {
  auto writer = make(std::make_unique<BufferedWriter>(std::make_unique<VectorSink>(out)));
  writer->set_extras(std::move(extras));
  EXPECT_TRUE(
      writer->write(std::vector<Block>{Block{{6, 64, 5}, state("minecraft:chest")}}).has_value());
  auto done = writer->complete();
  EXPECT_TRUE(done.has_value()) << done.error().message;
  EXPECT_FALSE(writer->dropped_extras().any());
  return out;
}

std::unique_ptr<SchematicOutputStream> sponge2(std::unique_ptr<BufferedWriter> sink) {
  return std::make_unique<SpongeSchematicOutputStream>(std::move(sink), kBox, 2);
}
std::unique_ptr<SchematicOutputStream> sponge3(std::unique_ptr<BufferedWriter> sink) {
  return std::make_unique<SpongeSchematicOutputStream>(std::move(sink), kBox, 3);
}
std::unique_ptr<SchematicOutputStream> structure_writer(std::unique_ptr<BufferedWriter> sink) {
  return std::make_unique<MojangSchematicOutputStream>(std::move(sink), kBox);
}
// The Litematica writers of these tests draw no picture: the documents stay small and
// the metadata is what was given (the picture has tests of its own, in Python).
std::unique_ptr<SchematicOutputStream> without_preview(
    std::unique_ptr<LitematicSchematicOutputStream> writer) {
  writer->set_preview(false);
  return writer;
}
std::unique_ptr<SchematicOutputStream> litematic_writer(std::unique_ptr<BufferedWriter> sink) {
  return without_preview(std::make_unique<LitematicSchematicOutputStream>(
      std::move(sink), kBox, "r", kLitematicDataVersion, 0));
}

TEST(ExtrasWriting, SpongeVersion2DocumentByteForByte) {
  Bytes out;
  write_plain(sponge2, out, handmade());
  // Block entity positions move with the blocks to the box's corner; entity positions are
  // world positions, the box's corner lying at "Offset": the box's own corner moved by the
  // source's offset.
  Compound chest =
      compound({{"Pos", Value::of_int_array({1, 0, 0})}, {"Id", str("minecraft:chest")}});
  for (const nbt::Entry& e : chest_items()) chest.set(e.name, e.value);
  Compound pig_entry =
      compound({{"Pos", doubles(105.5, 128.0, 5.25)}, {"Id", str("minecraft:pig")}});
  for (const nbt::Entry& e : pig(0, 0, 0))
    if (e.name != "Pos") pig_entry.set(e.name, e.value);
  const Value want =
      tree({{"Version", i32(2)},
            {"DataVersion", i32(3700)},
            {"Width", i16(2)},
            {"Height", i16(1)},
            {"Length", i16(2)},
            {"Offset", Value::of_int_array({105, 128, 5})},
            {"PaletteMax", i32(2)},
            {"Palette", tree({{"minecraft:air", i32(0)}, {"minecraft:chest", i32(1)}})},
            {"BlockData", bytes_of({0, 1, 0, 0})},
            {"BlockEntities", list(Kind::Compound, {Value::of_compound(std::move(chest))})},
            {"Entities", list(Kind::Compound, {Value::of_compound(std::move(pig_entry))})},
            {"Metadata", tree({{"Date", Value::of_long(0)},
                               {"WEOffsetX", i32(-1)},
                               {"WEOffsetY", i32(-2)},
                               {"WEOffsetZ", i32(-3)}})}});
  EXPECT_EQ(out, encoded(want, "Schematic"));
}

TEST(ExtrasWriting, SpongeVersion3DocumentByteForByte) {
  Bytes out;
  write_plain(sponge3, out, handmade());
  // "Offset" is the corner relative to the paste position, WorldEdit's "Origin" that position
  // in the world; the entity's own "Pos" is the one beside it.
  Value chest = v3_chest();
  Value pig_entry = v3_pig(doubles(0.5, 0.0, 0.25), pig(0.5, 0.0, 0.25));
  const Value want = tree(
      {{"Schematic",
        tree({{"Version", i32(3)},
              {"DataVersion", i32(3700)},
              {"Width", i16(2)},
              {"Height", i16(1)},
              {"Length", i16(2)},
              {"Offset", Value::of_int_array({-1, -2, -3})},
              {"Blocks",
               tree({{"Palette", tree({{"minecraft:air", i32(0)}, {"minecraft:chest", i32(1)}})},
                     {"Data", bytes_of({0, 1, 0, 0})},
                     {"BlockEntities", list(Kind::Compound, {std::move(chest)})}})},
              {"Entities", list(Kind::Compound, {std::move(pig_entry)})},
              {"Metadata",
               tree({{"Date", Value::of_long(0)},
                     {"WorldEdit", tree({{"Origin", Value::of_int_array({106, 130, 8})}})}})}})}});
  EXPECT_EQ(out, encoded(want, ""));
}

TEST(ExtrasWriting, StructureDocumentByteForByte) {
  Bytes out;
  write_plain(structure_writer, out, handmade());
  // The box is the known box, written from its own corner; where that corner lay (moved by the
  // source's offset) is kept in our own entry.
  std::vector<Value> blocks;
  for (int x = 0; x < 2; ++x) {
    for (int y = 0; y < 1; ++y) {
      for (int z = 0; z < 2; ++z) {
        const bool chest = x == 1 && y == 0 && z == 0;
        Compound entry = compound({{"pos", ints(x, y, z)}, {"state", i32(chest ? 0 : 1)}});
        if (chest) entry.set("nbt", with_id("minecraft:chest", chest_items()));
        blocks.push_back(Value::of_compound(std::move(entry)));
      }
    }
  }
  const Value want = tree(
      {{"DataVersion", i32(3700)},
       {"size", ints(2, 1, 2)},
       {"palette", list(Kind::Compound, {tree({{"Name", str("minecraft:chest")}}),
                                         tree({{"Name", str("minecraft:air")}})})},
       {"blocks", list(Kind::Compound, std::move(blocks))},
       {"entities",
        list(Kind::Compound, {tree({{"pos", doubles(0.5, 0.0, 0.25)},
                                    {"blockPos", ints(0, 0, 0)},
                                    {"nbt", with_id("minecraft:pig", pig(105.5, 128.0, 5.25))}})})},
       {"tessra", tree({{"Offset", Value::of_int_array({105, 128, 5})},
                        {"WEOffset", Value::of_int_array({-1, -2, -3})}})}});
  EXPECT_EQ(out, encoded(want, ""));
}

TEST(ExtrasWriting, LitematicDocumentByteForByte) {
  Bytes out;
  write_plain(litematic_writer, out, handmade());
  // Block entities count from the region's lowest corner, entities from its "Position" (the
  // same corner here); the entity's "Pos" gives way to that position where it stands.
  Compound chest =
      compound({{"x", i32(1)}, {"y", i32(0)}, {"z", i32(0)}, {"id", str("minecraft:chest")}});
  for (const nbt::Entry& e : chest_items()) chest.set(e.name, e.value);
  Compound pig_entry = compound({{"id", str("minecraft:pig")}});
  for (const nbt::Entry& e : pig(0.5, 0.0, 0.25)) pig_entry.set(e.name, e.value);
  const Value want = tree(
      {{"MinecraftDataVersion", i32(3700)},
       {"Version", i32(6)},
       {"Metadata", tree({{"Name", str("r")},
                          {"Author", str("")},
                          {"Description", str("")},
                          {"RegionCount", i32(1)},
                          {"TotalBlocks", i32(1)},
                          {"TotalVolume", i32(4)},
                          {"TimeCreated", Value::of_long(0)},
                          {"TimeModified", Value::of_long(0)},
                          {"EnclosingSize", xyz(2, 1, 2)}})},
       {"Regions",
        tree({{"r",
               tree({{"Position", xyz(5, 64, 5)},
                     {"Size", xyz(2, 1, 2)},
                     {"BlockStatePalette",
                      list(Kind::Compound,
                           {tree({{"Name", str("minecraft:air")}}),
                            tree({{"Name", str("minecraft:chest")}})})},
                     // Two bits each, x fastest: index 1 at (1, 0, 0) from the corner.
                     {"BlockStates", Value::of_long_array({4})},
                     {"TileEntities", list(Kind::Compound, {Value::of_compound(std::move(chest))})},
                     {"Entities", list(Kind::Compound, {Value::of_compound(std::move(pig_entry))})},
                     {"PendingBlockTicks", list(Kind::Compound, {})},
                     {"PendingFluidTicks", list(Kind::Compound, {})}})}})}});
  EXPECT_EQ(out, encoded(want, ""));
}

// What each writer writes reads back to what it was given, positions in the reader's frame.
TEST(ExtrasWriting, EachWriterReadsBackWhatItWasGiven) {
  struct Case {
    const char* label;
    std::unique_ptr<SchematicOutputStream> (*make)(std::unique_ptr<BufferedWriter>);
    Format format;
    BlockPosition corner;  // where the reader's origin lies in the writer's frame
  };
  const Case cases[] = {{"Sponge version 2", sponge2, Format::Sponge, {5, 64, 5}},
                        {"Sponge version 3", sponge3, Format::Sponge, {5, 64, 5}},
                        {"structure", structure_writer, Format::Mojang, {5, 64, 5}},
                        {"Litematica", litematic_writer, Format::Litematic, {0, 0, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Bytes out;
    write_plain(c.make, out, handmade());
    auto reader = reader_over(c.format, out);
    auto got = extras_of(*reader);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    SchematicExtras want = *handmade();
    BlockPosition& p = want.block_entities[0].position;
    p = {p.x - c.corner.x, p.y - c.corner.y, p.z - c.corner.z};
    std::array<double, 3>& e = want.entities[0].position;
    e = {e[0] - c.corner.x, e[1] - c.corner.y, e[2] - c.corner.z};
    if (c.format == Format::Litematic) {
      want.offset.reset();  // Litematica files have no place for them
      want.we_offset.reset();
    } else {
      // The world position of the reader's origin: the written box's corner moved by the offset.
      want.offset = std::array<std::int32_t, 3>{105, 128, 5};
    }
    // Sponge writes a "Date" always; the Litematica writer was given the time 0.
    if (c.format == Format::Sponge || c.format == Format::Litematic) want.metadata.created = 0;
    // Every other position of the structure's box was written as air, and is read as such.
    if (c.format == Format::Mojang) want.air_entries = air_around(kBox, {6, 64, 5});
    // Litematica and Sponge version 3 store the entity's position from the box's corner as its
    // "Pos"; version 2 stores its world position there.
    if (c.make == litematic_writer || c.make == sponge3)
      want.entities[0].data.set("Pos", doubles(0.5, 0.0, 0.25));
    expect_same(*got, want);
  }
}

TEST(ExtrasWriting, WhatATargetCannotHoldIsCountedAsDropped) {
  auto many = std::make_shared<SchematicExtras>(*handmade());
  // A second block entity at the chest's place, one outside the structure's box.
  many->block_entities.push_back(BlockEntity{{6, 64, 5}, "minecraft:barrel", {}});
  many->block_entities.push_back(BlockEntity{{-1, 0, 0}, "minecraft:sign", {}});
  many->entities.push_back(Entity{{-100.0, 0.0, 0.0}, "minecraft:cow", {}});
  struct Case {
    const char* label;
    std::function<std::unique_ptr<SchematicOutputStream>(std::unique_ptr<BufferedWriter>)> make;
    DroppedExtras dropped;
  };
  const Case cases[] = {
      {"TRQ holds neither",
       [](std::unique_ptr<BufferedWriter> sink) -> std::unique_ptr<SchematicOutputStream> {
         return std::make_unique<TRQSchematicOutputStream>(std::move(sink), AxisOrder::XYZ, kBox);
       },
       {3, 2}},
      // The box grows from the origin over the blocks alone: (-1, 0, 0) lies outside it.
      {"structure: one per block entry, inside the box",
       [](std::unique_ptr<BufferedWriter> sink) -> std::unique_ptr<SchematicOutputStream> {
         return std::make_unique<MojangSchematicOutputStream>(std::move(sink));
       },
       {2, 0}},
      {"Sponge holds them all", sponge3, {0, 0}},
      {"Litematica holds them all", litematic_writer, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Bytes out;
    auto writer = c.make(std::make_unique<BufferedWriter>(std::make_unique<VectorSink>(out)));
    writer->set_extras(many);
    ASSERT_TRUE(
        writer->write(std::vector<Block>{Block{{6, 64, 5}, state("minecraft:chest")}}).has_value());
    ASSERT_TRUE(writer->complete().has_value());
    EXPECT_EQ(writer->dropped_extras(), c.dropped);
  }
}

// Litematica and Sponge count block entities from the box's corner as 32-bit values: one whose
// distance from there leaves that range is all they drop.
TEST(ExtrasWriting, BlockEntitiesBeyondAnIntFromTheCornerAreDropped) {
  auto far = std::make_shared<SchematicExtras>(*handmade());
  far->block_entities.push_back(
      BlockEntity{{std::numeric_limits<std::int32_t>::min(), 64, 5}, "minecraft:sign", {}});
  for (auto make : {sponge3, litematic_writer}) {
    Bytes out;
    auto writer = make(std::make_unique<BufferedWriter>(std::make_unique<VectorSink>(out)));
    writer->set_extras(far);
    ASSERT_TRUE(writer->complete().has_value());
    EXPECT_EQ(writer->dropped_extras(), (DroppedExtras{1, 0}));
  }
}

// A Sponge version 3 file through a Litematica file and back: positions, ids and trees with
// their kinds stay; the offset has no place on the way, and the entity's "Pos" becomes its
// position in the region.
TEST(ExtrasWriting, SpongeVersion3ThroughLitematicaKeepsThem) {
  Value chest = v3_chest();
  Value pig_entry = v3_pig(doubles(0.5, 1.0, 0.75), pig(10.5, 65.0, -19.25));
  const Bytes file = encoded(Value::of_compound(sponge_v3({chest}, {pig_entry})));
  Bytes litematic_file;
  auto dropped =
      reader_over(Format::Sponge, file)
          ->transfer_into(std::make_unique<LitematicSchematicOutputStream>(
              std::make_unique<BufferedWriter>(std::make_unique<VectorSink>(litematic_file)),
              Boundary{0, 0, 0, 2, 2, 2}, "r"));
  ASSERT_TRUE(dropped.has_value()) << dropped.error().message;
  EXPECT_FALSE(dropped->any());
  SchematicExtras want = expected(4189, "minecraft:pig");
  want.entities[0].data.set("Pos", doubles(0.5, 1.0, 0.75));
  auto back = extras_of(*reader_over(Format::Litematic, litematic_file));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  // The Litematica writer records the time it wrote at, and Sponge keeps it as its "Date".
  ASSERT_TRUE(back->metadata.created.has_value());
  want.metadata.created = back->metadata.created;
  expect_same(*back, want);

  Bytes sponge_again;
  dropped = reader_over(Format::Litematic, litematic_file)
                ->transfer_into(std::make_unique<SpongeSchematicOutputStream>(
                    std::make_unique<BufferedWriter>(std::make_unique<VectorSink>(sponge_again)),
                    Boundary{0, 0, 0, 2, 2, 2}, 3));
  ASSERT_TRUE(dropped.has_value()) << dropped.error().message;
  auto again = extras_of(*reader_over(Format::Sponge, sponge_again));
  ASSERT_TRUE(again.has_value()) << again.error().message;
  // Litematica kept no offset: the corner is pasted where it is pasted, the world unknown.
  want.we_offset = std::array<std::int32_t, 3>{};
  expect_same(*again, want);
}

// A 1x1x1 Sponge document of either layout with the given placement entries.
Compound one_stone_sponge(int version, std::optional<std::array<std::int32_t, 3>> offset,
                          Compound metadata) {
  Compound schematic = compound({{"Version", i32(version)},
                                 {"DataVersion", i32(3700)},
                                 {"Width", i16(1)},
                                 {"Height", i16(1)},
                                 {"Length", i16(1)},
                                 {"Metadata", Value::of_compound(std::move(metadata))}});
  if (offset)
    schematic.set("Offset", Value::of_int_array({(*offset)[0], (*offset)[1], (*offset)[2]}));
  const Value palette = tree({{"minecraft:stone", i32(0)}});
  if (version == 3) {
    schematic.set("Blocks", tree({{"Palette", palette}, {"Data", bytes_of({0})}}));
    return compound({{"Schematic", Value::of_compound(std::move(schematic))}});
  }
  schematic.set("PaletteMax", i32(1));
  schematic.set("Palette", palette);
  schematic.set("BlockData", bytes_of({0}));
  return schematic;
}

// "Offset", the WorldEdit metadata and "Date" of a written Sponge document, as one text.
std::string placement_of(const Bytes& file) {
  BufferedReader in(std::make_unique<MemorySource>(file));
  auto root = nbt::decode(in);
  if (!root) return "error: " + root.error().message;
  const Compound* s = &root->as_compound();
  if (const auto* nested = s->get<Kind::Compound>("Schematic")) s = nested;
  auto ints_text = [](const std::vector<std::int32_t>& v) {
    std::string out;
    for (const std::int32_t i : v) out += " " + std::to_string(i);
    return out;
  };
  std::string out;
  if (const auto* o = s->get<Kind::IntArray>("Offset")) out += "Offset" + ints_text(*o);
  const Compound* m = s->get<Kind::Compound>("Metadata");
  if (m == nullptr) return out + "; no Metadata";
  if (const auto* d = m->get<Kind::Long>("Date")) out += "; Date " + std::to_string(*d);
  if (m->find("WEOffsetX") != nullptr) {
    out +=
        "; WEOffset" + ints_text({*m->get<Kind::Int>("WEOffsetX"), *m->get<Kind::Int>("WEOffsetY"),
                                  *m->get<Kind::Int>("WEOffsetZ")});
  }
  // Version 2 keeps WorldEdit's other entries, but no "Origin".
  if (const auto* we = m->get<Kind::Compound>("WorldEdit")) {
    if (const auto* origin = we->get<Kind::IntArray>("Origin"))
      out += "; Origin" + ints_text(*origin);
  }
  return out;
}

// Version 2 keeps the corner's world position in "Offset" and the corner relative to the paste
// position in "WEOffset"; version 3 keeps the latter in "Offset" and the paste position in
// "Metadata.WorldEdit.Origin". Converting either way moves each to its place, and a source box
// away from the origin gives its corner.
TEST(ExtrasWriting, SpongePlacementIsTranslatedBetweenVersions) {
  const Compound v2_meta = compound({{"Date", Value::of_long(1749804295702)},
                                     {"WEOffsetX", i32(-1)},
                                     {"WEOffsetY", i32(-2)},
                                     {"WEOffsetZ", i32(-3)}});
  const Compound v3_meta = compound(
      {{"Date", Value::of_long(7)},
       {"WorldEdit",
        tree({{"Origin", Value::of_int_array({13, 62, 14})}, {"Version", str("7.3.13")}})}});
  struct Case {
    const char* label;
    Compound source;
    std::string as_v2, as_v3;
    // Version 2 always says where the corner lay (at the origin, when the source did not say).
    std::string v3_after_v2 = {};
  };
  const Case cases[] = {
      {"version 2", one_stone_sponge(2, std::array<std::int32_t, 3>{100, 64, -20}, v2_meta),
       "Offset 100 64 -20; Date 1749804295702; WEOffset -1 -2 -3",
       "Offset -1 -2 -3; Date 1749804295702; Origin 101 66 -17"},
      {"version 3", one_stone_sponge(3, std::array<std::int32_t, 3>{-6, -6, -4}, v3_meta),
       "Offset 7 56 10; Date 7; WEOffset -6 -6 -4", "Offset -6 -6 -4; Date 7; Origin 13 62 14"},
      {"version 3 without WorldEdit's origin",
       one_stone_sponge(3, std::array<std::int32_t, 3>{-6, -6, -4}, {}),
       "Offset 0 0 0; Date 0; WEOffset -6 -6 -4", "Offset -6 -6 -4; Date 0",
       "Offset -6 -6 -4; Date 0; Origin 6 6 4"},
      {"version 2 without WorldEdit's offset",
       one_stone_sponge(2, std::array<std::int32_t, 3>{5, 6, 7}, {}),
       "Offset 5 6 7; Date 0; WEOffset 0 0 0", "Offset 0 0 0; Date 0; Origin 5 6 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Bytes file =
        encoded(Value::of_compound(c.source), c.source.find("Schematic") ? "" : "Schematic");
    for (const int version : {2, 3}) {
      Bytes out;
      ASSERT_TRUE(reader_over(Format::Sponge, file)
                      ->transfer_into(std::make_unique<SpongeSchematicOutputStream>(
                          std::make_unique<BufferedWriter>(std::make_unique<VectorSink>(out)),
                          Boundary{0, 0, 0, 1, 1, 1}, version))
                      .has_value());
      EXPECT_EQ(placement_of(out), version == 2 ? c.as_v2 : c.as_v3);
      // And back again in the other version: nothing moves.
      Bytes back;
      ASSERT_TRUE(reader_over(Format::Sponge, out)
                      ->transfer_into(std::make_unique<SpongeSchematicOutputStream>(
                          std::make_unique<BufferedWriter>(std::make_unique<VectorSink>(back)),
                          Boundary{0, 0, 0, 1, 1, 1}, 5 - version))
                      .has_value());
      EXPECT_EQ(placement_of(back),
                version == 3 ? c.as_v2 : (c.v3_after_v2.empty() ? c.as_v3 : c.v3_after_v2));
    }
  }
  // A source without an offset but away from the origin (TRQ, Litematica) gives its own corner.
  for (const int version : {2, 3}) {
    Bytes out;
    SpongeSchematicOutputStream writer(
        std::make_unique<BufferedWriter>(std::make_unique<VectorSink>(out)),
        Boundary{100, 64, -20, 1, 1, 1}, version);
    ASSERT_TRUE(writer.write(std::vector<Block>{Block{{100, 64, -20}, state("minecraft:stone")}})
                    .has_value());
    ASSERT_TRUE(writer.complete().has_value());
    EXPECT_EQ(placement_of(out), version == 2 ? "Offset 100 64 -20; Date 0; WEOffset 0 0 0"
                                              : "Offset 0 0 0; Date 0; Origin 100 64 -20");
  }
}

TEST(ExtrasWriting, TransferCarriesTheExtrasAndReportsTheDropped) {
  Compound doc = sponge_v2();
  doc.set("BlockEntities", list(Kind::Compound, {sponge_v2_chest()}));
  doc.set("Entities", list(Kind::Compound, {sponge_v2_pig()}));
  const Bytes file = encoded(Value::of_compound(std::move(doc)));
  {
    Bytes out;
    auto dropped = reader_over(Format::Sponge, file)
                       ->transfer_into(std::make_unique<TRQSchematicOutputStream>(
                           std::make_unique<BufferedWriter>(std::make_unique<VectorSink>(out)),
                           AxisOrder::XYZ, Boundary{0, 0, 0, 2, 2, 2}));
    ASSERT_TRUE(dropped.has_value()) << dropped.error().message;
    EXPECT_EQ(*dropped, (DroppedExtras{1, 1}));
  }
  {
    Bytes out;
    auto dropped = reader_over(Format::Sponge, file)
                       ->transfer_into(std::make_unique<MojangSchematicOutputStream>(
                           std::make_unique<BufferedWriter>(std::make_unique<VectorSink>(out)),
                           Boundary{0, 0, 0, 2, 2, 2}));
    ASSERT_TRUE(dropped.has_value()) << dropped.error().message;
    EXPECT_FALSE(dropped->any());
    auto back = extras_of(*reader_over(Format::Mojang, out));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    // Where the box lay comes back from our own entry.
    SchematicExtras want = expected(3465, "minecraft:pig");
    want.offset = {10, 64, -20};
    want.we_offset = {-1, 0, 2};
    want.air_entries = air_around(Boundary{0, 0, 0, 2, 2, 2}, {1, 0, 0});
    expect_same(*back, want);
  }
  {
    // A malformed list stops the transfer before the writer has anything.
    Compound bad = sponge_v2();
    bad.set("BlockEntities", list(Kind::Compound, {tree({})}));
    Bytes out;
    auto failed = reader_over(Format::Sponge, encoded(Value::of_compound(std::move(bad))))
                      ->transfer_into(std::make_unique<TRQSchematicOutputStream>(
                          std::make_unique<BufferedWriter>(std::make_unique<VectorSink>(out)),
                          AxisOrder::XYZ, Boundary{0, 0, 0, 2, 2, 2}));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message,
              "Sponge: Block entity 0 has no position ('Pos', an IntArray of three)");
    EXPECT_TRUE(out.empty());
  }
}

// ---------------------------------------------------------------------------
// Metadata, biomes and cave air

// The whole document of a written file.
Compound document_of(const Bytes& file) {
  BufferedReader in(std::make_unique<MemorySource>(file));
  auto root = nbt::decode(in);
  EXPECT_TRUE(root.has_value()) << root.error().message;
  if (!root) return {};
  Compound c = std::move(root->as_compound());
  if (auto nested = c.take("Schematic")) return std::move(nested->as_compound());
  return c;
}

// The common fields, the own format and the names of the own entries, as one text.
std::string metadata_text(const Metadata& m) {
  std::string out;
  if (m.name) out += "name " + *m.name + "; ";
  if (m.author) out += "author " + *m.author + "; ";
  if (m.description) out += "description " + *m.description + "; ";
  if (m.created) out += "created " + std::to_string(*m.created) + "; ";
  if (m.modified) out += "modified " + std::to_string(*m.modified) + "; ";
  if (m.required_mods) {
    out += "mods";
    for (const std::string& mod : *m.required_mods) out += " " + mod;
    out += "; ";
  }
  out += m.own_format + " {";
  for (const nbt::Entry& e : m.own) out += " " + e.name;
  return out + " }";
}

Result<Bytes> transfer(
    Bytes file, Format from,
    std::unique_ptr<SchematicOutputStream> (*make)(std::unique_ptr<BufferedWriter>, Boundary),
    Boundary box, DroppedExtras* dropped = nullptr) {
  Bytes out;
  TESSRA_TRY_ASSIGN(
      DroppedExtras d,
      reader_over(from, std::move(file))
          ->transfer_into(
              make(std::make_unique<BufferedWriter>(std::make_unique<VectorSink>(out)), box)));
  if (dropped != nullptr) *dropped = d;
  return out;
}

std::unique_ptr<SchematicOutputStream> into_sponge2(std::unique_ptr<BufferedWriter> sink,
                                                    Boundary box) {
  return std::make_unique<SpongeSchematicOutputStream>(std::move(sink), box, 2);
}
std::unique_ptr<SchematicOutputStream> into_sponge3(std::unique_ptr<BufferedWriter> sink,
                                                    Boundary box) {
  return std::make_unique<SpongeSchematicOutputStream>(std::move(sink), box, 3);
}
std::unique_ptr<SchematicOutputStream> into_structure(std::unique_ptr<BufferedWriter> sink,
                                                      Boundary box) {
  return std::make_unique<MojangSchematicOutputStream>(std::move(sink), box);
}
std::unique_ptr<SchematicOutputStream> into_litematic(std::unique_ptr<BufferedWriter> sink,
                                                      Boundary box) {
  return without_preview(std::make_unique<LitematicSchematicOutputStream>(
      std::move(sink), box, "region", kLitematicDataVersion, 99));
}
std::unique_ptr<SchematicOutputStream> into_trq(std::unique_ptr<BufferedWriter> sink,
                                                Boundary box) {
  return std::make_unique<TRQSchematicOutputStream>(std::move(sink), AxisOrder::XYZ, box);
}

const Boundary kTwo{0, 0, 0, 2, 2, 2};

Compound sponge_v2_with_metadata() {
  Compound doc = sponge_v2();
  doc.set("Metadata", tree({{"Name", str("tower")},
                            {"Author", str("Ada")},
                            {"Date", Value::of_long(1700000000000)},
                            {"RequiredMods", list(Kind::String, {str("modA"), str("modB")})},
                            {"WEOffsetX", i32(-1)},
                            {"WEOffsetY", i32(0)},
                            {"WEOffsetZ", i32(2)},
                            {"Generator", tree({{"Tool", str("x")}})}}));
  return doc;
}

// Sponge's common fields and its own entries pass through both versions unchanged; the
// entries the writer computes (WorldEdit's offsets, its "Origin") are not kept as its own.
TEST(ExtrasMetadata, SpongeKeepsItsMetadataThroughBothVersions) {
  const std::string common =
      "name tower; author Ada; created 1700000000000; mods modA modB; sponge {";
  Bytes file = encoded(Value::of_compound(sponge_v2_with_metadata()));
  auto first = extras_of(*reader_over(Format::Sponge, file));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(metadata_text(first->metadata), common + " Generator }");

  auto v3 = transfer(file, Format::Sponge, into_sponge3, kTwo);
  ASSERT_TRUE(v3.has_value()) << v3.error().message;
  auto second = extras_of(*reader_over(Format::Sponge, *v3));
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(metadata_text(second->metadata), common + " Generator WorldEdit }");
  EXPECT_TRUE(
      same_tree(*second->metadata.own.find("Generator"), *first->metadata.own.find("Generator")));
  // The placement is still translated: the paste position in the world.
  EXPECT_EQ(placement_of(*v3), "Offset -1 0 2; Date 1700000000000; Origin 11 64 -22");

  auto v2 = transfer(*v3, Format::Sponge, into_sponge2, kTwo);
  ASSERT_TRUE(v2.has_value()) << v2.error().message;
  auto third = extras_of(*reader_over(Format::Sponge, *v2));
  ASSERT_TRUE(third.has_value()) << third.error().message;
  EXPECT_EQ(third->metadata, first->metadata);
  EXPECT_EQ(placement_of(*v2), "Offset 10 64 -20; Date 1700000000000; WEOffset -1 0 2");

  // A WorldEdit compound of its own keeps its other entries; its "Origin" is the computed one
  // in version 3 and has no place in version 2.
  auto x = std::make_shared<SchematicExtras>(*handmade());
  x->metadata.own_format = "sponge";
  x->metadata.own =
      compound({{"WorldEdit",
                 tree({{"Origin", Value::of_int_array({1, 2, 3})}, {"Version", str("7.3.13")}})}});
  for (auto make : {sponge2, sponge3}) {
    Bytes out;
    write_plain(make, out, x);
    const Compound written = document_of(out);
    const Compound* worldedit =
        written.get<Kind::Compound>("Metadata")->get<Kind::Compound>("WorldEdit");
    ASSERT_NE(worldedit, nullptr);
    Compound want = compound({{"Version", str("7.3.13")}});
    if (make == sponge3) want.set("Origin", Value::of_int_array({106, 130, 8}));
    EXPECT_TRUE(same_compound(*worldedit, want));
  }
}

Compound litematic_with_metadata() {
  Compound doc = litematic({}, {});
  doc.set("Metadata", tree({{"Name", str("Castle")},
                            {"Author", str("Bo")},
                            {"Description", str("keep")},
                            {"RegionCount", i32(1)},
                            {"TotalBlocks", i32(1)},
                            {"TotalVolume", i32(8)},
                            {"TimeCreated", Value::of_long(11)},
                            {"TimeModified", Value::of_long(22)},
                            {"EnclosingSize", xyz(2, 2, 2)},
                            {"PreviewImageRGBA", Value::of_int_array({-1, 255})}}));
  return doc;
}

Compound structure_with_author() {
  Compound doc = structure({}, with_id("minecraft:chest", chest_items()));
  doc.set("author", str("Cy"));
  return doc;
}

// Each format reads and writes back its own metadata; across formats only the common fields
// travel, each in the target's own shape.
TEST(ExtrasMetadata, CommonFieldsCrossFormatsAndOwnEntriesStayHome) {
  struct Case {
    const char* label;
    Format from;
    Bytes file;
    std::unique_ptr<SchematicOutputStream> (*into)(std::unique_ptr<BufferedWriter>, Boundary);
    Format back;
    std::string read, written;
  };
  const Bytes sponge = encoded(Value::of_compound(sponge_v2_with_metadata()));
  const Bytes litematica = encoded(Value::of_compound(litematic_with_metadata()));
  const Bytes mojang = encoded(Value::of_compound(structure_with_author()));
  const std::string litematica_read =
      "name Castle; author Bo; description keep; created 11; modified 22; litematic { "
      "PreviewImageRGBA }";
  const Case cases[] = {
      {"Litematica to Litematica", Format::Litematic, litematica, into_litematic, Format::Litematic,
       litematica_read, litematica_read},
      {"structure to structure", Format::Mojang, mojang, into_structure, Format::Mojang,
       "author Cy; mojang { }", "author Cy; mojang { }"},
      // The name and times go where Litematica keeps them; the mods have no place.
      {"Sponge to Litematica", Format::Sponge, sponge, into_litematic, Format::Litematic,
       "name tower; author Ada; created 1700000000000; mods modA modB; sponge { Generator }",
       "name tower; author Ada; created 1700000000000; modified 99; litematic { }"},
      {"Litematica to Sponge", Format::Litematic, litematica, into_sponge3, Format::Sponge,
       litematica_read, "name Castle; author Bo; created 11; sponge { }"},
      {"Sponge to structure", Format::Sponge, sponge, into_structure, Format::Mojang,
       "name tower; author Ada; created 1700000000000; mods modA modB; sponge { Generator }",
       "author Ada; mojang { }"},
      {"structure to Litematica", Format::Mojang, mojang, into_litematic, Format::Litematic,
       "author Cy; mojang { }", "name region; author Cy; created 99; modified 99; litematic { }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto first = extras_of(*reader_over(c.from, c.file));
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_EQ(metadata_text(first->metadata), c.read);
    auto out = transfer(c.file, c.from, c.into, kTwo);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    auto back = extras_of(*reader_over(c.back, *out));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(metadata_text(back->metadata), c.written);
    if (c.from == c.back) {
      EXPECT_EQ(back->metadata, first->metadata);
    }
  }
}

// Without metadata given, the writers write what they always wrote (the byte-for-byte tests
// above); with it, the Litematica writer's defaults give way to the fields given.
TEST(ExtrasMetadata, LitematicaWritesTheGivenFieldsInItsOwnShape) {
  auto x = std::make_shared<SchematicExtras>();
  x->metadata.name = "Named";
  x->metadata.author = "Ann";
  x->metadata.created = 5;
  x->metadata.own_format = "litematic";
  x->metadata.own =
      compound({{"PreviewImageRGBA", Value::of_int_array({7})}, {"TotalBlocks", i32(1234)}});
  Bytes out;
  write_plain(litematic_writer, out, x);
  const Compound doc = document_of(out);
  const Compound* m = doc.get<Kind::Compound>("Metadata");
  ASSERT_NE(m, nullptr);
  // The counts are the writer's own, whatever the source said.
  EXPECT_TRUE(same_compound(*m, compound({{"Name", str("Named")},
                                          {"Author", str("Ann")},
                                          {"Description", str("")},
                                          {"RegionCount", i32(1)},
                                          {"TotalBlocks", i32(1)},
                                          {"TotalVolume", i32(4)},
                                          {"TimeCreated", Value::of_long(5)},
                                          {"TimeModified", Value::of_long(0)},
                                          {"EnclosingSize", xyz(2, 1, 2)},
                                          {"PreviewImageRGBA", Value::of_int_array({7})}})));
  // The region keeps the name it was given.
  EXPECT_NE(doc.get<Kind::Compound>("Regions")->find("r"), nullptr);
}

// A 2x2x2 Sponge version 2 document whose columns have the biomes (x, z): (0, 0) plains,
// (1, 0) and (0, 1) desert, (1, 1) plains.
Compound sponge_v2_with_biomes() {
  Compound doc = sponge_v2();
  doc.set("BiomePalette", tree({{"minecraft:plains", i32(0)}, {"minecraft:desert", i32(1)}}));
  doc.set("BiomeData", bytes_of({0, 1, 1, 0}));
  return doc;
}

Biomes biomes(bool per_column, std::array<std::int32_t, 3> size,
              std::vector<std::uint32_t> indices) {
  return Biomes{{"minecraft:plains", "minecraft:desert"}, per_column, size, std::move(indices)};
}

TEST(ExtrasBiomes, VersionTwoColumnsAndVersionThreePositionsConvertBothWays) {
  const Bytes v2 = encoded(Value::of_compound(sponge_v2_with_biomes()));
  auto first = extras_of(*reader_over(Format::Sponge, v2));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_NE(first->biomes, nullptr);
  // Kept x slowest, z fastest.
  EXPECT_EQ(*first->biomes, biomes(true, {2, 1, 2}, {0, 1, 1, 0}));

  DroppedExtras dropped;
  auto v3 = transfer(v2, Format::Sponge, into_sponge3, kTwo, &dropped);
  ASSERT_TRUE(v3.has_value()) << v3.error().message;
  EXPECT_FALSE(dropped.any());
  // Stored x fastest, then z, then y: each column repeated over the height.
  const Compound v3_doc = document_of(*v3);
  const Compound* stored = v3_doc.get<Kind::Compound>("Biomes");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(*stored->get<Kind::ByteArray>("Data"), (nbt::ByteArray{0, 1, 1, 0, 0, 1, 1, 0}));
  auto second = extras_of(*reader_over(Format::Sponge, *v3));
  ASSERT_TRUE(second.has_value()) << second.error().message;
  ASSERT_NE(second->biomes, nullptr);
  EXPECT_EQ(*second->biomes, biomes(false, {2, 2, 2}, {0, 1, 0, 1, 1, 0, 1, 0}));

  // Every column the same at all heights: version 2 holds them whole.
  auto back = transfer(*v3, Format::Sponge, into_sponge2, kTwo, &dropped);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_FALSE(dropped.any());
  auto third = extras_of(*reader_over(Format::Sponge, *back));
  ASSERT_TRUE(third.has_value()) << third.error().message;
  ASSERT_NE(third->biomes, nullptr);
  EXPECT_EQ(*third->biomes, *first->biomes);

  // A column whose biome changes with height keeps its lowest, and the loss is reported.
  auto varied = std::make_shared<SchematicExtras>();
  varied->biomes =
      std::make_shared<const Biomes>(biomes(false, {2, 2, 2}, {0, 1, 0, 1, 1, 0, 0, 0}));
  Bytes out;
  SpongeSchematicOutputStream writer(
      std::make_unique<BufferedWriter>(std::make_unique<VectorSink>(out)), kTwo, 2);
  writer.set_extras(varied);
  ASSERT_TRUE(writer.complete().has_value());
  EXPECT_EQ(writer.dropped_extras(), (DroppedExtras{0, 0, true}));
  auto lowest = extras_of(*reader_over(Format::Sponge, out));
  ASSERT_TRUE(lowest.has_value()) << lowest.error().message;
  ASSERT_NE(lowest->biomes, nullptr);
  EXPECT_EQ(*lowest->biomes, biomes(true, {2, 1, 2}, {0, 1, 1, 0}));
}

// Biome data is checked as block data is; a malformed biome section fails the extras alone.
TEST(ExtrasBiomes, MalformedBiomeDataFailsTheExtrasAndLeavesTheBlocks) {
  struct Case {
    const char* label;
    std::function<void(Compound&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"a VarInt cut short",
       [](Compound& d) {
         d.set("BiomeData", bytes_of({0, 1, 1, -128}));
       },
       "Sponge: Biome VarInt array ended unexpectedly"},
      {"a VarInt too big",
       [](Compound& d) {
         d.set("BiomeData", bytes_of({0, 1, 1, -1, -1, -1, -1, -1, 1}));
       },
       "Sponge: Biome VarInt is too big"},
      {"an entry short",
       [](Compound& d) {
         d.set("BiomeData", bytes_of({0, 1, 1}));
       },
       "Sponge: Biome data has 3 entries, expected 4"},
      {"an entry too many",
       [](Compound& d) {
         d.set("BiomeData", bytes_of({0, 1, 1, 0, 0}));
       },
       "Sponge: Biome data has 5 entries, expected 4"},
      {"an index without a palette entry",
       [](Compound& d) {
         d.set("BiomeData", bytes_of({0, 1, 2, 0}));
       },
       "Sponge: Invalid biome index 2 in biome data"},
      {"a negative index",
       [](Compound& d) {
         d.set("BiomeData", bytes_of({0, -1, -1, -1, -1, 15, 0, 0}));
       },
       "Sponge: Invalid biome index -1 in biome data"},
      {"a palette value of another kind",
       [](Compound& d) {
         d.set("BiomePalette", tree({{"minecraft:plains", i16(0)}}));
       },
       "Sponge: Biome palette entry value is not an Int"},
      {"data without a palette", [](Compound& d) { (void)d.take("BiomePalette"); },
       "Sponge: Missing 'BiomePalette' tag"},
      {"data of another kind", [](Compound& d) { d.set("BiomeData", i32(0)); },
       "Sponge: 'BiomeData' tag is not a ByteArray"},
      // The count is known wrong before anything is claimed for the declared size.
      {"a huge declared box",
       [](Compound& d) {
         for (const char* n : {"Width", "Length"}) d.set(n, i16(32767));
       },
       "Sponge: Biome data has 4 entries, expected 1073676289"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Compound doc = sponge_v2_with_biomes();
    c.change(doc);
    auto reader = reader_over(Format::Sponge, encoded(Value::of_compound(std::move(doc))));
    auto blocks = read_all(*reader);
    ASSERT_TRUE(blocks.has_value()) << blocks.error().message;
    EXPECT_EQ(blocks->size(), 1u);
    auto extras = reader->extras();
    ASSERT_FALSE(extras.has_value());
    EXPECT_EQ(extras.error().message, c.message);
  }
  // Version 3 names its section.
  Compound v3 = sponge_v3({}, {});
  Compound& schematic = v3.find("Schematic")->as_compound();
  schematic.set("Biomes", tree({{"Palette", tree({{"minecraft:plains", i32(0)}})},
                                {"Data", bytes_of({0, 0, 0, 0, 0, 0, 0})}}));
  auto reader = reader_over(Format::Sponge, encoded(Value::of_compound(std::move(v3))));
  auto extras = reader->extras();
  ASSERT_FALSE(extras.has_value());
  EXPECT_EQ(extras.error().message, "Sponge: Biome data has 7 entries, expected 8");
}

TEST(ExtrasBiomes, TargetsWithoutBiomesReportThemAndAWrongSizeIsRefused) {
  auto with = std::make_shared<SchematicExtras>();
  with->biomes = std::make_shared<const Biomes>(biomes(true, {2, 1, 2}, {0, 1, 1, 0}));
  using Make =
      std::unique_ptr<SchematicOutputStream> (*)(std::unique_ptr<BufferedWriter>, Boundary);
  for (const Make make : {into_trq, into_structure, into_litematic, into_sponge2, into_sponge3}) {
    Bytes out;
    auto writer = make(std::make_unique<BufferedWriter>(std::make_unique<VectorSink>(out)), kTwo);
    writer->set_extras(with);
    ASSERT_TRUE(
        writer->write(std::vector<Block>{Block{{1, 0, 0}, state("minecraft:stone")}}).has_value());
    ASSERT_TRUE(writer->complete().has_value());
    const bool sponge = make == into_sponge2 || make == into_sponge3;
    EXPECT_EQ(writer->dropped_extras().biomes, !sponge);
  }
  struct Case {
    const char* label;
    Biomes given;
    std::string message;
  };
  const Case cases[] = {
      {"columns of another box", biomes(true, {2, 1, 3}, {0, 0, 0, 0, 0, 0}),
       "Sponge: Biomes of size 2 x 1 x 3 (one per column) do not match the box " +
           kTwo.to_string()},
      {"positions of another height", biomes(false, {2, 1, 2}, {0, 0, 0, 0}),
       "Sponge: Biomes of size 2 x 1 x 2 do not match the box " + kTwo.to_string()},
      {"too few indices", biomes(true, {2, 1, 2}, {0, 0, 0}),
       "Sponge: Biomes hold 3 indices, 4 expected from their size"},
      {"an index past the palette", biomes(true, {2, 1, 2}, {0, 0, 2, 0}),
       "Sponge: Biome index 2 is outside the palette of 2 entries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto x = std::make_shared<SchematicExtras>();
    x->biomes = std::make_shared<const Biomes>(c.given);
    for (const Make make : {into_sponge2, into_sponge3}) {
      Bytes out;
      auto writer = make(std::make_unique<BufferedWriter>(std::make_unique<VectorSink>(out)), kTwo);
      writer->set_extras(x);
      auto done = writer->complete();
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error().message, c.message);
      EXPECT_TRUE(out.empty());
    }
  }
}

// A structure with stone at (0, 0, 0), cave air at (1, 0, 0) and void air at (0, 0, 1); the
// rest of its 2x1x2 box has no entry.
Bytes structure_with_special_air() {
  return encoded(
      tree({{"DataVersion", i32(3700)},
            {"size", ints(2, 1, 2)},
            {"palette", list(Kind::Compound, {tree({{"Name", str("minecraft:stone")}}),
                                              tree({{"Name", str("minecraft:cave_air")}}),
                                              tree({{"Name", str("minecraft:void_air")}})})},
            {"blocks", list(Kind::Compound, {tree({{"pos", ints(0, 0, 0)}, {"state", i32(0)}}),
                                             tree({{"pos", ints(1, 0, 0)}, {"state", i32(1)}}),
                                             tree({{"pos", ints(0, 0, 1)}, {"state", i32(2)}})})},
            {"entities", list(Kind::Compound, {})}}));
}

// The state at each position of a written Sponge or Litematica file, x fastest, then z, then y.
std::vector<std::string> written_states(const Bytes& file) {
  const Compound doc = document_of(file);
  std::vector<std::string> out;
  if (const Compound* regions = doc.get<Kind::Compound>("Regions")) {
    const Compound& region = regions->begin()->value.as_compound();
    const nbt::List& palette = *region.get<Kind::List>("BlockStatePalette");
    const std::int64_t bits = palette.size() <= 4 ? 2 : 3;
    const nbt::LongArray& longs = *region.get<Kind::LongArray>("BlockStates");
    for (std::int64_t i = 0; i < 4; ++i) {
      const auto index = static_cast<std::size_t>(
          (static_cast<std::uint64_t>(longs[0]) >> (i * bits)) & ((1u << bits) - 1));
      out.push_back(*palette[index].as_compound().get<Kind::String>("Name"));
    }
    return out;
  }
  const Compound* blocks = doc.get<Kind::Compound>("Blocks");
  const Compound& holder = blocks != nullptr ? *blocks : doc;
  std::vector<std::string> names(8);
  for (const nbt::Entry& e : *holder.get<Kind::Compound>("Palette"))
    names[static_cast<std::size_t>(e.value.as_int())] = e.name;
  const auto* data = holder.get<Kind::ByteArray>(blocks != nullptr ? "Data" : "BlockData");
  for (const std::int8_t i : *data) out.push_back(names[static_cast<std::size_t>(i)]);
  return out;
}

// Cave and void air listed by a structure keep their state in Sponge and Litematica files,
// by the block stream and from a volume alike, to the same bytes.
TEST(ExtrasSpecialAir, CaveAndVoidAirFromAStructureSurviveIntoSpongeAndLitematica) {
  const Bytes source = structure_with_special_air();
  const Boundary box{0, 0, 0, 2, 1, 2};
  const std::vector<std::string> want = {"minecraft:stone", "minecraft:cave_air",
                                         "minecraft:void_air", "minecraft:air"};
  using Make =
      std::unique_ptr<SchematicOutputStream> (*)(std::unique_ptr<BufferedWriter>, Boundary);
  for (const Make make : {into_sponge2, into_sponge3, into_litematic}) {
    auto streamed = transfer(source, Format::Mojang, make, box);
    ASSERT_TRUE(streamed.has_value()) << streamed.error().message;
    EXPECT_EQ(written_states(*streamed), want);

    auto extras = reader_over(Format::Mojang, source)->extras();
    ASSERT_TRUE(extras.has_value()) << extras.error().message;
    auto volume = reader_over(Format::Mojang, source)->read_volume();
    ASSERT_TRUE(volume.has_value()) << volume.error().message;
    Bytes direct;
    auto writer = make(std::make_unique<BufferedWriter>(std::make_unique<VectorSink>(direct)), box);
    writer->set_extras(*extras);
    ASSERT_TRUE(writer->write_volume(*volume, {}).has_value());
    EXPECT_EQ(direct, *streamed);
  }
  // Air entries of plain air change nothing: the bytes of a source that lists none.
  Compound plain = structure({}, with_id("minecraft:chest", chest_items()));
  plain.find("palette")->as_list().values.push_back(tree({{"Name", str("minecraft:air")}}));
  plain.find("blocks")->as_list().values.push_back(
      tree({{"pos", ints(0, 0, 0)}, {"state", i32(1)}}));
  for (const Make make : {into_sponge3, into_litematic}) {
    auto listed = transfer(encoded(Value::of_compound(plain)), Format::Mojang, make, kTwo);
    ASSERT_TRUE(listed.has_value()) << listed.error().message;
    Bytes bare;
    auto writer = make(std::make_unique<BufferedWriter>(std::make_unique<VectorSink>(bare)), kTwo);
    auto extras = reader_over(Format::Mojang, encoded(Value::of_compound(plain)))->extras();
    ASSERT_TRUE(extras.has_value());
    auto without = std::make_shared<SchematicExtras>(**extras);
    without->air_entries.reset();
    writer->set_extras(without);
    ASSERT_TRUE(
        writer->write(std::vector<Block>{Block{{1, 0, 0}, state("minecraft:chest")}}).has_value());
    ASSERT_TRUE(writer->complete().has_value());
    EXPECT_EQ(*listed, bare);
  }
}

// ---------------------------------------------------------------------------
// Real files

Result<std::unique_ptr<SchematicInputStream>> open_corpus(const std::filesystem::path& path) {
  auto any = AnySchematicInputStream::new_from_known(std::make_unique<GzipSource>(
      std::make_unique<BufferedReader>(std::make_unique<MemorySource>(testing::read_file(path)))));
  TESSRA_TRY(any->boundary());
  return std::unique_ptr<SchematicInputStream>(std::move(any));
}

// The whole reader copied into `make`'s writer over the box it reports, read back by `format`.
Result<Bytes> convert(
    SchematicInputStream& reader,
    std::function<std::unique_ptr<SchematicOutputStream>(std::unique_ptr<BufferedWriter>, Boundary)>
        make) {
  TESSRA_TRY_ASSIGN(std::optional<Boundary> box, reader.boundary());
  Bytes out;
  TESSRA_TRY_ASSIGN(DroppedExtras dropped, reader.transfer_into(make(testing::gzip_chain_into(out),
                                                                     box.value_or(Boundary{}))));
  // Biomes have no place in most targets; the objects must all arrive.
  if (dropped.block_entities != 0 || dropped.entities != 0)
    return fail("dropped " + std::to_string(dropped.block_entities) + " block entities");
  return out;
}

std::unique_ptr<SchematicOutputStream> to_sponge3(std::unique_ptr<BufferedWriter> sink,
                                                  Boundary box) {
  return std::make_unique<SpongeSchematicOutputStream>(std::move(sink), box, 3);
}
std::unique_ptr<SchematicOutputStream> to_sponge2(std::unique_ptr<BufferedWriter> sink,
                                                  Boundary box) {
  return std::make_unique<SpongeSchematicOutputStream>(std::move(sink), box, 2);
}
std::unique_ptr<SchematicOutputStream> to_structure(std::unique_ptr<BufferedWriter> sink,
                                                    Boundary box) {
  return std::make_unique<MojangSchematicOutputStream>(std::move(sink), box);
}
std::unique_ptr<SchematicOutputStream> to_litematic(std::unique_ptr<BufferedWriter> sink,
                                                    Boundary box) {
  return without_preview(
      std::make_unique<LitematicSchematicOutputStream>(std::move(sink), box, "r"));
}

// Whether every state of the file prints as a text the block state parser takes back; files
// with states it refuses cannot pass through a Sponge file yet.
bool states_survive_text(const std::filesystem::path& path) {
  auto reader = open_corpus(path);
  if (!reader) return false;
  auto blocks = read_all(**reader);
  if (!blocks) return false;
  return std::all_of(blocks->begin(), blocks->end(), [](const Block& b) {
    return BlockState::check_writable(*b.state, true).has_value();
  });
}

// Every corpus file with block entities or entities keeps them, as NBT trees with their kinds,
// through Sponge 3 -> structure -> Sponge 3 -> Sponge 2 -> Litematica (Sponge files) and
// Sponge 3 -> structure -> Litematica (structure and MCEdit files, whose positions and ids are
// mapped when read).
TEST(ExtrasCorpus, RealFilesKeepTheirBlockEntitiesAndEntities) {
  const std::filesystem::path root = testing::corpus_path();
  if (!std::filesystem::is_directory(root)) GTEST_SKIP() << "no corpus at " << root;
  using Make = std::function<std::unique_ptr<SchematicOutputStream>(std::unique_ptr<BufferedWriter>,
                                                                    Boundary)>;
  struct Step {
    const char* label;
    Make make;
    bool sponge;
    bool flat = false;  // Sponge version 2
    bool litematic = false;
  };
  const Step sponge3_step{"sponge 3", to_sponge3, true};
  const Step sponge2_step{"sponge 2", to_sponge2, true, true};
  const Step structure_step{"structure", to_structure, false};
  const Step litematic_step{"litematic", to_litematic, false, false, true};
  int with_extras = 0;
  for (const char* folder : {"sponge", "structure", "mcedit"}) {
    for (const auto& file : std::filesystem::directory_iterator(root / folder)) {
      SCOPED_TRACE(file.path().filename().string());
      auto reader = open_corpus(file.path());
      if (!reader) continue;  // refused files have tests of their own
      auto first = extras_of(**reader);
      ASSERT_TRUE(first.has_value()) << first.error().message;
      if (first->block_entities.empty() && first->entities.empty()) continue;
      if (!states_survive_text(file.path())) continue;
      ++with_extras;

      const std::vector<Step> chain =
          std::string(folder) == "sponge"
              ? std::vector<Step>{sponge3_step, structure_step, sponge3_step, sponge2_step,
                                  litematic_step}
              : std::vector<Step>{sponge3_step, structure_step, litematic_step};
      std::unique_ptr<SchematicInputStream> current = std::move(*reader);
      SchematicExtras previous = *first;
      for (const Step& step : chain) {
        SCOPED_TRACE(step.label);
        auto box = current->boundary();
        ASSERT_TRUE(box.has_value()) << box.error().message;
        const Boundary corner = box->value_or(Boundary{});
        auto written = convert(*current, step.make);
        ASSERT_TRUE(written.has_value()) << written.error().message;
        if (step.litematic) {
          current =
              std::make_unique<LitematicSchematicInputStream>(testing::gzip_chain_over(*written));
        } else if (step.sponge) {
          current =
              std::make_unique<SpongeSchematicInputStream>(testing::gzip_chain_over(*written));
        } else {
          current =
              std::make_unique<MojangSchematicInputStream>(testing::gzip_chain_over(*written));
        }
        auto back = extras_of(*current);
        ASSERT_TRUE(back.has_value()) << back.error().message;
        // The objects are always the first file's; the version, the offsets and the date go
        // where the target has a place for them, and defaults fill in where the source had none.
        SchematicExtras want = *first;
        want.data_version = previous.data_version_or(
            step.sponge ? kSpongeDataVersion
                        : (step.litematic ? kLitematicDataVersion : kMojangDataVersion));
        want.assumed_data_version = std::nullopt;
        const std::array<std::int32_t, 3> zero{};
        // Every box of the chain before Litematica lies at the origin: the world corner is the
        // source's offset where it had one.
        want.offset = step.litematic ? std::nullopt
                      : step.flat    ? std::optional(previous.offset.value_or(zero))
                                     : previous.offset;
        want.we_offset = step.litematic ? std::nullopt
                         : step.sponge  ? std::optional(previous.we_offset.value_or(zero))
                                        : previous.we_offset;
        // Sponge writes a "Date" always; Litematica the time of writing where none is known.
        want.metadata.created =
            step.sponge ? std::optional(previous.metadata.created.value_or(0))
            : step.litematic
                ? (previous.metadata.created ? previous.metadata.created : back->metadata.created)
                : std::nullopt;
        // A structure lists its air entries: whatever the source's empty positions were. The
        // other formats keep the air other than plain air (cave air, void air) at its positions.
        if (step.sponge || step.litematic) {
          auto unusual = std::make_shared<AirEntries>();
          unusual->complete = false;
          if (previous.air_entries) {
            for (const AirEntries::Group& g : previous.air_entries->groups)
              if (g.name != "minecraft:air" && !g.positions.empty()) unusual->groups.push_back(g);
          }
          want.air_entries = unusual->groups.empty() ? nullptr : std::move(unusual);
        } else {
          want.air_entries = back->air_entries;
        }
        // An entity's own "Pos" is as the step before left it, unless this step sets it.
        for (std::size_t i = 0; i < want.entities.size() && i < previous.entities.size(); ++i) {
          if (const nbt::Value* pos = previous.entities[i].data.find("Pos")) {
            want.entities[i].data.set("Pos", *pos);
          } else {
            (void)want.entities[i].data.take("Pos");
          }
        }
        if (step.sponge && !step.flat) {
          // Version 3 stores the entity's position beside it as its own "Pos" too.
          for (Entity& e : want.entities)
            e.data.set("Pos", doubles(e.position[0], e.position[1], e.position[2]));
        }
        if (step.flat) {
          // Version 2 stores an entity's world position as its own "Pos".
          const std::array<std::int32_t, 3> offset = *want.offset;
          for (Entity& e : want.entities) {
            std::array<double, 3> world = e.position;
            for (std::size_t i = 0; i < 3; ++i)
              if (offset[i] != 0) world[i] += offset[i];
            e.data.set("Pos", doubles(world[0], world[1], world[2]));
          }
        }
        if (step.litematic) {
          // Litematica stores an entity's position from the region's corner as its "Pos".
          const std::array<std::int32_t, 3> min{corner.min_x, corner.min_y, corner.min_z};
          for (Entity& e : want.entities) {
            std::array<double, 3> p = e.position;
            for (std::size_t i = 0; i < 3; ++i)
              if (min[i] != 0) p[i] -= min[i];
            e.data.set("Pos", doubles(p[0], p[1], p[2]));
          }
        }
        expect_same(*back, want);
        if (::testing::Test::HasFailure()) return;
        previous = *back;
      }
    }
  }
  EXPECT_GE(with_extras, 10);
}

// The Litematica files: as many block entities and entities as their regions list, each block
// entity on a block of its region (from the region's lowest corner, whatever the signs of its
// sizes), each entity in the box (from the region's "Position"), and the same again after the
// file is written by our writer and read back.
TEST(ExtrasCorpus, LitematicaFilesKeepTheirBlockEntitiesOnTheirBlocks) {
  const std::filesystem::path dir = testing::corpus_path("litematic");
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no corpus at " << dir;
  int files = 0;
  for (const auto& file : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(file.path().filename().string());
    ++files;
    const Bytes bytes = testing::read_file(file.path());
    auto tree = nbt::decode(*testing::gzip_chain_over(bytes),
                            nbt::DecodeLimits{.max_array_length = 1 << 30});
    ASSERT_TRUE(tree.has_value()) << tree.error().message;
    std::size_t tiles = 0;
    std::size_t entities = 0;
    std::vector<std::string> ids;
    for (const auto& [name, region] : *tree->as_compound().get<Kind::Compound>("Regions")) {
      const auto* t = region.as_compound().get<Kind::List>("TileEntities");
      const auto* e = region.as_compound().get<Kind::List>("Entities");
      tiles += t == nullptr ? 0 : t->size();
      entities += e == nullptr ? 0 : e->size();
      for (const Value& v : t == nullptr ? std::vector<Value>{} : t->values) {
        const auto* id = v.as_compound().get<Kind::String>("id");
        ids.push_back(id == nullptr ? "" : *id);
      }
    }

    LitematicSchematicInputStream reader(testing::gzip_chain_over(bytes));
    auto got = extras_of(reader);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->data_version, *tree->as_compound().get<Kind::Int>("MinecraftDataVersion"));
    EXPECT_EQ(got->block_entities.size(), tiles);
    EXPECT_EQ(got->entities.size(), entities);
    std::vector<std::string> got_ids;
    for (const BlockEntity& be : got->block_entities) got_ids.push_back(be.id);
    std::sort(ids.begin(), ids.end());
    std::sort(got_ids.begin(), got_ids.end());
    EXPECT_EQ(got_ids, ids);

    auto box = reader.boundary();
    ASSERT_TRUE(box.has_value() && box->has_value());
    auto blocks = read_all(reader);
    ASSERT_TRUE(blocks.has_value()) << blocks.error().message;
    std::set<std::tuple<std::int32_t, std::int32_t, std::int32_t>> filled;
    for (const Block& b : *blocks) filled.emplace(b.position.x, b.position.y, b.position.z);
    for (const BlockEntity& be : got->block_entities) {
      EXPECT_TRUE(filled.contains({be.position.x, be.position.y, be.position.z}))
          << be.id << " at " << be.position.to_string();
    }
    const Boundary& b = **box;
    for (const Entity& e : got->entities) {
      const double low[3] = {double(b.min_x), double(b.min_y), double(b.min_z)};
      const double size[3] = {double(b.d_x), double(b.d_y), double(b.d_z)};
      for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_GE(e.position[i], low[i]) << e.id;
        EXPECT_LE(e.position[i], low[i] + size[i]) << e.id;
      }
    }

    Bytes out;
    LitematicSchematicInputStream again(testing::gzip_chain_over(bytes));
    auto dropped = again.transfer_into(
        std::make_unique<LitematicSchematicOutputStream>(testing::gzip_chain_into(out), b, "r"));
    ASSERT_TRUE(dropped.has_value()) << dropped.error().message;
    EXPECT_FALSE(dropped->any());
    LitematicSchematicInputStream back(testing::gzip_chain_over(out));
    auto back_extras = extras_of(back);
    ASSERT_TRUE(back_extras.has_value()) << back_extras.error().message;
    // One region at the box's corner now: an entity's "Pos" counts from there.
    SchematicExtras want = *got;
    for (Entity& e : want.entities) {
      e.data.set("Pos", doubles(e.position[0] - b.min_x, e.position[1] - b.min_y,
                                e.position[2] - b.min_z));
    }
    expect_same(*back_extras, want);
  }
  EXPECT_EQ(files, 3);
}

// Real files with metadata, biomes and cave air keep them where the target has a place.
TEST(ExtrasCorpus, RealMetadataBiomesAndCaveAir) {
  const std::filesystem::path root = testing::corpus_path();
  if (!std::filesystem::is_directory(root)) GTEST_SKIP() << "no corpus at " << root;
  const auto read = [&](const char* name) -> Result<SchematicExtras> {
    TESSRA_TRY_ASSIGN(auto reader, open_corpus(root / name));
    return extras_of(*reader);
  };
  const auto through = [&](const char* name, auto make, auto reread) -> Result<SchematicExtras> {
    TESSRA_TRY_ASSIGN(auto reader, open_corpus(root / name));
    TESSRA_TRY_ASSIGN(Bytes out, convert(*reader, make));
    auto back = reread(testing::gzip_chain_over(out));
    return extras_of(*back);
  };
  const auto sponge_reader = [](std::unique_ptr<BufferedReader> in) {
    return std::make_unique<SpongeSchematicInputStream>(std::move(in));
  };
  {
    SCOPED_TRACE("Sponge version 1 with every common field");
    auto got = read("sponge/dimdoors_pistonfallruins_v1.schem");
    ASSERT_TRUE(got.has_value()) << got.error().message;
    const Metadata& m = got->metadata;
    EXPECT_TRUE(m.name && m.author && m.created && m.required_mods) << metadata_text(m);
    EXPECT_EQ(m.own_format, "sponge");
  }
  {
    SCOPED_TRACE("Sponge version 2 with biomes");
    const char* name = "sponge/msd_budha_statue_v2_biomes.schematic";
    auto got = read(name);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    ASSERT_NE(got->biomes, nullptr);
    const Biomes& b = *got->biomes;
    EXPECT_TRUE(b.per_column);
    EXPECT_FALSE(b.palette.empty());
    EXPECT_EQ(b.indices.size(), static_cast<std::size_t>(b.size[0]) * b.size[2]);
    if (states_survive_text(root / name)) {
      auto v3 = through(name, to_sponge3, sponge_reader);
      ASSERT_TRUE(v3.has_value()) << v3.error().message;
      ASSERT_NE(v3->biomes, nullptr);
      // Each column's biome at every height.
      const Biomes& b3 = *v3->biomes;
      ASSERT_FALSE(b3.per_column);
      ASSERT_EQ(b3.size[0], b.size[0]);
      ASSERT_EQ(b3.size[2], b.size[2]);
      ASSERT_EQ(b3.indices.size(), static_cast<std::size_t>(b3.size[0]) * b3.size[1] * b3.size[2]);
      const auto d_y = static_cast<std::size_t>(b3.size[1]);
      const auto d_z = static_cast<std::size_t>(b3.size[2]);
      std::size_t mismatches = 0;
      for (std::size_t x = 0; x < static_cast<std::size_t>(b3.size[0]); ++x)
        for (std::size_t y = 0; y < d_y; ++y)
          for (std::size_t z = 0; z < d_z; ++z)
            mismatches += b3.palette[b3.indices[(x * d_y + y) * d_z + z]] !=
                          b.palette[b.indices[x * d_z + z]];
      EXPECT_EQ(mismatches, 0u);
      // Sponge writes a "Date" always: 0 where the source had none.
      EXPECT_EQ(v3->metadata.created, got->metadata.created.value_or(0));
    }
  }
  {
    SCOPED_TRACE("structure with an author");
    const char* name = "structure/abyssalcraft_omothol_bar_1_12.nbt";
    auto got = read(name);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    ASSERT_TRUE(got->metadata.author.has_value());
    auto again = through(name, to_structure, [](std::unique_ptr<BufferedReader> in) {
      return std::make_unique<MojangSchematicInputStream>(std::move(in));
    });
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ(again->metadata, got->metadata);
  }
  {
    SCOPED_TRACE("structure of cave air");
    const char* name = "structure/rs_mineshafts_end_stairs_cave_air.nbt";
    auto reader = open_corpus(root / name);
    ASSERT_TRUE(reader.has_value()) << reader.error().message;
    auto out = convert(**reader, to_sponge3);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    auto tree = nbt::decode(*testing::gzip_chain_over(*out));
    ASSERT_TRUE(tree.has_value()) << tree.error().message;
    const Compound& blocks =
        *tree->as_compound().get<Kind::Compound>("Schematic")->get<Kind::Compound>("Blocks");
    const std::int32_t* cave =
        blocks.get<Kind::Compound>("Palette")->get<Kind::Int>("minecraft:cave_air");
    ASSERT_NE(cave, nullptr);
    const nbt::ByteArray& data = *blocks.get<Kind::ByteArray>("Data");
    EXPECT_EQ(std::count(data.begin(), data.end(), static_cast<std::int8_t>(*cave)), 89);
  }
  {
    SCOPED_TRACE("Litematica metadata");
    const char* name = "litematic/ritematica_test.litematic";
    auto got = read(name);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    const Metadata& m = got->metadata;
    EXPECT_TRUE(m.name && m.created && m.modified) << metadata_text(m);
    auto again = through(name, to_litematic, [](std::unique_ptr<BufferedReader> in) {
      return std::make_unique<LitematicSchematicInputStream>(std::move(in));
    });
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ(again->metadata, m);
  }
}

}  // namespace
}  // namespace tessra
