#pragma once
/// The life cycle every reader of a whole NBT document (Sponge, MCEdit,
/// Litematica) goes through: the document is decoded at the first request,
/// from a stream of the reader's own or from one decode shared with the other
/// such readers, handed to the format, the stream read to its end (where the
/// gzip trailer is checked), and the document let go.

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "common/position.hpp"
#include "common/rc.hpp"
#include "io/byte_io.hpp"
#include "nbt/decode.hpp"
#include "nbt/shared_document.hpp"
#include "nbt/value.hpp"
#include "stream/extras.hpp"
#include "stream/stream.hpp"

namespace tessra {

/// What the requests after a failed reading of the document get.
enum class AfterFailure {
  /// Each reads the document again: from its own stream, the next document
  /// there; from a shared one, the same outcome.
  kReadAgain,
  /// As `kReadAgain` until the format has begun taking the document apart
  /// (`begin_taking`); from then on, `DocumentRules::refusal`.
  kReadAgainUntilTaken,
  /// The first failure again: the document is never asked for twice.
  kRepeat,
};

struct DocumentRules {
  /// What the reader's messages start with ("Sponge: ").
  std::string_view prefix;
  /// The root entries the decoder keeps (and those of `nested_root`).
  std::span<const std::string_view> keys;
  std::string_view nested_root;
  AfterFailure after_failure = AfterFailure::kReadAgain;
  /// For `kReadAgainUntilTaken`.
  std::string_view refusal;
};

/// The decoder's limits for a document of `keys`: its arrays may hold a byte
/// or more per position, so they pass the default length; memory still grows
/// only as their bytes arrive.
[[nodiscard]] nbt::DecodeLimits document_limits(std::span<const std::string_view> keys,
                                                std::string_view nested_root = {});

class DocumentReader : public SchematicInputStream {
 public:
  /// The box the document gave, read at the first request.
  [[nodiscard]] Result<std::optional<Boundary>> boundary() override;
  /// What the format gathered from the document, read at the first request.
  [[nodiscard]] Result<SharedExtras> extras() override;

 protected:
  /// Read nothing until the first request.
  DocumentReader(std::unique_ptr<BufferedReader> source, const DocumentRules& rules);
  DocumentReader(Rc<SharedDocument> document, const DocumentRules& rules);

  /// The format's own reading: checks the decoded document and takes what it
  /// keeps out of it (or copies it, when `shared_document`).
  [[nodiscard]] virtual Result<void> take_document(nbt::Value& document) = 0;
  /// Once the stream has been read to its end: what the format keeps only
  /// from a sound file.
  virtual void after_end(nbt::Value& /*document*/) {}
  /// After a failure that later requests repeat: drops what was built.
  virtual void forget() {}

  /// Reads the document with `take_document` at the first call.
  [[nodiscard]] Result<void> ensure_read() {
    if (read_) return {};
    return read_with([this](nbt::Value& document) { return take_document(document); });
  }
  /// The same life cycle with `take(document)` in place of `take_document`
  /// (a direct path into a volume); nothing when the document was read.
  template <class Take>
  [[nodiscard]] Result<void> read_with(Take&& take) {
    if (read_) return {};
    if (refusal_) return std::unexpected(*refusal_);
    nbt::Value holder;
    nbt::Value* document = nullptr;
    Result<void> taken = decode(holder, document);
    if (taken) taken = take(*document);
    return finish(std::move(taken), document);
  }

  [[nodiscard]] bool document_read() const noexcept { return read_; }
  /// From here on a failure is final for `kReadAgainUntilTaken`: the source
  /// has been consumed and cannot be read again.
  void begin_taking() noexcept { taking_ = true; }
  /// Whether other readers read the same tree: what they may read must then
  /// be copied, not taken out of it.
  [[nodiscard]] bool shared_document() const noexcept { return source_.shared(); }
  [[nodiscard]] PendingExtras& pending_extras() noexcept { return extras_; }
  [[nodiscard]] const std::optional<Boundary>& known_boundary() const noexcept { return boundary_; }
  void set_boundary(std::optional<Boundary> box) noexcept { boundary_ = box; }
  [[nodiscard]] std::string_view prefix() const noexcept { return rules_.prefix; }

 private:
  [[nodiscard]] Result<void> decode(nbt::Value& holder, nbt::Value*& document);
  [[nodiscard]] Result<void> finish(Result<void> taken, nbt::Value* document);

  DocumentRules rules_;
  DocumentSource source_;
  std::optional<Boundary> boundary_;
  PendingExtras extras_;
  std::optional<Error> refusal_;
  bool read_ = false;
  bool taking_ = false;
};

}  // namespace tessra
