/*
 * Implements a dense volume of palette indices, 16 or 32 bits wide, over a box, with one dirty bit
 * per 32768-element chunk that records where non-zero indices may be. Readers go through
 * `allocate` or `adopt`, which call `reset_to` to size the box and bitmap. They then add entries,
 * write and mark indices, and call `widen` if indices outgrow 16 bits. Last, `finish` rewrites the
 * marked chunks in element order into final indices and may `narrow` the grid again.
 * `expect_dense` asks for huge pages and queues byte ranges for a `Prefault` thread, and every
 * path that frees or hands out the grid resets that thread first. `view` wraps caller memory that
 * the volume never frees.
 */
#include "stream/block_volume.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <new>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "common/thread.hpp"

namespace tessra {

namespace {

// Sizes below 0 count as 0, so every axis of a volume is a plain count.
std::uint64_t extent(std::int32_t d) noexcept { return d > 0 ? static_cast<std::uint64_t>(d) : 0; }

// Position count of a box with negative sizes counted as 0; this is the figure `check_size`
// compares with the limit.
std::uint64_t product(const Boundary& box) noexcept {
  return saturating_product(extent(box.d_x), extent(box.d_y), extent(box.d_z));
}

// Keeps the corner and floors each size at 0, so `index_of` and `position_of` never multiply by a
// negative size.
Boundary clamped(const Boundary& box) noexcept {
  return Boundary{
      box.min_x,           box.min_y, box.min_z, std::max(box.d_x, 0), std::max(box.d_y, 0),
      std::max(box.d_z, 0)};
}

}  // namespace

// Makes ranges of a grid resident on a thread of its own, in the order asked,
// 2 MiB at a time. Populating leaves what is there unchanged, so it may run
// while the owner writes the same pages.
class BlockVolume::Prefault {
 public:
  // Each `madvise` covers at most this much, and the lock is taken again between steps, so a stop
  // request is seen within one step.
  static constexpr std::size_t kStep = std::size_t{2} << 20;
  // Grids smaller than this are filled before a thread would help.
  static constexpr std::size_t kMinBytes = std::size_t{8} << 20;

  Prefault(void* data, std::size_t bytes)
      : base_(reinterpret_cast<std::uintptr_t>(data)), bytes_(bytes) {}
  Prefault(const Prefault&) = delete;
  Prefault& operator=(const Prefault&) = delete;

  // False when no thread starts: the writer's own page faults then do it.
  [[nodiscard]] bool start() noexcept {
    return thread_.start([this](std::stop_token token) { run(token); });
  }

  // Only `end` is cut to the grid; callers pass `begin` below `end`. The notify comes after the
  // lock is dropped, so the woken thread does not block on the mutex.
  void add(std::size_t begin, std::size_t end) {
    {
      std::lock_guard lock(mutex_);
      ranges_.emplace_back(begin, std::min(end, bytes_));
    }
    wake_.notify_all();
  }

 private:
  // Without `MADV_POPULATE_WRITE` the body is empty and the thread ends at once; writes then fault
  // pages in as usual.
  void run([[maybe_unused]] const std::stop_token& token) {
#if defined(MADV_POPULATE_WRITE)
    constexpr std::uintptr_t kPage = 4096;
    // One past the last page the grid touches: its end rounded up to 4096.
    const std::uintptr_t limit = (base_ + bytes_ + kPage - 1) & ~(kPage - 1);
    std::unique_lock lock(mutex_);
    for (;;) {
      // Returns once a range is queued or a stop is requested, so the stop must still be checked
      // after it.
      wake_.wait(lock, token, [this] { return !ranges_.empty(); });
      if (token.stop_requested()) return;
      // The front range is consumed in place. For example, bytes [0, 5 MiB) go as [0, 2), [2, 4)
      // and [4, 5) MiB before it is popped.
      auto& [begin, end] = ranges_.front();
      const std::size_t step_end = std::min(end, begin + kStep);
      // Rounded out to whole pages and capped at the grid's last page. Neighbouring steps may
      // share a page, which is harmless because populating leaves contents unchanged.
      const std::uintptr_t first = (base_ + begin) & ~(kPage - 1);
      const std::uintptr_t last = std::min(limit, (base_ + step_end + kPage - 1) & ~(kPage - 1));
      begin = step_end;
      if (begin >= end) ranges_.pop_front();
      // `first` and `last` are copies, so nothing from the deque is used while the slow call runs
      // unlocked and `add` can keep queueing.
      lock.unlock();
      if (first < last)
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
      lock.lock();
    }
#endif
  }

