/*
 * Turns a schematic's BlockVolume into a Python BlockArray, and writes a palette plus a 3-D NumPy
 * index array back out as a schematic through save_array. Reading builds a palette tuple and an
 * origin tuple, and hands the volume's index buffer to a NumPy array that frees it through a
 * capsule. Writing checks its arguments in a fixed order before the output is opened: format,
 * version, palette, array shape and dtype, box, index range, extras and listed air. It then wraps
 * the array's memory as a BlockVolume view and writes it inside a CoreCall. Each failure returns
 * null with a Python exception set.
 */
#include "arrays.hpp"

#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "call.hpp"
#include "errors.hpp"
#include "formats.hpp"
#include "pystream.hpp"
#include "save.hpp"
#include "schematic_extras.hpp"
#include "stream/block_volume.hpp"
#include "type_cache.hpp"
#include "value_classes.hpp"

// With PY_ARRAY_UNIQUE_SYMBOL and NO_IMPORT_ARRAY, this file uses the NumPy API table under that
// shared name without defining it. The table must be defined and imported by another translation
// unit using the same name.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL tessra_numpy_api
#define NO_IMPORT_ARRAY
#include <numpy/arrayobject.h>

namespace tessra::py {
namespace {

// ---------------------------------------------------------------------------
// BlockArray

PyStructSequence_Field block_array_fields[] = {
    {"palette", "tuple of block state texts; entry 0 is \"minecraft:air\""},
    {"indices", "C-contiguous uint16 or uint32 array of shape (d_x, d_y, d_z)"},
    {"origin", "(x, y, z) of the minimum corner"},
    {nullptr, nullptr},
};

// The trailing 3 is the number of fields visible in the tuple view, so all three fields can be
// indexed and unpacked.
PyStructSequence_Desc block_array_desc = {
    "tessra.BlockArray",
    "A whole schematic as a palette and an array of indices into it.",
    block_array_fields,
    3,
};

// Holds the BlockArray type once block_array_type has built it.
TypeCache block_array_cache;

// The capsule destructor frees the index buffer with std::free, just as indices_of does when the
// capsule cannot be made.
void free_indices(PyObject* capsule) { std::free(PyCapsule_GetPointer(capsule, "tessra.indices")); }

PyObject* text(const std::string& s) {
  // The length is passed explicitly, so embedded NUL bytes are kept. Bytes that are not valid
  // UTF-8 give null with an exception set.
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// The indices as a NumPy array that owns them from now on.
PyObject* indices_of(BlockVolume& volume) {
  const Boundary& box = volume.box();
  npy_intp dims[3] = {box.d_x, box.d_y, box.d_z};
  // Element [i, j, k] of the C-order array is volume position (min_x + i, min_y + j, min_z + k). A
  // 4-byte index width gives uint32, and any other width gives uint16.
  const int type = volume.index_bytes() == 4 ? NPY_UINT32 : NPY_UINT16;
  // A volume with no buffer gives a zero-filled array, every position naming palette entry 0.
  // Nothing is taken from the volume.
  if (volume.data() == nullptr) return PyArray_ZEROS(3, dims, type, 0);
  // From here the volume no longer holds the buffer. Every exit below either frees it or leaves it
  // to the capsule.
  void* data = volume.release_data();
  PyRef owner = PyRef::steal(PyCapsule_New(data, "tessra.indices", free_indices));
  if (!owner) {
    std::free(data);
    return nullptr;
  }
  // The array wraps the buffer without copying; NPY_ARRAY_CARRAY marks it C-contiguous, aligned
  // and writeable. If creation fails, the owner PyRef releases the capsule, and its destructor
  // frees the buffer.
  PyRef array = PyRef::steal(
      PyArray_New(&PyArray_Type, 3, dims, type, nullptr, data, 0, NPY_ARRAY_CARRAY, nullptr));
  if (!array) return nullptr;  // the capsule frees the indices
  // Steals the capsule, also when it fails.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), owner.release()) < 0)
    return nullptr;
  // The capsule is now the array's base, so the buffer lives exactly as long as the array.
  return array.release();
}

PyObject* block_array_of(BlockVolume& volume) {
  PyObject* type = block_array_type();
  if (!type) return nullptr;
  const auto& palette = volume.palette();
  PyRef texts = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(palette.size())));
  if (!texts) return nullptr;
  for (std::size_t i = 0; i < palette.size(); ++i) {
    // Entry 0 is always written as the air text, whatever state the volume keeps there, as the
    // palette field's doc promises.
    PyObject* t = text(i == 0 ? BlockState::air_rc()->to_string() : palette[i]->to_string());
    if (!t) return nullptr;
    // PyTuple_SET_ITEM steals t. If a later entry fails, the texts PyRef frees the tuple along
    // with the texts filled in so far.
    PyTuple_SET_ITEM(texts.get(), static_cast<Py_ssize_t>(i), t);
  }
  PyRef indices = PyRef::steal(indices_of(volume));
  if (!indices) return nullptr;
  const Boundary& box = volume.box();
  PyRef origin = PyRef::steal(Py_BuildValue("(iii)", box.min_x, box.min_y, box.min_z));
  if (!origin) return nullptr;
  PyRef result = PyRef::steal(PyStructSequence_New(reinterpret_cast<PyTypeObject*>(type)));
  if (!result) return nullptr;
  // PyStructSequence_SetItem steals each reference, so each one is released from its PyRef.
  PyStructSequence_SetItem(result.get(), 0, texts.release());
  PyStructSequence_SetItem(result.get(), 1, indices.release());
  PyStructSequence_SetItem(result.get(), 2, origin.release());
  return result.release();
}

// ---------------------------------------------------------------------------
// save_array: checking the arguments

// The parsed palette, or false with TypeError or ValueError set. Entries are
// held to what the writer asks of its states (`as_text`: the formats that
// store states as text), so that a refusal comes before anything is written.
bool palette_from(PyObject* palette, bool as_text, std::vector<StateRef>& out) {
  // str and bytes are sequences too. They are refused first, so "stone" is not read as five
  // one-letter entries.
  if (PyUnicode_Check(palette) || PyBytes_Check(palette) || !PySequence_Check(palette)) {
    PyErr_Format(PyExc_TypeError, "palette must be a sequence of block state texts, not %.200s",
                 Py_TYPE(palette)->tp_name);
    return false;
  }
  // PySequence_Fast gives a list or tuple that can be read by index with borrowed references.
  // `items` keeps those items alive during the loop.
  PyRef items =
      PyRef::steal(PySequence_Fast(palette, "palette must be a sequence of block state texts"));
  if (!items) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    if (!PyUnicode_Check(item)) {
      PyErr_Format(PyExc_TypeError, "palette entry %zd must be str, not %.200s", i,
                   Py_TYPE(item)->tp_name);
      return false;
    }
    Py_ssize_t size = 0;
    // The UTF-8 buffer belongs to item, and size excludes the terminator. A str holding lone
    // surrogates fails here with an exception already set.
    const char* data = PyUnicode_AsUTF8AndSize(item, &size);
    if (!data) return false;
    auto state =
        BlockState::from_stored_text(std::string_view(data, static_cast<std::size_t>(size)));
    // A state that parses is then held to what the writer can store. A refusal replaces the state,
    // so both kinds of failure raise the same ValueError below.
    if (state) {
      if (auto fine = BlockState::check_writable(**state, as_text); !fine)
        state = std::unexpected(std::move(fine.error()));
    }
    if (!state) {
      PyErr_Format(PyExc_ValueError, "palette entry %zd (%R) is not a block state: %s", i, item,
                   state.error().message.c_str());
      return false;
    }
    // Order is kept: an index n in the array names out[n].
    out.push_back(std::move(*state));
  }
  return true;
}

