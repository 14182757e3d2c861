#pragma once
/// The value classes handed to Python (`PyBlock`, `PyBlockState`,
/// `PyBlockPosition`, `PyBoundary`) and the cache of state objects a reader
/// shares between its blocks.

#include <unordered_map>
#include <vector>

#include "common/block_state.hpp"
#include "common/position.hpp"
#include "errors.hpp"
#include "pyref.hpp"

namespace tessra::py {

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
