// Hostile inputs found by fuzzing end with a clear error, never a crash, a hang or memory far
// beyond their size.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formats/structure/structure_reader.hpp"
#include "formats/trq/trq_reader.hpp"
#include "io/memory.hpp"
#include "nbt/encode.hpp"
#include "support/trq_builder.hpp"

namespace tessra {
namespace {

using testing::TrqBuilder;

template <class Reader>
ReadResult read_all(const std::vector<std::byte>& bytes, std::size_t& blocks_seen) {
  Reader reader(std::make_unique<BufferedReader>(std::make_unique<MemorySource>(bytes)));
  std::vector<Block> blocks;
  for (;;) {
    blocks.clear();
    ReadResult r = reader.read(blocks, 4096);
    if (!r || !*r) return r;
    blocks_seen += **r;
  }
}

// 256 fresh properties, the most one difference may add.
std::string widening_difference(int step) {
  std::string diff = "+";
  for (int p = 0; p < 256; ++p) {
    if (p > 0) diff += ',';
    diff += "k" + std::to_string(step) + "x" + std::to_string(p) + "=v";
  }
  return diff;
}

TEST(HostileTrq, GrowingAndCopiedPaletteStatesAreRefusedBeforeMemoryRunsAway) {
  // Each difference widens the last state by 256 properties, and each empty
  // difference copies the widest one in three bytes. Unbounded, these streams
  // of under a megabyte ask for about 1.5 and 20 gigabytes.
  struct Case {
    const char* name;
    int chain;
    int copies;
  };
  for (const Case& c : {Case{"chain only", 300, 0}, Case{"copies of a wide state", 60, 20000}}) {
    TrqBuilder b;
    b.header(Boundary{0, 0, 0, 4, 4, 4}).define("minecraft:stone");
    for (int k = 0; k < c.chain; ++k) b.define_diff(2 + 2 * k, widening_difference(k));
    for (int k = 0; k < c.copies; ++k) b.define_diff(2 + 2 * c.chain, "");
    b.single(2);
    ASSERT_LT(b.bytes().size(), std::size_t{1} << 20) << c.name;

    std::size_t seen = 0;
    const ReadResult r = read_all<TRQSchematicInputStream>(b.bytes(), seen);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message, "TRQ: Palette too large: its block states take more than 64 MiB")
        << c.name;
    EXPECT_EQ(seen, 0u) << c.name;
  }
}

TEST(HostileTrq, LargeRealisticPaletteStillReads) {
  // Far more distinct states than a real file holds, each with a few
  // properties and defined by difference as the writer does: under the bound.
  constexpr int kStates = 40000;
  TrqBuilder b;
  b.header(Boundary{0, 0, 0, kStates, 1, 1})
      .define("minecraft:oak_stairs[facing=east,half=top,shape=straight]");
  for (int k = 1; k < kStates; ++k) {
    b.define_diff(2, ":block_" + std::to_string(k) + "+shape=s" + std::to_string(k % 5) +
                         ",waterlogged=false");
  }
  for (int k = 0; k < kStates; ++k) b.single(2 + 2 * k);

  std::size_t seen = 0;
  const ReadResult r = read_all<TRQSchematicInputStream>(b.bytes(), seen);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(seen, static_cast<std::size_t>(kStates));
}

// A structure document streamed entry by entry: the box, `palette_size`
// entries made by `entry(writer, i)` and `block_count` blocks of state 0 at
// `position(i)`.
template <class Entry, class Position>
std::vector<std::byte> structure(std::int32_t size, int palette_size, Entry entry, int block_count,
                                 Position position) {
  std::vector<std::byte> bytes;
  BufferedWriter out(std::make_unique<VectorSink>(bytes));
  nbt::Writer w(out);
  auto ok = [](const Result<void>& r) { ASSERT_TRUE(r.has_value()) << r.error().message; };
  ok(w.begin_compound(""));
  ok(w.begin_list("size", nbt::Kind::Int, 3));
  for (int axis = 0; axis < 3; ++axis) ok(w.write_int(size));
  ok(w.end_list());
  ok(w.begin_list("palette", nbt::Kind::Compound, palette_size));
  for (int i = 0; i < palette_size; ++i) {
    ok(w.begin_compound());
    entry(w, i);
    ok(w.end_compound());
  }
  ok(w.end_list());
  ok(w.begin_list("blocks", nbt::Kind::Compound, block_count));
  for (int i = 0; i < block_count; ++i) {
    const BlockPosition p = position(i);
    ok(w.begin_compound());
    ok(w.begin_list("pos", nbt::Kind::Int, 3));
    ok(w.write_int(p.x));
    ok(w.write_int(p.y));
    ok(w.write_int(p.z));
    ok(w.end_list());
    ok(w.write_int("state", 0));
    ok(w.end_compound());
  }
  ok(w.end_list());
  ok(w.end_compound());
  ok(out.flush());
  return bytes;
}

void stone(nbt::Writer& w, int) { (void)w.write_string("Name", "minecraft:stone"); }

TEST(HostileMojang, PaletteEntriesCannotInheritALongName) {
  // Were an entry without "Name" to take the previous one's, one long name
  // and many entries that differ only in a short property would make a large
  // state each: about 1.2 GB from a document of a few hundred kB. Such an
  // entry is refused at once.
  const std::string long_name = "minecraft:" + std::string(60000, 'a');
  const auto bytes = structure(
      2, 20000,
      [&](nbt::Writer& w, int i) {
        if (i == 0) (void)w.write_string("Name", long_name);
        (void)w.write_string("p", std::to_string(i));
      },
      1,
      [](int) {
        return BlockPosition{0, 0, 0};
      });
  ASSERT_LT(bytes.size(), std::size_t{1} << 20);

  std::size_t seen = 0;
  const ReadResult r = read_all<MojangSchematicInputStream>(bytes, seen);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Mojang: Palette entry 1 has no 'Name' String");
}

TEST(HostileMojang, BlocksScatteredOneToARegionAreRefused) {
  // One block in each 16x16x16 region of a huge box: unbounded, each costs a
  // region of the store and a walk over its 4096 positions.
  const auto bytes = structure(1'000'000, 1, stone, 30000, [](int i) {
    return BlockPosition{(i % 100) * 16, (i / 100 % 100) * 16, i / 10000 * 16};
  });
  std::size_t seen = 0;
  const ReadResult r = read_all<MojangSchematicInputStream>(bytes, seen);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "Mojang: Blocks too scattered: 4097 regions of 16x16x16 positions hold 4097 blocks");
}

