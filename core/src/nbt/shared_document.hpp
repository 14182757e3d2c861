#pragma once
/// Where a reader of whole NBT documents (Sponge, MCEdit, Litematica) gets its
/// document: decoded from a stream of its own, or shared with the other such
/// readers that race over one input during detection, so the input is
/// decoded once for all of them.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "common/error.hpp"
#include "common/rc.hpp"
#include "io/byte_io.hpp"
#include "nbt/decode.hpp"
#include "nbt/value.hpp"

namespace tessra {

/// One decode of a document for several readers: the first to ask decodes it,
/// keeping the root entries that any of them reads, and every reader gets the
/// same tree, or the same failure.
class SharedDocument final : public RcCounted {
 public:
  /// `limits` must keep what every reader sharing the document reads.
  SharedDocument(std::unique_ptr<BufferedReader> source, nbt::DecodeLimits limits);

  ~SharedDocument();
  SharedDocument(const SharedDocument&) = delete;
  SharedDocument& operator=(const SharedDocument&) = delete;

  /// Starts the decode on a thread of its own, so that during detection the
  /// readers with streams of their own read meanwhile on another core. The
  /// source must be safe to read on that thread while other cursors read on
  /// this one: a cursor reading by position, or a follower of a shared
  /// stream, whose `pump` this thread then calls while it waits for the
  /// decode. If no thread can be started, `tree` decodes in line as usual.
  /// `joined` runs once the decode's thread has ended, before this thread
  /// reads the source on (the rest of the stream): a follower must then read
  /// for itself, since nothing brings its bytes in any more.
  void decode_in_background(std::function<bool()> pump = {}, std::function<void()> joined = {});
  [[nodiscard]] bool decoding_in_background() const noexcept { return background_ != nullptr; }

  /// The tree, decoded at the first call (or waited for, polling the calling
  /// thread's observer meanwhile); the decoder's message on failure.
  [[nodiscard]] Result<nbt::Value*> tree();
  /// Reads the stream to its end once (the gzip trailer is checked there);
  /// later calls return the same outcome.
  [[nodiscard]] Result<void> skip_to_end();

 private:
  struct Background;
  // Waits for the background decode and takes its outcome.
  void join_background();

  std::unique_ptr<BufferedReader> source_;
  nbt::DecodeLimits limits_;
  std::unique_ptr<Background> background_;
  std::function<bool()> pump_;
  std::function<void()> joined_;
  std::optional<Result<nbt::Value>> decoded_;
  std::optional<Result<void>> rest_;
};

/// A reader's own stream, or its share of a `SharedDocument`.
class DocumentSource {
 public:
  explicit DocumentSource(std::unique_ptr<BufferedReader> own) : own_(std::move(own)) {}
  explicit DocumentSource(Rc<SharedDocument> shared) : shared_(std::move(shared)) {}

  /// The document: decoded from the own stream with `limits` into `holder`,
  /// or the shared tree (decoded with the limits it was made with).
  [[nodiscard]] Result<nbt::Value*> decode(const nbt::DecodeLimits& limits, nbt::Value& holder);
  /// Reads the rest of the stream (own or shared) to its end.
  [[nodiscard]] Result<void> skip_to_end();
  /// Whether the tree is read by other readers too: entries they may read
  /// must then be copied, not taken out of it.
  [[nodiscard]] bool shared() const noexcept { return own_ == nullptr; }
  /// Lets the shared tree go once this reader holds what it needs from it;
  /// the tree is freed when the last reader lets go.
  void release() noexcept { shared_.reset(); }

 private:
  std::unique_ptr<BufferedReader> own_;
  Rc<SharedDocument> shared_;  // null once let go
};

/// The entry `name` of `holder`: taken out of it, or copied when `copy`.
[[nodiscard]] std::optional<nbt::Value> take_entry(nbt::Compound& holder, std::string_view name,
                                                   bool copy);

}  // namespace tessra
