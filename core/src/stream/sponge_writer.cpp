#include "stream/sponge_writer.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "io/varint.hpp"
#include "nbt/encode.hpp"
#include "nbt/value.hpp"

namespace tessra {

namespace {

using nbt::Kind;
using nbt::Value;

constexpr auto kMaxCoordinate = static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max());
constexpr auto kMinCoordinate = static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min());
// Block data is one byte array with at least a byte per position.
constexpr auto kMaxPositions = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

// Sizes are Shorts: a larger box would be written with wrapped sizes and its
// data read back in the wrong places.
Result<void> check_fits(const Boundary& b) {
  for (const std::int32_t d : {b.d_x, b.d_y, b.d_z}) {
    if (d < 0 || d > kSpongeMaxSize) {
      return fail("Sponge: Boundary " + b.to_string() +
                  " does not fit a schematic: every size must be between 0 and " +
                  std::to_string(kSpongeMaxSize));
    }
  }
  if (b.volume() > kMaxPositions) {
    return fail("Sponge: Boundary " + b.to_string() + " holds " + std::to_string(b.volume()) +
                " positions, more than the " + std::to_string(kMaxPositions) +
                " a schematic can hold");
  }
  return {};
}

// Palette indices by state. States that print the same text (equal
// properties in another order) share one entry, since "Palette" is keyed by
// that text and a second index would be left without a key.
class PaletteIndex {
 public:
  PaletteIndex() { add(BlockState::air_rc(), BlockState::air_rc()->to_string()); }

  std::int32_t index_of(const StateRef& state) {
    if (state.get() == last_state_) return last_index_;
    std::int32_t index;
    if (const auto found = by_state_.find(state); found != by_state_.end()) {
      index = found->second;
    } else {
      std::string text = state->to_string();
      if (const auto same_text = by_text_.find(text); same_text != by_text_.end()) {
        index = same_text->second;
        by_state_.emplace(state, index);
      } else {
        index = add(state, std::move(text));
      }
    }
    // The map keeps its own reference, so the address stays valid.
    last_state_ = by_state_.find(state)->first.get();
    last_index_ = index;
    return index;
  }

  /// Texts by index; index 0 is air.
  [[nodiscard]] const std::vector<std::string>& texts() const noexcept { return texts_; }

 private:
  std::int32_t add(const StateRef& state, std::string text) {
    const auto index = static_cast<std::int32_t>(texts_.size());
    by_state_.emplace(state, index);
    by_text_.emplace(text, index);
    texts_.push_back(std::move(text));
    return index;
  }

  std::unordered_map<StateRef, std::int32_t, StateRefHash, StateRefEq> by_state_;
  std::unordered_map<std::string, std::int32_t> by_text_;
  std::vector<std::string> texts_;
  const BlockState* last_state_ = nullptr;
  std::int32_t last_index_ = 0;
};

void append_index(nbt::ByteArray& data, std::int32_t index) {
  auto v = static_cast<std::uint32_t>(index);
  while (v >= 0x80) {
    data.push_back(static_cast<std::int8_t>(static_cast<std::uint8_t>((v & 0x7F) | 0x80)));
    v >>= 7;
  }
  data.push_back(static_cast<std::int8_t>(static_cast<std::uint8_t>(v)));
}

// A list of compounds; an empty one has the element kind End.
Value compound_list(std::vector<Value> values) {
  const Kind kind = values.empty() ? Kind::End : Kind::Compound;
  return Value::of_list(nbt::List{kind, std::move(values)});
}

// Version 3 keeps an object's own entries in "Data", with its id repeated
// there as the game stores it.
Value nested_data(const std::string& id, const nbt::Compound& data) {
  nbt::Compound out;
  out.set("id", Value::of_string(id));
  append_except(out, data, {"id"});
  return Value::of_compound(std::move(out));
}

}  // namespace

