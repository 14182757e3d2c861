#pragma once
// Gzip for tests: the chains the bindings build over memory, and zlib's own
// one-shot coder to hold the gzip layers to.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io/byte_io.hpp"
#include "io/gzip.hpp"
#include "io/memory.hpp"

namespace tessra::testing {

/// The encoded chain of a save: buffer, compressor, buffer, sink.
inline std::unique_ptr<BufferedWriter> gzip_encoder_over(std::unique_ptr<ByteSink> sink) {
  return std::make_unique<BufferedWriter>(
      std::make_unique<GzipSink>(std::make_unique<BufferedWriter>(std::move(sink))));
}

/// The decoded chain of an open: buffer, decompressor, buffer, source.
inline std::unique_ptr<BufferedReader> gzip_decoder_over(std::unique_ptr<ByteSource> source) {
  return std::make_unique<BufferedReader>(
      std::make_unique<GzipSource>(std::make_unique<BufferedReader>(std::move(source))));
}

/// The encoded chain appending to `out`, which holds the member once the chain finishes.
inline std::unique_ptr<BufferedWriter> gzip_chain_into(std::vector<std::byte>& out) {
  return gzip_encoder_over(std::make_unique<VectorSink>(out));
}

/// The decoded chain over the bytes of a file.
inline std::unique_ptr<BufferedReader> gzip_chain_over(std::vector<std::byte> file) {
  return gzip_decoder_over(std::make_unique<MemorySource>(std::move(file)));
}

/// `raw` as one gzip member, written through the encoded chain.
inline std::vector<std::byte> gzip(const std::vector<std::byte>& raw) {
  std::vector<std::byte> out;
  auto sink = gzip_chain_into(out);
  EXPECT_TRUE(sink->write_all(raw).has_value());
  EXPECT_TRUE(sink->finish().has_value());
  return out;
}

/// zlib's own encoder in one call, with the settings the sink promises (at level 6).
inline std::vector<std::byte> reference_gzip(const std::vector<std::byte>& data, int level = 6) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<std::byte> out(deflateBound(&zs, data.size()));
  zs.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

/// zlib's own decoder in one go; nothing when the member is not complete and sound.
inline std::optional<std::vector<std::byte>> reference_gunzip(
    const std::vector<std::byte>& member) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  zs.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(member.data()));
  zs.avail_in = static_cast<uInt>(member.size());
  std::vector<std::byte> out;
  int rc = Z_OK;
  while (rc == Z_OK) {
    std::byte chunk[4096];
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.insert(out.end(), chunk, chunk + (sizeof chunk - zs.avail_out));
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

/// What zlib's own decoder makes of `member` in one go: the bytes it
/// produces, and no error when the member is complete and sound, else the
/// message the gzip layer promises for it.
struct ZlibOutcome {
  std::vector<std::byte> out;
  std::optional<std::string> error;
};

inline ZlibOutcome reference_gunzip_outcome(const std::vector<std::byte>& member) {
  ZlibOutcome o;
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return {{}, "inflateInit2 failed"};
  zs.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(member.data()));
  zs.avail_in = static_cast<uInt>(member.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    std::byte chunk[4096];
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    o.out.insert(o.out.end(), chunk, chunk + (sizeof chunk - zs.avail_out));
  }
  const std::string msg = zs.msg != nullptr ? zs.msg : "";
  inflateEnd(&zs);
  if (rc == Z_STREAM_END) return o;
  if (rc == Z_BUF_ERROR) {
    o.error = kGzipUnexpectedEnd;
  } else if (msg == "incorrect data check") {
    o.error = "gzip: CRC-32 mismatch";
  } else if (msg == "incorrect length check") {
    o.error = "gzip: uncompressed length mismatch";
  } else {
    o.error = "gzip: " + msg;
  }
  return o;
}

}  // namespace tessra::testing
