#pragma once
/// Dense block volumes: one palette index per position of a box, laid out x
/// slowest and z fastest (position (x, y, z) is element
/// ((x - min_x) * d_y + (y - min_y)) * d_z + (z - min_z)), over a palette of
/// shared states whose entry 0 means "no block".
///
/// Readers fill a volume with indices of their own (`add_entry`) and
/// `finish` puts it in its final form: the palette lists only the states
/// that occur, without two of the same text, in the order of their first
/// occurrence; air and "no block" are both 0. Writers take a volume whose
/// palette may be anything (duplicates, unused or air entries) and whose
/// indices may be held elsewhere (`view`).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/block_state.hpp"
#include "common/error.hpp"
#include "common/observer.hpp"
#include "common/position.hpp"
#include "common/siphash.hpp"

namespace tessra {

/// Asks for bytes [begin, end) of the allocation of `bytes` at `data`
/// (memory about to be written there) to be backed by huge pages where the
/// system offers them on request: every huge page the range touches, as far
/// as it lies within the allocation's own pages.
void advise_huge_pages(void* data, std::size_t bytes, std::size_t begin, std::size_t end) noexcept;

/// The most positions a volume is built for unless the caller raises the
/// limit: a 2^32-position array of 16-bit indices takes 8 GiB.
inline constexpr std::uint64_t kDefaultMaxVolumePositions = std::uint64_t{1} << 32;

/// Positions between two polls of the thread's observer in volume loops.
inline constexpr std::uint64_t kVolumePollInterval = std::uint64_t{1} << 20;

struct VolumeOptions {
  /// Boxes of more positions are refused before anything is allocated.
  std::uint64_t max_positions = kDefaultMaxVolumePositions;
  /// Whether a reader whose format lists air apart from gaps (structure
  /// files) gathers the positions of its air entries into its extras, as its
  /// block stream always does.
  bool list_air = false;

  /// `kInterrupted` once the thread's observer says stop.
  [[nodiscard]] Result<void> poll() const { return check_interrupt(); }
};

class BlockVolume {
 public:
  /// Palettes of up to this many entries (entry 0 included) take 16-bit indices.
  static constexpr std::size_t kNarrowPaletteLimit = 65536;

  /// No box, no positions, and a palette holding "no block" alone.
  BlockVolume();
  BlockVolume(BlockVolume&& other) noexcept;
  BlockVolume& operator=(BlockVolume&& other) noexcept;
  BlockVolume(const BlockVolume&) = delete;
  BlockVolume& operator=(const BlockVolume&) = delete;
  ~BlockVolume();

  // --- the result -------------------------------------------------------

  /// The minimum corner and the size per axis (0 or more).
  [[nodiscard]] const Boundary& box() const noexcept { return box_; }
  [[nodiscard]] std::uint64_t size() const noexcept { return size_; }
  /// Bytes per index: 2 or 4 in volumes that readers fill, 1, 2, 4 or 8 in views.
  [[nodiscard]] unsigned index_bytes() const noexcept { return index_bytes_; }
  /// The indices; null while nothing is allocated or after `release_data`.
  [[nodiscard]] const void* data() const noexcept { return grid_; }
  [[nodiscard]] std::uint16_t* data16() noexcept { return static_cast<std::uint16_t*>(grid_); }
  [[nodiscard]] std::uint32_t* data32() noexcept { return static_cast<std::uint32_t*>(grid_); }
  /// Entry 0 is null ("no block").
  [[nodiscard]] const std::vector<StateRef>& palette() const noexcept { return palette_; }
  /// Gives the indices to the caller, who releases them with `std::free`.
  [[nodiscard]] void* release_data() noexcept;

  /// The element of `p`, which must lie inside the box.
  [[nodiscard]] std::uint64_t index_of(BlockPosition p) const noexcept {
    const auto dx = static_cast<std::uint64_t>(static_cast<std::int64_t>(p.x) - box_.min_x);
    const auto dy = static_cast<std::uint64_t>(static_cast<std::int64_t>(p.y) - box_.min_y);
    const auto dz = static_cast<std::uint64_t>(static_cast<std::int64_t>(p.z) - box_.min_z);
    return (dx * static_cast<std::uint64_t>(box_.d_y) + dy) * static_cast<std::uint64_t>(box_.d_z) +
           dz;
  }
  /// The position of element `i`.
  [[nodiscard]] BlockPosition position_of(std::uint64_t i) const noexcept;

  // --- filling (readers) ------------------------------------------------

  /// Takes `box` (sizes below 0 count as 0) and allocates zeroed 16-bit
  /// indices for it. The memory comes from the system as untouched pages, so
  /// a large box costs address space until indices are written. Refuses a
  /// box of more than `options.max_positions` positions.
  [[nodiscard]] Result<void> allocate(const Boundary& box, const VolumeOptions& options);
  /// Tells the volume that its input has shown elements [begin, end) will
  /// nearly all be written: their memory is then asked for in huge pages
  /// where the system offers them on request (as NumPy does for its own
  /// large arrays), which spares most of the page faults of filling them.
  /// Callers pass only what their input has shown, so a forged header does
  /// not turn untouched address space into memory. In a large volume the
  /// range is also made resident on a thread of its own, so the system's
  /// clearing of new pages runs beside the caller's decoding.
  void expect_dense(std::uint64_t begin, std::uint64_t end) noexcept;
  /// `allocate` with `grid`, 16-bit indices for `box` that a reader already
  /// holds (from `calloc` or `malloc`), instead of new memory: the reader's
  /// own grid becomes the volume with no copy, and this volume frees it. A
  /// box over the limit is refused and `grid` stays the caller's. Every
  /// element counts as written.
  [[nodiscard]] Result<void> adopt(const Boundary& box, const VolumeOptions& options,
                                   std::uint16_t* grid);
  /// The refusal of `allocate` for a box over the limit, without allocating.
  [[nodiscard]] Result<void> check_size(const Boundary& box, const VolumeOptions& options);
  /// Whether a box was refused for its size (or for want of memory): a
  /// failure of the caller's limits, not of the input's format.
  [[nodiscard]] bool size_refused() const noexcept { return size_refused_; }
  [[nodiscard]] bool allocated() const noexcept { return allocated_; }

