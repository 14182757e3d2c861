// Long work can be stopped from outside between chunks: at every buffer refill and drain, and
// inside the passes that readers make over a document already in memory. Observers nest.

#include "common/observer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "formats/mcedit/mcedit_reader.hpp"
#include "formats/sponge/sponge_reader.hpp"
#include "io/byte_io.hpp"
#include "io/memory.hpp"
#include "nbt/value.hpp"
#include "support/fake_io.hpp"
#include "support/nbt_bytes.hpp"

namespace tessra {
namespace {

using Bytes = std::vector<std::byte>;

/// Stops the work once `stop_when` says so, counting the polls.
class Stopper final : public Observer {
 public:
  // Takes any callable as the stop condition, so a test can flip a local flag captured by
  // reference and stop the work partway.
  explicit Stopper(std::function<bool()> stop_when) : stop_when_(std::move(stop_when)) {}
  // Each poll is counted before the condition is asked, so `polls` counts every time the work
  // checked, including the check that stopped it.
  bool should_stop() override {
    ++polls;
    return stop_when_();
  }
  // Public so the tests can assert how often this observer was consulted; it is never reset.
  int polls = 0;

 private:
  std::function<bool()> stop_when_;
};

/// A memory source that tells whether it has handed out every byte.
class WatchedSource final : public ByteSource {
 public:
  // `drained` is held by reference and written on every read, so the caller's bool must outlive
  // this source.
  explicit WatchedSource(Bytes data, bool& drained) : data_(std::move(data)), drained_(drained) {}
  Result<std::size_t> read(std::span<std::byte> out) override {
    // `pos_` never passes `data_.size()`, so the subtraction cannot wrap; at the end `n` is 0 and
    // the read reports zero bytes.
    const std::size_t n = std::min(out.size(), data_.size() - pos_);
    if (n > 0) std::memcpy(out.data(), data_.data() + pos_, n);
    pos_ += n;
    // Set after every read: it becomes true on the read that hands out the last byte and stays
    // true for later reads at the end.
    drained_ = pos_ == data_.size();
    return n;
  }

