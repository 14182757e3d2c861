/*
 * Converts the parts of a schematic other than its blocks between Python objects and the core's
 * SchematicExtras. extras_from_python takes block entity and entity records, a data version, a
 * metadata dict and a (palette, indices) biome pair for a writer. metadata_to_python and
 * biomes_to_python hand a reader's metadata back as a dict and its biomes as a tuple with a NumPy
 * array. warn_dropped_metadata checks filled metadata against the kHeld table of the target format
 * before a save. apply_listed_air writes listed air and structure_void gaps into a read volume,
 * and listed_air_of strips air from a palette before a write and records where it was.
 */
#include "schematic_extras.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "nbt_values.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
// This file uses the NumPy C API table under this shared symbol and, with NO_IMPORT_ARRAY, does
// not import it itself, so the NumPy calls here need the module's import of that API to have run
// first.
#define PY_ARRAY_UNIQUE_SYMBOL tessra_numpy_api
#define NO_IMPORT_ARRAY
#include <numpy/arrayobject.h>

namespace tessra::py {
namespace {

// The state that stands for a gap: apply_listed_air writes it into unlisted empty cells, and
// listed_air_of removes it from a palette without listing it as air.
constexpr const char* kGapState = "minecraft:structure_void";

PyObject* text(const std::string& s) { return lenient_text(s); }

// Always takes ownership of value, even when the insertion fails. A null value means its creation
// already failed, so false is returned with that exception still set.
bool set(PyObject* dict, const char* key, PyObject* value) {
  if (!value) return false;
  PyRef owned = PyRef::steal(value);
  return PyDict_SetItemString(dict, key, owned.get()) == 0;
}

PyObject* triple(const std::array<std::int32_t, 3>& v) {
  return Py_BuildValue("(iii)", v[0], v[1], v[2]);
}

// What each writer holds of the metadata's common keys (the others it drops).
struct Held {
  std::string_view format;
  // One flag per common key; offsets covers both "offset" and "paste_offset".
  bool name, author, description, created, modified, required_mods, offsets;
};
// Rows are matched by format name and the flags follow the field order of Held, so sponge keeps
// name, author, created, required_mods and the offsets, while trq keeps none of them.
constexpr Held kHeld[] = {
    {"sponge", true, true, false, true, false, true, true},
    {"litematic", true, true, true, true, true, false, false},
    {"mojang", false, true, false, false, false, false, false},
    {"trq", false, false, false, false, false, false, false},
};

// An unknown target falls back to the last row, trq, which holds nothing, so every present key
// counts as dropped.
const Held& held_by(std::string_view target) {
  for (const Held& h : kHeld)
    if (h.format == target) return h;
  return kHeld[3];
}

// None leaves out untouched and succeeds, so a key set to None reads the same as a missing key.
// Any other value that is not a str raises TypeError.
bool string_field(PyObject* value, const char* key, std::optional<std::string>& out) {
  if (value == Py_None) return true;
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "metadata[%R] must be a str, not %.200s",
                 PyUnicode_FromString(key), Py_TYPE(value)->tp_name);
    return false;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (!data) return false;
  out.emplace(data, static_cast<std::size_t>(size));
  return true;
}

// Accepts a Python int but not a bool, which subclasses int. None leaves out empty. A value beyond
// long long raises ValueError instead of wrapping.
bool time_field(PyObject* value, const char* key, std::optional<std::int64_t>& out) {
  if (value == Py_None) return true;
  if (!PyLong_Check(value) || PyBool_Check(value)) {
    PyErr_Format(PyExc_TypeError,
                 "metadata['%s'] must be an int (milliseconds since 1970), not %.200s", key,
                 Py_TYPE(value)->tp_name);
    return false;
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
  // -1 is also a real result, so only a pending exception marks failure.
  if (v == -1 && PyErr_Occurred()) return false;
  if (overflow != 0) {
    PyErr_Format(PyExc_ValueError, "metadata['%s'] is outside the 64-bit range", key);
    return false;
  }
  out = v;
  return true;
}

// Reads any sequence that is not a str and has exactly three objects with __index__. Each must fit
// int32, so [1, 2, 2**31] fails on the third. out may be partly written when a later item fails.
bool int_triple(PyObject* value, const std::string& what, std::array<std::int32_t, 3>& out) {
  PyRef items = PyRef::steal(
      PySequence_Check(value) && !PyUnicode_Check(value) ? PySequence_Fast(value, "") : nullptr);
  if (!items || PySequence_Fast_GET_SIZE(items.get()) != 3) {
    // Drops any error from PySequence_Fast so that the TypeError below is the one reported.
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s must be a sequence of three ints, not %.200s", what.c_str(),
                 Py_TYPE(value)->tp_name);
    return false;
  }
  for (Py_ssize_t i = 0; i < 3; ++i) {
    PyRef number = PyRef::steal(PyNumber_Index(PySequence_Fast_GET_ITEM(items.get(), i)));
    if (!number) return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    if (overflow != 0 || v < std::numeric_limits<std::int32_t>::min() ||
        v > std::numeric_limits<std::int32_t>::max()) {
      PyErr_Format(PyExc_ValueError, "%s: %S is outside the 32-bit range", what.c_str(),
                   number.get());
      return false;
    }
    out[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(v);
  }
  return true;
}

// Walks the dict once. The five scalar common keys, required_mods, offset and paste_offset go into
// typed fields, and any other key is converted to an NBT value and kept in m.own under its name.
// None leaves a common field unset. The first bad entry stops the walk with an exception set, and
// fields filled before it stay filled.
bool metadata_from(PyObject* dict, std::string_view target, SchematicExtras& out) {
  if (!PyDict_Check(dict)) {
    PyErr_Format(PyExc_TypeError, "metadata must be a dict, not %.200s", Py_TYPE(dict)->tp_name);
    return false;
  }
  Metadata& m = out.metadata;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "metadata keys must be str, not %.200s", Py_TYPE(key)->tp_name);
      return false;
    }
    const char* k = PyUnicode_AsUTF8(key);
    if (!k) return false;
    const std::string_view name(k);
    bool fine = true;
    if (name == "name") {
      fine = string_field(value, k, m.name);
    } else if (name == "author") {
      fine = string_field(value, k, m.author);
    } else if (name == "description") {
      fine = string_field(value, k, m.description);
    } else if (name == "created") {
      fine = time_field(value, k, m.created);
    } else if (name == "modified") {
      fine = time_field(value, k, m.modified);
    } else if (name == "required_mods") {
      // None means no list at all, unlike an empty sequence, which sets an empty list.
      if (value == Py_None) continue;
      if (PyUnicode_Check(value) || !PySequence_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "metadata['required_mods'] must be a sequence of str");
        return false;
      }
      PyRef items = PyRef::steal(PySequence_Fast(value, ""));
      if (!items) return false;
      std::vector<std::string> mods;
      for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
        std::optional<std::string> mod;
        if (!string_field(PySequence_Fast_GET_ITEM(items.get(), i), "required_mods", mod))
          return false;
        // string_field leaves mod empty for a None item, so None entries are skipped rather than
        // rejected.
        if (mod) mods.push_back(std::move(*mod));
      }
      m.required_mods = std::move(mods);
    } else if (name == "offset" || name == "paste_offset") {
      if (value == Py_None) continue;
      std::array<std::int32_t, 3> v{};
      if (!int_triple(value, "metadata['" + std::string(name) + "']", v)) return false;
      (name == "offset" ? out.offset : out.we_offset) = v;
    } else {
      nbt::Value v;
      if (!nbt_from_python(value, "metadata['" + std::string(name) + "']", v)) return false;
      m.own.set(std::string(name), std::move(v));
    }
    if (!fine) return false;
  }
  // Own entries are tagged with the format they were given for. A dict with only common keys
  // leaves own_format as it was.
  if (!m.own.empty()) m.own_format = std::string(target);
  return true;
}

