#pragma once
/// What a schematic keeps beside its blocks, between Python and the core:
/// metadata and biomes handed out by readers, every extra handed to writers
/// by `save_array`, and the explicit air and gaps of structure files in
/// block arrays.

#include <string_view>

#include "pyref.hpp"
#include "stream/block_volume.hpp"
#include "stream/extras.hpp"

namespace tessra::py {

/// A new dict of the metadata: the common keys present ("name", "author",
/// "description", "created", "modified", "required_mods"), "offset" and
/// "paste_offset" where the source says where it lay, and the format's own
/// entries by their stored names. Null with an exception set.
[[nodiscard]] PyObject* metadata_to_python(const SchematicExtras& extras);

/// None, or a new `(palette, indices)` tuple: a tuple of biome ids and a
/// uint16 or uint32 array of shape (d_x, d_z) or (d_x, d_y, d_z).
[[nodiscard]] PyObject* biomes_to_python(const Biomes* biomes);

/// The keyword arguments of `save_array` beyond the blocks (each may be null).
struct ExtrasArguments {
  PyObject* block_entities = nullptr;
  PyObject* entities = nullptr;
  PyObject* data_version = nullptr;
  PyObject* metadata = nullptr;
  PyObject* biomes = nullptr;
};

/// Fills `out` from the arguments for a writer of `target` over `box`; false
/// with TypeError or ValueError set naming the fault.
[[nodiscard]] bool extras_from_python(const ExtrasArguments& args, std::string_view target,
                                      const Boundary& box, SchematicExtras& out);

/// Warns once per kind of metadata the `target` format cannot hold. False
/// when the warning was raised as an error.
[[nodiscard]] bool warn_dropped_metadata(const SchematicExtras& extras, std::string_view target);

/// For a volume read with `VolumeOptions::list_air` from a source that lists
/// its air (`extras.air_entries`): the listed air states at their positions
/// and "minecraft:structure_void" at every gap. False with an exception set.
[[nodiscard]] bool apply_listed_air(BlockVolume& volume, const SchematicExtras& extras);

/// For `save_array(explicit_air=True)`: the air states of `palette` (and
/// "minecraft:structure_void", a gap) become no block in `palette`, and their
/// positions the air entries a writer of `target` keeps. Runs without the GIL.
[[nodiscard]] Result<std::shared_ptr<const AirEntries>> listed_air_of(
    std::vector<StateRef>& palette, const void* indices, unsigned index_bytes, const Boundary& box,
    std::string_view target);

}  // namespace tessra::py