 private:
  Bytes data_;
  std::size_t pos_ = 0;
  bool& drained_;
};

TEST(Observer, ReadsAndWritesStopAtTheNextChunk) {
  // Five buffers' worth of bytes from seed 7, so reads must refill the buffer several times.
  const Bytes data = testing::random_bytes(5 * kBufferSize, 7);
  {
    BufferedReader reader(std::make_unique<MemorySource>(data));
    bool stop = false;
    Stopper stopper([&] { return stop; });
    ScopedObserver watching(stopper);
    // Half a buffer is read before `stop` is set; the refill behind this read polls and is
    // allowed.
    Bytes first(kBufferSize / 2);
    ASSERT_TRUE(reader.read_exact(first).has_value());
    stop = true;
    // What is buffered still comes out; the next refill does not happen.
    Bytes rest(kBufferSize / 2);
    // The second half is served from the buffer filled above, so no refill is needed and no poll
    // refuses it.
    ASSERT_TRUE(reader.read_exact(rest).has_value());
    // The buffer is now empty, so this byte needs a refill, and that refill is where the interrupt
    // is reported.
    auto more = reader.read_byte();
    ASSERT_FALSE(more.has_value());
    EXPECT_EQ(more.error().message, kInterrupted);
    // Twice the buffer size, so the read can go straight to the source; the observer still stops
    // it.
    Bytes large(2 * kBufferSize);
    auto bypass = reader.read(large);
    ASSERT_FALSE(bypass.has_value());
  }
  {
    testing::SinkLog log;
    // An empty script; `log.bytes` records whatever reaches the sink.
    BufferedWriter writer(std::make_unique<testing::ScriptedSink>(log, testing::SinkScript{}));
    Stopper stopper([] { return true; });
    ScopedObserver watching(stopper);
    // A large write bypasses the empty buffer, and stops all the same.
    auto large = writer.write(std::span(data));
    EXPECT_FALSE(large.has_value());
    // One hundred bytes fit in the empty buffer, so nothing drains and no poll happens.
    ASSERT_TRUE(writer.write_all(std::span(data).first(100)).has_value());
    // The flush has to drain the buffer, so it polls and is refused; `log.bytes` stays empty
    // because nothing reached the sink.
    auto flushed = writer.flush();
    ASSERT_FALSE(flushed.has_value());
    EXPECT_EQ(flushed.error().message, kInterrupted);
    EXPECT_TRUE(log.bytes.empty());
  }
}

TEST(Observer, NoObserverAndNestedObserversAreRestored) {
  // With no observer installed, a check always succeeds.
  EXPECT_TRUE(check_interrupt().has_value());
  Stopper outer([] { return false; });
  Stopper inner([] { return true; });
  {
    ScopedObserver a(outer);
    {
      ScopedObserver b(inner);
      // Only the innermost observer is asked; `inner` says stop.
      EXPECT_FALSE(check_interrupt().has_value());
    }
    // Leaving `b` makes `outer` current again, and it says go on.
    EXPECT_TRUE(check_interrupt().has_value());
  }
  // With both scopes gone no observer is asked, which the poll counts of one each confirm.
  EXPECT_TRUE(check_interrupt().has_value());
  EXPECT_EQ(inner.polls, 1);
  EXPECT_EQ(outer.polls, 1);
}

nbt::Value sponge_document(std::int16_t side) {
  // The product is taken in `std::size_t`; for side 64 that is 262144 entries.
  const std::size_t count = static_cast<std::size_t>(side) * side * side;
  nbt::ByteArray data(count, 1);  // stone everywhere
  nbt::Compound palette;
  palette.set("minecraft:air", nbt::Value::of_int(0));
  palette.set("minecraft:stone", nbt::Value::of_int(1));
  nbt::Compound root;
  root.set("Version", nbt::Value::of_int(2));
  root.set("Width", nbt::Value::of_short(side));
  root.set("Height", nbt::Value::of_short(side));
  root.set("Length", nbt::Value::of_short(side));
  root.set("Palette", nbt::Value::of_compound(std::move(palette)));
  root.set("BlockData", nbt::Value::of_byte_array(std::move(data)));
  return nbt::Value::of_compound(std::move(root));
}

// Blocks are all id 1 and Data all 0, one byte each per position.
nbt::Value mcedit_document(std::int16_t side) {
  const std::size_t count = static_cast<std::size_t>(side) * side * side;
  nbt::Compound root;
  root.set("Width", nbt::Value::of_short(side));
  root.set("Height", nbt::Value::of_short(side));
  root.set("Length", nbt::Value::of_short(side));
  root.set("Blocks", nbt::Value::of_byte_array(nbt::ByteArray(count, 1)));
  root.set("Data", nbt::Value::of_byte_array(nbt::ByteArray(count, 0)));
  return nbt::Value::of_compound(std::move(root));
}

TEST(Observer, ReadersStopInsideThePassesOverADocumentInMemory) {
  struct Case {
    const char* name;
    nbt::Value document;
    // Wraps the buffered reader in the format's input stream; the stream owns it from then on.
    std::function<std::unique_ptr<SchematicInputStream>(std::unique_ptr<BufferedReader>)> make;
  };
  Case cases[] = {
      {"sponge", sponge_document(64),
       [](std::unique_ptr<BufferedReader> in) -> std::unique_ptr<SchematicInputStream> {
         return std::make_unique<SpongeSchematicInputStream>(std::move(in));
       }},
      {"mcedit", mcedit_document(64),
       [](std::unique_ptr<BufferedReader> in) -> std::unique_ptr<SchematicInputStream> {
         return std::make_unique<MCEditSchematicInputStream>(std::move(in));
       }},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The document is encoded under the root name "Schematic".
    const Bytes bytes = testing::encoded(c.document, "Schematic");
    // Each format runs twice: once the observer never stops, and once it stops as soon as the
    // source is drained.
    for (const bool stop : {false, true}) {
      bool drained = false;
      auto reader =
          c.make(std::make_unique<BufferedReader>(std::make_unique<WatchedSource>(bytes, drained)));
      // Asked only once every byte was read, so only the in-memory passes can see it.
      Stopper stopper([&] { return stop && drained; });
      ScopedObserver watching(stopper);
      std::vector<Block> blocks;
      // Asks for ten blocks; `drained` being true afterwards shows the whole document was read
      // before any blocks came out.
      auto n = reader->read(blocks, 10);
      EXPECT_TRUE(drained);
      if (stop) {
        ASSERT_FALSE(n.has_value());
        // Matched with `find`, since the reader may add its own words around the interrupt text.
        EXPECT_NE(n.error().message.find(kInterrupted), std::string::npos) << n.error().message;
      } else {
        ASSERT_TRUE(n.has_value()) << n.error().message;
        EXPECT_EQ(blocks.size(), 10u);
      }
    }
  }
}

}  // namespace
}  // namespace tessra
