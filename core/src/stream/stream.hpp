#pragma once
/// The reader and writer interfaces of every format, and the operations that
/// are built once on top of them.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/block_state.hpp"
#include "common/error.hpp"
#include "common/position.hpp"
#include "stream/block_volume.hpp"
#include "stream/extras.hpp"

namespace tessra {

class BlockStore;

/// The outcome of `read`: a count of blocks appended, the end mark
/// (`std::nullopt`), or an error. A count of 0 is not the end.
using ReadResult = Result<std::optional<std::size_t>>;
inline constexpr std::nullopt_t kEndOfStream = std::nullopt;

/// Batch size of the provided operations.
inline constexpr std::size_t kTransferBatch = 4096;

class SchematicOutputStream {
 public:
  virtual ~SchematicOutputStream() = default;
  /// Adds blocks in the order given; what order and box a format needs is its own.
  [[nodiscard]] virtual Result<void> write(std::span<const Block> blocks) = 0;
  /// Writes every block of the store in `XYZ` order, 4096 per `write`.
  [[nodiscard]] Result<void> write_all(const BlockStore& store);
  /// Finishes the output. The writer is not used afterwards.
  [[nodiscard]] virtual Result<void> complete() = 0;

  /// Writes every block of `volume` (null and air entries hold none) and
  /// completes the output, which the writer must not have received anything
  /// else for. An index outside the palette fails. The default hands the
  /// blocks to `write` in `XYZ` order, 4096 at a time; formats override it
  /// where they can encode the indices directly.
  [[nodiscard]] virtual Result<void> write_volume(const BlockVolume& volume,
                                                  const VolumeOptions& options);
  /// Hands over what the source keeps beside its blocks, to be written at
  /// `complete`; a format that holds none of it ignores it.
  void set_extras(SharedExtras extras) { extras_ = std::move(extras); }
  /// What the writer could not hold of the extras, once `complete` is done.
  /// By default: every block entity and entity, and the biomes.
  [[nodiscard]] virtual DroppedExtras dropped_extras() const;

 protected:
  [[nodiscard]] const SchematicExtras& extras() const noexcept { return *extras_; }

 private:
  SharedExtras extras_ = no_extras();
};

class SchematicInputStream {
 public:
  virtual ~SchematicInputStream() = default;
  /// Appends at most `limit` blocks to `blocks`.
  [[nodiscard]] virtual ReadResult read(std::vector<Block>& blocks, std::size_t limit) = 0;
  /// The box, absent when the reader cannot tell it.
  [[nodiscard]] virtual Result<std::optional<Boundary>> boundary() = 0;
  /// What the source keeps beside its blocks, positions in the frame of its
  /// blocks; none by default. Readers that decode a whole document do so at
  /// the first request, as for `boundary`; the walk of `read` does not move.
  [[nodiscard]] virtual Result<SharedExtras> extras();
  /// The keyword of the format read ("trq", "sponge", ...); empty while it
  /// is not known yet (detection still deciding).
  [[nodiscard]] virtual std::string_view format_name() const noexcept { return {}; }

  /// One bulk; absent at the end.
  [[nodiscard]] Result<std::optional<std::vector<Block>>> read_next(std::size_t limit);
  /// Copies the rest of this stream and its extras into `writer`, completes
  /// it, destroys it, and tells what of the extras the writer dropped.
  [[nodiscard]] Result<DroppedExtras> transfer_into(std::unique_ptr<SchematicOutputStream> writer);
  [[nodiscard]] Result<void> read_to_end(BlockStore& store);
  [[nodiscard]] Result<std::vector<Block>> read_to_end_into_vec();

  /// Everything not yet handed out as a finished volume over this reader's
  /// box (or, when it has none, the box of the blocks read).
  [[nodiscard]] Result<BlockVolume> read_volume(const VolumeOptions& options = {});
  /// Fills the empty `volume` with everything not yet handed out and
  /// finishes it; afterwards the stream is at its end. On failure
  /// `volume.blocks_before_failure()` tells how many blocks `read` would
  /// have handed out first. The default reads the block stream; formats
  /// override it with a direct path.
  [[nodiscard]] virtual Result<void> fill_volume(BlockVolume& volume, const VolumeOptions& options);
};

}  // namespace tessra
