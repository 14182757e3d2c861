/*
 * Keeps the blocks of an origin-anchored box as 16-bit slots in a page grid, with slot_for giving
 * each distinct raw id one slot value. Real states come from the map handed to set_actual_palette,
 * which may arrive before or after the blocks. resolved_ is rebuilt from ids_ whenever a palette
 * is set and extended as new ids appear after that. This lets block_at turn a slot into a state by
 * indexing, with no hashing. block_at fails until some palette has been given.
 */
#include "store/lazy_palette.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace tessra {

namespace {

// Ids below this are indexed directly in small_ids_. Larger ids, and negative ones, which cast to
// huge unsigned values, go through other_ids_.
constexpr std::uint32_t kSmallIdLimit = 65536;

// Readers fill these stores with x fastest and read them back with z fastest.
// Pages laid out with z fastest keep the read sequential, while a fill sweep
// along x touches one cache line per page row and reuses it for the next z.
// Small pages bound what a partly filled row costs (d_x * 16 * 16 slots).
constexpr std::array<std::int32_t, 3> kPageExtents = {16, 16, 16};

}  // namespace

LazyPaletteBlockStoreWrapper::LazyPaletteBlockStoreWrapper(const Boundary& box,
                                                           std::array<std::int32_t, 3> page_extents)
    : box_(box),
      limit_{static_cast<std::uint32_t>(std::max(box.d_x, 0)),
             static_cast<std::uint32_t>(std::max(box.d_y, 0)),
             static_cast<std::uint32_t>(std::max(box.d_z, 0))},
      grid_(page_extents, AxisOrder::XYZ) {
  // The box starts on a page corner, so pages cut at its far side hold no
  // slot outside it.
  grid_.clip_pages_at(box.d_x, box.d_y, box.d_z);
}

LazyPaletteBlockStoreWrapper LazyPaletteBlockStoreWrapper::empty_fixed_from_size(std::int32_t d_x,
                                                                                 std::int32_t d_y,
                                                                                 std::int32_t d_z) {
  return LazyPaletteBlockStoreWrapper(Boundary{0, 0, 0, d_x, d_y, d_z}, kPageExtents);
}

LazyPaletteBlockStoreWrapper LazyPaletteBlockStoreWrapper::empty_fixed_from_size(
    std::int32_t d_x, std::int32_t d_y, std::int32_t d_z,
    std::array<std::int32_t, 3> page_extents) {
  return LazyPaletteBlockStoreWrapper(Boundary{0, 0, 0, d_x, d_y, d_z}, page_extents);
}

StateRef LazyPaletteBlockStoreWrapper::resolve(std::int32_t id) const {
  const auto it = palette_->find(id);
  return it == palette_->end() ? StateRef() : it->second;
}

Result<std::uint16_t> LazyPaletteBlockStoreWrapper::slot_for(std::int32_t id) {
  // last_slot_ starts at 0, which is never a real slot value, so the cache cannot answer wrongly
  // for id 0 before any id has been assigned.
  if (last_slot_ != 0 && id == last_id_) return last_slot_;
  std::uint16_t* slot = nullptr;
  const bool small = static_cast<std::uint32_t>(id) < kSmallIdLimit;
  if (small) {
    if (static_cast<std::uint32_t>(id) >= small_ids_.size()) {
      small_ids_.resize(static_cast<std::size_t>(id) + 1, 0);
    }
    slot = &small_ids_[static_cast<std::size_t>(id)];
  } else if (const auto it = other_ids_.find(id); it != other_ids_.end()) {
    slot = &it->second;
  }
  // A zero entry in small_ids_, or no entry in other_ids_, means the id has not been seen yet.
  if (slot == nullptr || *slot == 0) {
    // Refused rather than wrapped: a wrapped slot would name another id.
    if (ids_.size() >= kMaxPaletteEntries) {
      return fail("Palette is full: at most 65535 distinct block ids per store");
    }
    ids_.push_back(id);
    // Keeps resolved_ the same length as ids_ when the palette came first. Without a palette,
    // set_actual_palette fills it later.
    if (palette_) resolved_.push_back(resolve(id));
    // Slot values count up from 1. The third distinct id gets 3, and set_unknown_block then stores
    // 2, its index in ids_ and resolved_.
    const auto value = static_cast<std::uint16_t>(ids_.size());
    if (small) {
      *slot = value;
    } else {
      slot = &other_ids_.emplace(id, value).first->second;
    }
  }
  last_id_ = id;
  last_slot_ = *slot;
  return last_slot_;
}

Result<void> LazyPaletteBlockStoreWrapper::set_unknown_block(BlockPosition p, std::int32_t id) {
  if (!contains(p)) return fail("Position out of bounds and store is not resizable");
  TESSRA_TRY_ASSIGN(const std::uint16_t slot, slot_for(id));
  ArrayPage& page = grid_.find_or_create(p);
  const BlockPosition l = grid_.local(p);
  // The page receives slot - 1 as a palette index and adds 1 back itself, so its own 0 still means
  // empty.
  return page.store(l.x, l.y, l.z, static_cast<std::uint16_t>(slot - 1));
}

Result<void> LazyPaletteBlockStoreWrapper::set_unknown_blocks(
    std::span<const BlockPosition, kUnknownBlockBatch> positions,
    std::span<const std::int32_t, kUnknownBlockBatch> ids) {
  for (std::size_t i = 0; i < kUnknownBlockBatch; ++i) {
    TESSRA_TRY(set_unknown_block(positions[i], ids[i]));
  }
  return {};
}

void LazyPaletteBlockStoreWrapper::set_actual_palette(
    std::unordered_map<std::int32_t, StateRef> palette) {
  palette_ = std::move(palette);
  resolved_.clear();
  resolved_.reserve(ids_.size());
  for (const std::int32_t id : ids_) resolved_.push_back(resolve(id));
}

std::optional<std::int32_t> LazyPaletteBlockStoreWrapper::state_to_temp_id(
    const StateRef& state) const {
  if (!palette_ || !state) return std::nullopt;
  for (const auto& [id, candidate] : *palette_) {
    // A linear scan. If several ids map to equal states, the one the map visits first is returned.
    if (candidate && same_state(candidate, state)) return id;
  }
  return std::nullopt;
}

Result<std::optional<StateRef>> LazyPaletteBlockStoreWrapper::block_at(BlockPosition p) const {
  if (!palette_) return fail("Can not access blocks if palette is not provided");
  if (!contains(p)) return fail("Position out of bounds");
  const ArrayPage* page = grid_.find(p);
  if (page == nullptr) return std::optional<StateRef>{};
  const BlockPosition l = grid_.local(p);
  const std::optional<std::uint16_t> index = page->load(l.x, l.y, l.z);
  if (!index) return std::optional<StateRef>{};
  const StateRef& state = resolved_[*index];
  // An id that was stored but is missing from the palette is an error rather than an empty
  // position.
  if (!state) return fail("Temporary ID not found in actual palette");
  return std::optional<StateRef>{state};
}

}  // namespace tessra
