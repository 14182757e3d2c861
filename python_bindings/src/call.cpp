#include "call.hpp"

namespace tessra::py {
namespace {

using Clock = std::chrono::steady_clock;

// Work shorter than this keeps the interpreter: letting it go costs a round
// trip to get it back whenever another thread is busy.
constexpr auto kHoldAtMost = std::chrono::milliseconds(2);
// How often long work looks for signals, which needs the interpreter.
constexpr auto kCheckEvery = std::chrono::milliseconds(50);
// Work that holds the interpreter offers it to other threads this often, as
// the interpreter's own loop does.
constexpr auto kTurn = std::chrono::milliseconds(5);

thread_local CoreCall* innermost = nullptr;

/// Whether the calling thread is Python's main thread, the only one that runs
/// signal handlers. Without the threading module there is no other. The call
/// into Python may run a signal handler: its KeyboardInterrupt or SystemExit
/// is left pending for the caller.
bool on_main_thread() {
  PyRef name = PyRef::steal(PyUnicode_FromString("threading"));
  PyRef threading = name ? PyRef::steal(PyImport_GetModule(name.get())) : PyRef();
  PyRef main = threading
                   ? PyRef::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr))
                   : PyRef();
  PyRef ident = main ? PyRef::steal(PyObject_GetAttrString(main.get(), "ident")) : PyRef();
  const unsigned long id = ident ? PyLong_AsUnsignedLong(ident.get()) : 0;
  if (PyErr_Occurred()) {
    if (!pending_exception_must_propagate()) PyErr_Clear();
    return true;
  }
  return id == PyThread_get_thread_ident();
}

/// The pending exception as one object (with its traceback), cleared.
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

/// Raises `exception` again, taking over the reference.
void restore_exception(PyObject* exception) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exception);
#else
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
  Py_INCREF(type);
  PyErr_Restore(type, exception, PyException_GetTraceback(exception));
#endif
}

}  // namespace

bool pending_exception_must_propagate() noexcept {
  return PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) ||
         PyErr_ExceptionMatches(PyExc_SystemExit);
}

CoreCall::CoreCall() noexcept : installed_(*this), outer_(innermost), started_(Clock::now()) {
  next_check_ = started_ + kCheckEvery;
  innermost = this;
}

CoreCall::~CoreCall() {
  take_back();
  Py_XDECREF(kept_);
  innermost = outer_;
}

CoreCall* CoreCall::current() noexcept { return innermost; }

void CoreCall::let_go() noexcept {
  if (!released_) released_ = PyEval_SaveThread();
}

void CoreCall::take_back() noexcept {
  if (released_) PyEval_RestoreThread(std::exchange(released_, nullptr));
}

bool CoreCall::finish() {
  take_back();
  if (kept_) {
    restore_exception(std::exchange(kept_, nullptr));
    return false;
  }
  if (out_of_memory_) {
    PyErr_NoMemory();
    return false;
  }
  return true;
}

void CoreCall::keep_pending_exception() {
  PyObject* exception = fetch_exception();
  if (kept_) {
    Py_XDECREF(exception);  // the first one stopped the work already
    return;
  }
  kept_ = exception;
}

bool CoreCall::should_stop() {
  if (kept_) return true;
  const Clock::time_point now = Clock::now();
  if (python_io_) {
    take_back();
    if (now < next_check_) return false;
    next_check_ = now + kTurn;
    if (PyErr_CheckSignals() < 0) {
      keep_pending_exception();
      return true;
    }
    let_go();
    take_back();
    return false;
  }
  if (now < next_check_ && (released_ || now - started_ < kHoldAtMost)) return false;
  next_check_ = now + kCheckEvery;
  if (watch_signals_) {
    take_back();
    if (PyErr_CheckSignals() < 0) keep_pending_exception();
  }
  if (!kept_ && now - started_ >= kHoldAtMost) {
    // Signals reach the main thread only; elsewhere the work runs unwatched.
    if (!released_ && !main_thread_known_) {
      main_thread_known_ = true;
      watch_signals_ = on_main_thread();
      if (PyErr_Occurred()) keep_pending_exception();
    }
    let_go();
  }
  return kept_ != nullptr;
}

void CoreCall::notice(Level level, std::string_view line) {
  if (kept_) return;
  const PyGILState_STATE state = PyGILState_Ensure();
  if (!logger_) {
    PyRef logging = PyRef::steal(PyImport_ImportModule("logging"));
    if (logging)
      logger_ = PyRef::steal(PyObject_CallMethod(logging.get(), "getLogger", "s", "tessra"));
  }
  if (logger_) {
    PyRef text = PyRef::steal(lenient_text(line));
    if (text) {
      PyRef done = PyRef::steal(PyObject_CallMethod(
          logger_.get(), level == Level::kInfo ? "info" : "warning", "O", text.get()));
    }
  }
  // A failing logging set-up is the caller's own code failing: it stops the work.
  if (PyErr_Occurred()) keep_pending_exception();
  PyGILState_Release(state);
}

}  // namespace tessra::py