// Where the first index outside [0, limit) lies, as its element number, or
// the size when there is none.
template <class T>
std::uint64_t first_outside(const T* data, std::uint64_t size, std::uint64_t limit) {
  // With limit 4 and data {0, 3, 4}, the result is 2. For signed types a negative value stops the
  // scan before the cast, because the cast would otherwise turn it into a huge unsigned number.
  for (std::uint64_t i = 0; i < size; ++i) {
    if constexpr (std::numeric_limits<T>::is_signed) {
      if (data[i] < 0) return i;
    }
    if (static_cast<std::uint64_t>(data[i]) >= limit) return i;
  }
  return size;
}

std::uint64_t first_outside(PyArrayObject* a, const void* data, std::uint64_t size,
                            std::uint64_t limit) {
  const bool is_signed = PyArray_ISSIGNED(a);
  // Dispatches on element size and signedness. The default branch handles 8-byte elements.
  switch (PyArray_ITEMSIZE(a)) {
    case 1:
      return is_signed ? first_outside(static_cast<const std::int8_t*>(data), size, limit)
                       : first_outside(static_cast<const std::uint8_t*>(data), size, limit);
    case 2:
      return is_signed ? first_outside(static_cast<const std::int16_t*>(data), size, limit)
                       : first_outside(static_cast<const std::uint16_t*>(data), size, limit);
    case 4:
      return is_signed ? first_outside(static_cast<const std::int32_t*>(data), size, limit)
                       : first_outside(static_cast<const std::uint32_t*>(data), size, limit);
    default:
      return is_signed ? first_outside(static_cast<const std::int64_t*>(data), size, limit)
                       : first_outside(static_cast<const std::uint64_t*>(data), size, limit);
  }
}

