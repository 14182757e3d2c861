// The block entities, entities, biomes and metadata of a Sponge document,
// gathered once the document has been read whole.

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/observer.hpp"
#include "formats/sponge/sponge_reader.hpp"
#include "io/varint.hpp"

namespace tessra {

namespace {

using nbt::Kind;

// Version 1 and 2 (the flat layout): "Pos" and "Id" beside the block
// entity's own entries. Some writers of version 1 used "x", "y", "z" and "id"
// as in chunks.
Result<BlockEntity> flat_block_entity(nbt::Compound c, std::size_t i) {
  std::optional<BlockPosition> p = take_int_array_position(c, "Pos");
  if (!p) p = take_xyz(c);
  if (!p) {
    return fail("Sponge: Block entity " + std::to_string(i) +
                " has no position ('Pos', an IntArray of three)");
  }
  std::optional<std::string> id = take_string(c, "Id");
  if (!id) id = take_string(c, "id");
  if (!id) return fail("Sponge: Block entity " + std::to_string(i) + " has no 'Id' String");
  return BlockEntity{*p, std::move(*id), std::move(c)};
}

// The "Data" compound of version 3, without the id it repeats.
Result<nbt::Compound> nested_data(nbt::Compound& c, std::string_view what, std::size_t i) {
  std::optional<nbt::Value> data = c.take("Data");
  if (!data) return nbt::Compound{};
  auto* compound = data->get<Kind::Compound>();
  if (compound == nullptr) {
    return fail("Sponge: " + std::string(what) + " " + std::to_string(i) +
                " has a 'Data' entry that is not a Compound");
  }
  (void)take_string(*compound, "id");
  return std::move(*compound);
}

Result<BlockEntity> nested_block_entity(nbt::Compound c, std::size_t i) {
  const std::optional<BlockPosition> p = take_int_array_position(c, "Pos");
  if (!p) {
    return fail("Sponge: Block entity " + std::to_string(i) +
                " has no position ('Pos', an IntArray of three)");
  }
  std::optional<std::string> id = take_string(c, "Id");
  if (!id) return fail("Sponge: Block entity " + std::to_string(i) + " has no 'Id' String");
  TESSRA_TRY_ASSIGN(nbt::Compound data, nested_data(c, "Block entity", i));
  return BlockEntity{*p, std::move(*id), std::move(data)};
}

// The flat layout keeps the entity's own entries, its "Pos" among them: the
// world position, from which the box's "Offset" is taken away.
Result<Entity> flat_entity(nbt::Compound c, std::size_t i,
                           const std::array<std::int32_t, 3>& offset) {
  const std::optional<std::array<double, 3>> pos = double_triple(c, "Pos");
  if (!pos) {
    return fail("Sponge: Entity " + std::to_string(i) +
                " has no position ('Pos', a List of three Doubles)");
  }
  std::optional<std::string> id = take_string(c, "Id");
  if (!id) id = take_string(c, "id");
  if (!id) return fail("Sponge: Entity " + std::to_string(i) + " has no 'Id' String");
  return Entity{{(*pos)[0] - offset[0], (*pos)[1] - offset[1], (*pos)[2] - offset[2]},
                std::move(*id),
                std::move(c)};
}

// Version 3: "Pos" relative to the box, the entity's entries in "Data".
Result<Entity> nested_entity(nbt::Compound c, std::size_t i) {
  const std::optional<std::array<double, 3>> pos = double_triple(c, "Pos");
  if (!pos) {
    return fail("Sponge: Entity " + std::to_string(i) +
                " has no position ('Pos', a List of three Doubles)");
  }
  std::optional<std::string> id = take_string(c, "Id");
  if (!id) return fail("Sponge: Entity " + std::to_string(i) + " has no 'Id' String");
  TESSRA_TRY_ASSIGN(nbt::Compound data, nested_data(c, "Entity", i));
  return Entity{*pos, std::move(*id), std::move(data)};
}

// Converts every compound of the list `name` (taken out of `holder`, or
// copied when other readers share the document) with `convert`, appending to
// `out`.
template <class T, class Convert>
Result<void> gather_list(nbt::Compound& holder, std::string_view name, std::vector<T>& out,
                         Convert convert, bool copy) {
  std::optional<nbt::Value> value = take_entry(holder, name, copy);
  if (!value) return {};
  auto* list = value->get<Kind::List>();
  if (list == nullptr || (list->element_kind != Kind::Compound && !list->empty())) {
    return fail("Sponge: '" + std::string(name) + "' is not a list of compounds");
  }
  // Not reserved: a list of empty compounds fails at its first entry, and
  // should not first claim room for every entry it declares.
  for (std::size_t i = 0; i < list->values.size(); ++i) {
    TESSRA_TRY_ASSIGN(T item, convert(std::move(list->values[i].as_compound()), i));
    out.push_back(std::move(item));
  }
  return {};
}

std::optional<std::array<std::int32_t, 3>> int_array_triple(const nbt::Compound& c,
                                                            std::string_view name) {
  const auto* a = c.get<Kind::IntArray>(name);
  if (a == nullptr || a->size() != 3) return std::nullopt;
  return std::array<std::int32_t, 3>{(*a)[0], (*a)[1], (*a)[2]};
}

// "Metadata": the fields every format shares, and the rest as Sponge's own
// but what the writer computes. A common field of another kind than the
// format's is dropped rather than kept under a name the writer also writes.
void gather_metadata(const nbt::Compound& metadata, Metadata& out) {
  out.own_format = "sponge";
  for (const nbt::Entry& e : metadata) {
    if (e.name == "Name" || e.name == "Author") {
      if (const auto* text = e.value.get<Kind::String>())
        (e.name == "Name" ? out.name : out.author) = *text;
    } else if (e.name == "Date") {
      if (const auto* date = e.value.get<Kind::Long>()) out.created = *date;
    } else if (e.name == "RequiredMods") {
      const auto* mods = e.value.get<Kind::List>();
      if (mods == nullptr || (mods->element_kind != Kind::String && !mods->empty())) continue;
      std::vector<std::string> names;
      names.reserve(mods->size());
      for (const nbt::Value& v : mods->values) names.push_back(*v.get<Kind::String>());
      out.required_mods = std::move(names);
    } else if (e.name != "WEOffsetX" && e.name != "WEOffsetY" && e.name != "WEOffsetZ") {
      out.own.set(e.name, e.value);
    }
  }
}

constexpr std::uint64_t kBiomePollMask = 0xFFFF;

// Version 2 keeps one biome per column ("BiomePalette", "BiomeData", x
// fastest, then z), version 3 one per position ("Biomes" holding "Palette"
// and "Data", x fastest, then z, then y). The data is checked as the block
// data is, and must have exactly one entry per column or position, so what
// is kept is bounded by the bytes of the document.
Result<std::shared_ptr<const Biomes>> read_biomes(const nbt::Compound& schematic, bool nested) {
  const nbt::Compound* holder = &schematic;
  std::string_view palette_name = "BiomePalette";
  std::string_view data_name = "BiomeData";
  if (nested) {
    const nbt::Value* container = schematic.find("Biomes");
    if (container == nullptr) return nullptr;
    holder = container->get<Kind::Compound>();
    if (holder == nullptr) return fail("Sponge: 'Biomes' tag is not a Compound");
    palette_name = "Palette";
    data_name = "Data";
  } else if (schematic.find("BiomePalette") == nullptr && schematic.find("BiomeData") == nullptr) {
    return nullptr;
  }
  const std::string where = nested ? "'Biomes' " : "";
  const auto quoted = [&](std::string_view name) { return where + "'" + std::string(name) + "'"; };
  const nbt::Value* palette_value = holder->find(palette_name);
  if (palette_value == nullptr) return fail("Sponge: Missing " + quoted(palette_name) + " tag");
  const auto* palette = palette_value->get<Kind::Compound>();
  if (palette == nullptr) return fail("Sponge: " + quoted(palette_name) + " tag is not a Compound");
  const nbt::Value* data_value = holder->find(data_name);
  if (data_value == nullptr) return fail("Sponge: Missing " + quoted(data_name) + " tag");
  const auto* data = data_value->get<Kind::ByteArray>();
  if (data == nullptr) return fail("Sponge: " + quoted(data_name) + " tag is not a ByteArray");

  auto biomes = std::make_shared<Biomes>();
  std::unordered_map<std::int32_t, std::uint32_t> by_index;
  biomes->palette.reserve(palette->size());
  for (const nbt::Entry& entry : *palette) {
    const auto* index = entry.value.get<Kind::Int>();
    if (index == nullptr) return fail("Sponge: Biome palette entry value is not an Int");
    // A repeated index names the later entry, as in the block palette.
    by_index.insert_or_assign(*index, static_cast<std::uint32_t>(biomes->palette.size()));
    biomes->palette.push_back(entry.name);
  }

  // The schematic's sizes were checked with its blocks.
  const auto size_of = [&](const char* name) {
    return std::max<std::int32_t>(0, *schematic.get<Kind::Short>(name));
  };
  const std::int32_t d_x = size_of("Width");
  const std::int32_t d_y = nested ? size_of("Height") : 1;
  const std::int32_t d_z = size_of("Length");
  biomes->per_column = !nested;
  biomes->size = {d_x, d_y, d_z};
  const std::uint64_t expected = static_cast<std::uint64_t>(d_x) * static_cast<std::uint64_t>(d_y) *
                                 static_cast<std::uint64_t>(d_z);

  // Counted first, so that nothing is claimed for a count that is wrong.
  const auto bytes = std::as_bytes(std::span(*data));
  std::uint64_t entries = 0;
  for (std::size_t at = 0; at < bytes.size(); ++entries) {
    if ((entries & kBiomePollMask) == 0) TESSRA_TRY(check_interrupt());
    const VarIntDecoded d = decode_var_int(bytes.subspan(at));
    if (d.status == VarIntStatus::kTruncated)
      return fail("Sponge: Biome VarInt array ended unexpectedly");
    if (d.status == VarIntStatus::kTooBig) return fail("Sponge: Biome VarInt is too big");
    at += d.length;
  }
  if (entries != expected) {
    return fail("Sponge: Biome data has " + std::to_string(entries) + " entries, expected " +
                std::to_string(expected));
  }

  // Stored x fastest; kept x slowest and z fastest.
  biomes->indices.resize(static_cast<std::size_t>(expected));
  std::uint64_t x = 0, y = 0, z = 0;
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < expected; ++i) {
    if ((i & kBiomePollMask) == 0) TESSRA_TRY(check_interrupt());
    const VarIntDecoded d = decode_var_int(bytes.subspan(at));
    at += d.length;
    const auto found = by_index.find(d.value);
    if (found == by_index.end()) {
      return fail("Sponge: Invalid biome index " + std::to_string(d.value) + " in biome data");
    }
    biomes->indices[static_cast<std::size_t>(
        (x * static_cast<std::uint64_t>(d_y) + y) * static_cast<std::uint64_t>(d_z) + z)] =
        found->second;
    if (++x == static_cast<std::uint64_t>(d_x)) {
      x = 0;
      if (++z == static_cast<std::uint64_t>(d_z)) {
        z = 0;
        ++y;
      }
    }
  }
  return biomes;
}

// The positions of the air states other than plain air (cave air, void air),
// which the block stream does not hand out; null when the palette has none.
// Malformed block data lists nothing more: the blocks' reader reports it.
std::shared_ptr<const AirEntries> listed_air(const nbt::Compound& schematic, bool nested) {
  const nbt::Compound* container = schematic.get<Kind::Compound>("Blocks");
  const nbt::Compound& holder = nested && container ? *container : schematic;
  const auto* palette = holder.get<Kind::Compound>("Palette");
  const auto* data = holder.get<Kind::ByteArray>(nested ? "Data" : "BlockData");
  const auto* width = schematic.get<Kind::Short>("Width");
  const auto* height = schematic.get<Kind::Short>("Height");
  const auto* length = schematic.get<Kind::Short>("Length");
  if (!palette || !data || !width || !height || !length) return nullptr;
  auto air = std::make_shared<AirEntries>();
  air->complete = false;
  std::unordered_map<std::int32_t, std::size_t> group_of;
  for (const nbt::Entry& e : *palette) {
    const auto* id = e.value.get<Kind::Int>();
    auto state = BlockState::from_stored_text(e.name);
    if (!id || !state || !(*state)->is_air() || (*state)->name() == "minecraft:air") continue;
    group_of[*id] = air->group_index((*state)->name(), (*state)->properties());
  }
  if (group_of.empty()) return nullptr;
  const auto w = static_cast<std::uint64_t>(static_cast<std::uint16_t>(*width));
  const auto l = static_cast<std::uint64_t>(static_cast<std::uint16_t>(*length));
  const auto h = static_cast<std::uint64_t>(static_cast<std::uint16_t>(*height));
  const auto bytes = std::as_bytes(std::span(*data));
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < w * l * h && at < bytes.size(); ++i) {
    const VarIntDecoded v = decode_var_int(bytes.subspan(at));
    if (v.status != VarIntStatus::kOk) break;
    at += v.length;
    if (const auto found = group_of.find(v.value); found != group_of.end()) {
      air->groups[found->second].positions.insert(
          BlockPosition{static_cast<std::int32_t>(i % w), static_cast<std::int32_t>(i / (w * l)),
                        static_cast<std::int32_t>(i / w % l)});
    }
  }
  return air;
}

}  // namespace

