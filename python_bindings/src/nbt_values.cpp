/*
 * Converts the core's NBT values to Python objects and back. Going out, value_to_python picks by
 * kind: numbers and arrays become instances of the `tessra.nbt` classes, strings become str,
 * compounds become dict and lists become the List class. Each class is looked up by name and held
 * in a per-class cache, and the public entry points resolve all of them before converting
 * anything. Coming in, FromPython walks a Python value recursively and takes the NBT kind from the
 * Python type, and from whether that type subclasses one of those classes. A shared Path records
 * the key or index being converted, so each error names where the fault lies.
 */
#include "nbt_values.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "errors.hpp"
#include "nbt/value.hpp"
#include "type_cache.hpp"

namespace tessra::py {
namespace {

using nbt::Kind;

// The classes of `tessra.nbt`, by the kind they stand for.
enum Class : std::size_t {
  // The enumerators index kClassNames and class_caches, so their order must match the names there;
  // kClasses is their count.
  kByte,
  kShort,
  kInt,
  kLong,
  kFloat,
  kDouble,
  kBytes,
  kInts,
  kLongs,
  kList,
  kClasses
};
// Attribute names read from `tessra.nbt`, in Class order: kBytes, kInts and kLongs map to the
// three array classes.
constexpr const char* kClassNames[kClasses] = {"Byte",      "Short",  "Int",       "Long",
                                               "Float",     "Double", "ByteArray", "IntArray",
                                               "LongArray", "List"};
// One TypeCache per Class, given the lookup in class_of.
TypeCache class_caches[kClasses];

// The lookup imports `tessra.nbt` and reads the attribute that kClassNames names for `c`; a failed
// import or a missing name returns null with that error set.
PyObject* class_of(Class c) {
  return class_caches[c].get([c]() -> PyObject* {
    PyRef module = PyRef::steal(PyImport_ImportModule("tessra.nbt"));
    if (!module) return nullptr;
    return PyObject_GetAttrString(module.get(), kClassNames[c]);
  });
}

// Resolves all ten classes up front and stops at the first that fails, so the entry points raise
// the import error before building any part of a value.
bool classes_ready() {
  for (std::size_t c = 0; c < kClasses; ++c)
    if (!class_of(static_cast<Class>(c))) return false;
  return true;
}

// Takes ownership of `plain` and calls the class with it, so an Int holding 5 becomes
// `tessra.nbt.Int(5)`; a null `plain` passes its pending error through without a call.
PyObject* make(Class c, PyObject* plain) {
  if (!plain) return nullptr;
  PyRef owned = PyRef::steal(plain);
  return PyObject_CallOneArg(class_of(c), owned.get());
}

PyObject* text(const std::string& s) {
  // Decoded strings are valid UTF-8; decoding leniently keeps a stray byte
  // from turning a whole list into an error.
  return lenient_text(s);
}

// Makes an empty instance of the class and fills it with the items' raw bytes; three ints give 12
// bytes. An empty vector passes "" because data() may be null.
template <class T>
PyObject* array(Class c, const std::vector<T>& items) {
  // The items are native-endian, as the array's `frombytes` expects; 'i'
  // and 'q' are four and eight bytes wherever CPython runs.
  PyRef made = PyRef::steal(PyObject_CallNoArgs(class_of(c)));
  if (!made) return nullptr;
  PyRef bytes = PyRef::steal(
      PyBytes_FromStringAndSize(items.empty() ? "" : reinterpret_cast<const char*>(items.data()),
                                static_cast<Py_ssize_t>(items.size() * sizeof(T))));
  if (!bytes) return nullptr;
  // If frombytes fails, the half-built instance is dropped and null is returned with its error
  // set.
  PyRef done = PyRef::steal(PyObject_CallMethod(made.get(), "frombytes", "O", bytes.get()));
  if (!done) return nullptr;
  return made.release();
}

PyObject* compound_to_python(const nbt::Compound& c);

// Elements are converted in order and appended one by one. An empty list has no element to show
// its kind, so a declared element kind other than End is stored as the `kind` attribute, using the
// name nbt::kind_name gives; list in FromPython reads it back.
PyObject* list_to_python(const nbt::List& l) {
  PyRef out = PyRef::steal(PyObject_CallNoArgs(class_of(kList)));
  if (!out) return nullptr;
  for (const nbt::Value& v : l) {
    PyRef item = PyRef::steal(value_to_python(v));
    if (!item || PyList_Append(out.get(), item.get()) < 0) return nullptr;
  }
  if (l.empty() && l.element_kind != Kind::End) {
    PyRef kind =
        PyRef::steal(PyUnicode_FromString(std::string(nbt::kind_name(l.element_kind)).c_str()));
    if (!kind || PyObject_SetAttrString(out.get(), "kind", kind.get()) < 0) return nullptr;
  }
  return out.release();
}

// Keys are decoded leniently like string values; each value goes through value_to_python.
PyObject* compound_to_python(const nbt::Compound& c) {
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) return nullptr;
  for (const nbt::Entry& e : c) {
    PyRef key = PyRef::steal(text(e.name));
    if (!key) return nullptr;
    PyRef item = PyRef::steal(value_to_python(e.value));
    if (!item || PyDict_SetItem(out.get(), key.get(), item.get()) < 0) return nullptr;
  }
  return out.release();
}

// Shared by the block entity and entity lists; `coordinate(item, axis)` makes the Python number
// for axis 0, 1 and 2 (x, y, z), and that is the only way the two lists differ.
template <class Item, class Coordinate>
PyObject* to_list(const std::vector<Item>& items, Coordinate coordinate) {
  if (!classes_ready()) return nullptr;
  PyRef out = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!out) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    PyRef x = PyRef::steal(coordinate(item, 0));
    PyRef y = PyRef::steal(coordinate(item, 1));
    PyRef z = PyRef::steal(coordinate(item, 2));
    PyRef id = PyRef::steal(text(item.id));
    PyRef data = PyRef::steal(compound_to_python(item.data));
    // All five parts are checked at once; on failure the PyRefs release whichever of them were
    // made.
    if (!x || !y || !z || !id || !data) return nullptr;
    PyObject* tuple = PyTuple_Pack(5, x.get(), y.get(), z.get(), id.get(), data.get());
    if (!tuple) return nullptr;
    // The slot takes over the tuple's reference; on an early return the list is dropped with the
    // slots filled so far.
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), tuple);
  }
  return out.release();
}

