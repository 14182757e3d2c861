// Detection shares one buffered input among its readers, keeps only unread bytes, and decides by
// the readers' failures.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/block_state.hpp"
#include "common/observer.hpp"
#include "detect/any_reader.hpp"
#include "formats/mcedit/mcedit_reader.hpp"
#include "formats/sponge/sponge_reader.hpp"
#include "formats/trq/trq_reader.hpp"
#include "io/memory.hpp"
#include "io/shared_stream.hpp"
#include "nbt/shared_document.hpp"
#include "nbt/value.hpp"
#include "support/fake_io.hpp"
#include "support/gzip.hpp"
#include "support/nbt_bytes.hpp"
#include "support/threads.hpp"
#include "support/trq_builder.hpp"

namespace tessra {
namespace {

using testing::gzip;
using testing::gzip_chain_over;
using testing::random_bytes;

// Counts the reads a source receives and the size each asked for; can fail once.
class ObservedSource final : public ByteSource {
 public:
  ObservedSource(std::vector<std::byte> data, std::vector<std::size_t>& requests,
                 std::size_t fail_at_call = SIZE_MAX)
      : data_(std::move(data)), requests_(&requests), fail_at_call_(fail_at_call) {}

  Result<std::size_t> read(std::span<std::byte> out) override {
    requests_->push_back(out.size());
    if (requests_->size() - 1 == fail_at_call_) return fail("source hiccup");
    const std::size_t n = std::min(out.size(), data_.size() - pos_);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
    pos_ += n;
    return n;
  }

