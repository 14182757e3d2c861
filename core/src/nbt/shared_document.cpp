#include "nbt/shared_document.hpp"

#include <chrono>
#include <new>
#include <stop_token>
#include <utility>

#include "common/observer.hpp"
#include "common/thread.hpp"

namespace tessra {

namespace {

// The background decode's watcher: stops it when its document is given up
// or the waiting thread is interrupted.
class StopWhenAsked final : public Observer {
 public:
  explicit StopWhenAsked(std::stop_token stop) : stop_(std::move(stop)) {}
  bool should_stop() override { return stop_.stop_requested(); }

 private:
  std::stop_token stop_;
};

constexpr auto kWaitSlice = std::chrono::milliseconds(20);
// While bytes are brought in for the decode: its lead is refilled this often.
constexpr auto kPumpSlice = std::chrono::milliseconds(1);

}  // namespace

struct SharedDocument::Background {
  std::optional<Result<nbt::Value>> result;  // the thread's until joined
  Thread thread;                             // last: stopped and joined before the result goes
};

SharedDocument::SharedDocument(std::unique_ptr<BufferedReader> source, nbt::DecodeLimits limits)
    : source_(std::move(source)), limits_(limits) {}

SharedDocument::~SharedDocument() {
  // A follower waiting for bytes sees the stop request within its wait
  // slice; the decode ends before its source goes.
  background_.reset();
}

void SharedDocument::decode_in_background(std::function<bool()> pump,
                                          std::function<void()> joined) {
  if (decoded_ || background_ || !source_) return;
  auto background = std::make_unique<Background>();
  Background* const b = background.get();
  BufferedReader* const source = source_.get();
  const nbt::DecodeLimits limits = limits_;
  const bool started = b->thread.start([b, source, limits](std::stop_token token) {
    StopWhenAsked observer(std::move(token));
    ScopedObserver watching(observer);
    b->result.emplace(nbt::decode(*source, limits));
  });
  if (!started) return;
  background_ = std::move(background);
  pump_ = std::move(pump);
  joined_ = std::move(joined);
}

void SharedDocument::join_background() {
  Thread& thread = background_->thread;
  auto polled = std::chrono::steady_clock::now();
  while (!thread.ended()) {
    // Bytes the decode waits for come in through this thread.
    const bool pumped = pump_ && pump_();
    const auto now = std::chrono::steady_clock::now();
    if (!pumped || now - polled >= kWaitSlice) {
      // An interrupt of the waiting thread stops the decode at its next
      // chunk, as it would have stopped in line.
      if (!check_interrupt()) thread.request_stop();
      polled = now;
    }
    if (!pumped) (void)thread.wait_for(pump_ ? kPumpSlice : kWaitSlice);
  }
  const ThreadEnd end = thread.join();
  pump_ = nullptr;
  // The decode may end before the pump brought in the stream's tail (or saw
  // the source fail there): `skip_to_end` reads it on this thread, and a
  // cursor still following would wait for bytes no one brings.
  if (joined_) std::exchange(joined_, nullptr)();
  std::optional<Result<nbt::Value>> result = std::move(background_->result);
  background_.reset();
  // Reported on the thread that asked, where callers expect it.
  if (end == ThreadEnd::out_of_memory) throw std::bad_alloc();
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