SpongeSchematicOutputStream::SpongeSchematicOutputStream(std::unique_ptr<BufferedWriter> sink,
                                                         Boundary boundary, int version)
    : sink_(std::move(sink)),
      store_(PagedBlockStore::new_for_fixed_boundary(boundary)),
      boundary_(boundary),
      version_(version) {}

Value SpongeSchematicOutputStream::block_entity_list(const Boundary& box) {
  std::vector<Value> out;
  out.reserve(extras().block_entities.size());
  for (const BlockEntity& be : extras().block_entities) {
    // Moved as the blocks are: to the box's minimum corner.
    const std::int64_t p[3] = {std::int64_t{be.position.x} - box.min_x,
                               std::int64_t{be.position.y} - box.min_y,
                               std::int64_t{be.position.z} - box.min_z};
    bool fits = true;
    for (const std::int64_t v : p) fits = fits && v >= kMinCoordinate && v <= kMaxCoordinate;
    if (!fits) {
      ++dropped_.block_entities;
      continue;
    }
    nbt::Compound c;
    c.set("Pos",
          Value::of_int_array({static_cast<std::int32_t>(p[0]), static_cast<std::int32_t>(p[1]),
                               static_cast<std::int32_t>(p[2])}));
    c.set("Id", Value::of_string(be.id));
    if (version_ == 2) {
      append_except(c, be.data, {"Pos", "Id"});
    } else {
      c.set("Data", nested_data(be.id, be.data));
    }
    out.push_back(Value::of_compound(std::move(c)));
  }
  return compound_list(std::move(out));
}

Value SpongeSchematicOutputStream::entity_list(const Boundary& box,
                                               const std::array<std::int32_t, 3>& offset) const {
  std::vector<Value> out;
  out.reserve(extras().entities.size());
  // Version 2 stores world positions: the box's corner lies at "Offset".
  std::array<double, 3> shift{};
  const std::array<std::int32_t, 3> corner{box.min_x, box.min_y, box.min_z};
  for (std::size_t i = 0; i < 3; ++i) {
    shift[i] =
        (version_ == 2 ? static_cast<double>(offset[i]) : 0.0) - static_cast<double>(corner[i]);
  }
  for (const Entity& e : extras().entities) {
    nbt::Compound c;
    std::array<double, 3> pos = e.position;
    // Unmoved axes keep their exact bits (a -0.0 too).
    for (std::size_t i = 0; i < 3; ++i)
      if (shift[i] != 0) pos[i] += shift[i];
    c.set("Pos", double_list(pos));
    c.set("Id", Value::of_string(e.id));
    if (version_ == 2) {
      append_except(c, e.data, {"Pos", "Id"});
    } else {
      c.set("Data", nested_data(e.id, e.data));
    }
    out.push_back(Value::of_compound(std::move(c)));
  }
  return compound_list(std::move(out));
}

nbt::Compound SpongeSchematicOutputStream::metadata() const {
  nbt::Compound metadata;
  metadata.set("Date", Value::of_long(0));
  if (const auto& w = extras().we_offset) {
    metadata.set("WEOffsetX", Value::of_int((*w)[0]));
    metadata.set("WEOffsetY", Value::of_int((*w)[1]));
    metadata.set("WEOffsetZ", Value::of_int((*w)[2]));
  }
  return metadata;
}

Result<void> SpongeSchematicOutputStream::write(std::span<const Block> blocks) {
  // Refused at once rather than after storing every block of a box that
  // can never be written.
  if (boundary_) TESSRA_TRY(check_fits(*boundary_));
  return store_->insert(blocks, 0, blocks.size());
}

