#pragma once
// Starting threads made to fail, so that the in-line paths of the code that
// would start them can be tested.

#include <system_error>

#include "common/thread.hpp"

namespace tessra::testing {

/// While it lives, `Thread::start` on this thread finds no thread to give.
class RefuseThreads {
 public:
  explicit RefuseThreads(bool refuse = true)
      : previous_(refuse ? set_thread_starter(&no_thread) : nullptr), installed_(refuse) {}
  ~RefuseThreads() {
    if (installed_) set_thread_starter(previous_);
  }
  RefuseThreads(const RefuseThreads&) = delete;
  RefuseThreads& operator=(const RefuseThreads&) = delete;

 private:
  static std::jthread no_thread(std::move_only_function<void(std::stop_token)>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  ThreadStarter previous_;
  bool installed_;
};

}  // namespace tessra::testing
