#pragma once
/// The object behind a `VoxelReader` and its state machine: entered, iterated,
/// closed, borrowed by a running call, bound to its thread. The type and its
/// methods are in `reader.*`, `save` in `save.*`.

#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "call.hpp"
#include "common/position.hpp"
#include "errors.hpp"
#include "pyref.hpp"
#include "stream/stream.hpp"
#include "value_classes.hpp"

namespace tessra::py {

/// The name of the type in thread-binding messages.
inline constexpr const char* kReaderName = "tessra::reader::VoxelReader";

struct VoxelReaderObject {
  PyObject_HEAD std::unique_ptr<SchematicInputStream> reader;
  /// The state objects handed out, one per core state.
  StateCache states;
  /// What `format()` says once the reader is closed.
  std::string closed_format;
  /// The Python file-like object deep inside `reader`, if any, so the cycle
  /// collector can see it. The adapter owns the reference and clears this
  /// when it goes.
  PyObject* source_object;
  unsigned long thread;
  /// 0: free; -1: a method is running; above 0: `__str__` is reading.
  int borrow;
  bool entered;
  bool iterated;
  /// Closed by an interrupt or a lack of memory: `__exit__` then lets that
  /// exception pass instead of complaining that the reader is closed.
  bool stopped;
};

[[nodiscard]] inline VoxelReaderObject* self_of(PyObject* o) {
  return reinterpret_cast<VoxelReaderObject*>(o);
}

/// Drops the core reader (remembering its format's name) and the state
/// objects.
void close_reader(VoxelReaderObject* r);

/// Runs core work for the reader. Absent when the work was stopped (Ctrl-C,
/// or an exception of the caller's own that must propagate) or ran out of
/// memory: that exception is raised and the reader closed, since the work
/// may have stopped anywhere.
template <class F>
auto on_core(VoxelReaderObject* r, F&& work) -> std::optional<std::invoke_result_t<F&>> {
  std::optional<std::invoke_result_t<F&>> result;
  bool finished;
  {
    CoreCall call;
    result = call.run(work);
    finished = call.finish();
  }
  if (!finished) {
    close_reader(r);
    r->stopped = true;
    return std::nullopt;
  }
  return result;
}

/// Holds the object for one method call: checks the thread, then that no
/// other call is running (only possible from inside a callback).
class Held {
 public:
  explicit Held(PyObject* self);
  ~Held() {
    if (held_) r_->borrow = 0;
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  explicit operator bool() const noexcept { return held_; }
  VoxelReaderObject* operator->() const noexcept { return r_; }
  VoxelReaderObject* get() const noexcept { return r_; }

 private:
  VoxelReaderObject* r_;
  bool held_ = false;
};

/// The checks before reading (see `check_reader_ready`): entered, unless
/// `action` is null, then open.
[[nodiscard]] inline bool ready(const VoxelReaderObject* r, const char* action) {
  return check_reader_ready(r->entered, r->reader != nullptr, action);
}

/// The boundary step shared by `boundary` and `save`. Raises on failure.
[[nodiscard]] std::optional<Boundary> take_boundary(VoxelReaderObject* r);

/// A reader method's work ran out of memory: the reader is closed (whatever
/// ran out may have stopped half way) and MemoryError raised. Returns null.
PyObject* reader_out_of_memory(PyObject* self);

/// A reader method as the method table stores it, running out of memory
/// turned into MemoryError.
template <auto Method>
PyCFunction method() {
  return guarded<Method, reader_out_of_memory>();
}

}  // namespace tessra::py
