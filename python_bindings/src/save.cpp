/*
 * Implements `VoxelReader.save`. It validates every argument, then reads the boundary, opens the
 * output, builds the chosen format's writer over buffered background-gzip layers, and transfers
 * the remaining blocks. The output is committed only after a successful transfer, and extras the
 * format could not hold are reported as UserWarnings.
 */
#include "save.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "errors.hpp"
#include "formats.hpp"
#include "io/gzip.hpp"
#include "pystream.hpp"
#include "reader_object.hpp"

namespace tessra::py {
namespace {

// The deflate level passed to `BackgroundGzipSink` for every save.
constexpr int kGzipLevel = 6;

}  // namespace

bool warn_dropped(const DroppedExtras& dropped, std::string_view format) {
  // Biomes get a warning of their own, separate from the one combining block entities and
  // entities.
  if (dropped.biomes) {
    const std::string message =
        "save: biomes dropped; the " + std::string(format) + " format cannot hold them";
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) != 0) return false;
  }
  if (dropped.block_entities == 0 && dropped.entities == 0) return true;
  // For example, 1 block entity and 0 entities gives "save: 1 block entity and 0 entities dropped;
  // ...", with both counts always named once either is nonzero.
  auto count = [](std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  const std::string message =
      "save: " + count(dropped.block_entities, "block entity", "block entities") + " and " +
      count(dropped.entities, "entity", "entities") + " dropped; the " + std::string(format) +
      " format cannot hold them";
  // Returns false when warnings are turned into errors, with the exception set.
  return PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) == 0;
}

std::unique_ptr<BufferedWriter> encoded_sink(std::unique_ptr<ByteSink> sink) {
  // Deflating takes most of a save; a thread of its own does it while the
  // writer encodes the next block.
  return std::make_unique<BufferedWriter>(std::make_unique<BackgroundGzipSink>(
      std::make_unique<BufferedWriter>(std::move(sink)), kGzipLevel));
}

std::unique_ptr<SchematicOutputStream> make_writer(const FormatEntry& format,
                                                   std::unique_ptr<BufferedWriter> encoded,
                                                   const Boundary& boundary, PyObject* output,
                                                   std::optional<int> version, bool preview) {
  // The output's name is read only for formats that put it in their content; other formats get an
  // empty string.
  const WriterTarget target{boundary, format.writer_uses_name ? output_name(output) : std::string(),
                            version, preview};
  return format.make_writer(std::move(encoded), target);
}

PyObject* reader_save(PyObject* self, PyObject* args, PyObject* kwargs) {
  Held r(self);
  if (!r) return nullptr;
  static const char* keywords[] = {"output", "format", "version", "preview", nullptr};
  PyObject* output;
  PyObject* format_object = nullptr;
  PyObject* version_object = nullptr;
  int preview = 1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$Op:save", const_cast<char**>(keywords),
                                   &output, &format_object, &version_object, &preview))
    return nullptr;
  std::string_view format;
  // Arguments are validated before the readiness check, so a bad format raises even on a closed
  // reader.
  if (!parse_format(format_object, "save", format)) return nullptr;
  if (!ready(r.get(), nullptr)) return nullptr;
  // Every refusal comes before the output is opened: opening it may already
  // write to a file-like output (an empty gzip member when dropped).
  if (keyword_of(format) == "AUTO") {
    PyErr_SetString(PyExc_ValueError, "Must specify a concrete type when saving");
    return nullptr;
  }
  const FormatEntry* chosen = writer_named(format);
  if (!chosen) return raise_text(PyExc_ValueError, "Unknown format: " + std::string(format));
  // A file-like output's name is read before the version is checked.
  const std::string name = chosen->writer_uses_name ? output_name(output) : std::string();
  std::optional<int> version;
  if (!parse_version(version_object, *chosen, version, "save")) return nullptr;
  // Reading the boundary may consume the header, so it is done before the output is opened but
  // after every argument is accepted.
  std::optional<Boundary> boundary = take_boundary(r.get());
  if (!boundary) return nullptr;

  OutputFile file;
  // `file` holds the pending output for a path and is replaced only on `commit`.
  std::unique_ptr<ByteSink> sink = writer_from(output, file);
  if (!sink) return nullptr;
  auto writer = chosen->make_writer(encoded_sink(std::move(sink)),
                                    WriterTarget{*boundary, name, version, preview != 0});
  // The writer is moved into the transfer, which owns it from here; the result lists the extras it
  // dropped.
  auto done = on_core(r.get(), [&] { return r->reader->transfer_into(std::move(writer)); });
  if (!done) return nullptr;
  if (!*done) return raise_runtime_error(done->error());
  // Reached only after a successful transfer; any earlier return leaves a path target unreplaced.
  if (!file.commit(output)) return nullptr;
  // Warnings come after the commit, so a warning raised as an error still leaves the saved file in
  // place.
  if (!warn_dropped(**done, format)) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace tessra::py
