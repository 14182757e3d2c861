// Direct path into a block volume: the header pass of `read` with each block
// written to the volume instead of the store (refused where the store would
// refuse it), and the palette resolved for the indices the blocks use.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "formats/structure/structure_reader.hpp"

namespace tessra {

Result<void> MojangSchematicInputStream::fill_volume(BlockVolume& volume,
                                                     const VolumeOptions& options) {
  if (header_attempted_) return SchematicInputStream::fill_volume(volume, options);
  volume_target_ = &volume;
  volume_options_ = &options;
  auto pass = ensure_header_read();
  volume_target_ = nullptr;
  volume_options_ = nullptr;
  TESSRA_TRY(pass);
  if (!store_) return fail("Blocks not initialized");
  if (!volume.allocated()) {
    // A box without blocks and a zero size is no box, as `boundary` says.
    const Boundary box = store_->boundary();
    TESSRA_TRY(
        volume.allocate(box.d_x != 0 && box.d_y != 0 && box.d_z != 0 ? box : Boundary{}, options));
  }
  for (std::size_t i = 0; i < volume_ids_.size(); ++i) {
    const std::int32_t id = volume_ids_[i];
    if (id >= 0 && static_cast<std::size_t>(id) < palette_.size()) {
      volume.set_entry(static_cast<std::uint32_t>(i + 1), palette_[static_cast<std::size_t>(id)]);
    }
  }
  if (options.list_air) gather_volume_air(volume);
  // The store saw no block, so `read` has nothing more to hand out.
  return volume.finish(options);
}

void MojangSchematicInputStream::gather_volume_air(const BlockVolume& volume) {
  if (extras_.failed()) return;
  auto air = std::make_shared<AirEntries>();
  // Entry -> group + 1 (0: not air), over the entries before `finish` merges them.
  const std::vector<StateRef>& entries = volume.palette();
  std::vector<std::size_t> group_of(entries.size(), 0);
  bool any = false;
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (!entries[i] || !entries[i]->is_air()) continue;
    group_of[i] = air->group_index(entries[i]->name(), entries[i]->properties()) + 1;
    any = true;
  }
  if (any) {
    volume.visit([&](const auto* grid) {
      for (std::uint64_t i = 0; i < volume.size(); ++i) {
        const auto v = static_cast<std::size_t>(grid[i]);
        if (v < group_of.size() && group_of[v] != 0)
          air->groups[group_of[v] - 1].positions.insert(volume.position_of(i));
      }
    });
  }
  extras_.building().air_entries = std::move(air);
}

Result<void> MojangSchematicInputStream::store_in_volume(BlockPosition p, std::int32_t id) {
  BlockVolume& volume = *volume_target_;
  if (!store_->contains(p)) return fail("Position out of bounds and store is not resizable");
  if (!volume.allocated()) TESSRA_TRY(volume.allocate(store_->boundary(), *volume_options_));
  constexpr std::uint32_t kUnset = 0;
  std::uint32_t* slot;
  if (id >= 0 && id < kSmallIdLimit) {
    const auto i = static_cast<std::size_t>(id);
    if (i >= volume_small_.size())
      volume_small_.resize(std::max(i + 1, volume_small_.size() * 2), kUnset);
    slot = &volume_small_[i];
  } else {
    slot = &volume_large_.try_emplace(id, kUnset).first->second;
  }
  if (*slot == kUnset) {
    // As the store does: a wrapped index would name another state.
    if (volume_ids_.size() >= kMaxPaletteEntries)
      return fail("Palette is full: at most 65535 distinct block ids per store");
    // Resolved once the palette is known; until then, the entry fails as an
    // index without a palette entry would.
    *slot = volume.add_failing_entry("Temporary ID not found in actual palette");
    volume_ids_.push_back(id);
  }
  const std::uint64_t at = volume.index_of(p);
  volume.data16()[at] = static_cast<std::uint16_t>(*slot);
  volume.mark(at);
  return {};
}

}  // namespace tessra
