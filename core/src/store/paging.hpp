#pragma once
/// The paged block store: fixed-size pages of 16-bit slots, created where
/// blocks are written, that refer to a per-store palette of shared states.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/block_state.hpp"
#include "common/error.hpp"
#include "common/position.hpp"
#include "store/blockstore.hpp"

namespace tessra {

/// Slot values are palette index + 1, so 65535 distinct entries is the most a
/// store can refer to (indices 0 to 65534).
inline constexpr std::uint32_t kMaxPaletteEntries = 65535;

/// Local storage of one page; local coordinates run from 0 to the page extent - 1.
class Page {
 public:
  virtual ~Page() = default;
  /// The palette index at a local position, absent for an empty slot.
  [[nodiscard]] virtual std::optional<std::uint16_t> load(std::int32_t x, std::int32_t y,
                                                          std::int32_t z) const = 0;
  [[nodiscard]] virtual Result<void> store(std::int32_t x, std::int32_t y, std::int32_t z,
                                           std::uint16_t index) = 0;
  [[nodiscard]] virtual Result<void> erase(std::int32_t x, std::int32_t y, std::int32_t z) = 0;
};

/// A page as one array of slots; 0 marks an empty slot. The store's pages use
/// the `ZYX` layout (x fastest, then y, then z); other layouts suit other walks.
class ArrayPage final : public Page {
 public:
  ArrayPage(std::int32_t size_x, std::int32_t size_y, std::int32_t size_z,
            AxisOrder layout = AxisOrder::ZYX);

  [[nodiscard]] std::optional<std::uint16_t> load(std::int32_t x, std::int32_t y,
                                                  std::int32_t z) const override {
    if (!inside(x, y, z)) return std::nullopt;
    const std::uint16_t slot = slots_[slot_index(x, y, z)];
    if (slot == 0) return std::nullopt;
    return static_cast<std::uint16_t>(slot - 1);
  }

  [[nodiscard]] Result<void> store(std::int32_t x, std::int32_t y, std::int32_t z,
                                   std::uint16_t index) override {
    if (!inside(x, y, z) || index >= kMaxPaletteEntries) return store_failure(x, y, z, index);
    std::uint16_t& slot = slots_[slot_index(x, y, z)];
    if (slot == 0) ++count_;
    slot = static_cast<std::uint16_t>(index + 1);
    return {};
  }

  [[nodiscard]] Result<void> erase(std::int32_t x, std::int32_t y, std::int32_t z) override;

  /// Number of occupied slots.
  [[nodiscard]] std::uint32_t count() const noexcept { return count_; }
  [[nodiscard]] std::array<std::int32_t, 3> size() const noexcept { return size_; }
  [[nodiscard]] AxisOrder layout() const noexcept { return layout_; }

 private:
  // Each coordinate is checked on its own: a negative x with a positive y
  // would otherwise land inside the array, in another position's slot.
  [[nodiscard]] bool inside(std::int32_t x, std::int32_t y, std::int32_t z) const noexcept {
    return static_cast<std::uint32_t>(x) < static_cast<std::uint32_t>(size_[0]) &&
           static_cast<std::uint32_t>(y) < static_cast<std::uint32_t>(size_[1]) &&
           static_cast<std::uint32_t>(z) < static_cast<std::uint32_t>(size_[2]);
  }
  [[nodiscard]] std::size_t slot_index(std::int32_t x, std::int32_t y,
                                       std::int32_t z) const noexcept {
    return static_cast<std::size_t>(x) * stride_[0] + static_cast<std::size_t>(y) * stride_[1] +
           static_cast<std::size_t>(z) * stride_[2];
  }
  [[nodiscard]] Result<void> store_failure(std::int32_t x, std::int32_t y, std::int32_t z,
                                           std::uint16_t index) const;

  std::vector<std::uint16_t> slots_;
  std::array<std::int32_t, 3> size_;
  std::array<std::size_t, 3> stride_;
  AxisOrder layout_;
  std::uint32_t count_ = 0;
};

/// Page extent for a box size on one axis: 8 up to size 71, then the power of
/// two that keeps about eight pages per axis, at most 64.
[[nodiscard]] std::int32_t page_extent_for_size(std::int32_t d) noexcept;

/// The pages of a store, found by page coordinates. The last page looked up is
/// remembered, so walks that stay inside one page skip the table.
class PageGrid {
 public:
  /// `extents` are powers of two per axis; new pages get `layout`.
  PageGrid(std::array<std::int32_t, 3> extents, AxisOrder layout);
  /// The paged store's extents for a box, by `page_extent_for_size` per axis.
  [[nodiscard]] static std::array<std::int32_t, 3> extents_for(const Boundary& box) noexcept;

