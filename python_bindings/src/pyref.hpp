#pragma once
/// `PyRef`: one visible owner per Python reference.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace tessra::py {

/// An owned (strong) reference to a Python object, released on destruction.
class PyRef {
 public:
  PyRef() noexcept = default;
  PyRef(const PyRef& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
  PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ~PyRef() { Py_XDECREF(p_); }

  PyRef& operator=(PyRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }

  /// Adopts a new reference, such as the result of a C API call (may be null).
  [[nodiscard]] static PyRef steal(PyObject* p) noexcept {
    PyRef r;
    r.p_ = p;
    return r;
  }
  /// Takes an additional reference to an object borrowed from elsewhere.
  [[nodiscard]] static PyRef borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return steal(p);
  }

  [[nodiscard]] PyObject* get() const noexcept { return p_; }
  /// Hands the reference to the caller (for C API calls that steal, and returns).
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

/// Keeps a pending Python exception aside for the lifetime of this object, so
/// code that must call into Python (releasing objects, flushing buffers) can
/// run while an exception is on its way out.
class ErrorStash {
 public:
  ErrorStash() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    exc_ = PyErr_GetRaisedException();
#else
    PyErr_Fetch(&type_, &value_, &tb_);
#endif
  }
  ~ErrorStash() {
#if PY_VERSION_HEX >= 0x030C0000
    if (exc_) PyErr_SetRaisedException(exc_);
#else
    if (type_) PyErr_Restore(type_, value_, tb_);
#endif
  }
  ErrorStash(const ErrorStash&) = delete;
  ErrorStash& operator=(const ErrorStash&) = delete;

 private:
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* exc_ = nullptr;
#else
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* tb_ = nullptr;
#endif
};

}  // namespace tessra::py
