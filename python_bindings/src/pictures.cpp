/*
 * Implements the module function `_render`. It checks the view name and turns the palette sequence
 * into UTF-8 string views. It takes a C-contiguous buffer of the index array, runs the core
 * renderer inside a `CoreCall`, and returns width, height and RGBA pixels as a new bytearray. The
 * palette views point into the str objects kept by the fast sequence `items`, and the indices
 * point into the held buffer. Both therefore stay valid for the whole render call.
 */
#include "pictures.hpp"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "call.hpp"
#include "errors.hpp"
#include "render/render.hpp"

namespace tessra::py {
namespace {

// Releases a buffer taken with PyObject_GetBuffer.
struct HeldBuffer {
  Py_buffer view{};
  // Set only after `PyObject_GetBuffer` succeeds, so a refused request is never released.
  bool held = false;
  ~HeldBuffer() {
    if (held) PyBuffer_Release(&view);
  }
};

// The module function the package's `render` calls once it has the blocks as
// a palette and C-contiguous indices of 1, 2 or 4 unsigned bytes:
// _render(palette, indices, view, size) -> (width, height, bytearray RGBA).
PyObject* py_render(PyObject*, PyObject* args) {
  PyObject *palette_object, *indices_object;
  const char* view_name;
  unsigned int size;
  if (!PyArg_ParseTuple(args, "OOsI:_render", &palette_object, &indices_object, &view_name, &size))
    return nullptr;
  const std::string_view view_text(view_name);
  if (view_text != "iso" && view_text != "top") {
    PyErr_Format(PyExc_ValueError, "view must be \"iso\" or \"top\", not \"%s\"", view_name);
    return nullptr;
  }
  // The sequence keeps its texts alive, and with them their UTF-8.
  PyRef items = PyRef::steal(
      PySequence_Fast(palette_object, "palette must be a sequence of block state texts"));
  if (!items) return nullptr;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  std::vector<std::string_view> palette;
  palette.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    if (!PyUnicode_Check(item)) {
      PyErr_Format(PyExc_TypeError, "palette entry %zd must be str, not %.200s", i,
                   Py_TYPE(item)->tp_name);
      return nullptr;
    }
    Py_ssize_t length = 0;
    const char* data = PyUnicode_AsUTF8AndSize(item, &length);
    if (!data) return nullptr;
    palette.emplace_back(data, static_cast<std::size_t>(length));
  }
  HeldBuffer buffer;
  if (PyObject_GetBuffer(indices_object, &buffer.view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0)
    return nullptr;
  buffer.held = true;
  const Py_buffer& b = buffer.view;
  // A null format means unsigned bytes under the buffer protocol, hence "B".
  const std::string_view format = b.format ? b.format : "B";
  // These are native or explicit little-endian unsigned codes; "L" passes only where it is 4 bytes
  // wide, since an 8-byte item fails the item size check below.
  const bool unsigned_kind = format == "B" || format == "H" || format == "I" || format == "L" ||
                             format == "=B" || format == "=H" || format == "=I" || format == "<H" ||
                             format == "<I";
  if (b.ndim != 3 || !unsigned_kind || (b.itemsize != 1 && b.itemsize != 2 && b.itemsize != 4)) {
    PyErr_SetString(
        PyExc_ValueError,
        "indices must be a C-contiguous 3-D array of 8, 16 or 32-bit unsigned integers");
    return nullptr;
  }
  for (int i = 0; i < 3; ++i) {
    // Each axis is narrowed to `std::uint32_t` for the renderer, and this bound keeps that cast
    // exact.
    if (b.shape[i] > 0x7FFFFFFF) {
      PyErr_SetString(PyExc_ValueError, "indices has more than 2**31 - 1 positions along an axis");
      return nullptr;
    }
  }
  const RenderView view = view_text == "top" ? RenderView::Top : RenderView::Iso;
  // Captures by reference: `palette`, `b` and `size` must stay alive until `run` returns.
  auto work = [&] {
    return render_blocks(
        palette, b.buf, static_cast<unsigned>(b.itemsize), static_cast<std::uint32_t>(b.shape[0]),
        static_cast<std::uint32_t>(b.shape[1]), static_cast<std::uint32_t>(b.shape[2]), view, size);
  };
  std::optional<Result<RenderImage>> made;
  {
    CoreCall call;
    made = call.run(work);
    if (!call.finish()) return nullptr;
  }
  // What fails here is the arguments: an index outside the palette, a size.
  if (!*made) return raise_text(PyExc_ValueError, (*made).error().message);
  const RenderImage& image = **made;
  // The pixels are copied, so the bytearray does not depend on `image` after this.
  PyRef pixels =
      PyRef::steal(PyByteArray_FromStringAndSize(reinterpret_cast<const char*>(image.rgba.data()),
                                                 static_cast<Py_ssize_t>(image.rgba.size())));
  if (!pixels) return nullptr;
  // "O" takes its own reference to the bytearray, and `pixels` drops the one made above.
  return Py_BuildValue("(IIO)", image.width, image.height, pixels.get());
}

}  // namespace

PyMethodDef render_method = {
    "_render", py_render, METH_VARARGS,
    "_render(palette, indices, view, size)\n--\n\n"
    "The picture of a block array as (width, height, RGBA bytes); tessra.render calls it."};

}  // namespace tessra::py