// ---------------------------------------------------------------------------
// Python -> NBT

/// Where in the value a fault lies, as Python would index it, for messages.
class Path {
 public:
  explicit Path(std::string root) : text_(std::move(root)) {}
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  // Returned by key and index: while a Step lives the path includes its step, and its destructor
  // cuts the text back to `size`. Callers keep it in a local so that the next sibling replaces the
  // step instead of adding to it. With root "block", key 'Items' and then index 2, the text reads
  // block['Items'][2].
  struct Step {
    Path& path;
    std::size_t size;
    ~Step() { path.text_.resize(size); }
  };
  // Shows the key by its repr, as Python code would index it; if repr or its UTF-8 form fails, the
  // error is cleared and "?" is shown.
  Step key(PyObject* k) {
    const std::size_t before = text_.size();
    PyRef shown = PyRef::steal(PyObject_Repr(k));
    const char* s = shown ? PyUnicode_AsUTF8(shown.get()) : nullptr;
    if (!s) PyErr_Clear();
    text_ += "[";
    text_ += s ? s : "?";
    text_ += "]";
    return Step{*this, before};
  }
  Step index(Py_ssize_t i) {
    const std::size_t before = text_.size();
    text_ += "[" + std::to_string(i) + "]";
    return Step{*this, before};
  }

 private:
  std::string text_;
};

// Converts one Python value tree into NBT and reports faults through the Path it is given, which
// must outlive it.
class FromPython {
 public:
  explicit FromPython(Path& path) : path_(path) {}