// Parses a sequence of 5-item (x, y, z, id, data) records into out. position receives the fields,
// fills the item's position from the first three and returns false with an exception set on
// failure. id must be a str. data may be None, which keeps the default-constructed data, or must
// convert to an NBT compound. Messages name the record, such as "entities[3]".
template <class Item, class Position>
bool items_from(PyObject* sequence, const char* what, std::vector<Item>& out, Position position) {
  if (PyUnicode_Check(sequence) || !PySequence_Check(sequence)) {
    PyErr_Format(PyExc_TypeError, "%s must be a sequence of (x, y, z, id, data), not %.200s", what,
                 Py_TYPE(sequence)->tp_name);
    return false;
  }
  PyRef items = PyRef::steal(PySequence_Fast(sequence, ""));
  if (!items) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  // Items already pushed stay in out when a later record fails.
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    const std::string where = std::string(what) + "[" + std::to_string(i) + "]";
    PyRef fields = PyRef::steal(
        PySequence_Check(item) && !PyUnicode_Check(item) ? PySequence_Fast(item, "") : nullptr);
    if (!fields || PySequence_Fast_GET_SIZE(fields.get()) != 5) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "%s must be (x, y, z, id, data), not %.200s", where.c_str(),
                   Py_TYPE(item)->tp_name);
      return false;
    }
    PyObject** f = PySequence_Fast_ITEMS(fields.get());
    Item made;
    if (!position(f, where, made)) return false;
    if (!PyUnicode_Check(f[3])) {
      PyErr_Format(PyExc_TypeError, "%s: the id must be a str, not %.200s", where.c_str(),
                   Py_TYPE(f[3])->tp_name);
      return false;
    }
    Py_ssize_t size = 0;
    const char* id = PyUnicode_AsUTF8AndSize(f[3], &size);
    if (!id) return false;
    made.id.assign(id, static_cast<std::size_t>(size));
    if (f[4] != Py_None && !nbt_compound_from_python(f[4], where + ".data", made.data))
      return false;
    out.push_back(std::move(made));
  }
  return true;
}

