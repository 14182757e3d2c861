// Provided stream operations batch by 4096, stop at the first error, always drop the writer.

#include "stream/stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/block_state.hpp"
#include "common/position.hpp"
#include "store/paging.hpp"

namespace tessra {
namespace {

// Holds 10 × 10 × 100 = 10000 positions, so a 10000-block fake stream fills it exactly; the minima
// come first, then the sizes.
const Boundary kBox{0, 0, 0, 10, 10, 100};

// The i-th block of a fake stream lies at the i-th position of `kBox` in XYZ order.
BlockPosition nth_position(std::size_t i) {
  // Z varies fastest, then Y, then X, so i = 4095 gives (4, 0, 95), the last block of the first
  // 4096-block batch.
  return {static_cast<std::int32_t>(i / 1000), static_cast<std::int32_t>(i / 100 % 10),
          static_cast<std::int32_t>(i % 100)};
}

// One scripted reply of the fake reader; a default-built step is kFill, which is what the reader
// uses once its script runs out.
struct Step {
  enum Kind { kFill, kCount, kFail } kind = kFill;
  std::size_t count = 0;  // kCount: blocks appended, whatever the limit
  std::string message;    // kFail
};
// Appends n blocks on its call, even past the limit, without drawing on the reader's total.
Step count_step(std::size_t n) { return {Step::kCount, n, {}}; }
// Makes that read fail with message m and append nothing.
Step fail_step(std::string m) { return {Step::kFail, 0, std::move(m)}; }

/// Plays its steps, then fills each read up to the limit from `total` blocks
/// and ends when they run out. Records the limit and outcome of every call.
class FakeReader final : public SchematicInputStream {
 public:
  explicit FakeReader(std::size_t total, std::vector<Step> steps = {})
      : total_(total), steps_(std::move(steps)) {}

  // Logs the limit and the vector's size before acting, so tests can check how the caller batches
  // and whether it hands over a fresh vector each time.
  ReadResult read(std::vector<Block>& blocks, std::size_t limit) override {
    limits.push_back(limit);
    sizes_on_entry.push_back(blocks.size());
    // Scripted steps are used in order; after the last one every call acts as kFill.
    const Step step = next_ < steps_.size() ? steps_[next_++] : Step{};
    std::size_t n = step.count;
    if (step.kind == Step::kFail) {
      outcomes.push_back(-2);
      return fail(step.message);
    }
    if (step.kind == Step::kFill) {
      // The end is reported only when a fill step finds the total used up; kCount steps, even with
      // a count of zero, never end the stream.
      if (filled_ == total_) {
        outcomes.push_back(-1);
        return kEndOfStream;
      }
      // With a total of 10000 and a limit of 4096, successive fills give 4096, 4096, 1808, then
      // the end.
      n = std::min(limit, total_ - filled_);
      filled_ += n;
    }
    for (std::size_t i = 0; i < n; ++i) {
      // produced_ counts every block from both kCount and kFill steps, so positions stay
      // consecutive; even indices are dirt, odd ones stone.
      blocks.push_back(Block{nth_position(produced_), produced_ % 2 ? stone_ : dirt_});
      ++produced_;
    }
    outcomes.push_back(static_cast<long>(n));
    return n;
  }
  Result<std::optional<Boundary>> boundary() override { return std::optional<Boundary>(kBox); }

  std::vector<std::size_t> limits;
  std::vector<std::size_t> sizes_on_entry;
  // The codes -1 and -2 cannot clash with counts, which are never negative.
  std::vector<long> outcomes;  // count, -1 for the end, -2 for an error

