// The thread helper: a body runs, stops when asked, is joined however its
// owner lets go, hands back running out of memory, and a thread that cannot
// start is a result, never an exception.

#include "common/thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "support/threads.hpp"

namespace tessra {
namespace {

using namespace std::chrono_literals;

// Holds a body until opened.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened_signal;
  bool opened = false;
  void open() {
    std::lock_guard lock(mutex);
    opened = true;
    opened_signal.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    opened_signal.wait(lock, [this] { return opened; });
  }
};

TEST(Thread, RunsItsBodyOnceAndJoinSeesWhatItWrote) {
  Thread thread;
  EXPECT_FALSE(thread.running());
  EXPECT_TRUE(thread.ended());
  EXPECT_EQ(thread.join(), ThreadEnd::returned);  // nothing ran

  std::vector<int> written;  // unguarded: join orders it
  std::thread::id ran_on;
  ASSERT_TRUE(thread.start([&] {
    ran_on = std::this_thread::get_id();
    for (int i = 0; i < 1000; ++i) written.push_back(i);
  }));
  EXPECT_TRUE(thread.running());
  EXPECT_EQ(thread.join(), ThreadEnd::returned);
  EXPECT_FALSE(thread.running());
  EXPECT_TRUE(thread.ended());
  EXPECT_NE(ran_on, std::this_thread::get_id());
  ASSERT_EQ(written.size(), 1000u);
  EXPECT_EQ(written.back(), 999);

  // One body per object.
  bool second = false;
  EXPECT_FALSE(thread.start([&] { second = true; }));
  EXPECT_FALSE(thread.running());
  EXPECT_FALSE(second);
}

// A body waiting with its token wakes at the stop request; one that never
// looks at it runs to its end.
TEST(Thread, StopRequestReachesTheBody) {
  std::mutex mutex;
  std::condition_variable_any wake;
  bool stopped = false;
  Thread waiter;
  ASSERT_TRUE(waiter.start([&](std::stop_token token) {
    std::unique_lock lock(mutex);
    const bool woken = wake.wait(lock, token, [] { return false; });
    stopped = !woken && token.stop_requested();
  }));
  EXPECT_FALSE(waiter.wait_for(20ms));
  EXPECT_FALSE(waiter.ended());
  waiter.request_stop();
  EXPECT_TRUE(waiter.wait_for(std::chrono::seconds(30)));
  EXPECT_TRUE(waiter.ended());
  EXPECT_EQ(waiter.join(), ThreadEnd::returned);
  EXPECT_TRUE(stopped);

  std::atomic<int> polls{0};
  Thread poller;
  ASSERT_TRUE(poller.start([&](std::stop_token token) {
    while (!token.stop_requested()) polls.fetch_add(1);
  }));
  while (polls.load() < 10) std::this_thread::yield();
  poller.request_stop();
  EXPECT_EQ(poller.join(), ThreadEnd::returned);
  EXPECT_GE(polls.load(), 10);
}

// Letting go of a running thread asks it to stop and waits for it: nothing
// it touches may go before it ends.
TEST(Thread, DestructionStopsAndJoins) {
  bool finished = false;
  {
    Thread thread;
    ASSERT_TRUE(thread.start([&](std::stop_token token) {
      while (!token.stop_requested()) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(20ms);  // still running after the request
      finished = true;
    }));
  }
  EXPECT_TRUE(finished);

  // A body that does not poll is waited for all the same.
  const auto gate = std::make_shared<Gate>();
  bool ran = false;
  std::optional<Thread> thread(std::in_place);
  ASSERT_TRUE(thread->start([&ran, gate] {
    gate->wait();
    ran = true;
  }));
  std::thread opener([gate] {
    std::this_thread::sleep_for(30ms);
    gate->open();
  });
  thread.reset();
  EXPECT_TRUE(ran);
  opener.join();
}

// Out of memory in the body ends it, and the joiner hears of it; the
// process goes on.
TEST(Thread, OutOfMemoryInTheBodyIsHandedToTheJoiner) {
  struct Case {
    const char* name;
    void (*body)();
    ThreadEnd end;
  };
  const Case cases[] = {
      {"bad_alloc", [] { throw std::bad_alloc(); }, ThreadEnd::out_of_memory},
      {"container too large",
       [] {
         std::vector<int> v;
         v.reserve(v.max_size() + 1);
       },
       ThreadEnd::out_of_memory},
      {"returns", [] {}, ThreadEnd::returned},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Thread thread;
    ASSERT_TRUE(thread.start(c.body));
    EXPECT_TRUE(thread.wait_for(std::chrono::seconds(30)));
    EXPECT_TRUE(thread.ended());
    EXPECT_EQ(thread.join(), c.end);
  }
}

std::jthread refuse_for_want_of_memory(std::move_only_function<void(std::stop_token)>) {
  throw std::bad_alloc();
}

// A starter that fails leaves nothing running and the body dropped; the same
// object starts once threads can be had again. The starter is the calling
// thread's alone.
TEST(Thread, StartFailureIsAResult) {
  for (const bool out_of_memory : {false, true}) {
    SCOPED_TRACE(out_of_memory);
    Thread thread;
    const auto held = std::make_shared<int>(0);
    bool ran = false;
    {
      std::optional<testing::RefuseThreads> refusal;
      ThreadStarter previous = nullptr;
      if (out_of_memory) {
        previous = set_thread_starter(&refuse_for_want_of_memory);
      } else {
        refusal.emplace();
      }
      EXPECT_FALSE(thread.start([&ran, held] { ran = true; }));
      EXPECT_EQ(held.use_count(), 1);
      EXPECT_FALSE(thread.running());
      EXPECT_TRUE(thread.ended());
      EXPECT_EQ(thread.join(), ThreadEnd::returned);

      // Another thread still starts threads.
      bool elsewhere = false;
      std::thread other([&elsewhere] {
        Thread nested;
        elsewhere = nested.start([] {}) && nested.join() == ThreadEnd::returned;
      });
      other.join();
      EXPECT_TRUE(elsewhere);
      if (out_of_memory) set_thread_starter(previous);
    }
    EXPECT_FALSE(ran);
    ASSERT_TRUE(thread.start([&ran] { ran = true; }));
    EXPECT_EQ(thread.join(), ThreadEnd::returned);
    EXPECT_TRUE(ran);
  }
}

}  // namespace
}  // namespace tessra
