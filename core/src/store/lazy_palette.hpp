#pragma once
/// A store of numeric palette ids by position, translated to real block
/// states through a palette that may arrive before or after the blocks.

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
#include "store/paging.hpp"

namespace tessra {

/// Entries per call of `set_unknown_blocks`.
inline constexpr std::size_t kUnknownBlockBatch = 4096;

/// Holds the blocks of a box anchored at the origin as ids in 16-bit slots:
/// each distinct id takes one slot value, so at most 65535 ids per store.
class LazyPaletteBlockStoreWrapper final : public Region {
 public:
  /// An empty store for the box from (0, 0, 0) with the given sizes; it never grows.
  [[nodiscard]] static LazyPaletteBlockStoreWrapper empty_fixed_from_size(std::int32_t d_x,
                                                                          std::int32_t d_y,
                                                                          std::int32_t d_z);
  /// The same with pages of the given extents (powers of two per axis): a
  /// reader whose data fills the box layer by layer takes pages only a few
  /// layers high, so a box filled one layer deep costs a few times that layer,
  /// not sixteen times.
  [[nodiscard]] static LazyPaletteBlockStoreWrapper empty_fixed_from_size(
      std::int32_t d_x, std::int32_t d_y, std::int32_t d_z,
      std::array<std::int32_t, 3> page_extents);

  [[nodiscard]] Result<void> set_unknown_block(BlockPosition p, std::int32_t id);
  [[nodiscard]] Result<void> set_unknown_block_at(std::int32_t x, std::int32_t y, std::int32_t z,
                                                  std::int32_t id) {
    return set_unknown_block(BlockPosition{x, y, z}, id);
  }
  /// Stores the pairs in order; stops at the first failure, keeping the
  /// pairs stored before it.
  [[nodiscard]] Result<void> set_unknown_blocks(
      std::span<const BlockPosition, kUnknownBlockBatch> positions,
      std::span<const std::int32_t, kUnknownBlockBatch> ids);

  /// Replaces any palette given before.
  void set_actual_palette(std::unordered_map<std::int32_t, StateRef> palette);
  /// An id whose palette state equals `state`; absent without a palette or match.
  [[nodiscard]] std::optional<std::int32_t> state_to_temp_id(const StateRef& state) const;
  /// The real state at `p`, absent where nothing was stored.
  [[nodiscard]] Result<std::optional<StateRef>> block_at(BlockPosition p) const;

  [[nodiscard]] bool contains(BlockPosition p) const override {
    return static_cast<std::uint32_t>(p.x) < limit_[0] &&
           static_cast<std::uint32_t>(p.y) < limit_[1] &&
           static_cast<std::uint32_t>(p.z) < limit_[2];
  }
  /// Frees the page holding `p` (a reader done with it): its
  /// positions read as empty from then on.
  void drop_page(BlockPosition p) noexcept { grid_.erase(p); }
  /// Walks the store's own box: the store must outlive the walk.
  [[nodiscard]] std::unique_ptr<PositionIterator> iter(AxisOrder order) const override {
    return box_.iter(order);
  }
  [[nodiscard]] Boundary boundary() const noexcept { return box_; }

 private:
  LazyPaletteBlockStoreWrapper(const Boundary& box, std::array<std::int32_t, 3> page_extents);
  [[nodiscard]] Result<std::uint16_t> slot_for(std::int32_t id);
  [[nodiscard]] StateRef resolve(std::int32_t id) const;

  Boundary box_;
  // The sizes with negatives as 0: the box starts at the origin, so one
  // unsigned comparison per axis decides containment.
  std::array<std::uint32_t, 3> limit_;
  PageGrid grid_;
  std::vector<std::int32_t> ids_;  // slot value - 1 -> id
  // id -> slot value; the common small non-negative ids skip hashing.
  std::vector<std::uint16_t> small_ids_;
  std::unordered_map<std::int32_t, std::uint16_t> other_ids_;
  std::optional<std::unordered_map<std::int32_t, StateRef>> palette_;
  // slot value - 1 -> real state (null when the palette lacks the id); kept
  // the same length as `ids_` while a palette is present.
  std::vector<StateRef> resolved_;
  std::int32_t last_id_ = 0;
  std::uint16_t last_slot_ = 0;
};

}  // namespace tessra
