/*
 * Implements the shared state helpers of `VoxelReaderObject`: closing the reader, the per-call
 * borrow guard, the boundary step used by `boundary` and `save`, and the out-of-memory recovery.
 */
#include "reader_object.hpp"

#include <utility>

namespace tessra::py {

void close_reader(VoxelReaderObject* r) {
  r->source_object = nullptr;
  // Moved out first, so `r->reader` is already null while the stream is being destroyed.
  std::unique_ptr<SchematicInputStream> reader = std::move(r->reader);
  ErrorStash stash;
  if (reader) r->closed_format.assign(reader->format_name());
  reader.reset();
  // Cleared after the stream, so the state objects go last.
  r->states.clear();
}

Held::Held(PyObject* self) : r_(self_of(self)) {
  if (!check_thread(r_->thread, kReaderName)) return;
  if (r_->borrow != 0) {
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    return;
  }
  // -1 marks a running method; `~Held` sets it back to 0 only when this constructor got this far.
  r_->borrow = -1;
  held_ = true;
}

std::optional<Boundary> take_boundary(VoxelReaderObject* r) {
  if (!ready(r, "get boundary")) return std::nullopt;
  auto found = on_core(r, [&] { return r->reader->boundary(); });
  if (!found) return std::nullopt;
  auto& boundary = *found;
  if (!boundary) {
    raise_runtime_error(boundary.error());
    return std::nullopt;
  }
  if (!*boundary) {
    PyErr_SetString(PyExc_RuntimeError, "Boundary information not available");
    return std::nullopt;
  }
  return **boundary;
}

PyObject* reader_out_of_memory(PyObject* self) {
  // The pending MemoryError is dropped before closing; it is raised afresh at the end.
  PyErr_Clear();
  VoxelReaderObject* r = self_of(self);
  // Whatever ran out of memory may have stopped half way: nothing of it is
  // used again.
  if (r->thread == current_thread() && r->borrow == 0) {
    close_reader(r);
    r->stopped = true;
  }
  PyErr_Clear();
  return PyErr_NoMemory();
}

}  // namespace tessra::py