// Expects (palette, indices). palette is a sequence of str that is not itself a str. indices is
// any integer array NumPy can build from the object, shaped (d_x, d_z) for one biome per column or
// (d_x, d_y, d_z). Every index must name a palette entry, and out.biomes is replaced only after
// all checks pass.
bool biomes_from(PyObject* value, const Boundary& box, SchematicExtras& out) {
  PyRef pair = PyRef::steal(
      PySequence_Check(value) && !PyUnicode_Check(value) ? PySequence_Fast(value, "") : nullptr);
  if (!pair || PySequence_Fast_GET_SIZE(pair.get()) != 2) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "biomes must be (palette, indices), not %.200s",
                 Py_TYPE(value)->tp_name);
    return false;
  }
  auto biomes = std::make_shared<Biomes>();
  PyObject* palette = PySequence_Fast_GET_ITEM(pair.get(), 0);
  PyRef names = PyRef::steal(PySequence_Check(palette) && !PyUnicode_Check(palette)
                                 ? PySequence_Fast(palette, "")
                                 : nullptr);
  if (!names) {
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, "the biome palette must be a sequence of str");
    return false;
  }
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(names.get()); ++i) {
    std::optional<std::string> name;
    PyObject* item = PySequence_Fast_GET_ITEM(names.get(), i);
    if (!PyUnicode_Check(item)) {
      PyErr_Format(PyExc_TypeError, "biome palette entry %zd must be a str, not %.200s", i,
                   Py_TYPE(item)->tp_name);
      return false;
    }
    if (!string_field(item, "biomes", name)) return false;
    // The str check above means string_field has filled name, so it holds a value here.
    biomes->palette.push_back(std::move(*name));
  }
  PyRef any = PyRef::steal(PyArray_FROM_O(PySequence_Fast_GET_ITEM(pair.get(), 1)));
  if (!any) return false;
  auto* a = reinterpret_cast<PyArrayObject*>(any.get());
  if (!PyArray_ISINTEGER(a) || (PyArray_NDIM(a) != 2 && PyArray_NDIM(a) != 3)) {
    PyErr_SetString(PyExc_ValueError,
                    "biome indices must be a 2-D (x, z) or 3-D (x, y, z) integer array");
    return false;
  }
  const npy_intp* dims = PyArray_DIMS(a);
  biomes->per_column = PyArray_NDIM(a) == 2;
  const std::array<npy_intp, 3> want{box.d_x, box.d_y, box.d_z};
  // For a 2-D array the y extent is copied from the box, so only x and z are compared. A box of
  // (4, 10, 5) accepts shapes (4, 5) and (4, 10, 5).
  const std::array<npy_intp, 3> have{dims[0], biomes->per_column ? box.d_y : dims[1],
                                     biomes->per_column ? dims[1] : dims[2]};
  if (have != want) {
    PyErr_Format(PyExc_ValueError,
                 "biome indices of shape %R do not match the blocks' box of (%d, %d, %d)",
                 PyObject_GetAttrString(any.get(), "shape"), box.d_x, box.d_y, box.d_z);
    return false;
  }
  // Per-column biomes are stored with a y size of 1.
  biomes->size = {box.d_x, biomes->per_column ? 1 : box.d_y, box.d_z};
  // An aligned, C-contiguous int64 array lets the loop read every index as one flat buffer in x,
  // y, z order, whatever the source dtype or strides.
  PyRef wide = PyRef::steal(
      PyArray_FROM_OTF(any.get(), NPY_INT64, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED));
  if (!wide) return false;
  const auto* v =
      static_cast<const std::int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(wide.get())));
  const auto n =
      static_cast<std::size_t>(PyArray_SIZE(reinterpret_cast<PyArrayObject*>(wide.get())));
  biomes->indices.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Negative values are rejected first, so the unsigned cast compares only non-negative indices
    // with the palette size.
    if (v[i] < 0 || static_cast<std::uint64_t>(v[i]) >= biomes->palette.size()) {
      PyErr_Format(PyExc_ValueError, "biome index %lld is outside the palette of %zu entries",
                   static_cast<long long>(v[i]), biomes->palette.size());
      return false;
    }
    biomes->indices[i] = static_cast<std::uint32_t>(v[i]);
  }
  out.biomes = std::move(biomes);
  return true;
}

}  // namespace