 private:
  std::size_t total_;
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  // Counts only kFill blocks, which is what measures the remaining total.
  std::size_t filled_ = 0;
  std::size_t produced_ = 0;
  StateRef stone_ = BlockState::make("minecraft:stone", {});
  StateRef dirt_ = BlockState::make("minecraft:dirt", {});
};

// Owned by the test so it can still be read after the stream operation has destroyed the writer.
struct WriterLog {
  std::vector<std::size_t> writes;
  std::vector<BlockPosition> positions;
  int completes = 0;
  bool destroyed = false;
  // With -1 no call fails, since the index checked is taken after the push and is never below
  // zero.
  int fail_write_at = -1;  // index of the write call that fails
  bool fail_complete = false;
};

class FakeWriter final : public SchematicOutputStream {
 public:
  explicit FakeWriter(WriterLog& log) : log_(&log) {}
  ~FakeWriter() override { log_->destroyed = true; }

  Result<void> write(std::span<const Block> blocks) override {
    // complete must be the last call; any write after it fails the test.
    EXPECT_EQ(log_->completes, 0) << "write after complete";
    log_->writes.push_back(blocks.size());
    for (const Block& b : blocks) log_->positions.push_back(b.position);
    // writes.size() - 1 is the 0-based index of this call, recorded before it fails.
    if (static_cast<int>(log_->writes.size()) - 1 == log_->fail_write_at)
      return fail("writer broke");
    return {};
  }
  Result<void> complete() override {
    ++log_->completes;
    if (log_->fail_complete) return fail("complete broke");
    return {};
  }

 private:
  WriterLog* log_;
};

// The positions a fault-free stream yields, in order, for comparing against what was read or
// written.
std::vector<BlockPosition> first_positions(std::size_t n) {
  std::vector<BlockPosition> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(nth_position(i));
  return out;
}

TEST(StreamOperations, ReadToEndIntoVecReadsFullBatchesInOrder) {
  FakeReader reader(10000);
  auto all = reader.read_to_end_into_vec();
  ASSERT_TRUE(all) << all.error().message;
  // Four reads of 4096 each: the fourth returns the end, so the result holds 4096 + 4096 + 1808
  // blocks.
  EXPECT_EQ(reader.limits, (std::vector<std::size_t>{4096, 4096, 4096, 4096}));
  EXPECT_EQ(reader.outcomes, (std::vector<long>{4096, 4096, 1808, -1}));
  // Each read gets an empty vector, so the reader's appends are not mixed with earlier batches.
  EXPECT_EQ(reader.sizes_on_entry, (std::vector<std::size_t>{0, 0, 0, 0}));
  std::vector<BlockPosition> positions;
  for (const Block& b : *all) positions.push_back(b.position);
  EXPECT_EQ(positions, first_positions(10000));

  FakeReader broken(10000, {count_step(3), fail_step("reader broke")});
  auto failed = broken.read_to_end_into_vec();
  // The three blocks read before the failure are not returned; only the error is.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "reader broke");
}

TEST(StreamOperations, ZeroCountsAreNotTheEnd) {
  const std::vector<Step> steps = {count_step(0), count_step(0), count_step(3), count_step(0)};
  {
    FakeReader reader(0, steps);
    WriterLog log;
    ASSERT_TRUE(reader.transfer_into(std::make_unique<FakeWriter>(log)));
    // Zero-sized batches are still passed to the writer, and the writer is completed once at the
    // real end.
    EXPECT_EQ(log.writes, (std::vector<std::size_t>{0, 0, 3, 0}));
    EXPECT_EQ(log.completes, 1);
    EXPECT_TRUE(log.destroyed);
  }
  {
    FakeReader reader(0, steps);
    auto store = PagedBlockStore::new_for_boundary(kBox);
    ASSERT_TRUE(reader.read_to_end(*store));
    // Reading goes on past each zero count and stops only at the -1 end.
    EXPECT_EQ(reader.outcomes, (std::vector<long>{0, 0, 3, 0, -1}));
    for (std::size_t i = 0; i < 3; ++i) {
      auto found = store->block_at(nth_position(i));
      ASSERT_TRUE(found && *found) << i;
    }
  }
  {
    FakeReader reader(0, steps);
    std::vector<std::size_t> sizes;
    for (;;) {
      auto bulk = reader.read_next(10);
      ASSERT_TRUE(bulk);
      // An empty optional marks the end; a batch of zero blocks is still present.
      if (!*bulk) break;
      sizes.push_back((*bulk)->size());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{0, 0, 3, 0}));
  }
}

TEST(StreamOperations, ReadNextReturnsAtMostTheLimit) {
  FakeReader reader(7);
  // A limit of 0 yields an empty batch rather than the end while blocks remain; the second 5 gets
  // only the 2 that are left of 7.
  const std::size_t limits[] = {0, 5, 0, 5};
  const std::size_t expected[] = {0, 5, 0, 2};
  for (std::size_t i = 0; i < 4; ++i) {
    auto bulk = reader.read_next(limits[i]);
    ASSERT_TRUE(bulk && *bulk) << i;
    EXPECT_EQ((*bulk)->size(), expected[i]) << i;
  }
  // With nothing left, even a limit of 0 reaches the fill step and gets the end.
  auto end = reader.read_next(0);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  EXPECT_EQ(reader.limits, (std::vector<std::size_t>{0, 5, 0, 5, 0}));

  // A reader that appends past the limit is cut back to it.
  FakeReader overfilling(0, {count_step(8)});
  // The step appends 8 blocks, but read_next returns only the first 5.
  auto bulk = overfilling.read_next(5);
  ASSERT_TRUE(bulk && *bulk);
  EXPECT_EQ((*bulk)->size(), 5u);

  FakeReader broken(0, {fail_step("reader broke")});
  auto failed = broken.read_next(5);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "reader broke");
}