  /// Cuts new pages at `end` (exclusive, per axis) so a dense box whose
  /// minimum corner sits on a page corner costs two bytes a position. Only
  /// valid while no position at or past `end` is ever written.
  void clip_pages_at(std::int32_t end_x, std::int32_t end_y, std::int32_t end_z) noexcept;

  [[nodiscard]] ArrayPage* find(BlockPosition p) const {
    const Key key = key_of(p);
    if (last_valid_ && key == last_key_) return last_page_;
    return find_slow(key);
  }
  [[nodiscard]] ArrayPage& find_or_create(BlockPosition p) {
    const Key key = key_of(p);
    if (last_valid_ && key == last_key_ && last_page_ != nullptr) return *last_page_;
    return find_or_create_slow(key);
  }

  /// Frees the page holding `p`, if any: its positions are empty from then on.
  void erase(BlockPosition p) noexcept {
    pages_.erase(key_of(p));
    last_valid_ = false;
  }

  [[nodiscard]] BlockPosition local(BlockPosition p) const noexcept {
    return {p.x & mask_[0], p.y & mask_[1], p.z & mask_[2]};
  }
  [[nodiscard]] std::array<std::int32_t, 3> page_size() const noexcept { return size_; }
  [[nodiscard]] std::size_t page_count() const noexcept { return pages_.size(); }

 private:
  struct Key {
    std::int32_t x, y, z;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept { return hash_coordinates(k.x, k.y, k.z); }
  };

  [[nodiscard]] Key key_of(BlockPosition p) const noexcept {
    return {p.x >> shift_[0], p.y >> shift_[1], p.z >> shift_[2]};
  }
  [[nodiscard]] ArrayPage* find_slow(Key key) const;
  [[nodiscard]] ArrayPage& find_or_create_slow(Key key);

  std::array<std::int32_t, 3> size_;
  std::array<std::int32_t, 3> shift_;
  std::array<std::int32_t, 3> mask_;
  AxisOrder layout_;
  std::optional<std::array<std::int64_t, 3>> clip_end_;
  std::unordered_map<Key, std::unique_ptr<ArrayPage>, KeyHash> pages_;
  // The last lookup, hit or miss; a miss is forgotten when that page is made.
  mutable Key last_key_{};
  mutable ArrayPage* last_page_ = nullptr;
  mutable bool last_valid_ = false;
};

/// A block store over a box that never grows, with one palette per store.
class PagedBlockStore final : public BlockStore {
 public:
  explicit PagedBlockStore(const Boundary& boundary);

  [[nodiscard]] static std::unique_ptr<PagedBlockStore> new_for_boundary(Boundary boundary);
  [[nodiscard]] static std::unique_ptr<PagedBlockStore> new_for_fixed_boundary(Boundary boundary);

  [[nodiscard]] bool contains(BlockPosition p) const override { return boundary_.contains(p); }
  /// Walks the store's own boundary field: the store must outlive the walk.
  [[nodiscard]] std::unique_ptr<PositionIterator> iter(AxisOrder order) const override {
    return boundary_.iter(order);
  }
  [[nodiscard]] Result<std::optional<StateRef>> block_at(BlockPosition p) const override;
  [[nodiscard]] Result<void> set_block_at(BlockPosition p, StateRef state) override;
  [[nodiscard]] Result<void> remove_block_at(BlockPosition p) override;
  [[nodiscard]] Boundary boundary() const override { return boundary_; }
  /// Blocks outside the new box stay in their pages but are no longer reachable.
  void set_boundary(const Boundary& b) override { boundary_ = b; }
  [[nodiscard]] bool resizable() const override { return false; }

  /// Every distinct state written so far, in order of first write.
  [[nodiscard]] std::span<const StateRef> palette() const noexcept { return palette_; }
  [[nodiscard]] std::array<std::int32_t, 3> page_size() const noexcept { return grid_.page_size(); }
  [[nodiscard]] std::size_t page_count() const noexcept { return grid_.page_count(); }
  /// How many positions from `p` along x, at most `limit`, lie in a page that
  /// was never made and so hold no block; 0 when the page of `p` exists. Lets
  /// a walk over a sparse box pass a page with one lookup.
  [[nodiscard]] std::uint64_t empty_run_along_x(BlockPosition p, std::uint64_t limit) const;

 private:
  [[nodiscard]] Result<std::uint16_t> intern(StateRef state);

  Boundary boundary_;
  PageGrid grid_;
  std::vector<StateRef> palette_;
  std::unordered_map<StateRef, std::uint32_t, StateRefHash, StateRefEq> palette_index_;
  // Writers often repeat one state object many times in a row.
  const BlockState* last_state_ = nullptr;
  std::uint16_t last_index_ = 0;
};

}  // namespace tessra