 private:
  std::vector<std::byte> data_;
  std::vector<std::size_t>* requests_;
  std::size_t fail_at_call_;
  std::size_t pos_ = 0;
};

std::vector<std::byte> read_n(VirtualReader& r, std::size_t n) {
  std::vector<std::byte> out(n);
  auto got = r.read(out);
  EXPECT_TRUE(got.has_value());
  out.resize(got.value_or(0));
  return out;
}

std::vector<std::byte> drain(VirtualReader& r) {
  std::vector<std::byte> all;
  std::vector<std::byte> chunk(4096);
  for (;;) {
    auto got = r.read(chunk);
    EXPECT_TRUE(got.has_value());
    if (!got || *got == 0) return all;
    all.insert(all.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*got));
  }
}

// A source that reads at any offset is read by each cursor at its own place:
// nothing is buffered however far apart the cursors are.
TEST(SharedStream, PositionalSourceIsReadByEachCursorWithoutBuffering) {
  const auto data = random_bytes(20000, 2);
  auto shared = SharedStream::make(MemorySource::from(data), kBufferSize, true);
  auto ahead = SharedStream::fork(shared);
  auto behind = SharedStream::fork(shared);
  EXPECT_EQ(drain(*ahead), data);
  EXPECT_EQ(shared->buffered(), 0u);
  EXPECT_EQ(read_n(*behind, 10), std::vector<std::byte>(data.begin(), data.begin() + 10));
  EXPECT_EQ(drain(*behind), std::vector<std::byte>(data.begin() + 10, data.end()));
  // Without being asked to, the same source is buffered as before.
  auto buffered = SharedStream::make(MemorySource::from(data));
  auto first = SharedStream::fork(buffered);
  auto second = SharedStream::fork(buffered);
  EXPECT_EQ(read_n(*first, 3000).size(), SharedStream::kBlockSize);
  EXPECT_EQ(buffered->buffered(), SharedStream::kBlockSize);
}

// A follower reads on its own thread only what the other cursors or `pump`
// bring in; it gets the whole stream, a failure of the source met by `pump`,
// or its thread's stop request.
TEST(SharedStream, FollowerReadsWhatOthersBringIn) {
  struct StopFlag final : Observer {
    std::atomic<bool> stop{false};
    std::atomic<bool> follower_done{false};  // set by the follower's thread as it ends
    bool should_stop() override { return stop.load(); }
  };
  // The cursor is made and freed on this thread, which alone counts its
  // references to the stream.
  auto follow_on_thread = [](VirtualReader* follower, StopFlag& flag, std::vector<std::byte>& got,
                             std::string& error) {
    follower->follow(true);
    return std::thread([follower, &flag, &got, &error] {
      ScopedObserver watching(flag);
      std::vector<std::byte> chunk(700);
      for (;;) {
        auto n = follower->read(chunk);
        if (!n) {
          error = n.error().message;
          break;
        }
        if (*n == 0) break;
        got.insert(got.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      flag.follower_done = true;
    });
  };
  const auto data = random_bytes(3 * SharedStream::kFollowerLead + 1234, 9);
  {
    // Led by another cursor for a while, then by `pump` alone.
    auto shared = SharedStream::make(
        std::make_unique<testing::ChunkedSource>(data, std::vector<std::size_t>{5000}));
    StopFlag flag;
    std::vector<std::byte> got;
    std::string error;
    auto leader = SharedStream::fork(shared);
    auto cursor = SharedStream::fork(shared);
    std::thread follower = follow_on_thread(cursor.get(), flag, got, error);
    EXPECT_EQ(read_n(*leader, 100000).size(), SharedStream::kBlockSize);
    for (int i = 0; i < 300; ++i) (void)read_n(*leader, 3000);
    leader.reset();
    while (!flag.follower_done) {
      if (!shared->pump()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    follower.join();
    EXPECT_EQ(error, "");
    EXPECT_EQ(got, data);
    EXPECT_FALSE(shared->pump());
  }
  {
    auto shared = SharedStream::make(std::make_unique<testing::ChunkedSource>(
        data, std::vector<std::size_t>{4096}, 50000, "disk on fire"));
    StopFlag flag;
    std::vector<std::byte> got;
    std::string error;
    auto cursor = SharedStream::fork(shared);
    std::thread follower = follow_on_thread(cursor.get(), flag, got, error);
    while (!flag.follower_done) {
      if (!shared->pump()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    follower.join();
    EXPECT_EQ(error, "disk on fire");
    EXPECT_EQ(got, std::vector<std::byte>(data.begin(), data.begin() + 50000));
  }
  {
    auto shared = SharedStream::make(
        std::make_unique<testing::ChunkedSource>(data, std::vector<std::size_t>{4096}));
    StopFlag flag;
    std::vector<std::byte> got;
    std::string error;
    auto cursor = SharedStream::fork(shared);
    std::thread follower = follow_on_thread(cursor.get(), flag, got, error);
    flag.stop = true;
    follower.join();
    EXPECT_EQ(error, kInterrupted);
    EXPECT_TRUE(got.empty());
  }
}

TEST(SharedStream, CompactionKeepsOnlyBytesALiveCursorStillNeeds) {
  const auto data = random_bytes(40, 1);
  auto shared = SharedStream::make(MemorySource::from(data));
  auto a = SharedStream::fork(shared);
  auto b = SharedStream::fork(shared);
  auto c = SharedStream::fork(shared);
  auto d = SharedStream::fork(shared);
  EXPECT_EQ(read_n(*d, 25).size(), 25u);
  EXPECT_EQ(read_n(*b, 10).size(), 10u);
  EXPECT_EQ(read_n(*c, 10).size(), 10u);
  ASSERT_EQ(shared->buffered(), 40u);

  const auto first = read_n(*a, 5);
  EXPECT_EQ(first, std::vector<std::byte>(data.begin(), data.begin() + 5));
  EXPECT_EQ(shared->buffered(), 35u);
  EXPECT_EQ(a->position(), 0u);
  EXPECT_EQ(b->position(), 5u);
  EXPECT_EQ(c->position(), 5u);
  EXPECT_EQ(d->position(), 20u);

  // Once `a` is gone, the next read by anyone drops the bytes only it needed.
  a.reset();
  EXPECT_EQ(shared->buffered(), 35u);
  EXPECT_EQ(read_n(*d, 1), std::vector<std::byte>{data[25]});
  EXPECT_EQ(shared->buffered(), 30u);
  EXPECT_EQ(b->position(), 0u);
  EXPECT_EQ(d->position(), 16u);
  EXPECT_EQ(read_n(*b, 100), std::vector<std::byte>(data.begin() + 10, data.end()));

  // A fork made now starts at the oldest byte still buffered, where `c` stands.
  auto late = SharedStream::fork(shared);
  EXPECT_EQ(read_n(*late, 1), std::vector<std::byte>{data[10]});
}

TEST(SharedStream, EveryCursorSeesTheWholeStreamReadOnceInSmallBlocks) {
  const auto data = random_bytes(5000, 2);
  std::vector<std::size_t> requests;
  auto shared = SharedStream::make(std::make_unique<ObservedSource>(data, requests));
  auto a = SharedStream::fork(shared);
  auto b = SharedStream::fork(shared);
  EXPECT_TRUE(requests.empty());  // forking reads nothing

  // Interleave: `a` runs ahead, `b` catches up, then both finish.
  std::vector<std::byte> got_a = read_n(*a, 3000);
  EXPECT_EQ(got_a.size(), SharedStream::kBlockSize);  // one source read, no more
  std::vector<std::byte> got_b = read_n(*b, 700);
  EXPECT_EQ(shared->buffered(), 1024u - 700u);
  const auto rest_a = drain(*a);
  const auto rest_b = drain(*b);
  got_a.insert(got_a.end(), rest_a.begin(), rest_a.end());
  got_b.insert(got_b.end(), rest_b.begin(), rest_b.end());
  EXPECT_EQ(got_a, data);
  EXPECT_EQ(got_b, data);
  EXPECT_EQ(shared->buffered(), 0u);
  // Four full blocks, the rest, and the end: each byte came from the source once.
  for (std::size_t r : requests) EXPECT_EQ(r, SharedStream::kBlockSize);
  EXPECT_EQ(requests.size(), 6u);
  EXPECT_EQ(read_n(*a, 10).size(), 0u);
  EXPECT_EQ(requests.size(), 6u);  // the end is remembered
}

TEST(SharedStream, SourceErrorIsPassedOnAndChangesNothing) {
  const auto data = random_bytes(1500, 3);
  std::vector<std::size_t> requests;
  auto shared = SharedStream::make(std::make_unique<ObservedSource>(data, requests, 1));
  auto a = SharedStream::fork(shared);
  auto b = SharedStream::fork(shared);
  EXPECT_EQ(read_n(*a, 1024).size(), 1024u);
  std::vector<std::byte> out(10);
  auto failed = a->read(out);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "source hiccup");
  EXPECT_EQ(shared->buffered(), 1024u);
  EXPECT_EQ(a->position(), 1024u);
  // Another cursor reads on; the failed one may try the source again.
  EXPECT_EQ(read_n(*b, 1024).size(), 1024u);
  auto rest = drain(*a);
  EXPECT_EQ(rest, std::vector<std::byte>(data.begin() + 1024, data.end()));
}

// ---------------------------------------------------------------------------
// The race

StateRef stone() {
  static const StateRef s = *BlockState::from_string("minecraft:stone");
  return s;
}

// One scripted outcome of `read`: blocks at z = 0, 1, 2, ... given by `zs`,
// the end, or an error.
struct Step {
  enum Kind { kBlocks, kEnd, kError } kind = kBlocks;
  std::vector<std::int32_t> zs;
  std::string message = "fake failure";
};

Step blocks(std::vector<std::int32_t> zs) { return Step{Step::kBlocks, std::move(zs)}; }
Step end() { return Step{Step::kEnd, {}}; }
Step error(std::string m = "fake failure") { return Step{Step::kError, {}, std::move(m)}; }

struct FakeLog {
  int reads = 0;
  int boundaries = 0;
  int destroyed = 0;
};

class FakeReader final : public SchematicInputStream {
 public:
  FakeReader(std::unique_ptr<BufferedReader> source, std::vector<Step> reads,
             std::vector<Result<std::optional<Boundary>>> bounds, FakeLog& log)
      : source_(std::move(source)),
        reads_(std::move(reads)),
        bounds_(std::move(bounds)),
        log_(&log) {}
  ~FakeReader() override { ++log_->destroyed; }

  ReadResult read(std::vector<Block>& out, std::size_t limit) override {
    ++log_->reads;
    const Step step = next_read_ < reads_.size() ? reads_[next_read_++] : end();
    if (step.kind == Step::kEnd) return ReadResult(kEndOfStream);
    if (step.kind == Step::kError) return fail(step.message);
    EXPECT_LE(step.zs.size(), limit);
    for (std::int32_t z : step.zs) out.push_back(Block{{0, 0, z}, stone()});
    return std::optional<std::size_t>(step.zs.size());
  }
  Result<std::optional<Boundary>> boundary() override {
    ++log_->boundaries;
    const std::size_t i = std::min(next_bound_++, bounds_.size() - 1);
    return bounds_[i];
  }

 private:
  std::unique_ptr<BufferedReader> source_;
  std::vector<Step> reads_;
  std::vector<Result<std::optional<Boundary>>> bounds_;
  std::size_t next_bound_ = 0;
  std::size_t next_read_ = 0;
  FakeLog* log_;
};

struct Race {
  std::vector<FakeLog> logs;
  std::unique_ptr<AnySchematicInputStream> any;

  explicit Race(std::vector<std::vector<Step>> scripts,
                std::vector<std::vector<Result<std::optional<Boundary>>>> bounds = {})
      : logs(scripts.size()) {
    std::vector<ReaderConstructor> constructors;
    for (std::size_t i = 0; i < scripts.size(); ++i) {
      auto b = i < bounds.size()
                   ? bounds[i]
                   : std::vector<Result<std::optional<Boundary>>>{std::optional<Boundary>()};
      constructors.emplace_back(
          [script = scripts[i], b, log = &logs[i]](std::unique_ptr<BufferedReader> source) {
            return std::make_unique<FakeReader>(std::move(source), script, b, *log);
          });
    }
    any = AnySchematicInputStream::make(MemorySource::from(std::string_view("input")),
                                        std::move(constructors));
  }

  // The z values of one read's blocks, or the outcome's text.
  std::string read(std::size_t limit) {
    std::vector<Block> out;
    auto r = any->read(out, limit);
    if (!r) return "error: " + r.error().message;
    if (!*r) return out.empty() ? "end" : "end with blocks?";
    EXPECT_EQ(out.size(), **r);
    std::string text = std::to_string(**r) + ":";
    for (const Block& b : out) text += " " + std::to_string(b.position.z);
    return text;
  }
};

TEST(AnyReader, RaceReturnsZeroWhileTwoReadersLive) {
  Race race({{blocks({0}), blocks({1})}, {blocks({5}), blocks({6})}});
  EXPECT_EQ(race.read(10), "0:");
  EXPECT_EQ(race.read(10), "0:");
  EXPECT_EQ(race.any->candidate_count(), 2u);
  EXPECT_EQ(race.logs[0].reads, 2);
  EXPECT_EQ(race.logs[1].reads, 2);
}

TEST(AnyReader, WinnerHandsOutItsRaceBlocksFirst) {
  Race race({{blocks({0, 1}), blocks({2}), blocks({3})}, {blocks({9}), error()}});
  EXPECT_EQ(race.read(2), "0:");
  EXPECT_EQ(race.read(2),
            "2: 0 1");  // the second reader failed; the first's pending blocks come out
  EXPECT_EQ(race.logs[1].destroyed, 1);
  EXPECT_EQ(race.read(2), "1: 2");
  EXPECT_EQ(race.logs[0].reads, 2);  // still draining, the reader was not asked
  EXPECT_EQ(race.read(2), "1: 3");
  EXPECT_EQ(race.read(2), "end");
  EXPECT_EQ(race.read(0), "end");
}

TEST(AnyReader, DecidedReaderIsForwardedUnchanged) {
  Race race({{blocks({}), error("own message")}, {error()}});
  EXPECT_EQ(race.read(5), "error: own message");
  Race single({{blocks({4}), end()}});
  EXPECT_EQ(single.read(5), "1: 4");
  EXPECT_EQ(single.read(5), "end");
}

TEST(AnyReader, OutcomeWhenNoReaderIsLeft) {
  struct Case {
    const char* name;
    std::vector<std::vector<Step>> scripts;
    const char* outcome;
    bool decided = false;  // a reader that ended without a block still answers
  };
  const Case cases[] = {
      {"all fail", {{error()}, {error()}, {error()}}, "error: No matching format found"},
      {"one ends, the rest fail", {{error()}, {end()}, {error()}}, "end", true},
      {"all end, their pending blocks are dropped",
       {{blocks({1}), end()}, {blocks({2}), end()}},
       "end"},
      {"no readers at all", {}, "error: No matching format found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Race race(c.scripts);
    std::string first;
    do first = race.read(4);
    while (first == "0:");
    EXPECT_EQ(first, c.outcome);
    EXPECT_EQ(race.read(4), c.outcome);  // over stays over
    auto b = race.any->boundary();
    EXPECT_EQ(race.any->candidate_count(), c.decided ? 1u : 0u);
    if (c.decided) {
      ASSERT_TRUE(b.has_value());
      continue;
    }
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message, "No matching format found");
  }
}

TEST(AnyReader, BoundaryDropsReadersWhoseBoundaryFails) {
  const Boundary box{1, 2, 3, 4, 5, 6};
  Race race({{}, {}, {}}, {{std::unexpected(Error{"not mine"})},
                           {std::optional<Boundary>(), std::unexpected(Error{"not mine either"})},
                           {std::optional<Boundary>(box)}});
  auto first = race.any->boundary();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, std::nullopt);  // two left: cannot tell yet
  EXPECT_EQ(race.any->candidate_count(), 2u);
  auto second = race.any->boundary();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, std::optional<Boundary>(box));
  EXPECT_EQ(race.logs[2].boundaries, 3);  // asked in both passes and once more when left alone
  EXPECT_EQ(race.any->boundary().value(), std::optional<Boundary>(box));
  EXPECT_EQ(race.logs[2].boundaries, 4);
}

// ---------------------------------------------------------------------------
// Real readers over one shared input

std::vector<std::byte> sample_trq() {
  return testing::TrqBuilder()
      .header(Boundary{0, 0, 0, 4, 4, 4})
      .define("minecraft:air")
      .run(2, 3)
      .define_diff(2, ":stone")
      .run(4, 40)
      .define_diff(4, ":dirt")
      .run(6, 5)
      .bytes();
}

TEST(AnyReader, FindsTrqAmongTheKnownReaders) {
  auto any = AnySchematicInputStream::new_from_known(gzip_chain_over(gzip(sample_trq())));
  EXPECT_EQ(any->format_name(), "");  // nothing decided yet
  std::vector<Block> out;
  auto first = any->read(out, 30);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(any->format_name(), "trq");
  EXPECT_EQ(*first, std::optional<std::size_t>(30));
  EXPECT_EQ(out.front().position, (BlockPosition{0, 0, 3}));
  auto rest = any->read_to_end_into_vec();
  ASSERT_TRUE(rest) << rest.error().message;
  EXPECT_EQ(rest->size(), 15u);
  EXPECT_EQ(rest->back().state->to_string(), "minecraft:dirt");
}

std::unique_ptr<SchematicInputStream> trq(std::unique_ptr<BufferedReader> source) {
  return std::make_unique<TRQSchematicInputStream>(std::move(source));
}

TEST(AnyReader, UnknownInputMatchesNoFormat) {
  const auto garbage = gzip(random_bytes(3000, 4));
  auto by_read = AnySchematicInputStream::make(gzip_chain_over(garbage), {trq, trq});
  std::vector<Block> out;
  auto r = by_read->read(out, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No matching format found");
  auto by_boundary = AnySchematicInputStream::make(gzip_chain_over(garbage), {trq, trq});
  auto b = by_boundary->boundary();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message, "No matching format found");
  auto known = AnySchematicInputStream::new_from_known(gzip_chain_over(garbage));
  EXPECT_FALSE(known->read(out, 10));
}

// A Sponge-shaped document fails only at its block data, after the whole
// document was read (by a reader that keeps only some of its keys): the race
// still ends the same way, with the reader dropped and no format found.
TEST(AnyReader, SpongeShapedDocumentFailingLateLosesTheRace) {
  using nbt::Kind;
  using nbt::Value;
  auto sponge_like = [](nbt::ByteArray data) {
    nbt::Compound palette;
    palette.set("minecraft:stone", Value::of_int(0));
    nbt::Compound root;
    root.set("Version", Value::of_int(2));
    root.set("Width", Value::of_short(4));
    root.set("Height", Value::of_short(4));
    root.set("Length", Value::of_short(4));
    root.set("Palette", Value::of_compound(std::move(palette)));
    root.set("BlockData", Value::of_byte_array(std::move(data)));
    root.set("BiomeData", Value::of_byte_array(nbt::ByteArray(64)));
    return testing::encoded(Value::of_compound(std::move(root)), "Schematic");
  };
  const nbt::ByteArray whole(64, 0);
  const auto good = sponge_like(whole);
  // Cut inside the block data; and complete but with a VarInt left unfinished.
  const std::vector<std::byte> cut(good.begin(), good.end() - 90);
  nbt::ByteArray unfinished(whole);
  unfinished.back() = static_cast<std::int8_t>(0x80);
  for (const auto& doc : {cut, sponge_like(unfinished)}) {
    std::vector<Block> out;
    auto by_read = AnySchematicInputStream::new_from_known(gzip_chain_over(gzip(doc)));
    auto r = by_read->read(out, 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "No matching format found");
    EXPECT_EQ(by_read->candidate_count(), 0u);
    auto by_boundary = AnySchematicInputStream::new_from_known(gzip_chain_over(gzip(doc)));
    auto b = by_boundary->boundary();
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message, "No matching format found");
  }
  // The same document whole is read as Sponge.
  auto any = AnySchematicInputStream::new_from_known(gzip_chain_over(gzip(good)));
  auto b = any->boundary();
  ASSERT_TRUE(b.has_value()) << b.error().message;
  EXPECT_EQ(any->candidate_count(), 1u);
}

// A small Sponge version 2 document and a small MCEdit one, each with a block
// entity in "TileEntities", a list both readers read; `padding` bytes that do
// not compress beside them, in an entry neither reads.
std::vector<std::byte> tile_entity_document(bool sponge, std::size_t padding = 0) {
  using nbt::Value;
  nbt::Compound chest;
  chest.set(sponge ? "Id" : "id", Value::of_string(sponge ? "minecraft:chest" : "Chest"));
  if (sponge) {
    chest.set("Pos", Value::of_int_array({1, 0, 1}));
  } else {
    chest.set("x", Value::of_int(1));
    chest.set("y", Value::of_int(0));
    chest.set("z", Value::of_int(1));
  }
  chest.set("Lock", Value::of_string("key"));
  nbt::Compound root;
  root.set("Width", Value::of_short(2));
  root.set("Height", Value::of_short(1));
  root.set("Length", Value::of_short(2));
  if (sponge) {
    nbt::Compound palette;
    palette.set("minecraft:air", Value::of_int(0));
    palette.set("minecraft:chest", Value::of_int(1));
    root.set("Version", Value::of_int(2));
    root.set("Palette", Value::of_compound(std::move(palette)));
    root.set("BlockData", Value::of_byte_array({1, 0, 0, 1}));
  } else {
    root.set("Blocks", Value::of_byte_array({54, 0, 0, 54}));
    root.set("Data", Value::of_byte_array({2, 0, 0, 2}));
  }
  root.set("TileEntities",
           Value::of_list(nbt::List{nbt::Kind::Compound, {Value::of_compound(chest)}}));
  if (padding > 0) {
    const auto noise = random_bytes(padding, 9);
    std::vector<std::int8_t> bytes(padding);
    std::memcpy(bytes.data(), noise.data(), padding);
    root.set("Padding", Value::of_byte_array(std::move(bytes)));
  }
  return testing::encoded(Value::of_compound(std::move(root)), "Schematic");
}

struct Outcome {
  std::vector<std::string> blocks;
  std::string error;
  SharedExtras extras;
};

Outcome read_all(SchematicInputStream& reader) {
  Outcome o;
  auto blocks = reader.read_to_end_into_vec();
  if (!blocks) {
    o.error = blocks.error().message;
    return o;
  }
  for (const Block& b : *blocks) o.blocks.push_back(b.position.to_string() + b.state->to_string());
  auto extras = reader.extras();
  if (extras) o.extras = *extras;
  return o;
}

// Readers sharing one decode each get what they get alone, block entities
// included, whichever of them reads first.
TEST(SharedDocument, EveryReaderOfOneDecodeGetsWhatItGetsAlone) {
  for (const bool sponge : {true, false}) {
    SCOPED_TRACE(sponge);
    const auto doc = tile_entity_document(sponge);
    auto document =
        Rc<SharedDocument>::make(std::make_unique<BufferedReader>(MemorySource::from(doc)),
                                 nbt::DecodeLimits{std::numeric_limits<std::int32_t>::max()});
    auto alone = [&doc]() { return std::make_unique<BufferedReader>(MemorySource::from(doc)); };
    std::unique_ptr<SchematicInputStream> shared[] = {
        std::make_unique<MCEditSchematicInputStream>(document),
        std::make_unique<SpongeSchematicInputStream>(document)};
    std::unique_ptr<SchematicInputStream> own[] = {
        std::make_unique<MCEditSchematicInputStream>(alone()),
        std::make_unique<SpongeSchematicInputStream>(alone())};
    document.reset();
    for (std::size_t i = 0; i < 2; ++i) {
      const Outcome a = read_all(*shared[i]);
      const Outcome b = read_all(*own[i]);
      EXPECT_EQ(a.error, b.error);
      EXPECT_EQ(a.blocks, b.blocks);
      ASSERT_EQ(static_cast<bool>(a.extras), static_cast<bool>(b.extras));
      if (a.extras) {
        EXPECT_EQ(a.extras->block_entities.size(), 1u);
        EXPECT_EQ(a.extras->block_entities, b.extras->block_entities);
      }
    }
    // Exactly one of the two accepted the document.
    EXPECT_EQ(read_all(*own[sponge ? 1 : 0]).error, "");
  }
}

// Holds reads back until opened.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened;
  bool is_open = false;
  bool held = false;  // a read is waiting
  void open() {
    std::lock_guard lock(mutex);
    is_open = true;
    opened.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    held = true;
    opened.notify_all();
    opened.wait(lock, [this] { return is_open; });
  }
  void wait_until_held() {
    std::unique_lock lock(mutex);
    opened.wait(lock, [this] { return held; });
  }
};

// Serves its bytes a few KiB per read, each once its gate is open.
class GatedSource final : public ByteSource {
 public:
  GatedSource(std::vector<std::byte> data, std::shared_ptr<Gate> gate)
      : data_(std::move(data)), gate_(std::move(gate)) {}
  Result<std::size_t> read(std::span<std::byte> out) override {
    gate_->wait();
    const std::size_t n = std::min({out.size(), data_.size() - pos_, std::size_t{4096}});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
    pos_ += n;
    return n;
  }

 private:
  std::vector<std::byte> data_;
  std::shared_ptr<Gate> gate_;
  std::size_t pos_ = 0;
};

// A document of many chunks: a decode of it polls many times.
std::vector<std::byte> long_document() {
  nbt::Compound root;
  root.set("Data", nbt::Value::of_byte_array(nbt::ByteArray(200000, 7)));
  return testing::encoded(nbt::Value::of_compound(std::move(root)), "Schematic");
}

// The thread waiting for a decode in the background is interrupted as the
// decode would have been in line, and a document given up mid-decode stops it.
TEST(SharedDocument, BackgroundDecodeStopsWhenAsked) {
  const auto gate = std::make_shared<Gate>();
  auto document = Rc<SharedDocument>::make(
      std::make_unique<BufferedReader>(std::make_unique<GatedSource>(long_document(), gate)),
      nbt::DecodeLimits{});
  document->decode_in_background();
  ASSERT_TRUE(document->decoding_in_background());
  // Asks to stop while the decode is held at its first read, then lets it go.
  struct StopThenOpen final : Observer {
    Gate* gate = nullptr;
    int calls = 0;
    bool should_stop() override {
      if (++calls == 1) gate->wait_until_held();
      if (calls == 2) gate->open();
      return calls == 1;
    }
  } observer;
  observer.gate = gate.get();
  {
    ScopedObserver watching(observer);
    auto tree = document->tree();
    ASSERT_FALSE(tree.has_value());
    EXPECT_EQ(tree.error().message, kInterrupted);
  }
  EXPECT_GE(observer.calls, 2);

  // Given up, held or not: freeing it stops and joins the decode.
  const auto held = std::make_shared<Gate>();
  auto abandoned = Rc<SharedDocument>::make(
      std::make_unique<BufferedReader>(std::make_unique<GatedSource>(long_document(), held)),
      nbt::DecodeLimits{});
  abandoned->decode_in_background();
  std::thread opener([held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    held->open();
  });
  abandoned.reset();
  opener.join();

  // Left alone, it decodes what a decode in line gives; so it does in line
  // when no thread starts.
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "no thread" : "thread");
    const testing::RefuseThreads refusal(refuse);
    auto whole = Rc<SharedDocument>::make(
        std::make_unique<BufferedReader>(MemorySource::from(long_document())), nbt::DecodeLimits{});
    whole->decode_in_background();
    EXPECT_EQ(whole->decoding_in_background(), !refuse);
    auto tree = whole->tree();
    ASSERT_TRUE(tree.has_value()) << tree.error().message;
    const auto* data = (*tree)->get<nbt::Kind::Compound>()->find("Data");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->get<nbt::Kind::ByteArray>()->size(), 200000u);
  }
}