TEST(StreamOperations, TransferIntoCallPatterns) {
  const struct {
    const char* name;
    std::size_t total;
    std::vector<Step> steps;
    int fail_write_at;
    bool fail_complete;
    std::optional<std::string> error;
    std::vector<std::size_t> writes;
    int completes;
    std::size_t reads;
  } cases[] = {
      {"whole stream", 10000, {}, -1, false, std::nullopt, {4096, 4096, 1808}, 1, 4},
      {"empty stream", 0, {}, -1, false, std::nullopt, {}, 1, 1},
      {"first read fails", 10000, {fail_step("reader broke")}, -1, false, "reader broke", {}, 0, 1},
      {"later read fails",
       10000,
       {count_step(5), fail_step("reader broke")},
       -1,
       false,
       "reader broke",
       {5},
       0,
       2},
      {"write fails", 10000, {}, 1, false, "writer broke", {4096, 4096}, 0, 2},
      {"complete fails", 10, {}, -1, true, "complete broke", {10}, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReader reader(c.total, c.steps);
    WriterLog log;
    log.fail_write_at = c.fail_write_at;
    log.fail_complete = c.fail_complete;
    auto result = reader.transfer_into(std::make_unique<FakeWriter>(log));
    EXPECT_TRUE(log.destroyed);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, *c.error);
    } else {
      EXPECT_TRUE(result) << result.error().message;
    }
    EXPECT_EQ(log.writes, c.writes);
    EXPECT_EQ(log.completes, c.completes);
    // Every read in every case asks for 4096 blocks.
    EXPECT_EQ(reader.limits, std::vector<std::size_t>(c.reads, 4096));
    EXPECT_EQ(reader.sizes_on_entry, std::vector<std::size_t>(c.reads, 0));
  }
  FakeReader reader(10000);
  WriterLog log;
  ASSERT_TRUE(reader.transfer_into(std::make_unique<FakeWriter>(log)));
  // Blocks reach the writer in stream order.
  EXPECT_EQ(log.positions, first_positions(10000));
}

