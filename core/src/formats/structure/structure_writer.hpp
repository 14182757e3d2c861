#pragma once
/// Writer of Mojang structure files: collects blocks in memory and writes the
/// whole document (size, palette, one entry per position of the box, the
/// block entities on their entries, the entities) at `complete`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/block_state.hpp"
#include "common/error.hpp"
#include "common/position.hpp"
#include "formats/structure/structure_wire.hpp"
#include "io/byte_io.hpp"
#include "nbt/encode.hpp"
#include "nbt/palette.hpp"
#include "stream/stream.hpp"

namespace tessra {

/// The "DataVersion" written when the source had none.
inline constexpr std::int32_t kMojangDataVersion = 3465;

class MojangSchematicOutputStream final : public SchematicOutputStream {
 public:
  /// Writes nothing until `complete`. The box written is the smallest that
  /// holds every block and `known` (the source's box, when it has one), so a
  /// source's empty margins keep their place; when that box has more
  /// positions than a list can hold, `known` is left out. Its minimum corner
  /// is the structure's own corner.
  explicit MojangSchematicOutputStream(std::unique_ptr<BufferedWriter> sink,
                                       std::optional<Boundary> known = std::nullopt);
  MojangSchematicOutputStream(const MojangSchematicOutputStream&) = delete;
  MojangSchematicOutputStream& operator=(const MojangSchematicOutputStream&) = delete;

  /// Records the blocks; a later block at the same position replaces an
  /// earlier one. Never fails.
  [[nodiscard]] Result<void> write(std::span<const Block> blocks) override;
  /// Encodes the document into the sink, then finishes the sink (also after
  /// an encoding failure). Positions without a block are plain air, unless
  /// the extras come from a structure (`air_entries`): then they get no
  /// entry but the air the source listed. Where the corner lay (the box's,
  /// moved by the extras' offset) is kept under `kCornerKey`. Blocks
  /// that use more than 65535 distinct states, which no reader could store,
  /// are refused before anything is written.
  [[nodiscard]] Result<void> complete() override;
  /// Writes the volume's whole box, from its minimum corner, whatever the
  /// blocks in it: the structure has the volume's size.
  [[nodiscard]] Result<void> write_volume(const BlockVolume& volume,
                                          const VolumeOptions& options) override;

  /// The refusal `complete` gives a box with more positions than a list holds.
  [[nodiscard]] static Result<void> check_box(const Boundary& box);

  /// The palette index of `state`, added at the end on first sight.
  [[nodiscard]] std::uint32_t palette_idx_from_state(const StateRef& state);
  /// Block entities outside the box written, and all but the last of those
  /// sharing a position: only one fits on a block entry. Biomes have no place.
  [[nodiscard]] DroppedExtras dropped_extras() const override { return dropped_; }

 private:
  // Blocks are kept in 16x16x16 cells of palette index + 1 (0: no block), z
  // fastest, so the walk at `complete` looks a cell up once per 16 positions
  // and a dense box costs four bytes a position.
  static constexpr int kCellShift = 4;
  static constexpr std::int32_t kCellMask = (1 << kCellShift) - 1;
  static constexpr std::size_t kCellSlots = std::size_t{1} << (3 * kCellShift);
  using Cell = std::array<std::uint32_t, kCellSlots>;
  struct CellKey {
    std::int32_t x, y, z;
    friend bool operator==(const CellKey&, const CellKey&) = default;
  };
  struct CellKeyHash {
    std::size_t operator()(const CellKey& k) const noexcept;
  };

  [[nodiscard]] static CellKey key_of(BlockPosition p) noexcept {
    return {p.x >> kCellShift, p.y >> kCellShift, p.z >> kCellShift};
  }
  [[nodiscard]] static std::size_t slot_of(BlockPosition p) noexcept {
    return (static_cast<std::size_t>(p.x & kCellMask) << (2 * kCellShift)) |
           (static_cast<std::size_t>(p.y & kCellMask) << kCellShift) |
           static_cast<std::size_t>(p.z & kCellMask);
  }
  [[nodiscard]] Cell& cell_for_write(BlockPosition p);
  [[nodiscard]] const Cell* cell_for_read(BlockPosition p) const;
  struct PositionHash {
    std::size_t operator()(const BlockPosition& p) const noexcept {
      return hash_coordinates(p.x, p.y, p.z);
    }
  };
  using BlockEntityMap = std::unordered_map<BlockPosition, const BlockEntity*, PositionHash>;
  [[nodiscard]] std::uint32_t stored_at(BlockPosition p) const;
  void add_air_entries(const AirEntries& air);
  [[nodiscard]] std::vector<CellKey> sorted_cells() const;
  [[nodiscard]] Result<void> write_entry(nbt::Writer& w, BlockPosition p, std::uint32_t index,
                                         const BlockEntityMap& block_entities);
  [[nodiscard]] Result<void> write_corner(nbt::Writer& w);
  /// `air` fills the positions without a block; without it they are left out.
  [[nodiscard]] Result<void> encode(std::optional<std::uint32_t> air);
  /// Grows the box to hold the source's box, when one was given.
  void include_known_box();
  /// Refuses blocks that use more distinct states than a reader can store.
  [[nodiscard]] Result<void> check_distinct_states(std::optional<std::uint32_t> air) const;
  [[nodiscard]] Result<void> write_entities(nbt::Writer& w);

  std::unique_ptr<BufferedWriter> sink_;
  std::unordered_map<CellKey, std::unique_ptr<Cell>, CellKeyHash> cells_;
  mutable CellKey last_key_{};
  mutable Cell* last_cell_ = nullptr;
  // By state, in the order first met: entries are written as compounds, so
  // equal texts need not share one.
  StatePalette palette_{StatePalette::Key::kState};
  Boundary boundary_;
  bool box_started_ = false;
  std::optional<Boundary> known_;
  DroppedExtras dropped_;
};

}  // namespace tessra