// Out of memory in a decode on a thread of its own reaches the thread that
// asks for the tree, as it would have in line.
TEST(SharedDocument, BackgroundOutOfMemoryReachesTheAskingThread) {
  struct NoMemory final : ByteSource {
    Result<std::size_t> read(std::span<std::byte>) override { throw std::bad_alloc(); }
  };
  auto document = Rc<SharedDocument>::make(
      std::make_unique<BufferedReader>(std::make_unique<NoMemory>()), nbt::DecodeLimits{});
  document->decode_in_background();
  ASSERT_TRUE(document->decoding_in_background());
  EXPECT_THROW((void)document->tree(), std::bad_alloc);
  EXPECT_FALSE(document->decoding_in_background());
}

// Detection over the gzip-compressed input, each cursor inflating its own
// copy, reaches what it reaches over one decoded stream.
TEST(AnyReader, CompressedInputGivesWhatDecodedInputGives) {
  const auto good_sponge = tile_entity_document(true);
  const std::vector<std::byte> cut_sponge(good_sponge.begin(), good_sponge.end() - 20);
  const std::vector<std::vector<std::byte>> documents = {
      sample_trq(),          good_sponge, cut_sponge, tile_entity_document(false),
      random_bytes(3000, 4), {}};
  for (std::size_t i = 0; i < documents.size(); ++i) {
    SCOPED_TRACE(i);
    const auto compressed = gzip(documents[i]);
    auto decoded = AnySchematicInputStream::new_from_known(gzip_chain_over(compressed));
    const Outcome b = read_all(*decoded);
    // Memory is read by position; a stream is buffered, the shared
    // document's cursor following the others. Without a thread, the
    // document is decoded in line and its cursor reads for itself.
    for (const bool refuse : {false, true}) {
      SCOPED_TRACE(refuse ? "no thread" : "thread");
      const testing::RefuseThreads refusal(refuse);
      std::unique_ptr<ByteSource> sources[] = {
          MemorySource::from(compressed),
          std::make_unique<testing::ChunkedSource>(compressed, std::vector<std::size_t>{700, 64})};
      for (auto& source : sources) {
        auto raw = AnySchematicInputStream::new_from_known_compressed(std::move(source));
        const Outcome a = read_all(*raw);
        EXPECT_EQ(a.error, b.error);
        EXPECT_EQ(a.blocks, b.blocks);
        EXPECT_EQ(raw->format_name(), decoded->format_name());
        EXPECT_EQ(static_cast<bool>(a.extras), static_cast<bool>(b.extras));
        if (a.extras && b.extras) {
          EXPECT_EQ(a.extras->block_entities, b.extras->block_entities);
        }
      }
    }
  }
  // A cut gzip stream fails every reader alike.
  auto cut = gzip(sample_trq());
  cut.resize(cut.size() - 3);
  auto raw = AnySchematicInputStream::new_from_known_compressed(MemorySource::from(cut));
  EXPECT_EQ(read_all(*raw).error, "No matching format found");
}

