#pragma once
/// Writer of Litematica schematics, format version 6: one region covering the
/// given boundary, its palette (air first), its positions bit-packed into
/// longs, the block entities, entities and metadata of the extras handed over
/// (its own metadata entries only when they come from a Litematica source),
/// and any cave or void air a structure source listed where no block was
/// given. Biomes have no place in it.
/// Blocks gather in pages of palette ids, and `complete` writes the whole
/// document.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/block_state.hpp"
#include "common/error.hpp"
#include "common/position.hpp"
#include "io/byte_io.hpp"
#include "nbt/palette.hpp"
#include "nbt/value.hpp"
#include "store/paging.hpp"
#include "stream/stream.hpp"

namespace tessra {

/// The "Version" written: the layout Litematica reads since its releases
/// for Minecraft 1.18.
inline constexpr std::int32_t kLitematicVersion = 6;
/// The "MinecraftDataVersion" written when the source names none: Minecraft
/// 1.20.1, the newest version whose files this module writes (the structure
/// writer's "DataVersion" too).
inline constexpr std::int32_t kLitematicDataVersion = 3465;

class LitematicSchematicOutputStream final : public SchematicOutputStream {
 public:
  /// `region_name` names the one region (and the schematic in "Metadata",
  /// unless the extras' metadata names it). `data_version` is written when the
  /// extras name none. `time_ms` is the creation and modification time
  /// recorded where the extras' metadata gives none, in milliseconds since
  /// 1970; the time of `complete` when absent. Writes nothing until `complete`.
  LitematicSchematicOutputStream(std::unique_ptr<BufferedWriter> sink, Boundary boundary,
                                 std::string region_name,
                                 std::int32_t data_version = kLitematicDataVersion,
                                 std::optional<std::int64_t> time_ms = std::nullopt);
  LitematicSchematicOutputStream(const LitematicSchematicOutputStream&) = delete;
  LitematicSchematicOutputStream& operator=(const LitematicSchematicOutputStream&) = delete;

  /// Blocks may come in any order; a later block at a position replaces an
  /// earlier one. A block outside the boundary fails the call, after the
  /// blocks before it were kept.
  [[nodiscard]] Result<void> write(std::span<const Block> blocks) override;
  /// Writes the document (positions without a block as air) and finishes the
  /// sink. Nothing reaches the sink when the box cannot be written.
  [[nodiscard]] Result<void> complete() override;
  /// Packs the volume's indices straight into the document when the volume
  /// spans the writer's box and nothing was written before; the bytes are
  /// those of writing its blocks and completing.
  [[nodiscard]] Result<void> write_volume(const BlockVolume& volume,
                                          const VolumeOptions& options) override;
  /// Block entities whose position, moved like the blocks, leaves the
  /// 32-bit range, and the biomes.
  [[nodiscard]] DroppedExtras dropped_extras() const override { return dropped_; }

  /// Whether "Metadata" gets a "PreviewImageData" picture of the build (on
  /// by default); a Litematica source's own picture is kept either way.
  void set_preview(bool on) noexcept { preview_ = on; }

  /// The refusal `write` and `complete` give a box that no region can hold.
  [[nodiscard]] static Result<void> check_box(const Boundary& box);

 private:
  [[nodiscard]] Result<std::uint16_t> id_of(const StateRef& state);
  /// Packs the index `index_at(dx, dy, dz)` of every position of the box (offsets
  /// from its minimum corner) in the packed order, writes the document and
  /// finishes the sink.
  template <class IndexAt>
  [[nodiscard]] Result<void> pack_and_finish(IndexAt&& index_at);
  /// `picture`: the "PreviewImageData" Ints, none when empty.
  [[nodiscard]] Result<void> encode(const std::vector<std::int64_t>& longs, std::uint64_t non_air,
                                    std::span<const std::int32_t> picture);
  [[nodiscard]] nbt::Value block_entity_list();
  [[nodiscard]] nbt::Value entity_list() const;

  std::unique_ptr<BufferedWriter> sink_;
  Boundary boundary_;
  std::string region_name_;
  std::int32_t data_version_;
  std::optional<std::int64_t> time_ms_;
  bool preview_ = true;
  // Slots hold id + 1 (0: no block); pages are laid out x fastest, then z,
  // as the packed order runs.
  PageGrid grid_;
  // States by id, in the order first written; states printing the same text
  // share one id, since they would make the same palette entry.
  StatePalette states_{StatePalette::Key::kText};
  DroppedExtras dropped_;
};

}  // namespace tessra