// The indices as a C-contiguous, aligned array of native integers; null with
// TypeError or ValueError set.
PyRef indices_from(PyObject* indices) {
  // Accepts any array-like object, such as nested lists, and converts it to a NumPy array.
  PyRef any = PyRef::steal(PyArray_FROM_O(indices));
  if (!any) return {};
  auto* a = reinterpret_cast<PyArrayObject*>(any.get());
  if (PyArray_NDIM(a) != 3) {
    PyErr_Format(PyExc_ValueError, "indices must be a 3-D array, not %d-D", PyArray_NDIM(a));
    return {};
  }
  if (!PyArray_ISINTEGER(a)) {
    PyErr_Format(PyExc_TypeError, "indices must have an integer dtype, not %S",
                 reinterpret_cast<PyObject*>(PyArray_DESCR(a)));
    return {};
  }
  // This second conversion copies only where needed to make the data C-contiguous, aligned and in
  // native byte order. The scans below can then read it as one flat run of native integers in x,
  // y, z order.
  return PyRef::steal(PyArray_FROM_OF(
      any.get(), NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_NOTSWAPPED));
}

// Whether every index lies in the palette; false with ValueError set.
bool check_indices(PyArrayObject* a, std::size_t palette_size) {
  const auto size = static_cast<std::uint64_t>(PyArray_SIZE(a));
  // In chunks, so that the call can let other threads in and stop on a signal.
  auto scan = [&]() -> Result<std::uint64_t> {
    const auto* bytes = static_cast<const char*>(PyArray_DATA(a));
    const auto item = static_cast<std::uint64_t>(PyArray_ITEMSIZE(a));
    // Each chunk of kVolumePollInterval elements first checks for an interrupt, and a pending one
    // ends the scan with its error. The offset returned is global: the chunk's start plus the
    // offset within the chunk.
    for (std::uint64_t begin = 0; begin < size; begin += kVolumePollInterval) {
      TESSRA_TRY(check_interrupt());
      const std::uint64_t n = std::min(kVolumePollInterval, size - begin);
      const std::uint64_t at = first_outside(a, bytes + begin * item, n, palette_size);
      if (at != n) return begin + at;
    }
    return size;
  };
  std::optional<Result<std::uint64_t>> scanned;
  {
    CoreCall call;
    scanned = call.run(scan);
    // When finish reports failure, a Python exception is already set, so this returns at once.
    if (!call.finish()) return false;
  }
  // An error from the scan, such as an interrupt, becomes a Python exception.
  if (!*scanned) {
    raise_runtime_error(scanned->error());
    return false;
  }
  const std::uint64_t bad = **scanned;
  if (bad == size) return true;
  const npy_intp* dims = PyArray_DIMS(a);
  const auto d_z = static_cast<std::uint64_t>(dims[2]);
  const auto d_y = static_cast<std::uint64_t>(dims[1]);
  // Splits the flat C-order offset into [i, j, k] with z varying fastest. For shape (2, 3, 4) and
  // offset 17: k = 17 % 4 = 1, j = 17 / 4 % 3 = 1, i = 17 / 12 = 1.
  const auto k = static_cast<long long>(bad % d_z);
  const auto j = static_cast<long long>(bad / d_z % d_y);
  const auto i = static_cast<long long>(bad / d_z / d_y);
  // Reads the offending element back as a Python object, so the message shows the value as it was
  // given.
  PyRef value =
      PyRef::steal(PyArray_GETITEM(a, static_cast<const char*>(PyArray_GETPTR3(a, i, j, k))));
  PyRef zero = PyRef::steal(PyLong_FromLong(0));
  if (!value || !zero) return false;
  // A negative value and a value too large for the palette get different messages.
  if (PyObject_RichCompareBool(value.get(), zero.get(), Py_LT) == 1) {
    PyErr_Format(PyExc_ValueError, "indices[%lld, %lld, %lld] is %S: indices must not be negative",
                 i, j, k, value.get());
  } else {
    PyErr_Format(PyExc_ValueError,
                 "indices[%lld, %lld, %lld] is %S, outside the palette of %zu entries", i, j, k,
                 value.get(), palette_size);
  }
  return false;
}

