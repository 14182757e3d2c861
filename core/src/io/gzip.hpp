#pragma once
/// Gzip decoding and encoding of one member over another byte source or sink.

#include <zlib.h>

#include <memory>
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

}  // namespace tessra
