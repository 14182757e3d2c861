// Direct path into a block volume: the document is checked as `take_document`
// checks it, and the block data goes from its VarInts straight into the
// volume's indices. Anything unusual in the block data (a malformed VarInt,
// a negative index, more entries than positions, more distinct indices than
// a store holds) hands the document to `process_blocks`, which reports it
// exactly as a read would, or stores it for the block stream.

#include <algorithm>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "formats/sponge/sponge_reader.hpp"
#include "io/varint.hpp"

namespace tessra {

namespace {
// Palette index -> volume index for the direct path, set at an index's first
// entry: air and "no block" are 0, and indices without a palette entry
// share one failing entry. Counts the distinct indices as a store would.
class IndexTable {
 public:
  static constexpr std::uint32_t kUnset = 0xFFFFFFFF;
  static constexpr std::uint32_t kSmall = 65536;

  IndexTable(const std::unordered_map<std::int32_t, StateRef>& palette, BlockVolume& volume)
      : palette_(palette), volume_(volume), small_(kSmall, kUnset) {}

  [[nodiscard]] const std::uint32_t* small() const noexcept { return small_.data(); }
  [[nodiscard]] bool too_many() const noexcept { return distinct_ >= kMaxPaletteEntries; }

  // Kept out of line so the decoding loop keeps its values in registers.
  [[gnu::noinline]] std::uint32_t resolve(std::uint32_t id) {
    if (id < kSmall && small_[id] != kUnset) return small_[id];
    if (id >= kSmall) {
      if (const auto found = large_.find(id); found != large_.end()) return found->second;
    }
    std::uint32_t index;
    if (const auto found = palette_.find(static_cast<std::int32_t>(id)); found == palette_.end()) {
      if (missing_ == kUnset)
        missing_ = volume_.add_failing_entry("Temporary ID not found in actual palette");
      index = missing_;
    } else {
      index = found->second->is_air() ? 0 : volume_.add_entry(found->second);
    }
    ++distinct_;
    // Past the store's limit the indices would not fit; the slow path reports it.
    if (index > 0xFFFF) index = 0;
    if (id < kSmall) {
      small_[id] = index;
    } else {
      large_.emplace(id, index);
    }
    return index;
  }

 private:
  const std::unordered_map<std::int32_t, StateRef>& palette_;
  BlockVolume& volume_;
  std::vector<std::uint32_t> small_;
  std::unordered_map<std::uint32_t, std::uint32_t> large_;
  std::uint32_t distinct_ = 0;
  std::uint32_t missing_ = kUnset;
};

struct RowDecoded {
  std::uint16_t* out;  // one past the last index written
  std::uint32_t any;   // the indices written, or-ed
  bool ok;             // false for a malformed or negative VarInt
};

// Decodes entries from [p, end) into [out, out_end): the hot loop of the
// direct path, with the one- and two-byte VarInts inline.
inline RowDecoded decode_row(const std::uint8_t*& p, const std::uint8_t* end, std::uint16_t* out,
                             std::uint16_t* out_end, IndexTable& table) {
  const std::uint32_t* small = table.small();
  std::uint32_t any = 0;
  const std::uint8_t* q = p;
  while (out != out_end && q != end) {
    std::uint32_t id = *q;
    if (id < 0x80) {
      ++q;
    } else if (end - q > 1 && q[1] < 0x80) {
      id = (id & 0x7F) | (static_cast<std::uint32_t>(q[1]) << 7);
      q += 2;
    } else {
      const VarIntDecoded d =
          decode_var_int(std::as_bytes(std::span(q, static_cast<std::size_t>(end - q))));
      if (d.status != VarIntStatus::kOk || d.value < 0) {
        p = q;
        return {out, any, false};
      }
      id = static_cast<std::uint32_t>(d.value);
      q += d.length;
    }
    std::uint32_t index = id < IndexTable::kSmall ? small[id] : IndexTable::kUnset;
    if (index == IndexTable::kUnset) [[unlikely]]
      index = table.resolve(id);
    *out++ = static_cast<std::uint16_t>(index);
    any |= index;
  }
  p = q;
  return {out, any, true};
}

}  // namespace

Result<void> SpongeSchematicInputStream::fill_volume(BlockVolume& volume,
                                                     const VolumeOptions& options) {
  if (document_read()) return SchematicInputStream::fill_volume(volume, options);
  bool direct = false;
  TESSRA_TRY(read_with([&](nbt::Value& document) -> Result<void> {
    TESSRA_TRY_ASSIGN(direct, read_into(document, volume, options));
    return {};
  }));
  if (!direct) {
    volume = BlockVolume();
    return SchematicInputStream::fill_volume(volume, options);
  }
  return volume.finish(options);
}

// True when the volume holds the blocks; false when they went to the store.
Result<bool> SpongeSchematicInputStream::read_into(nbt::Value& document, BlockVolume& volume,
                                                   const VolumeOptions& options) {
  TESSRA_TRY_ASSIGN(nbt::Compound * schematic, schematic_of(document));
  TESSRA_TRY(read_box(*schematic));
  auto states = read_palette(*schematic);
  if (!states) return fail("Sponge: Failed to process palette: " + states.error().message);

  auto filled = fill_indices(*schematic, *states, volume, options);
  if (!filled) {
    if (filled.error().message == kInterrupted || volume.size_refused())
      return std::unexpected(filled.error());
    return fail("Sponge: Failed to process blocks: " + filled.error().message);
  }
  if (!*filled) {
    store_->set_actual_palette(std::move(*states));
    if (auto done = process_blocks(*schematic); !done) {
      return fail("Sponge: Failed to process blocks: " + done.error().message);
    }
  } else {
    // Every block went to the volume; the empty store tells `read` so.
    store_->set_actual_palette({});
  }
  return *filled;
}

// False when the block data needs the slow path of `process_blocks`.
Result<bool> SpongeSchematicInputStream::fill_indices(const nbt::Compound& schematic,
                                                      const Palette& palette, BlockVolume& volume,
                                                      const VolumeOptions& options) {
  TESSRA_TRY_ASSIGN(const nbt::ByteArray* data, block_data(schematic));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data->data());
  const std::size_t n = data->size();