TEST(StreamOperations, ReadToEndFillsTheStoreAndStopsAtFailures) {
  {
    FakeReader reader(10000);
    auto store = PagedBlockStore::new_for_boundary(kBox);
    ASSERT_TRUE(reader.read_to_end(*store));
    EXPECT_EQ(reader.limits, (std::vector<std::size_t>{4096, 4096, 4096, 4096}));
    // The parity check below holds only if walking in XYZ order visits positions in the same order
    // as nth_position.
    auto walk = kBox.walk(AxisOrder::XYZ);
    std::size_t i = 0;
    while (auto p = walk.next()) {
      auto found = store->block_at(*p);
      ASSERT_TRUE(found && *found);
      EXPECT_EQ((**found)->name(), i++ % 2 ? "minecraft:stone" : "minecraft:dirt");
    }
  }
  {
    // The second batch runs past the store's box: the first stays stored.
    FakeReader reader(10000);
    // Only x 0..4 fits, which is 5000 positions; the second batch reaches x = 5 at block 5000.
    auto store = PagedBlockStore::new_for_boundary({0, 0, 0, 5, 10, 100});
    auto failed = reader.read_to_end(*store);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Position out of bounds and store is not resizable");
    // The failing second batch ends the loop, so no third read is made.
    EXPECT_EQ(reader.limits.size(), 2u);
    auto first = store->block_at(nth_position(4095));
    ASSERT_TRUE(first && *first);
  }
  {
    FakeReader reader(10000, {count_step(2), fail_step("reader broke")});
    auto store = PagedBlockStore::new_for_boundary(kBox);
    auto failed = reader.read_to_end(*store);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "reader broke");
  }
}

TEST(StreamOperations, WriteAllSendsStoredBlocksInXyzBatches) {
  // 17 × 16 × 16 = 4352 positions; the cases cover an empty store, exactly one batch, one block
  // over, and a failure on the first write.
  const Boundary box{-3, 0, 5, 17, 16, 16};  // 4352 positions
  const struct {
    std::size_t blocks;
    int fail_write_at;
    std::vector<std::size_t> writes;
  } cases[] = {{0, -1, {}}, {4096, -1, {4096}}, {4097, -1, {4096, 1}}, {4352, 0, {4096}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocks);
    // Written in a shuffled order, with air on some other positions.
    std::vector<BlockPosition> all;
    // The walk order does not matter here, because the positions are shuffled next; seeding with
    // the case's block count keeps each case repeatable.
    auto walk = box.walk(AxisOrder::ZXY);
    while (auto p = walk.next()) all.push_back(*p);
    std::mt19937 rng(static_cast<std::uint32_t>(c.blocks));
    std::shuffle(all.begin(), all.end(), rng);
    auto store = PagedBlockStore::new_for_boundary(box);
    const StateRef stone = BlockState::make("minecraft:stone", {});
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (i < c.blocks) {
        ASSERT_TRUE(store->set_block_at(all[i], stone));
      } else if (i % 3 == 0) {
        ASSERT_TRUE(store->set_block_at(all[i], BlockState::air()));
      }
    }
    WriterLog log;
    log.fail_write_at = c.fail_write_at;
    {
      // Stack-owned writer: write_all borrows it, and the scope ends before the log is checked.
      FakeWriter writer(log);
      auto result = writer.write_all(*store);
      EXPECT_EQ(static_cast<bool>(result), c.fail_write_at < 0);
    }
    EXPECT_EQ(log.writes, c.writes);
    // write_all never completes the writer; that is left to the caller.
    EXPECT_EQ(log.completes, 0);
    // After a failed write the positions are not checked.
    if (c.fail_write_at >= 0) continue;
    EXPECT_EQ(log.positions.size(), c.blocks);
    EXPECT_TRUE(std::is_sorted(log.positions.begin(), log.positions.end(),
                               [&](const BlockPosition& a, const BlockPosition& b) {
                                 // Checks that blocks set in random order come out in XYZ order,
                                 // across batch boundaries too.
                                 return axis_index(AxisOrder::XYZ, a, box) <
                                        axis_index(AxisOrder::XYZ, b, box);
                               }));
  }
}

}  // namespace
}  // namespace tessra
