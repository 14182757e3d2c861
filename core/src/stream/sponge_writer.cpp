#include "stream/sponge_writer.hpp"

#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "io/memory.hpp"
#include "io/varint.hpp"
#include "nbt/encode.hpp"
#include "nbt/value.hpp"

namespace tessra {

namespace {

using nbt::Kind;
using nbt::Value;

constexpr std::int32_t kSpongeVersion = 3;
constexpr std::int32_t kDataVersion = 3129;
constexpr auto kMaxCoordinate = static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max());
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

}  // namespace

SpongeSchematicOutputStream::SpongeSchematicOutputStream(std::unique_ptr<BufferedWriter> sink,
                                                         Boundary boundary)
    : sink_(std::move(sink)),
      store_(PagedBlockStore::new_for_fixed_boundary(boundary)),
      boundary_(boundary) {}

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

  nbt::Compound blocks;
  blocks.set("Palette", Value::of_compound(std::move(palette_entries)));
  blocks.set("Data", Value::of_byte_array(std::move(data)));
  blocks.set("BlockEntities", Value::of_list(nbt::List{Kind::End, {}}));
  nbt::Compound metadata;
  metadata.set("Date", Value::of_long(0));
  nbt::Compound schematic;
  schematic.set("Version", Value::of_int(kSpongeVersion));
  schematic.set("DataVersion", Value::of_int(kDataVersion));
  schematic.set("Width", Value::of_short(static_cast<std::int16_t>(box.d_x)));
  schematic.set("Height", Value::of_short(static_cast<std::int16_t>(box.d_y)));
  schematic.set("Length", Value::of_short(static_cast<std::int16_t>(box.d_z)));
  schematic.set("Offset", Value::of_int_array({0, 0, 0}));
  schematic.set("Blocks", Value::of_compound(std::move(blocks)));
  schematic.set("Metadata", Value::of_compound(std::move(metadata)));
  nbt::Compound root;
  root.set("Schematic", Value::of_compound(std::move(schematic)));

  std::vector<std::byte> bytes;
  // Tags, names and lengths take a few bytes per palette entry on top.
  bytes.reserve(data_bytes + text_bytes + 8 * palette.texts().size() + 256);
  if (auto encoded = nbt::encode(Value::of_compound(std::move(root)), "", bytes); !encoded) {
    return fail("Sponge: NBT encoding error: " + encoded.error().message);
  }
  TESSRA_TRY(sink_->write_all(bytes));
  return sink_->finish();
}

Result<void> SpongeSchematicOutputStream::check_box(const Boundary& box) { return check_fits(box); }

// ---------------------------------------------------------------------------
// Direct path from a block volume: the palette and block data `complete`
// builds from the store, built from the volume's indices, and the document
// streamed into the sink in the entry order `complete`'s tree has.

Result<void> SpongeSchematicOutputStream::write_volume(const BlockVolume& volume, const VolumeOptions& options) {
  if (!boundary_ || volume.box() != *boundary_ || store_->boundary() != *boundary_) {
    return SchematicOutputStream::write_volume(volume, options);
  }
  const Boundary& box = *boundary_;
  TESSRA_TRY(check_fits(box));
  const std::vector<StateRef> states = volume.block_states();
  // Volume index -> palette index, at its first position in the walk.
  constexpr std::int32_t kUnset = -1;
  std::vector<std::int32_t> index_of(states.size(), kUnset);
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (!states[i]) index_of[i] = 0;
  }
  PaletteIndex palette;
  nbt::ByteArray data;
  data.reserve(static_cast<std::size_t>(box.volume()));
  const auto d_x = static_cast<std::uint64_t>(box.d_x);
  const auto d_z = static_cast<std::uint64_t>(box.d_z);
  const std::uint64_t step_x = static_cast<std::uint64_t>(box.d_y) * d_z;
  // The walk of `complete`: y slowest, then z, x fastest.
  TESSRA_TRY(volume.visit([&](const auto* grid) -> Result<void> {
    std::uint64_t since_poll = 0;
    for (std::uint64_t y = 0; y < static_cast<std::uint64_t>(box.d_y); ++y) {
      for (std::uint64_t z = 0; z < d_z; ++z) {
        if ((since_poll += d_x) >= kVolumePollInterval) {
          since_poll = 0;
          TESSRA_TRY(options.poll());
        }
        const auto* row = grid + y * d_z + z;
        for (std::uint64_t x = 0; x < d_x; ++x) {
          const std::uint64_t v = row[x * step_x];
          if (v >= states.size()) {
            return fail("Index " + std::to_string(v) + " at " + volume.position_of(x * step_x + y * d_z + z).to_string() +
                        " is outside the palette of " + std::to_string(states.size()) + " entries");
          }
          std::int32_t index = index_of[v];
          if (index == kUnset) index = index_of[v] = palette.index_of(states[v]);
          append_index(data, index);
        }
      }
    }
    return {};
  }));

  // The palette is the one part that can fail to encode (a text too long):
  // tried on its own first, so nothing reaches the sink then.
  {
    std::vector<std::byte> probe;
    BufferedWriter scratch(std::make_unique<VectorSink>(probe));
    nbt::Writer w(scratch);
    Result<void> tried = w.begin_compound("");
    for (std::size_t i = 0; tried && i < palette.texts().size(); ++i) {
      tried = w.write_int(palette.texts()[i], static_cast<std::int32_t>(i));
    }
    if (tried) tried = w.end_compound();
    if (!tried) return fail("Sponge: NBT encoding error: " + tried.error().message);
  }
  nbt::Writer w(*sink_);
  auto encoded = [&]() -> Result<void> {
    TESSRA_TRY(w.begin_compound(""));
    TESSRA_TRY(w.begin_compound("Schematic"));
    TESSRA_TRY(w.write_int("Version", kSpongeVersion));
    TESSRA_TRY(w.write_int("DataVersion", kDataVersion));
    TESSRA_TRY(w.write_short("Width", static_cast<std::int16_t>(box.d_x)));
    TESSRA_TRY(w.write_short("Height", static_cast<std::int16_t>(box.d_y)));
    TESSRA_TRY(w.write_short("Length", static_cast<std::int16_t>(box.d_z)));
    const std::int32_t offset[3] = {0, 0, 0};
    TESSRA_TRY(w.write_int_array("Offset", offset));
    TESSRA_TRY(w.begin_compound("Blocks"));
    TESSRA_TRY(w.begin_compound("Palette"));
    for (std::size_t i = 0; i < palette.texts().size(); ++i) {
      TESSRA_TRY(w.write_int(palette.texts()[i], static_cast<std::int32_t>(i)));
    }
    TESSRA_TRY(w.end_compound());
    TESSRA_TRY(w.write_byte_array("Data", data));
    TESSRA_TRY(w.begin_list("BlockEntities", Kind::End, 0));
    TESSRA_TRY(w.end_list());
    TESSRA_TRY(w.end_compound());
    TESSRA_TRY(w.begin_compound("Metadata"));
    TESSRA_TRY(w.write_long("Date", 0));
    TESSRA_TRY(w.end_compound());
    TESSRA_TRY(w.end_compound());
    return w.end_compound();
  }();
  // Past the palette only the sink can fail, and its text is the message.
  TESSRA_TRY(encoded);
  return sink_->finish();
}

}  // namespace tessra
