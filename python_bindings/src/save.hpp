#pragma once
/// Writing: the writer a format keyword names, the gzip layers it writes
/// through, and `VoxelReader.save`.

#include <memory>
#include <optional>
#include <string_view>

#include "common/position.hpp"
#include "formats/registry.hpp"
#include "io/byte_io.hpp"
#include "pyref.hpp"
#include "stream/extras.hpp"
#include "stream/stream.hpp"

namespace tessra::py {

/// The gzip layers a save writes through, over `sink`.
[[nodiscard]] std::unique_ptr<BufferedWriter> encoded_sink(std::unique_ptr<ByteSink> sink);

/// The writer of `format` (which has one) for a box, named after `output`
/// where the format names its content.
[[nodiscard]] std::unique_ptr<SchematicOutputStream> make_writer(
    const FormatEntry& format, std::unique_ptr<BufferedWriter> encoded, const Boundary& boundary,
    PyObject* output, std::optional<int> version, bool preview);

/// The warnings of a save whose target dropped biomes, block entities or
/// entities. False with the exception set when warnings are errors.
[[nodiscard]] bool warn_dropped(const DroppedExtras& dropped, std::string_view format);

/// `VoxelReader.save(output, format="trq", *, version=None, preview=True)`.
PyObject* reader_save(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace tessra::py
