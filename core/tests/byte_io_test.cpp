// The buffered layers hand every byte through exactly once, in order, whatever
// sizes the layers below use, and turn misbehaving sources and sinks into errors.

#include "io/byte_io.hpp"

#include <gtest/gtest.h>

#include "io/memory.hpp"
#include "support/fake_io.hpp"

namespace tessra {
namespace {

using testing::ChunkedSource;
using testing::random_bytes;
using testing::ScriptedSink;
using testing::SinkLog;
using testing::SinkScript;

// Callers keep from + n within v, since subspan has no bounds check of its own.
std::span<const std::byte> part(const std::vector<std::byte>& v, std::size_t from, std::size_t n) {
  return std::span<const std::byte>(v).subspan(from, n);
}

// capacity is the reader's buffer size, and pieces are the chunk sizes handed to ChunkedSource.
struct ReaderCase {
  std::size_t capacity;
  std::vector<std::size_t> pieces;
};

class BufferedReaderSizes : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(BufferedReaderSizes, EveryOperationSeesTheBytesInOrder) {
  const auto data = random_bytes(40000, 7);
  BufferedReader reader(std::make_unique<ChunkedSource>(data, GetParam().pieces),
                        GetParam().capacity);

  enum Kind { kExact, kByte, kSkip, kRead };
  struct Op {
    Kind kind;
    std::size_t n;
  };
  const Op plan[] = {{kExact, 1},  {kByte, 1},     {kExact, 15}, {kSkip, 5},
                     {kExact, 16}, {kRead, 9000},  {kExact, 17}, {kSkip, 8193},
                     {kByte, 1},   {kExact, 8192}, {kRead, 3},   {kExact, 9001}};
  // The plan cycles until every byte is consumed, and each op's n is clipped to the bytes left. A
  // skip copies its expected bytes straight from data, so that step checks only that the following
  // op starts after the skipped bytes.
  std::size_t pos = 0;
  for (std::size_t i = 0; pos < data.size(); ++i) {
    const Op op = plan[i % std::size(plan)];
    const std::size_t n = std::min(op.n, data.size() - pos);
    std::vector<std::byte> got(n);
    switch (op.kind) {
      case kExact:
        ASSERT_TRUE(reader.read_exact(got).has_value());
        break;
      case kByte: {
        auto b = reader.read_byte();
        ASSERT_TRUE(b.has_value());
        ASSERT_GE(*b, 0);
        got[0] = static_cast<std::byte>(*b);
        break;
      }
      case kSkip:
        ASSERT_TRUE(reader.skip(n).has_value());
        got.assign(data.begin() + pos, data.begin() + pos + n);
        break;
      case kRead: {
        auto r = reader.read(got);
        ASSERT_TRUE(r.has_value());
        // While bytes remain, read must return at least one; it may return fewer than asked, and
        // got shrinks to match.
        ASSERT_GT(*r, 0u);
        got.resize(*r);
        break;
      }
    }
    ASSERT_TRUE(std::equal(got.begin(), got.end(), data.begin() + pos))
        << "at offset " << pos << ", op " << i;
    pos += got.size();
  }

  // At the end: a clean end for the operations that may end, an error for those that may not.
  EXPECT_EQ(reader.read_byte().value(), -1);
  EXPECT_EQ(reader.read_byte().value(), -1);
  std::byte one[1];
  EXPECT_EQ(reader.read(one).value(), 0u);
  EXPECT_EQ(reader.read_exact(one).error().message, kUnexpectedEnd);
  EXPECT_EQ(reader.skip(1).error().message, kUnexpectedEnd);
}

// The cases include pieces larger than the buffer, and buffers of 1 and 0 bytes.
INSTANTIATE_TEST_SUITE_P(Pieces, BufferedReaderSizes,
                         ::testing::Values(ReaderCase{8192, {1}}, ReaderCase{8192, {3, 1, 7}},
                                           ReaderCase{8192, {8191, 2}}, ReaderCase{8192, {100000}},
                                           ReaderCase{16, {5, 16, 17}}, ReaderCase{1, {2}},
                                           ReaderCase{0, {4}}));

TEST(BufferedReader, SourceErrorsPassUnchangedAndAreNotAnEnd) {
  const auto data = testing::text_bytes("abcdef");
  {
    // The source serves 'a' and 'b' and then fails with "disk gone". Each operation must report
    // that message and not treat the failure as an end of input.
    BufferedReader reader(
        std::make_unique<ChunkedSource>(data, std::vector<std::size_t>{1}, 2, "disk gone"));
    EXPECT_EQ(reader.read_byte().value(), 'a');
    EXPECT_EQ(reader.read_byte().value(), 'b');
    auto r = reader.read_byte();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "disk gone");
  }
  {
    BufferedReader reader(
        std::make_unique<ChunkedSource>(data, std::vector<std::size_t>{1}, 2, "disk gone"));
    std::byte three[3];
    EXPECT_EQ(reader.read_exact(three).error().message, "disk gone");
  }
  {
    BufferedReader reader(
        std::make_unique<ChunkedSource>(data, std::vector<std::size_t>{1}, 2, "disk gone"));
    EXPECT_EQ(reader.skip(3).error().message, "disk gone");
  }
}

// Fills every read completely and then reports more, as a faulty file-like
// object might.
class OverclaimingSource final : public ByteSource {
 public:
  explicit OverclaimingSource(std::vector<std::byte> data) : data_(std::move(data)) {}
  Result<std::size_t> read(std::span<std::byte> out) override {
    std::size_t n = std::min(out.size(), data_.size() - pos_);
    if (n > 0) std::memcpy(out.data(), data_.data() + pos_, n);
    pos_ += n;
    // When it fills the whole span, it claims 1000 bytes more than the span holds.
    return n == out.size() ? n + 1000 : n;
  }

