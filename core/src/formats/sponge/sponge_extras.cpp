// The block entities, entities and metadata of a Sponge document, gathered
// once the document has been read whole.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/sponge/sponge_reader.hpp"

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
  if (metadata != nullptr) {
    if (const auto* date = metadata->get<Kind::Long>("Date")) x.date = *date;
  }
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
  if (!gathered) extras.fail(std::move(gathered.error()));
}

}  // namespace tessra