  /// Appends an entry (null: no block) and returns its index.
  std::uint32_t add_entry(StateRef state);
  /// Appends an entry that makes `finish` fail with `message` where the walk
  /// in element order first meets it.
  std::uint32_t add_failing_entry(std::string message);
  /// Gives entry `index` its state (a failing entry then no longer fails).
  void set_entry(std::uint32_t index, StateRef state) {
    palette_[index] = std::move(state);
    if (!failing_.empty()) failing_.erase(index);
  }
  [[nodiscard]] std::size_t entry_count() const noexcept { return palette_.size(); }

  /// Whether indices are 32 bits wide; `widen` makes them so, and must come
  /// before an index above 65535 is written.
  [[nodiscard]] bool wide() const noexcept { return index_bytes_ == 4; }
  void widen();

  /// Notes that elements in [begin, end) may be non-zero: `finish` looks only
  /// at regions noted here.
  void mark(std::uint64_t i) noexcept {
    dirty_[i >> 21] |= std::uint64_t{1} << ((i >> kChunkShift) & 63);
  }
  void mark_range(std::uint64_t begin, std::uint64_t end) noexcept;
  void mark_all() noexcept { mark_range(0, size_); }

  /// For readers that write elements in increasing order: the final index of
  /// `state` (0 for null and air), added at its first use. A volume filled
  /// this way (`set_in_order`) is final as soon as it is filled.
  std::uint32_t intern_in_order(const StateRef& state);
  void set_in_order() noexcept { in_order_ = true; }

  /// Puts palette and indices in their final form (see the header comment).
  /// Fails at the first element of a failing entry, with the count of blocks
  /// before it left in `blocks_before_failure`.
  [[nodiscard]] Result<void> finish(const VolumeOptions& options);

  /// Blocks that a reader's `read` would have handed out before the failure
  /// of the fill that last failed; 0 when it failed before any block.
  [[nodiscard]] std::uint64_t blocks_before_failure() const noexcept {
    return blocks_before_failure_;
  }
  void set_blocks_before_failure(std::uint64_t n) noexcept { blocks_before_failure_ = n; }
  /// Positions holding a block, once finished.
  [[nodiscard]] bool has_blocks() const noexcept { return palette_.size() > 1; }

  // --- views (writers) --------------------------------------------------

  /// A volume over `box` (sizes of 0 or more) whose indices, `index_bytes`
  /// (1, 2, 4 or 8) each, stay owned by the caller and are only read.
  [[nodiscard]] static BlockVolume view(const Boundary& box, const void* data, unsigned index_bytes,
                                        std::vector<StateRef> palette);
  /// Per palette entry, the state of a block there, or null where an entry
  /// holds no block (null or air).
  [[nodiscard]] std::vector<StateRef> block_states() const;

  /// Calls `f` with the indices as a pointer to their unsigned type.
  template <class F>
  decltype(auto) visit(F&& f) const {
    switch (index_bytes_) {
      case 1:
        return f(static_cast<const std::uint8_t*>(grid_));
      case 4:
        return f(static_cast<const std::uint32_t*>(grid_));
      case 8:
        return f(static_cast<const std::uint64_t*>(grid_));
      default:
        return f(static_cast<const std::uint16_t*>(grid_));
    }
  }

 private:
  class Prefault;

  static constexpr unsigned kChunkShift = 15;  // elements per mark bit: 32768
  static constexpr std::uint32_t kUnset = 0xFFFFFFFF;
  static constexpr std::uint32_t kFailing = 0xFFFFFFFE;

  void release() noexcept;
  // Forgets what the volume held and takes `box`, with no indices yet.
  void reset_to(const Boundary& box);
  [[nodiscard]] std::uint32_t final_index(const StateRef& state);
  /// Calls `f(begin, end)` for each marked region, in order.
  template <class F>
  void for_each_marked(F&& f) const;
  [[nodiscard]] std::uint64_t blocks_before(std::uint64_t element) const;
  void narrow();

  Boundary box_;
  std::uint64_t size_ = 0;
  void* grid_ = nullptr;
  bool owned_ = false;
  bool allocated_ = false;
  bool in_order_ = false;
  unsigned index_bytes_ = 2;
  std::vector<StateRef> palette_;
  std::unordered_map<std::uint32_t, std::string> failing_;
  std::vector<std::uint64_t> dirty_;
  // The final palette by text, for `intern_in_order` and `finish`.
  std::unordered_map<std::string, std::uint32_t, KeyedStringHash> by_text_;
  std::uint64_t blocks_before_failure_ = 0;
  bool size_refused_ = false;
  // Makes `expect_dense` ranges resident ahead of the writer; stopped before
  // the indices are freed or handed over.
  std::unique_ptr<Prefault> prefault_;
};

}  // namespace tessra
