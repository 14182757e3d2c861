// Direct path into a block volume: the grid of `read` is already laid out as
// a volume's indices, over the converted palette.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "formats/mcedit/mcedit_reader.hpp"

namespace tessra {

Result<void> MCEditSchematicInputStream::fill_volume(BlockVolume& volume,
                                                     const VolumeOptions& options) {
  if (!document_read()) {
    TESSRA_TRY(
        read_with([&](nbt::Value& document) { return convert(document, &volume, &options); }));
    // The palette stays with the volume; `read` has no grid left to walk.
    for (std::size_t i = 1; i < palette_.size(); ++i) (void)volume.add_entry(palette_[i]);
    volume.mark_all();
    return volume.finish(options);
  }
  if (!known_boundary()) return fail("MCEdit: Header not properly read");
  TESSRA_TRY(volume.allocate(*known_boundary(), options));
  for (std::size_t i = 1; i < palette_.size(); ++i) (void)volume.add_entry(palette_[i]);
  // Positions `read` has visited stay empty.
  const std::uint64_t from = std::min<std::uint64_t>(cursor_, cells_.size());
  volume.expect_dense(from, cells_.size());
  std::copy(cells_.begin() + static_cast<std::ptrdiff_t>(from), cells_.end(),
            volume.data16() + from);
  volume.mark_range(from, cells_.size());
  cursor_ = cells_.size();
  std::vector<std::uint16_t>().swap(cells_);
  return volume.finish(options);
}

}  // namespace tessra
