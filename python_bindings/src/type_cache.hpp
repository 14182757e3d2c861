#pragma once
/// `TypeCache`: the heap types (and exception types) of the module, made on
/// first use.

#include <atomic>

#include "pyref.hpp"

namespace tessra::py {

/// A heap type (or exception type) made on first use and kept for the life of
/// the process. Creation may race on free-threaded builds; the loser's type is
/// dropped, so everyone ends up with the same object.
class TypeCache {
 public:
  /// The cached object as a borrowed reference, or null with an exception set.
  template <class Make>
  PyObject* get(Make make) {
    if (PyObject* t = object_.load(std::memory_order_acquire)) return t;
    PyObject* made = make();
    if (!made) return nullptr;
    PyObject* expected = nullptr;
    if (!object_.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
      Py_DECREF(made);
      return expected;
    }
    return made;
  }

 private:
  std::atomic<PyObject*> object_{nullptr};
};

}  // namespace tessra::py
