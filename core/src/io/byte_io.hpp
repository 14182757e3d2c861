#pragma once
/// Byte sources and sinks, and the buffered layers that every format reader
/// and writer goes through (their single-byte paths are inline, so no virtual
/// call happens per byte).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/error.hpp"

namespace tessra {

/// A reader of plain bytes. `read` returns the count copied, 0 at the end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  [[nodiscard]] virtual Result<std::size_t> read(std::span<std::byte> out) = 0;
  /// Whether `read_at` works: the bytes can be read again at any offset (a
  /// regular file, memory), so several readers need not buffer them.
  [[nodiscard]] virtual bool positional() noexcept { return false; }
  /// Up to `out.size()` bytes from `offset` (counted from where the source
  /// started), leaving `read`'s place alone; 0 at the end. Only called when
  /// `positional` holds, or within what `hold` keeps.
  [[nodiscard]] virtual Result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> out);
  /// Whether `hold` works: the source can keep what it has read from some
  /// offset on, for `read_at` (a cursor of a buffer shared with others, which
  /// then keeps one copy for all of them).
  [[nodiscard]] virtual bool can_hold() noexcept { return false; }
  /// Keeps the bytes from `offset` on (or, with none, stops keeping them);
  /// `read_at` may then read from there up to where `read` has come, and on
  /// from there as `read` would. Only called when `can_hold` holds.
  virtual void hold(std::optional<std::uint64_t> /*offset*/) noexcept {}
};

/// A writer of plain bytes.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  /// Takes some of `data` and returns how much; 0 means the sink refused it.
  [[nodiscard]] virtual Result<std::size_t> write(std::span<const std::byte> data) = 0;
  [[nodiscard]] virtual Result<void> flush() = 0;
  /// Ends the stream: pushes everything down and writes whatever a layer
  /// writes last (a gzip trailer). Calling it again does nothing more.
  [[nodiscard]] virtual Result<void> finish() { return flush(); }
};

inline constexpr std::size_t kBufferSize = 8192;

/// The message of a source that ends inside a field.
inline constexpr const char* kUnexpectedEnd = "unexpected end of data";

/// The message of a layer whose sink took nothing of a non-empty write.
inline constexpr const char* kWriteRefused = "failed to write whole buffer";

/// A read buffer in front of another source.
class BufferedReader final : public ByteSource {
 public:
  explicit BufferedReader(std::unique_ptr<ByteSource> inner, std::size_t capacity = kBufferSize)
      : inner_(std::move(inner)), buf_(capacity == 0 ? 1 : capacity) {}

  [[nodiscard]] Result<std::size_t> read(std::span<std::byte> out) override;

  /// The next byte, or -1 at a clean end of data.
  [[nodiscard]] Result<int> read_byte() {
    if (pos_ < end_) return static_cast<int>(static_cast<std::uint8_t>(buf_[pos_++]));
    return read_byte_slow();
  }

  /// Fills `out` completely; running out of data first is the error
  /// "unexpected end of data".
  [[nodiscard]] Result<void> read_exact(std::span<std::byte> out) {
    if (end_ - pos_ >= out.size()) {
      if (!out.empty()) std::memcpy(out.data(), buf_.data() + pos_, out.size());
      pos_ += out.size();
      return {};
    }
    return read_exact_slow(out);
  }

  /// Skips `n` bytes; running out of data first is "unexpected end of data".
  [[nodiscard]] Result<void> skip(std::uint64_t n);

  /// The bytes buffered and not yet read, for decoders that work on them in
  /// place; `consume` then marks how many of them were used.
  [[nodiscard]] std::span<const std::byte> buffered() const noexcept {
    return std::span<const std::byte>(buf_.data() + pos_, end_ - pos_);
  }
  void consume(std::size_t n) noexcept { pos_ += n; }
  /// Reads and drops everything left, so that the layers below reach their
  /// end and check it (a gzip trailer is checked only there).
  [[nodiscard]] Result<void> skip_to_end();

  ByteSource& inner() noexcept { return *inner_; }

 private:
  Result<int> read_byte_slow();
  Result<void> read_exact_slow(std::span<std::byte> out);
  /// Refills the empty buffer; returns the count now buffered (0 at the end).
  Result<std::size_t> refill();

  std::unique_ptr<ByteSource> inner_;
  std::vector<std::byte> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

/// A write buffer in front of another sink.
class BufferedWriter final : public ByteSink {
 public:
  explicit BufferedWriter(std::unique_ptr<ByteSink> inner, std::size_t capacity = kBufferSize)
      : inner_(std::move(inner)), buf_(capacity == 0 ? 1 : capacity) {}
  /// Pushes what is buffered on a best-effort basis; errors there are lost,
  /// so owners call `finish` (or `flush`) when they need to know.
  ~BufferedWriter() override;

  /// Takes as much of `data` as it can without losing track of it: after an
  /// error nothing of `data` was taken, so a retry neither loses nor repeats.
  [[nodiscard]] Result<std::size_t> write(std::span<const std::byte> data) override;
  [[nodiscard]] Result<void> flush() override;
  [[nodiscard]] Result<void> finish() override;

  [[nodiscard]] Result<void> write_byte(std::uint8_t b) {
    if (len_ < buf_.size()) {
      buf_[len_++] = static_cast<std::byte>(b);
      return {};
    }
    return write_byte_slow(b);
  }
  /// Writes all of `data` (looping over partial writes). After an error an
  /// unknown leading part of `data` has been taken; what was buffered before
  /// the call is kept for a later flush.
  [[nodiscard]] Result<void> write_all(std::span<const std::byte> data) {
    if (buf_.size() - len_ >= data.size()) {
      if (!data.empty()) std::memcpy(buf_.data() + len_, data.data(), data.size());
      len_ += data.size();
      return {};
    }
    return write_all_slow(data);
  }

  ByteSink& inner() noexcept { return *inner_; }

 private:
  Result<void> write_byte_slow(std::uint8_t b);
  Result<void> write_all_slow(std::span<const std::byte> data);
  Result<void> drain();

  std::unique_ptr<ByteSink> inner_;
  std::vector<std::byte> buf_;
  std::size_t len_ = 0;
};

}  // namespace tessra
