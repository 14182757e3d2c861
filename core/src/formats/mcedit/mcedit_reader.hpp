#pragma once
/// Reader of MCEdit schematics: numeric legacy block ids ("Blocks", with the
/// high bits in "AddBlocks") and 4-bit data values, converted into block
/// states through the file's own mapping ("BlockIds", "SchematicaMapping" or a
/// "Palette" list of names) or the legacy table. The whole document is decoded
/// and converted at the first request; blocks are then handed out from a
/// compact grid of palette indices (`mcedit_reader.cpp`), or the grid is
/// written into a volume (`mcedit_volume.cpp`).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/block_state.hpp"
#include "common/error.hpp"
#include "common/position.hpp"
#include "io/byte_io.hpp"
#include "nbt/shared_document.hpp"
#include "nbt/value.hpp"
#include "stream/document_reader.hpp"
#include "stream/stream.hpp"

namespace tessra {

/// The block id of entry `index`: the unsigned "Blocks" byte plus 256 times
/// its 4-bit "AddBlocks" value (low nibble for even entries, high for odd).
/// `add_blocks` must hold byte `index / 2` when it is not empty.
[[nodiscard]] inline std::uint32_t read_block_id(std::span<const std::int8_t> blocks,
                                                 std::size_t index,
                                                 std::span<const std::int8_t> add_blocks) noexcept {
  std::uint32_t id = static_cast<std::uint8_t>(blocks[index]);
  if (!add_blocks.empty()) {
    const auto add = static_cast<std::uint8_t>(add_blocks[index >> 1]);
    id |= static_cast<std::uint32_t>((add >> ((index & 1) * 4)) & 0x0F) << 8;
  }
  return id;
}

/// `extras` holds "TileEntities" and "Entities" with WorldEdit's origin and
/// offset (see `gather_mcedit_extras`).
class MCEditSchematicInputStream final : public DocumentReader {
 public:
  /// Reads nothing until the first `read` or `boundary`.
  explicit MCEditSchematicInputStream(std::unique_ptr<BufferedReader> source);
  /// Reads its share of a document decoded once for several readers.
  explicit MCEditSchematicInputStream(Rc<SharedDocument> document);

  /// The root entries this reader reads.
  static const std::span<const std::string_view> kDocumentKeys;

  /// Hands out the stored blocks that are not air, x slowest, then y, z fastest.
  /// The box (`boundary`) lies at the origin with the document's Width,
  /// Height and Length.
  [[nodiscard]] ReadResult read(std::vector<Block>& blocks, std::size_t limit) override;
  /// Places the converted indices straight into the volume on a fresh
  /// reader, or copies the rest of its grid once the header is read.
  [[nodiscard]] Result<void> fill_volume(BlockVolume& volume,
                                         const VolumeOptions& options) override;
  [[nodiscard]] std::string_view format_name() const noexcept override { return "mcedit"; }
  /// Off, the legacy table's states are handed out as they are, without
  /// what the neighbours and block entities add (for measuring the pass).
  void set_legacy_neighbours(bool on) noexcept { legacy_neighbours_ = on; }

 private:
  [[nodiscard]] Result<void> take_document(nbt::Value& document) override {
    return convert(document, nullptr, nullptr);
  }
  // Converts the document's blocks into palette indices in `XYZ` order:
  // into `volume` when one is given (the direct path), else into `cells_`.
  [[nodiscard]] Result<void> convert(nbt::Value& document, BlockVolume* volume,
                                     const VolumeOptions* options);

  // One palette index per position of the box in `XYZ` order; 0 marks a
  // position with nothing to hand out (id 0, or a state that is air).
  std::vector<std::uint16_t> cells_;
  // Index 0 is unused.
  std::vector<StateRef> palette_;
  // Positions of the `XYZ` walk already visited.
  std::uint64_t cursor_ = 0;
  bool legacy_neighbours_ = true;
};

}  // namespace tessra
