#pragma once
/// Whoever runs a long core operation can watch it: ask it to stop between
/// chunks of work, and receive the notices it has for a user. The watcher is
/// installed per thread for the length of a call, so readers deep inside
/// detection need no plumbing. With none installed, work never stops early
/// and notices go nowhere.

#include <string_view>

#include "common/error.hpp"

namespace tessra {

/// The message of work stopped because the observer asked for it.
inline constexpr const char* kInterrupted = "interrupted";

class Observer {
 public:
  enum class Level { kInfo, kWarning };

  virtual ~Observer() = default;
  /// Polled between chunks of work (every few kilobytes or thousands of
  /// positions); true makes the work fail with `kInterrupted`. Must be cheap.
  [[nodiscard]] virtual bool should_stop() { return false; }
  /// One line for the user, such as a legacy block that was converted.
  virtual void notice(Level /*level*/, std::string_view /*line*/) {}
};

/// Installs `observer` on the calling thread until destroyed, then puts back
/// the one it replaced (calls may nest).
class ScopedObserver {
 public:
  explicit ScopedObserver(Observer& observer) noexcept;
  ~ScopedObserver();
  ScopedObserver(const ScopedObserver&) = delete;
  ScopedObserver& operator=(const ScopedObserver&) = delete;

 private:
  Observer* previous_;
};

/// `kInterrupted` when the calling thread's observer asks to stop.
[[nodiscard]] Result<void> check_interrupt();
/// Hands `line` to the calling thread's observer, if any.
void notice(Observer::Level level, std::string_view line);

}  // namespace tessra
