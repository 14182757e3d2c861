#include "io/gzip.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

namespace tessra {

namespace {

// zlib's gzip wrapper: 15 window bits plus 16 for the gzip header and trailer.
constexpr int kGzipWindowBits = 16 + MAX_WBITS;
constexpr int kMemLevel = 8;

uInt clamp_uint(std::size_t n) { return n > UINT_MAX ? UINT_MAX : static_cast<uInt>(n); }

Bytef* as_bytef(std::byte* p) { return reinterpret_cast<Bytef*>(p); }
// zlib only reads through next_in; its type lacks the const unless ZLIB_CONST.
Bytef* as_bytef(const std::byte* p) {
  return const_cast<Bytef*>(reinterpret_cast<const Bytef*>(p));
}

std::string zlib_message(int rc, const char* msg, const char* fallback) {
  if (rc == Z_MEM_ERROR) return "gzip: out of memory";
  if (msg == nullptr) return std::string("gzip: ") + fallback;
  // The trailer checks say which of the two went wrong in plainer words.
  if (std::strcmp(msg, "incorrect data check") == 0) return "gzip: CRC-32 mismatch";
  if (std::strcmp(msg, "incorrect length check") == 0) return "gzip: uncompressed length mismatch";
  return std::string("gzip: ") + msg;
}

}  // namespace

GzipSource::GzipSource(std::unique_ptr<ByteSource> inner)
    : inner_(std::move(inner)), in_(kBufferSize) {}

GzipSource::~GzipSource() {
  if (state_ == State::kDecoding || state_ == State::kBetweenMembers) inflateEnd(&zs_);
}

std::unexpected<Error> GzipSource::fail_with(std::string message) {
  if (state_ == State::kDecoding || state_ == State::kBetweenMembers) inflateEnd(&zs_);
  state_ = State::kFailed;
  error_ = Error{message};
  return fail(std::move(message));
}

Result<bool> GzipSource::next_member_follows() {
  if (zs_.avail_in < 2 && !input_ended_) {
    // Keep the byte already seen in front of what comes next.
    const std::size_t kept = zs_.avail_in;
    if (kept > 0) std::memmove(in_.data(), zs_.next_in, kept);
    zs_.next_in = as_bytef(in_.data());
    while (zs_.avail_in < 2 && !input_ended_) {
      TESSRA_TRY_ASSIGN(std::size_t n, inner_->read(std::span(in_).subspan(zs_.avail_in)));
      n = std::min(n, in_.size() - zs_.avail_in);
      zs_.avail_in += static_cast<uInt>(n);
      if (n == 0) input_ended_ = true;
    }
  }
  return zs_.avail_in >= 2 && zs_.next_in[0] == 0x1f && zs_.next_in[1] == 0x8b;
}

Result<std::size_t> GzipSource::read(std::span<std::byte> out) {
  if (state_ == State::kEnded) return 0;
  if (state_ == State::kFailed) return std::unexpected(error_);
  if (out.empty()) return 0;
  if (state_ == State::kFresh) {
    int rc = inflateInit2(&zs_, kGzipWindowBits);
    if (rc != Z_OK) return fail_with(zlib_message(rc, zs_.msg, "cannot start decoder"));
    state_ = State::kDecoding;
  }

  const uInt wanted = clamp_uint(out.size());
  zs_.next_out = as_bytef(out.data());
  zs_.avail_out = wanted;
  for (;;) {
    if (state_ == State::kBetweenMembers) {
      TESSRA_TRY_ASSIGN(bool follows, next_member_follows());
      if (!follows) {
        inflateEnd(&zs_);
        state_ = State::kEnded;
        return 0;
      }
      // Same window bits and gzip wrapper; only the member state starts over.
      inflateReset(&zs_);
      state_ = State::kDecoding;
    }
    if (zs_.avail_in == 0 && !input_ended_) {
      TESSRA_TRY_ASSIGN(std::size_t n, inner_->read(in_));
      n = std::min(n, in_.size());
      zs_.next_in = as_bytef(in_.data());
      zs_.avail_in = static_cast<uInt>(n);
      if (n == 0) input_ended_ = true;
    }
    const uInt in_before = zs_.avail_in;
    int rc = inflate(&zs_, Z_NO_FLUSH);
    const std::size_t produced = wanted - zs_.avail_out;
    if (rc == Z_STREAM_END) {
      // zlib has checked the trailer's CRC-32 and length by now.
      state_ = State::kBetweenMembers;
      if (produced > 0) return produced;
      continue;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR)
      return fail_with(zlib_message(rc, zs_.msg, "invalid compressed data"));
    if (produced > 0) return produced;
    if (zs_.avail_in == 0) {
      if (input_ended_) return fail_with(kGzipUnexpectedEnd);
      continue;
    }
    // Input left, room left, nothing taken: waiting again would never end.
    if (zs_.avail_in == in_before) return fail_with("gzip: decoder made no progress");
  }
}

GzipSink::GzipSink(std::unique_ptr<ByteSink> inner, int level)
    : inner_(std::move(inner)), level_(level), out_(kBufferSize) {}

GzipSink::~GzipSink() {
  if (!finish_called_) (void)finish();
  end_compressor();
}

void GzipSink::end_compressor() noexcept {
  if (started_) deflateEnd(&zs_);
  started_ = false;
}

Result<void> GzipSink::start() {
  if (started_ || compressed_all_) return {};
  int rc = deflateInit2(&zs_, level_, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
  if (rc == Z_STREAM_ERROR)
    return fail("gzip: invalid compression level " + std::to_string(level_));
  if (rc != Z_OK) return fail(zlib_message(rc, zs_.msg, "cannot start compressor"));
  started_ = true;
  zs_.next_out = as_bytef(out_.data());
  zs_.avail_out = clamp_uint(out_.size());
  return {};
}

Result<void> GzipSink::drain() {
  const std::size_t produced = out_.size() - zs_.avail_out;
  while (out_done_ < produced) {
    TESSRA_TRY_ASSIGN(std::size_t n, inner_->write(std::span<const std::byte>(
                                         out_.data() + out_done_, produced - out_done_)));
    if (n == 0) return fail(kWriteRefused);
    // A sink that claims more than it was given must not make us skip data.
    out_done_ += std::min(n, produced - out_done_);
  }
  out_done_ = 0;
  zs_.next_out = as_bytef(out_.data());
  zs_.avail_out = clamp_uint(out_.size());
  return {};
}

Result<std::size_t> GzipSink::write(std::span<const std::byte> data) {
  if (finish_called_) return fail("gzip: write after the end of the stream");
  if (data.empty()) return 0;
  TESSRA_TRY(start());
  std::size_t taken = 0;
  while (taken < data.size()) {
    if (zs_.avail_out == 0) {
      auto drained = drain();
      if (!drained) {
        if (taken > 0) return taken;
        return std::unexpected(std::move(drained.error()));
      }
    }
    const uInt chunk = clamp_uint(data.size() - taken);
    zs_.next_in = as_bytef(data.data() + taken);
    zs_.avail_in = chunk;
    int rc = deflate(&zs_, Z_NO_FLUSH);
    taken += chunk - zs_.avail_in;
    // Never keep a pointer into the caller's memory.
    zs_.next_in = nullptr;
    zs_.avail_in = 0;
    if (rc == Z_STREAM_ERROR) return fail("gzip: compressor state is corrupt");
  }
  return taken;
}

Result<void> GzipSink::flush() {
  if (started_) {
    // Pull what zlib holds back, without the flush point that Z_SYNC_FLUSH
    // would add: the bytes come out as they would have later.
    for (;;) {
      TESSRA_TRY(drain());
      if (compressed_all_) break;
      int rc = deflate(&zs_, Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) return fail("gzip: compressor state is corrupt");
      if (zs_.avail_out == out_.size()) break;
    }
  }
  return inner_->flush();
}

Result<void> GzipSink::finish() {
  if (finished_) return {};
  finish_called_ = true;
  TESSRA_TRY(start());
  while (!compressed_all_) {
    if (zs_.avail_out == 0) TESSRA_TRY(drain());
    int rc = deflate(&zs_, Z_FINISH);
    if (rc == Z_STREAM_END) {
      compressed_all_ = true;
    } else if (rc == Z_STREAM_ERROR) {
      return fail("gzip: compressor state is corrupt");
    } else if (zs_.avail_out != 0) {
      // Z_FINISH only stops early for want of room; anything else would loop forever.
      return fail("gzip: compressor made no progress");
    }
  }
  TESSRA_TRY(drain());
  TESSRA_TRY(inner_->finish());
  finished_ = true;
  end_compressor();
  return {};
}

}  // namespace tessra
