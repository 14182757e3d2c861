/*
 * Turns failures into pending Python exceptions. Every message goes through lenient_text, and
 * raise_runtime_error for a core Error first raises its text, then fetches, normalizes and
 * restores that exception to attach the notes. The internal-failure type is created once through
 * internal_failure_cache and serves both check_thread and direct raises.
 */
#include "errors.hpp"

#include <string>

#include "type_cache.hpp"

namespace tessra::py {
namespace {

TypeCache internal_failure_cache;

}  // namespace

PyObject* lenient_text(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject* raise_text(PyObject* type, std::string_view message) {
  PyRef text = PyRef::steal(lenient_text(message));
  // When decoding fails, its own exception stays pending, so the caller still gets null with an
  // exception set.
  if (text) PyErr_SetObject(type, text.get());
  return nullptr;
}

PyObject* raise_runtime_error(std::string_view message) {
  return raise_text(PyExc_RuntimeError, message);
}

PyObject* raise_runtime_error(const Error& error) {
  raise_text(PyExc_RuntimeError, error.message);
  // Without notes, or when raising failed, the pending exception is left as it is.
  if (error.notes.empty() || !PyErr_Occurred()) return nullptr;
  PyObject* type;
  PyObject* value;
  PyObject* traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr && PyObject_HasAttrString(value, "add_note")) {
    for (const std::string& note : error.notes) {
      PyRef text = PyRef::steal(lenient_text(note));
      PyRef added =
          text ? PyRef::steal(PyObject_CallMethod(value, "add_note", "O", text.get())) : PyRef();
      // A failing note clears its own error and stops the loop, so the RuntimeError is what gets
      // restored.
      if (!added) {
        PyErr_Clear();
        break;
      }
    }
  }
  // Hands back the three references PyErr_Fetch gave out.
  PyErr_Restore(type, value, traceback);
  return nullptr;
}

bool check_reader_ready(bool entered, bool open, const char* action) {
  // With entered false and action "read" the message is "Cannot read without entering context",
  // even when the reader is also closed.
  if (action && !entered) {
    PyErr_Format(PyExc_RuntimeError, "Cannot %s without entering context", action);
    return false;
  }
  if (!open) {
    PyErr_SetString(PyExc_RuntimeError, "Reader is closed");
    return false;
  }
  return true;
}

PyObject* internal_failure_type() {
  return internal_failure_cache.get(
      [] { return PyErr_NewException("tessra.InternalFailure", PyExc_BaseException, nullptr); });
}

void raise_internal_failure(const char* message) {
  if (PyObject* type = internal_failure_type()) PyErr_SetString(type, message);
}

bool check_thread(unsigned long owner, const char* type_name) {
  if (owner == current_thread()) return true;
  std::string message = std::string(type_name) + " is unsendable, but sent to another thread";
  raise_internal_failure(message.c_str());
  return false;
}

void report_dropped_on_other_thread(const char* type_name) {
  ErrorStash stash;
  PyErr_Format(PyExc_RuntimeError, "%s is unsendable, but is being dropped on another thread",
               type_name);
  PyErr_WriteUnraisable(nullptr);
}

PyObject* no_memory(PyObject*) {
  // Any partly raised exception is dropped so that MemoryError alone is pending.
  PyErr_Clear();
  return PyErr_NoMemory();
}

}  // namespace tessra::py