  // Depth 1 is the top value, so nesting fails only beyond kMaxDepth levels. The order of the
  // checks matters: bool comes before int because bool subclasses int, so True becomes Byte 1
  // rather than an Int.
  bool value(PyObject* o, nbt::Value& out, std::size_t depth) {
    if (depth > nbt::kMaxDepth)
      return fault(PyExc_ValueError,
                   "nested deeper than " + std::to_string(nbt::kMaxDepth) + " levels");
    PyTypeObject* t = Py_TYPE(o);
    if (PyBool_Check(o)) {
      out = nbt::Value::of_byte(o == Py_True ? 1 : 0);
      return true;
    }
    // The Int class is not tested: it and a plain int both fall to the Int range, so 2**31 fails
    // with the hint to use Long.
    if (PyLong_Check(o)) {
      long long v = 0;
      if (!integer(o, v)) return false;
      if (is(t, kByte)) return ranged(v, Kind::Byte, out);
      if (is(t, kShort)) return ranged(v, Kind::Short, out);
      if (is(t, kLong)) return ranged(v, Kind::Long, out);
      return ranged(v, Kind::Int, out);
    }
    if (PyFloat_Check(o)) {
      const double d = PyFloat_AS_DOUBLE(o);
      if (is(t, kFloat)) {
        // Only finite values beyond float's range are refused: 1e39 fails, while inf and nan pass
        // through the cast.
        if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
          return fault(PyExc_ValueError, repr(o) + " does not fit a Float");
        out = nbt::Value::of_float(static_cast<float>(d));
      } else {
        out = nbt::Value::of_double(d);
      }
      return true;
    }
    if (PyUnicode_Check(o)) {
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(o, &size);
      // Fails for a str holding lone surrogates; that error is raised again as a ValueError that
      // names the path.
      if (!data) return rethrow_as(PyExc_ValueError);
      out = nbt::Value::of_string(std::string(data, static_cast<std::size_t>(size)));
      return true;
    }
    if (PyDict_Check(o)) {
      nbt::Compound c;
      if (!compound(o, c, depth)) return false;
      out = nbt::Value::of_compound(std::move(c));
      return true;
    }
    if (PyList_Check(o) || PyTuple_Check(o)) return list(o, out, depth);
    // Any other object that exposes a buffer, such as bytes, bytearray, array.array or NumPy
    // arrays and scalars, is read as an array or a scalar.
    if (PyBytes_Check(o) || PyByteArray_Check(o) || PyObject_CheckBuffer(o)) return buffer(o, out);
    return fault(PyExc_TypeError, std::string("cannot be stored as NBT: a ") + t->tp_name);
  }

