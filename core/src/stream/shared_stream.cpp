/*
 * Lets several readers consume one byte source: SharedStream buffers what the source delivered,
 * and each VirtualReader fork reads from its own position, counted from head_. A fork registers in
 * forks_ on construction and leaves on destruction. Only a fork standing at the end of the
 * buffered bytes pulls a new kBlockSize block, and after every read compact() drops the prefix
 * that every fork has passed.
 */
#include "stream/shared_stream.hpp"

#include <algorithm>
#include <cstring>

namespace tessra {

SharedStream::SharedStream(std::unique_ptr<ByteSource> source) : source_(std::move(source)) {
  buffer_.reserve(kBlockSize);
}

Rc<SharedStream> SharedStream::make(std::unique_ptr<ByteSource> source) {
  return Rc<SharedStream>::make(std::move(source));
}

std::unique_ptr<VirtualReader> SharedStream::fork(const Rc<SharedStream>& shared) {
  return std::make_unique<VirtualReader>(shared);
}

void SharedStream::compact() noexcept {
  if (forks_.empty()) return;
  std::size_t lowest = forks_.front()->position_;
  for (const VirtualReader* f : forks_) lowest = std::min(lowest, f->position_);
  if (lowest == 0) return;
  // Example: forks at 10 and 30 become 0 and 20, and head_ advances by 10; the bytes stay in
  // memory until the dropped part reaches half the buffer.
  for (VirtualReader* f : forks_) f->position_ -= lowest;
  head_ += lowest;
  if (head_ == buffer_.size()) {
    buffer_.clear();
    head_ = 0;
  } else if (head_ >= buffer_.size() / 2) {
    // Reclaim once the dropped part outweighs the live part: amortised O(1).
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

VirtualReader::VirtualReader(Rc<SharedStream> origin) : origin_(std::move(origin)) {
  origin_->forks_.push_back(this);
}

VirtualReader::~VirtualReader() {
  auto& forks = origin_->forks_;
  forks.erase(std::remove(forks.begin(), forks.end(), this), forks.end());
}

Result<std::size_t> VirtualReader::read(std::span<std::byte> out) {
  SharedStream& s = *origin_;
  if (position_ == s.buffered() && !s.eof_) {
    const std::size_t old = s.buffer_.size();
    s.buffer_.resize(old + SharedStream::kBlockSize);
    auto got = s.source_->read(std::span<std::byte>(s.buffer_.data() + old, SharedStream::kBlockSize));
    // A source claiming more than it was given must not expose garbage.
    const std::size_t n = got ? std::min(*got, SharedStream::kBlockSize) : 0;
    s.buffer_.resize(old + n);
    // The buffer is shrunk back to the bytes actually received before the error is returned.
    if (!got) return std::unexpected(std::move(got.error()));
    // A zero-byte read marks the end, so later reads at the frontier return 0 without asking the
    // source.
    if (n == 0) s.eof_ = true;
  }
  const std::size_t available = s.buffered() - position_;
  if (available == 0) return 0;
  const std::size_t n = std::min(out.size(), available);
  if (n > 0) std::memcpy(out.data(), s.buffer_.data() + s.head_ + position_, n);
  position_ += n;
  s.compact();
  return n;
}

}  // namespace tessra
