#pragma once
/// Writer of Sponge schematics, version 3 (the nested layout) or version 2
/// (the flat one, which more tools read): blocks gather in a store with the
/// given boundary, and `complete` writes the document, with the block
/// entities, entities, data version, biomes and metadata of the extras handed
/// over (its own entries only when they come from a Sponge source), any cave
/// or void air a structure source listed where no block was given, and
/// the box's corner (the boundary's, moved by the extras' offset) in each
/// version's own terms; its block data is streamed to the sink as it is made,
/// so memory follows the palette and the stored blocks, not the box.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/block_state.hpp"
#include "common/error.hpp"
#include "common/position.hpp"
#include "io/byte_io.hpp"
#include "nbt/value.hpp"
#include "store/paging.hpp"
#include "stream/stream.hpp"

namespace tessra {

/// The largest size per axis: sizes are stored as Shorts.
inline constexpr std::int32_t kSpongeMaxSize = 32767;
/// The "DataVersion" written when the source had none.
inline constexpr std::int32_t kSpongeDataVersion = 3129;

class SpongeSchematicOutputStream final : public SchematicOutputStream {
 public:
  /// Writes nothing until `complete`. `version` is 2 or 3; callers check it.
  SpongeSchematicOutputStream(std::unique_ptr<BufferedWriter> sink, Boundary boundary,
                              int version = 3);

  /// Blocks may come in any order; a later block at a position replaces an
  /// earlier one. Fails without storing anything when the boundary cannot be
  /// written.
  [[nodiscard]] Result<void> write(std::span<const Block> blocks) override;
  /// Writes the document (positions without a block as air) and finishes the
  /// sink. Nothing reaches the sink when building or encoding fails.
  [[nodiscard]] Result<void> complete() override;
  /// Block entities whose position, moved like the blocks, leaves the 32-bit
  /// range; in version 2, biomes that change with height (each column keeps
  /// its lowest). Biomes not sized as the box fail `complete`.
  [[nodiscard]] DroppedExtras dropped_extras() const override { return dropped_; }

  /// Encodes the volume's indices straight into the document when nothing
  /// was written before and the volume's box is the writer's: the bytes
  /// `complete` writes for the same blocks.
  [[nodiscard]] Result<void> write_volume(const BlockVolume& volume,
                                          const VolumeOptions& options) override;

  /// The refusal `write` and `complete` give a box that no schematic can hold.
  [[nodiscard]] static Result<void> check_box(const Boundary& box);

 private:
  [[nodiscard]] nbt::Value block_entity_list(const Boundary& box);
  [[nodiscard]] nbt::Value entity_list(const Boundary& box,
                                       const std::array<std::int32_t, 3>& offset) const;
  /// Where the box goes: its corner in the world (known when the extras
  /// give it or the box is away from the origin), that corner relative to
  /// the paste position, and the paste position in the world.
  struct Placement {
    bool corner_known = false;
    std::array<std::int32_t, 3> corner{}, we_offset{}, origin{};
  };
  [[nodiscard]] Placement placement(const Boundary& box) const;
  [[nodiscard]] nbt::Compound metadata(const Placement& place) const;
  /// The document around the block data, which `write_data` writes to the
  /// sink in its place; `palette` holds the texts by index.
  template <class WriteData>
  [[nodiscard]] Result<void> write_document(const Boundary& box,
                                            const std::vector<std::string>& palette,
                                            std::uint64_t data_bytes, WriteData&& write_data);

  std::unique_ptr<BufferedWriter> sink_;
  std::unique_ptr<PagedBlockStore> store_;
  std::optional<Boundary> boundary_;
  int version_;
  DroppedExtras dropped_;
};

}  // namespace tessra