  // Entries are converted in dict order, and each key's Step lives while its item converts, so a
  // nested fault names that key. The first fault ends the loop, and the recursion guard is left on
  // every path once it has been entered.
  bool compound(PyObject* dict, nbt::Compound& out, std::size_t depth) {
    if (!PyDict_Check(dict))
      return fault(PyExc_TypeError, std::string("must be a dict, not ") + Py_TYPE(dict)->tp_name);
    if (Py_EnterRecursiveCall(" while converting NBT") != 0) return false;
    bool fine = true;
    Py_ssize_t pos = 0;
    PyObject *key, *item;
    out.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(dict)));
    while (fine && PyDict_Next(dict, &pos, &key, &item)) {
      if (!PyUnicode_Check(key)) {
        fine = fault(PyExc_TypeError, "has a key that is no str: " + repr(key));
        break;
      }
      Py_ssize_t size = 0;
      const char* name = PyUnicode_AsUTF8AndSize(key, &size);
      if (!name) {
        fine = rethrow_as(PyExc_ValueError);
        break;
      }
      auto step = path_.key(key);
      nbt::Value v;
      fine = value(item, v, depth + 1);
      if (fine) out.set(std::string(name, static_cast<std::size_t>(size)), std::move(v));
    }
    Py_LeaveRecursiveCall();
    return fine;
  }

 private:
  // A subclass test, so subclasses of the `tessra.nbt` classes keep their kind; a class that
  // cannot be found counts as no match.
  bool is(PyTypeObject* t, Class c) {
    PyObject* cls = class_of(c);
    return cls && PyType_IsSubtype(t, reinterpret_cast<PyTypeObject*>(cls));
  }

  // Bounded for messages: a repr longer than 80 characters keeps its first 77 plus "..."; a repr
  // that fails is cleared and shown as "?".
  static std::string repr(PyObject* o) {
    PyRef shown = PyRef::steal(PyObject_Repr(o));
    const char* s = shown ? PyUnicode_AsUTF8(shown.get()) : nullptr;
    if (!s) {
      PyErr_Clear();
      return "?";
    }
    std::string r(s);
    if (r.size() > 80) r = r.substr(0, 77) + "...";
    return r;
  }

  // Every message starts with the path, giving for example "block['Items'][2]: ...". It returns
  // false so callers can return it directly.
  bool fault(PyObject* type, const std::string& what) {
    PyErr_SetString(type, (path_.text() + ": " + what).c_str());
    return false;
  }

  // An error raised while converting, re-raised as `type` naming the path.
  bool rethrow_as(PyObject* type) {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyRef value = PyRef::steal(v);
    Py_XDECREF(t);
    Py_XDECREF(tb);
    // The original type and traceback are dropped; only the str of the exception value survives
    // into the new message, or "cannot be converted" if that also fails.
    PyRef shown = PyRef::steal(value ? PyObject_Str(value.get()) : nullptr);
    const char* s = shown ? PyUnicode_AsUTF8(shown.get()) : nullptr;
    if (!s) PyErr_Clear();
    return fault(type, s ? s : "cannot be converted");
  }

  // -1 with an error set is a real PyLong failure and passes through unchanged; an int beyond long
  // long is reported against Long, the widest kind.
  bool integer(PyObject* o, long long& v) {
    int overflow = 0;
    v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    if (overflow != 0) return fault(PyExc_ValueError, repr(o) + " does not fit a Long");
    return true;
  }

  // The first switch narrows [low, high] to the kind, while Long keeps the full int64 range that
  // integer already ensures. For example, 200 as a Byte fails. 3000000000 as a plain int fails as
  // an Int, and the message adds the hint to use Long.
  bool ranged(long long v, Kind kind, nbt::Value& out) {
    long long low = std::numeric_limits<std::int64_t>::min(),
              high = std::numeric_limits<std::int64_t>::max();
    switch (kind) {
      case Kind::Byte:
        low = -128, high = 127;
        break;
      case Kind::Short:
        low = -32768, high = 32767;
        break;
      case Kind::Int:
        low = std::numeric_limits<std::int32_t>::min(),
        high = std::numeric_limits<std::int32_t>::max();
        break;
      default:
        break;
    }
    if (v < low || v > high) {
      std::string message = std::to_string(v) + " does not fit a" +
                            (kind == Kind::Int ? "n " : " ") + std::string(nbt::kind_name(kind));
      if (kind == Kind::Int) message += " (a plain int is stored as an Int; use tessra.nbt.Long)";
      return fault(PyExc_ValueError, message);
    }
    switch (kind) {
      case Kind::Byte:
        out = nbt::Value::of_byte(static_cast<std::int8_t>(v));
        break;
      case Kind::Short:
        out = nbt::Value::of_short(static_cast<std::int16_t>(v));
        break;
      case Kind::Int:
        out = nbt::Value::of_int(static_cast<std::int32_t>(v));
        break;
      default:
        out = nbt::Value::of_long(static_cast<std::int64_t>(v));
        break;
    }
    return true;
  }

  // Takes a list or a tuple through the PySequence_Fast macros, which both types support directly.
  // The first element sets the element kind and each later element must match: for [1, 2.0] the
  // fault is reported at [1], a Double in a list of Int.
  bool list(PyObject* o, nbt::Value& out, std::size_t depth) {
    nbt::List l;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
    if (n > nbt::kMaxLength)
      return fault(PyExc_ValueError, "a list of " + std::to_string(n) +
                                         " elements is longer than NBT allows (" +
                                         std::to_string(nbt::kMaxLength) + ")");
    // Only an empty `tessra.nbt.List` has its `kind` attribute read. The value is compared by name
    // with each kind id from 1 to kMaxKindId; a missing attribute or an unknown name leaves
    // element_kind as nbt::List starts it.
    if (n == 0 && is(Py_TYPE(o), kList)) {
      PyRef kind = PyRef::steal(PyObject_GetAttrString(o, "kind"));
      if (!kind) PyErr_Clear();
      if (kind && PyUnicode_Check(kind.get())) {
        const char* name = PyUnicode_AsUTF8(kind.get());
        if (!name) return false;
        for (int k = 1; k <= nbt::kMaxKindId; ++k)
          if (nbt::kind_name(static_cast<Kind>(k)) == name) l.element_kind = static_cast<Kind>(k);
      }
    }
    if (Py_EnterRecursiveCall(" while converting NBT") != 0) return false;
    l.values.reserve(static_cast<std::size_t>(n));
    bool fine = true;
    for (Py_ssize_t i = 0; fine && i < n; ++i) {
      auto step = path_.index(i);
      nbt::Value v;
      fine = value(PySequence_Fast_GET_ITEM(o, i), v, depth + 1);
      if (!fine) break;
      if (i == 0) {
        l.element_kind = v.kind();
      } else if (v.kind() != l.element_kind) {
        fine = fault(PyExc_ValueError, "is a " + std::string(nbt::kind_name(v.kind())) +
                                           " in a list of " +
                                           std::string(nbt::kind_name(l.element_kind)) +
                                           " (the elements of an NBT list are of one kind)");
        break;
      }
      l.values.push_back(std::move(v));
    }
    Py_LeaveRecursiveCall();
    if (!fine) return false;
    out = nbt::Value::of_list(std::move(l));
    return true;
  }

  // Asks for a C-contiguous view with its format so that items can be copied whole; the Release
  // guard gives the view back on every return. A missing format counts as "B", unsigned bytes.
  bool buffer(PyObject* o, nbt::Value& out) {
    Py_buffer view;
    if (PyObject_GetBuffer(o, &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) < 0)
      return rethrow_as(PyExc_TypeError);
    struct Release {
      Py_buffer* v;
      ~Release() { PyBuffer_Release(v); }
    } release{&view};
    const std::string format = view.format ? view.format : "B";
    if (view.ndim == 0) return scalar(o, format, out);  // a NumPy scalar
    // Whole items only: a 12-byte view with 4-byte items gives 3, and take copies that many items
    // as raw bytes.
    const auto count = [&](std::size_t item) { return static_cast<std::size_t>(view.len) / item; };
    auto take = [&](auto& items) {
      items.resize(count(sizeof(items[0])));
      if (!items.empty()) std::memcpy(items.data(), view.buf, items.size() * sizeof(items[0]));
    };
    const bool bytes_like = PyBytes_Check(o) || PyByteArray_Check(o);
    // bytes and bytearray always become a ByteArray. Other buffers qualify only with one-byte
    // items in format 'b' or 'B', and not when they are IntArray or LongArray instances; 'B' is
    // then refused with a hint.
    if (bytes_like || ((format == "b" || format == "B") && view.itemsize == 1 &&
                       !is(Py_TYPE(o), kInts) && !is(Py_TYPE(o), kLongs))) {
      if (!bytes_like && format == "B")
        return fault(PyExc_TypeError,
                     "an array of unsigned bytes has no NBT kind (use tessra.nbt.ByteArray)");
      nbt::ByteArray items;
      take(items);
      out = nbt::Value::of_byte_array(std::move(items));
      return true;
    }
    // The width comes from itemsize, not from the letter, so 'l' goes to IntArray or LongArray
    // depending on the platform's long size.
    const bool signed_int = format == "i" || format == "l" || format == "q" || format == "=i" ||
                            format == "<i" || format == "=q" || format == "<q";
    if (signed_int && view.itemsize == 4) {
      nbt::IntArray items;
      take(items);
      out = nbt::Value::of_int_array(std::move(items));
      return true;
    }
    if (signed_int && view.itemsize == 8) {
      nbt::LongArray items;
      take(items);
      out = nbt::Value::of_long_array(std::move(items));
      return true;
    }
    return fault(PyExc_TypeError,
                 "an array of items of format '" + format +
                     "' has no NBT kind (ByteArray 'b', IntArray 'i', LongArray 'q')");
  }

  // A zero-dimensional buffer: any of e, f, d or g in the format makes a Double through
  // PyFloat_AsDouble. Anything else must support __index__ and becomes an Int, range-checked like
  // a plain int.
  bool scalar(PyObject* o, const std::string& format, nbt::Value& out) {
    if (format.find_first_of("efdg") != std::string::npos) {
      const double d = PyFloat_AsDouble(o);
      if (d == -1.0 && PyErr_Occurred()) return rethrow_as(PyExc_TypeError);
      out = nbt::Value::of_double(d);
      return true;
    }
    PyRef number = PyRef::steal(PyNumber_Index(o));
    if (!number) return rethrow_as(PyExc_TypeError);
    long long v = 0;
    return integer(number.get(), v) && ranged(v, Kind::Int, out);
  }

  Path& path_;
};

}  // namespace