// The box of the array at `origin`, or false with TypeError or ValueError set.
bool box_from(PyObject* origin, PyArrayObject* indices, Boundary& box) {
  // With no origin given, the corner is (0, 0, 0).
  long long corner[3] = {0, 0, 0};
  if (origin) {
    // A str is refused along with non-sequences. Any failure, including a wrong length, is
    // replaced by one TypeError that names the type.
    PyRef items =
        PyRef::steal(PySequence_Check(origin) && !PyUnicode_Check(origin)
                         ? PySequence_Fast(origin, "origin must be a sequence of three ints")
                         : nullptr);
    if (!items || PySequence_Fast_GET_SIZE(items.get()) != 3) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "origin must be a sequence of three ints, not %.200s",
                   Py_TYPE(origin)->tp_name);
      return false;
    }
    for (Py_ssize_t i = 0; i < 3; ++i) {
      PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
      // PyNumber_Index takes ints and objects with __index__, such as NumPy integers, and refuses
      // floats with a TypeError.
      PyRef number = PyRef::steal(PyNumber_Index(item));
      if (!number) return false;
      int overflow = 0;
      corner[i] = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
      if (overflow != 0 || corner[i] < std::numeric_limits<std::int32_t>::min() ||
          corner[i] > std::numeric_limits<std::int32_t>::max()) {
        PyErr_Format(PyExc_ValueError, "origin coordinate %S is outside the 32-bit range",
                     number.get());
        return false;
      }
    }
  }
  const npy_intp* dims = PyArray_DIMS(indices);
  for (int i = 0; i < 3; ++i) {
    // The last position on each axis, corner + d - 1, must not pass INT32_MAX; it is written as d
    // - 1 > max - corner so nothing overflows. A corner of 2147483600 with d = 48 reaches
    // 2147483647 and is accepted, while d = 49 is refused. An empty axis gives -1 and always
    // passes.
    if (static_cast<long long>(dims[i]) - 1 >
        std::numeric_limits<std::int32_t>::max() - corner[i]) {
      PyErr_Format(PyExc_ValueError,
                   "an array of shape (%zd, %zd, %zd) at origin (%lld, %lld, %lld) passes the "
                   "largest 32-bit "
                   "coordinate",
                   dims[0], dims[1], dims[2], corner[0], corner[1], corner[2]);
      return false;
    }
  }
  box = Boundary{static_cast<std::int32_t>(corner[0]), static_cast<std::int32_t>(corner[1]),
                 static_cast<std::int32_t>(corner[2]), static_cast<std::int32_t>(dims[0]),
                 static_cast<std::int32_t>(dims[1]),   static_cast<std::int32_t>(dims[2])};
  return true;
}