// Fails every reading call once a deadline has passed, so a run that would
// wait for ever ends as "Interrupted" instead.
class Deadline final : public Observer {
 public:
  explicit Deadline(std::chrono::milliseconds within)
      : end_(std::chrono::steady_clock::now() + within) {}
  bool should_stop() override { return std::chrono::steady_clock::now() > end_; }

 private:
  std::chrono::steady_clock::time_point end_;
};

// The shared document's decode may end before the tail of the stream came in,
// or with the source's failure there still unseen: reading the tail on the
// caller's thread must then fail with the source's error or finish, never
// wait for bytes that nothing brings in.
TEST(AnyReader, SourceFailingAtTheEndNeverLeavesTheDocumentWaiting) {
  // Its tail then comes in many reads.
  const auto compressed = gzip(tile_entity_document(true, 6000));
  const std::size_t size = compressed.size();
  int runs = 0;
  for (std::size_t fail_at = size - 24; fail_at <= size + 1; ++fail_at) {
    for (int order = 0; order < 3; ++order) {
      for (int repeat = 0; repeat < 4; ++repeat) {
        SCOPED_TRACE(::testing::Message() << "fail at " << fail_at << " order " << order);
        Deadline deadline(std::chrono::seconds(1));
        ScopedObserver watching(deadline);
        auto any = AnySchematicInputStream::new_from_known_compressed(
            std::make_unique<testing::ChunkedSource>(
                compressed, std::vector<std::size_t>{37, 5, 211}, fail_at));
        std::optional<std::string> error;
        auto note = [&](const auto& outcome) {
          if (!outcome && !error) error = outcome.error().message;
        };
        if (order == 0) note(any->boundary());
        if (order != 2) note(any->extras());
        if (order == 2) note(any->read_to_end_into_vec());
        ++runs;
        ASSERT_NE(error.value_or(""), kInterrupted);
        // The source's failure, or the document read whole.
        if (fail_at <= size) {
          ASSERT_TRUE(error.has_value());
          EXPECT_TRUE(error->find("source broke") != std::string::npos ||
                      error == "No matching format found")
              << *error;
        } else {
          EXPECT_EQ(error, std::nullopt);
          EXPECT_EQ(any->format_name(), "sponge");
        }
      }
    }
  }
  EXPECT_GT(runs, 200);
}

