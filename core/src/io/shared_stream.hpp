#pragma once
/// One input read by several readers at once, as it comes (compressed, when
/// each reader inflates its own copy): the bytes are buffered once, each
/// reader reads through its own cursor, and a byte stays buffered only while
/// some live cursor has not read it yet.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "common/rc.hpp"
#include "io/byte_io.hpp"

namespace tessra {

class VirtualReader;

class SharedStream final : public RcCounted {
 public:
  /// Bytes taken from the source per read, unless given.
  static constexpr std::size_t kBlockSize = 1024;

  /// A shared stream over `source`, with nothing buffered and no cursors.
  /// With `by_position`, a source that can read at any offset (a regular
  /// file, memory) is read by each cursor at its own offset, and nothing is
  /// buffered at all.
  [[nodiscard]] static Rc<SharedStream> make(std::unique_ptr<ByteSource> source,
                                             std::size_t block_size = kBlockSize,
                                             bool by_position = false);
  /// A new cursor at the oldest byte still buffered (the start of the stream
  /// while nothing has been read).
  [[nodiscard]] static std::unique_ptr<VirtualReader> fork(const Rc<SharedStream>& shared);

  /// Whether cursors read the source at their own offsets, sharing no buffer.
  [[nodiscard]] bool by_position() const noexcept { return by_position_; }

  /// Bytes held for cursors that have not read them yet.
  [[nodiscard]] std::size_t buffered() const noexcept { return buffer_.size() - head_; }

  /// How far ahead of its followers `pump` reads.
  static constexpr std::size_t kFollowerLead = std::size_t{1} << 20;

  /// For followers: reads one more block from the source while the slowest
  /// of them is less than `kFollowerLead` bytes from the end of what is
  /// buffered (a failure is handed to them). False when nothing was read.
  /// Only the thread that reads the source calls it.
  [[nodiscard]] bool pump();

  SharedStream(std::unique_ptr<ByteSource> source, std::size_t block_size, bool by_position);

 private:
  friend class VirtualReader;

  /// Drops the bytes every live cursor has passed.
  void compact() noexcept;
  // Appends one block from the source; the caller holds `mutex_`.
  Result<std::size_t> append_block();

  // Live bytes are buffer_[head_ ..]; cursor positions count from head_.
  // Dropping bytes moves head_ and the memory is reclaimed in bulk later, so a
  // slow cursor does not cost a copy of everything buffered on every read.
  std::vector<std::byte> buffer_;
  std::size_t head_ = 0;
  std::uint64_t dropped_ = 0;  // bytes of the stream before buffer_[head_]
  // The live cursors; each removes itself when it is destroyed.
  std::vector<VirtualReader*> forks_;
  std::unique_ptr<ByteSource> source_;
  std::size_t block_size_;
  bool by_position_ = false;
  bool eof_ = false;
  // A follower reads on another thread: everything above is guarded, but for
  // `by_position_`, fixed at construction, and the source of a stream read
  // by position, which each cursor reads at its own offsets unguarded.
  std::mutex mutex_;
  std::condition_variable grown_;
  std::optional<Error> follower_failure_;
};

/// A cursor over a `SharedStream`; an ordinary byte source.
class VirtualReader final : public ByteSource {
 public:
  explicit VirtualReader(Rc<SharedStream> origin);
  ~VirtualReader() override;
  VirtualReader(const VirtualReader&) = delete;
  VirtualReader& operator=(const VirtualReader&) = delete;

  /// Copies buffered bytes from this cursor on; a cursor that has caught up
  /// first reads once (at most the stream's block size) from the source. 0 at the end; a
  /// failure of the source is returned unchanged and changes nothing.
  [[nodiscard]] Result<std::size_t> read(std::span<std::byte> out) override;
  /// A stream that reads by position reads at any offset through each cursor.
  [[nodiscard]] bool positional() noexcept override;
  /// Offsets count from where this cursor started. In a buffered stream, a
  /// cursor reads again only what it holds: the stream keeps those bytes
  /// once for every cursor.
  [[nodiscard]] Result<std::size_t> read_at(std::uint64_t offset,
                                            std::span<std::byte> out) override;
  [[nodiscard]] bool can_hold() noexcept override;
  void hold(std::optional<std::uint64_t> offset) noexcept override;

  /// Where this cursor reads next, counted from the oldest buffered byte.
  [[nodiscard]] std::size_t position() const noexcept { return position_; }

  /// Makes this cursor a follower, for a thread other than the one that
  /// reads the source: it never reads the source itself, but waits for bytes
  /// the other cursors (or `SharedStream::pump`) bring in, polling its
  /// thread's observer meanwhile. Set before that thread starts.
  void follow(bool follower) noexcept { follower_ = follower; }

 private:
  friend class SharedStream;

  Rc<SharedStream> origin_;
  std::size_t position_ = 0;
  std::uint64_t offset_ = 0;  // when the stream reads by position
  bool follower_ = false;
  std::uint64_t start_ = 0;            // where the cursor started in the stream
  std::optional<std::uint64_t> held_;  // in the stream: kept from here on
};

}  // namespace tessra