PyObject* py_save_array(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {
      "output",   "palette",      "indices",  "origin", "format",       "version", "block_entities",
      "entities", "data_version", "metadata", "biomes", "explicit_air", "preview", nullptr};
  PyObject *output, *palette_object, *indices_object;
  PyObject* origin = nullptr;
  PyObject* format_object = nullptr;
  PyObject* version_object = nullptr;
  ExtrasArguments extras_args;
  int explicit_air = 0;
  int preview = 1;
  // output, palette and indices are required, and origin and format may also be given by position.
  // Everything after $ is keyword-only, and the two p flags take any object's truth value.
  if (!PyArg_ParseTupleAndKeywords(
          args, kwargs, "OOO|OO$OOOOOOpp:save_array", const_cast<char**>(keywords), &output,
          &palette_object, &indices_object, &origin, &format_object, &version_object,
          &extras_args.block_entities, &extras_args.entities, &extras_args.data_version,
          &extras_args.metadata, &extras_args.biomes, &explicit_air, &preview)) {
    return nullptr;
  }
  std::string_view format;
  if (!parse_format(format_object, "save_array", format)) return nullptr;
  // AUTO names no writer, so saving with it is refused outright.
  if (keyword_of(format) == "AUTO") {
    PyErr_SetString(PyExc_ValueError, "Must specify a concrete type when saving");
    return nullptr;
  }
  const FormatEntry* chosen = writer_named(format);
  if (!chosen) return raise_text(PyExc_ValueError, "Unknown format: " + std::string(format));
  std::optional<int> version;
  if (!parse_version(version_object, *chosen, version, "save_array")) return nullptr;
  if (!numpy_available()) return nullptr;

  // Everything is checked before the output is opened, so bad input leaves
  // no file behind.
  std::vector<StateRef> palette;
  // Only the sponge and trq writers store states as text, so only they hold palette entries to the
  // text rules.
  const bool as_text = chosen->keyword == "sponge" || chosen->keyword == "trq";
  if (!palette_from(palette_object, as_text, palette)) return nullptr;
  PyRef indices = indices_from(indices_object);
  if (!indices) return nullptr;
  auto* array = reinterpret_cast<PyArrayObject*>(indices.get());
  Boundary box;
  if (!box_from(origin, array, box)) return nullptr;
  // A format with a check_box refuses boxes it cannot hold before any index is scanned.
  if (chosen->check_box) {
    if (auto fits = chosen->check_box(box); !fits)
      return raise_text(PyExc_ValueError, fits.error().message);
  }
  if (!check_indices(array, palette.size())) return nullptr;
  auto extras = std::make_shared<SchematicExtras>();
  if (!extras_from_python(extras_args, chosen->keyword, box, *extras)) return nullptr;
  // Works out the listed air entries from the palette and the raw indices inside a CoreCall, still
  // before the output is opened.
  if (explicit_air) {
    std::optional<Result<std::shared_ptr<const AirEntries>>> listed;
    {
      CoreCall call;
      auto list = [&] {
        return listed_air_of(palette, PyArray_DATA(array),
                             static_cast<unsigned>(PyArray_ITEMSIZE(array)), box, chosen->keyword);
      };
      listed = call.run(list);
      if (!call.finish()) return nullptr;
    }
    if (!*listed) return raise_runtime_error(listed->error());
    extras->air_entries = std::move(**listed);
  }
  OutputFile file;
  // The output is opened only after every check has passed.
  std::unique_ptr<ByteSink> sink = writer_from(output, file);
  if (!sink) return nullptr;
  std::unique_ptr<SchematicOutputStream> writer =
      make_writer(*chosen, encoded_sink(std::move(sink)), box, output, version, preview != 0);
  writer->set_extras(extras);
  DroppedExtras dropped;

  // A view over the array's memory that does not take it. The indices PyRef outlives the volume,
  // since it is declared earlier in the same scope.
  const BlockVolume volume = BlockVolume::view(
      box, PyArray_DATA(array), static_cast<unsigned>(PyArray_ITEMSIZE(array)), std::move(palette));
  // The writer goes with the work: dropping it may still flush to the output.
  auto work = [&]() -> Result<void> {
    auto written = writer->write_volume(volume, VolumeOptions{});
    // The dropped extras are read before the writer is reset, because they are gone once it is
    // destroyed.
    dropped = writer->dropped_extras();
    writer.reset();
    return written;
  };
  std::optional<Result<void>> written;
  bool finished;
  {
    CoreCall call;
    written = call.run(work);
    if (writer) {
      // Stopped by running out of memory: the half-made output is dropped
      // while the call still serves a file-like output.
      writer.reset();
    }
    // finish runs after any leftover writer has been dropped, so that cleanup still happens under
    // the call.
    finished = call.finish();
  }
  if (!finished) return nullptr;
  if (!*written) return raise_runtime_error(written->error());
  // Only a complete write reaches commit, which makes a path output final.
  if (!file.commit(output)) return nullptr;
  // Warns about extras and metadata the chosen format could not hold. A warning raised as an error
  // returns null even though the file is already written.
  if (!warn_dropped(dropped, chosen->keyword) || !warn_dropped_metadata(*extras, chosen->keyword))
    return nullptr;
  Py_RETURN_NONE;
}

}  // namespace