// Bytes read at any offset, counting every read: what detection does with a
// path or bytes input.
class CountingPositionalSource final : public ByteSource {
 public:
  CountingPositionalSource(std::vector<std::byte> data, std::atomic<int>& reads)
      : data_(std::move(data)), reads_(reads) {}
  Result<std::size_t> read(std::span<std::byte> out) override {
    auto n = read_at(pos_, out);
    if (n) pos_ += *n;
    return n;
  }
  bool positional() noexcept override { return true; }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> out) override {
    ++reads_;
    if (offset >= data_.size()) return std::size_t{0};
    const std::size_t n = std::min<std::size_t>(out.size(), data_.size() - offset);
    std::memcpy(out.data(), data_.data() + offset, n);
    return n;
  }

 private:
  std::vector<std::byte> data_;
  std::atomic<int>& reads_;
  std::uint64_t pos_ = 0;
};

// Opening reads nothing: the shared document's thread starts with the first
// call that reads, not when the reader is made.
TEST(AnyReader, ReadsNothingBeforeTheFirstReadingCall) {
  std::atomic<int> reads{0};
  auto any = AnySchematicInputStream::new_from_known_compressed(
      std::make_unique<CountingPositionalSource>(gzip(tile_entity_document(true)), reads));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(reads.load(), 0);
  ASSERT_TRUE(any->boundary().has_value());
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(any->format_name(), "sponge");
}

