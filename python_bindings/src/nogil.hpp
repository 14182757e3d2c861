#pragma once
/// Running core work without the GIL, so other Python threads (and other
/// conversions) go on meanwhile, while Ctrl-C still stops it: the work polls
/// a checkpoint, which takes the GIL for a moment at most every 50 ms to run
/// the signal handlers.

#include "pyref.hpp"

#include <chrono>
#include <memory>

#include "common/checkpoint.hpp"
#include "io/byte_io.hpp"

namespace tessra::py {

/// Releases the GIL for its lifetime (or until `relock`) and is the
/// checkpoint of the work done meanwhile. Nothing may touch Python objects
/// while it holds the GIL released, except through `PyGILState_Ensure` (the
/// stream adapter does).
class Unlocked final : public Checkpoint {
 public:
  Unlocked();
  ~Unlocked() override;
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

  /// False once a signal handler raised (KeyboardInterrupt for Ctrl-C).
  [[nodiscard]] bool keep_going() noexcept override;
  /// Takes the GIL back. True when a signal handler raised meanwhile: its
  /// exception is then set, and the caller returns it instead of any result.
  [[nodiscard]] bool relock() noexcept;

 private:
  PyThreadState* state_ = nullptr;
  Checkpoint* outer_ = nullptr;
  bool main_thread_ = false;
  bool interrupted_ = false;
  PyObject* exception_ = nullptr;  // owned while the GIL is released
  std::chrono::steady_clock::time_point next_check_;
};

/// The checkpoint of the innermost `Unlocked` on this thread, or null.
[[nodiscard]] Checkpoint* active_checkpoint() noexcept;

/// Byte sources and sinks that poll the active checkpoint before each
/// transfer, so decoding and encoding stop between buffers when asked.
[[nodiscard]] std::unique_ptr<ByteSource> watched(std::unique_ptr<ByteSource> source);
[[nodiscard]] std::unique_ptr<ByteSink> watched(std::unique_ptr<ByteSink> sink);

}  // namespace tessra::py
