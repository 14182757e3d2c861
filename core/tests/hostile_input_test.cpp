// Hostile inputs found by fuzzing end with a clear error, never a crash, a hang or memory far
// beyond their size.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "io/memory.hpp"
#include "stream/trq_reader.hpp"
#include "support/trq_builder.hpp"

namespace tessra {
namespace {

using testing::TrqBuilder;

ReadResult read_all(const std::vector<std::byte>& bytes, std::size_t& blocks_seen) {
  TRQSchematicInputStream reader(
      std::make_unique<BufferedReader>(std::make_unique<MemorySource>(bytes)));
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
    diff += "k" + std::to_string(step) + "x" + std::to_string(p) + "=";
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
  for (const Case& c : {Case{"chain only", 400, 0}, Case{"copies of a wide state", 60, 20000}}) {
    TrqBuilder b;
    b.header(Boundary{0, 0, 0, 4, 4, 4}).define("minecraft:stone");
    for (int k = 0; k < c.chain; ++k) b.define_diff(2 + 2 * k, widening_difference(k));
    for (int k = 0; k < c.copies; ++k) b.define_diff(2 + 2 * c.chain, "");
    b.single(2);
    ASSERT_LT(b.bytes().size(), std::size_t{1} << 20) << c.name;

    std::size_t seen = 0;
    const ReadResult r = read_all(b.bytes(), seen);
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
  const ReadResult r = read_all(b.bytes(), seen);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(seen, static_cast<std::size_t>(kStates));
}

}  // namespace
}  // namespace tessra
