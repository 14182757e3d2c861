#pragma once
/// A way for a caller to stop long work part way: the work polls between
/// chunks and gives up with the error `kInterrupted` when asked to stop.

namespace tessra {

/// The message of work stopped by its checkpoint.
inline constexpr const char* kInterrupted = "Interrupted";

class Checkpoint {
 public:
  virtual ~Checkpoint() = default;
  /// False once the work should stop. Cheap enough to call every few
  /// thousand positions or every buffer of input.
  [[nodiscard]] virtual bool keep_going() noexcept = 0;
};

}  // namespace tessra
