#include "formats/sponge/sponge_writer.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "io/memory.hpp"
#include "io/varint.hpp"
#include "nbt/encode.hpp"
#include "nbt/palette.hpp"

namespace tessra {

namespace {

using nbt::Kind;
using nbt::Value;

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

// "Palette" is keyed by the state's text, so states printing the same text
// (equal properties in another order) share one index: a second one would be
// left without a key. Index 0 is air.
StatePalette air_first_palette() {
  StatePalette palette(StatePalette::Key::kText, StatePalette::Stored::kText);
  (void)palette.index_of(BlockState::air_rc());
  return palette;
}

// What the reader takes back: every state valid as text, and no more
// distinct indices in the block data than one store numbers (air counts
// where some position holds it).
Result<void> check_palette(const StatePalette& palette, bool air_used) {
  if (auto fine = palette.refusal(); !fine) return fail("Sponge: " + fine.error().message);
  const std::size_t used = palette.size() - (air_used ? 0 : 1);
  if (used <= kMaxPaletteEntries) return {};
  return fail("Sponge: Too many distinct block states: the blocks use " + std::to_string(used) +
              ", at most " + std::to_string(kMaxPaletteEntries) + " can be read back");
}

std::uint64_t var_int_size(std::int32_t index) noexcept {
  std::uint64_t n = 1;
  for (auto v = static_cast<std::uint32_t>(index); v >= 0x80; v >>= 7) ++n;
  return n;
}

// The palette indices of "Data", one per position, x fastest, then z, then
// y, handed to `visit(index, count)` as runs so that a page the store never
// made passes in one step. The same walk first builds the palette and sizes
// the array, then writes it: no more than the palette is ever held.
template <class Visit>
Result<void> walk_block_data(const Boundary& box, const PagedBlockStore& store,
                             StatePalette& palette, Visit&& visit) {
  // The store was made for this box and never grows, so it holds every
  // position unless its box was changed; only then is each one asked.
  const bool same_box = store.boundary() == box;
  const auto width = static_cast<std::uint64_t>(box.d_x);
  // Walked by offsets so that every row keeps its Width entries even where
  // coordinates would pass the largest 32-bit value; no block can lie there.
  const auto x_room = static_cast<std::uint64_t>(kMaxCoordinate - box.min_x + 1);
  for (std::int64_t dy = 0; dy < box.d_y; ++dy) {
    const std::int64_t y = box.min_y + dy;
    for (std::int64_t dz = 0; dz < box.d_z; ++dz) {
      const std::int64_t z = box.min_z + dz;
      const std::uint64_t reachable =
          y > kMaxCoordinate || z > kMaxCoordinate ? 0 : std::min(width, x_room);
      std::uint64_t dx = 0;
      while (dx < reachable) {
        const BlockPosition p{static_cast<std::int32_t>(box.min_x + static_cast<std::int64_t>(dx)),
                              static_cast<std::int32_t>(y), static_cast<std::int32_t>(z)};
        if (same_box) {
          if (const std::uint64_t empty = store.empty_run_along_x(p, reachable - dx); empty > 0) {
            TESSRA_TRY(visit(0, empty));
            dx += empty;
            continue;
          }
        } else if (!store.contains(p)) {
          return fail("Sponge: BlockStore with boundary " + box.to_string() +
                      " is missing position " + p.to_string());
        }
        TESSRA_TRY_ASSIGN(const std::optional<StateRef> state, store.block_at(p));
        TESSRA_TRY(visit(state ? static_cast<std::int32_t>(palette.index_of(*state)) : 0, 1));
        ++dx;
      }
      if (reachable < width) TESSRA_TRY(visit(0, width - reachable));
    }
  }
  return {};
}

// Streams "Data" to the sink as the walk produces it; its length went out
// in the header, counted by the same walk.
Result<void> write_block_data(BufferedWriter& sink, const Boundary& box,
                              const PagedBlockStore& store, StatePalette& palette) {
  static constexpr std::array<std::byte, 4096> kAir{};  // index 0 is one zero byte
  return walk_block_data(box, store, palette,
                         [&](std::int32_t index, std::uint64_t count) -> Result<void> {
                           if (index != 0) {
                             for (; count > 0; --count) TESSRA_TRY(write_var_int(sink, index));
                             return {};
                           }
                           while (count > 0) {
                             const std::size_t n = std::min<std::uint64_t>(count, kAir.size());
                             TESSRA_TRY(sink.write_all(std::span(kAir.data(), n)));
                             count -= n;
                           }
                           return {};
                         });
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

// A position held inside the 32-bit range.
std::int32_t held(std::int64_t v) noexcept {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// The indices of a volume in the order of "Data" (x fastest, then z, then y),
// handed to `row(values, count)` one row of Width values at a time. The
// volume keeps z fastest, so rows are gathered through a tile of 16 z values
// per x, read as 16 neighbours.
template <class T, class Row>
Result<void> for_each_data_row(const Boundary& box, const T* grid, Row&& row) {
  constexpr std::uint64_t kTile = 16;
  const auto d_x = static_cast<std::uint64_t>(box.d_x);
  const auto d_y = static_cast<std::uint64_t>(box.d_y);
  const auto d_z = static_cast<std::uint64_t>(box.d_z);
  std::vector<T> tile(kTile * d_x);
  std::uint64_t since_poll = 0;
  for (std::uint64_t y = 0; y < d_y; ++y) {
    for (std::uint64_t z0 = 0; z0 < d_z; z0 += kTile) {
      const std::uint64_t zn = std::min(kTile, d_z - z0);
      if ((since_poll += zn * d_x) >= kVolumePollInterval) {
        since_poll = 0;
        TESSRA_TRY(check_interrupt());
      }
      for (std::uint64_t x = 0; x < d_x; ++x) {
        const T* from = grid + (x * d_y + y) * d_z + z0;
        for (std::uint64_t k = 0; k < zn; ++k) tile[k * d_x + x] = from[k];
      }
      for (std::uint64_t k = 0; k < zn; ++k) TESSRA_TRY(row(tile.data() + k * d_x, z0 + k, y));
    }
  }
  return {};
}

// Biomes must cover the box exactly: per column over its x and z, or per
// position over all three sizes.
Result<void> check_biomes(const Biomes& b, const Boundary& box) {
  const std::array<std::int32_t, 3> want{box.d_x, b.per_column ? 1 : box.d_y, box.d_z};
  if (b.size != want) {
    return fail("Sponge: Biomes of size " + std::to_string(b.size[0]) + " x " +
                std::to_string(b.size[1]) + " x " + std::to_string(b.size[2]) +
                (b.per_column ? " (one per column)" : "") + " do not match the box " +
                box.to_string());
  }
  const std::uint64_t count = static_cast<std::uint64_t>(want[0]) *
                              static_cast<std::uint64_t>(want[1]) *
                              static_cast<std::uint64_t>(want[2]);
  if (b.indices.size() != count) {
    return fail("Sponge: Biomes hold " + std::to_string(b.indices.size()) + " indices, " +
                std::to_string(count) + " expected from their size");
  }
  for (const std::uint32_t i : b.indices) {
    if (i >= b.palette.size()) {
      return fail("Sponge: Biome index " + std::to_string(i) + " is outside the palette of " +
                  std::to_string(b.palette.size()) + " entries");
    }
  }
  return {};
}

// The biomes as a version stores them: a palette compound (a name once) and
// the VarInt data, x fastest, then z (then y in version 3).
struct StoredBiomes {
  nbt::Compound palette;
  std::int32_t palette_size = 0;
  std::vector<std::int8_t> data;
  // Version 2 holds one biome per column: a column whose biome changes with
  // height keeps its lowest.
  bool lossy = false;
};

StoredBiomes stored_biomes(const Biomes& b, const Boundary& box, int version) {
  StoredBiomes out;
  std::unordered_map<std::string, std::int32_t> by_name;
  std::vector<std::int32_t> remap(b.palette.size());
  for (std::size_t i = 0; i < b.palette.size(); ++i) {
    const auto [it, added] = by_name.try_emplace(b.palette[i], out.palette_size);
    if (added) out.palette.set(b.palette[i], Value::of_int(out.palette_size++));
    remap[i] = it->second;
  }
  const auto d_x = static_cast<std::uint64_t>(box.d_x);
  const auto d_y = static_cast<std::uint64_t>(box.d_y);
  const auto d_z = static_cast<std::uint64_t>(box.d_z);
  const auto at = [&](std::uint64_t x, std::uint64_t y, std::uint64_t z) {
    return remap[b.indices[static_cast<std::size_t>(b.per_column ? x * d_z + z
                                                                 : (x * d_y + y) * d_z + z)]];
  };
  std::vector<std::byte> bytes;
  const std::uint64_t layers = version == 2 ? 1 : d_y;
  for (std::uint64_t y = 0; y < layers; ++y) {
    for (std::uint64_t z = 0; z < d_z; ++z) {
      for (std::uint64_t x = 0; x < d_x; ++x) append_var_int(bytes, at(x, y, z));
    }
  }
  if (version == 2 && !b.per_column) {
    for (std::uint64_t x = 0; x < d_x && !out.lossy; ++x) {
      for (std::uint64_t z = 0; z < d_z && !out.lossy; ++z) {
        for (std::uint64_t y = 1; y < d_y && !out.lossy; ++y)
          out.lossy = at(x, y, z) != at(x, 0, z);
      }
    }
  }
  out.data.resize(bytes.size());
  std::memcpy(out.data.data(), bytes.data(), bytes.size());
  return out;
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
    const auto p = offset_in_box(be.position, box);
    if (!p) {
      ++dropped_.block_entities;
      continue;
    }
    nbt::Compound c;
    c.set("Pos", Value::of_int_array({(*p)[0], (*p)[1], (*p)[2]}));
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
      // Readers that place an entity by its own entries must find the same
      // position there, not the one it had in the source's world.
      Value data = nested_data(e.id, e.data);
      data.as_compound().set("Pos", double_list(pos));
      c.set("Data", std::move(data));
    }
    out.push_back(Value::of_compound(std::move(c)));
  }
  return compound_list(std::move(out));
}

SpongeSchematicOutputStream::Placement SpongeSchematicOutputStream::placement(
    const Boundary& box) const {
  const SchematicExtras& x = extras();
  const std::array<std::int32_t, 3> offset = x.offset.value_or(std::array<std::int32_t, 3>{});
  const std::array<std::int32_t, 3> min{box.min_x, box.min_y, box.min_z};
  const std::array<std::int32_t, 3> pasted = x.we_offset.value_or(std::array<std::int32_t, 3>{});
  Placement out;
  out.corner_known = x.offset.has_value() || min != std::array<std::int32_t, 3>{};
  for (std::size_t i = 0; i < 3; ++i) {
    out.corner[i] = held(std::int64_t{min[i]} + offset[i]);
    out.we_offset[i] = pasted[i];
    out.origin[i] = held(std::int64_t{out.corner[i]} - pasted[i]);
  }
  return out;
}

nbt::Compound SpongeSchematicOutputStream::metadata(const Placement& place) const {
  const Metadata& m = extras().metadata;
  nbt::Compound metadata;
  if (m.name) metadata.set("Name", Value::of_string(*m.name));
  if (m.author) metadata.set("Author", Value::of_string(*m.author));
  metadata.set("Date", Value::of_long(m.created.value_or(0)));
  if (m.required_mods) {
    nbt::List mods{m.required_mods->empty() ? Kind::End : Kind::String, {}};
    for (const std::string& mod : *m.required_mods) mods.values.push_back(Value::of_string(mod));
    metadata.set("RequiredMods", Value::of_list(std::move(mods)));
  }
  // Another format's own entries mean nothing here.
  const bool own = m.own_format == "sponge";
  if (own) {
    append_except(metadata, m.own,
                  {"Name", "Author", "Date", "RequiredMods", "WEOffsetX", "WEOffsetY", "WEOffsetZ",
                   "WorldEdit"});
  }
  // WorldEdit's own entries stay; its "Origin" is where this box is pasted
  // from, known only here.
  const Value* kept = own ? m.own.find("WorldEdit") : nullptr;
  std::optional<Value> worldedit;
  if (kept != nullptr) worldedit = *kept;
  nbt::Compound* worldedit_entries = worldedit ? worldedit->get<Kind::Compound>() : nullptr;
  if (worldedit_entries != nullptr) (void)worldedit_entries->take("Origin");
  if (version_ == 2) {
    // Readers of version 2 refuse a file without them; 0 pastes the corner
    // where it is pasted.
    metadata.set("WEOffsetX", Value::of_int(place.we_offset[0]));
    metadata.set("WEOffsetY", Value::of_int(place.we_offset[1]));
    metadata.set("WEOffsetZ", Value::of_int(place.we_offset[2]));
  } else if (place.corner_known) {
    if (worldedit_entries == nullptr) {
      worldedit = Value::of_compound({});
      worldedit_entries = worldedit->get<Kind::Compound>();
    }
    worldedit_entries->set(
        "Origin", Value::of_int_array({place.origin[0], place.origin[1], place.origin[2]}));
  }
  // Left empty by taking its "Origin" away, it says nothing.
  const bool empty = worldedit_entries != nullptr && worldedit_entries->empty();
  if (worldedit && !empty) metadata.set("WorldEdit", std::move(*worldedit));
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
  // Cave and void air listed by a structure source stay where no block was
  // given; plain air is what every other empty position gets anyway.
  for (const SpecialAir& air : special_air(extras())) {
    Result<void> placed;
    air.positions->for_each([&](BlockPosition p) {
      if (!placed || !box.contains(p) || !store_->contains(p)) return;
      auto held = store_->block_at(p);
      if (!held) {
        placed = std::unexpected(std::move(held.error()));
      } else if (!*held) {
        placed = store_->set_block_at(p, air.state);
      }
    });
    TESSRA_TRY(placed);
  }

  StatePalette palette = air_first_palette();
  std::uint64_t data_bytes = 0;
  bool air_used = false;
  TESSRA_TRY(walk_block_data(box, *store_, palette,
                             [&](std::int32_t index, std::uint64_t count) -> Result<void> {
                               data_bytes += count * var_int_size(index);
                               air_used |= index == 0;
                               return {};
                             }));
  TESSRA_TRY(check_palette(palette, air_used));
  return write_document(box, palette.texts(), data_bytes,
                        [&] { return write_block_data(*sink_, box, *store_, palette); });
}

template <class WriteData>
Result<void> SpongeSchematicOutputStream::write_document(const Boundary& box,
                                                         const std::vector<std::string>& palette,
                                                         std::uint64_t data_bytes,
                                                         WriteData&& write_data) {
  dropped_ = DroppedExtras{};
  const SchematicExtras& x = extras();
  std::optional<StoredBiomes> biomes;
  if (x.biomes) {
    TESSRA_TRY(check_biomes(*x.biomes, box));
    // A box without height leaves a version 2 column nothing to take.
    if (!(version_ == 2 && !x.biomes->per_column && box.d_y == 0)) {
      biomes = stored_biomes(*x.biomes, box, version_);
      dropped_.biomes = biomes->lossy;
    }
  }
  // Version 2's "Offset" is the corner in the world; version 3's is the
  // corner relative to the paste position, the world's then in "Origin".
  const Placement place = placement(box);
  const std::array<std::int32_t, 3> offset = version_ == 2 ? place.corner : place.we_offset;
  // The document but its block data is encoded in memory first, so that
  // anything the encoder refuses leaves the sink untouched; the block data
  // then goes to the sink between its two parts.
  std::vector<std::byte> document;
  std::size_t split = 0;
  BufferedWriter memory(std::make_unique<VectorSink>(document));
  nbt::Writer w(memory);
  const bool flat = version_ == 2;
  const auto encoded = [&]() -> Result<void> {
    // Version 2 names its root "Schematic"; version 3 nests it in an unnamed root.
    if (!flat) TESSRA_TRY(w.begin_compound(""));
    TESSRA_TRY(w.begin_compound("Schematic"));
    TESSRA_TRY(w.write_int("Version", version_));
    TESSRA_TRY(w.write_int("DataVersion", x.data_version_or(kSpongeDataVersion)));
    TESSRA_TRY(w.write_short("Width", static_cast<std::int16_t>(box.d_x)));
    TESSRA_TRY(w.write_short("Height", static_cast<std::int16_t>(box.d_y)));
    TESSRA_TRY(w.write_short("Length", static_cast<std::int16_t>(box.d_z)));
    TESSRA_TRY(w.write_int_array("Offset", offset));
    // The flat layout keeps the palette and block data in the root itself.
    if (flat) {
      TESSRA_TRY(w.write_int("PaletteMax", static_cast<std::int32_t>(palette.size())));
    } else {
      TESSRA_TRY(w.begin_compound("Blocks"));
    }
    TESSRA_TRY(w.begin_compound("Palette"));
    for (std::size_t i = 0; i < palette.size(); ++i)
      TESSRA_TRY(w.write_int(palette[i], static_cast<std::int32_t>(i)));
    TESSRA_TRY(w.end_compound());
    if (data_bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
      return fail("byte array too long: " + std::to_string(data_bytes) + " elements");
    TESSRA_TRY(w.write_byte_array_header(flat ? "BlockData" : "Data",
                                         static_cast<std::int32_t>(data_bytes)));
    TESSRA_TRY(memory.flush());
    split = document.size();
    TESSRA_TRY(w.write_value("BlockEntities", block_entity_list(box)));
    if (!flat) TESSRA_TRY(w.end_compound());  // Blocks
    if (biomes && flat) {
      TESSRA_TRY(w.write_int("BiomePaletteMax", biomes->palette_size));
      TESSRA_TRY(w.write_value("BiomePalette", Value::of_compound(std::move(biomes->palette))));
      TESSRA_TRY(w.write_byte_array("BiomeData", biomes->data));
    } else if (biomes) {
      TESSRA_TRY(w.begin_compound("Biomes"));
      TESSRA_TRY(w.write_value("Palette", Value::of_compound(std::move(biomes->palette))));
      TESSRA_TRY(w.write_byte_array("Data", biomes->data));
      TESSRA_TRY(w.end_compound());
    }
    if (!x.entities.empty()) TESSRA_TRY(w.write_value("Entities", entity_list(box, offset)));
    TESSRA_TRY(w.write_value("Metadata", Value::of_compound(metadata(place))));
    TESSRA_TRY(w.end_compound());  // Schematic
    if (!flat) TESSRA_TRY(w.end_compound());
    return memory.flush();
  }();
  if (!encoded) return fail("Sponge: NBT encoding error: " + encoded.error().message);

  TESSRA_TRY(sink_->write_all(std::span(document).first(split)));
  TESSRA_TRY(write_data());
  TESSRA_TRY(sink_->write_all(std::span(document).subspan(split)));
  return sink_->finish();
}

// Direct path from a block volume: the palette and block data `complete`
// builds from the store, from the volume's indices in the same walk, so the
// bytes are the same as for the same blocks written one by one.
Result<void> SpongeSchematicOutputStream::write_volume(const BlockVolume& volume,
                                                       const VolumeOptions& options) {
  if (!boundary_ || volume.box() != *boundary_) {
    return SchematicOutputStream::write_volume(volume, options);
  }
  const Boundary box = *boundary_;
  TESSRA_TRY(check_fits(box));
  const std::vector<StateRef> states = volume.block_states();
  // Volume index -> palette index, given at its first position in the walk.
  constexpr std::int32_t kUnset = -1;
  std::vector<std::int32_t> index_of(states.size(), kUnset);
  for (std::size_t i = 0; i < states.size(); ++i)
    if (!states[i]) index_of[i] = 0;
  StatePalette palette = air_first_palette();
  // Cave and void air listed by a structure source, at positions without a
  // block: numbered at their first position as `complete` numbers them.
  const std::vector<SpecialAir> special = special_air(extras());
  std::vector<std::int32_t> special_index(special.size(), kUnset);
  const auto position = [&](std::int32_t x, std::uint64_t y, std::uint64_t z) {
    return BlockPosition{static_cast<std::int32_t>(box.min_x + std::int64_t{x}),
                         static_cast<std::int32_t>(box.min_y + static_cast<std::int64_t>(y)),
                         static_cast<std::int32_t>(box.min_z + static_cast<std::int64_t>(z))};
  };
  // The special air group listing the position, or none.
  const auto special_at = [&](BlockPosition p) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < special.size(); ++i)
      if (special[i].positions->contains(p)) return i;
    return std::nullopt;
  };
  std::uint64_t data_bytes = 0;
  bool air_used = false;
  TESSRA_TRY(volume.visit([&](const auto* grid) -> Result<void> {
    return for_each_data_row(
        box, grid, [&](const auto* values, std::uint64_t z, std::uint64_t y) -> Result<void> {
          for (std::int32_t x = 0; x < box.d_x; ++x) {
            const std::uint64_t v = values[x];
            if (v >= states.size()) {
              return fail("Index " + std::to_string(v) + " at " + position(x, y, z).to_string() +
                          " is outside the palette of " + std::to_string(states.size()) +
                          " entries");
            }
            std::int32_t& index = index_of[v];
            if (index == kUnset) index = static_cast<std::int32_t>(palette.index_of(states[v]));
            std::int32_t written = index;
            if (written == 0 && !special.empty()) {
              if (const auto group = special_at(position(x, y, z))) {
                std::int32_t& air = special_index[*group];
                if (air == kUnset)
                  air = static_cast<std::int32_t>(palette.index_of(special[*group].state));
                written = air;
              }
            }
            air_used |= written == 0;
            data_bytes += var_int_size(written);
          }
          return {};
        });
  }));