// Adds only the fields that are set. On any failure the PyRef drops the partial dict and null is
// returned with the exception set. Own entries go in last, so one stored under a common key's name
// replaces that key.
PyObject* metadata_to_python(const SchematicExtras& extras) {
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) return nullptr;
  const Metadata& m = extras.metadata;
  if (m.name && !set(out.get(), "name", text(*m.name))) return nullptr;
  if (m.author && !set(out.get(), "author", text(*m.author))) return nullptr;
  if (m.description && !set(out.get(), "description", text(*m.description))) return nullptr;
  if (m.created && !set(out.get(), "created", PyLong_FromLongLong(*m.created))) return nullptr;
  if (m.modified && !set(out.get(), "modified", PyLong_FromLongLong(*m.modified))) return nullptr;
  if (m.required_mods) {
    PyRef mods = PyRef::steal(PyList_New(0));
    if (!mods) return nullptr;
    for (const std::string& mod : *m.required_mods) {
      PyRef t = PyRef::steal(text(mod));
      if (!t || PyList_Append(mods.get(), t.get()) < 0) return nullptr;
    }
    // release hands the list's reference to set, which consumes it.
    if (!set(out.get(), "required_mods", mods.release())) return nullptr;
  }
  if (extras.offset && !set(out.get(), "offset", triple(*extras.offset))) return nullptr;
  if (extras.we_offset && !set(out.get(), "paste_offset", triple(*extras.we_offset)))
    return nullptr;
  for (const nbt::Entry& e : m.own) {
    PyRef key = PyRef::steal(text(e.name));
    PyRef value = PyRef::steal(nbt_to_python(e.value));
    if (!key || !value || PyDict_SetItem(out.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return out.release();
}

// A null biomes means the source had none, which maps to None.
PyObject* biomes_to_python(const Biomes* biomes) {
  if (!biomes) Py_RETURN_NONE;
  PyRef palette = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(biomes->palette.size())));
  if (!palette) return nullptr;
  for (std::size_t i = 0; i < biomes->palette.size(); ++i) {
    PyObject* t = text(biomes->palette[i]);
    if (!t) return nullptr;
    PyTuple_SET_ITEM(palette.get(), static_cast<Py_ssize_t>(i), t);
  }
  // A palette of at most 65536 entries has indices 0..65535, which fit uint16; a larger palette
  // uses uint32.
  const bool narrow = biomes->palette.size() <= 65536;
  npy_intp dims3[3] = {biomes->size[0], biomes->size[1], biomes->size[2]};
  npy_intp dims2[2] = {biomes->size[0], biomes->size[2]};
  PyRef array = PyRef::steal(biomes->per_column
                                 ? PyArray_ZEROS(2, dims2, narrow ? NPY_UINT16 : NPY_UINT32, 0)
                                 : PyArray_ZEROS(3, dims3, narrow ? NPY_UINT16 : NPY_UINT32, 0));
  if (!array) return nullptr;
  auto* a = reinterpret_cast<PyArrayObject*>(array.get());
  const auto n = static_cast<std::size_t>(PyArray_SIZE(a));
  // Guards the copy below: the array has one cell per product of its dimensions, and indices must
  // supply exactly one value per cell.
  if (n != biomes->indices.size()) {
    PyErr_SetString(PyExc_RuntimeError, "biome indices do not fill their box");
    return nullptr;
  }
  if (narrow) {
    std::transform(biomes->indices.begin(), biomes->indices.end(),
                   static_cast<std::uint16_t*>(PyArray_DATA(a)),
                   [](std::uint32_t v) { return static_cast<std::uint16_t>(v); });
  } else {
    std::copy(biomes->indices.begin(), biomes->indices.end(),
              static_cast<std::uint32_t*>(PyArray_DATA(a)));
  }
  // PyTuple_Pack takes its own references; the PyRefs release theirs on return.
  return PyTuple_Pack(2, palette.get(), array.get());
}

