#pragma once
/// The block entities and entities of MCEdit schematics, and the legacy ids
/// of block entities.

#include <string>

#include "nbt/value.hpp"
#include "stream/extras.hpp"

namespace tessra {

/// The id a block entity has had since the ids were namespaced and
/// flattened: "Chest" and "minecraft:chest" both give "minecraft:chest",
/// "MobSpawner" and "minecraft:mob_spawner" give "minecraft:spawner". Ids the
/// table does not know are kept as given.
[[nodiscard]] std::string modern_block_entity_id(std::string id);

/// Moves "TileEntities" (positions from "x", "y", "z", relative to the box;
/// ids made modern) and "Entities" (world positions from "Pos", from which
/// WorldEdit's "WEOriginX/Y/Z" is taken away when present) out of `root` into
/// `out`. WorldEdit's origin becomes the offset of the box in the world, its
/// "WEOffsetX/Y/Z" the offset of the copy origin. The first malformed entry
/// fails `out`. With `copy` the lists are copied and `root` is left as it was.
void gather_mcedit_extras(nbt::Compound& root, PendingExtras& out, bool copy = false);

}  // namespace tessra
