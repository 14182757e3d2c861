#include <algorithm>
#include <cstdint>
#include <vector>

#include "formats/litematica/litematic_reader.hpp"

namespace tessra {

// Direct path into a block volume: the box is known from the regions' sizes
// and checked against the caller's limit before a position is unpacked; each
// region's packed indices are then unpacked straight into the volume, a tile
// of rows at a time. Overlaps were checked to agree when the document was
// read, so a later region's zeros only leave what is there.

namespace {
// Rows of the packed order unpacked together before they are placed: each x
// then gets one run of this many cells, while the rows are read along x.
constexpr std::uint64_t kTileRows = 32;
}  // namespace

Result<void> LitematicSchematicInputStream::fill_volume(BlockVolume& volume,
                                                        const VolumeOptions& options) {
  TESSRA_TRY(ensure_read());
  if (sweep_ || done_ || !known_boundary())
    return SchematicInputStream::fill_volume(volume, options);
  TESSRA_TRY(volume.allocate(*known_boundary(), options));
  for (std::size_t i = 1; i < states_.size(); ++i) (void)volume.add_entry(states_[i]);
  const bool alone = regions_.size() == 1;
  for (const Region& r : regions_) TESSRA_TRY(unpack_into(r, volume, alone, options));
  regions_.clear();
  done_ = true;
  return volume.finish(options);
}

Result<void> LitematicSchematicInputStream::unpack_into(const Region& r, BlockVolume& volume,
                                                        bool alone,
                                                        const VolumeOptions& options) const {
  const auto d_x = static_cast<std::uint64_t>(r.d_x);
  const auto d_y = static_cast<std::uint64_t>(r.d_y);
  const auto d_z = static_cast<std::uint64_t>(r.d_z);
  const auto corner = [&](std::uint64_t x, std::uint64_t y, std::uint64_t z) {
    return volume.index_of(
        {static_cast<std::int32_t>(r.box.min[0] + static_cast<std::int64_t>(x)),
         static_cast<std::int32_t>(r.box.min[1] + static_cast<std::int64_t>(y)),
         static_cast<std::int32_t>(r.box.min[2] + static_cast<std::int64_t>(z))});
  };
  // The span of its rows will be written.
  volume.expect_dense(corner(0, 0, 0), corner(d_x - 1, d_y - 1, d_z - 1) + 1);
  std::uint16_t* const out = volume.data16();
  const std::uint64_t tile_rows = std::min(kTileRows, d_z);
  std::vector<std::uint16_t> tile(tile_rows * d_x);
  const auto* longs = reinterpret_cast<const std::uint64_t*>(r.packed.data());
  const std::uint64_t mask = (std::uint64_t{1} << r.bits) - 1;
  const std::uint16_t* const id_of = r.id_of.data();
  std::uint64_t since_poll = 0;
  for (std::uint64_t y = 0; y < d_y; ++y) {
    for (std::uint64_t z0 = 0; z0 < d_z; z0 += tile_rows) {
      const std::uint64_t rows = std::min(tile_rows, d_z - z0);
      const std::uint64_t count = rows * d_x;
      // Entry i of the tile lies at (i % d_x, y, z0 + i / d_x) from the lowest
      // corner; every index was checked against the palette when read.
      std::uint64_t bit = (y * d_z + z0) * d_x * r.bits;
      for (std::uint64_t i = 0; i < count; ++i, bit += r.bits) {
        const auto w = static_cast<std::size_t>(bit >> 6);
        const auto o = static_cast<unsigned>(bit & 63);
        std::uint64_t index = longs[w] >> o;
        if (o + r.bits > 64) index |= longs[w + 1] << (64 - o);
        tile[i] = id_of[index & mask];
      }
      for (std::uint64_t x = 0; x < d_x; ++x) {
        std::uint16_t* target = out + corner(x, y, z0);
        if (alone) {
          for (std::uint64_t k = 0; k < rows; ++k) target[k] = tile[k * d_x + x];
        } else {
          for (std::uint64_t k = 0; k < rows; ++k) {
            if (const std::uint16_t id = tile[k * d_x + x]; id != 0) target[k] = id;
          }
        }
      }
      since_poll += count;
      if (since_poll >= kVolumePollInterval) {
        since_poll = 0;
        TESSRA_TRY(options.poll());
      }
    }
  }
  for (std::uint64_t x = 0; x < d_x; ++x) {
    for (std::uint64_t y = 0; y < d_y; ++y) {
      const std::uint64_t first = corner(x, y, 0);
      volume.mark_range(first, first + d_z);
    }
  }
  return {};
}

}  // namespace tessra
