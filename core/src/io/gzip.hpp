#pragma once
/// Gzip over another byte source or sink: decoding every member of a stream,
/// encoding one member.

#include <zlib.h>

#include <memory>
#include <optional>
#include <vector>

#include "io/byte_io.hpp"

namespace tessra {

/// The library that inflates gzip members when reading, fixed when the core
/// is built: "isa-l" (when found, unless the build asks for zlib) or "zlib".
[[nodiscard]] const char* inflate_backend_name() noexcept;

/// The message of a gzip member that ends before its trailer.
inline constexpr const char* kGzipUnexpectedEnd = "unexpected end of gzip stream";

/// Decodes the gzip members read from `inner` as one stream, as RFC 1952 has
/// it. Nothing is read before the first `read`, so construction cannot fail.
/// A member that is cut short or corrupt is an error, never a quiet end, and
/// stays one on later reads; its message is zlib's, whichever library
/// inflates. After each member, a new one starts when the next two bytes are
/// the gzip magic (31, 139); anything else there (zero padding, garbage, a
/// lone byte) ends the stream and is left unread.
class GzipSource final : public ByteSource {
 public:
  explicit GzipSource(std::unique_ptr<ByteSource> inner);
  ~GzipSource() override;
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  [[nodiscard]] Result<std::size_t> read(std::span<std::byte> out) override;

 private:
  struct Decoder;
  std::unique_ptr<Decoder> decoder_;
};

/// Encodes everything written as one gzip member into `inner`, with the
/// default header (no name, comment or extra field; modification time 0).
class GzipSink final : public ByteSink {
 public:
  explicit GzipSink(std::unique_ptr<ByteSink> inner, int level = 6);
  /// Finishes the member if `finish` was never called, so an abandoned
  /// writer still leaves a complete stream when it can; errors are lost.
  ~GzipSink() override;
  GzipSink(const GzipSink&) = delete;
  GzipSink& operator=(const GzipSink&) = delete;

  /// Compresses `data`. When `inner` fails after part of `data` was taken,
  /// returns that part's size; the error comes back at the next call.
  [[nodiscard]] Result<std::size_t> write(std::span<const std::byte> data) override;
  /// Hands `inner` the compressed bytes produced so far and flushes it; adds
  /// no flush point, so the compressed stream is the same as without it.
  [[nodiscard]] Result<void> flush() override;
  /// Ends the member (compressed tail and trailer), writes it all and
  /// finishes `inner`. After a failure it may be called again to resume;
  /// after a success further calls do nothing.
  [[nodiscard]] Result<void> finish() override;

 private:
  Result<void> start();
  Result<void> drain();
  void end_compressor() noexcept;

  std::unique_ptr<ByteSink> inner_;
  int level_;
  std::vector<std::byte> out_;
  std::size_t out_done_ = 0;
  z_stream zs_{};
  bool started_ = false;
  bool compressed_all_ = false;
  bool finish_called_ = false;
  bool finished_ = false;
};

/// `GzipSink` with the compressing done on a thread of its own, one block of
/// input behind the caller: while zlib compresses a block, the caller makes
/// the next. The bytes are exactly those of `GzipSink` (one zlib stream, fed
/// the same input in order); `inner` is written from the caller's thread
/// alone, so it may be anything a `GzipSink` may write to. Should a thread not
/// start, the block is compressed on the caller's thread instead.
class BackgroundGzipSink final : public ByteSink {
 public:
  /// Input gathered before it is handed to the thread.
  static constexpr std::size_t kBlockSize = std::size_t{128} << 10;

  explicit BackgroundGzipSink(std::unique_ptr<ByteSink> inner, int level = 6);
  /// Finishes the member if `finish` was never called (errors are lost), then
  /// stops the thread.
  ~BackgroundGzipSink() override;
  BackgroundGzipSink(const BackgroundGzipSink&) = delete;
  BackgroundGzipSink& operator=(const BackgroundGzipSink&) = delete;

  /// Takes all of `data`. A failure of `inner` or of the compressor met while
  /// handing a block over comes back at the next call.
  [[nodiscard]] Result<std::size_t> write(std::span<const std::byte> data) override;
  /// Waits for what was handed over, hands `inner` every compressed byte
  /// produced so far and flushes it; adds no flush point.
  [[nodiscard]] Result<void> flush() override;
  /// Ends the member, writes it all and finishes `inner`. After a failure of
  /// `inner` it may be called again to resume; after a success further calls
  /// do nothing.
  [[nodiscard]] Result<void> finish() override;

 private:
  struct Worker;
  Result<void> start();
  /// Waits for the thread's last block and writes its output to `inner`.
  Result<void> collect();
  /// Hands the gathered input over (with the end of the member when `last`).
  Result<void> hand_over(bool last);
  Result<void> write_pending();

  std::unique_ptr<ByteSink> inner_;
  int level_;
  std::unique_ptr<Worker> worker_;
  std::vector<std::byte> staging_;
  std::vector<std::byte> pending_;  // compressed, not yet taken by `inner`
  std::size_t pending_done_ = 0;
  std::optional<Error> error_;
  bool started_ = false;
  bool last_handed_over_ = false;
  bool compressed_all_ = false;
  bool finish_called_ = false;
  bool finished_ = false;
};

}  // namespace tessra
