#pragma once
/// Format detection: every known reader runs over its own cursor of one shared
/// stream (the readers of whole NBT documents over one decode of it), and each
/// reader that fails drops out, until one is left.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/position.hpp"
#include "common/rc.hpp"
#include "io/byte_io.hpp"
#include "io/shared_stream.hpp"
#include "nbt/shared_document.hpp"
#include "stream/stream.hpp"

namespace tessra {

/// Builds a format reader over one cursor of the shared stream. The cursor
/// comes wrapped in a read buffer, so the reader's byte reads stay inline.
using ReaderConstructor =
    std::function<std::unique_ptr<SchematicInputStream>(std::unique_ptr<BufferedReader>)>;

class AnySchematicInputStream final : public SchematicInputStream {
 public:
  /// One candidate per constructor, in the order given. Reads nothing.
  [[nodiscard]] static std::unique_ptr<AnySchematicInputStream> make(
      std::unique_ptr<ByteSource> source, std::vector<ReaderConstructor> constructors);
  /// Every known reader; the readers of whole NBT documents (Sponge, MCEdit,
  /// Litematica) share one decode of it.
  [[nodiscard]] static std::unique_ptr<AnySchematicInputStream> new_from_known(
      std::unique_ptr<ByteSource> source);
  /// `new_from_known` over gzip-compressed input: every cursor inflates its
  /// own copy, so a reader that lags behind another holds back compressed
  /// bytes, not decoded ones. Reads nothing: the first reading call starts the
  /// shared document's decode on a thread of its own.
  [[nodiscard]] static std::unique_ptr<AnySchematicInputStream> new_from_known_compressed(
      std::unique_ptr<ByteSource> compressed);

  /// While two or more readers are left, each `read` is one pass over all of
  /// them and returns 0; once one is left, its blocks come out, first those it
  /// produced during the race.
  [[nodiscard]] ReadResult read(std::vector<Block>& blocks, std::size_t limit) override;
  /// Absent while two or more readers are left after dropping those whose
  /// `boundary` fails.
  [[nodiscard]] Result<std::optional<Boundary>> boundary() override;
  /// While undecided, asks each reader in turn for its volume instead of
  /// racing block reads; the outcome is the one the race would reach.
  [[nodiscard]] Result<void> fill_volume(BlockVolume& volume,
                                         const VolumeOptions& options) override;
  /// The extras of the reader decided on. The candidates are narrowed as by
  /// `boundary`; should several still be left, the first whose extras do not
  /// fail, in the order of the race, answers.
  [[nodiscard]] Result<SharedExtras> extras() override;
  /// The format of the one reader left; empty while the race goes on.
  [[nodiscard]] std::string_view format_name() const noexcept override {
    return candidates_.size() == 1 ? candidates_.front().reader->format_name() : std::string_view();
  }

  /// Readers still in the race (or the one decided on).
  [[nodiscard]] std::size_t candidate_count() const noexcept { return candidates_.size(); }

 private:
  // The shared document's cursor when it is decoded on a thread of its own,
  // and what brings in its bytes (see `SharedDocument::decode_in_background`).
  struct BackgroundDocument {
    std::unique_ptr<BufferedReader> cursor;
    std::function<bool()> pump;
    VirtualReader* follower;  // under `cursor`, when it is to follow the others
  };
  // A background decode asked for and not yet started.
  struct PendingDecode {
    Rc<SharedDocument> document;
    std::function<bool()> pump;
    VirtualReader* follower;
  };
  [[nodiscard]] static std::unique_ptr<AnySchematicInputStream> from_cursors(
      const std::function<std::unique_ptr<BufferedReader>()>& cursor,
      std::optional<BackgroundDocument> background = std::nullopt);
  [[nodiscard]] std::vector<std::size_t> evaluation_order() const;
  void start_background_decode();

  struct Candidate {
    std::unique_ptr<SchematicInputStream> reader;
    // Blocks produced during the race; `pending[pending_front ..]` are still owed.
    std::vector<Block> pending;
    std::size_t pending_front = 0;
    // When it reads within one pass over the candidates (lowest first, then
    // in race order). Every candidate reads through a cursor of its own, so
    // this changes no outcome, only how much input stays buffered for the
    // candidates that have not read it yet.
    int turn = 0;
  };

  [[nodiscard]] ReadResult take(Candidate& winner, std::vector<Block>& blocks, std::size_t limit);
  // Keeps why a format's reader dropped out, for the notes of `no_match`.
  void refused(const Candidate& c, const Error& error);
  [[nodiscard]] std::unexpected<Error> no_match() const;

  std::vector<Candidate> candidates_;
  std::optional<PendingDecode> background_;
  bool finished_ = false;
  // (place in the registry, "as Sponge: why") for each named format dropped.
  std::vector<std::pair<std::ptrdiff_t, std::string>> reasons_;
  // The one reader left ended the race: it read the whole input, without a block.
  bool ended_ = false;
};

}  // namespace tessra