// Converts each argument that is neither null nor None, in a fixed order, and stops at the first
// failure. out keeps whatever the earlier steps filled.
bool extras_from_python(const ExtrasArguments& args, std::string_view target, const Boundary& box,
                        SchematicExtras& out) {
  auto none = [](PyObject* o) { return o == nullptr || o == Py_None; };
  if (!none(args.block_entities) &&
      !items_from(args.block_entities, "block_entities", out.block_entities,
                  [](PyObject** f, const std::string& where, BlockEntity& be) {
                    // Packs the first three fields so that int_triple checks them as one int32
                    // triple.
                    PyRef tuple = PyRef::steal(PyTuple_Pack(3, f[0], f[1], f[2]));
                    std::array<std::int32_t, 3> p{};
                    if (!tuple || !int_triple(tuple.get(), where + " position", p)) return false;
                    be.position = BlockPosition{p[0], p[1], p[2]};
                    return true;
                  }))
    return false;
  if (!none(args.entities) &&
      !items_from(args.entities, "entities", out.entities,
                  [](PyObject** f, const std::string& where, Entity& e) {
                    for (std::size_t i = 0; i < 3; ++i) {
                      // PyFloat_AsDouble also accepts ints and objects with __float__, so
                      // positions may be fractional. Its own error is replaced by a TypeError that
                      // names the record.
                      const double d = PyFloat_AsDouble(f[i]);
                      if (d == -1.0 && PyErr_Occurred()) {
                        PyErr_Format(PyExc_TypeError, "%s: the position must be three numbers",
                                     where.c_str());
                        return false;
                      }
                      e.position[i] = d;
                    }
                    return true;
                  }))
    return false;
  if (!none(args.data_version)) {
    PyRef number = PyRef::steal(PyNumber_Index(args.data_version));
    if (!number) return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    // A data version must be a non-negative value that fits int32.
    if (overflow != 0 || v < 0 || v > std::numeric_limits<std::int32_t>::max()) {
      PyErr_Format(PyExc_ValueError, "data_version %S is not a game data version", number.get());
      return false;
    }
    out.data_version = static_cast<std::int32_t>(v);
  }
  if (!none(args.metadata) && !metadata_from(args.metadata, target, out)) return false;
  if (!none(args.biomes) && !biomes_from(args.biomes, box, out)) return false;
  return true;
}