// Numbers are made as plain Python numbers and wrapped by make, a Float being widened to double
// first; End has no value and gives None.
PyObject* value_to_python(const nbt::Value& v) {
  switch (v.kind()) {
    case Kind::Byte:
      return make(kByte, PyLong_FromLong(v.as_byte()));
    case Kind::Short:
      return make(kShort, PyLong_FromLong(v.as_short()));
    case Kind::Int:
      return make(kInt, PyLong_FromLong(v.as_int()));
    case Kind::Long:
      return make(kLong, PyLong_FromLongLong(v.as_long()));
    case Kind::Float:
      return make(kFloat, PyFloat_FromDouble(v.as_float()));
    case Kind::Double:
      return make(kDouble, PyFloat_FromDouble(v.as_double()));
    case Kind::String:
      return text(v.as_string());
    case Kind::ByteArray:
      return array(kBytes, v.as_byte_array());
    case Kind::IntArray:
      return array(kInts, v.as_int_array());
    case Kind::LongArray:
      return array(kLongs, v.as_long_array());
    case Kind::List:
      return list_to_python(v.as_list());
    case Kind::Compound:
      return compound_to_python(v.as_compound());
    case Kind::End:
      break;
  }
  Py_RETURN_NONE;
}

// Resolves the classes, then holds Python's recursion guard once around the whole conversion.
PyObject* nbt_to_python(const nbt::Value& v) {
  if (!classes_ready()) return nullptr;
  if (Py_EnterRecursiveCall(" while converting NBT") != 0) return nullptr;
  PyObject* out = value_to_python(v);
  Py_LeaveRecursiveCall();
  return out;
}

