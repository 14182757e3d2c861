#pragma once
/// The one way the core runs work on a thread of its own. Every caller can do
/// the same work in line, so a thread that cannot start is a result to act
/// on, never an exception; and a body that runs out of memory ends with that
/// outcome for the joining side to report, instead of terminating the process.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

namespace tessra {

/// How a thread's body ended, as its joiner sees it.
enum class ThreadEnd {
  /// The body returned, or no thread was running.
  returned,
  /// The body threw `std::bad_alloc` or `std::length_error` (a container asked
  /// to outgrow what it can address): it did not finish its work.
  out_of_memory,
};

/// What starts the system thread behind a `Thread`. Its failures are those
/// of `std::jthread`'s constructor: `std::system_error` when the system has
/// no thread to give, `std::bad_alloc`.
using ThreadStarter = std::jthread (*)(std::move_only_function<void(std::stop_token)> entry);

/// Makes `starter` the one `Thread::start` uses on the calling thread (null:
/// the system's) and returns the one it replaces. Tests use it to make
/// starting fail and reach the callers' in-line paths.
ThreadStarter set_thread_starter(ThreadStarter starter) noexcept;

/// A body run on a thread of its own, at most once per object. The body
/// takes a `std::stop_token` (or nothing) and must throw nothing but
/// `std::bad_alloc` or `std::length_error`, which end it as `out_of_memory`.
/// Destruction asks the body to stop and joins it, so an object whose body
/// uses other members is declared after them. Only the owning thread calls
/// the members; the body may run while they do.
class Thread {
 public:
  Thread() noexcept = default;
  /// Requests a stop and joins; the outcome is lost.
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  /// Runs `body` on a new thread; true when it started. False, with `body`
  /// dropped and nothing running, when the system has no thread
  /// (`std::system_error`) or no memory (`std::bad_alloc`) to give, or when
  /// this object already ran a body: the caller then does the work in line.
  template <class Body>
  [[nodiscard]] bool start(Body body) noexcept {
    if (started_) return false;
    try {
      return launch([this, body = std::move(body)](std::stop_token token) mutable noexcept {
        if constexpr (std::is_invocable_v<Body&, std::stop_token>) {
          run([&] { body(std::move(token)); });
        } else {
          run([&] { body(); });
        }
      });
    } catch (const std::bad_alloc&) {  // the body's type erasure
      return false;
    }
  }

  /// Whether a body was started and not yet joined.
  [[nodiscard]] bool running() const noexcept { return thread_.joinable(); }
  /// Asks the body to stop: its token says so from now on, and condition
  /// variables waiting with it wake. The body decides when to return.
  void request_stop() noexcept;
  /// Whether the body has ended (true when none runs).
  [[nodiscard]] bool ended() const noexcept {
    return !running() || ended_.load(std::memory_order_acquire);
  }
  /// Waits at most `timeout` for the body to end; whether it has.
  [[nodiscard]] bool wait_for(std::chrono::nanoseconds timeout) noexcept;
  /// Waits for the body to end and says how; `returned` when none ran. What
  /// the body wrote is visible here afterwards.
  ThreadEnd join() noexcept;

 private:
  template <class Call>
  void run(const Call& call) noexcept {
    ThreadEnd end = ThreadEnd::returned;
    try {
      call();
    } catch (const std::bad_alloc&) {
      end = ThreadEnd::out_of_memory;
    } catch (const std::length_error&) {
      end = ThreadEnd::out_of_memory;
    }
    finish(end);
  }
  bool launch(std::move_only_function<void(std::stop_token)> entry) noexcept;
  void finish(ThreadEnd end) noexcept;

  std::mutex mutex_;
  std::condition_variable ended_signal_;
  std::atomic<bool> ended_{false};
  ThreadEnd end_ = ThreadEnd::returned;  // the body's until `ended_`
  bool started_ = false;
  std::jthread thread_;
};

}  // namespace tessra