  const auto write_data = [&]() -> Result<void> {
    // A row at a time: at most five bytes per VarInt.
    std::vector<std::byte> encoded(static_cast<std::size_t>(box.d_x) * 5);
    return volume.visit([&](const auto* grid) -> Result<void> {
      return for_each_data_row(
          box, grid, [&](const auto* values, std::uint64_t z, std::uint64_t y) -> Result<void> {
            std::size_t n = 0;
            for (std::int32_t x = 0; x < box.d_x; ++x) {
              auto u = static_cast<std::uint32_t>(index_of[values[x]]);
              if (u == 0 && !special.empty()) {
                if (const auto group = special_at(position(x, y, z)))
                  u = static_cast<std::uint32_t>(special_index[*group]);
              }
              while (u >= 0x80) {
                encoded[n++] = static_cast<std::byte>((u & 0x7F) | 0x80);
                u >>= 7;
              }
              encoded[n++] = static_cast<std::byte>(u);
            }
            return sink_->write_all(std::span(encoded).first(n));
          });
    });
  };
  TESSRA_TRY(check_palette(palette, air_used));
  return write_document(box, palette.texts(), data_bytes, write_data);
}

Result<void> SpongeSchematicOutputStream::check_box(const Boundary& box) { return check_fits(box); }

}  // namespace tessra