// Like nbt_to_python for a compound, but without the recursion guard.
PyObject* nbt_compound_to_python(const nbt::Compound& c) {
  if (!classes_ready()) return nullptr;
  return compound_to_python(c);
}

// Starts at depth 1, with `where` as the root of the path, so messages read "where[...]: ...".
bool nbt_from_python(PyObject* o, const std::string& where, nbt::Value& out) {
  if (!classes_ready()) return false;
  Path path(where);
  FromPython convert(path);
  return convert.value(o, out, 1);
}

// Input that is not a dict fails with a TypeError whose message starts with `where`.
bool nbt_compound_from_python(PyObject* o, const std::string& where, nbt::Compound& out) {
  if (!classes_ready()) return false;
  Path path(where);
  FromPython convert(path);
  return convert.compound(o, out, 1);
}

// Block entity positions are whole numbers, given to Python as int, axis by axis.
PyObject* block_entities_to_list(const std::vector<BlockEntity>& block_entities) {
  return to_list(block_entities, [](const BlockEntity& be, int axis) {
    const BlockPosition& p = be.position;
    return PyLong_FromLong(axis == 0 ? p.x : axis == 1 ? p.y : p.z);
  });
}

// Entity positions are indexed by axis and given to Python as float.
PyObject* entities_to_list(const std::vector<Entity>& entities) {
  return to_list(entities, [](const Entity& e, int axis) {
    return PyFloat_FromDouble(e.position[static_cast<std::size_t>(axis)]);
  });
}

}  // namespace tessra::py
