#pragma once
/// The value classes handed to Python (`PyBlock`, `PyBlockState`,
/// `PyBlockPosition`, `PyBoundary`), the module's internal-failure exception
/// and the thread binding shared by every object that holds block states.

#include "pyref.hpp"

#include <atomic>
#include <unordered_map>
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

/// The one `PyBlockState` of each core state a reader hands out, so blocks of
/// one state share it (and its cached text). Used on the owner thread only.
class StateCache {
 public:
  StateCache() = default;
  StateCache(const StateCache&) = delete;
  StateCache& operator=(const StateCache&) = delete;
  ~StateCache() { clear(); }

  /// The object for `state` (borrowed), made on first use; null with an
  /// exception set.
  [[nodiscard]] PyObject* get(const BlockState* state, unsigned long thread);
  /// Releases every object (interpreter held, owner thread).
  void clear() noexcept;
  /// Forgets every object without releasing it (from another thread).
  void abandon() noexcept;

 private:
  std::unordered_map<const BlockState*, PyObject*> objects_;
  const BlockState* last_state_ = nullptr;
  PyObject* last_object_ = nullptr;
};

/// A new `PyBlock` for `block`, its state taken from `states`.
[[nodiscard]] PyObject* new_py_block(const Block& block, StateCache& states, unsigned long thread);
/// A new list of `PyBlock`, one per block, in order.
[[nodiscard]] PyObject* blocks_to_list(const std::vector<Block>& blocks, StateCache& states);
/// Loads NumPy's C API on first use; false with the internal-failure
/// exception set when NumPy is missing.
[[nodiscard]] bool numpy_available();

/// A new `PyBoundary` holding the six values bit for bit.
[[nodiscard]] PyObject* new_py_boundary(const Boundary& boundary);

}  // namespace tessra::py
