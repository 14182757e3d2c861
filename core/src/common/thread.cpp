/*
 * Runs a Thread's body through the calling thread's starter, turns a failure to start into false,
 * and records how the body ended under `mutex_` for `wait_for`, `ended` and `join`.
 */
#include "common/thread.hpp"

#include <system_error>

namespace tessra {

namespace {

std::jthread system_start(std::move_only_function<void(std::stop_token)> entry) {
  return std::jthread(std::move(entry));
}

// Per thread, so a test that refuses threads leaves every other thread alone.
thread_local ThreadStarter current_starter = nullptr;

}  // namespace

ThreadStarter set_thread_starter(ThreadStarter starter) noexcept {
  // The replaced starter is returned, so a test can put it back afterwards.
  return std::exchange(current_starter, starter);
}

Thread::~Thread() {
  request_stop();
  (void)join();
}

bool Thread::launch(std::move_only_function<void(std::stop_token)> entry) noexcept {
  try {
    thread_ = (current_starter != nullptr ? current_starter : system_start)(std::move(entry));
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  started_ = thread_.joinable();
  return started_;
}

void Thread::finish(ThreadEnd end) noexcept {
  std::lock_guard lock(mutex_);
  end_ = end;
  // Set under the mutex, so a `wait_for` that checks it under the same lock cannot miss the
  // notify; the release store pairs with the acquire load in `ended`.
  ended_.store(true, std::memory_order_release);
  ended_signal_.notify_all();
}

void Thread::request_stop() noexcept {
  if (thread_.joinable()) thread_.request_stop();
}

bool Thread::wait_for(std::chrono::nanoseconds timeout) noexcept {
  if (!running()) return true;
  std::unique_lock lock(mutex_);
  return ended_signal_.wait_for(lock, timeout,
                                [this] { return ended_.load(std::memory_order_relaxed); });
}

ThreadEnd Thread::join() noexcept {
  if (!thread_.joinable()) return ThreadEnd::returned;
  thread_.join();
  // Read only after the join, which orders the body's write to `end_` before this read.
  return end_;
}

}  // namespace tessra
