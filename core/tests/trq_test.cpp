// TRQ streams are written byte for byte as laid out, read back to the same blocks, and never end
// quietly when cut.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/block_state.hpp"
#include "detect/any_reader.hpp"
#include "formats/trq/trq_reader.hpp"
#include "formats/trq/trq_writer.hpp"
#include "io/memory.hpp"
#include "io/varint.hpp"
#include "support/blocks.hpp"
#include "support/fake_io.hpp"
#include "support/gzip.hpp"
#include "support/trq_builder.hpp"

namespace tessra {
namespace {

using testing::describe;
using testing::gzip;
using testing::gzip_chain_into;
using testing::gzip_chain_over;
using testing::read_all;
using testing::state;
using testing::TrqBuilder;

// Largest int32, 2147483647, which is the most positions a TRQ stream can number; it serves both
// as a box extent that just fits and as the five-byte VarInt case.
constexpr std::int32_t kIntMax = std::numeric_limits<std::int32_t>::max();
// All six axis orders, looped over by the round trip below; the header tests show XYZ written as
// byte 0 and ZYX as byte 5.
constexpr AxisOrder kOrders[] = {AxisOrder::XYZ, AxisOrder::XZY, AxisOrder::YXZ,
                                 AxisOrder::YZX, AxisOrder::ZXY, AxisOrder::ZYX};

// Shorthand for a Block at (x, y, z) holding state s, which keeps the case tables short.
Block block(std::int32_t x, std::int32_t y, std::int32_t z, const StateRef& s) {
  return Block{{x, y, z}, s};
}

// A writer over an in-memory sink; the bytes are complete after `complete`.
struct Written {
  // Declared before writer, so it is constructed before the VectorSink that receives it in the
  // initialiser list and destroyed after the writer; tests read it only once complete has run.
  std::vector<std::byte> bytes;
  std::unique_ptr<TRQSchematicOutputStream> writer;

