#pragma once
/// Reader of Mojang structure files. One streaming pass over the NBT document
/// picks out the "size", "palette" and "blocks" lists wherever they are and
/// stores the blocks by palette index; the blocks are then handed out in `XYZ`
/// order, air left out (`structure_reader.cpp`), or the same pass writes them
/// into a volume (`structure_volume.cpp`).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/block_state.hpp"
#include "common/error.hpp"
#include "common/position.hpp"
#include "formats/structure/structure_wire.hpp"
#include "io/byte_io.hpp"
#include "nbt/token_reader.hpp"
#include "store/lazy_palette.hpp"
#include "stream/extras.hpp"
#include "stream/stream.hpp"

namespace tessra {

class MojangSchematicInputStream final : public SchematicInputStream {
 public:
  /// Reads nothing until the first `read` or `boundary`.
  explicit MojangSchematicInputStream(std::unique_ptr<BufferedReader> source);
  // The token reader refers to the source held here.
  MojangSchematicInputStream(const MojangSchematicInputStream&) = delete;
  MojangSchematicInputStream& operator=(const MojangSchematicInputStream&) = delete;

  /// The first call reads the whole document; later calls walk what it stored.
  [[nodiscard]] ReadResult read(std::vector<Block>& blocks, std::size_t limit) override;
  /// The box from the origin with the "size" values, absent when one of them is 0.
  [[nodiscard]] Result<std::optional<Boundary>> boundary() override;
  /// On a fresh reader, the one pass over the document scatters the blocks
  /// straight into the volume, with no store between.
  [[nodiscard]] Result<void> fill_volume(BlockVolume& volume,
                                         const VolumeOptions& options) override;
  /// The blocks' "nbt" compounds, the root's "entities" list and its
  /// "DataVersion" and "author"; positions as stored (relative to the box). Also the
  /// positions listed as air, and the corner kept by our writer.
  [[nodiscard]] Result<SharedExtras> extras() override;
  [[nodiscard]] std::string_view format_name() const noexcept override { return "mojang"; }

 private:
  // Ids below this are marked in a flat table; the store itself holds at most
  // 65535 distinct ids, so the others are few.
  static constexpr std::int32_t kSmallIdLimit = 65536;

  /// A 16x16x16 cell of the box that holds at least one stored block.
  struct Cell {
    std::int32_t x, y, z;
    friend bool operator==(const Cell&, const Cell&) = default;
    friend auto operator<=>(const Cell&, const Cell&) = default;
  };
  struct CellHash {
    std::size_t operator()(const Cell& c) const noexcept;
  };

  /// Where the walk over the occupied cells stands; small enough to copy, so
  /// a failed `read` can put it back.
  struct WalkState {
    bool started = false;
    bool done = false;
    std::size_t x_begin = 0, x_end = 0;  // cells sharing the current cell x
    std::size_t y_begin = 0, y_end = 0;  // of those, cells sharing the cell y
    std::size_t z_cell = 0;
    std::int64_t x = 0, x_stop = 0, y = 0, y_stop = 0, z = 0, z_stop = 0;
    std::optional<BlockPosition> last_visited;
  };

  [[nodiscard]] Result<void> ensure_header_read();
  [[nodiscard]] Result<void> read_header();
  [[nodiscard]] Result<void> read_size();
  [[nodiscard]] Result<void> scan_palette();
  [[nodiscard]] Result<void> scan_blocks();
  [[nodiscard]] Result<void> scan_entities();
  void gather_air_entries();
  void gather_volume_air(const BlockVolume& volume);
  void gather_corner(const nbt::Compound& c);
  void gather_block_entity(BlockPosition p, nbt::Compound nbt, std::uint64_t block_index);
  [[nodiscard]] Result<void> store_block(BlockPosition p, std::int32_t id);
  [[nodiscard]] Result<void> store_in_volume(BlockPosition p, std::int32_t id);
  void ensure_store();
  void install_palette();

  void prepare_walk();
  [[nodiscard]] std::optional<BlockPosition> next_position();
  void enter_x_group(std::size_t first);
  void enter_y_group(std::size_t first);
  void enter_z_cell();

  std::unique_ptr<BufferedReader> source_;
  nbt::TokenReader parser_;
  nbt::Token token_;
  std::optional<LazyPaletteBlockStoreWrapper> store_;
  std::array<std::int32_t, 3> size_{0, 0, 0};
  bool header_attempted_ = false;

  // The last palette read completely, by index. It reaches the store only for
  // the ids blocks really use, so a forged palette of millions of entries
  // costs a pointer each, not a map node each.
  std::vector<StateRef> palette_;
  bool palette_found_ = false;
  std::vector<std::int32_t> used_ids_;
  std::vector<bool> used_small_;
  std::unordered_set<std::int32_t> used_other_;

  // Only occupied cells are walked: every other position of the box is empty,
  // so a huge, nearly empty box costs nothing to pass.
  std::unordered_set<Cell, CellHash> occupied_;
  std::uint64_t stored_blocks_ = 0;  // every block stored, repeats included
  std::optional<Cell> last_cell_;
  std::vector<Cell> cells_;  // `occupied_` in walk order, once reading starts
  bool walk_prepared_ = false;
  WalkState walk_;
  // `cells_[.. dropped_cells_)` lie in x groups the walk has left for good;
  // their pages are freed, so a store read out as it is walked (into a
  // volume, say) does not sit beside a full copy of itself.
  std::size_t dropped_cells_ = 0;

  // Set while `fill_volume` runs the header pass: blocks go to the volume,
  // each file index under a volume index of its own.
  BlockVolume* volume_target_ = nullptr;
  const VolumeOptions* volume_options_ = nullptr;
  std::vector<std::uint32_t> volume_small_;
  std::unordered_map<std::int32_t, std::uint32_t> volume_large_;
  std::vector<std::int32_t> volume_ids_;  // volume index - 1 -> file index
  PendingExtras extras_;
};

}  // namespace tessra
