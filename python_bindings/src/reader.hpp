#pragma once
/// The `VoxelReader` class that `open` returns: its methods and its type.

#include <memory>

#include "pyref.hpp"
#include "pystream.hpp"
#include "stream/stream.hpp"

namespace tessra::py {

/// The `VoxelReader` type, made on first use (borrowed; null with an
/// exception set).
[[nodiscard]] PyObject* voxel_reader_type();

/// A new `VoxelReader` over `reader`; `adapter` is the Python file-like
/// object's adapter deep inside it, if any. Null with an exception set.
[[nodiscard]] PyObject* new_voxel_reader(std::unique_ptr<SchematicInputStream> reader,
                                         PyStreamAdapter* adapter);

}  // namespace tessra::py
