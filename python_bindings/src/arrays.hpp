#pragma once
/// Whole schematics as NumPy arrays: `VoxelReader.read_array` and the module
/// function `save_array`, and the `BlockArray` named tuple they share.

#include "pyref.hpp"

#include <cstdint>

#include "stream/stream.hpp"

namespace tessra::py {

/// The definition of the module function
/// `save_array(output, palette, indices, origin=(0, 0, 0), format="trq")`.
extern PyMethodDef save_array_method;

/// The `BlockArray` type (borrowed; null with an exception set).
[[nodiscard]] PyObject* block_array_type();

/// Reads everything `reader` has not handed out as a `BlockArray`, without
/// the GIL while the core works. Null with an exception set on failure.
[[nodiscard]] PyObject* read_block_array(SchematicInputStream& reader, std::uint64_t max_positions);

/// The `max_positions` keyword: a positive int. False with an exception set.
[[nodiscard]] bool max_positions_from(PyObject* value, std::uint64_t& out);

}  // namespace tessra::py
