#pragma once
/// Reader of Litematica schematics (.litematic): a root with "Version" and a
/// "Regions" compound of named regions, each a box given by a corner
/// ("Position") and a signed "Size", with a palette and the palette indices of
/// its positions bit-packed into longs. The whole document is decoded at the
/// first request; each region's indices are unpacked into a compact grid, and
/// the blocks of every region are handed out in world coordinates
/// (`litematic_reader.cpp`), or copied into a volume (`litematic_volume.cpp`).
/// Each region's "TileEntities" and "Entities" are gathered in the same pass.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/block_state.hpp"
#include "common/error.hpp"
#include "common/position.hpp"
#include "formats/litematica/box_sweep.hpp"
#include "io/byte_io.hpp"
#include "nbt/shared_document.hpp"
#include "nbt/value.hpp"
#include "stream/document_reader.hpp"
#include "stream/stream.hpp"

namespace tessra {

/// `boundary` is the box enclosing every region, absent when no region holds
/// a position; `extras` holds every region's block entities and entities in
/// the frame of the blocks, "MinecraftDataVersion", and "Metadata" ("Name",
/// "Author", "Description", "TimeCreated" and "TimeModified" as the common
/// fields, the rest but the counts and sizes the writer computes as its own).
class LitematicSchematicInputStream final : public DocumentReader {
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
  /// Copies the regions' unpacked grids into the volume on a reader that has
  /// handed out nothing yet; otherwise reads the rest block by block.
  [[nodiscard]] Result<void> fill_volume(BlockVolume& volume,
                                         const VolumeOptions& options) override;
  [[nodiscard]] std::string_view format_name() const noexcept override { return "litematic"; }

  /// The document's "MinecraftDataVersion", once it has been read; absent
  /// when the document has none.
  [[nodiscard]] std::optional<std::int32_t> data_version() const noexcept { return data_version_; }

 private:
  struct Region {
    std::string name;
    BoxSweep::Box box;
    std::int64_t d_x = 0;
    std::int64_t d_y = 0;
    std::int64_t d_z = 0;
    // The region's packed palette indices as the file holds them (x fastest,
    // then z, then y), taken out of the document: two bits a position cost
    // an eighth of an unpacked grid, so they are read where they lie.
    nbt::LongArray packed;
    unsigned bits = 2;
    // State id (0: nothing to hand out) of each palette entry a position uses.
    std::vector<std::uint16_t> id_of;

    // The palette index at `i` in the packed order; the length check
    // guarantees every long it touches exists.
    [[nodiscard]] std::uint64_t index_at(std::uint64_t i) const noexcept {
      return index_at_bit(i * bits);
    }
    [[nodiscard]] std::uint64_t index_at_bit(std::uint64_t bit) const noexcept {
      const auto* longs = reinterpret_cast<const std::uint64_t*>(packed.data());
      const auto w = static_cast<std::size_t>(bit >> 6);
      const auto o = static_cast<unsigned>(bit & 63);
      std::uint64_t index = longs[w] >> o;
      if (o + bits > 64) index |= longs[w + 1] << (64 - o);
      return index & ((std::uint64_t{1} << bits) - 1);
    }
    // Where the index of (x, y, z) starts; the next z is `d_x * bits` on.
    [[nodiscard]] std::uint64_t bit_of(std::int64_t x, std::int64_t y,
                                       std::int64_t z) const noexcept {
      return static_cast<std::uint64_t>(((y - box.min[1]) * d_z + (z - box.min[2])) * d_x +
                                        (x - box.min[0])) *
             bits;
    }
    [[nodiscard]] std::uint16_t at(std::int64_t x, std::int64_t y, std::int64_t z) const noexcept {
      return id_of[static_cast<std::size_t>(index_at_bit(bit_of(x, y, z)))];
    }
  };

  using StateIds = std::unordered_map<StateRef, std::uint16_t, StateRefHash, StateRefEq>;

  [[nodiscard]] Result<void> take_document(nbt::Value& document) override;
  void forget() override;
  // The document's "Regions", once its root has been checked.
  [[nodiscard]] Result<nbt::Compound*> regions_of(nbt::Value& document);
  // Checks the region, unpacks its grid and gathers its extras.
  [[nodiscard]] Result<void> read_region(const std::string& name, nbt::Value& value, StateIds& ids);
  // Checks every packed index against the palette and gives each entry a
  // position uses its state id, in the packed order.
  [[nodiscard]] Result<void> resolve_ids(Region& r, const std::string& at,
                                         const std::vector<StateRef>& entries, StateIds& ids);
  // Writes the region's ids into the volume (over everything, or only where
  // it holds a block when `alone` is false).
  [[nodiscard]] Result<void> unpack_into(const Region& r, BlockVolume& volume, bool alone,
                                         const VolumeOptions& options) const;
  // Takes the region's lists out of it, the first failure kept for `extras`.
  /// Lists the positions of the region's air states other than plain air
  /// (cave air, void air), which the block stream does not hand out.
  void gather_unusual_air(const Region& r, const std::vector<StateRef>& entries);
  void gather_extras(nbt::Compound& region, const std::string& at, const BoxSweep::Box& box,
                     const std::array<std::int32_t, 3>& position);
  [[nodiscard]] Result<void> check_overlaps() const;
  // The box enclosing every region.
  [[nodiscard]] Result<void> enclose_regions();

  std::vector<Region> regions_;
  std::shared_ptr<AirEntries> unusual_air_;
  // Index 0 is unused: id 0 stands for positions with nothing to hand out.
  std::vector<StateRef> states_;
  std::optional<std::int32_t> data_version_;
  std::unique_ptr<BoxSweep> sweep_;
  BoxSweep::Run run_;
  std::int64_t z_ = 0;  // the next position of `run_` to visit
  bool done_ = false;
};

}  // namespace tessra
