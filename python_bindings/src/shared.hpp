#pragma once
/// The value classes handed to Python (`PyBlock`, `PyBlockState`,
/// `PyBlockPosition`, `PyBoundary`), the module's internal-failure exception
/// and the thread binding shared by every object that holds block states.

#include "pyref.hpp"

#include <atomic>
#include <vector>

#include "common/block_state.hpp"
#include "common/position.hpp"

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

/// The exception for failures of the binding layer itself (use from the wrong
/// thread, NumPy missing). Derived from BaseException so that `except
/// Exception` does not swallow it. Borrowed; null with an exception set.
[[nodiscard]] PyObject* internal_failure_type();
/// Raises the internal-failure exception with `message`.
void raise_internal_failure(const char* message);

/// The identity the thread-bound objects remember.
[[nodiscard]] inline unsigned long current_thread() noexcept { return PyThread_get_thread_ident(); }

/// True when called on `owner`; otherwise raises the internal-failure
/// exception "{type_name} is unsendable, but sent to another thread".
[[nodiscard]] bool check_thread(unsigned long owner, const char* type_name);

/// Reports through the unraisable-exception hook that a thread-bound object
/// was released on another thread (its core data is leaked by the caller).
void report_dropped_on_other_thread(const char* type_name);

/// A new `PyBlock` taking over the block's state reference.
[[nodiscard]] PyObject* new_py_block(Block&& block, unsigned long thread);
/// A new list of `PyBlock`, moving every state reference out of `blocks`.
[[nodiscard]] PyObject* blocks_to_list(std::vector<Block>& blocks);
/// Loads NumPy's C API on first use; false with the internal-failure
/// exception set when NumPy is missing.
[[nodiscard]] bool numpy_available();

/// A new `PyBoundary` holding the six values bit for bit.
[[nodiscard]] PyObject* new_py_boundary(const Boundary& boundary);

}  // namespace tessra::py
