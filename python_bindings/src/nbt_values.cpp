#include "nbt_values.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

#include "errors.hpp"
#include "nbt/value.hpp"

namespace tessra::py {
namespace {

using nbt::Kind;

/// Turns NBT values into plain Python ones: compound -> dict, list -> list,
/// string -> str, integer kinds -> int, Float and Double -> float, arrays ->
/// `array.array` of the matching type code ('b', 'i', 'q').
class Converter {
 public:
  bool ready() {
    PyRef module = PyRef::steal(PyImport_ImportModule("array"));
    if (!module) return false;
    array_type_ = PyRef::steal(PyObject_GetAttrString(module.get(), "array"));
    return static_cast<bool>(array_type_);
  }

  PyObject* value(const nbt::Value& v) {
    switch (v.kind()) {
      case Kind::Byte:
        return PyLong_FromLong(v.as_byte());
      case Kind::Short:
        return PyLong_FromLong(v.as_short());
      case Kind::Int:
        return PyLong_FromLong(v.as_int());
      case Kind::Long:
        return PyLong_FromLongLong(v.as_long());
      case Kind::Float:
        return PyFloat_FromDouble(v.as_float());
      case Kind::Double:
        return PyFloat_FromDouble(v.as_double());
      case Kind::String:
        return text(v.as_string());
      case Kind::ByteArray:
        return array("b", v.as_byte_array());
      case Kind::IntArray:
        return array("i", v.as_int_array());
      case Kind::LongArray:
        return array("q", v.as_long_array());
      case Kind::List: {
        const nbt::List& l = v.as_list();
        PyRef out = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(l.size())));
        if (!out) return nullptr;
        for (std::size_t i = 0; i < l.size(); ++i) {
          PyObject* item = value(l[i]);
          if (!item) return nullptr;
          PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), item);
        }
        return out.release();
      }
      case Kind::Compound:
        return compound(v.as_compound());
      case Kind::End:
        break;
    }
    Py_RETURN_NONE;
  }

  PyObject* compound(const nbt::Compound& c) {
    PyRef out = PyRef::steal(PyDict_New());
    if (!out) return nullptr;
    for (const nbt::Entry& e : c) {
      PyRef key = PyRef::steal(text(e.name));
      if (!key) return nullptr;
      PyRef item = PyRef::steal(value(e.value));
      if (!item || PyDict_SetItem(out.get(), key.get(), item.get()) < 0) return nullptr;
    }
    return out.release();
  }

  static PyObject* text(const std::string& s) {
    // Decoded strings are valid UTF-8; decoding leniently keeps a stray byte
    // from turning a whole list into an error.
    return lenient_text(s);
  }

 private:
  template <class T>
  PyObject* array(const char* code, const std::vector<T>& items) {
    // The items are native-endian, as `frombytes` expects; 'i' and 'q' are
    // four and eight bytes wherever CPython runs.
    // A null pointer would make None of it, which `array` refuses.
    const char* bytes = items.empty() ? "" : reinterpret_cast<const char*>(items.data());
    return PyObject_CallFunction(array_type_.get(), "sy#", code, bytes,
                                 static_cast<Py_ssize_t>(items.size() * sizeof(T)));
  }

  PyRef array_type_;
};

template <class Item, class Coordinate>
PyObject* to_list(const std::vector<Item>& items, Coordinate coordinate) {
  Converter convert;
  if (!convert.ready()) return nullptr;
  PyRef out = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!out) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    PyRef x = PyRef::steal(coordinate(item, 0));
    PyRef y = PyRef::steal(coordinate(item, 1));
    PyRef z = PyRef::steal(coordinate(item, 2));
    PyRef id = PyRef::steal(Converter::text(item.id));
    PyRef data = PyRef::steal(convert.compound(item.data));
    if (!x || !y || !z || !id || !data) return nullptr;
    PyObject* tuple = PyTuple_Pack(5, x.get(), y.get(), z.get(), id.get(), data.get());
    if (!tuple) return nullptr;
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), tuple);
  }
  return out.release();
}

}  // namespace

PyObject* block_entities_to_list(const std::vector<BlockEntity>& block_entities) {
  return to_list(block_entities, [](const BlockEntity& be, int axis) {
    const BlockPosition& p = be.position;
    return PyLong_FromLong(axis == 0 ? p.x : axis == 1 ? p.y : p.z);
  });
}

PyObject* entities_to_list(const std::vector<Entity>& entities) {
  return to_list(entities, [](const Entity& e, int axis) {
    return PyFloat_FromDouble(e.position[static_cast<std::size_t>(axis)]);
  });
}

}  // namespace tessra::py
