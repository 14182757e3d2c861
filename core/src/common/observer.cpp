/*
 * Keeps one observer pointer per thread; each ScopedObserver installs its own and restores the
 * previous on destruction, so nested scopes unwind in reverse order.
 */
#include "common/observer.hpp"

namespace tessra {

namespace {
thread_local Observer* current = nullptr;
}  // namespace

ScopedObserver::ScopedObserver(Observer& observer) noexcept : previous_(current) {
  current = &observer;
}

ScopedObserver::~ScopedObserver() { current = previous_; }

Result<void> check_interrupt() {
  if (current != nullptr && current->should_stop()) return fail(kInterrupted);
  return {};
}

void notice(Observer::Level level, std::string_view line) {
  if (current != nullptr) current->notice(level, line);
}

}  // namespace tessra
