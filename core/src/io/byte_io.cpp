#include "io/byte_io.hpp"

#include <algorithm>

#include "common/observer.hpp"

namespace tessra {

Result<std::size_t> ByteSource::read_at(std::uint64_t, std::span<std::byte>) {
  return fail("this source cannot read at an offset");
}

// Every refill and drain (each 8 KiB, or one large read or write) is a point
// where whoever runs the work may stop it.

Result<std::size_t> BufferedReader::refill() {
  TESSRA_TRY(check_interrupt());
  TESSRA_TRY_ASSIGN(std::size_t n, inner_->read(buf_));
  // A source that claims more than it was given must not send us past the buffer.
  n = std::min(n, buf_.size());
  pos_ = 0;
  end_ = n;
  return n;
}

Result<std::size_t> BufferedReader::read(std::span<std::byte> out) {
  if (out.empty()) return 0;
  if (pos_ == end_) {
    // Large reads bypass the buffer: copying through it would only cost time.
    if (out.size() >= buf_.size()) {
      TESSRA_TRY(check_interrupt());
      TESSRA_TRY_ASSIGN(std::size_t n, inner_->read(out));
      return std::min(n, out.size());
    }
    TESSRA_TRY_ASSIGN(std::size_t n, refill());
    if (n == 0) return 0;
  }
  std::size_t n = std::min(out.size(), end_ - pos_);
  std::memcpy(out.data(), buf_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<void> BufferedReader::skip_to_end() {
  pos_ = end_;
  for (;;) {
    TESSRA_TRY_ASSIGN(std::size_t got, refill());
    if (got == 0) return {};
  }
}

Result<int> BufferedReader::read_byte_slow() {
  TESSRA_TRY_ASSIGN(std::size_t n, refill());
  if (n == 0) return -1;
  return static_cast<int>(static_cast<std::uint8_t>(buf_[pos_++]));
}

Result<void> BufferedReader::read_exact_slow(std::span<std::byte> out) {
  while (!out.empty()) {
    TESSRA_TRY_ASSIGN(std::size_t n, read(out));
    if (n == 0) return fail(kUnexpectedEnd);
    out = out.subspan(n);
  }
  return {};
}

Result<void> BufferedReader::skip(std::uint64_t n) {
  while (n > 0) {
    if (pos_ == end_) {
      TESSRA_TRY_ASSIGN(std::size_t got, refill());
      if (got == 0) return fail(kUnexpectedEnd);
    }
    std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(n, end_ - pos_));
    pos_ += step;
    n -= step;
  }
  return {};
}

BufferedWriter::~BufferedWriter() { (void)drain(); }

Result<void> BufferedWriter::drain() {
  if (len_ == 0) return {};
  TESSRA_TRY(check_interrupt());
  std::size_t done = 0;
  Result<void> outcome;
  while (done < len_) {
    auto n = inner_->write(std::span<const std::byte>(buf_.data() + done, len_ - done));
    if (!n) {
      outcome = std::unexpected(std::move(n.error()));
      break;
    }
    if (*n == 0) {
      outcome = fail(kWriteRefused);
      break;
    }
    // A sink that claims more than it was given must not make us skip data.
    done += std::min(*n, len_ - done);
  }
  // Keep what was not written so a later attempt does not lose or repeat bytes.
  if (done > 0 && done < len_) std::memmove(buf_.data(), buf_.data() + done, len_ - done);
  len_ -= done;
  return outcome;
}

Result<std::size_t> BufferedWriter::write(std::span<const std::byte> data) {
  if (data.empty()) return 0;
  if (len_ == buf_.size()) TESSRA_TRY(drain());
  if (len_ == 0 && data.size() >= buf_.size()) {
    // Large writes bypass the buffer, as large reads do.
    TESSRA_TRY(check_interrupt());
    TESSRA_TRY_ASSIGN(std::size_t n, inner_->write(data));
    if (n == 0) return fail(kWriteRefused);
    return std::min(n, data.size());
  }
  std::size_t n = std::min(data.size(), buf_.size() - len_);
  std::memcpy(buf_.data() + len_, data.data(), n);
  len_ += n;
  return n;
}

Result<void> BufferedWriter::write_byte_slow(std::uint8_t b) {
  TESSRA_TRY(drain());
  buf_[len_++] = static_cast<std::byte>(b);
  return {};
}

Result<void> BufferedWriter::write_all_slow(std::span<const std::byte> data) {
  while (!data.empty()) {
    TESSRA_TRY_ASSIGN(std::size_t n, write(data));
    data = data.subspan(n);
  }
  return {};
}

Result<void> BufferedWriter::flush() {
  TESSRA_TRY(drain());
  return inner_->flush();
}

Result<void> BufferedWriter::finish() {
  TESSRA_TRY(drain());
  return inner_->finish();
}

}  // namespace tessra
