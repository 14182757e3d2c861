#pragma once
/// What a legacy (id, data) pair cannot say on its own, filled in from the
/// rest of the box after the legacy table: shapes and connections from the
/// neighbours (stairs, fences, panes, walls, redstone, tripwire, chorus,
/// stems), the halves of doors and tall plants from each other, snowy ground,
/// paired chests, and what beds, banners, skulls, flower pots and note blocks
/// keep in their block entities. Positions outside the box count as air.

#include <cstdint>
#include <string>
#include <vector>

#include "common/block_state.hpp"
#include "stream/extras.hpp"

namespace tessra {

/// A grid of palette indices in `XYZ` order (z fastest), 0 for air.
struct LegacyGrid {
  std::uint16_t* cells;
  std::int32_t d_x;
  std::int32_t d_y;
  std::int32_t d_z;
};

/// Rewrites the cells whose entries came from the legacy table
/// (`from_table[i]` for palette entry i) and whose state depends on their
/// surroundings; new states are appended to `palette` once each.
/// `block_entities`, when given, are read for colours and contents and then
/// made modern: the ones the modern blocks no longer have are dropped. Returns
/// the notice line counting the changed blocks by kind, empty when none
/// changed.
[[nodiscard]] Result<std::string> apply_legacy_neighbours(const LegacyGrid& grid,
                                                          std::vector<StateRef>& palette,
                                                          const std::vector<bool>& from_table,
                                                          std::vector<BlockEntity>* block_entities);

}  // namespace tessra
