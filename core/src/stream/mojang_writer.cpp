#include "stream/mojang_writer.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "nbt/encode.hpp"
#include "store/paging.hpp"

namespace tessra {

namespace {

constexpr auto kIntMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

// Whether the property at `i` is the last one with its key; a repeated key
// would make an invalid compound, and its last value is the one that counts.
bool last_of_key(const std::vector<BlockState::Property>& properties, std::size_t i) {
  for (std::size_t j = i + 1; j < properties.size(); ++j) {
    if (properties[j].first == properties[i].first) return false;
  }
  return true;
}

Result<void> write_palette_entry(nbt::Writer& w, const BlockState& state) {
  TESSRA_TRY(w.begin_compound());
  TESSRA_TRY(w.write_string("Name", state.name()));
  const auto& properties = state.properties();
  if (!properties.empty()) {
    // Written in the state's own order, so the output does not depend on a hash.
    TESSRA_TRY(w.begin_compound("Properties"));
    for (std::size_t i = 0; i < properties.size(); ++i) {
      if (last_of_key(properties, i))
        TESSRA_TRY(w.write_string(properties[i].first, properties[i].second));
    }
    TESSRA_TRY(w.end_compound());
  }
  return w.end_compound();
}

}  // namespace

std::size_t MojangSchematicOutputStream::CellKeyHash::operator()(const CellKey& k) const noexcept {
  return hash_coordinates(k.x, k.y, k.z);
}

MojangSchematicOutputStream::MojangSchematicOutputStream(std::unique_ptr<BufferedWriter> sink)
    : sink_(std::move(sink)) {}

std::uint32_t MojangSchematicOutputStream::palette_idx_from_state(const StateRef& state) {
  if (state.get() == last_state_) return last_index_;
  const auto [it, added] =
      palette_indices_.try_emplace(state, static_cast<std::uint32_t>(palette_.size()));
  if (added) palette_.push_back(state);
  last_state_ = it->first.get();
  last_index_ = it->second;
  return it->second;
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
    boundary_ = Boundary::expand_to_include(boundary_, b.position);
    cell_for_write(b.position)[slot_of(b.position)] = index + 1;
  }
  return {};
}

Result<void> MojangSchematicOutputStream::encode(std::uint32_t air) {
  // Also refuses a box cut short at the 32-bit limit, whose far blocks would
  // lie outside it.
  const std::uint64_t volume = boundary_.volume();
  if (volume >= kIntMax) {
    return fail("a box of " + std::to_string(volume) +
                " positions needs more block entries than a list can hold");
  }
  if (palette_.size() > kIntMax) return fail("too many distinct block states for one palette");

  nbt::Writer w(*sink_);
  TESSRA_TRY(w.begin_compound(""));
  TESSRA_TRY(w.write_int("DataVersion", kMojangDataVersion));
  TESSRA_TRY(w.begin_list("size", nbt::Kind::Int, 3));
  TESSRA_TRY(w.write_int(boundary_.d_x));
  TESSRA_TRY(w.write_int(boundary_.d_y));
  TESSRA_TRY(w.write_int(boundary_.d_z));
  TESSRA_TRY(w.end_list());

  TESSRA_TRY(
      w.begin_list("palette", nbt::Kind::Compound, static_cast<std::int32_t>(palette_.size())));
  for (const StateRef& state : palette_) TESSRA_TRY(write_palette_entry(w, *state));
  TESSRA_TRY(w.end_list());

  // Structure files place their blocks between the origin and the size, so
  // positions are written relative to the box's minimum corner. The box always
  // reaches down to the origin, so only blocks at negative coordinates move
  // everything (by the same offset); otherwise positions stay as given.
  const auto count = static_cast<std::int32_t>(volume);
  TESSRA_TRY(w.begin_list("blocks", count == 0 ? nbt::Kind::End : nbt::Kind::Compound, count));
  BoundaryIterator walk = boundary_.walk(AxisOrder::XYZ);
  for (std::optional<BlockPosition> p = walk.next(); p; p = walk.next()) {
    const Cell* cell = cell_for_read(*p);
    const std::uint32_t stored = cell == nullptr ? 0 : (*cell)[slot_of(*p)];
    const std::uint32_t index = stored == 0 ? air : stored - 1;
    TESSRA_TRY(w.begin_compound());
    TESSRA_TRY(w.begin_list("pos", nbt::Kind::Int, 3));
    TESSRA_TRY(
        w.write_int(static_cast<std::int32_t>(static_cast<std::int64_t>(p->x) - boundary_.min_x)));
    TESSRA_TRY(
        w.write_int(static_cast<std::int32_t>(static_cast<std::int64_t>(p->y) - boundary_.min_y)));
    TESSRA_TRY(
        w.write_int(static_cast<std::int32_t>(static_cast<std::int64_t>(p->z) - boundary_.min_z)));
    TESSRA_TRY(w.end_list());
    TESSRA_TRY(w.write_int("state", static_cast<std::int32_t>(index)));
    TESSRA_TRY(w.end_compound());
  }
  TESSRA_TRY(w.end_list());
  return w.end_compound();
}

Result<void> MojangSchematicOutputStream::check_distinct_states(std::uint32_t air) const {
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
  if (stored < boundary_.volume()) used[air] = true;
  const auto distinct = static_cast<std::size_t>(std::count(used.begin(), used.end(), true));
  if (distinct <= kMaxPaletteEntries) return {};
  return fail("Mojang: Too many distinct block states: the blocks use " + std::to_string(distinct) +
              ", at most " + std::to_string(kMaxPaletteEntries) + " can be read back");
}

Result<void> MojangSchematicOutputStream::complete() {
  const std::uint32_t air = palette_idx_from_state(BlockState::air_rc());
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
