/*
 * Releases the GIL during long native work while letting signals such as Ctrl-C stop it.
 * Constructing an Unlocked saves the thread state and makes that object the thread's innermost
 * checkpoint, stacked on any outer one. The watched byte source and sink ask that checkpoint
 * before each read or write, and fail with kInterrupted once it says to stop. On the main thread,
 * keep_going retakes the GIL at most once per interval to run signal handlers and keeps any
 * exception raised. relock, or the destructor, puts that exception back after taking the GIL.
 */
#include "nogil.hpp"

#include <atomic>
#include <utility>

namespace tessra::py {
namespace {

constexpr auto kCheckInterval = std::chrono::milliseconds(50);

thread_local Checkpoint* innermost = nullptr;

// Signal handlers run only on the main thread, so other threads never need
// to take the GIL to look for them. 0 until first looked up.
std::atomic<unsigned long> main_thread_ident{0};

// Caches the main thread's ident from the threading module. On any failure the error is cleared
// and 0 is returned without being cached, so the lookup is tried again next time; Unlocked treats
// 0 as not the main thread.
unsigned long main_thread() {
  if (unsigned long known = main_thread_ident.load(std::memory_order_relaxed)) return known;
  unsigned long ident = 0;
  PyRef threading = PyRef::steal(PyImport_ImportModule("threading"));
  PyRef main = threading ? PyRef::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr)) : PyRef();
  PyRef value = main ? PyRef::steal(PyObject_GetAttrString(main.get(), "ident")) : PyRef();
  if (value) ident = PyLong_AsUnsignedLong(value.get());
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return 0;
  }
  main_thread_ident.store(ident, std::memory_order_relaxed);
  return ident;
}

// Takes the pending exception as a single object; before 3.12 it is normalized and its traceback
// is attached to it.
PyObject* fetch_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value && tb) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
#endif
}

void restore_exception(PyObject* exception) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exception);
#else
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
  Py_INCREF(type);
  PyErr_Restore(type, exception, PyException_GetTraceback(exception));
#endif
}

class WatchedSource final : public ByteSource {
 public:
  explicit WatchedSource(std::unique_ptr<ByteSource> inner) : inner_(std::move(inner)) {}
  Result<std::size_t> read(std::span<std::byte> out) override {
    // innermost is per thread, so reads on a thread with no Unlocked see no checkpoint and are
    // never interrupted.
    if (Checkpoint* c = innermost; c != nullptr && !c->keep_going()) return fail(kInterrupted);
    return inner_->read(out);
  }

 private:
  std::unique_ptr<ByteSource> inner_;
};

class WatchedSink final : public ByteSink {
 public:
  explicit WatchedSink(std::unique_ptr<ByteSink> inner) : inner_(std::move(inner)) {}
  Result<std::size_t> write(std::span<const std::byte> data) override {
    if (Checkpoint* c = innermost; c != nullptr && !c->keep_going()) return fail(kInterrupted);
    return inner_->write(data);
  }
  Result<void> flush() override { return inner_->flush(); }
  Result<void> finish() override { return inner_->finish(); }

 private:
  std::unique_ptr<ByteSink> inner_;
};

}  // namespace

// The main-thread lookup may import threading, so it must run before the GIL is released.
Unlocked::Unlocked() {
  const unsigned long main = main_thread();
  main_thread_ = main != 0 && main == PyThread_get_thread_ident();
  next_check_ = std::chrono::steady_clock::now() + kCheckInterval;
  // Stacks this checkpoint on the thread's previous one, which relock restores, so nested Unlocked
  // scopes must end in reverse order.
  outer_ = std::exchange(innermost, this);
  state_ = PyEval_SaveThread();
}

Unlocked::~Unlocked() {
  if (state_ != nullptr) (void)relock();
  // An exception nobody asked for is dropped with the GIL held.
  Py_XDECREF(exception_);
}

// Off the main thread, or once relocked, work is never stopped, because signal handlers run only
// on the main thread.
bool Unlocked::keep_going() noexcept {
  if (interrupted_) return false;
  if (!main_thread_ || state_ == nullptr) return true;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_check_) return true;
  next_check_ = now + kCheckInterval;
  PyEval_RestoreThread(state_);
  if (PyErr_CheckSignals() < 0) {
    interrupted_ = true;
    exception_ = fetch_exception();
  }
  state_ = PyEval_SaveThread();
  return !interrupted_;
}

// True when the work was interrupted, with the exception set again: the one a signal handler
// raised, or KeyboardInterrupt if none was kept and no other error is pending. A second call does
// not retake the GIL.
bool Unlocked::relock() noexcept {
  if (state_ != nullptr) {
    PyEval_RestoreThread(state_);
    state_ = nullptr;
    innermost = outer_;
  }
  if (!interrupted_) return false;
  if (exception_ != nullptr) {
    restore_exception(std::exchange(exception_, nullptr));
  } else if (!PyErr_Occurred()) {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
  }
  return true;
}

Checkpoint* active_checkpoint() noexcept { return innermost; }

std::unique_ptr<ByteSource> watched(std::unique_ptr<ByteSource> source) {
  return std::make_unique<WatchedSource>(std::move(source));
}

std::unique_ptr<ByteSink> watched(std::unique_ptr<ByteSink> sink) {
  return std::make_unique<WatchedSink>(std::move(sink));
}

}  // namespace tessra::py