// Collects the name of each key that is set in x but has no place in the target format, then
// issues one UserWarning listing them all, such as "save: metadata 'name', 'description' dropped;
// the mojang format cannot hold them". True when nothing was dropped or the warning was only
// shown.
bool warn_dropped_metadata(const SchematicExtras& x, std::string_view target) {
  const Held& h = held_by(target);
  const Metadata& m = x.metadata;
  std::vector<std::string> dropped;
  auto check = [&](bool present, bool kept, const char* name) {
    if (present && !kept) dropped.emplace_back(name);
  };
  check(m.name.has_value(), h.name, "name");
  check(m.author.has_value(), h.author, "author");
  check(m.description.has_value(), h.description, "description");
  check(m.created.has_value(), h.created, "created");
  check(m.modified.has_value(), h.modified, "modified");
  check(m.required_mods.has_value(), h.required_mods, "required_mods");
  // A zero offset says no more than its absence.
  const auto nonzero = [](const std::optional<std::array<std::int32_t, 3>>& v) {
    return v && (*v != std::array<std::int32_t, 3>{});
  };
  check(nonzero(x.offset), h.offsets, "offset");
  check(nonzero(x.we_offset), h.offsets, "paste_offset");
  // Format-specific entries are kept only for sponge and litematic targets; this check looks at
  // the target alone, not at own_format.
  const bool own_kept = target == "sponge" || target == "litematic";
  for (const nbt::Entry& e : m.own)
    if (!own_kept) dropped.push_back(e.name);
  if (dropped.empty()) return true;
  std::string message = "save: metadata ";
  for (std::size_t i = 0; i < dropped.size(); ++i)
    message += (i ? ", " : "") + std::string("'") + dropped[i] + "'";
  message += " dropped; the " + std::string(target) + " format cannot hold " +
             (dropped.size() == 1 ? "it" : "them");
  return PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) == 0;
}

// Does nothing unless the reader listed air. When that list is complete, every empty cell (index
// 0) is also counted, and cells beyond the listed count are gaps that get structure_void. Each
// group other than plain minecraft:air gets a palette entry of its own. Its positions inside the
// volume's box are set to that entry, or to 0 for plain air.
bool apply_listed_air(BlockVolume& volume, const SchematicExtras& extras) {
  if (!extras.air_entries || volume.size() == 0) return true;
  const AirEntries& air = *extras.air_entries;
  std::uint64_t listed = 0;
  for (const AirEntries::Group& g : air.groups) listed += g.positions.size();
  // A source that lists only its unusual air has no gaps to count.
  std::uint64_t empty = listed;
  if (air.complete) {
    empty = 0;
    volume.visit([&](const auto* grid) {
      for (std::uint64_t i = 0; i < volume.size(); ++i) empty += grid[i] == 0;
    });
  }
  // Counts the new palette entries: one for structure_void when there are gaps, plus one per group
  // that is not plain air.
  std::size_t added = (empty > listed ? 1 : 0);
  for (const AirEntries::Group& g : air.groups)
    added += g.name != "minecraft:air" || !g.properties.empty();
  // Widening happens before fill picks its grid, so the indices added below fit the element type.
  if (volume.entry_count() + added > BlockVolume::kNarrowPaletteLimit) volume.widen();
  auto fill = [&](auto* grid) -> bool {
    using T = std::remove_pointer_t<decltype(grid)>;
    // Gaps are filled before the groups are written, because listed plain-air cells also read 0.
    // With 10 empty cells and 6 listed, all 10 first become the gap entry, and the 6 listed ones
    // are then set back to 0.
    if (empty > listed) {
      auto gap = BlockState::from_stored_text(kGapState);
      if (!gap) return raise_runtime_error(gap.error()), false;
      const auto g = static_cast<T>(volume.add_entry(*gap));
      for (std::uint64_t i = 0; i < volume.size(); ++i)
        if (grid[i] == 0) grid[i] = g;
    }
    for (const AirEntries::Group& group : air.groups) {
      T index = 0;
      if (group.name != "minecraft:air" || !group.properties.empty())
        index = static_cast<T>(volume.add_entry(BlockState::make(group.name, group.properties)));
      group.positions.for_each([&](BlockPosition p) {
        if (volume.box().contains(p)) grid[volume.index_of(p)] = index;
      });
    }
    return true;
  };
  // The grid is chosen after any widening above.
  return volume.wide() ? fill(volume.data32()) : fill(volume.data16());
}