 private:
  std::vector<std::byte> data_;
  std::size_t pos_ = 0;
};

// With a 64-byte buffer, every read_byte goes through the buffer and every 100-byte read bypasses
// it. Both paths must clamp the inflated counts to the span size, or bytes would be skipped or
// read past the end.
TEST(BufferedReader, OverclaimingSourceNeverTakesUsPastOurBuffers) {
  const auto data = random_bytes(30000, 3);
  BufferedReader reader(std::make_unique<OverclaimingSource>(data), 64);
  std::vector<std::byte> got;
  std::vector<std::byte> big(100);  // larger than the buffer: takes the bypass
  for (;;) {
    auto b = reader.read_byte();
    ASSERT_TRUE(b.has_value());
    if (*b < 0) break;
    got.push_back(static_cast<std::byte>(*b));
    auto n = reader.read(big);
    ASSERT_TRUE(n.has_value());
    ASSERT_LE(*n, big.size());
    got.insert(got.end(), big.begin(), big.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  EXPECT_EQ(got, data);
}

struct WriterCase {
  const char* name;
  std::size_t capacity;
  SinkScript script;
};

class BufferedWriterSinks : public ::testing::TestWithParam<WriterCase> {};

// The three write styles rotate, and the eight sizes cycle across them. write may accept only part
// of its input, so that case loops until all n bytes are taken.
TEST_P(BufferedWriterSinks, EveryByteArrivesOnceAndInOrder) {
  const auto data = random_bytes(60000, 11);
  SinkLog log;
  {
    BufferedWriter writer(std::make_unique<ScriptedSink>(log, GetParam().script),
                          GetParam().capacity);
    const std::size_t sizes[] = {1, 15, 16, 17, 9000, 3, 20000, 8192};
    std::size_t pos = 0;
    for (std::size_t i = 0; pos < data.size(); ++i) {
      const std::size_t n = std::min(sizes[i % std::size(sizes)], data.size() - pos);
      switch (i % 3) {
        case 0:
          ASSERT_TRUE(writer.write_all(part(data, pos, n)).has_value());
          break;
        case 1:
          for (std::size_t k = 0; k < n; ++k)
            ASSERT_TRUE(writer.write_byte(static_cast<std::uint8_t>(data[pos + k])).has_value());
          break;
        case 2:
          for (std::size_t k = 0; k < n;) {
            auto w = writer.write(part(data, pos + k, n - k));
            ASSERT_TRUE(w.has_value());
            ASSERT_GT(*w, 0u);
            ASSERT_LE(*w, n - k);
            k += *w;
          }
          break;
      }
      pos += n;
    }
    ASSERT_TRUE(writer.finish().has_value());
  }
  EXPECT_EQ(log.bytes, data);
  // The sink is finished exactly once, even though the writer is destroyed after finish().
  EXPECT_EQ(log.finishes, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Sinks, BufferedWriterSinks,
    ::testing::Values(WriterCase{"whole", 8192, {}},
                      WriterCase{"one_byte_each", 8192, {.max_per_call = 1}},
                      WriterCase{"five_thousand_each", 8192, {.max_per_call = 5000}},
                      WriterCase{"overclaims", 8192, {.extra_claim = 7}},
                      WriterCase{
                          "three_each_overclaims", 16, {.max_per_call = 3, .extra_claim = 100}},
                      WriterCase{"tiny_buffer", 1, {.max_per_call = 2}}),
    [](const auto& info) { return std::string(info.param.name); });

// A sink that accepts nothing must produce kWriteRefused and not loop for ever. write_byte only
// fills a 16-byte buffer at first, so the loop runs until the refusal appears, capped at 100
// calls; a default Result<void> counts as success.
TEST(BufferedWriter, RefusingSinkIsAnErrorNotAHang) {
  SinkLog log;
  BufferedWriter writer(std::make_unique<ScriptedSink>(log, SinkScript{.refuse = true}), 16);
  const auto data = random_bytes(100, 1);
  EXPECT_EQ(writer.write_all(data).error().message, kWriteRefused);
  EXPECT_EQ(writer.write(data).error().message, kWriteRefused);
  Result<void> r;
  for (int i = 0; i < 100 && r; ++i) r = writer.write_byte(1);
  EXPECT_EQ(r.error().message, kWriteRefused);
  EXPECT_EQ(writer.flush().error().message, kWriteRefused);
  EXPECT_EQ(writer.finish().error().message, kWriteRefused);
}

TEST(BufferedWriter, SinkErrorsPassUnchanged) {
  SinkLog log;
  BufferedWriter writer(std::make_unique<ScriptedSink>(
                            log, SinkScript{.fail_finish = true, .message = "no space left"}),
                        16);
  ASSERT_TRUE(writer.write_all(random_bytes(10, 1)).has_value());
  EXPECT_EQ(writer.finish().error().message, "no space left");

  SinkLog log2;
  BufferedWriter writer2(std::make_unique<ScriptedSink>(
                             log2, SinkScript{.failing_writes = {0}, .message = "no space left"}),
                         16);
  // The first sink write fails, and 40 bytes overflow the 16-byte buffer, so write_all meets that
  // failure.
  EXPECT_EQ(writer2.write_all(random_bytes(40, 1)).error().message, "no space left");
}

// A sink that fails now and then, and a caller that retries: the stream must
// come out neither short nor with repeats.
TEST(BufferedWriter, FailedDrainLosesAndRepeatsNothing) {
  const auto data = random_bytes(50000, 5);
  // Each set lists which calls to the sink's write fail.
  const std::set<int> failure_sets[] = {{0}, {1}, {2, 3}, {0, 5, 9}, {4, 6, 8, 10, 12, 14}};
  for (std::size_t capacity : {16u, 8192u}) {
    for (const auto& failing : failure_sets) {
      SinkLog log;
      {
        BufferedWriter writer(std::make_unique<ScriptedSink>(
                                  log, SinkScript{.max_per_call = 3000, .failing_writes = failing}),
                              capacity);
        int errors = 0;
        // Pieces below and above the buffer size, so both the buffer and the bypass see failures.
        const std::size_t pieces[] = {5000, 12000, 700};
        for (std::size_t pos = 0, i = 0; pos < data.size(); ++i) {
          const std::size_t n = std::min(pieces[i % std::size(pieces)], data.size() - pos);
          auto w = writer.write(part(data, pos, n));
          // A failed write must leave the position unchanged, so the same piece is retried. The
          // 50-error cap turns a writer stuck in failure into a test failure instead of a hang.
          if (!w) {
            ASSERT_EQ(w.error().message, "sink broke");
            ASSERT_LT(++errors, 50);
            continue;
          }
          pos += *w;
        }
        Result<void> done = writer.finish();
        // finish() is retried as well, since a failing drain inside it must not lose or repeat
        // buffered bytes.
        for (int tries = 0; !done && tries < 50; ++tries) done = writer.finish();
        ASSERT_TRUE(done.has_value());
      }
      EXPECT_EQ(log.bytes, data) << "capacity " << capacity << ", first failing call "
                                 << *failing.begin();
    }
  }
}

TEST(BufferedWriter, DestructionPushesWhatIsBuffered) {
  SinkLog log;
  const auto data = random_bytes(100, 2);
  {
    BufferedWriter writer(std::make_unique<ScriptedSink>(log, SinkScript{}));
    ASSERT_TRUE(writer.write_all(data).has_value());
    // The 100 bytes fit in the default buffer, so nothing reaches the sink until the destructor
    // runs.
    EXPECT_TRUE(log.bytes.empty());
  }
  EXPECT_EQ(log.bytes, data);
}

}  // namespace
}  // namespace tessra
