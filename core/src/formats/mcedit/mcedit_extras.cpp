/*
 * Moves the block entities and entities of an MCEdit root compound into pending extras, and maps
 * legacy block entity ids to modern ones through a table sorted by legacy id. `gather` first
 * records WorldEdit's origin and offset, then takes the "TileEntities" and "Entities" lists,
 * checks each entry's position and id, and shifts entity positions by the origin. Its failure is
 * passed to `PendingExtras::fail` by `gather_mcedit_extras` instead of being returned.
 */
#include "formats/mcedit/mcedit_extras.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "formats/mcedit/legacy_ids.hpp"
#include "nbt/shared_document.hpp"

namespace tessra {

namespace {

using nbt::Kind;

// One row of the id table; `modern_block_entity_id` binary-searches the rows by `legacy`, so the
// rows must stay in ascending order of that field.
struct IdPair {
  std::string_view legacy;
  std::string_view modern;
};

// Before 1.11 block entities had bare names; 1.11 namespaced them and 1.13
// renamed the spawner. Sorted by the legacy id.
constexpr IdPair kBlockEntityIds[] = {
    {"Airportal", "minecraft:end_portal"},
    {"Banner", "minecraft:banner"},
    {"Beacon", "minecraft:beacon"},
    {"Cauldron", "minecraft:brewing_stand"},
    {"Chest", "minecraft:chest"},
    {"Comparator", "minecraft:comparator"},
    {"Control", "minecraft:command_block"},
    {"DLDetector", "minecraft:daylight_detector"},
    {"Dropper", "minecraft:dropper"},
    {"EnchantTable", "minecraft:enchanting_table"},
    {"EndGateway", "minecraft:end_gateway"},
    {"EnderChest", "minecraft:ender_chest"},
    {"FlowerPot", "minecraft:flower_pot"},
    {"Furnace", "minecraft:furnace"},
    {"Hopper", "minecraft:hopper"},
    {"MobSpawner", "minecraft:spawner"},
    {"Music", "minecraft:noteblock"},
    {"Piston", "minecraft:piston"},
    {"RecordPlayer", "minecraft:jukebox"},
    {"Sign", "minecraft:sign"},
    {"Skull", "minecraft:skull"},
    {"Structure", "minecraft:structure_block"},
    {"Trap", "minecraft:dispenser"},
    {"minecraft:mob_spawner", "minecraft:spawner"},
};

// Uses a strict comparison, so a duplicated legacy id also fails the static_assert below, as well
// as an out-of-order row.
constexpr bool sorted_by_legacy() {
  for (std::size_t i = 1; i < std::size(kBlockEntityIds); ++i)
    if (!(kBlockEntityIds[i - 1].legacy < kBlockEntityIds[i].legacy)) return false;
  return true;
}
static_assert(sorted_by_legacy());

// Gives nothing unless all three keys hold Ints; a triple is never partly filled.
std::optional<std::array<std::int32_t, 3>> int_triple(const nbt::Compound& c, const char* x,
                                                      const char* y, const char* z) {
  const auto* vx = c.get<Kind::Int>(x);
  const auto* vy = c.get<Kind::Int>(y);
  const auto* vz = c.get<Kind::Int>(z);
  if (vx == nullptr || vy == nullptr || vz == nullptr) return std::nullopt;
  return std::array<std::int32_t, 3>{*vx, *vy, *vz};
}

// The compounds of the list `name`, taken out of `root`; an error when it is
// there but is no list of compounds.
Result<std::optional<nbt::Value>> take_list(nbt::Compound& root, std::string_view name, bool copy) {
  // An absent list is not an error and yields an empty optional. An empty list passes whatever
  // element kind it declares.
  std::optional<nbt::Value> value = take_entry(root, name, copy);
  if (!value) return value;
  const auto* list = value->get<Kind::List>();
  if (list == nullptr || (list->element_kind != Kind::Compound && !list->empty()))
    return fail("MCEdit: '" + std::string(name) + "' is not a list of compounds");
  return value;
}

Result<void> gather(nbt::Compound& root, SchematicExtras& x, bool copy) {
  // The file has no data version; the states handed out are the table's.
  x.assumed_data_version = legacy_target_data_version();
  const std::optional<std::array<std::int32_t, 3>> origin =
      int_triple(root, "WEOriginX", "WEOriginY", "WEOriginZ");
  // The same origin is later taken away from every entity position, so entities end up relative to
  // the box.
  x.offset = origin;
  x.we_offset = int_triple(root, "WEOffsetX", "WEOffsetY", "WEOffsetZ");

  TESSRA_TRY_ASSIGN(std::optional<nbt::Value> tiles, take_list(root, "TileEntities", copy));
  if (tiles) {
    auto& values = tiles->as_list().values;
    for (std::size_t i = 0; i < values.size(); ++i) {
      nbt::Compound c = std::move(values[i].as_compound());
      // A missing position ends the whole gather at entry i. Entries pushed before it stay in `x`.
      const std::optional<BlockPosition> p = take_xyz(c);
      if (!p) {
        return fail("MCEdit: Tile entity " + std::to_string(i) +
                    " has no position ('x', 'y' and 'z' Ints)");
      }
      std::optional<std::string> id = take_string(c, "id");
      if (!id) return fail("MCEdit: Tile entity " + std::to_string(i) + " has no 'id' String");
      x.block_entities.push_back(
          BlockEntity{*p, modern_block_entity_id(std::move(*id)), std::move(c)});
    }
  }

  TESSRA_TRY_ASSIGN(std::optional<nbt::Value> entities, take_list(root, "Entities", copy));
  if (entities) {
    // Without an origin the corner is all zero and positions are kept. With origin (100, 64, -20),
    // Pos (101.5, 65, -19.5) becomes (1.5, 1, 0.5).
    const std::array<std::int32_t, 3> corner = origin.value_or(std::array<std::int32_t, 3>{});
    auto& values = entities->as_list().values;
    for (std::size_t i = 0; i < values.size(); ++i) {
      nbt::Compound c = std::move(values[i].as_compound());
      std::optional<std::array<double, 3>> pos = double_triple(c, "Pos");
      if (!pos) {
        return fail("MCEdit: Entity " + std::to_string(i) +
                    " has no position ('Pos', a List of three Doubles)");
      }
      std::optional<std::string> id = take_string(c, "id");
      if (!id) return fail("MCEdit: Entity " + std::to_string(i) + " has no 'id' String");
      for (std::size_t a = 0; a < 3; ++a)
        if (corner[a] != 0) (*pos)[a] -= static_cast<double>(corner[a]);
      x.entities.push_back(Entity{*pos, std::move(*id), std::move(c)});
    }
  }
  return {};
}

}  // namespace

std::string modern_block_entity_id(std::string id) {
  const auto* end = std::end(kBlockEntityIds);
  // Compares the table's string_view against the std::string key. "Music" gives
  // "minecraft:noteblock" and "minecraft:mob_spawner" gives "minecraft:spawner". "minecraft:chest"
  // has no row and is returned unchanged by the fall-through below.
  const auto* found = std::lower_bound(
      std::begin(kBlockEntityIds), end, id,
      [](const IdPair& pair, const std::string& key) { return pair.legacy < key; });
  if (found != end && found->legacy == id) return std::string(found->modern);
  return id;
}

void gather_mcedit_extras(nbt::Compound& root, PendingExtras& out, bool copy) {
  // A failure is recorded in `out` rather than raised, so block reading goes on. The caller checks
  // `failed()` before using the extras.
  if (auto done = gather(root, out.building(), copy); !done) out.fail(std::move(done.error()));
}

}  // namespace tessra