// Prepares a palette and index grid for writing explicit air. Air states and structure_void are
// cleared from palette in place, and the positions that use air are gathered into AirEntries
// groups. trq keeps no air. mojang lists every air state, plain air included, and returns entries
// even when none are found. Other targets list only air that is not plain and return null when
// there is none.
Result<std::shared_ptr<const AirEntries>> listed_air_of(std::vector<StateRef>& palette,
                                                        const void* indices, unsigned index_bytes,
                                                        const Boundary& box,
                                                        std::string_view target) {
  if (target == "trq") {
    for (StateRef& s : palette)
      if (s && (s->is_air() || s->to_string() == kGapState)) s = StateRef();
    return std::shared_ptr<const AirEntries>();
  }
  const bool every_air = target == "mojang";
  // Palette index -> group in `air`, or -1 for a position that lists nothing.
  std::vector<std::int64_t> group_of(palette.size(), -1);
  auto air = std::make_shared<AirEntries>();
  air->complete = every_air;
  for (std::size_t i = 0; i < palette.size(); ++i) {
    StateRef& s = palette[i];
    if (!s) continue;
    if (s->to_string() == kGapState) {
      s = StateRef();
      continue;
    }
    if (!s->is_air()) continue;
    const bool plain = s->name() == "minecraft:air" && s->properties().empty();
    if (every_air || !plain) {
      // group_index is called per palette slot with the state's name and properties, and the
      // result is stored for that slot.
      group_of[i] = static_cast<std::int64_t>(air->group_index(s->name(), s->properties()));
    }
    s = StateRef();
  }
  const bool any =
      std::any_of(group_of.begin(), group_of.end(), [](std::int64_t g) { return g >= 0; });
  if (any) {
    const std::uint64_t size = box.volume();
    const auto d_y = static_cast<std::uint64_t>(box.d_y), d_z = static_cast<std::uint64_t>(box.d_z);
    auto scan = [&](auto* grid) -> Result<void> {
      for (std::uint64_t i = 0; i < size; ++i) {
        const auto v = static_cast<std::uint64_t>(grid[i]);
        // An index beyond the palette is treated as listing nothing.
        const std::int64_t g = v < group_of.size() ? group_of[v] : -1;
        if (g < 0) continue;
        // Checks for an interrupt on listed cells whose index is a multiple of 2^20.
        if ((i & 0xFFFFF) == 0) TESSRA_TRY(check_interrupt());
        // Cells run x-major, then y, then z. With d_y = 4 and d_z = 5, cell 27 is row 5, which is
        // x 1 and y 1, at z 2, each offset by the box minimum.
        const std::uint64_t row = i / d_z;
        air->groups[static_cast<std::size_t>(g)].positions.insert(BlockPosition{
            static_cast<std::int32_t>(box.min_x + static_cast<std::int64_t>(row / d_y)),
            static_cast<std::int32_t>(box.min_y + static_cast<std::int64_t>(row % d_y)),
            static_cast<std::int32_t>(box.min_z + static_cast<std::int64_t>(i % d_z))});
      }
      return {};
    };
    // index_bytes sets the element width of indices. Any value other than 1, 2 or 4 reads 8-byte
    // elements.
    switch (index_bytes) {
      case 1:
        TESSRA_TRY(scan(static_cast<const std::uint8_t*>(indices)));
        break;
      case 2:
        TESSRA_TRY(scan(static_cast<const std::uint16_t*>(indices)));
        break;
      case 4:
        TESSRA_TRY(scan(static_cast<const std::uint32_t*>(indices)));
        break;
      default:
        TESSRA_TRY(scan(static_cast<const std::uint64_t*>(indices)));
        break;
    }
  }
  // A structure target lists what the array lists, even no air at all.
  if (every_air || any) return std::shared_ptr<const AirEntries>(std::move(air));
  return std::shared_ptr<const AirEntries>();
}

}  // namespace tessra::py
