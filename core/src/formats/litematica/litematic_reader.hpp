#pragma once
/// Reader of Litematica schematics (.litematic): a root with "Version" and a
/// "Regions" compound of named regions, each a box given by a corner
/// ("Position") and a signed "Size", with a palette and the palette indices of
/// its positions bit-packed into longs. The whole document is decoded at the
/// first request; each region's indices are unpacked into a compact grid, and
/// the blocks of every region are handed out in world coordinates. Each
/// region's "TileEntities" and "Entities" are gathered in the same pass.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/block_state.hpp"
#include "common/error.hpp"
#include "common/position.hpp"
#include "io/byte_io.hpp"
#include "stream/extras.hpp"
#include "nbt/shared_document.hpp"
#include "stream/stream.hpp"

namespace tessra {

/// The runs of one row along z that the same boxes cover, visiting the union of
/// a list of boxes in the order `XYZ` (x slowest, z fastest). Each step costs
/// time in proportion to the boxes it meets, never to the gaps between them,
/// so boxes far apart cost no more than boxes side by side.
class BoxSweep {
 public:
  /// A box with exclusive ends; every size must be at least 1.
  struct Box {
    std::int64_t min[3];
    std::int64_t end[3];
  };
  /// Positions (x, y, z) for z from `z_begin` to `z_end` - 1, all inside the
  /// boxes numbered in `boxes` (in no particular order) and in no other.
  struct Run {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t z_begin = 0;
    std::int64_t z_end = 0;
    std::span<const std::uint32_t> boxes;
  };

  explicit BoxSweep(std::vector<Box> boxes);
  /// The next run; false once the union is passed. `run.boxes` stays valid
  /// until the next call.
  [[nodiscard]] bool next(Run& run);

 private:
  [[nodiscard]] bool next_row();
  [[nodiscard]] bool next_x();
  [[nodiscard]] bool next_y();

  struct Event {
    std::int64_t z;
    std::uint32_t box;
    bool opens;
  };

  std::vector<Box> boxes_;
  std::vector<std::uint32_t> by_x_;  // every box, by its lowest x
  std::size_t x_next_ = 0;
  std::vector<std::uint32_t> x_active_;
  std::int64_t x_ = 0;
  bool x_started_ = false;
  std::vector<std::uint32_t> by_y_;  // the boxes at x_, by their lowest y
  std::size_t y_next_ = 0;
  std::vector<std::uint32_t> y_active_;
  std::int64_t y_ = 0;
  bool y_started_ = false;
  bool in_x_ = false;
  std::vector<Event> events_;  // where the boxes of row (x_, y_) begin and end along z
  std::size_t event_ = 0;
  std::vector<std::uint32_t> z_active_;
  std::vector<std::uint32_t> slot_;  // each box's place in z_active_
  std::int64_t z_ = 0;
  bool in_row_ = false;
};

class LitematicSchematicInputStream final : public SchematicInputStream {
 public:
  /// Reads nothing until the first `read` or `boundary`.
  explicit LitematicSchematicInputStream(std::unique_ptr<BufferedReader> source);
  /// Reads its share of a document decoded once for several readers. No
  /// other reader reads "Regions", so this one still takes what it needs
  /// out of it.
  explicit LitematicSchematicInputStream(Rc<SharedDocument> document);
  ~LitematicSchematicInputStream() override;

  /// The root entries this reader reads.
  static const std::span<const std::string_view> kDocumentKeys;

  /// Hands out the blocks of every region that are not air, in world
  /// coordinates, x slowest, then y, z fastest.
  [[nodiscard]] ReadResult read(std::vector<Block>& blocks, std::size_t limit) override;
  /// The box enclosing every region; absent when no region holds a position.
  [[nodiscard]] Result<std::optional<Boundary>> boundary() override;
  /// Every region's block entities and entities in the frame of the blocks,
  /// and "MinecraftDataVersion"; read with the document.
  [[nodiscard]] Result<SharedExtras> extras() override;
  /// Copies the regions' unpacked grids into the volume on a reader that has
  /// handed out nothing yet; otherwise reads the rest block by block.
  [[nodiscard]] Result<void> fill_volume(BlockVolume& volume, const VolumeOptions& options) override;
  [[nodiscard]] std::string_view format_name() const noexcept override { return "litematic"; }

  /// The document's "MinecraftDataVersion", once it has been read; absent
  /// when the document has none.
  [[nodiscard]] std::optional<std::int32_t> data_version() const noexcept { return data_version_; }

 private:
  struct FreeMemory {
    void operator()(std::uint16_t* p) const noexcept { std::free(p); }
  };
  struct Region {
    std::string name;
    BoxSweep::Box box;
    std::int64_t d_y = 0;
    std::int64_t d_z = 0;
    // State ids (0: nothing to hand out) of the box's positions in `XYZ`
    // order relative to the box's minimum corner.
    // From calloc, so a volume can take it over as it is.
    std::unique_ptr<std::uint16_t[], FreeMemory> cells;

    [[nodiscard]] std::uint16_t at(std::int64_t x, std::int64_t y, std::int64_t z) const noexcept {
      return cells[static_cast<std::size_t>(((x - box.min[0]) * d_y + (y - box.min[1])) * d_z +
                                            (z - box.min[2]))];
    }
  };

  [[nodiscard]] Result<void> ensure_read();
  [[nodiscard]] Result<void> read_document();
  [[nodiscard]] Result<void> check_overlaps() const;

  DocumentSource source_;
  std::vector<Region> regions_;
  // Index 0 is unused: id 0 stands for positions with nothing to hand out.
  std::vector<StateRef> states_;
  std::optional<Boundary> boundary_;
  std::optional<std::int32_t> data_version_;
  PendingExtras extras_;
  std::unique_ptr<BoxSweep> sweep_;
  BoxSweep::Run run_;
  std::int64_t z_ = 0;  // the next position of `run_` to visit
  // The first failure of reading the document, returned again by every
  // later request: the source has been consumed by then.
  std::optional<Error> failure_;
  bool header_read_ = false;
  bool done_ = false;
};

}  // namespace tessra
