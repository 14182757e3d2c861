#include "nbt/shared_document.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/observer.hpp"

namespace tessra {

namespace {

// The background decode's watcher: stops it when its document is given up
// or the waiting thread is interrupted.
class StopWhenAsked final : public Observer {
 public:
  explicit StopWhenAsked(const std::atomic<bool>& stop) : stop_(stop) {}
  bool should_stop() override { return stop_.load(std::memory_order_relaxed); }

 private:
  const std::atomic<bool>& stop_;
};

constexpr auto kWaitSlice = std::chrono::milliseconds(20);
// While bytes are brought in for the decode: its lead is refilled this often.
constexpr auto kPumpSlice = std::chrono::milliseconds(1);

}  // namespace

struct SharedDocument::Background {
  std::thread thread;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::optional<Result<nbt::Value>> result;
  bool out_of_memory = false;
};

SharedDocument::SharedDocument(std::unique_ptr<BufferedReader> source, nbt::DecodeLimits limits)
    : source_(std::move(source)), limits_(limits) {}

SharedDocument::~SharedDocument() {
  if (background_) {
    // A follower waiting for bytes sees the request within its wait slice.
    background_->stop = true;
    background_->thread.join();
  }
}

void SharedDocument::decode_in_background(std::function<bool()> pump) {
  if (decoded_ || background_ || !source_) return;
  auto background = std::make_unique<Background>();
  Background* const b = background.get();
  BufferedReader* const source = source_.get();
  const nbt::DecodeLimits limits = limits_;
  try {
    b->thread = std::thread([b, source, limits] {
      StopWhenAsked observer(b->stop);
      ScopedObserver watching(observer);
      std::optional<Result<nbt::Value>> result;
      bool out_of_memory = false;
      try {
        result.emplace(nbt::decode(*source, limits));
      } catch (const std::bad_alloc&) {
        out_of_memory = true;
      } catch (const std::length_error&) {
        out_of_memory = true;
      }
      std::lock_guard lock(b->mutex);
      b->result = std::move(result);
      b->out_of_memory = out_of_memory;
      b->done = true;
      b->finished.notify_all();
    });
  } catch (const std::system_error&) {
    return;
  }
  background_ = std::move(background);
  pump_ = std::move(pump);
}

void SharedDocument::join_background() {
  Background& b = *background_;
  {
    auto polled = std::chrono::steady_clock::now();
    std::unique_lock lock(b.mutex);
    while (!b.done) {
      lock.unlock();
      // Bytes the decode waits for come in through this thread.
      const bool pumped = pump_ && pump_();
      const auto now = std::chrono::steady_clock::now();
      if (!pumped || now - polled >= kWaitSlice) {
        // An interrupt of the waiting thread stops the decode at its next
        // chunk, as it would have stopped in line.
        if (!check_interrupt()) b.stop = true;
        polled = now;
      }
      lock.lock();
      if (!pumped) b.finished.wait_for(lock, pump_ ? kPumpSlice : kWaitSlice, [&b] { return b.done; });
    }
  }
  b.thread.join();
  pump_ = nullptr;
  const bool out_of_memory = b.out_of_memory;
  std::optional<Result<nbt::Value>> result = std::move(b.result);
  background_.reset();
  // Reported on the thread that asked, where callers expect it.
  if (out_of_memory) throw std::bad_alloc();
  decoded_.emplace(std::move(*result));
  if (!*decoded_) source_.reset();
}

Result<nbt::Value*> SharedDocument::tree() {
  if (background_) join_background();
  if (!decoded_) {
    decoded_.emplace(nbt::decode(*source_, limits_));
    // Nothing reads on after a failed document.
    if (!*decoded_) source_.reset();
  }
  if (!*decoded_) return std::unexpected(decoded_->error());
  return &**decoded_;
}

Result<void> SharedDocument::skip_to_end() {
  if (background_) join_background();
  if (!rest_) {
    if (!decoded_ || !*decoded_) return fail("document not decoded");
    rest_.emplace(source_->skip_to_end());
    source_.reset();  // its cursor no longer holds bytes back for the others
  }
  return *rest_;
}

Result<nbt::Value*> DocumentSource::decode(const nbt::DecodeLimits& limits, nbt::Value& holder) {
  if (shared()) {
    if (!shared_) return fail("document already let go");
    return shared_->tree();
  }
  TESSRA_TRY_ASSIGN(holder, nbt::decode(*own_, limits));
  return &holder;
}

Result<void> DocumentSource::skip_to_end() {
  if (shared()) {
    if (!shared_) return fail("document already let go");
    return shared_->skip_to_end();
  }
  return own_->skip_to_end();
}

std::optional<nbt::Value> take_entry(nbt::Compound& holder, std::string_view name, bool copy) {
  if (!copy) return holder.take(name);
  if (const nbt::Value* v = holder.find(name)) return *v;
  return std::nullopt;
}

}  // namespace tessra