// The cast through void (*)() is needed because a METH_KEYWORDS function takes three arguments,
// not the two of PyCFunction.
PyMethodDef save_array_method = {
    "save_array", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_save_array)),
    METH_VARARGS | METH_KEYWORDS,
    "save_array(output, palette, indices, origin=(0, 0, 0), format=\"trq\", *, "
    "version=None, block_entities=None, entities=None, data_version=None, metadata=None, "
    "biomes=None, explicit_air=False, preview=True)\n--\n\n"
    "Writes a block array to output, gzip-compressed, as \"trq\", \"sponge\", \"mojang\" or\n"
    "\"litematic\": palette is a sequence of block state texts, indices a 3-D integer array\n"
    "indexed [x - ox, y - oy, z - oz] into it, origin the minimum corner (ox, oy, oz). Positions\n"
    "whose entry is an air state hold no block. output is a path (replaced only once the array\n"
    "is written whole) or a file-like object with write() and flush(); version chooses the\n"
    "Sponge version (3 or 2). A name without a namespace is in minecraft. Bad arguments (a\n"
    "palette entry that is not a block state a writer may write among them) raise ValueError\n"
    "or TypeError before anything is written. The other keywords give the block entities,\n"
    "entities, data version, metadata and biomes to write where the format holds them;\n"
    "explicit_air reads air states and minecraft:structure_void as read_array(explicit_air=True)\n"
    "gives them. preview=False leaves out the picture of the build a Litematica file carries."};

// Asks the cache for the type, building it with PyStructSequence_NewType when the cache has none.
// Null means creation failed with an exception set.
PyObject* block_array_type() {
  return block_array_cache.get([]() -> PyObject* {
    return reinterpret_cast<PyObject*>(PyStructSequence_NewType(&block_array_desc));
  });
}

bool max_positions_from(PyObject* value, std::uint64_t& out) {
  PyRef number = PyRef::steal(PyNumber_Index(value));
  if (!number) return false;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
  // AsLongLongAndOverflow returns -1 for real values too, so only -1 with an exception set counts
  // as a failure.
  if (v == -1 && PyErr_Occurred()) return false;
  // A negative value, including one too large to fit in a long long, is refused. A positive
  // overflow clamps, so 2**70 gives UINT64_MAX.
  if (overflow < 0 || (overflow == 0 && v < 0)) {
    PyErr_SetString(PyExc_ValueError, "max_positions must not be negative");
    return false;
  }
  out = overflow > 0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(v);
  return true;
}

// Builds a BlockArray from the volume. This takes the volume's index buffer, as indices_of does.
PyObject* new_block_array(BlockVolume& volume) { return block_array_of(volume); }

}  // namespace tessra::py
