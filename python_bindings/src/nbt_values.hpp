#pragma once
/// Block entities, entities and their NBT as plain Python values.

#include <vector>

#include "pyref.hpp"
#include "stream/extras.hpp"

namespace tessra::py {

/// A new list of `(x, y, z, id, data)` tuples: int coordinates, `data` a dict.
[[nodiscard]] PyObject* block_entities_to_list(const std::vector<BlockEntity>& block_entities);
/// A new list of `(x, y, z, id, data)` tuples: float coordinates, `data` a dict.
[[nodiscard]] PyObject* entities_to_list(const std::vector<Entity>& entities);

}  // namespace tessra::py
