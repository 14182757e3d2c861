#include "formats/structure/structure_writer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "nbt/encode.hpp"
#include "nbt/palette.hpp"
#include "store/paging.hpp"

namespace tessra {

namespace {

constexpr auto kIntMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

// The block an entity stands in; coordinates beyond the 32-bit range (or not
// numbers) are held at its ends, as the game would not place them anyway.
std::int32_t block_coordinate(double v) {
  if (std::isnan(v)) return 0;
  const double f = std::floor(v);
  if (f <= std::numeric_limits<std::int32_t>::min())
    return std::numeric_limits<std::int32_t>::min();
  if (f >= std::numeric_limits<std::int32_t>::max())
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(f);
}

// The game's own compound of an object: its id, then its other entries.
nbt::Value with_id(const std::string& id, const nbt::Compound& data) {
  nbt::Compound out;
  out.set("id", nbt::Value::of_string(id));
  append_except(out, data, {"id"});
  return nbt::Value::of_compound(std::move(out));
}

}  // namespace

std::size_t MojangSchematicOutputStream::CellKeyHash::operator()(const CellKey& k) const noexcept {
  return hash_coordinates(k.x, k.y, k.z);
}

MojangSchematicOutputStream::MojangSchematicOutputStream(std::unique_ptr<BufferedWriter> sink,
                                                         std::optional<Boundary> known)
    : sink_(std::move(sink)), known_(known) {}

std::uint32_t MojangSchematicOutputStream::palette_idx_from_state(const StateRef& state) {
  return palette_.index_of(state);
}

MojangSchematicOutputStream::Cell& MojangSchematicOutputStream::cell_for_write(BlockPosition p) {
  const CellKey key = key_of(p);
  if (last_cell_ != nullptr && key == last_key_) return *last_cell_;
  auto& slot = cells_[key];
  if (!slot) slot = std::make_unique<Cell>(Cell{});
  last_key_ = key;
  last_cell_ = slot.get();
  return *slot;
}

const MojangSchematicOutputStream::Cell* MojangSchematicOutputStream::cell_for_read(
    BlockPosition p) const {
  const CellKey key = key_of(p);
  if (last_cell_ != nullptr && key == last_key_) return last_cell_;
  const auto found = cells_.find(key);
  if (found == cells_.end()) return nullptr;
  last_key_ = key;
  last_cell_ = found->second.get();
  return last_cell_;
}

Result<void> MojangSchematicOutputStream::write(std::span<const Block> blocks) {
  for (const Block& b : blocks) {
    const std::uint32_t index = palette_idx_from_state(b.state);
    // The box starts at the first block, not at the origin: a structure is
    // placed from its own corner, wherever the source lay.
    boundary_ = box_started_ ? Boundary::expand_to_include(boundary_, b.position)
                             : Boundary{b.position.x, b.position.y, b.position.z, 1, 1, 1};
    box_started_ = true;
    cell_for_write(b.position)[slot_of(b.position)] = index + 1;
  }
  return {};
}

void MojangSchematicOutputStream::include_known_box() {
  if (!known_ || known_->volume() == 0) return;
  const Boundary& k = *known_;
  Boundary grown = box_started_
                       ? Boundary::expand_to_include(boundary_, {k.min_x, k.min_y, k.min_z})
                       : Boundary{k.min_x, k.min_y, k.min_z, 1, 1, 1};
  // The far corner, held inside the 32-bit range as a walk of the box is.
  auto far = [](std::int32_t min, std::int32_t d) {
    return static_cast<std::int32_t>(std::min<std::int64_t>(
        std::int64_t{min} + d - 1, std::numeric_limits<std::int32_t>::max()));
  };
  grown = Boundary::expand_to_include(
      grown, {far(k.min_x, k.d_x), far(k.min_y, k.d_y), far(k.min_z, k.d_z)});
  // A source box too large for one list of entries gives way to the
  // blocks' own, which was always written.
  if (grown.volume() < kIntMax) boundary_ = grown;
}

namespace {

Result<void> check_entries(const Boundary& box) {
  // Also refuses a box cut short at the 32-bit limit, whose far blocks would
  // lie outside it.
  const std::uint64_t volume = box.volume();
  if (volume >= kIntMax) {
    return fail("a box of " + std::to_string(volume) +
                " positions needs more block entries than a list can hold");
  }
  return {};
}

}  // namespace

Result<void> MojangSchematicOutputStream::check_box(const Boundary& box) {
  if (auto fits = check_entries(box); !fits)
    return fail("Failed to serialize NBT: " + fits.error().message);
  return {};
}

Result<void> MojangSchematicOutputStream::write_volume(const BlockVolume& volume,
                                                       const VolumeOptions& options) {
  boundary_ = volume.box();
  box_started_ = boundary_.volume() > 0;
  return SchematicOutputStream::write_volume(volume, options);
}

std::uint32_t MojangSchematicOutputStream::stored_at(BlockPosition p) const {
  const Cell* cell = cell_for_read(p);
  return cell == nullptr ? 0 : (*cell)[slot_of(p)];
}

void MojangSchematicOutputStream::add_air_entries(const AirEntries& air) {
  for (const AirEntries::Group& g : air.groups) {
    const std::uint32_t index = palette_idx_from_state(BlockState::make(g.name, g.properties));
    g.positions.for_each([&](BlockPosition p) {
      if (!boundary_.contains(p)) return;
      // A block written there replaced the entry.
      std::uint32_t& slot = cell_for_write(p)[slot_of(p)];
      if (slot == 0) slot = index + 1;
    });
  }
}

std::vector<MojangSchematicOutputStream::CellKey> MojangSchematicOutputStream::sorted_cells()
    const {
  std::vector<CellKey> keys;
  keys.reserve(cells_.size());
  for (const auto& [key, cell] : cells_) keys.push_back(key);
  std::sort(keys.begin(), keys.end(), [](const CellKey& a, const CellKey& b) {
    return std::tie(a.x, a.y, a.z) < std::tie(b.x, b.y, b.z);
  });
  return keys;
}

Result<void> MojangSchematicOutputStream::write_corner(nbt::Writer& w) {
  const SchematicExtras& x = extras();
  const std::array<std::int32_t, 3> offset = x.offset.value_or(std::array<std::int32_t, 3>{});
  const std::int64_t corner[3] = {std::int64_t{boundary_.min_x} + offset[0],
                                  std::int64_t{boundary_.min_y} + offset[1],
                                  std::int64_t{boundary_.min_z} + offset[2]};
  // A box at the origin with no offset given says nothing of where it lay.
  const bool known = x.offset || corner[0] != 0 || corner[1] != 0 || corner[2] != 0;
  const bool fits = std::all_of(std::begin(corner), std::end(corner), [](std::int64_t v) {
    return v >= std::numeric_limits<std::int32_t>::min() &&
           v <= std::numeric_limits<std::int32_t>::max();
  });
  if (!(known && fits) && !x.we_offset) return {};
  nbt::Compound c;
  if (known && fits) {
    c.set("Offset", nbt::Value::of_int_array({static_cast<std::int32_t>(corner[0]),
                                              static_cast<std::int32_t>(corner[1]),
                                              static_cast<std::int32_t>(corner[2])}));
  }
  if (const auto& we = x.we_offset)
    c.set("WEOffset", nbt::Value::of_int_array({(*we)[0], (*we)[1], (*we)[2]}));
  return w.write_value(kCornerKey, nbt::Value::of_compound(std::move(c)));
}

Result<void> MojangSchematicOutputStream::write_entry(nbt::Writer& w, BlockPosition p,
                                                      std::uint32_t index,
                                                      const BlockEntityMap& block_entities) {
  TESSRA_TRY(w.begin_compound());
  TESSRA_TRY(w.begin_list("pos", nbt::Kind::Int, 3));
  TESSRA_TRY(
      w.write_int(static_cast<std::int32_t>(static_cast<std::int64_t>(p.x) - boundary_.min_x)));
  TESSRA_TRY(
      w.write_int(static_cast<std::int32_t>(static_cast<std::int64_t>(p.y) - boundary_.min_y)));
  TESSRA_TRY(
      w.write_int(static_cast<std::int32_t>(static_cast<std::int64_t>(p.z) - boundary_.min_z)));
  TESSRA_TRY(w.end_list());
  TESSRA_TRY(w.write_int("state", static_cast<std::int32_t>(index)));
  if (!block_entities.empty()) {
    if (const auto found = block_entities.find(p); found != block_entities.end())
      TESSRA_TRY(w.write_value("nbt", with_id(found->second->id, found->second->data)));
  }
  return w.end_compound();
}

Result<void> MojangSchematicOutputStream::encode(std::optional<std::uint32_t> air) {
  TESSRA_TRY(check_entries(boundary_));
  if (palette_.size() > kIntMax) return fail("too many distinct block states for one palette");
  // Without air to fill with, only the positions given are written: a
  // structure source's gaps stay gaps.
  const std::vector<CellKey> listed = air ? std::vector<CellKey>{} : sorted_cells();
  std::uint64_t count = boundary_.volume();
  if (!air) {
    count = 0;
    for (const CellKey& key : listed)
      for (const std::uint32_t slot : *cells_.at(key)) count += slot != 0 ? 1 : 0;
  }

  // Block entities by the position of their entry; the last of several at
  // one position wins. Looked up only when there are any.
  BlockEntityMap block_entities;
  dropped_ = DroppedExtras{};
  dropped_.biomes = extras().biomes != nullptr;
  for (const BlockEntity& be : extras().block_entities) {
    if (!boundary_.contains(be.position) || (!air && stored_at(be.position) == 0)) {
      ++dropped_.block_entities;
    } else if (!block_entities.insert_or_assign(be.position, &be).second) {
      ++dropped_.block_entities;
    }
  }

  nbt::Writer w(*sink_);
  TESSRA_TRY(w.begin_compound(""));
  TESSRA_TRY(w.write_int("DataVersion", extras().data_version_or(kMojangDataVersion)));
  TESSRA_TRY(w.begin_list("size", nbt::Kind::Int, 3));
  TESSRA_TRY(w.write_int(boundary_.d_x));
  TESSRA_TRY(w.write_int(boundary_.d_y));
  TESSRA_TRY(w.write_int(boundary_.d_z));
  TESSRA_TRY(w.end_list());

  TESSRA_TRY(write_palette_list(w, "palette", palette_.states()));

  // A structure is placed from its own corner: positions are written
  // relative to the box's minimum corner, and where that corner lay is kept
  // in our own entry.
  const auto entries = static_cast<std::int32_t>(count);
  TESSRA_TRY(w.begin_list("blocks", entries == 0 ? nbt::Kind::End : nbt::Kind::Compound, entries));
  if (air) {
    BoundaryIterator walk = boundary_.walk(AxisOrder::XYZ);
    for (std::optional<BlockPosition> p = walk.next(); p; p = walk.next()) {
      const std::uint32_t stored = stored_at(*p);
      TESSRA_TRY(write_entry(w, *p, stored == 0 ? *air : stored - 1, block_entities));
    }
  } else {
    for (const CellKey& key : listed) {
      const Cell& cell = *cells_.at(key);
      for (std::size_t slot = 0; slot < kCellSlots; ++slot) {
        if (cell[slot] == 0) continue;
        const BlockPosition p{
            (key.x << kCellShift) | static_cast<std::int32_t>(slot >> (2 * kCellShift)),
            (key.y << kCellShift) | static_cast<std::int32_t>((slot >> kCellShift) & kCellMask),
            (key.z << kCellShift) | static_cast<std::int32_t>(slot & kCellMask)};
        TESSRA_TRY(write_entry(w, p, cell[slot] - 1, block_entities));
      }
    }
  }
  TESSRA_TRY(w.end_list());
  // The game writes the list even when empty, and some readers expect it.
  TESSRA_TRY(write_entities(w));
  if (const auto& author = extras().metadata.author) TESSRA_TRY(w.write_string("author", *author));
  TESSRA_TRY(write_corner(w));
  return w.end_compound();
}

Result<void> MojangSchematicOutputStream::check_distinct_states(
    std::optional<std::uint32_t> air) const {
  if (auto fine = palette_.refusal(); !fine) return fail("Mojang: " + fine.error().message);
  if (palette_.size() <= kMaxPaletteEntries) return {};
  // Only states some position still shows count: a later block may have
  // replaced the last one of a state, and air counts only where a position
  // has no block.
  std::vector<bool> used(palette_.size(), false);
  std::uint64_t stored = 0;
  for (const auto& [key, cell] : cells_) {
    for (const std::uint32_t slot : *cell) {
      if (slot == 0) continue;
      used[slot - 1] = true;
      ++stored;
    }
  }
  if (air && stored < boundary_.volume()) used[*air] = true;
  const auto distinct = static_cast<std::size_t>(std::count(used.begin(), used.end(), true));
  if (distinct <= kMaxPaletteEntries) return {};
  return fail("Mojang: Too many distinct block states: the blocks use " + std::to_string(distinct) +
              ", at most " + std::to_string(kMaxPaletteEntries) + " can be read back");
}

Result<void> MojangSchematicOutputStream::write_entities(nbt::Writer& w) {
  const auto& entities = extras().entities;
  if (entities.size() > kIntMax) return fail("too many entities for one list");
  const std::array<std::int32_t, 3> corner{boundary_.min_x, boundary_.min_y, boundary_.min_z};
  // An empty list has element kind End, as the game writes one.
  TESSRA_TRY(w.begin_list("entities", entities.empty() ? nbt::Kind::End : nbt::Kind::Compound,
                          static_cast<std::int32_t>(entities.size())));
  for (const Entity& e : entities) {
    std::array<double, 3> pos = e.position;
    std::array<std::int32_t, 3> block{};
    for (std::size_t i = 0; i < 3; ++i) {
      // Unmoved axes keep their exact bits.
      if (corner[i] != 0) pos[i] -= static_cast<double>(corner[i]);
      block[i] = block_coordinate(pos[i]);
    }
    TESSRA_TRY(w.begin_compound());
    TESSRA_TRY(w.write_value("pos", double_list(pos)));
    TESSRA_TRY(w.write_value("blockPos", int_list(block)));
    TESSRA_TRY(w.write_value("nbt", with_id(e.id, e.data)));
    TESSRA_TRY(w.end_compound());
  }
  return w.end_list();
}

Result<void> MojangSchematicOutputStream::complete() {
  include_known_box();
  // A structure source lists the positions it sets; the others are left as
  // they are when it is placed, so they get no entry. Any other source's
  // empty positions are air.
  std::optional<std::uint32_t> air;
  const auto& listed_air = extras().air_entries;
  if (listed_air) add_air_entries(*listed_air);
  if (!listed_air || !listed_air->complete) air = palette_idx_from_state(BlockState::air_rc());
  // Readers keep each distinct index of the blocks list in a 16-bit slot, so
  // a document using more would be written and then refused: it is refused
  // here, before anything is written.
  const auto fits = check_distinct_states(air);
  const auto encoded = fits ? encode(air) : Result<void>{};
  if (auto finished = sink_->finish(); !finished)
    return fail("Failed to flush NBT: " + finished.error().message);
  if (!fits) return fits;
  if (!encoded) return fail("Failed to serialize NBT: " + encoded.error().message);
  return {};
}

}  // namespace tessra
