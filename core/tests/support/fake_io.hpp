#pragma once
// Byte sources and sinks that misbehave on purpose, for the tests of the
// layers above them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "io/byte_io.hpp"

namespace tessra::testing {

inline std::vector<std::byte> random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::byte> out(n);
  for (auto& b : out) b = static_cast<std::byte>(rng() & 0xFF);
  return out;
}

inline std::vector<std::byte> text_bytes(std::string_view text) {
  auto bytes = std::as_bytes(std::span(text.data(), text.size()));
  return {bytes.begin(), bytes.end()};
}

/// Hands its bytes out in pieces whose sizes cycle through `pieces`, and
/// optionally fails (with `message`) once it has handed out `fail_at` bytes.
class ChunkedSource final : public ByteSource {
 public:
  ChunkedSource(std::vector<std::byte> data, std::vector<std::size_t> pieces,
                std::size_t fail_at = std::numeric_limits<std::size_t>::max(),
                std::string message = "source broke")
      : data_(std::move(data)),
        pieces_(std::move(pieces)),
        fail_at_(fail_at),
        message_(std::move(message)) {}

  Result<std::size_t> read(std::span<std::byte> out) override {
    if (pos_ >= fail_at_) return fail(message_);
    std::size_t n = std::min(
        {out.size(), data_.size() - pos_, pieces_[next_++ % pieces_.size()], fail_at_ - pos_});
    if (n > 0) std::memcpy(out.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::vector<std::byte> data_;
  std::vector<std::size_t> pieces_;
  std::size_t fail_at_;
  std::string message_;
  std::size_t pos_ = 0;
  std::size_t next_ = 0;
};

/// What a `ScriptedSink` saw; owned by the test so it outlives the sink.
struct SinkLog {
  std::vector<std::byte> bytes;
  int writes = 0;
  int flushes = 0;
  int finishes = 0;
};

/// How a `ScriptedSink` misbehaves.
struct SinkScript {
  std::size_t max_per_call = std::numeric_limits<std::size_t>::max();
  std::size_t extra_claim = 0;     // reported on top, when it took all it was given
  bool refuse = false;             // takes nothing and says 0
  std::set<int> failing_writes{};  // 0-based write calls that fail, taking nothing
  std::size_t capacity = std::numeric_limits<std::size_t>::max();  // fails once full
  bool fail_finish = false;
  std::string message = "sink broke";
};

class ScriptedSink final : public ByteSink {
 public:
  ScriptedSink(SinkLog& log, SinkScript script) : log_(&log), script_(std::move(script)) {}

  Result<std::size_t> write(std::span<const std::byte> data) override {
    int call = log_->writes++;
    if (script_.failing_writes.count(call) != 0) return fail(script_.message);
    if (script_.refuse) return 0;
    std::size_t room = script_.capacity - std::min(script_.capacity, log_->bytes.size());
    if (room == 0 && !data.empty()) return fail(script_.message);
    std::size_t n = std::min({data.size(), script_.max_per_call, room});
    log_->bytes.insert(log_->bytes.end(), data.begin(),
                       data.begin() + static_cast<std::ptrdiff_t>(n));
    return n == data.size() ? n + script_.extra_claim : n;
  }
  Result<void> flush() override {
    ++log_->flushes;
    return {};
  }
  Result<void> finish() override {
    ++log_->finishes;
    if (script_.fail_finish) return fail(script_.message);
    return {};
  }

 private:
  SinkLog* log_;
  SinkScript script_;
};

}  // namespace tessra::testing
