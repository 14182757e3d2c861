#pragma once
/// How failures reach Python: core errors as exceptions, the module's own
/// internal-failure exception and the thread binding it guards, the checks a
/// reader makes before it reads, and running out of memory.

#include <new>
#include <stdexcept>
#include <string_view>

#include "common/error.hpp"
#include "pyref.hpp"

namespace tessra::py {

/// A new str of `text`, decoded leniently: a stray byte becomes U+FFFD instead
/// of a decoding error. Null with an exception set.
[[nodiscard]] PyObject* lenient_text(std::string_view text);

/// Raises `type` with `message` (a core error's text, or one that quotes
/// it), decoded leniently so a stray byte cannot replace the error with a
/// decoding error. Returns null.
PyObject* raise_text(PyObject* type, std::string_view message);
/// Raises RuntimeError with `message`: the way every core error reaches
/// Python, and the reader's own refusals. Returns null.
PyObject* raise_runtime_error(std::string_view message);
/// The same for a core error, with its notes added to the exception
/// (`add_note`, on Pythons that have it). Returns null.
PyObject* raise_runtime_error(const Error& error);

/// The checks a reader's method makes before it reads, in this order: that
/// its context was entered ("Cannot {action} without entering context"; not
/// checked when `action` is null), then that it is open ("Reader is closed").
/// False with RuntimeError set.
[[nodiscard]] bool check_reader_ready(bool entered, bool open, const char* action);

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

/// Runs `work`, or `instead` in its place when `work` runs out of memory:
/// std::bad_alloc, or std::length_error from a container asked for more than
/// it can hold.
template <class Work, class Instead>
auto unless_out_of_memory(Work&& work, Instead&& instead) -> decltype(work()) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return instead();
}

/// MemoryError in place of any pending exception, for a call whose work ran
/// out of memory. Returns null.
PyObject* no_memory(PyObject* self);

/// The function `Method` (a method or a module function, `self` first) with
/// running out of memory turned into `OutOfMemory(self)`.
template <auto Method, PyObject* (*OutOfMemory)(PyObject*)>
struct Guarded;
template <class... A, PyObject* (*Method)(PyObject*, A...), PyObject* (*OutOfMemory)(PyObject*)>
struct Guarded<Method, OutOfMemory> {
  static PyObject* call(PyObject* self, A... args) noexcept {
    return unless_out_of_memory([&] { return Method(self, args...); },
                                [&] { return OutOfMemory(self); });
  }
};

/// A guarded function as a method table stores it.
template <auto Method, PyObject* (*OutOfMemory)(PyObject*) = no_memory>
PyCFunction guarded() {
  return reinterpret_cast<PyCFunction>(
      reinterpret_cast<void (*)()>(&Guarded<Method, OutOfMemory>::call));
}

}  // namespace tessra::py
