#include <cstdint>
#include <cstring>

#include "formats/litematica/litematic_reader.hpp"

namespace tessra {

// Direct path into a block volume: a region's grid has the volume's layout
// (`XYZ` from its lowest corner), so each of its rows along z is copied into
// the volume's row at the same place. Overlaps were checked to agree when the
// document was read, so a later region's zeros only leave what is there.
Result<void> LitematicSchematicInputStream::fill_volume(BlockVolume& volume,
                                                        const VolumeOptions& options) {
  TESSRA_TRY(ensure_read());
  if (sweep_ || done_ || !known_boundary())
    return SchematicInputStream::fill_volume(volume, options);
  // One region spanning the box: its grid is the volume, ids and all.
  if (regions_.size() == 1 && regions_.front().cells) {
    Region& r = regions_.front();
    const Boundary box{static_cast<std::int32_t>(r.box.min[0]),
                       static_cast<std::int32_t>(r.box.min[1]),
                       static_cast<std::int32_t>(r.box.min[2]),
                       static_cast<std::int32_t>(r.box.end[0] - r.box.min[0]),
                       static_cast<std::int32_t>(r.box.end[1] - r.box.min[1]),
                       static_cast<std::int32_t>(r.box.end[2] - r.box.min[2])};
    if (box == *known_boundary()) {
      TESSRA_TRY(volume.adopt(box, options, r.cells.get()));
      (void)r.cells.release();
      for (std::size_t i = 1; i < states_.size(); ++i) (void)volume.add_entry(states_[i]);
      done_ = true;
      return volume.finish(options);
    }
  }
  TESSRA_TRY(volume.allocate(*known_boundary(), options));
  for (std::size_t i = 1; i < states_.size(); ++i) (void)volume.add_entry(states_[i]);
  // Each region's grid is unpacked already, so the span of its rows will be written.
  for (const Region& r : regions_) {
    if (!r.cells) continue;
    volume.expect_dense(volume.index_of({static_cast<std::int32_t>(r.box.min[0]),
                                         static_cast<std::int32_t>(r.box.min[1]),
                                         static_cast<std::int32_t>(r.box.min[2])}),
                        volume.index_of({static_cast<std::int32_t>(r.box.end[0] - 1),
                                         static_cast<std::int32_t>(r.box.end[1] - 1),
                                         static_cast<std::int32_t>(r.box.end[2] - 1)}) +
                            1);
  }
  std::uint16_t* out = volume.data16();
  const bool alone = regions_.size() == 1;
  std::uint64_t since_poll = 0;
  for (Region& r : regions_) {
    const auto row_length = static_cast<std::size_t>(r.d_z);
    for (std::int64_t x = r.box.min[0]; x < r.box.end[0]; ++x) {
      for (std::int64_t y = r.box.min[1]; y < r.box.end[1]; ++y) {
        const std::uint16_t* row = &r.cells[static_cast<std::size_t>(
            ((x - r.box.min[0]) * r.d_y + (y - r.box.min[1])) * r.d_z)];
        const std::uint64_t first =
            volume.index_of({static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                             static_cast<std::int32_t>(r.box.min[2])});
        std::uint16_t* target = out + first;
        if (alone) {
          std::memcpy(target, row, row_length * sizeof(std::uint16_t));
        } else {
          for (std::size_t z = 0; z < row_length; ++z) {
            if (row[z] != 0) target[z] = row[z];
          }
        }
        volume.mark_range(first, first + row_length);
        since_poll += row_length;
        if (since_poll >= kVolumePollInterval) {
          since_poll = 0;
          TESSRA_TRY(options.poll());
        }
      }
    }
    r.cells.reset();
  }
  done_ = true;
  return volume.finish(options);
}

}  // namespace tessra
