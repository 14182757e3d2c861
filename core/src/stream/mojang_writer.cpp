#include "stream/mojang_writer.hpp"

#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "nbt/encode.hpp"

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

namespace {

Result<void> check_entries(const Boundary& box) {
  // Also refuses a box cut short at the 32-bit limit, whose far blocks would
  // lie outside it.
  const std::uint64_t volume = box.volume();
  if (volume >= kIntMax) {
    return fail("a box of " + std::to_string(volume) + " positions needs more block entries than a list can hold");
  }
  return {};
}

}  // namespace

Result<void> MojangSchematicOutputStream::check_box(const Boundary& box) {
  if (auto fits = check_entries(box); !fits) return fail("Failed to serialize NBT: " + fits.error().message);
  return {};
}

Result<void> MojangSchematicOutputStream::write_volume(const BlockVolume& volume, const VolumeOptions& options) {
  boundary_ = volume.box();
  return SchematicOutputStream::write_volume(volume, options);
}

Result<void> MojangSchematicOutputStream::encode(std::uint32_t air) {
  TESSRA_TRY(check_entries(boundary_));
  const std::uint64_t volume = boundary_.volume();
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

Result<void> MojangSchematicOutputStream::complete() {
  const std::uint32_t air = palette_idx_from_state(BlockState::air_rc());
  const auto encoded = encode(air);
  if (auto finished = sink_->finish(); !finished)
    return fail("Failed to flush NBT: " + finished.error().message);
  if (!encoded) return fail("Failed to serialize NBT: " + encoded.error().message);
  return {};
}

}  // namespace tessra