TEST(HostileMojang, ThinButFilledShapesStillRead) {
  // A line fills only 16 positions of each region it crosses, the fewest a
  // connected shape gives, over more regions than are free of the check.
  constexpr int kLength = 16 * 4200;
  const auto bytes = structure(kLength, 1, stone, kLength, [](int i) {
    return BlockPosition{0, 0, i};
  });
  std::size_t seen = 0;
  const ReadResult r = read_all<MojangSchematicInputStream>(bytes, seen);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(seen, static_cast<std::size_t>(kLength));
}

TEST(HostileMojang, ASizeListRepeatedAfterTheBlocksDoesNotHideTheirBox) {
  // Found by fuzzing: a second "size" with a zero axis after the blocks made
  // the reader hand out blocks while reporting no box.
  const std::vector<std::uint8_t> raw = {
      0x0a, 0x00, 0x00, 0x03, 0x00, 0x0b, 0x44, 0x61, 0x74, 0x61, 0x56, 0x65, 0x72, 0x73, 0x69,
      0x6f, 0x6e, 0x00, 0x00, 0x0d, 0x89, 0x09, 0x00, 0x04, 0x73, 0x69, 0x7a, 0x65, 0x03, 0x00,
      0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x20, 0x01, 0x00, 0x00, 0x00, 0x01,
      0x09, 0x00, 0x07, 0x70, 0x61, 0x6c, 0x65, 0x74, 0x74, 0x65, 0x0a, 0x00, 0x00, 0x00, 0x02,
      0x08, 0x00, 0x04, 0x4e, 0x61, 0x6d, 0x65, 0x00, 0x0f, 0x6d, 0x69, 0x6e, 0x65, 0x63, 0x72,
      0x61, 0x66, 0x74, 0x3a, 0x73, 0x74, 0x6f, 0x6e, 0x65, 0x00, 0x08, 0x00, 0x04, 0x4e, 0x61,
      0x6d, 0x65, 0x00, 0x0d, 0x6d, 0x69, 0x6e, 0x65, 0x63, 0x72, 0x61, 0x66, 0x74, 0x3a, 0x61,
      0x69, 0x72, 0x00, 0x09, 0x00, 0x06, 0x62, 0x6c, 0x6f, 0x63, 0x6b, 0x73, 0x0a, 0x00, 0x00,
      0x00, 0x01, 0x09, 0x00, 0x03, 0x70, 0x6f, 0x73, 0x03, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x05, 0x73, 0x74,
      0x61, 0x74, 0x65, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x0b, 0x44, 0x61, 0x74, 0x61,
      0x56, 0x65, 0x72, 0x73, 0x69, 0x6f, 0x6e, 0x00, 0x00, 0x0d, 0x89, 0x09, 0x00, 0x04, 0x73,
      0x69, 0x7a, 0x65, 0x03, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x20,
      0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x09, 0x00, 0x07, 0x70, 0x61,
      0x6c, 0x65, 0x74, 0x74, 0x65, 0x0a, 0x00, 0x00, 0x00, 0x02, 0x08, 0x00, 0x04, 0x4e, 0x61,
      0x6d, 0x65, 0x00, 0x0f, 0x6d, 0x69, 0x6e, 0x65, 0x63, 0x72, 0x61, 0x66, 0x74, 0x3a, 0x73,
      0x74, 0x6f, 0x6e, 0x65, 0x00, 0x08, 0x00, 0x04, 0x4e, 0x61, 0x6d, 0x65, 0x00, 0x0d, 0x6d,
      0x69, 0x6e, 0x65, 0x63, 0x72, 0x61, 0x66, 0x74, 0x3a, 0x61, 0x69, 0x72, 0x00, 0x09, 0x00,
      0x06, 0x62, 0x6c, 0x6f, 0x63, 0x6b, 0x73, 0x0a, 0x00, 0x00, 0x00, 0x01, 0x09, 0x00, 0x03,
      0x70, 0x6f, 0x73, 0x03, 0x00, 0x00, 0x00, 0x02, 0x00, 0x09, 0x00, 0x03, 0x70, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x05, 0x73, 0x74, 0x00,
  };
  std::vector<std::byte> bytes(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) bytes[i] = static_cast<std::byte>(raw[i]);
  MojangSchematicInputStream reader(
      std::make_unique<BufferedReader>(std::make_unique<MemorySource>(bytes)));
  std::vector<Block> blocks;
  const ReadResult r = reader.read(blocks, 4096);
  if (!r || !*r || blocks.empty()) return;  // refusing the file is fine too
  const auto box = reader.boundary();
  ASSERT_TRUE(box.has_value()) << box.error().message;
  ASSERT_TRUE(box->has_value());
  for (const Block& b : blocks) EXPECT_TRUE((*box)->contains(b.position)) << b.position.to_string();
}

}  // namespace
}  // namespace tessra
