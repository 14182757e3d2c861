// Direct path into a block volume: the header pass of `read` with each block
// written to the volume instead of the store (refused where the store would
// refuse it), and the palette resolved for the indices the blocks use.

#include <algorithm>
#include <cstdint>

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
  // The store saw no block, so `read` has nothing more to hand out.
  return volume.finish(options);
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
