#pragma once
/// Running core work for one Python call: other threads run while the work
/// is long, a signal (Ctrl-C) stops it within a fraction of a second, its
/// notices go to the `tessra` logger, and the Python exceptions that must
/// reach the caller as themselves are kept until the work has stopped.

#include <chrono>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/observer.hpp"
#include "errors.hpp"
#include "pyref.hpp"

namespace tessra::py {

class CoreCall final : public Observer {
 public:
  /// Call with the interpreter held.
  CoreCall() noexcept;
  /// Takes the interpreter back if the work let it go; drops a kept exception
  /// that `finish` did not raise.
  ~CoreCall() override;
  CoreCall(const CoreCall&) = delete;
  CoreCall& operator=(const CoreCall&) = delete;

  /// The innermost call running on this thread, or null.
  [[nodiscard]] static CoreCall* current() noexcept;

  /// Runs `work`; absent when it ran out of memory.
  template <class F>
  std::optional<std::invoke_result_t<F&>> run(F& work) {
    using Outcome = std::optional<std::invoke_result_t<F&>>;
    return unless_out_of_memory([&]() -> Outcome { return work(); },
                                [&]() -> Outcome {
                                  out_of_memory_ = true;
                                  return std::nullopt;
                                });
  }

  /// Takes the interpreter back. When the work was stopped (a kept exception)
  /// or ran out of memory, raises that and returns false.
  [[nodiscard]] bool finish();

  /// Interpreter held: keeps the pending Python exception to raise after the
  /// work, and stops the work.
  void keep_pending_exception();
  /// Whether the work is to stop: byte I/O through Python then fails at once.
  [[nodiscard]] bool stopping() const noexcept { return kept_ != nullptr; }
  /// The work calls Python for its bytes: letting the interpreter go between
  /// chunks would cost a wait for it at every chunk while another thread is
  /// busy, so from the next poll on it is held and handed over in turns.
  void uses_python_io() noexcept { python_io_ = true; }

  bool should_stop() override;
  void notice(Level level, std::string_view line) override;

 private:
  void let_go() noexcept;
  void take_back() noexcept;

  ScopedObserver installed_;
  CoreCall* outer_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point next_check_;
  PyThreadState* released_ = nullptr;
  PyObject* kept_ = nullptr;  // the exception object
  PyRef logger_;
  bool out_of_memory_ = false;
  bool python_io_ = false;
  bool watch_signals_ = true;
  bool main_thread_known_ = false;
};

/// Whether the pending exception is one that file-like objects and callbacks
/// may not turn into text: KeyboardInterrupt or SystemExit.
[[nodiscard]] bool pending_exception_must_propagate() noexcept;

}  // namespace tessra::py