// A file without blocks ends the race with no block handed out; the reader
// that read it still answers for its format, box, extras and data version,
// whichever call comes first.
TEST(AnyReader, FileWithoutBlocksIsRememberedAfterReadingIt) {
  using nbt::Value;
  auto sponge = [](bool with_chest) {
    nbt::Compound root;
    root.set("Version", Value::of_int(2));
    root.set("DataVersion", Value::of_int(1976));
    root.set("Width", Value::of_short(2));
    root.set("Height", Value::of_short(1));
    root.set("Length", Value::of_short(2));
    nbt::Compound palette;
    palette.set("minecraft:air", Value::of_int(0));
    root.set("Palette", Value::of_compound(std::move(palette)));
    root.set("BlockData", Value::of_byte_array({0, 0, 0, 0}));
    nbt::List tiles{nbt::Kind::Compound, {}};
    if (with_chest) {
      nbt::Compound chest;
      chest.set("Id", Value::of_string("minecraft:chest"));
      chest.set("Pos", Value::of_int_array({1, 0, 1}));
      tiles.values.push_back(Value::of_compound(std::move(chest)));
    }
    root.set("BlockEntities", Value::of_list(std::move(tiles)));
    return testing::encoded(Value::of_compound(std::move(root)), "Schematic");
  };
  struct Answers {
    std::string format;
    std::string box;
    std::size_t block_entities = 0;
    std::optional<std::int32_t> data_version;
    bool operator==(const Answers&) const = default;
  };
  auto answers = [](AnySchematicInputStream& any) {
    Answers a;
    // The format is known once something has been read: the box first.
    auto box = any.boundary();
    a.box = !box ? box.error().message : *box ? (*box)->to_string() : "none";
    a.format = any.format_name();
    auto extras = any.extras();
    if (extras) {
      a.block_entities = (*extras)->block_entities.size();
      a.data_version = (*extras)->data_version;
    }
    return a;
  };
  for (const bool chest : {false, true}) {
    const auto compressed = gzip(sponge(chest));
    for (const bool refuse : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "chest " << chest << " refuse threads " << refuse);
      const testing::RefuseThreads refusal(refuse);
      auto first =
          AnySchematicInputStream::new_from_known_compressed(MemorySource::from(compressed));
      const Answers expected = answers(*first);
      EXPECT_EQ(expected.format, "sponge");
      EXPECT_EQ(expected.block_entities, chest ? 1u : 0u);
      EXPECT_EQ(expected.data_version, 1976);
      auto read_first =
          AnySchematicInputStream::new_from_known_compressed(MemorySource::from(compressed));
      auto blocks = read_first->read_to_end_into_vec();
      ASSERT_TRUE(blocks.has_value()) << blocks.error().message;
      EXPECT_TRUE(blocks->empty());
      EXPECT_EQ(answers(*read_first), expected);
      std::vector<Block> more;
      EXPECT_EQ(read_first->read(more, 10).value(), kEndOfStream);
    }
  }
}

TEST(AnyReader, IdenticalReadersShareOneInputAndEndTogether) {
  auto any = AnySchematicInputStream::make(gzip_chain_over(gzip(sample_trq())), {trq, trq});
  std::vector<Block> out;
  EXPECT_EQ(any->read(out, 100).value(), std::optional<std::size_t>(0));
  EXPECT_EQ(any->boundary().value(), std::nullopt);
  EXPECT_EQ(any->read(out, 100).value(), kEndOfStream);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace tessra
