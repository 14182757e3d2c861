/*
 * Serves one input to many cursors. In buffered mode, every cursor's position_ counts from
 * buffer_[head_] and reads copy out under the shared mutex. A cursor that reaches the end pulls
 * one more block through append_block, and compact drops what all cursors and their holds have
 * passed by moving head_ and every position_. In by-position mode, each cursor reads the source
 * directly at its own offset and nothing is buffered. A follower never reads the source; it waits
 * on grown_ for blocks other cursors or pump bring in, and pump hands it any read failure through
 * follower_failure_.
 */
#include "io/shared_stream.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/observer.hpp"

namespace tessra {

SharedStream::SharedStream(std::unique_ptr<ByteSource> source, std::size_t block_size,
                           bool by_position)
    : source_(std::move(source)), block_size_(block_size == 0 ? 1 : block_size) {
  // Reading by position is used only when the source supports it; otherwise the request falls back
  // to buffering.
  by_position_ = by_position && source_->positional();
  if (!by_position_) buffer_.reserve(block_size_);
}

Rc<SharedStream> SharedStream::make(std::unique_ptr<ByteSource> source, std::size_t block_size,
                                    bool by_position) {
  return Rc<SharedStream>::make(std::move(source), block_size, by_position);
}

std::unique_ptr<VirtualReader> SharedStream::fork(const Rc<SharedStream>& shared) {
  return std::make_unique<VirtualReader>(shared);
}

void SharedStream::compact() noexcept {
  if (forks_.empty()) return;
  // Starting from the buffered end means that, with no cursor or hold behind it, everything can be
  // dropped.
  std::size_t lowest = buffered();
  for (const VirtualReader* f : forks_) {
    lowest = std::min(lowest, f->position_);
    // A hold is a stream offset, turned into a buffer position by subtracting dropped_ and
    // clamping at 0. For example, held_ 100 with dropped_ 40 keeps positions from 60 on.
    if (f->held_)
      lowest = std::min<std::uint64_t>(lowest, *f->held_ - std::min(*f->held_, dropped_));
  }
  if (lowest == 0) return;
  // Positions are relative to head_, so every cursor moves back by the amount dropped.
  for (VirtualReader* f : forks_) f->position_ -= lowest;
  head_ += lowest;
  dropped_ += lowest;
  // When everything is consumed, clearing keeps the allocation and copies nothing.
  if (head_ == buffer_.size()) {
    buffer_.clear();
    head_ = 0;
  } else if (head_ >= buffer_.size() / 2) {
    // Reclaim once the dropped part outweighs the live part: amortised O(1).
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  } else {
    return;
  }
  // A cursor that fell far behind once must not keep the room it took for
  // good: the memory goes back once three quarters of it are unused.
  if (buffer_.capacity() > 4 * buffer_.size() + (std::size_t{1} << 20)) buffer_.shrink_to_fit();
}

// Registration happens under the lock so a concurrent compact sees this cursor. start_ records the
// stream offset that position_ 0 refers to.
VirtualReader::VirtualReader(Rc<SharedStream> origin) : origin_(std::move(origin)) {
  std::lock_guard lock(origin_->mutex_);
  origin_->forks_.push_back(this);
  start_ = origin_->dropped_;
}

VirtualReader::~VirtualReader() {
  std::lock_guard lock(origin_->mutex_);
  auto& forks = origin_->forks_;
  // Removal does not compact. Bytes only this cursor needed are dropped on the next read through
  // another cursor.
  forks.erase(std::remove(forks.begin(), forks.end(), this), forks.end());
}

Result<std::size_t> SharedStream::append_block() {
  const std::size_t old = buffer_.size();
  // The buffer grows by a whole block, then shrinks to what was actually read. After a failure its
  // size returns to `old`.
  buffer_.resize(old + block_size_);
  auto got = source_->read(std::span<std::byte>(buffer_.data() + old, block_size_));
  // A source claiming more than it was given must not expose garbage.
  const std::size_t n = got ? std::min(*got, block_size_) : 0;
  buffer_.resize(old + n);
  if (!got) return std::unexpected(std::move(got.error()));
  // A zero-byte read marks the end for every cursor.
  if (n == 0) eof_ = true;
  if (n > 0 || eof_) grown_.notify_all();
  return n;
}

bool SharedStream::pump() {
  std::lock_guard lock(mutex_);
  if (eof_) return false;
  std::optional<std::size_t> lowest;
  for (const VirtualReader* f : forks_) {
    // Only followers count here, and the slowest of them decides.
    if (f->follower_) lowest = std::min(lowest.value_or(f->position_), f->position_);
  }
  // Nothing is read when there is no follower, or when the slowest follower is already
  // kFollowerLead (1 MiB) behind the buffered end.
  if (!lowest || buffered() - *lowest >= kFollowerLead) return false;
  if (auto got = append_block(); !got) {
    // The error is stored rather than returned. Whichever cursor next finds the buffer exhausted
    // takes it.
    follower_failure_ = std::move(got.error());
    grown_.notify_all();
    return false;
  }
  return true;
}

bool VirtualReader::positional() noexcept { return origin_->by_position_; }

bool VirtualReader::can_hold() noexcept { return !origin_->by_position_; }

void VirtualReader::hold(std::optional<std::uint64_t> offset) noexcept {
  if (origin_->by_position_) return;
  std::lock_guard lock(origin_->mutex_);
  // The hold is kept as a stream offset (start_ plus offset), so it stays valid while compact
  // shifts positions. Releasing the hold lets compact drop bytes at once.
  held_ = offset ? std::optional<std::uint64_t>(start_ + *offset) : std::nullopt;
  if (!held_) origin_->compact();
}

Result<std::size_t> VirtualReader::read_at(std::uint64_t offset, std::span<std::byte> out) {
  SharedStream& s = *origin_;
  if (s.by_position_) {
    TESSRA_TRY_ASSIGN(std::size_t n, s.source_->read_at(offset, out));
    return std::min(n, out.size());
  }
  {
    // From what this cursor holds, or where it stands: read on from there.
    std::lock_guard lock(s.mutex_);
    const std::uint64_t at = start_ + offset;
    const std::uint64_t here = s.dropped_ + position_;
    // The allowed targets are the cursor's current spot, or any point from its hold up to where it
    // stands, as long as those bytes were not dropped. For example, with start_ 0, held_ 10 and
    // here 50, offsets 10 to 50 work and 60 fails.
    if (at < s.dropped_ || (at != here && (!held_ || at < *held_ || at > here)))
      return fail("this source cannot read at an offset it does not hold");
    position_ = static_cast<std::size_t>(at - s.dropped_);
  }
  return read(out);
}

Result<std::size_t> VirtualReader::read(std::span<std::byte> out) {
  SharedStream& s = *origin_;
  if (s.by_position_) {
    TESSRA_TRY_ASSIGN(std::size_t n, s.source_->read_at(offset_, out));
    n = std::min(n, out.size());
    offset_ += n;
    return n;
  }
  std::unique_lock lock(s.mutex_);
  if (follower_) {
    // Waits in 5 ms slices and drops the lock around check_interrupt, so a cancelled thread stops
    // waiting for data that may never arrive.
    while (position_ == s.buffered() && !s.eof_) {
      if (s.follower_failure_) {
        Error failure = std::move(*s.follower_failure_);
        s.follower_failure_.reset();
        return std::unexpected(std::move(failure));
      }
      s.grown_.wait_for(lock, std::chrono::milliseconds(5));
      lock.unlock();
      TESSRA_TRY(check_interrupt());
      lock.lock();
    }
  } else if (position_ == s.buffered() && !s.eof_) {
    // A failure the pump met is the source's answer at this point: it goes
    // to the next cursor to ask, rather than asking a broken source again.
    if (s.follower_failure_) {
      Error failure = std::move(*s.follower_failure_);
      s.follower_failure_.reset();
      return std::unexpected(std::move(failure));
    }
    // A failed source read leaves the buffer as it was and is returned to this caller.
    TESSRA_TRY(s.append_block());
  }
  const std::size_t available = s.buffered() - position_;
  // Reached only at the end of the stream.
  if (available == 0) return 0;
  const std::size_t n = std::min(out.size(), available);
  if (n > 0) std::memcpy(out.data(), s.buffer_.data() + s.head_ + position_, n);
  position_ += n;
  // Every read gives compact a chance to drop what all cursors have passed.
  s.compact();
  return n;
}

}  // namespace tessra