  const Boundary& box = *known_boundary();
  const std::uint64_t positions = box.volume();
  // A box over the limit is refused only once its data is known to be sound.
  if (auto fits = volume.check_size(box, options); !fits) {
    if (positions != 0 && n != 0) return false;
    return std::unexpected(fits.error());
  }
  TESSRA_TRY(volume.allocate(box, options));
  if (positions == 0) return n == 0;
  // At least a byte per position is there: the whole volume will be written.
  if (n >= positions) volume.expect_dense(0, positions);

  IndexTable table(palette, volume);
  const auto d_x = static_cast<std::uint64_t>(box.d_x);
  const auto d_z = static_cast<std::uint64_t>(box.d_z);
  const std::uint64_t step_x = static_cast<std::uint64_t>(box.d_y) * d_z;
  std::uint16_t* grid = volume.data16();
  // Entries run x fastest, then z, then y; the volume lays out z fastest.
  // Up to kTile rows of entries (one y, consecutive z) are decoded into a
  // tile first, then written out as one run of kTile indices per x, so the
  // volume is written in whole cache lines instead of one index per line.
  constexpr std::uint64_t kTile = 32;
  std::vector<std::uint16_t> tile(static_cast<std::size_t>(kTile * d_x));
  std::uint64_t z = 0, y = 0;
  std::uint64_t since_poll = 0;
  const std::uint8_t* p = bytes;
  const std::uint8_t* const end = bytes + n;
  while (p != end) {
    // Every position has its entry; more entries are the slow path's fault to report.
    if (y == static_cast<std::uint64_t>(box.d_y)) return false;
    if ((since_poll += kTile * d_x) >= kVolumePollInterval) {
      since_poll = 0;
      TESSRA_TRY(options.poll());
    }
    // One tile: rows of this layer from z on.
    const std::uint64_t rows = std::min(kTile, d_z - z);
    std::uint64_t row = 0;
    std::uint64_t width = d_x;  // entries in the last row decoded
    std::uint32_t any = 0;
    for (; row < rows && p != end; ++row) {
      std::uint16_t* out = tile.data() + row * d_x;
      const RowDecoded r = decode_row(p, end, out, out + d_x, table);
      if (!r.ok) return false;
      any |= r.any;
      width = static_cast<std::uint64_t>(r.out - out);
      if (width < d_x) break;  // the data ended inside this row
    }
    if (table.too_many()) return false;
    // A tile of air leaves the volume's zeros untouched.
    if (any != 0) {
      // Rows [0, row) are complete; row `row` holds `width` entries when short.
      const std::uint64_t partial = width < d_x ? width : 0;
      std::uint16_t* base = grid + y * d_z + z;
      for (std::uint64_t x = 0; x < d_x; ++x) {
        std::uint16_t* out = base + x * step_x;
        const std::uint16_t* in = tile.data() + x;
        const std::uint64_t height = row + (x < partial ? 1 : 0);
        for (std::uint64_t k = 0; k < height; ++k) out[k] = in[k * d_x];
      }
    }
    if (width < d_x || p == end) break;
    z += rows;
    if (z == d_z) {
      z = 0;
      ++y;
    }
  }
  // Entries fill whole layers of y first: every x slab is written up to the
  // layer the data ended in.
  const std::uint64_t layers = std::min<std::uint64_t>(static_cast<std::uint64_t>(box.d_y), y + 1);
  for (std::uint64_t sx = 0; sx < d_x; ++sx)
    volume.mark_range(sx * step_x, sx * step_x + layers * d_z);
  return true;
}

}  // namespace tessra