Result<void> SpongeSchematicOutputStream::complete() {
  if (!boundary_) return fail("Sponge: Boundary must be set before closing");
  const Boundary& box = *boundary_;
  TESSRA_TRY(check_fits(box));

  // The store was made for this box and never grows, so it holds every
  // position unless its box was changed; only then is each one asked.
  const bool same_box = store_->boundary() == box;
  PaletteIndex palette;
  nbt::ByteArray data;
  data.reserve(static_cast<std::size_t>(box.volume()));
  // Walked by offsets so that every row keeps its Width entries even where
  // coordinates would pass the largest 32-bit value; no block can lie there.
  for (std::int64_t dy = 0; dy < box.d_y; ++dy) {
    const std::int64_t y = box.min_y + dy;
    for (std::int64_t dz = 0; dz < box.d_z; ++dz) {
      const std::int64_t z = box.min_z + dz;
      for (std::int64_t dx = 0; dx < box.d_x; ++dx) {
        const std::int64_t x = box.min_x + dx;
        if (x > kMaxCoordinate || y > kMaxCoordinate || z > kMaxCoordinate) {
          append_index(data, 0);
          continue;
        }
        const BlockPosition p{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                              static_cast<std::int32_t>(z)};
        if (!same_box && !store_->contains(p)) {
          return fail("Sponge: BlockStore with boundary " + box.to_string() +
                      " is missing position " + p.to_string());
        }
        TESSRA_TRY_ASSIGN(const std::optional<StateRef> state, store_->block_at(p));
        append_index(data, state ? palette.index_of(*state) : 0);
      }
    }
  }

  nbt::Compound palette_entries;
  std::size_t text_bytes = 0;
  palette_entries.reserve(palette.texts().size());
  for (std::size_t i = 0; i < palette.texts().size(); ++i) {
    text_bytes += palette.texts()[i].size();
    palette_entries.set(palette.texts()[i], Value::of_int(static_cast<std::int32_t>(i)));
  }
  const std::size_t data_bytes = data.size();

  dropped_ = DroppedExtras{};
  const SchematicExtras& x = extras();
  const std::array<std::int32_t, 3> offset = x.offset.value_or(std::array<std::int32_t, 3>{});
  nbt::Compound schematic;
  schematic.set("Version", Value::of_int(version_));
  schematic.set("DataVersion", Value::of_int(x.data_version.value_or(kSpongeDataVersion)));
  schematic.set("Width", Value::of_short(static_cast<std::int16_t>(box.d_x)));
  schematic.set("Height", Value::of_short(static_cast<std::int16_t>(box.d_y)));
  schematic.set("Length", Value::of_short(static_cast<std::int16_t>(box.d_z)));
  schematic.set("Offset", Value::of_int_array({offset[0], offset[1], offset[2]}));
  if (version_ == 2) {
    // The flat layout: the palette and block data in the root itself.
    schematic.set("PaletteMax", Value::of_int(static_cast<std::int32_t>(palette.texts().size())));
    schematic.set("Palette", Value::of_compound(std::move(palette_entries)));
    schematic.set("BlockData", Value::of_byte_array(std::move(data)));
    schematic.set("BlockEntities", block_entity_list(box));
  } else {
    nbt::Compound blocks;
    blocks.set("Palette", Value::of_compound(std::move(palette_entries)));
    blocks.set("Data", Value::of_byte_array(std::move(data)));
    blocks.set("BlockEntities", block_entity_list(box));
    schematic.set("Blocks", Value::of_compound(std::move(blocks)));
  }
  if (!x.entities.empty()) schematic.set("Entities", entity_list(box, offset));
  schematic.set("Metadata", Value::of_compound(metadata()));

  std::vector<std::byte> bytes;
  // Tags, names and lengths take a few bytes per palette entry on top.
  bytes.reserve(data_bytes + text_bytes + 8 * palette.texts().size() + 256);
  Result<void> encoded;
  if (version_ == 2) {
    encoded = nbt::encode(Value::of_compound(std::move(schematic)), "Schematic", bytes);
  } else {
    nbt::Compound root;
    root.set("Schematic", Value::of_compound(std::move(schematic)));
    encoded = nbt::encode(Value::of_compound(std::move(root)), "", bytes);
  }
  if (!encoded) {
    return fail("Sponge: NBT encoding error: " + encoded.error().message);
  }
  TESSRA_TRY(sink_->write_all(bytes));
  return sink_->finish();
}

}  // namespace tessra
