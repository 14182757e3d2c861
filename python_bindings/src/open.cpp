#include "open.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "detect/any_reader.hpp"
#include "errors.hpp"
#include "formats.hpp"
#include "io/byte_io.hpp"
#include "io/gzip.hpp"
#include "pystream.hpp"
#include "reader.hpp"

namespace tessra::py {
namespace {

/// The input as the format readers read it: inflated, behind a read buffer.
/// Files and memory go to the inflater as they are, which then reads a
/// member again from the source where it would otherwise keep a copy.
std::unique_ptr<BufferedReader> decoded_from(std::unique_ptr<ByteSource> compressed) {
  if (!compressed->positional())
    compressed = std::make_unique<BufferedReader>(std::move(compressed));
  return std::make_unique<BufferedReader>(std::make_unique<GzipSource>(std::move(compressed)));
}

/// The format name carried by the input's "type" attribute: a str, or an
/// object (such as an enumeration member) whose "name" is a str. Anything
/// else, including a lookup that raises, means "auto".
std::string format_name(PyObject* input) {
  auto utf8 = [](PyObject* text) -> std::optional<std::string> {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data) {
      PyErr_Clear();
      return std::nullopt;
    }
    return std::string(data, static_cast<std::size_t>(size));
  };
  PyRef type = PyRef::steal(PyObject_GetAttrString(input, "type"));
  if (!type) {
    PyErr_Clear();
    return "auto";
  }
  if (PyUnicode_Check(type.get())) return utf8(type.get()).value_or("auto");
  PyRef name = PyRef::steal(PyObject_GetAttrString(type.get(), "name"));
  if (!name) {
    PyErr_Clear();
    return "auto";
  }
  if (!PyUnicode_Check(name.get())) return "auto";
  return utf8(name.get()).value_or("auto");
}

PyObject* py_open(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"input", "format", nullptr};
  PyObject* input;
  PyObject* format = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:open", const_cast<char**>(keywords), &input,
                                   &format))
    return nullptr;
  std::string name;
  if (format == Py_None) {
    name = format_name(input);
  } else {
    if (!PyUnicode_Check(format)) {
      PyErr_Format(PyExc_TypeError, "open() argument 'format' must be str or None, not %.200s",
                   Py_TYPE(format)->tp_name);
      return nullptr;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(format, &size);
    if (!data) return nullptr;
    name.assign(data, static_cast<std::size_t>(size));
  }

  // The name is fixed before the input is opened, and the input is opened
  // before the name is checked.
  const std::string keyword = keyword_of(name);
  PySource source = reader_from(input);
  if (!source.source) return nullptr;

  // Every reader is built over the compressed input alone and reads nothing.
  // "auto" is detection, which also reads the formats that have no keyword
  // of `open` (MCEdit).
  std::unique_ptr<SchematicInputStream> reader;
  const FormatEntry* chosen = format_named(name);
  if (keyword == "AUTO") {
    reader = AnySchematicInputStream::new_from_known_compressed(std::move(source.source));
  } else if (chosen && chosen->named) {
    reader = chosen->make_reader(decoded_from(std::move(source.source)));
  } else {
    source.source.reset();  // closes a file opened above
    return raise_text(PyExc_ValueError, "Unknown type: " + keyword);
  }
  return new_voxel_reader(std::move(reader), source.adapter);
}

}  // namespace

PyMethodDef open_method = {
    "open", guarded<py_open>(), METH_VARARGS | METH_KEYWORDS,
    "open(input, format=None)\n--\n\n"
    "Opens a gzip-compressed schematic for reading and returns a VoxelReader.\n\n"
    "input is a path (str or os.PathLike), the file's bytes (bytes, bytearray or a\n"
    "C-contiguous memoryview) or a binary file-like object with read(). A str that is\n"
    "an http:// or https:// URL is refused.\n\n"
    "format names the format: \"trq\", \"sponge\", \"mojang\", \"litematic\" or \"auto\"\n"
    "(detection, which also reads MCEdit schematics). Without it, a \"type\" attribute of\n"
    "input (a str, or an enumeration member with that name) is used, else detection.\n"
    "Nothing is read before the first reading call."};

}  // namespace tessra::py
