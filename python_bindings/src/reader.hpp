#pragma once
/// `open` and the `VoxelReader` class it returns.

#include "pyref.hpp"

namespace tessra::py {

/// The definition of the module function `open(input)`.
extern PyMethodDef open_method;

/// The `VoxelReader` type, made on first use (borrowed; null with an
/// exception set).
[[nodiscard]] PyObject* voxel_reader_type();

}  // namespace tessra::py
