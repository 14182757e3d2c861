#pragma once
/// NBT values as Python ones that keep their kind (the classes of
/// `tessra.nbt`), and back.

#include <string>
#include <vector>

#include "nbt/value.hpp"
#include "pyref.hpp"
#include "stream/extras.hpp"

namespace tessra::py {

/// A new Python value of `v`: `tessra.nbt.Byte` ... `Double`, str, dict,
/// `tessra.nbt.List` and the three array classes. Null with an exception set.
[[nodiscard]] PyObject* nbt_to_python(const nbt::Value& v);
[[nodiscard]] PyObject* nbt_compound_to_python(const nbt::Compound& c);
/// Without the readiness check and recursion guard of `nbt_to_python`.
[[nodiscard]] PyObject* value_to_python(const nbt::Value& v);

/// `o` as NBT, each Python value of the kind it carries or its default kind;
/// false with TypeError or ValueError set, the message starting with `where`
/// and the path to the fault.
[[nodiscard]] bool nbt_from_python(PyObject* o, const std::string& where, nbt::Value& out);
/// Likewise for a dict, as a compound.
[[nodiscard]] bool nbt_compound_from_python(PyObject* o, const std::string& where,
                                            nbt::Compound& out);

/// A new list of `(x, y, z, id, data)` tuples: int coordinates, `data` a dict.
[[nodiscard]] PyObject* block_entities_to_list(const std::vector<BlockEntity>& block_entities);
/// A new list of `(x, y, z, id, data)` tuples: float coordinates, `data` a dict.
[[nodiscard]] PyObject* entities_to_list(const std::vector<Entity>& entities);

}  // namespace tessra::py
