#pragma once
/// Reader of Sponge schematics, flat (sizes, "Palette" and "BlockData" in the
/// root) or nested ("Schematic" holding the sizes and a "Blocks" compound).
/// The whole document is decoded at the first request; its blocks go into a
/// lazy palette store and are handed out from there. The block stream is in
/// `sponge_reader.cpp`, the extras in `sponge_extras.cpp`, the direct path
/// into a volume in `sponge_volume.cpp`.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/block_state.hpp"
#include "common/error.hpp"
#include "common/position.hpp"
#include "io/byte_io.hpp"
#include "nbt/shared_document.hpp"
#include "nbt/value.hpp"
#include "store/lazy_palette.hpp"
#include "stream/document_reader.hpp"
#include "stream/extras.hpp"
#include "stream/stream.hpp"

namespace tessra {

/// The data version given to version 1 files, which have none: their
/// palettes hold names of 1.13.2.
inline constexpr std::int32_t kSpongeVersion1DataVersion = 1631;

/// `extras` holds the block entities, entities, "DataVersion" (1631 assumed
/// for version 1), the biomes (version 2 "BiomePalette" and "BiomeData", one
/// per column; version 3 "Biomes", one per position), "Metadata" (its
/// "Name", "Author", "Date" and "RequiredMods" as the common fields, the rest
/// but "WEOffsetX/Y/Z" as its own) and where the box lay: in versions 1 and 2
/// "Offset" is its corner in the world and "WEOffsetX/Y/Z" that corner
/// relative to the paste position; in version 3 "Offset" is the latter and
/// "Metadata.WorldEdit.Origin" added to it the former. Block entity positions are relative
/// to the box in every version; entity positions are world positions in
/// versions 1 and 2 ("Offset" is taken away) and relative to the box in
/// version 3.
class SpongeSchematicInputStream final : public DocumentReader {
 public:
  /// Reads nothing until the first `read` or `boundary`.
  explicit SpongeSchematicInputStream(std::unique_ptr<BufferedReader> source);
  /// Reads its share of a document decoded once for several readers.
  explicit SpongeSchematicInputStream(Rc<SharedDocument> document);

  /// The root entries (and those of a nested "Schematic") this reader reads.
  static const std::span<const std::string_view> kDocumentKeys;

  /// Hands out the stored blocks that are not air, x slowest, then y, z fastest.
  /// The box (`boundary`) lies at the origin with the document's sizes.
  [[nodiscard]] ReadResult read(std::vector<Block>& blocks, std::size_t limit) override;
  /// On a fresh reader, decodes the block data straight into the volume,
  /// with no store between; otherwise reads the stored blocks.
  [[nodiscard]] Result<void> fill_volume(BlockVolume& volume,
                                         const VolumeOptions& options) override;
  [[nodiscard]] std::string_view format_name() const noexcept override { return "sponge"; }

 private:
  using Palette = std::unordered_map<std::int32_t, StateRef>;

  [[nodiscard]] Result<void> take_document(nbt::Value& document) override;
  // Moves the block entity and entity lists out of the document; a malformed
  // entry is reported by `extras` alone, so the blocks stay readable.
  void after_end(nbt::Value& document) override;

  // The document's entries, checked as every path reads them.
  [[nodiscard]] static Result<nbt::Compound*> schematic_of(nbt::Value& document);
  // The "Blocks" compound of the nested layout, nullptr for the flat one.
  [[nodiscard]] static Result<const nbt::Compound*> blocks_container(
      const nbt::Compound& schematic);
  [[nodiscard]] static Result<Palette> read_palette(const nbt::Compound& schematic);
  [[nodiscard]] static Result<const nbt::ByteArray*> block_data(const nbt::Compound& schematic);
  // The box from "Width", "Height" and "Length", and an empty store over it.
  [[nodiscard]] Result<void> read_box(const nbt::Compound& schematic);
  [[nodiscard]] Result<void> process_palette(const nbt::Compound& schematic);
  [[nodiscard]] Result<void> process_blocks(const nbt::Compound& schematic);
  void gather_extras(nbt::Compound& schematic);
  // Direct path into a volume (see `fill_volume`).
  [[nodiscard]] Result<bool> read_into(nbt::Value& document, BlockVolume& volume,
                                       const VolumeOptions& options);
  [[nodiscard]] Result<bool> fill_indices(const nbt::Compound& schematic, const Palette& palette,
                                          BlockVolume& volume, const VolumeOptions& options);

  // The positions that have an entry in the block data (the first ones of
  // the `YZX` walk), numbered in the order of the `XYZ` walk. Every other
  // position is empty, so the walk of `read` covers these alone. Column x
  // (the positions with that x) holds `per_column`, plus one for x below
  // `extra`, and they come first in it.
  struct Covered {
    std::uint64_t d_z = 0;
    std::uint64_t per_column = 0;
    std::uint64_t extra = 0;
    std::uint64_t total = 0;

    [[nodiscard]] static Covered of(const Boundary& box, std::uint64_t entries) noexcept;
    [[nodiscard]] std::uint64_t first_of(std::uint64_t x) const noexcept {
      return x * per_column + (x < extra ? x : extra);
    }
    [[nodiscard]] std::uint64_t size_of(std::uint64_t x) const noexcept {
      return per_column + (x < extra ? 1 : 0);
    }
    [[nodiscard]] std::uint64_t number_of(BlockPosition p) const noexcept {
      return first_of(static_cast<std::uint64_t>(p.x)) + static_cast<std::uint64_t>(p.y) * d_z +
             static_cast<std::uint64_t>(p.z);
    }
    /// The position numbered `k` and how many of its column follow it.
    [[nodiscard]] BlockPosition position_of(std::uint64_t k,
                                            std::uint64_t& left_in_column) const noexcept;
  };

  // Whether group g (covered positions 64g to 64g + 63) holds a stored block.
  [[nodiscard]] bool group_stored(std::uint64_t g) const noexcept {
    return (groups_[g >> 6] >> (g & 63)) & 1;
  }
  // The first covered position at or after `k` whose group holds a stored
  // block, or `covered_.total`.
  [[nodiscard]] std::uint64_t next_stored_group(std::uint64_t k) const noexcept;

  std::optional<LazyPaletteBlockStoreWrapper> store_;
  // Covered positions already visited by `read`.
  std::uint64_t cursor_ = 0;
  Covered covered_;
  // One bit per 64 covered positions, so runs of air cost `read` nothing.
  std::vector<std::uint64_t> groups_;
};

}  // namespace tessra