  Written(const Boundary& b, AxisOrder order = AxisOrder::XYZ)
      : writer(std::make_unique<TRQSchematicOutputStream>(
            std::make_unique<BufferedWriter>(std::make_unique<VectorSink>(bytes)), order, b)) {}
};

// Sends each inner vector as its own write call, then completes. The split matters: runs of equal
// states do not merge across calls, so {{a,b}} and {{a},{b}} give different bytes.
std::vector<std::byte> write_batches(const Boundary& b,
                                     const std::vector<std::vector<Block>>& batches,
                                     AxisOrder order = AxisOrder::XYZ) {
  Written w(b, order);
  // EXPECT, not ASSERT, because gtest's fatal assertions only work in void functions; on failure
  // the bytes produced so far are still returned, and the caller's comparison fails as well.
  for (const auto& batch : batches) EXPECT_TRUE(w.writer->write(batch).has_value());
  EXPECT_TRUE(w.writer->complete().has_value());
  return w.bytes;
}

// Takes the bytes by value so callers can pass a temporary or a cut copy; they are moved into the
// MemorySource, which the reader sees through a BufferedReader.
std::unique_ptr<TRQSchematicInputStream> reader_over(std::vector<std::byte> bytes) {
  return std::make_unique<TRQSchematicInputStream>(
      std::make_unique<BufferedReader>(std::make_unique<MemorySource>(std::move(bytes))));
}

// ---------------------------------------------------------------------------
// VarInts

TEST(VarInt, EncodesAndDecodesAtEveryLength) {
  // One value and its exact encoding, kept as ints so the table can be written in hex.
  struct Case {
    std::int32_t value;
    std::vector<int> bytes;
  };
  // Each case sits at a length edge: 127 is the largest one-byte value, and 128 the smallest
  // two-byte one (low seven bits 0 with the continuation bit, giving 0x80, then 1). Negatives are
  // taken as 32-bit unsigned, so they take five bytes, and the fifth byte holds the top four bits:
  // 0x0f for -1 and 0x08 for INT32_MIN.
  const Case cases[] = {
      {0, {0x00}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {16383, {0xff, 0x7f}},
      {16384, {0x80, 0x80, 0x01}},
      {kIntMax, {0xff, 0xff, 0xff, 0xff, 0x07}},
      {-1, {0xff, 0xff, 0xff, 0xff, 0x0f}},
      {std::numeric_limits<std::int32_t>::min(), {0x80, 0x80, 0x80, 0x80, 0x08}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::vector<std::byte> expected;
    for (int b : c.bytes) expected.push_back(static_cast<std::byte>(b));
    std::vector<std::byte> encoded;
    // append_var_int appends to the vector, which starts empty, so encoded holds only this value's
    // bytes.
    append_var_int(encoded, c.value);
    EXPECT_EQ(encoded, expected);
    // Followed by a stray byte, which the decoder must leave alone.
    encoded.push_back(std::byte{0x99});
    // length counts only the bytes of the VarInt itself, so it must equal the expected size and
    // leave out the 0x99.
    const VarIntDecoded d = decode_var_int(encoded);
    EXPECT_EQ(d.status, VarIntStatus::kOk);
    EXPECT_EQ(d.value, c.value);
    EXPECT_EQ(d.length, expected.size());
    // Dropping the stray byte and then the last real one leaves a VarInt whose final byte still
    // has its continuation bit set, or nothing at all for one-byte values; both must report
    // kTruncated rather than a value.
    encoded.pop_back();
    encoded.pop_back();
    EXPECT_EQ(decode_var_int(encoded).status, VarIntStatus::kTruncated);
  }
  // The first four bytes give 28 bits, so only four bits of the fifth byte fit in 32; 0x7f must
  // therefore decode exactly like 0x0f.
  const std::byte high_bits[] = {std::byte{0xff}, std::byte{0xff}, std::byte{0xff}, std::byte{0xff},
                                 std::byte{0x7f}};
  EXPECT_EQ(decode_var_int(high_bits).value, -1);  // bits 4 to 6 of the fifth byte are dropped
  // Five bytes with the continuation bit, then a sixth: the decoder must report kTooBig rather
  // than read on or wrap.
  const std::byte six[] = {std::byte{0x80}, std::byte{0x80}, std::byte{0x80},
                           std::byte{0x80}, std::byte{0x80}, std::byte{0x01}};
  EXPECT_EQ(decode_var_int(six).status, VarIntStatus::kTooBig);
}

// ---------------------------------------------------------------------------
// Writer

TEST(TrqWriter, HeaderHoldsMinimaMaximaAndOrder) {
  // Minimum 0,0,0 and size 2,3,4. After the magic, the header holds version 1, the three minima,
  // the maxima as minimum plus size minus one (1, 2, 3), and one order byte, 0 for XYZ.
  const Boundary b{0, 0, 0, 2, 3, 4};
  const std::vector<std::byte> expected =
      TrqBuilder().magic().raw({0x01, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x00}).bytes();
  // {{}} is one empty batch; the {} below sends no batch at all.
  EXPECT_EQ(write_batches(b, {{}}), expected);
  // Completing without any write gives the same header, not an empty stream.
  EXPECT_EQ(write_batches(b, {}), expected);
}

TEST(TrqWriter, NegativeMinimaUseFiveByteVarInts) {
  // Maxima come from minimum plus size minus one: x is -1+2-1 = 0, y stays -300, and z is
  // INT32_MIN+4. The order byte for ZYX is 5.
  const Boundary b{-1, -300, std::numeric_limits<std::int32_t>::min(), 2, 1, 5};
  const auto bytes = write_batches(b, {}, AxisOrder::ZYX);
  const auto expected = TrqBuilder()
                            .magic()
                            .raw({0x01, 0xff, 0xff, 0xff, 0xff, 0x0f})  // -1
                            .var_int(-300)
                            .raw({0x80, 0x80, 0x80, 0x80, 0x08})  // INT32_MIN
                            .raw({0x00})                          // max x = 0
                            .var_int(-300)
                            .var_int(std::numeric_limits<std::int32_t>::min() + 4)
                            .raw({0x05})
                            .bytes();
  EXPECT_EQ(bytes, expected);
  // The stream ends right after the header; reading must give back the same box and zero blocks
  // rather than an error.
  auto reader = reader_over(bytes);
  auto read_back = reader->boundary();
  ASSERT_TRUE(read_back.has_value()) << read_back.error().message;
  EXPECT_EQ(*read_back, std::optional<Boundary>(b));
  EXPECT_EQ(reader->read_to_end_into_vec().value().size(), 0u);
}

TEST(TrqWriter, BodyCoversPositionsWithRunsAndAirGaps) {
  const StateRef stone = state("minecraft:stone");
  const StateRef log = state("minecraft:oak_log[axis=y]");
  const Boundary line{0, 0, 0, 1, 1, 10};
  // Each case holds the box, the batches to write, and the body expected after the header.
  struct Case {
    const char* name;
    Boundary box;
    std::vector<std::vector<Block>> batches;
    TrqBuilder body;
  };
  // Palette ids go 2, 4, 6 in definition order; single(id) covers one position and run(id, n)
  // covers n. Positions a batch skips are filled with air, but nothing follows the last block: in
  // the first case index 0 is one air, 1 and 2 are a stone run, and index 3 gets nothing. In the
  // last case stone keeps id 2 after oak_log (4) and air (6) arrive, the gap at 2 and 3 is an air
  // run defined against stone, and the final stone reuses id 2.
  const Case cases[] = {
      {"stone at 1 and 2 of four",
       {0, 0, 0, 1, 1, 4},
       {{block(0, 0, 1, stone), block(0, 0, 2, stone)}},
       TrqBuilder().define("minecraft:air").single(2).define_diff(2, ":stone").run(4, 2)},
      {"first block at 5 gets an air gap",
       line,
       {{block(0, 0, 5, stone)}},
       TrqBuilder().define("minecraft:air").run(2, 5).define_diff(2, ":stone").single(4)},
      {"equal neighbours in one batch merge into a run",
       line,
       {{block(0, 0, 0, stone), block(0, 0, 1, stone)}},
       TrqBuilder().define("minecraft:stone").run(2, 2)},
      {"equal neighbours in two batches stay apart",
       line,
       {{block(0, 0, 0, stone)}, {block(0, 0, 1, stone)}},
       TrqBuilder().define("minecraft:stone").single(2).single(2)},
      {"nothing is written after the last block",
       line,
       {{block(0, 0, 0, log)}},
       TrqBuilder().define("minecraft:oak_log[axis=y]").single(2)},
      {"a state already defined is reused after a gap",
       line,
       {{block(0, 0, 0, stone), block(0, 0, 1, log), block(0, 0, 4, stone)}},
       TrqBuilder()
           .define("minecraft:stone")
           .single(2)
           .define_diff(2, ":oak_log+axis=y")
           .single(4)
           .define_diff(2, ":air")
           .run(6, 2)
           .single(2)},
  };
  // Expected bytes are the builder's header for the box followed by the case's body, so only the
  // body differs between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::byte> expected = TrqBuilder().header(c.box).bytes();
    expected.insert(expected.end(), c.body.bytes().begin(), c.body.bytes().end());
    EXPECT_EQ(write_batches(c.box, c.batches), expected);
  }
}

TEST(TrqWriter, DefinitionsUseTheShortestCarriedDifference) {
  const Boundary b{0, 0, 0, 1, 1, 8};
  const StateRef stairs =
      state("minecraft:oak_stairs[facing=east,half=top,shape=straight,waterlogged=false]");
  const StateRef stone = state("minecraft:stone");
  const StateRef spruce_stairs =
      state("minecraft:spruce_stairs[facing=east,half=top,shape=straight,waterlogged=false]");
  // Built with make rather than state(); its name holds '/', which forces a full definition below.
  const StateRef odd = BlockState::make("minecraft:odd/name", {});
  // Four blocks at indices 0 to 3, each a new state, so they get ids 2, 4, 6 and 8 in that order.
  const auto bytes = write_batches(b, {{block(0, 0, 0, stairs), block(0, 0, 1, stone),
                                        block(0, 0, 2, spruce_stairs), block(0, 0, 3, odd)}});
  const auto expected =
      TrqBuilder()
          .header(b)
          .define("minecraft:oak_stairs[facing=east,half=top,shape=straight,waterlogged=false]")
          .single(2)
          // Longer than "minecraft:stone", yet a difference is what the second state gets.
          .define_diff(2, ":stone-facing,half,shape,waterlogged")
          .single(4)
          // Against the stairs (":spruce_stairs"), not the later, farther stone.
          .define_diff(2, ":spruce_stairs")
          .single(6)
          // No difference can carry a name with "/".
          .define("minecraft:odd/name")
          .single(8)
          .bytes();
  EXPECT_EQ(bytes, expected);
}

TEST(TrqWriter, RefusesBlocksBelowTheCursor) {
  const StateRef stone = state("minecraft:stone");
  const Boundary b{0, 0, 0, 1, 1, 10};
  {
    Written w(b);
    // After blocks at 0, 1 and 2 the cursor is 3, one past the last written index.
    ASSERT_TRUE(w.writer->write(
        std::vector{block(0, 0, 0, stone), block(0, 0, 1, stone), block(0, 0, 2, stone)}));
    // The cursor persists across write calls, so a later batch cannot go back to 2.
    auto r = w.writer->write(std::vector{block(0, 0, 2, stone)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "TRQ: Blocks out of order. Current cursor at 3, but received block at 2");
  }
  {
    Written w(b);
    // A duplicate inside one batch is refused too: the first block at 4 moves the cursor to 5, and
    // the second is then below it.
    auto r = w.writer->write(std::vector{block(0, 0, 4, stone), block(0, 0, 4, stone)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "TRQ: Blocks out of order. Current cursor at 5, but received block at 4");
  }
}

TEST(TrqWriter, RefusesBlocksOutsideTheBoundaryBeforeWritingThem) {
  const StateRef stone = state("minecraft:stone");
  const Boundary b{0, 0, 0, 1, 2, 2};
  struct Case {
    const char* name;
    BlockPosition outside;
  };
  const Case cases[] = {
      // Its index (2) would continue the run of the two blocks before it.
      {"just past the fast axis", {0, 0, 2}},
      {"far beyond", {1000, -5, 70000}},
      {"below the minimum", {0, -1, 0}},
  };
  // The bytes for just the two in-range blocks. Each failing write must leave exactly these, so
  // the outside block is checked before it can join or extend the stone run.
  const auto accepted = write_batches(b, {{block(0, 0, 0, stone), block(0, 0, 1, stone)}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Written w(b);
    auto r = w.writer->write(
        std::vector{block(0, 0, 0, stone), block(0, 0, 1, stone), Block{c.outside, stone}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "TRQ: Block at " + c.outside.to_string() +
                                     " is outside the boundary " + b.to_string());
    // A refused write does not close the stream: complete still succeeds and ends the run at two
    // blocks.
    ASSERT_TRUE(w.writer->complete());
    EXPECT_EQ(w.bytes, accepted);
  }
}

TEST(TrqWriter, RefusesBoxesTooLargeToNumber) {
  const Boundary big{0, 0, 0, 2048, 1024, 1024};  // 2^31 positions
  Written w(big);
  // Even an empty batch is refused, so the box's size is checked on the first write, not only when
  // a block arrives.
  auto r = w.writer->write(std::vector<Block>{});
  ASSERT_FALSE(r);
  // 2048*1024*1024 is 2147483648, one past kIntMax.
  EXPECT_EQ(r.error().message,
            "TRQ: Boundary " + big.to_string() +
                " holds 2147483648 positions, more than the 2147483647 a TRQ stream can hold");
  // The refusal sticks: complete fails as well, and no header reaches the sink.
  EXPECT_FALSE(w.writer->complete());
  EXPECT_TRUE(w.bytes.empty());
}

TEST(TrqWriter, LargestBoxRoundTripsWithItsLongestGap) {
  // kIntMax positions along x and one each along y and z, so the count equals the limit exactly
  // and is allowed.
  const Boundary widest{-5, 7, 9, kIntMax, 1, 1};
  const StateRef stone = state("minecraft:stone");
  // x = kIntMax-6 is index kIntMax-6-(-5) = kIntMax-1, the last position, so everything before it
  // is one air run of kIntMax-1 positions.
  const std::vector<Block> last{block(kIntMax - 6, 7, 9, stone)};
  const auto bytes = write_batches(widest, {last});
  EXPECT_EQ(bytes, TrqBuilder()
                       .header(widest)
                       .define("minecraft:air")
                       .run(2, kIntMax - 1)
                       .define_diff(2, ":stone")
                       .single(4)
                       .bytes());
  auto reader = reader_over(bytes);
  // Reading must skip the whole air run without handing out blocks and yield just the stone.
  auto blocks = read_all(*reader);
  ASSERT_TRUE(blocks) << blocks.error().message;
  EXPECT_EQ(describe(*blocks), describe(last));
}

TEST(TrqWriter, ClosedStreamRefusesWrites) {
  // A one-position box. complete closes it, and any later write fails with a fixed message.
  Written w(Boundary{0, 0, 0, 1, 1, 1});
  ASSERT_TRUE(w.writer->complete());
  auto r = w.writer->write(std::vector{block(0, 0, 0, state("minecraft:stone"))});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "TRQ: Stream is closed");
}

TEST(TrqWriter, SinkFailuresAreReported) {
  const StateRef stone = state("minecraft:stone");
  {
    testing::SinkLog log;
    testing::SinkScript script;
    // The sink's first write fails; the writer has to pass the sink's own message up unchanged.
    script.failing_writes = {0};
    // BufferedWriter gets a second argument of 1 here, unlike the other chains; with it, the
    // failing sink write already surfaces from write.
    TRQSchematicOutputStream w(
        std::make_unique<BufferedWriter>(std::make_unique<testing::ScriptedSink>(log, script), 1),
        AxisOrder::XYZ, Boundary{0, 0, 0, 1, 1, 1});
    auto r = w.write(std::vector{block(0, 0, 0, stone)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "sink broke");
  }
  {
    testing::SinkLog log;
    testing::SinkScript script;
    // Only finish fails here, so the write succeeds and the error first shows from complete.
    script.fail_finish = true;
    TRQSchematicOutputStream w(
        std::make_unique<BufferedWriter>(std::make_unique<testing::ScriptedSink>(log, script)),
        AxisOrder::XYZ, Boundary{0, 0, 0, 1, 1, 1});
    ASSERT_TRUE(w.write(std::vector{block(0, 0, 0, stone)}));
    auto r = w.complete();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "sink broke");
    // complete called finish once, and bytes did reach the sink despite the failure.
    EXPECT_EQ(log.finishes, 1);
    EXPECT_FALSE(log.bytes.empty());
  }
}

// ---------------------------------------------------------------------------
// Reader

TEST(TrqReader, HeaderOnlyAndAllAirStreamsHoldNoBlocks) {
  // 1000^3 = 10^9 positions, below the 2147483647 limit.
  const Boundary b{3, -4, 5, 1000, 1000, 1000};
  for (const bool all_air : {false, true}) {
    SCOPED_TRACE(all_air);
    TrqBuilder stream;
    stream.header(b);
    // Air runs over indices 0 to 999,999,998 and the cave_air single fills the last index,
    // 999,999,999; neither is handed out as a block.
    if (all_air)
      stream.define("minecraft:air")
          .run(2, 999'999'999)
          .define("minecraft:cave_air[foo=bar]")
          .single(4);
    auto reader = reader_over(stream.bytes());
    auto bound = reader->boundary();
    ASSERT_TRUE(bound) << bound.error().message;
    EXPECT_EQ(*bound, std::optional<Boundary>(b));
    std::vector<Block> blocks;
    // The reader must skip all the air in one read and report kEndOfStream directly, not a count
    // of 0 first.
    auto first = reader->read(blocks, 4096);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(*first, kEndOfStream);
    EXPECT_TRUE(blocks.empty());
  }
}

TEST(TrqReader, RunsResumeAcrossReads) {
  // Sizes 2,1,3 with z fastest: index 3 is (11,20,30), since (1*1+0)*3+0 = 3.
  const Boundary b{10, 20, 30, 2, 1, 3};
  auto reader = reader_over(TrqBuilder()
                                .header(b)
                                .define("minecraft:air")
                                .single(2)
                                .define_diff(2, ":stone")
                                .run(4, 3)
                                .bytes());
  const BlockPosition expected[] = {{10, 20, 31}, {10, 20, 32}, {11, 20, 30}};
  std::vector<Block> blocks;
  for (const BlockPosition& p : expected) {
    // A limit of 1 splits the three-position stone run across three calls, so the reader has to
    // keep what is left of the run between them.
    auto n = reader->read(blocks, 1);
    ASSERT_TRUE(n) << n.error().message;
    ASSERT_EQ(*n, std::optional<std::size_t>(1));
    EXPECT_EQ(blocks.back().position, p);
    EXPECT_EQ(blocks.back().state->to_string(), "minecraft:stone");
  }
  auto end = reader->read(blocks, 1);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, kEndOfStream);
  // A limit of 0 appends nothing and is not the end.
  auto again = reader_over(TrqBuilder().header(b).define("minecraft:stone").single(2).bytes());
  EXPECT_EQ(again->read(blocks, 0).value(), std::optional<std::size_t>(0));
  EXPECT_EQ(again->read(blocks, 5).value(), std::optional<std::size_t>(1));
}

TEST(TrqReader, SkipsAcrossTheLargestBoxes) {
  // 2047 x 1024 x 1024 positions, just below the 2^31 a stream can number.
  const Boundary box{-7, 0, 0, 2047, 1024, 1024};
  // Index 2^30 is an x offset of 2^30/(1024*1024) = 1024 with y and z at 0, hence x = -7+1024
  // below.
  constexpr std::int32_t kGap = 1 << 30;
  auto reader = reader_over(TrqBuilder()
                                .header(box)
                                .define("minecraft:air")
                                .run(2, kGap)
                                .define_diff(2, ":stone")
                                .run(4, 2)
                                .bytes());
  auto blocks = read_all(*reader, 1);
  ASSERT_TRUE(blocks) << blocks.error().message;
  EXPECT_EQ(describe(*blocks), describe({block(-7 + 1024, 0, 0, state("minecraft:stone")),
                                         block(-7 + 1024, 0, 1, state("minecraft:stone"))}));
  // An endless (negative) run of air walks to the end of the box at once.
  auto endless = reader_over(TrqBuilder().header(box).define("minecraft:air").run(2, -1).bytes());
  std::vector<Block> none;
  // The count in the message is every position walked, air included: all 2047*1024*1024 =
  // 2146435072 of the box.
  auto r = endless->read(none, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "TRQ: Ran out of positions in boundary after reading 2146435072 blocks");
}

TEST(TrqReader, RefusesBoxesTooLargeToNumber) {
  // As the writer refuses them: an endless run of stone over the largest box
  // would otherwise hand out blocks for days.
  struct Case {
    Boundary box;
    const char* count;
  };
  // The first count is kIntMax cubed, which needs more than 64 bits; the second is 2^31, one past
  // the limit.
  const Case cases[] = {
      {{0, 0, 0, kIntMax, kIntMax, kIntMax}, "9903520300447984150353281023"},
      {{-3, 5, 0, 2048, 1024, 1024}, "2147483648"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.box.to_string());
    auto reader =
        reader_over(TrqBuilder().header(c.box).define("minecraft:stone").run(2, -1).bytes());
    const std::string message = "TRQ: Boundary " + c.box.to_string() + " holds " + c.count +
                                " positions, more than the 2147483647 a TRQ stream can hold";
    auto b = reader->boundary();
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message, message);
    std::vector<Block> blocks;
    // A fresh reader, so read must check the box by itself, without boundary having run first.
    auto again =
        reader_over(TrqBuilder().header(c.box).define("minecraft:stone").run(2, -1).bytes());
    auto r = again->read(blocks, 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, message);
    // Nothing from the endless stone run is handed out before the refusal.
    EXPECT_TRUE(blocks.empty());
  }
  // The largest box that can be numbered is read.
  auto largest = reader_over(TrqBuilder().header(Boundary{0, 0, 0, 1, 1, kIntMax}).bytes());
  EXPECT_TRUE(largest->boundary());
}

TEST(TrqReader, FifthVarIntByteCountsOnlyItsLowFourBits) {
  // After the magic and version 1, min x is ff ff ff ff 7f, which decodes to -1; max x of -1 then
  // gives a size of 1 along x.
  auto bytes = TrqBuilder()
                   .magic()
                   .raw({0x01, 0xff, 0xff, 0xff, 0xff, 0x7f})
                   .var_int(0)
                   .var_int(0)
                   .var_int(-1)
                   .var_int(0)
                   .var_int(0)
                   .raw({0})
                   .bytes();
  auto b = reader_over(bytes)->boundary();
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(b->value(), (Boundary{-1, 0, 0, 1, 1, 1}));
}

TEST(TrqReader, EmptyAndNegativeSizedBoxesHaveNoPositions) {
  // max = min - 1 gives size 0; max further below min gives a negative size.
  for (const std::int32_t max_z : {4, -3}) {
    SCOPED_TRACE(max_z);
    // Version 1, minima 0,0,5 and maxima 0,0,max_z, so d_z is 0 for a max of 4 and -7 for a max of
    // -3.
    auto bytes = TrqBuilder()
                     .magic()
                     .var_int(1)
                     .var_int(0)
                     .var_int(0)
                     .var_int(5)
                     .var_int(0)
                     .var_int(0)
                     .var_int(max_z)
                     .raw({0})
                     .define("minecraft:stone")
                     .single(2)
                     .bytes();
    auto reader = reader_over(bytes);
    auto b = reader->boundary();
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)->d_z, max_z - 5 + 1);
    std::vector<Block> blocks;
    // The single stone has no position to land on, so reading fails after 0 blocks instead of
    // placing it.
    auto r = reader->read(blocks, 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "TRQ: Ran out of positions in boundary after reading 0 blocks");
  }
}

TEST(TrqReader, DefinitionAtTheEndEndsCleanly) {
  const Boundary b{0, 0, 0, 1, 1, 4};
  // A run of 2 fills both positions; then comes a difference definition that no command uses.
  auto reader = reader_over(
      TrqBuilder().header(b).define("minecraft:stone").run(2, 2).define_diff(2, ":dirt").bytes());
  std::vector<Block> blocks;
  EXPECT_EQ(reader->read(blocks, 10).value(), std::optional<std::size_t>(2));
  // Once ended, further reads keep returning kEndOfStream rather than an error.
  EXPECT_EQ(reader->read(blocks, 10).value(), kEndOfStream);
  EXPECT_EQ(reader->read(blocks, 10).value(), kEndOfStream);
}

TEST(TrqReader, ReportsEveryFault) {
  // Two positions along z, so any run longer than 2 overflows the box.
  const Boundary b{0, 0, 0, 1, 1, 2};
  struct Case {
    const char* name;
    TrqBuilder stream;
    std::string message;
    // How many blocks the failing read must have appended before its error; only the overflowing
    // stone runs append any.
    std::size_t blocks_before = 0;
  };
  // Each call gives a fresh builder holding only the header of b, for cases that fail in the body.
  const auto body = [&] { return TrqBuilder().header(b); };
  // The first definition gets id 2, so id 3 (odd), id 0 and id 4 (not yet defined) cannot be
  // referenced, and id 6 is never defined. Run commands are odd and name the id one below, so 3 is
  // a stone run awaiting its length and -3 reports id -4. A stone run past the two positions hands
  // out both blocks before failing; an air run fails with none. The ':' plus 60 letters makes a
  // 70-byte name.
  const Case cases[] = {
      {"wrong magic", TrqBuilder().var_long(42),
       "TRQ: Invalid magic number. Expected 0x545251464D54, got 0x2A"},
      {"negative magic", TrqBuilder().var_long(-1),
       "TRQ: Invalid magic number. Expected 0x545251464D54, got 0xFFFFFFFFFFFFFFFF"},
      {"magic longer than ten bytes",
       TrqBuilder().raw({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
       "TRQ: VarLong too big"},
      {"input shorter than the magic", TrqBuilder().raw({0xd4, 0x9a}), kUnexpectedEnd},
      {"empty input", TrqBuilder(), kUnexpectedEnd},
      {"version 2", TrqBuilder().magic().var_int(2), "TRQ: Unsupported version. Expected 1, got 2"},
      {"header VarInt of six bytes",
       TrqBuilder().magic().var_int(1).raw({0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
       "TRQ: VarInt too big"},
      {"axis order 6",
       TrqBuilder()
           .magic()
           .var_int(1)
           .var_int(0)
           .var_int(0)
           .var_int(0)
           .var_int(0)
           .var_int(0)
           .var_int(0)
           .raw({6}),
       "TRQ: Invalid AxisOrder 6"},
      {"axis order 255",
       TrqBuilder()
           .magic()
           .var_int(1)
           .var_int(0)
           .var_int(0)
           .var_int(0)
           .var_int(0)
           .var_int(0)
           .var_int(0)
           .raw({255}),
       "TRQ: Invalid AxisOrder 255"},
      {"header cut before the axis order",
       TrqBuilder()
           .magic()
           .var_int(1)
           .var_int(0)
           .var_int(0)
           .var_int(0)
           .var_int(0)
           .var_int(0)
           .var_int(0),
       kUnexpectedEnd},
      {"negative string length", body().var_int(0).var_int(0).var_int(-1),
       "Negative string length"},
      {"string of invalid UTF-8", body().var_int(0).var_int(0).var_int(3).raw({'a', 0xff, 'b'}),
       "invalid UTF-8 sequence at byte 1 of a 3-byte string"},
      {"string with a surrogate",
       body().var_int(0).var_int(0).var_int(4).raw({'a', 0xed, 0xa0, 0x80}),
       "invalid UTF-8 sequence at byte 1 of a 4-byte string"},
      {"string cut short", body().var_int(0).var_int(0).var_int(20).raw({'m', 'i'}),
       kUnexpectedEnd},
      {"string length far beyond the data",
       body().var_int(0).var_int(0).var_int(kIntMax).raw({'a', 'b', 'c'}), kUnexpectedEnd},
      {"unparsable full state", body().define("Foo:bar[a=b]"),
       "TRQ: Parse error: " + BlockState::from_string("Foo:bar[a=b]").error().message},
      {"reference to an odd id", body().define("minecraft:stone").define_diff(3, ":dirt"),
       "TRQ: Missing Ref ID 3"},
      {"reference to id 0", body().define("minecraft:stone").define_diff(0, ":dirt"),
       "TRQ: Missing Ref ID 0"},
      {"reference not yet defined", body().define("minecraft:stone").define_diff(4, ":dirt"),
       "TRQ: Missing Ref ID 4"},
      {"difference giving a name over 64 bytes",
       body().define("minecraft:stone").define_diff(2, ":" + std::string(60, 'a')),
       "TRQ: Diff error: " +
           BlockState::update(*state("minecraft:stone"), ":" + std::string(60, 'a'))
               .error()
               .message},
      {"single position of an undefined id",
       body().define("minecraft:stone").define_diff(2, ":dirt").single(6),
       "TRQ: Unknown Palette ID 6"},
      {"run of an undefined id", body().define("minecraft:stone").define_diff(2, ":dirt").run(6, 2),
       "TRQ: Unknown Palette ID 6"},
      {"negative command", body().define("minecraft:stone").var_int(-3).var_int(1),
       "TRQ: Unknown Palette ID -4"},
      {"run longer than the box", body().define("minecraft:stone").run(2, 3),
       "TRQ: Ran out of positions in boundary after reading 2 blocks", 2},
      {"negative run length", body().define("minecraft:stone").run(2, -5),
       "TRQ: Ran out of positions in boundary after reading 2 blocks", 2},
      {"air run longer than the box", body().define("minecraft:air").run(2, 3),
       "TRQ: Ran out of positions in boundary after reading 2 blocks"},
      {"command of six bytes", body().raw({0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
       "TRQ: VarInt too big"},
      {"command cut inside its VarInt", body().raw({0x82}), kUnexpectedEnd},
      {"run cut before its length", body().define("minecraft:stone").var_int(3), kUnexpectedEnd},
      {"run length cut inside its VarInt", body().define("minecraft:stone").var_int(3).raw({0x85}),
       kUnexpectedEnd},
      {"definition cut before its string", body().var_int(0).var_int(0), kUnexpectedEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = reader_over(c.stream.bytes());
    std::vector<Block> blocks;
    // Each case reads once with room for 100 blocks and must fail, not end quietly.
    auto r = reader->read(blocks, 100);
    ASSERT_FALSE(r) << "no error";
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(blocks.size(), c.blocks_before);
  }
}

TEST(TrqReader, SourceFailureBeforeACommandIsNotTheEnd) {
  // A box of four positions, with stone singles at indices 0 and 1.
  const auto stream =
      TrqBuilder().header(Boundary{0, 0, 0, 1, 1, 4}).define("minecraft:stone").single(2).single(2);
  // command_boundaries lists the offsets where a cut leaves a valid stream; taking the
  // second-to-last picks one just before the final command.
  const std::size_t before_last =
      stream.command_boundaries()[stream.command_boundaries().size() - 2];
  // The source fails at that offset, where a plain cut would end cleanly; the reader must report
  // the source's error instead of ending.
  auto reader = std::make_unique<TRQSchematicInputStream>(
      std::make_unique<BufferedReader>(std::make_unique<testing::ChunkedSource>(
          stream.bytes(), std::vector<std::size_t>{3}, before_last)));
  std::vector<Block> blocks;
  auto r = reader->read(blocks, 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "source broke");
}

// Every cut of a valid stream fails, except exactly at the end of the header
// or of a command, where the blocks so far come out and the stream ends.
TEST(TrqReader, CutStreamsFailUnlessCutBetweenCommands) {
  // 1*4*100 = 400 positions; the body below covers indices 0 to 334.
  const Boundary b{0, 0, 0, 1, 4, 100};
  // Stone at 0..129 (130 blocks), oak_log at 130, air at 131..330, oak_log at 331..333 and stone
  // at 334, which adds up to the 135 blocks checked below.
  const auto stream = TrqBuilder()
                          .header(b)
                          .define("minecraft:stone")
                          .run(2, 130)
                          .define_diff(2, ":oak_log+axis=y")
                          .single(4)
                          .define("minecraft:air")
                          .run(6, 200)
                          .run(4, 3)
                          .single(2);
  const auto& full = stream.bytes();
  auto whole = read_all(*reader_over(full), 7);
  ASSERT_TRUE(whole) << whole.error().message;
  ASSERT_EQ(whole->size(), 135u);
  const std::string all = describe(*whole);
  // Offsets where cutting leaves a valid stream: the end of the header and the end of each
  // command.
  const auto& clean = stream.command_boundaries();

  // Includes cut = full.size(), the whole stream, which must succeed; cut 0 lacks the header and
  // must fail.
  for (std::size_t cut = 0; cut <= full.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto got =
        read_all(*reader_over({full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut)}), 7);
    if (std::find(clean.begin(), clean.end(), cut) != clean.end()) {
      ASSERT_TRUE(got) << got.error().message;
      // A clean cut gives a prefix of the full block list, never different blocks.
      EXPECT_TRUE(all.starts_with(describe(*got)));
    } else {
      EXPECT_FALSE(got);
    }
  }
  // The full bytes, read again after the loop, still give every block.
  EXPECT_EQ(describe(read_all(*reader_over(full), 7).value()), all);

  // Through gzip, every cut short of the whole file must fail, even one whose unpacked bytes would
  // end at a clean boundary.
  const auto packed = gzip(full);
  for (std::size_t cut = 0; cut < packed.size(); ++cut) {
    SCOPED_TRACE(cut);
    TRQSchematicInputStream reader(
        gzip_chain_over({packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(cut)}));
    EXPECT_FALSE(read_all(reader, 7));
  }
  TRQSchematicInputStream reader(gzip_chain_over(packed));
  auto unpacked = read_all(reader, 7);
  ASSERT_TRUE(unpacked) << unpacked.error().message;
  EXPECT_EQ(describe(*unpacked), all);
}

// ---------------------------------------------------------------------------
// Round trips

std::vector<StateRef> sample_palette(int n) {
  static const char* kFacing[] = {"north", "east", "south", "west"};
  std::vector<StateRef> out;
  for (int i = 0; i < n; ++i) {
    // Names repeat every 37 entries and facings every 4, but level = i/37 grows, so every entry is
    // a distinct state; n = 300 gives levels 0 to 8.
    out.push_back(state("minecraft:block_" + std::to_string(i % 37) + "[facing=" + kFacing[i % 4] +
                        ",level=" + std::to_string(i / 37) + "]"));
  }
  // Two more states follow, so the palette holds n + 2 states.
  out.push_back(state("minecraft:stone"));
  out.push_back(state("minecraft:odd/name"));  // only a full definition reaches it
  return out;
}

// Runs of random length and state, some of them left empty, in `order`.
std::vector<Block> sample_blocks(const Boundary& b, AxisOrder order,
                                 const std::vector<StateRef>& palette, std::uint32_t seed) {
  // Seeded, so every run of a test builds the same blocks.
  std::mt19937 rng(seed);
  std::vector<Block> out;
  // walk yields every position of b in the given order, the order the writer needs blocks in.
  auto walk = b.walk(order);
  std::uint32_t left = 0;
  bool empty = false;
  StateRef current;
  while (auto p = walk.next()) {
    // Starts a new run: 1 to 40 positions, left empty with a chance of 3 in 10, all of one state.
    if (left == 0) {
      left = 1 + rng() % 40;
      empty = rng() % 10 < 3;
      // Skewed towards the first states, as real builds are.
      const std::size_t pick = std::min(rng() % palette.size(), rng() % palette.size());
      current = palette[pick];
    }
    --left;
    // Empty runs skip positions, leaving gaps the writer must fill with air.
    if (!empty) out.push_back(Block{*p, current});
  }
  return out;
}

TEST(TrqRoundTrip, ThroughGzipAndDetection) {
  // 24*20*28 = 13440 positions with about seven in ten filled, so more than 5000 blocks is a safe
  // floor.
  const Boundary b{-12, 60, 1000, 24, 20, 28};
  const auto palette = sample_palette(300);
  const auto blocks = sample_blocks(b, AxisOrder::XYZ, palette, 7);
  ASSERT_GT(blocks.size(), 5000u);

  std::vector<std::byte> file;
  {
    // The writer lives in its own scope, so it is destroyed before file is read.
    TRQSchematicOutputStream writer(gzip_chain_into(file), AxisOrder::XYZ, b);
    // Writes in slices of kTransferBatch; the min makes the last slice shorter.
    for (std::size_t i = 0; i < blocks.size(); i += kTransferBatch) {
      const std::size_t n = std::min(kTransferBatch, blocks.size() - i);
      ASSERT_TRUE(writer.write(std::span(blocks).subspan(i, n)));
    }
    ASSERT_TRUE(writer.complete());
  }
  // new_from_known has to recognise TRQ from the stream itself, with no format given by the
  // caller.
  auto reader = AnySchematicInputStream::new_from_known(gzip_chain_over(file));
  auto bound = reader->boundary();
  ASSERT_TRUE(bound) << bound.error().message;
  EXPECT_EQ(*bound, std::optional<Boundary>(b));
  auto got = read_all(*reader, 1000);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(describe(*got), describe(blocks));
}

TEST(TrqRoundTrip, BoxOfOnlyAirReadsBackAsThatBox) {
  // 4*5*6 = 120 positions, all covered by one air run.
  const Boundary b{1, 2, 3, 4, 5, 6};
  std::vector<std::byte> file;
  {
    auto writer =
        std::make_unique<TRQSchematicOutputStream>(gzip_chain_into(file), AxisOrder::XYZ, b);
    // transfer_into moves the reader's whole content into the writer; with only air there are no
    // blocks, yet the writer must still produce the box.
    ASSERT_TRUE(reader_over(TrqBuilder().header(b).define("minecraft:air").run(2, 120).bytes())
                    ->transfer_into(std::move(writer)));
  }
  auto reader = AnySchematicInputStream::new_from_known(gzip_chain_over(file));
  EXPECT_EQ(reader->boundary().value(), std::optional<Boundary>(b));
  std::vector<Block> none;
  EXPECT_EQ(reader->read(none, 10).value(), kEndOfStream);
}

TEST(TrqRoundTrip, EveryAxisOrder) {
  // 6*7*8 = 336 positions. Each order gets its own seed, and the read limit of 33 does not divide
  // the count, so the last read is a partial one.
  const Boundary b{5, -3, 17, 6, 7, 8};
  const auto palette = sample_palette(20);
  for (AxisOrder order : kOrders) {
    SCOPED_TRACE(static_cast<int>(order));
    const auto blocks = sample_blocks(b, order, palette, 11 + static_cast<std::uint32_t>(order));
    const auto bytes = write_batches(b, {blocks}, order);
    auto got = read_all(*reader_over(bytes), 33);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(describe(*got), describe(blocks));
  }
}

}  // namespace
}  // namespace tessra

namespace tessra {
namespace {

TEST(TrqRoundTrip, ModdedNamespacesSurviveDifferences) {
  // Four positions along x, one state each.
  const Boundary b{0, 0, 0, 4, 1, 1};
  std::vector<Block> blocks;
  // Namespaces with '-' and '.', paths with '/' and '_', and two states that differ only in lit
  // must all come back unchanged, whatever definitions the writer picks.
  const char* texts[] = {"dimdoors:solid_static[a=b]", "my-mod.v2:ore/deep_1[lit=true,a=b]",
                         "my-mod.v2:ore/deep_1[lit=false,a=b]", "minecraft:stone"};
  for (int x = 0; x < 4; ++x) {
    blocks.push_back(Block{BlockPosition{x, 0, 0}, BlockState::from_string(texts[x]).value()});
  }
  const auto bytes = write_batches(b, {blocks}, AxisOrder::XYZ);
  auto got = read_all(*reader_over(bytes), 10);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(describe(*got), describe(blocks));
}

}  // namespace
}  // namespace tessra
