#pragma once
/// Whole schematics as NumPy arrays: `VoxelReader.read_array` and the module
/// function `save_array`, and the `BlockArray` named tuple they share.

#include <cstdint>

#include "pyref.hpp"
#include "stream/block_volume.hpp"

namespace tessra::py {

/// The definition of the module function
/// `save_array(output, palette, indices, origin=(0, 0, 0), format="trq")`.
extern PyMethodDef save_array_method;

/// The `BlockArray` type (borrowed; null with an exception set).
[[nodiscard]] PyObject* block_array_type();

/// A new `BlockArray` of the finished `volume`, whose indices it takes over.
/// Null with an exception set.
[[nodiscard]] PyObject* new_block_array(BlockVolume& volume);

/// The `max_positions` keyword: a positive int. False with an exception set.
[[nodiscard]] bool max_positions_from(PyObject* value, std::uint64_t& out);

}  // namespace tessra::py
