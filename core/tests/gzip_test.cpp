// The gzip layers write exactly what zlib's own one-shot encoder writes, read
// back every valid member, and report every cut or corrupt member as an error.

#include "io/gzip.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "detect/any_reader.hpp"
#include "formats/litematica/litematic_reader.hpp"
#include "formats/litematica/litematic_writer.hpp"
#include "formats/mcedit/mcedit_reader.hpp"
#include "formats/sponge/sponge_reader.hpp"
#include "formats/sponge/sponge_writer.hpp"
#include "formats/structure/structure_reader.hpp"
#include "formats/structure/structure_writer.hpp"
#include "formats/trq/trq_reader.hpp"
#include "io/byte_io.hpp"
#include "io/memory.hpp"
#include "io/shared_stream.hpp"
#include "nbt/value.hpp"
#include "support/blocks.hpp"
#include "support/fake_io.hpp"
#include "support/gzip.hpp"
#include "support/nbt_bytes.hpp"
#include "support/threads.hpp"
#include "support/trq_builder.hpp"

namespace tessra {
namespace {

using testing::ChunkedSource;
using testing::gzip_decoder_over;
using testing::gzip_encoder_over;
using testing::random_bytes;
using testing::reference_gunzip;
using testing::reference_gzip;
using testing::ScriptedSink;
using testing::SinkLog;
using testing::SinkScript;
using Bytes = std::vector<std::byte>;

// Writes data in slices of piece bytes (the last one shorter), optionally flushing after each,
// then finishes, and returns the bytes the VectorSink collected in out.
Bytes encode(const Bytes& data, std::size_t piece, bool flush_each = false) {
  Bytes out;
  auto writer = gzip_encoder_over(std::make_unique<VectorSink>(out));
  for (std::size_t pos = 0; pos < data.size(); pos += piece) {
    const std::size_t n = std::min(piece, data.size() - pos);
    EXPECT_TRUE(writer->write_all(std::span(data).subspan(pos, n)).has_value());
    if (flush_each) {
      EXPECT_TRUE(writer->flush().has_value());
    }
  }
  EXPECT_TRUE(writer->finish().has_value());
  return out;
}

// Reads piece-sized chunks until a zero-length read marks the end; the first error is returned as
// it stands through TESSRA_TRY_ASSIGN.
Result<Bytes> decode(std::unique_ptr<ByteSource> source, std::size_t piece = 5000) {
  auto reader = gzip_decoder_over(std::move(source));
  Bytes out;
  Bytes chunk(piece);
  for (;;) {
    TESSRA_TRY_ASSIGN(std::size_t n, reader->read(chunk));
    if (n == 0) return out;
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

Result<Bytes> decode(const Bytes& member) { return decode(MemorySource::from(member)); }

// Repeats one text line and trims the result to exactly n bytes, giving input that deflate shrinks
// a great deal.
Bytes compressible(std::size_t n) {
  const std::string_view line = "minecraft:oak_log[axis=y] minecraft:stone minecraft:air\n";
  Bytes out;
  while (out.size() < n) {
    auto more = testing::text_bytes(line);
    out.insert(out.end(), more.begin(), more.end());
  }
  out.resize(n);
  return out;
}

// write_piece is the size of each write when encoding; source_pieces are the piece sizes
// ChunkedSource hands the decoder.
struct RoundTripCase {
  const char* name;
  Bytes data;
  std::size_t write_piece;
  std::vector<std::size_t> source_pieces;
};

class GzipRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Each case checks three things: our encoder's bytes equal zlib's one-shot member, zlib decodes
// that member back to the data, and our decoder does too when the member arrives in the case's
// pieces.
TEST_P(GzipRoundTrip, MatchesZlibBothWays) {
  const auto& c = GetParam();
  const Bytes member = encode(c.data, c.write_piece);
  EXPECT_EQ(member, reference_gzip(c.data));
  EXPECT_EQ(reference_gunzip(member), std::optional<Bytes>(c.data));

  auto decoded = decode(std::make_unique<ChunkedSource>(member, c.source_pieces));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(*decoded, c.data);
}

// The cases run from an empty input up to 1 MiB, with writes of one byte up to the whole input,
// and source pieces of one byte up to odd sizes near 8 KiB.
INSTANTIATE_TEST_SUITE_P(
    Data, GzipRoundTrip,
    ::testing::Values(
        RoundTripCase{"empty", {}, 1, {8192}}, RoundTripCase{"one_byte", {std::byte{42}}, 1, {1}},
        RoundTripCase{"random_whole", random_bytes(200000, 1), 200000, {8192}},
        RoundTripCase{"random_odd_pieces", random_bytes(70000, 2), 777, {1, 3, 5000}},
        RoundTripCase{"compressible_bytewise_source", compressible(300000), 8192, {1}},
        RoundTripCase{"compressible_big_writes", compressible(1 << 20), 100000, {8191, 9000}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GzipSink, CompressesRepetitiveDataAndFlushLeavesTheStreamAlone) {
  const Bytes data = compressible(300000);
  // Flushing after every 1000-byte write must still give the one-shot member, so a flush must not
  // change the compressed stream itself.
  const Bytes member = encode(data, 1000, /*flush_each=*/true);
  EXPECT_EQ(member, reference_gzip(data));
  // 300000 bytes of the repeated line must come out at under 15000 bytes.
  EXPECT_LT(member.size(), data.size() / 20);
}

TEST(GzipSink, FlushHandsOnWhatIsCompressedSoFar) {
  SinkLog log;
  // An empty SinkScript sets no failure, so the ScriptedSink only records bytes, flushes and
  // finishes in log.
  GzipSink sink(std::make_unique<ScriptedSink>(log, SinkScript{}));
  const Bytes data = random_bytes(100000, 9);
  ASSERT_EQ(sink.write(data).value(), data.size());
  ASSERT_TRUE(sink.flush().has_value());
  // The flush must reach the inner sink exactly once.
  EXPECT_EQ(log.flushes, 1);
  const std::size_t flushed = log.bytes.size();
  // Random bytes barely compress, so most of them must have come out by now.
  EXPECT_GT(flushed, data.size() / 2);
  ASSERT_TRUE(sink.finish().has_value());
  EXPECT_EQ(log.bytes, reference_gzip(data));
}

TEST(GzipSink, HeaderIsPlainWithZeroTime) {
  const Bytes member = encode(testing::text_bytes("hello"), 5);
  // A member is at least 18 bytes: the 10-byte fixed header and the 8-byte trailer.
  ASSERT_GE(member.size(), 18u);
  // Magic 1f 8b, method 8 for deflate, no flags, a zero four-byte time and zero extra flags; the
  // OS byte at index 9 is left unchecked.
  const std::uint8_t expected[] = {0x1f, 0x8b, 0x08, 0x00, 0, 0, 0, 0, 0x00};
  for (std::size_t i = 0; i < std::size(expected); ++i)
    EXPECT_EQ(static_cast<std::uint8_t>(member[i]), expected[i]) << "header byte " << i;
}

TEST(GzipSink, EmptyStreamIsStillACompleteMember) {
  Bytes out;
  { GzipSink sink(std::make_unique<VectorSink>(out)); }  // abandoned, nothing written
  EXPECT_EQ(out, reference_gzip({}));
  EXPECT_EQ(decode(out).value(), Bytes{});
}

TEST(GzipSink, AbandonedWriterStillLeavesACompleteStream) {
  const Bytes data = compressible(50000);
  Bytes out;
  {
    // The writer goes out of scope without finish; its destruction must complete the member.
    auto writer = gzip_encoder_over(std::make_unique<VectorSink>(out));
    ASSERT_TRUE(writer->write_all(data).has_value());
  }
  EXPECT_EQ(out, reference_gzip(data));
}

TEST(GzipSink, FinishTwiceWritesOnceAndWritingAfterIsAnError) {
  SinkLog log;
  GzipSink sink(std::make_unique<ScriptedSink>(log, SinkScript{}));
  const Bytes data = random_bytes(1000, 4);
  ASSERT_TRUE(sink.write(data).has_value());
  ASSERT_TRUE(sink.finish().has_value());
  const Bytes first = log.bytes;
  ASSERT_TRUE(sink.finish().has_value());
  // The second finish adds no bytes and does not call the inner sink's finish again.
  EXPECT_EQ(log.bytes, first);
  EXPECT_EQ(log.finishes, 1);
  EXPECT_FALSE(sink.write(data).has_value());
  EXPECT_EQ(log.bytes, reference_gzip(data));
}

// script sets how the ScriptedSink misbehaves; message is the error text finish must return.
struct FinishFailure {
  const char* name;
  SinkScript script;
  const char* message;
};

class GzipFinishFailure : public ::testing::TestWithParam<FinishFailure> {};

// Whatever goes wrong while the last bytes go out, finish says so.
TEST_P(GzipFinishFailure, IsReported) {
  SinkLog log;
  auto writer = gzip_encoder_over(std::make_unique<ScriptedSink>(log, GetParam().script));
  ASSERT_TRUE(writer->write_all(random_bytes(3000, 8)).has_value());  // stays inside the buffers
  // With everything still buffered, every sink failure in the cases below can only show up during
  // finish.
  auto done = writer->finish();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message, GetParam().message);
}

// A capacity of 5 fails inside the 10-byte header; a capacity of 3020 fails inside the 8-byte
// trailer of the 3023-byte member; refuse expects the library's own kWriteRefused text;
// fail_finish makes the inner finish fail.
INSTANTIATE_TEST_SUITE_P(
    Sinks, GzipFinishFailure,
    ::testing::Values(
        FinishFailure{
            "first_write_fails", {.failing_writes = {0}, .message = "disk full"}, "disk full"},
        FinishFailure{"full_inside_header", {.capacity = 5, .message = "disk full"}, "disk full"},
        // 3000 random bytes make a 3023-byte member.
        FinishFailure{
            "full_inside_trailer", {.capacity = 3020, .message = "disk full"}, "disk full"},
        FinishFailure{"refuses", {.refuse = true}, kWriteRefused},
        FinishFailure{
            "finish_fails", {.fail_finish = true, .message = "close failed"}, "close failed"}),
    [](const auto& info) { return std::string(info.param.name); });

// A sink that fails now and then, and a caller that retries: the member must
// come out whole, with nothing lost or repeated.
TEST(GzipSink, RetriesAfterSinkFailuresLoseAndRepeatNothing) {
  const Bytes data = random_bytes(250000, 12);
  // Each set names which calls to the inner sink's write fail; with max_per_call at 3000, the
  // member takes enough calls to reach the later numbers.
  const std::set<int> failure_sets[] = {{0}, {1, 2}, {5}, {20, 21}, {40}, {70, 80}};
  for (const auto& failing : failure_sets) {
    SinkLog log;
    GzipSink sink(std::make_unique<ScriptedSink>(
        log, SinkScript{.max_per_call = 3000, .failing_writes = failing}));
    int errors = 0;
    // Large writes make the compressor stop for room in the middle of one.
    const std::size_t pieces[] = {100000, 777};
    // Writes alternate between 100000 and 777 bytes; a failed write leaves pos where it was, so
    // the same bytes are offered again, and over 50 errors stop the test rather than looping.
    for (std::size_t pos = 0, i = 0; pos < data.size(); ++i) {
      const std::size_t n = std::min(pieces[i % std::size(pieces)], data.size() - pos);
      auto w = sink.write(std::span(data).subspan(pos, n));
      if (!w) {
        ASSERT_LT(++errors, 50);
        continue;
      }
      pos += *w;
    }
    Result<void> done = sink.finish();
    // finish too is retried, up to 50 times, and the member must then equal zlib's exactly,
    // showing no byte was lost or sent twice.
    for (int tries = 0; !done && tries < 50; ++tries) done = sink.finish();
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(log.bytes, reference_gzip(data)) << "first failing call " << *failing.begin();
  }
}

// Compressing on a thread of its own, or on the caller's when no thread
// starts, gives zlib's one-shot bytes, whatever the writes and flushes, block
// boundaries included.
TEST(BackgroundGzipSink, WritesExactlyTheOneShotMember) {
  constexpr std::size_t kBlock = BackgroundGzipSink::kBlockSize;
  struct Case {
    const char* name;
    Bytes data;
    std::size_t piece;
    bool flush_each;
  };
  // The sizes sit around kBlockSize: one short, exact, one over, several blocks in pieces that
  // cross block edges, and one write spanning four blocks.
  const Case cases[] = {
      {"empty", {}, 1, false},
      {"one byte", {std::byte{7}}, 1, true},
      {"one block less one", random_bytes(kBlock - 1, 3), kBlock - 1, false},
      {"one block", random_bytes(kBlock, 4), 8192, false},
      {"one block and one", compressible(kBlock + 1), 8192, true},
      {"blocks in odd pieces", random_bytes(3 * kBlock + kBlock / 2, 5), 77777, false},
      {"compressible, flushed", compressible(5 * kBlock), 100000, true},
      {"one huge write", compressible(4 * kBlock + 9), 4 * kBlock + 9, false},
  };
  // Each case runs twice, once with threads allowed and once under RefuseThreads, when compression
  // must happen on the caller's thread.
  for (const bool refuse : {false, true}) {
    const testing::RefuseThreads refusal(refuse);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(refuse ? "no thread" : "thread");
      SinkLog log;
      {
        BackgroundGzipSink sink(
            std::make_unique<ScriptedSink>(log, SinkScript{.max_per_call = 5000}));
        for (std::size_t pos = 0; pos < c.data.size(); pos += c.piece) {
          const std::size_t n = std::min(c.piece, c.data.size() - pos);
          ASSERT_EQ(sink.write(std::span(c.data).subspan(pos, n)).value(), n);
          if (c.flush_each) {
            ASSERT_TRUE(sink.flush().has_value());
          }
        }
        ASSERT_TRUE(sink.finish().has_value());
        ASSERT_TRUE(sink.finish().has_value());
        // After finish a non-empty write must fail; for the empty case the expectation holds
        // whatever the write returns.
        EXPECT_FALSE(sink.write(c.data).has_value() && !c.data.empty());
      }
      EXPECT_EQ(log.bytes, reference_gzip(c.data));
      // finish was called twice on the sink, but the inner sink's finish must run only once.
      EXPECT_EQ(log.finishes, 1);
    }
  }
  // Abandoned: the destructor still leaves a whole member.
  SinkLog log;
  // Two blocks and five bytes, written and then abandoned outside the refusal loop, so the
  // destructor must both finish the last partial block and close the member.
  const Bytes data = compressible(2 * kBlock + 5);
  {
    BackgroundGzipSink sink(std::make_unique<ScriptedSink>(log, SinkScript{}));
    ASSERT_TRUE(sink.write(data).has_value());
  }
  EXPECT_EQ(log.bytes, reference_gzip(data));
}

// A sink that fails: the failure comes back (at the next call when a write
// met it), and finish resumes where the output stopped, losing and repeating
// nothing.
TEST(BackgroundGzipSink, SinkFailuresComeBackAndFinishResumes) {
  constexpr std::size_t kBlock = BackgroundGzipSink::kBlockSize;
  const Bytes data = random_bytes(3 * kBlock, 12);
  // While writing: the second block's output meets the failure.
  {
    SinkLog log;
    BackgroundGzipSink sink(std::make_unique<ScriptedSink>(
        log, SinkScript{.max_per_call = 3000, .failing_writes = {3}, .message = "disk full"}));
    Result<std::size_t> w;
    std::size_t pos = 0;
    // The condition assigns each write's result to w, so the loop stops at the first failed write
    // with w holding its error; a successful write advances pos by its count.
    for (; pos < data.size() && (w = sink.write(std::span(data).subspan(pos, 50000))); pos += *w) {
    }
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().message, "disk full");
    // The failure must come back before all input was taken, not be swallowed until the end.
    EXPECT_LT(pos, data.size());
    auto done = sink.finish();
    ASSERT_FALSE(done.has_value());
    // finish must report the same failure again rather than succeed on a member with a hole in it.
    EXPECT_EQ(done.error().message, "disk full");
  }
  // While finishing: retried until it succeeds.
  for (const std::set<int>& failing : {std::set<int>{0}, std::set<int>{5, 6}, std::set<int>{15}}) {
    SinkLog log;
    BackgroundGzipSink sink(std::make_unique<ScriptedSink>(
        log, SinkScript{.max_per_call = 3000, .failing_writes = failing}));
    // Half a block stays short of a full block, so no output is due before finish and every listed
    // failure falls within finish.
    ASSERT_EQ(sink.write(std::span(data).first(kBlock / 2)).value(), kBlock / 2);
    Result<void> done = sink.finish();
    int tries = 0;
    for (; !done && tries < 50; ++tries) done = sink.finish();
    ASSERT_TRUE(done.has_value());
    // Each failing inner write costs exactly one failed finish, so the number of retries equals
    // the size of the set.
    EXPECT_EQ(tries, static_cast<int>(failing.size()));
    EXPECT_EQ(log.bytes, reference_gzip(Bytes(data.begin(), data.begin() + kBlock / 2)));
  }
}

TEST(GzipSource, EveryCutMemberIsAnErrorNeverAnEnd) {
  const Bytes data = random_bytes(5000, 6);
  const Bytes member = reference_gzip(data);
  // Cuts run from no bytes, through the fixed header (1 to 9), the start of the deflate data (10,
  // 11), its middle and last byte (size - 9), the CRC-32 (size - 8) and length (size - 4) fields,
  // to one byte short.
  const std::size_t cuts[] = {0,
                              1,
                              3,
                              9,
                              10,
                              11,
                              100,
                              member.size() / 2,
                              member.size() - 9,
                              member.size() - 8,
                              member.size() - 4,
                              member.size() - 1};
  for (std::size_t cut : cuts) {
    auto decoded = decode(Bytes(member.begin(), member.begin() + static_cast<std::ptrdiff_t>(cut)));
    ASSERT_FALSE(decoded.has_value()) << "cut at " << cut;
    // A cut must never pass for a clean end of stream; it must always give kGzipUnexpectedEnd.
    EXPECT_EQ(decoded.error().message, kGzipUnexpectedEnd) << "cut at " << cut;
  }
}

TEST(GzipSource, CorruptMembersNameWhatWentWrong) {
  const Bytes member = reference_gzip(random_bytes(5000, 6));
  struct Case {
    std::size_t at;
    std::uint8_t value;
    const char* message;
  };
  // Byte 0 breaks the magic; byte 2 sets method 7; byte 3 sets the reserved flag bits 0xe0; byte
  // 10, the first deflate byte, becomes 0x07, whose low three bits give a final block of reserved
  // type 3; the CRC-32 gets its first byte inverted; the length's top byte becomes 0x7f.
  const Case cases[] = {
      {0, 0x1e, "gzip: incorrect header check"},
      {2, 0x07, "gzip: unknown compression method"},
      {3, 0xe0, "gzip: unknown header flags set"},
      {10, 0x07, "gzip: invalid block type"},
      {member.size() - 8,
       static_cast<std::uint8_t>(~static_cast<std::uint8_t>(member[member.size() - 8])),
       "gzip: CRC-32 mismatch"},
      {member.size() - 1, 0x7f, "gzip: uncompressed length mismatch"},
  };
  for (const auto& c : cases) {
    Bytes bad = member;
    bad[c.at] = static_cast<std::byte>(c.value);
    auto decoded = decode(bad);
    ASSERT_FALSE(decoded.has_value()) << "byte " << c.at;
    EXPECT_EQ(decoded.error().message, c.message) << "byte " << c.at;
  }
}

// Beyond the fixed header, no single damaged byte goes unnoticed.
TEST(GzipSource, EveryDamagedByteAfterTheHeaderIsAnError) {
  const Bytes member = reference_gzip(compressible(3000));
  // Bytes before 10 are left out because fixed-header fields such as the time don't affect
  // decoding; each later byte is inverted on its own.
  for (std::size_t at = 10; at < member.size(); ++at) {
    Bytes bad = member;
    bad[at] ^= std::byte{0xff};
    auto decoded = decode(bad);
    ASSERT_FALSE(decoded.has_value()) << "byte " << at;
    // Any gzip error or a premature end is accepted; what matters is that the damage is noticed.
    EXPECT_TRUE(decoded.error().message.starts_with("gzip: ") ||
                decoded.error().message == kGzipUnexpectedEnd)
        << decoded.error().message;
  }
}

// The ways compressed bytes reach the inflater: memory, read again at any
// offset; a stream, whose member the inflater keeps itself; a cursor of a
// buffer shared with another, which holds the member for it.
enum class Feed { kMemory, kStream, kSharedCursor };
constexpr Feed kFeeds[] = {Feed::kMemory, Feed::kStream, Feed::kSharedCursor};

// Builds the compressed input for the given feed and wraps a GzipSource in a BufferedReader;
// pieces has no effect for kMemory, which reads the bytes directly.
std::unique_ptr<BufferedReader> inflating(Feed feed, const Bytes& bytes,
                                          std::vector<std::size_t> pieces) {
  std::unique_ptr<ByteSource> source;
  switch (feed) {
    case Feed::kMemory:
      source = MemorySource::from(bytes);
      break;
    case Feed::kStream:
      source = std::make_unique<BufferedReader>(
          std::make_unique<ChunkedSource>(bytes, std::move(pieces)));
      break;
    case Feed::kSharedCursor:
      source = SharedStream::fork(
          SharedStream::make(std::make_unique<ChunkedSource>(bytes, std::move(pieces))));
      break;
  }
  return std::make_unique<BufferedReader>(std::make_unique<GzipSource>(std::move(source)));
}

// Like decode, but over an already built reader, reading piece-sized chunks until zero or the
// first error.
Result<Bytes> drain(BufferedReader& reader, std::size_t piece) {
  Bytes out;
  Bytes chunk(piece);
  for (;;) {
    TESSRA_TRY_ASSIGN(std::size_t n, reader.read(chunk));
    if (n == 0) return out;
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

// Whichever library inflates, a damaged member fails as zlib fails on it,
// with zlib's message, and what it hands out before agrees with zlib's output,
// however its bytes come.
TEST(GzipSource, DamagedMembersFailAsZlibFailsOnThem) {
  Bytes data = compressible(30000);
  const Bytes noise = random_bytes(2000, 9);
  // Random bytes inserted into the middle of the text give a member with both highly compressed
  // and barely compressed stretches to damage.
  data.insert(data.begin() + 15000, noise.begin(), noise.end());
  const Bytes member = reference_gzip(data);
  for (std::size_t at = 0; at < member.size(); ++at) {
    for (const std::byte flip : {std::byte{0x01}, std::byte{0xff}}) {
      for (const Feed feed : kFeeds) {
        SCOPED_TRACE(::testing::Message() << "byte " << at << " ^ " << static_cast<int>(flip)
                                          << " feed " << static_cast<int>(feed));
        Bytes bad = member;
        bad[at] ^= flip;
        // zlib's result on the damaged member decides what is expected: its output and, when it
        // fails, its message.
        const testing::ZlibOutcome expected = testing::reference_gunzip_outcome(bad);
        auto reader = inflating(feed, bad, {1500});
        Bytes got;
        Bytes chunk(100);
        // n starts as a successful 0 only so it can be declared; the loop ends on the first error
        // or the first zero-length read.
        Result<std::size_t> n = 0;
        while ((n = reader->read(chunk)) && *n > 0)
          got.insert(got.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
        // When zlib accepts the damaged member, our reader must accept it too and give the same
        // output.
        if (!expected.error) {
          ASSERT_TRUE(n.has_value()) << n.error().message;
          ASSERT_EQ(got, expected.out);
          continue;
        }
        ASSERT_FALSE(n.has_value());
        ASSERT_EQ(n.error().message, *expected.error);
        // On failure only the common prefix is compared: output handed out before the error must
        // agree with zlib's, though either may have handed out more.
        const std::size_t common = std::min(got.size(), expected.out.size());
        ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(common),
                               expected.out.begin()));
      }
    }
  }
}

// ISA-L's inflater keeps a member's input for zlib to judge a fault only up
// to 16 MiB; past that, a fault is still an error, named by ISA-L's class.
TEST(GzipSource, DamageFarIntoALongMemberIsStillAnError) {
  // 17 MiB plus 12345 bytes puts the damage, 100 bytes before the end and so in the data rather
  // than the trailer, beyond 16 MiB.
  const Bytes data = random_bytes((std::size_t{17} << 20) + 12345, 4);
  Bytes member = reference_gzip(data, 0);  // stored: quick to make, no smaller
  member[member.size() - 100] ^= std::byte{0x20};
  for (const Feed feed : kFeeds) {
    auto reader = inflating(feed, member, {1 << 16});
    auto decoded = drain(*reader, 1 << 16);
    ASSERT_FALSE(decoded.has_value());
    // The expected message depends on which inflate library inflate_backend_name reports.
    EXPECT_EQ(decoded.error().message, std::string_view(inflate_backend_name()) == "isa-l"
                                           ? "gzip: CRC-32 or uncompressed length mismatch"
                                           : "gzip: CRC-32 mismatch");
  }
}

TEST(GzipSource, NotGzipAndEmptyInputAreErrors) {
  EXPECT_EQ(decode(testing::text_bytes("just some plain text, long enough")).error().message,
            "gzip: incorrect header check");
  // Empty input is a cut member, not an empty stream.
  EXPECT_EQ(decode(Bytes{}).error().message, kGzipUnexpectedEnd);
}

TEST(GzipSource, ErrorsStayAndTheEndStays) {
  GzipSource failed(MemorySource::from(Bytes{}));
  std::byte buf[16];
  // A failed source must repeat its error on every later read.
  EXPECT_EQ(failed.read(buf).error().message, kGzipUnexpectedEnd);
  EXPECT_EQ(failed.read(buf).error().message, kGzipUnexpectedEnd);

  GzipSource ended(MemorySource::from(reference_gzip(testing::text_bytes("abc"))));
  EXPECT_EQ(ended.read(buf).value(), 3u);
  // After the end, every later read must keep returning zero.
  EXPECT_EQ(ended.read(buf).value(), 0u);
  EXPECT_EQ(ended.read(buf).value(), 0u);
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes slice(const Bytes& data, std::size_t from, std::size_t to) {
  return Bytes(data.begin() + static_cast<std::ptrdiff_t>(from),
               data.begin() + static_cast<std::ptrdiff_t>(to));
}

TEST(GzipSource, ConcatenatedMembersReadAsOneStream) {
  const Bytes data = compressible(50000);
  // Four members, one of them empty, split the data unevenly; read as one stream they must give
  // the data back whole.
  const Bytes members = concat({reference_gzip(slice(data, 0, 123)), reference_gzip(Bytes{}),
                                reference_gzip(slice(data, 123, 30000)),
                                reference_gzip(slice(data, 30000, data.size()))});
  // Source pieces of one byte put every member boundary between two reads.
  for (const std::vector<std::size_t>& pieces :
       {std::vector<std::size_t>{8192}, std::vector<std::size_t>{1},
        std::vector<std::size_t>{7, 4093}}) {
    for (const Feed feed : kFeeds) {
      auto reader = inflating(feed, members, pieces);
      auto decoded = drain(*reader, 777);
      ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
      EXPECT_EQ(*decoded, data);
    }
  }
  // A damaged member after others is judged by zlib from its own start.
  Bytes last = reference_gzip(slice(data, 30000, data.size()));
  last[last.size() / 2] ^= std::byte{0x10};
  const testing::ZlibOutcome expected = testing::reference_gunzip_outcome(last);
  ASSERT_TRUE(expected.error.has_value());
  // The last member is swapped for its damaged copy, and the error must match zlib's on that
  // member alone, as if read from its start.
  const Bytes damaged = concat({slice(members, 0, members.size() - last.size()), last});
  for (const Feed feed : kFeeds) {
    auto reader = inflating(feed, damaged, {1000});
    auto decoded = drain(*reader, 777);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message, *expected.error) << static_cast<int>(feed);
  }
}

// After a member, only the gzip magic starts another; any other bytes end the
// stream unread, while a member that does start is held to every check.
TEST(GzipSource, WhatFollowsAMemberEndsTheStreamOrIsAMember) {
  const Bytes data = compressible(20000);
  const Bytes member = reference_gzip(data);
  const Bytes second = reference_gzip(testing::text_bytes("second member"));
  Bytes damaged_second = second;
  damaged_second[second.size() - 6] ^= std::byte{0x01};
  struct Case {
    const char* name;
    Bytes tail;
    const char* message;  // nullptr: the first member's data and a quiet end
  };
  // Bytes that don't begin with 1f 8b end the stream quietly after the first member; once the two
  // magic bytes appear, a full member is required, so the bare magic is a cut and a wrong method
  // byte after it is an error.
  const Case cases[] = {
      {"garbage", testing::text_bytes("trailing garbage"), nullptr},
      {"zero padding", Bytes(512, std::byte{0}), nullptr},
      {"lone first magic byte", Bytes{std::byte{0x1f}}, nullptr},
      {"magic reversed", Bytes{std::byte{0x8b}, std::byte{0x1f}, std::byte{8}}, nullptr},
      {"magic alone", Bytes{std::byte{0x1f}, std::byte{0x8b}}, kGzipUnexpectedEnd},
      {"second member cut in its header", slice(second, 0, 5), kGzipUnexpectedEnd},
      {"second member without its trailer", slice(second, 0, second.size() - 8),
       kGzipUnexpectedEnd},
      {"second member with a bad CRC-32", damaged_second, "gzip: CRC-32 mismatch"},
      {"magic then garbage", concat({slice(second, 0, 2), testing::text_bytes("garbage")}),
       "gzip: unknown compression method"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One-byte pieces put each tail byte in a read of its own; 8192 usually brings the member and
    // its tail in together.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{8192}}) {
      auto decoded = decode(std::make_unique<ChunkedSource>(concat({member, c.tail}),
                                                            std::vector<std::size_t>{piece}));
      if (c.message == nullptr) {
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
        EXPECT_EQ(*decoded, data);
      } else {
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().message, c.message);
      }
    }
  }
}

TEST(GzipSource, SourceErrorsPassUnchanged) {
  const Bytes member = reference_gzip(random_bytes(20000, 3));
  // ChunkedSource is set to fail with "pipe closed"; the decoder must return that message rather
  // than a gzip error of its own.
  auto decoded = decode(
      std::make_unique<ChunkedSource>(member, std::vector<std::size_t>{100}, 500, "pipe closed"));
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().message, "pipe closed");
}

// --- format readers over the gzip chain --------------------------------------------------

using MakeReader =
    std::function<std::unique_ptr<SchematicInputStream>(std::unique_ptr<BufferedReader>)>;

// Adapts a reader type to the common MakeReader signature so each format can be paired with its
// reader in data.
template <class Reader>
MakeReader reader_of() {
  return [](std::unique_ptr<BufferedReader> in) -> std::unique_ptr<SchematicInputStream> {
    return std::make_unique<Reader>(std::move(in));
  };
}

// Three blocks inside a 2 by 2 by 2 boundary, written by each format below.
std::vector<Block> few_blocks() {
  return {{{0, 0, 0}, testing::state("minecraft:stone")},
          {{1, 0, 1}, testing::state("minecraft:oak_log[axis=x]")},
          {{1, 1, 0}, testing::state("minecraft:dirt")}};
}

// format names the case in traces; file is the gzipped file bytes; reader builds that format's
// reader over a gzip chain.
struct NbtFile {
  const char* format;
  Bytes file;
  MakeReader reader;
};

std::vector<NbtFile> nbt_files() {
  std::vector<NbtFile> files;
  Bytes sponge;
  {
    SpongeSchematicOutputStream writer(testing::gzip_chain_into(sponge),
                                       Boundary{0, 0, 0, 2, 2, 2});
    testing::write_in_batches(writer, few_blocks(), 2);
  }
  files.push_back({"sponge", sponge, reader_of<SpongeSchematicInputStream>()});
  Bytes structure;
  {
    MojangSchematicOutputStream writer(testing::gzip_chain_into(structure));
    testing::write_in_batches(writer, few_blocks(), 2);
  }
  files.push_back({"structure", structure, reader_of<MojangSchematicInputStream>()});
  Bytes litematic;
  {
    LitematicSchematicOutputStream writer(testing::gzip_chain_into(litematic),
                                          Boundary{0, 0, 0, 2, 2, 2}, "few", kLitematicDataVersion,
                                          0);
    testing::write_in_batches(writer, few_blocks(), 2);
  }
  files.push_back({"litematic", litematic, reader_of<LitematicSchematicInputStream>()});
  // The MCEdit file is built by hand: 2 by 1 by 1 blocks with ids 1 and 3 and zero data, encoded
  // under the root name "Schematic" and gzipped.
  nbt::Compound mcedit;
  mcedit.set("Width", nbt::Value::of_short(2));
  mcedit.set("Height", nbt::Value::of_short(1));
  mcedit.set("Length", nbt::Value::of_short(1));
  mcedit.set("Blocks", nbt::Value::of_byte_array({1, 3}));
  mcedit.set("Data", nbt::Value::of_byte_array({0, 0}));
  files.push_back(
      {"mcedit",
       testing::gzip(testing::encoded(nbt::Value::of_compound(std::move(mcedit)), "Schematic")),
       reader_of<MCEditSchematicInputStream>()});
  return files;
}

// The document ends before the member does, so only reading on to the end of
// the stream notices a missing or damaged trailer.
TEST(GzipReaders, NbtReadersRefuseAFileCutShortOrWithADamagedTrailer) {
  for (const NbtFile& f : nbt_files()) {
    SCOPED_TRACE(f.format);
    // Each whole file must first read cleanly, both through its own reader and through detection.
    ASSERT_TRUE(testing::read_all(*f.reader(testing::gzip_chain_over(f.file))).has_value());
    auto detected = AnySchematicInputStream::new_from_known(testing::gzip_chain_over(f.file));
    ASSERT_TRUE(testing::read_all(*detected).has_value());

    std::vector<std::pair<Bytes, std::string>> broken;
    // Dropping 1 to 12 bytes cuts the 8-byte trailer or the last deflate bytes; only the end of
    // the message is checked, since readers may put context in front.
    for (std::size_t cut = 1; cut <= 12; ++cut)
      broken.emplace_back(slice(f.file, 0, f.file.size() - cut), kGzipUnexpectedEnd);
    Bytes bad_length = f.file;
    bad_length.back() ^= std::byte{0x01};
    // Flipping the lowest bit of the last byte changes the stored length, so the CRC-32 may still
    // agree while the length cannot.
    broken.emplace_back(bad_length, "gzip: uncompressed length mismatch");
    for (const auto& [file, message] : broken) {
      SCOPED_TRACE(f.file.size() - file.size());
      auto by_keyword = testing::read_all(*f.reader(testing::gzip_chain_over(file)));
      ASSERT_FALSE(by_keyword.has_value());
      EXPECT_TRUE(by_keyword.error().message.ends_with(message)) << by_keyword.error().message;
      auto by_detection = AnySchematicInputStream::new_from_known(testing::gzip_chain_over(file));
      // Through detection only failure is required, not a particular message.
      EXPECT_FALSE(testing::read_all(*by_detection).has_value());
    }
  }
}

TEST(GzipReaders, TrqStreamSplitAcrossMembersReadsWhole) {
  // The header's 1 by 1 by 20 boundary holds 20 blocks, and the whole stream read uncompressed
  // gives the reference the split files are compared with.
  const Bytes stream = testing::TrqBuilder()
                           .header(Boundary{0, 0, 0, 1, 1, 20})
                           .define("minecraft:stone")
                           .run(2, 7)
                           .define("minecraft:dirt")
                           .single(4)
                           .run(2, 12)
                           .bytes();
  auto whole = testing::read_all(*reader_of<TRQSchematicInputStream>()(
      std::make_unique<BufferedReader>(MemorySource::from(stream))));
  ASSERT_TRUE(whole.has_value()) << whole.error().message;
  ASSERT_EQ(whole->size(), 20u);
  // Every split point from 1 byte onward puts the member boundary somewhere in the stream, the
  // header included, and both reading paths must see straight through it.
  for (std::size_t split = 1; split < stream.size(); ++split) {
    SCOPED_TRACE(split);
    const Bytes file = concat({reference_gzip(slice(stream, 0, split)),
                               reference_gzip(slice(stream, split, stream.size()))});
    auto by_keyword =
        testing::read_all(*reader_of<TRQSchematicInputStream>()(testing::gzip_chain_over(file)));
    ASSERT_TRUE(by_keyword.has_value()) << by_keyword.error().message;
    EXPECT_EQ(testing::describe(*by_keyword), testing::describe(*whole));
    auto detected = AnySchematicInputStream::new_from_known(testing::gzip_chain_over(file));
    auto by_detection = testing::read_all(*detected);
    ASSERT_TRUE(by_detection.has_value()) << by_detection.error().message;
    EXPECT_EQ(testing::describe(*by_detection), testing::describe(*whole));
  }
}

}  // namespace
}  // namespace tessra