  const std::uintptr_t base_;
  const std::size_t bytes_;
  std::mutex mutex_;
  std::condition_variable_any wake_;  // also woken by the stop request
  std::deque<std::pair<std::size_t, std::size_t>> ranges_;
  Thread thread_;  // last: stopped and joined before the rest goes
};

// Entry 0 is the null "no block" state that every index 0 refers to.
BlockVolume::BlockVolume() { palette_.emplace_back(); }

// The source loses its grid and ownership, so its destructor frees nothing. The prefault thread
// moves along with the grid it works on.
BlockVolume::BlockVolume(BlockVolume&& other) noexcept
    : box_(other.box_),
      size_(other.size_),
      grid_(std::exchange(other.grid_, nullptr)),
      owned_(std::exchange(other.owned_, false)),
      allocated_(std::exchange(other.allocated_, false)),
      in_order_(other.in_order_),
      index_bytes_(other.index_bytes_),
      palette_(std::move(other.palette_)),
      failing_(std::move(other.failing_)),
      dirty_(std::move(other.dirty_)),
      by_text_(std::move(other.by_text_)),
      blocks_before_failure_(other.blocks_before_failure_),
      size_refused_(other.size_refused_),
      prefault_(std::move(other.prefault_)) {}

BlockVolume& BlockVolume::operator=(BlockVolume&& other) noexcept {
  if (this != &other) {
    // The target's own grid and thread go first, before it takes the source's.
    release();
    box_ = other.box_;
    size_ = other.size_;
    grid_ = std::exchange(other.grid_, nullptr);
    owned_ = std::exchange(other.owned_, false);
    allocated_ = std::exchange(other.allocated_, false);
    in_order_ = other.in_order_;
    index_bytes_ = other.index_bytes_;
    palette_ = std::move(other.palette_);
    failing_ = std::move(other.failing_);
    dirty_ = std::move(other.dirty_);
    by_text_ = std::move(other.by_text_);
    blocks_before_failure_ = other.blocks_before_failure_;
    size_refused_ = other.size_refused_;
    prefault_ = std::move(other.prefault_);
  }
  return *this;
}

BlockVolume::~BlockVolume() { release(); }

void BlockVolume::release() noexcept {
  // The thread is stopped and joined before the memory it advises is freed. Grids that are not
  // owned (views) are only forgotten. `allocated_` is left as it was.
  prefault_.reset();
  if (owned_) std::free(grid_);
  grid_ = nullptr;
  owned_ = false;
}

template <class F>
void BlockVolume::for_each_marked(F&& f) const {
  for (std::size_t w = 0; w < dirty_.size(); ++w) {
    // Clearing the lowest set bit visits chunks in increasing order. For example, word 1 bit 3 is
    // chunk 67, which covers elements 2195456 to 2228224, cut at `size_`.
    for (std::uint64_t bits = dirty_[w]; bits != 0; bits &= bits - 1) {
      const std::uint64_t chunk =
          (static_cast<std::uint64_t>(w) << 6) + static_cast<unsigned>(std::countr_zero(bits));
      const std::uint64_t begin = chunk << kChunkShift;
      f(begin, std::min(size_, begin + (std::uint64_t{1} << kChunkShift)));
    }
  }
}

void* BlockVolume::release_data() noexcept {
  // The thread is stopped first, and `owned_` is cleared so the destructor will not free what the
  // caller now holds.
  prefault_.reset();
  owned_ = false;
  return std::exchange(grid_, nullptr);
}

// Inverts `index_of`. With d_y 3 and d_z 4, i 17 gives z 1 and row 4, so x 1 and y 1; index_of
// gives back (1*3+1)*4+1 = 17.
BlockPosition BlockVolume::position_of(std::uint64_t i) const noexcept {
  const auto d_z = static_cast<std::uint64_t>(box_.d_z);
  const auto d_y = static_cast<std::uint64_t>(box_.d_y);
  const std::uint64_t z = i % d_z;
  const std::uint64_t row = i / d_z;
  return BlockPosition{static_cast<std::int32_t>(box_.min_x + static_cast<std::int64_t>(row / d_y)),
                       static_cast<std::int32_t>(box_.min_y + static_cast<std::int64_t>(row % d_y)),
                       static_cast<std::int32_t>(box_.min_z + static_cast<std::int64_t>(z))};
}

Result<void> BlockVolume::check_size(const Boundary& box, const VolumeOptions& options) {
  const std::uint64_t positions = product(box);
  if (positions > options.max_positions) {
    // Only a refusal sets the flag; a box that fits leaves it as it was.
    size_refused_ = true;
    return fail("Array of " + std::to_string(extent(box.d_x)) + " x " +
                std::to_string(extent(box.d_y)) + " x " + std::to_string(extent(box.d_z)) + " = " +
                std::to_string(positions) + " positions exceeds the limit of " +
                std::to_string(options.max_positions) + " positions (raise it with max_positions)");
  }
  return {};
}

void BlockVolume::reset_to(const Boundary& box) {
  release();
  box_ = clamped(box);
  size_ = product(box);
  // The palette, `failing_` and `in_order_` are not touched here.
  index_bytes_ = 2;
  // One bit per chunk, rounded up to whole words: 100000 elements make 4 chunks, which fit in 1
  // word.
  dirty_.assign(static_cast<std::size_t>(
                    ((size_ + (std::uint64_t{1} << kChunkShift) - 1) >> kChunkShift) + 63) /
                    64,
                0);
}

Result<void> BlockVolume::allocate(const Boundary& box, const VolumeOptions& options) {
  TESSRA_TRY(check_size(box, options));
  reset_to(box);
  if (size_ != 0) {
    // Set before allocating, so a failure for want of memory also counts as a refusal. It is
    // cleared only once the grid exists.
    size_refused_ = true;
    // Keeps `size_ * 2` within `size_t`.
    if (size_ > std::numeric_limits<std::size_t>::max() / 2)
      return fail("Not enough memory for the array");
    // calloc takes fresh pages from the system for large blocks: zero
    // without being written, so only the parts that receive blocks cost memory.
    grid_ = std::calloc(static_cast<std::size_t>(size_), 2);
    if (grid_ == nullptr) {
      return fail("Not enough memory for an array of " + std::to_string(size_) + " positions");
    }
    size_refused_ = false;
    owned_ = true;
  }
  // A zero-size box counts as allocated with a null grid.
  allocated_ = true;
  return {};
}

void advise_huge_pages(void* data, std::size_t bytes, std::size_t begin, std::size_t end) noexcept {
#if defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  constexpr std::uintptr_t kPage = 4096;
  end = std::min(end, bytes);
  if (data == nullptr || begin >= end) return;
  const auto base = reinterpret_cast<std::uintptr_t>(data);
  // Huge pages are aligned and the allocation need not be: the huge pages
  // the range touches, cut to the pages the allocation owns.
  const std::uintptr_t first = std::max(base & ~(kPage - 1), (base + begin) & ~(kHuge - 1));
  const std::uintptr_t last =
      std::min((base + bytes + kPage - 1) & ~(kPage - 1), (base + end + kHuge - 1) & ~(kHuge - 1));
  if (first < last) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
  (void)begin;
  (void)end;
#endif
}

void BlockVolume::expect_dense(std::uint64_t begin, std::uint64_t end) noexcept {
  // Views and adopted null grids are skipped; all offsets below are in bytes.
  if (grid_ == nullptr || !owned_) return;
  const auto bytes = static_cast<std::size_t>(size_ * index_bytes_);
  const auto from = static_cast<std::size_t>(begin * index_bytes_);
  const auto to = static_cast<std::size_t>(std::min(end, size_) * index_bytes_);
  advise_huge_pages(grid_, bytes, from, to);
  // Grids under 8 MiB get the advice only.
  if (bytes < Prefault::kMinBytes || from >= to) return;
  // The thread is made once and reused for later ranges. If it cannot be made or started,
  // `prefault_` stays null, the advice alone stands, and the next call tries again.
  if (!prefault_) {
    try {
      prefault_ = std::make_unique<Prefault>(grid_, bytes);
    } catch (const std::bad_alloc&) {
      return;
    }
    if (!prefault_->start()) {
      prefault_.reset();
      return;
    }
  }
  try {
    prefault_->add(from, to);
  } catch (const std::bad_alloc&) {
  }
}

Result<void> BlockVolume::adopt(const Boundary& box, const VolumeOptions& options,
                                std::uint16_t* grid) {
  // Checked before `reset_to`, so a refused box leaves both the volume and `grid` untouched.
  TESSRA_TRY(check_size(box, options));
  reset_to(box);
  grid_ = grid;
  owned_ = grid != nullptr;
  allocated_ = true;
  // The adopted grid's contents are unknown, so every chunk must be walked by `finish`.
  mark_all();
  return {};
}

std::uint32_t BlockVolume::add_entry(StateRef state) {
  palette_.push_back(std::move(state));
  return static_cast<std::uint32_t>(palette_.size() - 1);
}

std::uint32_t BlockVolume::add_failing_entry(std::string message) {
  // The entry's state is null; its index is what `finish` and `set_entry` look up in `failing_`.
  const std::uint32_t index = add_entry(StateRef());
  failing_.emplace(index, std::move(message));
  return index;
}

void BlockVolume::widen() {
  if (index_bytes_ == 4) return;
  void* wide = size_ == 0 ? nullptr : std::calloc(static_cast<std::size_t>(size_), 4);
  // Throwing here leaves the 16-bit grid in place and intact.
  if (size_ != 0 && wide == nullptr) throw std::bad_alloc();
  const auto* from = static_cast<const std::uint16_t*>(grid_);
  auto* to = static_cast<std::uint32_t*>(wide);
  // Only marked regions can hold anything but zeros.
  for_each_marked([&](std::uint64_t begin, std::uint64_t end) {
    std::copy(from + begin, from + end, to + begin);
  });
  release();
  grid_ = wide;
  owned_ = wide != nullptr;
  index_bytes_ = 4;
}

void BlockVolume::mark_range(std::uint64_t begin, std::uint64_t end) noexcept {
  if (begin >= end) return;
  const std::uint64_t first = begin >> kChunkShift;
  const std::uint64_t last = (end - 1) >> kChunkShift;
  // Marks each chunk from begin's through end - 1's: [32760, 32780) marks chunks 0 and 1.
  for (std::uint64_t c = first; c <= last; ++c) dirty_[c >> 6] |= std::uint64_t{1} << (c & 63);
}

std::uint32_t BlockVolume::final_index(const StateRef& state) {
  // Null and air share index 0, so neither ever enters the final palette.
  if (!state || state->is_air()) return 0;
  const auto [it, added] =
      by_text_.try_emplace(state->to_string(), static_cast<std::uint32_t>(palette_.size()));
  if (added) palette_.push_back(state);
  return it->second;
}

// Elements written in increasing order make first use the same as first occurrence, which is the
// order `finish` produces.
std::uint32_t BlockVolume::intern_in_order(const StateRef& state) { return final_index(state); }

// Rescans every marked chunk up to `element`; `finish` calls it only once, on failure.
std::uint64_t BlockVolume::blocks_before(std::uint64_t element) const {
  // Elements before `element` already hold final indices, where 0 is no block.
  std::uint64_t n = 0;
  visit([&](const auto* grid) {
    for_each_marked([&](std::uint64_t begin, std::uint64_t end) {
      for (std::uint64_t i = begin; i < std::min(end, element); ++i) n += grid[i] != 0;
    });
  });
  return n;
}

void BlockVolume::narrow() {
  void* narrow = std::calloc(static_cast<std::size_t>(size_), 2);
  // Indices stay correct in 32 bits if this allocation fails.
  if (narrow == nullptr) return;  // the indices stay correct, only wider
  const auto* from = static_cast<const std::uint32_t*>(grid_);
  auto* to = static_cast<std::uint16_t*>(narrow);
  for_each_marked([&](std::uint64_t begin, std::uint64_t end) {
    // Truncation loses nothing, since `finish` narrows only when the final palette has at most
    // 65536 entries.
    for (std::uint64_t i = begin; i < end; ++i) to[i] = static_cast<std::uint16_t>(from[i]);
  });
  release();
  grid_ = narrow;
  owned_ = true;
  index_bytes_ = 2;
}

Result<void> BlockVolume::finish(const VolumeOptions& options) {
  blocks_before_failure_ = 0;
  // An in-order volume is already final, and its count of blocks before failure stays 0.
  if (in_order_) return {};
  // Local index -> final index, filled at first sight.
  std::vector<std::uint32_t> table(palette_.size(), kUnset);
  table[0] = 0;
  // Entries healed by `set_entry` are no longer in `failing_` and resolve normally.
  for (const auto& failing : failing_) table[failing.first] = kFailing;
  // The final palette grows in `palette_` while states are taken from `local`.
  const std::vector<StateRef> local = std::exchange(palette_, std::vector<StateRef>(1));
  by_text_.clear();

  auto run = [&](auto* grid) -> Result<void> {
    using T = std::remove_pointer_t<decltype(grid)>;
    std::uint64_t since_poll = 0;
    Result<void> outcome;
    for_each_marked([&](std::uint64_t begin, std::uint64_t end) {
      if (!outcome) return;
      // Counted per chunk, so the observer is polled about once every 32 chunks.
      if ((since_poll += end - begin) >= kVolumePollInterval) {
        since_poll = 0;
        outcome = options.poll();
        if (!outcome) return;
      }
      for (std::uint64_t i = begin; i < end; ++i) {
        const T v = grid[i];
        if (v == 0) continue;
        std::uint32_t f = table[v];
        if (f >= kFailing) [[unlikely]] {
          if (f == kFailing) {
            // Elements before `i` already hold final indices and the rest still hold local ones; a
            // failure leaves the grid in that mixed state.
            blocks_before_failure_ = blocks_before(i);
            outcome = fail(failing_.at(v));
            return;
          }
          // Null local entries resolve to 0, like air.
          f = final_index(local[v]);
          table[v] = f;
        }
        grid[i] = static_cast<T>(f);
      }
    });
    return outcome;
  };
  TESSRA_TRY(index_bytes_ == 4 ? run(data32()) : run(data16()));
  failing_.clear();
  // A final palette that fits 16 bits goes back to the narrower grid.
  if (index_bytes_ == 4 && palette_.size() <= kNarrowPaletteLimit) narrow();
  return {};
}

BlockVolume BlockVolume::view(const Boundary& box, const void* data, unsigned index_bytes,
                              std::vector<StateRef> palette) {
  BlockVolume v;
  v.box_ = clamped(box);
  v.size_ = product(box);
  v.grid_ = const_cast<void*>(data);
  // Not owned, so `release` never frees the caller's data. `dirty_` stays empty, so
  // `for_each_marked` visits nothing.
  v.owned_ = false;
  v.allocated_ = true;
  v.index_bytes_ = index_bytes;
  v.palette_ = std::move(palette);
  if (v.palette_.empty()) v.palette_.emplace_back();
  return v;
}

std::vector<StateRef> BlockVolume::block_states() const {
  std::vector<StateRef> states;
  states.reserve(palette_.size());
  // Same length as the palette, so indices into it still line up.
  for (const StateRef& s : palette_) states.push_back(s && !s->is_air() ? s : StateRef());
  return states;
}

}  // namespace tessra
