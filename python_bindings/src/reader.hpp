#pragma once
/// `open` and the `VoxelReader` class it returns.

#include "pyref.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "io/byte_io.hpp"
#include "stream/stream.hpp"

namespace tessra::py {

/// The definition of the module function `open(input)`.
extern PyMethodDef open_method;

/// The `VoxelReader` type, made on first use (borrowed; null with an
/// exception set).
[[nodiscard]] PyObject* voxel_reader_type();

/// A format name as `save` compares it: ASCII letters upper-cased.
[[nodiscard]] std::string keyword_of(std::string_view name);
/// The `format` argument of `save` and `save_array` (`function` names the
/// caller in its TypeError): "trq" when absent. False with TypeError set when
/// it is not a str; the view lives as long as the object.
[[nodiscard]] bool parse_format(PyObject* object, const char* function, std::string_view& out);
/// The gzip layers `save` writes through, over `sink`.
[[nodiscard]] std::unique_ptr<BufferedWriter> encoded_sink(std::unique_ptr<ByteSink> sink);
/// Whether `save` has a writer for an upper-cased keyword.
[[nodiscard]] bool writer_exists(std::string_view keyword);
/// The `version` argument of `save` (and `function`, named in its TypeError):
/// None, or a version the format of the upper-cased keyword accepts. False
/// with TypeError or ValueError set otherwise.
[[nodiscard]] bool parse_version(PyObject* object, const std::string& keyword, std::optional<int>& out,
                                 const char* function);
/// The writer `save` makes for an upper-cased keyword (named after `output`
/// where the format names its content), or null for a keyword that names no
/// writer ("AUTO" included).
[[nodiscard]] std::unique_ptr<SchematicOutputStream> make_writer(std::string_view keyword,
                                                                 std::unique_ptr<BufferedWriter> encoded,
                                                                 const Boundary& boundary, PyObject* output,
                                                                 std::optional<int> version);

}  // namespace tessra::py