void SpongeSchematicInputStream::after_end(nbt::Value& document) {
  // The document was checked whole, so its schematic is there.
  gather_extras(**schematic_of(document));
}

void SpongeSchematicInputStream::gather_extras(nbt::Compound& schematic) {
  PendingExtras& extras = pending_extras();
  SchematicExtras& x = extras.building();
  const bool copy = shared_document();
  const bool nested = schematic.find("Blocks") != nullptr;
  if (const auto* version = schematic.get<Kind::Int>("DataVersion")) {
    x.data_version = *version;
  } else if (const auto* format = schematic.get<Kind::Int>("Version"); format && *format == 1) {
    // Version 1 has no data version; its palettes hold names of that era.
    x.assumed_data_version = kSpongeVersion1DataVersion;
  }
  const auto* metadata = schematic.get<Kind::Compound>("Metadata");
  if (metadata != nullptr) gather_metadata(*metadata, x.metadata);
  if (nested) {
    // Version 3: "Offset" is the corner relative to the paste position, and
    // WorldEdit's "Origin" that position in the world.
    x.we_offset = int_array_triple(schematic, "Offset");
    const auto* worldedit = metadata ? metadata->get<Kind::Compound>("WorldEdit") : nullptr;
    const auto origin = worldedit ? int_array_triple(*worldedit, "Origin") : std::nullopt;
    if (origin) {
      const std::array<std::int32_t, 3> by = x.we_offset.value_or(std::array<std::int32_t, 3>{});
      std::array<std::int32_t, 3> corner{};
      bool fits = true;
      for (std::size_t i = 0; i < 3; ++i) {
        const std::int64_t v = std::int64_t{(*origin)[i]} + by[i];
        fits = fits && v >= std::numeric_limits<std::int32_t>::min() &&
               v <= std::numeric_limits<std::int32_t>::max();
        corner[i] = static_cast<std::int32_t>(v);
      }
      if (fits) x.offset = corner;
    }
  } else {
    // Versions 1 and 2: "Offset" is the corner in the world, and WorldEdit's
    // "WEOffset" the corner relative to the paste position.
    x.offset = int_array_triple(schematic, "Offset");
    if (metadata != nullptr) {
      const auto* wx = metadata->get<Kind::Int>("WEOffsetX");
      const auto* wy = metadata->get<Kind::Int>("WEOffsetY");
      const auto* wz = metadata->get<Kind::Int>("WEOffsetZ");
      if (wx != nullptr && wy != nullptr && wz != nullptr)
        x.we_offset = std::array<std::int32_t, 3>{*wx, *wy, *wz};
    }
  }

  Result<void> gathered;
  // The block data was found, so "Blocks", when present, is a compound.
  if (nbt::Value* blocks = nested ? schematic.find("Blocks") : nullptr) {
    gathered = gather_list(blocks->as_compound(), "BlockEntities", x.block_entities,
                           nested_block_entity, copy);
    if (gathered) gathered = gather_list(schematic, "Entities", x.entities, nested_entity, copy);
  } else {
    const std::array<std::int32_t, 3> offset = x.offset.value_or(std::array<std::int32_t, 3>{});
    for (const char* name : {"BlockEntities", "TileEntities"}) {
      if (gathered)
        gathered = gather_list(schematic, name, x.block_entities, flat_block_entity, copy);
    }
    if (gathered) {
      gathered = gather_list(
          schematic, "Entities", x.entities,
          [&](nbt::Compound c, std::size_t i) { return flat_entity(std::move(c), i, offset); },
          copy);
    }
  }
  if (gathered) {
    auto biomes = read_biomes(schematic, nested);
    if (biomes) {
      x.biomes = std::move(*biomes);
    } else {
      gathered = std::unexpected(std::move(biomes.error()));
    }
  }
  if (gathered) x.air_entries = listed_air(schematic, nested);
  if (!gathered) extras.fail(std::move(gathered.error()));
}

}  // namespace tessra
